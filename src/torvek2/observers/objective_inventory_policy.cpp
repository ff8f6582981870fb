#include "torvek2/observers/objective_inventory_policy.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::objective_inventory {

using nlohmann::json;

namespace {

constexpr std::string_view INSTANT_PROP_GAIN_SUFFIX = ".GainFakeItemByInteractInstantPropQuestObjectiveData";

const json REQUIRED_RESULT_CHECKS = {
    "the actual reward NonStackableId resolved to a current owned equipment",
    "the actual rune and transcendent-state attributes of that equipment, previews excluded",
    "the native objective effect of the same occurrence, independent of the instance's existence",
    "the owned result acknowledgement and an actually empty UI and HUD before any next cycle"};
constexpr std::string_view NON_GUARANTEED_ATTEMPT_POLICY =
    "no retry budget is configured and none is invented; materials are never consumed to test a preview";
constexpr std::string_view CONTINUATION_POLICY =
    "another craft needs positive native progress of the same occurrence and current materials after the owned cleanup";
constexpr std::string_view SOURCE_OF_ACTION = "the current typed objective data decides; a static description never overrides it";
constexpr std::string_view EXISTING_DISPATCH = "inspection of the current owned spawned prop behind the HUD pointer guard";

// The constant values of an enum shape of the inventory's rune source shapes.
std::vector<std::int64_t> enum_values(const std::filesystem::path& data_root, std::string_view shape) {
    std::vector<std::int64_t> out;
    const RootDocument shapes = root_document(data_root, RUNE_SOURCE_SHAPES_FILE);
    for (const json& row : array_or_empty(value_of(*shapes.document, "classes"))) {
        if (!text_is(row, "name", shape)) continue;
        for (const auto& [name, value] : value_of(row, "enum_constants").items()) {
            if (value.is_number_integer()) out.push_back(value.get<std::int64_t>());
        }
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    const auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c) != 0; }).base();
    return first < last ? std::string(first, last) : std::string();
}

// The fake item definitions whose `key` equals `value`.
std::vector<const json*> definitions_with(const json& definitions, std::string_view key, const json& value) {
    std::vector<const json*> out;
    for (const json& row : array_or_empty(value_of(definitions, "items"))) {
        if (value_of(row, key) == value) out.push_back(&row);
    }
    return out;
}

}  // namespace

json requirement_scope(const std::filesystem::path& data_root) { return *root_document(data_root, REQUIREMENT_SCOPE_FILE).document; }

