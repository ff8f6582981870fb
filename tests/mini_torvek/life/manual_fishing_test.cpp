// Manual fishing at the stand-in's fishing spot: which keys each cast gets,
// the one drawn hold of an S/W pair, pulls inside the gauge's window and at
// most one per gauge version, automatic mode, the idle end of a silent cast,
// a capture restart during a bite, the goal and the run record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/fishing_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/manual_fishing.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// A goal far beyond any case: a loop that never ends fails the test instead
// of hanging it.
constexpr double RUNAWAY_SECONDS = 900;

struct FishingDesk {
    explicit FishingDesk(const std::string& outcomes) : spot(*d.g.desktop, d.g.clock, outcomes) {
        d.service.set_capture_factory(spot.factory());
        d.show_field();
        d.service.set_check_bound([this] {
            if (d.seconds() > RUNAWAY_SECONDS) throw std::runtime_error("fishing never ended");
        });
    }

    struct Key {
        std::string name;
        double down = 0, up = 0;  // wall seconds of the spot's clock
    };
    // The program's keys in order, with when each went down and up.
    std::vector<Key> keys() {
        std::vector<Key> out;
        const double wall0 = std::chrono::duration<double>(wall_start.time_since_epoch()).count();
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind != platform::RecordedInput::Kind::key) continue;
            const double at = wall0 + std::chrono::duration<double>(in.at - d.start).count();
            const std::string name = in.vk == 32 ? "SP" : std::string(1, static_cast<char>(in.vk));
            if (!(in.flags & platform::KEYEVENTF_KEYUP)) {
                out.push_back({name, at, 0});
            } else {
                for (auto it = out.rbegin(); it != out.rend(); ++it) {
                    if (it->name == name && it->up == 0) {
                        it->up = at;
                        break;
                    }
                }
            }
        }
        return out;
    }
    std::string pressed() {
        std::string out;
        for (const Key& k : keys()) out += (out.empty() ? "" : " ") + k.name;
        return out;
    }
    json record() { return d.store.snapshot().value("run", json::object()); }

    fixtures::ActivityTool tool;
    BasicPopupDesk<LifeService> d{{}, 0.5, &tool};
    base::WallTime wall_start = d.g.clock.utc_now() - (d.g.now() - d.start);
    fixtures::FishingSpot spot;
};

TEST(ManualFishingGoal, OnlyWholeGoalsOfAtLeastOne) {
    EXPECT_EQ(life::fishing_goal(nullptr), std::nullopt);
    EXPECT_EQ(life::fishing_goal(3), 3);
    EXPECT_EQ(life::fishing_goal(3.0), 3);
    for (const json& bad : {json(0), json(-1), json(2.5), json("3"), json(true), json::object(), json(1e300)}) {
        EXPECT_EQ(fixtures::error_text([&] { life::fishing_goal(bad); }), "낚시 목표 횟수 오류") << bad.dump();
    }
}

