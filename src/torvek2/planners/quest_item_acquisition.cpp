#include "torvek2/planners/quest_item_acquisition.hpp"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/provider_answers.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/snapshot/game_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/programs/objective_occurrence.hpp"

namespace torvek2::quest_item_acquisition {
namespace {

using json = nlohmann::json;

// A named refusal of this module; its text is the reason a wait carries.
struct AcquisitionRefusal : RefusalAs<std::invalid_argument> {
    using RefusalAs::RefusalAs;
};

[[noreturn]] void acquisition_refuse(std::string_view reason) { throw AcquisitionRefusal(std::string(reason)); }

constexpr const char* SOURCE_SCHEMA_REF = "data/arbeit-quest-program/source-schema.json";
constexpr const char* WORLD_OBJECT_REF = "data/arbeit-world-object.json";

bool acquisition_phase(const json& receipt, std::string_view phase) { return text_is(receipt, "phase", phase); }

bool same_scope(const json& a, const json& b, bool with_objective = true) {
    for (const std::string_view key : SCOPE_KEYS) {
        if (!with_objective && key == "objective_index") continue;
        if (value_of(a, key) != value_of(b, key)) return false;
    }
    return true;
}

json scope_of(const json& row) {
    json out = json::object();
    for (const std::string_view key : SCOPE_KEYS) out[std::string(key)] = value_of(row, key);
    return out;
}

bool integer_at_least(const json& value, std::int64_t floor) { return value.is_number_integer() && value.get<std::int64_t>() >= floor; }

// A zoned time, compared as an instant.
base::WallTime acquisition_time(const json& value, std::string_view reason) {
    if (!value.is_string()) acquisition_refuse(reason);
    const auto at = parse_zoned_time(value.get<std::string>());
    if (!at) acquisition_refuse(reason);
    return *at;
}

json material_identity(const json& node) {
    return {{"node_id", value_of(node, "id")}, {"requirement", value_of(value_of(node, "params"), "material_requirement")}};
}

// Whether `saved` equals `material_identity(node)`, without building it.
bool identity_is(const json& saved, const json& node) {
    if (!saved.is_object() || saved.size() != 2) return false;
    const json* id = base::find_member(saved, "node_id");
    const json* requirement = base::find_member(saved, "requirement");
    return id != nullptr && requirement != nullptr && *id == value_of(node, "id") &&
           *requirement == value_of(value_of(node, "params"), "material_requirement");
}

bool stock_covers(const json& request) {
    const json& have = value_of(value_of(request, "current_inventory_evidence"), "available_quantity");
    const json& need = value_of(request, "required_quantity");
    return have.is_number_integer() && need.is_number_integer() && have.get<std::int64_t>() >= need.get<std::int64_t>();
}

// The one current native achievement row of the candidate's program, where
// it lies in the snapshot.
const json& native_event(const json& candidate, const json& program, const json& snapshot, base::Clock& clock) {
    const json& read = value_of(snapshot, "quest_state_read");
    const json& rows = flag_is_true(read, "ok") ? value_of(read, "objective_evidence") : value_of(snapshot, "objective_evidence");
    const json* found = nullptr;
    int matches = 0;
    const json* current = objective_occurrence::current_quest(snapshot, clock);
    for (const json& row : array_or_empty(rows)) {
        if (current == nullptr || !flag_is_true(row, "confirmed") || !text_is(row, "semantics", NATIVE_EVENT_SEMANTICS) || !same_scope(row, program) ||
            !evidence::fresh(row, snapshot, clock) || !objective_occurrence::occurrence_of(row, *current, snapshot, candidate, json(), clock)) {
            continue;
        }
        found = &row;
        ++matches;
    }
    if (matches != 1) acquisition_refuse("quest_item_current_exact_native_event_required");
    const json& event = *found;
    const json& typed = value_of(program, "typed_effect");
    if (!flag_is_true(typed, "confirmed") || !value_of(event, "complete").is_boolean() || !integer_at_least(value_of(event, "count"), 0) ||
        !integer_at_least(value_of(event, "goal"), 1) || value_of(event, "source_version") != value_of(program, "source_version")) {
        acquisition_refuse("quest_item_current_native_event_and_program_disagree");
    }
    for (const char* key : {"complete", "count", "goal"}) {
        if (value_of(event, key) != value_of(typed, key)) acquisition_refuse("quest_item_current_native_event_and_program_disagree");
    }
    return event;
}

// The observation node of an acquisition objective before its binding is
// added: what the program and event lookups are keyed by.
json unbound_observation(const json& node, const json& entry) {
    // Member by member: an initializer list builds each pair as an array first.
    json out = json::object();
    out["id"] = value_of(node, "id");
    out["op"] = "objective.inspect";
    out["quest_id"] = value_of(node, "quest_id");
    out["step_id"] = value_of(node, "step_id");
    out["objective_index"] = value_of(entry, "objective_index");
    out["params"] = json::object();
    return out;
}

// The one acquisition objective a preparation found: where its program and
// native event lie in the snapshot, and its shared normalised operands. The
// binding and observation node are built from it only when a record or an
// action needs them; a planning pass that settles on a counter rise never
// does.
struct FoundObjective {
    const json* entry = nullptr;
    const json* program = nullptr;
    const json* event = nullptr;
    std::shared_ptr<const json> operands;

