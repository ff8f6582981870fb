#include "mini_torvek/layout/gather_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
    // Per red value, the largest green and blue that still count as red (-1
    // for none): the rule's own comparisons, made once per red value, so a
    // pixel costs two look-ups.
    const auto largest_below = [](double limit) {
        if (!(limit > 0)) return -1;
        if (limit > 255) return 255;
        return static_cast<int>(std::ceil(limit)) - 1;
    };
    std::array<int, 256> max_green{};
    std::array<int, 256> max_blue{};
    for (int r = 0; r < 256; ++r) {
        const double red = r;
        const bool strong = red > rule.red_min;
        max_green[static_cast<std::size_t>(r)] = strong ? largest_below(red * rule.green_ratio) : -1;
        max_blue[static_cast<std::size_t>(r)] = strong ? largest_below(red * rule.blue_ratio) : -1;
    }
    RedPixelCount count;
    // The excluded spans of a row, clipped to the area, in order.
    std::vector<std::pair<int, int>> cuts;
    for (int y = area.top; y < area.bottom; ++y) {
        cuts.clear();
        for (const PixelBox& e : excluded) {
            if (y < e.top || y >= e.bottom) continue;
            const int from = std::max(e.left, area.left);
            const int to = std::min(e.right, area.right);
            if (from < to) cuts.emplace_back(from, to);
        }
        std::sort(cuts.begin(), cuts.end());
        const auto* row = image.ptr<cv::Vec3b>(y);
        const auto span = [&](int from, int to) {
            count.eligible += to - from;
            std::int64_t red = 0;
            for (int x = from; x < to; ++x) {
                const cv::Vec3b& p = row[x];
                red += static_cast<int>(p[1] <= max_green[p[0]]) & static_cast<int>(p[2] <= max_blue[p[0]]);
            }
            count.red += red;
        };
        int x = area.left;
        for (const auto& cut : cuts) {
            if (cut.first > x) span(x, cut.first);
            x = std::max(x, cut.second);
        }
        if (x < area.right) span(x, area.right);
    }
    return count;
}

}  // namespace mini_torvek
