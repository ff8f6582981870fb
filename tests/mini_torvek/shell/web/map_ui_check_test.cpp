// The UI check's waiting rule on the virtual clock: a page condition asked
// every 0.1 s, 15 s for the first condition and 10 s for each later one.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/shell/web/map_ui_check.hpp"

namespace mini_torvek {
namespace {

TEST(PageConditions, EachConditionHasItsTimeAndTheFailureNamesIt) {
    const struct {
        const char* name;
        int true_from_poll;  // the first poll (from 0) that answers true; -1: never
        bool first;          // the first condition of the check, or a later one
        bool met;
        int polls;           // the page asked this many times
    } cases[] = {
        {"first condition true at 15.0 s", 150, true, true, 151},
        {"first condition never true", -1, true, false, 151},
        {"later condition true at 10.0 s", 100, false, true, 101},
        {"later condition true only at 10.1 s", 101, false, false, 101},
        {"later condition true at once", 0, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::VirtualClock clock;
        int polls = 0;
        PageConditions conditions(
            [&](const std::string& expression) -> nlohmann::json {
                if (expression == "earlier") return true;
                const bool met = c.true_from_poll >= 0 && polls >= c.true_from_poll;
                ++polls;
                return met ? nlohmann::json(true) : nlohmann::json("not yet");
            },
            clock);
        if (!c.first) conditions.until("earlier");
        const auto started = clock.monotonic_now();
        if (c.met) {
            EXPECT_NO_THROW(conditions.until("document.title === 'x'"));
        } else {
            try {
                conditions.until("document.title === 'x'");
                ADD_FAILURE() << "the wait ended without the condition";
            } catch (const std::runtime_error& ex) {
                EXPECT_EQ(std::string(ex.what()), "UI condition: document.title === 'x'");
            }
        }
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(clock.monotonic_now() - started, std::chrono::milliseconds(100) * (c.polls - 1));
    }
}

}  // namespace
}  // namespace mini_torvek
