#include "mini_torvek/observe/adaptive_ui.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "base/text/unicode_text.hpp"

namespace mini_torvek::adaptive_ui {
namespace {

using nlohmann::json;

// Python's notion of white space, which the caption keys were tuned with.
bool unicode_space(char32_t c) { return base::is_unicode_space(c); }

bool blank_text(std::string_view text) {
    const std::u32string wide = base::utf8_to_utf32(text);
    return std::all_of(wide.begin(), wide.end(), unicode_space);
}

double monotonic_seconds() {
    return std::chrono::duration<double>(base::system_clock().monotonic_now().time_since_epoch()).count();
}

ClientSize client_size(PixelSize size) { return ClientSize{static_cast<double>(size.first), static_cast<double>(size.second)}; }

// A region of the named bands of this reader.
NormalizedRegion band(const RuleSnapshot& rules, std::string_view name, const GameFrame& frame) { return observation_roi(rules, name, &frame); }

const std::map<std::string, std::string>& result_labels() {
    static const std::map<std::string, std::string> labels = {
        {"나가기", "exit"},   {"esc나가기", "exit"},      {"다시하기", "retry"},
        {"space다시하기", "retry"}, {"다른던전가기", "other"}, {"다음구역으로", "other"},
    };
    return labels;
}
const std::map<std::string, std::string>& hunt_labels() {
    static const std::map<std::string, std::string> labels = {
        {"머무르기", "retry"}, {"새임무", "other"}, {"새로운임무", "other"}, {"space새임무", "other"}};
    return labels;
}
const std::set<std::string>& other_action_labels() {
    static const std::set<std::string> labels = {"확인", "취소", "입장하기", "파티찾기", "이동하기", "가공하기", "설비로이동"};
    return labels;
}
constexpr const char* NEXT_ZONE = "다음구역으로";

// Alternative caption key -> canonical caption key, from dungeon.labels.aliases.
std::map<std::string, std::string> caption_aliases(const RuleSnapshot& rules) {
    std::map<std::string, std::string> out;
    const json value = execution_rules::value(rules, "dungeon.labels.aliases", json::array());
    if (!value.is_array()) return out;
    for (const json& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_array()) continue;
        const std::string canonical = label_key(pair[0].get<std::string>());
        for (const json& alt : pair[1]) {
            if (alt.is_string()) out[label_key(alt.get<std::string>())] = canonical;
        }
    }
    return out;
}

bool common_band(const std::vector<NormalizedRegion>& boxes) {
    double top = -1e300, bottom = 1e300;
    for (const auto& b : boxes) {
        top = std::max(top, b[1]);
        bottom = std::min(bottom, b[3]);
    }
    return top < bottom;
}

// One to three boxes sharing a vertical band, left to right without overlap.
bool footer_row(std::vector<NormalizedRegion> boxes) {
    if (boxes.empty() || boxes.size() > 3 || !common_band(boxes)) return false;
    std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        if (boxes[i - 1][2] > boxes[i][0]) return false;
    }
    return true;
}

bool strictly_inside(const NormalizedRegion& inner, const NormalizedRegion& outer) {
    return inner[0] > outer[0] && inner[2] < outer[2] && inner[1] > outer[1] && inner[3] < outer[3];
}

std::string cut_chars(std::string_view text, std::size_t limit) {
    const std::u32string wide = base::utf8_to_utf32(text);
    std::string out;
    for (std::size_t i = 0; i < wide.size() && i < limit; ++i) base::append_utf8(out, wide[i]);
    return out;
}

// "입장하기", optionally after "space" and a cost of digits and commas.
bool entry_key(const std::string& key) {
    static const std::string tail = "입장하기";
    if (key.size() < tail.size() || key.compare(key.size() - tail.size(), tail.size(), tail) != 0) return false;
    std::string_view head(key.data(), key.size() - tail.size());
    const auto strip_cost = [](std::string_view& s, bool front) {
        while (!s.empty()) {
            const char c = front ? s.front() : s.back();
            if (!((c >= '0' && c <= '9') || c == ',')) break;
            front ? s.remove_prefix(1) : s.remove_suffix(1);
        }
    };
    std::string_view a = head;  // cost, then "space"
    if (a.size() >= 5 && a.substr(a.size() - 5) == "space") a.remove_suffix(5);
    strip_cost(a, true);
    if (a.empty()) return true;
    std::string_view b = head;  // "space", then cost
    strip_cost(b, false);
    if (b.size() >= 5 && b.substr(0, 5) == "space") b.remove_prefix(5);
    return b.empty();
}

