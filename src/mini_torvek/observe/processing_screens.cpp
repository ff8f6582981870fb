#include "mini_torvek/observe/processing_screens.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"

namespace mini_torvek::processing_screens {
namespace {

NormalizedRegion default_heading(const RuleSnapshot& rules, const GameFrame& frame) {
    const RuleValue value = execution_rules::geometry(rules, "processing.fixed.observation", &frame.info());
    const auto it = value->find("heading");
    if (!value->is_object() || it == value->end() || !it->is_array() || it->size() != 4 ||
        !std::all_of(it->begin(), it->end(), [](const nlohmann::json& x) { return base::is_finite_number(x); })) {
        throw ExecutionRuleError("규칙 자료형 불일치: coordinates.processing.fixed.observation");
    }
    return {(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(), (*it)[3].get<double>()};
}

}  // namespace

bool heading_visible(const RuleSnapshot& rules, const GameFrame& frame, const std::optional<NormalizedRegion>& region) {
    const NormalizedRegion r = region ? *region : default_heading(rules, frame);
    const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(r, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return false;
    const double white_min = execution_rules::number(rules, "processing.heading.white_min", 175.0);
    const double span = execution_rules::number(rules, "processing.heading.color_span", 45.0);
    const double minimum = execution_rules::number(rules, "processing.heading.minimum_fraction", 0.002);
    const cv::Mat crop = frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    const std::size_t bright = pixel_tests::bright_neutral_count(crop, white_min, span);
    return static_cast<double>(bright) >= minimum * static_cast<double>(crop.total());
}

}  // namespace mini_torvek::processing_screens
