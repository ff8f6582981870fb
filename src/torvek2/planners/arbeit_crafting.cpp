#include "torvek2/planners/arbeit_crafting.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/observers/objective_inventory_material.hpp"
#include "torvek2/observers/objective_inventory_policy.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/material_supply.hpp"

namespace torvek2::arbeit_crafting {

using nlohmann::json;

// Named (not anonymous) so the unity build keeps these apart from other
// planners' helpers.
namespace crafting_plan {

constexpr std::array<std::string_view, 6> GOAL_SCOPE = {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "process_started_at"};
constexpr std::array<std::string_view, 7> OBJECTIVE_SCOPE = {"quest_id",        "instance_id", "accept_time",       "step_id",
                                                             "step_index",      "objective_index", "process_started_at"};
constexpr std::array<std::string_view, 5> TERMINATION_SCOPE = {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"};
constexpr std::array<std::string_view, 2> TERMINATION_BASES = {"native_IsQuestStepCompletedBefore_with_current_runtime_StepIds",
                                                                "native_IsAllStepsCompleted_and_current_runtime_StepIds"};
constexpr std::string_view CLEANUP_BASIS = "current typed active UIInstanceHandleTable enumeration + current confirmed field HUD";
constexpr std::int64_t BATCHES = 1;

// A wait with its own missing list, raised from deep inside a plan: a value
// refusal whose reason is the wait's.
struct CraftWait : std::invalid_argument, Refusal {
    json missing;
    json extra = json::object();
    CraftWait(std::string_view reason, json missing_list, json extra_fields = json::object())
        : std::invalid_argument(std::string(reason)), Refusal(std::string(reason)), missing(std::move(missing_list)), extra(std::move(extra_fields)) {}
};

[[noreturn]] void refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }
[[noreturn]] void refuse_with(std::string_view reason, const json& missing, const json& extra = json::object()) {
    throw CraftWait(reason, missing, extra);
}

bool same_in(const json& a, const json& b, const auto& fields) {
    return std::all_of(fields.begin(), fields.end(), [&](std::string_view f) { return value_of(a, f) == value_of(b, f); });
}
bool all_present(const json& record, const auto& fields) {
    return std::all_of(fields.begin(), fields.end(), [&](std::string_view f) { return is_present(record, f); });
}
bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}
// The scene's missing list when it has one, else `fallback`.
json scene_missing(const json& scene, std::string_view fallback) {
    const json& missing = value_of(scene, "missing");
    return missing.is_array() && !missing.empty() ? missing : json::array({fallback});
}
// The available quantity of a material request's inventory evidence; -1 when absent.
std::int64_t request_available(const json& request) {
    const json& available = value_of(value_of(request, "current_inventory_evidence"), "available_quantity");
    return available.is_number_integer() ? available.get<std::int64_t>() : -1;
}
std::int64_t request_required(const json& request) {
    const json& required = value_of(request, "required_quantity");
    return required.is_number_integer() ? required.get<std::int64_t>() : -1;
}
// The first saved input row of a child receipt (null without one).
const json& first_action(const json& child) {
    static const json none;
    const json& rows = value_of(child, "actions");
    return rows.is_array() && !rows.empty() ? rows[0] : none;
}
bool material_node(const json& node) { return is_present(value_of(node, "params"), "material_requirement"); }

// The stages each phase's effect may show.
bool successor(std::string_view phase, std::string_view stage) {
    if (phase == "craft.open") return one_of(stage, {"hub", "facility", "detail"});
    if (phase == "craft.tab") return stage == "hub";
    if (phase == "craft.category") return one_of(stage, {"facility", "detail"});
    if (phase == "craft.recipe" || phase == "craft.quantity") return stage == "detail";
    if (phase == "craft.scroll" || phase == "craft.scroll.probe") return one_of(stage, {"hub", "facility"});
    if (phase == "craft.result.probe") return stage == "result";
    return false;
}

struct Plan {
    const json& node;
    const json& snapshot;
    // The snapshot's sections when the executor accepted it (null otherwise).
    const SnapshotSections* sections;
    const json& receipt;
    const CraftingHooks& hooks;
    base::Clock& clock;
    std::string phase = value_text(value_of(receipt, "phase"));

    bool fresh(const json& record) const { return evidence::fresh(record, snapshot, clock); }
    json wait(std::string_view reason, const json& missing = nullptr, const json& extra = json::object()) const {
        return waiting_result(node, reason, missing.is_null() ? json::array({reason}) : missing, receipt, extra);
    }

    // Objective rows of this node that are fresh, scoped and confirmed.
    std::vector<const json*> objective_rows(const std::function<bool(const json&)>& keep) const {
        std::vector<const json*> rows;
        for (const json& row : array_or_empty(value_of(snapshot, "objective_evidence"))) {
            if (fresh(row) && evidence::scope(row, node, true) && flag_is_true(row, "confirmed") && keep(row)) rows.push_back(&row);
        }
        return rows;
    }

    std::pair<json, json> bound() const { return craft::craft_request_node(hooks.data_root, node, snapshot, hooks.accepts, clock); }

