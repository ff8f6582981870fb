// The village errands quest queued as an `arbeit` item of the operating
// queue and run by the job driver (a process of its own) on the quest world:
// the quest of three steps whose objectives are each of another family.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/driven_quest_world.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr std::int64_t ERRANDS = 7658101;

fixtures::QuestWorldOptions errands_world() {
    fixtures::QuestWorldOptions o;
    o.quest_id = ERRANDS;
    return o;
}

struct ErrandsWorld : fixtures::DrivenQuestWorld {
    ErrandsWorld() : DrivenQuestWorld(TORVEK_JOB_DRIVER, errands_world()) {}
    json journal() const { return DrivenQuestWorld::journal(ERRANDS); }
    // The errands accepted and standing at their last step, its first
    // `credited` objectives credited by the game (the character holds the
    // bucket the well gave until the step's third objective spends it).
    void at_last_step(std::size_t credited) const {
        world->change([&](json& s) {
            json& quest = s["quests"][0];
            quest["state"] = "accepted";
            quest["accept_time"] = created_us / 1'000'000;
            quest["step_index"] = 2;
            quest["counts"] = json::array();
            for (std::size_t i = 0; i < 4; ++i) quest["counts"].push_back(i < credited ? 1 : 0);
        });
    }
};

// A node that the game's own credit of its objective completed: one proof,
// of that objective and complete, and the node claims the objective's
// success.
void expect_credited(const json& nodes, const std::string& id, int objective) {
    ASSERT_TRUE(nodes.contains(id)) << id << " " << nodes.dump().substr(0, 1500);
    const json& node = nodes.at(id);
    ASSERT_EQ(node["status"], "complete") << id << " " << nodes.dump().substr(0, 1500);
    ASSERT_EQ(node["effect_evidence"].size(), 1u) << node.dump().substr(0, 600);
    EXPECT_EQ(node["effect_evidence"][0]["complete"], true) << node["effect_evidence"].dump().substr(0, 600);
    EXPECT_EQ(node["effect_evidence"][0]["objective_index"], objective);
    EXPECT_FALSE(node.value("not_objective_success", false));
}

// The errands are accepted through their map card as the egg errand is
// (Duncan's card among the job cards, its auto-play walking to him), and
// the first objective, a talk to Duncan, is handed to the game's own quest
// auto-play of the instance from the map's quest marker: the walk it starts
// is what the run waits on, the move not pressed again.
TEST(VillageErrands, TheQueuedErrandsAreAcceptedByTheirCardAndTheTalkHandedToTheGamesAutoplay) {
    ErrandsWorld w;
    const fixtures::DriverRun run = w.drive({"--stop-when", "objective-walk"});
    ASSERT_EQ(run.answer["outcome"], "cancelled") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["unledgered"], json::array());

    const json state = w.world->state();
    EXPECT_EQ(state["quests"][0]["state"], "accepted");
    EXPECT_EQ(state["activity"]["npc"], 10102);  // Duncan

    const json journal = w.journal();
    const std::map<std::string, std::string> settled = {
        {"q7658101/context", "complete"},
        {"q7658101/offer", "complete"},
        {"q7658101/giver", "not_executed_already_accepted"},
        {"q7658101/accept", "not_executed_already_accepted"},
        {"q7658101/accepted", "complete"},
    };
    for (const auto& [id, status] : settled) EXPECT_EQ(journal["nodes"][id]["status"], status) << id;
    EXPECT_FALSE(journal["nodes"].contains("q7658101/step1/objective0")) << journal["nodes"].dump().substr(0, 400);
    EXPECT_EQ(journal["pending"]["node_id"], "q7658101/step1/objective0");

    const std::vector<std::string> all = w.presses();
    std::vector<std::string> tail(all.end() - std::min<std::size_t>(all.size(), 3), all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"hud.minimap", "map.marker.quest:501:1", "map.move"})) << json(all).dump();
    for (const std::string control : {"map_quest_card.progress", "map.move"}) {
        EXPECT_EQ(std::count(all.begin(), all.end(), control), 1) << control << " " << json(all).dump();
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}

