#include "mini_torvek/observe/dungeon_routes.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/coords/dungeon_routes.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"

namespace mini_torvek::dungeon_routes {
namespace {

// One canonical search band of the footer capsules.
struct FooterBand {
    int width = 0;
    int height = 0;
    cv::Rect bounds;
};

FooterBand footer_band(const RuleSnapshot& rules, const GameFrame& frame, bool half) {
    const RouteGeometry detection = named_geometry(rules, "footer_detection", &frame.info());
    const RouteGeometry* entry = detection.member(half ? "half" : "wide");
    const RouteGeometry* size = entry ? entry->member("size") : nullptr;
    const RouteGeometry* bounds = entry ? entry->member("bounds") : nullptr;
    if (!size || !bounds || !size->is_value() || !bounds->is_region()) {
        throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes footer_detection");
    }
    const Point s = size->point();
    const NormalizedRegion b = bounds->region();
    FooterBand band;
    band.width = static_cast<int>(s.x);
    band.height = static_cast<int>(s.y);
    if (band.width <= 0 || band.height <= 0) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes footer_detection");
    const int left = std::clamp(static_cast<int>(b[0]), 0, band.width);
    const int top = std::clamp(static_cast<int>(b[1]), 0, band.height);
    const int right = std::clamp(static_cast<int>(b[2]), left, band.width);
    const int bottom = std::clamp(static_cast<int>(b[3]), top, band.height);
    band.bounds = cv::Rect(left, top, right - left, bottom - top);
    return band;
}

// Share of white glyph pixels (smallest channel above 210, spread below 35).
double glyph_share(const cv::Mat& rgb) {
    if (rgb.empty()) return 0;
    return static_cast<double>(pixel_tests::bright_neutral_count(rgb, 210, 35)) / static_cast<double>(rgb.total());
}

std::vector<NormalizedRegion> region_list(const RouteGeometry& value) {
    std::vector<NormalizedRegion> out;
    if (value.is_value() && value.value().is_array()) {
        for (const auto& item : value.value()) out.push_back(RouteGeometry::from_json(item).region());
    } else if (value.is_list()) {
        for (const auto& item : value.items()) out.push_back(item.region());
    } else {
        throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes region list");
    }
    return out;
}

}  // namespace

std::vector<NormalizedRegion> footer_capsules(const RuleSnapshot& rules, const GameFrame& frame, bool wide) {
    const bool half = coordinates::is_half_window(frame.width(), frame.height());
    const FooterBand band = footer_band(rules, frame, half);
    cv::Mat canonical;
    cv::resize(frame.image(), canonical, cv::Size(band.width, band.height), 0, 0, cv::INTER_LINEAR);
    cv::Mat green = pixel_tests::capsule_green_mask(canonical);
    cv::Mat kept = cv::Mat::zeros(green.size(), CV_8U);
    if (!band.bounds.empty()) green(band.bounds).copyTo(kept(band.bounds));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(kept, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    std::vector<NormalizedRegion> out;
    for (const auto& contour : contours) {
        const cv::Rect r = cv::boundingRect(contour);
        const double w = r.width, h = r.height, centre_y = r.y + h / 2;
        const double area = cv::contourArea(contour);
        const double glyphs = glyph_share(canonical(r));
        if (half) {
            if (w < 200 || w > 360 || h < 76 || h > 103 || centre_y < 1943 || centre_y > 1980) continue;
            if (area < 0.78 * w * h || glyphs < 0.005 || glyphs > 0.35) continue;
            out.push_back({(r.x + 15) / 1916.0, (r.y + 12) / 2041.0, (r.x + w - 15) / 1916.0, (r.y + h - 12) / 2041.0});
        } else {
            const double max_w = wide ? 600 : 210, max_aspect = wide ? 13 : 3.6, min_glyphs = wide ? 0.005 : 0.015;
            if (w < 130 || w > max_w || h < 48 || h > 82 || centre_y < 998 || centre_y > 1038) continue;
            if (w / h < 1.8 || w / h > max_aspect) continue;
            if (area < 0.8 * w * h || glyphs < min_glyphs || glyphs > 0.35) continue;
            out.push_back({(r.x + 10) / 1920.0, (r.y + 8) / 1080.0, (r.x + w - 10) / 1920.0, (r.y + h - 8) / 1080.0});
        }
    }
    return out;
}

std::optional<RoleRegions> abyss_footer_layout(const RuleSnapshot& rules, const GameFrame& frame, std::string_view module) {
    const bool half = coordinates::is_half_window(frame.width(), frame.height());
    const bool vanguard = half && module == "vanguard";
    const nlohmann::json* info = &frame.info();
    const RouteGeometry slots_value =
        named_geometry(rules, half ? (vanguard ? "HALF_VANGUARD_RESULT_SLOTS" : "HALF_RESULT_SLOTS") : "ABYSS_RESULT_SLOTS", info);
    RoleRegions slots;
    for (const char* role : {"exit", "retry", "other"}) {
        if (const RouteGeometry* r = slots_value.member(role)) slots.emplace_back(role, r->region());
    }
    if (slots.empty()) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes result slots");
    std::vector<NormalizedRegion> bodies;
    if (half) {
        bodies = region_list(named_geometry(rules, vanguard ? "HALF_VANGUARD_BODY_SLOTS" : "HALF_RESULT_BODY_SLOTS", info));
    } else {
        for (const auto& slot : slots) bodies.push_back(slot.second);
    }
    for (const NormalizedRegion& body : bodies) {
        if (pixel_tests::green_share(frame, body) < 0.35) return std::nullopt;
    }
    const RouteGeometry gaps_value = named_geometry(rules, "footer_gaps", info);
    const RouteGeometry* gaps = gaps_value.member(half ? (vanguard ? "half_vanguard" : "half") : "wide");
    if (!gaps) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes footer_gaps");
    // One wide green area is not a row of separate buttons.
    for (const NormalizedRegion& gap : region_list(*gaps)) {
        if (pixel_tests::green_share(frame, gap) > 0.5) return std::nullopt;
    }
    return slots;
}

void ResultRevealGate::observe(std::string_view signal, double now) {
    if (signal == "clear_intro" || signal == "loot_intro") {
        if (!since) since = now;
        phase = std::string(signal);
    } else if (signal != "unknown") {
        since.reset();
        phase.reset();
    }
}

bool ResultRevealGate::ready(double now) const { return phase && since && now - *since >= seconds; }

ResultButtonStability::ResultButtonStability(double seconds) : seconds(seconds) {
    if (!std::isfinite(seconds) || seconds < 0) throw MiniError(MSG_SETTLE_SECONDS);
}

bool ResultButtonStability::observe(const std::optional<Buttons>& seen, double now) {
    std::optional<Buttons> current = seen;
    if (current && current->empty()) current.reset();
    bool same = current && buttons && current->size() == buttons->size();
    if (same) {
        for (const auto& [role, region] : *current) {
            const auto it = buttons->find(role);
            if (it == buttons->end()) {
                same = false;
                break;
            }
            for (std::size_t i = 0; i < 4; ++i) {
                if (std::abs(region[i] - it->second[i]) > 0.003) same = false;
            }
        }
    }
    if (!same) {
        since = current ? std::optional<double>(now) : std::nullopt;
        samples = 0;
    }
    buttons = current;
    if (!current) return false;
    ++samples;
    return samples >= 2 && now - *since >= seconds;
}

ZoneKey destination_key(const RuleSnapshot& rules, const nlohmann::json& destination) {
    const auto section = destination.is_object() ? destination.find("section") : destination.end();
    if (!destination.is_object() || section == destination.end() || !section->is_string()) throw MiniError(MSG_SECTION_FORMAT);
    const std::string text = section->get<std::string>();
    const auto key = zone_key(text);
    if (!key || std::count(text.begin(), text.end(), '-') != 1) throw MiniError(MSG_SECTION_FORMAT);
    if (!named_geometry(rules, "ZONE_POINTS").zone(*key)) throw MiniError(MSG_ZONE_UNSURVEYED);
    return *key;
}

std::vector<dungeon_profiles::TapeStep> initial_tape(const RuleSnapshot& rules, std::string_view module, const nlohmann::json& destination,
                                                      const std::optional<ClientPixelSize>& size) {
    const std::string mod(module);
    if (!named_geometry(rules, "MODE_POINTS").member(mod)) throw MiniError(MSG_FIXED_TAPE_MODULE);
    const auto difficulty_it = destination.is_object() ? destination.find("difficulty") : destination.end();
    const std::string difficulty =
        destination.is_object() && difficulty_it != destination.end() && difficulty_it->is_string() ? difficulty_it->get<std::string>() : "";
    std::vector<dungeon_profiles::TapeStep> tape;
    if (dungeon_profiles::half_size(size)) {
        dungeon_profiles::validate_destination(module, destination, size);
        const ZoneKey key = destination_key(rules, destination);
        const RouteGeometry difficulties = named_geometry(rules, "HALF_DIFFICULTIES");
        const RouteGeometry* per_module = difficulties.member(mod);
        const RouteGeometry* chosen = per_module ? per_module->member(difficulty) : nullptr;
        if (!chosen) throw MiniError(MSG_HALF_DIFFICULTY);
        const RouteGeometry modes = named_geometry(rules, "HALF_MODE_REGIONS");
        const RouteGeometry zones = named_geometry(rules, "HALF_ZONE_REGIONS");
        const RouteGeometry* mode = modes.member(mod);
        const RouteGeometry* module_zones = zones.member(mod);
        const RouteGeometry* zone = module_zones ? module_zones->zone(key) : nullptr;
        if (!mode || !zone) throw MiniError(MSG_ZONE_UNSURVEYED);
        tape.push_back({dungeon_profiles::TapeAction::click, mode->region()});
        tape.push_back({dungeon_profiles::TapeAction::click, chosen->region()});
        tape.push_back({dungeon_profiles::TapeAction::click, zone->region()});
        tape.push_back({dungeon_profiles::TapeAction::click, dungeon_profiles::region_for(rules, "FLOOR_ENTER_REGION", size)});
        return tape;
    }
    const ZoneKey key = destination_key(rules, destination);
    const RouteGeometry difficulties = named_geometry(rules, module == "deep" ? "DEEP_DIFFICULTY_REGIONS" : "DIFFICULTY_REGIONS");
    const RouteGeometry* chosen = difficulties.member(difficulty);
    if (!chosen) throw MiniError(MSG_DIFFICULTY);
    const RouteGeometry modes = named_geometry(rules, "MODE_REGIONS");
    const RouteGeometry zones = named_geometry(rules, "ZONE_REGIONS");
    const RouteGeometry* mode = modes.member(mod);
    const RouteGeometry* zone = zones.zone(key);
    if (!mode) throw MiniError(MSG_FIXED_TAPE_MODULE);
    if (!zone) throw MiniError(MSG_ZONE_UNSURVEYED);
    tape.push_back({dungeon_profiles::TapeAction::click, mode->region()});
    tape.push_back({dungeon_profiles::TapeAction::click, chosen->region()});
    tape.push_back({dungeon_profiles::TapeAction::click, zone->region()});
    tape.push_back({dungeon_profiles::TapeAction::click, named_geometry(rules, "FLOOR_ENTER_REGION").region()});
    return tape;
}

std::optional<bool> text_toggle_state(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const NormalizedRegion& region) {
    const std::string text = normalized(reader.text(rules, frame, region));
    if (text.find("선택됨") != std::string::npos || text.find("선택될") != std::string::npos) return true;
    if (text.find("도전") != std::string::npos) return false;
    return std::nullopt;
}

std::optional<std::string> entry_option_state(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region, std::string_view module) {
    const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(region, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return std::nullopt;
    const bool deep = module == "deep";
    nlohmann::json palette = nlohmann::json::object();
    palette["selected"] = deep ? nlohmann::json{73, 34, 46} : nlohmann::json{46, 22, 113};
    palette["available"] = deep ? nlohmann::json{206, 64, 96} : nlohmann::json{129, 99, 255};
    palette["disabled"] = nlohmann::json{53, 59, 64};
    palette = execution_rules::value(rules, "dungeon.option.palette." + std::string(module), palette);
    const nlohmann::json tolerance = execution_rules::value(rules, "dungeon.option.rgb_tolerance", nlohmann::json{12, 10, 12});
    const double fraction = execution_rules::number(rules, "dungeon.option.color_fraction", 0.55);
    const auto triple = [](const nlohmann::json& v, const char* what) {
        if (!v.is_array() || v.size() != 3 ||
            !std::all_of(v.begin(), v.end(), [](const nlohmann::json& x) { return base::is_finite_number(x); })) {
            throw ExecutionRuleError(std::string("규칙 자료형 불일치: ") + what);
        }
        return std::array<double, 3>{v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
    };
    if (!palette.is_object()) throw ExecutionRuleError("규칙 자료형 불일치: dungeon.option.palette");
    const auto tol = triple(tolerance, "dungeon.option.rgb_tolerance");
    const cv::Mat crop = frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    std::vector<std::string> matching;
    for (const char* state : {"selected", "available", "disabled"}) {
        if (!palette.contains(state)) continue;
        const auto colour = triple(palette[state], "dungeon.option.palette");
        std::size_t hits = 0;
        for (int y = 0; y < crop.rows; ++y) {
            const auto* row = crop.ptr<cv::Vec3b>(y);
            for (int x = 0; x < crop.cols; ++x) {
                bool close = true;
                for (int c = 0; c < 3; ++c) close = close && std::abs(row[x][c] - colour[c]) <= tol[c];
                if (close) ++hits;
            }
        }
        if (static_cast<double>(hits) >= fraction * static_cast<double>(crop.total())) matching.push_back(state);
    }
    if (matching.size() != 1) return std::nullopt;
    return matching[0];
}

std::optional<FooterButtons> footer_button_pair(std::vector<NormalizedRegion> candidates,
                                                const std::optional<ClientPixelSize>& size, bool include_other) {
    if (candidates.size() < 2 || candidates.size() > 3) return std::nullopt;
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    const auto cx = [](const NormalizedRegion& r) { return (r[0] + r[2]) / 2; };
    const auto cy = [](const NormalizedRegion& r) { return (r[1] + r[3]) / 2; };
    double low = 1e300, high = -1e300;
    for (const auto& c : candidates) {
        low = std::min(low, cy(c));
        high = std::max(high, cy(c));
    }
    if (high - low > 0.01) return std::nullopt;
    const bool half = size && coordinates::is_half_window(size->width, size->height);
    const int n = static_cast<int>(candidates.size());
    const double min_gap = half ? (n == 2 ? 0.175 : 0.115) : 0.08;
    const double max_gap = half ? (n == 2 ? 0.198 : 0.135) : 0.14;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const double gap = cx(candidates[i]) - cx(candidates[i - 1]);
        if (gap < min_gap || gap > max_gap) return std::nullopt;
    }
    FooterButtons out;
    out["exit"] = FooterObservation{candidates[0], n};
    out["retry"] = FooterObservation{candidates[1], n};
    if (include_other && n == 3) out["other"] = FooterObservation{candidates[2], n};
    return out;
}

std::optional<FooterButtons> result_footer_buttons(const RuleSnapshot& rules, const GameFrame& frame, bool include_other) {
    return footer_button_pair(footer_capsules(rules, frame, false), ClientPixelSize{frame.width(), frame.height()}, include_other);
}

bool result_footer_ready(const RuleSnapshot& rules, const GameFrame& frame) { return result_footer_buttons(rules, frame).has_value(); }

std::optional<bool> matching_toggle_state(const RuleSnapshot& rules, const GameFrame& frame, const std::optional<NormalizedRegion>& given) {
    const NormalizedRegion region =
        given ? *given : dungeon_profiles::region_for(rules, "MATCHING_TOGGLE_REGION", ClientPixelSize{frame.width(), frame.height()});
    const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(region, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return std::nullopt;
    const double green_min = execution_rules::number(rules, "dungeon.fixed_toggle.green_min", 105.0);
    const double green_red = execution_rules::number(rules, "dungeon.fixed_toggle.green_red_ratio", 1.22);
    const double green_blue = execution_rules::number(rules, "dungeon.fixed_toggle.green_blue_ratio", 0.92);
    const double threshold = execution_rules::number(rules, "dungeon.fixed_toggle.color_fraction", 0.08);
    const cv::Mat crop = frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    std::size_t green = 0, grey = 0;
    for (int y = 0; y < crop.rows; ++y) {
        const auto* row = crop.ptr<cv::Vec3b>(y);
        for (int x = 0; x < crop.cols; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            if (g > green_min && g > r * green_red && g > b * green_blue) ++green;
            const double lo = std::min({r, g, b}), hi = std::max({r, g, b}), mean = (r + g + b) / 3;
            if (hi - lo < 30 && mean > 60 && mean < 190) ++grey;
        }
    }
    const double total = static_cast<double>(crop.total());
    if (green / total > threshold) return true;
    if (grey / total > threshold) return false;
    return std::nullopt;
}

bool free_cta_backing(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region) {
    const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(region, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return false;
    const cv::Mat crop = frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    std::size_t active = 0;
    for (int y = 0; y < crop.rows; ++y) {
        const auto* row = crop.ptr<cv::Vec3b>(y);
        for (int x = 0; x < crop.cols; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            const bool blue = b > 225 && r >= 70 && r <= 180 && g <= 190;
            const bool green = g > 125 && g > 1.35 * r && g > 1.05 * b && b > 55;
            if (blue || green) ++active;
        }
    }
    return static_cast<double>(active) >= execution_rules::number(rules, "dungeon.free_cta.color_fraction", 0.35) *
                                              static_cast<double>(crop.total());
}

}  // namespace mini_torvek::dungeon_routes