// "던전클리어" or "목표클리어", optionally after "s" and before "!" or ".".
bool clear_key(std::string key) {
    if (!key.empty() && (key.back() == '!' || key.back() == '.')) key.pop_back();
    if (!key.empty() && key.front() == 's') key.erase(0, 1);
    return key == "던전클리어" || key == "목표클리어";
}

std::vector<std::string> keys_of(const std::vector<TextBox>& rows) {
    std::vector<std::string> keys;
    for (const TextBox& row : rows) keys.push_back(label_key(row.text));
    return keys;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

NormalizedRegion json_region(const json& v, std::string_view key) {
    if (!v.is_array() || v.size() != 4 ||
        !std::all_of(v.begin(), v.end(), [](const json& x) { return base::is_finite_number(x); })) {
        throw ExecutionRuleError("규칙 자료형 불일치: coordinates." + std::string(key));
    }
    return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

}  // namespace

std::string label_key(std::string_view text) {
    std::string kept;
    for (const char32_t c : base::utf8_to_utf32(text)) {
        if (!unicode_space(c)) base::append_utf8(kept, c);
    }
    return base::casefold(kept);
}

PixelSize frame_size(const GameFrame& frame) {
    if (frame.width() <= 0 || frame.height() <= 0) throw MiniError(MSG_BAD_SIZE);
    return {frame.width(), frame.height()};
}

void require_region(const NormalizedRegion& r) {
    if (!std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); })) throw MiniError(MSG_BAD_REGION);
    if (!(0 <= r[0] && r[0] < r[2] && r[2] <= 1 && 0 <= r[1] && r[1] < r[3] && r[3] <= 1)) {
        throw MiniError(MSG_REGION_OUTSIDE);
    }
}

ObservedTarget::ObservedTarget(const NormalizedRegion& region, PixelSize client_size, std::string role,
                               std::optional<double> observed_at, std::optional<std::int64_t> layout_generation,
                               std::optional<int> footer_count)
    : region_(region),
      client_size_(client_size),
      role_(std::move(role)),
      layout_generation_(layout_generation),
      footer_count_(footer_count) {
    require_region(region_);
    if (client_size_.first <= 0 || client_size_.second <= 0) throw MiniError(MSG_BAD_SIZE);
    if (blank_text(role_)) throw MiniError(MSG_ROLE_REQUIRED);
    observed_at_ = observed_at ? *observed_at : monotonic_seconds();
    if (!std::isfinite(observed_at_) || observed_at_ < 0) throw MiniError(MSG_BAD_OBSERVED_AT);
    if (layout_generation_ && *layout_generation_ <= 0) throw MiniError(MSG_BAD_GENERATION);
}

bool needs_adaptive(const std::optional<PixelSize>& size) {
    if (!size) return false;
    if (size->first <= 0 || size->second <= 0) throw MiniError(MSG_BAD_SIZE);
    return !coordinates::is_fixed_profile_size({size->first, size->second});
}

bool image_needs_adaptive(const GameFrame& frame) {
    const auto flag = frame.info().find("game_ui_nonlegacy");
    if (flag != frame.info().end() && flag->is_boolean() && flag->get<bool>()) return true;
    return needs_adaptive(frame_size(frame));
}

FrameProvenance image_observation(const GameFrame& frame) {
    FrameProvenance out;
    const json& info = frame.info();
    const json* time = nullptr;
    for (const char* key : {"game_frame_captured_at", "adaptive_life_observed_at"}) {
        const auto it = info.find(key);
        if (it != info.end() && !it->is_null()) {
            time = &*it;
            break;
        }
    }
    if (time) {
        if (!base::is_finite_number(*time) || time->get<double>() < 0) throw MiniError(MSG_BAD_FRAME_TIME);
        out.time = time->get<double>();
    } else {
        out.time = monotonic_seconds();
    }
    const auto generation = info.find("game_layout_generation");
    if (generation != info.end() && generation->is_number_integer()) out.generation = generation->get<std::int64_t>();
    return out;
}

