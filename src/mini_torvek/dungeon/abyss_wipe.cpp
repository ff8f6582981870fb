// The Abyss party-wipe exit: the revive screen read from its header band
// and its footer buttons on the same frame, the footer-only evidence held
// until the buttons' entrance has played out, and the exit drive through
// the HUD's exit button and the game's own leave-the-dungeon question until
// the character is verifiably outside.
#include "mini_torvek/dungeon/abyss_wipe.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;

constexpr std::string_view WIPE_SCENE = "abyss.wipe";
constexpr std::size_t MAX_DETECTION_BYTES = 64u * 1024u;
// The glyph grid and its shifts stay small: the test runs on every pass.
constexpr std::size_t MAX_GLYPH_CELLS = 64;
constexpr std::int64_t MAX_SHIFT = 8;
constexpr base::Seconds WIPE_PAUSE{0.5};
constexpr base::Seconds EXIT_SEND_EVERY{2.0};
constexpr base::Seconds WIPE_REPORT_EVERY{15.0};

[[noreturn]] void refuse(const std::string& what) { throw MiniError(std::string(MSG_WIPE_DETECTION) + what); }

const json& member(const json& object, std::string_view key, const std::string& path) {
    const json* v = base::find_member(object, key);
    if (!v) refuse(path + " 없음");
    return *v;
}

double number(const json& object, std::string_view key, const std::string& path, double low, double high) {
    const json& v = member(object, key, path);
    if (!base::is_finite_number(v) || v.get<double>() < low || v.get<double>() > high) refuse(path + " 값 오류");
    return v.get<double>();
}

std::array<double, 4> region_of(const PreparedRecord& record, std::string_view role, std::string_view missing = MSG_WIPE_NO_ROLE) {
    const json& roi = record.metadata().value("normalized_roi", json());
    if (!roi.is_array() || roi.size() != 4) throw CoordinatePreparationRequired(std::string(missing) + std::string(role));
    std::array<double, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number(roi[i])) throw CoordinatePreparationRequired(std::string(missing) + std::string(role));
        out[i] = roi[i].get<double>();
    }
    return out;
}

const PreparedRecord& role_of(const PreparedBundle& bundle, std::string_view role, std::string_view missing = MSG_WIPE_NO_ROLE) {
    const PreparedRecord* record = find_prepared_role(bundle, role);
    if (!record) throw CoordinatePreparationRequired(std::string(missing) + std::string(role));
    return *record;
}

// The half-open pixel crop of a prepared observation role, clipped to the frame.
cv::Rect crop_of(const GameFrame& frame, const PreparedRecord& record, std::string_view role, const json& overrides) {
    const PixelBounds b = crop_bounds(region_of(record, role),
                                      {static_cast<double>(frame.width()), static_cast<double>(frame.height())}, overrides);
    const cv::Rect whole(0, 0, frame.width(), frame.height());
    return cv::Rect(static_cast<int>(b.left), static_cast<int>(b.top), static_cast<int>(b.right - b.left),
                    static_cast<int>(b.bottom - b.top)) &
           whole;
}

double metadata_number(const PreparedRecord& record, std::string_view key) {
    const json* v = base::find_member(record.metadata(), key);
    if (!v || !base::is_finite_number(*v) || !(v->get<double>() > 0)) {
        throw CoordinatePreparationRequired(std::string(MSG_WIPE_NO_ROLE) + "abyss.wipe.footer " + std::string(key));
    }
    return v->get<double>();
}

const json WIPE_STATE = {{"module", "abyss"}};

}  // namespace

// ---- the detection policy ----

