#include "torvek2/io/windows_transport.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/window/game_process.hpp"
#include "platform/desktop.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t ABSOLUTE_MOVE =
    platform::MOUSEEVENTF_MOVE | platform::MOUSEEVENTF_ABSOLUTE | platform::MOUSEEVENTF_VIRTUALDESK;  // 49153
constexpr std::uint16_t VK_CONTROL = 17;
constexpr std::uint16_t VK_A = 65;
constexpr int WHEEL_NOTCH = 120;
constexpr auto SCROLL_NOTCH_GAP = std::chrono::milliseconds(80);
constexpr auto MONITOR_READY_WAIT = std::chrono::seconds(2);
constexpr auto MONITOR_PUMP_INTERVAL = std::chrono::milliseconds(10);


base::Duration seconds(double s) { return base::duration_of(base::Seconds(s)); }

// The monitor whose hooks this thread installed (hook procedures carry no
// context of their own).
thread_local detail::InputMonitor* current_monitor = nullptr;

platform::LRESULT keyboard_hook(int code, platform::WPARAM wparam, platform::LPARAM lparam) {
    if (code >= 0 && current_monitor != nullptr) {
        const auto* event = reinterpret_cast<const platform::KBDLLHOOKSTRUCT*>(lparam);
        current_monitor->observe(true, event->vkCode, event->flags, event->dwExtraInfo);
    }
    return platform::desktop().call_next_hook_ex(0, code, wparam, lparam);
}

platform::LRESULT mouse_hook(int code, platform::WPARAM wparam, platform::LPARAM lparam) {
    if (code >= 0 && current_monitor != nullptr) {
        const auto* event = reinterpret_cast<const platform::MSLLHOOKSTRUCT*>(lparam);
        current_monitor->observe(false, 0, event->flags, event->dwExtraInfo);
    }
    return platform::desktop().call_next_hook_ex(0, code, wparam, lparam);
}

platform::INPUT mouse_record(std::uint32_t flags, std::uintptr_t tag, std::int32_t dx = 0, std::int32_t dy = 0,
                             std::int32_t data = 0) {
    platform::INPUT in;
    in.type = platform::INPUT_MOUSE;
    in.mi.dx = dx;
    in.mi.dy = dy;
    in.mi.mouseData = static_cast<std::uint32_t>(data);
    in.mi.dwFlags = flags;
    in.mi.dwExtraInfo = tag;
    return in;
}

platform::INPUT key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags, std::uintptr_t tag) {
    platform::INPUT in;
    in.type = platform::INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = flags;
    in.ki.dwExtraInfo = tag;
    return in;
}

// Sends records in one call; the count Windows accepted.
std::uint32_t send_records(const std::vector<platform::INPUT>& records) {
    return platform::desktop().send_input(static_cast<std::uint32_t>(records.size()), records.data(),
                                          static_cast<int>(sizeof(platform::INPUT)));
}

// One event in its own call; raises `reason` when Windows does not take it.
void send_one(const platform::INPUT& record, const char* reason) {
    if (send_records({record}) != 1) raise_reason(reason);
}

std::string read_desktop_name(platform::HDESK desk, bool close) {
    auto& d = platform::desktop();
    if (desk == 0) return {};
    const auto name = d.get_user_object_name(desk);
    if (close) d.close_desktop(desk);
    return name.value_or("");
}

std::optional<std::uint32_t> integrity_of(platform::HANDLE process) {
    auto& d = platform::desktop();
    platform::HANDLE token = 0;
    if (!d.open_process_token(process, platform::TOKEN_QUERY, &token)) return std::nullopt;
    const auto level = d.get_token_integrity_level(token);
    d.close_handle(token);
    return level;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string failure_text(const std::exception& error) {
    const char* kind = dynamic_cast<const std::invalid_argument*>(&error) ? "value_error"
                       : dynamic_cast<const std::runtime_error*>(&error) ? "runtime_error"
                                                                         : "error";
    return std::string(kind) + ":" + error.what();
}

std::int64_t round_half_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// ---- the hook monitor ----

namespace detail {

InputMonitor::InputMonitor(std::uintptr_t tag, StopCallback stop, bool f8_only)
    : tag_(tag), stop_(std::move(stop)), f8_only_(f8_only) {
    alive_ = true;
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, MONITOR_READY_WAIT, [&] { return ready_; });
}

InputMonitor::~InputMonitor() {
    close();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool InputMonitor::available() const { return available_ && alive_; }

void InputMonitor::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, MONITOR_READY_WAIT, [&] { return !alive_; });
    }
}