std::vector<TextBox> read_rows(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const NormalizedRegion& region, double scale) {
    const PixelSize size = frame_size(frame);
    require_region(region);
    const PixelBounds b = crop_bounds(region, client_size(size), *execution_rules::region_overrides(rules));
    const std::int64_t cw = b.right - b.left, ch = b.bottom - b.top;
    if (cw < 3 || ch < 3) return {};
    const double sw = std::nearbyint(static_cast<double>(cw) * scale), sh = std::nearbyint(static_cast<double>(ch) * scale);
    const OcrResultPtr result = reader.read(rules, frame, region, scale);
    if (!result || result->boxes.size() != result->txts.size() || result->scores.size() != result->txts.size()) return {};
    std::vector<TextBox> rows;
    for (std::size_t i = 0; i < result->txts.size(); ++i) {
        if (blank_text(result->txts[i])) continue;
        const OcrQuad& q = result->boxes[i];
        double x1 = 1e300, y1 = 1e300, x2 = -1e300, y2 = -1e300;
        for (const auto& p : q) {
            if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return {};
            x1 = std::min(x1, p[0]);
            y1 = std::min(y1, p[1]);
            x2 = std::max(x2, p[0]);
            y2 = std::max(y2, p[1]);
        }
        const double score = result->scores[i];
        if (!std::isfinite(score) || score < 0 || score > 1) return {};
        // A row clipped by the band's edge is not trusted as a caption.
        if (!(1 < x1 && x1 < x2 && x2 < sw - 1 && 1 < y1 && y1 < y2 && y2 < sh - 1)) continue;
        if (score < MIN_TEXT_SCORE) continue;
        const double w = static_cast<double>(size.first), h = static_cast<double>(size.second);
        rows.push_back(TextBox{result->txts[i],
                               {(b.left + x1 / scale) / w, (b.top + y1 / scale) / h, (b.left + x2 / scale) / w,
                                (b.top + y2 / scale) / h},
                               score});
    }
    return rows;
}

std::optional<ObservedTarget> exact_target(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame,
                                           const std::vector<std::string>& labels, const NormalizedRegion& region,
                                           const std::string& role) {
    if (labels.empty() || std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return blank_text(l); })) {
        throw MiniError(MSG_LABELS_REQUIRED);
    }
    std::set<std::string> keys;
    for (const std::string& l : labels) keys.insert(label_key(l));
    std::optional<TextBox> match;
    int matches = 0;
    for (const TextBox& row : read_rows(rules, reader, frame, region)) {
        if (keys.count(label_key(row.text))) {
            ++matches;
            match = row;
        }
    }
    if (matches != 1) return std::nullopt;
    const PixelSize size = frame_size(frame);
    NormalizedRegion r = match->region;
    for (int axis = 0; axis < 2; ++axis) {
        const double extent_px = (r[axis + 2] - r[axis]) * static_cast<double>(axis ? size.second : size.first);
        const double inset_px = std::min(std::max(1.0, 0.08 * extent_px), 0.25 * extent_px);
        const double inset = inset_px / static_cast<double>(axis ? size.second : size.first);
        r[axis] += inset;
        r[axis + 2] -= inset;
    }
    const FrameProvenance p = image_observation(frame);
    return ObservedTarget(r, size, role, p.time, p.generation);
}

std::vector<NormalizedRegion> green_capsules(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region) {
    const PixelSize size = frame_size(frame);
    require_region(region);
    const PixelBounds b = crop_bounds(region, client_size(size), *execution_rules::region_overrides(rules));
    const std::array<std::int64_t, 4> key{b.left, b.top, b.right, b.bottom};
    const auto captured = frame.info().find("game_frame_captured_at");
    const bool keep = captured != frame.info().end() && captured->is_number();
    if (keep) {
        std::lock_guard lock(frame.memo().lock);
        if (const auto hit = frame.memo().capsules.find(key); hit != frame.memo().capsules.end()) return hit->second;
    }
    std::vector<NormalizedRegion> found;
    if (b.right > b.left && b.bottom > b.top) {
        const cv::Rect crop(static_cast<int>(b.left), static_cast<int>(b.top), static_cast<int>(b.right - b.left),
                            static_cast<int>(b.bottom - b.top));
        const cv::Mat mask = pixel_tests::capsule_green_mask(frame.image()(crop));
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        const double w = static_cast<double>(size.first), h = static_cast<double>(size.second);
        for (const auto& contour : contours) {
            const cv::Rect r = cv::boundingRect(contour);
            if (cv::contourArea(contour) < 0.74 * r.width * r.height) continue;
            found.push_back({(crop.x + r.x) / w, (crop.y + r.y) / h, (crop.x + r.x + r.width) / w,
                             (crop.y + r.y + r.height) / h});
        }
    }
    if (keep) {
        std::lock_guard lock(frame.memo().lock);
        frame.memo().capsules.emplace(key, found);
    }
    return found;
}

