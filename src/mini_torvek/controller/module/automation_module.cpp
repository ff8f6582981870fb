// The engine's automation module: a payload file of the engine build with a
// table of its own and nothing else. Every area the controller runs, and
// every process-wide state (input lock, rules snapshot, installed desktop,
// connector thread bindings, popup drain), lives in the controller's module
// alone: a second copy here would be a second input lock that no job of the
// controller ever takes.
#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_export.hpp"

extern "C" TORVEK_ENGINE_EXPORT const torvek_engine_table* torvek_engine_module(void) {
    return mini_torvek::plain_table("automation");
}
