#include "mini_torvek/life/single_processing_goal.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/adaptive_life.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek::life {

using nlohmann::json;

namespace {

bool whole(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Names taken by works between the receipt's before-list and the rows now,
// per DisplayName.
std::map<std::string, int> removed_per_name(const json& before, const json& now) {
    const WorkCounts was = work_counts(before), is = work_counts(now);
    std::map<std::string, int> removed;
    for (const auto& [pair, n] : was) {
        const auto it = is.find(pair);
        const int gone = std::max(0, n - (it == is.end() ? 0 : it->second));
        if (gone > 0) removed[pair.second] += gone;
    }
    return removed;
}

int named_rows(const json& rows, const std::string& name) {
    int n = 0;
    for (const json& row : rows) n += row.is_object() && row.value("DisplayName", json()) == name;
    return n;
}

std::int64_t owned_count(const json& owned, const std::string& id) {
    const json value = owned.is_object() ? owned.value(id, json(0)) : json(0);
    return whole(value) ? value.get<std::int64_t>() : 0;
}

Store& store_of(AutomationService& service) {
    if (!service.store()) throw std::logic_error("a processing goal needs the service's store");
    return *service.store();
}

// The kind a start was given (MSG_GOAL_KIND for a text that names none).
ProcessingGoalKind known_goal_kind(std::string_view text) {
    const std::optional<ProcessingGoalKind> kind = processing_goal_kind(text);
    if (!kind) throw MiniError(MSG_GOAL_KIND);
    return *kind;
}

// Kinds that count toward no number, whatever goal came with them.
bool without_goal(ProcessingGoalKind kind) {
    return kind == ProcessingGoalKind::register_only || kind == ProcessingGoalKind::infinite;
}

// A goal of 1 to 999,999 where the kind counts to one (MSG_GOAL_RANGE).
GoalOptions checked_goal(std::optional<std::int64_t> goal, ProcessingGoalKind kind, bool shortage_gather, bool navigate) {
    const bool open_ended = without_goal(kind) || (kind == ProcessingGoalKind::runs && !goal);
    if (!open_ended && (!goal || *goal < 1 || *goal > MAX_SINGLE_TARGET)) throw MiniError(MSG_GOAL_RANGE);
    return goal_options(open_ended ? std::nullopt : goal, kind, shortage_gather, navigate);
}

}  // namespace

std::string_view goal_kind_text(ProcessingGoalKind kind) {
    switch (kind) {
    case ProcessingGoalKind::runs:
        return GOAL_RUNS;
    case ProcessingGoalKind::quantity:
        return GOAL_QUANTITY_OUTPUT;
    case ProcessingGoalKind::infinite:
        return GOAL_INFINITE;
    case ProcessingGoalKind::register_only:
        return GOAL_REGISTER_ONLY;
    }
    throw std::logic_error("a processing goal kind without a written form");
}

std::string_view end_text(ProcessingEnd end) { return end == ProcessingEnd::complete ? "complete" : "incomplete"; }

std::optional<ProcessingGoalKind> processing_goal_kind(std::string_view text) {
    for (const ProcessingGoalKind kind : {ProcessingGoalKind::runs, ProcessingGoalKind::quantity, ProcessingGoalKind::infinite,
                                          ProcessingGoalKind::register_only}) {
        if (goal_kind_text(kind) == text) return kind;
    }
    return std::nullopt;
}

GoalOptions checked_goal_options(std::optional<std::int64_t> goal, std::string_view goal_kind, bool shortage_gather,
                                 bool navigate) {
    return checked_goal(goal, known_goal_kind(goal_kind), shortage_gather, navigate);
}

GoalOptions normalize_goal(const json& goal, const json& goal_kind, const json& shortage_gather, const json& navigate) {
    const ProcessingGoalKind kind = known_goal_kind(goal_kind.is_string() ? goal_kind.get<std::string>() : "");
    if (!shortage_gather.is_boolean() || !navigate.is_boolean()) throw MiniError(MSG_GOAL_OPTIONS);
    // A goal written as something other than a whole number is no goal at
    // all, never "none": refused where the kind counts to one.
    const std::optional<std::int64_t> count = base::integer_value(goal);
    if (!goal.is_null() && !count && !without_goal(kind)) throw MiniError(MSG_GOAL_RANGE);
    return checked_goal(count, kind, shortage_gather.get<bool>(), navigate.get<bool>());
}

GoalOptions goal_options(std::optional<std::int64_t> goal, ProcessingGoalKind goal_kind, bool shortage_gather, bool navigate) {
    if (goal_kind == ProcessingGoalKind::register_only) return {std::nullopt, goal_kind, false, true};
    if (goal_kind == ProcessingGoalKind::infinite || (goal_kind == ProcessingGoalKind::runs && !goal)) {
        return {std::nullopt, ProcessingGoalKind::infinite, shortage_gather, navigate};
    }
    return {goal, goal_kind, shortage_gather, navigate};
}

GoalOptions goal_options(std::optional<std::int64_t> goal, std::string_view goal_kind, bool shortage_gather, bool navigate) {
    return goal_options(goal, known_goal_kind(goal_kind), shortage_gather, navigate);
}

int work_amount(const json& rows, const ProcessingRecipe& recipe) { return named_rows(rows, work_name(recipe)); }

std::int64_t inventory_quantity(const json& inventory, const std::string& name) {
    if (!inventory.is_array()) throw MiniError(MSG_OUTPUT_LIST);
    std::set<std::string> categories;
    std::int64_t total = 0;
    for (const json& row : inventory) {
        if (!row.is_object() || row.value("DisplayName", json()) != name) continue;
        const std::string location = row.value("Location", "");
        const json count = row.value("Count", json()), locked = row.value("IsLocked", json());
        if ((location != "inventory" && location != "character_storage" && location != "account_storage") || !whole(count) ||
            count.get<std::int64_t>() < 0 || !locked.is_boolean()) {
            throw MiniError(std::string(MSG_OUTPUT_ROW) + name);
        }
        if (const auto it = row.find("Category"); it != row.end()) categories.insert(it->dump());
        if (!locked.get<bool>()) total += count.get<std::int64_t>();
    }
    if (categories.size() > 1) throw MiniError(std::string(MSG_OUTPUT_CATEGORY) + name);
    return total;
}

std::int64_t output_quantity(const json& inventory, const ProcessingRecipe& recipe) {
    return inventory_quantity(inventory, output_name(recipe));
}

json registration_updates(const json& receipt, const json& rows, int changed) {
    const json sub = receipt.value("single_registration", json());
    if (!sub.is_object()) return json::object();
    json owned = sub.value("owned_before", json::object());
    if (!owned.is_object()) owned = json::object();
    const std::string id = receipt.value("recipe", "");
    const std::int64_t listed = named_rows(rows, sub.value("display_name", ""));
    owned[id] = std::min<std::int64_t>(owned_count(owned, id) + std::max(0, changed), listed);
    return {{"processing_owned", owned}};
}

json collection_updates(const json& receipt, const json& rows, const std::function<json()>& inventory_reader) {
    const json sub = receipt.value("single_goal", json());
    if (!sub.is_object()) return json::object();
    const std::map<std::string, int> removed = removed_per_name(receipt.value("before_works", json::array()), rows);
    const auto removed_of = [&](const std::string& name) {
        const auto it = removed.find(name);
        return it == removed.end() ? 0 : it->second;
    };
    const json owned_before = sub.value("owned_before", json::object());
    // The target as the receipt stored it (none read: no work is its own).
    const ProcessingRecipe recipe = ProcessingRecipe::read(sub.value("recipe", json()));
    const std::string target = recipe.id_text();
    const std::int64_t credited = std::min<std::int64_t>(owned_count(owned_before, target), removed_of(sub.value("display_name", "")));
    json owned_after = json::object();
    const json owned_names = sub.value("owned_names", json::object());
    for (const auto& [id, name] : owned_names.items()) {
        const std::string work = name.is_string() ? name.get<std::string>() : "";
        owned_after[id] = std::min<std::int64_t>(std::max<std::int64_t>(0, owned_count(owned_before, id) - removed_of(work)),
                                                 named_rows(rows, work));
    }
    const std::int64_t collected = sub.value("target_collected_before", std::int64_t{0}) + credited;
    std::int64_t produced = sub.value("produced_before", std::int64_t{0});
    const json output_before = sub.value("output_before", json());
    if (credited > 0 && whole(output_before) && inventory_reader) {
        produced += std::max<std::int64_t>(0, output_quantity(inventory_reader(), recipe) - output_before.get<std::int64_t>());
    }
    const bool quantity = sub.value("goal_kind", "") == GOAL_QUANTITY_OUTPUT;
    return {{"target_collected", collected},
            {"produced", produced},
            {"processing_owned", owned_after},
            {"completed", quantity ? produced : collected}};
}

// ---- the goal of one run ----

SingleProcessingGoal::SingleProcessingGoal(AutomationService& service, ProcessingRecipe target, GoalOptions options)
    : service_(service), target_(std::move(target)), options_(std::move(options)) {
    store_of(service_);
}

json SingleProcessingGoal::run() const {
    const StoreHold hold(store_of(service_));
    const auto& doc = hold.document();
    if (!doc.contains("run") || !doc["run"].is_object()) return json::object();
    return json(doc["run"]);
}

json SingleProcessingGoal::run_field(const char* key, const json& fallback) const {
    const StoreHold hold(store_of(service_));
    const auto& doc = hold.document();
    const auto record = doc.find("run");
    if (record == doc.end() || !record->is_object()) return fallback;
    const auto field = record->find(key);
    return field == record->end() ? fallback : json(*field);
}

std::int64_t SingleProcessingGoal::run_number(const char* key) const {
    const json value = run_field(key, json(0));
    return whole(value) ? value.get<std::int64_t>() : 0;
}

bool SingleProcessingGoal::finite() const {
    return options_.goal_kind == ProcessingGoalKind::runs || options_.goal_kind == ProcessingGoalKind::quantity;
}

bool SingleProcessingGoal::register_only() const { return options_.goal_kind == ProcessingGoalKind::register_only; }

std::int64_t SingleProcessingGoal::progress() const {
    if (register_only()) return run_number("registered");
    if (options_.goal_kind == ProcessingGoalKind::quantity) return run_number("produced");
    return run_number("target_collected");
}

bool SingleProcessingGoal::complete() const {
    if (register_only()) {
        const json pass = run_field("processing_registration_pass", json());
        if (!pass.is_object()) return false;
        const json jobs = pass.value("jobs", json());
        return whole(jobs) && progress() >= jobs.get<std::int64_t>();
    }
    return finite() && options_.goal && progress() >= *options_.goal;
}

ProcessingRecipe SingleProcessingGoal::selected() const {
    const json stage = run_field("processing_stage", json());
    if (!stage.is_object()) return target_;
    const json id = stage.value("recipe_id", json());
    std::vector<ProcessingRecipe> rows = shared_catalog().processing_recipe_rows(id.is_string() ? id.get<std::string>() : "");
    if (rows.size() != 1) throw MiniError(MSG_STAGE_RECIPE);
    return std::move(rows.front());
}

std::int64_t SingleProcessingGoal::needed() const {
    const std::int64_t remaining = std::max<std::int64_t>(0, options_.goal.value_or(0) - progress());
    const std::int64_t unit = options_.goal_kind == ProcessingGoalKind::quantity ? output_per_batch(target_) : 1;
    return (remaining + unit - 1) / unit;
}

std::int64_t SingleProcessingGoal::supply_jobs(std::int64_t capacity) const {
    if (finite()) return needed();
    const std::int64_t prepared = run_number("processing_preparation_jobs");
    return prepared > 0 ? prepared : capacity;
}

std::int64_t SingleProcessingGoal::requested_jobs(const ProcessingRecipe& selected, const json& rows, std::int64_t free) const {
    const json stage = run_field("processing_stage", json());
    if (stage.is_object() && selected.id_text() != target_.id_text()) {
        const json jobs = stage.value("jobs", json(0));
        return std::min(free, std::max<std::int64_t>(0, (whole(jobs) ? jobs.get<std::int64_t>() : 0) - work_amount(rows, selected)));
    }
    if (!finite()) return free;
    return std::min(free, std::max<std::int64_t>(0, needed() - work_amount(rows, target_)));
}

json SingleProcessingGoal::registration_receipt(const ProcessingRecipe& selected) const {
    json owned = run_field("processing_owned", json::object());
    if (!owned.is_object()) owned = json::object();
    return {{"owned_before", owned}, {"display_name", work_name(selected)}};
}

json SingleProcessingGoal::collection_receipt(const json& rows, MultiProcessingPort& port) const {
    return collection_receipt(rows, [&port] { return port.inventory(); });
}

json SingleProcessingGoal::collection_receipt(const json& rows, const std::function<json()>& inventory_reader) const {
    const json record = run();
    json owned = record.value("processing_owned", json::object());
    if (!owned.is_object()) owned = json::object();
    json names = json::object();
    for (const auto& [id, count] : owned.items()) {
        const std::vector<ProcessingRecipe> found = shared_catalog().processing_recipe_rows(id);
        if (found.size() != 1) throw MiniError(MSG_OWNED_RECIPE);
        names[id] = work_name(found.front());
    }
    const std::int64_t target_jobs = work_amount(rows, target_);
    json output_before = nullptr;
    if (options_.goal_kind == ProcessingGoalKind::quantity && target_jobs > 0 &&
        target_jobs <= owned_count(owned, target_.id_text()) && inventory_reader) {
        output_before = output_quantity(inventory_reader(), target_);
    }
    return {{"recipe", target_.to_json()},
            {"goal_kind", goal_kind_text(options_.goal_kind)},
            {"owned_before", owned},
            {"owned_names", names},
            {"display_name", work_name(target_)},
            {"target_collected_before", run_number("target_collected")},
            {"produced_before", run_number("produced")},
            {"output_before", output_before}};
}

json SingleProcessingGoal::shortage_plan(const RuleSnapshot& rules, const json& inventory, std::int64_t requested) const {
    return plan_recipe_supply(rules, target_, inventory, requested);
}

void SingleProcessingGoal::start_stage(const json& stage) {
    store_of(service_).set_run({{"processing_stage", {{"recipe_id", stage.value("recipe_id", json())}, {"jobs", stage.value("jobs", json())}}}});
}

void SingleProcessingGoal::clear_stage() {
    if (!run().contains("processing_stage")) return;
    store_of(service_).update([](StateDocument& doc) { doc["run"].erase("processing_stage"); });
}

void SingleProcessingGoal::supply(MultiProcessingPort& port, const std::optional<json>& plan) {
    Store& store = store_of(service_);
    json entries = run_field("processing_supply", json());
    if (!entries.is_array()) {
        const json gathers = plan ? plan->value("gathers", json::array()) : json::array();
        if (!gathers.is_array() || gathers.empty()) throw MiniError(MSG_SUPPLY_PLAN);
        entries = json::array();
        for (const json& g : gathers) {
            entries.push_back({{"node_id", g.value("node_id", json())},
                               {"item", g.value("item", json())},
                               {"quantity", g.value("quantity", json())},
                               {"operation_id", base::random_hex(32)},
                               {"done", false}});
        }
        store.set_run({{"processing_supply", entries}});
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        json& entry = entries[i];
        if (entry.value("done", false)) continue;
        GatherNode node;
        int matches = 0;
        for (const auto& group : shared_catalog().gather_groups()) {
            if (!group.contains("nodes")) continue;
            for (const auto& n : group["nodes"]) {
                if (!n.contains("id") || json(n["id"]) != entry.value("node_id", json())) continue;
                node = GatherNode::of(json(n));
                ++matches;
            }
        }
        if (matches != 1) throw MiniError(MSG_SUPPLY_NODE);
        const json quantity = entry.value("quantity", json());
        service_.status("가공 재료 보충 · " + entry.value("item", "") + " " + quantity.dump() + "개");
        const json answer = port.gather(node, entry.value("item", json()), quantity, entry.value("operation_id", ""));
        const json acquired = answer.is_object() ? answer.value("acquired", json()) : json();
        if (!whole(acquired) || !whole(quantity) || acquired.get<std::int64_t>() < quantity.get<std::int64_t>()) {
            throw MiniError(MSG_SUPPLY_RESUME);
        }
        entry["done"] = true;
        store.set_run({{"processing_supply", entries}});
    }
    store.update([](StateDocument& doc) { doc["run"].erase("processing_supply"); });
    port.visit(selected());
}

json SingleProcessingGoal::result(MultiProcessingPort& port, ProcessingEnd end, const std::optional<std::string>& reason) {
    port.settle_collection_tail();
    if (options_.navigate) {
        const ProcessingRecipe recipe = selected();
        port.leave_recipe(&recipe);
    }
    return record_result(end, reason);
}

json SingleProcessingGoal::record_result(ProcessingEnd end, const std::optional<std::string>& reason) {
    const std::int64_t done = progress();
    json out{{"state", end_text(end)},
             {"completed", done},
             {"collected", run_number("target_collected")},
             {"produced", run_number("produced")},
             {"goal", options_.goal ? json(*options_.goal) : json(nullptr)},
             {"goal_kind", goal_kind_text(options_.goal_kind)}};
    if (register_only()) {
        const json pass = run_field("processing_registration_pass", json());
        out["registered"] = done;
        out["material_shortage"] = pass.is_object() ? pass.value("shortage", json(false)) : json(false);
    }
    if (reason) out["reason"] = *reason;
    json stored = out;
    stored.erase("collected");
    store_of(service_).set_run(stored);
    const bool finished = end == ProcessingEnd::complete;
    const std::string label = finished ? (register_only() ? "등록 완료" : "목표 완료") : "미완료";
    std::string line = target_.name_text() + " 가공 " + label + " · " + std::to_string(done);
    if (finite() && options_.goal) line += "/" + std::to_string(*options_.goal);
    if (reason) line += " · " + *reason;
    service_.status(line);
    return out;
}

}  // namespace mini_torvek::life
