#include "torvek2/snapshot/map_observer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/source_screen_padding.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace torvek2 {
namespace {
namespace map_observer_detail {

using json = nlohmann::json;

constexpr std::chrono::milliseconds LAYOUT_MAX_AGE{5000};
constexpr std::chrono::milliseconds LAYOUT_MAX_LEAD{500};
constexpr std::string_view SAFE_AREA_SOURCE = "current MMMLService.global_SafeArea AnchorMin/AnchorMax";

[[noreturn]] void unavailable(std::string_view reason) { throw MapLayoutUnavailable(std::string(reason)); }

class EngineSession : public MapReadSession {
public:
    EngineSession(std::uint32_t pid, std::stop_token cancel, const mini_torvek::ReaderFactory& factory, const mini_torvek::ReadSources& sources,
                  RegionTargetsReader regions, std::shared_ptr<mini_torvek::ReadPlans> identity_plans, std::shared_ptr<mini_torvek::ReadPlans> map_plans)
        : session_(pid, std::move(cancel), factory, sources, std::move(regions)),
          identity_plans_(std::move(identity_plans)),
          map_plans_(std::move(map_plans)) {}
    json read(bool include_map, const json& region_requests) override {
        // A read with the map touches other ranges than one without it.
        session_.plan_reads(include_map ? map_plans_ : identity_plans_);
        return session_.read(include_map, region_requests);
    }
    json reader_counters() override {
        return {{"reader_bytes_read", session_.reader().bytes_read()}, {"reader_failures", session_.reader().failures()}};
    }
    json source_version() override {
        return {{"game_assembly_sha256", value_of(session_.plan(), "game_assembly_sha256")},
                {"metadata_sha256", value_of(session_.plan(), "metadata_sha256")}};
    }
    const MapSection* section() const override { return &session_.section(); }
    void close() override { session_.close(); }

private:
    MapMemorySession session_;
    std::shared_ptr<mini_torvek::ReadPlans> identity_plans_, map_plans_;  // null: no reading ahead
};

// A time text with a zone within 5 s before and 0.5 s after `now`.
bool current_time(const json& text, base::WallTime now) {
    if (!text.is_string()) return false;
    const auto at = parse_zoned_time(text.get<std::string>());
    return at && *at >= now - LAYOUT_MAX_AGE && *at <= now + LAYOUT_MAX_LEAD;
}

std::pair<double, double> viewport_pair(const json& viewport) {
    if (!viewport.is_array() || viewport.size() != 2 || !viewport[0].is_number() || !viewport[1].is_number()) unavailable("layout_pair_missing");
    const double w = viewport[0].get<double>();
    const double h = viewport[1].get<double>();
    if (!std::isfinite(w) || !std::isfinite(h)) unavailable("nonfinite_layout_value");
    if (w <= 0 || h <= 0) unavailable("current_viewport_invalid");
    return {w, h};
}

bool positive_number(const json& v) { return base::is_finite_number(v) && v.get<double>() > 0; }

// A canvas of the client whose scale is exactly `s`, for the padding rules.
mini_torvek::CanvasContext canvas_of(double width, double height, double s, const std::string& orientation) {
    const mini_torvek::CanvasProfile profile(width / s, height / s, width / s, "current MMML canvas scale");
    return mini_torvek::CanvasContext(mini_torvek::Viewport(width, height), orientation, "pc", 100, profile, s, false);
}

// Runs a layout or control step: the text of a refusal of the invalid-value
// or missing-key kinds, nothing when it succeeded. The steps read the
// snapshot, the layout and the movement rules through typed look-ups that
// never throw, and refuse in their own words (MapLayoutUnavailable,
// ValueRefusal, the layout code's LayoutError). An input/output failure (the
// movement rules unreadable) reaches the caller.
template <class Step>
std::optional<std::string> refusal_of(Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// The digest of the snapshot's canonical text. Its markers, when `section`
// holds them as records (the same count as the snapshot's list, which they
// were written from), are written from the records.
json snapshot_digest_text(const json& snapshot, const MapSection* section) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    // A snapshot with the open map's markers is a large text: one buffer per
    // thread, written over at each read, spares allocating and touching
    // fresh pages every time.
    thread_local std::string text;
    text.clear();
    const json* markers = base::find_member(snapshot, "markers");
    if (section != nullptr && markers != nullptr && markers->is_array() && !markers->empty() && markers->size() == section->markers.size()) {
        text += '{';
        bool first = true;
        for (const auto& [key, item] : snapshot.get_ref<const json::object_t&>()) {
            if (!first) text += ", ";
            first = false;
            base::append_canonical_text(text, key, style);
            text += ": ";
            if (&item != markers) {
                base::append_canonical(text, item, style);
                continue;
            }
            text += '[';
            for (std::size_t i = 0; i < section->markers.size(); ++i) {
                if (i > 0) text += ", ";
                append_digest_text(text, section->markers[i]);
            }
            text += ']';
        }
        text += '}';
    } else {
        base::append_canonical(text, snapshot, style);
    }
    json digest = base::sha256_hex(text);
    if (text.capacity() > (std::size_t{16} << 20)) std::string().swap(text);
    return digest;
}

}  // namespace map_observer_detail
}  // namespace