void InputMonitor::observe(bool keyboard, std::uint32_t vk, std::uint32_t flags, std::uintptr_t extra) {
    // Only tag, flags and the F8 code are compared; no key code is kept.
    const std::uint32_t injected = keyboard ? platform::LLKHF_INJECTED : platform::LLMHF_INJECTED;
    if (extra == tag_ && (flags & injected) != 0) return;
    if (keyboard && vk == VK_F8) {
        stop_("F8");
    } else if (!f8_only_) {
        stop_("external_input");
    }
}

void InputMonitor::run() {
    base::set_current_thread_name(f8_only_ ? "quest-stop-key" : "quest-input-monitor");
    current_monitor = this;
    auto& d = platform::desktop();
    std::vector<platform::HHOOK> hooks;
    const platform::HMODULE module = d.get_module_handle();
    std::optional<std::string> failure;
    for (const auto& [type, proc] : {std::pair{platform::WH_KEYBOARD_LL, &keyboard_hook},
                                     std::pair{platform::WH_MOUSE_LL, &mouse_hook}}) {
        if (f8_only_ && type == platform::WH_MOUSE_LL) continue;
        const platform::HHOOK hook = d.set_windows_hook_ex(type, proc, module, 0);
        if (hook == 0) {
            failure = "input_monitor_install_failed:" + std::to_string(d.get_last_error());
            break;
        }
        hooks.push_back(hook);
    }
    if (failure) {
        for (const platform::HHOOK hook : hooks) d.unhook_windows_hook_ex(hook);
        stop_(*failure);
    } else {
        available_ = true;
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        while (true) {
            d.peek_message(0, 0, 0, platform::PM_REMOVE);
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, MONITOR_PUMP_INTERVAL, [&] { return closed_; })) break;
        }
        for (const platform::HHOOK hook : hooks) d.unhook_windows_hook_ex(hook);
    }
    available_ = false;
    current_monitor = nullptr;
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
        alive_ = false;
    }
    changed_.notify_all();
}

}  // namespace detail

// ---- the transport ----

NativeWindowsTransport::NativeWindowsTransport(base::Clock& clock, base::RandomSource* random)
    : clock_(clock), random_(base::random_or_system(random)) {
    if (random == nullptr) {
        const auto bytes = base::random_bytes(4);
        std::uint32_t v = 0;
        for (const auto b : bytes) v = (v << 8) | b;
        tag_ = 1 + (v % 2147483647u);
    } else {
        tag_ = 1 + (random_.next_bits() % 2147483647u);
    }
}

NativeWindowsTransport::~NativeWindowsTransport() { close_monitor(); }

