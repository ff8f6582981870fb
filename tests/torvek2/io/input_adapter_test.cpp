#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include <zlib.h>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "platform/process_memory.hpp"
#include "mini_torvek/core/game_input_scope.hpp"
#include "fixtures/quest_input/quest_input.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
using fixtures::QuestInputDesk;
using fixtures::QuestInputOptions;

QuestInputOptions options(bool arm, bool dry_run = false) {
    QuestInputOptions o;
    o.arm = arm;
    o.dry_run = dry_run;
    return o;
}

bool has_row(const QuestInputDesk& desk, const std::string& id) {
    return InputLedger(desk.ledger_path).get(id, nullptr, nullptr);
}

TEST(InputAdapter, TheWindowGuardChecksInItsOrder) {
    const struct {
        const char* name;
        std::function<void(QuestInputDesk&)> change;
        const char* reason;
    } cases[] = {
        {"stopped", [](QuestInputDesk& d) { d.input().stop(); }, "user_stop"},
        {"closed window", [](QuestInputDesk& d) { d.desktop->close_window(d.game.hwnd); }, "window_missing_or_minimized"},
        {"minimised", [](QuestInputDesk& d) { d.desktop->set_iconic(d.game.hwnd, true); }, "window_missing_or_minimized"},
        {"title", [](QuestInputDesk& d) { d.desktop->set_title(d.game.hwnd, "Other"); }, "window_identity_changed"},
        {"restarted process",
         [](QuestInputDesk& d) { d.desktop->set_process_creation(d.game.pid, fixtures::QUEST_GAME_CREATION + 10'000'000); },
         "window_identity_changed"},
        {"moved", [](QuestInputDesk& d) { d.desktop->move_window(d.game.hwnd, 5, 0); }, "client_geometry_changed"},
        {"resized", [](QuestInputDesk& d) { d.desktop->resize_window(d.game.hwnd, 1000, 720); }, "client_geometry_changed"},
        {"blocked", [](QuestInputDesk& d) { d.desktop->set_desktop_names("Default", "Winlogon"); }, "protected_desktop"},
        {"behind", [](QuestInputDesk& d) { d.desktop->set_foreground(0); }, "game_not_foreground"},
        {"F8", [](QuestInputDesk& d) { d.desktop->user_hold_key(119, d.clock.monotonic_now(), d.clock.monotonic_now() + std::chrono::hours(1)); }, "F8"},
    };
    for (const auto& c : cases) {
        QuestInputDesk desk;
        c.change(desk);
        EXPECT_EQ(fixtures::error_text([&] { desk.input().guard(); }), c.reason) << c.name;
        const json receipt = desk.input().send(desk.command("click"), std::string("op-") + c.name);
        EXPECT_EQ(receipt["status"], "blocked") << c.name;
        EXPECT_FALSE(has_row(desk, std::string("op-") + c.name)) << c.name;
    }
    // F8 held stops the lease and tells the session once per detection (no
    // monitor runs here, so the guard's check is the only one that sees it).
    QuestInputDesk f8(options(false));
    f8.desktop->user_hold_key(119, f8.clock.monotonic_now(), f8.clock.monotonic_now() + std::chrono::hours(1));
    EXPECT_EQ(fixtures::error_text([&] { f8.input().guard(false, false); }), "F8");
    EXPECT_FALSE(f8.input().armed());
    EXPECT_EQ(f8.interrupts(), std::vector<std::string>{"F8"});

    QuestInputDesk unbound(options(false));
    WindowsInputAdapter fresh(unbound.dir / "other.sqlite", fixtures::GAME_IMAGE_PATH, [&] {
        InputAdapterOptions o;
        o.dry_run = false;
        o.clock = &unbound.clock;
        return o;
    }());
    EXPECT_EQ(fixtures::error_text([&] { fresh.guard(); }), "target_not_bound");
    fresh.stop("");
    EXPECT_EQ(fixtures::error_text([&] { fresh.guard(); }), "stopped");
    // Bound and live but never armed: the monitor runs only from arm on.
    EXPECT_EQ(unbound.input().send(unbound.command("click"), "op")["reason"], "input_monitor_unavailable");
}