WipeDetection wipe_detection_from(const json& document) {
    if (!document.is_object()) refuse("객체가 아닙니다");
    WipeDetection d;
    const json& mask = member(document, "exit_glyph_mask", "exit_glyph_mask");
    if (!mask.is_array() || mask.empty() || mask.size() > MAX_GLYPH_CELLS) refuse("exit_glyph_mask 값 오류");
    std::size_t glyph_cells = 0;
    for (const json& row : mask) {
        if (!row.is_string()) refuse("exit_glyph_mask 값 오류");
        const std::string text = row.get<std::string>();
        if (text.empty() || text.size() > MAX_GLYPH_CELLS || (!d.exit_glyph_mask.empty() && text.size() != d.exit_glyph_mask.front().size())) {
            refuse("exit_glyph_mask 값 오류");
        }
        glyph_cells += static_cast<std::size_t>(std::count(text.begin(), text.end(), '#'));
        d.exit_glyph_mask.push_back(text);
    }
    if (glyph_cells == 0) refuse("exit_glyph_mask 값 오류");
    d.white_min = number(document, "white_min", "white_min", 0, 255);
    d.white_spread = number(document, "white_spread", "white_spread", 0, 255);
    const json& shift = member(document, "shift_pixels", "shift_pixels");
    const auto shift_value = base::integer_value(shift);
    if (!shift_value || *shift_value < 0 || *shift_value > MAX_SHIFT) refuse("shift_pixels 값 오류");
    d.shift_pixels = static_cast<int>(*shift_value);
    d.minimum_recall = number(document, "minimum_recall", "minimum_recall", 0, 1);
    d.minimum_precision = number(document, "minimum_precision", "minimum_precision", 0, 1);
    const json& footer = member(document, "footer", "footer");
    if (!footer.is_object()) refuse("footer 값 오류");
    const auto f = [&footer](std::string_view key, double high) {
        return number(footer, key, "footer." + std::string(key), 0, high);
    };
    d.footer.green_min = f("green_min", 255);
    d.footer.green_red_ratio = f("green_red_ratio", 255);
    d.footer.green_blue_ratio = f("green_blue_ratio", 255);
    d.footer.gold_red_min = f("gold_red_min", 255);
    d.footer.gold_green_min = f("gold_green_min", 255);
    d.footer.gold_red_blue_ratio = f("gold_red_blue_ratio", 255);
    d.footer.gold_green_blue_ratio = f("gold_green_blue_ratio", 255);
    d.footer.minimum_fill = f("minimum_fill", 1);
    return d;
}

WipeDetection load_wipe_detection(const std::filesystem::path& resources) {
    json document;
    try {
        base::StrictJsonLimits limits;
        limits.max_bytes = MAX_DETECTION_BYTES;
        document = base::read_json_file_strict(resources / "ui-rules" / WIPE_DETECTION_FILE, limits);
    } catch (const std::exception& e) {
        refuse(e.what());
    }
    return wipe_detection_from(document);
}

// ---- classification ----

std::optional<std::string> wipe_caption_role(std::string_view caption) {
    std::string key = normalized(caption);
    // The recogniser often reads the revive word with a wrong last syllable.
    for (std::size_t at = key.find("부할"); at != std::string::npos; at = key.find("부할", at)) key.replace(at, 6, "부활");
    const auto has = [&key](std::string_view part) { return key.find(part) != std::string::npos; };
    if (has("여기서부활")) return "here";
    if (has("도움요청그만두기")) return "help";
    if (has("여신상에서부활") || has("캠프파이어에서부활")) return "checkpoint";
    if (has("성장가이드")) return "guide";
    return std::nullopt;
}

std::vector<std::string> wipe_roles(const std::vector<std::string>& captions) {
    std::vector<std::string> roles;
    for (const std::string& caption : captions) {
        if (auto role = wipe_caption_role(caption)) roles.push_back(std::move(*role));
    }
    return roles;
}

bool wipe_title(std::string_view upper) { return normalized(upper).find("전멸하였습니다") != std::string::npos; }

std::string_view wipe_state_text(WipeState state) {
    switch (state) {
        case WipeState::wipe: return "wipe";
        case WipeState::alive: return "alive";
        case WipeState::unknown: break;
    }
    return "unknown";
}

