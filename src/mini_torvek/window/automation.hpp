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
// may be called from any thread at any time and only requests a stop,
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
#include "mini_torvek/core/automation_connector.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/window/dungeon_members.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {

class FocusedOCR;
class Store;
class UiRouteRuntime;
class GameUiSettingsReader;
class AutomationService;
struct InputKindDesc;

// ---- messages ----
inline constexpr std::string_view MSG_RULES_RECHECK = "실행 상태 조회 재확인 · 현재 단계 유지 · ";
inline constexpr std::string_view MSG_LAYOUT_CHANGED = "게임 크기/UI 설정 변경 · 이전 좌표 폐기 · 현재 단계에서 다시 계산";
inline constexpr std::string_view MSG_RECENT_INPUT = "최근 입력 안정 대기 · 클릭 없이 관찰 유지";
inline constexpr std::string_view MSG_FOREGROUND_WAIT = "사용자 입력/게임 전경 대기 · 기존 단계 유지";
inline constexpr std::string_view MSG_GEOMETRY_BEFORE_GUARD =
    "입력 대기 중 게임 UI 기하가 변경되어 현재 단계의 좌표를 다시 계산합니다.";
inline constexpr std::string_view MSG_GUARD_FAILED = "입력 직전 화면 변경 · 미전송한 현재 단계 재확인";
inline constexpr std::string_view MSG_GUARD_SKIPPED = "입력 직전 화면/활동 확인 불일치";
inline constexpr std::string_view MSG_GEOMETRY_AT_OWNERSHIP = "실행 권한 확인 중 게임 UI 기하 변경 · 현재 단계의 좌표 재확인";
inline constexpr std::string_view MSG_INPUT_AT_OWNERSHIP = "실행 권한 확인 중 사용자 입력 변경 · 미전송한 현재 단계 재확인";
inline constexpr std::string_view MSG_UNSENT_RETRY = "사용자 입력으로 미전송 · 같은 단계의 현재 화면을 다시 확인합니다.";
inline constexpr std::string_view MSG_UNREGISTERED_INPUT = "등록되지 않은 입력 종류";
inline constexpr std::string_view MSG_OWNERSHIP_RECHECK = "실행 환경 재조회 · 입력 없이 현재 단계 유지 · ";
inline constexpr std::string_view MSG_WINDOW_RECHECK = "게임 창 정보 재조회 · 준비 단계 유지 · ";

// ---- input values ----

// What one input names, by kind:
// - click, move, park: a prepared reference;
// - key, quest_key, fishing_key, snack_text, bag_text: a key name or a text;
// - fishing_key with a hold: (key name, hold time);
// - scroll: (reference, wheel delta); map_long_press: (reference, hold time);
// - map_drag: (start reference, end reference).
// Hold times are durations, so a wheel delta or a flag never passes as one.
using InputValue = std::variant<CoordinateRef, std::string, std::pair<std::string, base::Seconds>,
                                std::pair<CoordinateRef, double>, std::pair<CoordinateRef, base::Seconds>,
                                std::pair<CoordinateRef, CoordinateRef>>;

struct InputOptions {
    // The caller's proof that its observation is still current; run once per
    // attempt after the idle wait and the foreground, before the ownership
    // check. May record the service's `input_defer_reason`; may throw.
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

// The two input stamps the generation accounting compares against: the
// program's last own press and the last foreign stamp already counted.
struct InputStamps {
    std::optional<std::uint32_t> own;
    std::optional<std::uint32_t> foreign;
};

// What a service is built from. `connector` and `store` belong to the
// controller and outlive the service (either may be null in tools and tests:
// no CLI, no log rows and default preferences).
struct AutomationOptions {
    AutomationConnector* connector = nullptr;
    Store* store = nullptr;
    // Gets every status line after the store logged it.
    std::function<void(const std::string&)> ui_status = {};
    // The random wait between repetitions of a job; an invalid range fails
    // with the messages of timing::repeat_interval.
    std::pair<base::Seconds, base::Seconds> repeat_range{base::Seconds(1.0), base::Seconds(3.0)};
    base::Clock* clock = nullptr;  // null: the system clock
    // The controller's execution-ownership check, run before every game input.
    std::function<void()> execution_guard = {};
    // The route runtime used when the window carries none (absent: a
    // runtime of its own that requires a prepared pool).
    std::shared_ptr<UiRouteRuntime> route_runtime = {};
    // The reader of the game's saved UI settings handed to the window that
    // prepare creates (absent: the reader of the default folder).
    std::shared_ptr<GameUiSettingsReader> ui_settings_reader = {};
    // A service for a sub-task passes its parent's, so a stop of the job
    // stops it too (absent: a source of its own).
    std::optional<std::stop_source> stop_source = {};
    // Seams. The rules boundary `check` runs (empty: the process-wide
    // manager's service boundary); the generator of the press-to-press
    // interval and the repeat delay (null: the system's); the stamps the
    // generation accounting starts from.
    std::function<void(RuleService&)> rules_boundary = {};
    base::RandomSource* random = nullptr;
    InputStamps input_stamps = {};
};

class AutomationService {
public:
    using StatusCallback = std::function<void(const std::string&)>;

