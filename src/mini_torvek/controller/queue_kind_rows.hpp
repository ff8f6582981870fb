#pragma once
// The kinds only the operating queue runs, as one object that registers
// their rows (job_kinds.hpp): the command items (a quick action, an
// instrument or score, a chat line, the saved music queue), each run by the
// command runner on the game process its receipts belong to, and the quest
// items, run through the quest bridge with the quest-queue item they came
// from kept in step. It is also what the command runner and an item's end
// condition read (CommandHost): the executing queue, the identity, the tool,
// the music queue, the chat outcome and the quick-action service a queued
// quick gathering or fishing runs on.
//
// Threads: a body runs on the job's worker. It keeps no state of its own.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/queue_commands.hpp"

namespace mini_torvek {

class AutomationService;
class Connector;
class GameUiSettingsReader;
class JobKinds;
class MusicQueue;
class OperationQueue;
class QuestQueue;
class Store;
class UiRouteRuntime;
namespace life {
class QuickActions;
}

class QueueKindRows final : public CommandHost {
public:
    // Runs one quest item on the job's service.
    using QuestBridge = std::function<nlohmann::json(AutomationService& service, const nlohmann::json& row)>;
    // Runs a queued quick gathering or fishing.
    using Quick = std::function<void(AutomationService& service, const nlohmann::json& payload,
                                     const QuickDispatch& dispatch)>;

    // What the rows read of the controller they belong to.
    struct Links {
        // The game tool and the saved music queue the command items run on.
        Connector& tool;
        MusicQueue& music_queue;
        QuestQueue& quest_queue;
        // Empty: a quest item has no body in this engine.
        QuestBridge quest_bridge;
        // The queue that owns execution now.
        std::function<OperationQueue&()> execution_queue;
        // The character identity status; records one chat result.
        std::function<nlohmann::json()> identity_status;
        std::function<void(const nlohmann::json& result)> chat_event;
        // What the quick-action service runs on: the Store, the status line,
        // the prepared coordinate pool and the game's UI settings reader.
        Store& store;
        std::function<void(const std::string& text)> set_status;
        const std::shared_ptr<UiRouteRuntime>& coordinate_runtime;
        const std::shared_ptr<GameUiSettingsReader>& ui_settings_reader;
        // Runs a queued quick item in place of the quick-action service
        // (empty: the service's).
        Quick quick;
    };

    explicit QueueKindRows(Links links) : links_(std::move(links)) {}

    // Adds one row per kind this object runs.
    void register_rows(JobKinds& kinds);

    // ---- what a command item and an end condition read ----
    OperationQueue& execution_queue() override { return links_.execution_queue(); }
    nlohmann::json identity_status() override;
    Connector& command_tool() override { return links_.tool; }
    MusicQueue& command_music_queue() override { return links_.music_queue; }
    void chat_event(const nlohmann::json& result) override;
    void quick(AutomationService& service, const nlohmann::json& payload, const QuickDispatch& dispatch) override;

private:
    // One command item on the game process its receipts belong to.
    nlohmann::json run_command_item(AutomationService& service, const nlohmann::json& row);
    // The job body of a quest item: the quest bridge, with the quest-queue
    // item it came from marked running, then complete or error.
    nlohmann::json run_quest_item(AutomationService& service, const nlohmann::json& row);
    // The quick-action service of a queued quick item, on the controller's
    // tool, status line and coordinate pool, stopped with the item's job.
    std::unique_ptr<life::QuickActions> quick_actions(AutomationService& service);

    Links links_;
};

}  // namespace mini_torvek
