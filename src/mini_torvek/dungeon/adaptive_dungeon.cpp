#include "mini_torvek/dungeon/adaptive_dungeon.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/core/rule_lookup.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek::dungeon {

const Palette PURPLE{{46, 22, 113}, {129, 99, 255}, {123, 91, 248}};
const Palette DEEP{{73, 34, 46}, {206, 64, 96}};
const Palette DISABLED{{53, 59, 64}};

namespace {

// A component is a backing only when it fills this much of its box; a ring
// or a diagonal stroke does not.
constexpr double MIN_FILL = 0.45;

struct Bounds {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

int rounded(double fraction, int size) {
    const double v = std::nearbyint(fraction * static_cast<double>(size));
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size)));
}

bool palette_pixel(int r, int g, int b, const Palette& colours) {
    for (const Rgb8& c : colours) {
        if (std::abs(r - c.r) <= 14 && std::abs(g - c.g) <= 13 && std::abs(b - c.b) <= 15) return true;
    }
    return false;
}

bool switched_pixel(int r, int g, int b, PixelSwitches s) {
    if (s.green && g > 125 && g > 1.35 * r && g > 1.05 * b && b > 55) return true;
    if (s.gray) {
        const int spread = std::max({r, g, b}) - std::min({r, g, b});
        const double mean = (r + g + b) / 3.0;
        if (spread < 30 && 60 < mean && mean < 160) return true;
    }
    return s.gradient && b > 225 && 70 <= r && r <= 180 && g <= 190;
}

std::vector<NormalizedRegion> components_in(const GameFrame& frame, Bounds b, const Palette& colours,
                                            PixelSwitches switches) {
    std::vector<NormalizedRegion> out;
    if (b.right <= b.left || b.bottom <= b.top) return out;
    const cv::Mat& image = frame.image();
    cv::Mat mask(b.bottom - b.top, b.right - b.left, CV_8U, cv::Scalar(0));
    for (int y = b.top; y < b.bottom; ++y) {
        const cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
        std::uint8_t* m = mask.ptr<std::uint8_t>(y - b.top);
        for (int x = b.left; x < b.right; ++x) {
            const int r = row[x][0], g = row[x][1], bl = row[x][2];
            if (palette_pixel(r, g, bl, colours) || switched_pixel(r, g, bl, switches)) m[x - b.left] = 255;
        }
    }
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    const double w = frame.width(), h = frame.height();
    for (int i = 1; i < n; ++i) {
        const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
        const int cw = stats.at<int>(i, cv::CC_STAT_WIDTH), ch = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < MIN_FILL * static_cast<double>(cw) * static_cast<double>(ch)) continue;
        out.push_back({(b.left + x) / w, (b.top + y) / h, (b.left + x + cw) / w, (b.top + y + ch) / h});
    }
    return out;
}

