// The two waits of one repetition: the start wait, from the entry press to
// a run seen going (or, for the Abyss and the Vanguard, to the Retry or
// free entry that starts it again), and the result wait, from the running
// run to its readable result menu. Neither has an overall time limit; each
// pass takes the observation context before its capture and sends only
// while that context holds.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr base::Seconds START_DEADLINE{15.0};
constexpr base::Seconds START_PASS_PAUSE{2.0};
constexpr base::Seconds WARNING_PAUSE{0.5};
constexpr base::Seconds PROGRESS_REPORT_EVERY{15.0};
constexpr base::Seconds OCR_FAST{0.5};
constexpr base::Seconds OCR_RESULT{2.0};
constexpr base::Seconds OCR_SLOW{8.0};
constexpr base::Seconds RESULT_LONG_AFTER{180.0};
constexpr base::Seconds DIAGNOSTIC_EVERY{15.0};
constexpr base::Seconds REVEAL_PROBE_EVERY{2.0};

double gate_clock(base::MonoTime at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

bool result_like(std::string_view signal) { return signal == "clear_intro" || signal == "loot_intro" || signal == "result"; }

std::string state_text(const json& activity) { return dungeon_state(activity).value_or("미확인"); }

base::Duration span(base::Seconds seconds) { return std::chrono::duration_cast<base::Duration>(seconds); }

// What an Abyss frame asks of a wait: nothing, a short pause (a repair
// warning left after this job's trip), or the end of the wait with the
// repair trip or the party-wipe exit.
struct AbyssCheck {
    std::optional<WaitOutcome> ends;
    bool pause = false;
};

AbyssCheck abyss_checks(DungeonAutomation& service, const GameFrame& frame, const ObservationContext& context) {
    if (const auto warning = service.observe_warning(frame, context)) {
        if (*warning == DungeonAutomation::WarningVerdict::repair) return {WaitOutcome::abyss_repair, false};
        if (*warning == DungeonAutomation::WarningVerdict::waiting) return {std::nullopt, true};
    }
    if (service.observe_wipe(frame, context)) return {WaitOutcome::abyss_wipe, false};
    return {};
}

// What the result wait knows of the footer it has not read yet: the footer
// reader's last capsules, captions and text, the Abyss sequence flag, what
// blocked the owned reading, why an input was withheld, and how long the
// result has been showing.
std::string result_diagnostic_line(DungeonAutomation& service, const json& activity, base::Duration since_result) {
    const ResultDiagnostics& read = service_ocr(service).last_result_diagnostics;
    const std::string& footer_text = service_ocr(service).last_dungeon_footer;
    std::string captions;
    for (const std::string& caption : read.captions) captions += (captions.empty() ? "" : "/") + caption;
    const auto& blocker = service.dungeon().result_footer_blocker;
    const auto& deferred = service.input_defer_reason();
    return "결과 버튼 확인 · 후보=" + (read.basis.empty() ? std::string("미확인") : std::to_string(read.capsules)) +
           " · 버튼문구=" + (captions.empty() ? std::string("없음") : captions) +
           " · 하단문구=" + (footer_text.empty() ? std::string("미판독") : footer_text) +
           " · CLI연출=" + (result_sequence_playing(activity) ? "재생" : "없음") +
           " · 보조판독차단=" + blocker.value_or("없음") + " · 공개입력보류=" + deferred.value_or("없음") +
           " · 경과=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_result).count()) + "초";
}

}  // namespace

GameFrame DungeonAutomation::capture_frame() { return game_window() ? game_window()->capture() : window()->capture(); }

std::optional<adaptive_ui::ResultButtons> DungeonAutomation::frame_result_buttons(const GameFrame& frame) {
    return current_result_buttons(frame);
}

std::string DungeonAutomation::dungeon_signal(const GameFrame& frame) {
    return common_observation::common_dungeon_signal(*this, *rules(), frame);
}

bool DungeonAutomation::field_ready(const GameFrame& frame) {
    return common_observation::common_field_ready(*this, *rules(), frame);
}

WaitOutcome DungeonAutomation::start_confirmed() {
    // A new start: a repair warning after it may call for a trip again.
    repair_satisfied_ = false;
    return WaitOutcome::seen;
}

