#include "torvek2/run/goal_reservations.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/snapshot_sections.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 6> OWNER = {"quest_id",           "instance_id",  "accept_time",
                                              "process_started_at", "character_id", "session_id"};
constexpr std::array<std::string_view, 3> QUEST_LIST_SOURCES = {"get_quests", "official:get_quests",
                                                                "official-cli:get_quests"};

std::optional<std::int64_t> positive_whole(const json& value) {
    if (value.is_boolean()) return std::nullopt;
    const auto v = base::integer_value(value);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

bool same_owner(const json& a, const json& b, bool skip_instance = false) {
    for (const char* key : OWNER) {
        if (skip_instance && std::string_view(key) == "instance_id") continue;
        if (value_of(a, key) != value_of(b, key)) return false;
    }
    return true;
}

bool quest_list_source(const json& record) {
    const auto source = text_field(record, "source").value_or("");
    return std::find(QUEST_LIST_SOURCES.begin(), QUEST_LIST_SOURCES.end(), source) != QUEST_LIST_SOURCES.end();
}

bool state_read_failed(const json& snapshot) {
    const json& read = value_of(snapshot, "quest_state_read");
    return !read.is_null() && !flag_is_true(read, "ok");
}

std::string key_of(const json& step_id, const json& objective_index) { return step_id.dump() + "|" + objective_index.dump(); }

json owner_of(const json& record) {
    json owner = json::object();
    for (const char* key : OWNER) owner[key] = value_of(record, key);
    return owner;
}

void gap(json& gaps, const json& item_name, std::string_view reason) {
    json row = {{"item_name", item_name}, {"reason", reason}};
    if (std::find(gaps.begin(), gaps.end(), row) == gaps.end()) gaps.push_back(std::move(row));
}

// Whether two ids are the same as written: equal, and both or neither a
// float (1 and 1.0 are two ids).
bool same_id(const json& a, const json& b) { return a.is_number_float() == b.is_number_float() && a == b; }

// The objective nodes of the graph, the first of each step and objective
// index. Made on every tick from a graph of a few dozen nodes: compared in
// place rather than keyed by their ids' text.
std::vector<const json*> objective_nodes(const json& graph) {
    std::vector<const json*> nodes;
    for (const json& node : value_of(graph, "nodes")) {
        const json& index = value_of(node, "objective_index");
        if (index.is_null()) continue;
        const json& step = value_of(node, "step_id");
        const bool seen = std::any_of(nodes.begin(), nodes.end(), [&](const json* other) {
            return same_id(value_of(*other, "objective_index"), index) && same_id(value_of(*other, "step_id"), step);
        });
        if (!seen) nodes.push_back(&node);
    }
    return nodes;
}

const json* node_by_id(const json& graph, const json& id) {
    for (const json& node : value_of(graph, "nodes")) {
        if (value_of(node, "id") == id && !value_of(node, "objective_index").is_null()) return &node;
    }
    return nullptr;
}

json previous_version(const json& row) {
    return {{"source", value_of(row, "source")},
            {"observed_at", value_of(row, "observed_at")},
            {"required_quantity", value_of(row, "required_quantity")},
            {"item", value_of(row, "item")},
            {"reservation_kind", value_of(row, "reservation_kind")}};
}

struct Occurrence {
    const json* current = nullptr;     // the one accepted occurrence the proofs agree on
    const json* completion = nullptr;  // the first completion proof
};

// The fresh typed proofs of this quest's acceptance: the current accepted
// occurrence (none when two disagree on the owner) and its completion.
Occurrence occurrence_proofs(const json& quest_id, const json& snapshot, const std::vector<StateProof>& state_proofs, const json& accept_time,
                             const ProofFreshness& fresh) {
    std::vector<const StateProof*> fresh_proofs;
    if (positive_whole(accept_time) && !state_read_failed(snapshot)) {
        for (const StateProof& proof : state_proofs) {
            if (!proof.record->is_object() || proof.quest_id != quest_id || !proof.confirmed) continue;
            if (!text_is(proof.record, "source", TYPED_QUEST_SOURCE)) continue;
            if (proof.accept_time != accept_time || !fresh(proof.record, snapshot)) continue;
            fresh_proofs.push_back(&proof);
        }
    }
    Occurrence found;
    bool disagree = false;
    for (const StateProof* typed : fresh_proofs) {
        const json* proof = &*typed->record;
        const std::string_view state = typed->state ? std::string_view(*typed->state) : std::string_view();
        if (state == "accepted") {
            if (!positive_whole(value_of(*proof, "instance_id")) || !has_text(*proof, "process_started_at")) continue;
            if (found.current && !same_owner(*found.current, *proof)) disagree = true;
            if (!found.current) found.current = proof;
        } else if (state == "completed" && !found.completion && has_text(*proof, "process_started_at")) {
            found.completion = proof;
        }
    }
    if (disagree) found.current = nullptr;
    return found;
}

// A candidate merged into the stored rows: added when no row holds its
// objective, raised when it asks more (or is the typed form of a HUD row),
// left with a gap when rows disagree on it.
void merge_candidate(json& rows, json candidate, const json& current, json& gaps) {
    if (!is_present(candidate, "item_name")) throw ValueRefusal("goal_reservation_item_name_missing");
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (same_owner(rows[i], candidate) && value_of(rows[i], "step_id") == value_of(candidate, "step_id") &&
            value_of(rows[i], "objective_index") == value_of(candidate, "objective_index")) {
            matches.push_back(i);
        }
    }
    const bool candidate_typed = value_of(candidate, "reservation_kind") == "typed_inventory_hold";
    if (matches.size() >= 2) {
        gap(gaps, value_of(candidate, "item_name"), "durable_objective_reservation_ambiguous");
        return;
    }
    candidate["active"] = true;
    candidate["validated_by_current_occurrence"] = true;
    candidate["current_owned_at"] = value_of(current, "observed_at");
    candidate["current_occurrence_proof"] = current;
    if (matches.empty()) {
        rows.push_back(std::move(candidate));
        return;
    }
    json& row = rows[matches.front()];
    const bool row_typed = value_of(row, "reservation_kind") == "typed_inventory_hold";
    if (value_of(row, "item_name") != value_of(candidate, "item_name") ||
        (row_typed && candidate_typed && value_of(row, "item") != value_of(candidate, "item"))) {
        gap(gaps, value_of(candidate, "item_name"), "durable_objective_item_identity_changed");
        return;
    }
    if (row_typed && !candidate_typed) return;
    const std::int64_t previous = reservation_quantity(row);
    const std::int64_t asked = reservation_quantity(json{{"required_quantity", value_of(candidate, "required_quantity")}});
    if (asked > previous || (candidate_typed && !row_typed)) {
        json history = value_of(row, "previous_observations").is_array() ? value_of(row, "previous_observations") : json::array();
        history.push_back(previous_version(row));
        json next = std::move(candidate);
        next["previous_observations"] = std::move(history);
        next["retained_minimum_quantity"] = previous;
        row = std::move(next);
    }
}

