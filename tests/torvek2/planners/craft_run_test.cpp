// A quest's crafting node run end to end through the graph executor's tick
// with the real operation planner, crafting planner, material child runs,
// return planner and hold planner: a scripted crafting UI that moves one
// screen only when it sees the input meant for it, the recording port
// answering one receipt row per sent command, and the observer putting the
// executor's pending record, its material context and the material child's
// hold request into every snapshot, as the live observer does. The recipe
// is the shipped wooden sword (30503, 목재 5 a craft); the quest's typed
// program names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/quest_core/craft_plan_states.hpp"
#include "fixtures/quest_core/material_run.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/observers/typed_program_kit.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/material_execution.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/planners/quest_item_acquisition.hpp"
#include "fixtures/quest_core/return_surfaces.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/run_state.hpp"

namespace torvek2::craft_run_test {
namespace {

namespace fs = std::filesystem;
namespace fq = fixtures::quest_core;
using nlohmann::json;

// The planner reading the shipped recipes and schema.
arbeit_crafting::CraftingHooks shipped_crafting() { return {{}, {}, TORVEK_BIN_DIR}; }

// The crafting UI as the game shows it: one screen, changed only by the
// input that screen expects.
struct CraftGame {
    std::uint32_t recipe = fq::SUPPLY_SWORD;
    std::string stage = "field_hud";  // hub_tab, hub_category, detail, result, result_verified
    int quantity = 3;                 // what the detail's quantity field shows
    int crafted = 0;                  // the quest objective's count (goal 1)
    std::int64_t wood = 9;
    std::int64_t flour = 9;           // the egg bread's materials
    std::int64_t eggs = 0;
    std::int64_t eggs_gained = 0;     // the quest's own gain counter (goal 2)
    bool submit_lag = true;           // the first look after the submit still shows the recipe
    std::string acked_operation;      // the result's confirm, once clicked

