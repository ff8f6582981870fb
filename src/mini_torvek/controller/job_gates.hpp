#pragma once
// The start gate over the durable receipts a job leaves in the state file.
// A receipt records a consuming input that may already have been sent; only
// the job that owns it may start until it is settled, or until the user
// abandons it with the full task reset. Nothing here settles or clears a
// receipt.
//
// Threads: a pure function of the values passed in.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/store/store.hpp"  // MSG_PENDING_DUNGEON_ENTRY, which the dungeon job raises too

namespace mini_torvek {

inline constexpr std::string_view MSG_PENDING_MAP_MOVE =
    "미확정 지도 이동을 같은 목적지로 확인하거나 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_PENDING_QUEST_INPUT =
    "미확정 퀘스트 입력을 같은 큐 항목에서 먼저 확인하거나 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_PENDING_MULTI_PROCESSING =
    "26에서 멀티가공 실행은 지원하지 않습니다. 이전 미확정 기록을 확인하고 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_PENDING_MULTI_BATCH =
    "이전 멀티가공 배치 기록이 남아 있습니다. 기존 기록을 확인하고 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_PENDING_SALE = "미확정 판매 항목을 먼저 같은 큐/순서로 재개해 주세요.";
inline constexpr std::string_view MSG_PENDING_PROCESSING_INPUT = "미확정 가공 입력을 같은 품목으로 먼저 확인해 주세요.";
inline constexpr std::string_view MSG_PENDING_PROCESSING_ITEM =
    "미확정 가공 기록이 있는 큐 항목을 먼저 같은 순서로 재개해 주세요.";
inline constexpr std::string_view MSG_PENDING_PROCESSING_OWNED = "미확정 기록은 기존 큐 항목에서 재개해 주세요.";
inline constexpr std::string_view MSG_PENDING_MULTI_RESULT =
    "이전 멀티가공 완료창 기록이 남아 있습니다. 기존 기록을 확인하고 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_PENDING_RESULT_WINDOW = "가공의 남은 완료창을 같은 작업에서 먼저 정리해 주세요.";
inline constexpr std::string_view MSG_PENDING_RESULT_ITEM = "완료창 정리가 남은 큐 항목을 먼저 같은 순서로 재개해 주세요.";
inline constexpr std::string_view MSG_PENDING_RESULT_OWNED = "남은 가공 완료창은 기존 큐 항목에서 정리해 주세요.";

// Why a job of `kind` may not start over the receipts of `state` (the state
// document), or nothing when it may. `first_life_item` is the first
// unfinished life-queue item for kind `life_queue` (null otherwise and when
// there is none); `sale_owner` is the item that would resume an open sale:
// for kind `bag_cleanup` the first selected bag-cleanup item, otherwise the
// first life item (null when none).
std::optional<std::string_view> pending_gate_refusal(const nlohmann::json& state, Kind kind,
                                                     const nlohmann::json& first_life_item,
                                                     const nlohmann::json& sale_owner);

}  // namespace mini_torvek
