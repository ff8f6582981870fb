#pragma once
// The dungeon job's start, before any game input: the options checked and
// canonicalised, the flags the run loop derives from them, and the task
// signature that resumption compares as text (keys sorted at every level,
// ", " and ": " between items, non-ASCII characters as they are); an older
// Abyss or Vanguard record brought to the current signature; and what one
// repetition counts.
//
// Threads: any; values only, except `migrate_older_record` (the Store's).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mini_torvek {
class Store;
}

namespace mini_torvek::dungeon {

inline constexpr std::string_view MSG_ABYSS_REENTRY = "어비스 재입장 방식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_REPETITIONS = "반복 횟수는 1 이상의 정수여야 합니다.";
inline constexpr std::string_view MSG_REPAIR_FLAG = "어비스 수리 설정은 체크 값이어야 합니다.";
inline constexpr std::string_view MSG_REPAIR_ABYSS_ONLY = "수리 경로는 어비스 전용입니다.";

// The job's options as the controller passes them (null: absent).
struct DungeonRunRequest {
    std::string module;
    std::string mode;
    nlohmann::json repetitions = 1;
    nlohmann::json destination;
    bool double_loot = false;
    std::string abyss_reentry = "other_dungeon";
    nlohmann::json abyss_repair = false;
    nlohmann::json abyss_rotation;
};

struct DungeonRunPlan {
    std::string module;
    std::string mode;  // canonical
    std::int64_t repetitions = 1;
    // The working destination: the first rotation entry, else the given
    // one, else an empty record.
    nlohmann::json destination = nlohmann::json::object();
    nlohmann::json rotation = nlohmann::json::array();  // frozen; empty: none
    bool unbounded = false;
    bool free_entry = false;
    bool stop_on_currency = false;
    std::string abyss_reentry;  // effective
    bool abyss_repair = false;
    bool double_loot = false;  // in force
    std::string signature;
};

// The start's checks in order (rotation and destination, mode, Abyss
// re-entry way, repetitions, repair option), each refusal a MiniError with
// its message; then the derived flags and the signature, which carries
// `queue_task_id` when the job runs for a queue item.
DungeonRunPlan plan_dungeon_run(const DungeonRunRequest& request, const std::optional<std::string>& queue_task_id = std::nullopt);

// For the Abyss and the Vanguard only: a stored dungeon record whose
// signature, with its mode canonicalised (and for the Abyss a missing
// re-entry way taken as "other_dungeon"), is exactly the plan's signature
// gets the plan's signature and mode, so the start resumes it. A stored
// signature that does not parse, lacks its mode or names a mode the kind
// does not offer is left alone. True when the record was rewritten.
bool migrate_older_record(Store& store, const DungeonRunPlan& plan);

// Whether the repetition after `completed` counted ones enters with double
// loot: in force, a paid entry, and an open-ended run or at least two
// repetitions still to go. Such a repetition counts 2.
bool repetition_double_loot(const DungeonRunPlan& plan, std::int64_t completed);

}  // namespace mini_torvek::dungeon