using nlohmann::json;
namespace mo = map_observer_detail;

MapSessionFactory engine_map_sessions(mini_torvek::ReadSources sources, RegionTargetsReader regions) {
    mini_torvek::ReaderFactory shared_readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api);
    // Each read of the game reads ahead what the last read of its kind
    // touched (see mini_torvek::ReadPlans).
    auto identity_plans = std::make_shared<mini_torvek::ReadPlans>();
    auto map_plans = std::make_shared<mini_torvek::ReadPlans>();
    return [sources, regions, shared_readers, identity_plans, map_plans](
               std::uint32_t pid, std::stop_token cancel, const mini_torvek::ReaderFactory& factory) -> std::unique_ptr<MapReadSession> {
        return std::make_unique<mo::EngineSession>(pid, std::move(cancel), factory ? factory : shared_readers, sources, regions, identity_plans,
                                                   map_plans);
    };
}

MapObservationProvider::MapObservationProvider(std::filesystem::path data_root, const json& pid, std::string session_id,
                                               std::optional<std::stop_source> cancel, MapSessionFactory session_factory,
                                               mini_torvek::ReaderFactory reader_factory, base::Clock& clock)
    : data_root_(std::move(data_root)),
      pid_(0),
      session_id_(std::move(session_id)),
      cancel_(cancel ? std::move(*cancel) : std::stop_source()),
      session_factory_(session_factory ? std::move(session_factory) : engine_map_sessions({nullptr, {}, nullptr, data_root_})),
      reader_factory_(std::move(reader_factory)),
      clock_(clock) {
    const auto whole = base::integer_value(pid);
    if (!whole || *whole <= 0 || *whole > static_cast<std::int64_t>(UINT32_MAX) || session_id_.empty()) {
        throw ValueRefusal(std::string(MSG_EXPLICIT_PID_AND_SESSION));
    }
    pid_ = static_cast<std::uint32_t>(*whole);
}

