#pragma once
// `WindowSnapshot`: one observation of one top-level game window, as the
// live I/O modules read it and every record that names a window embeds it
// (`to_json`/`from_json` at that edge); its identity and signature texts,
// and the path form two observations of one window agree on.
//
// Threads: values and pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// Client rectangle: left, top, right, bottom in desktop pixels (right and
// bottom exclusive).
using ClientRect = std::array<std::int64_t, 4>;

// Windows path case normalisation: letters lower-cased, "/" turned into "\".
std::string normalise_windows_path(std::string_view path);

struct WindowSnapshot {
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
    std::string exe_path;
    std::string title;
    ClientRect client_rect{};
    bool foreground = false;
    std::optional<std::string> access_blocker;
    std::string observed_at;
    std::string process_started_at;

    std::int64_t width() const { return client_rect[2] - client_rect[0]; }
    std::int64_t height() const { return client_rect[3] - client_rect[1]; }
    // The record as other records embed it (client_rect as an array).
    nlohmann::json to_json() const;
    // The record `to_json` writes (`foreground`, `access_blocker`,
    // `observed_at` and `process_started_at` may be absent); raises the JSON
    // library's error for a missing or mistyped identity field.
    static WindowSnapshot from_json(const nlohmann::json& record);
};

// Whether two records name the same window occurrence: handle, process id,
// the process start as an instant (a text without a zone never matches),
// the case-normalised image path and the title.
bool same_occurrence(const WindowSnapshot& a, const WindowSnapshot& b);

// The window's identity [hwnd, pid, process start, case-normalised path,
// title] and its JSON text (", " and ": " separators, non-ASCII escaped).
nlohmann::json window_identity(const WindowSnapshot& window);
std::string window_signature(const WindowSnapshot& window);

}  // namespace torvek2
