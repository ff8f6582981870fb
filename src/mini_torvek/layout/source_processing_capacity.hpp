#pragma once
// The exact number of queue slots a processing facility group has at a
// level, from the static table processing-facility-capacity.json of the
// resource folder. A missing or unknown value is never replaced by a
// maximum, a requirement or a count of rings seen on screen.
//
// The table is kept per (path, modification time, size), up to 8 versions,
// so a replaced file is read again on the next call and an unchanged one is
// not. Any thread may call; the cache has its own lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_CAPACITY_FORMAT = "가공 시설 슬롯 표 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_CAPACITY_ENTRY = "가공 시설 슬롯 표 항목이 올바르지 않습니다.";
inline constexpr std::string_view MSG_CAPACITY_VALUE = "가공 시설 레벨/슬롯 값이 올바르지 않습니다.";
inline constexpr std::string_view MSG_CAPACITY_EMPTY = "가공 시설 슬롯 표가 비어 있습니다.";

// The slot count, or nothing when `group` is not text, `level` is not an
// integer (a boolean is not) or not positive, or the table does not list the
// pair. No default, no extrapolation, no conversion, no clamping. A table
// that breaks its format fails with std::invalid_argument and one of the
// messages above; an unreadable file with the reader's own error.
std::optional<std::int64_t> slot_capacity(const nlohmann::json& group, const nlohmann::json& level,
                                          const std::filesystem::path& table);

}  // namespace mini_torvek