TEST(ManualFishing, GoalTwoCastsWithAPairThenPullsThenCastsDirectly) {
    FishingDesk f("ss");
    const json result = f.d.service.fishing(2);
    EXPECT_EQ(result, (json{{"state", "complete"}, {"completed", 2}, {"basis", "native_fishing_terminal_success"}}));
    EXPECT_EQ(f.pressed(), "S W SP SP SP SP");
    // Both pulls inside the windows the gauges opened (on the spot's clock;
    // a pull may fall exactly at the opening).
    ASSERT_EQ(f.spot.windows.size(), 2u);
    ASSERT_EQ(f.spot.pull_times.size(), 2u);
    for (int i : {0, 1}) {
        EXPECT_GE(f.spot.pull_times[i], f.spot.windows[i].opens - 1e-6) << i;
        EXPECT_LT(f.spot.pull_times[i], f.spot.windows[i].closes) << i;
    }
    EXPECT_EQ(f.spot.casts, 2);
    const json run = f.record();
    EXPECT_EQ(run.value("kind", ""), "fishing");
    EXPECT_EQ(run.value("state", ""), "complete");
    EXPECT_EQ(run.value("completed", -1), 2);
    EXPECT_EQ(run.value("attempts", -1), 2);
    // Outside a queue the run has a fresh identity of 32 hex digits.
    const std::string signature = run.value("signature", "");
    EXPECT_EQ(signature.size(), 32u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(f.spot.capture->closes, 1);
}

TEST(ManualFishing, AfterAFailureOrAbortThePairComesBackWithOneHold) {
    for (const std::string outcomes : {"fs", "as"}) {
        FishingDesk f(outcomes);
        EXPECT_EQ(f.d.service.fishing(1).value("completed", -1), 1) << outcomes;
        EXPECT_EQ(f.pressed(), "S W SP SP S W SP SP") << outcomes;
        EXPECT_EQ(f.record().value("attempts", -1), 2);
        const std::vector<FishingDesk::Key> keys = f.keys();
        for (std::size_t pair : {0u, 4u}) {
            const double s = keys[pair].up - keys[pair].down, w = keys[pair + 1].up - keys[pair + 1].down;
            EXPECT_GE(s, 0.131 - 1e-6) << outcomes;
            EXPECT_LE(s, 0.159 + 1e-6) << outcomes;
            EXPECT_NEAR(s, w, 1e-6) << outcomes << ": S and W of one pair hold alike";
        }
    }
}

TEST(ManualFishing, GoalThreeEndsAfterTheThirdSuccessHoweverManyFailed) {
    FishingDesk f("sfsfs");
    EXPECT_EQ(f.d.service.fishing(3).value("completed", -1), 3);
    EXPECT_EQ(f.spot.casts, 5);
    EXPECT_EQ(f.record().value("attempts", -1), 5);
    // s → direct, f → pair, s → pair, f → direct... each cast after a success is Space alone.
    EXPECT_EQ(f.pressed(), "S W SP SP SP SP S W SP SP SP SP S W SP SP");
}

TEST(ManualFishing, OneGaugeVersionIsPulledOnceANewVersionAgain) {
    FishingDesk f("g");
    EXPECT_EQ(f.d.service.fishing(1).value("completed", -1), 1);
    // The cast, a pull of the first gauge, a pull of the second one; never a
    // second pull of the same version although its window stayed open.
    EXPECT_EQ(f.pressed(), "S W SP SP SP");
    ASSERT_EQ(f.spot.pull_times.size(), 2u);
    EXPECT_GE(f.spot.pull_times[1], f.spot.windows[1].opens - 1e-6);
}

TEST(ManualFishing, AutomaticModeEndsIncompleteWithItsReason) {
    FishingDesk f("m");
    const json result = f.d.service.fishing(2);
    EXPECT_EQ(result, (json{{"state", "incomplete"},
                            {"reason", "집중해서 낚기(수동 모드)로 바꾼 뒤 다시 시작해 주세요."},
                            {"completed", 0}}));
    EXPECT_EQ(f.pressed(), "S W SP");
    EXPECT_EQ(f.record().value("state", ""), "incomplete");
}

TEST(ManualFishing, ASilentCastEndsAtTwoEqualIdleReadsAndTheNextStartsWithThePair) {
    FishingDesk f("sqs");
    EXPECT_EQ(f.d.service.fishing(2).value("completed", -1), 2);
    // Success, then a direct cast nobody answered: after 8 s of quiet two
    // equal idle reads 3 s apart end it, uncounted, and the pair comes back.
    EXPECT_EQ(f.pressed(), "S W SP SP SP S W SP SP");
    EXPECT_EQ(f.record().value("attempts", -1), 2);
    const std::vector<FishingDesk::Key> keys = f.keys();
    EXPECT_GE(keys[5].down - keys[4].down, 8.0 + 3.0);
    EXPECT_GE(f.tool.reads, 2);
    EXPECT_TRUE(std::find(f.d.lines.begin(), f.d.lines.end(), std::string(life::MSG_FISHING_IDLE_END)) != f.d.lines.end());
}

TEST(ManualFishing, ABusyCharacterNeverEndsASilentCast) {
    FishingDesk f("sq");
    f.tool.activity["MainButtonState"] = "Stop";
    f.tool.activity["IsAutoPlaying"] = true;
    f.d.service.set_check_bound([&f] {
        if (f.d.seconds() > 120) throw Cancelled("멈춤");
    });
    EXPECT_THROW(f.d.service.fishing(2), Cancelled);
    EXPECT_EQ(f.pressed(), "S W SP SP SP");  // observed for two minutes, nothing more pressed
    EXPECT_GT(f.tool.reads, 20);
    EXPECT_EQ(f.record().value("state", ""), "cancelled");
    EXPECT_EQ(f.record().value("completed", -1), 1);
}

TEST(ManualFishing, ACaptureRestartDuringABiteDropsTheGaugeUntilANewOne) {
    FishingDesk f("r");
    EXPECT_EQ(f.d.service.fishing(1).value("completed", -1), 1);
    EXPECT_EQ(f.spot.capture->restarts, 1);
    EXPECT_EQ(f.pressed(), "S W SP SP");
    ASSERT_EQ(f.spot.windows.size(), 2u);
    ASSERT_EQ(f.spot.pull_times.size(), 1u);
    // Only the new flow's gauge was pulled.
    EXPECT_GE(f.spot.pull_times[0], f.spot.windows[1].opens - 1e-6);
    EXPECT_LT(f.spot.pull_times[0], f.spot.windows[1].closes);
}

TEST(ManualFishing, AUserKeyBetweenWAndTheCastLeavesTheCastUnsent) {
    FishingDesk f("s");
    // The user taps a key right after the program's W went up.
    bool scripted = false;
    f.spot.also = [&](const platform::RecordedInput& in) {
        if (!scripted && in.source == platform::RecordedInput::Source::program && in.vk == 'W' &&
            (in.flags & platform::KEYEVENTF_KEYUP)) {
            scripted = true;
            f.d.g.desktop->user_key(in.at + std::chrono::milliseconds(20), 'A');
        }
    };
    EXPECT_EQ(f.d.service.fishing(1).value("completed", -1), 1);
    // The first pair was followed by no Space; the observation found the
    // character idle and started over with a new pair.
    EXPECT_EQ(f.pressed(), "S W S W SP SP");
    EXPECT_EQ(f.spot.casts, 1);
    EXPECT_EQ(f.record().value("attempts", -1), 1);
}

TEST(ManualFishing, AGaugeQueuedInsideThePullsInputDoorIsSeenBeforeThePress) {
    // The update lands at one of the service's checks once the first window
    // is open: the 1st is the watch loop's own, before its drain; the 2nd and
    // 3rd are the input door's before the pull's guard, the 4th and 5th come
    // after it, the 5th the window's right before the press hook (which runs
    // the guard again). Whichever, the older version's pull stays unsent and
    // only the new one is pulled.
    for (const int landing : {2, 3, 4, 5}) {
        FishingDesk f("s");
        int checks = 0;
        f.d.service.set_check_bound([&f, &checks, landing] {
            if (f.d.seconds() > RUNAWAY_SECONDS) throw std::runtime_error("fishing never ended");
            const double wall = std::chrono::duration<double>(f.d.g.clock.utc_now().time_since_epoch()).count();
            if (f.spot.windows.size() != 1 || wall < f.spot.windows[0].opens) return;
            if (++checks == landing) f.spot.gauge_again(60.0f);
        });
        EXPECT_EQ(f.d.service.fishing(1).value("completed", -1), 1) << landing;
        EXPECT_EQ(f.pressed(), "S W SP SP") << landing;
        ASSERT_EQ(f.spot.windows.size(), 2u) << landing;
        ASSERT_EQ(f.spot.pull_times.size(), 1u) << landing;
        EXPECT_GE(f.spot.pull_times[0], f.spot.windows[1].opens - 1e-6) << landing;
        // Only the guard run by the press hook says why it held the press.
        const bool refused = std::find(f.d.lines.begin(), f.d.lines.end(), std::string(life::MSG_FISHING_PULL_REFUSED)) !=
                             f.d.lines.end();
        EXPECT_EQ(refused, landing >= 4) << landing;
    }
}

TEST(ManualFishing, AKeyHeldWhileTheLineWaitsHoldsThePullUntilItIsReleased) {
    FishingDesk f("s");
    // From a second after the cast (the line has waited a while) the user
    // holds a key until the pull window has been open for a moment.
    base::MonoTime from{}, to{};
    f.spot.also = [&](const platform::RecordedInput& in) {
        if (from == base::MonoTime{} && in.source == platform::RecordedInput::Source::program && in.vk == 32 &&
            (in.flags & platform::KEYEVENTF_KEYUP)) {
            from = in.at + std::chrono::seconds(1);
            to = in.at + std::chrono::milliseconds(2600);
            f.d.g.desktop->user_hold_key('A', from, to);
        }
    };
    EXPECT_EQ(f.d.service.fishing(1).value("completed", -1), 1);
    EXPECT_EQ(f.pressed(), "S W SP SP");
    // The pull went down only once the key was up again.
    std::vector<base::MonoTime> spaces;
    for (const platform::RecordedInput& in : f.d.g.desktop->program_inputs()) {
        if (in.kind == platform::RecordedInput::Kind::key && in.vk == 32 && !(in.flags & platform::KEYEVENTF_KEYUP)) {
            spaces.push_back(in.at);
        }
    }
    ASSERT_EQ(spaces.size(), 2u);
    EXPECT_GT(spaces[1], to);
    ASSERT_EQ(f.spot.pull_times.size(), 1u);
    EXPECT_LT(f.spot.pull_times[0], f.spot.windows[0].closes);
}

TEST(ManualFishing, AQueueItemResumesItsCounts) {
    FishingDesk f("ss");
    f.d.service.set_task_identity(std::string("queue-item-7"));
    f.d.service.set_check_bound([&f] {
        if (f.spot.casts == 2) throw Cancelled("멈춤");
    });
    EXPECT_THROW(f.d.service.fishing(2), Cancelled);
    EXPECT_EQ(f.record().value("completed", -1), 1);
    EXPECT_EQ(f.record().value("signature", ""), "queue-item-7");

    LifeService again({.connector = &f.tool,
                       .store = &f.d.store,
                       .ui_status = [&f](const std::string& line) { f.d.on_status(line); },
                       .clock = &f.d.g.clock,
                       .ui_settings_reader = f.d.g.reader});
    again.attach_window(f.d.window);
    again.set_capture_factory(f.spot.factory());
    again.set_task_identity(std::string("queue-item-7"));
    const json result = again.fishing(2);
    EXPECT_EQ(result.value("completed", -1), 2);
    EXPECT_EQ(f.record().value("state", ""), "complete");
}

}  // namespace
}  // namespace mini_torvek
