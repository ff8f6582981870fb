#pragma once
// The two encodings of a character id: unsigned 64-bit decimal text on the
// memory side ("uint64_decimal") and 16 lower-case hexadecimal digits of the
// id's 8 little-endian bytes on the packet side ("little_endian_hex"). The
// memory reads and the chat identity both convert between them; each area
// raises its own error kind with the texts below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_CHARACTER_ID_FORMAT = "캐릭터 ID 형식 오류";
inline constexpr std::string_view MSG_WIRE_ID_FORMAT = "본인 패킷 ID 형식 오류";

// The id of a decimal id given as an integer or as canonical text (1 to
// 2^64 - 1, no leading zero, no sign); nothing for any other value.
std::optional<std::uint64_t> decimal_id_value(const nlohmann::json& value);
// The id of a wire id (exactly 16 lower-case hexadecimal digits, which may
// spell 0); nothing for any other value.
std::optional<std::uint64_t> wire_id_value(const nlohmann::json& value);
// The wire text of an id.
std::string wire_id_text(std::uint64_t id);

}  // namespace mini_torvek
