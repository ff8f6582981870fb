#include "torvek2/observers/objective_inventory_material.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::objective_inventory {

using nlohmann::json;

namespace {

constexpr std::string_view IDENTITY_BINDING =
    "exact QuestFakeItemSheet id and current source name of the recipe ingredient; native QuestFakeItemInfo.Amount";
constexpr std::string_view PERMITTED_ACTION =
    "stock check of the source recipe material only; the craft confirm needs the current recipe screen checked again";

[[noreturn]] void refuse(std::string_view reason, const std::string& detail = {}) {
    throw ValueRefusal(std::string(reason) + detail);
}

}  // namespace

std::pair<json, json> source_fake_material(const std::filesystem::path& data_root, const json& item) {
    if (!text_is(item, "table_domain", FAKE_ITEM_DOMAIN) || !value_of(item, "item_id").is_number_integer()) refuse(MSG_MATERIAL_IDENTITY);
    const json& binding = value_of(item, "source_material_binding");
    const json& recipe_id = value_of(binding, "recipe_id");
    const RootDocument recipes = root_document(data_root, craft::RECIPES_FILE);
    std::vector<const json*> found;
    for (const json& recipe : array_or_empty(value_of(*recipes.document, "recipes"))) {
        if (!recipe_id.is_null() && value_of(recipe, "id") == recipe_id) found.push_back(&recipe);
    }
    if (found.size() != 1 || !is_present(binding, "source_ref") || value_of(*found.front(), "source_ref") != binding["source_ref"]) {
        refuse(MSG_MATERIAL_RECIPE);
    }
    const json& recipe = *found.front();
    std::vector<const json*> rows;
    for (const json& row : array_or_empty(value_of(recipe, "fake_item_ingredients"))) {
        if (value_of(row, "raw_id") == item["item_id"] && is_present(item, "name") && value_of(row, "display_name") == item["name"]) {
            rows.push_back(&row);
        }
    }
    if (rows.size() != 1) refuse(MSG_MATERIAL_INGREDIENT);
    return {recipe, *rows.front()};
}

json fake_material_inventory(const std::filesystem::path& data_root, const json& item, const json& snapshot, const json& parent_node_id,
                             base::Clock& clock) {
    const auto [recipe, ingredient] = source_fake_material(data_root, item);
    (void)recipe;
    const json stock = current_fake_item_stock(data_root, item, snapshot, clock);
    if (!text_is(stock, "status", "observed")) {
        std::string reasons;
        for (const json& r : array_or_empty(value_of(stock, "missing"))) reasons += (reasons.empty() ? "" : ",") + value_text(r);
        refuse(MSG_MATERIAL_STOCK_UNKNOWN, reasons);
    }
    // Only an explicit false frees the stock: an unknown use-target entry protects it.
    if (value_of(stock, "use_target") != false) refuse(MSG_MATERIAL_USE_TARGET);
    const json protection = fake_item_goal_protection(data_root, item, snapshot, parent_node_id, clock);
    if (!text_is(protection, "status", "clear")) refuse(MSG_MATERIAL_OTHER_GOAL, value_text(value_of(protection, "status")));
    const json commitment = goal_commitment_for_item(snapshot, item, parent_node_id, clock);
    const json& committed = value_of(commitment, "required_quantity");
    if (!committed.is_number_integer() || committed.get<std::int64_t>() < 0) refuse(MSG_MATERIAL_COMMITMENT);
    const json& quantity = value_of(stock, "quantity");
    const std::int64_t uncommitted = std::max<std::int64_t>(0, quantity.get<std::int64_t>() - committed.get<std::int64_t>());
    json out = {{"status", "available"},
                {"item", item},
                {"quantity", quantity},
                {"available_quantity", quantity},
                {"uncommitted_quantity", uncommitted},
                {"goal_commitment", commitment},
                {"current_reference_protection", protection},
                {"stock_evidence", stock},
                {"source_material_binding", value_of(item, "source_material_binding")},
                {"source_material", ingredient},
                {"inventory_scope", MATERIAL_INVENTORY_SCOPE},
                {"identity_binding", IDENTITY_BINDING},
                {"complete_inventory", true},
                {"inventory_quantity_modified", false},
                {"permitted_action", PERMITTED_ACTION}};
    for (const auto& [key, value] : value_of(stock, "observation").items()) out[key] = value;
    return out;
}

}  // namespace torvek2::objective_inventory
