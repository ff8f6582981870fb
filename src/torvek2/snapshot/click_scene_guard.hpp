#pragma once
// `ClickSceneGuard`: the scene check of a plain click (kind "click") on the
// action port. A plain click carries no pointer proof of its own: the input
// adapter only knows that its point lies in the game's window. The game
// itself may still give it to something else: a popup it opened over the HUD
// registers its rectangle as a raycast blocker, and the game hands every
// press inside that rectangle to the popup. The guard reads the game's
// raycast blockers on a fresh typed quest UI session of the bound process and
// refuses the click when a blocker covers its point, or when a blocker's
// place cannot be read. No blocker over the point is not proof that the
// click lands on its control; it only rules out the one thing the game says
// takes it first.
//
// The input adapter runs it before the click's ledger row is reserved and
// again just before its first event goes out (`WindowsInputAdapter::send`).
//
// Threads: the sending thread, under the adapter's locks; the guard keeps no
// state between calls.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "torvek2/io/live_io.hpp"

namespace torvek2::quest_ui_actions {
class QuestUIActionSession;  // ui/quest_ui_actions.hpp
}  // namespace torvek2::quest_ui_actions

namespace torvek2 {

// One raycast block handle as the game holds it: its block rectangle (x, y,
// width, height) in the game's screen space, physical pixels with the origin
// at the bottom left, or no rectangle when the handle's place cannot be read
// (a handle of another class).
struct RaycastBlocker {
    std::optional<std::array<double, 4>> rect;
};

enum class ClickCover { clear, occluded, unreadable };

// Whether the blockers cover the client pixel (x, y) of a client `height`
// pixels high (screen y = height - client y; a rectangle holds its left and
// bottom edges, not its right and top ones). A point no readable blocker
// covers is unreadable while any blocker's place is unread: that one could
// lie anywhere.
ClickCover click_cover(const std::vector<RaycastBlocker>& blockers, double x, double y, double height);

class ClickSceneGuard {
public:
    // Opens a typed quest UI session on a process; raises as the session does.
    using SessionFactory = std::function<std::unique_ptr<quest_ui_actions::QuestUIActionSession>(std::uint32_t pid)>;

    // Without a factory: sessions through the system's process reads.
    explicit ClickSceneGuard(SessionFactory sessions = {});

    // Raises std::invalid_argument MSG_OCCLUDED (quest_ui_actions) when a
    // blocker covers the command's point, MSG_OCCLUSION_UNAVAILABLE when a
    // blocker's place cannot be read, MSG_REUSED_PID when the session opened
    // another process occurrence than `window`'s; the session's own failures
    // pass through.
    void check(const InputCommand& command, const WindowSnapshot& window) const;
    void operator()(const InputCommand& command, const WindowSnapshot& window) const { check(command, window); }

private:
    SessionFactory sessions_;
};

}  // namespace torvek2
