#pragma once
// The game window. `ReadOnlyGameWindow` measures and captures the client
// area and never touches the game; `GameWindow` adds the calculated-layout
// refresh (UI settings, the prepared pool, layout generations), tagged
// frames and, once bound to a job, the waits, foreground recovery and the
// guarded input paths (guarded_input.hpp).
//
// Threads: a window object belongs to the one thread that runs its job;
// other threads only request a stop through the job's stop token. Every wait
// polls that token at least every WAIT_POLL and runs on the window's clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "mini_torvek/coords/route_runtime_port.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/window/game_process.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "mini_torvek/window/guarded_input.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_GAME_WINDOW_CLOSED = "게임 창이 종료되었습니다.";

// What the popup drain sent on a window for the daily Stella pick: created
// right before a card press, never replayed, retired only on evidence that
// the route is back on its own screen.
struct PopupStellaReceipt {
    GameWindowIdentity identity;  // a receipt of another window is discarded when read
    int choice = 0;               // the card sent, counted from the left
    bool selected = false;        // the card press was sent
    bool confirmed = false;       // the confirm press was sent
    bool closing = false;         // a close press was sent after a choice
    std::optional<base::MonoTime> selected_at;
};

// ---- the window objects ----

// The draw of one press-to-press gap: the press it follows, the setting it
// was drawn with and the drawn interval. Kept on the window so that every
// automation service sharing the window paces against the same draw.
struct InputIntervalChoice {
    base::MonoTime previous{};
    base::Seconds base{};
    bool randomized = true;
    base::Seconds interval{};
};

class ReadOnlyGameWindow {
public:
    // Finds the game and measures it; fails at once when it cannot.
    explicit ReadOnlyGameWindow(base::Clock& clock = base::system_clock());
    virtual ~ReadOnlyGameWindow() = default;

    std::uintptr_t hwnd() const { return hwnd_; }
    std::uint32_t pid() const { return pid_; }
    int left() const { return left_; }
    int top() const { return top_; }
    int width() const { return width_; }
    int height() const { return height_; }
    base::Clock& clock() const { return clock_; }

    virtual ReadOnlyGameWindow& refresh();
    // The whole client area, without attributes.
    virtual GameFrame capture();
    // A small region (normalised; with `anchor_top_left` the top-left anchored
    // projection of the survey), or absent when any part of it is covered or
    // the window is minimised.
    std::optional<GameFrame> capture_visible_region(const std::array<double, 4>& region, bool anchor_top_left = false);

    // ---- shared by the automation services using this window ----
    // Open coordinate sequences: while above 0 the window skips its own
    // before/after delays around a press (the sequence paces instead).
    int coordinate_sequence_depth = 0;
    std::optional<InputIntervalChoice> input_interval_choice;

protected:
    struct NoInitialRefresh {};
    ReadOnlyGameWindow(base::Clock& clock, NoInitialRefresh);
    void base_refresh();
    GameFrame base_capture();

    base::Clock& clock_;
    std::uintptr_t hwnd_ = 0;
    std::uint32_t pid_ = 0;
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
};

class GameWindow : public ReadOnlyGameWindow, public RuleGameWindow, public RouteWindow {
public:
    // `runtime` absent: a runtime that requires a prepared pool and has none.
    // `settings_reader` absent: the reader of the default preferences folder,
    // created at the first refresh.
    explicit GameWindow(std::shared_ptr<RouteRuntimePort> runtime = nullptr,
                        base::Clock& clock = base::system_clock(),
                        std::shared_ptr<GameUiSettingsReader> settings_reader = nullptr);

    GameWindow& refresh() override;
    // A frame tagged with what observers need to tell whether it is current.
    GameFrame capture() override;

    void bind_automation(std::stop_token cancel, StatusSink status, IdleSecondsSource idle_seconds = {});
    bool bound() const { return bound_; }
    bool is_foreground();
    // The cursor as fractions of the client area (may lie outside 0..1).
    std::optional<std::pair<double, double>> pointer_position();

