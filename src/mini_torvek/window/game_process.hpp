#pragma once
// The game's process: its one visible top-level window, whether it still
// runs (three-valued, never guessed), the foreground hand-over and one
// verified foreground request. These keep no state and may run on any
// thread. What a process's image is lives beside platform::process_exists.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace mini_torvek {

inline constexpr std::string_view MSG_ONE_GAME_CLIENT = "마비노기 모바일 클라이언트를 정확히 하나만 실행해 주세요.";

struct GameWindowIdentity {
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
};

// The single visible window of the game's process (any letter case of its
// image name; a minimised window counts); MiniError for none or several.
GameWindowIdentity find_game();
// Running (true), exited (false) or undetermined (absent, e.g. access denied).
std::optional<bool> process_alive(std::uint32_t pid);
// Hands the foreground permission to one process; false without a system
// call for 0, negative values and values from 4,294,967,295 on.
bool allow_foreground_process(std::int64_t pid);
// One verified request to bring the game window to the front; true only when
// it really is in front and not minimised at the end. System failures answer
// false; what `ready` throws passes through (after detaching input queues).
bool request_game_foreground(std::uintptr_t hwnd, std::optional<std::uint32_t> expected_pid = std::nullopt,
                             const std::function<bool()>& ready = {});
// Per-monitor DPI awareness for the whole process; failures are ignored.
void dpi_aware();

}  // namespace mini_torvek
