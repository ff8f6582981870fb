#include "torvek2/planners/processing_completion.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/material_return.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::processing_completion {
namespace {

using json = nlohmann::json;
using WorkKey = std::pair<std::string, std::string>;

inline constexpr std::string_view QUEST_SOURCE = "current-root-typed-quest-collections";
inline constexpr std::string_view WORKS_SOURCE = "get_altering_works";
inline constexpr std::string_view NATIVE_ACHIEVED = "current_quest_objective_native_IsAchieved";
inline constexpr std::string_view TERMINATION = "owned_native_step_termination";
inline constexpr const char* OWNER_KEYS[] = {"node_id",    "quest_id",           "step_id",     "objective_index", "instance_id",
                                             "accept_time", "process_started_at", "input_epoch", "session_id",      "character_id"};

[[noreturn]] void completion_refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

json completion_wait(const json& node, const json& receipt, std::string_view reason, const json& missing = json()) {
    json result = waiting_result(node, reason, missing.is_array() ? missing : json::array({reason}), receipt, json::object());
    result["effect_evidence"] = json::array();
    return result;
}

std::optional<base::WallTime> completion_instant(const json& value) {
    if (!value.is_string()) return std::nullopt;
    try {
        return evidence::stamp(value.get<std::string>());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

bool completion_later(const json& record, const json& receipt) { return detail::observed_after(record, receipt); }

const json& completion_quest(const json& snapshot) { return value_of(snapshot, "current_quest"); }

const json& completion_goal_scope(const json& receipt) {
    const json& scope = value_of(receipt, "goal_scope");
    return scope.is_object() ? scope : value_of(value_of(receipt, "child_receipt"), "goal_scope");
}

std::int64_t works_total(const WorkCounts& counts) {
    std::int64_t total = 0;
    for (const auto& [key, count] : counts) total += count;
    return total;
}

// What a record keeps of a works list it does not need again: its size and,
// when given, the digest of the list that is stored once elsewhere.
json works_summary(std::size_t rows, std::int64_t works, json sha256 = nullptr) {
    json out = json::object();
    out["rows"] = rows;
    out["works"] = works;
    if (!sha256.is_null()) out["sha256"] = std::move(sha256);
    return out;
}

std::int64_t count_of(const WorkCounts& counts, const WorkKey& key) {
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// A works row's name or facility, when it is a non-empty string.
const std::string* work_text(const json& row, std::string_view key) {
    const json* v = base::find_member(row, key);
    return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty() ? &v->get_ref<const std::string&>() : nullptr;
}

struct WorksRead {
    std::size_t rows = 0;
    std::int64_t works = 0;
};

// The size of the works list `after` when it is `before` with exactly one
// more (sign +1) or one less (sign -1) of `exact` and nothing else changed,
// else nullopt (an unreadable list included: `refuse_works` names its fault).
// Each row is looked up in the one map, so no second map is built. `before`
// is used up: a matched count is zeroed, so a pair listed twice never
// matches twice.
std::optional<WorksRead> one_work_moved(WorkCounts& before, const json& after, const WorkKey& exact, int sign) {
    if (!after.is_array()) return std::nullopt;
    const std::int64_t exact_before = count_of(before, exact);
    const std::int64_t exact_after = exact_before + sign;
    const std::size_t expected_rows = before.size() - (exact_before > 0 ? 1 : 0) + (exact_after > 0 ? 1 : 0);
    bool exact_matched = false;
    WorksRead read;
    for (const json& row : after) {
        const std::string* name = work_text(row, "name");
        const std::string* facility = work_text(row, "facility");
        const json* count = base::find_member(row, "count");
        if (name == nullptr || facility == nullptr || count == nullptr || !count->is_number_integer()) return std::nullopt;
        const std::int64_t n = count->get<std::int64_t>();
        if (n <= 0) return std::nullopt;
        if (*name == exact.first && *facility == exact.second) {
            if (exact_matched || n != exact_after) return std::nullopt;
            exact_matched = true;
        } else {
            const auto it = before.find(std::pair<std::string_view, std::string_view>{*name, *facility});
            if (it == before.end() || it->second != n) return std::nullopt;
            it->second = 0;
        }
        ++read.rows;
        read.works += n;
    }
    if (read.rows != expected_rows) return std::nullopt;
    return read;
}

// A works list that did not show the one owned change is refused for its
// own fault when it has one (as `work_counts` names it), else for `reason`.
[[noreturn]] void refuse_works(const json& after, std::string_view reason) {
    work_counts(after);
    completion_refuse(reason);
}

// The child receipt carried past the collect. Only the collect reads the
// collect-time works list and the recipe binding; its proof names the list
// by digest, so the later receipts keep the digests (and the baseline's
// route id) and not the records.
json past_collect_child(const json& child) {
    json out = json::object();
    if (!child.is_object()) return out;
    auto& fields = out.get_ref<json::object_t&>();
    for (auto it = child.begin(); it != child.end(); ++it) {
        if (it.key() != "collection_baseline" || !it.value().is_object()) {
            fields.emplace_hint(fields.end(), it.key(), it.value());
            continue;
        }
        const json& was = it.value();
        json baseline = json::object();
        auto& kept = baseline.get_ref<json::object_t&>();
        for (auto b = was.begin(); b != was.end(); ++b) {
            if (b.key() != "work_multiset" && b.key() != "recipe_definition" && b.key() != "output_definition") {
                kept.emplace_hint(kept.end(), b.key(), b.value());
            }
        }
        if (was.contains("work_multiset") && !was.contains("work_multiset_sha256")) kept["work_multiset_sha256"] = digest(was["work_multiset"]);
        if (was.contains("recipe_definition") && !was.contains("recipe_definition_sha256")) {
            kept["recipe_definition_sha256"] = digest(was["recipe_definition"]);
        }
        fields.emplace_hint(fields.end(), it.key(), std::move(baseline));
    }
    return out;
}

// `receipt` with `child` as its child receipt (the old one is not copied).
json with_child(const json& receipt, json child) {
    json out = json::object();
    auto& fields = out.get_ref<json::object_t&>();
    for (auto it = receipt.begin(); it != receipt.end(); ++it) {
        if (it.key() != "child_receipt") fields.emplace_hint(fields.end(), it.key(), it.value());
    }
    fields["child_receipt"] = std::move(child);
    return out;
}

// The snapshot's pending record is the receipt's own, dispatched.
void completion_pending(const json& node, const json& snapshot, const json& receipt) {
    const json& pending = value_of(snapshot, "pending_input");
    const json& stored = value_of(pending, "planner_receipt");
    const std::string status = text_field(pending, "status").value_or("");
    if (!pending.is_object() || value_of(pending, "node_id") != node_key(node) || is_blank(value_of(pending, "operation_id")) ||
        (status != "sent_unconfirmed" && status != "unknown" && status != "intent_persisted")) {
        completion_refuse(R_PENDING);
    }
    for (const char* key : {"node_id", "phase", "observed_at", "child_receipt"}) {
        if (value_of(stored, key) != value_of(receipt, key)) completion_refuse(R_PENDING);
    }
    if (value_of(value_of(pending, "input_receipt"), "attempted") == false) completion_refuse(R_PENDING);
}

// The pinned binding of the scene's recipe, joined with the official row
// (a row of the cached bindings document).
const json& completion_recipe(const std::filesystem::path& data_root, const json& scene) {
    std::vector<const json*> found;
    for (const json& binding : array_or_empty(value_of(processing::processing_recipe_bindings(data_root), "bindings"))) {
        if (!value_of(scene, "recipe_id").is_null() && value_of(binding, "route_id") == scene["recipe_id"]) found.push_back(&binding);
    }
    if (found.size() != 1 || *found.front() != value_of(scene, "recipe_definition")) completion_refuse(R_PINNED);
    const json& binding = *found.front();
    const json& current = value_of(binding, "current");
    const json& official = value_of(scene, "current_recipe");
    if (value_of(official, "DisplayName") != value_of(current, "display_name") ||
        value_of(official, "ProducedPerWork") != value_of(current, "output_per_batch") ||
        value_of(scene, "facility_id") != value_of(binding, "group")) {
        completion_refuse(R_OFFICIAL);
    }
    return binding;
}

// The item a recipe makes: its pinned output name, else (the pinned table
// names outputs after their recipes) its display name.
json output_name(const json& binding) {
    const json& current = value_of(binding, "current");
    return has_text(current, "output_name") ? current["output_name"] : value_of(current, "display_name");
}

json completion_inventory(const json& scene, const json& snapshot, const json& name, const json& known_category, base::Clock& clock) {
    const json& read = value_of(scene, "inventory_observation");
    if (!evidence::fresh(read, snapshot, clock) || !text_is(read, "source", "get_items") || !flag_is_true(read, "complete") ||
        !value_of(read, "items").is_array()) {
        completion_refuse(R_BAG);
    }
    json matched = json::array();
    std::set<std::string> categories;
    std::int64_t total = 0;
    for (const json& row : read["items"]) {
        const json& row_scope = value_of(row, "scope");
        if (value_of(row, "name") != name || !(row_scope.is_null() || row_scope == "bag")) continue;
        if (!has_text(row, "category")) completion_refuse(R_CATEGORY_AMBIGUOUS);
        categories.insert(row["category"].get<std::string>());
        const json& quantity = value_of(row, "quantity");
        if (!quantity.is_number_integer() || quantity.get<std::int64_t>() < 0) completion_refuse(R_QUANTITY);
        total += quantity.get<std::int64_t>();
        matched.push_back(row);
    }
    if (categories.size() > 1) completion_refuse(R_CATEGORY_AMBIGUOUS);
    json category = categories.empty() ? known_category : json(*categories.begin());
    if (!known_category.is_null() && category != known_category) completion_refuse(R_CATEGORY_CHANGED);
    // Field by field: an initializer list builds and copies a pair per field.
    json out = json::object();
    out["source"] = read["source"];
    out["observed_at"] = value_of(read, "observed_at");
    out["session_id"] = value_of(snapshot, "session_id");
    out["character_id"] = value_of(snapshot, "character_id");
    out["name"] = name;
    out["category"] = std::move(category);
    out["total_quantity"] = total;
    out["matched_rows"] = std::move(matched);
    out["complete_bag"] = true;
    out["response_sha256"] = value_of(read, "response_sha256");
    out["identity_basis"] = "exact source output name/current unique category; static raw ID is not a CLI observed ID";
    return out;
}

// Whether two records name the same owner (compared in place, no copies).
bool same_owner(const json& a, const json& b) {
    for (const char* key : OWNER_KEYS) {
        if (value_of(a, key) != value_of(b, key)) return false;
    }
    return true;
}

// Step 1 of the goal search for one row.
bool native_goal_row(const json& row, const json& node, const json& receipt, const json& snapshot, base::Clock& clock, bool complete) {
    const json& scope = completion_goal_scope(receipt);
    if (!evidence::fresh(row, snapshot, clock) || value_of(row, "complete") != complete || !flag_is_true(row, "confirmed") ||
        !text_is(row, "semantics", NATIVE_ACHIEVED)) {
        return false;
    }
    for (const char* key : {"quest_id", "step_id", "objective_index"}) {
        if (value_text(value_of(row, key)) != value_text(value_of(node, key))) return false;
    }
    for (const char* key : {"instance_id", "accept_time", "process_started_at"}) {
        if (value_of(row, key) != value_of(scope, key)) return false;
    }
    return true;
}

json single_native_row(const json& node, const json& receipt, const json& snapshot, base::Clock& clock, bool complete) {
    // `proofs` answers a list of its own: the one row is moved out of it.
    json rows = proofs(snapshot, "objective_evidence");
    json* found = nullptr;
    for (json& row : rows) {
        if (!native_goal_row(row, node, receipt, snapshot, clock, complete)) continue;
        if (found != nullptr) return json();
        found = &row;
    }
    return found != nullptr ? std::move(*found) : json();
}

struct CompletionGoal {
    json effect;
    bool native = false;
};

CompletionGoal completion_goal(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const json& supplied, base::Clock& clock) {
    if (json row = single_native_row(node, receipt, snapshot, clock, true); !row.is_null()) return {row, true};
    if (text_is(node, "op", "inventory.hold")) {
        const json hold = plan_hold(node, snapshot, nullptr, {}, clock);
        if (text_is(hold, "status", "complete")) {
            const json& evidence = value_of(hold, "effect_evidence");
            const json first = evidence.is_array() && !evidence.empty() ? evidence[0] : json();
            if (supplied.is_null() || supplied == first) return {first, false};
        }
    }
    if (supplied.is_object() && native_goal_row(supplied, node, receipt, snapshot, clock, true)) return {supplied, true};
    if (json ended = processing_termination_evidence(data_root, node, snapshot, receipt, clock); !ended.is_null()) return {ended, true};
    return {};
}

bool shortage_known(const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    if (text_is(node, "op", "inventory.hold")) return text_is(plan_hold(node, snapshot, nullptr, {}, clock), "reason", "inventory_shortage");
    return !single_native_row(node, receipt, snapshot, clock, false).is_null() &&
           value_text(value_of(completion_quest(snapshot), "step_id")) == value_text(value_of(node, "step_id"));
}

// `owner` is the receipt's owner record with the current recipe, already
// found equal to the baseline's.
json collection_received(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                         const json& baseline, const json& owner, base::Clock& clock) {
    completion_pending(node, snapshot, receipt);
    const json& scene = value_of(snapshot, "native_processing");
    if (completion_recipe(data_root, scene) != value_of(baseline, "recipe_definition")) completion_refuse(R_RECIPE_CHANGED);
    const WorkKey exact{text_field(baseline, "recipe_name").value_or(""), text_field(baseline, "facility_name").value_or("")};
    const json& works = value_of(scene, "works_observation");
    if (!evidence::fresh(works, snapshot, clock) || !text_is(works, "source", WORKS_SOURCE) || !completion_later(works, receipt)) {
        completion_refuse(R_REMOVAL);
    }
    WorkCounts before = work_counts(value_of(baseline, "work_multiset"));
    const json& after = value_of(scene, "work_multiset");
    if (count_of(before, exact) != 1) refuse_works(after, R_REMOVAL);
    const std::size_t before_rows = before.size();
    const std::int64_t before_works = works_total(before);
    const std::optional<WorksRead> moved = one_work_moved(before, after, exact, -1);
    if (!moved) refuse_works(after, R_REMOVAL);
    const json& output_before = value_of(baseline, "output_inventory");
    json bag = completion_inventory(scene, snapshot, value_of(output_before, "name"), value_of(output_before, "category"), clock);
    const json& per_work = value_of(value_of(value_of(baseline, "recipe_definition"), "current"), "output_per_batch");
    const json& total_before = value_of(output_before, "total_quantity");
    if (!completion_later(bag, receipt) || !per_work.is_number_integer() || !total_before.is_number_integer()) completion_refuse(R_DELTA);
    const std::int64_t delta = bag["total_quantity"].get<std::int64_t>() - total_before.get<std::int64_t>();
    if (delta < per_work.get<std::int64_t>()) completion_refuse(R_DELTA);
    // Assigned field by field: an initializer list would copy the bag
    // records twice. The lists themselves are not copied: the before list
    // is the baseline's, named by its digest, and the after list is that
    // list less `removed_work`, which the walk above has just proven.
    json out = owner;
    out["source"] = "owned collection intent/current official work removal and exact output bag delta";
    out["observed_at"] = evidence::earlier_time(value_of(works, "observed_at"), value_of(bag, "observed_at"));
    out["confirmed"] = true;
    out["recipe_id"] = value_of(baseline, "recipe_id");
    out["stable_work_ids_available"] = false;
    out["removed_work"] = {{"name", exact.first}, {"facility", exact.second}, {"count", 1}};
    const json& listed = value_of(baseline, "work_multiset_sha256");
    out["before_works"] = works_summary(before_rows, before_works, listed.is_string() ? listed : json(digest(value_of(baseline, "work_multiset"))));
    out["after_works"] = works_summary(moved->rows, moved->works);
    out["inventory_before"] = output_before;
    out["inventory_after"] = std::move(bag);
    out["observed_output_delta"] = delta;
    out["ordinary_output_per_work"] = per_work;
    out["bonus_output_inferred"] = false;
    return out;
}

json transition_result(const json& node, std::string_view reason, json next_receipt, json evidence) {
    // Field by field, the receipt and the evidence (the largest records
    // here) moved in.
    json out = json::object();
    out["status"] = "transition";
    out["reason"] = reason;
    out["missing"] = json::array();
    out["action"] = nullptr;
    out["proposal"] = nullptr;
    out["effect_evidence"] = std::move(evidence);
    out["next_receipt"] = std::move(next_receipt);
    out["operation"] = node_key(node);
    out["prior_effect_confirmed"] = true;
    out["sent_to_game"] = false;
    return out;
}

json cleanup(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, std::string_view mode,
             const json& recipe_id, const json& evidence, const CompletionGoal& goal, base::Clock& clock) {
    const std::string phase = text_field(receipt, "phase").value_or("");
    const bool termination = text_is(goal.effect, "semantics", TERMINATION);
    const json& quest = completion_quest(snapshot);
    const json& child = value_of(receipt, "child_receipt");
    json return_node = node;
    const bool step_moved = value_text(value_of(quest, "step_id")) != value_text(value_of(node, "step_id"));
    if (step_moved) {
        if (!goal.native) return completion_wait(node, receipt, R_STEP_CHANGED);
        return_node["step_id"] = value_of(quest, "step_id");
    }
    const std::string evidence_key = mode == "collection" ? "collection_evidence" : "navigation_evidence";
    json next_child = past_collect_child(child);
    next_child["cleanup_mode"] = mode;
    next_child["goal_effect"] = goal.effect;
    next_child["goal_native"] = goal.native && !termination ? goal.effect : json();
    next_child["goal_termination"] = termination ? goal.effect : json();
    next_child[evidence_key] = evidence;
    const json kept_evidence = json::array({evidence, goal.effect});
    const auto keep_waiting = [&](const std::string& reason, const json& missing) -> json {
        if (phase == PHASE_CLEANUP) return completion_wait(node, receipt, reason, missing);
        next_child["return_receipt"] = nullptr;
        json next = with_child(receipt, std::move(next_child));
        next["phase"] = PHASE_CLEANUP;
        next["dispatch_state"] = "effect_confirmed";
        next["observed_at"] = value_of(evidence, "observed_at");
        return transition_result(node, reason, std::move(next), kept_evidence);
    };
    json surface = value_of(snapshot, "material_return_ui");
    if (!surface.is_object()) surface = value_of(value_of(snapshot, "native_processing"), "return_ui");
    if (!text_is(surface, "source_family", "native_alter") || value_of(surface, "recipe_id") != recipe_id) {
        return keep_waiting(std::string(R_OWN_UI), json::array({R_OWN_UI}));
    }
    json return_receipt = value_of(child, "return_receipt");
    json transitions = value_of(child, "cleanup_scope_transitions").is_array() ? child["cleanup_scope_transitions"] : json::array();
    if (goal.native && return_receipt.is_object() && value_text(value_of(return_receipt, "step_id")) != value_text(value_of(quest, "step_id"))) {
        transitions.push_back({{"source", "current native achieved goal plus actual same-occurrence quest step"},
                               {"original_return_receipt", return_receipt},
                               {"from_step", value_of(return_receipt, "step_id")},
                               {"current_step", value_of(quest, "step_id")},
                               {"observed_at", value_of(quest, "observed_at")}});
        return_receipt["step_id"] = value_of(quest, "step_id");
    }
    next_child["cleanup_scope_transitions"] = transitions;
    // The return's parent is the input the cleanup started after (the
    // collection's), kept through the close inputs that follow it.
    json parent = value_of(snapshot, "pending_input");
    if (const json& kept = value_of(child, "return_parent_operation_id"); !kept.is_null()) parent = {{"operation_id", kept}};
    next_child["return_parent_operation_id"] = value_of(parent, "operation_id");
    const json back = material_return::plan_material_return(data_root, return_node, snapshot, return_receipt, recipe_id, parent, clock);
    const std::string status = text_field(back, "status").value_or("");
    if (status == "complete") {
        json done = complete_result(node, evidence, receipt);
        done["reason"] = R_COMPLETE;
        done["next_receipt"] = nullptr;
        done["effect_evidence"] = json::array({evidence, goal.effect, value_of(back, "field_return_evidence")});
        done["cleanup_mode"] = mode;
        done["production_effect_confirmed"] = mode == "collection";
        done["individual_objective_success_verified"] = goal.native && !termination;
        done["completion_basis"] = termination ? "native step terminated after owned processing cleanup" : "owned processing goal and cleanup";
        return done;
    }
    if (status != "action") return keep_waiting(value_text(value_of(back, "reason")), value_of(back, "missing"));
    const json& back_receipt = value_of(back, "next_receipt");
    next_child["return_receipt"] = back_receipt;
    json next = with_child(receipt, std::move(next_child));
    next["phase"] = PHASE_CLEANUP;
    next["dispatch_state"] = "prepared";
    next["observed_at"] = value_of(back_receipt, "observed_at");
    json out = back;
    out["next_receipt"] = std::move(next);
    out["operation"] = node_key(node);
    out["prior_effect_confirmed"] = true;
    if (out["proposal"].is_object()) {
        json& binding = out["proposal"]["current_binding"];
        if (!binding.is_object()) binding = json::object();
        binding["phase"] = PHASE_CLEANUP;
        binding["node_id"] = node_key(node);
    }
    json all = kept_evidence;
    const json& own = value_of(back, "effect_evidence");
    if (own.is_array()) {
        for (const json& row : own) all.push_back(row);
    } else if (own.is_object()) {
        all.push_back(own);
    }
    out["effect_evidence"] = std::move(all);
    return out;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& navigation_successors() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {"alter.field", {"hub_tabs", "facility_list"}},
        {"alter.hub_tabs", {"facility_list"}},
        {"alter.facility_list", {"recipe_list", "recipe_scroll", "remote_facility", "collect"}},
        {"alter.recipe_list", {"recipe_detail"}},
        {"alter.remote_facility", {"recipe_list", "recipe_scroll", "collect"}},
        {"alter.recipe_scroll", {"recipe_scroll", "recipe_list"}},
    };
    return table;
}

// Whether the binding's typed objective class is still the current schema's:
// exactly one constant get_Type getter, the binding's verified discriminant
// equal to it, and the schema's source version.
bool completion_binding_typed(const std::filesystem::path& data_root, const json& binding) {
    const json& type = value_of(binding, "data_type");
    if (!type.is_string()) return false;
    const auto schema = quest_program::load_schema(data_root);
    const json* klass = schema->class_named(type.get_ref<const std::string&>());
    if (klass == nullptr) return false;
    int getters = 0;
    for (const json& getter : array_or_empty(value_of(*klass, "getters"))) {
        getters += value_of(getter, "name") == "get_Type" && value_of(getter, "constant").is_number_integer();
    }
    return getters == 1 && quest_program::discriminant_matches(json{{"discriminant", value_of(binding, "discriminant")}}, *klass) &&
           objective_occurrence::current_source_version(data_root, value_of(binding, "source_version"));
}

}  // namespace

json work_list_summary(const json& multiset) {
    std::int64_t works = 0;
    for (const json& row : array_or_empty(multiset)) {
        const json& count = value_of(row, "count");
        if (count.is_number_integer()) works += count.get<std::int64_t>();
    }
    return {{"rows", array_or_empty(multiset).size()}, {"works", works}, {"sha256", digest(multiset)}};
}

WorkCounts work_counts(const json& multiset) {
    if (!multiset.is_array()) completion_refuse(R_MULTISET_REQUIRED);
    WorkCounts out;
    // Each field is looked up once; the key strings are copied only into
    // the map's own node.
    for (const json& row : multiset) {
        const std::string* name = work_text(row, "name");
        const std::string* facility = work_text(row, "facility");
        const json* count = base::find_member(row, "count");
        if (name == nullptr || facility == nullptr || count == nullptr || !count->is_number_integer() || count->get<std::int64_t>() <= 0) {
            completion_refuse(R_MULTISET_INVALID);
        }
        if (!out.try_emplace(WorkKey{*name, *facility}, count->get<std::int64_t>()).second) completion_refuse(R_MULTISET_INVALID);
    }
    return out;
}

namespace detail {

bool observed_after(const json& record, const json& receipt) {
    const auto seen = completion_instant(value_of(record, "observed_at"));
    const auto sent = completion_instant(value_of(receipt, "observed_at"));
    return seen && sent && *seen > *sent;
}

json owner(const json& node, const json& snapshot, const json& receipt, bool current_recipe, base::Clock& clock) {
    if (value_of(receipt, "node_id") != node_key(node) || value_of(receipt, "session_id") != value_of(snapshot, "session_id") ||
        value_of(receipt, "character_id") != value_of(snapshot, "character_id")) {
        completion_refuse(R_OWNER_NODE);
    }
    const json& quest = completion_quest(snapshot);
    if (!evidence::fresh(quest, snapshot, clock) || !flag_is_true(quest, "confirmed") || !text_is(quest, "source", QUEST_SOURCE) ||
        value_text(value_of(quest, "quest_id")) != value_text(value_of(node, "quest_id")) || is_blank(value_of(quest, "instance_id")) ||
        is_blank(value_of(quest, "accept_time")) || is_blank(value_of(quest, "process_started_at"))) {
        completion_refuse(R_OCCURRENCE);
    }
    const json& scope = completion_goal_scope(receipt);
    for (const char* key : {"quest_id", "instance_id", "accept_time", "process_started_at"}) {
        if (!scope.is_object() || !scope.contains(key) || scope[key] != quest[key]) completion_refuse(R_OCCURRENCE_CHANGED);
    }
    const json& proof = value_of(snapshot, "input_owner");
    const json& identity = value_of(proof, "owner");
    // Judged by the owner's own session and character (only these and the
    // snapshot's clock are read, so no copy of the whole snapshot).
    json judged = {{"session_id", value_of(identity, "session_id")}, {"character_id", value_of(identity, "character_id")}};
    if (snapshot.contains("now")) judged["now"] = snapshot["now"];
    const json& epoch = value_of(proof, "epoch");
    if (!flag_is_true(proof, "continuous") || epoch.is_null() || !evidence::fresh(proof, judged, clock) ||
        value_of(identity, "process_started_at") != quest["process_started_at"] ||
        epoch != value_of(value_of(receipt, "child_receipt"), "input_epoch")) {
        completion_refuse(R_EPOCH);
    }
    if (current_recipe) {
        const json& scene = value_of(snapshot, "native_processing");
        if (!evidence::fresh(scene, snapshot, clock) || !flag_is_true(scene, "confirmed") || !flag_is_true(scene, "source_bound") ||
            value_of(scene, "input_epoch") != epoch) {
            completion_refuse(R_SCENE);
        }
    }
    json out = json::object();
    out["node_id"] = node_key(node);
    out["quest_id"] = value_of(node, "quest_id");
    out["step_id"] = value_of(node, "step_id");
    out["objective_index"] = value_of(node, "objective_index");
    out["instance_id"] = quest["instance_id"];
    out["accept_time"] = quest["accept_time"];
    out["process_started_at"] = quest["process_started_at"];
    out["input_epoch"] = epoch;
    out["session_id"] = value_of(snapshot, "session_id");
    out["character_id"] = value_of(snapshot, "character_id");
    return out;
}

}  // namespace detail

json prepare_processing_collection(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    try {
        if (!text_is(receipt, "phase", PHASE_DETAIL)) completion_refuse(R_REGISTRATION);
        completion_pending(node, snapshot, receipt);
        const json owner = detail::owner(node, snapshot, receipt, true, clock);
        const json& scene = value_of(snapshot, "native_processing");
        const json& binding = completion_recipe(data_root, scene);
        const json& child = value_of(receipt, "child_receipt");
        const WorkKey exact{text_field(value_of(binding, "current"), "display_name").value_or(""),
                            text_field(scene, "facility_name").value_or("")};
        const json& baseline = value_of(child, "registration_baseline");
        if (value_of(child, "recipe_id") != value_of(binding, "route_id") || !text_is(baseline, "recipe_name", exact.first) ||
            !text_is(baseline, "facility_name", exact.second) || value_of(baseline, "same_recipe_count") != 0) {
            completion_refuse(R_BASELINE);
        }
        const auto baseline_at = completion_instant(value_of(baseline, "observed_at"));
        const auto receipt_at = completion_instant(value_of(receipt, "observed_at"));
        if (!text_is(baseline, "source", WORKS_SOURCE) || value_of(baseline, "session_id") != owner["session_id"] ||
            value_of(baseline, "character_id") != owner["character_id"] || !baseline_at || !receipt_at || *baseline_at > *receipt_at) {
            completion_refuse(R_BASELINE_SOURCE);
        }
        const json& works = value_of(scene, "works_observation");
        if (!evidence::fresh(works, snapshot, clock) || !text_is(works, "source", WORKS_SOURCE) || !completion_later(works, receipt)) {
            completion_refuse(R_ONE_WORK);
        }
        WorkCounts before = work_counts(value_of(baseline, "multiset"));
        const json& after = value_of(scene, "work_multiset");
        if (count_of(before, exact) != 0 || !one_work_moved(before, after, exact, 1)) refuse_works(after, R_ONE_WORK);
        std::vector<json> own, complete;
        for (const json& row : array_or_empty(value_of(scene, "current_recipe_works"))) {
            if (text_is(row, "name", exact.first) && text_is(row, "facility", exact.second)) own.push_back(row);
        }
        for (const json& row : array_or_empty(value_of(scene, "current_facility_works"))) {
            if (flag_is_true(row, "complete")) complete.push_back(row);
        }
        if (!text_is(scene, "stage", "collect") || own.size() != 1 || !flag_is_true(own.front(), "complete") || complete != own) {
            completion_refuse(R_COLLECT_SCOPE);
        }
        const json bag = completion_inventory(scene, snapshot, output_name(binding), json(), clock);
        // The registration's own baseline list is this works list less the
        // owned work (proven above), so the kept receipt names it by digest
        // instead of holding a second copy.
        json registration = receipt;
        json& kept = registration["child_receipt"]["registration_baseline"];
        kept.erase("multiset");
        kept["multiset_summary"] = work_list_summary(value_of(baseline, "multiset"));
        json record = owner;
        record.update({{"recipe_id", value_of(binding, "route_id")},
                       {"facility_id", value_of(binding, "group")},
                       {"recipe_name", exact.first},
                       {"facility_name", exact.second},
                       {"work_multiset", value_of(scene, "work_multiset")},
                       {"work_multiset_sha256", digest(value_of(scene, "work_multiset"))},
                       {"owned_work", own.front()},
                       {"works_observation", works},
                       {"output_inventory", bag},
                       {"recipe_definition", binding},
                       {"recipe_definition_sha256", digest(binding)},
                       {"source_refs", value_of(scene, "recipe_source_refs")},
                       {"registration_receipt", std::move(registration)},
                       {"registration_operation_id", value_of(value_of(snapshot, "pending_input"), "operation_id")},
                       {"source", "owned registration intent plus current official work/recipe/output bag"},
                       {"observed_at", value_of(scene, "observed_at")},
                       {"stable_work_ids_available", false}});
        json effect = owner;
        effect.update({{"source", WORKS_SOURCE}, {"observed_at", value_of(works, "observed_at")}, {"confirmed", true}, {"owned_registered_work", own.front()}});
        return {{"status", "ready"},
                {"collection_baseline", std::move(record)},
                {"missing", json::array()},
                {"effect_evidence", json::array({std::move(effect)})},
                {"sent_to_game", false}};
    } catch (const std::exception& e) {
        return completion_wait(node, receipt, e.what());
    }
}

json plan_processing_completion(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const json& goal_effect, base::Clock& clock) {
    try {
        const std::string phase = text_field(receipt, "phase").value_or("");
        if (phase != PHASE_COLLECT && phase != PHASE_CLEANUP && phase != PHASE_RECEIVED) completion_refuse(R_BOUNDARY);
        const json& child = value_of(receipt, "child_receipt");
        if (text_is(child, "cleanup_mode", "navigation_only")) return plan_processing_navigation_cleanup(data_root, node, snapshot, receipt, goal_effect, clock);
        const json& baseline = value_of(child, "collection_baseline");
        if (!baseline.is_object()) completion_refuse(R_BASELINE_RECORD);
        const json owner = detail::owner(node, snapshot, receipt, phase == PHASE_COLLECT, clock);
        if (!same_owner(owner, baseline)) completion_refuse(R_BASELINE_OWNER);
        json evidence;
        if (phase == PHASE_COLLECT) {
            evidence = collection_received(data_root, node, snapshot, receipt, baseline, owner, clock);
        } else {
            evidence = value_of(child, "collection_evidence");
            if (!evidence.is_object() || !flag_is_true(evidence, "confirmed")) completion_refuse(R_EFFECT_RECORD);
        }
        CompletionGoal goal = completion_goal(data_root, node, snapshot, receipt, goal_effect, clock);
        if (goal.effect.is_null() && value_of(child, "goal_native").is_object()) goal = {child["goal_native"], true};
        if (goal.effect.is_null()) {
            if (phase == PHASE_CLEANUP) completion_refuse(R_CLEANUP_GOAL);
            if (!shortage_known(node, snapshot, receipt, clock)) completion_refuse(R_GOAL_STATUS);
            const json& scene = value_of(snapshot, "native_processing");
            const std::string stage = text_field(scene, "stage").value_or("");
            if (!evidence::fresh(scene, snapshot, clock) || (stage != "recipe_list" && stage != "recipe_scroll" && stage != "facility_list")) {
                completion_refuse(R_SUCCESSOR_SURFACE);
            }
            json next = with_child(receipt, past_collect_child(child));
            next["phase"] = PHASE_RECEIVED;
            next["dispatch_state"] = "effect_confirmed";
            next["observed_at"] = value_of(evidence, "observed_at");
            json effect = json::array();
            effect.push_back(evidence);
            next["child_receipt"]["collection_evidence"] = std::move(evidence);
            return transition_result(node, R_STILL_SHORT, std::move(next), std::move(effect));
        }
        return cleanup(data_root, node, snapshot, receipt, "collection", value_of(baseline, "recipe_id"), evidence, goal, clock);
    } catch (const std::exception& e) {
        return completion_wait(node, receipt, e.what());
    }
}

json plan_processing_navigation_cleanup(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const json& goal_effect,
                                        base::Clock& clock) {
    try {
        if (!receipt.is_object()) completion_refuse(R_NAV_RECEIPT);
        const std::string phase = text_field(receipt, "phase").value_or("");
        const json& child = value_of(receipt, "child_receipt");
        const bool continuing = phase == PHASE_CLEANUP && text_is(child, "cleanup_mode", "navigation_only");
        const json owner = detail::owner(node, snapshot, receipt, !continuing, clock);
        CompletionGoal goal = completion_goal(data_root, node, snapshot, receipt, goal_effect, clock);
        if (goal.effect.is_null() && continuing && value_of(child, "goal_native").is_object()) goal = {child["goal_native"], true};
        if (goal.effect.is_null()) completion_refuse(R_NAV_GOAL);
        json evidence;
        json recipe_id = value_of(child, "recipe_id");
        if (continuing) {
            evidence = value_of(child, "navigation_evidence");
            if (!evidence.is_object() || !flag_is_true(evidence, "confirmed")) completion_refuse(R_NAV_RECORD);
            recipe_id = value_of(evidence, "recipe_id");
        } else {
            const auto it = navigation_successors().find(phase);
            if (it == navigation_successors().end()) completion_refuse(R_NAV_PRODUCTION);
            completion_pending(node, snapshot, receipt);
            const json& scene = value_of(snapshot, "native_processing");
            const std::string stage = text_field(scene, "stage").value_or("");
            if (recipe_id.is_null() || value_of(scene, "recipe_id") != recipe_id ||
                std::find(it->second.begin(), it->second.end(), stage) == it->second.end() || !completion_later(scene, receipt)) {
                completion_refuse(R_NAV_SUCCESSOR);
            }
            if (phase == "alter.recipe_scroll") {
                const json& saved = value_of(value_of(child, "scroll_observation"), "digest");
                const json& seen = value_of(scene, "scroll_observation");
                if (!has_text(value_of(child, "scroll_observation"), "digest") || !evidence::fresh(seen, snapshot, clock) ||
                    value_of(seen, "digest") == saved) {
                    completion_refuse(R_NAV_SCROLL);
                }
            }
            evidence = owner;
            evidence.update({{"recipe_id", recipe_id},
                             {"source", value_of(scene, "source")},
                             {"observed_at", value_of(scene, "observed_at")},
                             {"confirmed", true},
                             {"from_phase", phase},
                             {"current_stage", stage},
                             {"production_effect_confirmed", false}});
        }
        return cleanup(data_root, node, snapshot, receipt, "navigation_only", recipe_id, evidence, goal, clock);
    } catch (const std::exception& e) {
        return completion_wait(node, receipt, e.what());
    }
}

json processing_termination_evidence(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    const std::string phase = text_field(receipt, "phase").value_or("");
    if (phase != PHASE_DETAIL && phase != PHASE_COLLECT && phase != PHASE_RECEIVED && phase != PHASE_CLEANUP) return nullptr;
    const json& binding = value_of(receipt, "operation_binding");
    const json& scope = completion_goal_scope(receipt);
    const std::string op = text_field(binding, "dispatch_op").value_or("");
    if (!flag_is_true(binding, "confirmed") || (op != "life.alter" && op != "inventory.hold") || !text_is(binding, "source", QUEST_SOURCE)) {
        return nullptr;
    }
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"}) {
        if (!scope.is_object() || value_of(binding, key) != value_of(scope, key) || is_blank(value_of(scope, key))) return nullptr;
    }
    for (const char* key : {"quest_id", "step_id", "objective_index"}) {
        if (value_text(value_of(binding, key)) != value_text(value_of(node, key))) return nullptr;
    }
    for (const char* key : {"session_id", "character_id"}) {
        if (value_of(binding, key) != value_of(snapshot, key) || value_of(receipt, key) != value_of(snapshot, key)) return nullptr;
    }
    // The objective's program must be gone from the current quest.
    for (const json& program : proofs(snapshot, "objective_programs")) {
        if (value_text(value_of(program, "quest_id")) == value_text(value_of(node, "quest_id")) &&
            value_text(value_of(program, "step_id")) == value_text(value_of(node, "step_id")) &&
            value_text(value_of(program, "objective_index")) == value_text(value_of(node, "objective_index"))) {
            return nullptr;
        }
    }
    if (!completion_binding_typed(data_root, binding)) return nullptr;
    const json& quest = completion_quest(snapshot);
    if (!text_is(quest, "source", QUEST_SOURCE) || !flag_is_true(quest, "confirmed") || !evidence::fresh(quest, snapshot, clock)) return nullptr;
    for (const char* key : {"quest_id", "instance_id", "accept_time", "process_started_at"}) {
        if (value_of(quest, key) != value_of(scope, key)) return nullptr;
    }
    std::vector<json> found;
    for (const json& proof : proofs(snapshot, "state_proofs")) {
        if (!text_is(proof, "source", QUEST_SOURCE) || !evidence::fresh(proof, snapshot, clock) || !flag_is_true(proof, "confirmed") ||
            !text_is(proof, "state", "step_complete")) {
            continue;
        }
        bool same = true;
        for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"}) {
            same = same && value_of(proof, key) == value_of(scope, key);
        }
        const std::string basis = text_field(proof, "basis").value_or("");
        same = same && objective_occurrence::current_source_version(data_root, value_of(proof, "source_version"));
        if (same && (basis == "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds" ||
                     basis == "native_IsAllStepsCompleted_and_current_runtime_StepIds")) {
            found.push_back(proof);
        }
    }
    if (found.size() != 1) return nullptr;
    json out = found.front();
    out["semantics"] = TERMINATION;
    out["node_id"] = node_key(node);
    out["individual_objective_success_inferred"] = false;
    out["original_binding_observed_at"] = value_of(binding, "observed_at");
    return out;
}

}  // namespace torvek2::processing_completion
