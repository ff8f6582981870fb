// The material supply's durable state machine: begin at a recipe detail the
// bag cannot serve, hand out one hold child per short material, and hand
// the parent back once every material is usable, pass by pass.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/planners/material_supply.hpp"

namespace torvek2::material_supply {

using nlohmann::json;

// Named (not anonymous) so the unity build never merges these helpers with
// the hold request's.
namespace supply_state {

constexpr std::string_view FAKE_DOMAIN = "QuestFakeItemSheet";
constexpr std::string_view CONSUMABLE_DOMAIN = "ConsumableSheet";
constexpr std::string_view REASON_READY = "current_source_recipe_material_shortage";
constexpr std::string_view REASON_CHILD = "source_recipe_material_child";
constexpr std::string_view REASON_NEXT_PASS = "source_recipe_material_replenishment_pass";
constexpr std::string_view REASON_RESUME = "materials_observed_replan_parent_from_field";
constexpr std::array<std::string_view, 4> CRAFT_NAVIGATION_PHASES = {"craft.open", "craft.recipe", "craft.category", "craft.quantity"};

[[noreturn]] void fail(std::string_view reason) { throw MaterialSupplyUnavailable(std::string(reason)); }

base::WallTime instant(const json& value) {
    const auto t = value.is_string() ? parse_zoned_time(value.get<std::string>()) : std::nullopt;
    if (!t) fail(MSG_TIME_ZONE);
    return *t;
}
bool later(const json& a, const json& b) { return instant(a) > instant(b); }

bool same_in(const json& a, const json& b, const auto& fields) {
    return std::all_of(fields.begin(), fields.end(), [&](std::string_view f) { return value_of(a, f) == value_of(b, f); });
}

json waiting(std::string_view reason, json state) {
    return {{"status", "waiting"}, {"reason", reason}, {"missing", json::array({reason})}, {"state", std::move(state)}, {"game_inputs", 0}};
}

// What a recipe detail scene says the recipe consumes and produces.
struct SourceRecipe {
    json record;
    json requirements = json::array();
    json outputs = json::array();
};

SourceRecipe processing_recipe(const std::filesystem::path& data_root, const json& scene) {
    const json& file = processing::processing_recipe_bindings(data_root);
    const json* binding = nullptr;
    int found = 0;
    for (const json& row : array_or_empty(value_of(file, "bindings"))) {
        if (value_of(row, "route_id") == value_of(scene, "recipe_id")) {
            ++found;
            binding = &row;
        }
    }
    if (found != 1 || value_of(scene, "recipe_definition") != *binding) fail(MSG_ALTER_BINDING);
    const json& refs = value_of(scene, "recipe_source_refs");
    if (!text_is(scene, "stage", "recipe_detail") || !flag_is_true(scene, "source_bound") || !flag_is_true(scene, "exact_recipe_confirmed") ||
        !flag_is_true(scene, "recipe_intent_bound") || !refs.is_array() || refs.empty()) {
        fail(MSG_ALTER_DETAIL);
    }
    const json& current = value_of(*binding, "current");
    json expected = json::array();
    for (const json& m : array_or_empty(value_of(current, "materials"))) expected.push_back({{"name", value_of(m, "name")}, {"required", value_of(m, "required")}});
    if (value_of(scene, "current_materials") != expected) fail(MSG_ALTER_DEFINITION);

    SourceRecipe r;
    for (const json& m : array_or_empty(value_of(current, "materials"))) {
        const std::int64_t required = quantity(value_of(m, "required"), true);
        r.requirements.push_back({{"item",
                                   {{"table_domain", CONSUMABLE_DOMAIN},
                                    {"item_id", value_of(m, "raw_id")},
                                    {"name", value_of(m, "name")},
                                    {"source_ref", value_of(current, "source_ref")}}},
                                  {"required_quantity", required},
                                  {"quantity_unit", "consumable_item_count"},
                                  {"batches", 1},
                                  {"per_batch", required}});
    }
    r.outputs.push_back(std::string(CONSUMABLE_DOMAIN) + ":" + value_text(value_of(current, "output_item_id")));
    r.record = {{"kind", "native_alter"},
                {"recipe_id", value_of(*binding, "route_id")},
                {"table_domain", "AlteringSheet"},
                {"table_id", value_of(*binding, "altering_sheet_id")},
                {"name", value_of(current, "display_name")},
                {"batches", 1},
                {"definition_digest", digest(*binding)},
                {"source_refs", refs},
                {"source_ref", value_of(current, "source_ref")},
                {"source_revision", value_of(file, "client_revision_sha256")}};
    return r;
}

SourceRecipe crafting_recipe(const std::filesystem::path& data_root, const json& node, const json& scene, const PlanSnapshot& snapshot,
                             base::Clock& clock) {
    const craft::MaterialRequestCheck accepts = [&data_root, &clock](const json& request, const json& n, const json& s) {
        return validate_material_request(data_root, n, s, request, clock);
    };
    const json bound = craft::craft_request_node(data_root, node, snapshot, accepts, clock).first;
    const json candidates = craft::recipe_candidates(data_root, bound);
    const json* recipe = nullptr;
    int found = 0;
    for (const json& candidate : candidates) {
        if (value_of(candidate, "id") == value_of(scene, "recipe_id")) {
            ++found;
            recipe = &candidate;
        }
    }
    if (found != 1) fail(MSG_CRAFT_RECIPE);
    const json& row = *recipe;
    const json& refs = value_of(scene, "source_refs");
    const json& source_ref = value_of(row, "source_ref");
    if (!text_is(scene, "stage", "detail") || value_of(scene, "selected_recipe_id") != value_of(row, "id") ||
        !text_is(scene, "current_binding_kind", "typed current native recipe") || !refs.is_array() ||
        std::find(refs.begin(), refs.end(), source_ref) == refs.end()) {
        fail(MSG_CRAFT_DETAIL);
    }
    const json& batch_value = value_of(value_of(scene, "quantity"), "value");
    if (batch_value != 1 || batch_value.is_boolean()) fail(MSG_CRAFT_BATCHES);
    const std::int64_t batches = 1;

    struct Expected {
        std::string_view domain;
        const json* row;
        std::string_view name_key;
    };
    std::vector<Expected> expected;
    for (const json& i : array_or_empty(value_of(row, "consumable_ingredients"))) expected.push_back({CONSUMABLE_DOMAIN, &i, "name"});
    for (const json& i : array_or_empty(value_of(row, "fake_item_ingredients"))) expected.push_back({FAKE_DOMAIN, &i, "display_name"});
    const json& shown = value_of(scene, "materials");
    if (!shown.is_array() || shown.size() != expected.size()) fail(MSG_CRAFT_ROWS);

    SourceRecipe r;
    std::set<std::size_t> used;
    for (const Expected& e : expected) {
        const json& name = value_of(*e.row, e.name_key);
        std::size_t at = shown.size();
        int matches = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (value_of(value_of(shown[i], "item"), "displayName") == name) {
                ++matches;
                at = i;
            }
        }
        if (matches != 1 || !used.insert(at).second) fail(MSG_CRAFT_LABEL);
        const std::int64_t per_batch = quantity(value_of(*e.row, "amount"), true);
        const std::int64_t required = quantity(json(per_batch * batches), true);
        if (value_of(shown[at], "requiredCount") != json(required)) fail(MSG_CRAFT_AMOUNT);
        json item = {{"table_domain", e.domain}, {"item_id", value_of(*e.row, "raw_id")}, {"name", name}, {"source_ref", source_ref}};
        const bool fake = e.domain == FAKE_DOMAIN;
        if (fake) item["source_material_binding"] = {{"recipe_id", value_of(row, "id")}, {"source_ref", source_ref}};
        const json& ui_count = value_of(shown[at], "inventoryCount");
        if (fake) {
            const json stock = material_inventory(data_root, item, snapshot, value_of(node, "id"), clock);
            if (value_of(stock, "quantity") != ui_count) fail(MSG_FAKE_AMOUNT);
        }
        r.requirements.push_back({{"item", std::move(item)},
                                  {"required_quantity", required},
                                  {"quantity_unit", fake ? "quest_fake_item_count" : "consumable_item_count"},
                                  {"batches", batches},
                                  {"per_batch", per_batch},
                                  {"ui_inventory_count", ui_count},
                                  {"ui_inventory_count_scope", "not_assumed_to_be_unlocked_bag"}});
    }
    for (const json& out : array_or_empty(value_of(row, "consumable_results"))) {
        r.outputs.push_back(item_key({{"table_domain", CONSUMABLE_DOMAIN}, {"item_id", value_of(out, "raw_id")}, {"name", value_of(out, "name")}}));
    }
    r.record = {{"kind", "native_craft"},
                {"recipe_id", value_of(row, "id")},
                {"table_domain", "CraftingRecipeSheet"},
                {"table_id", value_of(row, "id")},
                {"name", value_of(row, "display_name")},
                {"batches", batches},
                {"definition_digest", digest(row)},
                {"source_refs", refs},
                {"source_ref", source_ref},
                {"source_revision", value_of(value_of(craft::craft_sources(data_root), "declarations"), "metadata_sha256")}};
    return r;
}

// The parent is suspended only while its pending input is the navigation
// whose effect, this very recipe detail, is on screen.
json navigation_resolution(const json& parent, const json& snapshot, const json& pending, const json& scene, const json& scope,
                           const json& recipe, bool processing, base::Clock& clock) {
    if (!pending.is_object() || !is_present(pending, "operation_id")) fail(MSG_NAV_PENDING);
    const json& receipt = value_of(pending, "planner_receipt");
    const json& child = value_of(receipt, "child_receipt");
    const std::string phase = value_text(value_of(receipt, "phase"));
    if (std::find(BLOCKED_PHASES.begin(), BLOCKED_PHASES.end(), phase) != BLOCKED_PHASES.end()) fail(std::string(MSG_CONSUMING) + phase);
    const bool navigation = processing ? phase == "alter.recipe_list"
                                       : std::find(CRAFT_NAVIGATION_PHASES.begin(), CRAFT_NAVIGATION_PHASES.end(), phase) != CRAFT_NAVIGATION_PHASES.end();
    if (!navigation) fail(MSG_NOT_NAVIGATION);
    const json& goal_scope = value_of(receipt, "goal_scope").is_object() ? value_of(receipt, "goal_scope") : value_of(child, "goal_scope");
    if (!std::all_of(SCOPE.begin(), SCOPE.end(), [&](std::string_view f) { return is_present(goal_scope, f); })) fail(MSG_NAV_UNBOUND);
    if (!same_in(goal_scope, scope, SCOPE)) fail(MSG_RECONCILE);
    if (!is_present(parent, "id") || value_of(receipt, "node_id") != value_of(parent, "id") ||
        value_of(receipt, "session_id") != value_of(snapshot, "session_id") || value_of(receipt, "character_id") != value_of(snapshot, "character_id") ||
        value_of(child, "recipe_id") != value_of(recipe, "recipe_id") || !is_present(receipt, "observed_at") ||
        !later(value_of(scene, "observed_at"), value_of(receipt, "observed_at"))) {
        fail(MSG_NAV_EFFECT);
    }
    const json& status = value_of(pending, "status");
    if (status != "sent_unconfirmed" && status != "unknown" && status != "effect_confirmed") fail(MSG_NAV_DISPATCH);
    const json& owner = value_of(snapshot, "input_owner");
    if (!flag_is_true(owner, "continuous") || !is_present(owner, "epoch") || !evidence::fresh(owner, snapshot, clock) ||
        value_of(value_of(owner, "owner"), "process_started_at") != value_of(scope, "process_started_at")) {
        fail(MSG_INPUT_OWNER);
    }
    if (processing) {
        const json& epoch = value_of(scene, "input_epoch");
        if (epoch.is_null() || epoch != value_of(child, "input_epoch") || epoch != value_of(owner, "epoch")) fail(MSG_ALTER_EPOCH);
    } else {
        const json& identity = value_of(owner, "owner").is_object() ? value_of(owner, "owner") : owner;
        const json craft_owner = {{"epoch", value_of(owner, "epoch")},
                                  {"character_id", value_of(identity, "character_id")},
                                  {"session_id", value_of(identity, "session_id")}};
        if (value_of(scene, "input_owner") != owner || value_of(child, "craft_owner") != craft_owner ||
            value_of(child, "window_signature") != value_of(scene, "window_signature")) {
            fail(MSG_CRAFT_OWNER);
        }
    }
    return {{"source", value_of(scene, "source")},
            {"observed_at", value_of(scene, "observed_at")},
            {"session_id", value_of(snapshot, "session_id")},
            {"character_id", value_of(snapshot, "character_id")},
            {"parent_node_id", value_of(parent, "id")},
            {"recipe_id", value_of(recipe, "recipe_id")},
            {"operation_id", value_of(pending, "operation_id")},
            {"confirmed", true},
            {"effect", "current_same_recipe_detail_resolves_navigation_only"},
            {"consumption_confirmed", false}};
}

// What the supply asks of the bag for a requirement: the recipe's amount
// plus what other goals hold, summed in 64 bits and checked as a quantity.
std::int64_t supply_quantity(const json& requirement, const json& inventory) {
    return quantity(json(quantity(value_of(requirement, "required_quantity"), true) +
                         quantity(value_of(value_of(inventory, "goal_commitment"), "required_quantity"))),
                    true);
}

json goal_of(const json& requirement, const json& inventory) {
    json goal = requirement;
    const std::int64_t shortage = supply_quantity(requirement, inventory) - quantity(value_of(inventory, "available_quantity"));
    goal["initial_inventory"] = inventory;
    goal["initial_shortage"] = std::max<std::int64_t>(0, shortage);
    return goal;
}

bool lacking(const json& requirement, const json& inventory) {
    return quantity(value_of(inventory, "uncommitted_quantity")) < quantity(value_of(requirement, "required_quantity"), true);
}

constexpr std::array<const char*, 8> IMMUTABLE_FIELDS = {"schema",       "id",         "parent_node",   "parent_pending",
                                                         "parent_scope", "source_recipe", "requirements", "ancestry"};

json immutable_fields(const json& state) {
    json fixed = json::object();
    for (const char* f : IMMUTABLE_FIELDS) fixed[f] = value_of(state, f);
    return fixed;
}

json immutable_digest(const json& state) { return digest(immutable_fields(state)); }

std::string recipe_key(const json& recipe) {
    return value_text(value_of(recipe, "table_domain")) + ":" + value_text(value_of(recipe, "table_id"));
}

// The material child of goal `index` of the current pass.
json child_node(const json& state, std::size_t index) {
    const json& goal = state.at("goals").at(index);
    const json& scope = value_of(state, "parent_scope");
    const std::string parent_id = value_text(value_of(value_of(state, "parent_node"), "id"));
    const std::int64_t pass = value_of(state, "pass_index").get<std::int64_t>();
    std::string id = parent_id + "/material/" + digest(json::array({item_key(value_of(goal, "item")), value_of(state, "id")})).substr(0, 16);
    if (pass > 0) id += "/pass/" + std::to_string(pass);
    json requirement = goal;
    requirement["parent_scope"] = scope;
    requirement["source_recipe"] = value_of(state, "source_recipe");
    requirement["material_state_id"] = value_of(state, "id");
    requirement["parent_node_id"] = parent_id;
    requirement["material_pass_index"] = pass;
    requirement["source_required_at"] = value_of(state, "created_at");
    requirement["ancestry"] = value_of(state, "ancestry");
    requirement["requirement_origin"] = REQUIREMENT_ORIGIN;
    requirement["quest_objective"] = false;
    return {{"id", std::move(id)},
            {"op", "inventory.hold"},
            {"quest_id", value_of(scope, "quest_id")},
            {"step_id", value_of(scope, "step_id")},
            {"objective_index", nullptr},
            {"params", {{"item", value_of(goal, "item")}, {"material_requirement", std::move(requirement)}}}};
}

// The child answer for goal `index`: its node and its ready hold request.
json child_answer(const std::filesystem::path& data_root, const json& state, const PlanSnapshot& snapshot, std::string_view reason, base::Clock& clock) {
    json node = child_node(state, value_of(state, "index").get<std::size_t>());
    json request = make_material_hold_request(data_root, node, snapshot, clock);
    if (!flag_is_true(request, "ready")) fail(value_text(value_of(request, "missing").at(0)));
    return {{"status", "child"},  {"state", state}, {"node", std::move(node)}, {"material_request", std::move(request)},
            {"pending", value_of(state, "child_pending")}, {"ancestry", value_of(state, "ancestry")}, {"missing", json::array()},
            {"reason", reason}};
}

// Whether `evidence` proves the owned return to the field after `after`.
bool field_proof(const json& state, const json& snapshot, const json& evidence, const json& after, base::Clock& clock) {
    if (!evidence.is_object() || !evidence::fresh(evidence, snapshot, clock) || !flag_is_true(evidence, "confirmed") ||
        !flag_is_true(evidence, "field_hud")) {
        return false;
    }
    const json& parent = value_of(state, "parent_node");
    const json& scope = value_of(state, "parent_scope");
    if (value_of(evidence, "parent_node_id") != value_of(parent, "id") ||
        value_of(evidence, "recipe_id") != value_of(value_of(state, "source_recipe"), "recipe_id") ||
        !same_in(evidence, scope, std::array<std::string_view, 5>{"instance_id", "accept_time", "step_id", "objective_index", "process_started_at"})) {
        return false;
    }
    if (!later(value_of(evidence, "observed_at"), after)) return false;
    const json& operation = value_of(evidence, "parent_pending_operation_id");
    return operation.is_null() || operation == value_of(value_of(state, "parent_pending"), "operation_id");
}

json to_field(const json& state, std::string_view reason, std::string_view missing) {
    return {{"status", "return_to_field"},
            {"state", state},
            {"node", value_of(state, "parent_node")},
            {"reason", reason},
            {"missing", json::array({missing})}};
}

json reconcile(const std::filesystem::path& data_root, json& s, const PlanSnapshot& snapshot, const json& field_return, base::Clock& clock) {
    detail::state_scope(data_root, s, snapshot, clock);
    const json& goals = value_of(s, "goals");
    const json& completions = value_of(s, "child_completions");
    const json& history = value_of(s, "pass_history");
    if (!text_is(s, "phase", "return_to_parent") && !text_is(s, "phase", "resume_parent")) fail(MSG_PASS_PHASE);
    if (!value_of(s, "child_pending").is_null()) fail(MSG_PASS_PENDING);
    if (!goals.is_array() || !completions.is_array() || value_of(s, "index") != json(goals.size()) || completions.size() != goals.size()) {
        fail(MSG_PASS_RECORDS);
    }
    const json& pass = value_of(s, "pass_index");
    if (!pass.is_number_integer() || pass.is_boolean() || pass.get<std::int64_t>() < 0 || !history.is_array() ||
        static_cast<std::size_t>(pass.get<std::int64_t>()) != history.size()) {
        fail(MSG_PASS_HISTORY);
    }

    const json after = completions.empty() ? value_of(s, "created_at") : value_of(completions.back(), "observed_at");
    if (!field_proof(s, snapshot, field_return, after, clock)) {
        return to_field(s, MSG_PARENT_FIELD, "new_current_owned_field_return_evidence");
    }

    const json& parent_id = value_of(value_of(s, "parent_node"), "id");
    json records = json::array();
    json short_rows = json::array();
    for (const json& requirement : value_of(s, "requirements")) {
        json record = material_inventory(data_root, value_of(requirement, "item"), snapshot, parent_id, clock);
        if (!later(value_of(record, "observed_at"), after)) fail(MSG_PASS_INVENTORY);
        if (lacking(requirement, record)) short_rows.push_back(goal_of(requirement, record));
        records.push_back(std::move(record));
    }

    if (short_rows.empty()) {
        s["phase"] = "resume_parent";
        s["field_return_evidence"] = field_return;
        s["material_evidence"] = records;
        const json resume = {{"parent_node", s["parent_node"]},
                             {"clear_navigation_pending", true},
                             {"restore_parent_pending", false},
                             {"preserved_parent_pending", s["parent_pending"]},
                             {"source_recipe", s["source_recipe"]},
                             {"navigation_resolution_evidence", value_of(s, "navigation_resolution_evidence")},
                             {"material_evidence", records},
                             {"field_return_evidence", field_return},
                             {"parent_goal_complete", false},
                             {"replan_from_current_field", true}};
        return {{"status", "resume_parent"}, {"state", s}, {"resume", resume}, {"reason", REASON_RESUME}, {"missing", json::array()}};
    }

    // The routes this pass took, from the saved selections only.
    json paths = json::array();
    for (const json& row : completions) {
        const json& result = value_of(row, "result");
        const json* receipt = &value_of(result, "supply_receipt");
        if (!receipt->is_object()) receipt = &value_of(value_of(result, "preserved_input"), "planner_receipt");
        if (!receipt->is_object()) receipt = &value_of(value_of(row, "pending"), "planner_receipt");
        const json& child = value_of(*receipt, "child_receipt");
        const json& recipe_id = value_of(child, "recipe_id");
        const json& route_id = value_of(child, "route_id");
        paths.push_back({{"item", item_key(value_of(value_of(value_of(row, "node"), "params"), "item"))},
                         {"phase", value_of(*receipt, "phase")},
                         {"recipe_id", recipe_id},
                         {"route_id", route_id},
                         {"selected_source_verified", !recipe_id.is_null() || (route_id.is_string() && !route_id.get<std::string>().empty())}});
    }
    json stock = json::array();
    const json& requirements = s["requirements"];
    for (std::size_t i = 0; i < requirements.size(); ++i) {
        stock.push_back({{"item", item_key(value_of(requirements[i], "item"))},
                         {"required_quantity", value_of(requirements[i], "required_quantity")},
                         {"available_quantity", value_of(records[i], "available_quantity")},
                         {"uncommitted_quantity", value_of(records[i], "uncommitted_quantity")},
                         {"other_goal_quantity", value_of(value_of(records[i], "goal_commitment"), "required_quantity")}});
    }
    const std::string signature =
        digest({{"source_recipe", value_of(s["source_recipe"], "definition_digest")}, {"stock", stock}, {"supply_paths", paths}});
    for (const json& row : history) {
        if (value_of(row, "reconciliation_signature") != signature) continue;
        const bool verified = !paths.empty() && std::all_of(paths.begin(), paths.end(), [](const json& p) { return p["selected_source_verified"] == true; });
        fail(verified ? MSG_CONSUMPTION_CYCLE : MSG_REPEATED_STOCK);
    }
    for (const json& goal : short_rows) {
        const std::string key = item_key(value_of(goal, "item"));
        for (const json& row : array_or_empty(value_of(s, "ancestry"))) {
            const json& outputs = array_or_empty(value_of(row, "output_item_keys"));
            if (std::find(outputs.begin(), outputs.end(), key) != outputs.end()) fail(MSG_ITEM_CYCLE);
        }
    }

    s["pass_history"].push_back({{"pass_index", pass},
                                 {"goals", goals},
                                 {"child_completions", completions},
                                 {"child_pending", value_of(s, "child_pending")},
                                 {"return_pending", value_of(s, "return_pending")},
                                 {"child_graph", value_of(s, "child_graph")},
                                 {"field_return_evidence", field_return},
                                 {"inventory_evidence", records},
                                 {"stock_vector", stock},
                                 {"supply_paths", paths},
                                 {"reconciliation_signature", signature}});
    std::string started = value_text(value_of(records.at(0), "observed_at"));
    for (const json& record : records) started = evidence::earlier_time(json(started), value_of(record, "observed_at"));
    s["pass_index"] = pass.get<std::int64_t>() + 1;
    s["pass_started_at"] = started;
    s["phase"] = "supplying";
    s["goals"] = std::move(short_rows);
    s["index"] = 0;
    s["child_completions"] = json::array();
    s["child_pending"] = nullptr;
    s["return_pending"] = nullptr;
    s["field_return_evidence"] = field_return;
    s.erase("child_graph");
    return child_answer(data_root, s, snapshot, REASON_NEXT_PASS, clock);
}

}  // namespace supply_state

