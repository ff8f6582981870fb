#pragma once
// The kinds only the operating queue runs, as one object that registers
// their rows (job_kinds.hpp): the command items (a quick action, an
// instrument or score, a chat line, the saved music queue), each run by the
// command runner on the game process its receipts belong to, and the quest
// items, run through the quest bridge with the quest-queue item they came
// from kept in step.
//
// Threads: a body runs on the job's worker. It keeps no state of its own.

#include <functional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;
class CommandHost;
class Connector;
class JobKinds;
class QuestQueue;

class QueueKindRows {
public:
    // Runs one quest item on the job's service.
    using QuestBridge = std::function<nlohmann::json(AutomationService& service, const nlohmann::json& row)>;

    // What the rows read of the controller they belong to.
    struct Links {
        // The game tool and what the command runner reads of the controller.
        Connector& tool;
        CommandHost& commands;
        QuestQueue& quest_queue;
        // Empty: a quest item has no body in this engine.
        QuestBridge quest_bridge;
    };

    explicit QueueKindRows(Links links) : links_(std::move(links)) {}

    // Adds one row per kind this object runs.
    void register_rows(JobKinds& kinds);

private:
    // One command item on the game process its receipts belong to.
    nlohmann::json run_command_item(AutomationService& service, const nlohmann::json& row);
    // The job body of a quest item: the quest bridge, with the quest-queue
    // item it came from marked running, then complete or error.
    nlohmann::json run_quest_item(AutomationService& service, const nlohmann::json& row);

    Links links_;
};

}  // namespace mini_torvek