// The lease as an observation records it, member for member, for an armed
// adapter and for one only bound (the fixture binds without arming): the
// bound process is its owner either way.
TEST(InputAdapter, TheLeaseIsRecordedUnderItsOwnKeys) {
    for (const bool arm : {true, false}) {
        SCOPED_TRACE(arm ? "armed" : "bound only");
        QuestInputDesk desk(options(arm));
        const WindowSnapshot window = desk.input().guard(false, false);
        json expected = {{"epoch", desk.input().input_epoch()},
                         {"continuous", arm},
                         {"observed_at", base::iso_utc(desk.clock.utc_now())},
                         {"source", "guarded_input_monitor_lease"},
                         {"character_id", "c1"},
                         {"session_id", "s1"},
                         {"owner", {{"pid", window.pid}, {"process_started_at", window.process_started_at}, {"character_id", "c1"}, {"session_id", "s1"}}}};
        if (!arm) expected["reason"] = "input_not_armed";
        EXPECT_EQ(desk.input().input_owner("c1", "s1").to_json(), expected);
    }
}

TEST(InputAdapter, DryRunValidatesFullyAndSendsNothing) {
    QuestInputDesk desk(options(false, true));
    desk.bind_and_arm(false);
    desk.take_program_events();
    const json receipt = desk.input().send(desk.command("click", 640, 360), "dry-1");
    EXPECT_EQ(receipt["status"], "dry_run");
    EXPECT_EQ(receipt["reason"], "input_disabled");
    EXPECT_EQ(receipt["screen_point"], json::array({640, 360}));
    EXPECT_FALSE(has_row(desk, "dry-1"));
    EXPECT_TRUE(desk.take_program_events().empty());
    EXPECT_EQ(desk.input().send(desk.command("click", 5000, 1), "dry-2")["reason"], "client_pixel_out_of_bounds");
    EXPECT_EQ(fixtures::error_text([&] { desk.input().arm(true); }), "dry_run_cannot_arm");
}

TEST(InputAdapter, OneDispatchPerOperationId) {
    QuestInputDesk desk;
    desk.take_program_events();
    const auto click = desk.command("click", 10, 20);
    const json first = desk.input().send(click, "run:node:1:0");
    EXPECT_EQ(first["status"], "sent_unconfirmed") << first;
    EXPECT_EQ(first["reason"], "game_effect_requires_observation");
    EXPECT_TRUE(first["attempted"].get<bool>());
    EXPECT_EQ(first["transport"]["sent"], 3);
    EXPECT_EQ(desk.take_program_events().size(), 3u);

    const json again = desk.input().send(click, "run:node:1:0");
    EXPECT_TRUE(again["duplicate_prevented"].get<bool>());
    EXPECT_EQ(again["status"], "sent_unconfirmed");
    const json other = desk.input().send(desk.command("click", 11, 20), "run:node:1:0");
    EXPECT_EQ(other["reason"], "operation_id_command_conflict");
    EXPECT_FALSE(other["attempted"].get<bool>());
    EXPECT_TRUE(desk.take_program_events().empty());
}

TEST(InputAdapter, NonFiniteNumbersAreRefusedBeforeTheLedger) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QuestInputDesk desk;
    desk.take_program_events();
    int n = 0;
    for (const char* field : {"x", "hold_seconds", "delta"}) {
        for (const double value : {nan, inf, -inf}) {
            json f = desk.fields(std::string(field) == "hold_seconds" ? "map_long_press" : std::string(field) == "delta" ? "scroll" : "click");
            f[field] = value;
            const std::string id = "nf-" + std::to_string(n++);
            const json receipt = desk.input().send(desk.command_of(f), id);
            EXPECT_EQ(receipt["status"], "blocked") << field << value;
            EXPECT_EQ(receipt["reason"], "non_finite_input_value") << field << value;
            EXPECT_FALSE(has_row(desk, id)) << field << value;
            // The same id still works for a sound command afterwards.
            EXPECT_EQ(desk.input().send(desk.command("click"), id)["status"], "sent_unconfirmed");
        }
    }
}

