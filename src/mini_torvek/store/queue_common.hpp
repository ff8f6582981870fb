#pragma once
// Small pieces shared by the saved queues: item ids, the task fingerprint,
// text lengths and finding an item by its id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// A random (version 4) UUID as 32 lowercase hexadecimal digits.
std::string new_item_id();

// The payload as JSON text with sorted keys, non-ASCII kept, ", " and ": ";
// two items with equal fingerprints are the same task.
std::string task_fingerprint(const nlohmann::json& payload);

// Code points of well-formed UTF-8 (0 for anything else).
std::size_t char_count(std::string_view text);

// The position in `items` of the item whose "id" is `id` (a text), or -1.
std::ptrdiff_t index_of(const nlohmann::json& items, const nlohmann::json& id);

}  // namespace mini_torvek