bool contains_point(const NormalizedRegion& r, Point p) {
    return r[0] <= p.x && p.x <= r[2] && r[1] <= p.y && p.y <= r[3];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

NormalizedRegion observation_roi(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame,
                                 const RuleCoordinateRuntime* runtime) {
    const std::string key = "observation.adaptive_dungeon." + std::string(name);
    const RuleValue value = execution_rules::geometry(rules, key, frame ? &frame->info() : nullptr, runtime);
    const nlohmann::json& v = *value;
    if (!v.is_array() || v.size() != 4 ||
        !std::all_of(v.begin(), v.end(), [](const nlohmann::json& x) { return base::is_finite_number(x); })) {
        throw ExecutionRuleError("규칙 자료형 불일치: coordinates." + key);
    }
    return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

std::vector<NormalizedRegion> components(const GameFrame& frame, const NormalizedRegion& region,
                                         const Palette& colours, PixelSwitches switches) {
    const int w = frame.width(), h = frame.height();
    return components_in(frame, {rounded(region[0], w), rounded(region[1], h), rounded(region[2], w), rounded(region[3], h)},
                         colours, switches);
}

std::optional<NormalizedRegion> capsule(const GameFrame& frame, const NormalizedRegion& caption,
                                        const Palette& colours, PixelSwitches switches) {
    const int w = frame.width(), h = frame.height();
    const double caption_h = std::max(8.0, (caption[3] - caption[1]) * h);
    const double top = caption[1] * h - 2 * caption_h, bottom = caption[3] * h + 2 * caption_h;
    const Bounds band{0, static_cast<int>(std::clamp(std::nearbyint(top), 0.0, static_cast<double>(h))), w,
                      static_cast<int>(std::clamp(std::nearbyint(bottom), 0.0, static_cast<double>(h)))};
    const Point c = center(caption);
    std::optional<NormalizedRegion> found;
    int count = 0;
    for (const NormalizedRegion& box : components_in(frame, band, colours, switches)) {
        // The backing colour seen through a closed glyph loop (the counter of
        // a "0" or an "ㅇ") is a component of its own; it lies within the
        // caption, which no backing does, and is part of the lettering.
        if (inside(box, caption)) continue;
        if (contains_point(box, c)) {
            found = box;
            ++count;
        }
    }
    if (count != 1) return std::nullopt;
    return found;
}

ObservedTarget interior(const NormalizedRegion& r, PixelSize size, const std::string& role, const GameFrame* frame) {
    const double w = static_cast<double>(size.first), h = static_cast<double>(size.second);
    const double pad_x = std::min(0.12 * (r[2] - r[0]) * w, 6.0) / w;
    const double pad_y = std::min(0.2 * (r[3] - r[1]) * h, 5.0) / h;
    const NormalizedRegion shrunk{r[0] + pad_x, r[1] + pad_y, r[2] - pad_x, r[3] - pad_y};
    if (!frame) return ObservedTarget(shrunk, size, role);
    const adaptive_ui::FrameProvenance p = adaptive_ui::image_observation(*frame);
    return ObservedTarget(shrunk, size, role, p.time, p.generation);
}

bool inside(const NormalizedRegion& inner, const NormalizedRegion& outer) {
    return inner[0] >= outer[0] && inner[1] >= outer[1] && inner[2] <= outer[2] && inner[3] <= outer[3];
}

Point center(const NormalizedRegion& r) { return {(r[0] + r[2]) / 2, (r[1] + r[3]) / 2}; }

std::string norm(std::string_view text) { return adaptive_ui::label_key(text); }

bool cta_caption(std::string_view caption, std::string_view label_norm) {
    if (label_norm.empty()) return false;
    if (caption.starts_with("space")) caption.remove_prefix(5);
    std::size_t i = 0;
    while (i < caption.size() && is_digit(caption[i])) ++i;
    return caption.substr(i) == label_norm;
}

std::vector<std::string> digit_runs(std::string_view text) {
    std::vector<std::string> runs;
    std::string current;
    for (const char c : text) {
        if (is_digit(c)) {
            current += c;
        } else if (!current.empty()) {
            runs.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) runs.push_back(std::move(current));
    return runs;
}

// ---- the observer ----

AdaptiveDungeon::AdaptiveDungeon(AutomationService& service) : module(service.dungeon().module), service_(service) {}

AdaptiveDungeon::~AdaptiveDungeon() = default;

FocusedOCR& AdaptiveDungeon::ocr() { return service_ocr(service_); }

void AdaptiveDungeon::focus_start(const IdleWait& idle_wait) {
    service_.check();
    wait_route_input_idle(service_, idle_wait);
    service_.check();
    if (GameWindow* game = service_.game_window()) game->focus();
}

NormalizedRegion AdaptiveDungeon::band(const RuleSnapshot& rules, std::string_view name, const GameFrame& frame) const {
    return observation_roi(rules, name, &frame);
}

std::vector<TextBox> AdaptiveDungeon::rows(const RuleSnapshot& rules, const GameFrame& frame,
                                           const NormalizedRegion& region) {
    return adaptive_ui::read_rows(rules, ocr(), frame, region);
}

std::string AdaptiveDungeon::text(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region) {
    std::string out;
    for (const TextBox& row : rows(rules, frame, region)) out += norm(row.text);
    return out;
}

bool AdaptiveDungeon::name_present(const RuleSnapshot& rules, const GameFrame& frame) {
    std::string name = destination.name;
    constexpr std::string_view deep_suffix = " 심층";
    if (module == "deep" && name.ends_with(deep_suffix)) name.resize(name.size() - deep_suffix.size());
    const std::string key = norm(name);
    if (key.empty()) return false;
    return text(rules, frame, band(rules, "TITLE", frame)).find(key) != std::string::npos;
}

bool AdaptiveDungeon::entry_context(const RuleSnapshot& rules, const GameFrame& frame) {
    if (module == "vanguard") {
        return text(rules, frame, band(rules, "TITLE", frame)).find(norm("뱅가드브리치")) != std::string::npos &&
               text(rules, frame, band(rules, "HEADER", frame)).find(norm("늑대의숲")) != std::string::npos;
    }
    if (!name_present(rules, frame)) return false;
    if (module == "dungeon" || module == "deep") {
        return text(rules, frame, band(rules, "OPTIONS", frame)).find(norm("소탕")) != std::string::npos;
    }
    return module == "abyss";
}

std::optional<ObservedTarget> AdaptiveDungeon::cta(const RuleSnapshot& rules, const GameFrame& frame,
                                                   std::string_view label, bool free_entry) {
    const std::string label_norm = norm(label);
    const std::vector<TextBox> footer = rows(rules, frame, band(rules, "FOOTER", frame));
    const Palette colours = [] {
        Palette all = PURPLE;
        all.insert(all.end(), DEEP.begin(), DEEP.end());
        return all;
    }();
    std::vector<NormalizedRegion> candidates;
    for (const TextBox& row : footer) {
        if (!cta_caption(norm(row.text), label_norm)) continue;
        const auto backing = capsule(frame, row.region, colours, {.green = true, .gradient = true});
        if (!backing) continue;
        // What is read on the backing itself is the button's whole caption.
        std::vector<TextBox> inside = rows(rules, frame, *backing);
        std::stable_sort(inside.begin(), inside.end(),
                         [](const TextBox& a, const TextBox& b) { return a.region[0] < b.region[0]; });
        std::string raw;
        for (const TextBox& part : inside) {
            if (!raw.empty()) raw += ' ';
            raw += part.text;
        }
        if (!cta_caption(norm(raw), label_norm)) continue;
        // Prices are counted on the text as read: "1 200" is two runs.
        const std::vector<std::string> prices = digit_runs(raw);
        if (free_entry && !prices.empty()) continue;
        if (!free_entry && (prices.size() != 1 || prices[0].find_first_not_of('0') == std::string::npos)) continue;
        if (std::find(candidates.begin(), candidates.end(), *backing) == candidates.end()) {
            candidates.push_back(*backing);
        }
    }
    if (candidates.size() != 1) return std::nullopt;
    return interior(candidates.front(), adaptive_ui::frame_size(frame), "entry." + label_norm, &frame);
}

std::optional<ObservedTarget> AdaptiveDungeon::floor_entry(const RuleSnapshot& rules, const GameFrame& frame) {
    const std::vector<std::string> runs = digit_runs(destination.section);
    if (runs.size() != 2 || destination.section != runs[0] + "-" + runs[1]) return std::nullopt;
    std::string label = runs[0] + "층 " + runs[1] + "구역 진입";
    if (module == "deep") label = "심층 " + label;
    const std::string key = norm(label);
    Palette colours = PURPLE;
    colours.insert(colours.end(), DEEP.begin(), DEEP.end());
    std::vector<NormalizedRegion> found;
    for (const TextBox& row : rows(rules, frame, band(rules, "FOOTER", frame))) {
        std::string caption = norm(row.text);
        if (caption.starts_with("space")) caption.erase(0, 5);
        if (caption != key) continue;
        const auto backing = capsule(frame, row.region, colours);
        if (backing && std::find(found.begin(), found.end(), *backing) == found.end()) found.push_back(*backing);
    }
    if (found.size() != 1) return std::nullopt;
    return interior(found.front(), adaptive_ui::frame_size(frame), "entry." + key, &frame);
}

std::vector<TextBox> AdaptiveDungeon::double_rows(const RuleSnapshot& rules, const GameFrame& frame) {
    static const std::set<std::string> captions{norm("더블루팅"), norm("×2더블루팅"), norm("x2더블루팅"),
                                                norm("2더블루팅")};
    std::vector<TextBox> out;
    for (const TextBox& row : rows(rules, frame, band(rules, "OPTIONS", frame))) {
        if (captions.count(norm(row.text))) out.push_back(row);
    }
    return out;
}

}  // namespace mini_torvek::dungeon
