#pragma once
// Small pieces shared by the saved queues: item ids, the task fingerprint,
// strict integer reading of page values and the thousands-separated counts
// of their labels.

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

// The value of a JSON integer (never a boolean or a float) that fits in 64
// signed bits.
std::optional<std::int64_t> integer_value(const nlohmann::json& value);

// 1234567 -> "1,234,567".
std::string with_commas(std::int64_t value);

// Code points of well-formed UTF-8 (0 for anything else).
std::size_t char_count(std::string_view text);

// The text members of a record, or empty when absent or not text.
std::string text_member(const nlohmann::json& object, const char* key);

// The position in `items` of the item whose "id" is `id` (a text), or -1.
std::ptrdiff_t index_of(const nlohmann::json& items, const nlohmann::json& id);

}  // namespace mini_torvek
