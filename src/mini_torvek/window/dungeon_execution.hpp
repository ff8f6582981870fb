#pragma once
// Four careful services of the dungeon routes:
// - a memory, in RAM only, of the selection steps and toggle clicks this job
//   already sent, valid only while job, window, layout, run and admission
//   are unchanged and the system's last input is still the program's own,
//   so a resumed route never clicks a selection twice and, after any user
//   input, starts over by observation;
// - selection tapes: data-only lists of named, non-consuming steps read from
//   the execution rules and checked whole before the first input;
// - the owned reading of a result footer for the run this job admitted;
// - the recovery tape of an unknown screen, which may only park the pointer
//   and wait.
//
// Threads: the job's worker thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/window/dungeon_members.hpp"

namespace mini_torvek {

class GameFrame;

namespace dungeon_execution {

inline constexpr std::string_view MSG_TAPE_NOT_LIST = "선택 경로는 단계 목록이어야 합니다.";
inline constexpr std::string_view MSG_STEP_NOT_OBJECT = "선택 경로 단계는 객체여야 합니다.";
inline constexpr std::string_view MSG_BAD_WAIT = "선택 경로 대기값이 올바르지 않습니다.";
inline constexpr std::string_view MSG_UNKNOWN_STEP = "등록되지 않은 선택 단계입니다.";
inline constexpr std::string_view MSG_EACH_ONCE = "선택 경로는 필수 선택을 각각 한 번 포함해야 합니다.";
inline constexpr std::string_view MSG_SELECTION_PENDING = "선택 입력 전 화면 변경 · 현재 단계에서 재확인";
inline constexpr std::string_view MSG_RECOVERY_TAPE = "미확인 화면 복구 경로가 올바르지 않습니다.";
inline constexpr std::string_view MSG_RECOVERY_STEP = "복구 단계는 객체여야 합니다.";
inline constexpr std::string_view MSG_RECOVERY_WAIT = "복구 대기값이 올바르지 않습니다.";
inline constexpr std::string_view MSG_RECOVERY_PARK_ONLY = "복구에는 등록된 포인터 이동만 허용합니다.";
inline constexpr std::string_view MSG_RECOVERY_NEEDS_WAIT = "복구 경로에는 재관측 간격이 필요합니다.";

inline constexpr std::size_t MAX_RECOVERY_STEPS = 16;
inline constexpr double MAX_WAIT_SECONDS = 60.0;

// The run context now; without the resume generation on request.
DungeonScope scope(AutomationService& service, bool include_resume = true);
// For preparations the window area's callers run below it: takes the scope
// now and answers a guard that stays true while its first ten components
// (all but the admission) are unchanged.
std::function<std::function<bool()>()> scope_guard(AutomationService& service);
// The remembered scope is the current one, the system's last input is the
// program's own press, and the game is in front.
bool owns(AutomationService& service, const std::optional<DungeonScope>& remembered);
// Forgets every sent step and pending toggle.
void clear(AutomationService& service);

bool pending_toggle(AutomationService& service, const std::string& key, bool value);
void remember_toggle(AutomationService& service, const std::string& key, bool value);
void clear_toggle(AutomationService& service, const std::string& key);

// A selection handler gets the first guard (step 0 only) or null, makes one
// non-consuming input through the service and returns false when its guard
// kept it from sending.
using Guard = std::function<bool()>;
using Handler = std::function<bool(const Guard* guard)>;
// Handlers by name, in their order.
using Handlers = std::vector<std::pair<std::string, Handler>>;

struct SelectionStep {
    std::string action;  // "click" or "wait"
    std::string target;  // the handler of a click
    base::Seconds seconds{0.0};
};

// The rules' route of `key`, else `default_tape`, else one click per handler;
// checked whole (MiniError with the messages above).
std::vector<SelectionStep> selection_route(const RuleSnapshot& rules, std::string_view key, const Handlers& handlers,
                                           const nlohmann::json* default_tape = nullptr);

// Runs the tape in one coordinate sequence, skipping clicks whose remembered
// scope is still owned. DungeonObservationPending when a handler did not
// send.
void run_selection(AutomationService& service, const RuleSnapshot& rules, std::string_view key,
                   const Handlers& handlers, const Guard& first_guard = {}, const std::string& context = "");

// The footer of a result this job admitted, read with the owned-result flag:
// absent without the admission, in the background, over a blocker other than
// "result", with the HUD showing, or without a completed activity record.
// `blocker` empty: the service reader's own blocker test.
using BlockerReading = std::function<std::optional<std::string>()>;
std::optional<adaptive_ui::ResultButtons> owned_result_buttons(
    AutomationService& service, const RuleSnapshot& rules, const GameFrame& frame, std::string_view module,
    const std::optional<NormalizedRegion>& region = std::nullopt,
    const std::optional<std::vector<Point>>& centres = std::nullopt, const BlockerReading& blocker = {});

// Parks the pointer and waits as the rules' "dungeon.recovery.unknown" says
// (default: park, wait 3 s); the tape never clicks.
void recover_unknown(AutomationService& service, const RuleSnapshot& rules, const std::function<void()>& park);

}  // namespace dungeon_execution
}  // namespace mini_torvek
