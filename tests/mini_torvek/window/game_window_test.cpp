#include "mini_torvek/window/game_window.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "game_desk.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using platform::HWND;
using platform::RECT;

// ---- identity ----

TEST(GameIdentity, FindsExactlyOneVisibleGameWindowInAnyLetterCase) {
    base::VirtualClock clock;
    auto desk = std::make_shared<platform::VirtualDesktop>(clock);
    platform::DesktopScope scope(desk);
    EXPECT_EQ(error_text<MiniError>([] { find_game(); }), MSG_ONE_GAME_CLIENT);

    desk->add_process(10, "D:\\Games\\MABINOGIMOBILE.EXE");
    platform::WindowDesc desc;
    desc.pid = 10;
    desc.client = RECT{0, 0, 800, 600};
    desc.iconic = true;  // a minimised client still counts
    const HWND game = desk->add_window(desc);
    desc.visible = false;  // an invisible helper window of the same process does not
    desk->add_window(desc);
    desk->add_process(11, "C:\\Windows\\explorer.exe");
    desc.pid = 11;
    desc.visible = true;
    desk->add_window(desc);
    const GameWindowIdentity found = find_game();
    EXPECT_EQ(found.hwnd, game);
    EXPECT_EQ(found.pid, 10u);
    EXPECT_EQ(platform::process_image_name(10), "MABINOGIMOBILE.EXE");
    EXPECT_EQ(platform::process_image_path(99), "");

    desk->add_process(12, "C:\\Other\\MabinogiMobile.exe");
    desc.pid = 12;
    desk->add_window(desc);
    EXPECT_EQ(error_text<MiniError>([] { find_game(); }), MSG_ONE_GAME_CLIENT);
}

TEST(GameIdentity, ProcessLivenessIsThreeValued) {
    GameDesk g;
    g.desktop->add_process(20, "C:\\x.exe");
    g.desktop->add_process(21, "C:\\y.exe");
    g.desktop->exit_process(21, 0);
    g.desktop->add_process(22, "C:\\z.exe");
    g.desktop->deny_process(22);
    EXPECT_EQ(process_alive(20), std::optional<bool>(true));
    EXPECT_EQ(process_alive(21), std::optional<bool>(false));
    EXPECT_EQ(process_alive(999), std::optional<bool>(false));  // never existed (87)
    EXPECT_EQ(process_alive(22), std::nullopt);                 // denied (5) is not "exited"
    EXPECT_EQ(platform::process_image_path(22), "");
}

