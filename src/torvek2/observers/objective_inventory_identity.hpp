#pragma once
// Joins over the objective inventory record of a snapshot that name one
// quest fake item: its exact current stock, and whether another current
// goal's typed reference protects that stock. Both are pure: they read the
// snapshot and the shipped definitions, never the game.
//
// A read gap never becomes zero stock: zero is reported only for an item
// absent from a fresh, complete, observed list of this process, session and
// character. Gain and use counters of objectives are events, never a stock
// target, so no quota is ever derived from them.
//
// Threads: pure functions; the definition files are cached per data root
// behind the root document cache's lock.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::objective_inventory {

inline constexpr std::string_view FAKE_ITEMS_FILE = "data/arbeit-craft/fake-items.json";
inline constexpr std::string_view EQUIPMENT_FILE = "data/arbeit-craft/equipment.json";
inline constexpr std::string_view FAKE_ITEM_DOMAIN = "QuestFakeItemSheet";

// Reasons of the stock join.
inline constexpr std::string_view MSG_STOCK_OWNER = "fresh_owned_complete_quest_fake_item_inventory";
inline constexpr std::string_view MSG_STOCK_DOMAIN = "exact_QuestFakeItemSheet_domain_and_ID";
inline constexpr std::string_view MSG_STOCK_DEFINITION = "quest_fake_item_current_source_name_ID_join";
inline constexpr std::string_view MSG_STOCK_DUPLICATE = "quest_fake_item_current_duplicate_ID";
inline constexpr std::string_view MSG_STOCK_NAME = "quest_fake_item_observed_name_changed";
inline constexpr std::string_view MSG_STOCK_QUANTITY = "quest_fake_item_current_quantity_invalid";

// Reasons of the protection join.
inline constexpr std::string_view MSG_QUEST_COLLECTION = "current_quest_collection_unavailable";
inline constexpr std::string_view MSG_PARTIAL_PROGRAM = "partial_current_typed_program_cannot_clear_fake_item_protection";
inline constexpr std::string_view MSG_REFERENCE_OWNER = "current_typed_fake_item_reference_owner_or_domain";
inline constexpr std::string_view MSG_ACQUISITION = "current_typed_fake_acquisition_output_unverified";
inline constexpr std::string_view MSG_REFERENCE_DEPTH = "typed_fake_item_reference_depth_bound";
inline constexpr std::string_view MSG_REFERENCE_COUNT = "typed_fake_item_reference_count_bound";

// How deep and how wide the search for typed references walks.
inline constexpr int REFERENCE_DEPTH_LIMIT = 12;
inline constexpr std::size_t REFERENCE_LIST_LIMIT = 1024;

// The quest fake item and equipment definitions: {fake_items, equipment,
// source_refs}; `source_refs` names both files with the SHA-256 of their
// bytes. Both files must exist and parse (else their read or parse error).
// Every join here reads its documents below the `data_root` it is given.
nlohmann::json inventory_definitions(const std::filesystem::path& data_root);

// The current stock of one quest fake item (`table_domain`, `item_id`,
// `name`): {status "observed", quantity, use_target, definition,
// current_row, absence_confirmed, observation, available_quantity null,
// missing []}, or {status "unknown", quantity null, available_quantity
// null, missing [reason]}. Never raises for missing evidence.
nlohmann::json current_fake_item_stock(const std::filesystem::path& data_root, const nlohmann::json& item, const nlohmann::json& snapshot,
                                       base::Clock& clock = base::system_clock());

// Whether another current goal's typed reference protects the item's stock:
// {status "clear" | "protected" | "unknown", references, acquisition_events,
// missing, quota_inferred false}. The caller's own node (`exclude_node_id`)
// does not protect it; an instant-prop gain of the item is listed as an
// acquisition and does not protect it either.
nlohmann::json fake_item_goal_protection(const std::filesystem::path& data_root, const nlohmann::json& item, const nlohmann::json& snapshot,
                                         const nlohmann::json& exclude_node_id, base::Clock& clock = base::system_clock());

// Reasons of the craft ingredient proof (a value error each; those ending in
// ":" are followed by the ingredient's name or the reasons behind them).
inline constexpr std::string_view MSG_CRAFT_RECIPE = "quest_fake_item_current_source_recipe_required";
inline constexpr std::string_view MSG_CRAFT_STOCK_UNKNOWN = "quest_fake_item_stock_unknown:";
inline constexpr std::string_view MSG_CRAFT_AMOUNT = "quest_fake_item_source_recipe_amount_invalid";
inline constexpr std::string_view MSG_CRAFT_LABEL = "quest_fake_item_current_recipe_label_ambiguous";
inline constexpr std::string_view MSG_CRAFT_UI_COUNT = "quest_fake_item_current_Amount_and_recipe_UI_count_changed";
inline constexpr std::string_view MSG_CRAFT_SHORTAGE = "craft_quest_fake_item_stock_shortage:";
inline constexpr std::string_view MSG_CRAFT_USE_TARGET = "craft_quest_fake_item_current_use_target_protected:";
inline constexpr std::string_view MSG_CRAFT_GOAL_UNKNOWN = "craft_quest_fake_item_goal_scope_unknown:";
inline constexpr std::string_view MSG_CRAFT_GOAL_PROTECTED = "craft_quest_fake_item_other_current_goal_reference_protected:";
inline constexpr std::string_view MSG_CRAFT_RESERVED = "craft_quest_fake_item_goal_reserved_shortage:";

inline constexpr std::string_view CRAFT_QUANTITY_SEMANTICS = "current Amount of the quest fake item, confirmed by the current recipe screen";
inline constexpr std::string_view CRAFT_PERMITTED_ACTION = "current_owned_native_craft_confirm_only";

// The proof that every quest fake item ingredient of the static crafting
// `recipe` may be consumed by `batches` crafts of the currently selected
// recipe: one proof per ingredient, in the recipe's order. The snapshot's
// crafting scene must be the confirmed, fresh detail of this recipe with
// that batch count; each ingredient needs its observed stock, its unique
// row on the recipe screen showing that stock and the required count, no
// use target, no other current goal's reference and enough stock beyond
// other goals' commitments. The first failure raises std::invalid_argument
// with its reason. A proof permits only the confirm of the selected recipe.
nlohmann::json fake_item_craft_materials(const std::filesystem::path& data_root, const nlohmann::json& recipe, const nlohmann::json& batches,
                                         const nlohmann::json& snapshot, const nlohmann::json& node_id,
                                         base::Clock& clock = base::system_clock());

}  // namespace torvek2::objective_inventory
