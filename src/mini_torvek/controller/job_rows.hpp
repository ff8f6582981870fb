#pragma once
// The kinds of job the page controller runs, as one object that registers
// their rows (job_kinds.hpp): for each kind the parser of the page's payload
// (every field checked once, against the catalogs and profiles of this
// moment, each refusal a MiniError with its message) and the body that runs
// the checked arguments on the job's service. Nothing changes before every
// check has passed.
//
// Threads: the operating queue's dispatcher runs a parser under the
// controller's lock, from the gates to the launch; a body runs on the job's
// worker. It keeps no state of its own: the queues, the quest lists and the
// map workspace it reaches lock themselves.

#include <functional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;
class BagCleanupQueue;
class CurrentQuests;
class JobKinds;
class LifeQueue;
class MapReadActions;
class QuestQueue;
class Store;

class JobRows {
public:
    // What the parsers and bodies read of the controller they belong to.
    struct Links {
        Store& store;
        LifeQueue& life_queue;
        BagCleanupQueue& bag_cleanup;
        QuestQueue& quest_queue;
        CurrentQuests& current_quests;
        // The current map's workspace, its reads and their sessions.
        MapReadActions& maps;
        // The controller's identity status, which a composing controller may replace.
        std::function<nlohmann::json()> identity_status;
    };

    explicit JobRows(Links links) : links_(std::move(links)) {}

    // Adds one row per kind this object runs.
    void register_rows(JobKinds& kinds);

private:
    nlohmann::json map_move_arguments(const nlohmann::json& payload);
    nlohmann::json quest_queue_arguments(const nlohmann::json& payload);
    nlohmann::json dungeon_arguments(const nlohmann::json& payload);
    nlohmann::json nightmare_drill_arguments(const nlohmann::json& payload);
    nlohmann::json fishing_arguments(const nlohmann::json& payload);
    nlohmann::json gather_arguments(const nlohmann::json& payload);
    nlohmann::json processing_arguments(const nlohmann::json& payload);
    nlohmann::json life_queue_arguments(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_arguments(const nlohmann::json& payload);
    // The page's map move: {request, expected_owner (null or the pick's owner)}.
    nlohmann::json run_map_move(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_quest_queue(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_dungeon(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_nightmare_drill(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_fishing(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_gather(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_processing(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_life_queue(AutomationService& service, const nlohmann::json& arguments);
    nlohmann::json run_bag_cleanup(AutomationService& service, const nlohmann::json& arguments);

    Links links_;
};

}  // namespace mini_torvek
