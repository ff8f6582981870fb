#pragma once
// The operating queue's road into the quest engine: `run_arbeit` runs one
// queue item of kind `arbeit` as one preparation session in that item's own
// storage folder, with input enabled, advancing about once a second on the
// job service's cancellable wait, mirroring the run's progress into the
// queue item and the status line only when it changed, and turning the
// run's outcome into the job result, a cancellation or an error that leaves
// the item needing attention. This is the one module of the application that
// includes the quest engine.
//
// Threads: `run_arbeit` runs on the job's worker thread; the host reaches
// the published session from its request threads only through
// `signal_stop`, `signal_close` and the session's armed adapter.

#include <cstdint>
#include <filesystem>
#include <functional>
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

inline constexpr std::string_view MSG_ARBEIT_CANCELLED = "사용자가 퀘스트 실행을 중지했습니다. 입력과 진행 기록을 보존합니다.";
inline constexpr std::string_view MSG_ARBEIT_CANCELLED_WAITING = "사용자가 퀘스트 실행을 중지했습니다.";
inline constexpr std::string_view MSG_ARBEIT_STOPPED_PREFIX = "퀘스트 중단: ";
inline constexpr std::string_view MSG_ARBEIT_STOPPED_SUFFIX = " · 입력 기록 보존. 다른 작업으로 넘어가지 않습니다.";
inline constexpr std::string_view ARBEIT_QUESTS_FOLDER = "quests";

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

// Runs the queue item `row` ({id, payload: {mission, bag_policy}}) and
// answers {state "complete", quest_id, completion_basis, journal}; raises
// Cancelled or MiniError. `configure` may adjust the session's options
// before it is made (the engine root, tests' desktop and monitor).
nlohmann::json run_arbeit(ArbeitControllerView& controller, AutomationService& service, const nlohmann::json& row,
                          const std::function<void(torvek2::PreparationOptions&)>& configure = {});

}  // namespace mini_torvek
