// The per-job automation service on the virtual desktop: checks and waits,
// pacing, the input door with a scripted user, generation accounting, the
// activity readers and the preparation of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <limits>
#include <system_error>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "game_desk.hpp"
#include "service_desk.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/game_input_scope.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/timing.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
using platform::RecordedInput;

double since(base::MonoTime from, base::MonoTime to) { return std::chrono::duration<double>(to - from).count(); }

// ---- lifecycle ----

TEST(AutomationLifecycle, ASleepChecksBeforeEverySliceOfAtMostATenthOfASecond) {
    const struct {
        double seconds;
        int checks;
    } cases[] = {{0, 1}, {-2, 1}, {0.35, 5}, {1.0, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        ServiceDesk d;
        int checks = 0;
        d.boundary = [&](RuleService&) { ++checks; };
        const auto start = d.g.now();
        d.s.sleep(base::Seconds(c.seconds));
        EXPECT_EQ(checks, c.checks);
        EXPECT_NEAR(since(start, d.g.now()), std::max(c.seconds, 0.0), 1e-6);
    }
}

TEST(AutomationLifecycle, AStopFromAnotherThreadEndsEveryWaitWithTheUserMessage) {
    struct Case {
        const char* name;
        std::function<void(ServiceDesk&)> wait;
    };
    const std::vector<Case> cases = {
        {"sleep", [](ServiceDesk& d) { d.s.sleep(std::chrono::seconds(600)); }},
        {"input lock", [](ServiceDesk& d) { d.s.input("click", d.ref()); }},
        {"held key of a long press",
         [](ServiceDesk& d) { d.s.input("map_long_press", std::make_pair(d.ref(), base::Seconds(4.0))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesk d;
        std::atomic<bool> blocked{false};
        std::optional<InputScope> other;  // another input of the engine holds the lock
        if (std::string(c.name) == "input lock") {
            other.emplace();
            blocked = true;
        } else if (std::string(c.name) == "sleep") {
            d.g.clock.set_auto_advance(false);
            blocked = true;
        } else {
            // The button goes down, then the clock stops so the hold waits for real.
            d.g.desktop->on_call("mouse_event", 1, [&](platform::VirtualDesktop&) {
                d.g.clock.set_auto_advance(false);
                blocked = true;
            });
        }
        std::string message;
        std::thread worker([&] {
            message = error_text<Cancelled>([&] { c.wait(d); });
        });
        ASSERT_TRUE(fixtures::eventually([&] { return blocked.load() && (other || d.g.clock.sleepers() == 1); }));
        const auto stopped_at = d.g.now();
        d.s.stop();
        worker.join();
        EXPECT_EQ(message, MSG_USER_STOPPED);
        EXPECT_LE(since(stopped_at, d.g.now()), 0.1);
        other.reset();
    }
}

TEST(AutomationLifecycle, AClosedGameWindowEndsTheJob) {
    ServiceDesk d;
    d.g.desktop->at(d.g.in(0.25), [h = d.g.game.hwnd](platform::VirtualDesktop& desk) { desk.close_window(h); });
    EXPECT_EQ(error_text<GameClientClosed>([&] { d.s.sleep(std::chrono::seconds(5)); }), MSG_GAME_WINDOW_CLOSED);
    EXPECT_EQ(error_text<GameClientClosed>([&] { d.s.check(); }), MSG_GAME_WINDOW_CLOSED);
}

TEST(AutomationLifecycle, AnUnavailableRulesBoundaryIsReportedWaitedForAndRetried) {
    ServiceDesk d;
    int calls = 0;
    d.boundary = [&](RuleService&) {
        if (++calls <= 2) throw ObservationUnavailable("프로세스 목록을 읽지 못했습니다.");
    };
    const auto start = d.g.now();
    d.s.check();
    EXPECT_EQ(calls, 3);
    EXPECT_NEAR(since(start, d.g.now()), 2.0, 1e-6);
    const std::string line = std::string(MSG_RULES_RECHECK) + "프로세스 목록을 읽지 못했습니다.";
    EXPECT_EQ(std::count(d.lines.begin(), d.lines.end(), line), 2);

    // A stop during the wait ends it at once; a window that closed meanwhile ends the job.
    calls = 0;
    d.g.desktop->at(d.g.in(0.5), [&](platform::VirtualDesktop&) { d.s.stop(); });
    EXPECT_EQ(error_text<Cancelled>([&] { d.s.check(); }), MSG_USER_STOPPED);
    ServiceDesk closing;
    closing.boundary = [&](RuleService&) { throw ObservationUnavailable("x"); };
    closing.g.desktop->at(closing.g.in(0.5), [h = closing.g.game.hwnd](platform::VirtualDesktop& desk) {
        desk.close_window(h);
    });
    EXPECT_EQ(error_text<GameClientClosed>([&] { closing.s.check(); }), MSG_GAME_WINDOW_CLOSED);
}

TEST(AutomationLifecycle, TheOcrReaderChecksAndReportsThroughTheService) {
    ServiceDesk d;
    auto engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    d.s.set_ocr(std::make_shared<FocusedOCR>(engine, d.g.clock));
    // The engine fails once; the user stops the job meanwhile.
    engine->failures.push_back([&] {
        d.s.stop();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_EQ(error_text<Cancelled>([&] { d.s.ocr()->guarded_inference(cv::Mat(8, 8, CV_8UC3)); }), MSG_USER_STOPPED);
    EXPECT_EQ(d.lines, std::vector<std::string>{std::string(MSG_OCR_RETRY)});
}

// ---- pacing ----

TEST(AutomationPacing, AStepWaitsOnlyOnceAfterAPressAndNotBeforeAny) {
    ServiceDesk d;
    d.store.set_preference({"input", "coordinate_interval_randomized"}, false);
    auto sequence = d.s.coordinate_sequence();
    auto start = d.g.now();
    d.s.coordinate_step();
    EXPECT_EQ(d.g.now(), start);

    std::vector<base::MonoTime> pressed;
    ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(pressed)));
    d.s.coordinate_step();
    EXPECT_NEAR(since(pressed.at(0), d.g.now()), 0.8, 1e-6);
    start = d.g.now();
    d.s.coordinate_step();
    EXPECT_EQ(d.g.now(), start);
}

TEST(AutomationPacing, PacedInputsOfOneSequenceAreAtLeastTheDrawnIntervalApart) {
    ServiceDesk d;
    std::vector<base::MonoTime> pressed;
    {
        auto sequence = d.s.coordinate_sequence();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(pressed)));
    }
    ASSERT_EQ(pressed.size(), 3u);
    ASSERT_TRUE(d.window->input_interval_choice);
    for (int i = 1; i < 3; ++i) {
        const double gap = since(pressed[i - 1], pressed[i]);
        EXPECT_GE(gap, 0.8);
        EXPECT_LE(gap, 1.5);  // the draw, plus the press's own checks
    }
    EXPECT_GE(since(pressed[1], pressed[2]) + 1e-9, d.window->input_interval_choice->interval.count());
}

TEST(AutomationPacing, ChangingTheIntervalDuringAWaitRedrawsOnceAndTheWaitFollowsIt) {
    ServiceDesk d;
    d.store.set_preference({"input", "coordinate_interval_seconds"}, 2.0);
    d.store.set_preference({"input", "coordinate_interval_randomized"}, false);
    const auto previous = d.g.now();
    d.g.desktop->at(d.g.in(0.5), [&](platform::VirtualDesktop&) {
        d.store.set_preference({"input", "coordinate_interval_seconds"}, 1.0);
        d.store.set_preference({"input", "coordinate_interval_randomized"}, true);
    });
    CountingRandom one_draw;
    timing::sample_input_interval(base::Seconds(1.0), true, &one_draw);
    d.s.wait_input_interval(previous);
    ASSERT_TRUE(d.window->input_interval_choice);
    const InputIntervalChoice choice = *d.window->input_interval_choice;
    EXPECT_EQ(choice.base.count(), 1.0);
    EXPECT_TRUE(choice.randomized);
    EXPECT_GE(choice.interval.count(), 1.0);
    EXPECT_LE(choice.interval.count(), 1.25);
    EXPECT_NEAR(since(previous, d.g.now()), choice.interval.count(), 0.1 + 1e-6);
    EXPECT_GE(since(previous, d.g.now()) + 1e-6, choice.interval.count());
    EXPECT_EQ(d.random.draws, one_draw.draws);  // redrawn once, not at every poll
}

TEST(AutomationPacing, AChildServiceOnTheSameWindowWaitsTheParentsGap) {
    ServiceDesk d;
    const auto previous = d.g.now();
    d.s.wait_input_interval(previous);
    const base::Seconds gap = d.window->input_interval_choice->interval;
    const int draws = d.random.draws;

    AutomationService child({.store = &d.store,
                             .repeat_range = d.s.repeat_range(),
                             .clock = &d.g.clock,
                             .stop_source = d.s.stop_source(),
                             .random = &d.random});
    child.attach_window(d.s.window());
    child.wait_input_interval(previous);
    EXPECT_EQ(d.random.draws, draws);
    EXPECT_EQ(d.window->input_interval_choice->interval, gap);

    // A child without the shared window would draw its own.
    AutomationService alone({.store = &d.store, .repeat_range = d.s.repeat_range(), .clock = &d.g.clock, .random = &d.random});
    alone.wait_input_interval(d.g.now());
    EXPECT_EQ(d.random.draws, draws + 1);
}

TEST(AutomationPacing, FishingKeysRecordTheirPressPointerMovesNeitherWaitNorRecord) {
    ServiceDesk d;
    d.store.set_preference({"input", "coordinate_interval_randomized"}, false);
    auto sequence = d.s.coordinate_sequence();
    std::vector<base::MonoTime> clicks, fishing;
    ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(clicks)));
    ASSERT_TRUE(d.s.input("fishing_key", std::string("W"), d.timed(fishing)));
    EXPECT_LT(since(clicks.at(0), fishing.at(0)), 0.5);  // no interval before a fishing key
    EXPECT_EQ(d.s.last_paced_press(), fishing.at(0));

    ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(clicks)));
    EXPECT_GE(since(fishing.at(0), clicks.at(1)) + 1e-9, 0.8);  // measured from the fishing press
    EXPECT_LT(since(fishing.at(0), clicks.at(1)), 1.2);

    const auto before_move = d.g.now();
    ASSERT_TRUE(d.s.input("move", d.ref()));
    EXPECT_LT(since(before_move, d.g.now()), 0.5);
    ASSERT_TRUE(d.s.input("park", d.ref()));
    EXPECT_EQ(d.s.last_paced_press(), clicks.at(1));
}