TEST(InputAdapter, GeometryRulesAtTheirBoundaries) {
    const struct {
        const char* kind;
        json change;
        const char* reason;  // "" passes
    } cases[] = {
        {"click", {{"x", 1280 - 0.5}}, "rounded_client_pixel_out_of_bounds"},  // 1279.5 rounds to the even 1280
        {"click", {{"x", 1280 - 1.5}}, ""},                                     // 1278.5 rounds to 1278
        {"click", {{"x", 1280}}, "client_pixel_out_of_bounds"},
        {"click", {{"x", -0.1}}, "client_pixel_out_of_bounds"},
        {"click", {{"x", "100"}}, "finite_client_pixel_required"},
        {"click", {{"expected_rect", {0, 0, 1280, 721}}}, "target_geometry_evidence_stale"},
        {"map_drag", {{"end_x", 112}}, "map_drag_must_not_be_a_click"},
        {"map_drag", {{"end_x", 112.01}}, ""},
        {"map_drag", {{"duration", 0.08}}, ""},
        {"map_drag", {{"duration", 0.079}}, "map_drag_duration_out_of_bounds"},
        {"map_drag", {{"duration", 0.41}}, "map_drag_duration_out_of_bounds"},
        {"map_drag", {{"end_y", nullptr}}, "map_drag_endpoint_required"},
        {"map_drag", {{"safe_rect", {0, 0, 130, 720}}}, "map_input_leaves_source_safe_rect"},
        {"map_long_press", {{"hold_seconds", 0.05}}, ""},
        {"map_long_press", {{"hold_seconds", 0.049}}, "source_hold_threshold_required_between_0.05_and_5_seconds"},
        {"map_long_press", {{"hold_seconds", 5.01}}, "source_hold_threshold_required_between_0.05_and_5_seconds"},
        {"map_long_press", {{"safe_rect", nullptr}}, "source_bound_safe_rect_required"},
        {"map_long_press", {{"safe_rect", {0, 0, 1281, 720}}}, "safe_rect_outside_client"},
        {"scroll", {{"delta", 120}}, ""},
        {"scroll", {{"delta", -600}}, ""},
        {"scroll", {{"delta", 480}}, ""},
        {"scroll", {{"delta", 0}}, "scroll_requires_one_to_five_120_unit_notches"},
        {"scroll", {{"delta", 60}}, "scroll_requires_one_to_five_120_unit_notches"},
        {"scroll", {{"delta", 720}}, "scroll_requires_one_to_five_120_unit_notches"},
        {"scroll", {{"delta", 121}}, "scroll_requires_one_to_five_120_unit_notches"},
        {"key", {{"key", "F1"}}, "unsupported_interface_key"},
        {"key", {{"key", "ENTER"}}, "enter_requires_owned_bag_search_focus"},
        {"key", {{"key", "ENTER"}, {"target_id", "bag.search_focus"}}, ""},
        {"bag_text", {{"text", " "}}, "owned_bag_text_field_and_value_required"},
        {"bag_text", {{"text", std::string(51, 'a')}}, "bag_search_name_utf16_limit_50"},
        {"bag_text", {{"text", std::string(50, 'a')}}, ""},
        {"bag_text", {{"target_id", "bag.quantity"}, {"text_scope", "bag.quantity"}, {"text", "2147483648"}},
         "bag_quantity_positive_int32_required"},
        {"bag_text", {{"target_id", "bag.quantity"}, {"text_scope", "bag.quantity"}, {"text", "2147483647"}}, ""},
        {"craft_text", {{"text", "0"}}, "owned_craft_quantity_positive_int32_required"},
        {"click", {{"evidence_ref", ""}}, "operation_and_target_evidence_required"},
        {"teleport", json::object(), "unsupported_input_kind"},
    };
    QuestInputDesk desk(options(false, true));
    desk.bind_and_arm(false);
    int n = 0;
    for (const auto& c : cases) {
        json f = desk.fields(std::string(c.kind) == "teleport" ? "click" : c.kind);
        f["kind"] = c.kind;
        f.update(c.change);
        const json receipt = desk.input().send(desk.command_of(f), "g-" + std::to_string(n++));
        EXPECT_EQ(receipt["reason"], std::string(c.reason).empty() ? "input_disabled" : c.reason)
            << c.kind << " " << c.change;
    }
}

