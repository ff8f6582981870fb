#pragma once
// The controller's service factory: where every job gets its automation
// service, the one door for game input. Building the factory installs the
// full-screen popup drain that each service's preparation ends with, into
// the window area of the module that carries this controller, the same copy
// whose process-wide input lock and rules snapshot its jobs use. Installing
// it here, explicitly, and not from a static initialiser keeps the drain
// where the jobs are, whatever the linker keeps.
//
// Threads: built by the controller's constructor; `automation_service` may be
// called from any thread, and each service then belongs to its job's worker.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

class AutomationConnector;
class LifeService;
class Store;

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
    };

    explicit ServiceFactory(Options options);

    // A fresh service for one job, its input behind the execution guard.
    std::unique_ptr<AutomationService> automation_service(
        AutomationService::StatusCallback status = {},
        std::pair<base::Seconds, base::Seconds> repeat_range = {base::Seconds(1.0), base::Seconds(3.0)}) const;

    // The same for a life job (gathering and the other life kinds): its run
    // record goes to the controller's store.
    std::unique_ptr<LifeService> life_service(
        AutomationService::StatusCallback status = {},
        std::pair<base::Seconds, base::Seconds> repeat_range = {base::Seconds(1.0), base::Seconds(3.0)}) const;

    // The service a job kind runs on: the dungeon job's service for "dungeon"
    // and "nightmare_drill", else the plain one.
    std::unique_ptr<AutomationService> service_for(
        std::string_view kind, AutomationService::StatusCallback status = {},
        std::pair<base::Seconds, base::Seconds> repeat_range = {base::Seconds(1.0), base::Seconds(3.0)}) const;

private:
    AutomationOptions service_options(AutomationService::StatusCallback status,
                                      std::pair<base::Seconds, base::Seconds> repeat_range) const;
    Options options_;
};

}  // namespace mini_torvek
