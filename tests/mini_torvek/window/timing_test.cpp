#include "mini_torvek/window/timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

TEST(InputTiming, DrawsStayWithinTheirBounds) {
    base::SeededRandom random(3);
    struct Triangle {
        double low, high, mode;
    };
    for (const auto& [phase, t] : std::array<std::pair<timing::InputPhase, Triangle>, 4>{
             {{timing::InputPhase::before, {0.12, 0.32, 0.2}},
              {timing::InputPhase::hold, {0.055, 0.13, 0.085}},
              {timing::InputPhase::after, {0.12, 0.3, 0.18}},
              {timing::InputPhase::wheel, {0.1, 0.18, 0.13}}}}) {
        // A histogram of 20 bins: every draw inside, the fullest bin at the mode.
        std::array<int, 20> bins{};
        for (int i = 0; i < 20000; ++i) {
            const double d = timing::input_delay(phase, &random).count();
            ASSERT_GE(d, t.low);
            ASSERT_LE(d, t.high);
            ++bins[std::min<std::size_t>(19, static_cast<std::size_t>((d - t.low) / (t.high - t.low) * 20))];
        }
        const auto peak = std::max_element(bins.begin(), bins.end()) - bins.begin();
        const double centre = t.low + (static_cast<double>(peak) + 0.5) * (t.high - t.low) / 20;
        EXPECT_NEAR(centre, t.mode, (t.high - t.low) / 10);
    }
    for (int i = 0; i < 1000; ++i) {
        const double base = timing::sample_input_interval(base::Seconds(0.8), true, &random).count();
        ASSERT_GE(base, 0.8);
        ASSERT_LE(base, 1.05);
        const double hold = timing::fishing_movement_hold(&random).count();
        ASSERT_GE(hold, 0.131);
        ASSERT_LE(hold, 0.159);
        const double wait = timing::repeat_delay(1.0, 3.0, &random).count();
        ASSERT_GE(wait, 1.0);
        ASSERT_LE(wait, 3.0);
    }
    EXPECT_EQ(timing::sample_input_interval(base::Seconds(0.8), false, &random).count(), 0.8);
    EXPECT_EQ(timing::input_phase("wheel"), timing::InputPhase::wheel);
    EXPECT_THROW(timing::input_phase("press"), std::invalid_argument);
    // The system source works without a generator.
    const double d = timing::input_delay(timing::InputPhase::before).count();
    EXPECT_TRUE(d >= 0.12 && d <= 0.32);
}

TEST(InputTiming, IntervalPreferencesFallBackWithoutRaising) {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    Store store(dir.path(), clock);
    struct Case {
        json saved;       // null: nothing saved
        json rule;        // null: no rule value
        double interval;  // expected
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, 0.8},  {0.05, nullptr, 0.8}, {61, nullptr, 0.8},  {"1.5", nullptr, 0.8},
        {true, nullptr, 0.8},     {0.1, nullptr, 0.1},  {60, nullptr, 60.0}, {2.5, nullptr, 2.5},
        {0.05, 1.2, 1.2},         {nullptr, 1.2, 1.2},  {3, 1.2, 3.0},       {nullptr, 75, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.dump() + " / " + c.rule.dump());
        fixtures::RulesScope rules(c.rule.is_null() ? json::object() : json{{"input.coordinate_interval_seconds", c.rule}});
        store.set_preference({"input", "coordinate_interval_seconds"}, c.saved);
        EXPECT_EQ(timing::coordinate_interval(&store).count(), c.interval);
    }
    fixtures::RulesScope rules(json{{"input.coordinate_interval_seconds", 1.2}});
    EXPECT_EQ(timing::coordinate_interval().count(), 1.2);

    EXPECT_TRUE(timing::coordinate_interval_randomized());
    EXPECT_TRUE(timing::coordinate_interval_randomized(&store));
    for (const auto& [saved, expected] : std::vector<std::pair<json, bool>>{{false, false}, {true, true}, {0, true}, {"no", true}}) {
        store.set_preference({"input", "coordinate_interval_randomized"}, saved);
        EXPECT_EQ(timing::coordinate_interval_randomized(&store), expected) << saved;
    }
}

TEST(InputTiming, RepeatIntervals) {
    struct Case {
        json low, high;
        std::string message;  // empty: accepted
    };
    const std::string NOT_A_NUMBER = "재실행 간격은 초 단위 숫자로 입력해 주세요.";
    const std::string OUT_OF_ORDER = "재실행 간격은 0 이상이며 최소 ≤ 최대여야 합니다.";
    const std::vector<Case> cases = {
        {0, 0, ""},
        {"1.5", "3", ""},
        {" 2 ", 2.5, ""},
        {3, 1, OUT_OF_ORDER},
        {-1, 2, OUT_OF_ORDER},
        {1, "inf", OUT_OF_ORDER},
        {"nan", 2, OUT_OF_ORDER},
        {"soon", 2, NOT_A_NUMBER},
        {"0x10", 20, NOT_A_NUMBER},
        {"", 2, NOT_A_NUMBER},
        {true, 2, NOT_A_NUMBER},
        {nullptr, 2, NOT_A_NUMBER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.low.dump() + " " + c.high.dump());
        if (c.message.empty()) {
            EXPECT_NO_THROW(timing::repeat_interval(c.low, c.high));
        } else {
            EXPECT_EQ(error_text<MiniError>([&] { timing::repeat_interval(c.low, c.high); }), c.message);
            EXPECT_EQ(error_text<MiniError>([&] { timing::repeat_delay(c.low, c.high); }), c.message);
        }
    }
    EXPECT_EQ(timing::repeat_interval("1.5", 3), (std::pair<base::Seconds, base::Seconds>{1.5, 3.0}));
}

}  // namespace
}  // namespace mini_torvek