std::pair<std::string, std::string> NativeWindowsTransport::process_identity(std::uint32_t pid) {
    auto& d = platform::desktop();
    const platform::HANDLE process = d.open_process(platform::PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (process == 0) {
        const std::uint32_t code = d.get_last_error();
        raise_reason((code == platform::ERROR_ACCESS_DENIED ? "process_identity_query_denied:" : "process_identity_query_failed:") +
             std::to_string(code));
    }
    std::optional<std::string> image;
    platform::FILETIME creation = 0;
    bool times = false;
    std::uint32_t image_error = 0;
    std::uint32_t times_error = 0;
    image = d.query_full_process_image_name(process);
    if (!image) image_error = d.get_last_error();
    if (image) {
        times = d.get_process_times(process, &creation);
        if (!times) times_error = d.get_last_error();
    }
    d.close_handle(process);
    if (!image) raise_reason("process_identity_query_failed:" + std::to_string(image_error));
    if (!times) raise_reason("process_creation_query_failed:" + std::to_string(times_error));
    if (creation == 0) raise_reason("process_creation_identity_unknown");
    return {*image, process_started_text(creation)};
}

WindowSnapshot NativeWindowsTransport::inspect(std::uintptr_t hwnd) {
    auto& d = platform::desktop();
    platform::RECT client;
    if (!d.is_window(hwnd) || !d.is_window_visible(hwnd) || d.is_iconic(hwnd) || !d.get_client_rect(hwnd, &client) ||
        client.right - client.left <= 0 || client.bottom - client.top <= 0) {
        raise_reason(std::string(REASON_WINDOW_MISSING));
    }
    platform::POINT origin{0, 0};
    if (!d.client_to_screen(hwnd, &origin)) raise_reason("client_origin_unavailable");
    std::uint32_t pid = 0;
    if (d.get_window_thread_process_id(hwnd, &pid) == 0) raise_reason(std::string(REASON_WINDOW_MISSING));
    WindowSnapshot w;
    w.hwnd = hwnd;
    w.pid = pid;
    std::tie(w.exe_path, w.process_started_at) = process_identity(pid);
    w.title = d.get_window_text(hwnd);
    w.client_rect = {origin.x, origin.y, origin.x + (client.right - client.left), origin.y + (client.bottom - client.top)};
    w.foreground = d.get_foreground_window() == hwnd;
    w.access_blocker = access_blocker(pid);
    w.observed_at = utc_now(clock_);
    return w;
}

std::vector<WindowSnapshot> NativeWindowsTransport::enumerate_windows(std::string_view expected_exe) {
    const std::string expected = normalise_windows_path(expected_exe);
    std::vector<WindowSnapshot> out;
    for (const platform::HWND hwnd : platform::desktop().enum_windows()) {
        try {
            WindowSnapshot w = inspect(hwnd);
            if (normalise_windows_path(w.exe_path) == expected) out.push_back(std::move(w));
        } catch (const std::runtime_error&) {
            // A window that cannot be inspected is not a candidate.
        }
    }
    return out;
}

std::optional<std::string> NativeWindowsTransport::access_blocker(std::uint32_t pid) {
    auto& d = platform::desktop();
    const std::string thread_desk = read_desktop_name(d.get_thread_desktop(d.get_current_thread_id()), false);
    const std::string input_desk =
        read_desktop_name(d.open_input_desktop(0, false, platform::DESKTOP_READOBJECTS), true);
    if (thread_desk.empty() || input_desk.empty()) return "desktop_unknown";
    if (lower_ascii(input_desk) != "default") return "protected_desktop";
    if (thread_desk != input_desk) return "isolated_desktop";
    const auto own = integrity_of(d.get_current_process());
    std::optional<std::uint32_t> target;
    const platform::HANDLE process = d.open_process(platform::PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (process != 0) {
        target = integrity_of(process);
        d.close_handle(process);
    }
    if (!own || !target) return "integrity_unknown";
    if (*own < *target) return "lower_integrity";
    return std::nullopt;
}

bool NativeWindowsTransport::point_owned_by(const DesktopPoint& point, std::uintptr_t hwnd) {
    auto& d = platform::desktop();
    const platform::HWND under =
        d.window_from_point(platform::POINT{static_cast<std::int32_t>(point[0]), static_cast<std::int32_t>(point[1])});
    return under != 0 && d.get_ancestor(under, platform::GA_ROOT) == hwnd;
}

DesktopPoint NativeWindowsTransport::cursor_position() {
    platform::POINT p;
    if (!platform::desktop().get_cursor_pos(&p)) raise_reason("current_pointer_position_unavailable");
    return {p.x, p.y};
}

bool NativeWindowsTransport::focus_window(std::uintptr_t hwnd) { return platform::desktop().set_foreground_window(hwnd); }

bool NativeWindowsTransport::focus_bound_window(const WindowSnapshot& bound, const std::function<bool()>& ready) {
    auto& d = platform::desktop();
    const auto condition = [&]() -> bool {
        if (ready && !ready()) return false;
        if (!d.is_window(bound.hwnd)) raise_reason("window_identity_changed");
        if (!d.is_window_visible(bound.hwnd)) return false;
        std::uint32_t pid = 0;
        if (d.get_window_thread_process_id(bound.hwnd, &pid) == 0 || pid != bound.pid) raise_reason("window_identity_changed");
        std::pair<std::string, std::string> identity;
        try {
            identity = process_identity(pid);
        } catch (const std::runtime_error&) {
            raise_reason("foreground_owner_query_failed");
        }
        if (identity.second != bound.process_started_at ||
            normalise_windows_path(identity.first) != normalise_windows_path(bound.exe_path) ||
            d.get_window_text(bound.hwnd) != bound.title) {
            raise_reason("window_identity_changed");
        }
        if (const auto blocker = access_blocker(pid)) raise_reason(*blocker);
        return !ready || ready();
    };
    return mini_torvek::request_game_foreground(bound.hwnd, bound.pid, condition);
}

bool NativeWindowsTransport::f8_pressed() {
    return (static_cast<std::uint16_t>(platform::desktop().get_async_key_state(VK_F8)) & 0x8000u) != 0;
}

bool NativeWindowsTransport::monitor_available() {
    std::lock_guard lock(monitor_mutex_);
    return monitor_ && monitor_->available();
}

void NativeWindowsTransport::start_monitor(StopCallback stop) {
    close_monitor();
    auto monitor = std::make_shared<detail::InputMonitor>(tag_, std::move(stop), false);
    std::lock_guard lock(monitor_mutex_);
    monitor_ = std::move(monitor);
}

void NativeWindowsTransport::close_monitor() {
    std::shared_ptr<detail::InputMonitor> monitor;
    {
        std::lock_guard lock(monitor_mutex_);
        monitor = std::move(monitor_);
    }
    if (monitor) monitor->close();
}

std::array<std::int32_t, 2> NativeWindowsTransport::normalised(const DesktopPoint& point) {
    auto& d = platform::desktop();
    const std::int64_t left = d.get_system_metrics(platform::SM_XVIRTUALSCREEN);
    const std::int64_t top = d.get_system_metrics(platform::SM_YVIRTUALSCREEN);
    const std::int64_t width = d.get_system_metrics(platform::SM_CXVIRTUALSCREEN);
    const std::int64_t height = d.get_system_metrics(platform::SM_CYVIRTUALSCREEN);
    if (width <= 1 || width > 32768 || height <= 1 || height > 32768 || point[0] < left || point[0] >= left + width ||
        point[1] < top || point[1] >= top + height) {
        raise_reason("virtual_screen_geometry_invalid");
    }
    const auto scale = [](std::int64_t v, std::int64_t origin, std::int64_t size) {
        const std::int64_t n = round_half_even((static_cast<double>(v - origin) + 0.5) * 65536.0 / static_cast<double>(size));
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 65535));
    };
    return {scale(point[0], left, width), scale(point[1], top, height)};
}

