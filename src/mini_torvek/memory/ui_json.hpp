// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Member access of the parsed reads and source documents of the live UI
// readers: an absent member, or a member of the wrong kind, reads as null,
// an empty list or an empty text. Include from .cpp files only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

namespace mini_torvek {

// The member, or null.
inline const nlohmann::json& ui_member(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json none;
    const nlohmann::json* found = base::find_member(object, key);
    return found != nullptr ? *found : none;
}

// The member when it is a list, else an empty list.
inline const nlohmann::json& ui_rows(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json none = nlohmann::json::array();
    const nlohmann::json& v = ui_member(object, key);
    return v.is_array() ? v : none;
}

// The member when it is a text, else "".
inline std::string ui_text(const nlohmann::json& object, std::string_view key) { return base::text_member(object, key); }

// The member as a whole number: `fallback` when it is absent, none when it
// is there as anything else (a shape the caller then refuses by name).
inline std::optional<std::int64_t> ui_whole(const nlohmann::json& object, std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) {
    const nlohmann::json* found = base::find_member(object, key);
    if (found == nullptr) return fallback;
    return base::integer_value(*found);
}

}  // namespace mini_torvek
