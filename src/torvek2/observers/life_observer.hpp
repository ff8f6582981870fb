#pragma once
// The gathering observer's pixel side: the requirement regions of the
// gathering detail card, prepared with the selection tape of the same route,
// and the red-lock test on a captured frame, where the game shows an unmet
// requirement in red. Neither reads the game process nor sends anything.
//
// The red test is the prepared test's own count
// (mini_torvek::count_red_pixels) with the default execution-rule
// thresholds; only the regions, the envelope rules and the lock fraction
// are this module's.
//
// Failures are std::invalid_argument with a snake_case reason. Pure
// functions; any thread.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Mat;
}

namespace torvek2 {

// The red-lock thresholds: a pixel is red when R > 95, G < 0.58 R and
// B < 0.65 R; the requirement is locked above this fraction.
inline constexpr double REQUIREMENT_RED_MIN = 95.0;
inline constexpr double REQUIREMENT_GREEN_RATIO = 0.58;
inline constexpr double REQUIREMENT_BLUE_RATIO = 0.65;
inline constexpr double REQUIREMENT_LOCKED_FRACTION = 0.008;

// The regions record of the route: `frame`, `requirements` (left, top,
// right, bottom in client pixels), `exclusions`, `source` and `parent_kind`
// copied from the prepared detail geometry. "prepared_detail_region_route_changed"
// unless the geometry's `node_id` is `route_id` and its `viewport` is the
// layout's.
nlohmann::json detail_regions(const std::string& route_id, const nlohmann::json& layout,
                              const nlohmann::json& prepared);

// The red-lock test of `image` (8-bit RGB, the captured client) over the
// regions record: `requirement_met`, `red_fraction`, `threshold`,
// `eligible_pixels`, `source`, `scope`, `regions`. Rectangles are rounded
// half to even; "requirement_region_outside_supplied_frame" when the
// requirement area is not inside the image, "requirement_pixel_envelope_empty"
// when exclusions leave no pixel.
nlohmann::json requirement_pixels(const cv::Mat& image, const nlohmann::json& regions);

}  // namespace torvek2