TEST(InputAdapter, AStopBetweenReservationAndDispatchBlocksTheIntent) {
    QuestInputDesk desk;
    desk.take_program_events();
    // The third window inspection of the send is the one after the reservation.
    desk.desktop->on_call("IsWindow", 3, [&](platform::VirtualDesktop&) { desk.input().stop(); });
    const json receipt = desk.input().send(desk.command("click"), "op-stop");
    EXPECT_EQ(receipt["status"], "blocked");
    EXPECT_FALSE(receipt["attempted"].get<bool>());
    EXPECT_EQ(receipt["reason"], "stopped_before_dispatch:user_stop");
    json row;
    ASSERT_TRUE(InputLedger(desk.ledger_path).get("op-stop", nullptr, &row));
    EXPECT_EQ(row["reason"], "stopped_before_dispatch:user_stop");
    EXPECT_TRUE(desk.take_program_events().empty());
    // The stored answer comes back for the same command, and nothing is sent.
    EXPECT_TRUE(desk.input().send(desk.command("click"), "op-stop")["duplicate_prevented"].get<bool>());
}

// The ledger tells an input that never went out (no row, reserved by a
// process that ended before its first event, stopped before dispatch) from
// one that may have: the row says so before the first event goes out.
TEST(InputAdapter, TheLedgerTellsAnInputThatNeverWentOut) {
    QuestInputDesk desk;
    desk.take_program_events();
    EXPECT_TRUE(desk.input().never_dispatched("op-none"));

    std::optional<json> at_first_event;
    bool proven_then = true;
    desk.desktop->on_call("SendInput", 1, [&](platform::VirtualDesktop&) {
        json row;
        if (InputLedger(desk.ledger_path).get("op-sent", nullptr, &row)) at_first_event = row;
        proven_then = desk.input().never_dispatched("op-sent");
    });
    EXPECT_EQ(desk.input().send(desk.command("click"), "op-sent")["status"], "sent_unconfirmed");
    ASSERT_TRUE(at_first_event);
    EXPECT_EQ((*at_first_event)["reason"], DISPATCH_STARTED);
    EXPECT_FALSE(proven_then);
    EXPECT_FALSE(desk.input().never_dispatched("op-sent"));

    // A row as a process killed right after its reservation leaves it.
    InputLedger(desk.ledger_path)
        .reserve("op-reserved", "fingerprint", {{"status", "unknown"}, {"attempted", true}, {"reason", DISPATCH_INTENT_PERSISTED}});
    EXPECT_TRUE(desk.input().never_dispatched("op-reserved"));
    // And one killed between the first event's mark and the event.
    InputLedger(desk.ledger_path).reserve("op-started", "fingerprint", {{"status", "unknown"}, {"attempted", true}, {"reason", DISPATCH_STARTED}});
    EXPECT_FALSE(desk.input().never_dispatched("op-started"));

    desk.desktop->on_call("IsWindow", 3, [&](platform::VirtualDesktop&) { desk.input().stop(); });
    EXPECT_EQ(desk.input().send(desk.command("click"), "op-stopped")["status"], "blocked");
    EXPECT_TRUE(desk.input().never_dispatched("op-stopped"));
}

TEST(InputAdapter, ForeignInputEndsTheLease) {
    QuestInputDesk desk;
    const std::string epoch = desk.input().input_epoch();
    desk.desktop->user_move(desk.clock.monotonic_now(), 50, 50);
    ASSERT_TRUE(desk.wait_interrupts(1));
    EXPECT_EQ(desk.interrupts()[0], "external_input");
    EXPECT_NE(desk.input().input_epoch(), epoch);
    EXPECT_EQ(desk.input().send(desk.command("click"), "after")["reason"], "external_input");
    EXPECT_FALSE(desk.input().input_owner("c1", "s1").continuous);
}

