#pragma once
// Measured tables as prepared records: a role's measured normalised point or
// region becomes the record the pool compiler standardises like any other.
// A point becomes a 0.002-pixel square on its rounded pixel, a region its
// rectangle; the metadata says the whole rectangle is the click interior.

#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"

namespace mini_torvek {

// `targets`: role -> measured point [x, y] or region [x1, y1, x2, y2], each
// first replaced by a matching fixed-target override of the execution rules.
// LayoutError for a value that is neither.
RoleGeometries measured_records(const CanvasContext& context, const nlohmann::json& targets,
                                const std::set<std::string>& pointer_roles = {});

}  // namespace mini_torvek
