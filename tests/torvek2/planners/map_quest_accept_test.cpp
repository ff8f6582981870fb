// The map quest card flow for one exact waiting quest instance: which input
// it plans from each card observation, the waits that keep an unconfirmed
// input from being sent again, and the typed acceptance that ends it. The
// observations are the card observer's records (built by the quest core
// fixture) on the shipped map card source.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/quest_core/map_card_accept.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/map_panel_kit.hpp"
#include "torvek2/planners/map_quest_accept.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "member_kinds.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace kit = fixtures::quest_core;
namespace card_flow = map_quest_accept;
using nlohmann::json;
using namespace std::chrono_literals;

json card_pins() {
    const json& source = map_quest_accept_observer::source_definition(TORVEK_BIN_DIR);
    return {{"game_assembly_sha256", source.at("game_assembly_sha256")}, {"metadata_sha256", source.at("metadata_sha256")}};
}

json offer_scope_of(const json& offer) {
    json scope = json::object();
    for (const char* key : {"quest_id", "instance_id", "session_id", "character_id", "process_started_at"}) scope[key] = offer.at(key);
    return scope;
}

class MapCardFlow : public ::testing::Test {
protected:
    const std::filesystem::path root = TORVEK_BIN_DIR;
    // The quest UI pins the pointer reads stand on are still read below the
    // process-wide root.
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock{base::WallTime{std::chrono::seconds(1'777'593'600)}};
    kit::MapCardAcceptWorld world{clock, map_quest_accept_observer::source_hash(root), card_pins()};
    json node = {{"id", "q7001/giver"}, {"op", "dialogue.accept"}, {"quest_id", kit::CARD_QUEST}, {"params", {{"quest_id", kit::CARD_QUEST}}}};
    json frame = world.frame();
    json current = world.observation();

    json plan(const json& receipt) { return card_flow::plan_map_quest_accept(root, node, world.snapshot(current), frame, receipt, clock.utc_now()); }
    json plan_with(const json& snapshot, const json& receipt) { return card_flow::plan_map_quest_accept(root, node, snapshot, frame, receipt, clock.utc_now()); }
    // A later observation of the panel on a new frame.
    void later() {
        clock.advance(200ms);
        ++world.frame_number;
        frame = world.frame();
    }
    // The receipt of the action planned now, after checking its stage.
    json step(const json& receipt, const std::string& stage) {
        const json result = plan(receipt);
        EXPECT_EQ(result["status"], "action") << result.dump();
        EXPECT_EQ(result["next_receipt"]["stage"], stage) << result.dump();
        return result["next_receipt"];
    }
    // The probe of `receipt` sent 100 ms ago and shown by the game now.
    void probe_shown(const json& receipt) {
        const std::string finished = base::iso_utc(clock.utc_now() + 100ms);
        clock.advance(200ms);
        world.probe_seen(frame, current, receipt["pointer_binding"], finished);
    }
};

TEST_F(MapCardFlow, EachControlIsProbedThenPressedUntilTheTypedAcceptance) {
    kit::card_category_other(world, current);
    // The category tab: a probe, then the click at the probe pixel.
    json receipt = step(nullptr, "category_probe_sent");
    const json first = plan(nullptr);
    const json& action = first["action"];
    EXPECT_EQ(action["kind"], "pointer_probe");
    EXPECT_EQ(action["role"], "map_quest_card.category.arbeit");
    EXPECT_EQ(action["probe_context"]["source_guard_kind"], "map_quest_card");
    EXPECT_EQ(action["probe_context"]["map_quest_card_scope"], world.scope);
    EXPECT_EQ(action["source_rect"], json({1520, 140, 1610, 180}));
    EXPECT_EQ(action["safe_rect"], json({0, 0, 1920, 1080}));
    EXPECT_EQ(action["safe_rect_format"], "physical-client-xywh");
    EXPECT_EQ(action["input_epoch"], "epoch-1");
    EXPECT_FALSE(action.contains("pointer_verified"));
    EXPECT_EQ(first["evidence"]["direct_accept_supported"], false);
    EXPECT_EQ(first["evidence"]["instance_id"], kit::CARD_INSTANCE);
    EXPECT_EQ(receipt["flow"], card_flow::FLOW);
    EXPECT_EQ(receipt["offer_scope"], world.scope);
    EXPECT_EQ(receipt["pid"], kit::MAP_PID);
    EXPECT_EQ(receipt["direct_accept_supported"], false);
    probe_shown(receipt);
    const json click = plan(receipt);
    EXPECT_EQ(click["action"]["kind"], "pointer_click") << click.dump();
    EXPECT_EQ(click["action"]["point"], action["point"]);
    EXPECT_EQ(click["action"]["pointer_verified"]["confirmed"], true);
    receipt = click["next_receipt"];
    EXPECT_EQ(receipt["stage"], "category_sent");

    // The category shows: the folded card is unfolded. The frame still holds
    // the category's finished probe, which is no probe of the card.
    const json held_probe = frame["pointer_probe_receipt"];
    later();
    current = world.observation();
    frame["pointer_probe_receipt"] = held_probe;
    receipt = step(receipt, "unfold_probe_sent");
    probe_shown(receipt);
    receipt = step(receipt, "unfold_sent");

    // Unfolded: the autoplay button.
    later();
    current = world.observation();
    kit::card_unfolded(world, current);
    receipt = step(receipt, "autoplay_probe_sent");
    probe_shown(receipt);
    receipt = step(receipt, "autoplay_sent");

    // Pressed is not accepted; a proof at the receipt's own instant is not
    // later than it, one a millisecond after is.
    later();
    json snapshot = world.snapshot(current);
    EXPECT_EQ(plan_with(snapshot, receipt)["wait_reason"], "native_map_card_autoplay_sent_accept_effect_unconfirmed_no_resend");
    snapshot["state_proofs"] = {world.accepted_proof(receipt["observed_at"])};
    const json same = plan_with(snapshot, receipt);
    EXPECT_EQ(same["status"], "waiting");
    EXPECT_EQ(same["wait_kind"], "owned_input_effect");
    EXPECT_EQ(same["wait_family"], "map_quest_card");
    EXPECT_EQ(same["next_receipt"], receipt);
    const std::string later_at = base::iso_utc(*parse_zoned_time(receipt["observed_at"].get<std::string>()) + 1ms);
    snapshot["state_proofs"] = {world.accepted_proof(later_at)};
    const json accepted = plan_with(snapshot, receipt);
    EXPECT_EQ(accepted["status"], "accepted") << accepted.dump();
    EXPECT_EQ(accepted["evidence"]["observed_at"], later_at);
}

TEST_F(MapCardFlow, AnOffScreenCardIsReachedOneNotchAtATime) {
    kit::card_off_screen(world, current, -120, 6);
    json receipt = step(nullptr, "scroll_probe_sent");
    EXPECT_EQ(receipt["scroll_delta"], -120);
    EXPECT_EQ(receipt["target_model_index"], 6);
    EXPECT_EQ(receipt["scroll_observation"], current["scroll_observation"]);
    // Until the game shows the probe, the flow waits on its own probe.
    later();
    current["observed_at"] = world.now();
    current["frame_id"] = frame["frame_id"];
    current["pointer_progress"] = {{{"kind", "pointer_probe_cache_pending"},
                                    {"stage", "scroll"},
                                    {"offer_scope", world.scope},
                                    {"scene_signature", receipt["pointer_binding"]["probe_context"]["scene_signature"]},
                                    {"input_epoch", "epoch-1"}}};
    for (json& c : current["scroll_candidates"]) c["native_geometry_proof"]["frame_id"] = frame["frame_id"];
    const json pending = plan(receipt);
    EXPECT_EQ(pending["wait_reason"], "map_card_owned_probe_cache_pending");
    EXPECT_EQ(pending["wait_kind"], "owned_input_effect");
    current["pointer_progress"] = json::array();
    probe_shown(receipt);
    const json notch = plan(receipt);
    ASSERT_EQ(notch["status"], "action") << notch.dump();
    EXPECT_EQ(notch["action"]["kind"], "pointer_scroll");
    EXPECT_EQ(notch["action"]["delta"], -120);
    receipt = notch["next_receipt"];
    EXPECT_EQ(receipt["stage"], "scroll_sent");

    // The rows moved up by one row: the next notch is planned.
    later();
    json moved = world.observation();
    kit::card_off_screen(world, moved, -120, 6);
    json rows = json::array();
    for (std::int64_t i = 1; i < 5; ++i) rows.push_back({{"index", i}, {"instance_id", 100 + i}, {"rect_client", {1500, 120 + 90 * i, 360, 80}}});
    moved["scroll_observation"] = world.scroll_observation(rows);
    moved["scroll_candidates"][0]["scroll_observation"] = moved["scroll_observation"];
    current = moved;
    EXPECT_EQ(step(receipt, "scroll_probe_sent")["scroll_observation"], moved["scroll_observation"]);

    // The list did not move: no second notch.
    current = world.observation();
    kit::card_off_screen(world, current, -120, 6);
    EXPECT_EQ(plan(receipt)["wait_reason"], "map_card_scroll_effect_unconfirmed_no_resend");
    // The list's model changed meanwhile: the notch's effect is unknown.
    current["scroll_observation"]["model_revision"] = "model-2";
    const json changed = plan(receipt);
    EXPECT_EQ(changed["wait_reason"], "map_card_scroll_model_changed_pending_preserved");
    EXPECT_EQ(changed["wait_kind"], "owned_input_effect");
    EXPECT_EQ(changed["next_receipt"], receipt);
}

// The journal keeps a receipt as text: read back, it plans the same step as
// the receipt held in memory, and each action carries the probe context its
// receipt keeps.
TEST_F(MapCardFlow, AReceiptReadBackFromItsSavedTextPlansTheSameStep) {
    struct Case {
        const char* name;
        std::function<void(json& observation)> setup;
        const char* probe_stage;
        const char* sent_stage;
    };
    const Case cases[] = {
        {"category", [this](json& o) { kit::card_category_other(world, o); }, "category_probe_sent", "category_sent"},
        {"scroll", [this](json& o) { kit::card_off_screen(world, o, -120, 6); }, "scroll_probe_sent", "scroll_sent"},
        {"unfold", [](json&) {}, "unfold_probe_sent", "unfold_sent"},
        {"autoplay", [this](json& o) { kit::card_unfolded(world, o); }, "autoplay_probe_sent", "autoplay_sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        later();
        current = world.observation();
        c.setup(current);
        json receipt = nullptr;
        for (const std::string stage : {c.probe_stage, c.sent_stage}) {
            const json held = plan(receipt);
            const json read_back = plan(receipt.is_null() ? receipt : base::parse_strict(base::dump_canonical(receipt)));
            ASSERT_EQ(held["next_receipt"]["stage"], stage) << held.dump();
            EXPECT_EQ(read_back.dump(), held.dump());
            EXPECT_EQ(held["action"]["probe_context"], held["next_receipt"]["pointer_binding"]["probe_context"]);
            EXPECT_EQ(held["action"]["pointer_binding"], held["next_receipt"]["pointer_binding"]);
            receipt = held["next_receipt"];
            if (stage == c.probe_stage) probe_shown(receipt);
        }
    }
}

// The operation planner's card step for the node sends the flow's own input
// row and keeps its receipt, the binding the flow holds once written into
// both, with the map read from inside the snapshot's map record.
TEST_F(MapCardFlow, TheOperationPlannersCardStepSendsTheFlowsOwnRowAndReceipt) {
    TravelHooks travel;
    travel.map_quest_accept = [root = root](const json& n, const json& snapshot, const json& map, const json& f, const json& receipt, base::WallTime now) {
        return card_flow::plan_map_quest_step(root, n, snapshot, map, f, receipt, now);
    };
    kit::card_off_screen(world, current, -120, 6);
    json outer = nullptr;
    json receipt = nullptr;
    for (const std::string stage : {"scroll_probe_sent", "scroll_sent"}) {
        SCOPED_TRACE(stage);
        json snapshot = world.snapshot(current);
        const json expected = plan_with(snapshot, receipt);
        ASSERT_EQ(expected["next_receipt"]["stage"], stage) << expected.dump();
        snapshot["map"] = {{"ok", true}, {"planner_ready", true}, {"snapshot", snapshot["map"]}};
        snapshot["map_quest_card_frame"] = frame;
        const std::optional<json> result = travel::detail::map_card_accept(node, snapshot, outer, travel, clock);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ((*result)["status"], "action") << result->dump();
        EXPECT_EQ((*result)["proposal"]["actions"], json::array({expected["action"]}));
        EXPECT_EQ((*result)["next_receipt"]["child_receipt"], expected["next_receipt"]);
        EXPECT_EQ((*result)["next_receipt"]["phase"], "map_quest_card." + stage);
        outer = (*result)["next_receipt"];
        receipt = expected["next_receipt"];
        if (stage == "scroll_probe_sent") probe_shown(receipt);
    }
}

// A step over the same observation shares the binding of the last step; a
// step whose candidate, window, frame or scope differs in any value, even
// one that compares equal (1 and 1.0), is planned as a thread that kept
// nothing plans it, never answered with the kept binding.
TEST_F(MapCardFlow, AStepOfChangedInputsIsNeverAnsweredWithTheKeptBinding) {
    base::WallTime at = clock.utc_now();
    const auto written = [&](const json& snapshot, const json& f, const json& receipt) {
        return card_flow::plan_map_quest_step(root, node, snapshot, snapshot.at("map"), f, receipt, at).written().dump();
    };
    const auto on_fresh_thread = [&](const json& snapshot, const json& f, const json& receipt) {
        std::string out;
        std::thread([&] { out = written(snapshot, f, receipt); }).join();
        return out;
    };
    const auto as_float = [](json& number) { number = number.get<double>(); };
    const auto notch = [](json& snapshot) -> json& { return snapshot["current_map_accept"]["scroll_candidates"][0]; };
    struct Case {
        const char* name;
        bool probe_shown;  // the notch's probe shown: the verified input
        std::function<void(json& snapshot, json& frame)> change;
    };
    const Case cases[] = {
        {"the candidate's rectangle, 1500 as 1500.0", false, [&](json& s, json&) { as_float(notch(s)["rect_client"][0]); }},
        {"the notch's held observation, deep inside", false,
         [&](json& s, json&) { as_float(notch(s)["scroll_observation"]["visible_rows"][2]["rect_client"][1]); }},
        {"the notch's held observation, after the probe", true,
         [&](json& s, json&) { as_float(notch(s)["scroll_observation"]["visible_rows"][0]["index"]); }},
        {"the pointer cache's update time", false, [](json& s, json&) { s["current_map_accept"]["pointer_state"]["caches"][0]["update_time"] = 10.5; }},
        {"the window's payload revision", false, [](json& s, json&) { s["current_map_accept"]["source_hash"] = std::string(64, 'e'); }},
        {"the frame's client height", false, [](json&, json& f) { f["physical_client_rect"][3] = 1081; }},
        {"the instance's quest id written as text", false, [](json& s, json&) { s["offers"][0]["quest_id"] = "7001"; }},
        {"the shown probe's operation", true, [](json&, json& f) { f["pointer_probe_receipt"]["operation_id"] = "op-other"; }},
        {"the candidate's geometry proof withdrawn", false, [&](json& s, json&) { notch(s)["native_geometry_proof"]["confirmed"] = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        later();
        current = world.observation();
        kit::card_off_screen(world, current, -120, 6);
        json receipt = nullptr;
        if (c.probe_shown) {
            receipt = plan(nullptr)["next_receipt"];
            probe_shown(receipt);
        }
        const json snapshot = world.snapshot(current);
        at = clock.utc_now();
        const BoundStep first = card_flow::plan_map_quest_step(root, node, snapshot, snapshot.at("map"), frame, receipt, at);
        const BoundStep again = card_flow::plan_map_quest_step(root, node, snapshot, snapshot.at("map"), frame, receipt, at);
        ASSERT_TRUE(first.binding != nullptr) << first.record.dump();
        EXPECT_EQ(again.binding, first.binding) << "the same observation shares the kept binding";
        json changed = snapshot;
        json changed_frame = frame;
        c.change(changed, changed_frame);
        const std::string kept_then_changed = written(changed, changed_frame, receipt);
        EXPECT_EQ(kept_then_changed, on_fresh_thread(changed, changed_frame, receipt));
        EXPECT_NE(kept_then_changed, written(snapshot, frame, receipt)) << "the change is one the step shows";
    }
}

// Waits for one observation and receipt: each keeps the receipt and sends
// nothing.
TEST_F(MapCardFlow, WaitsKeepTheReceiptAndSendNothing) {
    const json base_receipt = step(nullptr, "unfold_probe_sent");
    const auto at_stage = [&](const char* stage) {
        json r = base_receipt;
        r["stage"] = stage;
        return r;
    };
    struct Case {
        const char* name;
        json receipt;
        std::function<void(json& snapshot, json& frame)> change;
        const char* reason;
        bool owned;
    };
    const std::string sent_at = base_receipt["observed_at"];
    const Case cases[] = {
        {"another operation", nullptr, [this](json&, json&) { node["op"] = "quest.offer"; }, "map_quest_card_only_pre_accept_candidate", false},
        {"no game process", nullptr, [](json&, json& f) { f["pid"] = 0; }, "current_map_card_pid_required", false},
        {"another flow's receipt", json{{"flow", "quest_autoplay"}}, [](json&, json&) {}, "existing_unknown_native_or_direct_intent_preserved", false},
        {"another game process", base_receipt, [](json&, json& f) { f["pid"] = 4243; }, "map_quest_card_receipt_pid_changed", false},
        {"another map card source", [&] { json r = base_receipt; r["source_revision"] = std::string(64, '0'); return r; }(),
         [](json&, json&) {}, "map_quest_card_receipt_source_changed", false},
        {"another character", base_receipt, [](json& s, json&) { s["character_id"] = "character-2"; }, "map_quest_card_owner_changed", false},
        {"two offers", nullptr, [](json& s, json&) { s["offers"].push_back(s["offers"][0]); s["offers"][1]["instance_id"] = 56; },
         "current_unique_waiting_quest_instance_required", false},
        {"a stale offer", nullptr, [this](json& s, json&) { s["offers"][0]["observed_at"] = base::iso_utc(clock.utc_now() - 6s); },
         "verified_fresh_waiting_quest_instance_required", false},
        {"a frame of another character", nullptr, [](json&, json& f) { f["character_id"] = "character-2"; }, "map_quest_card_offer_owner_changed", false},
        {"a stored instance replaced", [&] { json r = base_receipt; r["offer_scope"]["instance_id"] = 56; return r; }(), [](json&, json&) {},
         "map_quest_card_waiting_instance_replaced", false},
        {"a stored quest of the same text", [&] { json r = base_receipt; r["offer_scope"]["quest_id"] = "7001"; return r; }(), [](json&, json&) {},
         "map_quest_card_waiting_instance_replaced", false},
        {"the map closed after any input", at_stage("category_sent"), [](json& s, json&) { s["map"]["map_visible"] = false; },
         "map_quest_card_open_effect_unconfirmed_no_resend", true},
        {"the map closed after a probe", base_receipt, [](json& s, json&) { s["map"]["map_visible"] = false; },
         "map_quest_card_open_effect_unconfirmed_no_resend", true},
        {"the closed map of another process", base_receipt, [](json& s, json&) { s["map"]["map_visible"] = false; s["map"]["pid"] = 1; },
         "map_quest_card_map_pid_changed", false},
        {"no card observation", nullptr, [](json& s, json&) { s.erase("current_map_accept"); }, "current_source_map_quest_panel_required", false},
        {"a card observation without its time", base_receipt, [](json& s, json&) { s["current_map_accept"].erase("observed_at"); },
         "current_source_map_quest_panel_required", false},
        {"a card observation of another process", nullptr, [](json& s, json&) { s["current_map_accept"]["pid"] = 4243; },
         "current_map_card_pid_changed", false},
        {"a card observation of another owner", nullptr, [](json& s, json&) { s["current_map_accept"]["character_id"] = "character-2"; },
         "current_map_card_owner_changed", false},
        {"a frame of another input epoch", nullptr, [](json&, json& f) { f["input_owner"]["epoch"] = "epoch-2"; },
         "current_map_card_frame_or_input_epoch_changed", false},
        {"an offer of other client pins", nullptr, [](json& s, json&) { s["offers"][0]["source_version"]["metadata_sha256"] = "0"; },
         "current_offer_map_source_revision_changed", false},
        {"the panel hidden", nullptr, [](json& s, json&) { s["current_map_accept"]["map_panel_visible"] = false; }, "current_map_quest_panel_not_visible",
         false},
        {"no later observation after an input", at_stage("category_sent"), [&](json& s, json&) { s["current_map_accept"]["observed_at"] = sent_at; },
         "map_card_strict_later_successor_required", true},
        {"another category after its click", at_stage("category_sent"), [](json& s, json&) { s["current_map_accept"]["current_category"] = 1; },
         "map_arbeit_category_effect_unconfirmed_no_resend", true},
        {"another category and no tab", nullptr,
         [](json& s, json&) { s["current_map_accept"]["current_category"] = 1; s["current_map_accept"]["category_missing"] = "hidden"; },
         "current_map_arbeit_category_input_unavailable", false},
        {"two cards of the instance", nullptr, [](json& s, json&) { s["current_map_accept"]["cards"].push_back(s["current_map_accept"]["cards"][0]); },
         "current_exact_waiting_instance_card_not_in_list", false},
        {"the card not listed", nullptr, [](json& s, json&) { s["current_map_accept"]["cards"][0]["instance_id"] = 56; },
         "current_exact_waiting_instance_card_not_in_list", false},
        {"the list laying out after a probe", base_receipt,
         [](json& s, json&) {
             s["current_map_accept"]["transient"] = {{"kind", "collection_layout_updating"}, {"source", "current_collection_update_flags"},
                                                     {"flags", {{"needDataUpdate", false}, {"needLayoutUpdate", true}}}};
         },
         "map_card_owned_layout_update_pending", true},
        {"the list laying out", nullptr,
         [](json& s, json&) {
             s["current_map_accept"]["transient"] = {{"kind", "collection_layout_updating"}, {"source", "current_collection_update_flags"},
                                                     {"flags", {{"needDataUpdate", true}, {"needLayoutUpdate", false}}}};
         },
         "current_map_card_layout_update_pending", false},
        {"a membership card", nullptr, [](json& s, json&) { s["current_map_accept"]["cards"][0]["arbeit_type"] = 1; },
         "membership_purchase_card_is_not_allowed", false},
        {"an accepted card", nullptr, [](json& s, json&) { s["current_map_accept"]["cards"][0]["accepted"] = true; },
         "current_card_state_requires_separate_quest_effect", false},
        {"a card auto-playing", nullptr, [](json& s, json&) { s["current_map_accept"]["cards"][0]["auto_playing"] = true; },
         "current_card_state_requires_separate_quest_effect", false},
        {"still folded after its unfold", at_stage("unfold_sent"), [](json&, json&) {}, "map_card_unfold_effect_unconfirmed_no_resend", true},
        {"folded without its receiver", nullptr,
         [](json& s, json&) { s["current_map_accept"]["unfold_candidates"] = json::array(); s["current_map_accept"]["cards"][0]["unfold_missing"] = "x"; },
         "current_card_unfold_registered_receiver_unavailable", false},
        {"off screen without a notch", nullptr,
         [](json& s, json&) { s["current_map_accept"]["cards"][0]["rendered"] = false; s["current_map_accept"]["scroll_missing"] = "anchor"; },
         "current_map_card_scroll_receiver_unavailable", false},
        {"unfolded, button not ready", nullptr,
         [](json& s, json&) { s["current_map_accept"]["cards"][0]["folded"] = false; s["current_map_accept"]["cards"][0]["input_missing"] = "disabled"; },
         "current_map_card_input_not_ready", false},
        {"a card index that is a flag", base_receipt, [](json& s, json&) { s["current_map_accept"]["cards"][0]["index"] = true; },
         "map_quest_card_evidence_unavailable:map card index is not an integer: true", false},
        {"a notch whose candidate lost its list observation", nullptr,
         [this](json& s, json&) {
             kit::card_off_screen(world, s["current_map_accept"]);
             s["current_map_accept"]["scroll_candidates"][0].erase("scroll_observation");
         },
         "map_quest_card_evidence_unavailable:map card scroll candidate scroll_observation missing", false},
        {"a frame without its client rectangle or safe area", nullptr,
         [](json&, json& f) {
             f.erase("physical_client_rect");
             f.erase("current_context");
         },
         "map_quest_card_evidence_unavailable:map card frame client rectangle missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json saved = node;
        later();
        current = world.observation();
        json snapshot = world.snapshot(current);
        json f = frame;
        c.change(snapshot, f);
        const json result = card_flow::plan_map_quest_accept(root, node, snapshot, f, c.receipt, clock.utc_now());
        node = saved;
        EXPECT_EQ(result["status"], "waiting") << result.dump();
        EXPECT_EQ(result["wait_reason"], c.reason);
        EXPECT_EQ(result["next_receipt"], c.receipt);
        EXPECT_EQ(result["action"], nullptr);
        EXPECT_EQ(result["evidence"]["direct_accept_supported"], false);
        EXPECT_EQ(result["wait_kind"], c.owned ? json("owned_input_effect") : json());
        EXPECT_EQ(result["wait_family"], c.owned ? json("map_quest_card") : json());
    }
}

// Each member the flow reads of the card observation, the frame, the map
// and its own receipt, of every other kind, at each stage that reads it:
// a named wait or the step, never an exception and never the JSON
// library's message.
TEST_F(MapCardFlow, AMemberOfAnotherKindIsANamedWait) {
    const std::vector<const char*> observation_members = {
        "/current_map_accept/cards", "/current_map_accept/cards/0", "/current_map_accept/cards/0/instance_id", "/current_map_accept/cards/0/folded",
        "/current_map_accept/cards/0/rendered", "/current_map_accept/unfold_candidates", "/current_map_accept/unfold_candidates/0",
        "/current_map_accept/unfold_candidates/0/index", "/current_map_accept/unfold_candidates/0/rect_client",
        "/current_map_accept/unfold_candidates/0/rect_client/3", "/current_map_accept/unfold_candidates/0/target_id",
        "/current_map_accept/pointer_state", "/current_map_accept/pointer_progress", "/current_map_accept/transient",
        "/current_map_accept/transient/flags", "/current_map_accept/observed_at", "/current_map_accept/pid", "/current_map_accept/frame_id",
        "/current_map_accept/current_category", "/current_map_accept/details", "/offers", "/offers/0", "/offers/0/instance_id",
        "/offers/0/observed_at", "/offers/0/source_version", "/map", "/map/map_visible", "/state_proofs", "/frame/pid",
        "/frame/physical_client_rect", "/frame/physical_client_rect/0", "/frame/current_context", "/frame/current_context/safe_rect",
        "/frame/input_owner", "/frame/pointer_probe_receipt", "/receipt/stage", "/receipt/offer_scope", "/receipt/observed_at",
        "/receipt/pointer_binding", "/receipt/pid"};
    const std::vector<const char*> notch_members = {
        "/current_map_accept/scroll_candidates", "/current_map_accept/scroll_candidates/0", "/current_map_accept/scroll_candidates/0/index",
        "/current_map_accept/scroll_candidates/0/scroll_observation", "/current_map_accept/scroll_candidates/0/delta",
        "/current_map_accept/scroll_candidates/0/model_index", "/current_map_accept/scroll_observation",
        "/current_map_accept/scroll_observation/visible_rows", "/receipt/scroll_observation", "/receipt/scroll_observation/scroll_axis",
        "/receipt/scroll_observation/visible_rows/0", "/receipt/scroll_observation/layout_centers", "/receipt/target_model_index",
        "/receipt/scroll_delta"};
    const std::vector<const char*> probe_members = {
        "/frame/pointer_probe_receipt", "/frame/pointer_probe_receipt/status", "/frame/pointer_probe_receipt/operation_id",
        "/frame/pointer_probe_receipt/dispatch_finished_at", "/frame/pointer_probe_receipt/command",
        "/frame/pointer_probe_receipt/command/probe_context", "/frame/pointer_probe_receipt/command/probe_context/point_screen",
        "/frame/pointer_probe_receipt/command/probe_context/before_update_time", "/frame/pointer_probe_receipt/command/probe_context/point",
        "/current_map_accept/pointer_state", "/current_map_accept/pointer_state/caches", "/current_map_accept/pointer_state/caches/0",
        "/current_map_accept/pointer_state/caches/0/position", "/current_map_accept/pointer_state/caches/0/update_time",
        "/current_map_accept/pointer_state/observed_at", "/current_map_accept/pointer_state/final_targets",
        "/current_map_accept/pointer_state/source_hashes", "/current_map_accept/unfold_candidates/0/native_geometry_proof",
        "/current_map_accept/unfold_candidates/0/target_native_game_object", "/current_map_accept/scroll_candidates/0/scroll_receiver_proof",
        "/current_map_accept/scroll_candidates/0/scroll_receiver_proof/observed_at",
        "/current_map_accept/scroll_candidates/0/scroll_receiver_proof/source_hashes", "/current_map_accept/scroll_candidates/0/delta",
        "/receipt/pointer_binding", "/receipt/pointer_binding/probe_context", "/receipt/scroll_observation"};
    const json unfold_receipt = step(nullptr, "unfold_probe_sent");
    json notch_receipt;
    {
        json off = world.observation();
        kit::card_off_screen(world, off);
        notch_receipt = card_flow::plan_map_quest_accept(root, node, world.snapshot(off), frame, nullptr, clock.utc_now())["next_receipt"];
        notch_receipt["stage"] = "scroll_sent";
    }
    // Each stage lays out `current` and `frame` afresh and gives its receipt.
    const auto fresh = [&](bool off_screen) {
        later();
        current = world.observation();
        if (off_screen) kit::card_off_screen(world, current);
    };
    const auto shown = [&](bool off_screen, const char* stage) {
        fresh(off_screen);
        const json receipt = step(nullptr, stage);
        probe_shown(receipt);
        return receipt;
    };
    const struct {
        const char* name;
        std::function<json()> arrange;
        const std::vector<const char*>& members;
    } stages[] = {
        {"no receipt", [&] { fresh(false); return json(); }, observation_members},
        {"after an unfold probe", [&] { fresh(false); return unfold_receipt; }, observation_members},
        {"an unfold probe the game showed", [&] { return shown(false, "unfold_probe_sent"); }, probe_members},
        {"an off-screen card", [&] { fresh(true); return json(); }, notch_members},
        {"after a notch", [&] { fresh(true); return notch_receipt; }, notch_members},
        {"a notch probe the game showed", [&] { return shown(true, "scroll_probe_sent"); }, probe_members},
    };
    for (const auto& stage : stages) {
        for (const char* member : stage.members) {
            for (const json& value : testing::values_of_every_kind()) {
                SCOPED_TRACE(std::string(stage.name) + ": " + member + " = " + value.dump());
                json receipt = stage.arrange();
                json snapshot = world.snapshot(current);
                json f = frame;
                const std::string at(member);
                if (at.starts_with("/receipt")) {
                    if (receipt.is_null()) continue;
                    testing::put_at(receipt, at.substr(std::string("/receipt").size()), value);
                } else if (at.starts_with("/frame")) {
                    testing::put_at(f, at.substr(std::string("/frame").size()), value);
                } else {
                    testing::put_at(snapshot, at, value);
                }
                json result;
                ASSERT_NO_THROW(result = card_flow::plan_map_quest_accept(root, node, snapshot, f, receipt, clock.utc_now()));
                EXPECT_TRUE(result["status"] == "waiting" || result["status"] == "action") << result.dump();
                EXPECT_FALSE(testing::names_library_message(result)) << result.dump();
            }
        }
    }
}

TEST_F(MapCardFlow, OwnersCompareAsText) {
    // The offer says session 9 as a number; the snapshot, the frame and the
    // card observation say "9".
    json snapshot = world.snapshot(current);
    snapshot["offers"][0]["session_id"] = 9;
    snapshot["session_id"] = "9";
    snapshot["current_map_accept"]["session_id"] = "9";
    frame["session_id"] = "9";
    const json result = plan_with(snapshot, nullptr);
    EXPECT_EQ(result["status"], "action") << result.dump();
    EXPECT_EQ(result["next_receipt"]["offer_scope"]["session_id"], 9);
}

TEST_F(MapCardFlow, AClosedMapIsOpenedOnceThroughTheQuestAutoplay) {
    json snapshot = world.snapshot(current);
    snapshot["map"]["map_visible"] = false;
    const json open = plan_with(snapshot, nullptr);
    ASSERT_EQ(open["status"], "action") << open.dump();
    EXPECT_EQ(open["action"]["role"], "map.open");
    EXPECT_EQ(open["evidence"]["direct_accept_supported"], false);
    const json& receipt = open["next_receipt"];
    EXPECT_EQ(receipt["stage"], "open_sent");
    EXPECT_EQ(receipt["observed_at"], snapshot["map"]["captured_at"]);
    EXPECT_EQ(receipt["map_receipt"]["phase"], "quest_map_open_sent");
    // Still closed on the next observation: no second open.
    later();
    snapshot = world.snapshot(world.observation());
    snapshot["map"]["map_visible"] = false;
    EXPECT_EQ(plan_with(snapshot, receipt)["wait_reason"], "map_quest_card_open_effect_unconfirmed_no_resend");
    // Open, with the panel on the category: the tab is probed.
    later();
    current = world.observation();
    kit::card_category_other(world, current);
    EXPECT_EQ(step(receipt, "category_probe_sent")["flow"], card_flow::FLOW);
}

TEST(MapCardScroll, MovedOnlyTowardTheCardByOneCommonShift) {
    const std::filesystem::path root = TORVEK_BIN_DIR;
    // The quest UI pins the pointer reads stand on are still read below the
    // process-wide root.
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock;
    kit::MapCardAcceptWorld world{clock, map_quest_accept_observer::source_hash(root), card_pins()};
    const auto rows = [](std::initializer_list<std::pair<std::int64_t, double>> at) {
        json out = json::array();
        for (const auto& [index, y] : at) out.push_back({{"index", index}, {"instance_id", 100 + index}, {"rect_client", {1500, y, 360, 80}}});
        return out;
    };
    // Without the cached layout, a target inside the old index range.
    const auto uncached = [&](const json& r) {
        json o = world.scroll_observation(r);
        o.erase("layout_source");
        return o;
    };
    const json before = uncached(rows({{1, 200}, {2, 290}, {3, 380}}));
    struct Case {
        const char* name;
        json before;
        json after;
        json target;
        json delta;
        bool moved;
    };
    const Case cases[] = {
        {"shifts of 40 and 40.3 along the wheel", before, uncached(rows({{1, 160}, {2, 249.7}, {3, 340}})), 2, -120, true},
        {"shifts of 40 and 41", before, uncached(rows({{1, 160}, {2, 249}, {3, 340}})), 2, -120, false},
        {"shifts against the wheel", before, uncached(rows({{1, 240}, {2, 330}, {3, 420}})), 2, -120, false},
        {"one common row only", before, uncached(rows({{3, 340}, {4, 430}})), 2, -120, false},
        {"a row resized", before, [&] { json a = uncached(rows({{1, 160}, {2, 250}})); a["visible_rows"][1]["rect_client"][3] = 81; return a; }(), 2, -120,
         false},
        {"a row moved across the axis", before, [&] { json a = uncached(rows({{1, 160}, {2, 250}})); a["visible_rows"][1]["rect_client"][0] = 1501; return a; }(),
         2, -120, false},
        {"indexes past the old span toward a later card", before, uncached(rows({{2, 200}, {3, 290}, {4, 380}})), 6, -120, true},
        {"indexes not past the old span", before, uncached(rows({{1, 200}, {2, 290}, {4, 380}})), 6, -120, false},
        {"a later card and the wheel the other way", before, uncached(rows({{2, 200}, {3, 290}, {4, 380}})), 6, 120, false},
        {"a viewport changed", before, [&] { json a = uncached(rows({{2, 200}, {3, 290}, {4, 380}})); a["viewport_rect"][0] = 0; return a; }(), 6, -120,
         false},
        {"two notches at once", before, uncached(rows({{2, 200}, {3, 290}, {4, 380}})), 6, -240, false},
        {"a target index that is a flag", before, uncached(rows({{2, 200}, {3, 290}, {4, 380}})), true, -120, false},
        {"cached centres past the old ones", world.scroll_observation(rows({{1, 200}, {2, 290}})), world.scroll_observation(rows({{2, 200}, {3, 290}})), 6,
         -120, true},
        {"cached: one row shifted alike is enough", world.scroll_observation(rows({{1, 200}, {2, 290}})),
         world.scroll_observation(rows({{1, 160}, {2, 250}})), 1, -120, true},
        {"cached: another layout", world.scroll_observation(rows({{1, 200}, {2, 290}})),
         [&] { json a = world.scroll_observation(rows({{1, 160}})); a["layout_signature"] = "layout-2"; return a; }(), 1, -120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(card_flow::scroll_moved(root, c.before, c.after, c.target, c.delta), c.moved);
    }
}

// The flow over the card observer's own record of the kit's panel on the
// fixture game process: an off-screen card gets a wheel notch's probe, a
// folded one its unfold probe, each bound to the observer's candidate.
TEST(MapCardFlowOnThePanel, TheObserversRecordGivesTheProbeOfTheCardsNextControl) {
    testing::MapPanelKit k;
    k.register_clicks({{1, 0}});
    const json owner = k.snapshot();
    json frame = k.frame;
    frame["pid"] = k.image.pid;
    frame["session_id"] = "session-9";
    frame["character_id"] = owner["character_id"];
    frame["process_started_at"] = owner["process_started_at"];
    frame["input_owner"] = {{"continuous", true}, {"epoch", "epoch-9"}, {"observed_at", frame["captured_at"]}};
    const map_quest_accept_observer::MapQuestAcceptObservationProvider provider(k.image.pid, "session-9",
                                                                                 [&k](std::uint32_t pid) { return k.card_session(pid); });
    const json read = provider.read(json::object(), owner, frame, true);
    ASSERT_EQ(read["ok"], true) << read.dump();
    const json& current = read["current_map_accept"];
    const base::WallTime now = *parse_zoned_time(current["observed_at"].get<std::string>());
    // The frame was captured as the panel was read.
    frame["captured_at"] = current["observed_at"];
    frame["input_owner"]["observed_at"] = current["observed_at"];
    const struct {
        std::size_t card;
        const char* role;
        const char* list;
    } cases[] = {{1, "map_quest_card.unfold", "unfold_candidates"}, {4, "map_quest_card.scroll", "scroll_candidates"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        const json& card = current["cards"][c.card];
        json offer = {{"quest_id", 7001},
                      {"instance_id", card["instance_id"]},
                      {"session_id", "session-9"},
                      {"character_id", owner["character_id"]},
                      {"process_started_at", owner["process_started_at"]},
                      {"confirmed", true},
                      {"eligible", true},
                      {"eligibility_verified", true},
                      {"conditions_met", true},
                      {"source", "current-root-typed-quest-collections"},
                      {"basis", "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender"},
                      {"observed_at", current["observed_at"]},
                      {"source_version", current["source_version"]}};
        const json snapshot = {{"session_id", "session-9"},
                               {"character_id", owner["character_id"]},
                               {"process_started_at", owner["process_started_at"]},
                               {"offers", {offer}},
                               {"map", {{"map_visible", true}, {"pid", k.image.pid}}},
                               {"current_map_accept", current}};
        const json node = {{"id", "q7001/giver"}, {"op", "dialogue.accept"}, {"quest_id", 7001}};
        const json result = card_flow::plan_map_quest_accept(k.dir.path(), node, snapshot, frame, nullptr, now);
        ASSERT_EQ(result["status"], "action") << result.dump();
        EXPECT_EQ(result["action"]["kind"], "pointer_probe");
        EXPECT_EQ(result["action"]["role"], c.role);
        json bound;
        for (const json& candidate : current[c.list]) {
            if (candidate["index"] == card["index"]) bound = candidate;
        }
        EXPECT_EQ(result["action"]["probe_context"]["control_pointer"], bound["control_pointer"]);
        EXPECT_EQ(result["next_receipt"]["card_index"], card["index"]);
        // The observer's own scene of that candidate is the probe's.
        json typed = current;
        typed["target_id"] = c.role;
        typed["ui_type"] = "MapQuestPanelUI";
        typed["pointer_semantics"] = card_flow::pointer_semantics(bound, offer_scope_of(offer), c.card == 1 ? "unfold" : "scroll");
        EXPECT_EQ(result["action"]["probe_context"]["scene_signature"], quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, bound, typed));
    }
}

}  // namespace
}  // namespace torvek2
