#pragma once
// The attributes of one identified equipment instance: the rarity and season
// of the rune carved into it, from the client's loaded rune row, the rarity
// replaced when the instance's transcendent state says so; an uncarved
// instance takes the attributes its rule gives. The client's getters are
// trusted only while their pinned code bytes are in place and the hot-patch
// table holds no patch for them. No row is ever loaded here: a row the
// client has not loaded leaves the attributes unknown.
//
// Every read goes through the inventory session's guarded reads, so the
// session's final stability check covers it.
//
// Threads: the session's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_readonly.hpp"

namespace torvek2 {

class CurrentObjectiveInventorySession;

namespace objective_inventory_equipment {

// The loaded rune-semantic-rules.json below `data_root`; the readers below
// take the session's root.
const nlohmann::json& rune_rules(const std::filesystem::path& data_root);
// The runtime fields of a closed generic class, checked against the open
// shape `name`, by field name.
std::map<std::string, mini_torvek::FieldLayout> generic_fields(CurrentObjectiveInventorySession& session, std::uint64_t klass,
                                                               std::string_view name);
// The loaded rune row record of `rune_id`, or a raised refusal.
nlohmann::json current_rune_row(CurrentObjectiveInventorySession& session, std::int32_t rune_id);
// The carved attribute fields, or a raised refusal.
nlohmann::json nonzero_equipment_attributes(CurrentObjectiveInventorySession& session, std::int32_t rune_id, std::uint64_t equipment);
// The attribute fields of one equipment instance; only a failure to load
// semantic-rules.json escapes.
nlohmann::json equipment_attributes(CurrentObjectiveInventorySession& session, std::int32_t rune_id, std::uint64_t equipment);

}  // namespace objective_inventory_equipment
}  // namespace torvek2