TEST(AutomationPacing, LeavingASequenceByAnErrorRestoresBothDepthsAndReleasesTheRules) {
    ServiceDesk d;
    d.window->coordinate_sequence_depth = 2;  // a parent's tape on the shared window
    {
        auto open = d.s.coordinate_sequence();  // one sequence of this service already open
        try {
            auto outer = d.s.coordinate_sequence();
            auto inner = d.s.coordinate_sequence();
            fixtures::write_text(d.data.path() / "execution.json",
                                 json{{"schema", 1}, {"revision", "r2"}, {"values", json::object()}}.dump());
            EXPECT_EQ(d.s.coordinate_depth(), 3);
            EXPECT_EQ(d.window->coordinate_sequence_depth, 5);
            d.g.clock.advance(std::chrono::seconds(1));
            d.s.check();  // held: the new revision waits
            EXPECT_NE(d.manager->active()->revision(), "r2");
            throw InputInterrupted("관측 변경");
        } catch (const InputInterrupted&) {
        }
        EXPECT_EQ(d.s.coordinate_depth(), 1);
        EXPECT_EQ(d.window->coordinate_sequence_depth, 3);
    }
    EXPECT_EQ(d.s.coordinate_depth(), 0);
    EXPECT_EQ(d.window->coordinate_sequence_depth, 2);
    d.g.clock.advance(std::chrono::seconds(1));
    d.s.check();
    EXPECT_EQ(d.manager->active()->revision(), "r2");
    EXPECT_TRUE(d.has_line("외부 실행 규칙 적용 · r2"));
}

