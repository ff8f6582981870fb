// Private header: source files include it, no header does (its readers work on whole JSON values).
#pragma once
// Small readers of parsed JSON values that every decoder of the program
// shares, so that "an integer", "a text member" or "only these members" mean
// the same thing everywhere. They never throw: a value of the wrong kind
// answers "absent". Templates over the value type, so they serve both
// nlohmann::json and nlohmann::ordered_json.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// True when every float anywhere inside `v` is finite (JSON cannot hold NaN
// or infinity, but a value built in memory can).
template <typename Json>
bool all_numbers_finite(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.template get<double>());
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (!all_numbers_finite(item)) return false;
        }
    }
    return true;
}

// An integer JSON number, signed or unsigned; never a float or a boolean.
template <typename Json>
bool is_integer(const Json& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}

// The value of an integer that fits a signed 64-bit integer.
template <typename Json>
std::optional<std::int64_t> integer_value(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<std::int64_t>();
    return std::nullopt;
}

// An integer of at least zero.
template <typename Json>
bool is_nonnegative_integer(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.template get<std::int64_t>() >= 0);
}

// Any finite number (integer or float); never a boolean.
template <typename Json>
bool is_finite_number(const Json& v) {
    return v.is_number() && std::isfinite(v.template get<double>());
}

// The member `key` of an object, or null when `object` is not an object or
// has no such member.
template <typename Json>
const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The text of member `key`, or "" when absent or not a text.
template <typename Json>
std::string text_member(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    return v && v->is_string() ? v->template get<std::string>() : std::string();
}

// True when every member name of `object` is one of `allowed` (a list or
// an array of names; an object with fewer members passes). False for anything that is not an object.
template <typename Json, typename Names>
bool only_members(const Json& object, const Names& allowed) {
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        if (std::find(std::begin(allowed), std::end(allowed), std::string_view(item.key())) == std::end(allowed)) {
            return false;
        }
    }
    return true;
}
template <typename Json>
bool only_members(const Json& object, std::initializer_list<std::string_view> allowed) {
    return only_members<Json, std::initializer_list<std::string_view>>(object, allowed);
}

}  // namespace base
