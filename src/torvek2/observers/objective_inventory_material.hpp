#pragma once
// A quest fake item as the ingredient of a source crafting recipe: how much
// of its current stock the material supply may count toward that recipe.
// The stock counts only in that exact ingredient context (the recipe its
// binding names, and the ingredient row of that recipe with the item's id
// and name); it is separate from objective gain and use counters and from
// the ordinary consumable bags. Nothing here reads the game, sends input or
// changes a quantity: the answer comes from the snapshot and the data files.
//
// Threads: pure functions over cached data files.

#include <filesystem>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::objective_inventory {

// Value errors of the material join (those ending in ":" are followed by the
// reasons or status behind them).
inline constexpr std::string_view MSG_MATERIAL_IDENTITY = "fake_material_exact_QuestFakeItemSheet_identity_required";
inline constexpr std::string_view MSG_MATERIAL_RECIPE = "fake_material_current_source_recipe_binding_required";
inline constexpr std::string_view MSG_MATERIAL_INGREDIENT = "fake_material_exact_source_recipe_ingredient_required";
inline constexpr std::string_view MSG_MATERIAL_STOCK_UNKNOWN = "fake_material_current_QuestFakeItemSheet_stock_unknown:";
inline constexpr std::string_view MSG_MATERIAL_USE_TARGET = "fake_material_current_use_target_protected";
inline constexpr std::string_view MSG_MATERIAL_OTHER_GOAL = "fake_material_other_current_goal_";
inline constexpr std::string_view MSG_MATERIAL_COMMITMENT = "fake_material_goal_commitment_quantity_invalid";

inline constexpr std::string_view MATERIAL_INVENTORY_SCOPE = "current_QuestFakeItemInfo.Amount_for_exact_native_craft_ingredient";

// (recipe, ingredient row) of the material item {table_domain
// "QuestFakeItemSheet", item_id, name, source_material_binding {recipe_id,
// source_ref}}: the one static recipe of that id and source, and its one
// quest fake item ingredient of the item's id and name. std::invalid_argument
// MSG_MATERIAL_IDENTITY, MSG_MATERIAL_RECIPE or MSG_MATERIAL_INGREDIENT.
// The recipes are the ones below `data_root`.
std::pair<nlohmann::json, nlohmann::json> source_fake_material(const std::filesystem::path& data_root, const nlohmann::json& item);

// The material availability of the item for the material node
// `parent_node_id`: its observed current stock, free of a use target and of
// other current goals' references, with `uncommitted_quantity` the stock
// less what other current goals commit (never below 0). The recipe's
// required amount is not compared here. std::invalid_argument with the
// reasons above (and those of source_fake_material and of the commitment
// join). Its documents are the ones below `data_root`.
nlohmann::json fake_material_inventory(const std::filesystem::path& data_root, const nlohmann::json& item, const nlohmann::json& snapshot,
                                       const nlohmann::json& parent_node_id, base::Clock& clock = base::system_clock());

}  // namespace torvek2::objective_inventory
