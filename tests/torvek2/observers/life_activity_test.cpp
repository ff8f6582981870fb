// The official activity's idle and Stop states, the step termination
// evidence of an owned gathering activity, and the gate of its cleanup stop.
#include "torvek2/observers/life_activity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "life_goal_kit.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using testing::GatherStopWorld;
using testing::GoalWorld;
using testing::LifeDataRoot;
using testing::LifeGoalWorld;
using testing::LifeShippedRoot;

json activity_envelope(json body) { return testing::life_activity_envelope(std::move(body), "2026-12-16T03:00:00Z"); }
json activity_body(const char* button) { return testing::life_activity_body(button); }

TEST(LifeActivity, IdleAndStopStatesDecodeFromTheEnvelope) {
    using Change = std::function<void(json& envelope)>;
    const auto body = [](const char* key, json value) { return [key, value](json& e) { e["body"][key] = value; }; };
    const auto without = [](const char* key) { return [key](json& e) { e["body"].erase(key); }; };
    // The flag only inside its group.
    const auto grouped = [](const char* group, const char* key, json value) {
        return [group, key, value](json& e) {
            e["body"].erase(key);
            e["body"][group] = {{key, value}};
        };
    };
    const struct {
        const char* name;
        const char* button;
        Change change;
        std::optional<bool> idle;
        bool stoppable;
    } cases[] = {
        {"on the field", "Compass", {}, true, false},
        {"at an interaction", "Interaction", {}, true, false},
        {"fishing", "Fishing", {}, true, false},
        {"Combat button while not in combat", "Combat", {}, true, false},
        {"Stop: never idle, the one stoppable state", "Stop", {}, false, true},
        {"an answer that is not ok", "Compass", [](json& e) { e["ok"] = false; }, std::nullopt, false},
        {"a Stop answer that is not ok", "Stop", [](json& e) { e["ok"] = false; }, std::nullopt, false},
        {"another command's answer", "Stop", [](json& e) { e["method"] = "get_status"; }, std::nullopt, false},
        {"a body that is no record", "Stop", [](json& e) { e["body"] = json::array(); }, std::nullopt, false},
        {"no Dungeon", "Stop", without("Dungeon"), std::nullopt, false},
        {"a Dungeon that is no record", "Compass", body("Dungeon", "NotInDungeon"), std::nullopt, false},
        {"a Mode without its button", "Compass", body("Mode", json::object()), std::nullopt, false},
        {"inside a dungeon", "Compass", body("Dungeon", {{"State", "InDungeon"}}), false, false},
        {"auto-play flag missing", "Stop", without("IsAutoPlaying"), std::nullopt, true},
        {"auto-playing while Stop shows", "Stop", body("IsAutoPlaying", true), false, true},
        {"a flag that is no boolean", "Compass", body("IsDead", "no"), std::nullopt, false},
        {"IsDead only in its group", "Compass", grouped("combatState", "IsDead", true), false, false},
        {"IsDead false only in its group", "Stop", grouped("combatState", "IsDead", false), false, true},
        {"a top-level IsDead wins over its group", "Compass", [](json& e) { e["body"]["combatState"] = {{"IsDead", true}}; }, true, false},
        {"a group that is no record hides its flag", "Compass", [](json& e) { e["body"].erase("IsDead"); e["body"]["combatState"] = "dead"; },
         std::nullopt, false},
        {"dialogue flags absent", "Compass",
         [](json& e) {
             e["body"].erase("IsDialoguePlaying");
             e["body"].erase("IsWaitingForSelection");
         },
         true, false},
        {"dialogue flags absent at Stop", "Stop",
         [](json& e) {
             e["body"].erase("IsDialoguePlaying");
             e["body"].erase("IsWaitingForSelection");
         },
         false, false},
        {"a dialogue playing in its group", "Compass", grouped("dialogue", "IsDialoguePlaying", true), false, false},
        {"waiting for a selection", "Stop", body("IsWaitingForSelection", true), false, false},
        {"an Abyss result playing", "Stop", body("IsAbyssResultSequencePlaying", true), false, false},
        {"an Abyss result over", "Stop", body("IsAbyssResultSequencePlaying", false), false, true},
        {"an Abyss flag in a group counts as absent", "Stop", [](json& e) { e["body"]["dialogue"] = {{"IsAbyssResultSequencePlaying", true}}; },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json envelope = activity_envelope(activity_body(c.button));
        if (c.change) c.change(envelope);
        EXPECT_EQ(activity_idle(envelope), c.idle);
        EXPECT_EQ(activity_stoppable(envelope), c.stoppable);
    }
}

TEST(LifeActivity, StopSourcesComeFromTheSourceMapAtEachCall) {
    {
        LifeShippedRoot shipped;
        EXPECT_EQ(stop_sources(shipped.path), LifeGoalWorld::shipped_json(LIFE_SOURCE_MAP_FILE).at("source_refs"));
    }
    LifeDataRoot root;
    fixtures::write_text(root.dir / std::string(LIFE_SOURCE_MAP_FILE), json({{"source_refs", {"first"}}}).dump());
    EXPECT_EQ(stop_sources(root.path()), json({"first"}));
    fixtures::write_text(root.dir / std::string(LIFE_SOURCE_MAP_FILE), json({{"source_refs", {"second"}}}).dump());
    EXPECT_EQ(stop_sources(root.path()), json({"second"}));
    fixtures::write_text(root.dir / std::string(LIFE_SOURCE_MAP_FILE), json({{"provenance", "x"}}).dump());
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { stop_sources(root.path()); }), "life_source_map_invalid");
}

