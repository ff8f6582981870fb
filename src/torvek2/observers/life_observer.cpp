#include "torvek2/records/refusal.hpp"
#include "torvek2/observers/life_observer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace torvek2 {

namespace {

using nlohmann::json;

constexpr const char* PIXEL_SOURCE = "mini27 prepared_requirement_locked + execution-default";
constexpr const char* PIXEL_SCOPE = "current red restriction display only; not server unlock API";

// Four finite numbers rounded half to even; `reason` otherwise.
mini_torvek::PixelBox rounded_box(const json& value, const char* reason) {
    if (!value.is_array() || value.size() != 4) throw ValueRefusal(reason);
    std::array<double, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number() || !std::isfinite(value[i].get<double>())) throw ValueRefusal(reason);
        v[i] = mini_torvek::round_half_even(value[i].get<double>());
        // A value beyond the int range is outside any frame.
        if (std::abs(v[i]) > 1e9) throw ValueRefusal(reason);
    }
    return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

}  // namespace

json detail_regions(const std::string& route_id, const json& layout, const json& prepared) {
    const auto node = prepared.find("node_id");
    const auto viewport = prepared.find("viewport");
    const auto wanted = layout.find("viewport");
    if (node == prepared.end() || *node != route_id || viewport == prepared.end() || wanted == layout.end() ||
        *viewport != *wanted) {
        throw ValueRefusal("prepared_detail_region_route_changed");
    }
    json out = json::object();
    for (const char* key : {"frame", "requirements", "exclusions", "source", "parent_kind"}) {
        out[key] = prepared.value(key, json());
    }
    return out;
}

json requirement_pixels(const cv::Mat& image, const json& regions) {
    constexpr const char* OUTSIDE = "requirement_region_outside_supplied_frame";
    const auto area_value = regions.find("requirements");
    if (area_value == regions.end()) throw ValueRefusal(OUTSIDE);
    const mini_torvek::PixelBox area = rounded_box(*area_value, OUTSIDE);
    if (!(0 <= area.left && area.left < area.right && area.right <= image.cols && 0 <= area.top &&
          area.top < area.bottom && area.bottom <= image.rows)) {
        throw ValueRefusal(OUTSIDE);
    }
    std::vector<mini_torvek::PixelBox> excluded;
    const auto exclusions = regions.find("exclusions");
    if (exclusions != regions.end() && !exclusions->is_null()) {
        if (!exclusions->is_array()) throw ValueRefusal("requirement_exclusion_invalid");
        for (const json& e : *exclusions) {
            const mini_torvek::PixelBox r = rounded_box(e, "requirement_exclusion_invalid");
            const mini_torvek::PixelBox clipped{std::max(r.left, area.left), std::max(r.top, area.top),
                                                std::min(r.right, area.right), std::min(r.bottom, area.bottom)};
            if (clipped.left < clipped.right && clipped.top < clipped.bottom) excluded.push_back(clipped);
        }
    }
    const mini_torvek::RedPixelCount count = mini_torvek::count_red_pixels(
        image, area, excluded, {REQUIREMENT_RED_MIN, REQUIREMENT_GREEN_RATIO, REQUIREMENT_BLUE_RATIO});
    if (count.eligible == 0) throw ValueRefusal("requirement_pixel_envelope_empty");
    const double fraction = static_cast<double>(count.red) / static_cast<double>(count.eligible);
    return json{{"requirement_met", fraction <= REQUIREMENT_LOCKED_FRACTION},
                {"red_fraction", fraction},
                {"threshold", REQUIREMENT_LOCKED_FRACTION},
                {"eligible_pixels", count.eligible},
                {"source", PIXEL_SOURCE},
                {"scope", PIXEL_SCOPE},
                {"regions", regions}};
}

}  // namespace torvek2
