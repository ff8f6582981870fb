#include "mini_torvek/observe/fullscreen_popup.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"

namespace mini_torvek::fullscreen_popup {
namespace {

using nlohmann::json;

const std::map<std::string, std::vector<std::string>>& default_labels() {
    static const std::map<std::string, std::vector<std::string>> labels = {
        {"attendance_skip", {"출석부건너뛰기"}},
        {"stella_title", {"오늘의스텔라픽"}},
        {"stella_prompt", {"아래세장", "오늘의스텔라픽", "골라주세요"}},
        {"stella_recommend_prompt", {"아래카드중에서", "오늘의스텔라픽", "골라주세요"}},
        {"stella_confirm", {"스텔라픽"}},
        {"cooperative_title", {"협동미션완료"}},
        {"cooperative_body", {"아이템은대표캐릭터가위치한서버우편으로전송됩니다", "미션선물"}},
        {"cooperative_confirm", {"확인", "space확인"}},
        {"cooperative_weekly_title", {"새로운한주가시작되었어요"}},
        {"cooperative_weekly_body", {"이번주협동미션기간"}},
        {"cooperative_weekly_close", {"닫기", "esc닫기"}},
        {"cooperative_weekly_join", {"협동미션참여하기", "space협동미션참여하기"}},
        {"event_footer", {"이이벤트는이벤트메뉴에서확인할수있습니다"}},
    };
    return labels;
}

[[noreturn]] void outside() { throw std::invalid_argument(std::string(ERR_BANDS_OUTSIDE)); }

NormalizedRegion band_value(const json& v) {
    if (!v.is_array() || v.size() != 4 ||
        !std::all_of(v.begin(), v.end(), [](const json& x) { return base::is_finite_number(x); })) {
        outside();
    }
    return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

bool known_band(const std::string& name) {
    const auto& d = default_bands();
    return std::any_of(d.begin(), d.end(), [&](const auto& b) { return b.first == name; }) ||
           std::find(STELLA_PHASE_BANDS.begin(), STELLA_PHASE_BANDS.end(), name) != STELLA_PHASE_BANDS.end();
}

double rule(const RuleSnapshot& rules, std::string_view key, double fallback) { return execution_rules::number(rules, key, fallback); }

cv::Mat band_crop(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& band) {
    const ClientSize client{static_cast<double>(frame.width()), static_cast<double>(frame.height())};
    const PixelBounds b = crop_bounds(band, client, *execution_rules::region_overrides(rules));
    if (b.right <= b.left || b.bottom <= b.top) return cv::Mat();
    return frame.image()(cv::Rect(static_cast<int>(b.left), static_cast<int>(b.top), static_cast<int>(b.right - b.left),
                                  static_cast<int>(b.bottom - b.top)));
}

// Pixels of a band at least `minimum` in every channel and neutral.
std::size_t neutral_ink(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands, const std::string& name, double minimum) {
    const cv::Mat crop = band_crop(rules, frame, bands.at(name));
    return pixel_tests::bright_neutral_count(crop, minimum, rule(rules, "popup.neutral.color_span", 60), true);
}

struct Component {
    cv::Rect box;
    int count = 0;
    int label = 0;
};

std::vector<Component> components(const cv::Mat& mask, cv::Mat& labels) {
    cv::Mat stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<Component> out;
    for (int i = 1; i < n; ++i) {  // 0 is the background
        out.push_back(Component{cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                                         stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)),
                                stats.at<int>(i, cv::CC_STAT_AREA), i});
    }
    return out;
}

std::string band_text(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& frame, const Bands& bands, const std::string& name) {
    return normalized(ocr.text(rules, frame, bands.at(name)));
}

bool matches_exact(const std::string& text, const std::vector<std::string>& labels) {
    return std::find(labels.begin(), labels.end(), text) != labels.end();
}
bool matches_all(const std::string& text, const std::vector<std::string>& labels) {
    return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return text.find(l) != std::string::npos; });
}
bool matches_any(const std::string& text, const std::vector<std::string>& labels) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return text.find(l) != std::string::npos; });
}

enum class Form { exact, all, any };
bool band_matches(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& frame, const Bands& bands, const std::string& name, Form form) {
    const std::string text = band_text(rules, ocr, frame, bands, name);
    const auto labels = popup_labels(rules, name);
    switch (form) {
        case Form::exact: return matches_exact(text, labels);
        case Form::all: return matches_all(text, labels);
        case Form::any: return matches_any(text, labels);
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> greetings(const RuleSnapshot& rules) {
    const json fallback = json::array({json::array({"알리사", "오늘도반가워"}), json::array({"라사", "오늘도왔군요"}),
                                       json::array({"레이널드", "다시만나길기다렸네"})});
    const json value = execution_rules::value(rules, "popup.labels.attendance_greetings", fallback);
    if (!value.is_array()) throw std::invalid_argument(std::string(ERR_GREETINGS));
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string() ||
            pair[0].get<std::string>().empty() || pair[1].get<std::string>().empty()) {
            throw std::invalid_argument(std::string(ERR_GREETINGS));
        }
        out.emplace_back(normalized(pair[0].get<std::string>()), normalized(pair[1].get<std::string>()));
    }
    return out;
}