TEST(GameIdentity, ForegroundPermissionOnlyForOneRealProcess) {
    GameDesk g;
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4'294'967'295},
                                   std::int64_t{4'294'967'296}}) {
        EXPECT_FALSE(allow_foreground_process(pid)) << pid;
    }
    EXPECT_EQ(g.desktop->calls("AllowSetForegroundWindow"), 0);
    EXPECT_TRUE(allow_foreground_process(4'294'967'294));
    EXPECT_EQ(g.desktop->allowed_foreground_pids(), std::vector<std::uint32_t>{4'294'967'294u});
    g.desktop->remove_function("AllowSetForegroundWindow");
    EXPECT_FALSE(allow_foreground_process(1234));

    dpi_aware();
    EXPECT_EQ(g.desktop->dpi_awareness(), std::optional<std::intptr_t>(-4));
}

TEST(GameIdentity, ForegroundRequestChecksIdentityAndAlwaysDetaches) {
    GameDesk g;
    const HWND other = g.cover(RECT{0, 0, 100, 100}, true);
    (void)other;

    // A changed process id: nothing is asked of Windows.
    EXPECT_FALSE(request_game_foreground(g.game.hwnd, g.game.pid + 1));
    EXPECT_EQ(g.desktop->calls("SetForegroundWindow"), 0);

    // Granted at once: no queues attached.
    EXPECT_TRUE(request_game_foreground(g.game.hwnd, g.game.pid));
    EXPECT_EQ(g.desktop->calls("AttachThreadInput"), 0);

    // Refused once: attach, raise, ask again, detach.
    g.desktop->set_foreground(other);
    g.desktop->refuse_foreground(1);
    EXPECT_TRUE(request_game_foreground(g.game.hwnd, g.game.pid));
    EXPECT_EQ(g.desktop->calls("AttachThreadInput"), 2);
    EXPECT_EQ(g.desktop->attached_pairs(), 0);

    // The caller already owns the foreground: no attach, false.
    g.desktop->set_foreground(other);
    g.desktop->refuse_foreground(1);
    g.desktop->set_current_thread_id(7000 * 4 + 8);
    EXPECT_FALSE(request_game_foreground(g.game.hwnd, g.game.pid));
    EXPECT_EQ(g.desktop->calls("AttachThreadInput"), 2);

    // A ready test that throws while attached still leaves the queues apart.
    g.desktop->set_current_thread_id(0x1000);
    g.desktop->set_foreground(other);
    g.desktop->refuse_foreground(1);
    int asked = 0;
    const auto ready = [&] {
        if (++asked == 5) throw Cancelled(MSG_USER_STOPPED);
        return true;
    };
    EXPECT_EQ(error_text<Cancelled>([&] { request_game_foreground(g.game.hwnd, g.game.pid, ready); }),
              MSG_USER_STOPPED);
    EXPECT_EQ(g.desktop->attached_pairs(), 0);

    // A minimised game is restored; a missing function answers false.
    g.desktop->set_iconic(g.game.hwnd, true);
    EXPECT_TRUE(request_game_foreground(g.game.hwnd, g.game.pid));
    EXPECT_FALSE(g.desktop->is_iconic(g.game.hwnd));
    g.desktop->remove_function("AttachThreadInput");
    EXPECT_FALSE(request_game_foreground(g.game.hwnd, g.game.pid));
}

// ---- refresh ----

TEST(GameWindowRefresh, SizesSettingsAndGenerations) {
    GameDesk g;
    auto runtime = g.prepared_runtime();
    GameWindow window(runtime, g.clock, g.reader);
    EXPECT_EQ(window.layout_generation(), std::optional<std::int64_t>(1));
    EXPECT_EQ(window.profile(), "source-calculated");
    EXPECT_TRUE(window.dynamic_layout());
    EXPECT_EQ(window.ui_settings()->style, "pc");

    g.desktop->move_window(g.game.hwnd, 100, 50);  // moving keeps the generation
    window.refresh();
    EXPECT_EQ(window.left(), 100);
    EXPECT_EQ(window.layout_generation(), std::optional<std::int64_t>(1));

    // The pool belongs to this window; a resize during a job stops with the
    // runtime's message and no new generation.
    runtime->prepared_for = PreparedWindowIdentity{g.game.hwnd, g.game.pid, 1920, 1080, window.ui_settings()->signature};
    g.desktop->resize_window(g.game.hwnd, 1600, 900);
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { window.refresh(); }),
              "게임 창 크기·UI 설정 또는 클라이언트가 변경됐습니다. 화면비 확인을 다시 눌러 주세요.");
    EXPECT_EQ(window.layout_generation(), std::optional<std::int64_t>(1));

    // Prepared anew for the new size: the next refresh counts a new layout.
    runtime->ready = true;
    runtime->prepared_for.reset();
    window.refresh();
    EXPECT_EQ(window.layout_generation(), std::optional<std::int64_t>(2));
}

TEST(GameWindowRefresh, RefusalsWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(GameDesk&)> arrange;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"719 wide", [](GameDesk& g) { g.desktop->resize_window(g.game.hwnd, 719, 600); },
         "게임 콘텐츠 영역은 최소 720×480이어야 합니다."},
        {"size unreadable", [](GameDesk& g) { g.desktop->fail("GetClientRect"); }, "게임 화면 크기를 읽지 못했습니다."},
        {"origin unreadable", [](GameDesk& g) { g.desktop->fail("ClientToScreen"); }, "게임 화면 좌표를 읽지 못했습니다."},
        {"minimised", [](GameDesk& g) { g.desktop->set_iconic(g.game.hwnd, true); },
         "게임 콘텐츠 영역을 아직 읽을 수 없습니다."},
        {"settings unreadable", [](GameDesk& g) { std::filesystem::remove(g.prefs.base()); },
         "게임 UI 설정을 확인할 수 없습니다. 화면비 확인을 다시 눌러 주세요."},
        {"no pool", [](GameDesk&) {}, MSG_PREPARE_FIRST},
    };
    for (const auto& c : cases) {
        GameDesk g;
        c.arrange(g);
        // "no pool" uses the window's own unprepared runtime.
        auto runtime = std::string(c.name) == "no pool" ? nullptr : g.prepared_runtime();
        EXPECT_EQ(error_text<MiniError>([&] { GameWindow window(runtime, g.clock, g.reader); }), c.message) << c.name;
    }

    // 720 x 480 is enough; the window is never restored while unbound.
    GameDesk small(720, 480);
    EXPECT_NO_THROW(GameWindow(small.prepared_runtime(), small.clock, small.reader));
    GameDesk minimised;
    minimised.desktop->set_iconic(minimised.game.hwnd, true);
    EXPECT_THROW(GameWindow(minimised.prepared_runtime(), minimised.clock, minimised.reader), ObservationUnavailable);
    EXPECT_TRUE(minimised.desktop->is_iconic(minimised.game.hwnd));

    // Unreadable settings invalidate a preparing runtime; a measuring one
    // empties its store and waits instead.
    GameDesk unreadable;
    auto runtime = unreadable.prepared_runtime();
    GameWindow window(runtime, unreadable.clock, unreadable.reader);
    std::filesystem::remove(unreadable.prefs.base());
    EXPECT_THROW(window.refresh(), CoordinatePreparationRequired);
    EXPECT_EQ(runtime->invalidations, 1);
    auto measuring = unreadable.prepared_runtime();
    measuring->require = false;
    unreadable.prefs.write_base(fixtures::prefs_base(1, 70));
    GameWindow measured(measuring, unreadable.clock, unreadable.reader);
    std::filesystem::remove(unreadable.prefs.base());
    EXPECT_EQ(error_text<InputInterrupted>([&] { measured.refresh(); }),
              "게임 UI 스타일·배율을 읽지 못해 좌표 갱신을 기다립니다.");
}

