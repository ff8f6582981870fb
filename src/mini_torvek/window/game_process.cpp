#include "mini_torvek/window/game_process.hpp"

#include <vector>

#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

using platform::desktop;

constexpr const char* GAME_IMAGE_NAME = "mabinogimobile.exe";
constexpr std::int64_t ALL_PROCESSES = 4'294'967'295;

}  // namespace

GameWindowIdentity find_game() {
    auto& d = desktop();
    std::vector<GameWindowIdentity> found;
    for (const platform::HWND h : d.enum_windows()) {
        if (!d.is_window_visible(h)) continue;
        std::uint32_t pid = 0;
        if (d.get_window_thread_process_id(h, &pid) == 0) continue;
        if (base::casefold(platform::process_image_name(pid)) == GAME_IMAGE_NAME) found.push_back({h, pid});
    }
    if (found.size() != 1) throw MiniError(MSG_ONE_GAME_CLIENT);
    return found.front();
}

std::optional<bool> process_alive(std::uint32_t pid) {
    auto& d = desktop();
    const platform::HANDLE h = d.open_process(platform::PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!h) {
        if (d.get_last_error() == platform::ERROR_INVALID_PARAMETER) return false;
        return std::nullopt;
    }
    std::uint32_t code = 0;
    const bool read = d.get_exit_code_process(h, &code);
    d.close_handle(h);
    if (!read) return std::nullopt;
    return code == platform::STILL_ACTIVE;
}

bool allow_foreground_process(std::int64_t pid) {
    // ASFW_ANY (4,294,967,295) would hand the permission to every process.
    if (pid <= 0 || pid >= ALL_PROCESSES) return false;
    if (!desktop().has_functions({"AllowSetForegroundWindow"})) return false;
    return desktop().allow_set_foreground_window(static_cast<std::uint32_t>(pid));
}

bool request_game_foreground(std::uintptr_t hwnd, std::optional<std::uint32_t> expected_pid,
                             const std::function<bool()>& ready) {
    if (!desktop().has_functions({"IsWindow", "GetWindowThreadProcessId", "IsIconic", "ShowWindowAsync", "SetForegroundWindow",
                      "GetForegroundWindow", "GetCurrentThreadId", "PeekMessageW", "AttachThreadInput",
                      "BringWindowToTop"})) {
        return false;
    }
    auto& d = desktop();
    const auto current = [&] {
        if (ready && !ready()) return false;
        if (!expected_pid) return true;
        if (!d.is_window(hwnd)) return false;
        std::uint32_t pid = 0;
        return d.get_window_thread_process_id(hwnd, &pid) != 0 && pid == *expected_pid;
    };
    const auto focused = [&] { return d.get_foreground_window() == hwnd && !d.is_iconic(hwnd); };

    if (!current()) return false;
    if (d.is_iconic(hwnd)) d.show_window_async(hwnd, platform::SW_RESTORE);
    if (!current()) return false;
    d.set_foreground_window(hwnd);
    if (focused()) return true;

    const platform::HWND foreground = d.get_foreground_window();
    const std::uint32_t me = d.get_current_thread_id();
    const std::uint32_t owner = foreground ? d.get_window_thread_process_id(foreground, nullptr) : 0;
    if (owner == 0 || owner == me || !current()) return false;

    // Gives this thread a message queue, which attaching needs.
    d.peek_message(0, 0, 0, platform::PM_NOREMOVE);
    if (!current() || d.get_foreground_window() != foreground) return focused();

    if (!d.attach_thread_input(me, owner, true)) return false;
    std::optional<bool> early;
    try {
        if (!current() || d.get_foreground_window() != foreground) {
            early = focused();
        } else {
            d.bring_window_to_top(hwnd);
            if (current()) d.set_foreground_window(hwnd);
        }
    } catch (...) {
        d.attach_thread_input(me, owner, false);
        throw;
    }
    if (!d.attach_thread_input(me, owner, false)) return false;
    if (early) return *early;
    return current() && focused();
}

void dpi_aware() {
    if (!desktop().has_functions({"SetProcessDpiAwarenessContext"})) return;
    desktop().set_process_dpi_awareness_context(platform::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

}  // namespace mini_torvek
