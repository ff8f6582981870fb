#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "fixtures/waits.hpp"
#include "fixtures/quest_input/quest_input.hpp"
#include "torvek2/io/windows_transport.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
using platform::RecordedInput;

// A transport on a desktop that shows the game, nothing armed.
struct TransportDesk {
    fixtures::QuestInputDesk desk{[] {
        fixtures::QuestInputOptions o;
        o.arm = false;
        return o;
    }()};
    NativeWindowsTransport transport{desk.clock};
    std::vector<base::Duration> waits;
    int checks = 0;
    std::optional<int> fail_at_check;

    DispatchCheck check() {
        return [this](const std::optional<DesktopPoint>&) {
            ++checks;
            if (fail_at_check && checks == *fail_at_check) throw std::runtime_error("user_stop");
        };
    }
    DispatchWait wait() {
        return [this](base::Duration d) { waits.push_back(d); };
    }
    json send(const json& fields, DesktopPoint point = {100, 100}) {
        return transport.send(InputCommand::from_fields(fields), point, check(), wait());
    }
};

TEST(WindowsTransport, AbsoluteMovesNormaliseOverTheVirtualScreen) {
    TransportDesk t;
    t.desk.desktop->set_screen(0, 0, 1920, 1080);
    EXPECT_EQ(t.transport.normalised({1919, 0})[0], 65519);  // round(1919.5 * 65536 / 1920)
    EXPECT_EQ(t.transport.normalised({0, 1079})[1], 65506);  // round(1079.5 * 65536 / 1080)
    for (const DesktopPoint outside : {DesktopPoint{1920, 0}, DesktopPoint{-1, 5}, DesktopPoint{0, 1080}}) {
        EXPECT_THROW(
            {
                try {
                    t.transport.normalised(outside);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "virtual_screen_geometry_invalid");
                    throw;
                }
            },
            std::runtime_error);
    }
    // The move lands the cursor on the pixel it names, and carries the tag.
    json f = t.desk.fields("pointer_probe", 10, 10);
    t.desk.take_program_events();
    const json summary = t.send(f, {1919, 5});
    EXPECT_EQ(summary["complete"], true);
    const auto events = t.desk.take_program_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, 49153u);
    EXPECT_EQ(events[0].extra, t.transport.tag());
    EXPECT_TRUE(events[0].injected);
    EXPECT_EQ(t.transport.cursor_position(), (DesktopPoint{1919, 5}));
}

TEST(WindowsTransport, EventCountsAndWaitsPerKind) {
    const struct {
        const char* kind;
        json extra;
        int expected;
        std::size_t waits;
    } cases[] = {
        {"click", json::object(), 3, 0},
        {"pointer_click", json::object(), 2, 0},
        {"pointer_scroll", {{"delta", -120}}, 1, 0},
        {"key", {{"key", "ENTER"}}, 2, 0},
        {"scroll", {{"delta", -360}}, 4, 2},                                 // 0.08 s before every notch but the first
        {"map_drag", {{"duration", 0.1}}, 7, 4},                             // 4 steps
        {"map_drag", {{"duration", 0.4}}, 19, 16},                           // 16 steps
        {"map_long_press", {{"hold_seconds", 0.06}}, 3, 3},                  // 3 parts of 0.02 s
        {"bag_text", {{"text", "가방"}}, 8, 3},                              // 2 units
        {"bag_text", {{"text", "\xF0\x9F\x98\x80"}}, 8, 3},                  // one character, two units
    };
    for (const auto& c : cases) {
        TransportDesk t;
        json f = t.desk.fields(c.kind);
        f.update(c.extra);
        t.desk.take_program_events();
        const json summary = t.send(f);
        EXPECT_EQ(summary["expected"], c.expected) << c.kind << " " << c.extra;
        EXPECT_EQ(summary["sent"], c.expected) << c.kind << " " << c.extra;
        EXPECT_EQ(summary["complete"], true) << c.kind << " " << summary;
        EXPECT_EQ(t.waits.size(), c.waits) << c.kind << " " << c.extra;
        EXPECT_EQ(t.desk.take_program_events().size(), static_cast<std::size_t>(c.expected)) << c.kind;
    }
    TransportDesk t;
    json f = t.desk.fields("map_long_press");
    t.send(f);
    for (const auto d : t.waits) EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 20000);
    json scroll = t.desk.fields("scroll");
    scroll["delta"] = -240;
    t.waits.clear();
    t.send(scroll);
    ASSERT_EQ(t.waits.size(), 1u);
    EXPECT_EQ(t.waits[0], std::chrono::milliseconds(80));
}