TEST(LifeTermination, TheCompletedOwnedStepGivesEvidenceOfTerminationOnly) {
    GatherStopWorld w;
    const json out = w.evidence();
    json expected = w.proof;
    expected["semantics"] = "owned_native_step_termination";
    expected["route_id"] = LifeGoalWorld::ROUTE;
    expected["node_id"] = "gather-0";
    expected["individual_objective_success_inferred"] = false;
    expected["original_binding_observed_at"] = "2026-12-16T02:59:57Z";
    EXPECT_EQ(out, expected);
}

TEST(LifeTermination, AnythingThatDoesNotProveTheOwnedStepEndedGivesNothing) {
    using Change = std::function<void(GatherStopWorld& w)>;
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"no receipt", [](GatherStopWorld& w) { w.receipt = nullptr; }},
        {"a selection receipt", [](GatherStopWorld& w) { w.receipt["phase"] = "gather.selection"; }},
        {"the objective program still listed", [](GatherStopWorld& w) { w.snapshot["objective_programs"] = {LifeGoalWorld::program()}; }},
        {"two matching proofs", [](GatherStopWorld& w) { w.snapshot["state_proofs"].push_back(w.proof); }},
        {"a proof at the receipt's instant", [](GatherStopWorld& w) { w.snapshot["state_proofs"][0]["observed_at"] = "2026-12-16T02:59:58+00:00"; }},
        {"a proof of another basis", [](GatherStopWorld& w) { w.snapshot["state_proofs"][0]["basis"] = "quest_list_disappeared"; }},
        {"a proof of the new step", [](GatherStopWorld& w) { w.snapshot["state_proofs"][0]["step_id"] = 4; }},
        {"a stale proof", [](GatherStopWorld& w) { w.snapshot["now"] = "2026-12-16T03:00:06Z"; }},
        {"an unconfirmed binding", [](GatherStopWorld& w) { w.receipt["operation_binding"]["confirmed"] = false; }},
        {"a binding of another operation", [](GatherStopWorld& w) { w.receipt["operation_binding"]["dispatch_op"] = "life.craft"; }},
        {"a receipt of another node", [](GatherStopWorld& w) { w.receipt["node_id"] = "gather-1"; }},
        {"a scope of another instance", [](GatherStopWorld& w) { w.receipt["goal_scope"]["instance_id"] = 12; }},
        {"another client build", [](GatherStopWorld& w) { w.receipt["operation_binding"]["source_version"]["metadata_sha256"] = std::string(64, 'd'); }},
        {"another discriminant", [](GatherStopWorld& w) { w.receipt["operation_binding"]["discriminant"]["value"] = 6; }},
        {"another quest instance current", [](GatherStopWorld& w) { w.snapshot["current_quest"]["instance_id"] = 12; }},
        {"another character's ownership",
         [](GatherStopWorld& w) { w.receipt["child_receipt"]["life_ownership"]["owner"]["character_id"] = "someone-else"; }},
        {"a tape that is not the owned layout's",
         [](GatherStopWorld& w) { w.receipt["child_receipt"]["life_ownership"]["selection_actions"].erase(1); }},
        {"no tape builder", [](GatherStopWorld& w) { w.tape = nullptr; }},
        {"a gatherable of another route", [](GatherStopWorld& w) { w.receipt["operation_binding"]["operands"]["GatherableName"]["value"] = 110002; }},
        {"an unmapped gatherable", [](GatherStopWorld& w) { w.receipt["operation_binding"]["operands"]["GatherableName"]["domain_mapping_verified"] = false; }},
        {"a malformed snapshot", [](GatherStopWorld& w) { w.snapshot["objective_programs"] = "none"; w.snapshot["state_proofs"] = 7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatherStopWorld w;
        c.change(w);
        EXPECT_EQ(w.evidence(), nullptr);
    }
}

