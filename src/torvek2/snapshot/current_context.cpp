#include "torvek2/snapshot/current_context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/kept_values.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/io/image_file.hpp"

namespace torvek2 {
namespace {
namespace hud_detail {

using json = nlohmann::json;

constexpr double MATCH_FACTORS[] = {1.0, 0.97, 1.03};
constexpr int INK_MIN_CHANNEL = 210;
constexpr int INK_MAX_SPREAD = 60;
constexpr double FRAME_INK_PERCENTILE_MIN = 205;
constexpr double INK_OUTLINE_CONTRAST_MIN = 12;
constexpr std::string_view HIT_BASIS = "upper_right_glyph_and_immediate_outline";
constexpr std::string_view FRESHNESS_OWNER = "caller capture receipt; this pure reader does not capture or assert freshness";
constexpr std::string_view UNCERTAINTY[] = {
    "Visual fit binds geometry, not a process-memory canvas instance or current button visibility.",
    "Historical glyph samples/native rules need update review when client UI assets change."};

struct GlyphTemplate {
    std::string id;
    cv::Mat rgb;
    double threshold = 1.0;
};

// One resized template with its ink, support and outline masks. A client
// keeps its size from frame to frame, so each is made once per size.
struct Needle {
    cv::Mat grey, ink, support, outline;
    bool usable = false;
};

struct NeedleKey {
    std::size_t template_index;
    int width, height, radius;
    auto operator<=>(const NeedleKey&) const = default;
};

// One template's search in one region of a frame at one canvas scale.
struct FitKey {
    std::size_t template_index;
    int left, top, right, bottom;
    int pixel_type;
    std::uint64_t canvas_scale_bits;
    auto operator<=>(const FitKey&) const = default;
};

struct HudRules {
    json doc;
    std::vector<GlyphTemplate> templates;
    double template_scale = 1.0;
    // Grows with each client size seen; bounded by the few sizes a session meets.
    mutable base::KeptValues<NeedleKey, Needle> needles;
    // The best hit of each recent search, stamped with the region's pixels:
    // a search is a function of them, and a HUD that stands still from
    // frame to frame is searched once. Room for the searches of two client
    // sizes (four percentages, two templates each).
    mutable base::StampedValues<FitKey, std::string, json> fits{16};
};

// Rounding to a whole number is to the nearest, halves to even.
double round_even(double v) { return std::nearbyint(v); }
int round_int(double v) { return static_cast<int>(std::nearbyint(v)); }

double number_at(const json& value, std::string_view what) {
    if (!base::is_finite_number(value)) throw ValueRefusal("hud_context_rules_invalid:" + std::string(what));
    return value.get<double>();
}

double positive_at(const json& value, std::string_view what) {
    const double v = number_at(value, what);
    if (v <= 0) throw ValueRefusal("hud_context_rules_invalid:" + std::string(what));
    return v;
}

// The rules below `data_root`, loaded once per root.
std::shared_ptr<const HudRules> load_rules(const std::filesystem::path& data_root) {
    static base::KeptValues<std::filesystem::path, HudRules> loaded;
    const std::filesystem::path file = data_root / HUD_CONTEXT_RULES_FILE;
    return loaded.get(file, [&file] {
        auto rules = std::make_shared<HudRules>();
        rules->doc = base::read_json_file_strict(file);
        rules->template_scale = positive_at(value_of(rules->doc, "template_canvas_scale"), "template_canvas_scale");
        const json& templates = value_of(rules->doc, "templates");
        if (!templates.is_array()) throw ValueRefusal("hud_context_rules_invalid:templates");
        for (const json& row : templates) {
            GlyphTemplate t;
            t.id = text_field(row, "id").value_or("");
            const std::string name = text_field(row, "file").value_or("");
            const std::string digest = text_field(row, "sha256").value_or("");
            // A template file is a plain name inside the rules' own folder.
            if (t.id.empty() || name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
                throw ValueRefusal("hud_context_rules_invalid:templates");
            }
            t.threshold = number_at(value_of(row, "threshold"), "threshold");
            const std::string bytes = base::read_file(file.parent_path() / name);
            if (base::sha256_hex(bytes) != digest) throw ValueRefusal(std::string(MSG_TEMPLATE_HASH_MISMATCH) + t.id);
            DecodedRgb pixels = decode_png(bytes);
            t.rgb = cv::Mat(pixels.height, pixels.width, CV_8UC3, pixels.bytes.data()).clone();
            rules->templates.push_back(std::move(t));
        }
        return rules;
    });
}

const json& orientation_profile(const json& doc, const std::string& orientation) {
    for (const json& profile : array_or_empty(value_of(doc, "canvas_profiles"))) {
        if (text_is(profile, "orientation", orientation)) return profile;
    }
    // A data file without the orientation's profile is broken, not a gap of
    // this frame.
    throw std::logic_error("hud_context_profile_missing:" + orientation);
}

json ltrb(const mini_torvek::Rect& r) { return json::array({r.left(), r.top(), r.right(), r.bottom()}); }

json geometry(const HudRules& rules, double width, double height, int percent, std::string orientation) {
    if (orientation.empty()) orientation = width > height ? "landscape" : "portrait";
    const json& doc = rules.doc;
    const json& profile = orientation_profile(doc, orientation);
    const double reference_width = positive_at(value_of(profile, "reference_width"), "reference_width");
    const double reference_height = positive_at(value_of(profile, "reference_height"), "reference_height");
    const double minimum_width = positive_at(value_of(profile, "minimum_width"), "minimum_width");
    const mini_torvek::CanvasProfile canvas(reference_width, reference_height, minimum_width, text_field(profile, "provenance").value_or(""), true);
    const double s = mini_torvek::canvas_scale(mini_torvek::Viewport(width, height), canvas, percent, true);

    const json& padding = value_of(value_of(doc, "screen_padding"), orientation);
    const double bar = number_at(value_of(padding, "notification_bar_pixels"), "notification_bar_pixels");
    const json& counter = value_of(padding, "counter_padding_ui");
    if (!counter.is_array() || counter.size() != 4) throw ValueRefusal("hud_context_rules_invalid:counter_padding_ui");
    const double top = std::max(0.0, bar - number_at(counter[2], "counter_padding_ui") * s);
    const mini_torvek::Rect safe(0, top, width, height - top);

    const json& hud = value_of(doc, "hud_geometry");
    const json& magnets = value_of(value_of(hud, "coordinates.observation.hud.magnets"), orientation);
    const auto parent = [&](std::string_view name) {
        const json& m = value_of(magnets, name);
        if (!m.is_array() || m.size() != 4) throw ValueRefusal("hud_context_rules_invalid:magnets");
        const mini_torvek::RectTransform t({1, 1}, {1, 1}, {1, 1}, {number_at(m[0], "magnets"), number_at(m[1], "magnets")},
                                           {positive_at(m[2], "magnets"), positive_at(m[3], "magnets")});
        return mini_torvek::child_rect(safe, t, s);
    };
    const mini_torvek::Rect menu_parent = parent("menu");
    const mini_torvek::Rect map_parent = parent("map");
    const json& button = value_of(hud, "coordinates.observation.hud.menu_button_size_ui");
    if (!button.is_array() || button.size() != 2) throw ValueRefusal("hud_context_rules_invalid:menu_button_size_ui");
    const double bw = positive_at(button[0], "menu_button_size_ui") * s;
    const double bh = positive_at(button[1], "menu_button_size_ui") * s;
    const mini_torvek::Rect menu(menu_parent.left() + (menu_parent.width() - bw) / 2, menu_parent.top() + (menu_parent.height() - bh) / 2, bw, bh);

    const mini_torvek::Rect client(0, 0, width, height);
    json regions = json::object();
    if (const auto r = menu.intersection(client)) regions[std::string(HUD_MENU_TEMPLATE)] = ltrb(*r);
    if (const auto r = map_parent.intersection(client)) regions[std::string(HUD_MAP_KEY_TEMPLATE)] = ltrb(*r);
    return {{"canvas_scale", s},
            {"safe_rect", ltrb(safe)},
            {"safe_rect_format", "physical-client-ltrb"},
            {"profile",
             {{"id", value_of(profile, "id")},
              {"orientation", orientation},
              {"percent", percent},
              {"reference_width", reference_width},
              {"reference_height", reference_height},
              {"minimum_width", minimum_width},
              {"source", value_of(profile, "provenance")}}},
            {"regions", std::move(regions)},
            {"source", HUD_GEOMETRY_SOURCE},
            {"actuator", false}};
}

double percentile75(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const double at = 0.75 * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::shared_ptr<const Needle> make_needle(const GlyphTemplate& t, int w, int h, int r) {
    auto made = std::make_shared<Needle>();
    cv::Mat needle;
    cv::resize(t.rgb, needle, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    cv::Mat ink(h, w, CV_8U, cv::Scalar(0));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const cv::Vec3b p = needle.at<cv::Vec3b>(y, x);
            const int lo = std::min({p[0], p[1], p[2]});
            const int hi = std::max({p[0], p[1], p[2]});
            if (lo >= INK_MIN_CHANNEL && hi - lo < INK_MAX_SPREAD) ink.at<std::uint8_t>(y, x) = 255;
        }
    }
    // The menu button's upper-right corner carries the notification badge.
    const bool menu = t.id == HUD_MENU_TEMPLATE;
    const cv::Rect badge(round_int(w * 0.67), 0, w - round_int(w * 0.67), round_int(h * 0.5));
    if (menu && !badge.empty()) ink(badge).setTo(0);
    cv::Mat support;
    cv::dilate(ink, support, cv::Mat::ones(2 * r + 1, 2 * r + 1, CV_8U));
    if (menu && !badge.empty()) support(badge).setTo(0);
    made->outline = support & ~ink;
    made->usable = cv::countNonZero(ink) >= 5 && cv::countNonZero(made->outline) != 0;
    cv::cvtColor(needle, made->grey, cv::COLOR_RGB2GRAY);
    made->ink = std::move(ink);
    made->support = std::move(support);
    return made;
}

std::shared_ptr<const Needle> needle_of(const HudRules& rules, std::size_t index, int w, int h, int r) {
    return rules.needles.get(NeedleKey{index, w, h, r}, [&] { return make_needle(rules.templates[index], w, h, r); });
}

// The highest finite score of a score map at its first place in row order;
// -1 at (0, 0) when no score is above -1 (masked matching leaves non-finite
// scores where a placement has no variance).
std::pair<double, cv::Point> top_score(const cv::Mat& scores) {
    // Independent running maxima: one chain per lane keeps the scan from
    // waiting on each comparison in turn.
    constexpr int LANES = 8;
    const auto keep = [](float v, float m) { return v > m && v <= std::numeric_limits<float>::max() ? v : m; };
    std::array<float, LANES> lanes;
    lanes.fill(-1.0f);
    for (int y = 0; y < scores.rows; ++y) {
        const float* row = scores.ptr<float>(y);
        int x = 0;
        for (; x + LANES <= scores.cols; x += LANES) {
            for (int k = 0; k < LANES; ++k) lanes[k] = keep(row[x + k], lanes[k]);
        }
        for (; x < scores.cols; ++x) lanes[0] = keep(row[x], lanes[0]);
    }
    const float best = *std::max_element(lanes.begin(), lanes.end());
    if (best > -1.0f) {
        for (int y = 0; y < scores.rows; ++y) {
            const float* row = scores.ptr<float>(y);
            for (int x = 0; x < scores.cols; ++x) {
                if (row[x] == best) return {row[x], cv::Point(x, y)};
            }
        }
    }
    return {-1.0, cv::Point(0, 0)};
}

// The best hit of one template in `cut`, the part of the frame whose
// top-left corner is (left, top), or null.
json search_glyph(const cv::Mat& cut, int left, int top, const HudRules& rules, std::size_t index, double canvas_scale) {
    const GlyphTemplate& t = rules.templates[index];
    cv::Mat grey;
    cv::cvtColor(cut, grey, cv::COLOR_RGB2GRAY);
    const double ratio = canvas_scale / rules.template_scale;

    json best;
    double best_score = -2;
    for (const double factor : MATCH_FACTORS) {
        const int w = std::max(3, round_int(t.rgb.cols * ratio * factor));
        const int h = std::max(3, round_int(t.rgb.rows * ratio * factor));
        if (w > cut.cols || h > cut.rows) continue;
        const std::shared_ptr<const Needle> made = needle_of(rules, index, w, h, std::max(1, round_int(ratio * 2)));
        if (!made->usable) continue;
        const cv::Mat& ink = made->ink;
        const cv::Mat& outline = made->outline;
        cv::Mat scores;
        cv::matchTemplate(grey, made->grey, scores, cv::TM_CCOEFF_NORMED, made->support);
        const auto [score, at] = top_score(scores);
        if (score < t.threshold) continue;
        const cv::Rect placed(at, cv::Size(w, h));
        std::vector<double> ink_lows;
        double ink_grey = 0, outline_grey = 0;
        int ink_count = 0, outline_count = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double g = grey.at<std::uint8_t>(placed.y + y, placed.x + x);
                if (ink.at<std::uint8_t>(y, x) != 0) {
                    const cv::Vec3b p = cut.at<cv::Vec3b>(placed.y + y, placed.x + x);
                    ink_lows.push_back(std::min({p[0], p[1], p[2]}));
                    ink_grey += g;
                    ++ink_count;
                } else if (outline.at<std::uint8_t>(y, x) != 0) {
                    outline_grey += g;
                    ++outline_count;
                }
            }
        }
        if (percentile75(ink_lows) < FRAME_INK_PERCENTILE_MIN) continue;
        if (ink_grey / ink_count - outline_grey / outline_count < INK_OUTLINE_CONTRAST_MIN) continue;
        if (score > best_score) {
            best_score = score;
            best = {{"score", std::min(1.0, round_even(score * 10000) / 10000)},
                    {"box", json::array({left + at.x, top + at.y, left + at.x + w, top + at.y + h})},
                    {"basis", HIT_BASIS},
                    {"scale_factor", factor}};
        }
    }
    return best;
}

// The best hit of one template inside one region of the frame, or null.
json match_glyph(const cv::Mat& frame, const json& region, const HudRules& rules, std::size_t index, double canvas_scale) {
    const std::optional<std::array<double, 4>> box = four_numbers(region);
    if (!box) return nullptr;
    const int left = std::max(0, round_int((*box)[0]));
    const int top = std::max(0, round_int((*box)[1]));
    const int right = std::min(frame.cols, round_int((*box)[2]));
    const int bottom = std::min(frame.rows, round_int((*box)[3]));
    if (right <= left || bottom <= top) return nullptr;
    const cv::Mat cut = frame(cv::Rect(left, top, right - left, bottom - top));
    std::string pixels;
    const std::size_t row_bytes = static_cast<std::size_t>(cut.cols) * cut.elemSize();
    pixels.reserve(row_bytes * static_cast<std::size_t>(cut.rows));
    for (int y = 0; y < cut.rows; ++y) pixels.append(cut.ptr<char>(y), row_bytes);
    const FitKey key{index, left, top, right, bottom, cut.type(), std::bit_cast<std::uint64_t>(canvas_scale)};
    return *rules.fits.get(key, pixels, [&] { return search_glyph(cut, left, top, rules, index, canvas_scale); });
}

// The accepted client rectangle, or the gap that refuses it.
std::optional<std::string> client_rect_of(const json& window, std::array<std::int64_t, 4>& rect) {
    const json* found = base::find_member(window, "client_rect");
    if (found == nullptr || found->is_null()) found = base::find_member(window, "physical_client_rect");
    if (found == nullptr || !found->is_array() || found->size() != 4) return std::string(MSG_CLIENT_RECT_REQUIRED);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = base::integer_value((*found)[i]);
        if (!v) return std::string(MSG_CLIENT_RECT_REQUIRED);
        rect[i] = *v;
    }
    if (rect[2] <= rect[0] || rect[3] <= rect[1]) return std::string(MSG_CLIENT_RECT_INVALID);
    return std::nullopt;
}