json NativeWindowsTransport::send(const InputCommand& command, const std::optional<DesktopPoint>& point,
                                  const DispatchCheck& check, const DispatchWait& wait) {
    const std::string kind = command.kind();
    json summary = {{"expected", 0}, {"sent", 0}, {"complete", false}};
    std::int64_t sent = 0;
    check(point);

    const auto move_to = [&](const DesktopPoint& p) {
        const auto n = normalised(p);
        return mouse_record(ABSOLUTE_MOVE, tag_, n[0], n[1]);
    };
    // A grouped call; when fewer than planned are accepted, the release is
    // sent again by itself.
    const auto grouped = [&](std::vector<platform::INPUT> records, const platform::INPUT& release) {
        summary["expected"] = records.size();
        std::uint32_t accepted = 0;
        try {
            accepted = send_records(records);
        } catch (const std::exception& e) {
            summary["interrupted"] = failure_text(e);
        }
        sent = accepted;
        if (accepted < records.size()) {
            sent += send_records({release});
            summary["sent"] = sent;
            return;
        }
        summary["sent"] = sent;
        summary["complete"] = true;
    };

    if (kind == "pointer_probe") {
        const auto move = move_to(*point);
        summary["expected"] = 1;
        summary["sent"] = send_records({move});
        summary["complete"] = summary["sent"] == 1;
        return summary;
    }
    if (kind == "pointer_scroll") {
        const int delta = static_cast<int>(command.number_of("delta").value_or(0));
        summary["expected"] = 1;
        summary["sent"] = send_records({mouse_record(platform::MOUSEEVENTF_WHEEL, tag_, 0, 0, delta)});
        summary["complete"] = summary["sent"] == 1;
        return summary;
    }
    if (kind == "pointer_click" || kind == "click") {
        std::vector<platform::INPUT> records;
        if (kind == "click") records.push_back(move_to(*point));
        records.push_back(mouse_record(platform::MOUSEEVENTF_LEFTDOWN, tag_));
        records.push_back(mouse_record(platform::MOUSEEVENTF_LEFTUP, tag_));
        grouped(std::move(records), mouse_record(platform::MOUSEEVENTF_LEFTUP, tag_));
        return summary;
    }
    if (kind == "key" || kind == "owned_escape") {
        const auto& keys = input_keys();
        const auto it = keys.find(command.text_of("key"));
        if (it == keys.end()) raise_reason("unsupported_interface_key");
        const auto vk = static_cast<std::uint16_t>(it->second);
        grouped({key_record(vk, 0, 0, tag_), key_record(vk, 0, platform::KEYEVENTF_KEYUP, tag_)},
                key_record(vk, 0, platform::KEYEVENTF_KEYUP, tag_));
        return summary;
    }
    if (kind == "scroll") {
        const int delta = static_cast<int>(command.number_of("delta").value_or(0));
        const int notches = std::abs(delta) / WHEEL_NOTCH;
        summary["expected"] = 1 + notches;
        if (send_records({move_to(*point)}) != 1) {
            summary["sent"] = 0;
            return summary;
        }
        sent = 1;
        for (int i = 0; i < notches; ++i) {
            if (i > 0) wait(SCROLL_NOTCH_GAP);
            check(point);
            if (send_records({mouse_record(platform::MOUSEEVENTF_WHEEL, tag_, 0, 0, delta > 0 ? WHEEL_NOTCH : -WHEEL_NOTCH)}) != 1) {
                summary["sent"] = sent;
                return summary;
            }
            ++sent;
        }
        summary["sent"] = sent;
        summary["complete"] = true;
        return summary;
    }
    if (kind == "map_long_press" || kind == "map_drag") return send_map_gesture(command, *point, check, wait);
    if (kind == "bag_text" || kind == "craft_text") return send_text(command, check, wait);
    raise_reason("unsupported_input_kind");
}