json MapObservationProvider::read(const MapReadRequest& request) {
    const base::WallTime now = clock_.utc_now();
    json out = {{"ok", false},
                {"status", "blocked"},
                {"reason", nullptr},
                {"read_attempted", false},
                {"memory_writes", 0},
                {"game_inputs", 0},
                {"client_functions_called", 0},
                {"privilege_adjustments", 0},
                {"heap_scans", 0},
                {"source", MAP_OBSERVATION_SOURCE},
                {"observed_at", base::iso_utc(now)},
                {"live_tested_in_dev2", false}};
    const auto answer = [&out](std::string_view status, const std::string& reason) {
        out["status"] = status;
        out["reason"] = reason;
        return out;
    };
    if (!(request.allow_process_read.is_boolean() && request.allow_process_read.get<bool>())) {
        return answer("blocked", std::string(MSG_PROCESS_READ_NOT_ENABLED));
    }
    if (cancel_.stop_requested()) return answer("cancelled", std::string(MSG_CANCELLED_BEFORE_OPEN));
    out["read_attempted"] = true;
    const auto blocked = [&](const std::exception& e) {
        out["error_type"] = exception_kind(e);
        return answer("blocked", std::string(MSG_MAP_READ_UNAVAILABLE) + e.what());
    };
    try {
        std::unique_ptr<MapReadSession> session = session_factory_(pid_, cancel_.get_token(), reader_factory_);
        json snapshot;
        const MapSection* section = nullptr;
        try {
            const json& regions = request.region_requests;
            snapshot = session->read(request.include_map, regions.is_array() && !regions.empty() ? regions : json());
            if (value_of(snapshot, "pid") != json(pid_)) throw std::runtime_error("map_reader_pid_changed");
            const json& identity = value_of(snapshot, "identity");
            if (!request.expected_character_id.is_null() &&
                (value_text(request.expected_character_id) != value_text(value_of(identity, "character_id")) ||
                 value_of(identity, "character_id").is_null())) {
                throw std::runtime_error("map_reader_character_changed");
            }
            if (!request.expected_process_started_at.is_null() && request.expected_process_started_at != value_of(snapshot, "process_started_at")) {
                throw std::runtime_error("map_reader_process_restarted");
            }
            const json counters = session->reader_counters();
            if (counters.is_object()) out.update(counters);
            out["source_version"] = session->source_version();
            section = session->section();
        } catch (...) {
            session->close();
            throw;
        }
        session->close();
        if (cancel_.stop_requested()) return answer("cancelled", std::string(MSG_CANCELLED_AFTER_READ));

        snapshot["observation_source"] = MAP_OBSERVATION_SOURCE;
        snapshot["certainty"] = "confirmed";
        snapshot["session_id"] = session_id_;
        snapshot["source_version"] = out["source_version"];
        if (value_of(snapshot, "current_autoplay").is_object()) {
            json& autoplay = snapshot["current_autoplay"];
            autoplay["observed_at"] = value_of(snapshot, "captured_at");
            autoplay["session_id"] = session_id_;
            autoplay["character_id"] = value_of(value_of(snapshot, "identity"), "character_id");
            autoplay["process_started_at"] = value_of(snapshot, "process_started_at");
        }
        out["ok"] = true;
        out["status"] = "observed";
        out["planner_ready"] = false;

        json layout = request.layout;
        bool has_layout = layout.is_object() && !layout.empty();
        std::string wait;
        if (!has_layout && !request.viewport.is_null() && !request.window_owner.is_null()) {
            if (const auto refused = mo::refusal_of([&] { layout = current_map_layout(data_root_, snapshot, pid_, request.viewport, request.window_owner, now); })) {
                wait = std::string(MSG_MAP_LAYOUT_UNAVAILABLE) + *refused;
            } else {
                snapshot["layout_evidence"] = layout;
                has_layout = true;
            }
        }
        if (!has_layout) {
            if (wait.empty()) wait = MSG_CANVAS_LAYOUT_MISSING;
        } else {
            json controls;
            if (const auto refused = mo::refusal_of([&] { controls = prepared_map_controls(data_root_, layout, pid_, now); })) {
                wait = std::string(MSG_LAYOUT_UNAVAILABLE) + *refused;
            } else {
                snapshot["viewport"] = layout["viewport"];
                snapshot["safe_rect"] = layout["safe_rect"];
                snapshot["controls"] = controls["controls"];
                snapshot["control_evidence"] = std::move(controls);
                snapshot["layout_observed_at"] = layout["observed_at"];
                snapshot["layout_source"] = layout["source"];
                out["planner_ready"] = true;
            }
        }
        if (!out["planner_ready"].get<bool>()) out["planner_wait_reason"] = wait;
        out["snapshot_sha256"] = mo::snapshot_digest_text(snapshot, section);
        out["snapshot"] = std::move(snapshot);
        out["reason"] = nullptr;
        return out;
    } catch (const mini_torvek::QuestReadCancelled& e) {
        return answer("cancelled", e.what());
    } catch (const mini_torvek::MapReadPending& e) {
        return answer("waiting", std::string(MSG_MAP_CHANGED_OR_NOT_READY) + e.what());
    } catch (const mini_torvek::MemoryError& e) {
        return blocked(e);
    } catch (const std::invalid_argument& e) {
        return blocked(e);
    } catch (const std::out_of_range& e) {
        return blocked(e);
    } catch (const std::runtime_error& e) {
        return blocked(e);
    }
}

