// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// What the engine can run and what still guards it at run time: the
// readiness report (what the engine covers and which evidence providers are
// still gaps), the two last-moment guards the action port runs just before a
// pointer command or an owned Escape key (each re-reads the game's live UI
// for the exact target the input was planned on), the read-only probe of the
// game's command-line tool, and the phase planner of the developer command
// line. Nothing here sends input.
//
// Pointer guards are routed by scene family. The quest family is the typed
// quest UI session's guard; every other family's session and scene reader
// is registered by its owner, and a binding routed to a family nobody
// registered is refused by name, never handed to another family's guard.
//
// Threads: the guards run on the sending thread, inside the adapter's
// locks; the rest on its caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "platform/process_memory.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/quest_read.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/snapshot/action_port.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/io/windows_transport.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {

inline constexpr std::string_view READINESS_VERSION = "2.0.0-dev.2";
inline constexpr std::string_view IMPLEMENTATION_INVENTORY = "data/arbeit-implementation-coverage.json";
inline constexpr std::string_view COMPLETION_POLICY =
    "Missing HUD entries, clicks sent, inventory deltas alone and elapsed time never prove quest completion.";

// The phases in order with what each observes and which action serves it.
const nlohmann::json& phase_bindings();
// The evidence providers that are still gaps: {id, phases, detail}.
const nlohmann::json& provider_gaps();

// The readiness report over the catalog under `base` (compiled afresh on
// every call). `implementation_groups` are the groups of the implementation
// coverage inventory, which the developer tier computes.
nlohmann::json readiness(const std::filesystem::path& base, const nlohmann::json& implementation_groups);

// ---- pointer guards by scene family ----

inline constexpr std::string_view FAMILY_QUEST = "quest";
inline constexpr std::string_view FAMILY_MATERIAL_CLOSE = "material_close";
inline constexpr std::string_view FAMILY_CRAFT_RESULT = "craft_result";
inline constexpr std::string_view FAMILY_PROCESSING = "processing";
inline constexpr std::string_view FAMILY_PROCESSING_SCROLL = "processing_scroll";
inline constexpr std::string_view FAMILY_CRAFT_SCROLL = "craft_scroll";
inline constexpr std::string_view FAMILY_WORLD_OBJECT = "world_object";
inline constexpr std::string_view FAMILY_DIRECT_DIALOGUE_ENTRY = "direct_dialogue_entry";
inline constexpr std::string_view FAMILY_DIRECT_DIALOGUE_REQUEST = "direct_dialogue_request";
inline constexpr std::string_view FAMILY_STORY = "story";
inline constexpr std::string_view FAMILY_MAP_QUEST_CARD = "map_quest_card";
// A recipe scroll binding that names neither recipe family.
inline constexpr std::string_view FAMILY_NONE = "";

// The scene family of a pointer binding (first match wins); FAMILY_NONE for
// a recipe scroll without either request flag.
std::string_view pointer_guard_family(const nlohmann::json& binding);

// The guards of families other than the quest one, by family name.
using PointerGuardFamilies = std::map<std::string, quest_ui_actions::PointerGuard, std::less<>>;

// The action port's pointer guard: routes each call to its family's guard.
// The quest family is `make_pointer_guard(frame_provider, quest_sessions)`
// (the typed quest UI session when none is given), each family's record
// read as a scene observation. A recipe scroll without a family answers an
// unconfirmed scene with the reason "current_recipe_scroll_family_required"
// without any read; an unregistered family raises std::invalid_argument
// "pointer_scene_family_unregistered:<family>". Building it opens nothing.
PointerSceneGuard make_runtime_pointer_guard(quest_ui_actions::PointerFrameProvider frame_provider, PointerGuardFamilies families = {},
                                             quest_ui_actions::PointerSessionFactory quest_sessions = {});

// The Escape receiver read: (session, binding, frame) -> the receiver
// observation.
using EscapeReceiverRead =
    std::function<SceneObservation(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding, const nlohmann::json& frame)>;

// The action port's Escape guard: checks the observer's last frame against
// the binding and the context ("current_escape_observer_owner_or_frame_changed"),
// opens a quest UI session on the window's process
// ("current_escape_process_occurrence_changed" when it belongs to another
// occurrence) and answers the receiver read; the session is closed on every
// exit. std::invalid_argument when the frame provider or the read is missing.
EscapeSceneGuard make_runtime_escape_guard(quest_ui_actions::PointerFrameProvider frame_provider, EscapeReceiverRead receiver_read,
                                           quest_ui_actions::PointerSessionFactory sessions = {});