    // The result window's confirm: probe first, then click, inside the safe area.
    json result_action(const json& scene, const json& owner, const json& child) const {
        const json missing_here = value_of(scene, "missing");
        const auto wait_here = [&](std::string_view reason) {
            return wait(reason, missing_here.is_array() && !missing_here.empty() ? missing_here : json::array({reason}));
        };
        // A probe made under an earlier input epoch proves nothing to this
        // one: the confirm is probed again, as right after the submit.
        const std::string at = phase == "craft.result.probe" && flag_is_true(child, "revalidated_after_epoch_change") ? "craft.submit" : phase;
        if (at == "craft.result.ack") return wait_here(MSG_RESULT_ACK_AWAITING);
        if (at != "craft.submit" && at != "craft.result.probe") return wait_here(MSG_RESULT_WITHOUT_SUBMIT);
        const json& pointer = value_of(scene, "result_pointer");
        const json& context = value_of(pointer, "probe_context");
        const std::string kind = value_text(value_of(pointer, "input_kind"));
        if ((kind != "pointer_probe" && kind != "pointer_click") || !context.is_object()) return wait_here(MSG_RESULT_POINTER);
        const json& target = value_of(scene, "result_target");
        if (value_of(context, "target_ui_pointer") != value_of(target, "ui_pointer") ||
            value_of(context, "control_pointer") != value_of(target, "control_pointer") ||
            value_of(context, "model_event_id") != value_of(target, "model_event_id") || value_of(context, "input_epoch") != owner.at("epoch") ||
            value_of(context, "window_signature") != value_of(scene, "window_signature")) {
            return wait_here(MSG_RESULT_IDENTITY);
        }
        std::string next;
        if (kind == "pointer_probe") {
            if (!flag_is_true(pointer, "pointer_probe_ready") || at == "craft.result.probe") return wait_here(MSG_RESULT_PROBE_EFFECT);
            next = "craft.result.probe";
        } else {
            if (at != "craft.result.probe" || !flag_is_true(value_of(pointer, "pointer_verified"), "confirmed")) {
                return wait_here(MSG_RESULT_OWNED_PROBE);
            }
            const json& saved = value_of(first_action(child), "probe_context");
            if (saved != context) return wait_here(MSG_RESULT_PROBE_TARGET);
            next = "craft.result.ack";
        }
        const auto safe = four_numbers(value_of(scene, "result_safe_rect"));
        if (!safe) return wait_here(MSG_RESULT_SAFE_AREA);
        const auto rect = four_numbers(value_of(target, "rect_client"));
        const auto view = value_of(scene, "viewport");
        const json& point = value_of(pointer, "point_client");
        const bool numbers = rect && view.is_array() && view.size() == 2 && view[0].is_number() && view[1].is_number() && point.is_array() &&
                             point.size() == 2 && point[0].is_number() && point[1].is_number();
        if (!numbers) return wait_here(MSG_RESULT_CLIPPED);
        const auto [l, t, r, b] = *safe;
        const auto [x, y, w, h] = *rect;
        const double W = view[0].get<double>(), H = view[1].get<double>(), px = point[0].get<double>(), py = point[1].get<double>();
        if (!(0 <= l && l <= x && x <= px && px < x + w && x + w <= r && r <= W) || !(0 <= t && t <= y && y <= py && py < y + h && y + h <= b && b <= H)) {
            return wait_here(MSG_RESULT_CLIPPED);
        }
        json row = {{"kind", kind},
                    {"role", "craft.result.confirm"},
                    {"point", point},
                    {"source_rect", {x, y, x + w, y + h}},
                    {"safe_rect", {l, t, r - l, b - t}},
                    {"input_epoch", owner.at("epoch")},
                    {"probe_context", context}};
        if (kind == "pointer_click") row["pointer_verified"] = value_of(pointer, "pointer_verified");
        json next_child = child;
        next_child.erase("previous_input_epoch");
        next_child.erase("revalidated_after_epoch_change");
        next_child["actions"] = json::array({row});
        next_child["stage_before"] = "result";
        if (!next_child["result_observations"].is_array()) next_child["result_observations"] = json::array();
        const json& target_rec = target;
        next_child["result_observations"].push_back({{"source", value_of(scene, "source")},
                                                     {"observed_at", value_of(scene, "observed_at")},
                                                     {"session_id", value_of(scene, "session_id")},
                                                     {"character_id", value_of(scene, "character_id")},
                                                     {"ui_pointer", value_of(target_rec, "ui_pointer")},
                                                     {"control_pointer", value_of(target_rec, "control_pointer")},
                                                     {"model_event_id", value_of(target_rec, "model_event_id")},
                                                     {"result_observed_at", value_of(scene, "result_observed_at")},
                                                     {"equipment_reward_bindings", value_of(scene, "equipment_reward_bindings")}});
        return authored_action(node, snapshot, json::array({row}), value_of(scene, "source_refs"), next, receipt, next_child, true,
                               value_of(scene, "observed_at"), clock);
    }

    // The cleanup proofs of the owned crafting UI after the pending input.
    std::vector<json> cleanup_proofs(const json& child) const {
        const json* rows = &value_of(snapshot, "result_cleanup_evidence");
        if (!rows->is_array()) rows = &value_of(value_of(snapshot, "craft_read"), "result_cleanup_evidence");
        std::vector<json> found;
        const json& operation = value_of(value_of(snapshot, "pending_input"), "operation_id");
        for (const json& row : array_or_empty(*rows)) {
            const json& types = value_of(row, "active_crafting_ui_types");
            if (fresh(row) && flag_is_true(row, "confirmed") && value_of(row, "node_id") == json(node_key(node)) &&
                value_of(row, "recipe_id") == value_of(child, "recipe_id") && !operation.is_null() && value_of(row, "operation_id") == operation &&
                value_of(row, "window_signature") == value_of(child, "window_signature") &&
                value_of(row, "input_owner") == value_of(snapshot, "input_owner") && types.is_array() && types.empty() &&
                value_of(row, "result_ui_present") == false && flag_is_true(row, "field_hud") && text_is(row, "basis", CLEANUP_BASIS)) {
                found.push_back(row);
            }
        }
        return found;
    }

