#include "torvek2/planners/quest_autoplay.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"

namespace torvek2::quest_autoplay {

using nlohmann::json;
namespace mv = arbeit_movement::detail;

namespace {

constexpr std::string_view NOT_SUPPORTED_DESCRIPTOR = "MM.QDBL.CodeGenerated.NotSupportedAutoPlayDescriptorData";
constexpr std::string_view OFFER_EFFECT = "current_giver_dialogue_then_separate_accept_evidence";
constexpr std::array<std::string_view, 6> SCOPE_FIELDS = {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index"};
constexpr std::array<std::string_view, 2> PINS = {"game_assembly_sha256", "metadata_sha256"};

[[noreturn]] void unavailable(const std::string& reason) { throw arbeit_movement::MovementEvidenceUnavailable(reason); }

bool present(const json& record, std::string_view key) { return !value_of(record, key).is_null(); }

// The six scope fields, or the request's own value of each.
json scope_of(const json& request) {
    json out = json::object();
    for (const std::string_view key : SCOPE_FIELDS) out[std::string(key)] = value_of(request, key);
    return out;
}

json goal_key(const json& request) {
    return mv::digest({{"quest_id", value_of(request, "quest_id")},
                       {"instance_id", value_of(request, "instance_id")},
                       {"accept_time", value_of(request, "accept_time")}});
}

void check_request(const json& request) {
    const std::string kind = base::text_member(request, "kind");
    if (kind != OBJECTIVE_REQUEST && kind != OFFER_REQUEST) unavailable("current_typed_quest_autoplay_request_required");
    const bool offer = kind == OFFER_REQUEST;
    for (std::size_t i = 0; i < (offer ? 2 : SCOPE_FIELDS.size()); ++i) {
        if (!present(request, SCOPE_FIELDS[i])) unavailable("current_quest_occurrence_step_objective_scope_missing");
    }
    const auto instance = base::integer_value(request["instance_id"]);
    if (!instance || *instance <= 0) unavailable("quest_instance_id_invalid");
    if (offer) {
        if (value_of(request, "source") != OFFER_SOURCE || value_of(request, "offer_basis") != OFFER_BASIS) {
            unavailable("current_waiting_quest_scope_required");
        }
        return;
    }
    const json semantics = value_of(request, "semantics");
    if (base::text_member(request, "source").empty() || !flag_is_true(value_of(semantics, "discriminant"), "verified")) {
        unavailable("current_typed_objective_discriminant_required");
    }
    const json auto_play = value_of(semantics, "auto_play");
    if (!flag_is_true(auto_play, "available") || !flag_is_true(value_of(auto_play, "discriminant"), "verified")) {
        unavailable("current_typed_autoplay_descriptor_required");
    }
    if (value_of(auto_play, "type") == NOT_SUPPORTED_DESCRIPTOR) unavailable("native_auto_play_explicitly_not_supported");
}

bool same_owner(const json& record, const json& owner) {
    return value_text(value_of(record, "process_started_at")) == value_text(owner[1]) &&
           value_text(value_of(record, "character_id")) == value_text(owner[2]) &&
           value_text(value_of(record, "session_id")) == value_text(owner[3]);
}

// Whether the character's autoplay already runs for this instance, observed
// now by its owner, from the current rules.
bool already_active(const json& autoplay, const json& request, const json& owner, const map_quest_actions::Rules& rules,
                    base::WallTime now) {
    if (!autoplay.is_object() || !flag_is_true(autoplay, "confirmed") || !flag_is_true(autoplay, "owner_verified") || !flag_is_true(autoplay, "active")) {
        return false;
    }
    if (value_of(autoplay, "source") != map_quest_actions::ACTIVE_AUTOPLAY_SOURCE ||
        value_of(autoplay, "source_hash") != rules.source_hash) {
        return false;
    }
    if (value_of(autoplay, "target") != json({{"kind", "quest_instance"}, {"instance_id", request["instance_id"]}})) return false;
    if (!same_owner(autoplay, owner)) return false;
    const json version = value_of(autoplay, "source_version");
    for (const std::string_view pin : PINS) {
        if (value_of(version, pin) != value_of(*rules.document, pin)) return false;
    }
    try {
        return mv::current(value_of(autoplay, "observed_at"), now);
    } catch (const std::exception&) {
        return false;
    }
}

// The selected marker's own autoplay button on the map's panel: its press
// once the panel stands settled and whole in the client, else the wait.
json autoplay_press(const std::filesystem::path& data_root, const json& snapshot, const json& selected, const mv::Pose& pose, const json& expectation,
                    const json& instance, const json& base_receipt, json& evidence, const json& receipt) {
    const json& detail = selected["detail"];
    if (!flag_is_true(detail, "move_enabled"))
        return mv::wait("current_quest_autoplay_CTA_disabled", evidence, receipt);
    const json panel = value_of(snapshot, "panel");
    if (!panel.is_object() || panel.empty())
        return mv::wait("current_quest_autoplay_MMML_panel_missing", evidence, receipt);
    const double scale = mv::number(value_of(panel, "scale"));
    const json screen = mv::pair(value_of(panel, "screen_ui"));
    if (!(scale > 0) || std::abs(screen[0].get<double>() * scale - pose.width) > 2 ||
        std::abs(screen[1].get<double>() * scale - pose.height) > 2) {
        return mv::wait("current_quest_autoplay_panel_viewport_mismatch", evidence, receipt);
    }
    const json rect_ui = value_of(panel, "rect_ui");
    if (!rect_ui.is_array() || rect_ui.size() != 4) unavailable("rectangle_missing");
    std::array<double, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) r[i] = mv::number(rect_ui[i]) * scale;
    if (r[0] < 0 || r[1] < 0 || r[0] + r[2] > pose.width || r[1] + r[3] > pose.height ||
        base::text_member(panel, "source").empty()) {
        return mv::wait("current_quest_autoplay_panel_clipped_or_unproven", evidence, receipt);
    }
    if (std::abs(r[1] + r[3] - (pose.height - 32 * scale)) > 2 || std::abs(r[3] - 80 * scale) > 2) {
        return mv::wait("current_quest_autoplay_panel_animation_unsettled", evidence, receipt);
    }
    evidence["current_callback"] = detail["quest_autoplay"];
    if (current_objective_marker_matches(data_root, selected, expectation))
        evidence["current_objective_marker_scope"] = detail["quest_marker_scope"];
    evidence["panel_source"] = panel["source"];
    return mv::action("click", "quest.native_autoplay", base_receipt, evidence, "quest_autoplay_sent", json::object(),
                      {{"point", json::array({r[0] + r[2] / 2, r[1] + r[3] / 2})},
                       {"action_scope", "quest_instance"},
                       {"quest_instance_id", instance}});
}

json plan(const std::filesystem::path& data_root, const json& snapshot, const json& request, const json& receipt, const map_quest_actions::Rules& pins,
          base::WallTime now) {
    check_request(request);
    const bool offer = request["kind"] == OFFER_REQUEST;
    if (snapshot.value("certainty", json()) != "confirmed" || base::text_member(snapshot, "observation_source").empty()) {
        unavailable("confirmed_current_map_source_required");
    }
    const json owner = mv::owner(snapshot);
    if (!same_owner(request, owner)) unavailable("map_and_current_quest_owner_mismatch");
    if (!mv::current(value_of(snapshot, "captured_at"), now) || !mv::current(value_of(request, "observed_at"), now)) {
        unavailable("current_quest_or_map_observation_stale");
    }
    const json request_version = value_of(request, "source_version");
    const json* map_version = base::find_member(snapshot, "source_version");
    for (const std::string_view pin : PINS) {
        const json& want = value_of(*pins.document, pin);
        if (value_of(request_version, pin) != want) unavailable("current_quest_callback_source_version_mismatch");
        if (map_version != nullptr && !map_version->is_null() && value_of(*map_version, pin) != want) {
            unavailable("current_map_callback_source_version_mismatch");
        }
    }
    const std::string key = goal_key(request);
    const bool has_receipt = receipt.is_object() && !receipt.empty();
    if (has_receipt && (value_of(receipt, "owner") != owner || value_of(receipt, "goal_key") != key)) {
        unavailable("pending_autoplay_owner_or_quest_changed");
    }
    const std::string phase = has_receipt ? base::text_member(receipt, "phase") : std::string();
    const json instance = request["instance_id"];
    const json base_receipt = {{"owner", owner}, {"goal_key", key}, {"captured_at", snapshot["captured_at"]}};
    json evidence = base_receipt;
    evidence.update(json{{"action_scope", "quest_instance"},
                     {"objective_index_parameter", false},
                     {"requested_objective", scope_of(request)},
                     {"current_step", {{"step_id", value_of(request, "step_id")}, {"step_index", value_of(request, "step_index")}}},
                     {"supported_objective_indices", value_of(request, "supported_objective_indices")},
                     {"native_target", {{"quest_instance_id", instance}}},
                     {"journal_objective_is_not_single_objective_execution_guarantee", true},
                     {"expected_effect", value_of(request, "expected_effect")},
                     {"coordinate_space", "physical-client-pixels"},
                     {"source", map_quest_actions::MOVE_TARGET_SOURCE},
                     {"static_world_projection", false}});
    if (offer) {
        evidence.update(json{{"giver_definition", value_of(request, "giver_definition")},
                         {"acceptance_observed", false},
                         {"dialogue_offer_verified", false},
                         {"request_kind", OFFER_REQUEST}});
    }

    if (phase == "quest_autoplay_sent") return mv::wait("quest_native_autoplay_dispatched_wait_for_typed_effect_no_resend", evidence, receipt);
    const json autoplay = value_of(snapshot, "current_autoplay");
    if (already_active(autoplay, request, owner, pins, now)) {
        evidence["current_autoplay"] = autoplay;
        return mv::wait("quest_native_autoplay_already_active_wait_for_typed_effect", evidence, receipt);
    }
    if (!flag_is_true(snapshot, "map_visible")) {
        if (!phase.empty()) return mv::wait("quest_map_open_or_effect_unconfirmed_no_resend", evidence, receipt);
        return mv::action("click", "map.open", base_receipt, evidence, "quest_map_open_sent", json::object(),
                          {{"point", mv::control(snapshot, "map.open")}});
    }
    if (value_of(snapshot, "map_ready") != json(true)) return mv::wait("current_quest_map_not_ready", evidence, receipt);

    const mv::Pose pose = mv::pose(snapshot);
    evidence["pose_signature"] = pose.signature;
    const json expectation = {{"instance_id", instance},
                              {"step_index", value_of(request, "step_index")},
                              {"objective_index", value_of(request, "objective_index")}};
    const json& selected = value_of(snapshot, "selected");
    if (native_callback_matches(data_root, selected, instance)) {
        return autoplay_press(data_root, snapshot, selected, pose, expectation, instance, base_receipt, evidence, receipt);
    }
    if (phase == "quest_marker_select_sent") return mv::wait("quest_marker_selection_effect_unconfirmed_no_resend", evidence, receipt);

    // The markers are read where the map answer holds them.
    std::vector<const json*> callbacks;
    for (const json& m : array_or_empty(value_of(snapshot, "markers"))) {
        if (native_callback_matches(data_root, m, instance)) callbacks.push_back(&m);
    }
    evidence["matching_same_instance_callbacks"] = callbacks.size();
    if (callbacks.empty()) return mv::wait("current_same_quest_instance_StartAutoPlay_marker_missing", evidence, receipt);
    std::vector<const json*> presenting;
    for (const json* m : callbacks) {
        if (current_objective_marker_matches(data_root, *m, expectation)) presenting.push_back(m);
    }
    evidence["matching_current_objective_markers"] = presenting.size();
    const std::vector<const json*>& candidates = presenting.empty() ? callbacks : presenting;

    const json area = mv::touch(snapshot, pose);
    const double cx = area[0].get<double>() + area[2].get<double>() / 2;
    const double cy = area[1].get<double>() + area[3].get<double>() / 2;
    const json* chosen = nullptr;
    json chosen_point;
    double best = 0;
    std::string best_key;
    for (const json* m : candidates) {
        const json at = mv::point(pose, value_of(*m, "map_position"));
        const double d = std::hypot(at[0].get<double>() - cx, at[1].get<double>() - cy);
        const std::string key_text = value_text(value_of(*m, "key"));
        if (chosen == nullptr || d < best || (d == best && key_text < best_key)) {
            chosen = m;
            chosen_point = at;
            best = d;
            best_key = key_text;
        }
    }
    const json& marker = *chosen;
    evidence["marker_key"] = best_key;
    evidence["point"] = chosen_point;
    if (const auto& detail = value_of(marker, "detail"); current_objective_marker_matches(data_root, marker, expectation)) {
        evidence["current_objective_marker_scope"] = detail["quest_marker_scope"];
    }

    if ((phase == "quest_map_pan_sent" || phase == "quest_map_zoom_sent") && value_of(receipt, "pose_signature") == pose.signature) {
        return mv::wait("quest_map_pan_or_zoom_effect_unconfirmed_no_resend", evidence, receipt);
    }
    const json& low = value_of(marker, "ratio_min");
    const json& high = value_of(marker, "ratio_max");
    const json& ratio = value_of(snapshot, "marker_zoom_ratio");
    if (low.is_null() || high.is_null() || ratio.is_null()) return mv::wait("current_quest_marker_visibility_missing", evidence, receipt);
    const double r = mv::number(ratio);
    if (r < mv::number(low) || r > mv::number(high)) {
        return mv::action("scroll", "map.zoom", base_receipt, evidence, "quest_map_zoom_sent", {{"pose_signature", pose.signature}},
                          {{"point", json::array({cx, cy})}, {"delta", r < mv::number(low) ? 120 : -120}});
    }
    if (const json drag = mv::pan(chosen_point, area); !drag.is_null()) {
        if (drag["length"].get<double>() <= 12) return mv::wait("quest_marker_pan_space_insufficient", evidence, receipt);
        return mv::action("map_drag", "map.pan", base_receipt, evidence, "quest_map_pan_sent", {{"pose_signature", pose.signature}},
                          {{"start", drag["start"]}, {"end", drag["end"]}});
    }
    return mv::action("click", "quest.map_marker", base_receipt, evidence, "quest_marker_select_sent", json::object(),
                      {{"point", chosen_point}});
}

}  // namespace

map_quest_actions::Rules rules(const std::filesystem::path& data_root) { return map_quest_actions::rules(data_root); }

json plan_quest_autoplay(const std::filesystem::path& data_root, const json& snapshot, const json& request, const json& receipt,
                         std::optional<base::WallTime> now) {
    const map_quest_actions::Rules pins = rules(data_root);  // an unreadable rules file fails the call
    try {
        return plan(data_root, snapshot, request, receipt, pins, now.value_or(base::system_clock().utc_now()));
    } catch (const std::exception& e) {
        return mv::wait(std::string(EVIDENCE_UNAVAILABLE) + e.what(), {{"action_scope", "quest_instance"}, {"objective_index_parameter", false}},
                        receipt);
    }
}

json plan_offer_autoplay(const std::filesystem::path& data_root, const json& snapshot, const json& offer, const json& receipt,
                         std::optional<base::WallTime> now) {
    if (!offer.is_object()) return mv::wait("current_available_quest_candidate_required", json::object(), receipt);
    const json giver = value_of(offer, "giver_definition");
    const auto npc = base::integer_value(value_of(giver, "npc_id"));
    const bool verified = flag_is_true(offer, "confirmed") && flag_is_true(offer, "available_candidate") && flag_is_true(offer, "eligible") &&
                          flag_is_true(offer, "eligibility_verified") && value_of(offer, "source") == OFFER_SOURCE &&
                          value_of(offer, "basis") == OFFER_BASIS &&
                          value_of(giver, "declared_type") == "Shared.Symbols.NPCSheetId" &&
                          value_of(giver, "source") == "current_QuestStaticData.Sender" && npc && *npc != 0;
    if (!verified) return mv::wait("verified_current_waiting_quest_and_Sender_required", json::object(), receipt);
    json request = {{"kind", OFFER_REQUEST},
                    {"quest_id", value_of(offer, "quest_id")},
                    {"instance_id", value_of(offer, "instance_id")},
                    {"accept_time", nullptr},
                    {"step_id", nullptr},
                    {"step_index", nullptr},
                    {"objective_index", nullptr},
                    {"source", OFFER_SOURCE},
                    {"offer_basis", OFFER_BASIS},
                    {"giver_definition", giver},
                    {"supported_objective_indices", json::array()},
                    {"expected_effect", {{"state", OFFER_EFFECT}}}};
    for (const char* key : {"observed_at", "process_started_at", "character_id", "session_id", "source_version"}) {
        request[key] = value_of(offer, key);
    }
    return plan_quest_autoplay(data_root, snapshot, request, receipt, now);
}

}  // namespace torvek2::quest_autoplay
