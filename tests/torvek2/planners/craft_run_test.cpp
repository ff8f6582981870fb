// A quest's crafting node run end to end through the graph executor's tick
// with the real operation planner and crafting planner: a scripted crafting
// UI that moves one screen only when it sees the input meant for it, the
// recording port answering one receipt row per sent command, and the
// observer putting the executor's pending record into every snapshot, as
// the live observer does. The recipe is the shipped wooden sword (30503,
// 목재 5 a craft); the quest's typed program names it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/craft_plan_states.hpp"
#include "fixtures/quest_core/material_run.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/core/graph_executor.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/observers/typed_program_kit.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::craft_run_test {
namespace {

namespace fs = std::filesystem;
namespace fq = fixtures::quest_core;
using nlohmann::json;

// The crafting UI as the game shows it: one screen, changed only by the
// input that screen expects.
struct CraftGame {
    std::string stage = "field_hud";  // hub_tab, hub_category, detail, result, result_verified
    int quantity = 3;                 // what the detail's quantity field shows
    int crafted = 0;                  // the quest objective's count (goal 1)
    std::int64_t wood = 9;
    bool submit_lag = true;           // the first look after the submit still shows the recipe
    std::string acked_operation;      // the result's confirm, once clicked

    // The game's answer to one sent tape.
    void input(const json& rows) {
        const std::string role = rows.at(0).value("role", "");
        if (stage == "field_hud" && role == "craft.open") stage = "hub_tab";
        else if (stage == "hub_tab" && role.starts_with("craft.tab.")) stage = "hub_category";
        else if (stage == "hub_category" && role.starts_with("craft.category.")) stage = "detail";
        else if (stage == "detail" && role == "craft.quantity" && rows.size() == 3 && rows[1].value("text", "") == "1") quantity = 1;
        else if (stage == "detail" && role == "craft.submit") {
            stage = "submitted";
            wood -= 5;
        } else if (stage == "result" && rows[0].value("kind", "") == "pointer_probe") stage = "result_verified";
        else if (stage == "result_verified" && rows[0].value("kind", "") == "pointer_click") stage = "closed";
    }
    // The screen of the next look.
    json scene() {
        if (stage == "submitted") {
            if (submit_lag) {
                submit_lag = false;
                return detail();
            }
            stage = "result";
            crafted = 1;
        }
        const json open = {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}};
        if (stage == "field_hud" || stage == "closed") return screen("field_hud", {{"open", open}});
        if (stage == "hub_tab") return screen("hub", {{"tab", {{"kind", "click"}, {"role", "craft.tab.QuickCrafting"}, {"point", {100, 400}}}}});
        if (stage == "hub_category") return screen("hub", {{"category", {{"kind", "click"}, {"role", "craft.category.30503"}, {"point", {200, 400}}}}});
        if (stage == "detail") return detail();
        json s = screen("result", json::object());
        fq::craft_plan_result_pointer(s, stage == "result" ? "pointer_probe" : "pointer_click");
        return s;
    }

private:
    static json screen(const std::string& stage, json actions) {
        json s = fq::supply_kit_detail_scene();
        for (const char* key : {"materials", "quantity", "confirm", "selected_recipe_id", "material_requirements", "output"}) s.erase(key);
        s["stage"] = stage;
        s["actions"] = std::move(actions);
        return s;
    }
    json detail() const {
        json s = fq::supply_kit_detail_scene();
        s["materials"][0]["inventoryCount"] = wood;
        s["quantity"] = {{"value", quantity},
                         {"onFocus", {{"event_present", true}}},
                         {"onChange", {{"event_present", true}}},
                         {"onComplete", {{"event_present", true}}}};
        s["actions"]["quantity"] = {{"kind", "click"}, {"role", "craft.quantity"}, {"point", {1500, 900}}};
        s["actions"]["submit"] = {{"kind", "click"}, {"role", "craft.submit"}, {"point", {1600, 1200}}};
        return s;
    }
};

// One run of the crafting node over CraftGame, ticked a virtual second apart.
struct CraftRun {
    paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock{fq::material_run_start(), false};
    fixtures::TempDir dir;
    fs::path path = dir / "arbeit-q7001.json";
    CraftGame game;
    fq::ScriptedObserver observer{clock};
    fq::RecordingPort port;
    PlannerHooks hooks;
    NodePlanner planner;
    std::unique_ptr<GraphExecutor> run;
    std::int64_t sequence = 1;
    json version;
    bool cleanup_shown = true;  // the observer proves the crafting UI gone once it is