    const json& operand(std::string_view key) const { return value_of(value_of(*operands, "operands"), key); }
    const json& output() const { return operand("output_item"); }
    const json& goal_counter() const {
        const json& goal = operand("goal_count");
        return goal.is_object() ? value_of(goal, "value") : goal;
    }
};

json binding_of(const FoundObjective& found) {
    return {{"scope", scope_of(*found.program)},
            {"data_type", ACQUISITION_TYPE},
            {"source_version", value_of(*found.program, "source_version")},
            {"output_item_id", value_of(found.output(), "id")},
            {"output_domain", FAKE_ITEM_DOMAIN},
            {"instant_prop_id", value_of(found.operand("instant_prop"), "id")},
            {"goal_counter", found.goal_counter()}};
}

// Whether `saved` equals `binding_of(found)`, compared member by member
// without building it.
bool binding_is(const json& saved, const FoundObjective& found) {
    if (!saved.is_object() || saved.size() != 7) return false;
    const auto member_is = [](const json& record, std::string_view key, const auto& expected) {
        const json* v = base::find_member(record, key);
        return v != nullptr && *v == expected;
    };
    const json* scope = base::find_member(saved, "scope");
    if (scope == nullptr || !scope->is_object() || scope->size() != std::size(SCOPE_KEYS)) return false;
    for (const std::string_view key : SCOPE_KEYS) {
        if (!member_is(*scope, key, value_of(*found.program, key))) return false;
    }
    return text_is(saved, "data_type", ACQUISITION_TYPE) && member_is(saved, "source_version", value_of(*found.program, "source_version")) &&
           member_is(saved, "output_item_id", value_of(found.output(), "id")) && text_is(saved, "output_domain", FAKE_ITEM_DOMAIN) &&
           member_is(saved, "instant_prop_id", value_of(found.operand("instant_prop"), "id")) && member_is(saved, "goal_counter", found.goal_counter());
}

json observation_of(const json& node, const FoundObjective& found, const json& binding) {
    json observation = unbound_observation(node, *found.entry);
    observation["params"]["quest_item_acquisition"] = binding;
    return observation;
}

json source_refs_of(const json& request) {
    return json::array({value_of(value_of(value_of(request, "item"), "source_material_binding"), "source_ref"), SOURCE_SCHEMA_REF, WORLD_OBJECT_REF});
}

// One candidate acquisition objective, or nothing when it is not this
// material's.
std::optional<FoundObjective> acquisition_candidate(const json& node, const json& entry, const json& request, const json& receipt,
                                                    const json& snapshot, const AcquisitionHooks& hooks, base::Clock& clock) {
    const json candidate = unbound_observation(node, entry);
    world_targets::OwnedProgram owned = hooks.instant_prop_program(candidate, snapshot);
    if (owned.program == nullptr || !owned.operands) return std::nullopt;
    FoundObjective found{&entry, owned.program, nullptr, std::move(owned.operands)};
    const json& output = found.output();
    // A material requirement names its item by the table row id, `item_id`.
    if (!text_is(output, "table_domain", FAKE_ITEM_DOMAIN) || value_of(output, "id") != value_of(value_of(request, "item"), "item_id")) {
        return std::nullopt;
    }
    if (!same_scope(*found.program, value_of(request, "parent_scope"), false)) return std::nullopt;
    found.event = &native_event(candidate, *found.program, snapshot, clock);
    const json& saved = value_of(value_of(receipt, "child_receipt"), "acquisition_binding");
    if (!saved.is_null() && !binding_is(saved, found)) return std::nullopt;
    return found;
}

// ---- the dispatch ledger and the pending input ----

bool pending_status(const json& record) { return text_is(record, "status", "sent_unconfirmed") || text_is(record, "status", "unknown"); }

// The steps of a proposal, where they lie in it.
std::vector<const json*> steps_of(const json& proposal) {
    std::vector<const json*> steps;
    const json& actions = value_of(proposal, "actions");
    const json& single = value_of(proposal, "action");
    if (actions.is_array()) {
        for (const json& step : actions) steps.push_back(&step);
    } else if (single.is_object()) {
        steps.push_back(&single);
    }
    return steps;
}

std::string ledger_check(const json& pending, const json& child) {
    const json& proposal = value_of(child, "source_proposal");
    if (!proposal.is_object() || proposal != value_of(pending, "proposal")) acquisition_refuse("quest_item_saved_source_proposal_required");
    const std::vector<const json*> steps = steps_of(proposal);
    const json& kind = value_of(value_of(proposal, "action"), "kind");
    if (value_of(child, "action_kind") != kind) acquisition_refuse("quest_item_saved_action_kind_changed");
    const json& input = value_of(pending, "input_receipt");
    const json& rows = value_of(input, "receipts");
    if (!pending_status(input) || steps.empty() || !rows.is_array() || rows.size() != steps.size()) {
        acquisition_refuse("quest_item_complete_dispatch_ledger_required");
    }
    const std::string id = text_field(pending, "operation_id").value_or("");
    std::optional<base::WallTime> previous;
    std::string last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        static const json AUTHORED_ROLE = "authored-key";
        const json& step = *steps[i];
        const json& row = rows[i];
        const json& command = value_of(row, "command");
        const json& role = has_text(step, "role") ? step["role"] : AUTHORED_ROLE;
        if (!pending_status(row) || value_of(row, "attempted") != true || !text_is(row, "operation_id", id + ":" + std::to_string(i)) ||
            value_of(command, "kind") != value_of(step, "kind") || value_of(command, "target_id") != role) {
            acquisition_refuse("quest_item_original_dispatched_command_required");
        }
        const json& point = is_present(step, "point") ? step["point"] : value_of(step, "start");
        if (!point.is_null() && (!point.is_array() || point.size() != 2 || value_of(command, "x") != point[0] || value_of(command, "y") != point[1])) {
            acquisition_refuse("quest_item_dispatched_point_changed");
        }
        if (is_present(step, "key") && value_of(command, "key") != step["key"]) acquisition_refuse("quest_item_dispatched_key_changed");
        if (text_field(step, "kind").value_or("").rfind("pointer_", 0) == 0) {
            const json& context = value_of(step, "probe_context");
            // The step's epoch as the action port sends it: its own, else its probe's.
            const json& epoch = is_present(step, "input_epoch") ? step["input_epoch"] : value_of(context, "input_epoch");
            if (context.is_null() || context != value_of(command, "probe_context") || context != value_of(row, "target_binding") ||
                epoch != value_of(command, "input_epoch") || epoch != value_of(row, "input_epoch")) {
                acquisition_refuse("quest_item_dispatched_pointer_binding_changed");
            }
        }
        const json& time = is_present(row, "dispatch_finished_at") ? row["dispatch_finished_at"] : value_of(row, "observed_at");
        const base::WallTime at = acquisition_time(time, "quest_item_ordered_dispatch_time_required");
        if (previous && at < *previous) acquisition_refuse("quest_item_ordered_dispatch_time_required");
        previous = at;
        last = time.get<std::string>();
    }
    return last;
}

// The projected snapshot (a copy, or null when not asked for) and the inner
// receipt.
struct PendingProjection {
    json snapshot;
    json inner_receipt;
    std::string last_dispatch;  // the owned pending input's last dispatch time
};

// The checks always run; the snapshot is copied only with `copy`, since a
// counter rise is settled without asking the inner planner.
PendingProjection project_pending(const json& snapshot, const json& receipt, bool copy = true) {
    PendingProjection out{copy ? snapshot : json(), json(), std::string()};
    const json& pending = value_of(snapshot, "pending_input");
    const json& child = value_of(receipt, "child_receipt");
    if (acquisition_phase(receipt, ACQUIRE_PHASE)) {
        out.inner_receipt = value_of(child, "inner_receipt");
        if (!pending.is_object() || value_of(pending, "planner_receipt") != receipt || !pending_status(pending) ||
            !has_text(pending, "operation_id") || !out.inner_receipt.is_object()) {
            acquisition_refuse("quest_item_owned_pending_input_ledger_required");
        }
        if (text_is(pending, "status", "unknown") && value_of(value_of(pending, "input_receipt"), "attempted") != true) {
            acquisition_refuse("quest_item_unknown_attempt_requires_reconciliation");
        }
        out.last_dispatch = ledger_check(pending, child);
        if (copy) {
            json inner = out.inner_receipt;
            inner["dispatch_state"] = pending["status"];
            out.snapshot["pending_input"]["planner_receipt"] = std::move(inner);
        }
        return out;
    }
    if (acquisition_phase(receipt, OBSERVED_PHASE)) {
        out.inner_receipt = value_of(child, "inner_receipt");
        if (!pending.is_object() || !text_is(pending, "status", "effect_confirmed") || value_of(pending, "planner_receipt") != receipt) {
            acquisition_refuse("quest_item_observed_transition_ledger_changed");
        }
        const json& resolved = value_of(pending, "resolved_input");
        const json& before = value_of(resolved, "planner_receipt");
        const json& before_child = value_of(before, "child_receipt");
        const json& resolution = value_of(child, "resolution_evidence");
        if (!acquisition_phase(before, ACQUIRE_PHASE) || value_of(before_child, "material_identity") != value_of(child, "material_identity") ||
            value_of(before_child, "acquisition_binding") != value_of(child, "acquisition_binding") ||
            value_of(before_child, "source_proposal") != value_of(child, "source_proposal") || !resolution.is_array() || resolution.empty() ||
            resolution != value_of(pending, "intermediate_effect_evidence")) {
            acquisition_refuse("quest_item_original_resolved_input_and_effect_required");
        }
        ledger_check(resolved, before_child);
        if (!out.inner_receipt.is_null() && !text_is(out.inner_receipt, "dispatch_state", "effect_confirmed")) {
            acquisition_refuse("quest_item_observed_inner_effect_required");
        }
        if (copy && out.inner_receipt.is_null()) out.snapshot.erase("pending_input");
        if (copy && !out.inner_receipt.is_null()) out.snapshot["pending_input"]["planner_receipt"] = out.inner_receipt;
        return out;
    }
    if (!is_blank(pending)) acquisition_refuse("quest_item_foreign_pending_input_preserved");
    return out;
}

json waiting(const json& node, std::string_view reason, const json& receipt, json missing = json(), const json& extra = json::object()) {
    if (!missing.is_array()) missing = json::array({reason});
    return waiting_result(node, reason, missing, receipt, extra);
}

// A completion on the material request, then `more` proofs.
json completion(const json& node, const json& request, const json& receipt, const json& more, bool prior) {
    json result = complete_result(node, request, receipt);
    for (const json& proof : array_or_empty(more)) result["effect_evidence"].push_back(proof);
    if (prior) result["prior_effect_confirmed"] = true;
    return result;
}

// A copy of the object `from` without the members `skipped`. The members
// come in key order, so each is placed at the end without a search.
json object_without(const json& from, std::initializer_list<std::string_view> skipped) {
    json out = json::object();
    if (!from.is_object()) return out;
    json::object_t& members = out.get_ref<json::object_t&>();
    for (const auto& [key, value] : from.get_ref<const json::object_t&>()) {
        bool skip = false;
        for (const std::string_view name : skipped) skip = skip || key == name;
        if (!skip) members.emplace_hint(members.end(), key, value);
    }
    return out;
}

// The receipt moved to the observed phase at `at`, its child record updated.
json observed_receipt(const json& receipt, const json& at, const json& inner, const json& event, const json& resolution) {
    // Copied member by member: the members replaced here are not copied first.
    json next = object_without(receipt, {"phase", "dispatch_state", "observed_at", "child_receipt"});
    next["phase"] = OBSERVED_PHASE;
    next["dispatch_state"] = "effect_confirmed";
    next["observed_at"] = at;
    json child = object_without(value_of(receipt, "child_receipt"), {"inner_receipt", "last_observed_event", "resolution_evidence"});
    child["inner_receipt"] = inner;
    child["last_observed_event"] = event;
    child["resolution_evidence"] = resolution;
    next["child_receipt"] = std::move(child);
    return next;
}

// The preparation as this module reads it: the request it owns and the one
// objective it found; `record_of` gives the public record.
struct Preparation {
    bool applicable = false;
    std::string_view status = "waiting";  // waiting, complete, ready or exhausted
    std::string missing;                  // the one failure, or none
    std::optional<json> request;
    std::optional<FoundObjective> found;