TEST(GameWindowRefresh, ABoundWindowRetriesWithOneStatusLineAndEndsOnStopOrClose) {
    GameDesk g;
    GameWindow window(g.prepared_runtime(), g.clock, g.reader);
    std::vector<std::string> lines;
    std::stop_source stop;
    window.bind_automation(stop.get_token(), StatusSink{[&](const std::string& s) { lines.push_back(s); }});

    g.desktop->fail("GetClientRect", platform::ERROR_GEN_FAILURE, 5);
    const auto start = g.now();
    window.refresh();
    EXPECT_EQ(lines, std::vector<std::string>{"게임 화면 크기를 읽지 못했습니다. · 입력 없이 재확인"});
    EXPECT_NEAR(std::chrono::duration<double>(g.now() - start).count(), 0.5, 1e-6);  // every 0.1 s

    // A stop ends the retry within one poll.
    g.desktop->fail("GetClientRect");
    const auto stop_at = g.in(3.0);
    g.desktop->at(stop_at, [&](platform::VirtualDesktop&) { stop.request_stop(); });
    EXPECT_EQ(error_text<Cancelled>([&] { window.refresh(); }), MSG_USER_STOPPED);
    EXPECT_LE(g.now() - stop_at, std::chrono::milliseconds(100));

    // A client that closes while waiting ends it too.
    std::stop_source fresh;
    window.bind_automation(fresh.get_token(), StatusSink{});
    g.desktop->at(g.in(1.0), [h = g.game.hwnd](platform::VirtualDesktop& d) { d.close_window(h); });
    EXPECT_EQ(error_text<GameClientClosed>([&] { window.refresh(); }), MSG_GAME_WINDOW_CLOSED);
}

TEST(GameWindowRefresh, ABoundMinimisedGameIsRestoredOnceTheUserIsIdle) {
    GameDesk g;
    GameWindow window(g.prepared_runtime(), g.clock, g.reader);
    std::stop_source stop;
    window.bind_automation(stop.get_token(), StatusSink{}, idle_seconds_value(base::Seconds(2.0)));
    g.desktop->set_iconic(g.game.hwnd, true);
    g.desktop->user_move(g.now(), 5, 5);  // the user is busy right now
    const auto start = g.now();
    window.refresh();
    EXPECT_FALSE(g.desktop->is_iconic(g.game.hwnd));
    EXPECT_GE(g.now() - start, std::chrono::seconds(2));
}

// ---- capture ----

