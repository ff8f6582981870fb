// The engine's controller module (web_controller): its one export answers
// the C table around IntegratedController that the launcher loads.
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_export.hpp"

extern "C" TORVEK_ENGINE_EXPORT const torvek_engine_table* torvek_engine_module(void) {
    return mini_torvek::controller_table("web_controller", mini_torvek::engine_entry());
}
