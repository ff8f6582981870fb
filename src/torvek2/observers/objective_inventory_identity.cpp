#include "torvek2/observers/objective_inventory_identity.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::objective_inventory {

using nlohmann::json;

namespace {

constexpr std::string_view FAKE_ITEM_ID_TYPE = "Shared.Symbols.QuestFakeItemSheetId";
constexpr std::string_view INSTANT_PROP_GAIN = "MM.QDBL.CodeGenerated.GainFakeItemByInteractInstantPropQuestObjectiveData";
constexpr std::string_view PROGRAM_SCOPE[] = {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index", "process_started_at"};

json definitions_of(const json& doc) {
    const json& items = value_of(doc, "items");
    return items.is_null() ? array_or_empty(value_of(doc, "rows")) : array_or_empty(items);
}

json unknown_stock(std::string_view reason) {
    return {{"status", "unknown"}, {"quantity", nullptr}, {"available_quantity", nullptr}, {"missing", json::array({reason})}};
}

// A failed search for typed references; the whole protection is unknown.
struct ReferenceBound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every map inside `value` declared as a quest fake item id, depth first;
// the search goes on inside a match too.
void collect_references(const json& value, int depth, std::vector<const json*>& out) {
    if (!value.is_structured()) return;
    if (depth > REFERENCE_DEPTH_LIMIT) throw ReferenceBound(std::string(MSG_REFERENCE_DEPTH));
    if (value.is_array()) {
        if (value.size() > REFERENCE_LIST_LIMIT) throw ReferenceBound(std::string(MSG_REFERENCE_COUNT));
        for (const json& v : value) collect_references(v, depth + 1, out);
        return;
    }
    if (text_is(value, "declared_type", FAKE_ITEM_ID_TYPE)) out.push_back(&value);
    for (const auto& [key, v] : value.items()) collect_references(v, depth + 1, out);
}

std::string program_node_id(const json& program) {
    if (const auto id = text_field(program, "node_id")) return *id;
    return "q" + value_text(value_of(program, "quest_id")) + ".s" + value_text(value_of(program, "step_id")) + ".o" +
           value_text(value_of(program, "objective_index"));
}

bool same_id(const json& a, const json& b) {
    const auto x = base::integer_value(a);
    const auto y = base::integer_value(b);
    return x && y && *x == *y;
}

// Whether the program is the current occurrence of its own objective, built
// from the loaded source schema, and every kept reference is a verified
// quest fake item id.
bool owned_references(const std::filesystem::path& data_root, const json& program, const std::vector<const json*>& kept, const json& snapshot,
                      base::Clock& clock) {
    if (!flag_is_true(program, "owner_verified") || !objective_occurrence::current_source_version(data_root, value_of(program, "source_version")) ||
        !objective_occurrence::current_objective_occurrence(program, snapshot, program, nullptr, clock)) {
        return false;
    }
    for (const json* ref : kept) {
        if (!flag_is_true(*ref, "interpreted") || !flag_is_true(*ref, "domain_mapping_verified") || !text_is(*ref, "table_domain", FAKE_ITEM_DOMAIN)) {
            return false;
        }
    }
    return true;
}

}  // namespace

json inventory_definitions(const std::filesystem::path& data_root) {
    const RootDocument fake = root_document(data_root, FAKE_ITEMS_FILE);
    const RootDocument equipment = root_document(data_root, EQUIPMENT_FILE);
    return {{"fake_items", definitions_of(*fake.document)},
            {"equipment", array_or_empty(value_of(*equipment.document, "items"))},
            {"source_refs", json::array({{{"path", FAKE_ITEMS_FILE}, {"sha256", fake.source_hash}},
                                         {{"path", EQUIPMENT_FILE}, {"sha256", equipment.source_hash}}})}};
}

json current_fake_item_stock(const std::filesystem::path& data_root, const json& item, const json& snapshot, base::Clock& clock) {
    const json* domain = owned_domain(data_root, snapshot, "fake_items", clock);
    if (domain == nullptr) return unknown_stock(MSG_STOCK_OWNER);
    const json& id = value_of(item, "item_id");
    if (!text_is(item, "table_domain", FAKE_ITEM_DOMAIN) || !base::is_integer(id)) return unknown_stock(MSG_STOCK_DOMAIN);
    const json definitions = inventory_definitions(data_root);
    const json* definition = nullptr;
    int defined = 0;
    for (const json& d : array_or_empty(value_of(definitions, "fake_items"))) {
        if (!same_id(value_of(d, "raw_id"), id)) continue;
        definition = &d;
        ++defined;
    }
    if (defined != 1 || value_of(*definition, "display_name") != value_of(item, "name")) return unknown_stock(MSG_STOCK_DEFINITION);
    const json* row = nullptr;
    int rows = 0;
    for (const json& r : array_or_empty(value_of(*domain, "rows"))) {
        if (!text_is(r, "table_domain", FAKE_ITEM_DOMAIN) || !same_id(value_of(r, "item_id"), id)) continue;
        row = &r;
        ++rows;
    }
    if (rows > 1) return unknown_stock(MSG_STOCK_DUPLICATE);
    if (row != nullptr && value_of(*row, "name") != value_of(item, "name")) return unknown_stock(MSG_STOCK_NAME);
    const json quantity = row != nullptr ? value_of(*row, "quantity") : json(0);
    if (!base::is_nonnegative_integer(quantity)) return unknown_stock(MSG_STOCK_QUANTITY);
    json use_target = nullptr;
    if (row != nullptr) {
        use_target = value_of(*row, "use_target");
    } else if (const json& targets = value_of(*domain, "use_targets"); targets.is_object()) {
        const json& entry = value_of(targets, value_text(id));
        use_target = entry.is_boolean() ? entry.get<bool>() : false;
    }
    return {{"status", "observed"},
            {"quantity", quantity},
            {"available_quantity", nullptr},
            {"use_target", std::move(use_target)},
            {"definition", *definition},
            {"current_row", row != nullptr ? *row : json(nullptr)},
            {"absence_confirmed", row == nullptr},
            {"observation", observation_of(value_of(snapshot, "objective_inventory"))},
            {"missing", json::array()}};
}

json fake_item_goal_protection(const std::filesystem::path& data_root, const json& item, const json& snapshot, const json& exclude_node_id,
                               base::Clock& clock) {
    json out = {{"status", "clear"}, {"references", json::array()}, {"acquisition_events", json::array()}, {"missing", json::array()},
                {"quota_inferred", false}};
    const auto unknown = [&](std::string_view reason) {
        out["status"] = "unknown";
        out["missing"] = json::array({reason});
        return out;
    };
    const json& read = value_of(snapshot, "quest_state_read");
    if (is_present(snapshot, "quest_state_read") && !flag_is_true(read, "ok")) return unknown(MSG_QUEST_COLLECTION);
    const json& current = is_present(snapshot, "current_quest") ? value_of(snapshot, "current_quest") : value_of(read, "current_quest");
    const json& id = value_of(item, "item_id");
    const std::string excluded = exclude_node_id.is_null() ? std::string() : value_text(exclude_node_id);
    for (const json& program : array_or_empty(value_of(snapshot, "objective_programs"))) {
        const json& data = value_of(program, "data");
        std::vector<const json*> references;
        try {
            collect_references(value_of(data, "values"), 0, references);
        } catch (const ReferenceBound& e) {
            return unknown(e.what());
        }
        if (is_present(current, "quest_id") && value_text(value_of(program, "quest_id")) == value_text(value_of(current, "quest_id")) &&
            !array_or_empty(value_of(data, "missing")).empty()) {
            return unknown(MSG_PARTIAL_PROGRAM);
        }
        std::vector<const json*> kept;
        for (const json* ref : references) {
            if (same_id(value_of(*ref, "value"), id)) kept.push_back(ref);
        }
        if (kept.empty()) continue;
        if (!owned_references(data_root, program, kept, snapshot, clock)) return unknown(MSG_REFERENCE_OWNER);
        const std::string node_id = program_node_id(program);
        if (!excluded.empty() && node_id == excluded) continue;
        if (text_is(data, "type", INSTANT_PROP_GAIN)) {
            const json expected = {{"quest_id", value_of(program, "quest_id")},
                                   {"step_id", value_of(program, "step_id")},
                                   {"objective_index", value_of(program, "objective_index")}};
            const std::shared_ptr<const json> shared = shared_objective_operands(data_root, program, expected);
            const json& normalized = *shared;
            const json& output = value_of(value_of(normalized, "operands"), "output_item");
            if (!flag_is_true(normalized, "ready") || !text_is(output, "table_domain", FAKE_ITEM_DOMAIN) || !same_id(value_of(output, "id"), id)) {
                return unknown(MSG_ACQUISITION);
            }
            out["acquisition_events"].push_back({{"node_id", node_id},
                                                 {"scope", value_of(normalized, "scope")},
                                                 {"output_item", output},
                                                 {"native_effect", value_of(program, "typed_effect")},
                                                 {"quota_inferred", false},
                                                 {"stock_retention_required", false}});
            continue;
        }
        json scope = json::object();
        for (const std::string_view key : PROGRAM_SCOPE) scope[std::string(key)] = value_of(program, key);
        json typed = json::array();
        for (const json* ref : kept) typed.push_back(*ref);
        out["references"].push_back({{"node_id", node_id},
                                     {"data_type", value_of(data, "type")},
                                     {"objective_scope", std::move(scope)},
                                     {"source", value_of(program, "source")},
                                     {"observed_at", value_of(program, "observed_at")},
                                     {"typed_references", std::move(typed)},
                                     {"protection_policy", "keep the current stock for the other current goal; no event count becomes a quota"}});
    }
    if (!out["references"].empty()) out["status"] = "protected";
    return out;
}

namespace {

[[noreturn]] void craft_refusal(std::string_view reason, const std::string& detail = {}) {
    throw ValueRefusal(std::string(reason) + detail);
}

std::string joined_reasons(const json& reasons) {
    std::string out;
    for (const json& r : array_or_empty(reasons)) out += (out.empty() ? "" : ",") + value_text(r);
    return out;
}

// A finite number equal to the whole number `expected`.
bool shows_count(const json& value, std::int64_t expected) {
    return base::is_finite_number(value) && value.get<double>() == static_cast<double>(expected);
}

}  // namespace

json fake_item_craft_materials(const std::filesystem::path& data_root, const json& recipe, const json& batches, const json& snapshot,
                               const json& node_id, base::Clock& clock) {
    const json& scene = value_of(snapshot, "crafting");
    const auto count = base::integer_value(batches);
    const json& refs = value_of(scene, "source_refs");
    const bool source_listed = refs.is_array() && std::find(refs.begin(), refs.end(), value_of(recipe, "source_ref")) != refs.end();
    if (!count || *count <= 0 || !flag_is_true(scene, "confirmed") || !evidence::fresh(scene, snapshot, clock) ||
        !text_is(scene, "stage", "detail") || !is_present(recipe, "id") || value_of(scene, "selected_recipe_id") != recipe["id"] ||
        !text_is(scene, "current_binding_kind", "typed current native recipe") || !source_listed ||
        value_of(value_of(scene, "quantity"), "value") != batches) {
        craft_refusal(MSG_CRAFT_RECIPE);
    }
    const json& ingredients = array_or_empty(value_of(recipe, "fake_item_ingredients"));
    const json& materials = array_or_empty(value_of(scene, "materials"));
    json proofs = json::array();
    for (const json& ingredient : ingredients) {
        const std::string name = text_field(ingredient, "display_name").value_or("");
        const json item = {{"table_domain", FAKE_ITEM_DOMAIN}, {"item_id", value_of(ingredient, "raw_id")}, {"name", name}};
        const json stock = current_fake_item_stock(data_root, item, snapshot, clock);
        if (!text_is(stock, "status", "observed")) craft_refusal(MSG_CRAFT_STOCK_UNKNOWN, joined_reasons(value_of(stock, "missing")));

        const auto amount = base::integer_value(value_of(ingredient, "amount"));
        if (!amount || *amount <= 0) craft_refusal(MSG_CRAFT_AMOUNT);
        const std::int64_t required = *amount * *count;

        const json* row = nullptr;
        int shown = 0, fake_named = 0, consumable_named = 0;
        for (const json& m : materials) {
            if (value_of(value_of(m, "item"), "displayName") == name) {
                row = &m;
                ++shown;
            }
        }
        for (const json& c : array_or_empty(value_of(recipe, "consumable_ingredients"))) consumable_named += text_is(c, "name", name) ? 1 : 0;
        for (const json& f : ingredients) fake_named += text_is(f, "display_name", name) ? 1 : 0;
        if (shown != 1 || consumable_named != 0 || fake_named != 1) craft_refusal(MSG_CRAFT_LABEL);

        const std::int64_t quantity = stock["quantity"].get<std::int64_t>();
        if (!shows_count(value_of(*row, "inventoryCount"), quantity) || !shows_count(value_of(*row, "requiredCount"), required)) {
            craft_refusal(MSG_CRAFT_UI_COUNT);
        }
        if (quantity < required) craft_refusal(MSG_CRAFT_SHORTAGE, name);
        // Only a current row may stand for the item, and only an explicit false frees it.
        const json& current_row = value_of(stock, "current_row");
        if (!current_row.is_object() || value_of(current_row, "use_target") != false) craft_refusal(MSG_CRAFT_USE_TARGET, name);

        const json protection = fake_item_goal_protection(data_root, item, snapshot, node_id, clock);
        if (text_is(protection, "status", "unknown")) craft_refusal(MSG_CRAFT_GOAL_UNKNOWN, joined_reasons(value_of(protection, "missing")));
        if (!text_is(protection, "status", "clear")) craft_refusal(MSG_CRAFT_GOAL_PROTECTED, name);

        const json commitment = goal_commitment_for_item(snapshot, item, node_id, clock);
        const std::int64_t committed = value_of(commitment, "required_quantity").get<std::int64_t>();
        const std::int64_t uncommitted = std::max<std::int64_t>(0, quantity - committed);
        if (uncommitted < required) craft_refusal(MSG_CRAFT_RESERVED, name);

        json proof = {{"status", "available"},
                      {"item", item},
                      {"quantity", quantity},
                      {"available_quantity", quantity},
                      {"required_quantity", required},
                      {"uncommitted_quantity", uncommitted},
                      {"goal_commitment", commitment},
                      {"stock_evidence", stock},
                      {"current_material_row", *row},
                      {"batches", *count},
                      {"current_reference_protection", protection},
                      {"quantity_semantics", CRAFT_QUANTITY_SEMANTICS},
                      {"permitted_action", CRAFT_PERMITTED_ACTION},
                      {"inventory_quantity_modified", false}};
        for (const auto& [key, value] : value_of(stock, "observation").items()) proof[key] = value;
        proofs.push_back(std::move(proof));
    }
    return proofs;
}

}  // namespace torvek2::objective_inventory