WaitOutcome DungeonAutomation::wait_dungeon_started() {
    const std::string module = dungeon().module.value_or("dungeon");
    const bool persistent = module == "abyss" || module == "vanguard";
    const bool from_result = entry_from_result_;
    const DungeonWaitTimings timings = dungeon_wait_timings(*rules());
    base::MonoTime deadline = clock().monotonic_now() + span(START_DEADLINE);
    base::MonoTime last_reentry = retry_click_at_.value_or(clock().monotonic_now());
    const base::MonoTime started_at = clock().monotonic_now();
    ResultRevealGate gate(timings.reveal_settle.count());
    dungeon_routes::ResultButtonStability entry_gate(draw_button_settle(timings).count());
    std::optional<base::MonoTime> last_probe;
    std::optional<base::MonoTime> last_reveal;
    reveal_owner_.reset();
    int retry_attempts = 0;
    int hud_count = 0;
    std::optional<base::MonoTime> last_report;
    while (true) {
        check();
        if (!persistent && clock().monotonic_now() >= deadline && !dungeon_admission_pending()) {
            status(MSG_START_UNSEEN);
            if (const auto& admitted = dungeon().admission_context) {
                const std::string checkpoint = recover_dungeon_entry(module, "입장 시작 확인");
                if (checkpoint != "started") {
                    prepare_dungeon_admission({admitted->module, admission_destination_, admitted->free, admitted->double_loot,
                                               checkpoint == "list", checkpoint == "field", false});
                }
            }
            deadline = clock().monotonic_now() + span(START_DEADLINE);
        }
        const json activity = dungeon_activity();
        if (from_result || result_sequence_playing(activity)) park_result_pointer();
        const ObservationContext context = dungeon_observation_context();
        const GameFrame frame = capture_frame();
        if (module == "abyss") {
            const AbyssCheck abyss = abyss_checks(*this, frame, context);
            if (abyss.ends) return *abyss.ends;
            if (abyss.pause) {
                sleep(WARNING_PAUSE);
                continue;
            }
        }
        const auto footer = frame_result_buttons(frame);
        if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) {
            deadline = clock().monotonic_now() + span(START_DEADLINE);
            continue;
        }
        const std::string signal = footer ? "result" : dungeon_signal(frame);
        if (signal == "matching" && dungeon_admission_pending()) {
            observe_dungeon_admission();
            status(MSG_MATCHING_SEEN);
            return start_confirmed();
        }
        if (signal == "matching" && persistent) {
            status(MSG_CHANCE_MATCHING);
            return start_confirmed();
        }
        const bool hud = signal == "unknown" && field_ready(frame);
        hud_count = hud && !result_sequence_playing(activity) ? hud_count + 1 : 0;
        const bool active = dungeon_run_active(activity);
        if (!result_like(signal) && signal != "entry" && ((active && (!from_result || hud)) || hud_count >= 2)) {
            notify_chat_entry(*this, entry_notice_, activity, hud, signal);
            status("던전 입장 시작 확인 · 던전상태=" + state_text(activity) + " · 새 진행 화면");
            observe_dungeon_admission();
            return start_confirmed();
        }
        if (!from_result && result_like(signal)) {
            // The run already ended: the result wait reads it.
            observe_dungeon_admission();
            return start_confirmed();
        }
        check_result_stalled(from_result ? std::optional<base::MonoTime>(started_at) : std::nullopt);
        if (reentry_inactive(activity) && !result_like(signal)) check_dungeon_refusal(frame, context);
        const bool direct_retry = module == "vanguard" || (module == "abyss" && abyss_reentry_ == AbyssReentry::retry);
        const base::MonoTime now = clock().monotonic_now();
        if (direct_retry && from_result && footer && footer->contains("retry") &&
            reentry_inactive(activity, result_like(signal)) && now - last_reentry >= span(timings.retry)) {
            remember_result_buttons(*footer, context);
            if (send_owned_result_action("retry") == std::optional<bool>(true)) {
                ++retry_attempts;
                last_reentry = clock().monotonic_now();
                status("다시 하기 재시도 " + std::to_string(retry_attempts) + " · 현재 결과 버튼 확인 · 최소 15초 간격");
            }
        }
        observe_result_recovery(activity, signal, hud, false, gate);
        const base::MonoTime probe_at = clock().monotonic_now();
        if (persistent && from_result && gate.ready(gate_clock(probe_at)) &&
            (!last_probe || probe_at - *last_probe >= span(REVEAL_PROBE_EVERY)) &&
            (!last_reveal || probe_at - *last_reveal >= span(timings.reveal_retry))) {
            last_probe = probe_at;
            if (reveal_current_result(&frame, signal, context)) {
                last_reveal = clock().monotonic_now();
                status("재입장 대기 중 결과 연출 다시 펼치기 · 완료 횟수 유지");
            }
        }
        // A free entry the game ignored: pressed again once its button stood
        // still for the gate's settle time, at most every re-entry interval.
        if (persistent && reentry_inactive(activity) && !result_like(signal) && game_window()) {
            std::optional<dungeon_routes::ResultButtonStability::Buttons> seen;
            std::optional<CoordinateRef> entry = entry_port().entry_target(frame);
            if (entry) {
                const auto resolved = ui_route_runtime()->resolve_input(*entry, *game_window());
                seen = dungeon_routes::ResultButtonStability::Buttons{{"enter", resolved->normalized()}};
            }
            const base::MonoTime at = clock().monotonic_now();
            if (entry_gate.observe(seen, gate_clock(at))) {
                if (at - last_reentry >= span(timings.retry)) {
                    if (observed_result_input(entry, [this, context] { return same_dungeon_observation(context); })) {
                        last_reentry = clock().monotonic_now();
                        status(MSG_FREE_ENTRY_AGAIN);
                    }
                    entry_gate = dungeon_routes::ResultButtonStability(draw_button_settle(timings).count());
                }
            }
        }
        if (!last_report || clock().monotonic_now() - *last_report >= span(PROGRESS_REPORT_EVERY)) {
            last_report = clock().monotonic_now();
            status("재입장 계속 확인 · 던전상태=" + state_text(activity) + " · 화면=" + signal + " · 완료 횟수 유지 · 현재 화면 재관측");
        }
        sleep(START_PASS_PAUSE);
    }
}