// The game's auto-play ends beside Duncan and the game opens his dialogue,
// asking to confirm; the run reads the dialogue the character holds, owns it
// by the talk objective's typed program (its NPC is the dialogue's), binds
// its one keyword to the window's own button and presses it once (probed
// first); the game credits the talk, and the node completes on that credit
// alone. The run then hands the next objective to the game's auto-play.
TEST(VillageErrands, TheTalkToDuncanCompletesOnTheGamesCreditAfterOneKeywordPress) {
    ErrandsWorld w;
    const fixtures::DriverRun run = w.drive({"--stop-when", "walk-after:0:0"});
    ASSERT_EQ(run.answer["outcome"], "cancelled") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["unledgered"], json::array());

    const json state = w.world->state();
    EXPECT_EQ(state["quests"][0]["counts"], json::array({1, 0, 0, 0}));
    EXPECT_EQ(state["quests"][0]["step_index"], 0);

    const json journal = w.journal();
    const json& talk = journal["nodes"]["q7658101/step1/objective0"];
    ASSERT_EQ(talk["status"], "complete") << journal["nodes"].dump().substr(0, 600);
    ASSERT_EQ(talk["effect_evidence"].size(), 1u) << talk.dump().substr(0, 600);
    const json& credit = talk["effect_evidence"][0];
    EXPECT_EQ(credit["complete"], true) << credit.dump();
    EXPECT_EQ(credit["quest_id"], ERRANDS);
    EXPECT_EQ(credit["objective_index"], 0);
    EXPECT_FALSE(talk.value("not_objective_success", false));
    EXPECT_EQ(talk["pending"]["planner_receipt"]["phase"], "dialogue_selection_progress") << talk["pending"].dump().substr(0, 600);
    EXPECT_EQ(journal["pending"]["node_id"], "q7658101/step1/objective1");

    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(std::count(all.begin(), all.end(), "dialogue.keyword.0"), 1) << json(all).dump();
    const auto keyword = std::find(all.begin(), all.end(), "dialogue.keyword.0");
    ASSERT_NE(keyword, all.end());
    EXPECT_EQ(std::vector<std::string>(all.begin(), keyword), (std::vector<std::string>{"hud.minimap", "map_quest_card.category.2", "map_quest_card.list",
                                                                                       "map_quest_card.list", "map_quest_card.card",
                                                                                       "map_quest_card.progress",
                                                                                       "hud.minimap", "map.marker.quest:501:1", "map.move"}))
        << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}