std::optional<ResultButtons> result_buttons(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, std::string_view module,
                                            const std::optional<NormalizedRegion>& region, bool owned_result,
                                            const std::optional<std::vector<Point>>& centres) {
    if (module != "abyss" && module != "vanguard" && module != "dungeon" && module != "deep" && module != "hunt") {
        return std::nullopt;
    }
    const bool hunt = module == "hunt", abyss = module == "abyss";
    const PixelSize size = frame_size(frame);
    const FrameProvenance provenance = image_observation(frame);
    ResultDiagnostics& diagnostics = reader.last_result_diagnostics;
    diagnostics = ResultDiagnostics{0, "unconfirmed", {}};
    const NormalizedRegion footer = region ? *region : band(rules, "FOOTER_ROI", frame);
    const std::vector<TextBox> rows = read_rows(rules, reader, frame, footer);
    for (const TextBox& row : rows) {
        if (diagnostics.captions.size() < 12) diagnostics.captions.push_back(cut_chars(row.text, 80));
    }

    const auto aliases = caption_aliases(rules);
    std::vector<std::string> labels;
    for (const TextBox& row : rows) {
        std::string key = label_key(row.text);
        if (const auto alias = aliases.find(key); alias != aliases.end()) key = alias->second;
        labels.push_back(std::move(key));
    }
    const auto role_of = [&](const std::string& label) -> std::optional<std::string> {
        if (const auto it = result_labels().find(label); it != result_labels().end()) return it->second;
        if (hunt) {
            if (const auto it = hunt_labels().find(label); it != hunt_labels().end()) return it->second;
        }
        return std::nullopt;
    };
    const auto refused = [&](const std::string& label) {
        return other_action_labels().count(label) > 0 || (!hunt && hunt_labels().count(label) > 0) ||
               (abyss && label == NEXT_ZONE);
    };
    const auto build = [&](const std::vector<std::pair<std::string, NormalizedRegion>>& roles) {
        ResultButtons out;
        const int count = static_cast<int>(roles.size());
        for (const auto& [role, box] : roles) {
            if (role == "other" && !abyss && !hunt) continue;
            out.emplace(role, ObservedTarget(box, size, "result." + role, provenance.time, provenance.generation, count));
        }
        return out;
    };

    // Exact captions in their order, each shown undimmed.
    const bool forbidden = std::any_of(labels.begin(), labels.end(), refused);
    if (!forbidden) {
        std::vector<std::pair<double, std::pair<std::string, NormalizedRegion>>> labelled;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (const auto role = role_of(labels[i])) labelled.push_back({rows[i].region[0], {*role, rows[i].region}});
        }
        std::sort(labelled.begin(), labelled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::string, NormalizedRegion>> ordered;
        std::vector<NormalizedRegion> boxes;
        for (const auto& entry : labelled) {
            ordered.push_back(entry.second);
            boxes.push_back(entry.second.second);
        }
        const bool in_order = ordered.size() == 3 && ordered[0].first == "exit" && ordered[1].first == "retry" &&
                              ordered[2].first == "other";
        if (in_order && footer_row(boxes) &&
            std::all_of(boxes.begin(), boxes.end(), [&](const auto& b) { return processing_screens::heading_visible(rules, frame, b); })) {
            diagnostics.basis = "footer_exact_captions";
            diagnostics.capsules = 3;
            return build(ordered);
        }
    }

    // Capsule backing.
    std::vector<NormalizedRegion> capsules = green_capsules(rules, frame, footer);
    if (centres) {
        std::erase_if(capsules, [&](const NormalizedRegion& c) {
            return std::none_of(centres->begin(), centres->end(), [&](const Point& p) {
                return c[0] <= p.x && p.x <= c[2] && c[1] <= p.y && p.y <= c[3];
            });
        });
    }
    diagnostics.capsules = static_cast<int>(capsules.size());
    if (capsules.empty()) {
        diagnostics.basis = "no_footer_backing";
        return std::nullopt;
    }
    std::sort(capsules.begin(), capsules.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
    std::vector<std::vector<NormalizedRegion>> groups;
    for (const NormalizedRegion& c : capsules) {
        bool joined_group = false;
        for (auto& group : groups) {
            std::vector<NormalizedRegion> with = group;
            with.push_back(c);
            if (common_band(with)) {
                group.push_back(c);
                joined_group = true;
                break;
            }
        }
        if (!joined_group) groups.push_back({c});
    }
    static const char* const ROLES[] = {"exit", "retry", "other"};
    std::vector<std::vector<std::pair<std::string, NormalizedRegion>>> confirmed;
    for (auto& group : groups) {
        if (!footer_row(group)) continue;
        std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
        bool conflict = false;
        int hits = 0;
        std::vector<std::pair<std::string, NormalizedRegion>> roles;
        for (std::size_t i = 0; i < group.size(); ++i) {
            const std::string role = ROLES[i];
            roles.emplace_back(role, group[i]);
            std::vector<std::string> inside_results;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                if (!strictly_inside(rows[r].region, group[i])) continue;
                const std::string& label = labels[r];
                if (refused(label)) conflict = true;
                if (const auto found = role_of(label)) inside_results.push_back(*found);
            }
            if (!inside_results.empty() && (inside_results.size() != 1 || inside_results[0] != role)) conflict = true;
            hits += static_cast<int>(inside_results.size());
        }
        if (!conflict && (hits > 0 || (owned_result && group.size() >= 2))) confirmed.push_back(roles);
    }
    if (confirmed.size() != 1) {
        diagnostics.basis = "caption_or_role_unconfirmed";
        return std::nullopt;
    }
    diagnostics.basis = owned_result ? "current_capsules_owned_cli" : "current_capsules_exact_caption";
    return build(confirmed[0]);
}

