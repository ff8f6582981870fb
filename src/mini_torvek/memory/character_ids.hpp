#pragma once
// The memory side's conversions between the two encodings of a character id
// (core/character_id_encoding.hpp). Refusals are MemoryValueError with the
// two Korean texts of that header.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/character_id_encoding.hpp"

namespace mini_torvek {

// Canonical decimal text of an id given as an integer or text (1 to 2^64 - 1,
// no leading zero); a boolean or any other kind is refused.
std::string decimal_id(const nlohmann::json& value);
std::string decimal_id(std::uint64_t value);
std::string wire_to_decimal(const nlohmann::json& value);
std::string decimal_to_wire(const nlohmann::json& value);
// A copy of an identity record with its id in decimal form, or nothing for
// a value that is not an object.
std::optional<nlohmann::json> quest_identity(const nlohmann::json& identity);

}  // namespace mini_torvek