TEST(WindowsTransport, TextIsTypedAsUnicodeUnitsAfterSelectAll) {
    TransportDesk t;
    json f = t.desk.fields("bag_text");
    f["text"] = "가\xF0\x9F\x98\x80";
    t.desk.take_program_events();
    t.send(f);
    const auto events = t.desk.take_program_events();
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0].vk, 17);  // Ctrl down, A down, A up, Ctrl up
    EXPECT_EQ(events[1].vk, 65);
    EXPECT_EQ(events[2].vk, 65);
    EXPECT_EQ(events[3].vk, 17);
    const std::uint16_t units[] = {0xAC00, 0xD83D, 0xDE00};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[4 + 2 * i].kind, RecordedInput::Kind::unicode);
        EXPECT_EQ(events[4 + 2 * i].unit, units[i]);
        EXPECT_EQ(events[5 + 2 * i].flags, platform::KEYEVENTF_UNICODE | platform::KEYEVENTF_KEYUP);
    }
}

TEST(WindowsTransport, StopsReleaseWhatWasPressed) {
    // A stop during a long press: interrupted, and the button is released.
    TransportDesk press;
    press.fail_at_check = 4;  // first check, point check, two parts of the hold
    json f = press.desk.fields("map_long_press");
    const json summary = press.send(f);
    EXPECT_EQ(summary["complete"], false);
    EXPECT_EQ(summary["interrupted"], "runtime_error:user_stop");
    EXPECT_EQ(summary["release_attempted"], true);
    EXPECT_EQ(summary["release_sent"], 1);
    EXPECT_EQ(press.desk.desktop->get_async_key_state(platform::VK_LBUTTON), 0);

    // Windows takes part of a click: the release goes again by itself.
    TransportDesk partial;
    partial.desk.desktop->accept_only(1);
    partial.desk.take_program_events();
    const json clicked = partial.send(partial.desk.fields("click"));
    EXPECT_EQ(clicked["complete"], false);
    EXPECT_EQ(clicked["sent"], 2);
    const auto events = partial.desk.take_program_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].flags, 49153u);
    EXPECT_EQ(events[1].flags, platform::MOUSEEVENTF_LEFTUP);

    // A failing check before the first drag event sends nothing.
    TransportDesk drag;
    drag.fail_at_check = 3;
    drag.desk.take_program_events();
    EXPECT_THROW(drag.send(drag.desk.fields("map_drag")), std::runtime_error);
    EXPECT_TRUE(drag.desk.take_program_events().empty());
}

struct Reasons {
    std::mutex mutex;  // guards list
    std::condition_variable changed;
    std::vector<std::string> list;
    StopCallback callback() {
        return [this](const std::string& reason) {
            {
                std::lock_guard lock(mutex);
                list.push_back(reason);
            }
            changed.notify_all();
        };
    }
    bool wait(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, fixtures::EVENT_WAIT, [&] { return list.size() >= n; });
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return list;
    }
};

TEST(InputMonitor, OwnEventsPassForeignOnesAndF8StopTheLease) {
    TransportDesk t;
    Reasons reasons;
    t.transport.start_monitor(reasons.callback());
    ASSERT_TRUE(t.transport.monitor_available());
    EXPECT_EQ(t.desk.desktop->installed_hooks(), 2);
    // Two own events, then a user move: only the move stops.
    t.send(t.desk.fields("key"));
    t.desk.desktop->user_move(t.desk.clock.monotonic_now(), 5, 5);
    ASSERT_TRUE(reasons.wait(1));
    EXPECT_EQ(reasons.get(), std::vector<std::string>{"external_input"});
    t.desk.desktop->user_key(t.desk.clock.monotonic_now(), VK_F8);
    ASSERT_TRUE(reasons.wait(3));  // F8 down and F8 up
    EXPECT_EQ(reasons.get()[1], "F8");
    EXPECT_EQ(reasons.get()[2], "F8");
    t.transport.close_monitor();
    EXPECT_FALSE(t.transport.monitor_available());
    EXPECT_EQ(t.desk.desktop->installed_hooks(), 0);
}

