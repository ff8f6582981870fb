// The result of a run: its footer read and remembered with the context of
// its frame, the prepared result target chosen by the observed layout, and
// one guarded press per confirmed footer; the result actions the run loop
// chooses (Exit, the kind's re-entry action) on top of them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/dungeon_waits.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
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
constexpr base::Seconds STALL_AFTER{1800.0};
constexpr base::Seconds STALL_REPORT_EVERY{30.0};
constexpr base::Seconds LIST_REPORT_EVERY{15.0};
constexpr base::Seconds FIELD_NOTICE_AFTER{120.0};
constexpr base::Seconds EXIT_AGAIN_AFTER{15.0};
constexpr int FIELD_FRAMES = 2;

base::Duration result_span(base::Seconds seconds) { return std::chrono::duration_cast<base::Duration>(seconds); }

double gate_seconds(base::MonoTime at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

bool intro(std::string_view phase) { return phase == "clear_intro" || phase == "loot_intro"; }

// Nothing of the character's own is running: no matching, dialogue, choice or travel.
bool nothing_running(const json& activity) {
    return dungeon_state(activity) != std::optional<std::string>("Matching") &&
           !activity_flag(activity, "IsDialoguePlaying", "dialogue") &&
           !activity_flag(activity, "IsWaitingForSelection", "dialogue") &&
           !activity_flag(activity, "IsAutoTraveling", "autoTravel");
}

bool point_within(const NormalizedRegion& r, const std::pair<double, double>& p) {
    return p.first >= r[0] && p.first <= r[2] && p.second >= r[1] && p.second <= r[3];
}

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
    reveal_owner_.reset();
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
    const base::MonoTime since = clock().monotonic_now();
    ResultRevealGate gate(dungeon_wait_timings(*rules()).reveal_settle.count());
    std::optional<base::MonoTime> last_reveal;
    while (true) {
        check();
        check_result_stalled(since);
        park_result_pointer();
        const ObservationContext context = dungeon_observation_context();
        const GameFrame frame = game_window() ? game_window()->capture() : window()->capture();
        if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) continue;
        const auto footer = frame_result_buttons(frame);
        if (footer && footer->contains(std::string(action))) {
            if (module == "vanguard" && action == "retry" && !reentry_inactive(dungeon_activity(), true)) {
                sleep(RESULT_PASS_PAUSE);
                continue;
            }
            remember_result_buttons(*footer, context);
            if (send_owned_result_action(action) == std::optional<bool>(true)) return true;
            continue;
        }
        if (!footer) {
            const std::string signal = dungeon_signal(frame);
            const json activity = dungeon_activity();
            if (signal == "entry" && result_entry_checkpoint(frame, signal, activity, context)) return false;
            if (reveal_pass(activity, frame, context, signal, false, gate, last_reveal)) {
                status("결과 선택 복구 · 메뉴 다시 펼치기 · 현재 버튼 재확인");
            }
        }
        sleep(RESULT_PASS_PAUSE);
    }
}

bool DungeonAutomation::send_result_retry() {
    const std::string module = module_or_dungeon(dungeon());
    if (module == "hunt") return adaptive_result_action("other");
    if (module == "abyss" && abyss_reentry_ != AbyssReentry::retry) throw MiniError(MSG_ABYSS_RETRY_ONLY);
    return adaptive_result_action("retry");
}

bool DungeonAutomation::result_has_other() { return result_buttons_ && result_buttons_->contains("other"); }