bool valid_frame(const GameFrame& frame) { return frame.width() > 0 && frame.height() > 0 && !frame.image().empty(); }

}  // namespace

const std::vector<std::pair<std::string, NormalizedRegion>>& default_bands() {
    static const std::vector<std::pair<std::string, NormalizedRegion>> bands = {
        {"attendance_skip", {0.86, 0.0, 1.0, 0.1}},
        {"attendance_intro", {0.03, 0.0, 0.9, 0.3}},
        {"close", {0.92, 0.0, 1.0, 0.12}},
        {"stella_title", {0.0, 0.0, 0.4, 0.11}},
        {"stella_prompt", {0.2, 0.025, 0.8, 0.17}},
        {"cooperative_title", {0.2, 0.055, 0.8, 0.34}},
        {"cooperative_body", {0.18, 0.2, 0.82, 0.65}},
        {"cooperative_confirm", {0.28, 0.84, 0.72, 0.995}},
        {"event_footer", {0.08, 0.48, 0.92, 0.98}},
        {"cooperative_weekly_title", {0.08, 0.05, 0.99, 0.82}},
        {"cooperative_weekly_body", {0.08, 0.15, 0.99, 0.88}},
        {"cooperative_weekly_close", {0.2, 0.84, 0.5, 0.995}},
        {"cooperative_weekly_join", {0.45, 0.84, 0.82, 0.995}},
    };
    return bands;
}

Bands merge_bands(const RuleSnapshot& rules, const json* passed) {
    Bands out;
    for (const auto& [name, region] : default_bands()) {
        const json fallback = json::array({region[0], region[1], region[2], region[3]});
        out[name] = band_value(execution_rules::value(rules, "popup.bands." + name, fallback));
    }
    if (passed && !passed->is_null()) {
        if (!passed->is_object()) throw std::invalid_argument(std::string(ERR_BANDS_NOT_MAPPING));
        for (const auto& [name, value] : passed->items()) {
            if (known_band(name)) out[name] = band_value(value);
        }
    }
    for (const auto& [name, r] : out) {
        if (!(0 <= r[0] && r[0] < r[2] && r[2] <= 1 && 0 <= r[1] && r[1] < r[3] && r[3] <= 1)) outside();
    }
    return out;
}

std::vector<std::string> popup_labels(const RuleSnapshot& rules, std::string_view key) {
    const std::string name(key);
    const auto fallback = default_labels().find(name);
    const json value = execution_rules::value(rules, "popup.labels." + name, json());
    if (value.is_null()) {
        if (fallback == default_labels().end()) throw std::invalid_argument(std::string(ERR_LABELS));
        return fallback->second;
    }
    std::vector<std::string> out;
    const auto take = [&](const json& item) {
        if (!item.is_string() || item.get<std::string>().empty()) throw std::invalid_argument(std::string(ERR_LABELS));
        out.push_back(normalized(item.get<std::string>()));
    };
    if (value.is_string()) {
        take(value);
    } else if (value.is_array() && !value.empty()) {
        for (const json& item : value) take(item);
    } else {
        throw std::invalid_argument(std::string(ERR_LABELS));
    }
    return out;
}

bool skip_control_visible(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands) {
    return neutral_ink(rules, frame, bands, "attendance_skip", rule(rules, "popup.skip.white_min", 150)) > 0;
}