int expected_percent(const json& saved, std::int64_t short_side) {
    if (text_is(saved, "style", "auto")) {
        if (short_side < 800) return 100;
        if (short_side < 1100) return 90;
        if (short_side < 1300) return 80;
        return 70;
    }
    return base::integer_value(value_of(saved, "percent")).value_or(0);
}

void fit(const std::filesystem::path& data_root, json& out, const cv::Mat& image, const json& saved, const std::array<std::int64_t, 4>& rect) {
    const std::shared_ptr<const HudRules> rules = load_rules(data_root);
    json matched = json::array();
    for (const int percent : HUD_UI_PERCENTS) {
        json geom = geometry(*rules, image.cols, image.rows, percent, "");
        json hits = json::object();
        bool both = true;
        for (std::size_t i = 0; i < rules->templates.size(); ++i) {
            const GlyphTemplate& t = rules->templates[i];
            const json& region = value_of(geom["regions"], t.id);
            json hit = region.is_array() ? match_glyph(image, region, *rules, i, geom["canvas_scale"].get<double>()) : json();
            if (hit.is_null()) both = false;
            hits[t.id] = std::move(hit);
        }
        for (const std::string_view id : {HUD_MENU_TEMPLATE, HUD_MAP_KEY_TEMPLATE}) {
            if (!hits.contains(std::string(id))) {
                hits[std::string(id)] = nullptr;
                both = false;
            }
        }
        out["candidates"].push_back({{"percent", percent}, {"matched", both}, {"hits", hits}});
        if (both) matched.push_back({{"geometry", std::move(geom)}, {"hits", std::move(hits)}});
    }
    if (matched.empty()) {
        out["missing"].push_back(MSG_NO_HUD_SCALE_MATCH);
        return;
    }
    if (matched.size() > 1) {
        out["missing"].push_back(MSG_SCALE_NOT_UNIQUE);
        return;
    }
    const json& geom = matched[0]["geometry"];
    json profile = geom["profile"];
    profile["visual_confirmed"] = true;
    profile["style"] = "effective_percent_only";
    profile["binding"] = "two_current_glyphs_inside_source_parents_at_unique_scale";
    out["ok"] = true;
    out["field_hud"] = true;
    out["profile"] = profile;
    out["canvas_scale"] = geom["canvas_scale"];
    out["safe_rect"] = geom["safe_rect"];
    out["hud_regions"] = geom["regions"];
    out["hits"] = matched[0]["hits"];
    if (saved.is_object() && !saved.empty()) {
        out["saved_settings"] = saved;
        if (flag_is_true(saved, "available")) {
            const std::int64_t short_side = std::min(rect[2] - rect[0], rect[3] - rect[1]);
            out["saved_settings_match_current_pixels"] = expected_percent(saved, short_side) == profile["percent"].get<int>();
        }
    }
    out["uncertainty"] = json::array({UNCERTAINTY[0], UNCERTAINTY[1]});
}

}  // namespace hud_detail
}  // namespace