// ---- probe and phase planner (developer command line) ----

inline constexpr std::string_view PROBE_METHODS[] = {"get_my_info", "get_quests", "get_items", "get_current_environment",
                                                     "get_activity"};

// Connects a read-only client over `cli_path` (evidence files into
// `evidence_dir`) and reads the probe methods in order, stopping after the
// first envelope that is not `ok`; adds the normalised quest read when
// "get_quests" was read and the readiness report.
nlohmann::json probe(const std::filesystem::path& cli_path, const std::filesystem::path& evidence_dir,
                     const nlohmann::json& readiness_report);

struct PhasePlanners {
    // (map snapshot, goal, receipt) -> the NPC movement planner's result.
    std::function<PlannerResult(const nlohmann::json& map_snapshot, const nlohmann::json& goal, const nlohmann::json& receipt)> movement;
    // (target, viewport, current UI) -> the UI target builder's result.
    std::function<PlannerResult(const std::string& target, const nlohmann::json& viewport, const nlohmann::json& current_ui)> ui_target;
};

nlohmann::json plan_phase(const PhasePlanners& planners, std::string_view phase, const nlohmann::json& goal,
                          const nlohmann::json& map_snapshot, const nlohmann::json& viewport, const nlohmann::json& current_ui,
                          const nlohmann::json& receipt);

// ---- the preparation session ----

inline constexpr std::string_view DEFAULT_GAME_PATH = "C:\\Nexon\\MabinogiMobile\\MabinogiMobile.exe";
inline constexpr std::string_view DEFAULT_CLI_PATH = "C:\\Nexon\\MabinogiMobile\\MabinogiMobile_CLI.exe";
inline constexpr std::string_view READONLY_EVIDENCE_FOLDER = "readonly-evidence";
inline constexpr std::string_view MSG_INPUT_CHOICE_BOOLEAN = "Explicit input choice must be boolean";
inline constexpr std::string_view MSG_EXACT_QUEST_ID = "Exact catalog quest ID required";
inline constexpr std::string_view MSG_INVALID_POINTER = "Invalid Arbeit checkpoint pointer";

// "arbeit-q{quest_id}-last.txt": holds exactly the run journal's file name.
std::string checkpoint_pointer_name(std::int64_t quest_id);
// The journal name a pointer file holds: a bare name "arbeit-*.json" and
// nothing else (no line end); std::invalid_argument MSG_INVALID_POINTER.
std::string read_checkpoint_pointer(const std::filesystem::path& pointer_file);
// Replaces the pointer file in one synced rename.
void write_checkpoint_pointer(const std::filesystem::path& pointer_file, const std::string& journal_name);

// The session's F8 stop monitor.
class SessionStopMonitor {
public:
    virtual ~SessionStopMonitor() = default;
    virtual bool available() const = 0;
    virtual bool f8_pressed() = 0;
    virtual void close() = 0;
};
using StopMonitorFactory = std::function<std::unique_ptr<SessionStopMonitor>(StopCallback on_stop)>;

// What a tick runs on: the observer with its providers, the action port and
// the node planner, built once the window preflight passed.
struct SessionWiring {
    std::unique_ptr<Observer> observer;
    std::unique_ptr<ActionPort> port;
    NodePlanner planner;
    // Stops the port (its delay waits and store); may be empty.
    std::function<void()> stop_port;
    // Drops the run state the observers keep across ticks (the gathering
    // provider's prepared selection and idle proofs, the supply selector's
    // scope); called first whenever the session drops this wiring. May be
    // empty.
    std::function<void()> invalidate;
};
class PreparationSession;
using WiringFactory = std::function<SessionWiring(PreparationSession& session, GraphExecutor& run, WindowsInputAdapter& adapter)>;

struct PreparationOptions {
    std::filesystem::path engine_root;             // the folder whose `data` holds the catalog and its lock
    std::optional<std::filesystem::path> storage;  // absent: the engine's user-data folder
    bool allow_native_observation = true;
    bool allow_process_read = false;
    nlohmann::json selected_quest;  // the queue item's mission record, or null
    std::string game_path = std::string(DEFAULT_GAME_PATH);
    std::string cli_path = std::string(DEFAULT_CLI_PATH);
    nlohmann::json bag_policy;
    std::optional<double> input_interval_seconds;
    std::function<base::Seconds()> foreground_idle_seconds;  // absent: none
    base::Clock* clock = nullptr;                            // the system clock when none
    StopMonitorFactory stop_monitor_factory;                 // absent: the native F8 monitor
    std::shared_ptr<Transport> transport;                    // the adapter's transport; absent: native
    // What every reader of the game's memory reads through (outlives the
    // session); absent: the system's process reads.
    platform::ProcessMemoryApi* process_memory = nullptr;
    WiringFactory wiring;                                    // absent: live_wiring() (core/arbeit_wiring)
    // Absent bag recovery: the bag recovery planner; absent acceptance
    // effect: the map card effect, else the native autoplay effect.
    ExecutorHooks executor_hooks;
    nlohmann::json implementation_groups;                    // for the readiness report
};