json equipment_crafting_policy(const std::filesystem::path& data_root, const json& node, const json& recipe, const json& request,
                               const json& snapshot, base::Clock& clock) {
    json out = {{"status", "waiting"},
                {"input_eligible", false},
                {"reason", MSG_HOLD_CONSTRAINTS_REQUIRED},
                {"missing", json::array()},
                {"future_attribute_guarantee", false},
                {"automatic_retry_allowed", false},
                {"max_new_attempts", 0},
                {"already_sent_receipt_must_be_reconciled", true},
                {"native_goal_effect_supplied", false},
                {"required_result_checks", REQUIRED_RESULT_CHECKS}};
    if (!request.is_object() || !flag_is_true(request, "ready") || !flag_is_true(request, "confirmed") ||
        !evidence::fresh(request, snapshot, clock) || !evidence::scope(request, node, true) || !text_is(request, "semantics", "inventory.hold")) {
        return out;
    }
    const json& item = value_of(request, "item");
    if (!text_is(item, "table_domain", "EquipmentSheet") || !is_present(item, "item_id") || !is_present(recipe, "equipment_result_id") ||
        item["item_id"] != recipe["equipment_result_id"]) {
        out["reason"] = MSG_HOLD_OUTPUT_MISMATCH;
        return out;
    }
    const json& constraints = value_of(request, "constraints");
    static const std::vector<std::pair<std::string, std::string_view>> NAMES = {{"Rarity", "Rarity"}, {"Season", "RuneSeasonType"}};
    bool shaped = constraints.is_object() && constraints.size() == NAMES.size();
    for (const auto& [name, shape] : NAMES) {
        const json& c = value_of(constraints, name);
        shaped = shaped && c.is_object() && flag_is_true(c, "interpreted") && value_of(c, "has_value").is_boolean();
    }
    if (!shaped) {
        out["reason"] = MSG_HOLD_CONSTRAINTS_UNVERIFIED;
        return out;
    }
    std::vector<std::string> valued;
    for (const auto& [name, shape] : NAMES) {
        const json& c = constraints[name];
        if (!c["has_value"].get<bool>()) continue;
        const std::vector<std::int64_t> values = enum_values(data_root, shape);
        const json& value = value_of(c, "value");
        if (!value.is_number_integer() || std::find(values.begin(), values.end(), value.get<std::int64_t>()) == values.end()) {
            out["reason"] = MSG_HOLD_ENUM_UNVERIFIED;
            out["missing"] = json::array({name});
            return out;
        }
        valued.push_back(name);
    }
    out.update(json{{"recipe_id", value_of(recipe, "id")},
                    {"equipment_item_id", item["item_id"]},
                    {"constraints", constraints},
                    {"source_refs", json::array({value_of(recipe, "source_ref")})},
                    {"source_recipe_output_identity_verified", true},
                    {"current_native_effect", value_of(request, "native_effect")},
                    {"source_generation_facts",
                     {{"carving_rune_group_id", value_of(recipe, "carving_rune_group_id")},
                      {"item_override_sheet_id", value_of(recipe, "item_override_sheet_id")},
                      {"carving_rune_probability", value_of(recipe, "carving_rune_probability")},
                      {"critical_carving_rune_probability", value_of(recipe, "critical_carving_rune_probability")}}}});
    if (!valued.empty()) {
        json missing = json::array();
        for (const std::string& name : valued) {
            const json& type = value_of(constraints[name], "optional_argument_type");
            std::string native = name;
            if (type.is_string() && !type.get<std::string>().empty()) native = type.get<std::string>();
            if (type.is_object() && value_of(type, "name").is_string()) native = type["name"].get<std::string>();
            missing.push_back("current recipe output " + name + " -> native " + native + " predicate");
        }
        out["reason"] = MSG_OUTPUT_CONSTRAINTS_UNBOUND;
        out["missing"] = std::move(missing);
        out["non_guaranteed_attempt_policy"] = NON_GUARANTEED_ATTEMPT_POLICY;
        return out;
    }
    out["status"] = "eligible";
    out["input_eligible"] = true;
    out["reason"] = MSG_EXACT_OUTPUT;
    out["max_new_attempts"] = nullptr;
    out["continuation_policy"] = CONTINUATION_POLICY;
    return out;
}

json bind_fake_acquisition(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    const world_targets::OwnedProgram owned = world_targets::owned_instant_prop(data_root, node, snapshot, clock);
    const json& program = *owned.program;
    const std::string type = value_text(value_of(value_of(program, "data"), "type"));
    if (!type.ends_with(INSTANT_PROP_GAIN_SUFFIX)) return nullptr;
    const json& normalized = *owned.operands;
    const json& output = value_of(value_of(normalized, "operands"), "output_item");
    const json& id = value_of(output, "id");
    if (!text_is(output, "table_domain", FAKE_ITEM_DOMAIN) || !id.is_number_integer()) {
        throw ValueRefusal(std::string(MSG_ACQUISITION_DOMAIN));
    }
    const RootDocument definitions = root_document(data_root, FAKE_ITEMS_FILE);
    const std::vector<const json*> found = definitions_with(*definitions.document, "raw_id", id);
    if (found.size() != 1) throw ValueRefusal(std::string(MSG_ACQUISITION_OUTPUT));
    const json& definition = *found.front();
    json references = json::array();
    const json scope_rows = requirement_scope(data_root);
    for (const json& row : array_or_empty(value_of(value_of(scope_rows, "fake"), "rows"))) {
        const json& scope = value_of(row, "scope");
        if (value_text(value_of(scope, "quest_id")) == value_text(value_of(node, "quest_id")) &&
            value_text(value_of(scope, "step_id")) == value_text(value_of(node, "step_id")) &&
            value_text(value_of(scope, "objective_index")) == value_text(value_of(node, "objective_index"))) {
            references.push_back(row);
        }
    }
    json agrees = nullptr;
    if (!references.empty()) {
        agrees = std::all_of(references.begin(), references.end(),
                             [&](const json& row) { return value_of(value_of(row, "identity"), "item_id") == id; });
    }
    const json item = {{"table_domain", FAKE_ITEM_DOMAIN}, {"item_id", id}, {"name", value_of(definition, "display_name")}};
    json output_item = item;
    output_item["symbol"] = value_of(definition, "fake_item_id");
    return {{"ready", true},
            {"output_item", std::move(output_item)},
            {"instant_prop", value_of(value_of(normalized, "operands"), "instant_prop")},
            {"source", value_of(program, "source")},
            {"source_version", value_of(program, "source_version")},
            {"observed_at", value_of(program, "observed_at")},
            {"session_id", value_of(program, "session_id")},
            {"character_id", value_of(program, "character_id")},
            {"scope", value_of(normalized, "scope")},
            {"source_ref", value_of(definition, "source_ref")},
            {"native_event_effect", value_of(program, "typed_effect")},
            {"static_descriptor_references", std::move(references)},
            {"static_descriptor_output_agrees", agrees},
            {"source_of_action", SOURCE_OF_ACTION},
            {"current_stock", current_fake_item_stock(data_root, item, snapshot, clock)},
            {"stock_is_acquisition_effect", false},
            {"existing_dispatch", EXISTING_DISPATCH},
            {"new_action_inferred", false}};
}