using nlohmann::json;
namespace hd = hud_detail;

json prepare_hud_geometry(const std::filesystem::path& data_root, double width, double height, int percent, std::string_view orientation) {
    return hd::geometry(*hd::load_rules(data_root), width, height, percent, std::string(orientation));
}

json read_context(const std::filesystem::path& data_root, const cv::Mat& image, const json& window, const json& saved_settings,
                  const json& captured_at) {
    json out = {{"ok", false},
                {"field_hud", false},
                {"source", HUD_CONTEXT_SOURCE},
                {"observed_at", base::iso_utc(base::system_clock().utc_now())},
                {"missing", json::array()},
                {"profile", nullptr},
                {"canvas_scale", nullptr},
                {"current_instance_memory_read", false},
                {"game_input_sent", false},
                {"scope", HUD_CONTEXT_SCOPE},
                {"candidates", json::array()}};
    std::array<std::int64_t, 4> rect{};
    if (const auto refused = hd::client_rect_of(window, rect)) {
        out["missing"].push_back(*refused);
        return out;
    }
    const std::int64_t width = rect[2] - rect[0];
    const std::int64_t height = rect[3] - rect[1];
    out["viewport"] = {{"width", width}, {"height", height}, {"origin", json::array({rect[0], rect[1]})}};
    out["window_identity"] = {{"hwnd", value_of(window, "hwnd")},
                              {"pid", value_of(window, "pid")},
                              {"process_started_at", value_of(window, "process_started_at")},
                              {"exe_path", value_of(window, "exe_path")}};
    out["client_rect"] = json::array({rect[0], rect[1], rect[2], rect[3]});
    out["window_observed_at"] = value_of(window, "observed_at");
    if (!captured_at.is_null()) out["frame_observed_at"] = captured_at;
    out["frame_freshness_owner"] = hd::FRESHNESS_OWNER;
    if (image.empty() || image.type() != CV_8UC3) {
        out["missing"].push_back(MSG_IMAGE_UNAVAILABLE);
        return out;
    }
    if (image.cols != width || image.rows != height) {
        out["missing"].push_back(MSG_CAPTURE_SIZE_MISMATCH);
        return out;
    }
    if (has_text(window, "access_blocker")) {
        out["missing"].push_back(MSG_WINDOW_ACCESS_BLOCKED);
        return out;
    }
    try {
        hd::fit(data_root, out, image, saved_settings, rect);
    } catch (const std::invalid_argument& e) {
        out["missing"].push_back(e.what());
    } catch (const std::out_of_range& e) {
        out["missing"].push_back(e.what());
    } catch (const std::runtime_error& e) {
        out["missing"].push_back(e.what());
    } catch (const cv::Exception& e) {
        out["missing"].push_back(std::string(MSG_IMAGE_UNAVAILABLE) + ":" + e.what());
    }
    return out;
}

json read_saved_settings(const std::optional<std::filesystem::path>& folder, bool force) {
    mini_torvek::GameUiSettingsReader reader(folder);
    return saved_settings_record(*reader.read(force));
}

json saved_settings_record(const mini_torvek::GameUiSettings& settings) {
    return {{"style", settings.style},
            {"percent", settings.percent},
            {"available", settings.available()},
            {"signature", settings.signature},
            {"reason", settings.reason},
            {"source_paths", settings.source_paths},
            {"observed_at", settings.observed_at}};
}

CurrentContextReader::CurrentContextReader(std::filesystem::path data_root, SavedSettingsSource settings)
    : data_root_(std::move(data_root)), settings_(std::move(settings)) {}

json CurrentContextReader::identify(const cv::Mat& image, const json& window, const json& saved_settings, const json& captured_at) const {
    if (saved_settings.is_null() && settings_) {
        const mini_torvek::GameUiSettingsPtr settings = settings_();
        return read_context(data_root_, image, window, settings ? saved_settings_record(*settings) : json(), captured_at);
    }
    return read_context(data_root_, image, window, saved_settings, captured_at);
}

}  // namespace torvek2
