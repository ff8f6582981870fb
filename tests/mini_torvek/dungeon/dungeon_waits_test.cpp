// The timers of the dungeon waits as the shipped rules give them, and the
// forms the entry gate's settle range may take.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/rule_lookup.hpp"
#include "mini_torvek/dungeon/dungeon_waits.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

TEST(DungeonWaitTimings, TheShippedRulesGiveTheWaitsTheirIntervals) {
    const DungeonWaitTimings t = dungeon_wait_timings(*fixtures::shipped_rules());
    EXPECT_EQ(t.reveal_settle.count(), 3.0);
    EXPECT_EQ(t.reveal_retry.count(), 8.0);
    EXPECT_EQ(t.retry.count(), 15.0);
    EXPECT_EQ(t.button_settle_low.count(), 2.5);
    EXPECT_EQ(t.button_settle_high.count(), 3.5);
    base::SeededRandom random(7);
    for (int i = 0; i < 50; ++i) {
        const double settle = draw_button_settle(t, &random).count();
        EXPECT_GE(settle, 2.5);
        EXPECT_LE(settle, 3.5);
    }
}

TEST(DungeonWaitTimings, TheSettleRangeIsOneNumberOrTwoAscendingOnes) {
    const std::string refused = std::string(MSG_NUMBER_RULE) + "dungeon.result.button_settle_seconds";
    const struct {
        const char* name;
        json value;
        double low, high;  // negative: refused
    } cases[] = {
        {"absent", nullptr, 2.5, 3.5},
        {"one number", 3.0, 3.0, 3.0},
        {"a range", json::array({2.0, 4.0}), 2.0, 4.0},
        {"an empty range", json::array({2.0, 2.0}), 2.0, 2.0},
        {"descending", json::array({4.0, 2.0}), -1, -1},
        {"below zero", json::array({-1.0, 2.0}), -1, -1},
        {"one member", json::array({2.0}), -1, -1},
        {"text", "3", -1, -1},
        {"a flag", true, -1, -1},
    };
    for (const auto& c : cases) {
        const json values = c.value.is_null() ? json::object() : json{{"dungeon.result.button_settle_seconds", c.value}};
        const RuleSnapshotPtr rules = fixtures::rule_snapshot(values);
        if (c.low < 0) {
            EXPECT_EQ(fixtures::error_text<ExecutionRuleError>([&] { dungeon_wait_timings(*rules); }), refused) << c.name;
            continue;
        }
        const DungeonWaitTimings t = dungeon_wait_timings(*rules);
        EXPECT_EQ(t.button_settle_low.count(), c.low) << c.name;
        EXPECT_EQ(t.button_settle_high.count(), c.high) << c.name;
    }
    EXPECT_EQ(fixtures::error_text<ExecutionRuleError>(
                  [] { dungeon_wait_timings(*fixtures::rule_snapshot(json{{"dungeon.result.retry_seconds", -1.0}})); }),
              std::string(MSG_NUMBER_RULE) + "dungeon.result.retry_seconds");
}

}  // namespace
}  // namespace mini_torvek::dungeon