// The rest of the first step is the game's own auto-play, each objective
// handed to it from the map's quest marker once and completed on the game's
// credit: the walk into the square (credited on arrival) and the notice
// board's inspection. The well is the step's last objective: its credit
// ends the step, so the game shows the step done rather than the well's own
// count, and the run closes the well's node on the step's termination
// without claiming the objective's success, then goes on to the next step:
// the page's stop comes once the character gathers there. The rest of the
// run says nothing more of the first step, and would go on for many minutes
// of the world's clock (each costing the driver real time).
TEST(VillageErrands, TheSquareAndTheNoticeBoardCompleteOnTheGamesCreditsAndTheWellOnTheStepsEnd) {
    ErrandsWorld w;
    const fixtures::DriverRun run = w.drive({"--stop-when", "gathering"});
    ASSERT_TRUE(run.answer.is_object()) << run.status;
    EXPECT_EQ(run.answer["unledgered"], json::array());
    EXPECT_GE(w.world->state()["quests"][0]["step_index"], 1) << w.world->state()["quests"].dump();

    const json journal = w.journal();
    const json& nodes = journal["nodes"];
    for (const std::string id : {"q7658101/step1/objective1", "q7658101/step1/objective2"}) {
        ASSERT_EQ(nodes[id]["status"], "complete") << id << " " << nodes.dump().substr(0, 600);
        ASSERT_EQ(nodes[id]["effect_evidence"].size(), 1u) << id;
        const json& credit = nodes[id]["effect_evidence"][0];
        EXPECT_EQ(credit["complete"], true) << id << " " << credit.dump().substr(0, 400);
        EXPECT_EQ(credit["objective_index"], id.back() - '0') << id;
        EXPECT_FALSE(nodes[id].value("not_objective_success", false)) << id;
    }
    const json& well = nodes["q7658101/step1/objective3"];
    EXPECT_EQ(well["status"], "not_executed_branch_closed") << well.dump().substr(0, 400);
    EXPECT_TRUE(well.value("not_objective_success", false));
    EXPECT_EQ(well["pending"]["planner_receipt"]["operation_binding"]["data_type"], "MM.QDBL.CodeGenerated.GainFakeItemByInteractInstantPropQuestObjectiveData");
    const json& step = nodes["q7658101/step1/effect"];
    ASSERT_EQ(step["status"], "complete") << step.dump().substr(0, 400);
    EXPECT_EQ(step["effect_evidence"][0]["state"], "step_complete");
    EXPECT_EQ(step["effect_evidence"][0]["step_id"], 1);

    // Each objective of the step handed to the auto-play once, from the
    // quest marker, and nothing pressed between but the talk's keyword.
    const std::vector<std::string> all = w.presses();
    const std::vector<std::string> handoff = {"hud.minimap", "map.marker.quest:501:1", "map.move"};
    std::vector<std::string> expected = {"hud.minimap", "map_quest_card.category.2", "map_quest_card.list", "map_quest_card.list", "map_quest_card.card",
                                         "map_quest_card.progress"};
    for (int objective = 0; objective < 4; ++objective) {
        expected.insert(expected.end(), handoff.begin(), handoff.end());
        if (objective == 0) expected.push_back("dialogue.keyword.0");
    }
    ASSERT_GE(all.size(), expected.size()) << json(all).dump();
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected) << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}

// The errands' last objective: the report to Duncan, with the world's quest
// accepted and standing at its last step, everything before the report
// credited. The game's auto-play walks to Duncan and opens his dialogue for
// the report; one keyword press and the game credits it, which ends the
// quest's steps at once (the report's own program is gone before it could
// show its count) and opens the clear screen. The report completes on that
// end of the step, observed after the run's press; the run claims the
// reward there and the item ends complete.
TEST(VillageErrands, TheReportToDuncanCompletesOnTheGamesCreditAndTheErrandsEndInTheirReward) {
    ErrandsWorld w;
    w.at_last_step(3);
    const fixtures::DriverRun run = w.drive();
    ASSERT_EQ(run.answer["outcome"], "complete") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["unledgered"], json::array());
    EXPECT_EQ(w.world->state()["quests"][0]["state"], "completed");

    const json journal = w.journal();
    const json& report = journal["nodes"]["q7658101/step3/objective3"];
    ASSERT_EQ(report["status"], "complete") << journal["nodes"].dump().substr(0, 800);
    ASSERT_EQ(report["effect_evidence"].size(), 1u) << report.dump().substr(0, 600);
    const json& ended = report["effect_evidence"][0];
    EXPECT_EQ(ended["state"], "step_complete") << ended.dump().substr(0, 600);
    EXPECT_EQ(ended["basis"], "native_IsAllStepsCompleted_and_current_runtime_StepIds") << ended.dump().substr(0, 600);
    EXPECT_EQ(ended["step_id"], 3);
    EXPECT_FALSE(report.value("not_objective_success", false));
    EXPECT_EQ(report["pending"]["planner_receipt"]["phase"], "dialogue_selection_progress") << report["pending"].dump().substr(0, 600);
    EXPECT_EQ(journal["nodes"]["q7658101/step3/effect"]["status"], "complete");

    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(all, (std::vector<std::string>{"hud.minimap", "map.marker.quest:501:1", "map.move", "dialogue.keyword.0", "reward.confirm"}))
        << json(all).dump();
}

