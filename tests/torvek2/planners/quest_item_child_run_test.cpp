// A material child run of a quest fake item, ticked by the run executor: the
// hold planner hands the material node to the acquisition, which presses the
// HUD Interaction button through the inner planner, counts a rise of the
// quest's own GainFakeItem counter only after the click was sent, and lets
// the child complete only when the usable stock covers the recipe. The
// world is the acquisition kit's occurrence on a virtual clock; the executor,
// its pending records, the recording port's receipt rows and the hold
// planner are real; the inner planner proposes the click (it is tested where
// it lives).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "quest_item_acquisition_kit.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/planners/quest_item_acquisition.hpp"
#include "torvek2/records/run_state.hpp"

namespace torvek2::quest_item_child_run_test {
namespace {

using nlohmann::json;

// One child run of the kit's material node (two of fake item 77), ticked
// 200 ms apart so the occurrence's reads stay fresh.
struct FakeItemChildRun {
    testing::AcquisitionWorld w;
    fixtures::TempDir dir;
    PlannerHooks hooks;
    HoldHooks hold;
    quest_item_acquisition::AcquisitionHooks acquisition;
    fixtures::quest_core::ScriptedObserver observer{w.clock};
    fixtures::quest_core::RecordingPort port;
    std::unique_ptr<GraphExecutor> run;
    std::int64_t counter = 0;
    int inner_actions = 0;

    FakeItemChildRun() {
        operation_binding::install(hooks, w.goals.dir.path(), {}, w.clock);
        hold.validate_material_request = [this](const json&, const json&) { return std::vector<json>{w.request()}; };
        acquisition = w.hooks;
        // The inner planner: the HUD Interaction click when nothing of its
        // own is pending, else a wait for that click's effect.
        acquisition.plan_operation = [this](const json&, const json&, const json& receipt) {
            if (receipt.is_object() && !text_is(receipt, "dispatch_state", "effect_confirmed")) {
                return PlannerResult::from_json({{"status", "waiting"}, {"reason", "world_interaction_effect_pending"}, {"missing", json::array()}});
            }
            ++inner_actions;
            json action = testing::AcquisitionWorld::inner_action();
            action["next_receipt"]["observed_at"] = utcnow(w.clock);
            return PlannerResult::from_json(std::move(action));
        };
        hold.quest_item_acquisition = [this](const json& n, const json& s, const json& r) {
            return PlannerResult::from_json(quest_item_acquisition::plan_quest_item_acquisition(n, s, r, acquisition, w.clock));
        };
        hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
        install_queries(hooks, hold, w.clock);
        port.rows_clock = &w.clock;
        // Each read is the kit's world as of now, carrying the run's pending record.
        observer.shape = [this](json& s) {
            const std::string now = utcnow(w.clock);
            w.counter(counter, counter >= 2, now.c_str());
            for (const auto& [key, value] : w.snapshot.items()) s[key] = value;
            s["now"] = now;
        };
        observer.pending = [this] { return pending_json(run->observation_pending()); };
        const json graph = {{"quest_id", 501},
                            {"title", "빛나는 조각 / recipe material"},
                            {"source_fingerprint", "fake-item-child-run"},
                            {"nodes", json::array({w.node})}};
        run = std::make_unique<GraphExecutor>(graph, dir / "child.json", MODE_LIVE, false, w.clock, ExecutorHooks{});
        run->start(true);
    }
    json tick() {
        w.clock.advance(std::chrono::milliseconds(200));
        return run->tick(observer, port,
                         [this](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, w.clock)); });
    }
    // The game counts one gain: the counter and the usable stock rise together.
    void gain() {
        ++counter;
        ++w.stock;
    }
};

TEST(QuestItemChildRun, OneClickPerProvenCounterRiseAndCompletionOnlyOnUsableStock) {
    FakeItemChildRun c;
    struct Step {
        bool gain;  // the game counts a gain before this tick's read
        const char* reason;
        const char* status;
        std::size_t clicks;  // sent so far
    };
    const Step steps[] = {
        {false, "input_requires_effect_observation", "waiting", 1},
        // No rise yet: the click's effect is awaited, nothing is pressed again.
        {false, "world_interaction_effect_pending", "waiting", 1},
        // The rise after the click resolves it; one of two is not enough.
        {true, "quest_item_native_event_observed_material_still_short", "running", 1},
        {false, "input_requires_effect_observation", "waiting", 2},
        {false, "world_interaction_effect_pending", "waiting", 2},
        // The second rise brings the stock to the recipe's two: complete.
        {true, "effect_confirmed", "complete", 2},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        if (s.gain) c.gain();
        const json report = c.tick();
        ASSERT_EQ(report.at("reason"), s.reason) << "tick " << i << ": " << report.dump();
        EXPECT_EQ(report.at("status"), s.status) << "tick " << i;
        EXPECT_EQ(c.port.sent_ids.size(), s.clicks) << "tick " << i;
    }
    EXPECT_EQ(c.inner_actions, 2);
    // Every input sent was the HUD Interaction button.
    ASSERT_EQ(c.port.prepared.size(), 2u);
    for (const json& p : c.port.prepared) EXPECT_EQ(p.at("proposal").at("action").at("role"), "world.hud.interaction");
    // The node settled on the usable stock, with the counter rise that proved the last click.
    const json& settled = c.run->record().at("nodes").at("material-1");
    EXPECT_EQ(settled.at("status"), "complete") << settled.dump();
}

}  // namespace
}  // namespace torvek2::quest_item_child_run_test