// A gap for each item a node targets that no active row holds.
void gap_unheld_targets(const json& rows, const std::vector<const json*>& nodes, json& gaps) {
    std::set<std::string> held;
    for (const json& row : rows) {
        if (flag_is_true(row, "active") && value_of(row, "item_name").is_string()) held.insert(row["item_name"].get<std::string>());
    }
    std::set<std::string> missing;
    for (const json* node : nodes) {
        for (const json& target : value_of(value_of(*node, "params"), "targets")) {
            if (!text_is(target, "kind", "item")) continue;
            const auto name = text_field(value_of(target, "table_data"), "display_name");
            if (name && !held.count(*name)) missing.insert(*name);
        }
    }
    for (const std::string& name : missing) gap(gaps, name, "current_goal_quantity_not_observed");
}

}  // namespace

std::int64_t reservation_quantity(const json& row) {
    const auto whole = [](const json& value) -> std::int64_t {
        if (value.is_boolean()) throw ValueRefusal("goal_commitment_quantity_invalid");
        const auto v = base::integer_value(value);
        if (!v || *v < 0) throw ValueRefusal("goal_commitment_quantity_invalid");
        return *v;
    };
    const std::int64_t required = whole(value_of(row, "required_quantity"));
    const json& retained = value_of(row, "retained_minimum_quantity");
    return std::max(required, retained.is_null() ? 0 : whole(retained));
}