bool attendance_intro_visible(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands) {
    const cv::Mat crop = band_crop(rules, frame, bands.at("attendance_intro"));
    if (crop.empty()) return false;
    const double white_min = rule(rules, "popup.intro.white_min", 220), white_span = rule(rules, "popup.intro.white_span", 35);
    const double red_min = rule(rules, "popup.intro.red_min", 70), green_min = rule(rules, "popup.intro.green_min", 150);
    const double green_red = rule(rules, "popup.intro.green_red_ratio", 1.12), blue_green = rule(rules, "popup.intro.blue_green_ratio", 0.4);
    const cv::Mat white = pixel_tests::bright_neutral_mask(crop, white_min, white_span, true);
    cv::Mat lime(crop.size(), CV_8U);
    for (int y = 0; y < crop.rows; ++y) {
        const auto* row = crop.ptr<cv::Vec3b>(y);
        auto* out = lime.ptr<uchar>(y);
        for (int x = 0; x < crop.cols; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            out[x] = (r >= red_min && g >= green_min && g > r * green_red && b < g * blue_green) ? 255 : 0;
        }
    }
    cv::Mat labels;
    const double bubble_fill = rule(rules, "popup.intro.bubble_fill_min", 0.45), badge_fill = rule(rules, "popup.intro.badge_fill_min", 0.35);
    const double right_max = rule(rules, "popup.intro.badge_right_max", 0.75), top_max = rule(rules, "popup.intro.badge_top_max", 0.25);
    std::vector<Component> bubbles, badges;
    for (const Component& c : components(white, labels)) {
        if (c.count >= bubble_fill * c.box.area()) bubbles.push_back(c);
    }
    for (const Component& c : components(lime, labels)) {
        if (c.count >= badge_fill * c.box.area()) badges.push_back(c);
    }
    for (const Component& bubble : bubbles) {
        for (const Component& badge : badges) {
            const double left = bubble.box.x, top = bubble.box.y, w = bubble.box.width, h = bubble.box.height;
            if (badge.box.x >= left && badge.box.x + badge.box.width <= left + right_max * w &&
                top - badge.box.height <= badge.box.y && badge.box.y <= top + top_max * h) {
                return true;
            }
        }
    }
    return false;
}

bool close_x_visible(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands) {
    const cv::Mat crop = band_crop(rules, frame, bands.at("close"));
    if (crop.empty()) return false;
    const cv::Mat mask =
        pixel_tests::bright_neutral_mask(crop, rule(rules, "popup.close.white_min", 210), rule(rules, "popup.neutral.color_span", 60), true);
    const double area_min = rule(rules, "popup.close.area_min", 0.15), area_max = rule(rules, "popup.close.area_max", 0.65);
    const double tolerance = rule(rules, "popup.close.diagonal_tolerance", 0.18), diagonal_min = rule(rules, "popup.close.diagonal_fraction", 0.9);
    const double c = rule(rules, "popup.close.corner_ratio", 0.35), arm = rule(rules, "popup.close.arm_fraction", 0.06);
    cv::Mat labels;
    for (const Component& comp : components(mask, labels)) {
        if (comp.box.width < 2 || comp.box.height < 2) continue;
        const double fill = static_cast<double>(comp.count) / comp.box.area();
        if (fill < area_min || fill > area_max) continue;
        const double wd = std::max(1, comp.box.width - 1), hd = std::max(1, comp.box.height - 1);
        int diagonal = 0;
        int corners[4] = {0, 0, 0, 0};
        for (int y = comp.box.y; y < comp.box.y + comp.box.height; ++y) {
            const int* row = labels.ptr<int>(y);
            for (int x = comp.box.x; x < comp.box.x + comp.box.width; ++x) {
                if (row[x] != comp.label) continue;
                const double u = (x - comp.box.x) / wd, v = (y - comp.box.y) / hd;
                if (std::abs(u - v) <= tolerance || std::abs(u + v - 1) <= tolerance) ++diagonal;
                const bool left = u < c, right = u > 1 - c, upper = v < c, lower = v > 1 - c;
                if (left && upper) ++corners[0];
                if (right && upper) ++corners[1];
                if (left && lower) ++corners[2];
                if (right && lower) ++corners[3];
            }
        }
        if (diagonal < diagonal_min * comp.count) continue;
        if (std::all_of(std::begin(corners), std::end(corners), [&](int n) { return n >= arm * comp.count; })) return true;
    }
    return false;
}

std::optional<std::string> detect_popup(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr, const json* passed) {
    if (!valid_frame(frame)) return std::nullopt;
    const Bands bands = merge_bands(rules, passed);
    if (skip_control_visible(rules, frame, bands) && band_matches(rules, ocr, frame, bands, "attendance_skip", Form::exact)) {
        return "attendance";
    }
    const bool x_visible = close_x_visible(rules, frame, bands);
    if (!x_visible && attendance_intro_visible(rules, frame, bands)) {
        const std::string greeting = band_text(rules, ocr, frame, bands, "attendance_intro");
        for (const auto& [name, phrase] : greetings(rules)) {
            if (greeting.find(name) != std::string::npos && greeting.find(phrase) != std::string::npos) return "attendance_intro";
        }
    }
    if (x_visible && (band_matches(rules, ocr, frame, bands, "stella_title", Form::exact) ||
                      band_matches(rules, ocr, frame, bands, "stella_prompt", Form::all) ||
                      (bands.count("stella_recommend_prompt") &&
                       band_matches(rules, ocr, frame, bands, "stella_recommend_prompt", Form::all)))) {
        return "stella";
    }
    if (neutral_ink(rules, frame, bands, "cooperative_confirm", rule(rules, "popup.cooperative.white_min", 190)) >=
        rule(rules, "popup.cooperative.ink_min", 12)) {
        if (band_matches(rules, ocr, frame, bands, "cooperative_title", Form::any) &&
            band_matches(rules, ocr, frame, bands, "cooperative_body", Form::any) &&
            band_matches(rules, ocr, frame, bands, "cooperative_confirm", Form::exact)) {
            return "cooperative";
        }
        if (band_matches(rules, ocr, frame, bands, "cooperative_weekly_title", Form::any) &&
            band_matches(rules, ocr, frame, bands, "cooperative_weekly_body", Form::any) &&
            band_matches(rules, ocr, frame, bands, "cooperative_weekly_close", Form::exact) &&
            band_matches(rules, ocr, frame, bands, "cooperative_weekly_join", Form::exact)) {
            return "cooperative_weekly";
        }
    }
    if (neutral_ink(rules, frame, bands, "event_footer", rule(rules, "popup.event.white_min", 150)) >= rule(rules, "popup.event.ink_min", 12) &&
        band_matches(rules, ocr, frame, bands, "event_footer", Form::any)) {
        return "event";
    }
    return std::nullopt;
}

