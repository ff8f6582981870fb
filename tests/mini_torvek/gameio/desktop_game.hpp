#pragma once
// The collector's game window access over the installed desktop, wired from
// the window area as the program's composition wires it: find_game,
// process_alive and a read-only game window's capture.

#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {

inline GameWindowAccess desktop_game_access() {
    return GameWindowAccess{
        [] {
            const GameWindowIdentity game = find_game();
            return GameToken{game.hwnd, game.pid};
        },
        [](std::uint32_t pid) { return process_alive(pid); },
        [] { return ReadOnlyGameWindow().capture(); },
    };
}

}  // namespace mini_torvek