    CraftRun() {
        port.rows_clock = &clock;
        port.on_send = [this](const std::string&) { game.input(port.prepared.back().at("proposal").at("actions")); };
        observer.pending = [this] { return run->observation_pending(); };
        install_queries(hooks, {}, clock);
        arbeit_crafting::install_crafting(hooks, {}, clock);
        planner = [this](const json& node, const json& snapshot, const json& receipt) { return plan_operation(node, snapshot, receipt, hooks, clock); };
        const json schema = json::parse(fixtures::read_text(fs::path(TORVEK_BIN_DIR) / std::string(quest_program::SCHEMA_FILE)));
        version = {{"game_assembly_sha256", schema.at("game_assembly_sha256")}, {"metadata_sha256", schema.at("metadata_sha256")}};
        run = std::make_unique<GraphExecutor>(fq::material_run_graph(), path, MODE_LIVE, false, clock);
        run->start(true);
    }

    // The look at now: the run's world, the game's screen and the quest's
    // typed program and native objective count.
    json snapshot() {
        const std::string now = utcnow(clock);
        json s = fq::material_run_snapshot(clock, sequence++, game.wood, 0);
        json scene = game.scene();
        scene.update(fq::craft_plan_provenance(now));
        scene["confirmed"] = true;
        scene["input_owner"] = s.at("input_owner");
        s["crafting"] = std::move(scene);
        json program = testing::GoalWorld::craft(0, fq::SUPPLY_SWORD);
        program["source_version"] = version;
        program["data"]["discriminant"]["value"] = fixtures::PROGRAM_CRAFT_CONSTANT;
        program.update(fq::supply_occurrence());
        program.update(fq::craft_plan_provenance(now));
        s["objective_programs"] = {program};
        json objective = fq::supply_occurrence();
        objective.update(fq::craft_plan_provenance(now));
        objective.update({{"objective_index", 0}, {"semantics", arbeit_crafting::NATIVE_ACHIEVED}, {"confirmed", true},
                          {"complete", game.crafted >= 1}, {"count", game.crafted}, {"goal", 1}});
        s["objective_evidence"] = {objective};
        return s;
    }
    json tick() {
        clock.advance(std::chrono::seconds(1));
        json s = snapshot();
        if (game.stage == "closed" && cleanup_shown) {
            s["pending_input"] = run->observation_pending();
            s["result_cleanup_evidence"] = {fq::craft_plan_cleanup(s, utcnow(clock), "craft-sword", fq::SUPPLY_SWORD)};
        }
        observer.push(std::move(s));
        return run->tick(observer, port, planner);
    }
    std::vector<std::string> roles() const {
        std::vector<std::string> out;
        for (const json& p : port.prepared) out.push_back(p.at("proposal").at("actions").at(0).value("role", ""));
        return out;
    }
};

TEST(CraftRun, ACraftNodeGoesFromTheFieldToAnAcknowledgedResultWithOneInputPerNewObservation) {
    CraftRun c;
    const std::string sent = "input_requires_effect_observation";
    const struct {
        const char* what;
        std::string reason;
        const char* input;  // the kind of the one input sent, or none
    } ticks[] = {
        {"the field: the crafting menu key", sent, "key"},
        {"the hub: its tab", sent, "click"},
        {"the tab: the recipe's category", sent, "click"},
        {"the detail shows 3: \"1\" and ENTER typed once", sent, "click"},
        {"the detail shows 1: the submit", sent, "click"},
        {"the recipe still open after the submit", std::string(arbeit_crafting::MSG_SUBMISSION_AWAITING), nullptr},
        {"the result with the goal reached: the confirm probed", sent, "pointer_probe"},
        {"the probe seen: the confirm clicked", sent, "pointer_click"},
        {"the field, the UI not yet proven gone", std::string(arbeit_crafting::MSG_NOT_CLEANED), nullptr},
        {"the field with the cleanup proof", "effect_confirmed", nullptr},
    };
    for (const auto& t : ticks) {
        c.cleanup_shown = std::string(t.what) != "the field, the UI not yet proven gone";
        const std::size_t before = c.port.sent_ids.size();
        const json report = c.tick();
        EXPECT_EQ(report.at("reason"), t.reason) << t.what << "\n" << report.dump();
        ASSERT_EQ(c.port.sent_ids.size(), before + (t.input ? 1 : 0)) << t.what;
        if (t.input) {
            EXPECT_EQ(c.port.prepared.back().at("proposal").at("actions").at(0).at("kind"), t.input) << t.what;
        }
    }
    EXPECT_EQ(c.roles(), (std::vector<std::string>{"craft.open", "craft.tab.QuickCrafting", "craft.category.30503", "craft.quantity", "craft.submit",
                                                   "craft.result.confirm", "craft.result.confirm"}));
    // The quantity tape: the field, "1", ENTER; the sword made once.
    const json& tape = c.port.prepared[3].at("proposal").at("actions");
    ASSERT_EQ(tape.size(), 3u);
    EXPECT_EQ(tape[1].at("text"), "1");
    EXPECT_EQ(tape[2].at("key"), "ENTER");
    EXPECT_EQ(c.game.wood, 4);
    EXPECT_EQ(c.run->record().at("cursor"), 1);
    EXPECT_TRUE(c.run->record().at("pending").is_null());
}

}  // namespace
}  // namespace torvek2::craft_run_test
