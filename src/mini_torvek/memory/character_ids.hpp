#pragma once
// The two encodings of a character id: unsigned 64-bit decimal text on the
// memory side ("uint64_decimal") and 16 lower-case hexadecimal digits of the
// id's 8 little-endian bytes on the packet side ("little_endian_hex").
// Refusals are MemoryValueError with the two Korean texts below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr const char* MSG_CHARACTER_ID_FORMAT = "캐릭터 ID 형식 오류";
inline constexpr const char* MSG_WIRE_ID_FORMAT = "본인 패킷 ID 형식 오류";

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
