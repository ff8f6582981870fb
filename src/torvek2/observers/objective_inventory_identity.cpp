#include "torvek2/observers/objective_inventory_identity.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/ui/root_documents.hpp"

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
bool owned_references(const json& program, const std::vector<const json*>& kept, const json& snapshot, base::Clock& clock) {
    if (!flag_is_true(program, "owner_verified") || !objective_occurrence::current_source_version(value_of(program, "source_version")) ||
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

json inventory_definitions() {
    const RootDocument fake = root_document(FAKE_ITEMS_FILE);
    const RootDocument equipment = root_document(EQUIPMENT_FILE);
    return {{"fake_items", definitions_of(*fake.document)},
            {"equipment", array_or_empty(value_of(*equipment.document, "items"))},
            {"source_refs", json::array({{{"path", FAKE_ITEMS_FILE}, {"sha256", fake.source_hash}},
                                         {{"path", EQUIPMENT_FILE}, {"sha256", equipment.source_hash}}})}};
}

json current_fake_item_stock(const json& item, const json& snapshot, base::Clock& clock) {
    const json* domain = owned_domain(snapshot, "fake_items", clock);
    if (domain == nullptr) return unknown_stock(MSG_STOCK_OWNER);
    const json& id = value_of(item, "item_id");
    if (!text_is(item, "table_domain", FAKE_ITEM_DOMAIN) || !base::is_integer(id)) return unknown_stock(MSG_STOCK_DOMAIN);
    const json definitions = inventory_definitions();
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

json fake_item_goal_protection(const json& item, const json& snapshot, const json& exclude_node_id, base::Clock& clock) {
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
        if (!owned_references(program, kept, snapshot, clock)) return unknown(MSG_REFERENCE_OWNER);
        const std::string node_id = program_node_id(program);
        if (!excluded.empty() && node_id == excluded) continue;
        if (text_is(data, "type", INSTANT_PROP_GAIN)) {
            const json expected = {{"quest_id", value_of(program, "quest_id")},
                                   {"step_id", value_of(program, "step_id")},
                                   {"objective_index", value_of(program, "objective_index")}};
            const json normalized = normalize_objective_operands(program, expected);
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

}  // namespace torvek2::objective_inventory
