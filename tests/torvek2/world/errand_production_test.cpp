// The production side of the village errands on the quest world, each run
// by the job driver from a queued item on a world where the quest already
// stands at the step of that family: what the game counts of the objective
// settles its node, or the run ends needing attention at that node for the
// reason the quest engine gives for a family it does not run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/driven_quest_world.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr std::int64_t ERRANDS_QUEST = 7658101;
// 2026-05-01T00:00:00Z, the world's first moment, less an hour.
constexpr std::int64_t ERRANDS_ACCEPTED_AT = 1'777'590'000;

// A world offering the errands, accepted an hour before and standing at
// catalog step `step` (1-based) with nothing of it done yet.
struct ErrandWorld : fixtures::DrivenQuestWorld {
    explicit ErrandWorld(int step) : DrivenQuestWorld(TORVEK_JOB_DRIVER, {.quest_id = ERRANDS_QUEST}) { accept_at_step(step, ERRANDS_ACCEPTED_AT); }
    json journal() const { return DrivenQuestWorld::journal(ERRANDS_QUEST); }
    json node(const std::string& id) const { return journal()["nodes"][id]; }
};

std::int64_t bag_count(const json& state, const std::string& name) {
    std::int64_t n = 0;
    for (const json& row : state["bag"]) {
        if (row["name"] == name) n += row["count"].get<std::int64_t>();
    }
    return n;
}

// The wheat of the gathering objective: the run selects the wheat field in
// the life window and sets off by the detail card's link; the game counts
// each wheat gathered towards the objective, and its node completes once
// the count reaches three, the owned gathering stopped. The step's first
// objective settled by the game's own count, the run goes on to the next
// (stopped as it opens the crafting popups).
TEST(ErrandProduction, TheWheatIsGatheredUntilTheGameCountsTheObjectiveDone) {
    ErrandWorld w(2);
    const fixtures::DriverRun run = w.drive({"--stall-limit", "30", "--stop-when", "crafting"});
    ASSERT_TRUE(w.journal().is_object()) << run.status << " " << run.answer.dump().substr(0, 1500);
    json state = w.world->state();
    const json quest = state["quests"][0];
    EXPECT_EQ(quest.value("counts", json::array()), json::array({3, 0, 0})) << run.answer.dump().substr(0, 1500);
    EXPECT_GE(bag_count(state, "밀"), 3) << state["bag"].dump();
    EXPECT_EQ(w.node("q7658101/step2/objective0")["status"], "complete") << run.answer.dump().substr(0, 1500);
    // The earlier step is closed by the game's step index, not by objectives of its own.
    EXPECT_EQ(w.node("q7658101/step1/effect")["status"], "complete");
    EXPECT_EQ(w.node("q7658101/step1/objective0")["status"], "not_executed_branch_closed");
    EXPECT_EQ(run.answer["item"]["progress"]["node"]["id"], "q7658101/step2/objective1") << run.answer.dump().substr(0, 1500);
    EXPECT_EQ(state["activity"].value("kind", "idle"), "idle") << state["activity"].dump();
    EXPECT_EQ(run.answer["unledgered"], json::array());
    const std::vector<std::string> presses = w.presses();
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "gather.travel.wheat-field"), 1) << json(presses).dump();
}

// The flour of the crafting objective, on a world whose wheat is gathered
// and counted: the run opens the crafting popups by their key, takes the
// hub's skill crafting tab and its cooking slot, the facility's flour row,
// crafts one batch on the recipe's detail and confirms the result screen;
// the game takes three wheat, gives the flour and credits the objective,
// and the node completes on that credit once the popups are closed.
TEST(ErrandProduction, TheFlourIsCraftedUntilTheGameCountsTheObjectiveDone) {
    ErrandWorld w(2);
    w.world->change([](json& s) {
        s["quests"][0]["counts"] = {3, 0, 0};
        s["bag"].push_back({{"name", "밀"}, {"category", "재료"}, {"count", 3}, {"id", 8'000'000'001}});
    });
    // Stopped once the step's processing opens the hub's processing tab.
    const fixtures::DriverRun run = w.drive({"--stall-limit", "30", "--stop-when", "processing"});
    ASSERT_TRUE(w.journal().is_object()) << run.status << " " << run.answer.dump().substr(0, 1500);
    const json state = w.world->state();
    EXPECT_EQ(state["quests"][0].value("counts", json::array()), json::array({3, 1, 0})) << run.answer.dump().substr(0, 3000);
    EXPECT_EQ(bag_count(state, "밀"), 0) << state["bag"].dump();
    EXPECT_EQ(bag_count(state, "밀가루"), 1) << state["bag"].dump();
    EXPECT_EQ(w.node("q7658101/step2/objective1")["status"], "complete") << run.answer.dump().substr(0, 3000);
    EXPECT_EQ(run.answer["unledgered"], json::array());
    // The popups were closed: the processing that follows opened the hub
    // again by its key, from the field.
    int keys = 0;
    for (const json& row : w.world->input_log()) keys += row["control"] == "key.K";
    EXPECT_EQ(keys, 2);
    // Each press of the crafting flow once, in order, and none on nothing.
    const std::vector<std::string> presses = w.presses();
    const std::vector<std::string> flow = {"craft.hub.tab.SkillCrafting", "craft.hub.category.1", "craft.facility.recipe.30505", "craft.detail.submit",
                                           "craft.result.confirm"};
    ASSERT_GE(presses.size(), flow.size()) << json(presses).dump();
    EXPECT_EQ(std::vector<std::string>(presses.begin(), presses.begin() + static_cast<std::ptrdiff_t>(flow.size())), flow) << json(presses).dump();
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "craft.detail.submit"), 1) << json(presses).dump();
    EXPECT_EQ(presses.back(), "craft.hub.tab.Altering") << json(presses).dump();
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "none"), 0) << json(presses).dump();
}

