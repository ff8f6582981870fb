#pragma once
// Durable item commitments of hold objectives. A hold objective commits bag
// items to its quest occurrence: materials a craft, a processing step, a
// material supply or a bag cleanup would otherwise spend. Each commitment
// (a reservation row of the run record's `goal_reservations`) is tied to one
// quest occurrence, made only from fresh, owned evidence of it, never lowers
// its quantity, and is released only by a proof that the occurrence
// completed. Unverified, conflicting or ambiguous evidence becomes a gap, and
// a planner asking for an item with a gap is refused.
//
// Threads: pure functions (the freshness rule may read a clock).

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2 {

struct StateProof;        // records/snapshot_sections.hpp
struct SnapshotSections;  // records/snapshot_sections.hpp

inline constexpr std::string_view TYPED_QUEST_SOURCE = "current-root-typed-quest-collections";
inline constexpr std::string_view COMMITMENT_SOURCE = "durable_current_occurrence_native_goal_commitments";

// The caller's freshness rule for a proof against a snapshot.
using ProofFreshness = std::function<bool(const nlohmann::json& proof, const nlohmann::json& snapshot)>;
// Whether objective binding verifies a typed hold request against the
// snapshot. None given: no request is verified, so typed holds stay gaps.
using HoldRequestCheck = std::function<bool(const nlohmann::json& request, const nlohmann::json& snapshot)>;

// The rows and the gaps after one snapshot, whose state proofs are
// `state_proofs`. Raises only on malformed evidence (a candidate without
// `item_name`, a quantity that is no whole number).
std::pair<nlohmann::json, nlohmann::json> reconcile_reservations(const nlohmann::json& graph, const nlohmann::json& stored,
                                                                 const nlohmann::json& snapshot,
                                                                 const std::vector<StateProof>& state_proofs,
                                                                 const nlohmann::json& accept_time,
                                                                 const ProofFreshness& fresh,
                                                                 const HoldRequestCheck& verified = {});

// The larger of `required_quantity` and `retained_minimum_quantity`;
// std::invalid_argument "goal_commitment_quantity_invalid" for either not a
// whole number or negative.
std::int64_t reservation_quantity(const nlohmann::json& row);

// Whether the row commits items of the occurrence current in `snapshot`.
bool reservation_current(const nlohmann::json& row, const nlohmann::json& snapshot, const ProofFreshness& fresh,
                         const HoldRequestCheck& verified = {});

// How many units of `item` (`table_domain`, `item_id`, `name`) objectives
// other than `exclude_node_id` hold, from the snapshot's merged
// `goal_reservations`. std::invalid_argument
// "goal_commitment_item_identity_changed",
// "current_goal_commitment_occurrence_unverified" or
// "current_goal_commitment_quantity_unresolved".
nlohmann::json goal_commitment_for_item(const nlohmann::json& snapshot, const nlohmann::json& item,
                                        const nlohmann::json& exclude_node_id, base::Clock& clock = base::system_clock(),
                                        const HoldRequestCheck& verified = {});
// The same from the snapshot's sections as the executor accepted and merged
// them; `snapshot` is the snapshot they were read from, which the freshness
// rule and `verified` judge the rows against.
nlohmann::json goal_commitment_from_sections(const SnapshotSections& sections, const nlohmann::json& snapshot,
                                             const nlohmann::json& item, const nlohmann::json& exclude_node_id,
                                             base::Clock& clock = base::system_clock(), const HoldRequestCheck& verified = {});

}  // namespace torvek2