json NativeWindowsTransport::send_map_gesture(const InputCommand& command, const DesktopPoint& start, const DispatchCheck& check,
                                              const DispatchWait& wait) {
    const std::string kind = command.kind();
    json summary = {{"expected", 0}, {"sent", 0}, {"complete", false}};
    std::int64_t sent = 0;
    const auto move_to = [&](const DesktopPoint& p) {
        const auto n = normalised(p);
        return mouse_record(ABSOLUTE_MOVE, tag_, n[0], n[1]);
    };
    std::vector<DesktopPoint> path;
    double step_wait = 0;
    if (kind == "map_drag") {
        const double duration = command.number_of("duration").value_or(0.25);
        const int steps = std::max(4, static_cast<int>(std::ceil(duration / INPUT_STEP_SECONDS - 1e-9)));
        const std::int64_t dx = round_half_even(command.number_of("end_x").value_or(0)) -
                                round_half_even(command.number_of("x").value_or(0));
        const std::int64_t dy = round_half_even(command.number_of("end_y").value_or(0)) -
                                round_half_even(command.number_of("y").value_or(0));
        for (int i = 0; i <= steps; ++i) {
            const double f = static_cast<double>(i) / steps;
            path.push_back({start[0] + round_half_even(static_cast<double>(dx) * f),
                            start[1] + round_half_even(static_cast<double>(dy) * f)});
        }
        step_wait = duration / steps;
        summary["expected"] = steps + 3;
    } else {
        path.push_back(start);
        summary["expected"] = 3;
    }
    // Every move is built and every point checked before the first event.
    std::vector<platform::INPUT> moves;
    for (const auto& p : path) {
        check(p);
        moves.push_back(move_to(p));
    }
    bool down_attempted = false;
    bool completed = false;
    try {
        if (send_records({moves[0]}) != 1) raise_reason("partial_map_input");
        sent = 1;
        check(path[0]);
        down_attempted = true;
        if (send_records({mouse_record(platform::MOUSEEVENTF_LEFTDOWN, tag_)}) != 1) raise_reason("partial_map_input");
        ++sent;
        if (kind == "map_long_press") {
            const double hold = command.number_of("hold_seconds").value_or(0);
            const int parts = std::max(1, static_cast<int>(std::ceil(hold / INPUT_STEP_SECONDS - 1e-9)));
            summary["source_hold_seconds"] = hold;
            summary["scheduled_wait_seconds"] = hold / parts;
            for (int i = 0; i < parts; ++i) {
                check(path[0]);
                wait(seconds(hold / parts));
            }
            check(path[0]);
        } else {
            for (std::size_t i = 1; i < path.size(); ++i) {
                check(path[i]);
                if (send_records({moves[i]}) != 1) raise_reason("partial_map_input");
                ++sent;
                wait(seconds(step_wait));
            }
            check(path.back());
        }
        completed = true;
    } catch (const std::exception& e) {
        summary["interrupted"] = failure_text(e);
    }
    bool released = true;
    if (down_attempted) {
        summary["release_attempted"] = true;
        std::uint32_t release_sent = 0;
        try {
            release_sent = send_records({mouse_record(platform::MOUSEEVENTF_LEFTUP, tag_)});
            if (release_sent != 1) summary["release_error"] = "release_not_accepted";
        } catch (const std::exception& e) {
            summary["release_error"] = failure_text(e);
        }
        released = release_sent == 1;
        sent += release_sent;
        summary["release_sent"] = release_sent;
    }
    summary["sent"] = sent;
    summary["complete"] = completed && released;
    return summary;
}

