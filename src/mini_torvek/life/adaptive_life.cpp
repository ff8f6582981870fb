#include "mini_torvek/life/adaptive_life.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"

namespace mini_torvek::life {
namespace {

double area(const NormalizedRegion& r) { return std::max(0.0, r[2] - r[0]) * std::max(0.0, r[3] - r[1]); }

double overlap_of_smaller(const NormalizedRegion& a, const NormalizedRegion& b) {
    const double w = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const double h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    const double smaller = std::min(area(a), area(b));
    if (w <= 0 || h <= 0 || smaller <= 0) return 0;
    return w * h / smaller;
}

// Whether `rest` is empty or a level: "lv", an optional "." and digits.
bool level_suffix(std::string_view rest) {
    if (rest.empty()) return true;
    if (rest.substr(0, 2) != "lv") return false;
    rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view FACILITY_WORD = "시설";
constexpr std::string_view MATERIALS_CAPTION = "필요한재료";

}  // namespace

std::string compact(std::string_view text) { return adaptive_ui::label_key(text); }

std::vector<TextRow> unique_rows(const std::vector<std::vector<TextRow>>& rows_per_band, double minimum_confidence) {
    std::vector<TextRow> kept;
    std::vector<std::string> keys;
    for (const auto& band : rows_per_band) {
        for (const TextRow& row : band) {
            if (!(row.score >= minimum_confidence)) continue;
            std::string key = compact(row.text);
            bool duplicate = false;
            for (std::size_t i = 0; i < kept.size() && !duplicate; ++i) {
                duplicate = keys[i] == key && overlap_of_smaller(kept[i].region, row.region) > 0.65;
            }
            if (duplicate) continue;
            kept.push_back(row);
            keys.push_back(std::move(key));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const TextRow& a, const TextRow& b) {
        const double ta = std::round(a.region[1] * 1000.0), tb = std::round(b.region[1] * 1000.0);
        if (ta != tb) return ta < tb;
        return a.region[0] < b.region[0];
    });
    return kept;
}

std::vector<TextRow> unique_rows(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& frame,
                                 const std::vector<NormalizedRegion>& bands,
                                 double minimum_confidence) {
    std::vector<std::vector<TextRow>> per_band;
    per_band.reserve(bands.size());
    for (const NormalizedRegion& band : bands) per_band.push_back(adaptive_ui::read_rows(rules, ocr, frame, band));
    return unique_rows(per_band, minimum_confidence);
}

bool caption_matches(std::string_view compact_text, std::string_view compact_label, std::string_view role) {
    if (compact_label.empty()) return false;
    if (compact_text == compact_label) return true;
    if (role != HEADING_ROLE || compact_text.substr(0, compact_label.size()) != compact_label) return false;
    std::string_view rest = compact_text.substr(compact_label.size());
    if (rest.substr(0, FACILITY_WORD.size()) == FACILITY_WORD) rest.remove_prefix(FACILITY_WORD.size());
    return level_suffix(rest);
}

std::optional<LifeTarget> find_caption(const std::vector<TextRow>& rows, const std::vector<std::string>& labels,
                                       std::string_view role, const GameFrame& frame) {
    std::vector<std::string> keys;
    for (const std::string& label : labels) keys.push_back(compact(label));
    const TextRow* found = nullptr;
    std::string found_key;
    for (const TextRow& row : rows) {
        const std::string key = compact(row.text);
        if (!std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return caption_matches(key, k, role); })) {
            continue;
        }
        if (found) return std::nullopt;  // a caption found twice proves nothing
        found = &row;
        found_key = key;
    }
    if (!found) return std::nullopt;
    // Shrunk by the smaller of 4 % of the width and 2 px on the sides, and of
    // 8 % of the height and 2 px at the top and bottom.
    const NormalizedRegion& r = found->region;
    const double w = r[2] - r[0], h = r[3] - r[1];
    const double dx = std::min(0.04 * w, 2.0 / frame.width());
    const double dy = std::min(0.08 * h, 2.0 / frame.height());
    const NormalizedRegion shrunk{r[0] + dx, r[1] + dy, r[2] - dx, r[3] - dy};
    const adaptive_ui::FrameProvenance seen = adaptive_ui::image_observation(frame);
    return LifeTarget{adaptive_ui::ObservedTarget(shrunk, {frame.width(), frame.height()}, std::string(role), seen.time,
                                                  seen.generation),
                      found_key, r};
}