namespace ss = supply_state;

namespace detail {

struct ImmutableAgreement::Kept {
    json fields;
    json digest;
    // The recipe definition last found to agree with the digest the fields
    // record (null before it is checked).
    json definition;
};

namespace {

// Whether two values would be written alike: the same members and items,
// numbers of the same kind (a whole number signed or not), floats to the
// bit.
bool same_as_written(const json& a, const json& b) {
    if (a.is_number_float() || b.is_number_float()) {
        if (!a.is_number_float() || !b.is_number_float()) return false;
        const double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.is_object()) {
        if (!b.is_object() || a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same_as_written(*i, *j)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (!b.is_array() || a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_as_written(a[i], b[i])) return false;
        }
        return true;
    }
    return !b.is_structured() && a == b;
}

// Whether the state's immutable part still agrees with its recorded digest.
bool immutable_agrees(const json& state, ImmutableAgreement* agreement) {
    const json& recorded = value_of(state, "immutable_digest");
    if (agreement != nullptr && agreement->kept && same_as_written(agreement->kept->digest, recorded)) {
        bool same = true;
        for (const char* f : ss::IMMUTABLE_FIELDS) same = same && same_as_written(value_of(agreement->kept->fields, f), value_of(state, f));
        if (same) return true;
    }
    json fields = ss::immutable_fields(state);
    if (recorded != json(digest(fields))) return false;
    if (agreement != nullptr) agreement->kept = std::make_shared<const ImmutableAgreement::Kept>(ImmutableAgreement::Kept{std::move(fields), recorded, json()});
    return true;
}

}  // namespace

void state_scope(const std::filesystem::path& data_root, const json& state, const PlanSnapshot& snapshot, base::Clock& clock,
                 ImmutableAgreement* agreement) {
    if (!state.is_object() || !text_is(state, "schema", SCHEMA) || !immutable_agrees(state, agreement)) {
        ss::fail(MSG_STATE_CHANGED);
    }
    const json& requirements = value_of(state, "requirements");
    for (const json& goal : array_or_empty(value_of(state, "goals"))) {
        const std::string key = item_key(value_of(goal, "item"));
        const auto same = std::find_if(requirements.begin(), requirements.end(), [&](const json& r) {
            return item_key(value_of(r, "item")) == key;
        });
        if (same == requirements.end() ||
            !ss::same_in(goal, *same, std::array<std::string_view, 5>{"item", "required_quantity", "quantity_unit", "batches", "per_batch"})) {
            ss::fail(MSG_CHILD_REQUIREMENT);
        }
    }
    const json& stored = value_of(state, "parent_scope");
    const json current = current_scope(value_of(state, "parent_node"), snapshot, clock);
    if (!ss::same_in(current, stored, SCOPE) || !ss::same_in(current, stored, OWNER)) ss::fail(MSG_RECONCILE);
    const json& recipe = value_of(state, "source_recipe");
    const json& definition = definition_row(data_root, recipe);
    // The agreement kept is the state's own here: its recipe record, and so
    // the digest it records, is the one the definition was last hashed against.
    const std::shared_ptr<const ImmutableAgreement::Kept> kept = agreement != nullptr ? agreement->kept : nullptr;
    if (kept && same_as_written(kept->definition, definition)) return;
    if (digest(definition) != value_text(value_of(recipe, "definition_digest"))) ss::fail(MSG_RECIPE_UPDATED);
    if (kept) agreement->kept = std::make_shared<const ImmutableAgreement::Kept>(ImmutableAgreement::Kept{kept->fields, kept->digest, definition});
}

}  // namespace detail

