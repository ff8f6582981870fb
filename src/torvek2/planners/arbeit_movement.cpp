#include "torvek2/planners/arbeit_movement.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/layout/source_map_layouts.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::arbeit_movement {

using nlohmann::json;
// A layout that cannot be laid out, refused as the layout code's own kind.
using LayoutRefusal = RefusalAs<mini_torvek::LayoutError>;

namespace {

constexpr std::string_view MOVEMENT_KINDS[] = {"npc", "marker", "map_position", "facility", "dungeon_entrance"};
constexpr std::string_view TARGET_KINDS[] = {"npc", "map", "moongate", "world", "facility", "dungeon_entrance"};
constexpr std::string_view IDENTITIES[] = {"npc_id", "dungeon_id", "battlefield_id", "marker_id", "moon_gate_id"};
constexpr std::string_view GOAL_KEY_FIELDS[] = {"kind",           "world_data_key", "npc_id",
                                                "marker_id",      "dungeon_id",     "battlefield_id",
                                                "moon_gate_id",   "map_position",   "coordinate_space"};
constexpr std::string_view PROJECTION = "(currentMapPosition-currentCentre)*2^currentZoom*currentCanvasScale; Y up";
constexpr std::string_view EXPLICIT_MARKER_KEY = "explicit-current-map-coordinate";
constexpr double MAX_HOLD_THRESHOLD_SECONDS = 10;
constexpr double HOLD_MARGIN_SECONDS = 0.15;

[[noreturn]] void unavailable(const std::string& reason) { throw MovementEvidenceUnavailable(reason); }

template <typename Names>
bool one_of(std::string_view value, const Names& names) {
    return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

bool non_empty_text(const json& record, std::string_view key) { return !base::text_member(record, key).empty(); }

// A member the planner cannot go on without.
const json& field(const json& record, std::string_view key) {
    const json* v = base::find_member(record, key);
    if (v == nullptr) unavailable("missing_field:" + std::string(key));
    return *v;
}

bool empty_record(const json& value) { return value.is_null() || (value.is_object() && value.empty()); }

// An integer above 0, never a boolean.
std::optional<std::int64_t> positive_id(const json& value) {
    const auto v = base::integer_value(value);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

bool blank(const json& value) {
    if (!value.is_string()) return true;
    const std::string& text = value.get_ref<const std::string&>();
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------

namespace detail {

std::string digest(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(value, style));
}

json owner(const json& snapshot) {
    json out = json::array({value_of(snapshot, "pid"), value_of(snapshot, "process_started_at"),
                            value_of(value_of(snapshot, "identity"), "character_id"), value_of(snapshot, "session_id")});
    for (const json& element : out) {
        if (element.is_null() || element == "") unavailable("current_owner_missing");
    }
    return out;
}

base::WallTime time(const json& text) {
    if (!text.is_string()) unavailable("observation_time_missing");
    try {
        return evidence::stamp(text.get<std::string>());
    } catch (const TimeError& e) {
        if (e.fault() == TimeFault::zone_missing) unavailable("observation_timezone_missing");
        throw;
    }
}

bool current(const json& captured_at, base::WallTime now) { return evidence::within_window(now, time(captured_at)); }

double number(const json& value) {
    try {
        return mini_torvek::map_finite(value);
    } catch (const mini_torvek::LayoutError&) {
        unavailable("non_finite_coordinate");
    }
}

json pair(const json& value) {
    if (!value.is_array() || value.size() != 2) unavailable("coordinate_pair_missing");
    try {
        const mini_torvek::Point p = mini_torvek::map_pair(value);
        return json::array({p.x, p.y});
    } catch (const mini_torvek::LayoutError&) {
        unavailable("non_finite_coordinate");
    }
}

Pose pose(const json& snapshot) {
    const json& record = field(snapshot, "pose");
    const json viewport = pair(field(snapshot, "viewport"));
    const json layout = pair(field(record, "layout_size_ui"));
    Pose p;
    p.width = viewport[0].get<double>();
    p.height = viewport[1].get<double>();
    const double ui_width = layout[0].get<double>();
    const double ui_height = layout[1].get<double>();
    if (!(p.width > 0 && p.height > 0 && ui_width > 0 && ui_height > 0)) unavailable("map_viewport_unavailable");
    p.scale = p.width / ui_width;
    const double other = p.height / ui_height;
    if (std::abs(p.scale - other) > std::max(0.002 * std::max(std::abs(p.scale), std::abs(other)), 0.002)) {
        unavailable("map_viewport_scale_mismatch");
    }
    const double zoom = number(field(record, "zoom"));
    p.world_size = number(field(record, "world_size"));
    if (!(zoom >= -16 && zoom <= 16) || !(p.world_size > 0) || !non_empty_text(record, "resource")) {
        unavailable("map_pose_invalid");
    }
    const json centre = pair(field(record, "centre"));
    p.centre_x = centre[0].get<double>();
    p.centre_y = centre[1].get<double>();
    p.factor = std::exp2(zoom) * p.scale;
    p.signature = digest(record);
    return p;
}

json point(const Pose& pose, const json& map_position) {
    const json p = pair(map_position);
    const double x = p[0].get<double>();
    const double y = p[1].get<double>();
    if (std::abs(x) > pose.world_size / 2 || std::abs(y) > pose.world_size / 2) unavailable("marker_outside_map_extent");
    return json::array({pose.width / 2 + (x - pose.centre_x) * pose.factor, pose.height / 2 - (y - pose.centre_y) * pose.factor});
}

namespace {

std::array<double, 4> rectangle(const json& value) {
    if (!value.is_array() || value.size() != 4) unavailable("rectangle_missing");
    const auto r = four_numbers(value);
    if (!r) unavailable("non_finite_coordinate");
    return *r;
}

bool any_selected(const json& snapshot) {
    const json* selected = base::find_member(snapshot, "selected");
    if (selected != nullptr && selected->is_object() && !selected->empty()) return true;
    const json* markers = base::find_member(snapshot, "markers");
    if (markers == nullptr || !markers->is_array()) return false;
    return std::any_of(markers->begin(), markers->end(), [](const json& m) { return flag_is_true(m, "selected"); });
}

}  // namespace

json touch(const json& snapshot, const Pose& pose) {
    const auto safe = rectangle(field(snapshot, "safe_rect"));
    const double safe_right = safe[0] + safe[2];
    const double safe_bottom = safe[1] + safe[3];
    if (safe[0] < 0 || safe[1] < 0 || safe_right > pose.width || safe_bottom > pose.height || safe[2] < 0 || safe[3] < 0) {
        unavailable("safe_rect_outside_viewport");
    }
    const double s = pose.scale;
    const double left = safe[0] + 20 * s;
    const double top = safe[1] + 100 * s;
    double right = safe_right - 80 * s;
    double bottom = safe_bottom - 20 * s;
    if (any_selected(snapshot)) {
        if (pose.width >= pose.height) {
            right = std::min(right, safe_right - 768 * s);
        } else {
            const json* panel = base::find_member(snapshot, "panel");
            if (panel == nullptr || !panel->is_object() || panel->empty()) unavailable("portrait_selected_panel_missing");
            const auto rect = rectangle(field(*panel, "rect_ui"));
            bottom = std::min(bottom, rect[1] * number(field(*panel, "scale")) - 16 * s);
        }
    }
    if (!(right > left && bottom > top)) throw LayoutRefusal("map_touch_area_without_area");
    return json::array({left, top, right - left, bottom - top});
}

json control(const json& snapshot, std::string_view role) {
    const std::string reason = "prepared_control_outside_viewport:" + std::string(role);
    const json viewport = pair(field(snapshot, "viewport"));
    const json* controls = base::find_member(snapshot, "controls");
    const json* at = controls != nullptr ? base::find_member(*controls, role) : nullptr;
    if (at == nullptr || !at->is_array() || at->size() != 2 || !base::is_finite_number((*at)[0]) ||
        !base::is_finite_number((*at)[1])) {
        unavailable(reason);
    }
    const double x = (*at)[0].get<double>();
    const double y = (*at)[1].get<double>();
    if (!(x > 0 && x < viewport[0].get<double>() && y > 0 && y < viewport[1].get<double>())) unavailable(reason);
    return json::array({x, y});
}

json wait(std::string_view reason, const json& evidence, const json& receipt) {
    return {{"status", "waiting"},
            {"action", nullptr},
            {"wait_reason", reason},
            {"evidence", evidence.is_null() ? json::object() : evidence},
            {"next_receipt", receipt.is_null() ? json() : receipt}};
}

json action(std::string_view kind, std::string_view role, const json& base, const json& evidence, std::string_view phase,
            const json& prior, const json& geometry) {
    json receipt = base;
    receipt["phase"] = phase;
    if (prior.is_object()) {
        for (const auto& [k, v] : prior.items()) receipt[k] = v;
    }
    json proposal = {{"kind", kind}, {"role", role}, {"receipt_phase", phase}};
    if (geometry.is_object()) {
        for (const auto& [k, v] : geometry.items()) proposal[k] = v;
    }
    return {{"status", "action"}, {"action", proposal}, {"wait_reason", nullptr}, {"evidence", evidence}, {"next_receipt", receipt}};
}

bool matched(const json& marker, const json& goal) {
    if (!marker.is_object() || !goal.is_object()) return false;
    if (value_of(goal, "kind") == "map_position") return false;
    const json& detail = value_of(marker, "detail");
    for (const char* key : {"npc_id", "dungeon_id", "battlefield_id", "moon_gate_id"}) {
        if (!goal.contains(key)) continue;
        if (!detail.is_object() || !detail.contains(key) || detail[key] != goal[key]) return false;
    }
    const std::string wanted = base::text_member(goal, "marker_id");
    if (!wanted.empty()) {
        const std::string have = base::text_member(detail, "marker_id");
        const std::string suffix = "/" + wanted;
        const bool ends = have.size() >= suffix.size() && have.compare(have.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (have != wanted && !ends) return false;
    }
    return true;
}

bool arrived(const json& snapshot, const json& target) {
    const auto channel = base::integer_value(value_of(target, "target_channel"));
    if (!channel || value_of(snapshot, "current_channel") != json(*channel)) return false;
    const double accuracy = number(field(snapshot, "position_accuracy_world"));
    const json here = pair(value_of(snapshot, "world_position"));
    const json there = pair(value_of(target, "world_position"));
    if (!(accuracy >= 0 && accuracy <= 1)) return false;
    const double distance = std::hypot(here[0].get<double>() - there[0].get<double>(), here[1].get<double>() - there[1].get<double>());
    return distance <= ARRIVAL_RADIUS_WORLD;
}

json pan(const json& screen_point, const json& touch_rect) {
    const json p = pair(screen_point);
    const auto r = rectangle(touch_rect);
    const auto drag = mini_torvek::pan_drag({p[0].get<double>(), p[1].get<double>()}, mini_torvek::Rect(r[0], r[1], r[2], r[3]));
    if (!drag) return nullptr;
    const auto& [start, end] = *drag;
    return {{"start", json::array({start.x, start.y})},
            {"end", json::array({end.x, end.y})},
            {"length", std::hypot(end.x - start.x, end.y - start.y)}};
}

json normalise_goal(const json& goal) {
    if (!goal.is_object() || !non_empty_text(goal, "world_data_key")) unavailable("missing_fields:world_data_key");
    json out = goal;
    std::string kind = base::text_member(goal, "kind");
    if (!goal.contains("kind") && goal.contains("npc_id")) kind = "npc";
    if (!one_of(kind, MOVEMENT_KINDS)) unavailable("unsupported_movement_goal_kind");
    out["kind"] = kind;
    if (kind == "map_position") {
        if (value_of(goal, "coordinate_space") != "current-map") unavailable("missing_fields:coordinate_space=current-map,map_position");
        out["map_position"] = pair(value_of(goal, "map_position"));
    } else if (kind == "npc") {
        if (!positive_id(value_of(goal, "npc_id"))) unavailable("missing_fields:npc_id");
    } else {
        bool any = false;
        for (const std::string_view key : IDENTITIES) {
            const json* v = base::find_member(goal, key);
            if (v == nullptr) continue;
            any = true;
            const bool text_identity = key == "battlefield_id" || key == "marker_id";
            if (text_identity ? blank(*v) : !positive_id(*v)) unavailable("invalid_movement_identity:" + std::string(key));
        }
        if (!any) unavailable("missing_fields:exact npc_id|dungeon_id|battlefield_id|marker_id|moon_gate_id");
    }
    return out;
}

}  // namespace detail

using namespace detail;

// ---- map movement ----------------------------------------------------------

namespace {

json goal_key(const json& goal) {
    json identity = json::object();
    for (const std::string_view key : GOAL_KEY_FIELDS) {
        if (const json* v = base::find_member(goal, key)) identity[std::string(key)] = *v;
    }
    return digest(identity);
}

std::string receipt_phase(const json& receipt) { return receipt.is_object() ? base::text_member(receipt, "phase") : std::string(); }

double distance(const json& a, const json& b) {
    return std::hypot(a[0].get<double>() - b[0].get<double>(), a[1].get<double>() - b[1].get<double>());
}

json arrived_result(const json& base_receipt, const json& target, const json& evidence, const json& snapshot) {
    json receipt = base_receipt;
    receipt["phase"] = "arrived";
    receipt["target"] = target;
    json ev = evidence;
    ev["target"] = target;
    ev["arrival_radius_world"] = ARRIVAL_RADIUS_WORLD;
    if (const json* accuracy = base::find_member(snapshot, "position_accuracy_world")) ev["position_accuracy_world"] = *accuracy;
    return {{"status", "arrived"}, {"action", nullptr}, {"wait_reason", nullptr}, {"evidence", ev}, {"next_receipt", receipt}};
}

// The selected target's plain move button on the map's panel: arrival when
// the character stands there already, else its press once the panel stands
// settled and whole in the client, else the wait.
json move_press(const json& snapshot, const json& selected, const Pose& p, const json& base_receipt, json& evidence,
                const json& receipt) {
    const json& detail = field(selected, "detail");
    const json& channel = value_of(detail, "target_channel");
    if (!base::integer_value(channel)) return wait("selected_target_channel_unavailable", evidence, receipt);
    const json target = {{"world_position", pair(value_of(detail, "world_position"))}, {"target_channel", channel}};
    if (arrived(snapshot, target)) return arrived_result(base_receipt, target, evidence, snapshot);
    if (!flag_is_true(detail, "move_enabled") || !flag_is_true(detail, "auto_move_enabled") ||
        !flag_is_true(detail, "move_event_approved") || !base::text_member(detail, "label").empty()) {
        return wait("selected_move_not_plain_enabled_auto_walk", evidence, receipt);
    }
    const json& panel = value_of(snapshot, "panel");
    if (!panel.is_object() || panel.empty()) return wait("selected_move_panel_layout_missing", evidence, receipt);
    const double scale = number(field(panel, "scale"));
    const json screen = pair(field(panel, "screen_ui"));
    if (!(scale > 0) || std::abs(screen[0].get<double>() * scale - p.width) > 2 ||
        std::abs(screen[1].get<double>() * scale - p.height) > 2) {
        return wait("selected_move_panel_scale_mismatch", evidence, receipt);
    }
    auto r = rectangle(field(panel, "rect_ui"));
    for (double& v : r) v *= scale;
    if (r[0] < 0 || r[1] < 0 || r[0] + r[2] > p.width || r[1] + r[3] > p.height) {
        return wait("selected_move_panel_clipped", evidence, receipt);
    }
    if (std::abs(r[1] + r[3] - (p.height - 32 * scale)) > 2 || std::abs(r[3] - 80 * scale) > 2) {
        return wait("selected_move_panel_animation_or_scroll_unsettled", evidence, receipt);
    }
    evidence["panel_source"] = value_of(panel, "source");
    evidence["target"] = target;
    return action("click", "map.move", base_receipt, evidence, "move_sent", {{"target", target}},
                  {{"point", json::array({r[0] + r[2] / 2, r[1] + r[3] / 2})}});
}

json plan(const json& snapshot, const json& raw_goal, const json& receipt, base::WallTime now) {
    const json goal = normalise_goal(raw_goal);
    if (!non_empty_text(snapshot, "observation_source") || value_of(snapshot, "certainty") != "confirmed") {
        unavailable("current_map_observation_unconfirmed");
    }
    if (!current(field(snapshot, "captured_at"), now)) unavailable("current_map_observation_stale");
    const json who = owner(snapshot);
    const std::string key = goal_key(goal);
    const bool has_receipt = !empty_record(receipt);
    if (has_receipt && (value_of(receipt, "owner") != who || value_of(receipt, "goal_key") != key)) {
        unavailable("pending_movement_owner_or_goal_changed");
    }
    const std::string phase = has_receipt ? receipt_phase(receipt) : std::string();
    const json base_receipt = {{"owner", who}, {"goal_key", key}, {"captured_at", snapshot["captured_at"]}};
    json evidence = {{"observation_source", snapshot["observation_source"]},
                     {"owner", who},
                     {"goal_key", key},
                     {"captured_at", snapshot["captured_at"]},
                     {"coordinate_space", "physical-client-pixels"},
                     {"static_world_projection", false}};

    if (phase == "move_sent") {
        const json* target = base::find_member(receipt, "target");
        if (target != nullptr && target->is_object() && arrived(snapshot, *target)) {
            return arrived_result(base_receipt, *target, evidence, snapshot);
        }
        return wait("movement_in_flight_or_effect_unconfirmed_no_resend", evidence, receipt);
    }
    if (!flag_is_true(snapshot, "map_visible")) {
        if (!phase.empty()) return wait("map_closed_or_open_effect_unconfirmed_no_resend", evidence, receipt);
        return action("click", "map.open", base_receipt, evidence, "open_sent", json::object(),
                      {{"point", control(snapshot, "map.open")}});
    }
    if (value_of(snapshot, "map_ready") != json(true)) return wait("map_transition_or_data_not_ready", evidence, receipt);

    const Pose p = pose(snapshot);
    evidence["pose_signature"] = p.signature;
    evidence["projection"] = PROJECTION;
    if ((phase == "pan_sent" || phase == "zoom_sent") && value_of(receipt, "pose_signature") == p.signature) {
        return wait("map_pan_or_zoom_effect_unconfirmed_no_repeat", evidence, receipt);
    }
    const bool local = field(snapshot["pose"], "map_type") != json(1);
    const bool correct = local && value_of(snapshot, "world_data_key") == goal["world_data_key"];
    if (local && !correct) {
        if (phase == "world_sent" || phase == "region_sent" || phase == "select_sent") {
            return wait("region_transition_unconfirmed_no_resend", evidence, receipt);
        }
        return action("click", "map.world", base_receipt, evidence, "world_sent", json::object(),
                      {{"point", control(snapshot, "map.world")}});
    }
    if (!local && phase == "region_sent") return wait("region_selection_effect_unconfirmed_no_resend", evidence, receipt);

    const bool coordinate_goal = goal["kind"] == "map_position";
    const json& selected = value_of(snapshot, "selected");
    bool selection = false;
    if (coordinate_goal) {
        const json& detail = value_of(selected, "detail");
        if (detail.is_object() && !detail.empty() && flag_is_true(selected, "long_press")) {
            selection = distance(pair(value_of(selected, "map_position")), goal["map_position"]) <= 2 / p.factor;
        }
    } else {
        selection = matched(selected, goal);
    }

    if (correct && selection) return move_press(snapshot, selected, p, base_receipt, evidence, receipt);
    if (phase == "select_sent") return wait("target_selection_effect_unconfirmed_no_resend", evidence, receipt);

    json marker;
    if (coordinate_goal && correct) {
        marker = {{"key", EXPLICIT_MARKER_KEY}, {"map_position", goal["map_position"]}, {"selected", true}};
    } else {
        std::vector<json> candidates;
        const json& markers = value_of(snapshot, "markers");
        for (const json& m : array_or_empty(markers)) {
            if (local) {
                if (matched(m, goal)) candidates.push_back(m);
                continue;
            }
            const json& detail = value_of(m, "detail");
            const json& names = value_of(goal, "region_names");
            if (detail.is_object() && value_of(detail, "location_type") == json(3) && names.is_array() &&
                std::find(names.begin(), names.end(), value_of(detail, "title")) != names.end()) {
                candidates.push_back(m);
            }
        }
        if (candidates.size() != 1) {
            evidence["matching_markers"] = candidates.size();
            return wait(local ? "target_marker_missing_locked_or_ambiguous" : "region_marker_missing_or_ambiguous", evidence, receipt);
        }
        marker = candidates.front();
    }
    const json at = point(p, field(marker, "map_position"));
    const json area = touch(snapshot, p);
    evidence["marker_key"] = value_of(marker, "key");
    evidence["marker_map_position"] = marker["map_position"];
    evidence["point"] = at;
    evidence["safe_touch_rect"] = area;
    const json area_centre = json::array({area[0].get<double>() + area[2].get<double>() / 2, area[1].get<double>() + area[3].get<double>() / 2});

    if (!flag_is_true(marker, "selected")) {
        const json* low = base::find_member(marker, "ratio_min");
        const json* high = base::find_member(marker, "ratio_max");
        const json* ratio = base::find_member(snapshot, "marker_zoom_ratio");
        if (low == nullptr || high == nullptr || ratio == nullptr || low->is_null() || high->is_null() || ratio->is_null()) {
            return wait("marker_current_visibility_ratio_missing", evidence, receipt);
        }
        const double r = number(*ratio);
        const double lo = number(*low);
        const double hi = number(*high);
        if (r < lo || r > hi) {
            return action("scroll", "map.zoom", base_receipt, evidence, "zoom_sent", {{"pose_signature", p.signature}},
                          {{"point", area_centre}, {"delta", r < lo ? 120 : -120}});
        }
    }
    if (const json drag = pan(at, area); !drag.is_null()) {
        if (drag["length"].get<double>() <= 12) return wait("insufficient_pan_space", evidence, receipt);
        return action("map_drag", "map.pan", base_receipt, evidence, "pan_sent", {{"pose_signature", p.signature}},
                      {{"start", drag["start"]}, {"end", drag["end"]}});
    }
    if (coordinate_goal && correct) {
        const json* threshold = base::find_member(snapshot, "hold_threshold");
        if (threshold == nullptr || threshold->is_null()) {
            const std::string why = base::text_member(snapshot, "hold_threshold_missing");
            return wait("current_map_long_press_threshold_missing:" + (why.empty() ? std::string("not supplied") : why), evidence, receipt);
        }
        const double seconds = number(*threshold);
        if (!(seconds > 0 && seconds <= MAX_HOLD_THRESHOLD_SECONDS)) {
            return wait("current_map_long_press_threshold_invalid", evidence, receipt);
        }
        return action("map_long_press", "map.target", base_receipt, evidence, "select_sent", json::object(),
                      {{"point", at}, {"hold_seconds", seconds + HOLD_MARGIN_SECONDS}});
    }
    if (!local) return action("click", "map.region", base_receipt, evidence, "region_sent", json::object(), {{"point", at}});
    return action("click", "map.target", base_receipt, evidence, "select_sent", json::object(), {{"point", at}});
}

}  // namespace

json plan_movement(const json& snapshot, const json& goal, const json& receipt, std::optional<base::WallTime> now) {
    try {
        return plan(snapshot, goal, receipt, now.value_or(base::system_clock().utc_now()));
    } catch (const std::exception& e) {
        return wait(std::string(EVIDENCE_UNAVAILABLE) + e.what(), {{"required", "current map marker/pose/panel and character owner"}},
                    receipt);
    }
}

json plan_npc_movement(const json& snapshot, const json& goal, const json& receipt, std::optional<base::WallTime> now) {
    return plan_movement(snapshot, goal, receipt, now);
}

// ---- goals and binding ---------------------------------------------------------


namespace {

constexpr std::string_view SCOPE_FIELDS[] = {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index"};
constexpr std::string_view DESCRIPTOR_SOURCE = "current-root-typed-quest-descriptor";
constexpr std::string_view DESCRIPTOR_BASIS = "current_owned_QuestObjective_Data_and_AutoPlayDescriptor_references";
constexpr std::string_view DESCRIPTOR_ASSET = "data/arbeit-quest-state/current-descriptors.json";
constexpr std::string_view INSTANT_PROP_AUTOPLAY = "MM.QDBL.CodeGenerated.InteractionWithInstantPropAutoPlayDescriptorData";
constexpr std::string_view INSTANT_PROP_OBJECTIVE = "MM.QDBL.CodeGenerated.InteractInstantPropQuestObjectiveData";
constexpr std::string_view OFFER_SOURCE = "current-root-typed-quest-collections";
constexpr std::string_view STATIC_MARKER_JOIN_MISSING[] = {"marker_data.id", "marker_data.world_data_key", "exact static marker join"};
constexpr std::string_view MOON_GATE_MISSING[] = {"MoonGate typed/static definition", "MoonGate→world_data_key",
                                                  "MoonGate→current LocationDetailEventBuilder.moonGateSheetId join"};
constexpr std::string_view WORLD_MISSING[] = {"specific destination/arrival predicate within region",
                                              "world-map region selection is not character movement"};
// The links from a descriptor to a walkable destination that no current read proves.
constexpr std::string_view BOUNDARY_GAPS[] = {
    "InstantPropSheetId→spawned prop instance→current map marker join unproven",
    "RegionName→owning world region and arrival predicate unproven",
    "spawned target current position unproven",
    "plain walking permission and separate interaction evidence unproven",
};

std::string scope_names() {
    std::string out;
    for (const std::string_view name : SCOPE_FIELDS) out += (out.empty() ? "" : ",") + std::string(name);
    return out;
}

// The catalog whose bytes hash to the definition's reference; kept per data
// root once verified.
std::shared_ptr<const json> movement_catalog(const std::filesystem::path& data_root, const json& definition) {
    const std::string expected = base::text_member(value_of(definition, "movement_catalog_ref"), "sha256");
    const RootDocument doc = root_document(data_root, MOVEMENT_CATALOG_FILE, [&](const std::string& digest) {
        if (digest != expected) throw ValueRefusal(std::string(MSG_CATALOG_HASH_MISMATCH));
    });
    if (doc.source_hash != expected) throw ValueRefusal(std::string(MSG_CATALOG_HASH_MISMATCH));
    return doc.document;
}

json binding_record(const json& kind) {
    return {{"ready", false},
            {"goal", nullptr},
            {"missing", json::array()},
            {"source_refs", json::array()},
            {"applicable", false},
            {"target_kind", kind},
            {"candidate_worlds", json::array()},
            {"descriptor_only", true},
            {"live_ready", false},
            {"static_world_projection", false},
            {"runtime_target_predicate_verified", false}};
}

json& fail_with(json& record, std::initializer_list<std::string_view> missing) {
    for (const std::string_view m : missing) record["missing"].push_back(m);
    return record;
}

template <typename Names>
json& fail_with_all(json& record, const Names& missing) {
    for (const std::string_view m : missing) record["missing"].push_back(m);
    return record;
}

// The world of the one fresh, confirmed local-map marker of this NPC.
std::optional<std::string> exact_npc_world(const json& snapshot, std::int64_t npc_id, base::WallTime now) {
    try {
        if (!snapshot.is_object() || value_of(snapshot, "certainty") != "confirmed") return std::nullopt;
        if (base::text_member(snapshot, "observation_source").empty()) return std::nullopt;
        if (!current(value_of(snapshot, "captured_at"), now)) return std::nullopt;
        if (value_of(snapshot, "map_ready") != json(true)) return std::nullopt;
        const json& pose_record = value_of(snapshot, "pose");
        if (!pose_record.is_object() || value_of(pose_record, "map_type") == json(1)) return std::nullopt;
        int count = 0;
        for (const json& m : array_or_empty(value_of(snapshot, "markers"))) {
            const json& detail = value_of(m, "detail");
            if (base::integer_value(value_of(detail, "npc_id")) == npc_id) ++count;
        }
        const std::string world = base::text_member(snapshot, "world_data_key");
        if (count != 1 || world.empty()) return std::nullopt;
        return world;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Steps 1 to 8 of binding a target to a goal.
json bind_static(const std::filesystem::path& data_root, const json& target, const json& snapshot, base::WallTime now) {
    if (!target.is_object()) {
        json record = binding_record(nullptr);
        return fail_with(record, {"target.object"});
    }
    const json kind = value_of(target, "kind");
    json record = binding_record(kind);
    const std::string kind_text = kind.is_string() ? kind.get<std::string>() : kind.dump();
    if (!kind.is_string() || !one_of(kind_text, TARGET_KINDS)) {
        record["missing"].push_back("acquisition_or_objective_handler_required:" + kind_text);
        return record;
    }
    record["applicable"] = true;
    const std::shared_ptr<const json> kept_definition = movement_document(data_root);
    const json& definition = *kept_definition;
    const json identity = value_of(target, "identity_resolution");
    for (const char* key : {"source_ref", "table_source_ref"}) {
        if (const json& ref = value_of(identity, key); ref.is_object()) record["source_refs"].push_back(ref);
    }
    const json ref = value_of(definition, "movement_catalog_ref");
    record["source_refs"].push_back(
        {{"asset", value_of(ref, "path")}, {"sha256", value_of(ref, "sha256")}, {"source_kind", "bundled-static-catalog"}});
    const std::shared_ptr<const json> catalog = movement_catalog(data_root, definition);
    const json& destinations = value_of(*catalog, "destinations");

    json goal;
    if (kind_text == "npc") {
        const json table = value_of(target, "table_data");
        const auto npc = positive_id(value_of(table, "raw_id"));
        if (!npc) return fail_with(record, {"table_data.raw_id:verified NPC identity"});
        std::set<std::string> worlds;
        for (const json& row : array_or_empty(value_of(target, "static_location_candidates"))) {
            const json* raw = base::find_member(row, "npc_raw_id");
            const bool same = raw == nullptr ? true : base::integer_value(*raw) == *npc;
            if (same && !base::text_member(row, "world_data_key").empty()) worlds.insert(base::text_member(row, "world_data_key"));
        }
        for (const json& row : array_or_empty(destinations)) {
            if (base::integer_value(value_of(row, "npc_id")) == *npc && !base::text_member(row, "world_data_key").empty()) {
                worlds.insert(base::text_member(row, "world_data_key"));
            }
        }
        std::string world;
        if (worlds.size() == 1) {
            world = *worlds.begin();
        } else if (const auto exact = exact_npc_world(snapshot, *npc, now); exact && (worlds.empty() || worlds.count(*exact))) {
            world = *exact;
            record["source_refs"].push_back({{"source_kind", "current-map-exact-npc-marker"},
                                             {"source", value_of(snapshot, "observation_source")},
                                             {"captured_at", value_of(snapshot, "captured_at")}});
        } else {
            record["candidate_worlds"] = json(std::vector<std::string>(worlds.begin(), worlds.end()));
            return fail_with(record, {"unique static_location_candidates.world_data_key or fresh current exact NPC marker"});
        }
        json title = value_of(table, "display_name");
        if (title.is_null()) title = value_of(target, "raw");
        goal = {{"kind", "npc"}, {"npc_id", *npc}, {"world_data_key", world}, {"title", title}};
        for (const json& row : array_or_empty(value_of(target, "static_location_candidates"))) {
            if (const json& asset = value_of(row, "source_asset"); !asset.is_null()) {
                record["source_refs"].push_back({{"asset", asset}, {"source_kind", "static-npc-deployment"}});
            }
        }
    } else if (kind_text == "map") {
        const json marker_data = value_of(target, "marker_data");
        json marker_id = value_of(marker_data, "id");
        json world = value_of(marker_data, "world_data_key");
        const json arguments = array_or_empty(value_of(target, "arguments"));
        if ((marker_id.is_null() || world.is_null()) && arguments.size() >= 2) {
            std::size_t rows = 0;
            for (const json& row : array_or_empty(destinations)) {
                if (value_of(row, "symbol") == arguments[1] && value_of(row, "world_data_key") == arguments[0]) ++rows;
            }
            if (rows == 1) {
                marker_id = arguments[1];
                world = arguments[0];
            }
        }
        if (marker_id.is_null() || world.is_null()) return fail_with_all(record, STATIC_MARKER_JOIN_MISSING);
        if (arguments.size() >= 2 && (arguments[0] != world || arguments[1] != marker_id)) {
            return fail_with(record, {"map token and marker_data identity agreement"});
        }
        const json asset = value_of(marker_data, "source_asset");
        if (marker_data.is_object() && !marker_data.empty() && asset.is_null()) return fail_with(record, {"marker_data.source_asset"});
        json title = value_of(marker_data, "displayName");
        if (title.is_null()) title = marker_id;
        goal = {{"kind", "marker"}, {"marker_id", marker_id}, {"world_data_key", world}, {"title", title}};
        if (!asset.is_null()) record["source_refs"].push_back({{"asset", asset}, {"source_kind", "static-map-marker"}, {"marker_id", marker_id}});
    } else if (kind_text == "moongate") {
        const json arguments = array_or_empty(value_of(target, "arguments"));
        std::vector<json> rows;
        for (const json& row : array_or_empty(value_of(definition, "moon_gate_definitions"))) {
            if (!arguments.empty() && value_of(row, "symbol") == arguments[0]) rows.push_back(row);
        }
        if (rows.size() != 1) return fail_with_all(record, MOON_GATE_MISSING);
        const json& row = rows.front();
        goal = {{"kind", "marker"}, {"moon_gate_id", value_of(row, "id")}, {"world_data_key", value_of(row, "world_data_key")},
                {"title", value_of(row, "name")}};
        if (const json& source = value_of(row, "source_ref"); !source.is_null()) record["source_refs"].push_back(source);
    } else if (kind_text == "world") {
        return fail_with_all(record, WORLD_MISSING);
    } else {
        const json binding = value_of(target, "movement_binding");
        if (!binding.is_object() || value_of(binding, "source_ref").is_null()) {
            return fail_with(record, {"typed facility/dungeon identity binding source_ref"});
        }
        goal = binding;
        goal["kind"] = kind_text;
        try {
            goal = normalise_goal(goal);
        } catch (const MovementEvidenceUnavailable& e) {
            record["missing"].push_back(e.what());
            return record;
        }
        record["source_refs"].push_back(binding["source_ref"]);
    }

    std::set<std::string> names;
    for (const json& row : array_or_empty(value_of(*catalog, "game_spaces"))) {
        if (value_of(row, "world_data_key") == goal["world_data_key"] && value_of(row, "name").is_string()) {
            names.insert(row["name"].get<std::string>());
        }
    }
    goal["region_names"] = std::vector<std::string>(names.begin(), names.end());
    try {
        record["goal"] = normalise_goal(goal);
    } catch (const MovementEvidenceUnavailable& e) {
        record["missing"].push_back(e.what());
        return record;
    }
    record["ready"] = true;
    record["required_runtime_fields"] = {"current map marker/selected target identity", "current pose/viewport/canvas",
                                         "current plain move CTA", "current character channel/position"};
    return record;
}

json map_memory_pins(const json& definition) {
    return value_of(value_of(definition, "reader_rules"), "map-memory-layout");
}

bool same_pins(const json& version, const json& pins) {
    for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
        const json& want = value_of(pins, pin);
        if (want.is_null() || value_of(version, pin) != want) return false;
    }
    return true;
}

bool int32_value(const json& value) {
    const auto v = base::integer_value(value);
    return v && *v >= INT32_MIN && *v <= INT32_MAX;
}

struct BoundaryEnd {
    std::string missing;
};
[[noreturn]] void end_boundary(std::string missing) { throw BoundaryEnd{std::move(missing)}; }

// Steps 2 to 5 of the boundary; each failed check ends it with its text.
void descriptor_checks(const std::filesystem::path& data_root, json& out, const json& row, const json& snapshot, const json& expected,
                       base::WallTime now) {
    if (!row.is_object()) end_boundary("current_owned_descriptor.object");
    if (!expected.is_object()) end_boundary("expected_objective:" + scope_names());
    bool all = true;
    for (const std::string_view key : SCOPE_FIELDS) {
        if (!expected.contains(key)) {
            out["missing"].push_back("expected_objective." + std::string(key));
            all = false;
        }
    }
    if (!all) throw BoundaryEnd{};
    for (const std::string_view key : SCOPE_FIELDS) {
        if (value_text(value_of(row, key)) != value_text(value_of(expected, key))) {
            end_boundary("current_descriptor.quest_instance_accept_time_step_objective_mismatch");
        }
    }
    if (!flag_is_true(row, "confirmed") || !flag_is_true(row, "step_binding_confirmed") || value_of(row, "source") != DESCRIPTOR_SOURCE ||
        value_of(row, "basis") != DESCRIPTOR_BASIS) {
        end_boundary("current_descriptor.verified_current_objective_reference");
    }
    if (!snapshot.is_object()) end_boundary("current_map.owner");
    if (value_of(snapshot, "certainty") != "confirmed" || base::text_member(snapshot, "observation_source").empty()) {
        end_boundary("current_map.confirmed_source");
    }
    json who;
    try {
        who = owner(snapshot);
    } catch (const MovementEvidenceUnavailable& e) {
        end_boundary(e.what());
    }
    const char* owner_keys[] = {"process_started_at", "character_id", "session_id"};
    for (std::size_t i = 0; i < 3; ++i) {
        const json& have = value_of(row, owner_keys[i]);
        if (have.is_null() || value_text(have) != value_text(who[i + 1])) end_boundary("current_descriptor.map_owner_mismatch");
    }
    bool fresh = false;
    try {
        fresh = current(value_of(row, "observed_at"), now) && current(value_of(snapshot, "captured_at"), now);
    } catch (const std::exception&) {
        fresh = false;
    }
    if (!fresh) end_boundary("current_descriptor_or_map.stale");
    const std::shared_ptr<const json> kept_definition = movement_document(data_root);
    const json& definition = *kept_definition;
    if (!same_pins(value_of(row, "source_version"), map_memory_pins(definition))) end_boundary("current_descriptor.map_version_mismatch");
    out["identity_bound"] = true;
    out["descriptor_confirmed"] = true;
    out["binding_stage"] = "current_descriptor_domain_join_missing";

    const json auto_play = value_of(row, "auto_play");
    if (!flag_is_true(auto_play, "available") || !flag_is_true(auto_play, "field_layout_verified") || !flag_is_true(auto_play, "is_current_reference")) {
        end_boundary("current_descriptor.auto_play.verified_current_layout");
    }
    const json type = value_of(auto_play, "type");
    const json values = value_of(auto_play, "values");
    out["descriptor_type"] = type;
    out["raw_identifiers"] = values;
    out["source_refs"] = json::array({{{"asset", DESCRIPTOR_ASSET},
                                       {"source", value_of(row, "source")},
                                       {"source_version", value_of(row, "source_version")},
                                       {"observed_at", value_of(row, "observed_at")}}});
    if (type != INSTANT_PROP_AUTOPLAY) end_boundary("descriptor_type_to_movement_semantics:" + value_text(type));
    const json domains = value_of(value_of(definition, "descriptor_domains"), "domains");
    const json prop = value_of(values, "InstantPropName");
    if (value_of(prop, "storage") != "native_32bit_identifier" || !int32_value(value_of(prop, "value")) ||
        value_of(prop, "metadata_type_index").is_null() ||
        value_of(prop, "metadata_type_index") != value_of(value_of(domains, "InstantPropName"), "metadata_type_index")) {
        end_boundary("current_descriptor.InstantPropName.native_identifier_type");
    }
    const auto optional_of = [&](const json& v, std::string_view value_type) {
        return value_of(v, "storage") == "QDBL.Optional" && flag_is_true(v, "interpreted") && value_of(v, "value_type") == value_type &&
               value_of(v, "has_value").is_boolean();
    };
    const json channel = value_of(values, "ChannelName");
    const json channel_index = value_of(value_of(domains, "ChannelName"), "optional_metadata_type_index");
    if (!optional_of(channel, "Shared.Symbols.ChannelSheetId") || channel_index.is_null() ||
        value_of(channel, "metadata_type_index") != channel_index ||
        (flag_is_true(channel, "has_value") && !int32_value(value_of(channel, "value")))) {
        end_boundary("current_descriptor.ChannelName.optional_identifier_type");
    }
    const json region = value_of(values, "RegionName");
    const json region_value = value_of(region, "value");
    if (!optional_of(region, "System.String") || (flag_is_true(region, "has_value") && !region_value.is_string() && !region_value.is_null())) {
        end_boundary("current_descriptor.RegionName.optional_string_type");
    }
    const json data = value_of(row, "data");
    const json data_prop = value_of(value_of(data, "values"), "InstantPropName");
    if (!flag_is_true(data, "available") || !flag_is_true(data, "field_layout_verified") || !flag_is_true(data, "is_current_reference") ||
        value_of(data, "type") != INSTANT_PROP_OBJECTIVE || value_of(data_prop, "value") != value_of(prop, "value") ||
        value_of(data_prop, "metadata_type_index") != value_of(prop, "metadata_type_index")) {
        end_boundary("current_objective_data.AutoPlayDescriptor.InstantPropName_agreement");
    }

    const json interpretation = resolve_descriptor_domain_values(data_root, values, value_of(row, "source_version"));
    out["domain_interpretation"] = interpretation;
    out["domain_interpreter_ready"] = interpretation["available"];
    if (interpretation["available"] != json(true)) {
        for (const json& m : interpretation["missing"]) out["missing"].push_back(m);
        throw BoundaryEnd{};
    }

    json markers = json::array();
    bool callback = false;
    for (const json& m : array_or_empty(value_of(snapshot, "markers"))) {
        if (!current_objective_marker_matches(data_root, m, expected)) continue;
        const bool native = native_callback_matches(data_root, m, value_of(expected, "instance_id"));
        callback = callback || native;
        markers.push_back({{"marker_key", value_of(m, "key")},
                           {"map_position", value_of(m, "map_position")},
                           {"quest_marker_scope", value_of(value_of(m, "detail"), "quest_marker_scope")},
                           {"native_quest_callback_verified", native},
                           {"coordinate_semantics", "current_presentation_marker"},
                           {"spawned_target_position_verified", false}});
    }
    out["current_objective_markers"] = markers;
    out["native_callback_ready"] = callback;
    out["native_callback_action_scope"] = "quest_instance";
    out["native_callback_consumer"] = "quest_autoplay.plan_quest_autoplay";
    out["binding_stage"] =
        markers.empty() ? "declared_sheet_ids_resolved_current_objective_marker_missing" : "current_objective_presentation_marker_bound";
    fail_with_all(out, BOUNDARY_GAPS);
    if (markers.empty()) {
        out["missing"].push_back("current objective marker key (instance, step, objective) " + value_text(value_of(expected, "instance_id")) +
                                 "/" + value_text(value_of(expected, "step_index")) + "/" +
                                 value_text(value_of(expected, "objective_index")) + " not on the current map");
    }
}

json boundary_record() {
    return {{"ready", false},
            {"identity_bound", false},
            {"descriptor_confirmed", false},
            {"binding_stage", "current_descriptor_unbound"},
            {"missing", json::array()},
            {"source_refs", json::array()}};
}

json runtime_boundary(const std::filesystem::path& data_root, const json& rows, const json& snapshot, const json& expected, base::WallTime now) {
    json out = boundary_record();
    if (!rows.is_array()) return fail_with(out, {"runtime_descriptors.array"});
    out["current_descriptor_count"] = rows.size();
    bool complete = expected.is_object();
    for (const std::string_view key : SCOPE_FIELDS) complete = complete && expected.contains(key);
    if (!complete) {
        out["missing"].push_back("expected_objective:" + scope_names());
        return out;
    }
    std::vector<const json*> owned;
    for (const json& row : rows) {
        bool same = row.is_object();
        for (const std::string_view key : SCOPE_FIELDS) {
            same = same && value_text(value_of(row, key)) == value_text(value_of(expected, key));
        }
        if (same) owned.push_back(&row);
    }
    if (owned.size() != 1) {
        out["missing"].push_back("current_owned_descriptor_not_unique:" + std::to_string(owned.size()));
        return out;
    }
    json boundary = descriptor_movement_boundary(data_root, *owned.front(), snapshot, expected, now);
    boundary["current_descriptor_count"] = rows.size();
    return boundary;
}

}  // namespace

json descriptor_movement_boundary(const std::filesystem::path& data_root, const json& descriptor, const json& current_snapshot,
                                  const json& expected_objective, base::WallTime now) {
    json out = boundary_record();
    try {
        descriptor_checks(data_root, out, descriptor, current_snapshot, expected_objective, now);
    } catch (const BoundaryEnd& end) {
        if (!end.missing.empty()) out["missing"].push_back(end.missing);
    }
    return out;
}

json resolve_descriptor_domain_values(const std::filesystem::path& data_root, const json& values, const json& source_version) {
    json out = {{"available", false},   {"domains", json::object()},        {"missing", json::array()},
                {"source_refs", json::array()}, {"absent_domains", json::array()}, {"current_instance_observed", false},
                {"coordinates", nullptr}, {"ready_movement_target", false}};
    const std::shared_ptr<const json> kept_definition = movement_document(data_root);
    const json& definition = *kept_definition;
    const json* table = base::find_member(definition, "descriptor_domains");
    if (table == nullptr || !table->is_object()) return fail_with(out, {"bundled_exact_descriptor_domains_missing"});
    if (!same_pins(source_version, *table)) return fail_with(out, {"descriptor_domain_table_client_version_mismatch"});
    if (!values.is_object()) return fail_with(out, {"descriptor.values"});
    std::size_t resolved = 0;
    const json& listed = value_of(*table, "domains");
    const json domains = listed.is_object() ? listed : json::object();
    for (const auto& [name, domain] : domains.items()) {
        const json value = value_of(values, name);
        const std::string sheet = base::text_member(domain, "table") + "Sheet";
        json declared;
        if (value_of(value, "storage") == "QDBL.Optional") {
            const bool valid = name == "ChannelName" && flag_is_true(value, "interpreted") &&
                               value_of(value, "value_type") == value_of(domain, "declared_type") &&
                               value_of(value, "metadata_type_index") == value_of(domain, "optional_metadata_type_index") &&
                               value_of(value, "has_value").is_boolean();
            if (!valid) {
                out["missing"].push_back(name + ".declared_sheet_id_value");
                continue;
            }
            if (!flag_is_true(value, "has_value")) {
                out["absent_domains"].push_back(name);
                continue;
            }
            declared = value["value_type"];
        } else {
            const bool valid = value_of(value, "storage") == "native_32bit_identifier" &&
                               !value_of(value, "metadata_type_index").is_null() &&
                               value_of(value, "metadata_type_index") == value_of(domain, "metadata_type_index");
            if (!valid) {
                out["missing"].push_back(name + ".declared_sheet_id_value");
                continue;
            }
            declared = value.value("declared_type", value_of(domain, "declared_type"));
        }
        const auto id = base::integer_value(value_of(value, "value"));
        if (!id) {
            out["missing"].push_back(name + ".declared_sheet_id_value");
            continue;
        }
        if (declared != value_of(domain, "declared_type") || value.value("table_domain", json(sheet)) != json(sheet)) {
            out["missing"].push_back(name + ".declared_type_does_not_match_exact_source_domain");
            continue;
        }
        std::vector<json> rows;
        for (const json& row : array_or_empty(value_of(domain, "rows"))) {
            if (base::integer_value(value_of(row, "id")) == *id) rows.push_back(row);
        }
        if (rows.size() != 1) {
            out["missing"].push_back(name + ".unknown_or_duplicate_sheet_id:" + std::to_string(*id));
            continue;
        }
        json record = rows.front();
        record.update(json{{"declared_type", declared},
                       {"table", value_of(domain, "table")},
                       {"symbol_name_resolved", true},
                       {"source_kind", "exact static sheet ID and symbol table join"},
                       {"current_spawn_observed", false}});
        if (name == "ChannelName") {
            const json join = value_of(*table, "channel_game_space_join");
            if (!flag_is_true(join, "verified") || !record.contains("game_space")) {
                out["missing"].push_back("ChannelSheetData.GameSpace.source_verified_row_join");
                continue;
            }
            record["game_space_join_source"] = join;
        }
        if (const json& source = value_of(domain, "source_ref"); !source.is_null()) out["source_refs"].push_back(source);
        out["domains"][name] = record;
        ++resolved;
    }
    if (const json& exact = value_of(*table, "exact_type_source"); !exact.is_null()) out["source_refs"].push_back(exact);
    out["available"] = out["missing"].empty() && resolved + out["absent_domains"].size() == 2;
    return out;
}

json bind_movement_goal(const std::filesystem::path& data_root, const json& target, const json& current_snapshot, const json& expected_objective,
                        base::Clock& clock) {
    if (current_snapshot.is_object() && current_snapshot.contains("runtime_descriptors")) {
        return bind_movement_goal(data_root, target, current_snapshot, current_snapshot["runtime_descriptors"], expected_objective, clock);
    }
    return bind_static(data_root, target, current_snapshot, clock.utc_now());
}

json bind_movement_goal(const std::filesystem::path& data_root, const json& target, const json& current_snapshot, const json& runtime_descriptors,
                        const json& expected_objective, base::Clock& clock) {
    const base::WallTime now = clock.utc_now();
    json record = bind_static(data_root, target, current_snapshot, now);
    record["runtime_descriptor_boundary"] = runtime_boundary(data_root, runtime_descriptors, current_snapshot, expected_objective, now);
    return record;
}

json bind_movement_goal(const std::filesystem::path& data_root, const json& target) {
    return bind_movement_goal(data_root, target, nullptr, nullptr, base::system_clock());
}

json bind_offer_movement_goal(const std::filesystem::path& data_root, const json& offer, const json& current_snapshot,
                              std::optional<base::WallTime> now) {
    json result = {{"ready", false},          {"goal", nullptr},          {"missing", json::array()},
                   {"source_refs", json::array()}, {"live_ready", false},      {"descriptor_only", true},
                   {"dialogue_offer_verified", false}, {"acceptance_observed", false}};
    const json giver = value_of(offer, "giver_definition");
    const auto npc = base::integer_value(value_of(giver, "npc_id"));
    if (!offer.is_object() || !flag_is_true(offer, "confirmed") || !flag_is_true(offer, "available_candidate") || !flag_is_true(offer, "eligible") ||
        !flag_is_true(offer, "eligibility_verified") || value_of(offer, "source") != OFFER_SOURCE ||
        value_of(giver, "source") != "current_QuestStaticData.Sender" ||
        value_of(giver, "declared_type") != "Shared.Symbols.NPCSheetId" || !npc || *npc == 0) {
        return fail_with(result, {"verified_current_waiting_quest_and_typed_Sender"});
    }
    const base::WallTime at = now.value_or(base::system_clock().utc_now());
    try {
        if (!current(value_of(offer, "observed_at"), at)) return fail_with(result, {"current_offer_stale"});
        if (!same_pins(value_of(offer, "source_version"), map_memory_pins(*movement_document(data_root)))) {
            return fail_with(result, {"current_offer_client_version_mismatch"});
        }
        if (current_snapshot.is_object()) {
            const json who = owner(current_snapshot);
            const char* keys[] = {"process_started_at", "character_id", "session_id"};
            for (std::size_t i = 0; i < 3; ++i) {
                if (value_text(value_of(offer, keys[i])) != value_text(who[i + 1])) return fail_with(result, {"current_offer_map_owner_mismatch"});
            }
        }
        // The sheet id is an unsigned 32-bit value; a signed read shows its low bits.
        const auto npc_id = static_cast<std::int64_t>(static_cast<std::uint32_t>(*npc));
        const json target = {{"kind", "npc"},
                             {"table_data", {{"raw_id", npc_id}}},
                             {"identity_resolution",
                              {{"source_ref",
                                {{"source", value_of(offer, "source")},
                                 {"observed_at", value_of(offer, "observed_at")},
                                 {"quest_id", value_of(offer, "quest_id")},
                                 {"instance_id", value_of(offer, "instance_id")},
                                 {"source_version", value_of(offer, "source_version")}}}}}};
        json binding = bind_static(data_root, target, current_snapshot, at);
        binding["dialogue_offer_verified"] = false;
        binding["acceptance_observed"] = false;
        binding["current_offer"] = {{"quest_id", value_of(offer, "quest_id")}, {"instance_id", value_of(offer, "instance_id")}};
        binding["preferred_current_native_path"] = "plan_offer_autoplay";
        return binding;
    } catch (const base::JsonError& e) {
        if (e.fault() == base::JsonFault::unreadable) throw;
        result["missing"] = json::array({e.what()});
        return result;
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        result["missing"] = json::array({e.what()});
        return result;
    }
}

// ---- gathering selection ----------------------------------------------------------

namespace {

constexpr std::string_view GATHER_CATALOG_FILE = "data/snapshots/gather_catalog.json";
constexpr std::string_view GATHER_TABS[] = {"State", "CombatSkill", "LivingSkill", "Class", "MemorizeCollectionRune"};
constexpr double CLICK_DELAY_SECONDS = 0.5;
constexpr double SCROLL_DELAY_SECONDS = 0.2;
// A wheel plan that never reaches its node is a fault of the layout, not a
// long list: the shipped lists need a handful of steps.
constexpr int MAX_WHEEL_STEPS = 64;

void authored_route(const std::filesystem::path& data_root, std::string_view node_id) {
    const std::shared_ptr<const json> definition = movement_document(data_root);
    const json& routes = value_of(*definition, "gather_routes");
    const json& route = value_of(routes, node_id);
    if (route.is_null() || route == json(false)) unavailable("gather_node_not_in_authored_catalog:" + std::string(node_id));
}

std::string link_kind(std::string_view node_id) { return node_id.rfind("fishing-", 0) == 0 ? "fishing" : "nearby"; }

json rect_json(const mini_torvek::Rect& r) { return json::array({r.left(), r.top(), r.width(), r.height()}); }
json bounds_json(const mini_torvek::Rect& r) { return json::array({r.left(), r.top(), r.right(), r.bottom()}); }

const mini_torvek::LifeRouteGeometry& life_row(const mini_torvek::LifeRouteGeometries& rows, const std::string& role) {
    const mini_torvek::LifeRouteGeometry* row = mini_torvek::find_life_role(rows, role);
    if (row == nullptr) throw LayoutRefusal("life scene lacks its row " + role);
    return *row;
}

json click_row(const mini_torvek::LifeRouteGeometries& rows, const std::string& role) {
    const mini_torvek::LifeRouteGeometry& row = life_row(rows, role);
    if (!row.visible() || !row.visible_rect()) unavailable("gather_source_target_outside_viewport:" + role);
    const mini_torvek::Point c = row.visible_rect()->center();
    return {{"kind", "click"}, {"role", role}, {"point", {c.x, c.y}}, {"delay_before_seconds", CLICK_DELAY_SECONDS}};
}

}  // namespace

json prepare_gather_tape(const std::filesystem::path& data_root, const mini_torvek::RuleDocuments& documents, std::string_view node_id,
                         const json& width, const json& height, double ui_percent, const json& safe_rect) {
    const auto w = base::integer_value(width);
    const auto h = base::integer_value(height);
    if (!w || !h || *w <= 0 || *h <= 0) unavailable("gather_selection_viewport_invalid");
    authored_route(data_root, node_id);
    const RootDocument catalog = root_document(data_root, GATHER_CATALOG_FILE);
    std::vector<std::string> group_ids;
    std::vector<json> owners;
    for (const json& group : array_or_empty(value_of(*catalog.document, "groups"))) {
        group_ids.push_back(base::text_member(group, "id"));
        for (const json& node : array_or_empty(value_of(group, "nodes"))) {
            if (base::text_member(node, "id") == node_id) owners.push_back(group);
        }
    }
    if (owners.size() != 1) unavailable("gather_source_catalog_identity_ambiguous");
    const json& group = owners.front();
    std::vector<std::string> node_ids;
    for (const json& node : array_or_empty(value_of(group, "nodes"))) node_ids.push_back(base::text_member(node, "id"));

    const double width_px = static_cast<double>(*w);
    const double height_px = static_cast<double>(*h);
    mini_torvek::Rect safe(0, 0, width_px, height_px);
    if (!safe_rect.is_null()) {
        const auto r = rectangle(safe_rect);
        safe = mini_torvek::Rect(r[0], r[1], r[2], r[3]);
    }
    const std::string orientation = *w > *h ? "landscape" : "portrait";
    const mini_torvek::RulePack pack = mini_torvek::load_rule_pack(mini_torvek::default_rule_pack_path(documents.install(), documents.resources()));
    const mini_torvek::CanvasContext canvas = mini_torvek::resolve_canvas(mini_torvek::Viewport(width_px, height_px, {0, 0}, safe), "pc",
                                                                          static_cast<int>(ui_percent), orientation, pack.profile_for(orientation));
    const json safe_area = rect_json(safe);
    const auto scene = [&](std::string_view name, json state) {
        state["safe_area"] = safe_area;
        return mini_torvek::resolve_life_scene(canvas, documents, name, state);
    };

    json actions = json::array({{{"kind", "key"}, {"key", "C"}, {"delay_before_seconds", 0}}});
    actions.push_back(click_row(scene("gather.tabs", {{"ordered_ids", GATHER_TABS}}), "gather.tab.LivingSkill"));
    const std::string group_id = base::text_member(group, "id");
    actions.push_back(click_row(scene("gather.categories", {{"ordered_ids", group_ids}, {"scroll_x", 0}, {"scroll_y", 0}}),
                                "gather.category." + group_id));
    json items = {{"ordered_ids", node_ids}, {"category_id", group_id}, {"scroll_x", 0}, {"scroll_y", 0}, {"focus_id", node_id}};
    mini_torvek::LifeRouteGeometries rows = scene("gather.items", items);
    for (int step = 0;; ++step) {
        const mini_torvek::LifeRouteGeometry& host = life_row(rows, "gather.list.scroll");
        const json& plan = host.metadata();
        const double delta = number(value_of(plan, "next_wheel_delta"));
        if (delta == 0) break;
        const double offset = number(items["scroll_y"]);
        const double next = number(value_of(plan, "next_scroll_y"));
        if (!(next > offset) || next > number(value_of(plan, "max_scroll_y")) || step == MAX_WHEEL_STEPS) {
            unavailable("gather_source_scroll_plan_not_progressing");
        }
        const mini_torvek::Point c = host.rect().center();
        actions.push_back({{"kind", "scroll"},
                           {"role", "gather.list.scroll"},
                           {"point", {c.x, c.y}},
                           {"delta", plan["next_wheel_delta"]},
                           {"delay_before_seconds", SCROLL_DELAY_SECONDS}});
        items["scroll_y"] = plan["next_scroll_y"];
        rows = scene("gather.items", items);
    }
    actions.push_back(click_row(rows, "gather.item." + std::string(node_id)));

    const mini_torvek::LifeRouteGeometries detail = scene("gather.travel", {{"node_id", node_id},
                                                                           {"detail_confirmed", true},
                                                                           {"requirement_met", true},
                                                                           {"link_confirmed", true},
                                                                           {"settled", true},
                                                                           {"scroll_y", 0},
                                                                           {"link_kind", link_kind(node_id)}});
    const mini_torvek::LifeRouteGeometry& travel = life_row(detail, "gather.travel");
    const mini_torvek::LifeRouteGeometry& requirements = life_row(detail, "gather.detail.requirements");
    const mini_torvek::Rect requirement_rect = requirements.ocr_rect().value_or(requirements.rect());
    json exclusions = json::array();
    for (const json& e : array_or_empty(value_of(requirements.metadata(), "normalized_exclusions"))) {
        exclusions.push_back({number(e[0]) * width_px, number(e[1]) * height_px, number(e[2]) * width_px, number(e[3]) * height_px});
    }
    return {{"actions", actions},
            {"node_id", node_id},
            {"detail_geometry",
             {{"node_id", node_id},
              {"viewport", {*w, *h}},
              {"frame", value_of(travel.metadata(), "parent_rect")},
              {"requirements", bounds_json(requirement_rect)},
              {"exclusions", exclusions},
              {"link_rect", bounds_json(travel.rect())},
              {"source", value_of(travel.metadata(), "geometry_kind")},
              {"parent_kind", value_of(travel.metadata(), "parent_basis")}}}};
}

json prepare_gather_tape(const std::filesystem::path& data_root, const mini_torvek::RuleDocuments& documents, std::string_view node_id,
                         const json& width, const json& height) {
    return prepare_gather_tape(data_root, documents, node_id, width, height, 70, nullptr);
}

json gather_nearby_candidate(const std::filesystem::path& data_root, std::string_view node_id, const json& width, const json& height,
                             const json& canvas_scale, const json& safe_rect, const json& detail) {
    authored_route(data_root, node_id);
    const auto w = base::integer_value(width);
    const auto h = base::integer_value(height);
    if (!w || !h || *w <= 0 || *h <= 0) unavailable("current_viewport_invalid");
    const bool settled = detail.is_object() && value_of(detail, "node_id") == node_id &&
                         value_of(detail, "link_kind") == link_kind(node_id) && flag_is_true(detail, "owned") &&
                         flag_is_true(detail, "requirement_met") && flag_is_true(detail, "link_confirmed") && flag_is_true(detail, "settled");
    if (!settled) unavailable("current_egg_detail_or_requirements_unconfirmed");
    std::array<double, 4> safe{};
    try {
        if (!base::is_finite_number(canvas_scale) || !(canvas_scale.get<double>() > 0)) throw MovementEvidenceUnavailable("scale");
        safe = rectangle(safe_rect);
    } catch (const MovementEvidenceUnavailable&) {
        unavailable("current_canvas_or_safe_rect_missing");
    }
    if (safe[0] < 0 || safe[1] < 0 || safe[2] <= 0 || safe[3] <= 0 || safe[0] + safe[2] > static_cast<double>(*w) ||
        safe[1] + safe[3] > static_cast<double>(*h)) {
        unavailable("current_canvas_or_safe_rect_missing");
    }
    const json& link = value_of(detail, "prepared_link_rect");
    std::array<double, 4> r{};
    try {
        r = rectangle(link);
    } catch (const MovementEvidenceUnavailable&) {
        unavailable("prepared_gather_link_required");
    }
    if (r[0] < safe[0] || r[1] < safe[1] || r[2] > safe[0] + safe[2] || r[3] > safe[1] + safe[3] || r[2] < r[0] || r[3] < r[1]) {
        unavailable("prepared_gather_link_outside_safe_area");
    }
    return {{"kind", "click"},
            {"role", "gather.travel." + std::string(node_id)},
            {"point", {(r[0] + r[2]) / 2, (r[1] + r[3]) / 2}},
            {"source_rect", link},
            {"evidence", {{"current_detail", detail}, {"geometry_source", "prepared common gather.travel layout"}}}};
}

}  // namespace torvek2::arbeit_movement
