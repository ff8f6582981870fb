#pragma once
// The canvas document the bag observation builds from the field HUD of a
// client at one UI percentage, as the bag recovery tests plan on it.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "torvek2/liveio/current_context.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::bag_kit {

inline nlohmann::json bag_canvas(int width = 1920, int height = 1080, int percent = 70) {
    const paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const nlohmann::json geometry = prepare_hud_geometry(width, height, percent);
    const nlohmann::json& safe = geometry["safe_rect"];
    const nlohmann::json& profile = geometry["profile"];
    return {{"source", HUD_CONTEXT_SOURCE},
            {"source_bound", true},
            {"viewport", {{"width", width}, {"height", height}}},
            {"safe_rect", {safe[0], safe[1], safe[2].get<double>() - safe[0].get<double>(), safe[3].get<double>() - safe[1].get<double>()}},
            {"style", "pc"},
            {"pc_percent", percent},
            {"orientation", width > height ? "landscape" : "portrait"},
            {"apply_style_scale", true},
            {"profile",
             {{"reference_width", profile["reference_width"]},
              {"reference_height", profile["reference_height"]},
              {"minimum_width", profile["minimum_width"]},
              {"provenance", "fixture HUD fit"},
              {"confirmed", true}}}};
}

}  // namespace torvek2::bag_kit