// The bread of the processing objective, on a world whose wheat is gathered
// and flour crafted: the run opens the crafting popups by their key, takes
// the hub's processing tab and the food facility's slot, the bread's row in
// the facility's list, registers one work on its detail and, once the work
// has run its time on the world's clock, collects it; the game takes two
// wheat, gives the bread and credits the objective, the step's last, so
// the step ends with it. Once the facility is closed the node settles on
// its own collection (the owned work gone, one bread more in the bag) as a
// node whose step the game ended: closed, its owned cleanup complete.
TEST(ErrandProduction, TheBreadIsProcessedAndCollectedUntilTheGameCountsTheObjectiveDone) {
    ErrandWorld w(2);
    w.world->change([](json& s) {
        s["quests"][0]["counts"] = {3, 1, 0};
        s["bag"].push_back({{"name", "밀"}, {"category", "재료"}, {"count", 2}, {"id", 8'000'000'001}});
    });
    // Stopped once the next step's dungeon walk starts; the work runs 45 s,
    // a wait past the stall limit of the other runs.
    const fixtures::DriverRun run = w.drive({"--stall-limit", "120", "--stop-when", "walk-after:1:2"});
    ASSERT_TRUE(w.journal().is_object()) << run.status << " " << run.answer.dump().substr(0, 1500);
    const json state = w.world->state();
    const json node = w.node("q7658101/step2/objective2");
    EXPECT_EQ(node["status"], "not_executed_branch_closed") << node.dump().substr(0, 3000);
    EXPECT_EQ(node["owned_cleanup_complete"], true);
    EXPECT_EQ(node["completion_basis"], "native step terminated after owned processing cleanup");
    ASSERT_TRUE(node["effect_evidence"].is_array()) << node.dump().substr(0, 3000);
    const json& collected = node["effect_evidence"][0];
    EXPECT_EQ(collected["confirmed"], true);
    EXPECT_EQ(collected["observed_output_delta"], 1) << collected.dump().substr(0, 3000);
    EXPECT_EQ(w.node("q7658101/step2/effect")["status"], "complete");
    EXPECT_EQ(state["quests"][0].value("step_index", 0), 2) << run.answer.dump().substr(0, 3000);
    EXPECT_EQ(bag_count(state, "밀"), 0) << state["bag"].dump();
    EXPECT_EQ(bag_count(state, "중급 요리 1"), 1) << state["bag"].dump();
    EXPECT_EQ(state.value("works", json::array()), json::array());
    EXPECT_EQ(run.answer["unledgered"], json::array());
    // Each press of the processing flow once, in order, and none on nothing.
    const std::vector<std::string> presses = w.presses();
    const std::vector<std::string> flow = {"craft.hub.tab.Altering", "craft.hub.facility.food", "alter.facility.recipe.food-01", "alter.detail.register",
                                           "alter.facility.collect", "alter.facility.close"};
    ASSERT_GE(presses.size(), flow.size()) << json(presses).dump();
    EXPECT_EQ(std::vector<std::string>(presses.begin(), presses.begin() + static_cast<std::ptrdiff_t>(flow.size())), flow) << json(presses).dump();
    for (const std::string& press : flow) EXPECT_EQ(std::count(presses.begin(), presses.end(), press), 1) << press << json(presses).dump();
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "none"), 0) << json(presses).dump();
}

// The bread with no wheat left in the bag (the crafting took what the
// gathering gave): the bread's detail shows its register disabled, so the
// run starts a material supply: it closes the detail and the facility back
// to the field, runs a child of its own journal that gathers the two wheat
// on the wheat field, the supplied wheat protected for the bread while the
// child runs, and resumes the bread from the field once the child's goal is
// proven: registered, worked and collected as above, the protection released
// with the node.
TEST(ErrandProduction, TheBreadShortOfWheatIsSuppliedByAChildRunOfItsOwnJournal) {
    ErrandWorld w(2);
    w.world->change([](json& s) { s["quests"][0]["counts"] = {3, 1, 0}; });
    const fixtures::DriverRun run = w.drive({"--stall-limit", "120", "--stop-when", "walk-after:1:2"});
    ASSERT_TRUE(w.journal().is_object()) << run.status << " " << run.answer.dump().substr(0, 1500);
    const json state = w.world->state();
    const json journal = w.journal();
    const json node = w.node("q7658101/step2/objective2");
    EXPECT_EQ(node["status"], "not_executed_branch_closed") << run.answer.dump().substr(0, 3000);
    EXPECT_EQ(node["owned_cleanup_complete"], true);
    EXPECT_EQ(state["quests"][0].value("step_index", 0), 2) << run.answer.dump().substr(0, 3000);
    EXPECT_EQ(bag_count(state, "중급 요리 1"), 1) << state["bag"].dump();
    EXPECT_EQ(run.answer["unledgered"], json::array());
    std::vector<std::string> kinds;
    for (const json& e : journal["events"]) {
        const std::string kind = e.value("kind", "");
        if (kind.rfind("material_", 0) == 0) kinds.push_back(kind);
    }
    for (const char* kind : {"material_goal_created", "material_parent_resumed", "material_protection_released"}) {
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), 1) << kind << " " << json(kinds).dump();
    }
    EXPECT_TRUE(journal.value("material_supply", json()).is_null());
    EXPECT_EQ(journal.value("material_commitments", json::array()), json::array());
    // The child's journal beside the parent's, its one hold node proven.
    int children = 0;
    for (const auto& entry : std::filesystem::directory_iterator(w.storage())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".material.") == std::string::npos || entry.path().extension() != ".json") continue;
        ++children;
        const json child = json::parse(fixtures::read_text(entry.path()));
        ASSERT_EQ(child["nodes"].size(), 1u) << child.dump().substr(0, 1500);
        EXPECT_EQ(child["nodes"].begin().value()["status"], "complete") << child.dump().substr(0, 1500);
    }
    EXPECT_EQ(children, 1);
    // The detail closed once by its dimmer, the gathering's start once, the
    // bread registered and collected once, nothing on nothing.
    const std::vector<std::string> presses = w.presses();
    for (const char* press : {"alter.detail.dimmer", "gather.travel.wheat-field", "alter.detail.register", "alter.facility.collect"}) {
        EXPECT_EQ(std::count(presses.begin(), presses.end(), press), 1) << press << json(presses).dump();
    }
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "none"), 0) << json(presses).dump();
}