WipeState classify_wipe(std::string_view upper, const std::vector<std::string>& captions, bool complete) {
    const std::vector<std::string> roles = wipe_roles(captions);
    const auto count = [&roles](std::string_view role) { return std::count(roles.begin(), roles.end(), role); };
    // Reviving on the spot or ending a help request belongs to a personal
    // death; the header is not consulted then.
    if (count("here") > 0 || count("help") > 0) {
        return count("help") > 0 && count("here") > 0 && count("guide") > 0 ? WipeState::alive : WipeState::unknown;
    }
    const bool guide_only = roles.size() == 1 && count("guide") == 1;
    const bool checkpoint_and_guide = roles.size() == 2 && count("guide") == 1 && count("checkpoint") == 1;
    if (complete && (guide_only || checkpoint_and_guide)) return WipeState::wipe;
    return wipe_title(upper) ? WipeState::wipe : WipeState::unknown;
}

// ---- pixels ----

FooterBodies footer_bodies(const GameFrame& frame, const PreparedRecord& footer, const WipeFooterPolicy& policy,
                           const json& overrides) {
    FooterBodies out;
    const cv::Rect crop = crop_of(frame, footer, "abyss.wipe.footer", overrides);
    const double button = metadata_number(footer, "button_height_ui") * metadata_number(footer, "source_scale");
    if (crop.empty()) {
        out.complete = false;
        return out;
    }
    const cv::Mat part = frame.image()(crop);
    cv::Mat mask(part.rows, part.cols, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < part.rows; ++y) {
        const cv::Vec3b* row = part.ptr<cv::Vec3b>(y);
        std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < part.cols; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            const bool green = g >= policy.green_min && g > r * policy.green_red_ratio && g > b * policy.green_blue_ratio;
            const bool gold = r >= policy.gold_red_min && g >= policy.gold_green_min && r > b * policy.gold_red_blue_ratio &&
                              g > b * policy.gold_green_blue_ratio;
            if (green || gold) m[x] = 255;
        }
    }
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const double width = frame.width(), height = frame.height();
    for (const auto& contour : contours) {
        const cv::Rect box = cv::boundingRect(contour);
        if (cv::contourArea(contour) < policy.minimum_fill * box.width * box.height) continue;
        if (box.x <= 1 || box.y <= 1 || box.x + box.width >= part.cols - 1 || box.y + box.height >= part.rows - 1) {
            out.complete = false;
        }
        out.boxes.push_back({(crop.x + box.x) / width, (crop.y + box.y) / height, (crop.x + box.x + box.width) / width,
                             (crop.y + box.y + box.height) / height});
    }
    // Reading order: rows of one button height (halves to even), then left to right.
    const auto row = [&](const std::array<double, 4>& b) { return std::nearbyint((b[1] + b[3]) * height / button); };
    std::stable_sort(out.boxes.begin(), out.boxes.end(), [&](const auto& a, const auto& b) {
        const double ra = row(a), rb = row(b);
        return ra != rb ? ra < rb : a[0] < b[0];
    });
    return out;
}