json resolve_fakeitem_token(const std::filesystem::path& data_root, const json& target) {
    json out = {{"resolved", false},
                {"static_only", true},
                {"gameplay_semantics_resolved", false},
                {"acquisition_method", nullptr},
                {"required_quantity", nullptr},
                {"current_stock", nullptr},
                {"missing", json::array()}};
    if (!text_is(target, "kind", "fakeitem")) {
        out["missing"] = json::array({MSG_NOT_FAKEITEM});
        return out;
    }
    const json& arguments = value_of(target, "arguments");
    std::vector<std::string> symbols;
    if (arguments.is_array() && (arguments.size() == 1 || arguments.size() == 2)) {
        for (const json& a : arguments) {
            if (a.is_string() && !trimmed(a.get<std::string>()).empty()) symbols.push_back(trimmed(a.get<std::string>()));
        }
    }
    if (symbols.empty() || symbols.size() != arguments.size()) {
        out["missing"] = json::array({MSG_SYMBOL_ARITY});
        return out;
    }
    out["quest_symbol"] = symbols.size() == 2 ? json(symbols.front()) : json();
    out["item_symbol"] = symbols.back();
    const RootDocument definitions = root_document(data_root, FAKE_ITEMS_FILE);
    const std::vector<const json*> found = definitions_with(*definitions.document, "fake_item_id", symbols.back());
    if (found.size() != 1) {
        out["missing"] = json::array({MSG_SYMBOL_NOT_UNIQUE});
        return out;
    }
    const json& definition = *found.front();
    out["resolved"] = true;
    out["preserved_token"] = target;
    out["identity"] = {{"table_domain", FAKE_ITEM_DOMAIN},
                       {"item_id", value_of(definition, "raw_id")},
                       {"name", value_of(definition, "display_name")},
                       {"symbol", symbols.back()}};
    out["source_refs"] = json::array({value_of(definition, "source_ref"), value_of(value_of(target, "identity_resolution"), "source_ref")});
    out["definition_artifact"] = FAKE_ITEMS_FILE;
    out["definition_sha256"] = definitions.source_hash;
    out["missing"] = json::array({"current_owned_typed_objective_action_and_target", "current_native_objective_effect"});
    return out;
}

json static_fake_identity_index(const std::filesystem::path& data_root) {
    const RootDocument catalog = root_document(data_root, CATALOG_FILE);
    json rows = json::array();
    std::int64_t resolved = 0;
    for (const json& quest : array_or_empty(value_of(*catalog.document, "quests"))) {
        for (const json& step : array_or_empty(value_of(quest, "steps"))) {
            std::int64_t index = 0;
            for (const json& objective : array_or_empty(value_of(step, "objectives"))) {
                for (const json& target : array_or_empty(value_of(objective, "targets"))) {
                    if (!text_is(target, "kind", "fakeitem")) continue;
                    json resolution = resolve_fakeitem_token(data_root, target);
                    if (flag_is_true(resolution, "resolved")) ++resolved;
                    rows.push_back({{"quest_id", value_of(quest, "id")},
                                    {"step_id", value_of(step, "id")},
                                    {"objective_index", index},
                                    {"objective_source_ref", value_of(objective, "source_ref")},
                                    {"resolution", std::move(resolution)}});
                }
                ++index;
            }
        }
    }
    const auto count = static_cast<std::int64_t>(rows.size());
    return {{"schema", IDENTITY_INDEX_SCHEMA},
            {"rows", std::move(rows)},
            {"count", count},
            {"resolved_count", resolved},
            {"static_only", true},
            {"source_catalog_sha256", catalog.source_hash},
            {"catalog_modified", false},
            {"game_inputs", 0},
            {"runtime_action_types_inferred", 0},
            {"quantity_goals_inferred", 0}};
}

}  // namespace torvek2::objective_inventory