    bool ready() const { return status == "ready" || status == "exhausted"; }
};

Preparation prepare(const json& node, const json& snapshot, const json& receipt, const AcquisitionHooks& hooks, base::Clock& clock) {
    Preparation out;
    if (!applicable(node)) return out;
    out.applicable = true;
    const auto fail = [&out](std::string reason) {
        out.status = "waiting";
        out.missing = std::move(reason);
        out.found.reset();
        return std::move(out);
    };
    // 1. The validated material request.
    MaterialHoldRequest made = hooks.material_request(node, snapshot);
    if (!hooks.request_valid(node, snapshot, made.record)) {
        std::string reasons;
        for (const std::string& r : made.missing) reasons += (reasons.empty() ? "" : ",") + r;
        return fail("quest_item_current_material_request:" + (reasons.empty() ? std::string("invalid") : reasons));
    }
    const json& request = out.request.emplace(std::move(made.record));
    // 2. The receipt still owns this very material goal.
    const bool with_receipt = receipt.is_object() && !receipt.empty();
    if (with_receipt) {
        const json& child = value_of(receipt, "child_receipt");
        if ((!acquisition_phase(receipt, ACQUIRE_PHASE) && !acquisition_phase(receipt, OBSERVED_PHASE)) ||
            !identity_is(value_of(child, "material_identity"), node) || value_of(receipt, "node_id") != value_of(node, "id") ||
            value_of(receipt, "quest_id") != value_of(node, "quest_id") || value_of(receipt, "session_id") != value_of(snapshot, "session_id") ||
            value_of(receipt, "character_id") != value_of(snapshot, "character_id")) {
            return fail("quest_item_original_material_requirement_or_receipt_changed");
        }
    }
    // 3. The acquisition objectives of the same occurrence.
    int matches = 0;
    for (const json& entry : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (!text_is(value_of(entry, "data"), "type", ACQUISITION_TYPE)) continue;
        try {
            std::optional<FoundObjective> candidate = acquisition_candidate(node, entry, request, receipt, snapshot, hooks, clock);
            if (candidate) {
                ++matches;
                out.found = std::move(candidate);
            }
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        } catch (const mini_torvek::MemoryError&) {
        }
    }
    // 4. None or several.
    if (matches == 0) {
        if (stock_covers(request) && !with_receipt) {
            out.status = "complete";
            return out;
        }
        return fail("quest_item_same_occurrence_exact_active_acquisition_program_required");
    }
    if (matches > 1) return fail("quest_item_ambiguous_current_acquisition_objective");
    // 5. The one.
    out.status = "ready";
    if (flag_is_true(*out.found->event, "complete") && !stock_covers(request)) {
        out.status = "exhausted";
        out.missing = "quest_item_native_event_ended_but_usable_material_stock_short";
    }
    return out;
}

// The preparation record; every failure is in `missing`.
json record_of(const json& node, Preparation prepared) {
    json record = {{"applicable", prepared.applicable},
                   {"ready", prepared.ready()},
                   {"status", std::string(prepared.status)},
                   {"missing", prepared.missing.empty() ? json::array() : json::array({prepared.missing})},
                   {"material_complete", prepared.request && stock_covers(*prepared.request)},
                   {"native_quest_effect_supplied", false},
                   {"game_inputs", 0}};
    if (prepared.request) record["material_request"] = std::move(*prepared.request);
    if (prepared.found) {
        const FoundObjective& found = *prepared.found;
        json binding = binding_of(found);
        record["observation_node"] = observation_of(node, found, binding);
        record["acquisition_binding"] = std::move(binding);
        record["event"] = *found.event;
        record["source_refs"] = source_refs_of(record["material_request"]);
    }
    return record;
}

json plan_steps(const json& node, const json& snapshot, const json& receipt, const Preparation& prepared, const AcquisitionHooks& hooks) {
    const json& request = *prepared.request;
    const FoundObjective& found = *prepared.found;
    const json& child = value_of(receipt, "child_receipt");
    const bool acquire = acquisition_phase(receipt, ACQUIRE_PHASE);
    // 2. The pending input as the inner planner sees it (copied at step 7).
    const PendingProjection checked = project_pending(snapshot, receipt, false);
    const json& event = *found.event;
    const json& baseline = value_of(child, "event_baseline");
    const bool inner_pending = !checked.inner_receipt.is_null() && acquire;

    // 3. Progress only from a click dispatched and finished before the rise.
    bool progress = false;
    if (inner_pending) {
        const json& base_count = value_of(baseline, "count");
        const std::int64_t floor = base_count.is_number_integer() ? base_count.get<std::int64_t>() : 0;
        if (!same_scope(event, baseline) || value_of(event, "goal") != value_of(baseline, "goal") || !integer_at_least(value_of(event, "count"), floor)) {
            return waiting(node, "quest_item_native_event_baseline_changed", receipt);
        }
        const std::string& last = checked.last_dispatch;
        if (text_is(child, "action_kind", "pointer_click")) {
            const base::WallTime seen = acquisition_time(value_of(event, "observed_at"), "quest_item_current_exact_native_event_required");
            const bool later = seen > acquisition_time(json(last), "quest_item_ordered_dispatch_time_required") &&
                               seen > acquisition_time(value_of(receipt, "observed_at"), "quest_item_owned_pending_input_ledger_required");
            const bool rose = value_of(event, "count").get<std::int64_t>() > floor ||
                              (flag_is_true(event, "complete") && !flag_is_true(baseline, "complete"));
            progress = later && rose;
        }
    }
    const bool covered = stock_covers(request);
    // 4. Stock complete with nothing pending.
    if (covered && !inner_pending) {
        const bool with_receipt = receipt.is_object() && !receipt.empty();
        return completion(node, request, receipt, with_receipt ? value_of(child, "resolution_evidence") : json(), with_receipt);
    }
    // 5. A proven rise resolves the pending click.
    if (progress) {
        if (covered) return completion(node, request, receipt, json::array({event}), true);
        json resolution = json::array({event});
        json result = json::object();
        result["next_receipt"] = observed_receipt(receipt, value_of(event, "observed_at"), nullptr, event, resolution);
        result["status"] = "transition";
        result["reason"] = "quest_item_native_event_observed_material_still_short";
        result["action"] = nullptr;
        result["proposal"] = nullptr;
        result["effect_evidence"] = std::move(resolution);
        result["prior_effect_confirmed"] = true;
        result["sent_to_game"] = false;
        result["missing"] = json::array();
        result["operation"] = node_key(node);
        return result;
    }
    // 6. The game's own event ended short of the stock.
    if (prepared.status == "exhausted") return waiting(node, "quest_item_native_event_ended_but_usable_material_stock_short", receipt);

    // 7. The observation node through the ordinary planner.
    json binding = binding_of(found);
    json observation = observation_of(node, found, binding);
    const PendingProjection projected = project_pending(snapshot, receipt);
    PlannerResult planned = hooks.plan_operation(observation, projected.snapshot, projected.inner_receipt);
    const std::string status = std::move(planned.status_text);
    json inner = std::move(planned.record);
    // 8. An intermediate effect the inner planner proved.
    if (status == "transition") {
        const json& next = value_of(inner, "next_receipt");
        const json& proofs = value_of(inner, "effect_evidence");
        if (!receipt.is_object() || receipt.empty() || !proofs.is_array() || proofs.empty() || !text_is(next, "dispatch_state", "effect_confirmed")) {
            return waiting(node, "quest_item_owned_intermediate_transition_required", receipt);
        }
        json result = inner;
        result.erase("operation_binding");
        result["prior_effect_confirmed"] = true;
        result["material_goal_separate_from_native_event"] = true;
        result["next_receipt"] = observed_receipt(receipt, value_of(next, "observed_at"), next, event, proofs);
        return result;
    }
    // 9. Stock complete while an input is pending: only on its proven effect.
    if (covered) {
        const json& intermediate = value_of(inner, "intermediate_effect_evidence");
        const json& proofs = intermediate.is_array() && !intermediate.empty() ? intermediate : value_of(inner, "effect_evidence");
        if (flag_is_true(inner, "prior_effect_confirmed") && proofs.is_array() && !proofs.empty()) return completion(node, request, receipt, proofs, true);
        return waiting(node, "quest_item_stock_ready_but_owned_input_effect_unconfirmed", receipt, json(),
                       {{"wait_contract", effect_wait_contract(receipt, WAIT_FAMILY)}});
    }
    // 10. Anything but an action waits.
    if (status != "action") {
        if (status == "complete") return waiting(node, "quest_item_native_event_ended_but_usable_material_stock_short", receipt);
        const std::string reason = text_field(inner, "reason").value_or("quest_item_current_world_input_required");
        const json& missing = value_of(inner, "missing");
        return waiting(node, reason.empty() ? "quest_item_current_world_input_required" : reason, receipt,
                       missing.is_array() ? missing : json());
    }
    // 11. A new click after an observed rise carries its resolution.
    json result = inner;
    if (acquisition_phase(receipt, OBSERVED_PHASE)) {
        const json& last_event = value_of(child, "last_observed_event");
        const json& last_count = value_of(last_event, "count");
        if (!same_scope(last_event, event) || value_of(last_event, "goal") != value_of(event, "goal") || !last_count.is_number_integer() ||
            last_count.get<std::int64_t>() > value_of(event, "count").get<std::int64_t>()) {
            return waiting(node, "quest_item_observed_event_continuation_changed", receipt);
        }
        const json& resolution = value_of(child, "resolution_evidence");
        if (!resolution.is_array() || resolution.empty()) return waiting(node, "quest_item_observed_resolution_evidence_required", receipt);
        result["prior_effect_confirmed"] = true;
        result["intermediate_effect_evidence"] = resolution;
    }
    // 12. The inner action wrapped in the material node's own receipt.
    const json& proposal = value_of(inner, "proposal");
    const json& single = value_of(proposal, "action");
    json child_record = {{"material_identity", material_identity(node)},
                         {"acquisition_binding", std::move(binding)},
                         {"observation_node", std::move(observation)},
                         {"inner_receipt", value_of(inner, "next_receipt")},
                         {"event_baseline", event},
                         {"stock_baseline", value_of(request, "current_inventory_evidence")},
                         {"source_proposal", proposal}};
    if (single.is_object() && is_present(single, "kind")) child_record["action_kind"] = single["kind"];
    const json& inner_receipt = value_of(inner, "next_receipt");
    result["next_receipt"] = {{"node_id", value_of(node, "id")},
                              {"quest_id", value_of(node, "quest_id")},
                              {"session_id", value_of(snapshot, "session_id")},
                              {"character_id", value_of(snapshot, "character_id")},
                              {"observed_at", value_of(inner_receipt, "observed_at")},
                              {"phase", ACQUIRE_PHASE},
                              {"dispatch_state", "prepared"},
                              {"goal_scope", value_of(request, "parent_scope")},
                              {"child_receipt", std::move(child_record)}};
    result.erase("operation_binding");
    result["material_goal_separate_from_native_event"] = true;
    return result;
}

}  // namespace

