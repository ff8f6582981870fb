#pragma once
// The page's preferences and the execution rules as one object of the page
// controller: the preference save (with the repeat interval between runs),
// the rules file's import and reload, the poll of the rules files that the
// page's snapshot makes, their adoption through the coordinate pool, and the
// page's images and fonts.
//
// Threads: any request thread. The save holds the controller's lock (nothing
// closes the controller beside it), then the Store's; the rules lock
// themselves. The window the aspect check prepared the pool for is under this
// object's own lock, which takes no other.

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class ExecutionRules;
class RouteWindow;
class RuleSnapshot;
class Store;
class UiRouteRuntime;

class SettingsActions {
public:
    // What the preferences and the rules read of the controller they belong to.
    struct Links {
        Store& store;
        ExecutionRules& rules;
        UiRouteRuntime& runtime;
        std::recursive_mutex& controller_lock;
        // Both read under the controller's lock: whether it closed, and
        // whether a job or a blocking read runs.
        std::function<bool()> closed;
        std::function<bool()> busy;
    };

    explicit SettingsActions(Links links) : links_(std::move(links)) {}

    // The rows of the preferences' and the rules' actions.
    static const ActionTableOf<SettingsActions>& table();

    // The rules state after one poll of the rules files (forced or not);
    // a waiting generation is adopted only while no job runs.
    nlohmann::json rules_poll(bool force);
    // Prepares the coordinate pool for a rules candidate before adoption;
    // true when the pool changed.
    bool prepare_rules(const std::shared_ptr<const RuleSnapshot>& candidate, bool force);
    // The execution rules' state as the page shows it.
    nlohmann::json rules_state() const;
    // The saved repeat interval {minimum, maximum}, checked.
    nlohmann::json saved_repeat_interval();
    // The saved preferences as the page shows them, with the defaults of
    // what it needs; a saved section of the wrong form is refused. The chat
    // and identity options are their owners' to add.
    nlohmann::json preferences_view();
    // The game window the aspect check prepared the pool for; a rules
    // candidate that comes before any pool is kept for that window.
    void prepared_for(std::shared_ptr<RouteWindow> window);

private:
    nlohmann::json settings_save(const nlohmann::json& payload);
    nlohmann::json rules_import(const nlohmann::json& payload);
    nlohmann::json rules_reload(const nlohmann::json& payload);
    nlohmann::json ui_asset(const nlohmann::json& payload);

    Links links_;
    // Guards the window below.
    std::mutex lock_;
    std::shared_ptr<RouteWindow> aspect_window_;
};

}  // namespace mini_torvek