// F8 ends the lease wherever it is seen, a press in progress is released,
// and the adapter stays stopped (answering its latest stop) until the session
// starts a new one.
TEST(InputAdapter, F8EndsTheLeaseUntilANewAdapterStarts) {
    using namespace std::chrono_literals;
    QuestInputDesk desk;
    const auto start = desk.clock.monotonic_now();
    // F8 goes down in the middle of a 0.06 s press (checked at 0.02 and 0.04 s).
    desk.desktop->user_hold_key(VK_F8, start + 30ms, start + 50ms);
    const std::string epoch = desk.input().input_epoch();
    desk.take_program_events();
    const json press = desk.input().send(desk.command("map_long_press"), "run:node:1:0");
    EXPECT_EQ(press["status"], "unknown");
    EXPECT_TRUE(press["attempted"].get<bool>());
    EXPECT_EQ(press["transport"]["interrupted"], "runtime_error:F8");
    EXPECT_EQ(press["transport"]["release_sent"], 1);
    EXPECT_EQ(desk.desktop->get_async_key_state(platform::VK_LBUTTON), 0);
    EXPECT_EQ(desk.take_program_events().size(), 3u);  // move, press, release
    ASSERT_TRUE(desk.wait_interrupt("F8"));
    EXPECT_FALSE(desk.input().armed());
    EXPECT_NE(desk.input().input_epoch(), epoch);
    EXPECT_EQ(desk.input().send(desk.command("click"), "run:node:2:0")["reason"], "F8");

    // The monitor keeps watching a stopped adapter: a later foreign input
    // replaces the stop reason, and nothing re-arms it.
    desk.clock.advance(30ms);  // F8 is up again
    desk.desktop->user_move(desk.clock.monotonic_now(), 50, 50);
    ASSERT_TRUE(desk.wait_interrupt("external_input"));
    const json after = desk.input().send(desk.command("click"), "run:node:3:0");
    EXPECT_EQ(after["status"], "blocked");
    EXPECT_EQ(after["reason"], "external_input");
    EXPECT_EQ(desk.input().recover_foreground(std::chrono::seconds(5))["reason"], "external_input");
    const InputLease owner = desk.input().input_owner("c1", "s1");
    EXPECT_FALSE(owner.continuous);
    EXPECT_EQ(owner.epoch, desk.input().input_epoch());
    EXPECT_FALSE(desk.input().armed());
    EXPECT_FALSE(has_row(desk, "run:node:2:0"));
    EXPECT_FALSE(has_row(desk, "run:node:3:0"));
    EXPECT_TRUE(desk.take_program_events().empty());

    // A new explicit start builds a new adapter, which sends again.
    desk.restart();
    EXPECT_EQ(desk.input().send(desk.command("click"), "run:node:4:0")["status"], "sent_unconfirmed");
}

TEST(InputAdapter, FocusIsRequestedOncePerBindingAndRecoveryWaitsItsTurn) {
    QuestInputDesk desk(options(false));
    desk.desktop->set_foreground(0);
    desk.desktop->refuse_foreground(1);
    desk.bind_and_arm(false);
    const json first = desk.input().focus_for_explicit_start(true);
    EXPECT_EQ(first["reason"], "os_foreground_request_refused");
    EXPECT_TRUE(first["focus_requested"].get<bool>());
    const json second = desk.input().focus_for_explicit_start(true);
    EXPECT_EQ(second["reason"], "focus_already_attempted_rebind_for_new_explicit_start");
    EXPECT_EQ(desk.desktop->calls("SetForegroundWindow"), 1);
    desk.bind_and_arm(false);  // a new binding may ask once more
    EXPECT_EQ(desk.input().focus_for_explicit_start(true)["reason"], "foreground_confirmed");
    desk.input().arm(true);

    // Armed and idle, the window goes behind: one request, then a wait.
    desk.clock.advance(std::chrono::seconds(10));
    desk.desktop->set_foreground(0);
    desk.desktop->refuse_foreground(100);
    const json recovering = desk.input().recover_foreground(base::Seconds(5));
    EXPECT_EQ(recovering["reason"], "os_foreground_request_pending") << recovering;
    const int asked = desk.desktop->calls("SetForegroundWindow");
    desk.clock.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(desk.input().recover_foreground(base::Seconds(5))["reason"], "foreground_wait");
    EXPECT_EQ(desk.desktop->calls("SetForegroundWindow"), asked);
}

TEST(InputAdapter, SendWaitsForTheProcessWideInputLock) {
    QuestInputDesk desk;
    std::unique_lock held(mini_torvek::game_input_lock());
    std::atomic<bool> done{false};
    json receipt;
    std::thread sender([&] {
        receipt = desk.input().send(desk.command("click"), "locked");
        done = true;
    });
    // While the lock is held nothing of the send reaches the desktop.
    const int before = desk.desktop->calls("SendInput");
    EXPECT_FALSE(done.load());
    EXPECT_EQ(desk.desktop->calls("SendInput"), before);
    held.unlock();
    sender.join();
    EXPECT_EQ(receipt["status"], "sent_unconfirmed");
}

