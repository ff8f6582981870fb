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
nlohmann::json inventory_definitions();

// The current stock of one quest fake item (`table_domain`, `item_id`,
// `name`): {status "observed", quantity, use_target, definition,
// current_row, absence_confirmed, observation, available_quantity null,
// missing []}, or {status "unknown", quantity null, available_quantity
// null, missing [reason]}. Never raises for missing evidence.
nlohmann::json current_fake_item_stock(const nlohmann::json& item, const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());

// Whether another current goal's typed reference protects the item's stock:
// {status "clear" | "protected" | "unknown", references, acquisition_events,
// missing, quota_inferred false}. The caller's own node (`exclude_node_id`)
// does not protect it; an instant-prop gain of the item is listed as an
// acquisition and does not protect it either.
nlohmann::json fake_item_goal_protection(const nlohmann::json& item, const nlohmann::json& snapshot, const nlohmann::json& exclude_node_id,
                                         base::Clock& clock = base::system_clock());

}  // namespace torvek2::objective_inventory
