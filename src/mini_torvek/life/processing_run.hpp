// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The single-facility processing job's rules that need no game: its
// messages, the run's identity and the wait between passes. The job itself
// is a method family of LifeService (life_service.hpp); it keeps one
// facility busy with one recipe until the goal is met, proves every
// registration and collection only from the game's official work list
// against a durable before-snapshot, and never sends a consuming input
// twice: a receipt written just before the press is settled by reading the
// list, after a restart too.
//
// Threads: pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"

namespace mini_torvek::life {

inline constexpr std::string_view MSG_LEGACY_MULTI_RECORD =
    "26에서 제거된 멀티 가공의 기록이 남아 있습니다. 원본 확인 후 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_RESUME_SAME_GOAL =
    "이전 가공 입력/수령 기록이 남아 있습니다. 같은 종료 조건과 작업으로 재개해 주세요.";
inline constexpr std::string_view MSG_RESUME_SAME_CLEANUP = "이전 가공 완료창 기록이 남아 있습니다. 같은 작업으로 재개해 주세요.";
inline constexpr std::string_view MSG_RESUME_SAME_RECIPE = "이전 품목의 가공 기록이 있습니다. 같은 품목으로 재개해 주세요.";
inline constexpr std::string_view MSG_NO_PROCESSING_TIME = "가공 품목의 소요시간이 없습니다.";
inline constexpr std::string_view MSG_WORKS_SETTLING = "가공 작업 목록 갱신 중 · 두 차례 일치할 때까지 재확인";
inline constexpr std::string_view MSG_RECEIPT_OTHER_RECIPE = "이전 가공 품목의 작업 기록을 확인해 주세요.";
inline constexpr std::string_view MSG_NEXT_BATCH_SHORT = "다음 1회분 재료 부족 · 부족시 종료";
inline constexpr std::string_view MSG_REGISTER_ONLY_SHORT = "재료 부족 · 가능한 등록 완료 · 부족분 보충 안 함";
inline constexpr std::string_view MSG_REGISTER_ONLY_FULL = "남은 슬롯 없음";
inline constexpr std::string_view MSG_REGISTER_ONLY_DONE = "등록만 하기 완료";
inline constexpr std::string_view MSG_PROCESSING_RETRY = "가공 재확인 · ";
inline constexpr std::string_view MSG_PROCESSING_RETRY_TAIL = " · 현재 작업 목록에서 계속 진행";
inline constexpr std::string_view MSG_PROCESSING_NO_STORE = "가공 기록 저장소가 연결되지 않아 시작하지 않습니다.";
inline constexpr std::string_view MSG_NO_WORKS_RETRY = "등록된 작업 없음 · 재고·빈 슬롯 재확인 후 등록 재시도";
inline constexpr std::string_view LABEL_COLLECT_CYCLE = "가공 수령";

// The pause between the two reads of a settled work list, the bounds of the
// wait between passes, and the pauses after an error and while a shortage
// supply has nothing to work with.
inline constexpr base::Seconds SETTLE_READ_GAP{3.0};
inline constexpr base::Seconds PASS_WAIT_MIN{3.0};
inline constexpr base::Seconds PASS_WAIT_MAX{15.0};
inline constexpr base::Seconds RETRY_PAUSE{3.0};
inline constexpr base::Seconds REPLAN_PAUSE{0.5};
inline constexpr base::Seconds RECOVERY_LIMIT{15.0};

// 0 when every row is completed; else the largest usable RemainingSeconds
// (a number >= 0) plus 3, or `recipe_seconds` plus 3 when no row gives one.
double processing_wait_seconds(const nlohmann::json& rows, double recipe_seconds);
// The same clamped to 3 ... 15 s, as the run waits it.
base::Seconds processing_pass_wait(const nlohmann::json& rows, double recipe_seconds);

// The run's identity: the JSON text (keys sorted, ", " and ": ") of the
// recipe id, the four options unless all are their defaults, and the task
// identity when the job has one.
std::string processing_signature(const std::string& recipe_id, const GoalOptions& options,
                                 const std::optional<std::string>& task_identity);

// The registration change between a receipt's before-rows and the rows now
// (new works bearing `work`), and the collection change (works gone, any
// name). Without before-rows the count difference of `before_count`.
int registration_change(const nlohmann::json& receipt, const nlohmann::json& rows, const std::string& work);
int collection_change(const nlohmann::json& receipt, const nlohmann::json& rows);

}  // namespace mini_torvek::life
