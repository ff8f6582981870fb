#include "mini_torvek/controller/integrated_controller.hpp"

#include "mini_torvek/controller/ui_only_controller.hpp"

namespace mini_torvek {

WebControllerOptions controller_options(const EngineControllerOptions& options) {
    WebControllerOptions out;
    out.data_path = options.data_path;
    out.execution_guard = options.execution_guard;
    out.clock = options.clock;
    // The UI check never tracks the game's items.
    out.start_tracking = !options.ui_check;
    return out;
}

const std::vector<std::string>& IntegratedController::ACTIONS() { return WebController::ACTIONS(); }

IntegratedController::IntegratedController(const EngineControllerOptions& options)
    : WebController(controller_options(options)) {}

IntegratedController::IntegratedController(WebControllerOptions options) : WebController(std::move(options)) {}

IntegratedController::~IntegratedController() = default;

const EngineModule& engine_entry() {
    static const EngineModule module = [] {
        EngineModule m;
        m.actions = IntegratedController::ACTIONS();
        m.operations.assign(std::begin(ENGINE_OPERATIONS), std::end(ENGINE_OPERATIONS));
        m.create = [](const EngineControllerOptions& options) -> std::unique_ptr<EngineController> {
            if (options.ui_check) return std::make_unique<UIOnlyController>(options);
            return std::make_unique<IntegratedController>(options);
        };
        return m;
    }();
    return module;
}

}  // namespace mini_torvek