    // The game's answer to one sent tape.
    void input(const json& rows) {
        const std::string role = rows.at(0).value("role", "");
        // The HUD Interaction button at the egg prop: the game counts one gain.
        if (stage == "field_hud" && role == "world.hud.interaction" && rows[0].value("kind", "") == "pointer_click") {
            ++eggs_gained;
            ++eggs;
        } else if (stage == "field_hud" && role == "craft.open") stage = "hub_tab";
        else if (stage == "hub_tab" && role.starts_with("craft.tab.")) stage = "hub_category";
        else if (stage == "hub_category" && role.starts_with("craft.category.")) stage = "detail";
        else if (stage == "detail" && role == "craft.quantity" && rows.size() == 3 && rows[1].value("text", "") == "1") quantity = 1;
        else if (stage == "detail" && role == "craft.submit") {
            stage = "submitted";
            if (recipe == fq::SUPPLY_SWORD) {
                wood -= 5;
            } else {
                flour -= 2;
                eggs -= 2;
            }
        } else if (stage == "result" && rows[0].value("kind", "") == "pointer_probe") stage = "result_verified";
        else if (stage == "result_verified" && rows[0].value("kind", "") == "pointer_click") stage = "closed";
        // The way back to the field: each close takes one screen away.
        else if (role == "material_return.close.detail" && stage == "detail") stage = "hub_category";
        else if (role == "material_return.close.hub" && stage.starts_with("hub")) stage = "field_hud";
    }
    // The return planner's view of the screen of the next look.
    std::string surface() const {
        if (stage == "detail") return "detail";
        if (stage.starts_with("hub")) return "hub";
        return "hud";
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
        if (stage == "hub_category") return screen("hub", {{"category", {{"kind", "click"}, {"role", "craft.category." + std::to_string(recipe)}, {"point", {200, 400}}}}});
        if (stage == "detail") return detail();
        json s = screen("result", json::object());
        fq::craft_plan_result_pointer(s, stage == "result" ? "pointer_probe" : "pointer_click");
        return s;
    }

private:
    // The detail read of this game's recipe.
    json recipe_scene() const {
        if (recipe == fq::SUPPLY_EGG_BREAD) return fq::supply_egg_bread_detail_scene(static_cast<std::int32_t>(flour), static_cast<std::int32_t>(eggs));
        json s = fq::supply_kit_detail_scene();
        s["materials"][0]["inventoryCount"] = wood;
        return s;
    }
    json screen(const std::string& stage, json actions) const {
        json s = recipe_scene();
        for (const char* key : {"materials", "quantity", "confirm", "selected_recipe_id", "material_requirements", "output"}) s.erase(key);
        s["stage"] = stage;
        s["actions"] = std::move(actions);
        return s;
    }
    json detail() const {
        json s = recipe_scene();
        s["quantity"] = {{"value", quantity},
                         {"onFocus", {{"event_present", true}}},
                         {"onChange", {{"event_present", true}}},
                         {"onComplete", {{"event_present", true}}}};
        s["actions"]["quantity"] = {{"kind", "click"}, {"role", "craft.quantity"}, {"point", {1500, 900}}};
        s["actions"]["submit"] = {{"kind", "click"}, {"role", "craft.submit"}, {"point", {1600, 1200}}};
        return s;
    }
};

// A row of a run table: what the tick shows, the reason the run gives and
// the role of the one input it sends, or none.
struct RoleTick {
    const char* what;
    std::string reason;
    const char* role;
};

const char* const SENT = "input_requires_effect_observation";

const char* category_role(std::uint32_t recipe) { return recipe == fq::SUPPLY_SWORD ? "craft.category.30503" : "craft.category.30502"; }

// The rows of a run table from the field to the detail of a recipe short of
// its materials, where one supply starts, and back to the field one surface
// per observation.
std::vector<RoleTick> rows_to_supply_and_back(std::uint32_t recipe, const char* shortage) {
    const std::string back = "material_return_input_requires_effect_observation";
    return {
        {"the field: the crafting menu key", SENT, "craft.open"},
        {"the hub: its tab", SENT, "craft.tab.QuickCrafting"},
        {"the tab: the recipe's category", SENT, category_role(recipe)},
        {"the detail shows 3: \"1\" and ENTER", SENT, "craft.quantity"},
        {shortage, "material_supply_started", nullptr},
        {"the detail: closed through its Escape receiver", back, "material_return.close.detail"},
        {"the hub: closed through its close control", back, "material_return.close.hub"},
    };
}

// The rows from the parent handed back with every material usable to its
// result acknowledged and the crafting UI proven gone.
std::vector<RoleTick> rows_resumed_to_cleanup(std::uint32_t recipe, const char* submit) {
    return {
        {"the field with every material usable: the parent handed back", "material_parent_replan_from_current_field", nullptr},
        {"planned afresh: the crafting menu key", SENT, "craft.open"},
        {"the hub: its tab", SENT, "craft.tab.QuickCrafting"},
        {"the tab: the recipe's category", SENT, category_role(recipe)},
        {submit, SENT, "craft.submit"},
        {"the recipe still open after the submit", std::string(arbeit_crafting::MSG_SUBMISSION_AWAITING), nullptr},
        {"the result: the confirm probed", SENT, "craft.result.confirm"},
        {"the probe seen: the confirm clicked", SENT, "craft.result.confirm"},
        {"the field with the cleanup proof", "effect_confirmed", nullptr},
    };
}

// `a` followed by `b`.
std::vector<RoleTick> rows_then(std::vector<RoleTick> a, const std::vector<RoleTick>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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
    quest_item_acquisition::AcquisitionHooks acquisition;
    ExecutorHooks executor_hooks;
    NodePlanner planner;
    std::unique_ptr<GraphExecutor> run;
    std::int64_t sequence = 1;
    json version;
    json inventory_version;  // the typed fake item read's source pins
    json goal_reservations = json::array();
    bool cleanup_shown = true;  // the observer proves the crafting UI gone once it is

    explicit CraftRun(std::uint32_t recipe = fq::SUPPLY_SWORD) {
        game.recipe = recipe;
        port.rows_clock = &clock;
        port.on_send = [this](const std::string&) { game.input(fq::proposal_rows(port.prepared.back())); };
        observer.pending = [this] { return pending_json(run->observation_pending()); };
        HoldHooks hold;
        hold.validate_material_request = [this](const json& node, const json& snapshot) {
            std::vector<json> accepted;
            for (const json& request : snapshot.value("material_hold_requests", json::array())) {
                if (material_supply::validate_material_request(TORVEK_BIN_DIR, node, snapshot, request, clock)) accepted.push_back(request);
            }
            return accepted;
        };
        // A quest-local material is supplied through its quest's own
        // acquisition objective, wired as the live hold planner is; only the
        // world interaction planner under it is scripted: the HUD
        // Interaction click when nothing of its own is pending, else a wait
        // for that click's effect.
        acquisition = quest_item_acquisition::live_hooks(TORVEK_BIN_DIR, clock);
        acquisition.plan_operation = [this](const json& node, const json&, const json& receipt) {
            if (receipt.is_object() && !text_is(receipt, "dispatch_state", "effect_confirmed")) {
                return PlannerResult::from_json({{"status", "waiting"}, {"reason", "world_interaction_effect_pending"}, {"missing", json::array()}});
            }
            const json click = {{"kind", "pointer_click"}, {"role", "world.hud.interaction"}, {"point", {960, 700}},
                                {"probe_context", {{"probe", "egg-prop"}}}, {"input_epoch", "epoch-1"}};
            return PlannerResult::from_json({{"status", "action"},
                    {"reason", "source_bound_input_proposed"},
                    {"proposal", {{"action", click}, {"source_refs", {"world-ui"}}}},
                    {"next_receipt", {{"node_id", node.at("id")}, {"session_id", "s-1"}, {"character_id", "c-77"}, {"phase", "world_object.interaction"},
                                      {"observed_at", utcnow(clock)}, {"dispatch_state", "prepared"}}},
                    {"effect_evidence", json::array()}});
        };
        hold.quest_item_acquisition = [this](const json& node, const json& snapshot, const json& receipt) {
            return PlannerResult::from_json(quest_item_acquisition::plan_quest_item_acquisition(node, snapshot, receipt, acquisition, clock));
        };
        hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
        install_queries(hooks, hold, clock);
        executor_hooks.material = material_execution::material_runs(TORVEK_BIN_DIR);
        arbeit_crafting::install_crafting(hooks, shipped_crafting(), clock);
        planner = [this](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, clock)); };
        const json schema = json::parse(fixtures::read_text(fs::path(TORVEK_BIN_DIR) / std::string(quest_program::SCHEMA_FILE)));
        const json sources = objective_inventory::inventory_sources(TORVEK_BIN_DIR);
        inventory_version = {{"metadata_sha256", sources.at("metadata_sha256")}, {"game_assembly_sha256", sources.at("game_assembly_sha256")}};
        version = {{"game_assembly_sha256", schema.at("game_assembly_sha256")}, {"metadata_sha256", schema.at("metadata_sha256")}};
        run = std::make_unique<GraphExecutor>(fq::material_run_graph(recipe), path, MODE_LIVE, false, clock, executor_hooks);
        run->start(true);
    }