    // How far production moved since the baseline of the batch that ended.
    json batch_progress(const json& baseline) const {
        json progress;
        if (text_is(baseline, "kind", "material_bag")) {
            const json request = bound().second;
            const json& item = value_of(request, "item");
            const json& before = value_of(value_of(baseline, "proof"), "item");
            if (!same_in(item, before, std::array<std::string_view, 4>{"table_domain", "item_id", "name", "source_ref"}) ||
                value_of(request, "required_quantity") != value_of(baseline, "goal")) {
                refuse(MSG_BATCH_IDENTITY);
            }
            if (!is_blank(value_of(item, "category")) && !is_blank(value_of(before, "category")) && item["category"] != before["category"]) {
                refuse(MSG_BATCH_CATEGORY);
            }
            progress = {{"kind", "material_bag"},
                        {"count", request_available(request)},
                        {"goal", value_of(request, "required_quantity")},
                        {"observed_at", value_of(value_of(request, "current_inventory_evidence"), "observed_at")},
                        {"proof", request}};
        } else if (text_is(baseline, "kind", "native_objective")) {
            const json& proof = value_of(baseline, "proof");
            const auto rows = objective_rows([&](const json& row) {
                return text_is(row, "semantics", NATIVE_ACHIEVED) && same_in(row, proof, OBJECTIVE_SCOPE) &&
                       value_of(row, "goal") == value_of(baseline, "goal") && value_of(row, "count").is_number_integer();
            });
            if (rows.size() != 1) refuse(MSG_BATCH_OCCURRENCE);
            progress = {{"kind", "native_objective"},
                        {"count", value_of(*rows[0], "count")},
                        {"goal", value_of(*rows[0], "goal")},
                        {"observed_at", value_of(*rows[0], "observed_at")},
                        {"complete", value_of(*rows[0], "complete")},
                        {"proof", *rows[0]}};
        } else {
            refuse(MSG_BASELINE_REQUIRED);
        }
        const json& count = progress["count"];
        const json& before = value_of(baseline, "count");
        if (!count.is_number_integer() || !before.is_number_integer() || count.get<std::int64_t>() <= before.get<std::int64_t>() ||
            detail::stamp(progress["observed_at"]) <= detail::stamp(value_of(baseline, "observed_at"))) {
            refuse(MSG_BATCH_DELTA);
        }
        return progress;
    }

    // What the next submission is measured against.
    json production_baseline(const json& request) const {
        if (material_node(node)) {
            return {{"kind", "material_bag"},
                    {"count", request_available(request)},
                    {"goal", value_of(request, "required_quantity")},
                    {"observed_at", value_of(value_of(request, "current_inventory_evidence"), "observed_at")},
                    {"proof", request}};
        }
        const auto rows = objective_rows([](const json& row) {
            const json& count = value_of(row, "count");
            const json& goal = value_of(row, "goal");
            return text_is(row, "semantics", NATIVE_ACHIEVED) && value_of(row, "complete") != true && count.is_number_integer() &&
                   goal.is_number_integer() && goal.get<std::int64_t>() > 0 && count.get<std::int64_t>() >= 0 &&
                   count.get<std::int64_t>() < goal.get<std::int64_t>();
        });
        if (rows.size() != 1) refuse(MSG_BASELINE);
        return {{"kind", "native_objective"},
                {"count", value_of(*rows[0], "count")},
                {"goal", value_of(*rows[0], "goal")},
                {"observed_at", value_of(*rows[0], "observed_at")},
                {"proof", *rows[0]}};
    }

    // Exactly one current goal row justifies consuming the materials.
    bool consumption_justified(const json& recipe, const json& request, const json& program) const {
        const std::string op = value_text(value_of(node, "op"));
        if (op == "life.craft") {
            if (!program.is_object() || value_of(program, "recipe_id") != value_of(recipe, "id")) return false;
            return objective_rows([&](const json& row) {
                       return value_of(row, "complete") != true && text_is(row, "semantics", NATIVE_ACHIEVED) && same_in(row, program, OBJECTIVE_SCOPE);
                   }).size() == 1;
        }
        if (op == "inventory.hold" && request.is_object()) {
            if (text_is(request, "requirement_origin", material_supply::REQUIREMENT_ORIGIN)) return request_available(request) < request_required(request);
            const json& effect = value_of(request, "native_effect");
            return flag_is_true(effect, "confirmed") && value_of(effect, "complete") != true;
        }
        return objective_rows([&](const json& row) { return value_of(row, "complete") != true && text_is(row, "semantics", op); }).size() == 1;
    }

    json child_receipt(const json& scene, const json& owner, const json& recipe, const json& rows, std::string_view stage,
                       std::string_view next_phase, const json& goal_scope) const {
        const bool batched = next_phase == "craft.quantity" || next_phase == "craft.submit";
        return {{"craft_owner", owner},
                {"recipe_id", value_of(recipe, "id")},
                {"window_signature", value_of(scene, "window_signature")},
                {"actions", rows},
                {"stage_before", stage},
                {"batches", batched ? json(BATCHES) : json(nullptr)},
                {"source_refs", value_of(scene, "source_refs")},
                {"goal_scope", goal_scope},
                {"scroll_observation", value_of(scene, "scroll_observation")}};
    }