std::pair<json, json> reconcile_reservations(const json& graph, const json& stored, const json& snapshot,
                                             const std::vector<StateProof>& state_proofs, const json& accept_time,
                                             const ProofFreshness& fresh, const HoldRequestCheck& verified) {
    json rows = stored.is_array() ? stored : json::array();
    // Each stored row is a reservation record; anything else in the run's
    // record is refused before a row is revalidated in place.
    for (const json& row : rows) {
        if (!row.is_object()) throw ValueRefusal("goal_reservation_row_invalid");
    }
    json gaps = json::array();
    const json& quest_id = value_of(graph, "quest_id");

    // 1.-2. the current occurrence and the completion proof
    const auto [current, completion] = occurrence_proofs(quest_id, snapshot, state_proofs, accept_time, fresh);

    // 3. revalidate every stored row
    for (json& row : rows) {
        const bool owned = current && same_owner(row, *current);
        row["validated_by_current_occurrence"] = owned;
        row["current_owned_at"] = owned ? value_of(*current, "observed_at") : json();
        row["current_occurrence_proof"] = owned ? *current : json();
        if (completion && same_owner(row, *completion, true) &&
            (value_of(*completion, "instance_id").is_null() || value_of(*completion, "instance_id") == value_of(row, "instance_id"))) {
            row["active"] = false;
            row["release_evidence"] = *completion;
        }
    }
    // 4. a completed occurrence commits nothing more
    if (completion) return {rows, gaps};

    const auto nodes = objective_nodes(graph);
    // 5. typed hold requests
    std::map<std::string, json> typed;  // key -> candidate
    std::set<std::string> invalid;
    for (const json& request : value_of(snapshot, "inventory_hold_requests")) {
        const json* node = node_by_id(graph, value_of(request, "node_id"));
        if (!node) continue;
        const std::string key = key_of(value_of(*node, "step_id"), value_of(*node, "objective_index"));
        const bool valid = current && verified && verified(request, snapshot) && same_owner(request, *current) &&
                           fresh(request, snapshot) && fresh(value_of(request, "native_effect"), snapshot) &&
                           value_of(request, "quest_id") == value_of(*node, "quest_id") &&
                           value_of(request, "step_id") == value_of(*node, "step_id") &&
                           value_of(request, "objective_index") == value_of(*node, "objective_index");
        if (!valid) {
            invalid.insert(key);
            typed.erase(key);
            gap(gaps, value_of(request, "item_name"), "typed_hold_reservation_unverified");
            continue;
        }
        if (invalid.count(key)) continue;
        const auto it = typed.find(key);
        if (it != typed.end()) {
            if (value_of(it->second, "item") != value_of(request, "item") ||
                value_of(it->second, "required_quantity") != value_of(request, "required_quantity") ||
                value_of(it->second, "constraints") != value_of(request, "constraints")) {
                invalid.insert(key);
                typed.erase(it);
                gap(gaps, value_of(request, "item_name"), "typed_hold_reservation_conflict");
            }
            continue;
        }
        json candidate = request;
        candidate["reservation_kind"] = "typed_inventory_hold";
        const json& item = value_of(request, "item");
        candidate["item_domain"] = value_of(item, "table_domain");
        candidate["item_id"] = value_of(item, "item_id");
        candidate["item_category"] = value_of(item, "category");
        typed.emplace(key, std::move(candidate));
    }
    std::vector<json> candidates;
    for (auto& entry : typed) candidates.push_back(std::move(entry.second));

    // 6. HUD hold evidence
    if (current) {
        for (const json& entry : value_of(snapshot, "objective_evidence")) {
            if (!is_present(entry, "step_id") || !is_present(entry, "objective_index")) continue;
            const std::string key = key_of(value_of(entry, "step_id"), value_of(entry, "objective_index"));
            if (typed.count(key) || invalid.count(key)) continue;
            bool is_typed = false;
            for (const json& c : candidates) {
                if (key_of(value_of(c, "step_id"), value_of(c, "objective_index")) == key) is_typed = true;
            }
            if (is_typed) continue;
            if (value_of(entry, "quest_id") != quest_id || !text_is(entry, "semantics", "inventory.hold")) continue;
            if (!quest_list_source(entry) || !is_present(entry, "identity_binding") || !is_present(entry, "item_name")) continue;
            const json& quantity = value_of(entry, "required_quantity");
            const auto whole = quantity.is_boolean() ? std::nullopt : base::integer_value(quantity);
            if (!whole || *whole < 0) continue;
            if (!same_owner(entry, *current) || !fresh(entry, snapshot)) continue;
            json candidate = entry;
            candidate["reservation_kind"] = "owned_HUD_hold";
            candidates.push_back(std::move(candidate));
        }
    }

    // 7. merge
    for (json& candidate : candidates) merge_candidate(rows, std::move(candidate), *current, gaps);
    // 8. item targets nobody holds
    gap_unheld_targets(rows, nodes, gaps);
    return {rows, gaps};
}