    // The look at now: the run's world, the game's screen and the quest's
    // typed program and native objective count.
    json snapshot() {
        const std::string now = utcnow(clock);
        json s = fq::material_run_snapshot(clock, sequence++, game.wood, 0, game.flour);
        if (game.recipe == fq::SUPPLY_EGG_BREAD) s["objective_inventory"] = fq::supply_fake_items(game.eggs, now, inventory_version);
        s["input_owner"] = fq::supply_input_owner(now);
        json scene = game.scene();
        scene.update(fq::craft_plan_provenance(now));
        scene["confirmed"] = true;
        scene["input_owner"] = s.at("input_owner");
        s["crafting"] = std::move(scene);
        json program = testing::GoalWorld::craft(0, game.recipe);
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
        if (game.recipe == fq::SUPPLY_EGG_BREAD) {
            // Objective 1 of the same step: gain two 달걀 at the egg prop.
            const json gained = {{"count", game.eggs_gained}, {"goal", 2}, {"complete", game.eggs_gained >= 2}};
            json gain = testing::GoalWorld::gain(1, 7001);
            gain["source_version"] = version;
            gain["data"]["discriminant"]["value"] = fixtures::PROGRAM_GAIN_ITEM_CONSTANT;
            gain.update(fq::supply_occurrence());
            gain.update(fq::craft_plan_provenance(now));
            gain["typed_effect"].update(gained);
            s["objective_programs"].push_back(std::move(gain));
            json event = fq::supply_occurrence();
            event.update(fq::craft_plan_provenance(now));
            event.update({{"objective_index", 1}, {"semantics", quest_item_acquisition::NATIVE_EVENT_SEMANTICS}, {"confirmed", true},
                          {"source_version", version}});
            event.update(gained);
            s["objective_evidence"].push_back(std::move(event));
        }
        s["goal_reservations"] = goal_reservations;
        const json context = run->material_observation_context().to_json();
        if (context.is_object()) {
            for (const auto& [key, value] : context.items()) s[key] = value;
        }
        if (context.value("material_return_requested", false) || game.surface() == "hud") {
            const fq::ReturnSurfaceOwner owner{fq::SUPPLY_STARTED, game.recipe, 3};
            json ui = fq::return_surface(game.surface(), now, owner);
            if (game.surface() == "detail") fq::prove_return_escape(ui, now, owner);
            s["material_return_ui"] = std::move(ui);
            s["field_hud"] = {{"confirmed", game.surface() == "hud"}, {"source", "hud"}, {"observed_at", now}, {"session_id", "s-1"}, {"character_id", "c-77"}};
        }
        const json node = run->observation_node();
        if (node.at("params").contains("material_requirement")) {
            s["pending_input"] = pending_json(run->observation_pending());
            s["material_hold_requests"] = {material_supply::make_material_hold_request(TORVEK_BIN_DIR, node, s, clock)};
        }
        return s;
    }
    json tick() {
        clock.advance(std::chrono::seconds(1));
        json s = snapshot();
        if (game.stage == "closed" && cleanup_shown) {
            s["pending_input"] = pending_json(run->observation_pending());
            s["result_cleanup_evidence"] = {fq::craft_plan_cleanup(s, utcnow(clock), "craft-sword", game.recipe)};
        }
        observer.push(std::move(s));
        return run->tick(observer, port, planner);
    }
    // One tick against a row of a run table: the run's reason and the role
    // of the one input it sent, if any.
    void expect_tick(const RoleTick& t) {
        const std::size_t before = port.sent_ids.size();
        const json report = tick();
        EXPECT_EQ(report.at("reason"), t.reason) << t.what << "\n" << report.dump().substr(0, 2000);
        ASSERT_EQ(port.sent_ids.size(), before + (t.role ? 1 : 0)) << t.what;
        if (t.role) {
            EXPECT_EQ(fq::proposal_rows(port.prepared.back()).at(0).at("role"), t.role) << t.what;
        }
    }
    std::vector<std::string> roles() const {
        std::vector<std::string> out;
        for (const json& p : port.prepared) out.push_back(fq::proposal_rows(p).at(0).value("role", ""));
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
            EXPECT_EQ(fq::proposal_rows(c.port.prepared.back()).at(0).at("kind"), t.input) << t.what;
        }
    }
    EXPECT_EQ(c.roles(), (std::vector<std::string>{"craft.open", "craft.tab.QuickCrafting", "craft.category.30503", "craft.quantity", "craft.submit",
                                                   "craft.result.confirm", "craft.result.confirm"}));
    // The quantity tape: the field, "1", ENTER; the sword made once.
    const json tape = fq::proposal_rows(c.port.prepared[3]);
    ASSERT_EQ(tape.size(), 3u);
    EXPECT_EQ(tape[1].at("text"), "1");
    EXPECT_EQ(tape[2].at("key"), "ENTER");
    EXPECT_EQ(c.game.wood, 4);
    EXPECT_EQ(c.run->record().at("cursor"), 1);
    EXPECT_TRUE(c.run->record().at("pending").is_null());
}