// Hashed at once or on a thread of its own while the caller reads the
// pixels, a capture gives one record, and a refusal raises before any
// hashing starts.
TEST(InputAdapter, CapturesHashTheClientPixels) {
    const struct {
        const char* name;
        std::function<json(WindowsInputAdapter&, cv::Mat*)> capture;
    } forms[] = {
        {"hashed at once", [](WindowsInputAdapter& a, cv::Mat* image) { return a.capture_image(image); }},
        {"hashed meanwhile",
         [](WindowsInputAdapter& a, cv::Mat* image) {
             PendingCapture pending = a.begin_capture_image(image);
             EXPECT_FALSE(pending.meta().contains("sha256"));
             return pending.finish();
         }},
    };
    std::string bytes = "{\"mode\":\"RGB\",\"size\":[1280,720]}";
    bytes.push_back('\0');
    json first;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        QuestInputDesk desk;
        cv::Mat image;
        const json meta = form.capture(desk.input(), &image);
        cv::Mat frame = desk.frame.clone();
        EXPECT_EQ(meta["sha256"], base::sha256_hex(bytes + std::string(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize())));
        EXPECT_EQ(meta["hash_format"], "image-mode-size-raw-pixels-v1");
        EXPECT_EQ(meta["storage"], "ram-only");
        EXPECT_EQ(cv::norm(image, frame, cv::NORM_INF), 0.0);
        if (first.is_null()) first = meta;
        EXPECT_EQ(meta, first);

        desk.desktop->on_call("BitBlt", 1, [&](platform::VirtualDesktop& d) { d.resize_window(desk.game.hwnd, 1000, 700); });
        EXPECT_EQ(fixtures::error_text([&] { form.capture(desk.input(), &image); }), "client_geometry_changed");
    }
}

// A kept digest is given again only for the same pixels: an equal copy, not
// a changed pixel, nor the same bytes in another shape.
TEST(FrameDigests, AKeptDigestServesOnlyTheSamePixels) {
    cv::Mat first(4, 6, CV_8UC3);
    cv::randu(first, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat changed = first.clone();
    changed.at<cv::Vec3b>(3, 5)[2] ^= 1;
    const cv::Mat reshaped = first.clone().reshape(3, 6);
    const struct {
        const char* name;
        cv::Mat frame;
    } captures[] = {
        {"first", first},          {"the same frame", first}, {"an equal copy", first.clone()},
        {"one pixel changed", changed}, {"the same bytes 6x4", reshaped}, {"the first again", first},
    };
    FrameDigests digests;
    for (const auto& c : captures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digests.digest(c.frame), pixel_digest(c.frame));
    }
    EXPECT_NE(pixel_digest(reshaped), pixel_digest(first));
}

// Whether hashed at once or meanwhile, each capture has the digest of the
// pixels it holds when the screen changes between captures and back.
TEST(InputAdapter, EachCaptureHasTheDigestOfItsOwnPixels) {
    QuestInputDesk desk;
    cv::Mat changed = desk.frame.clone();
    changed.at<cv::Vec3b>(changed.rows - 1, changed.cols - 1) = cv::Vec3b(255, 255, 255);
    const cv::Mat screens[] = {desk.frame, desk.frame, changed, changed, desk.frame};
    for (std::size_t i = 0; i < std::size(screens); ++i) {
        for (const bool at_once : {true, false}) {
            SCOPED_TRACE(std::to_string(i) + (at_once ? " hashed at once" : " hashed meanwhile"));
            desk.desktop->set_frame(desk.game.hwnd, fixtures::to_bitmap(screens[i]));
            cv::Mat image;
            const json meta = at_once ? desk.input().capture_image(&image) : desk.input().begin_capture_image(&image).finish();
            EXPECT_EQ(meta["sha256"], pixel_digest(screens[i]));
            EXPECT_EQ(cv::norm(image, screens[i], cv::NORM_INF), 0.0);
        }
    }
}

