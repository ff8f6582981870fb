#include "torvek2/snapshot/click_scene_guard.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/io/windows_transport.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {

using json = nlohmann::json;
namespace qa = quest_ui_actions;

namespace click_scene_guard_detail {

// The blocker rows of the session's read as their rectangles: a resolved
// row holds four finite numbers, anything else is a place not read.
std::vector<RaycastBlocker> blockers_of(const json& rows) {
    std::vector<RaycastBlocker> out;
    for (const json& row : array_or_empty(rows)) {
        RaycastBlocker blocker;
        const json& rect = value_of(row, "rect");
        if (value_of(row, "resolved") == true && rect.is_array() && rect.size() == 4) {
            std::array<double, 4> r{};
            bool finite = true;
            for (std::size_t i = 0; i < 4; ++i) {
                finite = finite && rect[i].is_number() && std::isfinite(rect[i].get<double>());
                if (finite) r[i] = rect[i].get<double>();
            }
            if (finite) blocker.rect = r;
        }
        out.push_back(blocker);
    }
    return out;
}

}  // namespace click_scene_guard_detail

ClickCover click_cover(const std::vector<RaycastBlocker>& blockers, double x, double y, double height) {
    const double screen_y = height - y;
    bool unread = false;
    for (const RaycastBlocker& blocker : blockers) {
        if (!blocker.rect) {
            unread = true;
            continue;
        }
        const auto& [left, bottom, width, tall] = *blocker.rect;
        if (x >= left && x < left + width && screen_y >= bottom && screen_y < bottom + tall) return ClickCover::occluded;
    }
    return unread ? ClickCover::unreadable : ClickCover::clear;
}

ClickSceneGuard::ClickSceneGuard(SessionFactory sessions) : sessions_(std::move(sessions)) {
    if (!sessions_) {
        sessions_ = [](std::uint32_t pid) { return std::make_unique<qa::QuestUIActionSession>(pid); };
    }
}

void ClickSceneGuard::check(const InputCommand& command, const WindowSnapshot& window) const {
    const std::optional<double> x = command.number_of("x");
    const std::optional<double> y = command.number_of("y");
    if (!x || !y) throw ValueRefusal("finite_client_pixel_required");
    const std::unique_ptr<qa::QuestUIActionSession> session = sessions_(window.pid);
    if (!session || session->reader().pid() != window.pid ||
        qa::stamp(session->reader().started_at_text()) != qa::stamp(window.process_started_at)) {
        throw ValueRefusal(std::string(qa::MSG_REUSED_PID));
    }
    // The adapter sends the pixel the point rounds to.
    const double px = static_cast<double>(round_half_even(*x));
    const double py = static_cast<double>(round_half_even(*y));
    switch (click_cover(click_scene_guard_detail::blockers_of(session->current_raycast_blockers()), px, py,
                        static_cast<double>(window.height()))) {
        case ClickCover::clear:
            return;
        case ClickCover::occluded:
            throw ValueRefusal(std::string(qa::MSG_OCCLUDED));
        case ClickCover::unreadable:
            throw ValueRefusal(std::string(qa::MSG_OCCLUSION_UNAVAILABLE));
    }
}

}  // namespace torvek2
