// The result of a run: its footer read and remembered with the context of
// its frame, the prepared result target chosen by the observed layout, and
// one guarded press per confirmed footer; the result actions the run loop
// chooses (Exit, the kind's re-entry action) on top of them.
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/observe/source_result_targets.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;

constexpr base::Seconds WITHHELD_REPORT_EVERY{10.0};
constexpr base::Seconds RESULT_PASS_PAUSE{2.0};

std::string module_or_dungeon(const DungeonMembers& members) { return members.module.value_or("dungeon"); }

}  // namespace

std::optional<adaptive_ui::ResultButtons> DungeonAutomation::current_result_buttons(const GameFrame& frame) {
    return common_observation::common_result_buttons(*this, *rules(), frame, module_or_dungeon(dungeon()));
}

void DungeonAutomation::remember_result_buttons(const adaptive_ui::ResultButtons& footer,
                                                const std::optional<ObservationContext>& context) {
    result_buttons_ = footer;
    buttons_serial_ = ++observation_serial_;
    if (context && same_dungeon_observation(context)) {
        result_observation_ = FooterObservation{footer, *context, buttons_serial_};
    } else {
        result_observation_.reset();
    }
}

CoordinateRef DungeonAutomation::dungeon_result_target(std::string_view action, const adaptive_ui::ResultButtons& footer,
                                                       const std::function<bool()>& guard) {
    FooterBoxes boxes;
    for (const auto& [role, box] : footer) boxes.emplace(role, box.region());
    std::optional<int> capsules;
    if (const auto exit = footer.find("exit"); exit != footer.end()) capsules = exit->second.footer_count();
    if (!capsules) capsules = static_cast<int>(footer.size());
    const ResultFooterComposition composition = footer_composition(boxes, std::nullopt, capsules, action == "other");
    const std::shared_ptr<UiRouteRuntime> runtime = ui_route_runtime();

    // The party-info variant whose prepared centres lie nearest the observed
    // ones; presence unknown wins a tie.
    std::optional<bool> party;
    double best = std::numeric_limits<double>::infinity();
    for (const std::optional<bool> candidate : {std::optional<bool>(), std::optional<bool>(true)}) {
        const json state{{"ordered_roles", composition.ordered_roles()},
                         {"party_info_present", candidate ? json(*candidate) : json()},
                         {"auto_equip", false},
                         {"auto_retry_toggle", false},
                         {"show_buttons", true}};
        const PreparedBundle& bundle = runtime->prepared_bundle("dungeon.result", state);
        double error = 0;
        for (const auto& [role, box] : footer) {
            const std::string name = "dungeon.result." + role;
            const PreparedRecord* record = nullptr;
            for (const auto& [key, value] : bundle) {
                if (key == name) record = &value;
            }
            if (!record) {
                error = std::numeric_limits<double>::infinity();
                break;
            }
            const auto [width, height] = box.client_size();
            const NormalizedRegion& r = box.region();
            const Point centre = record->rect().center();
            error += std::abs(centre.x / static_cast<double>(width) - (r[0] + r[2]) / 2) +
                     std::abs(centre.y / static_cast<double>(height) - (r[1] + r[3]) / 2);
        }
        if (error < best) {
            best = error;
            party = candidate;
        }
    }
    return prepared_result_target(*runtime, composition, action, guard, party, false, false);
}

bool DungeonAutomation::observed_result_input(const std::optional<CoordinateRef>& target, const std::function<bool()>& guard,
                                              const std::function<void()>& before_send) {
    bool sent = false;
    if (!target) {
        set_input_defer_reason(std::string(MSG_NO_RESULT_TARGET));
    } else {
        try {
            const CoordinateSequence sequence = coordinate_sequence();
            InputOptions options;
            options.guard = guard;
            options.skip_if_guard_fails = true;
            options.wait_for_idle = false;
            options.before_send = before_send;
            sent = input("click", *target, options);
        } catch (const InputInterrupted& e) {
            status(std::string(MSG_RESULT_INTERRUPTED) + e.what());
            return false;
        }
    }
    if (!sent) {
        const base::MonoTime now = clock().monotonic_now();
        if (!last_defer_report_ || now - *last_defer_report_ >= WITHHELD_REPORT_EVERY) {
            last_defer_report_ = now;
            status(std::string(MSG_RESULT_WITHHELD) +
                   (input_defer_reason() ? *input_defer_reason() : std::string(MSG_RESULT_RECHECK)));
        }
    }
    return sent;
}

std::optional<bool> DungeonAutomation::send_owned_result_action(std::string_view role) {
    if (!result_observation_) return std::nullopt;
    const FooterObservation observed = *result_observation_;
    const auto current = [this, observed] {
        return result_observation_ && result_observation_->serial == observed.serial && buttons_serial_ == observed.serial &&
               same_dungeon_observation(observed.context);
    };
    const std::string name(role);
    if (!observed.footer.contains(name) || !current()) {
        result_observation_.reset();
        return std::nullopt;
    }
    std::optional<CoordinateRef> target;
    try {
        target = dungeon_result_target(role, observed.footer, current);
    } catch (const InputInterrupted&) {
        result_observation_.reset();
        return false;
    }
    // Only a Retry starts a new run the packet evidence must expect.
    std::function<void()> before_send;
    if (role == "retry" && dungeon_monitor()) before_send = [this] { dungeon_evidence::arm(*this); };
    if (!observed_result_input(target, current, before_send)) {
        result_observation_.reset();
        return false;
    }
    result_observation_.reset();
    if (dungeon().module == "abyss" && role == "other") {
        abyss_reentry_transition_ = dungeon_execution::scope(*this);
        const bool same = abyss_applied_scope_ && *abyss_applied_scope_ == *abyss_reentry_transition_ &&
                          dungeon_execution::owns(*this, abyss_reentry_transition_);
        abyss_repeat_scope_ = same ? abyss_reentry_transition_ : std::nullopt;
    }
    return true;
}

bool DungeonAutomation::abyss_repeat_current() { return dungeon_execution::owns(*this, abyss_repeat_scope_); }

bool DungeonAutomation::adaptive_result_action(std::string_view action) {
    const std::string module = module_or_dungeon(dungeon());
    if (!(action == "exit" || action == "retry" || (action == "other" && module == "hunt"))) throw MiniError(MSG_RESULT_ACTION);
    if (send_owned_result_action(action) == std::optional<bool>(true)) return true;
    while (true) {
        check();
        const ObservationContext context = dungeon_observation_context();
        const GameFrame frame = game_window() ? game_window()->capture() : window()->capture();
        if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) continue;
        const auto footer = current_result_buttons(frame);
        if (footer && footer->contains(std::string(action))) {
            if (module == "vanguard" && action == "retry" && !reentry_inactive(dungeon_activity(), true)) {
                sleep(RESULT_PASS_PAUSE);
                continue;
            }
            remember_result_buttons(*footer, context);
            if (send_owned_result_action(action) == std::optional<bool>(true)) return true;
            continue;
        }
        sleep(RESULT_PASS_PAUSE);
    }
}

bool DungeonAutomation::send_result_retry() {
    const std::string module = module_or_dungeon(dungeon());
    if (module == "hunt") return adaptive_result_action("other");
    if (module == "abyss" && abyss_reentry_ != "retry") throw MiniError(MSG_ABYSS_RETRY_ONLY);
    return adaptive_result_action("retry");
}

}  // namespace mini_torvek::dungeon
