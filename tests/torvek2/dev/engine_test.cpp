#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "dev_world.hpp"
#include "fixtures/error_text.hpp"
#include "torvek2/dev/engine.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using devtest::scenario;
using devtest::step;
using devtest::World;
using nlohmann::json;

std::vector<std::string> kinds(const json& checkpoint) {
    std::vector<std::string> out;
    for (const json& event : checkpoint["events"]) out.push_back(event["kind"].get<std::string>());
    return out;
}

const json CLEAN_BAG = {{"bag.blocked", false}, {"item.Egg.count", 0}};
const json FULL_BAG = {{"bag.blocked", true}, {"item.Egg.count", 0}};
const json CLEANUP = {{"bag_cleanup", true}};

TEST(CompileGoal, BindsOnlyTheReviewedDefinition) {
    const auto edited = [](const std::function<void(json&)>& edit) {
        json quest = devtest::egg_quest();
        edit(quest);
        return quest;
    };
    json& (*objectives)(json&) = [](json& q) -> json& { return q["steps"][0]["objectives"]; };
    const struct {
        const char* name;
        json quest;
        std::string message;
    } cases[] = {
        {"another id", edited([](json& q) { q["id"] = 1; }), "Definition not in the imported catalog"},
        {"another name", edited([](json& q) { q["name"] = "AB_Duncan"; }), "No authored action binding for this definition"},
        {"another item", edited([&](json& q) { objectives(q)[0]["targets"][0]["arguments"] = {"Milk"}; }),
         "Target changed; update reviewed binding"},
        {"item without arguments", edited([&](json& q) { objectives(q)[0]["targets"][0].erase("arguments"); }),
         "Target changed; update reviewed binding"},
        {"another NPC", edited([&](json& q) { objectives(q)[1]["targets"][0]["arguments"] = {"Duncan"}; }),
         "Definition changed; review impact"},
        {"a Boolean goal", edited([&](json& q) { objectives(q)[0]["goal"] = true; }), "Definition changed; review impact"},
        {"goal 0", edited([&](json& q) { objectives(q)[0]["goal"] = 0; }), "Definition changed; review impact"},
        {"a float goal", edited([&](json& q) { objectives(q)[0]["goal"] = 5.5; }), "Definition changed; review impact"},
        {"no delivery", edited([&](json& q) { objectives(q).erase(1); }), std::string(MSG_GOAL_SHAPE)},
        {"no NPC target", edited([&](json& q) { objectives(q)[1]["targets"][0]["kind"] = "place"; }),
         std::string(MSG_GOAL_SHAPE)},
        {"no steps", edited([](json& q) { q["steps"] = json::array(); }), std::string(MSG_GOAL_SHAPE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.quests["quests"] = json::array({c.quest});
        const Catalog catalog = world.catalog();
        EXPECT_EQ(fixtures::error_text<UnsupportedGoal>([&] { compile_goal(catalog, 7658096); }), c.message);
    }

    World world;
    EXPECT_EQ(compile_goal(world.catalog(), "7658096"),
              json({{"id", "quest.egg.caitin"},
                    {"title", "Egg errand"},
                    {"source", "quest-catalog"},
                    {"parameters", {{"quest_id", 7658096}, {"quantity", 5}, {"item", "Egg"}, {"npc", "Caitin"}}},
                    {"static_destination_candidates", {{{"world_data_key", "village"}}}},
                    {"steps", {"gather.obtain", "quest.deliver"}}}));
}

// One authored scenario per row, run to its boundary.
TEST(SyntheticExecutor, RunsAuthoredScenariosToTheirBoundary) {
    const struct {
        const char* name;
        json seed;
        json events;
        json policy;
        std::vector<std::string> steps;  // empty: the world's goal
        std::string status;
        std::string reason;
        std::function<void(const json&)> check;
    } cases[] = {
        {"no matching event: the intent stays open", CLEAN_BAG, {step("quest.deliver", "complete", json::object())},
         CLEANUP, {}, "waiting", "await_effect_evidence",
         [](const json& run) {
             EXPECT_EQ(run["inflight"]["action"], "gather.obtain");
             EXPECT_EQ(run["adapter_cursor"], 0);
             EXPECT_EQ(run["events"][2]["kind"], "adapter_result");
             EXPECT_EQ(run["events"][2]["reason"], "fixture_has_no_matching_event");
         }},
        {"complete without touching the effect key", {{"bag.blocked", false}, {"item.Egg.count", 5}, {"quest.delivered", true}},
         {step("quest.deliver", "complete", {{"note", "done"}})}, CLEANUP, {}, "waiting", "await_effect_evidence",
         [](const json& run) {
             EXPECT_EQ(run["inflight"]["action"], "quest.deliver");
             EXPECT_EQ(run["receipts"].size(), 0u);
         }},
        {"an int fact with a Boolean value in an outcome", CLEAN_BAG,
         {step("gather.obtain", "complete", {{"item.Egg.count", true}})}, CLEANUP, {}, "waiting",
         "adapter_error:Invalid state type: item.Egg.count",
         [](const json& run) { EXPECT_EQ(run["inflight"]["action"], "gather.obtain"); }},
        {"a full bag before gathering, cleanup allowed", FULL_BAG,
         {step("bag.cleanup", "complete", {{"bag.blocked", false}}), step("gather.obtain", "complete", {{"item.Egg.count", 5}}),
          step("quest.deliver", "complete", {{"quest.delivered", true}})},
         CLEANUP, {}, "simulated_complete", "synthetic_fixture_only",
         [](const json& run) {
             EXPECT_EQ(kinds(run), (std::vector<std::string>{"created", "recovery_selected", "intent", "adapter_result",
                                                             "recovered", "intent", "adapter_result", "effect_confirmed",
                                                             "intent", "adapter_result", "effect_confirmed"}));
             // The cleanup ran with the goal's cursor kept on gathering, which then ran.
             EXPECT_EQ(run["events"][4]["parent_action"], "gather.obtain");
             EXPECT_EQ(run["events"][4]["cursor"], 0);
             EXPECT_EQ(run["events"][4]["recovery"], "bag.cleanup");
             EXPECT_EQ(run["events"][5]["reason"], "gather.obtain");
             EXPECT_EQ(run["receipts"][1]["details"]["recorded_tape"].size(), 3u);
             EXPECT_EQ(run["receipts"][1]["effect_observations"].size(), 1u);
             EXPECT_EQ(run["game_input_count"], 0);
             EXPECT_EQ(run["real_game_completed"], false);
         }},
        {"a full bag before gathering, no cleanup policy", FULL_BAG,
         {step("bag.cleanup", "complete", {{"bag.blocked", false}})}, json::object(), {}, "stopped",
         "policy_bag_cleanup_not_allowed",
         [](const json& run) {
             EXPECT_EQ(kinds(run), (std::vector<std::string>{"created", "stopped"}));
             EXPECT_EQ(run["adapter_cursor"], 0);
         }},
        {"cleanup that also shows the eggs skips gathering", FULL_BAG,
         {step("bag.cleanup", "complete", {{"bag.blocked", false}, {"item.Egg.count", 5}}),
          step("quest.deliver", "complete", {{"quest.delivered", true}})},
         CLEANUP, {}, "simulated_complete", "synthetic_fixture_only",
         [](const json& run) {
             EXPECT_EQ(kinds(run)[5], "objective_already_satisfied");
             EXPECT_EQ(run["events"][5]["reason"], "no extra gathering request");
         }},
        {"the bag fills while gathering", CLEAN_BAG,
         {step("gather.obtain", "blocked", {{"bag.blocked", true}, {"item.Egg.count", 2}}, "bag_full"),
          step("bag.cleanup", "complete", {{"bag.blocked", false}}), step("gather.obtain", "complete", {{"item.Egg.count", 5}}),
          step("quest.deliver", "complete", {{"quest.delivered", true}})},
         CLEANUP, {}, "simulated_complete", "synthetic_fixture_only",
         [](const json& run) {
             EXPECT_EQ(run["receipts"][0]["status"], "synthetic_partial");
             EXPECT_EQ(run["receipts"][0]["count"], 2);
             EXPECT_EQ(run["events"][2]["reason"], "bag_full");
             EXPECT_EQ(run["events"][3]["kind"], "recovery_selected");
             EXPECT_EQ(run["receipts"].size(), 4u);
         }},
        {"the last step is already satisfied", {{"bag.blocked", true}, {"item.Egg.count", 7}}, json::array(), json::object(),
         {"gather.obtain"}, "simulated_complete", "synthetic_fixture_only",
         [](const json& run) { EXPECT_EQ(kinds(run), (std::vector<std::string>{"created", "objective_already_satisfied"})); }},
        {"a precondition not yet observed", {{"item.Egg.count", 0}}, {step("$observe", "observed", {{"bag.blocked", false}})},
         CLEANUP, {}, "waiting", "precondition_unobserved_or_unsatisfied:bag.blocked",
         [](const json& run) {
             // The observation made while waiting is in; nothing was performed.
             EXPECT_EQ(run["adapter_cursor"], 1);
             EXPECT_TRUE(run["inflight"].is_null());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        if (!c.steps.empty()) world.contracts["goal"]["steps"] = c.steps;
        Executor executor(world.catalog(), scenario("s", c.seed, c.events, c.policy));
        const json run = executor.run_until_boundary();
        EXPECT_EQ(run["status"], c.status);
        EXPECT_EQ(run["reason"], c.reason);
        c.check(run);
    }
}

TEST(SyntheticExecutor, FactsOfOneInstantThatDisagreeHoldNothing) {
    // The seed and a contradicting seed-time fact cannot both be current.
    World world;
    Executor executor(world.catalog(), scenario("s", CLEAN_BAG, json::array(), CLEANUP));
    const State& state = executor.state();
    const Observation seed = state.history().front();
    json twin = seed.to_json();
    twin["id"] = "twin";
    twin["value"] = true;
    State copy(world.contracts["states"], seed.session(), state.export_history());
    copy.add(Observation(twin));
    EXPECT_FALSE(copy.value(seed.key()));
    EXPECT_FALSE(copy.holds({{"key", seed.key()}, {"value", seed.value()}}, json::object()));
}

TEST(SyntheticExecutor, AnOpenIntentIsSettledByObservationAcrossARestore) {
    World world;
    world.scenarios["late"] = scenario("late", CLEAN_BAG,
                                       {step("gather.obtain", "complete", {{"bag.blocked", false}}),
                                        step("$observe", "observed", {{"item.Egg.count", true}}),
                                        step("$observe", "observed", {{"item.Egg.count", 5}}),
                                        step("quest.deliver", "complete", {{"quest.delivered", true}})},
                                       CLEANUP);
    const Catalog catalog = world.catalog();
    const fs::path journal = world.dir / "runs/last-run.json";
    {
        Executor executor(catalog, world.scenarios["late"], journal);
        EXPECT_EQ(executor.run_until_boundary()["reason"], "await_effect_evidence");
        // A refused fact while observing fails the tick; the journal keeps the step before it.
        const std::string before = fixtures::read_text(journal);
        EXPECT_EQ(fixtures::error_text([&] { executor.tick(); }), "Invalid state type: item.Egg.count");
        EXPECT_EQ(fixtures::read_text(journal), before);
    }
    EXPECT_FALSE(fs::exists(world.dir / "runs/last-run.pending"));

    // Editing the fixture under a saved run changes its fingerprint: refused.
    json edited = world.scenarios["late"];
    edited["events"].erase(1);
    fixtures::write_text(world.root() / "data/fixtures/late.json", edited.dump());
    EXPECT_EQ(fixtures::error_text([&] { Executor::load(catalog, journal); }),
              "Checkpoint dependencies changed; inspect update impact before resuming");

    // On the unchanged fixture, with the refused fact skipped by hand, the
    // open intent is settled by the next observation, not performed again.
    world.write();
    json saved = base::read_json_file_strict(journal);
    saved["adapter_cursor"] = 2;
    fixtures::write_text(journal, saved.dump());
    Executor resumed = Executor::load(catalog, journal);
    const json run = resumed.run_until_boundary();
    EXPECT_EQ(run["status"], "simulated_complete");
    EXPECT_EQ(run["receipts"][0]["details"], json({{"reconciled", true}, {"game_input_count", 0}}));
    EXPECT_EQ(run["session"], saved["session"]);
    int gathering_intents = 0;
    for (const json& event : run["events"]) gathering_intents += event["kind"] == "intent" && event["reason"] == "gather.obtain";
    EXPECT_EQ(gathering_intents, 1);  // never performed twice
    EXPECT_EQ(base::read_json_file_strict(journal), run);
}

TEST(SyntheticExecutor, RestoreRefusals) {
    World world;
    world.scenarios["egg"] = scenario("egg", CLEAN_BAG, json::array(), CLEANUP);
    fixtures::TempDir out;
    const fs::path journal = out / "last-run.json";
    const auto fresh = [&] {
        Executor(world.catalog(), world.scenarios["egg"], journal);
        return base::read_json_file_strict(journal);
    };
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    } cases[] = {
        {"restores as written", [](json&) {}, fixtures::NOTHING_THROWN},
        {"contracts changed", [&](json&) { world.contracts["goal"]["steps"].push_back("bag.cleanup"); world.write(); },
         "Checkpoint dependencies changed; inspect update impact before resuming"},
        {"fixture deleted", [&](json&) { fs::remove(world.root() / "data/fixtures/egg.json"); }, "Unknown checkpoint fixture"},
        {"a crafted id climbing out", [&](json& c) {
             fixtures::write_text(world.root() / "data/x.json", world.scenarios["egg"].dump());
             c["fixture_id"] = "../x";
         }, "Unknown checkpoint fixture"},
        {"an id that is no text", [](json& c) { c["fixture_id"] = 7; }, "Unknown checkpoint fixture"},
        {"another schema", [](json& c) { c["schema"] = 2; }, "Unsupported checkpoint"},
        {"another mode", [](json& c) { c["mode"] = "live"; }, "Unsupported checkpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json checkpoint = fresh();
        c.edit(checkpoint);
        fixtures::write_text(journal, checkpoint.dump());
        EXPECT_EQ(fixtures::error_text([&] { Executor::load(Catalog(world.root()), journal); }), c.message);
        if (c.message != fixtures::NOTHING_THROWN) {
            EXPECT_EQ(base::read_json_file_strict(journal), checkpoint);
        }
        world.contracts = World().contracts;
    }
}

TEST(SyntheticExecutor, OnlySyntheticFixturesRun) {
    World world;
    for (const auto& [field, value] : {std::pair{"mode", json("live")}, std::pair{"schema", json(2)},
                                       std::pair{"schema", json(true)}}) {
        json fixture = scenario("s", CLEAN_BAG, json::array());
        fixture[field] = value;
        EXPECT_EQ(fixtures::error_text([&] { Executor(world.catalog(), fixture); }),
                  "Only explicitly synthetic fixtures may execute");
    }
}

}  // namespace
}  // namespace torvek2