// An inventory hold's activity ends the same way, without the gatherable
// join of a gathering objective.
TEST(LifeTermination, AnInventoryHoldNeedsNoGatherableJoin) {
    GatherStopWorld w;
    w.node["op"] = "inventory.hold";
    w.receipt["operation_binding"]["dispatch_op"] = "inventory.hold";
    w.receipt["operation_binding"]["operands"] = json::object();
    EXPECT_EQ(w.evidence().at("semantics"), "owned_native_step_termination");
}

TEST(LifeTerminationStop, TheGateRecomputesTheEvidenceAtDispatch) {
    const std::string refused(TERMINATION_STOP_REFUSED);
    using Change = std::function<void(json& command, InputContext& context)>;
    const auto saved = [](const char* key, json value) {
        return [key, value](json& c, InputContext&) { c["termination_context"]["snapshot"][key] = value; };
    };
    const auto pending_row = [](const char* key, json value) {
        return [key, value](json& c, InputContext&) { c["termination_context"]["pending"]["input_receipt"]["receipts"][0]["command"][key] = value; };
    };
    const struct {
        const char* name;
        Change change;
        const char* at;
        bool passes;
    } cases[] = {
        {"the saved context at dispatch", {}, GatherStopWorld::NOW, true},
        {"one evidence record not in a list", [](json& c, InputContext&) { c["goal_evidence"] = c["goal_evidence"][0]; }, GatherStopWorld::NOW, true},
        {"five seconds after the saved quest record", {}, "2026-12-16T03:00:05Z", true},
        {"more than five seconds after the saved quest record", {}, "2026-12-16T03:00:05.001Z", false},
        {"more than five seconds after the lease",
         [](json& c, InputContext&) {
             json& saved = c["termination_context"]["snapshot"];
             saved["current_quest"]["observed_at"] = "2026-12-16T03:00:01Z";
             saved["state_proofs"][0]["observed_at"] = "2026-12-16T03:00:01Z";
             c["goal_evidence"][0]["observed_at"] = "2026-12-16T03:00:01Z";
         },
         "2026-12-16T03:00:05.900Z", false},
        {"the same stop with a fresh lease",
         [](json& c, InputContext&) {
             json& saved = c["termination_context"]["snapshot"];
             saved["current_quest"]["observed_at"] = "2026-12-16T03:00:01Z";
             saved["state_proofs"][0]["observed_at"] = "2026-12-16T03:00:01Z";
             saved["input_owner"]["observed_at"] = "2026-12-16T03:00:01Z";
             c["goal_evidence"][0]["observed_at"] = "2026-12-16T03:00:01Z";
         },
         "2026-12-16T03:00:05.900Z", true},
        {"termination evidence on a stop that is not cleanup-only", [](json& c, InputContext&) { c["cleanup_only"] = false; }, GatherStopWorld::NOW, false},
        {"a cleanup-only stop without evidence", [](json& c, InputContext&) { c["goal_evidence"] = json::array({{{"kind", "inventory"}}}); },
         GatherStopWorld::NOW, false},
        {"two evidence records",
         [](json& c, InputContext&) { c["goal_evidence"].push_back(c["goal_evidence"][0]); }, GatherStopWorld::NOW, false},
        {"evidence edited after the proposal", [](json& c, InputContext&) { c["goal_evidence"][0]["route_id"] = "apple-tree"; }, GatherStopWorld::NOW, false},
        {"another owned operation", [](json& c, InputContext&) { c["owned_operation_id"] = "op-other"; }, GatherStopWorld::NOW, false},
        {"the click at another point", pending_row("x", 1621), GatherStopWorld::NOW, false},
        {"the click in another viewport", pending_row("expected_rect", {0, 0, 1280, 720}), GatherStopWorld::NOW, false},
        {"a click that was not sent",
         [](json& c, InputContext&) { c["termination_context"]["pending"]["status"] = "persisted"; }, GatherStopWorld::NOW, false},
        {"another character in front now", [](json&, InputContext& x) { x.character_id = "someone-else"; }, GatherStopWorld::NOW, false},
        {"a restarted game", [](json&, InputContext& x) { x.window.process_started_at = "2026-12-16T03:00:00+00:00"; }, GatherStopWorld::NOW, false},
        {"a window without its start", [](json&, InputContext& x) { x.window.process_started_at.clear(); }, GatherStopWorld::NOW, false},
        {"a lease that lost continuity", [](json& c, InputContext&) { c["termination_context"]["snapshot"]["input_owner"]["continuous"] = false; },
         GatherStopWorld::NOW, false},
        {"a command of another epoch", [](json& c, InputContext&) { c["input_epoch"] = "epoch-8"; }, GatherStopWorld::NOW, false},
        {"a selection of another epoch",
         [](json& c, InputContext&) {
             c["termination_context"]["pending"]["planner_receipt"]["child_receipt"]["life_ownership"]["input_epoch"] = "epoch-6";
         },
         GatherStopWorld::NOW, false},
        {"other source references", [](json& c, InputContext&) { c["source_refs"] = json::array({"elsewhere"}); }, GatherStopWorld::NOW, false},
        {"a saved snapshot of another session", saved("session_id", "session-2"), GatherStopWorld::NOW, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatherStopWorld w;
        json command = w.command();
        InputContext context = GatherStopWorld::context();
        if (c.change) c.change(command, context);
        const auto at = parse_zoned_time(c.at);
        ASSERT_TRUE(at);
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { validate_gather_termination_stop(w.shipped.path, command, context, *at, w.tape); }, ""),
                  c.passes ? "" : refused);
    }
}

// An ordinary stop at the goal is not this gate's business.
TEST(LifeTerminationStop, AnOrdinaryStopPassesUntouched) {
    const json command = {{"kind", "official_stop"}, {"goal_evidence", {{{"kind", "inventory"}, {"available_quantity", 3}}}}};
    const auto now = parse_zoned_time(GatherStopWorld::NOW);
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { validate_gather_termination_stop(TORVEK_BIN_DIR, command, InputContext{}, *now, nullptr); }, ""), "");
}

}  // namespace
}  // namespace torvek2