    json propose(const json& scene, const json& rows, std::string_view next_phase, json child) const {
        return authored_action(node, snapshot, rows, value_of(scene, "source_refs"), next_phase, receipt, child, !receipt.is_null(),
                               value_of(scene, "observed_at"), clock);
    }

    json run() const;
    json boundary(const json& effect) const;
    json detail_stage(const json& scene, const json& recipe, const json& request, const json& program, json& row, std::string& next_phase,
                      json& extra_child) const;
};

json goal_scope_of(const json& record) {
    if (!record.is_object() || !all_present(record, GOAL_SCOPE)) return nullptr;
    json scope = json::object();
    for (const std::string_view f : GOAL_SCOPE) scope[std::string(f)] = record.at(std::string(f));
    return scope;
}

json Plan::boundary(const json& effect) const {
    if (!phase.starts_with("craft.")) return nullptr;
    if (one_of(phase, {"craft.open", "craft.category", "craft.recipe", "craft.supply_cleanup"}) && hooks.supply_cleanup) {
        if (std::optional<PlannerResult> cleanup = hooks.supply_cleanup(node, snapshot, receipt, effect)) return std::move(cleanup->record);
    }
    try {
        const json& scene = value_of(snapshot, "crafting");
        if (!flag_is_true(scene, "confirmed") || !fresh(scene)) refuse(MSG_GOAL_OBSERVATION);
        const json own = detail::owner(scene, snapshot);
        const json child = detail::validate_pending(node, snapshot, receipt, scene, own, false);
        if (text_is(scene, "stage", "result")) return result_action(scene, own, child);
        const json& goal_scope = value_of(child, "goal_scope");
        std::vector<json> rows;
        if (material_node(node)) {
            const json request = bound().second;
            if (request_available(request) < request_required(request)) refuse(MSG_CLEANUP_MATERIAL);
            rows.push_back(request);
        } else {
            for (const json* row : objective_rows([&](const json& r) {
                     return value_of(r, "complete") == true && text_is(r, "semantics", NATIVE_ACHIEVED) && goal_scope.is_object() &&
                            std::all_of(goal_scope.items().begin(), goal_scope.items().end(),
                                        [&](const auto& kv) { return value_of(r, kv.key()) == kv.value(); });
                 })) {
                rows.push_back(*row);
            }
        }
        const json termination = detail::step_termination(node, PlanSnapshot(snapshot, sections), child, clock);
        const bool native = rows.size() == 1;
        if (!native && termination.is_null()) refuse(MSG_CLEANUP_NATIVE_GOAL);
        const std::vector<json> proofs = cleanup_proofs(child);
        if (proofs.size() != 1) refuse(MSG_NOT_CLEANED);
        json done = complete_result(node, effect, receipt);
        done["effect_evidence"].push_back(native ? rows[0] : termination);
        done["effect_evidence"].push_back(proofs[0]);
        if (!native) {
            done["completion_basis"] = "current native step termination after owned UI cleanup";
            done["individual_craft_success_verified"] = false;
        }
        return done;
    } catch (const CraftWait& w) {
        return wait(w.what(), w.missing, w.extra);
    } catch (const std::exception& e) {
        return wait(e.what());
    }
}

json Plan::detail_stage(const json& scene, const json& recipe, const json& request, const json& program, json& row, std::string& next_phase,
                        json& extra_child) const {
    if (value_of(scene, "selected_recipe_id") != value_of(recipe, "id")) refuse(MSG_SELECTED_MISMATCH);
    if (!one_of(phase, {"craft.recipe", "craft.category", "craft.open", "craft.quantity"})) refuse(MSG_SELECTION_RECEIPT);
    const json& quantity = value_of(scene, "quantity");
    const json& value = value_of(quantity, "value");
    if (!value.is_number_integer() || value.get<std::int64_t>() < 1) refuse(MSG_QUANTITY_REQUIRED);
    const json& actions = value_of(scene, "actions");
    if (value.get<std::int64_t>() != BATCHES) {
        // Typed once: a field that still shows another count is waited on, never typed again.
        if (phase == "craft.quantity") refuse(MSG_QUANTITY_EFFECT);
        const json& focus = value_of(actions, "quantity");
        static constexpr std::array<std::string_view, 3> CALLBACKS = {"onFocus", "onChange", "onComplete"};
        const bool events = std::all_of(CALLBACKS.begin(), CALLBACKS.end(),
                                        [&](std::string_view k) { return flag_is_true(value_of(quantity, k), "event_present"); });
        if (!focus.is_object() || !events) refuse(MSG_SPINNER);
        next_phase = "craft.quantity";
        return json::array({focus,
                            {{"kind", "craft_text"}, {"role", "craft.quantity.text"}, {"text", std::to_string(BATCHES)}, {"text_scope", "craft.quantity"}},
                            {{"kind", "key"}, {"key", "ENTER"}, {"role", "craft.quantity.complete"}}});
    }
    if (!consumption_justified(recipe, request, program)) refuse(MSG_JUSTIFY);
    json policy = nullptr;
    if (text_is(node, "op", "inventory.hold") && !value_of(recipe, "equipment_result_id").is_null()) {
        if (!request.is_object()) refuse(MSG_EQUIPMENT_HOLD);
        policy = objective_inventory::equipment_crafting_policy(hooks.data_root, node, recipe, request, snapshot, clock);
        if (!flag_is_true(policy, "input_eligible")) {
            refuse_with(value_text(value_of(policy, "reason")), value_of(policy, "missing"), {{"equipment_output_policy", policy}});
        }
    }
    const json& confirm = value_of(scene, "confirm");
    if (value_of(confirm, "disabled") != false || !flag_is_true(value_of(confirm, "onclick"), "event_present")) refuse(MSG_CONFIRM);
    if (value_of(scene, "facility_level_low") != false || value_of(scene, "decor_score_insufficient") != false) refuse(MSG_FACILITY);

    struct Ingredient {
        const json* row;
        std::string_view name_key;
    };
    std::vector<Ingredient> ingredients;
    for (const json& i : array_or_empty(value_of(recipe, "consumable_ingredients"))) ingredients.push_back({&i, "name"});
    for (const json& i : array_or_empty(value_of(recipe, "fake_item_ingredients"))) ingredients.push_back({&i, "display_name"});
    const json& shown = value_of(scene, "materials");
    if (!shown.is_array() || shown.size() != ingredients.size()) refuse(MSG_ROW_COUNT);
    std::set<std::size_t> used;
    for (const Ingredient& ing : ingredients) {
        std::vector<std::size_t> hits;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (!used.contains(i) && value_of(value_of(shown[i], "item"), "displayName") == value_of(*ing.row, ing.name_key)) hits.push_back(i);
        }
        if (hits.size() != 1) refuse(MSG_ROW_AMBIGUOUS);
        used.insert(hits[0]);
        const json& required = value_of(shown[hits[0]], "requiredCount");
        const json& owned = value_of(shown[hits[0]], "inventoryCount");
        const json& amount = value_of(*ing.row, "amount");
        if (!required.is_number_integer() || !owned.is_number_integer() || !amount.is_number_integer() ||
            required.get<std::int64_t>() != amount.get<std::int64_t>() * BATCHES || owned.get<std::int64_t>() < required.get<std::int64_t>()) {
            refuse(MSG_ROW_SHORTAGE);
        }
    }
    if (!confirm.is_object() || !confirm.contains("price")) refuse(MSG_PRICE);