TEST(AutomationPacing, TheCycleWaitReportsItsDrawAndRange) {
    const struct {
        std::pair<double, double> range;
        const char* shown;
    } cases[] = {{{1.0, 3.0}, "(1~3초 랜덤)"}, {{2.5, 2.5}, "(2.5~2.5초 랜덤)"}, {{0.0, 0.25}, "(0~0.25초 랜덤)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ServiceDesk d({base::Seconds(c.range.first), base::Seconds(c.range.second)});
        const auto start = d.g.now();
        d.s.wait_next_cycle("채집");
        ASSERT_FALSE(d.lines.empty());
        const std::string& line = d.lines.back();
        const double waited = since(start, d.g.now());
        char delay[32];
        std::snprintf(delay, sizeof delay, "%.2f", waited);
        EXPECT_EQ(line, std::string("채집 완료 · 다음 실행까지 ") + delay + "초 대기 " + c.shown);
        EXPECT_GE(waited, c.range.first - 1e-9);
        EXPECT_LE(waited, c.range.second + 1e-9);
    }
    EXPECT_THROW([] { AutomationService reversed({.repeat_range = {base::Seconds(3.0), base::Seconds(1.0)}}); }(),
                 MiniError);
}

// ---- the input door ----

TEST(AutomationInput, RecentUserInputDefersOrWaitsForTheResumeDelay) {
    ServiceDesk d;
    d.user_moves_now();
    d.g.clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(d.s.input("click", d.ref(), {.wait_for_idle = false}));
    EXPECT_EQ(d.s.input_defer_reason(), MSG_RECENT_INPUT);
    EXPECT_EQ(d.events(), 0u);

    const auto start = d.g.now();
    std::vector<base::MonoTime> pressed;
    ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(pressed)));
    EXPECT_GE(since(start, pressed.at(0)), 4.0);
    EXPECT_LE(since(start, pressed.at(0)), 4.5);
    EXPECT_EQ(d.events(), 2u);
}

TEST(AutomationInput, APressReadsTheRulesTheServiceHoldsNotTheThreadsActiveRules) {
    ServiceDesk d;
    // This thread's active rules carry a click clearance no press can use;
    // the configured manager's, which the service holds for the input, are
    // the shipped ones.
    const fixtures::RulesScope unusable{fixtures::with_values(
        fixtures::shipped_rules(), fixtures::geometry_values({{"interaction._PIXEL_CLEARANCE", "wide"}}))};
    EXPECT_EQ(d.s.rules(), d.manager->active());
    std::vector<base::MonoTime> pressed;
    ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(pressed)));
    EXPECT_EQ(pressed.size(), 1u);
}

