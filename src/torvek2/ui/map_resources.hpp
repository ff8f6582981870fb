#pragma once
// The quest engine's map reader rules: the three rule documents its map
// memory session reads the game with (map, character and map-key layouts)
// and the rule of the current shared MMML layout, all members of the engine's
// data file data/arbeit-movement-map.json as the file is at each call (read
// each time, parsed again only when its bytes changed).
//
// Threads: any (reads one file).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view MOVEMENT_MAP_FILE = "data/arbeit-movement-map.json";
inline constexpr std::string_view MSG_UNKNOWN_MAP_RULE = "unknown_map_reader_rule";
inline constexpr std::string_view MSG_CURRENT_LAYOUT_RULE_MISSING = "current_map_layout_rule_missing";

// The movement definition below `data_root` as the file is now, shared
// rather than copied; a missing or unreadable file fails the call naming it.
std::shared_ptr<const nlohmann::json> movement_document(const std::filesystem::path& data_root);

// `reader_rules` member `name` of the file below `data_root`:
// "map-memory-layout", "character-memory-layout" or "map-key-layout";
// std::invalid_argument MSG_UNKNOWN_MAP_RULE for any other name.
nlohmann::json load_rule(const std::filesystem::path& data_root, std::string_view name);

// The rules a map session opens with, from the file below `data_root`: each
// call of the source it returns reads the file once, at its first rule, and
// hands out that reading's rules themselves (the kept, parsed file stays
// shared, never copied). A source's names are load_rule's, with or without
// ".json".
std::function<std::shared_ptr<const nlohmann::json>(const std::string& file_name)> reader_rules(std::filesystem::path data_root);

// The `current_map_layout` member of the file below `data_root`;
// std::invalid_argument MSG_CURRENT_LAYOUT_RULE_MISSING when it is absent
// or empty.
nlohmann::json load_current_layout_rule(const std::filesystem::path& data_root);

}  // namespace torvek2