// The story box: the game's auto-play, handed the story from the map's
// quest marker, opens it at its first of three pages, the page's buttons
// hidden. The run takes the open box as that request's effect (nothing is
// handed over again), reads the box and presses what its page state asks
// for, each once: the body to show the buttons, Next to turn the page,
// Close on the last page; the game credits the story as read when it
// closes, and the node completes on that credit. The bucket comes next,
// used from its card without a walk: the page's stop comes as the
// auto-play walks to Duncan for the report.
TEST(VillageErrands, TheStoryBoxIsReadPageByPageAndCompletesOnTheGamesCredit) {
    ErrandsWorld w;
    w.at_last_step(1);  // Alby's dungeon cleared
    const fixtures::DriverRun run = w.drive({"--stop-when", "walk-after:2:1"});
    ASSERT_EQ(run.answer["outcome"], "cancelled") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["unledgered"], json::array());
    EXPECT_EQ(w.world->state()["quests"][0]["counts"], json::array({1, 1, 1, 0}));

    const json journal = w.journal();
    expect_credited(journal["nodes"], "q7658101/step3/objective1", 1);

    const std::vector<std::string> all = w.presses();
    const auto box = std::find(all.begin(), all.end(), "story.body");
    ASSERT_NE(box, all.end()) << json(all).dump();
    EXPECT_EQ(std::vector<std::string>(all.begin(), box), (std::vector<std::string>{"hud.minimap", "map.marker.quest:501:1", "map.move"})) << json(all).dump();
    EXPECT_EQ(std::vector<std::string>(box, box + std::min<std::ptrdiff_t>(6, all.end() - box)),
              (std::vector<std::string>{"story.body", "story.next", "story.body", "story.next", "story.body", "story.close"}))
        << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}

// The bucket: the quest's item use, with the errands standing at their
// last step, the dungeon and the story credited. The run opens the
// inventory from the HUD's button, the bucket's row in it and the Use on
// the bucket's card, each pressed once (each probed first); the game spends
// the bucket and credits the objective, and the node completes on that
// credit. The run then hands the report to the game's auto-play, from the
// map's quest marker.
TEST(VillageErrands, TheBucketIsUsedFromItsCardAndCompletesOnTheGamesCredit) {
    ErrandsWorld w;
    w.at_last_step(2);
    const fixtures::DriverRun run = w.drive({"--stop-when", "walk-after:2:2"});
    ASSERT_EQ(run.answer["outcome"], "cancelled") << run.answer.dump().substr(0, 1500);
    EXPECT_EQ(run.answer["unledgered"], json::array());
    const json state = w.world->state();
    EXPECT_EQ(state["quests"][0]["counts"], json::array({1, 1, 1, 0}));

    const json journal = w.journal();
    expect_credited(journal["nodes"], "q7658101/step3/objective2", 2);
    const json& bucket = journal["nodes"]["q7658101/step3/objective2"];
    EXPECT_EQ(bucket["pending"]["planner_receipt"]["phase"], "quest_item_use") << bucket["pending"].dump().substr(0, 600);
    EXPECT_EQ(journal["pending"]["node_id"], "q7658101/step3/objective3");

    EXPECT_EQ(w.presses(), (std::vector<std::string>{"hud.inventory", "inventory.item.7002", "item_card.use", "hud.minimap", "map.marker.quest:501:1",
                                                     "map.move"}))
        << json(w.presses()).dump();
}

