#include "mini_torvek/controller/service_factory.hpp"

#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

namespace mini_torvek {

ServiceFactory::ServiceFactory(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &base::system_clock();
    fullscreen_popup::install_popup_drain();
}

std::unique_ptr<AutomationService> ServiceFactory::automation_service(AutomationService::StatusCallback status,
                                                                      std::pair<double, double> repeat_range) const {
    auto service = std::make_unique<AutomationService>(options_.connector, options_.store, std::move(status),
                                                       repeat_range, *options_.clock);
    service->before_game_input = options_.execution_guard;
    return service;
}

}  // namespace mini_torvek