namespace detail {
std::string validate_dispatch_ledger(const json& pending, const json& child) { return ledger_check(pending, child); }
}  // namespace detail

AcquisitionHooks live_hooks(const std::filesystem::path& data_root, base::Clock& clock) {
    AcquisitionHooks hooks;
    hooks.material_request = [data_root, &clock](const json& node, const json& snapshot) {
        return MaterialHoldRequest::of(material_supply::make_material_hold_request(data_root, node, snapshot, clock));
    };
    hooks.request_valid = [data_root, &clock](const json& node, const json& snapshot, const json& request) {
        return material_supply::validate_material_request(data_root, node, snapshot, request, clock);
    };
    hooks.instant_prop_program = [data_root, &clock](const json& node, const json& snapshot) {
        return world_targets::owned_instant_prop(data_root, node, snapshot, clock);
    };
    hooks.bind_operation = [data_root, &clock](const json& node, const json& snapshot, const json& receipt) {
        return OperationBinding::from_json(operation_binding::bind_operation(data_root, node, snapshot, receipt, {}, clock));
    };
    return hooks;
}

std::function<PlannerResult(const json&, const json&, const json&)> hold_planner(const PlannerHooks& planner,
                                                                               const std::filesystem::path& data_root, base::Clock& clock) {
    AcquisitionHooks hooks = live_hooks(data_root, clock);
    hooks.plan_operation = [&planner, &clock](const json& node, const json& snapshot, const json& receipt) {
        return PlannerResult::from_json(torvek2::plan_operation(node, snapshot, receipt, planner, clock));
    };
    return [hooks = std::move(hooks), &clock](const json& node, const json& snapshot, const json& receipt) {
        return PlannerResult::from_json(plan_quest_item_acquisition(node, snapshot, receipt, hooks, clock));
    };
}

