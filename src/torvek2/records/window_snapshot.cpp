#include "torvek2/records/window_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {

std::string normalise_windows_path(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

nlohmann::json WindowSnapshot::to_json() const {
    return nlohmann::json{{"hwnd", hwnd},
                          {"pid", pid},
                          {"exe_path", exe_path},
                          {"title", title},
                          {"client_rect", nlohmann::json::array({client_rect[0], client_rect[1], client_rect[2], client_rect[3]})},
                          {"foreground", foreground},
                          {"access_blocker", access_blocker ? nlohmann::json(*access_blocker) : nlohmann::json()},
                          {"observed_at", observed_at},
                          {"process_started_at", process_started_at}};
}

WindowSnapshot WindowSnapshot::from_json(const nlohmann::json& record) {
    WindowSnapshot w;
    w.hwnd = record.at("hwnd").get<std::uintptr_t>();
    w.pid = record.at("pid").get<std::uint32_t>();
    w.exe_path = record.at("exe_path").get<std::string>();
    w.title = record.at("title").get<std::string>();
    const nlohmann::json& rect = record.at("client_rect");
    for (std::size_t i = 0; i < 4; ++i) w.client_rect[i] = rect.at(i).get<std::int64_t>();
    w.foreground = record.value("foreground", false);
    if (record.contains("access_blocker") && record["access_blocker"].is_string()) w.access_blocker = record["access_blocker"].get<std::string>();
    w.observed_at = record.value("observed_at", "");
    w.process_started_at = record.value("process_started_at", "");
    return w;
}

bool same_occurrence(const WindowSnapshot& a, const WindowSnapshot& b) {
    if (a.hwnd != b.hwnd || a.pid != b.pid || a.title != b.title ||
        normalise_windows_path(a.exe_path) != normalise_windows_path(b.exe_path)) {
        return false;
    }
    const auto started_a = parse_zoned_time(a.process_started_at);
    const auto started_b = parse_zoned_time(b.process_started_at);
    return started_a && started_b && *started_a == *started_b;
}

nlohmann::json window_identity(const WindowSnapshot& window) {
    return nlohmann::json::array({window.hwnd, window.pid, window.process_started_at, normalise_windows_path(window.exe_path), window.title});
}

std::string window_signature(const WindowSnapshot& window) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = true;
    return base::dump_canonical(window_identity(window), style);
}

}  // namespace torvek2