    RouteRuntimePort& route_runtime() { return *runtime_; }
    const std::shared_ptr<RouteRuntimePort>& shared_route_runtime() const { return runtime_; }
    RuleCoordinateRuntime* coordinate_runtime() override { return runtime_.get(); }
    RouteWindow* route_window() override { return this; }

    // ---- as the route runtime measures the window ----
    void refresh_window() override { refresh(); }
    RouteWindowFacts window_facts() const override;
    GameUiSettingsPtr window_ui_settings() const override { return ui_settings_; }
    void set_window_ui_settings(GameUiSettingsPtr settings) override { ui_settings_ = std::move(settings); }
    UiSettingsSource* window_ui_settings_reader() override;
    // The settings of the last refresh (null before the first).
    const GameUiSettingsPtr& ui_settings() const { return ui_settings_; }
    std::optional<std::int64_t> layout_generation() const { return layout_generation_; }
    bool dynamic_layout() const { return dynamic_layout_; }
    const std::string& profile() const { return profile_; }

    // ---- idleness and foreground on a bound window ----
    // The window's idle test; keeps the observation.
    bool input_idle();
    const std::optional<IdleObservation>& last_idle_observation() const { return input_wait_observation_; }
    // Runs the key press preamble's observations now, while a job waits for
    // the moment of its next key (refresh, foreground, idleness, the held
    // keys and buttons), and keeps what they saw: the OS input stamp, the
    // client rectangle and its origin, the layout generation. False: one of
    // them does not hold now and nothing is armed. Never waits, never sends.
    bool arm_press();
    // True while the armed facts still hold: same stamp (nothing typed,
    // moved or sent since), same client rectangle and origin, same layout
    // generation, not minimised, in front and no press open. Reads only
    // those; a key press told it is armed (`PressHooks::armed`) skips the
    // preamble's other reads while this holds and runs them in full when
    // it does not. The armed facts go with the next press.
    // `just_read`: a last-input stamp the caller read right before, used in
    // place of this test's first read.
    bool armed_press_current(std::optional<std::uint32_t> just_read = std::nullopt);
    // One foreground recovery attempt.
    bool recover_foreground_once(bool for_input);
    bool ensure_foreground(bool block = true, bool for_input = false);
    // Returns when the game is in front and the user idle, with the ready
    // stamp taken.
    void focus();

    // ---- the Stella pick receipt of the popup drain ----
    // Kept on the window so that a job and its child services see one receipt.
    std::optional<PopupStellaReceipt> popup_stella_receipt;

    // ---- guarded input (guarded_input.cpp) ----
    using PressHooks = mini_torvek::PressHooks;
    // The generator of click points and input delays (null: the system one).
    base::RandomSource* input_random = nullptr;

    // The desktop pixel of the centre of the resolved target.
    std::pair<int, int> point(const CoordinateRef& target);
    // Hold and drag times are durations, so that neither a flag nor a bare
    // number can pass as one.
    // One left click; with `hold` (0.05 to 5 s) a long press.
    void click(const CoordinateRef& target, const PressHooks& hooks = {},
               std::optional<std::chrono::duration<double>> hold = std::nullopt);
    void map_long_press(const CoordinateRef& target, std::chrono::duration<double> hold, const PressHooks& hooks = {});
    // One left-button drag from the centre of `start` to the centre of `end`
    // taking `duration` (0.08 to 0.4 s).
    void map_drag(const CoordinateRef& start, const CoordinateRef& end,
                  std::chrono::duration<double> duration = std::chrono::milliseconds(250), const PressHooks& hooks = {});
    void move(const CoordinateRef& target);
    void park_pointer(const CoordinateRef& target);
    // Wheel input of `delta` (120 per notch) at the centre of the target.
    void scroll(const CoordinateRef& target, double delta, const PressHooks& hooks = {});
    // MiniError unless `delta` is finite and within MAX_WHEEL_DELTA either way.
    static void check_wheel_delta(double delta);
    static std::vector<int> wheel_chunks(double delta);