std::optional<std::string> stella_phase(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr, const json* passed) {
    if (!valid_frame(frame)) return std::nullopt;
    const Bands bands = merge_bands(rules, passed);
    for (const std::string_view name : STELLA_PHASE_BANDS) {
        if (!bands.count(std::string(name))) return std::nullopt;
    }
    if (band_matches(rules, ocr, frame, bands, "stella_recommend_prompt", Form::all)) return "recommend";
    if (band_matches(rules, ocr, frame, bands, "stella_prompt", Form::all) &&
        band_matches(rules, ocr, frame, bands, "stella_confirm", Form::exact)) {
        return "select";
    }
    return std::nullopt;
}

const std::map<std::string, std::vector<std::string>>& PopupEpisode::roles() {
    static const std::map<std::string, std::vector<std::string>> roles = {
        {"attendance", {"attendance_skip"}},
        {"attendance_intro", {"attendance_intro"}},
        {"stella", {"stella_title", "stella_prompt"}},
    };
    return roles;
}

std::optional<std::string> popup_fingerprint(const RuleSnapshot& rules, const std::string& kind, const GameFrame& frame, const Bands& bands) {
    const auto roles = PopupEpisode::roles().find(kind);
    if (roles == PopupEpisode::roles().end() || !valid_frame(frame)) return std::nullopt;
    bool landmark = false;
    if (kind == "attendance") landmark = skip_control_visible(rules, frame, bands);
    if (kind == "attendance_intro") landmark = attendance_intro_visible(rules, frame, bands) && !close_x_visible(rules, frame, bands);
    if (kind == "stella") landmark = close_x_visible(rules, frame, bands);
    if (!landmark) return std::nullopt;
    base::Sha256 digest;
    const auto field = [&](const std::string& text) {
        digest.update(std::to_string(text.size()) + ":");
        digest.update(text);
    };
    field(std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
    field(rules.digest());
    for (const std::string& role : roles->second) {
        const NormalizedRegion& r = bands.at(role);
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, "%.17g,%.17g,%.17g,%.17g", r[0], r[1], r[2], r[3]);
        field(role + "=" + numbers);
        const cv::Mat crop = band_crop(rules, frame, r);
        std::string bytes;
        bytes.reserve(crop.total() * 3);
        for (int y = 0; y < crop.rows; ++y) {
            bytes.append(reinterpret_cast<const char*>(crop.ptr<uchar>(y)), static_cast<std::size_t>(crop.cols) * 3);
        }
        field(std::to_string(crop.cols) + "x" + std::to_string(crop.rows));
        field(bytes);
    }
    return digest.finish_hex();
}

void PopupEpisode::clear() {
    kind_.reset();
    fingerprint_.reset();
    context_.reset();
}

std::optional<std::string> PopupEpisode::match(const RuleSnapshot& rules, const GameFrame& frame, const json* bands, const std::string& context) {
    if (kind_ && context_ == context) {
        const auto now = popup_fingerprint(rules, *kind_, frame, merge_bands(rules, bands));
        if (now && now == fingerprint_) return kind_;
    }
    clear();
    return std::nullopt;
}

void PopupEpisode::remember(const RuleSnapshot& rules, const std::optional<std::string>& kind, const GameFrame& frame, const json* bands,
                            const std::string& context) {
    clear();
    if (!kind) return;
    const auto print = popup_fingerprint(rules, *kind, frame, merge_bands(rules, bands));
    if (!print) return;
    kind_ = kind;
    fingerprint_ = print;
    context_ = context;
}

}  // namespace mini_torvek::fullscreen_popup