namespace {

bool row_current(const json& row, bool state_failed, const json& snapshot, const ProofFreshness& fresh, const HoldRequestCheck& verified) {
    if (state_failed) return false;
    if (!flag_is_true(row, "active") || !flag_is_true(row, "validated_by_current_occurrence")) return false;
    const json& proof = value_of(row, "current_occurrence_proof");
    if (!proof.is_object() || !text_is(proof, "source", TYPED_QUEST_SOURCE) ||
        !text_is(proof, "state", "accepted") || !flag_is_true(proof, "confirmed") || !fresh(proof, snapshot) ||
        !same_owner(row, proof) || value_of(row, "current_owned_at") != value_of(proof, "observed_at") ||
        value_of(row, "current_owned_at").is_null()) {
        return false;
    }
    if (value_of(row, "reservation_kind") == "typed_inventory_hold") {
        const json& item = value_of(row, "item");
        return value_of(row, "item_domain") == value_of(item, "table_domain") && value_of(row, "item_id") == value_of(item, "item_id") &&
               verified && verified(row, snapshot);
    }
    return quest_list_source(row) && is_present(row, "identity_binding");
}

// The commitment over the snapshot's merged rows and gaps (a JSON list or
// the sections' rows).
template <typename Rows, typename Gaps>
json commitment_for_item(const Rows& reservations, const Gaps& reservation_gaps, bool state_failed, const json& snapshot, const json& item,
                         const json& exclude_node_id, base::Clock& clock, const HoldRequestCheck& verified) {
    const ProofFreshness fresh = [&clock](const json& proof, const json& snap) { return evidence::fresh(proof, snap, clock); };
    const json& name = value_of(item, "name");
    std::map<std::string, std::int64_t> groups;
    json counted = json::array();
    for (const json& row : reservations) {
        if (!flag_is_true(row, "active")) continue;
        if (!exclude_node_id.is_null() && value_of(row, "node_id") == exclude_node_id) continue;
        bool counts = false;
        if (value_of(row, "reservation_kind") == "typed_inventory_hold") {
            const json& row_item = value_of(row, "item");
            if (value_of(row_item, "table_domain") == value_of(item, "table_domain") &&
                value_of(row_item, "item_id") == value_of(item, "item_id")) {
                if (value_of(row, "item_name") != name) throw ValueRefusal("goal_commitment_item_identity_changed");
                counts = true;
            }
        } else {
            counts = value_of(row, "item_name") == name;
        }
        if (!counts) continue;
        if (!row_current(row, state_failed, snapshot, fresh, verified)) {
            throw ValueRefusal("current_goal_commitment_occurrence_unverified");
        }
        const std::string group = owner_of(row).dump() + key_of(value_of(row, "step_id"), value_of(row, "objective_index"));
        groups[group] = std::max(groups[group], reservation_quantity(row));
        counted.push_back(row);
    }
    for (const json& g : reservation_gaps) {
        if (value_of(g, "item_name") == name) throw ValueRefusal("current_goal_commitment_quantity_unresolved");
    }
    std::int64_t total = 0;
    for (const auto& [group, quantity] : groups) total += quantity;
    return {{"required_quantity", total},
            {"evidence", std::move(counted)},
            {"source", COMMITMENT_SOURCE},
            {"inventory_quantity_modified", false}};
}

}  // namespace

bool reservation_current(const json& row, const json& snapshot, const ProofFreshness& fresh, const HoldRequestCheck& verified) {
    return row_current(row, state_read_failed(snapshot), snapshot, fresh, verified);
}

json goal_commitment_for_item(const json& snapshot, const json& item, const json& exclude_node_id, base::Clock& clock,
                              const HoldRequestCheck& verified) {
    return commitment_for_item(value_of(snapshot, "goal_reservations"), value_of(snapshot, "goal_reservation_gaps"),
                               state_read_failed(snapshot), snapshot, item, exclude_node_id, clock, verified);
}

json goal_commitment_from_sections(const SnapshotSections& sections, const json& snapshot, const json& item, const json& exclude_node_id,
                                   base::Clock& clock, const HoldRequestCheck& verified) {
    return commitment_for_item(sections.goal_reservations, sections.goal_reservation_gaps, sections.quest_state_read_failed, snapshot,
                               item, exclude_node_id, clock, verified);
}

}  // namespace torvek2
