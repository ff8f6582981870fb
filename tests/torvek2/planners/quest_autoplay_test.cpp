#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/autoplay_request.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace qa = quest_autoplay;
namespace kit = fixtures::quest_core;
using nlohmann::json;
using namespace std::chrono_literals;

// Quest instance 55's objective autoplay over the shipped auto-play rules.
// The touch area's centre is client (930, 580), map (-30, -40).
class QuestAutoplay : public ::testing::Test {
public:
    const fs::path root = TORVEK_BIN_DIR;
    base::VirtualClock clock;
    json pins = {{"game_assembly_sha256", (*qa::rules(root).document)["game_assembly_sha256"]},
                 {"metadata_sha256", (*qa::rules(root).document)["metadata_sha256"]}};

    json request() { return kit::objective_autoplay_request(pins, base::iso_utc(clock.utc_now())); }
    json callback_marker(const std::string& key, double x, double y, std::int64_t instance = 55, bool presents = false) {
        json detail = kit::location_detail(json::object());
        detail["quest_autoplay"] = kit::autoplay_callback(instance, qa::rules(root).source_hash);
        if (presents) detail["quest_marker_scope"] = kit::marker_scope(instance, 0, 1, map_dynamic_targets::rules(root).source_hash);
        return kit::map_marker(key, x, y, detail);
    }
    json map() {
        json m = kit::map_observation(clock, pins);
        m["markers"].push_back(callback_marker("quest-55", 100, -40));
        return m;
    }
    json selected_map() {
        json m = map();
        m["markers"][0]["selected"] = true;
        m["selected"] = m["markers"][0];
        m["panel"] = kit::move_panel(m);
        return m;
    }
    json active_autoplay(std::int64_t instance, std::chrono::seconds age) {
        return {{"confirmed", true},
                {"owner_verified", true},
                {"active", true},
                {"source", "current_root_AutoPlayComponent_server_target_and_active_fields"},
                {"source_hash", qa::rules(root).source_hash},
                {"target", {{"kind", "quest_instance"}, {"instance_id", instance}}},
                {"source_version", pins},
                {"observed_at", base::iso_utc(clock.utc_now() - age)},
                {"process_started_at", kit::PROCESS_STARTED},
                {"character_id", kit::CHARACTER},
                {"session_id", kit::SESSION}};
    }
    json receipt(const json& m, const std::string& phase) const {
        return {{"owner", arbeit_movement::detail::owner(m)},
                {"goal_key", arbeit_movement::detail::digest({{"quest_id", 7658096}, {"instance_id", 55}, {"accept_time", 1000}})},
                {"captured_at", m["captured_at"]},
                {"phase", phase}};
    }
};