TEST(InputMonitor, TheF8OnlyMonitorIgnoresMiceAndOtherKeys) {
    TransportDesk t;
    Reasons reasons;
    NativeF8StopMonitor monitor(reasons.callback());
    ASSERT_TRUE(monitor.available());
    EXPECT_EQ(t.desk.desktop->installed_hooks(), 1);
    const auto now = t.desk.clock.monotonic_now();
    t.desk.desktop->user_move(now, 5, 5);
    t.desk.desktop->user_click(now, 6, 6);
    t.desk.desktop->user_key(now, 'M');
    t.desk.desktop->user_key(now, VK_F8);
    ASSERT_TRUE(reasons.wait(1));
    monitor.close();
    // Events are delivered in order, so everything before F8 was seen and ignored.
    for (const auto& reason : reasons.get()) EXPECT_EQ(reason, "F8");
}

TEST(InputMonitor, AHookThatCannotBeInstalledReportsItsCode) {
    TransportDesk t;
    Reasons reasons;
    t.desk.desktop->fail("SetWindowsHookExW", 1428, 1);
    t.transport.start_monitor(reasons.callback());
    ASSERT_TRUE(reasons.wait(1));
    EXPECT_EQ(reasons.get(), std::vector<std::string>{"input_monitor_install_failed:1428"});
    EXPECT_FALSE(t.transport.monitor_available());
    EXPECT_EQ(t.desk.desktop->installed_hooks(), 0);
}

TEST(WindowsTransport, AccessBlockersInTheirOrder) {
    const struct {
        const char* thread_desk;
        const char* input_desk;
        bool token_fails;
        std::uint32_t game_level;
        std::optional<std::string> blocker;
    } cases[] = {
        {"", "Default", false, platform::SECURITY_MANDATORY_MEDIUM_RID, "desktop_unknown"},
        {"Default", "", false, platform::SECURITY_MANDATORY_MEDIUM_RID, "desktop_unknown"},
        {"Winlogon", "Winlogon", true, platform::SECURITY_MANDATORY_HIGH_RID, "protected_desktop"},
        {"Default", "DEFAULT", false, platform::SECURITY_MANDATORY_MEDIUM_RID, "isolated_desktop"},
        {"Default", "Default", true, platform::SECURITY_MANDATORY_MEDIUM_RID, "integrity_unknown"},
        {"Default", "Default", false, platform::SECURITY_MANDATORY_HIGH_RID, "lower_integrity"},
        {"Default", "Default", false, platform::SECURITY_MANDATORY_MEDIUM_RID, std::nullopt},
    };
    for (const auto& c : cases) {
        TransportDesk t;
        t.desk.desktop->set_desktop_names(c.thread_desk, c.input_desk);
        if (c.token_fails) t.desk.desktop->fail("GetTokenInformation");
        t.desk.desktop->set_process_integrity(t.desk.game.pid, c.game_level);
        EXPECT_EQ(t.transport.access_blocker(t.desk.game.pid), c.blocker) << c.thread_desk << "/" << c.input_desk;
    }
}

TEST(WindowsTransport, ProcessIdentityFailuresNameTheirStep) {
    const struct {
        const char* function;
        std::uint32_t code;
        const char* reason;
    } cases[] = {
        {"OpenProcess", 5, "process_identity_query_denied:5"},
        {"OpenProcess", 87, "process_identity_query_failed:87"},
        {"QueryFullProcessImageNameW", 31, "process_identity_query_failed:31"},
        {"GetProcessTimes", 6, "process_creation_query_failed:6"},
    };
    for (const auto& c : cases) {
        TransportDesk t;
        t.desk.desktop->fail(c.function, c.code, 1);
        try {
            t.transport.process_identity(t.desk.game.pid);
            ADD_FAILURE() << c.function;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
    TransportDesk zero;
    zero.desk.desktop->set_process_creation(zero.desk.game.pid, 0);
    try {
        zero.transport.process_identity(zero.desk.game.pid);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "process_creation_identity_unknown");
    }
    TransportDesk ok;
    EXPECT_EQ(ok.transport.process_identity(ok.desk.game.pid).second, "2026-05-01T00:00:00+00:00");
}

}  // namespace
}  // namespace torvek2