json current_map_layout(const std::filesystem::path& data_root, const json& snapshot, std::uint32_t pid, const json& viewport, const json& owner,
                        base::WallTime now) {
    if (!owner.is_object() || value_of(owner, "pid") != json(pid) || is_blank(value_of(owner, "hwnd")) || !has_text(owner, "source") ||
        !text_is(owner, "certainty", "confirmed")) {
        mo::unavailable("current_window_owner_missing");
    }
    if (!flag_is_true(snapshot, "map_ready") || !flag_is_true(snapshot, "map_visible")) mo::unavailable("current_map_not_ready_for_layout");
    const json& owner_at = value_of(owner, "observed_at");
    const json& captured_at = value_of(snapshot, "captured_at");
    if (!owner_at.is_string() || !captured_at.is_string()) mo::unavailable("current_layout_time_missing");
    if (!mo::current_time(owner_at, now) || !mo::current_time(captured_at, now)) mo::unavailable("current_map_or_window_layout_stale");
    if (is_present(owner, "process_started_at") && owner["process_started_at"] != value_of(snapshot, "process_started_at")) {
        mo::unavailable("current_layout_process_restarted");
    }
    const auto [width, height] = mo::viewport_pair(viewport);
    const json& mmml = value_of(snapshot, "current_map_layout");
    if (!mmml.is_object() || !flag_is_true(mmml, "field_guarded") || !text_is(mmml, "certainty", "confirmed")) {
        const json& why = value_of(snapshot, "current_map_layout_missing");
        mo::unavailable("current_mmml_layout_missing:" + (why.is_string() ? why.get<std::string>() : std::string("no current shared service")));
    }
    const json& screen = value_of(mmml, "screen_ui");
    if (!mo::positive_number(value_of(mmml, "canvas_scale")) || !screen.is_array() || screen.size() != 2 || !mo::positive_number(screen[0]) ||
        !mo::positive_number(screen[1])) {
        mo::unavailable("current_mmml_screen_physical_viewport_mismatch");
    }
    const double s = mmml["canvas_scale"].get<double>();
    const double sw = screen[0].get<double>();
    const double sh = screen[1].get<double>();
    if (std::abs(width - sw * s) > std::max(1.0, width * 0.0001) || std::abs(height - sh * s) > std::max(1.0, height * 0.0001)) {
        mo::unavailable("current_mmml_screen_physical_viewport_mismatch");
    }
    const json& size = value_of(value_of(snapshot, "pose"), "layout_size_ui");
    const auto size_at = [&size](std::size_t i) {
        if (size.is_array() && size.size() == 2 && base::is_finite_number(size[i])) return size[i].get<double>();
        if (size.is_object()) {
            const json& v = value_of(size, i == 0 ? "x" : "y");
            if (base::is_finite_number(v)) return v.get<double>();
        }
        return std::nan("");
    };
    const double lw = size_at(0);
    const double lh = size_at(1);
    if (!(std::abs(lw - sw) <= std::max(0.5, sw * 0.0001)) || !(std::abs(lh - sh) <= std::max(0.5, sh * 0.0001))) {
        mo::unavailable("current_map_image_mmml_layout_mismatch");
    }
    const std::shared_ptr<const json> kept_rules = movement_document(data_root);
    const json& rules = *kept_rules;
    const json& rule = value_of(rules, "current_map_layout");
    std::string orientation;
    for (const auto& [name, raw] : value_of(rule, "orientation").items()) {
        if (raw == value_of(mmml, "orientation_raw") && (name == "Portrait" || name == "Landscape")) orientation = name == "Portrait" ? "portrait" : "landscape";
    }
    if (orientation.empty() || (orientation == "landscape") != (width > height)) mo::unavailable("current_mmml_orientation_mismatch");
    const json& amin = value_of(mmml, "anchor_min");
    const json& amax = value_of(mmml, "anchor_max");
    const auto anchor = [](const json& pair, std::size_t i) {
        return pair.is_array() && pair.size() == 2 && base::is_finite_number(pair[i]) ? pair[i].get<double>() : std::nan("");
    };
    const double x0 = anchor(amin, 0), y0 = anchor(amin, 1), x1 = anchor(amax, 0), y1 = anchor(amax, 1);
    if (!(0 <= x0 && x0 < x1 && x1 <= 1 && 0 <= y0 && y0 < y1 && y1 <= 1)) mo::unavailable("current_mmml_safe_area_anchors_invalid");
    const json safe = json::array({x0 * width, (1 - y1) * height, (x1 - x0) * width, (y1 - y0) * height});

    const json& padding = value_of(rule, "screen_padding");
    const mini_torvek::Rect historical = mini_torvek::calculate_screen_safe_area(mo::canvas_of(width, height, s, orientation), padding);
    const bool matches = std::abs(historical.left() - safe[0].get<double>()) <= 1 && std::abs(historical.top() - safe[1].get<double>()) <= 1 &&
                         std::abs(historical.width() - safe[2].get<double>()) <= 1 && std::abs(historical.height() - safe[3].get<double>()) <= 1;
    return {{"pid", pid},
            {"viewport", json::array({width, height})},
            {"safe_rect", safe},
            {"canvas_scale", s},
            {"orientation", orientation},
            {"observed_at", captured_at},
            {"source", value_of(mmml, "source")},
            {"certainty", "confirmed"},
            {"hwnd", owner["hwnd"]},
            {"window_source", owner["source"]},
            {"window_observed_at", owner_at},
            {"safe_area_source", mo::SAFE_AREA_SOURCE},
            {"screen_padding_source_refs", value_of(padding, "source_refs")},
            {"historical_screen_padding_matches", matches},
            {"source_refs", is_present(mmml, "source_refs") ? mmml["source_refs"] : json::array()},
            {"live_tested_in_dev2", false}};
}