TEST_F(QuestAutoplay, OnlyTheInstancesCallbackMarkerIsPressedOnce) {
    const struct {
        const char* name;
        std::function<json(QuestAutoplay&)> observation;
        std::function<void(json&)> edit_request = nullptr;
        std::string receipt_phase;
        std::string status;
        std::string reason_or_role;
        std::function<void(const json&)> check = nullptr;
    } cases[] = {
        {"the callback marker is selected", [](QuestAutoplay& t) { return t.map(); }, nullptr, "", "action", "quest.map_marker",
         [](const json& r) {
             EXPECT_EQ(r["action"]["point"], json({1060.0, 580.0}));
             EXPECT_EQ(r["next_receipt"]["phase"], "quest_marker_select_sent");
             EXPECT_EQ(r["evidence"]["action_scope"], "quest_instance");
             EXPECT_EQ(r["evidence"]["native_target"], json({{"quest_instance_id", 55}}));
             EXPECT_EQ(r["evidence"]["matching_same_instance_callbacks"], 1);
             EXPECT_EQ(r["evidence"]["journal_objective_is_not_single_objective_execution_guarantee"], true);
         }},
        {"the same instance active 4 s ago",
         [](QuestAutoplay& t) { json m = t.map(); m["current_autoplay"] = t.active_autoplay(55, 4s); return m; }, nullptr, "", "waiting",
         "quest_native_autoplay_already_active_wait_for_typed_effect",
         [](const json& r) { EXPECT_EQ(r["evidence"]["current_autoplay"]["target"]["instance_id"], 55); }},
        {"the same instance active 6 s ago",
         [](QuestAutoplay& t) { json m = t.map(); m["current_autoplay"] = t.active_autoplay(55, 6s); return m; }, nullptr, "", "action",
         "quest.map_marker"},
        {"another instance active", [](QuestAutoplay& t) { json m = t.map(); m["current_autoplay"] = t.active_autoplay(56, 1s); return m; }, nullptr,
         "", "action", "quest.map_marker"},
        {"two markers at equal distance",
         [](QuestAutoplay& t) {
             json m = t.map();
             m["markers"] = json::array({t.callback_marker("b", 70, -40), t.callback_marker("a", -130, -40)});
             return m;
         },
         nullptr, "", "action", "quest.map_marker", [](const json& r) { EXPECT_EQ(r["evidence"]["marker_key"], "a"); }},
        {"the marker presenting the objective wins over nearer ones",
         [](QuestAutoplay& t) {
             json m = t.map();
             m["markers"] = json::array({t.callback_marker("near", -30, -40), t.callback_marker("far", 500, 300, 55, true),
                                         t.callback_marker("nearer", -31, -40)});
             return m;
         },
         nullptr, "", "action", "quest.map_marker", [](const json& r) {
             EXPECT_EQ(r["evidence"]["marker_key"], "far");
             EXPECT_EQ(r["evidence"]["matching_same_instance_callbacks"], 3);
             EXPECT_EQ(r["evidence"]["matching_current_objective_markers"], 1);
             EXPECT_EQ(r["evidence"]["current_objective_marker_scope"]["objective_index"], 1);
         }},
        {"only another instance's callback",
         [](QuestAutoplay& t) { json m = t.map(); m["markers"] = json::array({t.callback_marker("other", 100, -40, 56)}); return m; }, nullptr, "",
         "waiting", "current_same_quest_instance_StartAutoPlay_marker_missing"},
        {"the selected marker's button", [](QuestAutoplay& t) { return t.selected_map(); }, nullptr, "", "action", "quest.native_autoplay",
         [](const json& r) {
             EXPECT_EQ(r["action"]["point"], json({1600.0, 1008.0}));
             EXPECT_EQ(r["action"]["action_scope"], "quest_instance");
             EXPECT_EQ(r["action"]["quest_instance_id"], 55);
             EXPECT_EQ(r["next_receipt"]["phase"], "quest_autoplay_sent");
             EXPECT_EQ(r["evidence"]["current_callback"]["quest_instance_id"], 55);
         }},
        {"a selected marker whose button is labelled", [](QuestAutoplay& t) { json m = t.selected_map(); m["selected"]["detail"]["label"] = "자동 이동"; return m; },
         nullptr, "", "action", "quest.native_autoplay"},
        {"a disabled button", [](QuestAutoplay& t) { json m = t.selected_map(); m["selected"]["detail"]["move_enabled"] = false; return m; }, nullptr,
         "", "waiting", "current_quest_autoplay_CTA_disabled"},
        {"no panel", [](QuestAutoplay& t) { json m = t.selected_map(); m["panel"] = nullptr; return m; }, nullptr, "", "waiting",
         "current_quest_autoplay_MMML_panel_missing"},
        {"a panel without its source", [](QuestAutoplay& t) { json m = t.selected_map(); m["panel"].erase("source"); return m; }, nullptr, "",
         "waiting", "current_quest_autoplay_panel_clipped_or_unproven"},
        {"a panel still moving", [](QuestAutoplay& t) { json m = t.selected_map(); m["panel"]["rect_ui"][3] = 60; return m; }, nullptr, "", "waiting",
         "current_quest_autoplay_panel_animation_unsettled"},
        {"the button already pressed", [](QuestAutoplay& t) { json m = t.map(); m["map_visible"] = false; return m; }, nullptr, "quest_autoplay_sent",
         "waiting", "quest_native_autoplay_dispatched_wait_for_typed_effect_no_resend"},
        {"a selection not yet shown", [](QuestAutoplay& t) { return t.map(); }, nullptr, "quest_marker_select_sent", "waiting",
         "quest_marker_selection_effect_unconfirmed_no_resend"},
        {"the map closed", [](QuestAutoplay& t) { json m = t.map(); m["map_visible"] = false; return m; }, nullptr, "", "action", "map.open"},
        {"the map closed after opening it", [](QuestAutoplay& t) { json m = t.map(); m["map_visible"] = false; return m; }, nullptr,
         "quest_map_open_sent", "waiting", "quest_map_open_or_effect_unconfirmed_no_resend"},
        {"the map not ready", [](QuestAutoplay& t) { json m = t.map(); m["map_ready"] = false; return m; }, nullptr, "", "waiting",
         "current_quest_map_not_ready"},
        {"a marker shown only when zoomed in", [](QuestAutoplay& t) { json m = t.map(); m["marker_zoom_ratio"] = 0.25; return m; }, nullptr, "",
         "action", "map.zoom", [](const json& r) { EXPECT_EQ(r["action"]["delta"], 120); }},
        {"a marker without its ratio range", [](QuestAutoplay& t) { json m = t.map(); m["markers"][0].erase("ratio_min"); return m; }, nullptr, "",
         "waiting", "current_quest_marker_visibility_missing"},
        {"a marker far away", [](QuestAutoplay& t) { json m = t.map(); m["markers"][0]["map_position"] = {1500, 0}; return m; }, nullptr, "",
         "action", "map.pan", [](const json& r) { EXPECT_EQ(r["next_receipt"]["phase"], "quest_map_pan_sent"); }},
        {"the same pose after a pan", [](QuestAutoplay& t) { json m = t.map(); m["markers"][0]["map_position"] = {1500, 0}; return m; }, nullptr,
         "quest_map_pan_sent", "waiting", "quest_map_pan_or_zoom_effect_unconfirmed_no_resend"},
        {"a request of another client build", [](QuestAutoplay& t) { return t.map(); },
         [](json& r) { r["source_version"]["metadata_sha256"] = std::string(64, '2'); }, "", "waiting",
         "quest_autoplay_evidence_unavailable:current_quest_callback_source_version_mismatch"},
        {"a map of another client build", [](QuestAutoplay& t) { json m = t.map(); m["source_version"]["game_assembly_sha256"] = std::string(64, '2'); return m; },
         nullptr, "", "waiting", "quest_autoplay_evidence_unavailable:current_map_callback_source_version_mismatch"},
        {"a map without client pins", [](QuestAutoplay& t) { json m = t.map(); m.erase("source_version"); return m; }, nullptr, "", "action",
         "quest.map_marker"},
        {"an objective the game cannot autoplay", [](QuestAutoplay& t) { return t.map(); },
         [](json& r) { r["semantics"]["auto_play"]["type"] = "MM.QDBL.CodeGenerated.NotSupportedAutoPlayDescriptorData"; }, "", "waiting",
         "quest_autoplay_evidence_unavailable:native_auto_play_explicitly_not_supported"},
        {"an unverified discriminant", [](QuestAutoplay& t) { return t.map(); }, [](json& r) { r["semantics"]["discriminant"]["verified"] = false; },
         "", "waiting", "quest_autoplay_evidence_unavailable:current_typed_objective_discriminant_required"},
        {"a request without its step", [](QuestAutoplay& t) { return t.map(); }, [](json& r) { r.erase("step_id"); }, "", "waiting",
         "quest_autoplay_evidence_unavailable:current_quest_occurrence_step_objective_scope_missing"},
        {"instance 0", [](QuestAutoplay& t) { return t.map(); }, [](json& r) { r["instance_id"] = 0; }, "", "waiting",
         "quest_autoplay_evidence_unavailable:quest_instance_id_invalid"},
        {"a map of another session", [](QuestAutoplay& t) { json m = t.map(); m["session_id"] = "session-2"; return m; }, nullptr, "", "waiting",
         "quest_autoplay_evidence_unavailable:map_and_current_quest_owner_mismatch"},
        {"a request observed 6 s ago", [](QuestAutoplay& t) { return t.map(); },
         [](json& r) { r["observed_at"] = "2000-01-01T00:00:00Z"; }, "", "waiting",
         "quest_autoplay_evidence_unavailable:current_quest_or_map_observation_stale"},
        {"a callback marker outside the map", [](QuestAutoplay& t) { json m = t.map(); m["markers"][0]["map_position"] = {2100, 0}; return m; },
         nullptr, "", "waiting", "quest_autoplay_evidence_unavailable:marker_outside_map_extent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json m = c.observation(*this);
        json req = request();
        if (c.edit_request) c.edit_request(req);
        json r = c.receipt_phase.empty() ? json() : receipt(m, c.receipt_phase);
        if (c.receipt_phase == "quest_map_pan_sent") r["pose_signature"] = arbeit_movement::detail::pose(m).signature;
        const json result = qa::plan_quest_autoplay(root, m, req, r, clock.utc_now());
        EXPECT_EQ(result["status"], c.status) << result.dump();
        if (c.status == "waiting") {
            EXPECT_EQ(result["wait_reason"], c.reason_or_role);
            EXPECT_EQ(result["next_receipt"], r);
        } else {
            EXPECT_EQ(result["action"]["role"], c.reason_or_role);
        }
        if (c.check) c.check(result);
    }
}

TEST_F(QuestAutoplay, AWaitingQuestsOfferIsPlannedForItsWholeInstance) {
    const json offer = {{"confirmed", true},
                        {"available_candidate", true},
                        {"eligible", true},
                        {"eligibility_verified", true},
                        {"source", qa::OFFER_SOURCE},
                        {"basis", qa::OFFER_BASIS},
                        {"giver_definition", {{"source", "current_QuestStaticData.Sender"}, {"declared_type", "Shared.Symbols.NPCSheetId"}, {"npc_id", 10101}}},
                        {"quest_id", 7658096},
                        {"instance_id", 55},
                        {"observed_at", base::iso_utc(clock.utc_now())},
                        {"process_started_at", kit::PROCESS_STARTED},
                        {"character_id", kit::CHARACTER},
                        {"session_id", kit::SESSION},
                        {"source_version", pins}};
    const json result = qa::plan_offer_autoplay(root, map(), offer, nullptr, clock.utc_now());
    ASSERT_EQ(result["status"], "action") << result.dump();
    EXPECT_EQ(result["next_receipt"]["goal_key"], arbeit_movement::detail::digest({{"quest_id", 7658096}, {"instance_id", 55}, {"accept_time", nullptr}}));
    EXPECT_EQ(result["evidence"]["request_kind"], "quest.offer.autoplay");
    EXPECT_EQ(result["evidence"]["requested_objective"]["step_id"], nullptr);
    EXPECT_EQ(result["evidence"]["expected_effect"], json({{"state", "current_giver_dialogue_then_separate_accept_evidence"}}));
    EXPECT_EQ(result["evidence"]["acceptance_observed"], false);

    json unverified = offer;
    unverified["eligibility_verified"] = false;
    for (const auto& [row, reason] : {std::pair{json(42), "current_available_quest_candidate_required"},
                                      std::pair{unverified, "verified_current_waiting_quest_and_Sender_required"}}) {
        const json wait = qa::plan_offer_autoplay(root, map(), row, nullptr, clock.utc_now());
        EXPECT_EQ(wait["wait_reason"], reason);
        EXPECT_EQ(wait["evidence"], json::object());
    }
}

}  // namespace
}  // namespace torvek2
