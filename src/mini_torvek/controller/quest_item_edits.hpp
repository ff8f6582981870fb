#pragma once
// The quest queue's edits as the engine controller answers them, as one
// object: quest work runs only as quest items of the operating queue, so an
// added quest must be one the quest engine supports and becomes its quest
// item, a removed or cleared one takes its unstarted quest items with it, and
// the order is the operating queue's.
//
// Threads: any request thread. It keeps no state of its own; every edit
// holds the controller's lock from its gate to the change of both queues.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class ControllerGate;
class OperationActions;
class QuestActions;

class QuestItemEdits {
public:
    // What the edits read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        QuestActions& quests;
        OperationActions& operations;
        // Whether the quest engine supports a quest id.
        std::function<bool(const nlohmann::json& quest_id)> supported_quest;
        // Under the gate's lock: whether an assistant item's settings are open.
        std::function<bool()> assistant_editing;
    };

    explicit QuestItemEdits(Links links) : links_(std::move(links)) {}

    // The rows of the quest edits.
    static const ActionTableOf<QuestItemEdits>& table();

private:
    nlohmann::json quest_queue_move(const nlohmann::json& payload);
    nlohmann::json quest_queue_add(const nlohmann::json& payload);
    nlohmann::json quest_queue_remove(const nlohmann::json& payload);
    nlohmann::json quest_queue_clear(const nlohmann::json& payload);
    nlohmann::json quest_inspection_add(const nlohmann::json& payload);
    // Refuses with `message` unless every row names a quest the quest engine
    // supports and none is a completed record.
    void require_supported(const nlohmann::json& rows, std::string_view message);
    // The operating items linked to a quest-queue item (`any`: to any).
    std::vector<std::string> linked_operations(const nlohmann::json& quest_queue_id, bool any);
    // Refuses with `message` once any of these items has started.
    void require_unstarted(const std::vector<std::string>& ids, std::string_view message);
    // The quest queue's unfinished missions as quest items, unless an
    // assistant item's settings are open.
    void enqueue_quest_missions();

    Links links_;
};

}  // namespace mini_torvek