std::string DungeonAutomation::open_abyss_list_from_result() {
    // Never Retry or Exit: Other Dungeon, or the list or field it already led to.
    const auto other_sent = [this] {
        coordinate_step();
        result_buttons_.reset();
        status(MSG_OTHER_PRESSED);
        return std::string("list");
    };
    if (send_owned_result_action("other") == std::optional<bool>(true)) return other_sent();
    const base::MonoTime since = clock().monotonic_now();
    std::optional<base::MonoTime> last_report;
    ResultRevealGate gate(dungeon_wait_timings(*rules()).reveal_settle.count());
    reveal_owner_.reset();
    std::optional<base::MonoTime> last_reveal;
    while (true) {
        check();
        check_result_stalled(since);
        park_result_pointer();
        const ObservationContext context = dungeon_observation_context();
        const GameFrame frame = capture_frame();
        if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) continue;
        const auto footer = frame_result_buttons(frame);
        if (!footer) {
            const std::optional<std::string> start = entry_port().abyss_start(frame);
            if (start == "list") {
                result_buttons_.reset();
                result_observation_.reset();
                reveal_owner_.reset();
                status(MSG_ABYSS_LIST_BACK);
                return "list";
            }
            if (start == "field") {
                wait_owned_field();
                return "field";
            }
        } else if (footer->contains("other")) {
            if (!reentry_inactive(dungeon_activity(), true)) {
                sleep(RESULT_PASS_PAUSE);
                continue;
            }
            remember_result_buttons(*footer, context);
            if (send_owned_result_action("other") == std::optional<bool>(true)) return other_sent();
            continue;
        }
        {
            const std::string signal = footer ? "result" : dungeon_signal(frame);
            if (reveal_pass(dungeon_activity(), frame, context, signal, false, gate, last_reveal)) {
                status("어비스 결과 메뉴 다시 펼치기 · 다른 던전 가기 확인");
            }
        }
        const base::MonoTime now = clock().monotonic_now();
        if (!last_report || now - *last_report >= result_span(LIST_REPORT_EVERY)) {
            last_report = now;
            status(MSG_ABYSS_LIST_RECHECK);
        }
        sleep(RESULT_PASS_PAUSE);
    }
}

void DungeonAutomation::wait_owned_field() {
    const base::MonoTime start = clock().monotonic_now();
    base::MonoTime notice_at = start + result_span(FIELD_NOTICE_AFTER);
    base::MonoTime last_exit = start;
    int confirming = 0;
    ResultRevealGate gate(dungeon_wait_timings(*rules()).reveal_settle.count());
    std::optional<base::MonoTime> last_reveal;
    while (true) {
        check();
        if (clock().monotonic_now() >= notice_at) {
            status(MSG_EXIT_RECOVERY);
            notice_at = clock().monotonic_now() + result_span(std::max(EXIT_AGAIN_AFTER, FIELD_NOTICE_AFTER));
        }
        const json activity = dungeon_activity();
        park_result_pointer();
        const ObservationContext context = dungeon_observation_context();
        const GameFrame frame = capture_frame();
        if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) {
            notice_at = clock().monotonic_now() + result_span(FIELD_NOTICE_AFTER);
            confirming = 0;
            continue;
        }
        const bool hud = field_ready(frame);
        std::string blockers;
        for (const auto& [name, group] : {std::pair{"IsInCombat", "combatState"}, std::pair{"IsDead", "combatState"},
                                          std::pair{"IsDialoguePlaying", "dialogue"}}) {
            if (!activity_flag(activity, name, group)) continue;
            if (!blockers.empty()) blockers += ",";
            blockers += name;
        }
        confirming = hud && blockers.empty() ? confirming + 1 : 0;
        if (hud) {
            gate.observe("hud", gate_seconds(clock().monotonic_now()));
            reveal_owner_.reset();
            const auto marker = [this](const char* name) {
                if (ocr()) {
                    if (const auto found = ocr()->last_hud_markers.find(name); found != ocr()->last_hud_markers.end()) {
                        return std::string(found->second ? "true" : "false");
                    }
                }
                return std::string("true");
            };
            status("어비스 퇴장 후 기본화면 확인 · ESC=" + marker("menu") + " · M=" + marker("map") + " · 연속 " +
                   std::to_string(confirming) + "/" + std::to_string(FIELD_FRAMES) + " · 진행 차단=" +
                   (blockers.empty() ? std::string("없음") : blockers));
            if (confirming >= FIELD_FRAMES) {
                if (snack_) snack_->remember_field();
                return;
            }
        } else {
            const auto footer = frame_result_buttons(frame);
            if (footer && footer->contains("exit") && clock().monotonic_now() - last_exit >= result_span(EXIT_AGAIN_AFTER)) {
                if (!reentry_inactive(activity, true)) {
                    sleep(RESULT_PASS_PAUSE);
                    continue;
                }
                remember_result_buttons(*footer, context);
                if (send_owned_result_action("exit") == std::optional<bool>(true)) {
                    last_exit = clock().monotonic_now();
                    status(MSG_EXIT_RETRIED);
                }
            }
            const std::string signal = footer ? "result" : dungeon_signal(frame);
            if (reveal_pass(activity, frame, context, signal, false, gate, last_reveal)) {
                status("퇴장 전환 복구 · 결과 메뉴 다시 펼치기");
            }
        }
        sleep(RESULT_PASS_PAUSE);
    }
}