bool exit_icon_visible(const GameFrame& frame, const PreparedRecord& exit_icon, const WipeDetection& detection,
                       const json& overrides) {
    const cv::Rect crop = crop_of(frame, exit_icon, "abyss.wipe.exit_icon", overrides);
    const auto& mask = detection.exit_glyph_mask;
    if (crop.empty() || mask.empty()) return false;
    const int gw = static_cast<int>(mask.front().size());
    const int gh = static_cast<int>(mask.size());
    cv::Mat grid;
    cv::resize(frame.image()(crop), grid, cv::Size(gw, gh), 0, 0, cv::INTER_LINEAR);
    std::vector<std::uint8_t> white(static_cast<std::size_t>(gw * gh), 0);
    double glyph_cells = 0;
    for (int y = 0; y < gh; ++y) {
        for (int x = 0; x < gw; ++x) {
            const cv::Vec3b p = grid.at<cv::Vec3b>(y, x);
            const int lo = std::min({p[0], p[1], p[2]});
            const int hi = std::max({p[0], p[1], p[2]});
            white[static_cast<std::size_t>(y * gw + x)] = lo >= detection.white_min && hi - lo <= detection.white_spread;
            if (mask[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '#') ++glyph_cells;
        }
    }
    const int s = detection.shift_pixels;
    for (int dy = -s; dy <= s; ++dy) {
        for (int dx = -s; dx <= s; ++dx) {
            double hits = 0, whites = 0;
            for (int y = 0; y < gh; ++y) {
                for (int x = 0; x < gw; ++x) {
                    const int sx = x - dx, sy = y - dy;
                    if (sx < 0 || sy < 0 || sx >= gw || sy >= gh || !white[static_cast<std::size_t>(sy * gw + sx)]) continue;
                    ++whites;
                    if (mask[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '#') ++hits;
                }
            }
            if (hits / glyph_cells >= detection.minimum_recall && hits / std::max(1.0, whites) >= detection.minimum_precision) {
                return true;
            }
        }
    }
    return false;
}

// ---- the service side ----

WipeDetection DungeonAutomation::wipe_detection() const {
    return load_wipe_detection(wipe_resources.empty() ? resource_dir() : wipe_resources);
}

const PreparedBundle& DungeonAutomation::wipe_bundle() {
    const std::shared_ptr<UiRouteRuntime> runtime = ui_route_runtime();
    GameWindow* window = game_window();
    if (!runtime || !window) throw CoordinatePreparationRequired(std::string(MSG_WIPE_NO_ROLE) + std::string(WIPE_SCENE));
    runtime->validate_prepared_window(*window);
    const PreparedBundle& bundle = runtime->prepared_bundle(WIPE_SCENE, WIPE_STATE);
    for (const std::string_view role : {"abyss.wipe.exit", "abyss.wipe.exit_icon", "abyss.wipe.title", "abyss.wipe.footer",
                                        "abyss.wipe.confirm", "abyss.wipe.modal"}) {
        role_of(bundle, role);
    }
    return bundle;
}

WipeEvidence DungeonAutomation::wipe_evidence(const GameFrame& frame, const PreparedBundle& records) {
    const WipeDetection detection = wipe_detection();
    const RuleSnapshotPtr snapshot = rules();
    const json& overrides = *execution_rules::region_overrides(snapshot);
    FocusedOCR& reader = service_ocr(*this);
    WipeEvidence evidence;
    evidence.upper = normalized(reader.text(*snapshot, frame, region_of(role_of(records, "abyss.wipe.title"), "abyss.wipe.title")));
    const FooterBodies bodies = footer_bodies(frame, role_of(records, "abyss.wipe.footer"), detection.footer, overrides);
    evidence.boxes = bodies.boxes;
    if (!bodies.boxes.empty() && bodies.boxes.size() <= 3) {
        evidence.complete = bodies.complete;
        for (const auto& box : bodies.boxes) evidence.captions.push_back(reader.text(*snapshot, frame, box));
    }
    evidence.state = classify_wipe(evidence.upper, evidence.captions, evidence.complete);
    return evidence;
}

bool DungeonAutomation::confirmed_wipe(const WipeEvidence& evidence, const ObservationContext& context) {
    if (evidence.state != WipeState::wipe || !same_dungeon_observation(context)) {
        wipe_candidate_.reset();
        return false;
    }
    if (wipe_title(evidence.upper)) {
        wipe_candidate_.reset();
        return true;
    }
    // The revive buttons fade in unevenly: a footer-only reading holds only
    // once the same composition outlived the buttons' entrance.
    WipeCandidate seen{context, wipe_roles(evidence.captions), {}, clock().monotonic_now()};
    for (const auto& box : evidence.boxes) {
        std::array<double, 4> rounded{};
        for (std::size_t i = 0; i < 4; ++i) rounded[i] = std::round(box[i] * 10000.0) / 10000.0;
        seen.boxes.push_back(rounded);
    }
    if (!wipe_candidate_ || !wipe_candidate_->same_signature(seen)) {
        wipe_candidate_ = std::move(seen);
        return false;
    }
    const PreparedRecord& footer = role_of(wipe_bundle(), "abyss.wipe.footer");
    const base::Seconds entrance{metadata_number(footer, "footer_entrance_seconds")};
    return clock().monotonic_now() - wipe_candidate_->since >= std::chrono::duration_cast<base::Duration>(entrance);
}

std::string DungeonAutomation::prepared_text(const GameFrame& frame, const PreparedBundle& records, std::string_view role,
                                             std::string_view missing) {
    return service_ocr(*this).text(*rules(), frame, region_of(role_of(records, role, missing), role, missing));
}

std::vector<std::string> DungeonAutomation::prepared_rows(const GameFrame& frame, const PreparedBundle& records,
                                                          std::string_view role, std::string_view missing) {
    return service_ocr(*this).read(*rules(), frame, region_of(role_of(records, role, missing), role, missing))->txts;
}

bool DungeonAutomation::exit_confirmation(const GameFrame& frame, const PreparedBundle& records) {
    return normalized(prepared_text(frame, records, "abyss.wipe.modal")).find("던전에서퇴장하시겠습니까") != std::string::npos;
}

bool DungeonAutomation::outside(const GameFrame& frame, const PreparedBundle& records, const json& activity) {
    const auto is = [&activity](std::string_view name, std::string_view group, bool value) {
        const std::optional<json> flag = detail::flag(activity, name, group);
        return flag && flag->is_boolean() && flag->get<bool>() == value;
    };
    if (!is("IsDead", "combatState", false) || !is("IsInCombat", "combatState", false)) return false;
    if (is("IsDialoguePlaying", "dialogue", true) || is("IsWaitingForSelection", "dialogue", true) ||
        is("IsAutoTraveling", "autoTravel", true) || result_sequence_playing(activity)) {
        return false;
    }
    if (!field_ready(frame)) return false;
    return !exit_icon_visible(frame, role_of(records, "abyss.wipe.exit_icon"), wipe_detection(),
                              *execution_rules::region_overrides(rules()));
}

void DungeonAutomation::clear_encounter() {
    dungeon_execution::clear(*this);
    entry_port().clear_selection_checkpoint();
    result_buttons_.reset();
    buttons_serial_ = 0;
    result_observation_.reset();
    reveal_owner_.reset();
    dungeon().admission_owned_scope.reset();
    abyss_pair_sent_ = false;
    reuse_abyss_options_ = false;
    entry_from_result_ = false;
    abyss_repeat_scope_.reset();
    abyss_applied_scope_.reset();
    applied_destination_.reset();
    abyss_reentry_transition_.reset();
    wipe_pending_.reset();
    wipe_candidate_.reset();
    retry_click_at_.reset();
}

bool DungeonAutomation::observe_wipe(const GameFrame& frame, const ObservationContext& context) {
    if (dungeon().module != "abyss") return false;
    const PreparedBundle& records = wipe_bundle();
    if (!confirmed_wipe(wipe_evidence(frame, records), context)) return false;
    const bool question = exit_confirmation(frame, records);
    if (!same_dungeon_observation(context)) return false;
    wipe_pending_ = WipePending{context, question};
    status(MSG_WIPE_SEEN);
    return true;
}

void DungeonAutomation::send_wipe_exit(bool question, const ObservationContext& context, std::optional<base::MonoTime>& last_send) {
    const std::shared_ptr<UiRouteRuntime> runtime = ui_route_runtime();
    if (!runtime) throw CoordinatePreparationRequired(std::string(MSG_WIPE_NO_ROLE) + std::string(WIPE_SCENE));
    const CoordinateSequence sequence = coordinate_sequence();
    const DungeonScope owned = dungeon_execution::scope(*this);
    std::vector<std::string_view> roles;
    if (!question) roles.push_back("abyss.wipe.exit");
    roles.push_back("abyss.wipe.confirm");
    ObservationContext current = context;
    for (const std::string_view role : roles) {
        const CoordinateRef target = runtime->prepared_ref(WIPE_SCENE, role, WIPE_STATE);
        InputOptions options;
        options.guard = [this, current] { return same_dungeon_observation(current); };
        options.skip_if_guard_fails = true;
        options.wait_for_idle = false;
        options.before_send = [this, &last_send] { last_send = clock().monotonic_now(); };
        if (!input("click", target, options)) return;
        if (!dungeon_execution::owns(*this, owned)) return;
        current = dungeon_observation_context();
    }
}

void DungeonAutomation::recover_wipe() {
    if (dungeon().module != "abyss") throw MiniError(MSG_WIPE_ABYSS_ONLY);
    if (!wipe_pending_) throw MiniError(MSG_WIPE_NONE_PENDING);
    std::optional<WipePending> pending = std::move(wipe_pending_);
    wipe_pending_.reset();
    int outside_passes = 0;
    std::optional<base::MonoTime> last_send;
    std::optional<base::MonoTime> last_report;
    while (true) {
        check();
        if (!observation_foreground()) {
            outside_passes = 0;
            sleep(WIPE_PAUSE);
            continue;
        }
        try {
            const PreparedBundle& records = wipe_bundle();
            ObservationContext context;
            std::optional<GameFrame> frame;
            bool question = false;
            bool wipe = false;
            bool death_controls = false;
            if (pending && same_dungeon_observation(pending->context)) {
                // The frame the wait confirmed, still current: no new capture.
                context = pending->context;
                question = pending->question;
                wipe = true;
                pending.reset();
            } else {
                pending.reset();
                context = dungeon_observation_context();
                frame = capture_frame();
                if (fullscreen_popup::recover_fullscreen_popup(*this, &*frame)) {
                    outside_passes = 0;
                    continue;
                }
                question = exit_confirmation(*frame, records);
                const WipeEvidence evidence = wipe_evidence(*frame, records);
                wipe = confirmed_wipe(evidence, context);
                death_controls = !wipe_roles(evidence.captions).empty();
            }
            if (!same_dungeon_observation(context)) {
                outside_passes = 0;
                sleep(WIPE_PAUSE);
                continue;
            }
            if (question || wipe) {
                outside_passes = 0;
                const base::MonoTime now = clock().monotonic_now();
                if (!last_send || now - *last_send >= std::chrono::duration_cast<base::Duration>(EXIT_SEND_EVERY)) {
                    send_wipe_exit(question, context, last_send);
                }
            } else {
                const json activity = dungeon_activity();
                const bool out = !death_controls && outside(*frame, records, activity) && same_dungeon_observation(context);
                outside_passes = out ? outside_passes + 1 : 0;
                if (outside_passes >= 2) {
                    fullscreen_popup::acknowledge_popup_return(*this);
                    clear_encounter();
                    set_run({{"state", "running"}});
                    status(MSG_WIPE_OUTSIDE);
                    return;
                }
            }
        } catch (const InputInterrupted&) {
            pending.reset();
            outside_passes = 0;
        } catch (const ObservationUnavailable&) {
            pending.reset();
            outside_passes = 0;
        }
        const base::MonoTime now = clock().monotonic_now();
        if (!last_report || now - *last_report >= std::chrono::duration_cast<base::Duration>(WIPE_REPORT_EVERY)) {
            last_report = now;
            status(MSG_WIPE_PROGRESS);
        }
        sleep(WIPE_PAUSE);
    }
}

}  // namespace mini_torvek::dungeon
