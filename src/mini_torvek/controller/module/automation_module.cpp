// The engine's automation module: the areas below the controller. Its one
// export names it to the launcher, which loads it before the controller.
#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_export.hpp"

extern "C" TORVEK_ENGINE_EXPORT const torvek_engine_table* torvek_engine_module(void) {
    return mini_torvek::plain_table("automation");
}
