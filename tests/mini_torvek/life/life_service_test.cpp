// The gathering run's rules that need no game: the goal check, the run's
// identity, the early stop of a partial batch and the quantity progress.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/life/life_service.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(GatherRun, StopsAPartialBatchOnlyWhenTheGoalFallsInsideIt) {
    const struct {
        std::int64_t completed, count, native;
        std::optional<std::int64_t> goal;
        bool stop;
    } cases[] = {
        {10, 4, 10, 15, false},  // goal 15 in batches of 10: batch 2 below 5
        {10, 5, 10, 15, true},   // ... the stop at its count 5
        {10, 6, 10, 15, true},   // gathers proven past the goal still ask for it
        {0, 10, 10, 15, false},  // batch 1 ends by itself at its native goal
        {10, 9, 10, 20, false},  // goal 20: never inside a batch of 10
        {10, 10, 10, 20, false},
        {0, 0, 10, 0, false},    // nothing counted yet
        {17, 3, 10, 20, true},   // a resumed run at 17 stops batch 3 at its count 3
        {5, 5, 100, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_stop_gather(c.completed, c.count, c.native, c.goal), c.stop)
            << c.completed << "+" << c.count << "/" << c.native;
    }
}

TEST(GatherRun, GoalKindsAndQuantityItemsAreCheckedFirst) {
    EXPECT_NO_THROW(check_gather_goal("actions", std::nullopt));
    EXPECT_NO_THROW(check_gather_goal("quantity", std::string("철광석")));
    EXPECT_EQ(fixtures::error_text([] { check_gather_goal("time", std::nullopt); }), "알 수 없는 채집 종료 조건입니다.");
    for (const std::optional<std::string>& item : {std::optional<std::string>{}, std::optional<std::string>{" \t"}}) {
        EXPECT_EQ(fixtures::error_text([&] { check_gather_goal("quantity", item); }),
                  "수량 목표는 정확한 수량 확인 품목명이 필요합니다.");
    }
}

TEST(GatherRun, SignatureIsTheSortedJsonTextOfTheGoal) {
    EXPECT_EQ(gather_signature(15, "actions", "mining-02", std::nullopt),
              R"({"goal": 15, "goal_kind": "actions", "node": "mining-02", "output_item": null})");
    EXPECT_EQ(gather_signature(std::nullopt, "quantity", "mining-02", std::string("철광석"), std::string("q-7")),
              R"({"goal": null, "goal_kind": "quantity", "node": "mining-02", "output_item": "철광석", "queue_task_id": "q-7"})");
    EXPECT_NE(gather_signature(15, "actions", "mining-02", std::nullopt), gather_signature(20, "actions", "mining-02", std::nullopt));
}

TEST(GatherRun, QuantityProgressRisesWithTheBagAndNeverFalls) {
    const struct {
        std::string what;
        json run;
        std::int64_t current;
        std::int64_t progress;
    } cases[] = {
        {"first rise over the baseline", {{"baseline_quantity", 40}, {"completed", 0}}, 43, 3},
        {"a rise over the last reading", {{"baseline_quantity", 40}, {"completed", 3}, {"last_quantity", 43}}, 50, 10},
        {"items spent", {{"baseline_quantity", 40}, {"completed", 10}, {"last_quantity", 50}}, 20, 10},
        {"a rise after spending", {{"completed", 10}, {"last_quantity", 20}, {"current_quantity", 50}}, 22, 12},
        {"only the current reading kept", {{"completed", 2}, {"last_quantity", nullptr}, {"current_quantity", 8}}, 9, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(quantity_progress(c.run, c.current), c.progress) << c.what;
}

}  // namespace
}  // namespace mini_torvek::life