TEST(GameWindowCapture, FramesCarryTheirFactsAndNeverShowACoveredGame) {
    GameDesk g;
    auto runtime = g.prepared_runtime();
    GameWindow window(runtime, g.clock, g.reader);
    GameFrame frame = window.capture();
    EXPECT_EQ(frame.width(), 1920);
    EXPECT_EQ(frame.image().at<cv::Vec3b>(500, 500), cv::Vec3b(40, 90, 160));
    const auto& info = frame.info();
    EXPECT_EQ(info["game_frame_visible"], true);
    EXPECT_EQ(info["game_ui_nonlegacy"], true);
    EXPECT_EQ(info["game_layout_generation"], 1);
    EXPECT_TRUE(info["game_frame_input_stamp"].is_number_unsigned());
    EXPECT_FALSE(info.contains("prepared_hud_regions"));  // the fake pool has no HUD rows
    EXPECT_TRUE(info.contains("prepared_geometry"));
    EXPECT_NE(window.capture().serial(), frame.serial());

    // Without a prepared pool: no prepared keys.
    auto measuring = g.prepared_runtime();
    measuring->require = false;
    measuring->ready = false;
    GameWindow plain(measuring, g.clock, g.reader);
    EXPECT_FALSE(plain.capture().info().contains("prepared_geometry"));
    EXPECT_FALSE(plain.capture().info().contains("prepared_hud_regions"));

    const auto black = [](const GameFrame& f) { return cv::countNonZero(f.image().reshape(1)) == 0; };
    // Another window in front: a black frame of the client size.
    const HWND other = g.cover(RECT{0, 0, 300, 300}, true);
    GameFrame covered = window.capture();
    EXPECT_TRUE(black(covered));
    EXPECT_EQ(covered.info()["game_frame_visible"], false);
    EXPECT_EQ(covered.width(), 1920);

    // The user switches away during the grab.
    g.desktop->activate(g.game.hwnd);
    g.desktop->on_call("BitBlt", 1, [other](platform::VirtualDesktop& d) { d.activate(other); });
    EXPECT_TRUE(black(window.capture()));
}

// With the shipped data the window prepares the real pool; every capture
// then carries the field's HUD crops of that pool, and the field-ready
// reading finds the field's markers there (and not with the menu covered).
TEST(GameWindowCapture, FramesCarryTheShippedPoolsHudRegionsAndTheFieldReadsInThem) {
    for (const auto& [name, width, height, pool] : fixtures::SHIPPED_CLIENTS) {
        SCOPED_TRACE(name);
        const fixtures::ShippedResourceScope resources;
        const fixtures::RulesScope rules(fixtures::shipped_rules());
        GameDesk g(width, height);
        UiRouteRuntimeOptions options;
        options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        options.require_prepared = true;
        options.cache = false;
        options.clock = &g.clock;
        options.rules = rules.snapshot();
        // The pool compiled once per executable from the shipped data for this client.
        options.compiler = [pool = pool](const CanvasContext&, const RuleSnapshot&, const RulePack&) { return pool(); };
        auto runtime = std::make_shared<UiRouteRuntime>(std::move(options));
        {
            auto measuring = g.prepared_runtime();
            measuring->require = false;
            GameWindow measured(measuring, g.clock, g.reader);
            runtime->prepare_all(measured);
        }
        GameWindow window(runtime, g.clock, g.reader);
        const nlohmann::json info = window.capture().info();
        ASSERT_EQ(info["game_ui_nonlegacy"], true);
        const nlohmann::json expected = fixtures::hud_regions(*runtime->prepared_pool());
        ASSERT_TRUE(info.contains("prepared_hud_regions"));
        EXPECT_EQ(info["prepared_hud_regions"], expected);
        for (const auto& [name, region] : expected.items()) EXPECT_EQ(region.size(), 4u) << name;

        auto engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
        FocusedOCR reader(engine, g.clock);
        for (const bool covered : {false, true}) {
            const fixtures::FrameBuilder field = fixtures::hud_field_frame(expected, width, height, covered);
            g.desktop->set_frame(g.game.hwnd, fixtures::to_bitmap(field.image()));
            engine->show(field);
            EXPECT_EQ(reader.field_ready(fixtures::scoped_rules(), window.capture()), !covered) << "menu covered: " << covered;
        }
    }
}
TEST(GameWindowCapture, AVisibleRegionIsAbsentWhenAnyGridPointIsCovered) {
    GameDesk g(1920, 1080, 100, 100);
    ReadOnlyGameWindow window(g.clock);
    const std::array<double, 4> region{0.1, 0.1, 0.2, 0.2};  // pixels 292..484 x 208..316 on the desktop
    auto part = window.capture_visible_region(region);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width(), 192);
    EXPECT_EQ(part->height(), 108);

    // Covered before the grab: one small window over one grid point.
    const HWND corner = g.cover(RECT{290, 205, 296, 212});
    EXPECT_FALSE(window.capture_visible_region(region));
    g.desktop->close_window(corner);
    // Covered while the region is grabbed.
    g.desktop->on_call("BitBlt", 1, [](platform::VirtualDesktop& d) {
        platform::WindowDesc desc;
        desc.pid = 7000;
        desc.client = RECT{400, 280, 410, 300};
        d.add_window(desc);
    });
    EXPECT_FALSE(window.capture_visible_region(region));

    EXPECT_EQ(error_text<MiniError>([&] { window.capture_visible_region({0.5, 0.5, 1.2, 0.6}); }),
              "판독 영역이 게임 콘텐츠 밖입니다.");
    // The anchored projection keeps the block's size on a taller client.
    auto anchored = window.capture_visible_region({0, 0, 0.1, 0.1}, true);
    ASSERT_TRUE(anchored);
    EXPECT_EQ(anchored->width(), 192);
    EXPECT_EQ(anchored->height(), 108);
    g.desktop->set_iconic(g.game.hwnd, true);
    EXPECT_THROW(window.capture_visible_region(region), ObservationUnavailable);
}

