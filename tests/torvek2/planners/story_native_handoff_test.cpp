// The story box the game opened after the engine's own quest auto-play
// request, adopted as intermediate evidence only when everything fits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/quest_core/story_records.hpp"
#include "story_binding_kit.hpp"
#include "base/clock.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/story_native_handoff.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/planners/story_ui_actions.hpp"
#include "torvek2/planners/story_ui_provider.hpp"

namespace torvek2 {
namespace {

namespace su = story_ui;
using nlohmann::json;
using testing::StoryBindingWorld;

// One tick after the auto-play request of 10:00:00 (captured 10:00:00.5,
// its row finished 10:00:01, the game's auto-play on the objective seen at
// 10:00:02): the story box on screen at `observed_at` with the observers'
// proposal, records and adoption row in the snapshot.
struct HandoffCase {
    StoryBindingWorld w;
    json node = StoryBindingWorld::node();
    json program = w.story_program(StoryBindingWorld::four_rows());
    json snapshot;

    explicit HandoffCase(const std::string& observed_at = StoryBindingWorld::SEEN, bool item = false) {
        if (item) {
            program = w.item_program(2);
            node = StoryBindingWorld::node("objective.use_quest_item");
        }
        snapshot = w.frame(program);
        testing::story_autoplay_request(w.data_root, snapshot, program);
        const json scope = story_read::goal_scope(program);
        json occurrence = scope;
        occurrence.erase("objective_index");
        json binding = scope;
        binding["data_type"] = program["data"]["type"];
        binding["source"] = program["source"];
        binding["source_version"] = program["source_version"];
        json& receipt = snapshot["pending_input"]["planner_receipt"];
        receipt["quest_id"] = 77;
        receipt["goal_scope"] = occurrence;
        receipt["operation_binding"] = binding;
        json& child = receipt["child_receipt"];
        child["goal_key"] = arbeit_movement::detail::digest(
            {{"quest_id", program["quest_id"]}, {"instance_id", program["instance_id"]}, {"accept_time", program["accept_time"]}});
        child["owner"] = {snapshot["pid"], StoryBindingWorld::STARTED, StoryBindingWorld::CHARACTER, "session-1"};
        child["captured_at"] = "2026-12-17T10:00:00.500000+00:00";
        snapshot["identity"] = {{"current_autoplay", snapshot["current_autoplay"]}};
        snapshot["map"] = {{"snapshot", {{"current_autoplay", snapshot["current_autoplay"]}}}};

        json record = item ? StoryBindingWorld::common(fixtures::quest_core::card_record(StoryBindingWorld::ITEM, observed_at), observed_at)
                           : StoryBindingWorld::common(fixtures::quest_core::story_record(
                                                           fixtures::quest_core::story_pages({{"페이지 1", 2.5}, {"페이지 2", 2.5}, {"페이지 3", 2.5}, {"페이지 4", 2.5}}),
                                                           "next", observed_at),
                                                       observed_at);
        record["source_hash"] = "story-ui-synthetic-1";
        record["source_refs"] = {"data/arbeit-story-ui.json#story-ui-synthetic-1"};
        testing::story_control(record, observed_at);
        snapshot["current_story_ui"] = record;
        snapshot["story_read"] = {{"current_story_ui", record}};
        try {
            const json made = su::build_story_proposal(w.data_root, record, snapshot, node);
            snapshot["action_proposals"] = made["action_proposals"];
            snapshot["interaction_adoptions"] = made.value("interaction_adoptions", json::array());
        } catch (const std::exception&) {
            snapshot["action_proposals"] = json::object();  // an item node's card proposes nothing here
        }
    }
    json& proposal() { return snapshot["action_proposals"]["story-node"]; }
    json adopt() {
        const json receipt = snapshot["pending_input"]["planner_receipt"];
        const std::optional<StoryAdoption> got = story_native_handoff::current_story_adoption(w.data_root, node, snapshot, receipt, proposal());
        return got ? *got->proof : json();
    }
};

TEST(StoryHandoff, TheOpenedBoxIsAdoptedAsIntermediateEvidenceOnly) {
    HandoffCase c;
    const json proof = c.adopt();
    ASSERT_TRUE(proof.is_object());
    EXPECT_EQ(proof["kind"], story_read::ADOPTION);
    EXPECT_EQ(proof["node_id"], "story-node");
    EXPECT_EQ(proof["confirmed"], true);
    EXPECT_EQ(proof["intermediate_only"], true);
    EXPECT_EQ(proof["native_intent_adopted"], true);
    EXPECT_EQ(proof["objective_completion_inferred"], false);
    EXPECT_EQ(proof["quest_completion_inferred"], false);
    EXPECT_EQ(proof["story_ui"]["ui_pointer"], 7000);
}

TEST(StoryHandoff, AnythingThatDoesNotFitGivesNothing) {
    struct Case {
        const char* name;
        std::function<void(HandoffCase&)> change;
    };
    const std::vector<Case> cases = {
        {"a dry-run transport row", [](HandoffCase& c) { c.snapshot["pending_input"]["input_receipt"]["receipts"][0]["dry_run"] = true; }},
        {"two different story records",
         [](HandoffCase& c) { c.snapshot["story_read"]["current_story_ui"]["observed_at"] = "2026-12-17T10:00:03.900000+00:00"; }},
        {"identity and map auto-play on other objectives",
         [](HandoffCase& c) { c.snapshot["map"]["snapshot"]["current_autoplay"]["target_quest_objective_index"] = 1; }},
        {"a close role over a probe of the next stage", [](HandoffCase& c) { c.proposal()["action"]["role"] = "story.close"; }},
        {"an adoption row not the derived one",
         [](HandoffCase& c) { c.snapshot["interaction_adoptions"][0]["current_autoplay"]["observed_at"] = "2026-12-17T10:00:01.500000+00:00"; }},
        {"a request of another quest", [](HandoffCase& c) { c.snapshot["pending_input"]["planner_receipt"]["quest_id"] = 78; }},
        {"a request owned by another process",
         [](HandoffCase& c) { c.snapshot["pending_input"]["planner_receipt"]["child_receipt"]["owner"][0] = 99; }},
        {"a receipt that is not the pending one", [](HandoffCase& c) { c.snapshot["pending_input"]["planner_receipt"]["observed_at"] = "2026-12-17T09:59:59+00:00"; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HandoffCase c;
        ASSERT_TRUE(c.adopt().is_object());
        k.change(c);
        EXPECT_EQ(c.adopt(), json());
    }
}

// A live snapshot names the game process only in its map observation and
// carries no tick time of its own: the request's owner is the map's
// process, and the records are fresh on the session's clock (the machine's
// is days from the records here).
TEST(StoryHandoff, ALiveSnapshotIsJudgedByItsMapsProcessAndTheSessionsClock) {
    HandoffCase c;
    const json pid = c.snapshot["pid"];
    c.snapshot["map"]["snapshot"]["pid"] = pid;
    c.snapshot.erase("pid");
    c.snapshot["observed_at"] = c.snapshot["captured_at"];
    c.snapshot.erase("captured_at");
    c.snapshot.erase("now");
    const json receipt = c.snapshot["pending_input"]["planner_receipt"];
    base::VirtualClock session(evidence::stamp(StoryBindingWorld::NOW));
    const auto adopt = [&](base::Clock& clock) { return story_native_handoff::current_story_adoption(c.w.data_root, c.node, c.snapshot, receipt, c.proposal(), clock); };
    EXPECT_TRUE(adopt(session).has_value());
    EXPECT_FALSE(adopt(base::system_clock()).has_value());
    // A snapshot naming another process than its map observation owns nothing.
    c.snapshot["pid"] = pid.get<std::int64_t>() + 1;
    EXPECT_FALSE(adopt(session).has_value());
}

TEST(StoryHandoff, OnlyABoxSeenAfterTheRequestAndOnlyForAStoryNode) {
    // At the request's own time: not after it.
    EXPECT_EQ(HandoffCase("2026-12-17T10:00:00+00:00").adopt(), json());
    EXPECT_TRUE(HandoffCase("2026-12-17T10:00:01.500000+00:00").adopt().is_object());
    // After the request but not after the child's capture.
    HandoffCase early;
    early.snapshot["pending_input"]["planner_receipt"]["child_receipt"]["captured_at"] = StoryBindingWorld::SEEN;
    EXPECT_EQ(early.adopt(), json());
    EXPECT_EQ(HandoffCase(StoryBindingWorld::SEEN, true).adopt(), json());
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

TEST(StoryHandoff, TheBridgeGoesOnWithTheFirstStoryInputInsteadOfPressingAutoplayAgain) {
    HandoffCase c;
    const json receipt = c.snapshot["pending_input"]["planner_receipt"];
    PlannerHooks hooks;
    const auto clock_now = evidence::stamp(StoryBindingWorld::NOW);
    base::VirtualClock clock(clock_now);
    // Without the story's own evidence the pending request waits for its effect.
    const std::optional<json> waiting = bridge_proposal(c.node, c.snapshot, receipt, hooks, clock);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ((*waiting)["status"], "waiting");
    hooks.story_adoption = [&c](const json& node, const json& snapshot, const json& r, const json& proposal) {
        return story_native_handoff::current_story_adoption(c.w.data_root, node, snapshot, r, proposal);
    };
    const std::optional<json> acted = bridge_proposal(c.node, c.snapshot, receipt, hooks, clock);
    ASSERT_TRUE(acted.has_value());
    EXPECT_EQ((*acted)["status"], "action");
    EXPECT_EQ((*acted)["action"]["role"], "story.next");
    EXPECT_EQ((*acted)["prior_effect_confirmed"], true);
    ASSERT_EQ((*acted)["intermediate_effect_evidence"].size(), 1u);
    EXPECT_EQ((*acted)["intermediate_effect_evidence"][0]["kind"], story_read::ADOPTION);
    EXPECT_EQ((*acted)["intermediate_effect_evidence"][0]["intermediate_only"], true);
}

}  // namespace
}  // namespace torvek2
