#pragma once
// The per-job automation service: the one object through which a running job
// reaches the game. It answers whether the job may go on (`check`), waits
// without losing the ability to stop (`sleep`), paces consecutive presses,
// follows the game window's layout generation, and is the one door for game
// input (`input`): the process-wide input lock, one held rules snapshot, the
// press-to-press interval, the user's idleness, the foreground, the layout,
// the caller's guard and the controller's ownership check, in that order,
// before the window's own last-mile checks and the press.
//
// `input_resume_generation` only ever grows, by 1 each time: a new layout
// generation after the first one seen, an input interrupted before anything
// was sent while waiting for idleness, or an OS input stamp that is neither
// the program's last own press nor the last foreign stamp already counted.
// Route modules read it when they observe and pass a guard comparing it.
//
// Threads: one worker thread runs the job and calls every operation; `stop`
// may be called from any thread at any time and only sets the cancel event,
// which every wait observes within 0.1 s. The service has no lock of its own.
// Lock order on the input path: the process-wide input lock, then the rules
// hold, then whatever the window and the Store take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/window/automation_connector.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {

class FocusedOCR;
class Store;
class UiRouteRuntime;
class GameUiSettingsReader;
class AutomationService;

// ---- messages ----
inline constexpr const char* MSG_RULES_RECHECK = "실행 상태 조회 재확인 · 현재 단계 유지 · ";
inline constexpr const char* MSG_LAYOUT_CHANGED = "게임 크기/UI 설정 변경 · 이전 좌표 폐기 · 현재 단계에서 다시 계산";
inline constexpr const char* MSG_RECENT_INPUT = "최근 입력 안정 대기 · 클릭 없이 관찰 유지";
inline constexpr const char* MSG_FOREGROUND_WAIT = "사용자 입력/게임 전경 대기 · 기존 단계 유지";
inline constexpr const char* MSG_GEOMETRY_BEFORE_GUARD =
    "입력 대기 중 게임 UI 기하가 변경되어 현재 단계의 좌표를 다시 계산합니다.";
inline constexpr const char* MSG_GUARD_FAILED = "입력 직전 화면 변경 · 미전송한 현재 단계 재확인";
inline constexpr const char* MSG_GUARD_SKIPPED = "입력 직전 화면/활동 확인 불일치";
inline constexpr const char* MSG_GEOMETRY_AT_OWNERSHIP = "실행 권한 확인 중 게임 UI 기하 변경 · 현재 단계의 좌표 재확인";
inline constexpr const char* MSG_INPUT_AT_OWNERSHIP = "실행 권한 확인 중 사용자 입력 변경 · 미전송한 현재 단계 재확인";
inline constexpr const char* MSG_UNSENT_RETRY = "사용자 입력으로 미전송 · 같은 단계의 현재 화면을 다시 확인합니다.";
inline constexpr const char* MSG_UNREGISTERED_INPUT = "등록되지 않은 입력 종류";
inline constexpr const char* MSG_OWNERSHIP_RECHECK = "실행 환경 재조회 · 입력 없이 현재 단계 유지 · ";
inline constexpr const char* MSG_WINDOW_RECHECK = "게임 창 정보 재조회 · 준비 단계 유지 · ";

// ---- input values ----

// What one input names, by kind:
// - click, move, park: a prepared reference;
// - key, quest_key, fishing_key, snack_text, bag_text: a key name or a text;
// - fishing_key with a hold: (key name, hold time);
// - scroll: (reference, wheel delta); map_long_press: (reference, hold time);
// - map_drag: (start reference, end reference).
// Hold times are durations, so a wheel delta or a flag never passes as one.
using InputValue = std::variant<CoordinateRef, std::string, std::pair<std::string, std::chrono::duration<double>>,
                                std::pair<CoordinateRef, double>,
                                std::pair<CoordinateRef, std::chrono::duration<double>>,
                                std::pair<CoordinateRef, CoordinateRef>>;

struct InputOptions {
    // The caller's proof that its observation is still current; run once per
    // attempt after the idle wait and the foreground, before the ownership
    // check. May record `_input_defer_reason`; may throw.
    std::function<bool()> guard = {};
    // False guard: return false (true) or raise InputInterrupted (false).
    bool skip_if_guard_fails = false;
    // Wait for the user and the foreground and retry an unsent interruption
    // (true), or return false instead of waiting (false).
    bool wait_for_idle = true;
    // Called by the window exactly once, right before the physical press.
    std::function<void()> before_send = {};
};