// ---- idleness ----

TEST(InputIdle, SamplesInReasonOrder) {
    GameDesk g;
    const IdleSecondsSource five = idle_seconds_value(base::Seconds(5));
    g.desktop->user_click(g.now(), 10, 10);
    EXPECT_EQ(observe_input_idle(five).reason, "recent_input");
    g.clock.advance(std::chrono::seconds(5));
    IdleObservation ready = observe_input_idle(five);
    EXPECT_TRUE(ready.ready);
    EXPECT_EQ(ready.elapsed_seconds, std::optional<base::Seconds>(5.0));

    // The tick wraps past 2^32 between the input and now.
    g.desktop->set_tick(4'294'966'000u);
    g.desktop->user_click(g.now(), 10, 10);
    g.clock.advance(std::chrono::seconds(3));
    IdleObservation wrapped = observe_input_idle(five);
    EXPECT_EQ(wrapped.elapsed_seconds, std::optional<base::Seconds>(3.0));
    EXPECT_EQ(wrapped.reason, "recent_input");

    // The program's own stamp is idle at once.
    EXPECT_TRUE(observe_input_idle(five, wrapped.stamp).ready);

    // A held key wins over an old input; a stamp that moves mid-sample is its
    // own reason.
    g.clock.advance(std::chrono::seconds(10));
    g.desktop->user_hold_key(0x41, g.now(), g.in(1.0));
    EXPECT_EQ(observe_input_idle(five, wrapped.stamp).reason, "input_held");
    g.clock.advance(std::chrono::seconds(10));
    g.desktop->on_call("GetAsyncKeyState", 3, [&](platform::VirtualDesktop& d) { d.user_move(g.now(), 1, 1); });
    EXPECT_EQ(observe_input_idle(five).reason, "input_timestamp_changed");
    g.desktop->fail("GetLastInputInfo");
    EXPECT_EQ(observe_input_idle(five).reason, "observation_unavailable");
    EXPECT_EQ(seconds_since_input(), base::Seconds(0));
}

// A press's guards share one scan of the held keys, kept only while no key
// can have gone down unseen: a later key-down moves the input stamp unless it
// falls within the tick of the stamp itself.
TEST(InputIdle, AClearKeyScanIsKeptOnlyWhileTheStampProvesNoKeyWentDown) {
    GameDesk g;
    HeldInputScan scan;
    const auto held = [&] {
        const int before = g.desktop->calls("GetAsyncKeyState");
        const bool answer = scan.held(last_input_stamp());
        return std::make_pair(answer, g.desktop->calls("GetAsyncKeyState") > before);
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        bool held;
        bool scanned;
    };
    const std::vector<Step> steps = {
        {"an old input: scanned",
         [&] {
             g.desktop->user_click(g.now(), 3, 3);
             g.clock.advance(std::chrono::seconds(2));
         },
         false, true},
        {"the same stamp: kept", [] {}, false, false},
        {"a key held since: the stamp moved", [&] { g.desktop->user_hold_key(0x41, g.now(), g.in(1.0)); }, true, true},
        {"still held: scanned again", [] {}, true, true},
        {"released later: scanned", [&] { g.clock.advance(std::chrono::seconds(2)); }, false, true},
        {"an input in this tick: scanned", [&] { g.desktop->user_click(g.now(), 4, 4); }, false, true},
        {"not kept within the stamp's tick", [] {}, false, true},
        {"so a key down in that tick is seen", [&] { g.desktop->user_hold_key(0x42, g.now(), g.in(1.0)); }, true, true},
    };
    for (const Step& step : steps) {
        step.before();
        const auto [answer, scanned] = held();
        EXPECT_EQ(answer, step.held) << step.what;
        EXPECT_EQ(scanned, step.scanned) << step.what;
    }
}

TEST(InputIdle, DelaysOutOfRangeFallBackToFiveSeconds) {
    GameDesk g;
    const std::vector<std::pair<nlohmann::json, double>> cases = {
        {0, 0.0}, {2.5, 2.5}, {3600, 3600.0}, {-1, 5.0}, {3601, 5.0}, {"3", 5.0}, {true, 5.0}, {nullptr, 5.0}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(resolve_idle_seconds(value), base::Seconds(expected)) << value;
        const IdleObservation o = observe_input_idle([v = value] { return v; });
        EXPECT_EQ(o.required_seconds, base::Seconds(expected)) << value;
    }
    // 0 s: ready whenever nothing is held and the stamp is stable.
    g.desktop->user_click(g.now(), 3, 3);
    EXPECT_TRUE(observe_input_idle(idle_seconds_value(base::Seconds(0))).ready);
    // Without a source the rule decides.
    fixtures::RulesScope rules(fixtures::rule_snapshot(nlohmann::json{{"focus.idle_seconds", 0.5}}));
    EXPECT_EQ(observe_input_idle().required_seconds, base::Seconds(0.5));
    EXPECT_EQ(input_wait_message(nullptr), "입력 안정 상태 재확인 · 같은 단계 유지");
    IdleObservation recent;
    recent.reason = "recent_input";
    recent.required_seconds = base::Seconds(5);
    EXPECT_EQ(input_wait_message(&recent), "최근 OS 입력 후 안정 대기 · 저장된 대기시간 5초 · 입력 주체 미확정");
    recent.required_seconds = base::Seconds(2.5);
    EXPECT_EQ(input_wait_message(&recent), "최근 OS 입력 후 안정 대기 · 저장된 대기시간 2.5초 · 입력 주체 미확정");
}

TEST(InputIdle, WaitsReportOnlyWhenTheyWaitAndEndOnStop) {
    GameDesk g;
    std::vector<std::string> lines;
    const StatusSink sink{[&](const std::string& s) { lines.push_back(s); }};
    // Ready at once: nothing written.
    g.clock.advance(std::chrono::seconds(10));
    wait_input_idle({}, sink, idle_seconds_value(base::Seconds(5)), {}, g.clock);
    EXPECT_TRUE(lines.empty());

    // A recent input: one waiting line, one diagnostic, the final line.
    g.desktop->user_click(g.now(), 1, 1);
    wait_input_idle({}, sink, idle_seconds_value(base::Seconds(1)), {}, g.clock);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "최근 OS 입력 후 안정 대기 · 저장된 대기시간 1초 · 입력 주체 미확정");
    const std::string prefix = "입력 대기 진단 · ";
    EXPECT_EQ(nlohmann::json::parse(lines[1].substr(prefix.size()))["phase"], "waiting");
    const auto report = nlohmann::json::parse(lines[2].substr(prefix.size()));
    EXPECT_EQ(report["gate"], "route_idle");
    EXPECT_EQ(report["phase"], "ready");
    EXPECT_EQ(report["samples"], 10);
    EXPECT_EQ(report["reasons"]["recent_input"], 10);
    EXPECT_EQ(lines[3], "입력 안정 확인 · 기존 단계에서 계속 진행");

    // A stop ends the wait within one poll.
    std::stop_source stop;
    g.desktop->user_hold_key(0x10, g.now(), g.in(100));
    const auto stop_at = g.in(2.05);
    g.desktop->at(stop_at, [&](platform::VirtualDesktop&) { stop.request_stop(); });
    EXPECT_THROW(wait_input_idle(stop.get_token(), {}, idle_seconds_value(base::Seconds(1)), {}, g.clock), Cancelled);
    EXPECT_LE(g.now() - stop_at, std::chrono::milliseconds(100));
}

