#pragma once
// Crafting reads built as values, for the tests of the pure crafting scene
// and the suppliers over it.

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace mini_torvek::testing {

// A layout candidate at `rect_ui`, measured natively unless `proof` is false.
inline nlohmann::json cand(int index, const std::string& tag, const std::string& name, std::array<double, 4> rect_ui, bool proof = true,
                           bool disabled = false) {
    nlohmann::json c = {{"index", index}, {"tag", tag}, {"name", name}, {"rect_ui", rect_ui}, {"control_pointer", 0x1000 + index}};
    c["runtime_attributes"] = disabled ? nlohmann::json{{"disabled", true}} : nlohmann::json::object();
    if (proof) c["native_geometry_proof"] = {{"confirmed", true}};
    return c;
}

}  // namespace mini_torvek::testing
