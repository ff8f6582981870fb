// Guarded pointer, key and text input of the game window on the virtual
// desktop: a scripted user, the virtual clock and the recorded events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "game_desk.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
using platform::RecordedInput;
using Kind = RecordedInput::Kind;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

// A bound game window with one published target (and optional others).
struct InputDesk {
    fixtures::RulesScope rules{fixtures::shipped_rules()};
    int width, height;
    GameDesk g;
    std::shared_ptr<FakeRouteRuntime> runtime = g.prepared_runtime();
    GameWindow window{runtime, g.clock, g.reader};
    std::stop_source stop;

    explicit InputDesk(int w = 1920, int h = 1080) : width(w), height(h), g(w, h) {
        window.bind_automation(stop.get_token(), StatusSink{}, idle_seconds_value(base::Seconds(0)));
        publish({{"target", {0.4, 0.4, 0.5, 0.5}, json::object()}});
    }
    struct Row {
        std::string id;
        NormalizedRegion region;
        json metadata;
    };
    void publish(const std::vector<Row>& rows) {
        CoordinateRecords records;
        for (const Row& r : rows) {
            const Rect pixels(r.region[0] * width, r.region[1] * height, (r.region[2] - r.region[0]) * width,
                              (r.region[3] - r.region[1]) * height);
            records.emplace(r.id, std::make_shared<const CalculatedTarget>(r.region, pixels, "sig", ClientPixelSize{width, height},
                                                                          r.id, r.metadata, [] { return true; }));
        }
        runtime->store.publish(records, "prepared:sig");
    }
    CoordinateRef ref(const std::string& id = "target") { return runtime->store.ref(id); }
    std::vector<RecordedInput> sent() { return g.desktop->program_inputs(); }
    std::vector<RecordedInput> sent_events() {
        std::vector<RecordedInput> out;
        for (const RecordedInput& in : sent()) {
            if (in.kind != Kind::cursor) out.push_back(in);
        }
        return out;
    }
};

double seconds_between(const RecordedInput& a, const RecordedInput& b) {
    return std::chrono::duration<double>(b.at - a.at).count();
}

TEST(GuardedPointer, AClickLandsInsideTheTargetAndOutsideTheQuitRegion) {
    InputDesk d;
    // The quit control covers the left half of the target.
    d.runtime->quits = {{0.4, 0.4, 0.45, 0.5}};
    for (int i = 0; i < 20; ++i) {
        d.window.click(d.ref());
    }
    const std::vector<RecordedInput> all = d.sent();
    std::vector<RecordedInput> downs;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind != Kind::mouse || all[i].flags != platform::MOUSEEVENTF_LEFTDOWN) continue;
        ASSERT_GE(i, 1u);
        EXPECT_EQ(all[i - 1].kind, Kind::cursor);  // pointer set right before
        ASSERT_LT(i + 1, all.size());
        EXPECT_EQ(all[i + 1].flags, platform::MOUSEEVENTF_LEFTUP);
        const double hold = seconds_between(all[i], all[i + 1]);
        EXPECT_GE(hold, 0.055 - 1e-9);
        EXPECT_LE(hold, 0.13 + 1e-9);
        const double x = all[i].pointer.x / 1920.0, y = all[i].pointer.y / 1080.0;
        EXPECT_GT(x, 0.45);  // outside the quit region (and its padding)
        EXPECT_LE(x, 0.5);
        EXPECT_GE(y, 0.4);
        EXPECT_LE(y, 0.5);
        downs.push_back(all[i]);
    }
    EXPECT_EQ(downs.size(), 20u);
}

