#pragma once
// The UI check role (torvek-app --ui-check): the program checks its own
// packaged page in a hidden window with no contact with the game. The
// program's own engine modules are loaded into the window process through
// the engine loader and their controller is created in UI-check mode, so no
// engine child is started; the data folder is user-data/ui-check/
// isolated-data of the install folder.
//
// result.json in user-data/ui-check is written at once and again at the end
// (UTF-8, non-ASCII kept, two-space indentation): mode, success, closed,
// game_inputs 0, game_reads 0, fixture true; the map panel's fields on
// success (map_ui_check.hpp), error and the page's dom on a failure. The page
// is captured as map-npc-selection.png beside it.
//
// Threads: ui_check_main runs on the process's main thread, which becomes
// the window's GUI thread; the page is driven from the host's start thread.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view UI_CHECK_MODE = "r4-map-ui-check";
inline constexpr std::string_view UI_CHECK_CAPTURE = "map-npc-selection.png";

struct UiCheckOptions {
    std::filesystem::path install_root;
    std::filesystem::path resources;
};

// The role's body; answers the exit code: 0 only when the check succeeded
// and the window closed in order.
int ui_check_main(const UiCheckOptions& options);
int ui_check_main();

}  // namespace mini_torvek
