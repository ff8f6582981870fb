#include "platform/desktop.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
