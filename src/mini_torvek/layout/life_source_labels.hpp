#pragma once
// Provenance labels that the life-skill calculators write into metadata.
// Nothing compares or parses them; they only say where a formula comes from.
// The formulas of this program are authored stand-ins, so every label says
// so instead of naming a measured client asset.

#include <string_view>

namespace mini_torvek::life_labels {

// Stands where a digest of the client's UI source would go (64 hex digits).
inline constexpr std::string_view SOURCE_SHA256 = "0fac6bbd4b06fc737f008b4b7d5111f286d26a8db7ab7917bb71d6b99ff3bcd9";
inline constexpr std::string_view SOURCE_NOTE = "authored layout formula; not measured from the game client";
inline constexpr std::string_view WHEEL_SOURCE = "one raw wheel event moves the list one 30-unit step";

}  // namespace mini_torvek::life_labels