bool green_caption(const GameFrame& frame, const NormalizedRegion& region, const GreenBody& body) {
    const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(region, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return false;
    const cv::Mat crop = frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    std::size_t green = 0;
    for (int y = 0; y < crop.rows; ++y) {
        const cv::Vec3b* p = crop.ptr<cv::Vec3b>(y);
        for (int x = 0; x < crop.cols; ++x) {
            const double r = p[x][0], g = p[x][1], b = p[x][2];
            if (g > body.green_min && g > r * body.red_ratio && g > b * body.blue_ratio) ++green;
        }
    }
    return static_cast<double>(green) > body.minimum_fraction * static_cast<double>(crop.total());
}

GreenBody processing_green_body(const RuleSnapshot& rules) {
    return {execution_rules::number(rules, "processing.button.green_min", 115.0),
            execution_rules::number(rules, "processing.button.red_ratio", 1.15),
            execution_rules::number(rules, "processing.button.blue_ratio", 1.04),
            execution_rules::number(rules, "processing.button.minimum_fraction", 0.28)};
}

std::optional<QueueGridHint> queue_grid_hint(const nlohmann::json& hint) {
    using nlohmann::json;
    const auto finite = [](const json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
    const auto whole = [&](const json& v) { return finite(v) && std::floor(v.get<double>()) == v.get<double>(); };
    const auto numbers = [&](const json& v, std::size_t n) {
        return v.is_array() && v.size() == n && std::all_of(v.begin(), v.end(), finite);
    };
    if (!hint.is_object()) return std::nullopt;
    const json& size = hint.value("client_size", json());
    const json& bounds = hint.value("bounds", json());
    const json& cell = hint.value("cell_size", json());
    const json& stride = hint.value("stride", json());
    const json& maximum = hint.value("maximum", json());
    const json& count = hint.value("queue_count", json());
    const json& anchor = hint.value("row_anchor", json("bottom"));
    const json& tops = hint.value("row_top_bounds", json());
    if (!numbers(size, 2) || !whole(size[0]) || !whole(size[1]) || !numbers(bounds, 4) || !numbers(cell, 2) ||
        !numbers(stride, 2) || !whole(maximum) || !(count.is_null() || whole(count)) || !anchor.is_string() ||
        !(tops.is_null() || numbers(tops, 2))) {
        return std::nullopt;
    }
    QueueGridHint out;
    out.client_size = {size[0].get<int>(), size[1].get<int>()};
    for (std::size_t i = 0; i < 4; ++i) out.bounds[i] = bounds[i].get<double>();
    out.cell_size = {cell[0].get<double>(), cell[1].get<double>()};
    out.stride = {stride[0].get<double>(), stride[1].get<double>()};
    out.maximum = maximum.get<int>();
    if (!count.is_null()) out.queue_count = count.get<int>();
    out.row_anchor = anchor.get<std::string>();
    if (out.row_anchor != "top" && out.row_anchor != "bottom") return std::nullopt;
    if (!tops.is_null()) out.row_top_bounds = std::pair{tops[0].get<double>(), tops[1].get<double>()};
    return out;
}

std::vector<std::pair<double, double>> expected_slot_centres(const QueueGridHint& hint, double grid_top) {
    const auto [left, top, right, bottom] = hint.bounds;
    const auto [cell_w, cell_h] = hint.cell_size;
    const auto [stride_x, stride_y] = hint.stride;
    const int columns = std::max(1, static_cast<int>(std::floor((right - left - cell_w) / stride_x)) + 1);
    const int count = hint.queue_count.value_or(hint.maximum);
    const int rows = (count + columns - 1) / columns;
    if (cell_h + (rows - 1) * stride_y > bottom - top + 1e-9) return {};
    const int expected = hint.queue_count ? count : rows * columns;
    std::vector<std::pair<double, double>> centres;
    for (int index = 0; index < expected; ++index) {
        const int column = index % columns, row = index / columns;
        const double x = left + cell_w / 2 + column * stride_x;
        const double y = hint.row_anchor == "top" ? grid_top + cell_h / 2 + row * stride_y
                                                  : bottom - cell_h / 2 - (rows - 1 - row) * stride_y;
        centres.emplace_back(x, y);
    }
    return centres;
}

namespace {

// Where and how the detector searches a grid: the pixel bounds, the radius
// range, the minimum distance between centres; nothing when the hint does
// not describe this capture and a sane grid.
struct RingSearch {
    cv::Rect area;
    int min_radius = 0, max_radius = 0;
    double min_distance = 0;
};

std::optional<RingSearch> ring_search(const GameFrame& frame, const QueueGridHint& hint) {
    const int width = frame.width(), height = frame.height();
    const auto [left, top, right, bottom] = hint.bounds;
    const auto [cell_w, cell_h] = hint.cell_size;
    const auto [stride_x, stride_y] = hint.stride;
    if (hint.client_size != std::pair{width, height}) return std::nullopt;
    if (!std::all_of(hint.bounds.begin(), hint.bounds.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
    for (double v : {cell_w, cell_h, stride_x, stride_y}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (hint.maximum < 1 || hint.maximum > 7) return std::nullopt;
    if (hint.queue_count && (*hint.queue_count < 1 || *hint.queue_count > hint.maximum)) return std::nullopt;
    if (hint.row_anchor != "top" && hint.row_anchor != "bottom") return std::nullopt;
    if (left < 0 || top < 0 || right > width || bottom > height || !(left < right) || !(top < bottom)) return std::nullopt;
    if (std::min(cell_w, cell_h) < 12 || std::abs(cell_w - cell_h) > 0.01) return std::nullopt;
    if (!(stride_x > cell_w) || !(stride_y > cell_h)) return std::nullopt;
    const int x1 = static_cast<int>(std::floor(left)), y1 = static_cast<int>(std::floor(top));
    const int x2 = static_cast<int>(std::ceil(right)), y2 = static_cast<int>(std::ceil(bottom));
    const double half = cell_w / 2;
    return RingSearch{cv::Rect(x1, y1, x2 - x1, y2 - y1), std::max(3, static_cast<int>(std::floor(0.9 * half))),
                      static_cast<int>(std::ceil(1.1 * half)), 0.8 * cell_w};
}

// Circles in the grey, blurred queue area, in client pixels.
std::vector<Circle> find_circles(const GameFrame& frame, const RingSearch& search, const RingThresholds& thresholds) {
    cv::Mat grey;
    cv::cvtColor(frame.image()(search.area), grey, cv::COLOR_RGB2GRAY);
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
    std::vector<cv::Vec3f> circles;
    cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, 1, search.min_distance, thresholds.edge_threshold,
                     thresholds.accumulator, search.min_radius, search.max_radius);
    std::vector<Circle> found;
    for (const cv::Vec3f& c : circles) found.push_back({c[0] + search.area.x, c[1] + search.area.y, c[2]});
    return found;
}

std::int64_t bit_pattern(double value) {
    std::int64_t out = 0;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

}  // namespace

std::vector<SlotRecord> observed_slots(const GameFrame& frame, const QueueGridHint& hint,
                                       const RingThresholds& thresholds) {
    // 1. The hint must describe this capture and a sane grid; 2. circles.
    const std::optional<RingSearch> search = ring_search(frame, hint);
    if (!search) return {};
    return slots_of_circles(frame, hint, find_circles(frame, *search, thresholds), thresholds.empty_contrast);
}

std::vector<SlotRecord> RingMemo::observed_slots(const GameFrame& frame, const QueueGridHint& hint,
                                                 const RingThresholds& thresholds) {
    const std::optional<RingSearch> search = ring_search(frame, hint);
    if (!search) return {};
    if (frame.serial() != serial_) {
        serial_ = frame.serial();
        circles_.clear();
    }
    const std::array<std::int64_t, 9> key{search->area.x,        search->area.y,      search->area.width,
                                          search->area.height,   search->min_radius,  search->max_radius,
                                          bit_pattern(search->min_distance), bit_pattern(thresholds.edge_threshold),
                                          bit_pattern(thresholds.accumulator)};
    if (const auto found = circles_.find(key); found != circles_.end()) {
        return slots_of_circles(frame, hint, found->second, thresholds.empty_contrast);
    }
    const auto found = circles_.emplace(key, find_circles(frame, *search, thresholds)).first;
    return slots_of_circles(frame, hint, found->second, thresholds.empty_contrast);
}

std::vector<SlotRecord> slots_of_circles(const GameFrame& frame, const QueueGridHint& hint,
                                         const std::vector<Circle>& circles, double empty_contrast) {
    const int width = frame.width(), height = frame.height();
    const double top = hint.bounds[1];
    const auto [cell_w, cell_h] = hint.cell_size;
    if (circles.empty() || static_cast<int>(circles.size()) > hint.maximum) return {};

    // 3. Each ring inside the capture, apart from the others, with its inner disk.
    const auto sample_box = [&](const Circle& c) {
        const double reach = 0.62 * c[2];
        return std::array<int, 4>{std::max(0, static_cast<int>(std::floor(c[0] - reach))),
                                  std::max(0, static_cast<int>(std::floor(c[1] - reach))),
                                  std::min(width, static_cast<int>(std::ceil(c[0] + reach)) + 1),
                                  std::min(height, static_cast<int>(std::ceil(c[1] + reach)) + 1)};
    };
    // Only the pixels the inner disks sample are turned grey.
    std::array<int, 4> span{width, height, 0, 0};
    for (const Circle& c : circles) {
        const std::array<int, 4> box = sample_box(c);
        span = {std::min(span[0], box[0]), std::min(span[1], box[1]), std::max(span[2], box[2]), std::max(span[3], box[3])};
    }
    cv::Mat grey;
    if (span[2] > span[0] && span[3] > span[1]) {
        cv::cvtColor(frame.image()(cv::Rect(span[0], span[1], span[2] - span[0], span[3] - span[1])), grey,
                     cv::COLOR_RGB2GRAY);
    }
    std::vector<SlotRecord> slots;
    for (const Circle& c : circles) {
        const double cx = c[0], cy = c[1], radius = c[2];
        if (cx - radius < 0 || cy - radius < 0 || cx + radius > width || cy + radius > height) return {};
        for (const SlotRecord& earlier : slots) {
            const double d = std::hypot(cx - earlier.centre.first, cy - earlier.centre.second);
            if (d < std::min(radius, earlier.radius)) return {};
        }
        const auto [sx1, sy1, sx2, sy2] = sample_box(c);
        double sum = 0, squares = 0;
        std::size_t n = 0;
        for (int y = sy1; y < sy2; ++y) {
            const std::uint8_t* row = grey.ptr<std::uint8_t>(y - span[1]);
            for (int x = sx1; x < sx2; ++x) {
                if (std::hypot(x - cx, y - cy) > 0.58 * radius) continue;
                const std::uint8_t value = row[x - span[0]];
                sum += value;
                squares += static_cast<double>(value) * value;
                ++n;
            }
        }
        if (n == 0) return {};
        const double mean = sum / static_cast<double>(n);
        const double deviation = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
        SlotRecord slot;
        slot.centre = {cx, cy};
        slot.radius = radius;
        slot.region = {(cx - radius) / width, (cy - radius) / height, (cx + radius) / width, (cy + radius) / height};
        slot.state = deviation < empty_contrast ? SlotState::empty : SlotState::nonempty;
        slots.push_back(slot);
    }
    // 4. Rings of one size.
    const auto [smallest, largest] = std::minmax_element(
        slots.begin(), slots.end(), [](const SlotRecord& a, const SlotRecord& b) { return a.radius < b.radius; });
    if (largest->radius > 1.25 * smallest->radius) return {};

    // 5-6. The expected centres of the grid.
    double grid_top = top;
    if (hint.row_anchor == "top") {
        const auto [low, high] = hint.row_top_bounds.value_or(std::pair{top, top});
        double topmost = slots.front().centre.second;
        for (const SlotRecord& s : slots) topmost = std::min(topmost, s.centre.second);
        grid_top = topmost - cell_h / 2;
        const double slack = 0.1 * cell_h;
        if (grid_top < low - slack || grid_top > high + slack) return {};
        grid_top = std::clamp(grid_top, low, high);
    }
    const std::vector<std::pair<double, double>> centres = expected_slot_centres(hint, grid_top);
    if (centres.empty()) return {};

    // 7. Each ring on its own expected centre, within 0.1 cell.
    std::map<std::size_t, SlotRecord> matched;
    for (const SlotRecord& s : slots) {
        std::size_t best = 0;
        double best_distance = 1e300;
        for (std::size_t i = 0; i < centres.size(); ++i) {
            const double d = std::max(std::abs(s.centre.first - centres[i].first) / cell_w,
                                      std::abs(s.centre.second - centres[i].second) / cell_h);
            if (d < best_distance) best_distance = d, best = i;
        }
        if (best_distance > 0.1 || matched.count(best)) return {};
        matched.emplace(best, s);
    }
    std::vector<SlotRecord> ordered;
    for (auto& [index, slot] : matched) ordered.push_back(std::move(slot));
    return ordered;
}

std::string display_name(std::string_view recipe_id, std::string_view recipe_name) {
    if (recipe_id == "metal-iron-ore" || recipe_id == "metal-iron-specific") return "철괴";
    return std::string(recipe_name);
}

bool recipe_rows_match(const std::vector<TextRow>& body_rows, std::string_view display,
                       const std::vector<std::string>& materials, const std::vector<std::string>& known_materials) {
    const TextRow* caption = nullptr;
    for (const TextRow& row : body_rows) {
        if (compact(row.text) != MATERIALS_CAPTION) continue;
        if (caption) return false;
        caption = &row;
    }
    if (!caption) return false;
    const std::string name = compact(display);
    int named = 0;
    for (const TextRow& row : body_rows) {
        if (row.region[3] <= caption->region[1] && compact(row.text) == name) ++named;
    }
    if (named != 1) return false;
    std::set<std::string> known, wanted, shown;
    for (const std::string& m : known_materials) known.insert(compact(m));
    for (const std::string& m : materials) wanted.insert(compact(m));
    for (const TextRow& row : body_rows) {
        const std::string key = compact(row.text);
        if (row.region[1] >= caption->region[3] && known.count(key)) shown.insert(key);
    }
    return shown == wanted;
}

}  // namespace mini_torvek::life