bool DungeonAutomation::park_result_pointer() {
    GameWindow* game = game_window();
    if (!game || !game->is_foreground()) return false;
    const auto pointer = game->pointer_position();
    if (!pointer) return false;
    const std::vector<NormalizedRegion> regions = common_observation::common_result_text_regions(*this, *rules());
    const auto covered = [regions](const std::pair<double, double>& p) {
        return std::any_of(regions.begin(), regions.end(), [&p](const NormalizedRegion& r) { return point_within(r, p); });
    };
    if (!covered(*pointer)) return false;
    InputOptions options;
    options.guard = [game, covered] {
        const auto now = game->pointer_position();
        return game->is_foreground() && now && covered(*now);
    };
    options.skip_if_guard_fails = true;
    options.wait_for_idle = false;
    bool moved = false;
    try {
        moved = input("park", source_neutral_target("ui.pointer.park"), options);
    } catch (const InputInterrupted&) {
        return false;
    }
    if (moved) status(MSG_POINTER_PARKED);
    return moved;
}

void DungeonAutomation::check_result_stalled(std::optional<base::MonoTime> since) {
    if (!since) return;
    const base::MonoTime now = clock().monotonic_now();
    if (now - *since < result_span(STALL_AFTER)) return;
    if (last_stall_report_ && now - *last_stall_report_ < result_span(STALL_REPORT_EVERY)) return;
    last_stall_report_ = now;
    status(MSG_RESULT_STALLED);
}

CoordinateRef DungeonAutomation::source_neutral_target(std::string_view role) {
    return ui_route_runtime()->prepared_ref("ui.neutral", role, json::object());
}

bool DungeonAutomation::reveal_pass(const json& activity, const GameFrame& frame, const ObservationContext& context,
                                    const std::string& signal, bool hud, ResultRevealGate& gate,
                                    std::optional<base::MonoTime>& last_reveal) {
    observe_result_recovery(activity, signal, hud, false, gate);
    const base::MonoTime now = clock().monotonic_now();
    const base::Seconds retry = dungeon_wait_timings(*rules()).reveal_retry;
    if (!gate.ready(gate_seconds(now)) || (last_reveal && now - *last_reveal < result_span(retry))) return false;
    if (!reveal_current_result(&frame, signal, context)) return false;
    last_reveal = clock().monotonic_now();
    return true;
}

std::optional<std::string> DungeonAutomation::reveal_blocker(const GameFrame& frame) {
    return common_observation::common_result_reveal_blocker(*this, *rules(), frame);
}

bool DungeonAutomation::unreadable_result_recovery(const json& activity) {
    GameWindow* game = game_window();
    return dungeon().admission_owned_scope == result_reveal_scope(*this) && (!game || game->is_foreground()) &&
           nothing_running(activity) && !activity_flag(activity, "IsInCombat", "combatState") &&
           !activity_flag(activity, "IsDead", "combatState");
}

std::optional<std::string> DungeonAutomation::observe_result_recovery(const json& activity, const std::string& signal,
                                                                      bool hud, bool allow_unreadable,
                                                                      ResultRevealGate& gate) {
    GameWindow* game = game_window();
    const bool front = !game || game->is_foreground();
    const bool cli = signal == "unknown" && !hud && front && cli_result_recovery(*this, *rules(), activity);
    const bool unreadable =
        allow_unreadable && signal == "unknown" && !hud && !cli && !reveal_owner_ && unreadable_result_recovery(activity);
    const std::string phase = cli || unreadable ? "loot_intro" : signal;
    gate.observe(hud ? "hud" : phase, gate_seconds(clock().monotonic_now()));
    if (intro(phase) && !hud) {
        remember_result_reveal(phase, cli, unreadable);
        return phase;
    }
    if (hud || signal != "unknown") reveal_owner_.reset();
    return std::nullopt;
}

