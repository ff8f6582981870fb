#pragma once
// The operating queue's road into the quest engine: `run_arbeit` runs one
// queue item of kind `arbeit` as one preparation session in that item's own
// storage folder, with input enabled, advancing about once a second on the
// job service's cancellable wait, mirroring the run's progress into the
// queue item and the status line only when it changed, and turning the
// run's outcome into the job result, a cancellation or an error that leaves
// the item needing attention.
//
// `ArbeitBridge` is the controller's side of that road: it answers
// `ArbeitControllerView` from the integrated controller itself (its Store,
// execution queue, connector, data root and the user's interval and resume
// delay), keeps the session of the running quest item published, and fills
// the controller's seams with it: the quest bridge, the stop that stop,
// reset, close and an engine replacement send to a running session, and the
// armed adapter through which the chat approval key goes while the quest
// item owns the game input.
//
// This folder is the composition root of the engine module: the one place
// of the application that includes the quest engine.
//
// Threads: `run_arbeit` runs on the job's worker thread. The host reaches
// the published session from its request threads (and the collector's
// identity thread) only through `stop_session` and `input_owner`; both hold
// the bridge's lock, which the worker takes to clear the session before it
// closes it, so neither ever meets a closed or destroyed session. Lock
// order: the bridge's lock, then the session's stop lock; a chat key sent
// through the published adapter holds the bridge's lock inside the
// process-wide input lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/store/queue_common.hpp"

namespace torvek2 {
class PreparationSession;
struct PreparationOptions;
}  // namespace torvek2

namespace mini_torvek {

class AutomationService;
class IntegratedController;
struct IntegratedOptions;
struct QuestInputOwner;

inline constexpr std::string_view MSG_ARBEIT_CANCELLED = "사용자가 퀘스트 실행을 중지했습니다. 입력과 진행 기록을 보존합니다.";
inline constexpr std::string_view MSG_ARBEIT_CANCELLED_WAITING = "사용자가 퀘스트 실행을 중지했습니다.";
inline constexpr std::string_view MSG_ARBEIT_STOPPED_PREFIX = "퀘스트 중단: ";
inline constexpr std::string_view MSG_ARBEIT_STOPPED_SUFFIX = " · 입력 기록 보존. 다른 작업으로 넘어가지 않습니다.";
inline constexpr std::string_view ARBEIT_QUESTS_FOLDER = "quests";
// The reason a run that stopped moving ends with: no node settled and no new
// input sent for the controller's stall limit while the run kept waiting.
inline constexpr std::string_view ARBEIT_STALLED_REASON = "observation_stalled";
// The default stall limit: far beyond the longest walk or gathering an
// errand asks for, so only a wait nothing will end reaches it.
inline constexpr std::chrono::seconds ARBEIT_STALL_LIMIT{15 * 60};

// What the bridge needs of the controller.
class ArbeitControllerView {
public:
    virtual ~ArbeitControllerView() = default;
    // The controller's data storage root.
    virtual std::filesystem::path data_root() = 0;
    // The path of the controller's game tool connector.
    virtual std::filesystem::path cli_path() = 0;
    // The execution queue's update of one item.
    virtual void update_item(const std::string& id, ItemStatus state, const std::string& detail, const nlohmann::json& progress) = 0;
    // Whether the execution queue was cancelled.
    virtual bool queue_cancelled() = 0;
    // The user's settings, read when asked.
    virtual double coordinate_interval_seconds() = 0;
    virtual double input_resume_delay_seconds() = 0;
    // Publishes (or, with null, clears) the current quest session, through
    // which the host's stop, close and chat confirmation reach it.
    virtual void set_quest_session(torvek2::PreparationSession* session) = 0;
    // How long a run may wait without settling a node or sending an input
    // before it ends needing attention.
    virtual std::chrono::seconds stall_limit() { return ARBEIT_STALL_LIMIT; }
};

// The supported quest ids of the shipped catalog, in catalog order.
std::vector<std::int64_t> supported_arbeit_quests(const std::filesystem::path& engine_root);
std::vector<std::int64_t> supported_arbeit_quests();
// Whether the quest engine runs a quest id (an integer of those quests).
// The catalog of the engine root is read at the first question; a failure
// to read it is raised to that caller and the next question reads again.
std::function<bool(const nlohmann::json& quest_id)> supported_quest_lookup(
    std::function<std::filesystem::path()> engine_root);
std::function<bool(const nlohmann::json& quest_id)> supported_quest_lookup(const std::filesystem::path& engine_root);
std::function<bool(const nlohmann::json& quest_id)> supported_quest_lookup();

// Whether the quest engine recorded an input of the queue item `row`: an
// entry in the input ledger of the item's storage folder under `data_root`.
// A ledger that cannot be read counts as one.
bool arbeit_inputs_recorded(const std::filesystem::path& data_root, const nlohmann::json& row);

// Adjusts a session's options after the bridge filled them and before the
// session is made (another engine root, a test's transport and wiring).
using ArbeitSessionConfigure = std::function<void(torvek2::PreparationOptions&)>;

// Runs the queue item `row` ({id, payload: {mission, bag_policy}}) and
// answers {state "complete", quest_id, completion_basis, journal}; raises
// Cancelled or MiniError (also when the run stalls: its session is paused
// with ARBEIT_STALLED_REASON first, so the journal keeps where it stood and
// the next run resumes it by observation). The session is published for the
// whole run and cleared before it is closed.
nlohmann::json run_arbeit(ArbeitControllerView& controller, AutomationService& service, const nlohmann::json& row,
                          const ArbeitSessionConfigure& configure = {});

// The controller's quest bridge and the published session of its running
// quest item.
class ArbeitBridge {
public:
    explicit ArbeitBridge(ArbeitSessionConfigure configure = {});
    ~ArbeitBridge();
    ArbeitBridge(const ArbeitBridge&) = delete;
    ArbeitBridge& operator=(const ArbeitBridge&) = delete;

    // A new bridge in the controller's seams: `quest_bridge`,
    // `stop_quest_session` and the chat approval's `quest_input`, and
    // `supported_quest` (the shipped catalog's) unless one is given. The
    // seams own the bridge.
    static std::shared_ptr<ArbeitBridge> install(IntegratedOptions& options, ArbeitSessionConfigure configure = {});

    // `run_arbeit` of one row on the controller's own view (job worker).
    nlohmann::json run(IntegratedController& controller, AutomationService& service, const nlohmann::json& row);
    // Publishes or (null) clears the running item's session; clearing waits
    // for a stop or a chat key that is using it.
    void publish(torvek2::PreparationSession* session);
    // Tells the published session, if any, to stop (its `signal_stop`).
    void stop_session();
    // The running quest item and its adapter while that adapter holds an
    // armed input lease; both null otherwise. The same adapter answers the
    // same object, which refuses every use once the item is no longer
    // published.
    QuestInputOwner input_owner();

    // What is published (opaque outside the bridge).
    struct Published;

private:
    ArbeitSessionConfigure configure_;
    std::shared_ptr<Published> published_;
};

}  // namespace mini_torvek