    extra_child["material_bag_evidence"] = craft_bag_materials(hooks.data_root, recipe, BATCHES, PlanSnapshot(snapshot, sections), node_key(node), clock);
    extra_child["production_baseline"] = production_baseline(request);
    if (!policy.is_null()) extra_child["equipment_output_policy"] = policy;
    row = value_of(actions, "submit");
    next_phase = "craft.submit";
    return row.is_object() ? json::array({row}) : json(nullptr);
}

json Plan::run() const {
    const std::string op = value_text(value_of(node, "op"));
    if (op != "life.craft" && op != "inventory.hold") return wait(MSG_OPERATION);
    try {
        const json effect = objective_effect(node, snapshot, receipt, clock);
        if (!effect.is_null()) {
            json done = boundary(effect);
            return done.is_null() ? complete_result(node, effect, receipt) : done;
        }
        const json& scene = value_of(snapshot, "crafting");
        if (!flag_is_true(scene, "confirmed") || !fresh(scene)) return wait(MSG_SCENE);
        const std::string stage = value_text(value_of(scene, "stage"));

        if (one_of(phase, {"craft.submit", "craft.result.probe", "craft.result.ack"})) {
            const json own = detail::owner(scene, snapshot);
            const json child = detail::validate_pending(node, snapshot, receipt, scene, own);
            if (stage == "result") return result_action(scene, own, child);
            const json termination = detail::step_termination(node, PlanSnapshot(snapshot, sections), child, clock);
            if (!termination.is_null()) {
                json done = boundary(termination);
                return done.is_null() ? complete_result(node, termination, receipt) : done;
            }
        }

        const auto [bound_node, request] = bound();
        const json candidates = craft::recipe_candidates(hooks.data_root, bound_node);
        const json* recipe = nullptr;
        int matches = 0;
        for (const json& candidate : candidates) {
            if (value_of(candidate, "id") == value_of(scene, "recipe_id")) {
                ++matches;
                recipe = &candidate;
            }
        }
        if (matches != 1) refuse(MSG_NOT_CANDIDATE);
        const json own = detail::owner(scene, snapshot);
        const json program = op == "life.craft" ? craft::current_craft_program(hooks.data_root, node, snapshot, clock) : json();
        json goal_scope = goal_scope_of(request);
        if (goal_scope.is_null()) goal_scope = goal_scope_of(program);
        if (goal_scope.is_null()) goal_scope = goal_scope_of(value_of(snapshot, "current_quest"));

        json child_before;
        if (!receipt.is_null()) {
            child_before = detail::validate_pending(node, snapshot, receipt, scene, own);
            const json& saved_scope = value_of(child_before, "goal_scope");
            if (!saved_scope.is_null() && saved_scope != goal_scope) return wait(MSG_OCCURRENCE_CHANGED);
            if (stage == "result") return result_action(scene, own, child_before);
            if ((phase == "craft.submit" || phase == "craft.result.ack") && stage == "field_hud") {
                const std::vector<json> proofs = cleanup_proofs(child_before);
                if (proofs.size() != 1) return wait(MSG_BATCH_CLEANUP);
                const json& baseline = value_of(child_before, "production_baseline");
                const json progress = batch_progress(baseline);
                if (text_is(baseline, "kind", "native_objective") && value_of(progress, "complete") != false) return wait(MSG_BATCH_GOAL_BOUNDARY);
                if (text_is(baseline, "kind", "material_bag") && request_available(progress["proof"]) >= request_required(progress["proof"])) {
                    return wait(MSG_MATERIAL_GOAL_BOUNDARY);
                }
                const json& open = value_of(value_of(scene, "actions"), "open");
                if (!open.is_object()) return wait(MSG_NO_ROW, scene_missing(scene, MSG_NO_ROW_MISSING));
                json next = child_receipt(scene, own, *recipe, json::array({open}), "field_hud", "craft.open", goal_scope);
                next["completed_batch_evidence"] = progress;
                next["cleanup_evidence"] = proofs[0];
                return propose(scene, json::array({open}), "craft.open", std::move(next));
            }
            if (phase == "craft.submit") return wait(MSG_SUBMISSION_AWAITING, scene_missing(scene, MSG_SUBMISSION_MISSING));
            if (!successor(phase, stage)) return wait(MSG_TRANSITION);
            const json& scroll = value_of(value_of(scene, "actions"), "scroll");
            if (phase == "craft.scroll.probe" && !flag_is_true(child_before, "revalidated_after_epoch_change")) {
                const json& saved = value_of(first_action(child_before), "probe_context");
                if (!text_is(scroll, "kind", "pointer_scroll") || !flag_is_true(value_of(scroll, "pointer_verified"), "confirmed") ||
                    value_of(scroll, "probe_context") != saved) {
                    return wait(MSG_SCROLL_PROBE);
                }
            }
            if (phase == "craft.scroll") {
                const json& now_seen = value_of(scene, "scroll_observation");
                const json& before = value_of(child_before, "scroll_observation");
                if (!now_seen.is_object() || !fresh(now_seen) || !is_present(before, "digest") ||
                    value_of(now_seen, "window_id") != value_of(before, "window_id") || value_of(now_seen, "digest") == value_of(before, "digest")) {
                    return wait(MSG_SCROLL_EFFECT);
                }
            }
        } else if (!value_of(snapshot, "pending_input").is_null()) {
            return wait(MSG_FOREIGN_PENDING);
        }

        const json& actions = value_of(scene, "actions");
        json rows = nullptr;
        json row;
        std::string next_phase;
        json extra_child = json::object();
        const auto take = [&](const char* name) {
            const json& r = value_of(actions, name);
            if (!r.is_object()) return false;
            row = r;
            next_phase = std::string("craft.") + name;
            return true;
        };
        if (stage == "field_hud") {
            (void)take("open");
        } else if (stage == "hub") {
            (void)(take("tab") || take("category") || take("recipe") || take("scroll"));
        } else if (stage == "facility") {
            (void)(take("recipe") || take("scroll"));
        } else if (stage == "result") {
            return wait(MSG_RESULT_UNOWNED, scene_missing(scene, MSG_RESULT_UNOWNED));
        } else if (stage == "detail") {
            rows = detail_stage(scene, *recipe, request, program, row, next_phase, extra_child);
        }
        if (rows.is_null() && row.is_object()) rows = json::array({row});
        if (next_phase == "craft.scroll") {
            if (text_is(row, "kind", "pointer_probe")) {
                next_phase = "craft.scroll.probe";
            } else if (text_is(row, "kind", "pointer_scroll") &&
                       (phase != "craft.scroll.probe" || flag_is_true(child_before, "revalidated_after_epoch_change"))) {
                return wait(MSG_SCROLL_OWNED_PROBE);
            }
        }
        if (rows.is_null()) return wait(MSG_NO_ROW, scene_missing(scene, MSG_NO_ROW_MISSING));
        if (next_phase == phase && phase != "craft.scroll") return wait(MSG_TRANSITION);
        json next = child_receipt(scene, own, *recipe, rows, stage, next_phase, goal_scope);
        for (const auto& [key, value] : extra_child.items()) next[key] = value;
        return propose(scene, rows, next_phase, std::move(next));
    } catch (const CraftWait& w) {
        return wait(w.what(), w.missing, w.extra);
    } catch (const std::exception& e) {
        return wait(e.what());
    }
}

}  // namespace crafting_plan