TEST(AutomationInput, AFailedGuardInterruptsOrSkipsWithItsReason) {
    struct Case {
        const char* name;
        bool skip;
        std::optional<std::string> guard_reason;
        std::string_view expected;  // the error, or the reason of a skip
    };
    const std::vector<Case> cases = {
        {"interrupt", false, std::nullopt, MSG_GUARD_FAILED},
        {"skip with the guard's reason", true, "대상 사라짐", "대상 사라짐"},
        {"skip without one", true, std::nullopt, MSG_GUARD_SKIPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesk d;
        int ownership = 0;
        d.ownership = [&] { ++ownership; };
        InputOptions options;
        options.skip_if_guard_fails = c.skip;
        options.guard = [&] {
            if (c.guard_reason) d.s.set_input_defer_reason(*c.guard_reason);
            return false;
        };
        if (c.skip) {
            EXPECT_FALSE(d.s.input("click", d.ref(), options));
            EXPECT_EQ(d.s.input_defer_reason(), c.expected);
        } else {
            EXPECT_EQ(error_text<InputInterrupted>([&] { d.s.input("click", d.ref(), options); }), c.expected);
        }
        EXPECT_EQ(ownership, 0);  // the guard runs before the ownership check
        EXPECT_EQ(d.events(), 0u);
    }
}

TEST(AutomationInput, ALayoutChangeDuringTheIdleWaitStopsTargetedAndOtherKindsAtTheirSteps) {
    const struct {
        const char* kind;
        std::string_view message;
        int guards;
    } cases[] = {{"click", MSG_GEOMETRY_BEFORE_GUARD, 0}, {"key", MSG_GEOMETRY_AT_OWNERSHIP, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ServiceDesk d;
        ASSERT_EQ(d.s.sync_geometry(), std::optional<std::int64_t>(1));
        d.user_moves_now();
        d.g.desktop->at(d.g.in(2.0), [h = d.g.game.hwnd](platform::VirtualDesktop& desk) {
            desk.resize_window(h, 1600, 900);
        });
        int guards = 0;
        InputOptions options;
        options.guard = [&] {
            ++guards;
            return true;
        };
        const InputValue value = std::string(c.kind) == "click" ? InputValue(d.ref()) : InputValue(std::string("ESC"));
        EXPECT_EQ(error_text<InputInterrupted>([&] { d.s.input(c.kind, value, options); }), c.message);
        EXPECT_EQ(guards, c.guards);
        EXPECT_EQ(d.events(), 0u);
        EXPECT_EQ(d.s.input_resume_generation(), 1);
        EXPECT_TRUE(d.has_line(MSG_LAYOUT_CHANGED));
    }
}

TEST(AutomationInput, UnsentInterruptionsAreRetriedOnlyBeforeTheHookRan) {
    struct Case {
        const char* name;
        bool wait_for_idle;
        bool hook_interrupts;  // else the user moves at the window's last point test
        std::string outcome;   // "pressed", "deferred" or "raised"
    };
    const std::vector<Case> cases = {
        {"user moved at the last check, waiting", true, false, "pressed"},
        {"user moved at the last check, not waiting", false, false, "deferred"},
        {"interrupted after the hook ran", true, true, "raised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesk d;
        int hooks = 0;
        if (!c.hook_interrupts) {
            d.g.desktop->on_call("WindowFromPoint", 3, [&](platform::VirtualDesktop& desk) {
                d.g.clock.advance(std::chrono::milliseconds(2));
                desk.user_move(d.g.now(), 5, 5);
            });
        }
        InputOptions options;
        options.wait_for_idle = c.wait_for_idle;
        options.before_send = [&] {
            ++hooks;
            if (c.hook_interrupts) throw UnsentInputInterrupted("영수증 기록 전 화면 변경");
        };
        std::string outcome;
        try {
            outcome = d.s.input("click", d.ref(), options) ? "pressed" : "deferred";
        } catch (const UnsentInputInterrupted&) {
            outcome = "raised";
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(hooks, c.outcome == "deferred" ? 0 : 1);
        EXPECT_EQ(d.has_line(MSG_UNSENT_RETRY), c.outcome == "pressed");
        if (c.outcome == "deferred") {
            EXPECT_EQ(d.s.input_defer_reason(), "사용자 입력이 새로 감지되어 전송 전 같은 단계에서 대기합니다.");
        }
        EXPECT_EQ(d.events(), c.outcome == "pressed" ? 2u : 0u);
    }
}

// An armed key press skips only checks whose outcome cannot have moved: with
// anything changed between arming and pressing, it ends as the same press
// unarmed would.
TEST(AutomationInput, AnArmedKeyEndsAsTheUnarmedOneWhateverChangedSinceArming) {
    using Change = std::function<void(ServiceDesk&)>;
    struct Case {
        const char* name;
        Change change;
    };
    const std::vector<Case> cases = {
        {"nothing", [](ServiceDesk&) {}},
        {"the user moved the mouse", [](ServiceDesk& d) { d.user_moves_now(); }},
        {"the user pressed a key",
         [](ServiceDesk& d) {
             d.g.clock.advance(std::chrono::milliseconds(1));
             d.g.desktop->user_key(d.g.now(), 65);
         }},
        {"another window came in front", [](ServiceDesk& d) { d.g.cover({0, 0, 300, 300}, true); }},
        {"the game was minimised", [](ServiceDesk& d) { d.g.desktop->set_iconic(d.g.game.hwnd, true); }},
        {"the game window was resized", [](ServiceDesk& d) { d.g.desktop->resize_window(d.g.game.hwnd, 1600, 900); }},
        {"the game window was moved", [](ServiceDesk& d) { d.g.desktop->move_window(d.g.game.hwnd, 40, 30); }},
    };
    // One desk at a time: each installs its own desktop.
    const auto press = [](bool arm, const Change& change) {
        ServiceDesk d;
        if (arm) {
            EXPECT_TRUE(d.s.arm_input("fishing_key"));
        }
        change(d);
        std::string outcome;
        try {
            outcome = d.s.input("fishing_key", std::string("SPACE"), {.skip_if_guard_fails = true, .wait_for_idle = false})
                          ? "pressed"
                          : "deferred: " + d.s.input_defer_reason().value_or("");
        } catch (const std::exception& e) {
            outcome = std::string("raised: ") + e.what();
        }
        return outcome + " / events " + std::to_string(d.events());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string armed = press(true, c.change);
        EXPECT_EQ(armed, press(false, c.change));
        if (std::string_view(c.name) == "nothing") {
            EXPECT_EQ(armed, "pressed / events 2");
        } else if (std::string_view(c.name).starts_with("the user")) {
            EXPECT_EQ(armed, "deferred: " + std::string(MSG_RECENT_INPUT) + " / events 0");
        }
    }
}

TEST(AutomationInput, AnArmedKeyRefusesWhenTheUserActsRightBeforeThePress) {
    // The door found the armed facts current; the user moves while the
    // caller's guard runs, and the window's last test before the press sees it.
    ServiceDesk d;
    ASSERT_TRUE(d.s.arm_input("fishing_key"));
    int guards = 0;
    InputOptions options{.guard = [&] {
                             ++guards;
                             d.user_moves_now();
                             return true;
                         },
                         .skip_if_guard_fails = true,
                         .wait_for_idle = false};
    EXPECT_FALSE(d.s.input("fishing_key", std::string("SPACE"), options));
    EXPECT_EQ(guards, 1);
    EXPECT_EQ(d.events(), 0u);
    // The armed state went with that input: the next one runs every check.
    EXPECT_FALSE(d.s.input("fishing_key", std::string("SPACE"), {.wait_for_idle = false}));
    EXPECT_EQ(d.s.input_defer_reason(), MSG_RECENT_INPUT);
    EXPECT_EQ(d.events(), 0u);
}

// The desk's window and stop, with a service on the configured manager's
// own rules boundary (the desk's service runs its seam instead).
struct ManagerBoundaryDoor {
    ServiceDesk d;
    AutomationService s{options()};
    int checks = 0;
    ManagerBoundaryDoor() {
        s.attach_window(d.window);
        s.set_check_bound([this] {
            ++checks;
            if (on_check) on_check(checks);
        });
    }
    AutomationOptions options() {
        AutomationOptions o;
        o.store = &d.store;
        o.ui_status = [this](const std::string& text) { d.lines.push_back(text); };
        o.clock = &d.g.clock;
        o.stop_source = d.s.stop_source();
        o.random = &d.random;
        return o;
    }
    // A fishing key; "pressed" with the revision its press held, else what
    // stopped it; and the events sent.
    std::string press(const std::function<void()>& before_press = {}) {
        std::string outcome;
        std::string revision;
        InputOptions options{.guard = [this, &revision] {
                                 revision = s.rules()->revision();
                                 return true;
                             },
                             .wait_for_idle = false,
                             .before_send = before_press};
        try {
            outcome = s.input("fishing_key", std::string("SPACE"), options) ? "pressed " + revision : "deferred";
        } catch (const Cancelled&) {
            outcome = "cancelled";
        }
        return outcome + " / events " + std::to_string(d.events());
    }
    std::function<void(int)> on_check;
};

TEST(AutomationInput, ARuleChangeOrStopJustBeforeTheDoorIsSeenByItsOpeningCheck) {
    // The caller checked a moment ago, so the door may stand on that check's
    // rules answer only while nothing it depends on moved.
    const json next = {{"schema", 1}, {"revision", "r2"}, {"values", json::object()}};
    struct Case {
        const char* name;
        std::function<void(ManagerBoundaryDoor&)> change;
        // The revision the press held (empty: the one active before); none:
        // the press was cancelled.
        std::optional<std::string> revision;
    };
    const std::vector<Case> cases = {
        {"nothing", [](ManagerBoundaryDoor&) {}, ""},
        {"a document staged by another caller", [&](ManagerBoundaryDoor& door) { door.d.manager->install(next); }, "r2"},
        {"a document written once the poll is due",
         [&](ManagerBoundaryDoor& door) {
             fixtures::write_text(door.d.data.path() / "execution.json", next.dump());
             door.d.g.clock.advance(std::chrono::seconds(1));
         },
         "r2"},
        {"a stop", [](ManagerBoundaryDoor& door) { door.s.stop(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerBoundaryDoor door;
        door.s.check();
        const std::string before = door.d.manager->active()->revision();
        c.change(door);
        const std::string expected =
            !c.revision ? "cancelled / events 0"
                        : "pressed " + (c.revision->empty() ? before : *c.revision) + " / events 2";
        EXPECT_EQ(door.press(), expected);
    }
}

TEST(AutomationInput, AStopOrRuleErrorLandingBetweenTheDoorsChecksIsSeenByTheNextBeforeThePress) {
    // How many checks one press runs from the door's opening to the window's
    // last one before the key goes down.
    int total = 0;
    {
        ManagerBoundaryDoor door;
        ASSERT_EQ(door.press(), "pressed " + door.d.manager->active()->revision() + " / events 2");
        total = door.checks;
    }
    ASSERT_GE(total, 3);
    for (int landing = 1; landing < total; ++landing) {
        SCOPED_TRACE("after check " + std::to_string(landing) + " of " + std::to_string(total));
        {
            ManagerBoundaryDoor door;
            door.on_check = [&door, landing](int n) {
                if (n == landing) door.s.stop();
            };
            EXPECT_EQ(door.press(), "cancelled / events 0");
        }
        {
            // Another caller refreshes onto a broken document: nothing is
            // adopted inside the press's hold, but its next check answers
            // with the error before the key goes down.
            ManagerBoundaryDoor door;
            std::string error;
            door.on_check = [&door, &error, landing](int n) {
                if (n != landing) return;
                fixtures::write_text(door.d.data.path() / "execution.json", "{ not a document");
                door.d.manager->refresh(true, false);
                error = door.d.manager->state().error;
            };
            bool reported = false;
            const std::string before = door.d.manager->active()->revision();
            EXPECT_EQ(door.press([&] { reported = !error.empty() && door.d.has_line(error); }),
                      "pressed " + before + " / events 2");
            EXPECT_TRUE(reported);
        }
    }
}

TEST(AutomationInput, ArmingNeedsAnIdleUserAKeyKindAndTheGameInFront) {
    ServiceDesk d;
    EXPECT_FALSE(d.s.arm_input("click"));  // targeted kinds are never armed
    EXPECT_FALSE(d.s.arm_input("no_such_kind"));
    d.user_moves_now();
    EXPECT_FALSE(d.s.arm_input("fishing_key"));
    d.g.clock.advance(std::chrono::seconds(30));
    d.g.cover({0, 0, 300, 300}, true);
    EXPECT_FALSE(d.s.arm_input("fishing_key"));
    EXPECT_EQ(d.events(), 0u);  // arming never sends
}

TEST(AutomationInput, AnUnregisteredKindIsRefusedOnlyAfterIdleForegroundAndOwnership) {
    ServiceDesk d;
    int ownership = 0;
    d.ownership = [&] { ++ownership; };
    d.user_moves_now();
    EXPECT_FALSE(d.s.input("double_click", d.ref(), {.wait_for_idle = false}));
    EXPECT_EQ(d.s.input_defer_reason(), MSG_RECENT_INPUT);
    const auto cover = d.g.cover(platform::RECT{0, 0, 50, 50}, true);  // another window in front
    d.g.desktop->refuse_foreground(1000);
    d.g.clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(d.s.input("double_click", d.ref(), {.wait_for_idle = false}));
    EXPECT_EQ(d.s.input_defer_reason(), MSG_FOREGROUND_WAIT);
    EXPECT_EQ(ownership, 0);
    d.g.desktop->close_window(cover);
    d.g.desktop->activate(d.g.game.hwnd);
    d.g.clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(error_text<MiniError>([&] { d.s.input("double_click", d.ref()); }), MSG_UNREGISTERED_INPUT);
    EXPECT_EQ(ownership, 1);
    EXPECT_EQ(d.events(), 0u);
}

TEST(AutomationInput, AWheelDeltaOrHoldThatIsNoneIsRefusedBeforeAnyWaitOrEvent) {
    const double inf = std::numeric_limits<double>::infinity();
    const double deltas[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e19, -1e19, 1.2e9, 12000.5};
    for (const double delta : deltas) {
        SCOPED_TRACE(delta);
        ServiceDesk d;
        d.user_moves_now();  // an idle wait would be owed first
        const auto start = d.g.now();
        EXPECT_EQ(error_text<MiniError>([&] { d.s.input("scroll", std::make_pair(d.ref(), delta)); }), MSG_WHEEL_DELTA);
        EXPECT_TRUE(d.g.desktop->program_inputs().empty());
        EXPECT_EQ(d.g.now(), start);
    }
    ServiceDesk d;
    ASSERT_TRUE(d.s.input("scroll", std::make_pair(d.ref(), -240.0)));
    EXPECT_EQ(d.events(), 2u);
    // A flag is no hold time: it never becomes a press.
    ServiceDesk flag;
    EXPECT_THROW(flag.s.input("map_long_press", std::make_pair(flag.ref(), true)), std::invalid_argument);
    EXPECT_EQ(flag.events(), 0u);
}

TEST(AutomationInput, TheOwnershipCheckRetriesWhileUnavailableAndOtherwiseEndsTheJob) {
    ServiceDesk d;
    int calls = 0;
    d.ownership = [&] {
        if (++calls == 1) throw ObservationUnavailable("창 목록을 읽지 못했습니다.");
    };
    std::vector<base::MonoTime> pressed;
    const auto start = d.g.now();
    ASSERT_TRUE(d.s.input("click", d.ref(), d.timed(pressed)));
    EXPECT_TRUE(d.has_line(std::string(MSG_OWNERSHIP_RECHECK) + "창 목록을 읽지 못했습니다."));
    EXPECT_GE(since(start, pressed.at(0)), 1.0);

    d.ownership = [] { throw MiniError("관리 화면 연결이 종료되었습니다."); };
    EXPECT_EQ(error_text<MiniError>([&] { d.s.input("click", d.ref()); }), "관리 화면 연결이 종료되었습니다.");
    EXPECT_EQ(d.events(), 2u);
}

TEST(AutomationInput, ProcessingInputShortensTheWindowsWaitsAndRestoresTheSpeed) {
    ServiceDesk d;
    std::vector<double> speeds;
    InputOptions options;
    options.guard = [&] {
        speeds.push_back(d.s.input_speed());
        throw InputInterrupted("처리 화면 불확실");
        return true;
    };
    EXPECT_THROW(d.s.processing_input("click", d.ref(), options), InputInterrupted);
    EXPECT_EQ(speeds, std::vector<double>{1.5});
    EXPECT_EQ(d.s.input_speed(), 1.0);

    // A processing input inside another one's guard restores the outer speed,
    // not the plain one.
    speeds.clear();
    InputOptions skipped;
    skipped.skip_if_guard_fails = true;
    skipped.guard = [] { return false; };
    InputOptions outer;
    outer.guard = [&] {
        EXPECT_FALSE(d.s.processing_input("click", d.ref(), skipped));
        speeds.push_back(d.s.input_speed());
        return true;
    };
    ASSERT_TRUE(d.s.processing_input("click", d.ref(), outer));
    EXPECT_EQ(speeds, std::vector<double>{1.5});
    EXPECT_EQ(d.s.input_speed(), 1.0);
}

// ---- generation accounting ----

TEST(AutomationGeneration, TheFirstInputRecordsTheStampAndLaterUserInputCountsOncePerStamp) {
    ServiceDesk d;
    ASSERT_TRUE(d.s.input("click", d.ref()));
    EXPECT_EQ(d.s.input_resume_generation(), 0);
    EXPECT_TRUE(d.s.input_stamps().foreign);
    ASSERT_TRUE(d.s.input_stamps().own);

    ASSERT_TRUE(d.s.input("click", d.ref()));  // nothing from the user in between
    EXPECT_EQ(d.s.input_resume_generation(), 0);

    d.user_moves_now();
    d.user_moves_now();  // two moves, one stamp seen
    ASSERT_TRUE(d.s.input("click", d.ref()));
    EXPECT_EQ(d.s.input_resume_generation(), 1);

    d.user_moves_now();
    d.s.sync_input_generation(last_input_stamp());
    d.s.sync_input_generation(last_input_stamp());
    EXPECT_EQ(d.s.input_resume_generation(), 2);
    ASSERT_TRUE(d.s.input("click", d.ref()));  // the same stamp again
    EXPECT_EQ(d.s.input_resume_generation(), 2);
}

TEST(AutomationGeneration, SyncCountsOnlyStampsNeitherOwnNorCounted) {
    const struct {
        const char* name;
        std::optional<std::uint32_t> own, foreign, stamp;
        int moved;
        std::optional<std::uint32_t> foreign_after;
    } cases[] = {
        {"nothing known: remembered only", std::nullopt, std::nullopt, 7u, 0, 7u},
        {"own stamp again", 5u, std::nullopt, 5u, 0, std::nullopt},
        {"new after own", 5u, std::nullopt, 9u, 1, 9u},
        {"already counted", 5u, 9u, 9u, 0, 9u},
        {"new after counted", 5u, 9u, 10u, 1, 10u},
        {"foreign baseline", std::nullopt, 9u, 9u, 0, 9u},
        {"new after foreign baseline", std::nullopt, 9u, 11u, 1, 11u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutomationService s({.input_stamps = {c.own, c.foreign}});
        s.sync_input_generation(c.stamp);
        EXPECT_EQ(s.input_resume_generation(), c.moved);
        EXPECT_EQ(s.input_stamps().foreign, c.foreign_after);
    }
}

TEST(AutomationGeneration, GeometrySyncRecordsTheFirstGenerationSilentlyAndCountsEachChange) {
    ServiceDesk d;
    EXPECT_EQ(d.s.sync_geometry(), std::optional<std::int64_t>(1));
    EXPECT_EQ(d.s.sync_geometry(), std::optional<std::int64_t>(1));
    EXPECT_EQ(d.s.input_resume_generation(), 0);
    EXPECT_FALSE(d.has_line(MSG_LAYOUT_CHANGED));
    d.g.desktop->resize_window(d.g.game.hwnd, 1600, 900);
    EXPECT_EQ(d.s.window_size(), std::make_optional(std::make_pair(1600, 900)));
    d.s.sync_geometry();
    d.g.desktop->resize_window(d.g.game.hwnd, 1920, 1080);
    d.s.sync_geometry();
    EXPECT_EQ(d.s.input_resume_generation(), 2);
    EXPECT_EQ(std::count(d.lines.begin(), d.lines.end(), MSG_LAYOUT_CHANGED), 2);
    EXPECT_TRUE(d.s.adaptive_window());
    EXPECT_TRUE(d.s.source_window());
    EXPECT_FALSE(d.s.half_window());
}

TEST(AutomationGeneration, AReadOnlyWindowHasNoGenerationButKeepsItsSize) {
    const struct {
        int width, height;
        bool half;
    } cases[] = {{1280, 720, false}, {static_cast<int>(coordinates::HALF_WINDOW_SIZE.width), static_cast<int>(coordinates::HALF_WINDOW_SIZE.height), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        GameDesk g(c.width, c.height);
        AutomationService s({.clock = &g.clock});
        s.attach_window(std::make_shared<ReadOnlyGameWindow>(g.clock));
        EXPECT_EQ(s.sync_geometry(), std::nullopt);
        EXPECT_EQ(s.window_size(), std::make_optional(std::make_pair(c.width, c.height)));
        EXPECT_EQ(s.half_window(), c.half);
        EXPECT_FALSE(s.adaptive_window());
        EXPECT_FALSE(s.observation_foreground());  // it cannot tell the foreground
    }
}

// ---- activity readers and settings ----

TEST(AutomationActivity, FlagsIdlenessAndBlockersReadTheRecordAsTheToolWritesIt) {
    const json idle = {{"Dungeon", {{"State", "NotInDungeon"}}},
                       {"combatState", {{"IsDead", false}, {"IsInCombat", false}}},
                       {"autoPlay", {{"IsAutoPlaying", false}}},
                       {"autoTravel", {{"IsAutoTraveling", false}}},
                       {"dialogue", {{"IsDialoguePlaying", false}, {"IsWaitingForSelection", false}}}};
    const auto with = [&idle](const json& patch) {
        json out = idle;
        out.merge_patch(patch);
        return out;
    };
    json top_null = idle;
    top_null["IsDead"] = nullptr;  // present at the top level, though null
    const struct {
        const char* name;
        json record;
        bool idle;
        std::vector<std::string> blockers;
    } cases[] = {
        {"free in the field", idle, true, {}},
        {"no combat group", with({{"combatState", nullptr}}), false, {"IsDead", "IsInCombat"}},
        {"top-level null IsDead wins", top_null, false, {"IsDead"}},
        {"top-level false wins over a true group", with({{"IsInCombat", false}, {"combatState", {{"IsInCombat", true}}}}),
         true, {}},
        {"in a dungeon", with({{"Dungeon", {{"State", "Playing"}}}}), false, {"Dungeon.State"}},
        {"no dungeon state", with({{"Dungeon", nullptr}}), false, {"Dungeon.State"}},
        {"auto play is no blocker", with({{"autoPlay", {{"IsAutoPlaying", true}}}}), false, {}},
        {"truthy but not true", with({{"autoTravel", {{"IsAutoTraveling", 0}}}, {"dialogue", {{"IsDialoguePlaying", 1}}}}),
         false, {}},
        {"dialogue, selection and abyss result",
         with({{"dialogue", {{"IsDialoguePlaying", true}, {"IsWaitingForSelection", true}}},
               {"IsAbyssResultSequencePlaying", true}}),
         true, {"IsDialoguePlaying", "IsWaitingForSelection", "IsAbyssResultSequencePlaying"}},
        {"abyss flag only at the top", with({{"dialogue", {{"IsAbyssResultSequencePlaying", true}}}}), true, {}},
        {"not an object", json::array(), false, {"IsDead", "IsInCombat", "Dungeon.State"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::activity_idle(c.record), c.idle);
        EXPECT_EQ(detail::field_blockers(c.record), c.blockers);
    }
    EXPECT_EQ(detail::flag(top_null, "IsDead", "combatState"), std::make_optional(json(nullptr)));
    EXPECT_EQ(detail::flag(idle, "IsDead", "missing"), std::nullopt);
}

TEST(AutomationSettings, TravelWingsOnlyForATrueBooleanAndTheResumeDelayIsLive) {
    const struct {
        const char* name;
        std::optional<json> saved;
        bool wings;
    } cases[] = {{"unset", std::nullopt, true}, {"true", json(true), true}, {"false", json(false), false},
                 {"text", json("true"), false}, {"one", json(1), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesk d;
        if (c.saved) d.store.set_preference({"travel", "use_wings"}, *c.saved);
        EXPECT_EQ(d.s.use_travel_wings(), c.wings);
    }
    ServiceDesk d;
    EXPECT_EQ(d.s.input_resume_delay(), base::Seconds(5.0));
    d.store.set_preference({"input", "resume_delay_seconds"}, 2.5);
    EXPECT_EQ(d.s.input_resume_delay(), base::Seconds(2.5));
}

// ---- route helpers ----

TEST(AutomationRoutes, TheRouteIdleWaitRunsUnlessTheLastInputIsOwnAndThenCountsIt) {
    // A pointer park is the program's own move as much as a click is: after
    // it the next observation does not wait for the user again.
    const std::vector<std::string> own_inputs[] = {{"click"}, {"park"}, {"click", "park"}, {"park", "click"}};
    for (const auto& inputs : own_inputs) {
        SCOPED_TRACE(::testing::PrintToString(inputs));
        ServiceDesk d;
        int waits = 0;
        const IdleWait counting = [&](std::stop_token, const StatusSink&, const IdleSecondsSource& delay,
                                      const std::function<void()>&) {
            ++waits;
            EXPECT_EQ(delay(), json(5.0));
        };
        wait_route_input_idle(d.s, counting);
        EXPECT_EQ(waits, 1);
        for (const std::string& kind : inputs) ASSERT_TRUE(d.s.input(kind, d.ref()));
        EXPECT_TRUE(detail::input_is_owned(d.s, last_input_stamp()));
        wait_route_input_idle(d.s, counting);
        EXPECT_EQ(waits, 1);  // the program's own input is current
        d.user_moves_now();
        wait_route_input_idle(d.s, counting);
        EXPECT_EQ(waits, 2);
        EXPECT_EQ(d.s.input_resume_generation(), 1);
    }
}

// ---- preparation ----

const json CLI_STATUS = {{"pipe", "connected"}};
const json CLI_CAPABILITIES = {{"commands", {{{"Command", "status"}}, {{"Command", "get_activity"}}, {{"Command", "stop_action"}}}}};

// A game on the virtual desktop, a route runtime prepared for it with a tiny
// pool, and the fake game tool behind a real connector.
struct PrepareDesk {
    fixtures::RulesScope rules{fixtures::shipped_rules()};
    fixtures::ShippedResourceScope resources;
    GameDesk g;
    fixtures::TempDir data;
    std::shared_ptr<ExecutionRules> manager = ServiceDesk::install(data, g.clock);
    Store store{data.path(), g.clock};
    fixtures::FakeCli cli{data.path() / "cli"};
    Connector connector{cli.executable(), ConnectorOptions{&g.clock}};
    std::shared_ptr<UiRouteRuntime> runtime = make_runtime(g);
    std::vector<std::string> lines;
    std::function<void()> ownership;  // the ownership check the service runs (empty: none)
    AutomationService s{{.connector = &connector,
                         .store = &store,
                         .ui_status = [this](const std::string& text) { lines.push_back(text); },
                         .clock = &g.clock,
                         .execution_guard =
                             [this] {
                                 if (ownership) ownership();
                             },
                         .route_runtime = runtime,
                         .ui_settings_reader = g.reader}};

    static std::shared_ptr<UiRouteRuntime> make_runtime(GameDesk& g) {
        UiRouteRuntimeOptions options;
        options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        options.require_prepared = true;
        options.cache = false;
        options.clock = &g.clock;
        options.rules = execution_rules::snapshot();
        return std::make_shared<UiRouteRuntime>(options);
    }

    explicit PrepareDesk(bool prepared = true, const json& tool_status = CLI_STATUS) {
        if (prepared) {
            GameWindow probe(g.prepared_runtime(), g.clock, g.reader);
            runtime->prepare_all(probe, fixtures::TinyCompiler{});
        }
        cli.reply("status", tool_status);
        cli.reply("capabilities", CLI_CAPABILITIES);
        cli.reply("stop_action", json::object());
    }
    ~PrepareDesk() { execution_rules::install_manager(nullptr); }
    bool has_line(std::string_view text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
};

TEST(AutomationPrepare, BindsTheGameAndReportsTheWindowThenDrainsPopupsLast) {
    PrepareDesk d;
    std::vector<std::string> at_drain;
    const FullscreenPopupDrain previous = install_fullscreen_popup_drain([&](AutomationService& service) {
        at_drain.push_back(service.window() ? "window" : "no window");
        at_drain.push_back(std::to_string(d.cli.starts("capabilities").size()));
        return false;
    });
    d.s.prepare();
    install_fullscreen_popup_drain(previous);
    EXPECT_EQ(at_drain, (std::vector<std::string>{"window", "1"}));
    ASSERT_TRUE(d.s.game_window());
    EXPECT_TRUE(d.s.game_window()->bound());
    EXPECT_EQ(d.s.ui_route_runtime(), d.runtime);
    const std::vector<std::string> expected = {
        "실행 게임 화면 · 1920×1080 · source-calculated · 물리 게임 영역 기준",
        "게임 UI 설정 · pc / 70% · 게임 설정 기록에서 조회",
        "좌표 경로 · 16:9 PC70은 기존 좌표 유지 · 그 외는 클라이언트 수식/버튼 ID 참조",
    };
    EXPECT_EQ(d.lines, expected);
    EXPECT_TRUE(d.g.desktop->program_inputs().empty());

    // Without an installed drain the last step sends nothing and answers false.
    EXPECT_FALSE(drain_fullscreen_popups(d.s));
}

TEST(AutomationPrepare, AnUnreadableWindowIsRetriedEveryHalfSecond) {
    PrepareDesk d;
    d.g.desktop->fail("GetClientRect", platform::ERROR_GEN_FAILURE, 3);
    const auto start = d.g.now();
    d.s.prepare();
    const std::string line = std::string(MSG_WINDOW_RECHECK) + "게임 화면 크기를 읽지 못했습니다.";
    EXPECT_EQ(std::count(d.lines.begin(), d.lines.end(), line), 3);
    EXPECT_NEAR(since(start, d.g.now()), 1.5, 0.05);
    EXPECT_TRUE(d.s.window());
}

TEST(AutomationPrepare, OtherWindowErrorsAndAnUnconnectedToolEndTheJob) {
    struct Case {
        const char* name;
        bool prepared;
        bool game;
        bool tool;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"no game", true, false, true, MSG_ONE_GAME_CLIENT},
        {"pool not prepared", false, true, true, MSG_PREPARE_FIRST},
        {"tool missing", true, true, false, CLI_MISSING_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareDesk d(c.prepared);
        if (!c.game) d.g.desktop->close_window(d.g.game.hwnd);
        if (!c.tool) std::filesystem::remove(d.cli.executable());
        EXPECT_EQ(error_text<MiniError>([&] { d.s.prepare(); }), c.message);
        EXPECT_TRUE(d.g.desktop->program_inputs().empty());
    }
}

TEST(AutomationPrepare, ADisconnectedToolIsWaitedForOnTheWorkerUntilTheJobStops) {
    PrepareDesk d(true, json{{"pipe", "disconnected"}});
    d.g.desktop->at(d.g.in(20), [&](platform::VirtualDesktop&) { d.s.stop(); });
    EXPECT_EQ(error_text<Cancelled>([&] { d.s.prepare(); }), MSG_USER_STOPPED);
    EXPECT_TRUE(d.has_line("커넥터 조회 재확인 · status · 입력 없이 같은 작업 유지"));
    EXPECT_GE(d.cli.starts("status").size(), 2u);
    EXPECT_TRUE(d.cli.starts("capabilities").empty());
}

TEST(AutomationPrepare, TheConnectorIsBoundForTheWorkerThreadOnly) {
    PrepareDesk d;
    int ownership = 0;
    d.ownership = [&] { ++ownership; };
    std::string worker_error;
    std::thread worker([&] {
        d.s.prepare();
        d.connector.stop_action();  // acting: the job's ownership check runs first
        d.s.stop();
        worker_error = error_text<Cancelled>([&] { d.connector.stop_action(); });
    });
    worker.join();
    const int worker_checks = ownership;
    EXPECT_GE(worker_checks, 1);
    EXPECT_EQ(worker_error, MSG_USER_STOPPED);
    EXPECT_EQ(d.cli.starts("stop_action").size(), 1u);
    // This thread is no worker of the job: its command runs without the job's checks.
    EXPECT_NO_THROW(d.connector.stop_action());
    EXPECT_EQ(d.cli.starts("stop_action").size(), 2u);
    EXPECT_EQ(ownership, worker_checks);
}

}  // namespace
}  // namespace mini_torvek
