#include "mini_torvek/observe/focused_ocr.hpp"

#include <cerrno>
#include <cmath>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {
namespace {

// A failure worth trying again: an operating-system error other than a
// missing file, or an inference error that is not about the model or input.
bool transient(const std::exception& e) {
    if (const auto* ort = dynamic_cast<const OcrRuntimeError*>(&e)) {
        switch (ort->code()) {
            case OCR_STATUS_INVALID_ARGUMENT:
            case OCR_STATUS_INVALID_GRAPH:
            case OCR_STATUS_INVALID_PROTOBUF:
            case OCR_STATUS_NO_SUCHFILE:
            case OCR_STATUS_NOT_IMPLEMENTED: return false;
            default: return true;
        }
    }
    if (const auto* os = dynamic_cast<const std::system_error*>(&e)) {
        return os->code() != std::errc::no_such_file_or_directory;
    }
    return false;
}

using nlohmann::json;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <typename... Parts>
bool has_any(std::string_view text, Parts... parts) {
    return (has(text, parts) || ...);
}

// The first characters of a caption; bytes that are not UTF-8 shown as U+FFFD.
std::string first_chars(std::string_view text, std::size_t limit) { return base::utf8_prefix(base::lossy_utf8(text), limit); }

RuleValue focused_value(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame) {
    return execution_rules::geometry(rules, "observation.focused_ocr." + std::string(name), frame ? &frame->info() : nullptr);
}

NormalizedRegion region_of(const json& v, std::string_view name) {
    if (!v.is_array() || v.size() != 4 ||
        !std::all_of(v.begin(), v.end(), [](const json& x) { return base::is_finite_number(x); })) {
        throw ExecutionRuleError("규칙 자료형 불일치: coordinates.observation.focused_ocr." + std::string(name));
    }
    return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

NormalizedRegion focused_region(const RuleSnapshot& rules, std::string_view name, const GameFrame& frame) {
    return region_of(*focused_value(rules, name, &frame), name);
}

bool half_frame(const GameFrame& frame) { return coordinates::is_half_window(frame.width(), frame.height()); }

// The case-folded runs of ASCII letters of a text.
std::vector<std::string> letter_runs(std::string_view text) {
    std::vector<std::string> runs;
    std::string run;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            run += static_cast<char>(c | 0x20);
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

// Runs of ASCII digits and letters and Hangul syllables of a raw text.
std::vector<std::string> word_runs(std::string_view text) {
    std::vector<std::string> runs;
    std::string run;
    for (const char32_t c : base::utf8_to_utf32(text)) {
        const bool kept = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                          (c >= 0xAC00 && c <= 0xD7A3);
        if (kept) {
            base::append_utf8(run, c);
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

double number_or(const nlohmann::json& info, const char* key, double fallback) {
    const auto it = info.find(key);
    return it != info.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::string normalized(std::string_view value) {
    std::string kept;
    for (const char32_t c : base::utf8_to_utf32(value)) {
        const bool keep = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                          (c >= 0xAC00 && c <= 0xD7A3);
        if (keep) base::append_utf8(kept, c);
    }
    return base::casefold(kept);
}

bool result_touch_prompt(std::string_view value) {
    const std::string t = normalized(value);
    if (t == "화면을터치") return true;
    // Stems: "면을터치", or "화면" + ("" | "을터" | "을" | "터") + "치"; each must be
    // followed at once by "해주세".
    static const std::string stems[] = {"면을터치", "화면치", "화면을터치", "화면을치", "화면터치"};
    for (const std::string& stem : stems) {
        const std::string with_tail = stem + "해주세";
        if (t.find(with_tail) != std::string::npos) return true;
    }
    return false;
}

std::unique_ptr<FocusedOCR> FocusedOCR::create(base::Clock& clock) { return create(default_ocr_model_folder(), clock); }

std::unique_ptr<FocusedOCR> FocusedOCR::create(const std::filesystem::path& folder, base::Clock& clock) {
    if (!ocr_models_intact(folder)) throw std::runtime_error(std::string(MSG_OCR_MODELS_DAMAGED));
    return std::make_unique<FocusedOCR>(std::make_shared<MiniOcrEngine>(folder), clock);
}

FocusedOCR::FocusedOCR(std::shared_ptr<OcrEngine> engine, base::Clock& clock)
    : engine_(std::move(engine)), clock_(clock) {}

FocusedOCR& FocusedOCR::bind_observation(std::function<void()> check, std::function<void(const std::string&)> status) {
    check_ = std::move(check);
    status_ = std::move(status);
    return *this;
}

OcrResultPtr FocusedOCR::guarded_inference(const cv::Mat& bgr, const OcrCropOrigin& origin) {
    bool announced = false;
    std::optional<base::MonoTime> failing_since;
    while (true) {
        if (check_) check_();
        try {
            return engine_->run_crop(bgr, origin);
        } catch (const std::exception& e) {
            if (!transient(e)) throw;
            if (!check_) throw ObservationUnavailable(MSG_OCR_RETRY);
            // An engine that fails on every run would hold an unattended job
            // forever: after two minutes of consecutive failures the job stops
            // and asks for attention.
            const auto now = clock_.monotonic_now();
            if (!failing_since) failing_since = now;
            if (now - *failing_since >= std::chrono::duration<double>(OCR_RETRY_LIMIT_SECONDS)) {
                throw MiniError(std::string(MSG_OCR_GAVE_UP) + e.what());
            }
            if (!announced) {
                announced = true;
                if (status_) status_(std::string(MSG_OCR_RETRY));
            }
            for (int i = 0; i < 5; ++i) {
                check_();
                clock_.sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
}

OcrResultPtr FocusedOCR::read(const RuleSnapshot& rules, const GameFrame& frame, const std::array<double, 4>& region, double scale) {
    const auto& info = frame.info();
    const Epoch epoch{frame.width(), frame.height(), number_or(info, "game_frame_captured_at", -1),
                      static_cast<std::int64_t>(number_or(info, "game_layout_generation", -1))};
    if (frame_serial_ != frame.serial() || epoch_ != epoch) {
        frame_serial_ = frame.serial();
        epoch_ = epoch;
        results_.clear();
    }
    const ClientSize client{static_cast<double>(frame.width()), static_cast<double>(frame.height())};
    const PixelBounds b = crop_bounds(region, client, *execution_rules::region_overrides(rules));
    const CropKey key{b.left, b.top, b.right, b.bottom, scale};
    if (const auto hit = results_.find(key); hit != results_.end()) return hit->second;

    cv::Mat crop = frame.image()(cv::Rect(static_cast<int>(b.left), static_cast<int>(b.top),
                                          static_cast<int>(b.right - b.left), static_cast<int>(b.bottom - b.top)));
    if (scale != 1.0) {
        cv::Mat larger;
        cv::resize(crop, larger,
                   cv::Size(static_cast<int>(std::lround(crop.cols * scale)), static_cast<int>(std::lround(crop.rows * scale))),
                   0, 0, cv::INTER_LANCZOS4);
        crop = larger;
    }
    cv::Mat bgr;
    cv::cvtColor(crop, bgr, cv::COLOR_RGB2BGR);
    OcrResultPtr result =
        guarded_inference(bgr, OcrCropOrigin{static_cast<double>(b.left), static_cast<double>(b.top), scale});
    results_.emplace(key, result);
    return result;
}

std::string FocusedOCR::dungeon_signal(const RuleSnapshot& rules, const GameFrame& frame) {
    if (adaptive_ui::image_needs_adaptive(frame)) return adaptive_ui::dungeon_signal(rules, *this, frame);
    const bool half = half_frame(frame);
    const std::vector<NormalizedRegion> bands = result_text_regions(rules, std::nullopt, &frame);
    const std::string footer = normalized(text(rules, frame, bands[0]));
    last_dungeon_footer = first_chars(footer, 160);
    if (half && has(footer, "모든플레이어") && has(footer, "자동입장") &&
        normalized(text(rules, frame, focused_region(rules, "HALF_MATCH_TITLE_REGION", frame))) == "우연한만남") {
        return "matching";
    }
    if (result_touch_prompt(footer)) return "clear_intro";
    if (has_any(footer, "다시하기", "나가기", "다른던전가기")) return "result";
    if (has(footer, "입장하기")) return "entry";
    const std::string banner = normalized(text(rules, frame, bands[1]));
    if (has(banner, "던전클리어") || (half && has(banner, "목표클리어"))) return "clear_intro";
    for (std::size_t i = 2; i < bands.size(); ++i) {
        if (has(normalized(text(rules, frame, bands[i])), "발견한전리품")) return "loot_intro";
    }
    return "unknown";
}

bool FocusedOCR::field_ready(const RuleSnapshot& rules, const GameFrame& frame) {
    if (adaptive_ui::image_needs_adaptive(frame)) {
        return adaptive_ui::field_ready(rules, *this, frame, adaptive_ui::prepared_hud_regions(frame));
    }
    const bool half = half_frame(frame);
    const auto marker = [&](std::string_view name, const char* word) {
        const NormalizedRegion region = focused_region(rules, name, frame);
        for (const double scale : {1.0, 3.0}) {
            const auto runs = letter_runs(text(rules, frame, region, scale));
            if (std::find(runs.begin(), runs.end(), word) != runs.end()) return true;
        }
        return false;
    };
    const bool menu = marker(half ? "HALF_HUD_MENU_REGION" : "HUD_MENU_REGION", "esc");
    const bool map = marker(half ? "HALF_HUD_MAP_REGION" : "HUD_MAP_REGION", "m");
    last_hud_markers = {{"menu", menu}, {"map", map}};
    if (menu && map) return true;
    const bool shortcuts = hud_shortcuts(rules, *this, &frame);
    last_hud_markers["shortcuts"] = shortcuts;
    return shortcuts;
}

std::optional<std::string> FocusedOCR::result_reveal_blocker(const RuleSnapshot& rules, const GameFrame& frame, const NamedRegions& regions) {
    if (field_ready(rules, frame)) return "hud";
    const auto pick = [&](const char* name, const char* fallback) {
        const auto it = regions.find(name);
        return it != regions.end() ? it->second : focused_region(rules, fallback, frame);
    };
    const NormalizedRegion footer_region = pick("footer", "REVEAL_BLOCK_FOOTER_REGION");
    const NormalizedRegion center_region = pick("center", "REVEAL_BLOCK_CENTER_REGION");
    const NormalizedRegion top_region = pick("top", "REVEAL_BLOCK_TOP_REGION");
    // Each distinct rectangle is read once within this call.
    std::map<NormalizedRegion, std::string> raw_texts;
    const auto raw = [&](const NormalizedRegion& r) -> const std::string& {
        auto it = raw_texts.find(r);
        if (it == raw_texts.end()) it = raw_texts.emplace(r, text(rules, frame, r)).first;
        return it->second;
    };
    const std::string& footer_raw = raw(footer_region);
    const std::string footer = normalized(footer_raw);
    const bool result_caption = has_any(footer, "다시하기", "나가기", "다른던전가기", "다음구역으로");
    if (has_any(footer, "입장하기", "파티찾기", "이동하기")) return "entry";
    if (auto reason = notice_reason(footer_raw)) return reason;
    if (has(footer, "모든플레이어") && has(footer, "자동입장")) {
        const auto title = regions.find("match_title");
        const NormalizedRegion title_region = title != regions.end() ? title->second : center_region;
        if (has(normalized(raw(title_region)), "우연한만남")) return "matching";
    }
    if (auto reason = notice_reason(raw(center_region))) return reason;
    if (auto reason = notice_reason(raw(top_region))) return reason;
    if (result_caption) return "result";
    return std::nullopt;
}

std::optional<adaptive_ui::ResultButtons> FocusedOCR::result_buttons(const RuleSnapshot& rules, const GameFrame& frame, std::string_view module) {
    if (adaptive_ui::image_needs_adaptive(frame)) return adaptive_ui::result_buttons(rules, *this, frame, module);
    const bool half = half_frame(frame);
    const std::vector<NormalizedRegion> capsules = dungeon_routes::footer_capsules(rules, frame, true);
    last_result_diagnostics = ResultDiagnostics{static_cast<int>(capsules.size()), "unconfirmed", {}};
    const adaptive_ui::PixelSize size = adaptive_ui::frame_size(frame);
    const adaptive_ui::FrameProvenance provenance = adaptive_ui::image_observation(frame);
    const auto build = [&](const dungeon_routes::RoleRegions& roles, const char* basis) {
        adaptive_ui::ResultButtons out;
        for (const auto& [role, region] : roles) {
            out.emplace(role, adaptive_ui::ObservedTarget(region, size, "result." + role, provenance.time,
                                                          provenance.generation));
        }
        last_result_diagnostics.basis = basis;
        return out;
    };

    std::optional<dungeon_routes::RoleRegions> slots;
    if (half) {
        slots = dungeon_routes::abyss_footer_layout(rules, frame, module);
    } else if (module == "abyss") {
        slots = dungeon_routes::abyss_footer_layout(rules, frame);
    }
    if (slots) {
        const std::map<std::string, std::vector<std::string>> own = {
            {"exit", {"나가기", "esc나가기"}},
            {"retry", {"다시하기", "space다시하기"}},
            {"other", half ? std::vector<std::string>{"다른던전가기", "다음구역으로"} : std::vector<std::string>{"다른던전가기"}},
        };
        static const std::vector<std::string> known = {"나가기", "esc나가기", "다시하기", "space다시하기", "다른던전가기"};
        const auto in = [](const std::vector<std::string>& list, const std::string& v) {
            return std::find(list.begin(), list.end(), v) != list.end();
        };
        bool matched = false;
        std::optional<std::string> first_own;
        for (const auto& [role, region] : *slots) {
            const std::string caption = normalized(text(rules, frame, region));
            last_result_diagnostics.captions.push_back(role + ":" + first_chars(caption, 40));
            const auto labels = own.find(role);
            const bool is_own = labels != own.end() && in(labels->second, caption);
            if (module == "abyss") {
                if (caption == "다음구역으로") return std::nullopt;
                if (in(known, caption) && !is_own) return std::nullopt;
                matched = matched || is_own;
            } else if (is_own && !first_own) {
                first_own = role;
            }
        }
        if (module == "abyss") {
            if (!matched) return std::nullopt;
            return build(*slots, "three_buttons_one_caption");
        }
        if (!first_own) return std::nullopt;
        dungeon_routes::RoleRegions pair;
        for (const auto& slot : *slots) {
            if (slot.first == "exit" || slot.first == "retry") pair.push_back(slot);
        }
        return build(pair, module == "vanguard" ? "half_two_buttons_one_caption" : "three_buttons_one_caption");
    }

    std::optional<NormalizedRegion> exit, retry;
    for (const NormalizedRegion& capsule : capsules) {
        const std::string caption = normalized(text(rules, frame, capsule));
        last_result_diagnostics.captions.push_back(first_chars(caption, 40));
        if (caption == "나가기" || caption == "esc나가기") exit = capsule;
        if (caption == "다시하기" || caption == "space다시하기") retry = capsule;
    }
    dungeon_routes::RoleRegions found;
    if (exit) found.emplace_back("exit", *exit);
    if (retry) found.emplace_back("retry", *retry);
    if (module == "abyss") {
        if (!exit || (capsules.size() > 1 && !retry)) return std::nullopt;
        return build(found, "caption");
    }
    if (!exit || !retry) return std::nullopt;
    return build(found, "caption");
}

std::string FocusedOCR::abyss_start_screen(const RuleSnapshot& rules, const GameFrame& frame) {
    if (adaptive_ui::image_needs_adaptive(frame)) {
        const auto title = adaptive_ui::exact_target(rules, *this, frame, {"어비스"},
                                                     focused_region(rules, "ADAPTIVE_ABYSS_TITLE_REGION", frame), "abyss.list.title");
        const bool list = title && adaptive_ui::exact_target(rules, *this, frame, {"허상의 정박지", "광기의 동굴", "흩어진 물길"},
                                                             focused_region(rules, "ADAPTIVE_ABYSS_NAME_REGION", frame),
                                                             "abyss.list.name");
        const bool hud = field_ready(rules, frame);
        if (list && !hud) return "list";
        if (hud && !title) return "field";
        return "unknown";
    }
    const bool half = half_frame(frame);
    const std::string title = normalized(text(rules, frame, focused_region(rules, half ? "HALF_ABYSS_LIST_TITLE_REGION" : "ABYSS_LIST_TITLE_REGION", frame)));
    bool list = false;
    if (title == "어비스") {
        const char* name = half ? "HALF_ABYSS_LIST_NAME_REGIONS" : "ABYSS_LIST_NAME_REGIONS";
        const RuleValue pairs = focused_value(rules, name, &frame);
        if (!pairs->is_array()) throw ExecutionRuleError("규칙 자료형 불일치: coordinates.observation.focused_ocr." + std::string(name));
        for (const json& pair : *pairs) {
            if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) {
                throw ExecutionRuleError("규칙 자료형 불일치: coordinates.observation.focused_ocr." + std::string(name));
            }
            if (normalized(text(rules, frame, region_of(pair[0], name))) == pair[1].get<std::string>()) {
                list = true;
                break;
            }
        }
    }
    const bool hud = field_ready(rules, frame);
    if (list && !hud) return "list";
    if (hud && title != "어비스") return "field";
    return "unknown";
}

std::vector<NormalizedRegion> result_text_regions(const RuleSnapshot& rules, const std::optional<adaptive_ui::PixelSize>& size, const GameFrame* frame) {
    std::optional<adaptive_ui::PixelSize> s = size;
    if (!s && frame) s = adaptive_ui::PixelSize{frame->width(), frame->height()};
    const bool half = s && coordinates::is_half_window(s->first, s->second);
    const auto region = [&](const char* name) { return region_of(*focused_value(rules, name, frame), name); };
    if (!half) {
        return {region("DUNGEON_FOOTER_TEXT_REGION"), region("DUNGEON_CLEAR_TEXT_REGION"), region("DUNGEON_LOOT_TEXT_REGION")};
    }
    std::vector<NormalizedRegion> out = {region("HALF_DUNGEON_FOOTER_TEXT_REGION"), region("HALF_DUNGEON_CLEAR_TEXT_REGION")};
    const RuleValue loot = focused_value(rules, "HALF_DUNGEON_LOOT_TEXT_REGIONS", frame);
    if (!loot->is_array()) throw ExecutionRuleError("규칙 자료형 불일치: coordinates.observation.focused_ocr.HALF_DUNGEON_LOOT_TEXT_REGIONS");
    for (const json& r : *loot) out.push_back(region_of(r, "HALF_DUNGEON_LOOT_TEXT_REGIONS"));
    return out;
}

bool shortcut_row_ready(const RuleSnapshot& rules, const GameFrame& frame, const std::vector<adaptive_ui::TextBox>& rows,
                        const std::optional<NormalizedRegion>& given_bounds) {
    const NormalizedRegion bounds = given_bounds ? *given_bounds : focused_region(rules, "HUD_SHORTCUT_BOUNDS", frame);
    std::map<std::string, std::vector<NormalizedRegion>> hits;
    for (const auto& row : rows) {
        std::string name = row.text;
        const auto first = name.find_first_not_of(" \t\r\n\f\v");
        const auto last = name.find_last_not_of(" \t\r\n\f\v");
        name = first == std::string::npos ? std::string() : base::casefold(name.substr(first, last - first + 1));
        if ((name != "home" && name != "end" && name != "esc") || !(row.score >= 0.5)) continue;
        const NormalizedRegion& r = row.region;
        if (!(bounds[0] <= r[0] && r[0] < r[2] && r[2] <= bounds[2] && bounds[1] <= r[1] && r[1] < r[3] && r[3] <= bounds[3])) {
            continue;
        }
        const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(r, frame.width(), frame.height());
        if (x2 <= x1 || y2 <= y1) continue;
        const cv::Mat crop = frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
        const std::size_t ink = pixel_tests::bright_neutral_count(crop, 175, 55);
        if (static_cast<double>(ink) >= 0.035 * static_cast<double>(crop.total())) hits[name].push_back(r);
    }
    for (const auto& entry : hits) {
        if (entry.second.size() > 1) return false;
    }
    static const std::pair<const char*, const char*> ORDER[] = {{"home", "end"}, {"home", "esc"}, {"end", "esc"}};
    for (const auto& [a, b] : ORDER) {
        const auto left = hits.find(a), right = hits.find(b);
        if (left == hits.end() || right == hits.end()) continue;
        const NormalizedRegion& l = left->second[0];
        const NormalizedRegion& r = right->second[0];
        if (l[2] < r[0] && std::max(l[1], r[1]) < std::min(l[3], r[3])) return true;
    }
    return false;
}

bool hud_shortcuts(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame* frame) {
    if (!frame) return false;
    const NormalizedRegion region = focused_region(rules, "HUD_SHORTCUT_REGION", *frame);
    const double fw = frame->width(), fh = frame->height();
    const int x1 = static_cast<int>(std::clamp(std::nearbyint(region[0] * fw), 0.0, fw));
    const int y1 = static_cast<int>(std::clamp(std::nearbyint(region[1] * fh), 0.0, fh));
    const int x2 = static_cast<int>(std::clamp(std::nearbyint(region[2] * fw), 0.0, fw));
    const int y2 = static_cast<int>(std::clamp(std::nearbyint(region[3] * fh), 0.0, fh));
    if (x2 <= x1 || y2 <= y1) return false;
    const cv::Mat crop = frame->image()(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    for (const int scale : {1, 3}) {
        cv::Mat scaled = crop;
        if (scale != 1) cv::resize(crop, scaled, cv::Size(crop.cols * scale, crop.rows * scale), 0, 0, cv::INTER_LANCZOS4);
        cv::Mat bgr;
        cv::cvtColor(scaled, bgr, cv::COLOR_RGB2BGR);
        const OcrResultPtr result =
            reader.guarded_inference(bgr, OcrCropOrigin{static_cast<double>(x1), static_cast<double>(y1), static_cast<double>(scale)});
        if (!result || result->boxes.size() != result->txts.size() || result->scores.size() != result->txts.size()) continue;
        std::vector<adaptive_ui::TextBox> rows;
        for (std::size_t i = 0; i < result->txts.size(); ++i) {
            double bx1 = 1e300, by1 = 1e300, bx2 = -1e300, by2 = -1e300;
            bool finite = std::isfinite(result->scores[i]);
            for (const auto& p : result->boxes[i]) {
                finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]);
                bx1 = std::min(bx1, p[0]);
                by1 = std::min(by1, p[1]);
                bx2 = std::max(bx2, p[0]);
                by2 = std::max(by2, p[1]);
            }
            if (!finite || !(0 < bx1 && bx1 < bx2 && bx2 < scaled.cols - 1 && 0 < by1 && by1 < by2 && by2 < scaled.rows - 1)) {
                continue;
            }
            rows.push_back(adaptive_ui::TextBox{
                result->txts[i],
                {(x1 + bx1 / scale) / fw, (y1 + by1 / scale) / fh, (x1 + bx2 / scale) / fw, (y1 + by2 / scale) / fh},
                result->scores[i]});
        }
        if (shortcut_row_ready(rules, *frame, rows)) return true;
    }
    return false;
}

std::optional<std::string> notice_reason(std::string_view raw) {
    const std::string t = normalized(raw);
    if (has_any(t, "부활하기", "제자리부활", "마을부활", "마을에서부활", "부활하시겠", "부활할수", "부활대기")) return "revive";
    // The long-session notice without a choice does not block this band.
    if (has(t, "게임") && has(t, "너무오랫동안") && has(t, "종료") && has_any(t, "재시작해주세", "다시시작해주세") &&
        !has_any(t, "확인", "취소", "종료하시겠", "나가시겠", "재시작하시겠", "다시시작하시겠")) {
        return std::nullopt;
    }
    if (has_any(t, "종료하시겠", "게임을종료", "게임을재시작", "게임을다시시작", "재시작해주세요", "재시작해주세", "나가시겠습니까")) {
        return "quit";
    }
    static const std::vector<std::string> choices = {"확인", "space확인", "esc확인", "취소", "space취소", "esc취소",
                                                     "종료", "space종료", "esc종료", "부활", "space부활", "esc부활"};
    for (const std::string& run : word_runs(raw)) {
        if (std::find(choices.begin(), choices.end(), normalized(run)) != choices.end()) return "confirmation";
    }
    return std::nullopt;
}

namespace focused_ocr {
NormalizedRegion observation_roi(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame, const RuleCoordinateRuntime* runtime) {
    const std::string key = "observation.focused_ocr." + std::string(name);
    const RuleValue value = execution_rules::geometry(rules, key, frame ? &frame->info() : nullptr, runtime);
    return region_of(*value, name);
}
}  // namespace focused_ocr

std::string FocusedOCR::text(const RuleSnapshot& rules, const GameFrame& frame, const std::array<double, 4>& region, double scale) {
    const OcrResultPtr result = read(rules, frame, region, scale);
    std::string out;
    for (const std::string& row : result->txts) {
        if (!out.empty()) out += ' ';
        out += row;
    }
    return out;
}

}  // namespace mini_torvek
