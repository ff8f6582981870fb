#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/window_list.hpp"

namespace platform {
namespace {

static_assert(sizeof(INPUT) == INPUT_SIZE_X64);
static_assert(sizeof(BITMAPINFOHEADER) == BITMAPINFOHEADER_SIZE);

TEST(VirtualDesktop, TheInstalledDesktopIsWhatTheWindowListShows) {
    // The default desktop is empty: no game window on a production Linux build.
    EXPECT_TRUE(top_level_windows().empty());

    base::VirtualClock clock;
    auto desk = std::make_shared<VirtualDesktop>(clock);
    DesktopScope scope(desk);
    desk->add_process(40, "C:\\Apps\\Tool.exe");
    WindowDesc desc;
    desc.pid = 40;
    desc.client = RECT{0, 0, 10, 10};
    desc.title = "도구";
    desc.class_name = "ToolWindow";
    const HWND h = desk->add_window(desc);
    const auto windows = top_level_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].handle, h);
    EXPECT_EQ(windows[0].pid, 40u);
    EXPECT_EQ(windows[0].title, "도구");
    EXPECT_EQ(windows[0].class_name, "ToolWindow");
}

TEST(VirtualDesktop, ScriptedEventsAndInputMoveTheWrappingTick) {
    base::VirtualClock clock;
    VirtualDesktop desk(clock);
    desk.set_tick(0xFFFFFF00u);
    const auto start = clock.monotonic_now();
    desk.user_move(start + std::chrono::milliseconds(500), 3, 4);
    bool fired = false;
    desk.on_call("GetTickCount", 2, [&](VirtualDesktop&) { fired = true; });
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(desk.get_tick_count(), 0xFFFFFF00u + 1000u);  // wrapped past 2^32
    EXPECT_FALSE(fired);
    desk.get_tick_count();
    EXPECT_TRUE(fired);
    LASTINPUTINFO info;
    ASSERT_TRUE(desk.get_last_input_info(&info));
    EXPECT_EQ(info.dwTime, 0xFFFFFF00u + 500u);
    POINT p;
    ASSERT_TRUE(desk.get_cursor_pos(&p));
    EXPECT_EQ(p.x, 3);
    const auto events = desk.inputs();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, RecordedInput::Source::user);

    // Program input is recorded with its data; Unicode units stay apart.
    INPUT in[2];
    in[0].type = INPUT_KEYBOARD;
    in[0].ki.wScan = 0xD55C;
    in[0].ki.dwFlags = KEYEVENTF_UNICODE;
    in[1] = in[0];
    in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    EXPECT_EQ(desk.send_input(2, in, sizeof(INPUT)), 2u);
    desk.mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<std::uint32_t>(-120), 0);
    const auto program = desk.program_inputs();
    ASSERT_EQ(program.size(), 3u);
    EXPECT_EQ(program[0].unit, 0xD55C);
    EXPECT_EQ(program[2].data, -120);
    desk.fail("SendInput", 5, 1);
    EXPECT_EQ(desk.send_input(2, in, sizeof(INPUT)), 0u);
    EXPECT_EQ(desk.get_last_error(), 5u);
}