WaitOutcome DungeonAutomation::wait_dungeon_result() {
    const std::string module = dungeon().module.value_or("dungeon");
    result_buttons_.reset();
    buttons_serial_ = 0;
    result_observation_.reset();
    reveal_owner_.reset();
    const DungeonWaitTimings timings = dungeon_wait_timings(*rules());
    ResultRevealGate gate(timings.reveal_settle.count());
    int reveals = 0;
    std::optional<base::MonoTime> last_reveal;
    std::optional<base::MonoTime> last_probe;
    bool result_seen = false;
    // The next pass reads the screen at once while `force_ocr` holds.
    bool force_ocr = true;
    base::MonoTime last_ocr = clock().monotonic_now();
    std::string last_signal = "unknown";
    std::optional<base::MonoTime> result_seen_at;
    std::optional<base::MonoTime> last_diagnostic;
    while (true) {
        check();
        const ObservationContext pass_context = dungeon_observation_context();
        const json activity = dungeon_activity();
        if (!activity_flag(activity, "IsDead", "combatState") && reveal_abyss_sequence(activity, pass_context)) force_ocr = true;
        check_result_stalled(result_seen_at);
        const std::optional<std::string> state = dungeon_state(activity);
        const bool completed = state && dungeon_evidence::completed_state(*state);
        const bool fast = module == "abyss" && (result_sequence_playing(activity) || abyss_pair_sent_);
        const base::Seconds interval = fast ? OCR_FAST
                                       : (completed || result_sequence_playing(activity) || result_seen) ? OCR_RESULT
                                                                                                          : OCR_SLOW;
        const base::MonoTime now = clock().monotonic_now();
        // The frame of this pass when it showed an intro phase.
        std::optional<GameFrame> fresh_frame;
        std::optional<ObservationContext> fresh_context;
        std::string fresh_signal;
        if (force_ocr || now - last_ocr >= span(interval)) {
            force_ocr = false;
            last_ocr = now;
            if (result_sequence_playing(activity) || result_seen) park_result_pointer();
            const ObservationContext context = dungeon_observation_context();
            const GameFrame frame = capture_frame();
            if (module == "abyss") {
                const AbyssCheck abyss = abyss_checks(*this, frame, context);
                if (abyss.ends) return *abyss.ends;
                if (abyss.pause) {
                    sleep(WARNING_PAUSE);
                    continue;
                }
            } else if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) {
                force_ocr = true;
                continue;
            }
            if (const auto footer = frame_result_buttons(frame)) {
                reveal_owner_.reset();
                remember_result_buttons(*footer, context);
                status("던전 완료 · 던전상태=" + state_text(activity) + " · 결과 메뉴 확인 · 추가 안정 대기 없이 다음 좌표 묶음");
                return WaitOutcome::seen;
            }
            if (module == "abyss" && fullscreen_popup::recover_fullscreen_popup(*this, &frame)) {
                force_ocr = true;
                continue;
            }
            const std::string signal = dungeon_signal(frame);
            if (result_entry_checkpoint(frame, signal, activity, context)) return WaitOutcome::entry_recovery;
            last_signal = signal;
            const bool hud = signal == "unknown" && field_ready(frame);
            notify_chat_entry(*this, entry_notice_, activity, hud, signal);
            if (observe_result_recovery(activity, signal, hud, true, gate)) {
                fresh_frame = frame;
                fresh_context = context;
                fresh_signal = signal;
            }
            result_seen = result_seen || result_like(signal) || fresh_frame;
            if (result_like(signal) && !result_seen_at) result_seen_at = clock().monotonic_now();
            if (hud && dungeon_run_active(activity)) {
                result_seen = false;
                result_seen_at.reset();
            }
            status("던전 진행 관찰 · 던전상태=" + state_text(activity) + " · 결과영역=" + last_signal);
            const base::MonoTime diagnostic_at = clock().monotonic_now();
            if (!last_diagnostic || diagnostic_at - *last_diagnostic >= span(DIAGNOSTIC_EVERY)) {
                last_diagnostic = diagnostic_at;
                const base::Duration since = result_seen_at ? diagnostic_at - *result_seen_at : base::Duration::zero();
                status(result_diagnostic_line(*this, activity, since));
            }
            dungeon_food_step(activity, frame, signal);
        }
        const base::MonoTime after = clock().monotonic_now();
        if (fresh_frame && !result_seen_at) result_seen_at = after;
        if (result_seen_at && after - *result_seen_at >= span(RESULT_LONG_AFTER) &&
            (!last_diagnostic || after - *last_diagnostic >= span(DIAGNOSTIC_EVERY))) {
            last_diagnostic = after;
            status(MSG_RESULT_STILL_WAITING);
        }
        if (gate.ready(gate_clock(after)) && (!last_reveal || after - *last_reveal >= span(timings.reveal_retry)) &&
            (!last_probe || after - *last_probe >= span(REVEAL_PROBE_EVERY))) {
            last_probe = after;
            const bool unreadable = reveal_owner_ && reveal_owner_->unreadable;
            const std::string phase = gate.phase.value_or("loot_intro");
            const bool sent = fresh_frame ? reveal_current_result(&*fresh_frame, fresh_signal, fresh_context)
                                          : reveal_current_result(nullptr, std::nullopt, std::nullopt);
            if (sent) {
                ++reveals;
                last_reveal = clock().monotonic_now();
                const char* what = unreadable                ? "완료 화면 미판독 · 배경 클릭 후 재인식"
                                   : phase == "clear_intro" ? "클리어 연출 터치"
                                                            : "전리품 일괄 공개 배경 클릭";
                status(std::string(what) + " · 메뉴 펼치기 " + std::to_string(reveals) + "회 · 미표시 시 8초 후 재시도");
                sleep(base::Seconds(1.0));
                force_ocr = true;
                continue;
            }
        }
        sleep(fast ? OCR_FAST : base::Seconds(1.0));
    }
}

bool DungeonAutomation::result_entry_checkpoint(const GameFrame& frame, std::string_view signal, const json& activity,
                                                const ObservationContext& context) {
    const std::string module = dungeon().module.value_or("dungeon");
    if (!(module == "dungeon" || module == "deep") || signal != "entry" || dungeon_admission_pending()) return false;
    if (activity_flag(activity, "IsAutoTraveling", "autoTravel") || !reentry_inactive(activity)) return false;
    if (!same_dungeon_observation(context) || entry_port().classify_entry_screen(frame) != "entry" ||
        !same_dungeon_observation(context)) {
        return false;
    }
    result_buttons_.reset();
    result_observation_.reset();
    set_result_entry_recovery();
    status(MSG_RESULT_ENTRY_CHECKPOINT);
    return true;
}

}  // namespace mini_torvek::dungeon
