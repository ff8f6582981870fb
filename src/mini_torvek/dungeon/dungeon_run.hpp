#pragma once
// The dungeon job's start, before any game input: the options as the start
// checked them, the flags the run loop derives from them, and the task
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
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
class Store;
}

namespace mini_torvek::dungeon {

// A destination as the dungeon catalog names it: its name, and the
// difficulty, section and party a start completed from the catalog row. An
// absent member, and an empty name, is left out of the written form, so the
// empty destination is the empty record.
struct DungeonDestination {
    std::string name;
    std::optional<std::string> difficulty;
    std::optional<std::string> section;
    std::optional<std::string> party;
    bool operator==(const DungeonDestination&) const = default;
};
// The written form the run record and the signature keep: {name,
// difficulty?, section?, party?}.
nlohmann::json destination_json(const DungeonDestination& destination);
nlohmann::json destinations_json(const std::vector<DungeonDestination>& destinations);
// A record of that form read back; members that are not texts are left out.
DungeonDestination destination_of(const nlohmann::json& record);

// How an Abyss run enters its next repetition.
enum class AbyssReentry { other_dungeon, retry };
// "other_dungeon" or "retry", as the run record keeps it.
std::string_view reentry_text(AbyssReentry way);

// How a run ends: after its count, when the user stops it, after its count
// or until stopped without spending the entry currency, or once that
// currency runs out.
enum class DungeonMode { count, until_stopped, free_count, free_infinite, currency_exhausted };
// "count", "until_stopped", "free_count", "free_infinite" or
// "currency_exhausted", as the page sends it and the run record and the
// signature keep it.
std::string_view mode_text(DungeonMode mode);
// The mode a written form names; none for any other text.
std::optional<DungeonMode> mode_of(std::string_view text);

// The job's options as the start checked them (the controller's job-kind
// row): the kind, its canonical mode, a whole count of at least one, the
// destination completed from its catalog row, the Abyss re-entry way, the
// repair trip only for the Abyss and a rotation of two or more distinct
// catalog destinations. The start trusts these; nothing checks them again.
struct DungeonRunRequest {
    std::string module;
    DungeonMode mode = DungeonMode::count;
    std::int64_t repetitions = 1;
    DungeonDestination destination;  // empty: none given
    bool double_loot = false;
    AbyssReentry abyss_reentry = AbyssReentry::other_dungeon;
    bool abyss_repair = false;
    std::vector<DungeonDestination> abyss_rotation;  // empty: none
};

// The job's options beyond what the start plan reads: food where the
// profiles allow it, the travel snack only with food in the Abyss or
// Vanguard, a positive snack batch.
struct DungeonJob : DungeonRunRequest {
    bool abyss_food = false;
    bool travel_snack = false;
    std::int64_t snack_batch_count = 10;
    bool stop_on_snack_empty = true;
};

struct DungeonRunPlan {
    std::string module;
    DungeonMode mode = DungeonMode::count;  // canonical
    std::int64_t repetitions = 1;
    // The working destination: the first rotation entry, else the given
    // one (empty when none was given).
    DungeonDestination destination;
    std::vector<DungeonDestination> rotation;  // frozen; empty: none
    bool unbounded = false;
    bool free_entry = false;
    bool stop_on_currency = false;
    AbyssReentry abyss_reentry = AbyssReentry::other_dungeon;  // effective
    bool abyss_repair = false;
    bool double_loot = false;  // in force
    std::string signature;
};

// The derived flags and the signature of a checked request, which carries
// `queue_task_id` when the job runs for a queue item. The destination is
// the profile's to refuse (a MiniError with its message).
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