json NativeWindowsTransport::send_text(const InputCommand& command, const DispatchCheck& check, const DispatchWait& wait) {
    json summary = {{"expected", 0}, {"sent", 0}, {"complete", false}};
    std::int64_t sent = 0;
    const std::u16string units = base::utf8_to_utf16(command.text_of("text"));
    summary["expected"] = 4 + 2 * units.size();
    int release_attempts = 0;
    const auto hold = [&] { wait(seconds(random_.triangular(0.055, 0.13, 0.085))); };
    // A release is always attempted; false when it did not go out.
    const auto release = [&](const platform::INPUT& record) {
        ++release_attempts;
        try {
            if (send_records({record}) == 1) {
                ++sent;
                return true;
            }
            summary["release_error"] = "partial_bag_text_input";
        } catch (const std::exception& e) {
            summary["release_error"] = failure_text(e);
        }
        return false;
    };
    bool completed = false;
    try {
        check(std::nullopt);
        send_one(key_record(VK_CONTROL, 0, 0, tag_), "partial_bag_text_input");
        ++sent;
        bool released = true;
        try {
            check(std::nullopt);
            send_one(key_record(VK_A, 0, 0, tag_), "partial_bag_text_input");
            ++sent;
            try {
                hold();
            } catch (...) {
                released = release(key_record(VK_A, 0, platform::KEYEVENTF_KEYUP, tag_));
                throw;
            }
            released = release(key_record(VK_A, 0, platform::KEYEVENTF_KEYUP, tag_));
        } catch (...) {
            release(key_record(VK_CONTROL, 0, platform::KEYEVENTF_KEYUP, tag_));
            throw;
        }
        released = release(key_record(VK_CONTROL, 0, platform::KEYEVENTF_KEYUP, tag_)) && released;
        if (!released) raise_reason("partial_bag_text_input");
        for (const char16_t unit : units) {
            check(std::nullopt);
            send_one(key_record(0, unit, platform::KEYEVENTF_UNICODE, tag_), "partial_bag_text_input");
            ++sent;
            const platform::INPUT up = key_record(0, unit, platform::KEYEVENTF_UNICODE | platform::KEYEVENTF_KEYUP, tag_);
            try {
                hold();
            } catch (...) {
                release(up);
                throw;
            }
            if (!release(up)) raise_reason("partial_bag_text_input");
        }
        check(std::nullopt);
        completed = true;
    } catch (const std::exception& e) {
        summary["interrupted"] = failure_text(e);
    }
    summary["sent"] = sent;
    summary["release_attempts"] = release_attempts;
    if (!summary.contains("release_error")) summary["release_error"] = nullptr;
    summary["complete"] = completed;
    return summary;
}

// ---- the session's F8 monitor ----

NativeF8StopMonitor::NativeF8StopMonitor(StopCallback callback)
    : monitor_(std::make_unique<detail::InputMonitor>(transport_.tag(), std::move(callback), true)) {}

NativeF8StopMonitor::~NativeF8StopMonitor() { close(); }

bool NativeF8StopMonitor::available() const { return monitor_ && monitor_->available(); }

bool NativeF8StopMonitor::f8_pressed() { return transport_.f8_pressed(); }

void NativeF8StopMonitor::close() {
    if (monitor_) monitor_->close();
}

}  // namespace torvek2