// The whole run of the errands from the queued item to their reward: the
// first step (the talk, the square, the notice board, the well, which gives
// the bucket), the wheat gathered, the flour crafted in the crafting
// popups, the bread processed at the food facility and collected, the
// dungeon handed to the game's auto-play, the story read, the bucket used
// from its card and the report to Duncan, each settled on the game's own
// credit or count, and the reward claimed. The bread is the step's last
// objective: its collection ends the step, so its node settles on its own
// collection as one whose step the game ended. The gathering stops at the
// objective's three wheat, which the flour takes: the bread finds the bag
// short of its two and a child run of its own journal gathers them.
TEST(VillageErrands, TheWholeRunFromTheQueuedItemSettlesEveryObjectiveAndEndsInTheReward) {
    ErrandsWorld w;
    const fixtures::DriverRun run = w.drive({"--stall-limit", "120"});
    ASSERT_EQ(run.answer["outcome"], "complete") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["unledgered"], json::array());
    const json state = w.world->state();
    EXPECT_EQ(state["quests"][0]["state"], "completed");

    const json nodes = w.journal()["nodes"];
    const struct {
        const char* node;
        const char* status;
    } settled[] = {
        {"q7658101/step1/objective0", "complete"},  // the talk
        {"q7658101/step1/objective1", "complete"},  // the square
        {"q7658101/step1/objective2", "complete"},  // the notice board
        {"q7658101/step1/objective3", "not_executed_branch_closed"},  // the well, on the step's end
        {"q7658101/step1/effect", "complete"},
        {"q7658101/step2/objective0", "complete"},                    // the wheat
        {"q7658101/step2/objective1", "complete"},                    // the flour
        {"q7658101/step2/objective2", "not_executed_branch_closed"},  // the bread, on the step's end
        {"q7658101/step2/effect", "complete"},
        {"q7658101/step3/objective0", "complete"},  // Alby's dungeon
        {"q7658101/step3/objective1", "complete"},  // the story
        {"q7658101/step3/objective2", "complete"},  // the bucket
        {"q7658101/step3/objective3", "complete"},  // the report, on the quest's end of steps
        {"q7658101/step3/effect", "complete"},
        {"q7658101/reward", "complete"},
        {"q7658101/completion", "complete"},
    };
    for (const auto& n : settled) EXPECT_EQ(nodes[n.node]["status"], n.status) << n.node << " " << nodes[n.node].dump().substr(0, 400);
    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
    const json& bread = nodes["q7658101/step2/objective2"];
    EXPECT_EQ(bread["owned_cleanup_complete"], true) << bread.dump().substr(0, 800);
    EXPECT_EQ(bread["completion_basis"], "native step terminated after owned processing cleanup");
    ASSERT_TRUE(bread["effect_evidence"].is_array()) << bread.dump().substr(0, 800);
    EXPECT_EQ(bread["effect_evidence"][0]["confirmed"], true);
    EXPECT_EQ(bread["effect_evidence"][0]["observed_output_delta"], 1);
    // The wheat crafted into the flour and processed into the bread, the
    // game's one of each in the bag and no work left at the facility.
    std::map<std::string, std::int64_t> bag;
    for (const json& row : state["bag"]) bag[row["name"].get<std::string>()] += row["count"].get<std::int64_t>();
    EXPECT_EQ(bag["밀"], 0) << state["bag"].dump();
    EXPECT_EQ(bag["밀가루"], 1) << state["bag"].dump();
    EXPECT_EQ(bag["중급 요리 1"], 1) << state["bag"].dump();
    EXPECT_EQ(state.value("works", json::array()), json::array());
    // Every consuming input once: the talk's keyword once at Duncan for the
    // talk and once for the report; the wheat field's gathering once for its
    // objective and once for the bread's supply; the way to the bread's
    // detail once before the supply and once after, the detail's dimmer and
    // the facility's close once for the supply's return; the crafting key
    // once for each popup flow.
    const std::map<std::string, std::ptrdiff_t> twice = {{"dialogue.keyword.0", 2},     {"gather.travel.wheat-field", 2},
                                                         {"craft.hub.tab.Altering", 2}, {"craft.hub.facility.food", 2},
                                                         {"alter.facility.recipe.food-01", 2}, {"alter.facility.close", 2}};
    for (const std::string once : {"gather.travel.wheat-field", "craft.hub.tab.SkillCrafting", "craft.facility.recipe.30505", "craft.detail.submit",
                                   "craft.result.confirm", "craft.hub.tab.Altering", "craft.hub.facility.food", "alter.facility.recipe.food-01",
                                   "alter.detail.dimmer", "alter.detail.register", "alter.facility.collect", "alter.facility.close",
                                   "dialogue.keyword.0", "story.close", "hud.inventory", "inventory.item.7002", "item_card.use", "reward.confirm"}) {
        EXPECT_EQ(std::count(all.begin(), all.end(), once), twice.contains(once) ? twice.at(once) : 1) << once << " " << json(all).dump();
    }
    int keys = 0;
    for (const json& row : w.world->input_log()) keys += row["control"] == "key.K";
    EXPECT_EQ(keys, 3);
}

}  // namespace
}  // namespace torvek2