// The reads the input guards make most (the window's existence, state and
// rectangle, the foreground, the ticks) answer without the desktop's lock
// while nothing is scripted; they must still follow every change a test or a
// scripted action makes, and every script tied to them.
TEST(VirtualDesktop, PureReadsFollowEveryChangeAndScript) {
    base::VirtualClock clock;
    VirtualDesktop desk(clock);
    desk.add_process(10, "C:\\Games\\Game.exe");
    desk.add_process(20, "C:\\Apps\\Tool.exe");
    const auto window = [&](std::uint32_t pid, RECT client) {
        WindowDesc desc;
        desc.pid = pid;
        desc.client = client;
        return desk.add_window(desc);
    };
    const HWND game = window(10, RECT{100, 50, 740, 530});
    desk.set_foreground(game);
    HWND tool = 0;
    struct Seen {
        bool alive;
        bool iconic;
        HWND foreground;  // 0: the game, 1: the tool, 2: none
        RECT rect;        // GetClientRect, all zero when it fails
        POINT origin;     // ClientToScreen of (0, 0)
    };
    struct Step {
        const char* change;
        std::function<void()> apply;
        Seen seen;
    };
    const std::vector<Step> steps = {
        {"as added", [] {}, {true, false, 0, RECT{0, 0, 640, 480}, POINT{100, 50}}},
        {"moved", [&] { desk.move_window(game, 10, 20); }, {true, false, 0, RECT{0, 0, 640, 480}, POINT{10, 20}}},
        {"resized", [&] { desk.resize_window(game, 320, 240); }, {true, false, 0, RECT{0, 0, 320, 240}, POINT{10, 20}}},
        {"minimised", [&] { desk.set_iconic(game, true); }, {true, true, 0, RECT{}, POINT{-32000, -32000}}},
        {"restored by the program", [&] { desk.show_window_async(game, SW_RESTORE); },
         {true, false, 0, RECT{0, 0, 320, 240}, POINT{10, 20}}},
        {"foreground left", [&] { desk.set_foreground(0); }, {true, false, 2, RECT{0, 0, 320, 240}, POINT{10, 20}}},
        {"activated by the user", [&] { desk.activate(game); }, {true, false, 0, RECT{0, 0, 320, 240}, POINT{10, 20}}},
        {"another window brought to the front",
         [&] {
             tool = window(20, RECT{0, 0, 50, 50});
             desk.set_foreground_window(tool);
         },
         {true, false, 1, RECT{0, 0, 320, 240}, POINT{10, 20}}},
        {"the other process ended", [&] { desk.exit_process(20); }, {true, false, 2, RECT{0, 0, 320, 240}, POINT{10, 20}}},
        {"closed", [&] { desk.close_window(game); }, {false, false, 2, RECT{}, POINT{0, 0}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        EXPECT_EQ(desk.is_window(game), step.seen.alive);
        EXPECT_EQ(desk.is_iconic(game), step.seen.iconic);
        const HWND foreground = step.seen.foreground == 0 ? game : step.seen.foreground == 1 ? tool : 0;
        EXPECT_EQ(desk.get_foreground_window(), foreground);
        RECT rect{};
        EXPECT_EQ(desk.get_client_rect(game, &rect), step.seen.alive);
        if (!step.seen.alive) {
            EXPECT_EQ(desk.get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
        }
        EXPECT_EQ(rect.right, step.seen.rect.right);
        EXPECT_EQ(rect.bottom, step.seen.rect.bottom);
        POINT origin{};
        EXPECT_EQ(desk.client_to_screen(game, &origin), step.seen.alive);
        EXPECT_EQ(origin.x, step.seen.origin.x);
        EXPECT_EQ(origin.y, step.seen.origin.y);
    }
    // 10 steps of one read each, the failed ones included.
    EXPECT_EQ(desk.calls("IsWindow"), 10);
    EXPECT_EQ(desk.calls("GetClientRect"), 10);

    // Scripts tied to the reads: a per-call action, a forced failure, a new
    // tick origin, a removed function.
    const HWND again = window(10, RECT{0, 0, 8, 8});
    desk.on_call("IsWindow", 2, [again](VirtualDesktop& d) { d.close_window(again); });
    EXPECT_TRUE(desk.is_window(again));
    EXPECT_FALSE(desk.is_window(again));  // closed right before this second call
    desk.fail("GetLastInputInfo", ERROR_GEN_FAILURE, 1);
    LASTINPUTINFO info;
    EXPECT_FALSE(desk.get_last_input_info(&info));
    ASSERT_TRUE(desk.get_last_input_info(&info));  // the failure was used up
    EXPECT_EQ(info.dwTime, 1'000'000u);            // no input yet: the tick origin
    desk.set_tick(5000);
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(desk.get_tick_count(), 5250u);
    ASSERT_TRUE(desk.get_last_input_info(&info));
    EXPECT_EQ(info.dwTime, 5000u);
    desk.user_move(clock.monotonic_now(), 1, 1);
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(desk.get_last_input_info(&info));
    EXPECT_EQ(info.dwTime, 5250u);  // the scripted user's move, run by this call
    desk.remove_function("GetTickCount");
    EXPECT_FALSE(desk.has_function("GetTickCount"));
    EXPECT_THROW(desk.get_tick_count(), std::logic_error);
}

}  // namespace
}  // namespace platform