TEST(GuardedPointer, InterruptionsAreClassifiedByWhetherAnythingWasSent) {
    struct Case {
        const char* name;
        std::function<void(InputDesk&)> script;
        bool sent;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"user moves after focus, before the press",
         [](InputDesk& d) {
             // At the last point test before the press, the user nudges the mouse in place.
             d.g.desktop->on_call("WindowFromPoint", 3, [&d](platform::VirtualDesktop& desk) {
                 platform::POINT at;
                 desk.get_cursor_pos(&at);
                 d.g.clock.sleep_for(std::chrono::milliseconds(2));  // a later tick than the program's own
                 desk.user_move(d.g.now(), at.x, at.y);
             });
         },
         false, "사용자 입력이 새로 감지되어 전송 전 같은 단계에서 대기합니다."},
        {"covered point", [](InputDesk& d) { d.g.cover(platform::RECT{700, 400, 1000, 600}); }, false,
         "입력 위치를 다른 창이 가리고 있습니다. 가림 해제 후 같은 입력을 이어갑니다."},
        {"window dragged between projection and press",
         [](InputDesk& d) {
             d.g.desktop->on_call("SetCursorPos", 1,
                                  [&d](platform::VirtualDesktop& desk) { desk.move_window(d.g.game.hwnd, 10, 10); });
         },
         false, "좌표 계산 후 게임 창이 이동했습니다. 새 원점에서 다시 투영합니다."},
        {"cursor not confirmed", [](InputDesk& d) { d.g.desktop->stick_cursor(true); }, false,
         "게임 포인터 이동을 확인하지 못했습니다. 클릭·스크롤을 보내지 않았습니다."},
        {"held key", [](InputDesk& d) {
             d.g.desktop->on_call("SetCursorPos", 1,
                                  [&d](platform::VirtualDesktop& desk) { desk.user_hold_key(0x10, d.g.now(), d.g.in(30)); });
         },
         false, "사용자 입력이 새로 감지되어 전송 전 같은 단계에서 대기합니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputDesk d;
        c.script(d);
        // The unsent kind tells the caller that the same step may be tried again.
        EXPECT_EQ(error_text<UnsentInputInterrupted>([&] { d.window.click(d.ref()); }), c.message);
        EXPECT_EQ(d.window.dispatch_started, c.sent);
        EXPECT_TRUE(d.sent_events().empty());
    }
}

TEST(GuardedPointer, DisturbedPressesReleaseTheButton) {
    // A plain click's hold disturbed by the user: the click completes, but
    // its stamp is not the program's own.
    {
        InputDesk d;
        d.g.desktop->on_call("mouse_event", 1, [&d](platform::VirtualDesktop& desk) { desk.user_move(d.g.in(0.01), 5, 5); });
        d.window.click(d.ref());
        EXPECT_EQ(d.sent_events().size(), 2u);
        EXPECT_FALSE(d.window.last_sent_input_stamp.has_value());
    }
    // A long press: the button goes up within 25 ms of the disturbance.
    {
        InputDesk d;
        base::MonoTime moved{};
        d.g.desktop->on_call("mouse_event", 1, [&](platform::VirtualDesktop& desk) {
            moved = d.g.in(0.3);
            desk.user_move(moved, 5, 5);
        });
        EXPECT_EQ(error_text<InputInterrupted>([&] { d.window.map_long_press(d.ref(), 2s); }),
                  "지도 길게 누르기 중 사용자 입력/포커스 변경 · 버튼을 해제합니다.");
        const auto events = d.sent_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].flags, platform::MOUSEEVENTF_LEFTUP);
        EXPECT_LE(std::chrono::duration<double>(events[1].at - moved).count(), 0.025 + 1e-9);
    }
    // before_press raising: nothing sent.
    {
        InputDesk d;
        GameWindow::PressHooks hooks;
        hooks.before_press = [] { throw std::runtime_error("receipt refused"); };
        EXPECT_THROW(d.window.click(d.ref(), hooks), std::runtime_error);
        EXPECT_TRUE(d.sent_events().empty());
        EXPECT_FALSE(d.window.dispatch_started);
    }
}

// Hold and drag times are durations: a flag or a bare number does not compile
// as one.
template <typename T>
concept HoldOf = requires(GameWindow& w, const CoordinateRef& r, T t) { w.map_long_press(r, t); };
template <typename T>
concept ClickHoldOf = requires(GameWindow& w, const CoordinateRef& r, T t) { w.click(r, {}, t); };
template <typename T>
concept DragTimeOf = requires(GameWindow& w, const CoordinateRef& r, T t) { w.map_drag(r, r, t); };
template <typename T>
concept FishingHoldOf = requires(GameWindow& w, T t) { w.fishing_key("S", {}, t); };
static_assert(HoldOf<std::chrono::milliseconds> && !HoldOf<bool> && !HoldOf<double> && !HoldOf<int>);
static_assert(ClickHoldOf<Seconds> && !ClickHoldOf<bool> && !ClickHoldOf<double>);
static_assert(DragTimeOf<std::chrono::milliseconds> && !DragTimeOf<bool> && !DragTimeOf<double>);
static_assert(FishingHoldOf<Seconds> && !FishingHoldOf<bool> && !FishingHoldOf<double>);