// The dungeon of the third step: the quest engine hands the objective to
// the game's own auto-play of the quest instance (the quest's marker on the
// map and its move button); the auto-play goes in and clears it, and the
// node completes on the game's credit of the clear. The run then goes on
// through the rest of the step (the story, the bucket, the report) to the
// reward.
TEST(ErrandProduction, TheDungeonIsClearedByTheGamesOwnQuestAutoplay) {
    ErrandWorld w(3);
    const fixtures::DriverRun run = w.drive({"--stall-limit", "30"});
    ASSERT_TRUE(w.journal().is_object()) << run.status << " " << run.answer.dump().substr(0, 1500);
    const json state = w.world->state();
    // The dungeon counted, and the rest of the step after it.
    EXPECT_EQ(state["quests"][0].value("counts", json::array()), json::array({1, 1, 1, 1})) << run.answer.dump().substr(0, 1500);
    EXPECT_EQ(state["quests"][0]["state"], "completed");
    EXPECT_EQ(run.answer["outcome"], "complete") << run.answer.dump().substr(0, 1500);
    EXPECT_EQ(w.node("q7658101/step3/objective0")["status"], "complete") << run.answer.dump().substr(0, 1500);
    EXPECT_EQ(w.node("q7658101/step2/effect")["status"], "complete");
    EXPECT_EQ(run.answer["unledgered"], json::array());
    // The node sent the map's open, the quest's marker and its move once
    // each, nothing while the game fought through; the presses after them
    // are the next objective's.
    const json journal = w.journal();
    int inputs = 0;
    for (const json& e : journal["events"]) inputs += e.value("node_id", "") == "q7658101/step3/objective0" && e.value("reason", "") == "source_planner_input";
    EXPECT_EQ(inputs, 3);
    const std::vector<std::string> presses = w.presses();
    ASSERT_GE(presses.size(), 3u) << json(presses).dump();
    EXPECT_EQ(std::vector<std::string>(presses.begin(), presses.begin() + 3),
              (std::vector<std::string>{"hud.minimap", "map.marker.quest:501:1", "map.move"}));
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "none"), 0) << json(presses).dump();
}

}  // namespace
}  // namespace torvek2