TEST(CraftRun, ACraftNodeShortOfItsMaterialReturnsToTheFieldRunsItsChildThenResumesAndSubmits) {
    CraftRun c;
    c.game.wood = 4;  // one locked: 3 usable of 5
    std::string supply_id;
    const std::vector<RoleTick> ticks = rows_then(rows_then(rows_to_supply_and_back(fq::SUPPLY_SWORD, "the detail short of 목재: a supply"),
                                                            {{"the field: the child is due", "material_child_ready", nullptr},
                                                             {"the child proves its hold from the bag", "material_current_field_required_before_parent_replan", nullptr}}),
                                                  rows_resumed_to_cleanup(fq::SUPPLY_SWORD, "the detail shows 1 and the 목재: the submit"));
    for (const auto& t : ticks) {
        // The material arrives while the child runs; the child's hold is
        // proven from the bag read after its start.
        const json& supply = c.run->record().at("material_supply");
        if (supply.is_object() && supply.contains("child_graph")) c.game.wood = 14;
        ASSERT_NO_FATAL_FAILURE(c.expect_tick(t));
        const json& now = c.run->record().at("material_supply");
        if (supply_id.empty() && now.is_object()) supply_id = value_text(now.at("id"));
        if (t.reason == "material_parent_replan_from_current_field") {
            // Handed back without its old intent; its 목재 protected until the node completes.
            EXPECT_TRUE(c.run->record().at("pending").is_null());
            EXPECT_EQ(c.run->record().at("material_commitments").size(), 1u);
        }
    }
    EXPECT_EQ(c.run->record().at("cursor"), 1);
    EXPECT_TRUE(c.run->record().at("material_commitments").empty());
    EXPECT_EQ(c.game.wood, 9);

    // The child ran on its own journal beside the parent's and completed there.
    ASSERT_FALSE(supply_id.empty());
    const fs::path child = material_execution::child_journal(c.path, supply_id, 0, 0);
    ASSERT_TRUE(fs::exists(child)) << child;
    const json child_record = base::read_json_file_strict(child);
    EXPECT_EQ(child_record.at("cursor"), 1);
    EXPECT_EQ(child_record.at("material_ancestry").at(0).at("parent_node_id"), "craft-sword");
    ASSERT_EQ(child_record.at("nodes").size(), 1u);
    const json& held = child_record.at("nodes").begin().value();
    EXPECT_EQ(held.at("effect_evidence").at(0).at("matched_item").at("name"), "목재");
}