TEST(GuardedPointer, RefusalsBeforeAnythingIsSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(InputDesk&)> run;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"hold 0.04", [](InputDesk& d) { d.window.click(d.ref(), {}, Seconds(0.04)); }, "지도 누름 시간은 0.05~5초여야 합니다."},
        {"hold 5.1", [](InputDesk& d) { d.window.click(d.ref(), {}, Seconds(5.1)); }, "지도 누름 시간은 0.05~5초여야 합니다."},
        {"hold NaN", [nan](InputDesk& d) { d.window.click(d.ref(), {}, Seconds(nan)); }, "지도 누름 시간은 0.05~5초여야 합니다."},
        {"drag 0.07 s", [](InputDesk& d) { d.window.map_drag(d.ref("a"), d.ref("b"), Seconds(0.07)); },
         "지도 드래그 시간은 0.08~0.4초여야 합니다."},
        {"drag 0.41 s", [](InputDesk& d) { d.window.map_drag(d.ref("a"), d.ref("b"), Seconds(0.41)); },
         "지도 드래그 시간은 0.08~0.4초여야 합니다."},
        {"drag of 12 px", [](InputDesk& d) { d.window.map_drag(d.ref("a"), d.ref("twelve")); },
         "드래그는 클릭/길게 누르기 임계 거리보다 길어야 합니다."},
        {"drag across the quit control",
         [](InputDesk& d) {
             d.runtime->quits = {{0.28, 0.0, 0.32, 1.0}};
             d.window.map_drag(d.ref("a"), d.ref("b"));
         },
         "지도 드래그의 종료 금지 영역 통과를 차단했습니다."},
        {"pointer-only target", [](InputDesk& d) { d.window.click(d.ref("pointer")); },
         "포인터 이동 전용 좌표에는 클릭을 보낼 수 없습니다."},
        {"fishing S 0.16", [](InputDesk& d) { d.window.fishing_key("S", {}, Seconds(0.16)); },
         "낚시 S/W 입력 시간은 0.131~0.159초의 유한한 숫자여야 합니다."},
        {"fishing SPACE with a hold", [](InputDesk& d) { d.window.fishing_key("SPACE", {}, Seconds(0.06)); },
         "SPACE의 낚시 입력 시간은 0.06초 고정입니다."},
        {"fishing A", [](InputDesk& d) { d.window.fishing_key("A"); }, "낚시 입력은 S/W/SPACE만 사용할 수 있습니다."},
        {"wheel NaN", [nan](InputDesk& d) { d.window.scroll(d.ref(), nan); }, MSG_WHEEL_DELTA},
        {"wheel +inf", [inf](InputDesk& d) { d.window.scroll(d.ref(), inf); }, MSG_WHEEL_DELTA},
        {"wheel -inf", [inf](InputDesk& d) { d.window.scroll(d.ref(), -inf); }, MSG_WHEEL_DELTA},
        {"wheel 1e19", [](InputDesk& d) { d.window.scroll(d.ref(), 1e19); }, MSG_WHEEL_DELTA},
        {"wheel -1e19", [](InputDesk& d) { d.window.scroll(d.ref(), -1e19); }, MSG_WHEEL_DELTA},
        {"wheel 1.2e9", [](InputDesk& d) { d.window.scroll(d.ref(), 1.2e9); }, MSG_WHEEL_DELTA},
        {"wheel 12001", [](InputDesk& d) { d.window.scroll(d.ref(), 12001); }, MSG_WHEEL_DELTA},
        {"wheel -12001", [](InputDesk& d) { d.window.scroll(d.ref(), -12001); }, MSG_WHEEL_DELTA},
        {"quest LEFT", [](InputDesk& d) { d.window.quest_key("LEFT"); }, "등록되지 않은 퀘스트 선택 키입니다."},
        {"snack 0", [](InputDesk& d) { d.window.snack_text("0"); }, "간식 제작 횟수는 양수 정수 숫자만 입력할 수 있습니다."},
        {"snack empty", [](InputDesk& d) { d.window.snack_text(""); }, "간식 제작 횟수는 양수 정수 숫자만 입력할 수 있습니다."},
        {"snack full-width digit", [](InputDesk& d) { d.window.snack_text("１2"); },
         "간식 제작 횟수는 양수 정수 숫자만 입력할 수 있습니다."},
        {"bag empty", [](InputDesk& d) { d.window.bag_text(""); }, "가방 검색어/수량 입력 형식이 올바르지 않습니다."},
        {"bag blank", [](InputDesk& d) { d.window.bag_text("   "); }, "가방 검색어/수량 입력 형식이 올바르지 않습니다."},
        {"bag 513 chars", [](InputDesk& d) { d.window.bag_text(std::string(513, 'a')); },
         "가방 검색어/수량 입력 형식이 올바르지 않습니다."},
        {"bag control character", [](InputDesk& d) { d.window.bag_text("a\tb"); },
         "가방 검색어/수량 입력 형식이 올바르지 않습니다."},
        {"bag U+007F", [](InputDesk& d) { d.window.bag_text("a\x7f"); }, "가방 검색어/수량 입력 형식이 올바르지 않습니다."},
        {"bag lone surrogate", [](InputDesk& d) { d.window.bag_text("a\xED\xA0\x80"); },
         "가방 검색어/수량 입력 형식이 올바르지 않습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputDesk d;
        d.publish({{"target", {0.4, 0.4, 0.5, 0.5}, json::object()},
                   {"a", {0.2, 0.5, 0.22, 0.52}, json::object()},
                   {"b", {0.4, 0.5, 0.42, 0.52}, json::object()},
                   {"twelve", {0.2 + 12.0 / 1920, 0.5, 0.22 + 12.0 / 1920, 0.52}, json::object()},
                   {"pointer", {0.4, 0.4, 0.5, 0.5}, {{"pointer_only", true}}}});
        EXPECT_EQ(error_text<MiniError>([&] { c.run(d); }), c.message);
        EXPECT_TRUE(d.sent_events().empty());
    }
    InputDesk d;
    EXPECT_THROW(d.window.key("F1"), std::invalid_argument);
    EXPECT_TRUE(d.sent_events().empty());
}

