#include "mini_torvek/controller/service_factory.hpp"

#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

namespace mini_torvek {

namespace {

std::unique_ptr<AutomationService> dungeon_service(AutomationOptions options) {
    return std::make_unique<dungeon::DungeonAutomation>(std::move(options));
}

std::unique_ptr<AutomationService> life_job_service(AutomationOptions options) {
    return std::make_unique<LifeService>(std::move(options));
}

}  // namespace

const std::map<Kind, ServiceBuilder>& job_service_builders() {
    // One row per job kind whose family brings a service class of its own:
    // the life kinds and the dungeon kinds.
    static const std::map<Kind, ServiceBuilder> table = {
        {Kind::dungeon, dungeon_service},
        {Kind::nightmare_drill, dungeon_service},
        {Kind::gather, life_job_service},
        {Kind::fishing, life_job_service},
        {Kind::processing, life_job_service},
        {Kind::life_queue, life_job_service},
        {Kind::bag_cleanup, life_job_service},
    };
    return table;
}

ServiceFactory::ServiceFactory(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &base::system_clock();
    fullscreen_popup::install_popup_drain();
}

AutomationOptions ServiceFactory::options_for(AutomationService::StatusCallback status,
                                              std::pair<base::Seconds, base::Seconds> repeat_range) const {
    AutomationOptions options;
    options.connector = options_.connector;
    options.store = options_.store;
    options.ui_status = std::move(status);
    options.repeat_range = repeat_range;
    options.clock = options_.clock;
    options.execution_guard = options_.execution_guard;
    options.route_runtime = options_.route_runtime;
    options.ui_settings_reader = options_.ui_settings_reader;
    return options;
}

std::unique_ptr<AutomationService> ServiceFactory::automation_service(
    AutomationService::StatusCallback status, std::pair<base::Seconds, base::Seconds> repeat_range) const {
    return std::make_unique<AutomationService>(options_for(std::move(status), repeat_range));
}

std::unique_ptr<AutomationService> ServiceFactory::service_for(
    Kind kind, AutomationService::StatusCallback status,
    std::pair<base::Seconds, base::Seconds> repeat_range) const {
    const auto& builders = job_service_builders();
    const auto row = builders.find(kind);
    AutomationOptions options = options_for(std::move(status), repeat_range);
    if (row == builders.end()) return std::make_unique<AutomationService>(std::move(options));
    return row->second(std::move(options));
}

std::unique_ptr<LifeService> ServiceFactory::life_service(AutomationService::StatusCallback status,
                                                          std::pair<base::Seconds, base::Seconds> repeat_range) const {
    return std::make_unique<LifeService>(options_for(std::move(status), repeat_range));
}

}  // namespace mini_torvek