// ---- the service ----

class AutomationService {
public:
    using StatusCallback = std::function<void(const std::string&)>;

    // `connector` and `store` belong to the controller and outlive the
    // service (either may be null in tools and tests: no CLI, no log rows and
    // default preferences). An invalid repeat range fails with the messages
    // of timing::repeat_interval.
    AutomationService(AutomationConnector* connector, Store* store, StatusCallback ui_status = {},
                      std::pair<double, double> repeat_range = {1.0, 3.0},
                      base::Clock& clock = base::system_clock());
    ~AutomationService();
    AutomationService(const AutomationService&) = delete;
    AutomationService& operator=(const AutomationService&) = delete;

    AutomationConnector* connector;
    Store* store;
    // Appended to the display log through the store, then forwarded here.
    StatusCallback _ui_status;
    // Set by stop; child services for a sub-task share the parent's source.
    std::stop_source cancel;
    // Absent before prepare. Child services and the chat confirmation share
    // one; a read-only window (no layout generation) is accepted too.
    std::shared_ptr<ReadOnlyGameWindow> window;
    std::pair<double, double> repeat_range;

    std::int64_t input_resume_generation = 0;
    std::optional<std::uint32_t> _last_own_input_stamp;
    std::optional<std::uint32_t> _last_foreign_input_stamp;
    std::optional<std::string> _input_defer_reason;
    int _coordinate_depth = 0;
    std::optional<base::MonoTime> _coordinate_last_event;
    double _processing_input_speed = 1.0;
    std::optional<std::int64_t> _layout_generation;
    // The route runtime used when the window carries none; the controller
    // injects its single runtime before prepare.
    std::shared_ptr<UiRouteRuntime> _rule_runtime;
    // The reader of the game's saved UI settings handed to the window that
    // prepare creates (absent: the reader of the default folder).
    std::shared_ptr<GameUiSettingsReader> _ui_settings_reader;
    // The controller's execution guard, run before every game input.
    std::function<void()> before_game_input;
    // The task this job works for, set and read by queues and receipts.
    std::optional<std::string> _task_identity;
    // True while a fullscreen popup drain runs on this service.
    bool _popup_dismiss_active = false;
    // The rules boundary `check` runs (empty: the process-wide manager's
    // service boundary); tests script its failures here.
    std::function<void(RuleService&)> _rules_boundary;
    // Draws the press-to-press interval and the repeat delay (null: the
    // system's generator).
    base::RandomSource* random = nullptr;

    base::Clock& clock() const { return clock_; }
    // The window when it is the full game window, else null.
    GameWindow* game_window() const;

    // ---- lifecycle ----
    void status(const std::string& text);
    // Any thread, any number of times.
    void stop();
    // Cancelled, GameClientClosed, or the rules boundary; see the top.
    void check();
    // `check`, then waits in slices of at most 0.1 s, checking before each.
    void sleep(double seconds);
    // Whether a screen observation may be taken now; never waits.
    bool observation_foreground();

    // ---- OCR ----
    const std::shared_ptr<FocusedOCR>& ocr() const { return ocr_; }
    // Binds this service's check and status into the reader.
    void set_ocr(std::shared_ptr<FocusedOCR> reader);

    // ---- pacing ----
    // One open coordinate sequence: the rules snapshot held and both depths
    // raised; leaving it (normally or by an error) restores both depths and
    // releases the hold.
    class CoordinateSequence {
    public:
        CoordinateSequence(CoordinateSequence&& other) noexcept;
        CoordinateSequence& operator=(CoordinateSequence&&) = delete;
        ~CoordinateSequence();

    private:
        friend class AutomationService;
        CoordinateSequence(AutomationService& service, std::shared_ptr<ReadOnlyGameWindow> window, int service_depth,
                           int window_depth, ExecutionRules::Hold hold);
        AutomationService* service_;
        std::shared_ptr<ReadOnlyGameWindow> window_;
        int service_depth_;
        int window_depth_;
        std::optional<ExecutionRules::Hold> hold_;
    };
    [[nodiscard]] CoordinateSequence coordinate_sequence();
    // Waits the rest of the press-to-press interval since the last press of
    // a sequence; at once when no press was recorded.
    void coordinate_step();
    void wait_input_interval(base::MonoTime previous);
    // `sleep(seconds / 1.5)`, for the authored short transitions of the
    // processing screens only.
    void processing_pause(double seconds);
    void _wait_next_cycle(const std::string& label);