json prepared_map_controls(const std::filesystem::path& data_root, const json& layout, std::uint32_t pid, base::WallTime now) {
    if (!layout.is_object() || value_of(layout, "pid") != json(pid) || !has_text(layout, "source") || !text_is(layout, "certainty", "confirmed")) {
        mo::unavailable("current_layout_source_or_owner_missing");
    }
    const json& observed = value_of(layout, "observed_at");
    if (!observed.is_string() || !parse_zoned_time(observed.get<std::string>())) mo::unavailable("layout_timezone_missing");
    if (!mo::current_time(observed, now)) mo::unavailable("current_layout_stale");
    const json& viewport = value_of(layout, "viewport");
    if (!viewport.is_array() || viewport.size() != 2 || !mo::positive_number(viewport[0]) || !mo::positive_number(viewport[1])) {
        mo::unavailable("current_viewport_invalid");
    }
    const double width = viewport[0].get<double>();
    const double height = viewport[1].get<double>();
    const json& safe = value_of(layout, "safe_rect");
    const std::string orientation = text_field(layout, "orientation").value_or("");
    bool valid = safe.is_array() && safe.size() == 4 && std::all_of(safe.begin(), safe.end(), [](const json& v) { return base::is_finite_number(v); }) &&
                 mo::positive_number(value_of(layout, "canvas_scale")) && (orientation == "landscape" || orientation == "portrait");
    if (valid) {
        const double l = safe[0].get<double>(), t = safe[1].get<double>(), w = safe[2].get<double>(), h = safe[3].get<double>();
        valid = w > 0 && h > 0 && l >= 0 && t >= 0 && l + w <= width && t + h <= height;
    }
    if (!valid) mo::unavailable("current_safe_area_or_canvas_missing");
    const double s = layout["canvas_scale"].get<double>();
    const double left = safe[0].get<double>(), top = safe[1].get<double>();
    const double right = left + safe[2].get<double>(), bottom = top + safe[3].get<double>();

    const std::shared_ptr<const json> kept_rules = movement_document(data_root);
    const json& rules = *kept_rules;
    const json& magnet = value_of(value_of(value_of(value_of(value_of(rules, "hud_rules"), "values"), "coordinates.observation.hud.magnets"), orientation), "map");
    const json& map_rules = value_of(rules, "map_rules");
    const auto four = [](const json& v, std::string_view what) {
        if (!v.is_array() || v.size() != 4 || !std::all_of(v.begin(), v.end(), [](const json& x) { return base::is_finite_number(x); })) {
            throw ValueRefusal("map_rule_invalid:" + std::string(what));
        }
        return std::array<double, 4>{v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
    };
    const auto [mx, my, mw, mh] = four(magnet, "map_magnet");
    if (mw <= 0 || mh <= 0) throw ValueRefusal("map_rule_invalid:map_magnet");
    const mini_torvek::Rect minimap =
        mini_torvek::child_rect(mini_torvek::Rect(left, top, right - left, bottom - top),
                                mini_torvek::RectTransform({1, 1}, {1, 1}, {1, 1}, {mx, my}, {mw, mh}), s);
    const double shrink = std::min(mw, mh) * s * 0.25;
    json rectangles = json::object();
    rectangles["map.open"] = json::array({minimap.left() + shrink, minimap.top() + shrink, minimap.width() - 2 * shrink, minimap.height() - 2 * shrink});
    const json& controls = value_of(map_rules, "controls");
    if (!controls.is_object()) throw ValueRefusal("map_rule_invalid:controls");
    for (const auto& [name, values] : controls.items()) {
        const auto [x, y, w, h] = four(values, name);
        const double cx = (name == "close" || name == "my_location") ? right + x * s : left + x * s;
        const double cy = name == "my_location" ? bottom - y * s : top + y * s;
        rectangles["map." + name] = json::array({cx - w * s / 2, cy - h * s / 2, w * s, h * s});
    }
    json points = json::object();
    for (const auto& [role, r] : rectangles.items()) {
        const double rl = r[0].get<double>(), rt = r[1].get<double>(), rw = r[2].get<double>(), rh = r[3].get<double>();
        if (rl < left || rt < top || rl + rw > right || rt + rh > bottom) mo::unavailable(MSG_CONTROLS_CLIPPED);
        points[role] = json::array({rl + rw / 2, rt + rh / 2});
    }
    return {{"controls", std::move(points)},
            {"rectangles", std::move(rectangles)},
            {"source", value_of(map_rules, "provenance")},
            {"layout_source", layout["source"]},
            {"source_live_verified", false},
            {"coordinate_space", "physical-client-pixels"}};
}

}  // namespace torvek2