// The shipped egg bread short of both its materials: 밀가루 from the bag and
// the quest's own fake item 달걀. One supply, one child per material, each
// on its own journal; the bag child completes on the bag read, the fake
// item child through the quest's own gain objective: one press of the HUD
// Interaction button per proven counter rise, complete on a usable stock of
// two. Then the parent is handed back, planned afresh and submits.
TEST(CraftRun, ACraftNodeShortOfTwoMaterialsRunsOneChildPerMaterialEachOnItsOwnJournal) {
    CraftRun c(fq::SUPPLY_EGG_BREAD);
    c.game.flour = 1;
    const std::vector<RoleTick> children_rows = {
        {"the field: the first child is due", "material_child_ready", nullptr},
        {"the 밀가루 child holds it from the bag: the second child is due", "material_child_ready", nullptr},
        {"the 달걀 child: the acquisition presses the HUD Interaction button", SENT, "world.hud.interaction"},
        {"the gain counter rose after the click, 1 of 2 달걀: nothing pressed", "quest_item_native_event_observed_material_still_short", nullptr},
        {"still short: the button pressed once more", SENT, "world.hud.interaction"},
        {"the second rise, 2 usable 달걀: the child complete", "material_current_field_required_before_parent_replan", nullptr},
    };
    const std::vector<RoleTick> ticks = rows_then(rows_then(rows_to_supply_and_back(fq::SUPPLY_EGG_BREAD, "the detail short of 밀가루 and 달걀: a supply"), children_rows),
                                                  rows_resumed_to_cleanup(fq::SUPPLY_EGG_BREAD, "the detail shows 1 with both materials: the submit"));
    std::string supply_id;
    std::vector<std::string> children;  // the material of each child run, in order
    for (const auto& t : ticks) {
        const json& supply = c.run->record().at("material_supply");
        if (supply.is_object() && supply.contains("child_graph")) {
            const std::string name = supply.at("child_graph").at("nodes").at(0).at("params").at("item").at("name");
            if (children.empty() || children.back() != name) children.push_back(name);
            // The flour arrives while its child runs.
            if (name == "밀가루") c.game.flour = 9;
        }
        ASSERT_NO_FATAL_FAILURE(c.expect_tick(t));
        const json& now = c.run->record().at("material_supply");
        if (supply_id.empty() && now.is_object()) supply_id = value_text(now.at("id"));
        if (t.reason == "material_parent_replan_from_current_field") {
            // Handed back without its old intent; the one supply of both
            // materials kept as a commitment until the node completes.
            EXPECT_TRUE(c.run->record().at("pending").is_null());
            EXPECT_EQ(c.run->record().at("material_commitments").size(), 1u);
        }
    }
    EXPECT_EQ(children, (std::vector<std::string>{"밀가루", "달걀"}));
    // One press per proven rise; the recipe made once from both materials.
    const std::vector<std::string> roles = c.roles();
    EXPECT_EQ(std::count(roles.begin(), roles.end(), "world.hud.interaction"), 2);
    EXPECT_EQ(c.game.eggs_gained, 2);
    EXPECT_EQ(c.game.eggs, 0);
    EXPECT_EQ(c.game.flour, 7);
    EXPECT_EQ(c.run->record().at("cursor"), 1);
    EXPECT_TRUE(c.run->record().at("material_commitments").empty());
    ASSERT_FALSE(supply_id.empty());

    // The bag child completed on its own journal.
    const fs::path flour = material_execution::child_journal(c.path, supply_id, 0, 0);
    ASSERT_TRUE(fs::exists(flour)) << flour;
    const json flour_record = base::read_json_file_strict(flour);
    EXPECT_EQ(flour_record.at("cursor"), 1);
    EXPECT_EQ(flour_record.at("nodes").begin().value().at("effect_evidence").at(0).at("matched_item").at("name"), "밀가루");

    // The fake item child ran on another journal and completed there.
    const fs::path egg = material_execution::child_journal(c.path, supply_id, 0, 1);
    ASSERT_TRUE(fs::exists(egg)) << egg;
    EXPECT_NE(egg, flour);
    const json egg_record = base::read_json_file_strict(egg);
    EXPECT_EQ(egg_record.at("cursor"), 1);
    EXPECT_EQ(egg_record.at("material_ancestry").at(0).at("parent_node_id"), "craft-sword");
    ASSERT_EQ(egg_record.at("nodes").size(), 1u);
    // Settled on the usable stock of two, with the counter rise that proved the last press.
    const json& gained = egg_record.at("nodes").begin().value();
    EXPECT_EQ(gained.at("status"), "complete");
    const json& proofs = gained.at("effect_evidence");
    ASSERT_EQ(proofs.size(), 2u) << proofs.dump();
    EXPECT_EQ(proofs[0].at("item_name"), "달걀");
    EXPECT_EQ(proofs[0].at("current_inventory_evidence").at("available_quantity"), 2);
    EXPECT_EQ(proofs[1].at("semantics"), quest_item_acquisition::NATIVE_EVENT_SEMANTICS);
    EXPECT_EQ(proofs[1].at("objective_index"), 1);
    EXPECT_EQ(proofs[1].at("count"), 2);
}

}  // namespace
}  // namespace torvek2::craft_run_test
