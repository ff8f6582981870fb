#include "mini_torvek/observe/processing_screens.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"

namespace mini_torvek::processing_screens {
namespace {

constexpr std::string_view FIXED_OBSERVATION = "processing.fixed.observation";
constexpr std::string_view RECOVERY_OBSERVATION = "processing.recovery.observation";

// A named region of one of the two processing geometries, for this frame.
NormalizedRegion named_region(const RuleSnapshot& rules, const GameFrame& frame, std::string_view geometry,
                              const char* key) {
    const RuleValue value = execution_rules::geometry(rules, geometry, &frame.info());
    const auto it = value->is_object() ? value->find(key) : value->end();
    if (!value->is_object() || it == value->end() || !it->is_array() || it->size() != 4 ||
        !std::all_of(it->begin(), it->end(), [](const nlohmann::json& x) { return base::is_finite_number(x); })) {
        throw ExecutionRuleError("규칙 자료형 불일치: coordinates." + std::string(geometry));
    }
    return {(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(), (*it)[3].get<double>()};
}

struct Neutral {
    double white_min;
    double span;
    double minimum;
};
Neutral neutral_rules(const RuleSnapshot& rules) {
    return {execution_rules::number(rules, "processing.heading.white_min", 175.0),
            execution_rules::number(rules, "processing.heading.color_span", 45.0),
            execution_rules::number(rules, "processing.heading.minimum_fraction", 0.002)};
}

// The pixels of a region; empty when the box has no area.
cv::Mat crop_of(const GameFrame& frame, const NormalizedRegion& region) {
    const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(region, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return {};
    return frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
}

// Blue Move-button body: B > 70, G > 1.15 R, B > 1.03 G, R > 25, B - R < 100.
std::size_t blue_body_count(const cv::Mat& rgb) {
    std::size_t n = 0;
    for (int y = 0; y < rgb.rows; ++y) {
        const auto* row = rgb.ptr<cv::Vec3b>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            n += (b > 70 && g > 1.15 * r && b > 1.03 * g && r > 25 && b - r < 100) ? 1 : 0;
        }
    }
    return n;
}

double green_fraction(const cv::Mat& rgb) {
    return static_cast<double>(cv::countNonZero(pixel_tests::capsule_green_mask(rgb))) / static_cast<double>(rgb.total());
}

bool sixteen_by_nine(const GameFrame& frame) {
    return std::abs(static_cast<double>(frame.width()) / frame.height() - 16.0 / 9.0) <= coordinates::ASPECT_TOLERANCE;
}

bool one_of(const std::string& text, std::initializer_list<std::string_view> labels) {
    return std::any_of(labels.begin(), labels.end(), [&](std::string_view l) { return text == l; });
}
bool close_caption(const std::string& t) { return one_of(t, {"닫기", "esc닫기"}); }
bool slot_action_caption(const std::string& t) {
    return one_of(t, {"가공품받기", "space가공품받기", "가공취소", "space가공취소"});
}
bool confirm_caption(const std::string& t) { return one_of(t, {"확인", "space확인"}); }
bool cancel_caption(const std::string& t) { return one_of(t, {"취소", "esc취소"}); }

double centre_x(const NormalizedRegion& r) { return (r[0] + r[2]) / 2; }
double centre_y(const NormalizedRegion& r) { return (r[1] + r[3]) / 2; }
double height_of(const NormalizedRegion& r) { return r[3] - r[1]; }
double width_of(const NormalizedRegion& r) { return r[2] - r[0]; }
bool inside(const NormalizedRegion& inner, const NormalizedRegion& outer) {
    return outer[0] <= inner[0] && inner[2] <= outer[2] && outer[1] <= inner[1] && inner[3] <= outer[3];
}

// The Confirm of the travel question on a calculated-layout frame.
std::optional<adaptive_ui::ObservedTarget> observed_travel_confirm(const RuleSnapshot& rules, const GameFrame& frame,
                                                                   FocusedOCR& ocr, std::string_view group) {
    using adaptive_ui::TextBox;
    const adaptive_ui::FrameProvenance seen = adaptive_ui::image_observation(frame);
    const std::vector<TextBox> rows =
        adaptive_ui::read_rows(rules, ocr, frame, named_region(rules, frame, RECOVERY_OBSERVATION, "observed_travel"));
    const std::optional<std::vector<TextBox>> body = travel_body(rows, group);
    if (!body) return std::nullopt;
    NormalizedRegion unit = body->front().region;
    double line = 0;
    for (const TextBox& row : *body) {
        unit = {std::min(unit[0], row.region[0]), std::min(unit[1], row.region[1]), std::max(unit[2], row.region[2]),
                std::max(unit[3], row.region[3])};
        line = std::max(line, height_of(row.region));
    }
    if (std::abs(centre_x(unit) - 0.5) > 0.18) return std::nullopt;

    std::vector<const TextBox*> cancels;
    for (const TextBox& row : rows) {
        if (cancel_caption(normalized(row.text))) cancels.push_back(&row);
    }
    std::vector<adaptive_ui::ObservedTarget> found;
    for (const TextBox& candidate : rows) {
        if (!confirm_caption(normalized(candidate.text))) continue;
        const NormalizedRegion& box = candidate.region;
        const std::optional<NormalizedRegion> capsule = detail::green_capsule_around(frame, box);
        if (!capsule || !heading_visible(rules, frame, box)) continue;
        const double below = box[1] - unit[3];
        if (!(below > 0.3 * line && below < std::max(0.2, 10 * line))) continue;
        if (std::abs(centre_x(box) - centre_x(unit)) > std::max(0.18, width_of(unit))) continue;
        const TextBox* pair = nullptr;
        int pairs = 0;
        for (const TextBox* cancel : cancels) {
            const NormalizedRegion& c = cancel->region;
            const double left_by = centre_x(box) - centre_x(c);
            if (c[2] <= (*capsule)[0] && std::abs(centre_y(c) - centre_y(box)) <= std::max(line, height_of(box)) &&
                left_by > 0 && left_by < 0.45 && heading_visible(rules, frame, c)) {
                pair = cancel;
                ++pairs;
            }
        }
        if (pairs != 1) continue;
        const NormalizedRegion& c = pair->region;
        const NormalizedRegion panel{
            std::clamp(std::min({unit[0], c[0], (*capsule)[0]}) - 3 * line, 0.0, 1.0),
            std::clamp(unit[1] - 4 * line, 0.0, 1.0),
            std::clamp(std::max({unit[2], c[2], (*capsule)[2]}) + 3 * line, 0.0, 1.0),
            std::clamp((*capsule)[3] + 2 * line, 0.0, 0.995),
        };
        std::string joined;
        int confirms = 0;
        for (const TextBox& row : rows) {
            if (!inside(row.region, panel)) continue;
            joined += row.text;
            confirms += confirm_caption(normalized(row.text)) ? 1 : 0;
        }
        if (confirms != 1 || unrelated_cost(normalized(joined), group)) continue;
        const double dx = std::min(0.1 * width_of(box), 2.0 / frame.width());
        const double dy = std::min(0.1 * height_of(box), 2.0 / frame.height());
        found.emplace_back(NormalizedRegion{box[0] + dx, box[1] + dy, box[2] - dx, box[3] - dy},
                           adaptive_ui::PixelSize{frame.width(), frame.height()}, std::string(TRAVEL_CONFIRM_ROLE),
                           seen.time, seen.generation);
    }
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

}  // namespace

bool heading_visible(const RuleSnapshot& rules, const GameFrame& frame, const std::optional<NormalizedRegion>& region) {
    const NormalizedRegion r = region ? *region : named_region(rules, frame, FIXED_OBSERVATION, "heading");
    const cv::Mat crop = crop_of(frame, r);
    if (crop.empty()) return false;
    const Neutral n = neutral_rules(rules);
    const std::size_t bright = pixel_tests::bright_neutral_count(crop, n.white_min, n.span);
    return static_cast<double>(bright) >= n.minimum * static_cast<double>(crop.total());
}

bool prepared_travel_button_visible(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& roi,
                                    bool confirm, std::optional<double> fraction) {
    const cv::Mat crop = crop_of(frame, roi);
    if (crop.empty()) return false;
    const double pixels = static_cast<double>(crop.total());
    if (confirm) {
        return green_fraction(crop) >= execution_rules::number(rules, "processing.travel.confirm_body_fraction", 0.55);
    }
    const double blue_needed =
        fraction ? *fraction : execution_rules::number(rules, "processing.travel.move_body_fraction", 0.45);
    if (static_cast<double>(blue_body_count(crop)) < blue_needed * pixels) return false;
    const Neutral n = neutral_rules(rules);
    const cv::Mat bright = pixel_tests::bright_neutral_mask(crop, n.white_min, n.span);
    if (static_cast<double>(cv::countNonZero(bright)) < n.minimum * pixels) return false;
    // A caption is several glyph strokes: a single glint or a dimmed caption
    // does not leave three pieces of some size.
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(bright, labels, stats, centroids, 8);
    const int smallest = std::max(2, static_cast<int>(std::nearbyint(0.0002 * pixels)));
    int pieces = 0;
    for (int i = 1; i < count; ++i) pieces += stats.at<int>(i, cv::CC_STAT_AREA) >= smallest ? 1 : 0;
    return pieces >= 3;
}

bool prepared_travel_popup_visible(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& confirm_roi,
                                   const NormalizedRegion& cancel_roi) {
    return prepared_travel_button_visible(rules, frame, confirm_roi, true) && heading_visible(rules, frame, cancel_roi);
}

namespace detail {

bool observed_slot_detail(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& frame,
                          const NormalizedRegion& region) {
    const std::vector<adaptive_ui::TextBox> rows = adaptive_ui::read_rows(rules, ocr, frame, region);
    const adaptive_ui::TextBox* close = nullptr;
    const adaptive_ui::TextBox* action = nullptr;
    int closes = 0, actions = 0;
    for (const adaptive_ui::TextBox& row : rows) {
        const std::string t = normalized(row.text);
        if (close_caption(t)) close = &row, ++closes;
        if (slot_action_caption(t)) action = &row, ++actions;
    }
    if (closes != 1 || actions != 1) return false;
    const NormalizedRegion& c = close->region;
    const NormalizedRegion& a = action->region;
    if (!(c[2] <= a[0]) || !(c[1] < a[3] && a[1] < c[3])) return false;
    return heading_visible(rules, frame, c) && heading_visible(rules, frame, a);
}

std::optional<NormalizedRegion> green_capsule_around(const GameFrame& frame, const NormalizedRegion& caption) {
    const auto [cx1, cy1, cx2, cy2] = pixel_tests::region_pixels(caption, frame.width(), frame.height());
    const int line = std::max(6, cy2 - cy1);
    const int top = std::max(0, cy1 - 2 * line);
    const int bottom = std::min(frame.height(), cy2 + 2 * line);
    if (bottom <= top) return std::nullopt;
    const cv::Mat mask = pixel_tests::capsule_green_mask(frame.image()(cv::Rect(0, top, frame.width(), bottom - top)));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::optional<NormalizedRegion> kept;
    for (const auto& contour : contours) {
        const cv::Rect b = cv::boundingRect(contour);
        // Touching the search border: the shape may go on outside it.
        if (b.x <= 1 || b.y <= 1 || b.x + b.width >= mask.cols - 1 || b.y + b.height >= mask.rows - 1) continue;
        const double aspect = static_cast<double>(b.width) / b.height;
        if (!(aspect > 1.6 && aspect < 16) || b.height < 0.85 * line || b.height > 4 * line) continue;
        if (cv::contourArea(contour) < 0.72 * b.area()) continue;
        const int left = b.x, right = b.x + b.width, btop = top + b.y, bbottom = top + b.y + b.height;
        if (!(left <= cx1 && cx1 < cx2 && cx2 <= right && btop <= cy1 && cy1 < cy2 && cy2 <= bbottom)) continue;
        if (kept) return std::nullopt;  // two capsules prove nothing
        kept = NormalizedRegion{static_cast<double>(left) / frame.width(), static_cast<double>(btop) / frame.height(),
                                static_cast<double>(right) / frame.width(), static_cast<double>(bbottom) / frame.height()};
    }
    return kept;
}

}  // namespace detail

bool slot_detail_open(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr) {
    if (adaptive_ui::image_needs_adaptive(frame) || coordinates::is_half_window(frame.width(), frame.height())) {
        return detail::observed_slot_detail(rules, ocr, frame,
                                            named_region(rules, frame, RECOVERY_OBSERVATION, "observed_slot"));
    }
    if (!sixteen_by_nine(frame)) return false;
    const std::string text = normalized(ocr.text(rules, frame, named_region(rules, frame, RECOVERY_OBSERVATION, "fixed_slot")));
    return text.find("닫기") != std::string::npos &&
           (text.find("가공품받기") != std::string::npos || text.find("가공취소") != std::string::npos);
}

std::optional<TravelConfirm> travel_confirmation(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr,
                                                 std::string_view group) {
    if (!group_name(group) || coordinates::is_half_window(frame.width(), frame.height())) return std::nullopt;
    if (adaptive_ui::image_needs_adaptive(frame)) {
        if (auto target = observed_travel_confirm(rules, frame, ocr, group)) return TravelConfirm(std::move(*target));
        return std::nullopt;
    }
    if (!sixteen_by_nine(frame)) return std::nullopt;
    const std::string body = normalized(ocr.text(rules, frame, named_region(rules, frame, RECOVERY_OBSERVATION, "travel_body")));
    if (!travel_question(body, group)) return std::nullopt;
    if (!confirm_caption(normalized(ocr.text(rules, frame, named_region(rules, frame, RECOVERY_OBSERVATION, "travel_caption"))))) {
        return std::nullopt;
    }
    const NormalizedRegion confirm = named_region(rules, frame, RECOVERY_OBSERVATION, "travel_confirm");
    if (pixel_tests::green_share(frame, confirm) < 0.55) return std::nullopt;
    return TravelConfirm(confirm);
}

}  // namespace mini_torvek::processing_screens