namespace cp = crafting_plan;

namespace detail {

base::WallTime stamp(const json& value) {
    const auto t = value.is_string() ? parse_zoned_time(value.get<std::string>()) : std::nullopt;
    if (!t) cp::refuse(MSG_TIMEZONE);
    return *t;
}

json step_termination(const json& node, const PlanSnapshot& planned, const json& child, base::Clock& clock) {
    (void)node;
    const json& snapshot = planned.whole;
    const json& scope = value_of(child, "goal_scope");
    if (!cp::all_present(scope, cp::TERMINATION_SCOPE)) return nullptr;
    // Read from the JSON only when no sections came with it.
    const std::vector<StateProof> read = planned.sections ? std::vector<StateProof>() : state_proofs_of(snapshot);
    const std::vector<StateProof>& proofs = planned.sections ? planned.sections->state_proofs : read;
    std::vector<const json*> found;
    for (const StateProof& p : proofs) {
        const json& proof = p.record;
        if (!p.confirmed || p.state != "step_complete" || !cp::same_in(proof, scope, cp::TERMINATION_SCOPE) ||
            !evidence::fresh(proof, snapshot, clock)) {
            continue;
        }
        const std::string basis = value_text(value_of(proof, "basis"));
        if (std::find(cp::TERMINATION_BASES.begin(), cp::TERMINATION_BASES.end(), basis) == cp::TERMINATION_BASES.end()) continue;
        found.push_back(&proof);
    }
    return found.size() == 1 ? *found[0] : json();
}

json owner(const json& scene, const json& snapshot) {
    const json& record = value_of(snapshot, "input_owner");
    const json& nested = value_of(record, "owner");
    const json& identity = nested.is_object() ? nested : record;
    if (!flag_is_true(record, "continuous") || !is_present(record, "epoch") || !is_present(record, "source") || !is_present(record, "observed_at")) {
        cp::refuse(MSG_OWNER_REQUIRED);
    }
    if (is_blank(value_of(identity, "character_id")) || value_of(identity, "character_id") != value_of(snapshot, "character_id") ||
        value_of(identity, "session_id") != value_of(snapshot, "session_id")) {
        cp::refuse(MSG_OWNER_SCOPE);
    }
    if (nested.is_object()) {
        for (const char* key : {"character_id", "session_id"}) {
            if (is_present(record, key) && record.at(key) != value_of(nested, key)) cp::refuse(MSG_OWNER_CONFLICT);
        }
    }
    if (value_of(scene, "input_owner") != record) cp::refuse(MSG_OWNER_CHANGED);
    return {{"epoch", record.at("epoch")}, {"character_id", value_of(identity, "character_id")}, {"session_id", value_of(identity, "session_id")}};
}

json validate_pending(const json& node, const json& snapshot, const json& receipt, const json& scene, const json& owner, bool allow_attempted) {
    const auto accepted = [allow_attempted](const json& status) {
        return status == "sent_unconfirmed" || (allow_attempted && status == "unknown");
    };
    const json& pending = value_of(snapshot, "pending_input");
    const json& input = value_of(pending, "input_receipt");
    if (!accepted(value_of(pending, "status")) || !accepted(value_of(input, "status")) || !is_present(pending, "operation_id") ||
        value_of(input, "attempted") == false || (text_is(input, "status", "unknown") && value_of(input, "attempted") != true)) {
        cp::refuse(MSG_RECEIPT_REQUIRED);
    }
    if (value_of(pending, "planner_receipt") != receipt || value_of(receipt, "session_id") != value_of(snapshot, "session_id") ||
        value_of(receipt, "character_id") != value_of(snapshot, "character_id") || value_of(receipt, "node_id") != json(node_key(node))) {
        cp::refuse(MSG_PENDING_SCOPE);
    }
    const json& child = value_of(receipt, "child_receipt");
    // The input may have been sent under an earlier input epoch (a driver
    // restarted, or resumed after a stop, holds a new one): the same
    // character's session and nothing else of the owner changed, and the
    // same window showing the same recipe, its rows all recorded as sent
    // (below). The callers then take only the effect they observe now for
    // its effect; nothing it consumed is ever sent again.
    const json& saved_owner = value_of(child, "craft_owner");
    json same_epoch = saved_owner;
    if (same_epoch.is_object()) same_epoch["epoch"] = value_of(owner, "epoch");
    if (same_epoch != owner || value_of(child, "recipe_id") != value_of(scene, "recipe_id") ||
        value_of(child, "window_signature") != value_of(scene, "window_signature")) {
        cp::refuse(MSG_SELECTION_OWNERSHIP);
    }
    const json& rows = value_of(child, "actions");
    const json& sent = value_of(input, "receipts");
    if (!rows.is_array() || rows.empty() || !sent.is_array() || sent.size() != rows.size()) cp::refuse(MSG_RECEIPT_INCOMPLETE);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        const json& out = sent[i];
        const json& command = value_of(out, "command");
        const std::string kind = value_text(value_of(row, "kind"));
        if (!accepted(value_of(out, "status")) || value_of(command, "kind") != value_of(row, "kind") || value_of(out, "attempted") == false ||
            (text_is(out, "status", "unknown") && value_of(out, "attempted") != true)) {
            cp::refuse(MSG_STEP_NOT_SENT);
        }
        const base::WallTime at = stamp(value_of(out, "observed_at"));
        if (stamp(value_of(receipt, "observed_at")) > at || at > stamp(value_of(scene, "observed_at"))) cp::refuse(MSG_TIME_ORDER);
        if (value_of(command, "target_id") != value_of(row, "role")) cp::refuse(MSG_TARGET_CHANGED);
        if (kind == "key" && value_of(command, "key") != value_of(row, "key")) cp::refuse(MSG_KEY_CHANGED);
        const bool pointer = cp::one_of(kind, {"pointer_probe", "pointer_click", "pointer_scroll"});
        if (pointer || kind == "click" || kind == "scroll") {
            const json& point = value_of(row, "point");
            if (!point.is_array() || point.size() != 2 || value_of(command, "x") != point[0] || value_of(command, "y") != point[1]) {
                cp::refuse(MSG_POINT_CHANGED);
            }
        }
        if (pointer && (value_of(command, "probe_context") != value_of(row, "probe_context") ||
                        value_of(command, "input_epoch") != value_of(row, "input_epoch"))) {
            cp::refuse(MSG_POINTER_CONTEXT);
        }
        if ((kind == "scroll" || kind == "pointer_scroll") &&
            (value_of(command, "delta") != value_of(row, "delta") || value_of(command, "safe_rect") != value_of(row, "safe_rect"))) {
            cp::refuse(MSG_SCROLL_CHANGED);
        }
        if (kind == "craft_text" &&
            (value_of(command, "text") != value_of(row, "text") || value_of(command, "text_scope") != value_of(row, "text_scope"))) {
            cp::refuse(MSG_QUANTITY_CHANGED);
        }
    }
    if (saved_owner == owner) return child;
    json revalidated = child;
    revalidated["craft_owner"] = owner;
    revalidated["previous_input_epoch"] = value_of(saved_owner, "epoch");
    revalidated["revalidated_after_epoch_change"] = true;
    return revalidated;
}

}  // namespace detail