TEST(InputIdle, TheWindowsIdleTestCountsItsOwnInputOnlyInFront) {
    GameDesk g;
    GameWindow window(g.prepared_runtime(), g.clock, g.reader);
    std::stop_source stop;
    window.bind_automation(stop.get_token(), StatusSink{}, idle_seconds_value(base::Seconds(5)));
    g.desktop->set_cursor_pos(10, 10);  // the program's own press
    window.last_sent_input_stamp = last_input_stamp();
    g.clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(window.input_idle());
    const HWND other = g.cover(RECT{0, 0, 10, 10}, true);
    EXPECT_FALSE(window.input_idle());
    EXPECT_EQ(window.last_idle_observation()->reason, "recent_input");
    (void)other;
}

TEST(Foreground, ABusyUserIsNeverAskedAndRequestsKeepTheirSpacing) {
    GameDesk g;
    GameWindow window(g.prepared_runtime(), g.clock, g.reader);
    std::vector<std::string> lines;
    std::stop_source stop;
    window.bind_automation(stop.get_token(), StatusSink{[&](const std::string& s) { lines.push_back(s); }},
                           idle_seconds_value(base::Seconds(1)));
    const HWND other = g.cover(RECT{0, 0, 100, 100}, true);
    g.clock.advance(std::chrono::seconds(5));

    // The user holds a key for 3 s: no foreground request meanwhile.
    g.desktop->user_hold_key(0x20, g.now(), g.in(3));
    const auto start = g.now();
    EXPECT_TRUE(window.ensure_foreground(true, false));
    EXPECT_GE(g.now() - start, std::chrono::seconds(4));  // the release, then the idle delay
    EXPECT_EQ(g.desktop->calls("SetForegroundWindow"), 1);
    EXPECT_EQ(lines.front(), "키/마우스 눌림 감지 · 해제 후 같은 단계에서 재확인");

    // Refused requests are at least 0.25 s apart.
    g.desktop->activate(other);
    g.desktop->refuse_foreground(1000);
    const auto asked_from = g.now();
    g.desktop->at(g.in(2.0), [&](platform::VirtualDesktop&) { stop.request_stop(); });
    EXPECT_THROW(window.ensure_foreground(true, false), Cancelled);
    const int requests = g.desktop->calls("SetForegroundWindow") - 1;
    EXPECT_GE(requests, 2);
    EXPECT_LE(requests, static_cast<int>((g.now() - asked_from) / std::chrono::milliseconds(250)) * 2 + 2);

    // Not blocking: one attempt, no waiting.
    std::stop_source again;
    window.bind_automation(again.get_token(), StatusSink{}, idle_seconds_value(base::Seconds(1)));
    const auto before = g.now();
    EXPECT_FALSE(window.ensure_foreground(false, false));
    EXPECT_LT(g.now() - before, std::chrono::milliseconds(100));
}

TEST(Foreground, FocusTakesTheReadyStampOrFailsUnbound) {
    GameDesk g;
    GameWindow window(g.prepared_runtime(), g.clock, g.reader);
    const HWND other = g.cover(RECT{0, 0, 100, 100}, true);
    g.desktop->refuse_foreground(5);
    EXPECT_EQ(error_text<UnsentInputInterrupted>([&] { window.focus(); }),
              "게임 창을 앞으로 가져오지 못했습니다. 같은 입력에서 전경을 다시 확인합니다.");
    g.desktop->activate(other);
    std::stop_source stop;
    window.bind_automation(stop.get_token(), StatusSink{}, idle_seconds_value(base::Seconds(0)));
    window.focus();
    EXPECT_TRUE(window.is_foreground());
    EXPECT_EQ(window.input_ready_stamp, last_input_stamp());
    const auto pointer = window.pointer_position();
    ASSERT_TRUE(pointer);
}

}  // namespace
}  // namespace mini_torvek