bool applicable(const json& node) {
    const json& params = value_of(node, "params");
    return text_is(node, "op", "inventory.hold") && text_is(value_of(params, "item"), "table_domain", FAKE_ITEM_DOMAIN) &&
           is_present(params, "material_requirement");
}

json prepare_quest_item_supply(const json& node, const json& snapshot, const json& receipt, const AcquisitionHooks& hooks, base::Clock& clock) {
    return record_of(node, prepare(node, snapshot, receipt, hooks, clock));
}

json project_quest_item_observation(const json& node, const json& snapshot, const json& prepared, const json& receipt, const json& frame,
                                    const AcquisitionHooks& hooks, base::Clock& clock) {
    json out = {{"ready", false}, {"missing", json::array()}, {"observation_node", nullptr}, {"snapshot", nullptr}, {"frame", nullptr}, {"inner_receipt", nullptr}};
    const json& owner = receipt.is_null() ? value_of(value_of(snapshot, "pending_input"), "planner_receipt") : receipt;
    try {
        // 1. The same preparation now.
        const json again = prepare_quest_item_supply(node, snapshot, owner, hooks, clock);
        if (!flag_is_true(again, "ready")) acquisition_refuse("quest_item_current_preparation_changed");
        for (const char* key : {"observation_node", "acquisition_binding", "material_request", "event"}) {
            if (value_of(again, key) != value_of(prepared, key)) acquisition_refuse("quest_item_current_preparation_changed");
        }
        // 2. The pending input.
        PendingProjection projected = project_pending(snapshot, owner);
        json& inner = projected.snapshot;
        // 3. The observation node bound on the projected snapshot.
        const json& observation = value_of(again, "observation_node");
        const OperationBinding bound = hooks.bind_operation(observation, inner, projected.inner_receipt);
        if (bound.status != "bound") acquisition_refuse("quest_item_current_typed_operation_required");
        // 4. What the world readers see.
        inner["operation_binding"] = bound.binding_record();
        inner["quest_item_material_context"] = {{"material_node", node},
                                                {"pending_input", value_of(snapshot, "pending_input")},
                                                {"material_requirement", value_of(value_of(node, "params"), "material_requirement")},
                                                {"acquisition_binding", value_of(again, "acquisition_binding")}};
        inner["world_object_node"] = observation;
        inner["pointer_probe_receipt"] = current_pointer_probe_receipt(value_of(inner, "pending_input"));
        // 5. The frame.
        json projected_frame = frame.is_null() ? value_of(snapshot, "current_frame") : frame;
        if (!projected_frame.is_object()) projected_frame = json::object();
        const json& started = value_of(value_of(value_of(again, "acquisition_binding"), "scope"), "process_started_at");
        if (is_present(projected_frame, "process_started_at") && projected_frame["process_started_at"] != started) {
            acquisition_refuse("quest_item_frame_process_lifetime_changed");
        }
        for (const char* key : {"now", "current_quest", "quest_state_read", "objective_programs", "objective_evidence", "current_world_targets",
                                "objective_inventory", "input_owner", "pending_input", "operation_binding", "world_object_node",
                                "pointer_probe_receipt", "quest_item_material_context", "session_id", "character_id"}) {
            if (inner.contains(key)) {
                projected_frame[key] = inner[key];
            } else {
                projected_frame.erase(key);
            }
        }
        out["ready"] = true;
        out["observation_node"] = observation;
        out["inner_receipt"] = std::move(projected.inner_receipt);
        out["snapshot"] = std::move(inner);
        out["frame"] = std::move(projected_frame);
    } catch (const std::invalid_argument& e) {
        out["missing"] = json::array({e.what()});
    } catch (const std::out_of_range& e) {
        out["missing"] = json::array({e.what()});
    } catch (const mini_torvek::MemoryError& e) {
        out["missing"] = json::array({e.what()});
    }
    return out;
}

json plan_quest_item_acquisition(const json& node, const json& snapshot, const json& receipt, const AcquisitionHooks& hooks, base::Clock& clock) {
    // 1. The preparation.
    const Preparation prepared = prepare(node, snapshot, receipt, hooks, clock);
    if (!prepared.ready()) {
        if (prepared.status == "complete") return completion(node, *prepared.request, receipt, json(), false);
        return waiting(node, "quest_item_supply_unavailable", receipt, prepared.missing.empty() ? json::array() : json::array({prepared.missing}));
    }
    try {
        return plan_steps(node, snapshot, receipt, prepared, hooks);
    } catch (const std::invalid_argument& e) {
        return waiting(node, e.what(), receipt);
    } catch (const std::out_of_range& e) {
        return waiting(node, e.what(), receipt);
    } catch (const mini_torvek::MemoryError& e) {
        return waiting(node, e.what(), receipt);
    }
}

}  // namespace torvek2::quest_item_acquisition
