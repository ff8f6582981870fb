#pragma once
// The controller's service factory: where every job gets its automation
// service, the one door for game input. Building the factory installs the
// full-screen popup drain that each service's preparation ends with, into
// the window area of the module that carries this controller, the same copy
// whose process-wide input lock and rules snapshot its jobs use. Installing
// it here, explicitly, and not from a static initialiser keeps the drain
// where the jobs are, whatever the linker keeps.
//
// A job kind whose family has a service of its own (the life kinds, the
// dungeon kinds) gets it from the table below, by its Kind; every other kind
// gets a plain AutomationService. A family adds its rows to
// `job_service_builders` in service_factory.cpp.
//
// Threads: built by the controller's constructor; `automation_service` may be
// called from any thread, and each service then belongs to its job's worker.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

class AutomationConnector;
class LifeService;
class Store;
class UiRouteRuntime;
class GameUiSettingsReader;

// Makes the service of one job kind from the options every service shares.
using ServiceBuilder = std::function<std::unique_ptr<AutomationService>(AutomationOptions options)>;

// The job kinds whose service is a derived one.
const std::map<Kind, ServiceBuilder>& job_service_builders();

class ServiceFactory {
public:
    struct Options {
        // The game tool and the store of the controller; both outlive every
        // service (either may be null: no tool, no log rows).
        AutomationConnector* connector = nullptr;
        Store* store = nullptr;
        // Run before every game input of every job.
        std::function<void()> execution_guard;
        base::Clock* clock = nullptr;  // null: the system clock
        // The engine's one prepared coordinate pool and the reader of the
        // game's saved UI settings, handed to every service (null: the
        // service's own).
        std::shared_ptr<UiRouteRuntime> route_runtime;
        std::shared_ptr<GameUiSettingsReader> ui_settings_reader;
    };

    explicit ServiceFactory(Options options);

    // A fresh service for one job, its input behind the execution guard.
    std::unique_ptr<AutomationService> automation_service(
        AutomationService::StatusCallback status = {},
        std::pair<base::Seconds, base::Seconds> repeat_range = {base::Seconds(1.0), base::Seconds(3.0)}) const;
    // The same, of the class the job kind needs.
    std::unique_ptr<AutomationService> service_for(
        Kind kind, AutomationService::StatusCallback status,
        std::pair<base::Seconds, base::Seconds> repeat_range) const;

    // The same for a life job (gathering and the other life kinds): its run
    // record goes to the controller's store.
    std::unique_ptr<LifeService> life_service(
        AutomationService::StatusCallback status = {},
        std::pair<base::Seconds, base::Seconds> repeat_range = {base::Seconds(1.0), base::Seconds(3.0)}) const;

private:
    AutomationOptions options_for(AutomationService::StatusCallback status,
                                  std::pair<base::Seconds, base::Seconds> repeat_range) const;

    Options options_;
};

}  // namespace mini_torvek
