// The engine's controller module (web_controller): its one export answers
// the C table around IntegratedController that the launcher loads, with the
// operating queue's bridge into the quest engine in the controller's seams
// (its quest items, their stop and chat approval, and the quest engine's own
// list of the quests it runs).
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/controller/ui_only_controller.hpp"
#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_export.hpp"

namespace mini_torvek {
namespace {

const EngineModule& module_entry() {
    static const EngineModule module = [] {
        EngineModule m = engine_entry();
        m.create = [](const EngineControllerOptions& options) -> std::unique_ptr<EngineController> {
            if (options.ui_check) return std::make_unique<UIOnlyController>(options);
            IntegratedOptions integrated;
            integrated.web = controller_options(options);
            ArbeitBridge::install(integrated);
            return std::make_unique<IntegratedController>(std::move(integrated));
        };
        return m;
    }();
    return module;
}

}  // namespace
}  // namespace mini_torvek

extern "C" TORVEK_ENGINE_EXPORT const torvek_engine_table* torvek_engine_module(void) {
    return mini_torvek::controller_table("web_controller", mini_torvek::module_entry());
}
