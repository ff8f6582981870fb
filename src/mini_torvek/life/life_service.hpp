#pragma once
// The gathering run's rules that need no game: the goal check made before
// anything is captured or pressed, the run's identity, when a batch must be
// stopped early, and how a quantity goal counts bag gains.
//
// Threads: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek::life {

inline constexpr std::string_view MSG_UNKNOWN_GOAL_KIND = "알 수 없는 채집 종료 조건입니다.";
inline constexpr std::string_view MSG_QUANTITY_NEEDS_ITEM = "수량 목표는 정확한 수량 확인 품목명이 필요합니다.";
inline constexpr std::string_view MSG_NPCAP_CHECK = "Npcap 설치/구성 확인 필요: ";

inline constexpr std::string_view GOAL_ACTIONS = "actions";
inline constexpr std::string_view GOAL_QUANTITY = "quantity";

// MiniError for a goal kind other than "actions" and "quantity", and for a
// quantity goal without a non-blank item name.
void check_gather_goal(std::string_view goal_kind, const std::optional<std::string>& output_item);

// The run's identity: the JSON text of goal, goal_kind, node and
// output_item (null when absent), plus queue_task_id when a queue item runs
// the job; keys sorted, non-ASCII kept, separators ", " and ": ".
std::string gather_signature(std::optional<std::int64_t> goal, std::string_view goal_kind, std::string_view node,
                             const std::optional<std::string>& output_item,
                             const std::optional<std::string>& queue_task_id = std::nullopt);

// True exactly when a goal is set, the gathers before the batch plus the
// batch's count reach it, and the count lies strictly inside the native goal.
bool should_stop_gather(std::int64_t completed, std::int64_t receipt_count, std::int64_t native_goal,
                        std::optional<std::int64_t> requested_goal);

// A quantity goal's progress after a new bag reading: the stored progress
// plus the rise since the previous reading (`last_quantity`, else
// `current_quantity`, else the baseline plus the progress); a fall never
// lowers it.
std::int64_t quantity_progress(const nlohmann::json& run, std::int64_t current_quantity);

}  // namespace mini_torvek::life