    explicit AutomationService(AutomationOptions options = {});
    // Job families derive their services from this one, and the controller
    // holds each job's service through this base.
    virtual ~AutomationService();
    AutomationService(const AutomationService&) = delete;
    AutomationService& operator=(const AutomationService&) = delete;

    base::Clock& clock() const { return clock_; }
    AutomationConnector* connector() const { return connector_; }
    Store* store() const { return store_; }
    std::pair<base::Seconds, base::Seconds> repeat_range() const { return repeat_range_; }
    // Absent before prepare. Child services and the chat confirmation share
    // one; a read-only window (no layout generation) is accepted too.
    const std::shared_ptr<ReadOnlyGameWindow>& window() const { return window_; }
    // Uses `window` from now on, as prepare does with the window it makes;
    // binding the window's own waits to this service stays with the caller.
    void attach_window(std::shared_ptr<ReadOnlyGameWindow> window);
    // The window when it is the full game window, else null.
    GameWindow* game_window() const;
    // Set by stop; shared with child services made from `stop_source`.
    std::stop_token stop_token() const { return stop_.get_token(); }
    std::stop_source stop_source() const { return stop_; }

    // The task this job works for, set and read by queues and receipts.
    const std::optional<std::string>& task_identity() const { return task_identity_; }
    void set_task_identity(std::optional<std::string> identity) { task_identity_ = std::move(identity); }
    // True while a fullscreen popup drain runs on this service.
    bool popup_dismiss_active() const { return popup_dismiss_active_; }
    void set_popup_dismiss_active(bool active) { popup_dismiss_active_ = active; }

    // Called by a dungeon job once it has entered the dungeon, with the
    // entry's event id (the controller installs its entry message here;
    // empty: nothing). Its failures are the installer's to handle.
    std::function<void(const std::string& event_id, AutomationService& service)> on_dungeon_entered;

    // ---- lifecycle ----
    void status(std::string_view text);
    // Any thread, any number of times.
    void stop();
    // Cancelled, GameClientClosed, or the rules boundary; see the top; then
    // the owner's bound, when one is installed.
    void check();
    // A bound the job's owner adds to every check (a queue item's end
    // condition), run after the service's own; empty removes it. Set on the
    // job's thread, before and after the work it bounds.
    void set_check_bound(std::function<void()> bound) { check_bound_ = std::move(bound); }
    // `check`, then waits in slices of at most 0.1 s, checking before each.
    void sleep(base::Seconds duration);
    // Whether a screen observation may be taken now; never waits.
    bool observation_foreground();

    // ---- rules ----
    // The rules this job reads now: the snapshot of the innermost rules hold
    // the service has open (an input or a coordinate sequence), else the one
    // a hold taken now would carry. The press, the popup drain, the chat
    // confirmation and the route runtime read this value.
    RuleSnapshotPtr rules() const;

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
        RuleSnapshotPtr previous_rules_;
    };
    [[nodiscard]] CoordinateSequence coordinate_sequence();
    // How many coordinate sequences of this service are open.
    int coordinate_depth() const { return coordinate_depth_; }
    // Waits the rest of the press-to-press interval since the last press of
    // a sequence; at once when no press was recorded.
    void coordinate_step();
    void wait_input_interval(base::MonoTime previous);
    // When the last press inside a sequence went out; forgetting it lets the
    // next paced input go without a press-to-press wait.
    std::optional<base::MonoTime> last_paced_press() const { return coordinate_last_event_; }
    // Takes over another service's last own press stamp and paced-press
    // time, so that a service working in turn with it on the same window
    // does not wait for the user's idleness after that one's own input.
    void adopt_input_history(const AutomationService& from) {
        stamps_.own = from.stamps_.own;
        coordinate_last_event_ = from.coordinate_last_event_;
    }
    void forget_last_paced_press() { coordinate_last_event_.reset(); }
    // `sleep(duration / 1.5)`, for the authored short transitions of the
    // processing screens only.
    void processing_pause(base::Seconds duration);
    // Reports the repeat delay drawn from the repeat range after `label`,
    // then waits it.
    void wait_next_cycle(const std::string& label);