std::optional<HudRegions> prepared_hud_regions(const GameFrame& frame) {
    const auto it = frame.info().find("prepared_hud_regions");
    if (it == frame.info().end() || !it->is_object()) return std::nullopt;
    try {
        HudRegions out{json_region(it->at("menu"), "menu"), json_region(it->at("map"), "map"),
                       json_region(it->at("shortcuts"), "shortcuts")};
        for (const auto& r : {out.menu, out.map, out.shortcuts}) require_region(r);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;  // a malformed map is no prepared regions
    }
}

bool field_ready(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const std::optional<HudRegions>& given) {
    const std::optional<HudRegions> regions = given ? given : prepared_hud_regions(frame);
    if (!regions) {
        const auto flag = frame.info().find("game_ui_nonlegacy");
        if (flag != frame.info().end() && flag->is_boolean() && flag->get<bool>()) {
            throw CoordinatePreparationRequired(MSG_NO_HUD_REGIONS);
        }
    }
    const auto count_key = [](const std::vector<TextBox>& rows, const std::string& key, const TextBox** one) {
        int n = 0;
        for (const TextBox& row : rows) {
            if (label_key(row.text) == key) {
                ++n;
                if (one) *one = &row;
            }
        }
        return n;
    };
    for (const double scale : {1.0, 3.0}) {
        if (regions) {
            const auto menu = read_rows(rules, reader, frame, regions->menu, scale);
            const auto map = read_rows(rules, reader, frame, regions->map, scale);
            if (count_key(menu, "esc", nullptr) == 1 && count_key(map, "m", nullptr) == 1) return true;
            if (shortcut_row_ready(rules, frame, read_rows(rules, reader, frame, regions->shortcuts, scale), regions->shortcuts)) {
                return true;
            }
        } else {
            const auto rows = read_rows(rules, reader, frame, band(rules, "HUD_ROI", frame), scale);
            if (shortcut_row_ready(rules, frame, rows)) return true;
            const TextBox* menu = nullptr;
            const TextBox* map = nullptr;
            if (count_key(rows, "esc", &menu) == 1 && count_key(rows, "m", &map) == 1) {
                const double mx = (menu->region[0] + menu->region[2]) / 2, my = (menu->region[1] + menu->region[3]) / 2;
                const double px = (map->region[0] + map->region[2]) / 2, py = (map->region[1] + map->region[3]) / 2;
                const double menu_h = menu->region[3] - menu->region[1], map_h = map->region[3] - map->region[1];
                const double ratio = map_h / menu_h;
                if (px >= mx - 0.06 && py - my >= 0.008 && py - my <= 0.32 && ratio >= 0.4 && ratio <= 2.5) return true;
            }
        }
    }
    return false;
}

