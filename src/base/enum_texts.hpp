#pragma once
// The written form of an enum: a table of (value, text) pairs, read in both
// directions where the value is read or written (a file, a log, a page).
//
// Threads: pure functions.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace base {

template <class E, std::size_t N>
using EnumTexts = std::array<std::pair<E, std::string_view>, N>;

// The text `value` is written as; empty for a value the table does not name.
template <class E, std::size_t N>
constexpr std::string_view text_of(const EnumTexts<E, N>& table, E value) {
    for (const auto& [e, text] : table) {
        if (e == value) return text;
    }
    return {};
}

// The value written as `text`; none for a text the table does not hold.
template <class E, std::size_t N>
constexpr std::optional<E> value_named(const EnumTexts<E, N>& table, std::string_view text) {
    for (const auto& [e, written] : table) {
        if (written == text) return e;
    }
    return std::nullopt;
}

}  // namespace base
