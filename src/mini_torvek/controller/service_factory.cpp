#include "mini_torvek/controller/service_factory.hpp"

#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

namespace mini_torvek {

ServiceFactory::ServiceFactory(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &base::system_clock();
    fullscreen_popup::install_popup_drain();
}

std::unique_ptr<AutomationService> ServiceFactory::automation_service(
    AutomationService::StatusCallback status, std::pair<base::Seconds, base::Seconds> repeat_range) const {
    return std::make_unique<AutomationService>(service_options(std::move(status), repeat_range));
}

std::unique_ptr<AutomationService> ServiceFactory::service_for(
    std::string_view kind, AutomationService::StatusCallback status,
    std::pair<base::Seconds, base::Seconds> repeat_range) const {
    AutomationOptions options = service_options(std::move(status), repeat_range);
    if (kind == "dungeon" || kind == "nightmare_drill") {
        return std::make_unique<dungeon::DungeonAutomation>(std::move(options));
    }
    return std::make_unique<AutomationService>(std::move(options));
}

AutomationOptions ServiceFactory::service_options(AutomationService::StatusCallback status,
                                                  std::pair<base::Seconds, base::Seconds> repeat_range) const {
    AutomationOptions options;
    options.connector = options_.connector;
    options.store = options_.store;
    options.ui_status = std::move(status);
    options.repeat_range = repeat_range;
    options.clock = options_.clock;
    options.execution_guard = options_.execution_guard;
    return options;
}

std::unique_ptr<LifeService> ServiceFactory::life_service(AutomationService::StatusCallback status,
                                                          std::pair<base::Seconds, base::Seconds> repeat_range) const {
    return std::make_unique<LifeService>(service_options(std::move(status), repeat_range));
}

}  // namespace mini_torvek
