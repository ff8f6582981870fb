#pragma once
// The end condition of an operating-queue item: the task's own completion
// ("native"), a number of repetitions ("count"), seconds ("seconds") or the
// user's finish ("user_stop"). `configure` checks a choice and writes it into
// the item's job payload; `run_bounded` runs the item's operation under a
// seconds or user-stop condition and, once it is reached, ends the game's
// activity and completes the item only on the idle state observed after it.
// Elapsed time only decides when to stop; it never proves an effect.
//
// Threads: run_bounded and finish_effect run on the job's worker; the finish
// request arrives through the running queue's flag.

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

class AutomationService;
class CommandHost;

inline constexpr std::string_view MSG_END_NIGHTMARE =
    "나이트메어 드릴은 도전 실패까지 진행하며 별도 반복·시간 종료 조건을 사용하지 않습니다.";
inline constexpr std::string_view MSG_END_MODE = "큐 종료 조건을 선택해 주세요.";
inline constexpr std::string_view MSG_END_VALUE = "큐 종료 값은 1~86400 정수입니다.";
inline constexpr std::string_view MSG_END_UNBOUNDED =
    "무한 작업입니다. 큐 종료 조건에서 횟수·시간·사용자 종료 중 하나를 선택해 주세요.";
inline constexpr std::string_view MSG_END_COUNT_UNSUPPORTED =
    "이 동작의 반복 횟수 관측은 지원하지 않습니다. 기존 완료 조건·시간·사용자 종료를 선택해 주세요.";
inline constexpr std::string_view QUEUE_END_REACHED = "사용자가 지정한 큐 종료 조건 도달";
inline constexpr std::string_view REASON_QUEUE_END = "사용자가 지정한 종료 조건과 실제 대기 상태 확인";
inline constexpr std::string_view MSG_FINISH_CANNOT_STOP =
    "종료 조건 도달 · 현재 동작의 정지 입력/종료 효과를 확인할 수 없습니다. 큐를 중단합니다.";
inline constexpr std::string_view UNPROVEN_FINISH_IDLE = "종료 요청 후 실제 대기 상태 미확인";
inline constexpr std::string_view UNPROVEN_FINISH_KEPT = "종료 후 대기 상태가 유지되지 않습니다";
inline constexpr std::int64_t MAX_QUEUE_END_VALUE = 86'400;

// The end condition was reached: a kind of the user's stop.
class QueueEndRequested : public Cancelled {
public:
    using Cancelled::Cancelled;
};

// A copy of `payload` with the choice applied and stored as `_queue_end`
// (`choice` null: native). Raises MiniError.
nlohmann::json configure_queue_end(const nlohmann::json& payload, const nlohmann::json& choice);

// Runs `operation` under the row's end condition: the operation's result,
// or the finishing result once the condition is reached. `finish_requested`
// tells whether the user asked the running item to finish.
nlohmann::json run_bounded(CommandHost& host, AutomationService& service, const nlohmann::json& row,
                           const std::function<nlohmann::json(AutomationService&)>& operation,
                           const std::function<bool()>& finish_requested);

// Ends the game's activity through the tool and completes on two idle reads.
nlohmann::json finish_effect(CommandHost& host, AutomationService& service, const nlohmann::json& row);

}  // namespace mini_torvek
