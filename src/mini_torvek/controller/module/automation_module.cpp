// The engine's automation module: the areas below the controller. Its one
// export names it to the launcher, which loads it before the controller.
#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_export.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

namespace {

// Every job's preparation ends with a drain of the full-screen popups.
[[maybe_unused]] const bool popup_drain_installed = [] {
    mini_torvek::fullscreen_popup::install_popup_drain();
    return true;
}();

}  // namespace

extern "C" TORVEK_ENGINE_EXPORT const torvek_engine_table* torvek_engine_module(void) {
    return mini_torvek::plain_table("automation");
}