    // ---- window and runtime ----
    // Refreshes the game window and follows its layout generation (absent
    // for a read-only window or none).
    std::optional<std::int64_t> sync_geometry();
    std::optional<std::pair<int, int>> window_size();
    std::shared_ptr<UiRouteRuntime> ui_route_runtime();
    // Where a game window this job opens reads the game's UI settings (null:
    // the window's default reader).
    const std::shared_ptr<GameUiSettingsReader>& ui_settings_reader() const { return ui_settings_reader_; }
    bool adaptive_window();
    bool source_window();
    bool half_window();

    // ---- settings, read live ----
    bool use_travel_wings() const;
    base::Seconds input_resume_delay() const;

    // ---- the input door ----
    // True: the window pressed. False: nothing was sent; `input_defer_reason`
    // says why. Raises Cancelled, GameClientClosed, InputInterrupted,
    // UnsentInputInterrupted (after `before_send` ran), MiniError for an
    // unregistered kind, and what the guard, hook, ownership check or window
    // raise.
    bool input(std::string_view kind, const InputValue& value, const InputOptions& options = {});
    // Arms the next `kind` input while the caller waits for its moment: runs
    // now the door's checks whose outcome stays put while nothing visible
    // changes (the layout, the user's idleness and the foreground) and the
    // window's key preamble (GameWindow::arm_press). The next `input` takes
    // the armed state, once: while the OS input stamp, the program's own
    // stamp, the resume generation, the window's rectangle, origin, layout
    // generation and foreground are those it was armed with, it skips those
    // checks; `check`, the caller's guard, the ownership check and the
    // stamp tests around them run as for every input. Anything changed: the
    // input runs every check. Key kinds only (false for targeted kinds).
    // Never waits for the user, never sends. False: nothing armed (the
    // failure, if any, is the unarmed input's to report); raises Cancelled
    // and GameClientClosed.
    bool arm_input(std::string_view kind);
    // `input` with the window's waits shortened by 1.5; the previous speed is
    // restored afterwards, also on error.
    bool processing_input(std::string_view kind, const InputValue& value, const InputOptions& options = {});
    // The divisor of the window's waits for the input in progress.
    double input_speed() const { return processing_input_speed_; }
    // Why the last input sent nothing; a guard may record its own reason.
    const std::optional<std::string>& input_defer_reason() const { return input_defer_reason_; }
    void set_input_defer_reason(std::string reason) { input_defer_reason_ = std::move(reason); }
    // Only ever grows; see the top.
    std::int64_t input_resume_generation() const { return input_resume_generation_; }
    const InputStamps& input_stamps() const { return stamps_; }
    // The last-input stamp for a caller's guard: while the door runs the
    // guard of an armed press it hands down the stamp it read on this attempt
    // (nothing touches the desktop between the two); anywhere else a fresh
    // read.
    std::optional<std::uint32_t> guard_input_stamp() const;
    // The execution-ownership check: retried while it reports
    // ObservationUnavailable; any other error propagates.
    void before_game_input();
    // Counts a finished foreign input before a new route observation.
    void sync_input_generation(std::optional<std::uint32_t> stamp);

    // Binds the job to the game: connector bindings for this thread, the game
    // window, the CLI connection and a fullscreen popup drain.
    void prepare();

    // ---- dungeon members read by the window area ----
    DungeonMembers& dungeon() { return dungeon_; }
    const DungeonMembers& dungeon() const { return dungeon_; }
    // The game tool's activity record (an empty object without a tool); the
    // dungeon job adds its packet evidence.
    virtual nlohmann::json dungeon_activity();

private:
    class Rules;
    // What `arm_input` saw; taken by the next input.
    struct ArmedInput {
        std::string_view kind;  // the registered kind's own name (static)
        std::uint32_t stamp;
        std::optional<std::uint32_t> own;
        std::optional<std::int64_t> generation;
        std::int64_t resume_generation;
    };
    // One attempt's checks in their order (automation.cpp).
    class InputAttempt;
    // `receipt_started` turns true once the caller's before_send has begun.
    // `desc`: the kind's entry in the kind table (null: not registered).
    bool input_attempt(const InputKindDesc* desc, const InputValue& value, const InputOptions& options,
                       bool& receipt_started, const std::optional<ArmedInput>& armed);
    bool input_attempts(const InputKindDesc* desc, const InputValue& value, const InputOptions& options,
                        std::optional<ArmedInput> armed);
    // `check`; without `read_window` it leaves out the window's liveness
    // read, for a caller that has just made it with nothing in between.
    void run_check(bool read_window);
    // Waits on the stop source for exactly `duration` (no check, no
    // scaling); Cancelled when a stop is requested.
    void cancel_aware_wait(base::Seconds duration);
    void check_window_alive() const;
    [[noreturn]] void raise_cancelled() const;