    // ---- window and runtime ----
    std::optional<std::int64_t> _sync_geometry();
    std::optional<std::pair<int, int>> _window_size();
    std::shared_ptr<UiRouteRuntime> _ui_route_runtime();
    bool _adaptive_window();
    bool _source_window();
    bool _half_window();

    // ---- settings, read live ----
    bool use_travel_wings() const;
    double input_resume_delay_seconds() const;

    // ---- the input door ----
    // True: the window pressed. False: nothing was sent; `_input_defer_reason`
    // says why. Raises Cancelled, GameClientClosed, InputInterrupted,
    // UnsentInputInterrupted (after `before_send` ran), MiniError for an
    // unregistered kind, and what the guard, hook, ownership check or window
    // raise.
    bool input(std::string_view kind, const InputValue& value, const InputOptions& options = {});
    // `input` with the window's waits shortened by 1.5; the previous speed is
    // restored afterwards, also on error.
    bool processing_input(std::string_view kind, const InputValue& value, const InputOptions& options = {});
    // The execution-ownership check: retried while it reports
    // ObservationUnavailable; any other error propagates.
    void _before_game_input();
    // Counts a finished foreign input before a new route observation.
    void sync_input_generation(std::optional<std::uint32_t> stamp);

    // Binds the job to the game: connector bindings for this thread, the game
    // window, the CLI connection and a fullscreen popup drain.
    void prepare();

private:
    class Rules;
    bool input_attempt(std::string_view kind, const InputValue& value, const InputOptions& options,
                       const std::function<void()>& before_send);
    bool input_attempts(std::string_view kind, const InputValue& value, const InputOptions& options);
    // Waits on the cancel event for exactly `seconds` (no check, no
    // scaling); Cancelled when the event is set.
    void cancel_aware_wait(double seconds);
    void check_window_alive() const;
    [[noreturn]] void raise_cancelled() const;

    base::Clock& clock_;
    std::shared_ptr<FocusedOCR> ocr_;
    std::unique_ptr<Rules> rules_;
    // The interval draw while the service has no window.
    std::optional<InputIntervalChoice> input_interval_choice_;
    // The thread whose connector bindings point at this service.
    std::optional<std::thread::id> bound_thread_;
};

// ---- free functions of the same component ----

// True when the stamp is present, equals the service's last own stamp and
// the service's window is in front (no window: false).
bool _input_is_owned(const AutomationService& service, std::optional<std::uint32_t> stamp);

// The idle wait a route runs before an observation a later input relies on.
using IdleWait = std::function<void(std::stop_token cancel, const StatusSink& status,
                                    const IdleSecondsSource& idle_seconds, const std::function<void()>& check)>;
// `idle_wait` empty: wait_input_idle on the service's clock.
void wait_route_input_idle(AutomationService& service, const IdleWait& idle_wait = {});

// The activity record of the game's tool: a flag at the top level when the
// key is there (even when null), else inside its group (absent: empty).
// Absent when neither holds it.
std::optional<nlohmann::json> _flag(const nlohmann::json& activity, std::string_view name, std::string_view group);
// Outside any dungeon and neither dead, fighting, auto-playing nor
// auto-travelling (each exactly false).
bool _activity_idle(const nlohmann::json& activity);
// In order: IsDead, IsInCombat (unless exactly false), Dungeon.State (unless
// NotInDungeon), IsDialoguePlaying, IsWaitingForSelection,
// IsAbyssResultSequencePlaying (when exactly true).
std::vector<std::string> _field_blockers(const nlohmann::json& activity);

// The fullscreen popup drain run last by prepare. The controller's service
// factory installs the popup dismissal's drain into this module's copy;
// until then the drain answers false and sends nothing. Returns the drain
// that was installed before.
using FullscreenPopupDrain = std::function<bool(AutomationService& service)>;
FullscreenPopupDrain install_fullscreen_popup_drain(FullscreenPopupDrain drain);
bool drain_fullscreen_popups(AutomationService& service);

}  // namespace mini_torvek