json plan_crafting(const json& node, const PlanSnapshot& snapshot, const json& receipt, const CraftingHooks& hooks, base::Clock& clock) {
    return cp::Plan{node, snapshot.whole, snapshot.sections, receipt, hooks, clock}.run();
}

json craft_completion_boundary(const json& node, const PlanSnapshot& snapshot, const json& receipt, const json& effect,
                               const CraftingHooks& hooks, base::Clock& clock) {
    return cp::Plan{node, snapshot.whole, snapshot.sections, receipt, hooks, clock}.boundary(effect);
}

json craft_bag_materials(const std::filesystem::path& data_root, const json& recipe, std::int64_t batches, const PlanSnapshot& planned,
                         const json& node_id, base::Clock& clock) {
    const json& snapshot = planned.whole;
    json out = json::array();
    for (const json& ingredient : array_or_empty(value_of(recipe, "consumable_ingredients"))) {
        const json item = {{"item_id", value_of(ingredient, "raw_id")},
                           {"table_domain", "ConsumableSheet"},
                           {"name", value_of(ingredient, "name")},
                           {"source_ref", value_of(recipe, "source_ref")}};
        json proof = material_supply::detail::bag(item, planned, clock);
        const std::string name = value_text(value_of(ingredient, "name"));
        // 64-bit product, then the quantity rule: nothing wraps.
        const std::int64_t required =
            material_supply::quantity(json(material_supply::quantity(value_of(ingredient, "amount"), true) * batches), true);
        const std::int64_t available = proof["available_quantity"].get<std::int64_t>();
        if (available < required) cp::refuse(std::string(MSG_BAG_SHORTAGE) + name);
        json commitment = planned.sections ? goal_commitment_from_sections(*planned.sections, snapshot, item, node_id, clock)
                                           : goal_commitment_for_item(snapshot, item, node_id, clock);
        const std::int64_t uncommitted = std::max<std::int64_t>(0, available - material_supply::quantity(value_of(commitment, "required_quantity")));
        if (uncommitted < required) cp::refuse(std::string(MSG_RESERVED_SHORTAGE) + name);
        proof["required_quantity"] = required;
        proof["batches"] = batches;
        proof["goal_commitment"] = std::move(commitment);
        proof["uncommitted_quantity"] = uncommitted;
        proof["inventory_quantity_modified"] = false;
        out.push_back(std::move(proof));
    }
    // Quest fake items are proven against the recipe screen and the batches
    // as well: their stock alone says nothing of the amount this craft takes.
    if (!array_or_empty(value_of(recipe, "fake_item_ingredients")).empty()) {
        for (json& proof : objective_inventory::fake_item_craft_materials(data_root, recipe, json(batches), snapshot, node_id, clock)) {
            out.push_back(std::move(proof));
        }
    }
    return out;
}

