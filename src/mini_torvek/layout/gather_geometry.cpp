#include "mini_torvek/layout/gather_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/json.hpp"
#include "mini_torvek/layout/rule_documents.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

using Box = PixelBox;

Box pixel_box(const std::array<double, 4>& r, int width, int height) {
    const auto px = [](double v) { return static_cast<int>(round_half_even(v)); };
    return {px(r[0] * width), px(r[1] * height), px(r[2] * width), px(r[3] * height)};
}

}  // namespace

GatherDetailParent prepared_detail_parent(const CanvasContext& context, const RuleDocuments& rules,
                                          std::string_view node_id, const std::optional<Rect>& safe_area,
                                          const GatherDetailSource* source) {
    if (source) return source->prepared_parent(context, node_id, safe_area);
    return gather_detail_source(rules)->prepared_parent(context, node_id, safe_area);
}

std::vector<std::array<double, 4>> prepared_requirement_exclusions(const CanvasContext& context,
                                                                   const RuleDocuments& rules, const Rect& card,
                                                                   double scroll_y) {
    const auto rule = rules.geometry(REQUIREMENT_THUMBNAIL_RULE);
    const json& v = *rule;
    bool valid = v.is_array() && v.size() == 4;
    for (std::size_t i = 0; valid && i < 4; ++i) valid = v[i].is_number() && std::isfinite(v[i].get<double>());
    if (!valid || !(v[2].get<double>() > 0) || !(v[3].get<double>() > 0)) {
        throw LayoutError("geometry " + std::string(REQUIREMENT_THUMBNAIL_RULE) +
                          " must be four UI numbers x, y, width, height with a positive size");
    }
    const double s = context.scale();
    const Rect thumbnail(card.center().x + v[0].get<double>() * s, card.top() + v[1].get<double>() * s - scroll_y,
                         v[2].get<double>() * s, v[3].get<double>() * s);
    return {context.viewport().rect_to_normalized(thumbnail)};
}

json load_detail_measurements(const std::filesystem::path& path) {
    json document = base::read_json_file_strict(path, base::StrictJsonLimits{4u * 1024u * 1024u, 16, false});
    if (!document.is_object() || !document.contains("items") || !document["items"].is_object()) {
        throw std::runtime_error("malformed gathering detail calibration: items must map node ids to measurements");
    }
    return document;
}

bool prepared_requirement_locked(const cv::Mat& image, const RuleDocuments& rules,
                                 const std::array<double, 4>& normalized_roi, double fraction,
                                 const std::vector<std::array<double, 4>>& exclusions) {
    if (image.type() != CV_8UC3) throw std::invalid_argument("requirement test needs an 8-bit RGB image");
    const double red_min = rules.number("life.requirement.red_min", 95.0);
    const double green_ratio = rules.number("life.requirement.green_ratio", 0.58);
    const double blue_ratio = rules.number("life.requirement.blue_ratio", 0.65);

    Box box = pixel_box(normalized_roi, image.cols, image.rows);
    box.left = std::clamp(box.left, 0, image.cols);
    box.right = std::clamp(box.right, 0, image.cols);
    box.top = std::clamp(box.top, 0, image.rows);
    box.bottom = std::clamp(box.bottom, 0, image.rows);
    if (box.right <= box.left || box.bottom <= box.top) return true;

    std::vector<Box> excluded;
    for (const auto& region : exclusions) {
        Box e = pixel_box(region, image.cols, image.rows);
        e = {std::max(e.left, box.left), std::max(e.top, box.top), std::min(e.right, box.right),
             std::min(e.bottom, box.bottom)};
        if (e.right > e.left && e.bottom > e.top) excluded.push_back(e);
    }

    const RedPixelCount count = count_red_pixels(image, box, excluded, {red_min, green_ratio, blue_ratio});
    return count.eligible > 0 && static_cast<double>(count.red) / static_cast<double>(count.eligible) > fraction;
}

RedPixelCount count_red_pixels(const cv::Mat& image, const PixelBox& area, const std::vector<PixelBox>& excluded,
                               const RedPixelRule& rule) {
    if (image.type() != CV_8UC3) throw std::invalid_argument("requirement test needs an 8-bit RGB image");
    if (area.left < 0 || area.top < 0 || area.right > image.cols || area.bottom > image.rows) {
        throw std::invalid_argument("requirement area outside the image");
    }
    RedPixelCount count;
    for (int y = area.top; y < area.bottom; ++y) {
        const auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = area.left; x < area.right; ++x) {
            const bool skip = std::any_of(excluded.begin(), excluded.end(), [&](const PixelBox& e) {
                return x >= e.left && x < e.right && y >= e.top && y < e.bottom;
            });
            if (skip) continue;
            ++count.eligible;
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            if (r > rule.red_min && g < r * rule.green_ratio && b < r * rule.blue_ratio) ++count.red;
        }
    }
    return count;
}

}  // namespace mini_torvek