json begin_material_supply(const std::filesystem::path& data_root, const json& parent_node, const PlanSnapshot& snapshot, const json& parent_pending,
                           const json& ancestry, base::Clock& clock) {
    try {
        const json scope = detail::current_scope(parent_node, snapshot, clock);
        const json* scene = nullptr;
        bool processing = false;
        int details = 0;
        for (const char* key : {"native_processing", "crafting"}) {
            const json& candidate = value_of(snapshot, key);
            if (text_is(candidate, "stage", "recipe_detail") || text_is(candidate, "stage", "detail")) {
                ++details;
                scene = &candidate;
                processing = std::string_view(key) == "native_processing";
            }
        }
        if (details != 1) ss::fail(MSG_UNIQUE_DETAIL);
        if (!flag_is_true(*scene, "confirmed") || !evidence::fresh(*scene, snapshot, clock)) ss::fail(MSG_FRESH_DETAIL);

        const ss::SourceRecipe recipe = processing ? ss::processing_recipe(data_root, *scene)
                                                 : ss::crafting_recipe(data_root, parent_node, *scene, snapshot, clock);
        const json navigation =
            ss::navigation_resolution(parent_node, snapshot, parent_pending, *scene, scope, recipe.record, processing, clock);
        if (recipe.requirements.empty()) return {{"status", "not_needed"}, {"reason", MSG_NO_REQUIREMENT}, {"missing", json::array()}};
        std::set<std::string> keys;
        for (const json& requirement : recipe.requirements) {
            if (!keys.insert(item_key(value_of(requirement, "item"))).second) ss::fail(MSG_DUPLICATE_ITEM);
        }

        const json& parent_id = value_of(parent_node, "id");
        json records = json::array();
        json goals = json::array();
        for (const json& requirement : recipe.requirements) {
            json record = material_inventory(data_root, value_of(requirement, "item"), snapshot, parent_id, clock);
            if (ss::lacking(requirement, record)) goals.push_back(ss::goal_of(requirement, record));
            records.push_back(std::move(record));
        }
        if (processing) {
            const json& shortages = value_of(*scene, "material_shortages");
            if (!shortages.is_array()) ss::fail(MSG_SHORTAGE_ROWS);
            for (const json& goal : goals) {
                const json& inventory = goal.at("initial_inventory");
                const std::int64_t plain = std::max<std::int64_t>(
                    0, quantity(value_of(goal, "required_quantity")) - quantity(value_of(inventory, "available_quantity")));
                if (plain == 0) continue;  // short only because other goals hold the item
                const json requirement = {{"name", value_of(value_of(goal, "item"), "name")}, {"required", value_of(goal, "required_quantity")}};
                const auto listed = std::count_if(shortages.begin(), shortages.end(), [&](const json& row) {
                    return value_of(row, "requirement") == requirement && value_of(row, "identity_resolved") == true &&
                           value_of(row, "shortage") == json(plain) && value_of(row, "available_quantity") == value_of(inventory, "available_quantity") &&
                           value_of(row, "inventory_observed_at") == value_of(inventory, "observed_at");
                });
                if (listed != 1) ss::fail(MSG_SHORTAGE_DISAGREES);
            }
        }
        if (goals.empty()) {
            return {{"status", "not_needed"}, {"reason", MSG_COVERED}, {"missing", json::array()}, {"material_evidence", std::move(records)}};
        }

        // The recipe lineage: a nested supply inherits its parent's.
        const json& inherited = value_of(value_of(value_of(parent_node, "params"), "material_requirement"), "ancestry");
        const json given = ancestry.is_array() ? ancestry : json::array();
        if (inherited.is_array() && !given.empty() && inherited != given) ss::fail(MSG_ANCESTRY_CHANGED);
        json lineage = inherited.is_array() ? inherited : given;
        if (lineage.size() >= MAX_DEPTH) ss::fail(MSG_DEPTH);
        const std::string this_recipe = ss::recipe_key(recipe.record);
        for (const json& row : lineage) {
            if (value_of(row, "recipe_key") == this_recipe) ss::fail(MSG_RECIPE_CYCLE);
        }
        for (const json& goal : goals) {
            const json key = item_key(value_of(goal, "item"));
            const auto produces = [&key](const json& outputs) { return std::find(outputs.begin(), outputs.end(), key) != outputs.end(); };
            if (produces(recipe.outputs)) ss::fail(MSG_ITEM_CYCLE);
            for (const json& row : lineage) {
                if (produces(array_or_empty(value_of(row, "output_item_keys")))) ss::fail(MSG_ITEM_CYCLE);
            }
        }
        lineage.push_back({{"recipe_key", this_recipe}, {"output_item_keys", recipe.outputs}, {"parent_node_id", parent_id}});

        const json& created = value_of(*scene, "observed_at");
        json state = {{"schema", SCHEMA},
                      {"id", digest({{"parent_node_id", parent_id}, {"parent_scope", scope}, {"source_recipe", recipe.record}})},
                      {"phase", "return_to_field"},
                      {"created_at", created},
                      {"parent_node", parent_node},
                      {"parent_pending", parent_pending},
                      {"parent_scope", scope},
                      {"source_recipe", recipe.record},
                      {"requirements", recipe.requirements},
                      {"goals", std::move(goals)},
                      {"index", 0},
                      {"child_pending", nullptr},
                      {"child_completions", json::array()},
                      {"ancestry", std::move(lineage)},
                      {"navigation_resolution_evidence", navigation},
                      {"field_return_evidence", nullptr},
                      {"requirement_origin", REQUIREMENT_ORIGIN},
                      {"quest_objective", false},
                      {"pass_index", 0},
                      {"pass_history", json::array()},
                      {"pass_started_at", created}};
        state["immutable_digest"] = ss::immutable_digest(state);
        return {{"status", "ready"}, {"reason", ss::REASON_READY}, {"missing", json::array()}, {"state", std::move(state)}, {"game_inputs", 0}};
    } catch (const std::exception& e) {
        return ss::waiting(e.what(), nullptr);
    }
}