std::function<bool(const json& node, const json& snapshot, const json& child_receipt)> step_terminated(base::Clock& clock) {
    return [&clock](const json& node, const json& snapshot, const json& child_receipt) {
        return !detail::step_termination(node, snapshot, child_receipt, clock).is_null();
    };
}

void install_crafting(PlannerHooks& hooks, CraftingHooks crafting, base::Clock& clock) {
    auto shared = std::make_shared<const CraftingHooks>(std::move(crafting));
    const StepHook plan = [shared, &clock](const json& node, const PlanSnapshot& snapshot, const json& receipt, const json&) {
        return step_result(plan_crafting(node, snapshot, receipt, *shared, clock));
    };
    const StepHook boundary = [shared, &clock](const json& node, const PlanSnapshot& snapshot, const json& receipt, const json& effect) {
        json done = craft_completion_boundary(node, snapshot, receipt, effect, *shared, clock);
        if (done.is_null()) return step_result(complete_result(node, effect, receipt));
        return step_result(std::move(done));
    };
    hooks.steps[25] = plan;
    hooks.routes["hold.crafting"] = plan;
    hooks.routes["craft_boundary"] = boundary;
    hooks.routes["hold.craft"] = boundary;
    if (shared->supply_cleanup) {
        hooks.steps[9] = [shared](const json& node, const json& snapshot, const json& receipt, const json& effect) {
            return shared->supply_cleanup(node, snapshot, receipt, effect);
        };
    }
}

std::optional<PlannerResult> cleanup_result(json record) {
    if (record.is_null()) return std::nullopt;
    return PlannerResult::from_json(std::move(record));
}

}  // namespace torvek2::arbeit_crafting