    // One tap of a key of the key table (std::invalid_argument for another name).
    void key(const std::string& name, const PressHooks& hooks = {});
    void fishing_key(const std::string& name, const PressHooks& hooks = {},
                     std::optional<std::chrono::duration<double>> hold = std::nullopt);
    void quest_key(const std::string& name, const PressHooks& hooks = {});
    // Replace the text of the field the caller selected.
    void snack_text(const std::string& value, const PressHooks& hooks = {});
    void bag_text(const std::string& value, const PressHooks& hooks = {});

    // ---- set by the owning automation service and the input paths ----
    std::function<void()> automation_input_guard;
    std::optional<std::uint32_t> automation_own_stamp;
    std::optional<std::uint32_t> last_sent_input_stamp;
    bool dispatch_started = false;
    bool input_pressed = false;
    std::optional<std::uint32_t> input_ready_stamp;

private:
    void check_cancel();
    void refresh_calculated_session();
    template <typename F>
    auto retry_observation(F operation) -> decltype(operation());
    void report(const std::string& text);
    // Waits `length` in slices of at most WAIT_POLL, with cancellation checks
    // and (when `refreshing`) refreshes between them.
    void wait_with_checks(base::Seconds length, bool refreshing);
    PreparedWindowIdentity identity() const;

    // The guard building blocks of the input paths.
    std::shared_ptr<const CalculatedTarget> observed_target(const CoordinateRef& target);
    std::pair<int, int> project(const CalculatedTarget& target, Point fractions) const;
    void check_half_target(int x, int y);
    void place_pointer(int x, int y);
    void check_input_activity();
    void rule_before_event(const CoordinateRef& target, std::pair<int, int> origin, int x, int y, const PressHooks& hooks);
    bool press_interrupted(std::uint32_t tick);
    struct ExpectedClient {
        int left, top, width, height;
    };
    bool hold_guard(std::uint32_t tick, std::pair<int, int> pointer, const ExpectedClient& client);
    void remember_release(bool disturbed);
    void hook_wait(const PressHooks& hooks, base::Seconds length);
    base::Seconds tape_delay(int phase);  // before/after are zero inside a coordinate tape
    // The one press preamble every input passes right before its first
    // event: the activity test, `before_press`, then the dispatch marks.
    void start_press(const PressHooks& hooks);
    // `armed`: the armed facts were found current for this press.
    void begin_key_dispatch(const PressHooks& hooks, bool wait_before, std::string_view focus_message,
                            bool armed = false);
    void key_with_timing(int code, const PressHooks& hooks, std::optional<base::Seconds> hold, bool armed = false);
    // Ctrl held with one more key (`flags` for that key's events).
    void ctrl_chord(int code, std::uint32_t flags, bool select_all, base::Seconds hold, const PressHooks& hooks);
    void replace_owned_text(const std::u16string& units, bool resume, const PressHooks& hooks);

    std::shared_ptr<RouteRuntimePort> runtime_;
    std::shared_ptr<GameUiSettingsReader> settings_reader_;
    GameUiSettingsPtr ui_settings_;
    std::optional<std::int64_t> layout_generation_;
    std::optional<std::pair<std::pair<int, int>, std::string>> layout_signature_;
    bool dynamic_layout_ = false;
    std::string profile_;

    bool bound_ = false;
    std::stop_token cancel_;
    StatusSink status_;
    IdleSecondsSource idle_seconds_;
    base::MonoTime focus_retry_at_{};
    bool focus_recovery_active_ = false;
    std::optional<IdleObservation> input_wait_observation_;
    HeldInputScan held_scan_;  // shared by the idle samples and the press guards
    struct ArmedPress {
        std::uint32_t stamp;
        int left, top, width, height;
        std::optional<std::int64_t> generation;
    };
    std::optional<ArmedPress> armed_press_;  // see arm_press
    bool armed_dispatch_ = false;            // the press under way found its armed facts current
};

}  // namespace mini_torvek
