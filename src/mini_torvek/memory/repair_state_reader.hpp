#pragma once
// The repair screens read from the game's UI model, phase by phase, for the
// Abyss repair trip: which repair screen is open and what it shows (quick
// navigator entries, dialogue keywords, shop costs and money, the
// confirmation's list kind) and the notice that reports the result.
// RepairStateSession is the route-boundary session with the five repair
// panels: read-only, source-pinned, every value watched and checked again
// at the end of the read. No geometry is read, no client command is called
// and nothing is written.
//
// The repair rules (`ui-rules/source-repair-route.json`) give the repair
// declarations with the metadata pin they were made for, the model names of
// the navigator and dialogue, the repair list kinds and the notice labels;
// only those members are read here.
//
// Threads: a session belongs to the job's worker thread that opened it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/memory/route_state_reader.hpp"

namespace mini_torvek {

class UiRouteRuntime;
class RouteWindow;

inline constexpr std::string_view MSG_REPAIR_OWNER_CHANGED = "수리 경로 준비 중 사용자 입력/작업 소유권 변경";

inline constexpr const char* REPAIR_ROUTE_RULES_FILE = "source-repair-route.json";

// The shipped repair rules, loaded once per process.
const nlohmann::json& repair_route_rules();

// A navigator shortcut count: an integral, non-negative number (2.0 reads
// as 2); anything else is "navigator source counts are invalid".
std::int64_t navigator_count(const nlohmann::json& value);

class RepairStateSession : public RouteStateSession {
public:
    // `repair_rules` is the repair rules document (the shipped one when
    // null); it, `source` and `route_rules` must outlive the session.
    RepairStateSession(std::uint32_t pid, std::stop_token stop = {}, ReaderFactory factory = {}, ReadSources sources = {},
                       const nlohmann::json* source = nullptr, const nlohmann::json* route_rules = nullptr,
                       const nlohmann::json* repair_rules = nullptr);
    ~RepairStateSession() override;

    static const std::vector<std::string> PANEL_NAMES;
    // The panels of the read in progress (all five before the first read).
    const std::vector<std::string>& panel_names() const override { return panels_; }
    // The route declarations with the repair rules' rows merged in by name.
    const nlohmann::json& declarations() const override;

    // The state record of the screen open in `phase` (none: every screen),
    // with the notice when the phase reads it.
    nlohmann::json read_repair_state(const std::optional<std::string>& phase);
    nlohmann::json read_navigator(std::uint64_t panel);
    nlohmann::json read_dialogue(std::uint64_t panel);
    nlohmann::json read_shop(std::uint64_t panel);
    // Null while the repair list is not active.
    nlohmann::json read_confirmation(std::uint64_t panel);
    // {kind, frame}, or null without a normal message.
    nlohmann::json read_notice(std::uint64_t panel);
    // The model under a handle that must be active.
    nlohmann::json active_model(std::uint64_t handle, const std::vector<std::string>& names);

    const nlohmann::json& repair_rules() const { return *repair_rules_; }

private:
    const nlohmann::json* repair_rules_ = nullptr;
    std::vector<std::string> panels_ = PANEL_NAMES;
    mutable std::unique_ptr<nlohmann::json> repair_declarations_;
};

using RepairSessionFactory = std::function<std::unique_ptr<RepairStateSession>(std::uint32_t pid, std::stop_token stop)>;

// One repair read on its own session over the process `pid` (the game
// window's process); the session is closed on every path.
nlohmann::json read_repair_state(std::uint32_t pid, std::stop_token stop = {}, const std::optional<std::string>& phase = std::nullopt,
                                 const RepairSessionFactory& session_factory = {});
// The same for a job: a stop requested on `stop` ends the read with the
// job's own error, raised by `raise_stopped`.
nlohmann::json read_repair_state_for_job(std::uint32_t pid, std::stop_token stop, const std::function<void()>& raise_stopped,
                                         const std::optional<std::string>& phase = std::nullopt,
                                         const RepairSessionFactory& session_factory = {});

// Binds the one repair scene a live navigator, dialogue or shop state needs
// (repair.navigator, repair.dialogue or repair.shop) into the runtime as a
// state variant held in memory only, and answers the scene with the bound
// bundle. InputInterrupted MSG_REPAIR_OWNER_CHANGED, with nothing bound,
// when the owner's scope changed while the scene compiled; every other error
// (LayoutError of the geometry, a stale snapshot) propagates unchanged.
std::pair<std::string, PreparedBundle> prepare_repair_state(UiRouteRuntime& runtime, RouteWindow& window,
                                                            const nlohmann::json& state, const OwnerGuardFactory& owner = {});

}  // namespace mini_torvek