// The one object through which anything outside the engine runs a quest:
// checks the data lock, compiles the chosen quest, opens or resumes its run
// in the storage folder, binds and (only on an explicit user start) arms the
// input adapter, and runs executor ticks on request. It never sends input
// itself and never retries a start on its own.
//
// Threads: one driving thread at a time calls `request_start`, `advance`,
// the pauses, `stop` and `close`; `signal_stop` and `signal_close` may come
// from any thread and only raise the stop generation and cancel the adapter,
// under the stop lock that also orders them against a start's activation
// steps.
class PreparationSession final : public RunnerSession {
public:
    explicit PreparationSession(PreparationOptions options);
    ~PreparationSession() override;
    PreparationSession(const PreparationSession&) = delete;
    PreparationSession& operator=(const PreparationSession&) = delete;

    nlohmann::json prepare_stop_monitor() override;
    // `enable_input` must be a JSON boolean (MSG_INPUT_CHOICE_BOOLEAN).
    nlohmann::json request_start(std::optional<std::int64_t> quest_id, const nlohmann::json& enable_input,
                                 std::optional<std::int64_t> expected_stop_generation = std::nullopt) override;
    nlohmann::json advance() override;
    void signal_stop(const std::string& reason = "user_stop") override;
    void signal_close() override;
    nlohmann::json pause(const std::string& reason = "user_pause");
    nlohmann::json finish_pause(const std::string& reason = "user_pause") override;
    nlohmann::json stop() override;
    void close() override;

    std::int64_t stop_generation() const override;
    base::Clock& clock() const override { return clock_; }
    const std::filesystem::path& storage() const override { return storage_; }
    GraphExecutor* engine() { return engine_.get(); }
    WindowsInputAdapter* input_adapter() { return adapter_.get(); }
    // The adapter while it holds an armed input lease (armed, live, not
    // stopped), else null. Read under the stop lock, so any thread may ask;
    // the adapter stays until the driving thread drops it (a later start or
    // close).
    WindowsInputAdapter* armed_adapter() const;
    const nlohmann::json& selected_quest() const { return options_.selected_quest; }
    bool allow_process_read() const { return allow_process_read_; }
    std::optional<std::filesystem::path> journal() const { return journal_; }
    const PreparationOptions& options() const { return options_; }
    // What the ticks run on, empty until a start wired it (for measurements).
    const SessionWiring& wiring() const { return wiring_; }

private:
    bool cancelled(std::int64_t generation) const;
    nlohmann::json short_report(std::string_view status, const std::string& reason);
    nlohmann::json report(nlohmann::json execution, nlohmann::json extra = nlohmann::json::object());
    bool input_enabled(const nlohmann::json& execution);
    void reset_observers();
    void drop_adapter();
    nlohmann::json explicit_input_start(nlohmann::json preflight, std::int64_t generation);
    void authorised(std::int64_t generation, const std::function<void()>& step);

    PreparationOptions options_;
    base::Clock& clock_;
    std::filesystem::path storage_;
    bool allow_process_read_ = false;
    std::unique_ptr<GraphExecutor> engine_;
    std::int64_t run_quest_id_ = 0;
    std::optional<std::filesystem::path> journal_;
    // Set and dropped by the driving thread under stop_lock_, which signals
    // from other threads hold while they stop it.
    std::unique_ptr<WindowsInputAdapter> adapter_;
    SessionWiring wiring_;
    // Orders stop signals against a start's activation steps; re-entered
    // when a signal arrives from inside an activation step (the adapter's
    // interrupt callback while it arms).
    mutable std::recursive_mutex stop_lock_;
    std::int64_t stop_generation_ = 0;  // guarded by stop_lock_
    bool closing_ = false;              // guarded by stop_lock_
    std::mutex monitor_lock_;           // guards the one-time creation of stop_monitor_
    std::unique_ptr<SessionStopMonitor> stop_monitor_;
};

}  // namespace torvek2
