#pragma once
// The quest engine's thin layer over ordinary user-level desktop calls: it
// identifies and inspects the game window, tells whether input could reach it
// at all (desktop and integrity checks), tests which window owns a desktop
// point, reads the cursor, asks for the foreground, and turns one checked
// `InputCommand` into SendInput events, segment by segment, with the
// adapter's dispatch check between segments. It never raises privileges and
// never suppresses or alters anybody's input.
//
// Every event it sends carries its private tag in dwExtraInfo, so that its
// hook monitor tells the engine's own events from anybody else's and stops
// the input lease on the first foreign event or on F8. `NativeF8StopMonitor`
// is the F8-only monitor a quest session keeps for its whole life.
//
// Threads: `send` and the queries run on the calling thread (the adapter's,
// inside its locks). Each monitor has its own thread (`quest-input-monitor`,
// `quest-stop-key`) that pumps the hook messages and calls the stop callback
// there; `close` never joins that thread from itself.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "torvek2/io/live_io.hpp"

namespace torvek2 {

// A desktop pixel (x, y).
using DesktopPoint = std::array<std::int64_t, 2>;
// Runs before the first event and before every further segment; raises the
// reason that ends the dispatch.
using DispatchCheck = std::function<void(const std::optional<DesktopPoint>& point)>;
// The adapter's wait: returns early when the lease is stopped.
using DispatchWait = std::function<void(base::Duration)>;
// Called with "F8", "external_input" or "input_monitor_install_failed:<code>".
using StopCallback = std::function<void(const std::string& reason)>;

inline constexpr int VK_F8 = 119;
// Drags and long presses are stepped at this interval.
inline constexpr double INPUT_STEP_SECONDS = 0.025;

// "<kind>:<message>" of a failure, as summaries and receipts write it.
std::string failure_text(const std::exception& error);

// Nearest whole number, halves to even.
std::int64_t round_half_even(double value);

namespace detail {

// The low-level hook monitor. Construction starts its thread and waits up to
// 2 s for it to report ready; a hook that cannot be installed calls the stop
// callback with "input_monitor_install_failed:" and the system error code.
class InputMonitor {
public:
    InputMonitor(std::uintptr_t tag, StopCallback stop, bool f8_only);
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // Installed and its thread still running.
    bool available() const;
    void close();

    // The hook procedures' view of one event (for the procedures only).
    void observe(bool keyboard, std::uint32_t vk, std::uint32_t flags, std::uintptr_t extra);

private:
    void run();

    const std::uintptr_t tag_;
    const StopCallback stop_;
    const bool f8_only_;
    std::atomic<bool> available_{false};
    std::atomic<bool> alive_{false};
    std::mutex mutex_;  // guards ready_ and closed_
    std::condition_variable changed_;
    bool ready_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace detail

// What the adapter needs of a transport; `NativeWindowsTransport` is the real
// one, a wrapper or a replacement serves tests and offline runs.
class Transport {
public:
    virtual ~Transport() = default;
    // (full image path, process start text) of a process, opened with
    // limited query access only.
    virtual std::pair<std::string, std::string> process_identity(std::uint32_t pid) = 0;
    virtual WindowSnapshot inspect(std::uintptr_t hwnd) = 0;
    virtual std::vector<WindowSnapshot> enumerate_windows(std::string_view expected_exe) = 0;
    virtual std::optional<std::string> access_blocker(std::uint32_t pid) = 0;
    virtual bool point_owned_by(const DesktopPoint& point, std::uintptr_t hwnd) = 0;
    virtual DesktopPoint cursor_position() = 0;
    virtual bool focus_window(std::uintptr_t hwnd) = 0;
    virtual bool focus_bound_window(const WindowSnapshot& bound, const std::function<bool()>& ready) = 0;
    virtual bool f8_pressed() = 0;
    virtual bool monitor_available() = 0;
    virtual void start_monitor(StopCallback stop) = 0;
    virtual void close_monitor() = 0;
    // The transport summary of one dispatch.
    virtual nlohmann::json send(const InputCommand& command, const std::optional<DesktopPoint>& point,
                                const DispatchCheck& check, const DispatchWait& wait) = 0;
};

class NativeWindowsTransport : public Transport {
public:
    // `random` draws the tag and the text holds (the system's cryptographic
    // source when none is given).
    explicit NativeWindowsTransport(base::Clock& clock = base::system_clock(), base::RandomSource* random = nullptr);
    ~NativeWindowsTransport() override;

    std::uintptr_t tag() const { return tag_; }

    std::pair<std::string, std::string> process_identity(std::uint32_t pid) override;
    WindowSnapshot inspect(std::uintptr_t hwnd) override;
    std::vector<WindowSnapshot> enumerate_windows(std::string_view expected_exe) override;
    std::optional<std::string> access_blocker(std::uint32_t pid) override;
    bool point_owned_by(const DesktopPoint& point, std::uintptr_t hwnd) override;
    DesktopPoint cursor_position() override;
    bool focus_window(std::uintptr_t hwnd) override;
    bool focus_bound_window(const WindowSnapshot& bound, const std::function<bool()>& ready) override;
    bool f8_pressed() override;
    bool monitor_available() override;
    void start_monitor(StopCallback stop) override;
    void close_monitor() override;
    nlohmann::json send(const InputCommand& command, const std::optional<DesktopPoint>& point,
                        const DispatchCheck& check, const DispatchWait& wait) override;

    // The normalised 0..65535 coordinates of an absolute move to `point`.
    std::array<std::int32_t, 2> normalised(const DesktopPoint& point);

private:
    // A map long press or drag from `start`: every point checked before the
    // first event, the button released whenever it went down.
    nlohmann::json send_map_gesture(const InputCommand& command, const DesktopPoint& start, const DispatchCheck& check,
                                    const DispatchWait& wait);
    // The bag's or the crafting search's text: select all, then each UTF-16
    // unit pressed and released with a hold, every release attempted.
    nlohmann::json send_text(const InputCommand& command, const DispatchCheck& check, const DispatchWait& wait);

    base::Clock& clock_;
    base::RandomSource& random_;
    std::uintptr_t tag_ = 0;
    std::mutex monitor_mutex_;  // guards monitor_
    std::shared_ptr<detail::InputMonitor> monitor_;
};

// The F8-only monitor of a quest session: its own tag and hook thread.
class NativeF8StopMonitor {
public:
    explicit NativeF8StopMonitor(StopCallback callback);
    ~NativeF8StopMonitor();
    bool available() const;
    bool f8_pressed();
    void close();

private:
    NativeWindowsTransport transport_;
    std::unique_ptr<detail::InputMonitor> monitor_;
};

}  // namespace torvek2
