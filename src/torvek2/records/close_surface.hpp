#pragma once
// `CloseSurface`: what a dispatch-time re-read of a processing or crafting
// surface found, as the material return's close guard compares it with the
// probe it prepared the click on: the surface ("facility", "hub",
// "detail"; "" when none), its panel, the close callback and control, the
// facility's back flag, the source digest it was read under, and every open
// panel. The panels stay as the game's model holds them.
//
// Threads: values; any thread.

#include <string>

#include <nlohmann/json.hpp>

namespace torvek2 {

struct CloseSurface {
    std::string surface;
    nlohmann::json panel;
    nlohmann::json callback;
    nlohmann::json control;
    nlohmann::json can_go_back;
    nlohmann::json digest;
    nlohmann::json panels;
};

}  // namespace torvek2
