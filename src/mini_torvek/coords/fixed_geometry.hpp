#pragma once
// Measured tables as prepared records: a role's measured normalised point or
// region becomes the record the pool compiler standardises like any other.
// A point becomes a 0.002-pixel square on its rounded pixel, a region its
// rectangle; the metadata says the whole rectangle is the click interior.
// Also the profile tests that decide which measured scenes a canvas gets.

#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"

namespace mini_torvek {

class RuleSnapshot;

// `targets`: role -> measured point [x, y] or region [x1, y1, x2, y2], each
// first replaced by a matching fixed-target override of the execution rules.
// LayoutError for a value that is neither.
RoleGeometries measured_records(const RuleSnapshot& rules, const CanvasContext& context, const nlohmann::json& targets,
                                const std::set<std::string>& pointer_roles = {});

// The canvas is the PC style at 70 %.
bool measured_pc70(const CanvasContext& context);
// The client is the measured half window (1916 x 2041 within 4 px).
bool measured_half_window(const CanvasContext& context);
// A fixed-profile size that is not the half window (16:9 within 0.035, at
// least 1280 x 720).
bool measured_wide(const CanvasContext& context);

}  // namespace mini_torvek