TEST(GuardedPointer, ALayoutChangeWhileWaitingIsAnInterruptionEvenUnsent) {
    InputDesk d;
    GameWindow::PressHooks hooks;
    int waits = 0;
    hooks.wait = [&](base::Seconds) {
        if (waits++ == 0) d.g.desktop->resize_window(d.g.game.hwnd, 1600, 900);
    };
    EXPECT_EQ(error_text<InputInterrupted>([&] { d.window.click(d.ref(), hooks); }),
              "클릭 대기 중 화면 크기/UI 설정이 변경되었습니다. 현재 단계에서 새 좌표를 계산합니다.");
    EXPECT_TRUE(d.sent_events().empty());
    EXPECT_FALSE(d.window.dispatch_started);
}

TEST(GuardedPointer, ADragWalksItsPathWithTheButtonDown) {
    InputDesk d;
    const double step = 13.0 / 1920;
    d.publish({{"a", {0.2, 0.5, 0.2 + 2.0 / 1920, 0.5 + 2.0 / 1080}, json::object()},
               {"b", {0.2 + step, 0.5, 0.2 + step + 2.0 / 1920, 0.5 + 2.0 / 1080}, json::object()}});
    GameWindow::PressHooks hooks;
    hooks.wait = [](base::Seconds) {};
    d.window.map_drag(d.ref("a"), d.ref("b"), Seconds(0.08), hooks);
    const auto all = d.sent();
    int moves_while_down = 0;
    bool down = false;
    for (const RecordedInput& in : all) {
        if (in.kind == Kind::mouse) down = in.flags == platform::MOUSEEVENTF_LEFTDOWN;
        if (down && in.kind == Kind::cursor) ++moves_while_down;
    }
    EXPECT_EQ(moves_while_down, 4);
    EXPECT_EQ(all.back().flags, platform::MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(all.back().pointer.x - all.front().pointer.x, 13);
}

TEST(GuardedPointer, WheelAmounts) {
    EXPECT_EQ(GameWindow::wheel_chunks(250), (std::vector<int>{120, 120, 10}));
    EXPECT_EQ(GameWindow::wheel_chunks(-300), (std::vector<int>{-120, -120, -60}));
    EXPECT_EQ(GameWindow::wheel_chunks(0.9), std::vector<int>{});
    InputDesk d;
    d.window.scroll(d.ref(), -300);
    std::vector<std::int32_t> amounts;
    for (const RecordedInput& in : d.sent_events()) amounts.push_back(static_cast<std::int32_t>(in.data));
    EXPECT_EQ(amounts, (std::vector<std::int32_t>{-120, -120, -60}));
    // The largest delta passes: a hundred notches.
    InputDesk most;
    most.window.scroll(most.ref(), -MAX_WHEEL_DELTA);
    EXPECT_EQ(most.sent_events().size(), 100u);

    // The measured half window sends a recorded wheel amount as one event.
    InputDesk half(1916, 2041);
    half.publish({{"list", {0.4, 0.4, 0.5, 0.5}, {{"wheel_input_mode", "recorded-event"}}}});
    EXPECT_EQ(error_text<MiniError>([&] { half.window.scroll(half.ref("list"), 250); }),
              "실측 창모드의 스크롤 입력 범위가 아닙니다.");
    EXPECT_TRUE(half.sent_events().empty());
    half.window.scroll(half.ref("list"), 360);
    ASSERT_EQ(half.sent_events().size(), 1u);
    EXPECT_EQ(half.sent_events()[0].data, 360);
}

TEST(GuardedKeys, TapsChordsAndText) {
    // Fishing S: held 0.15 s by default, 0.131 s when given.
    for (const auto& [hold, expected] : {std::pair<std::optional<Seconds>, double>{std::nullopt, 0.15}, {Seconds(0.131), 0.131}}) {
        InputDesk d;
        d.window.fishing_key("S", {}, hold);
        const auto events = d.sent_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].vk, 83);
        EXPECT_NEAR(seconds_between(events[0], events[1]), expected, 1e-6);
    }
    // Snack 10: Ctrl+A, then 1 and 0, each held between press and release.
    {
        InputDesk d;
        d.window.snack_text("10");
        std::vector<std::string> seen;
        for (const RecordedInput& in : d.sent_events()) {
            const bool up = in.flags & platform::KEYEVENTF_KEYUP;
            seen.push_back((in.kind == Kind::unicode ? std::string(1, static_cast<char>(in.unit)) : std::to_string(in.vk)) +
                           (up ? "^" : "v"));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"17v", "65v", "65^", "17^", "1v", "1^", "0v", "0^"}));
    }
    // A character outside the Basic Multilingual Plane is two Unicode events.
    {
        InputDesk d;
        d.window.bag_text("a😀");
        int presses = 0;
        for (const RecordedInput& in : d.sent_events()) {
            if (in.kind == Kind::unicode && !(in.flags & platform::KEYEVENTF_KEYUP)) ++presses;
        }
        EXPECT_EQ(presses, 3);
    }
    // A touch in the middle of a snack count: wait for idleness, type the rest.
    {
        InputDesk d;
        d.g.desktop->on_call("SendInput", 1, [&d](platform::VirtualDesktop& desk) { desk.user_move(d.g.in(0.01), 5, 5); });
        d.window.snack_text("12");
        std::string typed;
        for (const RecordedInput& in : d.sent_events()) {
            if (in.kind == Kind::unicode && !(in.flags & platform::KEYEVENTF_KEYUP)) typed += static_cast<char>(in.unit);
        }
        EXPECT_EQ(typed, "12");
    }
    // The same in a bag search stops before the next character.
    {
        InputDesk d;
        d.g.desktop->on_call("SendInput", 1, [&d](platform::VirtualDesktop& desk) { desk.user_move(d.g.in(0.01), 5, 5); });
        EXPECT_EQ(error_text<InputInterrupted>([&] { d.window.bag_text("ab"); }),
                  "가방 텍스트 입력 중 사용자 조작 · 나머지 문자를 보내지 않습니다.");
        int presses = 0;
        for (const RecordedInput& in : d.sent_events()) {
            if (in.kind == Kind::unicode && !(in.flags & platform::KEYEVENTF_KEYUP)) ++presses;
        }
        EXPECT_EQ(presses, 1);
    }
    // SendInput reporting nothing sent: no resend.
    {
        InputDesk d;
        d.g.desktop->fail("SendInput");
        EXPECT_EQ(error_text<InputInterrupted>([&] { d.window.bag_text("ab"); }),
                  "게임 텍스트 입력 미확인 · 이미 보낸 입력을 반복하지 않고 현재 필드를 다시 확인합니다.");
        EXPECT_FALSE(d.window.input_pressed);
    }
    // A failure during a quest chord's hold releases the page key, then Ctrl.
    {
        InputDesk d;
        GameWindow::PressHooks hooks;
        hooks.wait = [](base::Seconds) { throw Cancelled("사용자가 작업을 중단했습니다."); };
        EXPECT_THROW(d.window.quest_key("UP", hooks), Cancelled);
        const auto events = d.sent_events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].vk, 17);
        EXPECT_EQ(events[1].vk, 33);
        EXPECT_EQ(events[1].flags, platform::KEYEVENTF_EXTENDEDKEY);
        EXPECT_EQ(events[2].vk, 33);
        EXPECT_EQ(events[2].flags, platform::KEYEVENTF_EXTENDEDKEY | platform::KEYEVENTF_KEYUP);
        EXPECT_EQ(events[3].vk, 17);
        EXPECT_FALSE(d.window.input_pressed);
    }
}

}  // namespace
}  // namespace mini_torvek
