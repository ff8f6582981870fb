#pragma once
// Where a click may land: the click regions of the measured controls, the
// keep-out regions of the game's long-session quit popup, and a
// centre-weighted random point inside the part of a control that is safe to
// click. The interaction geometry is read afresh at every use from the rules
// snapshot the caller holds ("coordinates.interaction.*"). Refusals are
// MiniErrors raised before any input.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/random.hpp"
#include "mini_torvek/coords/calculated_target.hpp"

namespace mini_torvek {
class RuleSnapshot;
}

namespace mini_torvek::interaction_regions {

using Regions = std::vector<NormalizedRegion>;
using OptionalSize = std::optional<ClientPixelSize>;
// Given (even when empty), these replace the quit keep-out regions.
using Blockers = std::optional<Regions>;

// Four values with 0 <= x1 < x2 <= 1 and 0 <= y1 < y2 <= 1.
// The same for a rules value (a JSON list).
NormalizedRegion validate_region_value(const nlohmann::json& region);
NormalizedRegion validate_region(std::span<const double> region);
Point region_center(const NormalizedRegion& region);

// Triangular on each axis with its peak at the centre.
Point center_weighted_point(const NormalizedRegion& region, base::RandomSource* random = nullptr);

// The half window's quit envelope, else the 16:9 keep-out regions.
Regions keep_out_regions(const RuleSnapshot& rules, const OptionalSize& image_size = std::nullopt);
// Inside a blocker (edges included).
bool click_is_forbidden(const RuleSnapshot& rules, Point point, const OptionalSize& image_size = std::nullopt,
                        const Blockers& blocked_regions = std::nullopt);
// The pieces of `region` outside every blocker widened by the clearance.
Regions safe_click_regions(const RuleSnapshot& rules, const NormalizedRegion& region, const OptionalSize& image_size = std::nullopt,
                           const Blockers& blocked_regions = std::nullopt);
// A point (2 values) checked, or a region (4 values) scattered inside its
// largest safe piece. Given the client's size, a scattered point is a whole
// pixel of that client whose pixel lies inside the piece (a MiniError when
// the piece holds none).
Point safe_click_point(const RuleSnapshot& rules, std::span<const double> target, base::RandomSource* random = nullptr,
                       const OptionalSize& image_size = std::nullopt, const Blockers& blocked_regions = std::nullopt);
// The same for a rules value (a JSON list of 2 or 4 numbers).
Point safe_click_point_value(const RuleSnapshot& rules, const nlohmann::json& target, base::RandomSource* random = nullptr,
                             const OptionalSize& image_size = std::nullopt,
                             const Blockers& blocked_regions = std::nullopt);

// "gather.life", "gather.group." + group, "gather.item." + any (around `point`).
NormalizedRegion gather_control_region(const RuleSnapshot& rules, std::string_view control_id, std::optional<Point> point = std::nullopt);
// A listed processing control, else the recipe box around `point`.
NormalizedRegion processing_control_region(const RuleSnapshot& rules, std::string_view control_id, std::optional<Point> point = std::nullopt);
// The link box around `point`, sized at the 3840 x 2160 reference whatever the image.
NormalizedRegion gather_link_region(const RuleSnapshot& rules, Point point, const OptionalSize& image_size = std::nullopt);

// The interaction geometry values, read from the rules in force at each call.
Regions click_keep_out_regions(const RuleSnapshot& rules);
NormalizedRegion half_window_quit_envelope(const RuleSnapshot& rules);
std::pair<double, double> pixel_clearance(const RuleSnapshot& rules);
NormalizedRegion long_session_quit_region(const RuleSnapshot& rules);
NormalizedRegion gather_life_region(const RuleSnapshot& rules);
std::vector<std::pair<std::string, NormalizedRegion>> gather_skill_regions(const RuleSnapshot& rules);
std::pair<double, double> gather_item_half_size(const RuleSnapshot& rules);
std::vector<std::pair<std::string, NormalizedRegion>> processing_regions(const RuleSnapshot& rules);
std::pair<double, double> processing_recipe_half_size(const RuleSnapshot& rules);
std::pair<double, double> gather_link_half_size(const RuleSnapshot& rules);

}  // namespace mini_torvek::interaction_regions