void DungeonAutomation::remember_result_reveal(const std::string& phase, bool cli_completion, bool unreadable) {
    if (!intro(phase)) return;
    const ResultRevealScope scope = result_reveal_scope(*this);
    if (reveal_owner_ && reveal_owner_->scope == scope) {
        // Only ever weakened while the same result shows.
        if (reveal_owner_->unreadable && !unreadable) {
            reveal_owner_->cli_completion = cli_completion;
            reveal_owner_->unreadable = false;
        } else if (!cli_completion) {
            reveal_owner_->cli_completion = false;
        }
        return;
    }
    reveal_owner_ = RevealOwnership{scope, phase == "clear_intro" ? "CLEAR_TOUCH" : "LOOT_REVEAL", cli_completion, unreadable};
}

bool DungeonAutomation::reveal_current_result(const GameFrame* frame, const std::optional<std::string>& signal,
                                              const std::optional<ObservationContext>& context) {
    if (reveal_owner_ && reveal_owner_->scope != result_reveal_scope(*this)) {
        reveal_owner_.reset();
        return false;
    }
    std::optional<GameFrame> taken;
    std::optional<ObservationContext> observed = context;
    std::string shown = signal.value_or("unknown");
    if (!frame) {
        observed = dungeon_observation_context();
        taken = capture_frame();
        frame = &*taken;
        if (frame_result_buttons(*frame)) {
            // The menu is already up.
            reveal_owner_.reset();
            return false;
        }
        shown = dungeon_signal(*frame);
    }
    if (!same_dungeon_observation(observed)) return false;
    GameWindow* game = game_window();
    if (game && !game->is_foreground()) {
        set_input_defer_reason(std::string(MSG_REVEAL_FOREGROUND));
        return false;
    }
    if (!(intro(shown) || shown == "unknown")) {
        reveal_owner_.reset();
        return false;
    }
    if (const auto blocker = reveal_blocker(*frame)) {
        set_input_defer_reason(std::string(MSG_REVEAL_BLOCKED) + *blocker);
        if (*blocker == "hud" || *blocker == "matching" || *blocker == "entry" || *blocker == "result") reveal_owner_.reset();
        return false;
    }
    const std::optional<RevealOwnership> owner = reveal_owner_;
    if (shown == "unknown" && !(owner && owner->scope == result_reveal_scope(*this))) return false;
    const json activity = dungeon_activity();
    if (owner && ((owner->unreadable && !unreadable_result_recovery(activity)) ||
                  (owner->cli_completion && !cli_result_recovery(*this, *rules(), activity)))) {
        reveal_owner_.reset();
        return false;
    }
    if (!nothing_running(activity)) {
        reveal_owner_.reset();
        return false;
    }
    std::optional<CoordinateRef> target;
    try {
        target = source_neutral_target("dungeon.result.reveal");
    } catch (const InputInterrupted& e) {
        set_input_defer_reason(e.what());
        return false;
    }
    const ObservationContext held = *observed;
    return observed_result_input(target, [this, held, owner] {
        return same_dungeon_observation(held) && (!owner || reveal_owner_ == owner);
    });
}

bool DungeonAutomation::reveal_abyss_sequence(const json& activity, const ObservationContext& context) {
    if (dungeon().module != "abyss" || !result_sequence_playing(activity) || abyss_pair_sent_) return false;
    if (dungeon().admission_owned_scope != result_reveal_scope(*this) || !same_dungeon_observation(context)) return false;
    if (!dungeon_execution::owns(*this, dungeon_execution::scope(*this))) return false;
    // Marked before the first touch: the pair is never sent twice for one admission.
    abyss_pair_sent_ = true;
    int sent = 0;
    try {
        const CoordinateSequence sequence = coordinate_sequence();
        const CoordinateRef target = source_neutral_target("dungeon.result.reveal");
        ObservationContext current = context;
        for (int touch = 0; touch < 2; ++touch) {
            InputOptions options;
            options.guard = [this, current] { return same_dungeon_observation(current); };
            options.skip_if_guard_fails = true;
            options.wait_for_idle = false;
            if (!input("click", target, options)) break;
            ++sent;
            if (!dungeon_execution::owns(*this, dungeon_execution::scope(*this))) break;
            current = dungeon_observation_context();
        }
    } catch (const InputInterrupted& e) {
        status(std::string(MSG_ABYSS_PAIR_INTERRUPTED) + e.what());
    }
    coordinate_step();
    if (sent == 2) status(MSG_ABYSS_PAIR_SENT);
    return sent > 0;
}

}  // namespace mini_torvek::dungeon