    AutomationConnector* connector_;
    Store* store_;
    // Appended to the display log through the store, then forwarded here.
    StatusCallback ui_status_;
    std::stop_source stop_;
    std::shared_ptr<ReadOnlyGameWindow> window_;
    std::pair<base::Seconds, base::Seconds> repeat_range_;
    base::Clock& clock_;
    std::function<void()> execution_guard_;
    // The route runtime used when the window carries none; the controller
    // injects its single runtime before prepare.
    std::shared_ptr<UiRouteRuntime> rule_runtime_;
    std::shared_ptr<GameUiSettingsReader> ui_settings_reader_;
    std::function<void(RuleService&)> rules_boundary_;
    base::RandomSource* random_;

    std::int64_t input_resume_generation_ = 0;
    InputStamps stamps_;
    std::optional<std::string> input_defer_reason_;
    std::optional<ArmedInput> armed_input_;
    int coordinate_depth_ = 0;
    std::optional<base::MonoTime> coordinate_last_event_;
    double processing_input_speed_ = 1.0;
    std::optional<std::int64_t> layout_generation_;
    std::optional<std::string> task_identity_;
    bool popup_dismiss_active_ = false;
    std::function<void()> check_bound_;

    std::shared_ptr<FocusedOCR> ocr_;
    DungeonMembers dungeon_;
    std::unique_ptr<Rules> rules_;
    // The snapshot of the innermost open rules hold (null: none open).
    RuleSnapshotPtr held_rules_;
    // The rules boundary inside one input's hold: nothing is adopted while
    // the hold is open, so the boundary runs again only once the held
    // manager's answer or the configured manager moved.
    struct HeldBoundary {
        const ExecutionRules* rules = nullptr;
        std::uint64_t changes = 0;
        std::uint64_t published = 0;
        bool seen = false;
    };
    std::optional<HeldBoundary> held_boundary_;
    // The boundary the door's opening check ran outside any hold, with the
    // manager's counters read before it ran: the hold taken right after
    // starts from it, as nothing was adopted since while they stand.
    std::optional<HeldBoundary> opening_boundary_;
    // Set while the door runs the caller's guard.
    std::optional<std::optional<std::uint32_t>> guard_stamp_;
    void rules_boundary();
    // The interval draw while the service has no window.
    std::optional<InputIntervalChoice> input_interval_choice_;
    // The thread whose connector bindings point at this service.
    std::optional<std::thread::id> bound_thread_;
};

// ---- free functions of the same component ----

// The idle wait a route runs before an observation a later input relies on.
using IdleWait = std::function<void(std::stop_token cancel, const StatusSink& status,
                                    const IdleSecondsSource& idle_seconds, const std::function<void()>& check)>;
// `idle_wait` empty: wait_input_idle on the service's clock.
void wait_route_input_idle(AutomationService& service, const IdleWait& idle_wait = {});

namespace detail {

// True when the stamp is present, equals the service's last own stamp and
// the service's window is in front (no window: false).
bool input_is_owned(const AutomationService& service, std::optional<std::uint32_t> stamp);

// The activity record of the game's tool: a flag at the top level when the
// key is there (even when null), else inside its group (absent: empty).
// Absent when neither holds it.
std::optional<nlohmann::json> flag(const nlohmann::json& activity, std::string_view name, std::string_view group);
// Outside any dungeon and neither dead, fighting, auto-playing nor
// auto-travelling (each exactly false).
bool activity_idle(const nlohmann::json& activity);
// In order: IsDead, IsInCombat (unless exactly false), Dungeon.State (unless
// NotInDungeon), IsDialoguePlaying, IsWaitingForSelection,
// IsAbyssResultSequencePlaying (when exactly true).
std::vector<std::string> field_blockers(const nlohmann::json& activity);

}  // namespace detail

// The fullscreen popup drain run last by prepare. The controller's service
// factory installs the popup dismissal's drain into this module's copy;
// until then the drain answers false and sends nothing. Returns the drain
// that was installed before.
using FullscreenPopupDrain = std::function<bool(AutomationService& service)>;
FullscreenPopupDrain install_fullscreen_popup_drain(FullscreenPopupDrain drain);
bool drain_fullscreen_popups(AutomationService& service);

}  // namespace mini_torvek