// A window record and a memory read of the same process carry one start
// text; a game started again behind the same window is another occurrence,
// and the bound adapter sends nothing to it.
TEST(InputAdapter, OneStartTextPerProcessAndARestartedGameIsAnotherOccurrence) {
    QuestInputDesk desk;
    // Whole seconds: no fraction, from the window side and the memory side.
    fixtures::MemoryImage image;
    image.creation = fixtures::QUEST_GAME_CREATION;
    fixtures::FakeProcess fake(image);
    const mini_torvek::Reader from_memory(image.pid, {}, mini_torvek::ReaderVariant::Plain, &fake);
    const auto identity = desk.input().transport().process_identity(desk.game.pid);
    EXPECT_EQ(identity.second, "2026-05-01T00:00:00+00:00");
    EXPECT_EQ(from_memory.started_at_text(), identity.second);

    // The real fixture game: its own creation time, read once by the memory
    // reader and once by the window side, is one text.
    fixtures::FixtureGame game(fixtures::MemoryImage{}, desk.dir / "client");
    auto& system = platform::system_process_memory();
    const auto opened = system.open_process(game.pid(), platform::PROCESS_READ_RIGHTS);
    ASSERT_EQ(opened.error, platform::ERROR_SUCCESS);
    const auto times = system.get_process_times(opened.handle);
    system.close_handle(opened.handle);
    ASSERT_EQ(times.error, platform::ERROR_SUCCESS);
    const mini_torvek::Reader live(game.pid());
    desk.desktop->set_process_creation(desk.game.pid, times.creation);
    EXPECT_EQ(desk.input().transport().process_identity(desk.game.pid).second, live.started_at_text());
}

// Big-endian 32-bit value at `at`.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(InputAdapter, CaptureFilesHoldTheSamePixelsInTheFormatOfTheirExtension) {
    QuestInputOptions small;
    small.width = 7;
    small.height = 5;
    QuestInputDesk desk(small);
    // A frame whose every pixel differs, so an order or channel slip shows.
    cv::Mat frame(5, 7, CV_8UC3);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(10 * x), uchar(40 * y), uchar(x + 7 * y));
    }
    desk.desktop->set_frame(desk.game.hwnd, fixtures::to_bitmap(frame));
    const std::string pixels(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
    cv::Mat in_memory;
    const json ram = desk.input().capture_image(&in_memory);

    const auto png_path = desk.dir / "diag" / "deep" / "frame.PNG";
    const json png = desk.input().capture(png_path);
    const std::string file = base::read_file(png_path);
    EXPECT_EQ(png["path"], png_path.string());
    EXPECT_EQ(png["pixel_sha256"], ram["sha256"]);
    EXPECT_EQ(png["sha256"], base::sha256_hex(file));
    EXPECT_EQ(png["hash_format"], "file-bytes");
    EXPECT_EQ(png["storage"], "explicit-diagnostic-file");
    EXPECT_EQ(png["source"], "visible_client_pixels");
    ASSERT_EQ(file.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    EXPECT_EQ(be32(file, 16), 7u);
    EXPECT_EQ(be32(file, 20), 5u);
    EXPECT_EQ(file.substr(24, 5), std::string("\x08\x02\0\0\0", 5));  // 8-bit RGB
    const std::size_t idat = 8 + 25;
    ASSERT_EQ(file.substr(idat + 4, 4), "IDAT");
    std::string raw(5 * (1 + 7 * 3), '\0');
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(file.data() + idat + 8), be32(file, idat)),
              Z_OK);
    std::string unfiltered;
    for (std::size_t row = 0; row < 5; ++row) {
        EXPECT_EQ(raw[row * 22], '\0');
        unfiltered += raw.substr(row * 22 + 1, 21);
    }
    EXPECT_EQ(unfiltered, pixels);
    EXPECT_EQ(file.substr(file.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));

    const auto bmp_path = desk.dir / "frame.bmp";
    const json bmp = desk.input().capture(bmp_path);
    const std::string bfile = base::read_file(bmp_path);
    EXPECT_EQ(bmp["pixel_sha256"], ram["sha256"]);
    EXPECT_EQ(bmp["sha256"], base::sha256_hex(bfile));
    ASSERT_EQ(bfile.size(), 54u + 5 * 24);  // rows of 21 bytes padded to 24
    EXPECT_EQ(bfile.substr(0, 2), "BM");
    // The first stored row is the bottom one, blue first.
    const cv::Vec3b bottom_left = frame.at<cv::Vec3b>(4, 0);
    EXPECT_EQ(static_cast<unsigned char>(bfile[54]), bottom_left[2]);
    EXPECT_EQ(static_cast<unsigned char>(bfile[55]), bottom_left[1]);
    EXPECT_EQ(static_cast<unsigned char>(bfile[56]), bottom_left[0]);

    const auto other = desk.dir / "frame.gif";
    EXPECT_EQ(fixtures::error_text([&] { desk.input().capture(other); }), "capture_file_format_unsupported");
    EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace torvek2