json advance_material_supply(const std::filesystem::path& data_root, const json& state, const PlanSnapshot& snapshot, const json& field_return_evidence,
                             const json& child_result,
                             base::Clock& clock) {
    json s = state;
    try {
        detail::state_scope(data_root, s, snapshot, clock);
        if (text_is(s, "phase", "return_to_field")) {
            if (!ss::field_proof(s, snapshot, field_return_evidence, value_of(s, "created_at"), clock)) {
                return ss::to_field(s, MSG_FIELD_RETURN, "current_owned_field_return_evidence");
            }
            s["field_return_evidence"] = field_return_evidence;
            s["phase"] = "supplying";
        }
        if (text_is(s, "phase", "supplying")) {
            if (!child_result.is_null()) {
                const json& effect = value_of(child_result, "effect_evidence");
                if (!text_is(child_result, "status", "complete") || !effect.is_array() || effect.empty()) {
                    return ss::waiting(MSG_CHILD_EFFECT, s);
                }
                const std::size_t index = value_of(s, "index").get<std::size_t>();
                const json& goal = s.at("goals").at(index);
                json inventory = material_inventory(data_root, value_of(goal, "item"), snapshot, value_of(s["parent_node"], "id"), clock);
                if (quantity(value_of(inventory, "uncommitted_quantity")) < quantity(value_of(goal, "required_quantity"), true)) {
                    return ss::waiting(MSG_CHILD_BAG, s);
                }
                const json& pending = value_of(s, "child_pending");
                if (!pending.is_null()) {
                    const json& sent = value_of(value_of(pending, "planner_receipt"), "observed_at");
                    if (sent.is_null() || !ss::later(value_of(inventory, "observed_at"), sent)) return ss::waiting(MSG_CHILD_AFTER_INPUT, s);
                }
                const json observed = value_of(inventory, "observed_at");
                s["child_completions"].push_back({{"node", ss::child_node(s, index)},
                                                  {"result", child_result},
                                                  {"pending", pending},
                                                  {"inventory_evidence", std::move(inventory)},
                                                  {"observed_at", observed}});
                s["child_pending"] = nullptr;
                s["index"] = index + 1;
                if (index + 1 == s["goals"].size()) s["phase"] = "return_to_parent";
            }
            if (text_is(s, "phase", "supplying")) return ss::child_answer(data_root, s, snapshot, ss::REASON_CHILD, clock);
        }
        if (text_is(s, "phase", "return_to_parent") || text_is(s, "phase", "resume_parent")) {
            return reconcile_material_pass(data_root, s, snapshot, field_return_evidence, clock);
        }
        ss::fail(MSG_PHASE_UNKNOWN);
    } catch (const std::exception& e) {
        return ss::waiting(e.what(), s);
    }
}

json reconcile_material_pass(const std::filesystem::path& data_root, const json& state, const PlanSnapshot& snapshot, const json& field_return_evidence,
                             base::Clock& clock) {
    json s = state;
    try {
        return ss::reconcile(data_root, s, snapshot, field_return_evidence, clock);
    } catch (const std::exception& e) {
        return ss::waiting(e.what(), s);
    }
}

}  // namespace torvek2::material_supply