std::string dungeon_signal(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const std::optional<SignalRegions>& given) {
    SignalRegions regions;
    if (given) {
        regions = *given;
    } else {
        regions.footer = band(rules, "FOOTER_ROI", frame);
        regions.clear = band(rules, "CLEAR_ROI", frame);
        regions.loot = band(rules, "LOOT_ROI", frame);
        regions.match_title = band(rules, "MATCH_TITLE_ROI", frame);
    }
    const std::vector<std::string> footer = keys_of(read_rows(rules, reader, frame, regions.footer));
    reader.last_dungeon_footer = cut_chars(joined(footer, " "), 160);
    const std::vector<std::string> matching =
        regions.matching_footer && *regions.matching_footer != regions.footer
            ? keys_of(read_rows(rules, reader, frame, *regions.matching_footer))
            : footer;
    const std::string matching_text = joined(matching, "");
    if (matching_text.find("모든플레이어") != std::string::npos && matching_text.find("자동입장") != std::string::npos) {
        const auto titles = keys_of(read_rows(rules, reader, frame, regions.match_title));
        if (std::count(titles.begin(), titles.end(), "우연한만남") == 1) return "matching";
    }
    if (result_touch_prompt(joined(footer, " "))) return "clear_intro";
    if (result_buttons(rules, reader, frame, "abyss", given ? std::optional(regions.footer) : std::nullopt)) return "result";
    if (std::any_of(footer.begin(), footer.end(), entry_key)) return "entry";
    const auto banner = keys_of(read_rows(rules, reader, frame, regions.clear));
    if (std::any_of(banner.begin(), banner.end(), clear_key)) return "clear_intro";
    const auto loot = keys_of(read_rows(rules, reader, frame, regions.loot));
    if (std::count(loot.begin(), loot.end(), "발견한전리품") == 1) return "loot_intro";
    return "unknown";
}

std::vector<NormalizedRegion> quit_regions(const RuleSnapshot& rules, const GameFrame& frame) {
    const PixelSize size = frame_size(frame);
    const NormalizedRegion roi = band(rules, "QUIT_ROI", frame);
    require_region(roi);
    PixelBounds b = crop_bounds(roi, client_size(size), *execution_rules::region_overrides(rules));
    b.bottom = std::min<std::int64_t>(size.second, static_cast<std::int64_t>(std::ceil(roi[3] * static_cast<double>(size.second))));
    if (b.right <= b.left || b.bottom <= b.top) return {};
    const cv::Rect crop(static_cast<int>(b.left), static_cast<int>(b.top), static_cast<int>(b.right - b.left),
                        static_cast<int>(b.bottom - b.top));
    const cv::Mat pixels = frame.image()(crop);
    const cv::Mat mask = pixel_tests::capsule_green_mask(pixels);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const double fw = static_cast<double>(size.first), fh = static_cast<double>(size.second);
    const double m = std::min(fw, fh);
    std::vector<NormalizedRegion> out;
    for (const auto& contour : contours) {
        const cv::Rect r = cv::boundingRect(contour);
        const double w = r.width, h = r.height;
        if (h < std::max(14.0, 0.01 * m) || h > 0.12 * m) continue;
        if (w / h < 4 || w / h > 18 || w < 0.12 * fw || w > 0.78 * fw) continue;
        if (std::abs(crop.x + r.x + w / 2 - fw / 2) > 0.18 * fw) continue;
        if (cv::contourArea(contour) < 0.7 * w * h) continue;
        const std::size_t white = pixel_tests::bright_neutral_count(pixels(r), 205, 40);
        const double share = static_cast<double>(white) / (w * h);
        if (share < 0.002 || share > 0.25) continue;
        const double pad = std::max(3.0, std::nearbyint(0.16 * h));
        const double x1 = std::max(0.0, crop.x + r.x - pad), y1 = std::max(0.0, crop.y + r.y - pad);
        const double x2 = std::min(fw, crop.x + r.x + w + pad), y2 = std::min(fh, crop.y + r.y + h + pad);
        out.push_back({x1 / fw, y1 / fh, x2 / fw, y2 / fh});
    }
    std::sort(out.begin(), out.end());
    return out;
}

NormalizedRegion observation_roi(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame, const RuleCoordinateRuntime* runtime) {
    const std::string key = "observation.adaptive_ui." + std::string(name);
    const RuleValue value = execution_rules::geometry(rules, key, frame ? &frame->info() : nullptr, runtime);
    return json_region(*value, key);
}

}  // namespace mini_torvek::adaptive_ui
