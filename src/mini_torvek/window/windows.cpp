#include "mini_torvek/window/windows.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/coords/interaction_regions.hpp"
#include "mini_torvek/window/timing.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/store/store.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/window/screen_capture.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
using platform::desktop;

constexpr const char* GAME_IMAGE_NAME = "mabinogimobile.exe";
constexpr std::int64_t ALL_PROCESSES = 4'294'967'295;
constexpr double DEFAULT_IDLE_SECONDS = 5.0;
constexpr double MAX_IDLE_SECONDS = 3600.0;
constexpr double DEFAULT_FOCUS_RETRY_SECONDS = 0.25;
constexpr auto POLL = std::chrono::milliseconds(100);
constexpr double TRACE_REPORT_SECONDS = 5.0;

constexpr const char* MSG_MINIMISED = "게임 창 최소화 · 입력 안정 후 창 복원 대기";
constexpr const char* MSG_CLIENT_MIN = "게임 콘텐츠 영역은 최소 720×480이어야 합니다.";
constexpr const char* MSG_SETTINGS_UNREADABLE = "게임 UI 설정을 확인할 수 없습니다. 화면비 확인을 다시 눌러 주세요.";
constexpr const char* MSG_SETTINGS_WAIT = "게임 UI 스타일·배율을 읽지 못해 좌표 갱신을 기다립니다.";
constexpr const char* MSG_SETTINGS_VALUES = "게임 UI 설정값을 확인해 주세요.";
constexpr const char* MSG_REGION_OUTSIDE = "판독 영역이 게임 콘텐츠 밖입니다.";
constexpr const char* MSG_FOREGROUND_STAMP_CHANGED = "전경 권한 확인 중 사용자 입력 변경 · 현재 입력 문맥 재확인";
constexpr const char* MSG_FOREGROUND_FAILED = "게임 창을 앞으로 가져오지 못했습니다. 같은 입력에서 전경을 다시 확인합니다.";
constexpr const char* MSG_RETRY_SUFFIX = " · 입력 없이 재확인";
constexpr const char* MSG_IDLE_DONE = "입력 안정 확인 · 기존 단계에서 계속 진행";
constexpr const char* MSG_WAIT_RELEASE = "자동 입력 해제 대기 · 눌림 해제 전에 새 입력을 보내지 않습니다.";
constexpr const char* MSG_WAIT_FOREGROUND = "게임 전경 전환 대기 · Windows 전경 전환 응답을 기다리며 같은 단계 유지";
constexpr const char* MSG_DIAGNOSTIC = "입력 대기 진단";

double seconds_of(base::MonoTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::chrono::nanoseconds duration_of(double seconds) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
}

// The name of an error's kind, as the wait traces record it.
std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const Cancelled*>(&e)) return "Cancelled";
    if (dynamic_cast<const GameClientClosed*>(&e)) return "GameClientClosed";
    if (dynamic_cast<const UnsentInputInterrupted*>(&e)) return "UnsentInputInterrupted";
    if (dynamic_cast<const InputInterrupted*>(&e)) return "InputInterrupted";
    if (dynamic_cast<const ObservationUnavailable*>(&e)) return "ObservationUnavailable";
    if (dynamic_cast<const CoordinatePreparationRequired*>(&e)) return "CoordinatePreparationRequired";
    if (dynamic_cast<const MiniError*>(&e)) return "MiniError";
    return "Exception";
}

bool desktop_has(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!desktop().has_function(name)) return false;
    }
    return true;
}

// One wait's diagnostics: counts of what the samples saw, reported when the
// wait starts, at most every 5 s while it lasts, and when it ends.
class WaitTrace {
public:
    WaitTrace(std::string gate, const StatusSink& sink, base::Clock& clock)
        : gate_(std::move(gate)), sink_(sink), clock_(clock), started_(clock.monotonic_now()) {}

    void record(const IdleObservation& observation, const json& context) {
        ++samples_;
        const auto stamp = observation.stamp_after ? observation.stamp_after : observation.stamp;
        if (stamp && stamp != last_stamp_) {
            ++timestamp_changes_;
            last_stamp_ = stamp;
        }
        ++reasons_[observation.reason.empty() ? "unknown" : observation.reason];
        if (observation.reason == "observation_unavailable") ++unavailable_;
        if (observation.held.value_or(false)) ++held_;
        summarise(&observation, context);
        const auto now = clock_.monotonic_now();
        if (!last_report_ || now - *last_report_ >= duration_of(TRACE_REPORT_SECONDS)) {
            last_report_ = now;
            emit("waiting");
        }
    }

    void finish(const std::string& phase, const IdleObservation* observation, const json& context = json::object()) {
        if (samples_ == 0) return;  // ready at once: nothing to tell
        summarise(observation, context);
        emit(phase);
    }

private:
    void summarise(const IdleObservation* o, const json& context) {
        latest_ = json::object();
        if (o) {
            latest_["reason"] = o->reason;
            latest_["required_seconds"] = o->required_seconds;
            latest_["input_age_seconds"] = o->elapsed_seconds ? json(*o->elapsed_seconds) : json(nullptr);
            latest_["held"] = o->held ? json(*o->held) : json(nullptr);
            latest_["owned_stamp_matches"] = o->owned_stamp_matches;
        }
        if (context.is_object()) latest_.update(context);
    }

    void emit(const std::string& phase) {
        if (!sink_) return;
        try {
            json report = latest_;
            report["gate"] = gate_;
            report["phase"] = phase;
            report["wait_seconds"] =
                round3(std::max(0.0, std::chrono::duration<double>(clock_.monotonic_now() - started_).count()));
            report["samples"] = samples_;
            report["timestamp_changes"] = timestamp_changes_;
            report["unavailable_samples"] = unavailable_;
            report["held_samples"] = held_;
            report["reasons"] = reasons_;
            if (sink_.store) {
                nlohmann::ordered_json fields;
                fields["event"] = "input_wait_diagnostic";
                fields["input_wait"] = nlohmann::ordered_json::parse(report.dump());
                sink_.store->log(MSG_DIAGNOSTIC, fields);
            } else {
                sink_.line(std::string(MSG_DIAGNOSTIC) + " · " + report.dump());
            }
        } catch (const std::exception&) {
            // A diagnostic never stops the wait it describes.
        }
    }

    std::string gate_;
    StatusSink sink_;
    base::Clock& clock_;
    base::MonoTime started_;
    std::optional<base::MonoTime> last_report_;
    std::optional<std::uint32_t> last_stamp_;
    int samples_ = 0, timestamp_changes_ = 0, unavailable_ = 0, held_ = 0;
    std::map<std::string, int> reasons_;
    json latest_ = json::object();
};

}  // namespace

void throw_interrupted_input(const GameWindow& window, const std::string& message) {
    if (window.dispatch_started) throw InputInterrupted(message);
    throw UnsentInputInterrupted(message);
}

// ---- identity ----

std::string process_image_path(std::uint32_t pid) {
    auto& d = desktop();
    const platform::HANDLE h = d.open_process(platform::PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!h) return {};
    const auto path = d.query_full_process_image_name(h);
    d.close_handle(h);
    return path.value_or(std::string());
}

std::string process_image_name(std::uint32_t pid) {
    const std::string path = process_image_path(pid);
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

GameWindowIdentity find_game() {
    auto& d = desktop();
    std::vector<GameWindowIdentity> found;
    for (const platform::HWND h : d.enum_windows()) {
        if (!d.is_window_visible(h)) continue;
        std::uint32_t pid = 0;
        if (d.get_window_thread_process_id(h, &pid) == 0) continue;
        if (base::casefold(process_image_name(pid)) == GAME_IMAGE_NAME) found.push_back({h, pid});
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
    if (!desktop_has({"AllowSetForegroundWindow"})) return false;
    return desktop().allow_set_foreground_window(static_cast<std::uint32_t>(pid));
}

bool request_game_foreground(std::uintptr_t hwnd, std::optional<std::uint32_t> expected_pid,
                             const std::function<bool()>& ready) {
    if (!desktop_has({"IsWindow", "GetWindowThreadProcessId", "IsIconic", "ShowWindowAsync", "SetForegroundWindow",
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
    if (!desktop_has({"SetProcessDpiAwarenessContext"})) return;
    desktop().set_process_dpi_awareness_context(platform::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

// ---- idleness ----

IdleSecondsSource idle_seconds_value(double seconds) {
    return [seconds] { return json(seconds); };
}

std::optional<std::uint32_t> last_input_stamp() {
    if (!desktop_has({"GetLastInputInfo"})) return std::nullopt;
    platform::LASTINPUTINFO info;
    if (!desktop().get_last_input_info(&info)) return std::nullopt;
    return info.dwTime;
}

double seconds_since_input() {
    const auto stamp = last_input_stamp();
    if (!stamp) return 0.0;
    const std::uint32_t age = desktop().get_tick_count() - *stamp;  // wraps like the tick
    return age / 1000.0;
}

bool input_is_held() {
    if (!desktop_has({"GetAsyncKeyState"})) return false;
    auto& d = desktop();
    for (int vk = 1; vk <= 254; ++vk) {
        if (static_cast<std::uint16_t>(d.get_async_key_state(vk)) & 0x8000) return true;
    }
    return false;
}

double resolve_idle_seconds(const json& value) {
    if (!value.is_number()) return DEFAULT_IDLE_SECONDS;  // booleans are not numbers here
    const double v = value.get<double>();
    return std::isfinite(v) && v >= 0 && v <= MAX_IDLE_SECONDS ? v : DEFAULT_IDLE_SECONDS;
}

double input_resume_delay_seconds(Store* store) {
    if (store) return resolve_idle_seconds(store->preference({"input", "resume_delay_seconds"}, DEFAULT_IDLE_SECONDS));
    return resolve_idle_seconds(execution_rules::value("focus.idle_seconds", DEFAULT_IDLE_SECONDS));
}

IdleObservation observe_input_idle(const IdleSecondsSource& idle_seconds, std::optional<std::uint32_t> own_stamp) {
    IdleObservation o;
    o.required_seconds = resolve_idle_seconds(
        idle_seconds ? idle_seconds() : execution_rules::value("focus.idle_seconds", DEFAULT_IDLE_SECONDS));
    o.stamp = last_input_stamp();
    if (!o.stamp) {
        o.reason = "observation_unavailable";
        return o;
    }
    const std::uint32_t age = desktop().get_tick_count() - *o.stamp;
    o.elapsed_seconds = round3(age / 1000.0);
    o.held = input_is_held();
    o.stamp_after = last_input_stamp();
    o.owned_stamp_matches = own_stamp && *own_stamp == *o.stamp;
    if (!o.stamp_after) {
        o.reason = "observation_unavailable";
    } else if (*o.stamp_after != *o.stamp) {
        o.reason = "input_timestamp_changed";
    } else if (*o.held) {
        o.reason = "input_held";
    } else if (!o.owned_stamp_matches && age / 1000.0 < o.required_seconds) {
        o.reason = "recent_input";
    } else {
        o.ready = true;
        o.reason = "ready";
    }
    return o;
}

std::string input_wait_message(const IdleObservation* o) {
    const std::string reason = o ? o->reason : std::string();
    if (reason == "observation_unavailable") {
        return "Windows 입력 시각 조회 실패 · 입력 전송 보류 · 조회가 복구되면 같은 단계에서 재확인";
    }
    if (reason == "input_held") return "키/마우스 눌림 감지 · 해제 후 같은 단계에서 재확인";
    if (reason == "input_timestamp_changed") return "입력 시각이 조회 중 변경됨 · 안정된 상태에서 같은 단계 재확인";
    if (reason == "recent_input") {
        char number[32];
        std::snprintf(number, sizeof number, "%g", o->required_seconds);
        return std::string("최근 OS 입력 후 안정 대기 · 저장된 대기시간 ") + number + "초 · 입력 주체 미확정";
    }
    return "입력 안정 상태 재확인 · 같은 단계 유지";
}

void wait_input_idle(std::stop_token cancel, const StatusSink& status, const IdleSecondsSource& idle_seconds,
                     const std::function<void()>& check, base::Clock& clock) {
    WaitTrace trace("route_idle", status, clock);
    std::string last_message;
    IdleObservation observation;
    try {
        while (true) {
            if (cancel.stop_requested()) throw Cancelled(MSG_USER_STOPPED);
            if (check) check();
            observation = observe_input_idle(idle_seconds);
            if (observation.ready) break;
            const std::string message = input_wait_message(&observation);
            if (message != last_message) {
                last_message = message;
                if (status.line) status.line(message);
            }
            trace.record(observation, json::object());
            clock.sleep_for(POLL, cancel);
        }
    } catch (const std::exception& e) {
        trace.finish(error_kind(e), nullptr);
        throw;
    }
    trace.finish("ready", &observation);
    if (!last_message.empty() && status.line) status.line(MSG_IDLE_DONE);
}

// ---- ReadOnlyGameWindow ----

ReadOnlyGameWindow::ReadOnlyGameWindow(base::Clock& clock, NoInitialRefresh) : clock_(clock) {
    const GameWindowIdentity game = find_game();
    hwnd_ = game.hwnd;
    pid_ = game.pid;
}

ReadOnlyGameWindow::ReadOnlyGameWindow(base::Clock& clock) : ReadOnlyGameWindow(clock, NoInitialRefresh{}) {
    base_refresh();
}

void ReadOnlyGameWindow::base_refresh() {
    auto& d = desktop();
    if (!d.is_window(hwnd_)) throw GameClientClosed(MSG_GAME_WINDOW_CLOSED);
    platform::RECT client;
    if (!d.get_client_rect(hwnd_, &client)) throw ObservationUnavailable("게임 화면 크기를 읽지 못했습니다.");
    platform::POINT origin;
    if (!d.client_to_screen(hwnd_, &origin)) throw ObservationUnavailable("게임 화면 좌표를 읽지 못했습니다.");
    if (client.right <= 0 || client.bottom <= 0) throw ObservationUnavailable("게임 콘텐츠 영역을 아직 읽을 수 없습니다.");
    left_ = origin.x;
    top_ = origin.y;
    width_ = client.right;
    height_ = client.bottom;
}

ReadOnlyGameWindow& ReadOnlyGameWindow::refresh() {
    base_refresh();
    return *this;
}

GameFrame ReadOnlyGameWindow::base_capture() {
    base_refresh();
    try {
        return GameFrame(capture_region({left_, top_, static_cast<std::int64_t>(left_) + width_,
                                         static_cast<std::int64_t>(top_) + height_}),
                         json::object());
    } catch (const ScreenCaptureError&) {
        throw ObservationUnavailable("게임 화면 캡처를 읽지 못했습니다. 같은 관측을 다시 확인합니다.");
    }
}

GameFrame ReadOnlyGameWindow::capture() { return base_capture(); }

std::optional<GameFrame> ReadOnlyGameWindow::capture_visible_region(const std::array<double, 4>& region,
                                                                    bool anchor_top_left) {
    refresh();
    auto& d = desktop();
    if (d.is_iconic(hwnd_)) return std::nullopt;
    std::int64_t x1, y1, x2, y2;
    if (anchor_top_left) {
        const PixelBounds b = coordinates::top_left_region(region, width_, height_);
        x1 = b.left, y1 = b.top, x2 = b.right, y2 = b.bottom;
    } else {
        x1 = static_cast<std::int64_t>(round_half_even(region[0] * width_));
        y1 = static_cast<std::int64_t>(round_half_even(region[1] * height_));
        x2 = static_cast<std::int64_t>(round_half_even(region[2] * width_));
        y2 = static_cast<std::int64_t>(round_half_even(region[3] * height_));
    }
    if (!(0 <= x1 && x1 < x2 && x2 <= width_ && 0 <= y1 && y1 < y2 && y2 <= height_)) throw MiniError(MSG_REGION_OUTSIDE);
    x1 += left_, x2 += left_, y1 += top_, y2 += top_;
    const auto visible = [&] {
        const std::int64_t sx = std::max<std::int64_t>(1, (x2 - x1) / 12);
        const std::int64_t sy = std::max<std::int64_t>(1, (y2 - y1) / 4);
        for (std::int64_t y = y1 + 1; y < y2; y += sy) {
            for (std::int64_t x = x1 + 1; x < x2; x += sx) {
                const platform::HWND under =
                    d.window_from_point(platform::POINT{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
                if (!under || d.get_ancestor(under, platform::GA_ROOT) != hwnd_) return false;
            }
        }
        return true;
    };
    if (!visible()) return std::nullopt;
    cv::Mat image;
    try {
        image = capture_region({x1, y1, x2, y2});
    } catch (const ScreenCaptureError&) {
        throw ObservationUnavailable("게임 화면 캡처를 읽지 못했습니다. 같은 관측을 다시 확인합니다.");
    }
    if (!visible()) return std::nullopt;
    return GameFrame(image, json::object());
}

// ---- GameWindow ----

GameWindow::GameWindow(std::shared_ptr<RouteRuntimePort> runtime, base::Clock& clock,
                       std::shared_ptr<GameUiSettingsReader> settings_reader)
    : ReadOnlyGameWindow(clock, NoInitialRefresh{}),
      runtime_(runtime ? std::move(runtime) : unprepared_route_runtime()),
      settings_reader_(std::move(settings_reader)) {
    refresh();  // unbound: a minimised or unreadable window fails at once
}

void GameWindow::check_cancel() {
    if (bound_ && cancel_.stop_requested()) throw Cancelled(MSG_USER_STOPPED);
}

void GameWindow::report(const std::string& text) {
    if (status_.line) status_.line(text);
}

void GameWindow::bind_automation(std::stop_token cancel, StatusSink status, IdleSecondsSource idle_seconds) {
    bound_ = true;
    cancel_ = std::move(cancel);
    status_ = std::move(status);
    idle_seconds_ = std::move(idle_seconds);
    focus_retry_at_ = base::MonoTime{};
}

bool GameWindow::is_foreground() { return desktop().get_foreground_window() == hwnd_; }

PreparedWindowIdentity GameWindow::identity() const {
    return PreparedWindowIdentity{hwnd_, pid_, width_, height_, ui_settings_ ? ui_settings_->signature : std::string()};
}

template <typename F>
auto GameWindow::retry_observation(F operation) -> decltype(operation()) {
    bool reported = false;
    while (true) {
        check_cancel();
        try {
            return operation();
        } catch (const ObservationUnavailable& e) {
            if (!bound_) throw;
            auto& d = desktop();
            if (!d.is_window(hwnd_)) throw GameClientClosed(MSG_GAME_WINDOW_CLOSED);
            if (!reported) {
                reported = true;
                report(std::string(e.what()) + MSG_RETRY_SUFFIX);
            }
            check_cancel();
            if (!is_foreground() || d.is_iconic(hwnd_)) recover_foreground_once(false);
            clock_.sleep_for(POLL, cancel_);
        }
    }
}

void GameWindow::refresh_calculated_session() {
    auto& d = desktop();
    if (bound_ && d.is_iconic(hwnd_)) {
        recover_foreground_once(false);
        if (d.is_iconic(hwnd_)) throw ObservationUnavailable(MSG_MINIMISED);
    }
    base_refresh();
    if (width_ < 720 || height_ < 480) throw MiniError(MSG_CLIENT_MIN);
    if (!settings_reader_) settings_reader_ = std::make_shared<GameUiSettingsReader>();
    ui_settings_ = settings_reader_->read();
    if (!ui_settings_->available()) {
        if (runtime_->require_prepared()) {
            runtime_->invalidate_preparation(MSG_SETTINGS_UNREADABLE);
            throw runtime_->preparation_required();
        }
        runtime_->coordinates().invalidate();
        throw InputInterrupted(MSG_SETTINGS_WAIT);
    }
    const std::string& style = ui_settings_->style;
    const int percent = ui_settings_->percent;
    if ((style != "pc" && style != "mobile" && style != "auto") ||
        (percent != 70 && percent != 80 && percent != 90 && percent != 100)) {
        throw MiniError(MSG_SETTINGS_VALUES);
    }
    if (runtime_->require_prepared()) runtime_->validate_prepared_window(identity());
    auto signature = std::make_pair(std::make_pair(width_, height_), ui_settings_->signature);
    if (layout_signature_ != signature) {
        layout_generation_ = layout_generation_.value_or(0) + 1;
        layout_signature_ = std::move(signature);
        if (!runtime_->require_prepared()) runtime_->coordinates().invalidate();
    }
    dynamic_layout_ = true;
    profile_ = "source-calculated";
}

RouteWindowFacts GameWindow::window_facts() const {
    return RouteWindowFacts{static_cast<std::int64_t>(hwnd_), pid_, width_, height_, left_, top_, layout_generation_};
}

UiSettingsSource* GameWindow::window_ui_settings_reader() {
    if (!settings_reader_) settings_reader_ = std::make_shared<GameUiSettingsReader>();
    return settings_reader_.get();
}

GameWindow& GameWindow::refresh() {
    retry_observation([this] { refresh_calculated_session(); });
    return *this;
}

GameFrame GameWindow::capture() {
    return retry_observation([this] {
        check_cancel();
        refresh();
        auto& d = desktop();
        const double captured_at = seconds_of(clock_.monotonic_now());
        const auto stamp = last_input_stamp();
        const auto generation = layout_generation_;
        bool visible = is_foreground() && !d.is_iconic(hwnd_);
        if (bound_ && !visible && input_idle()) visible = ensure_foreground(false);
        std::optional<GameFrame> grabbed;
        if (visible) {
            grabbed = base_capture();
            if (bound_) {
                check_cancel();
                refresh();
            }
            visible = is_foreground() && !d.is_iconic(hwnd_);
        }
        json info = json::object();
        info["game_frame_visible"] = visible;
        info["game_ui_nonlegacy"] = dynamic_layout_;
        info["game_layout_generation"] = generation ? json(*generation) : json(nullptr);
        info["game_frame_captured_at"] = captured_at;
        info["game_frame_input_stamp"] = stamp ? json(*stamp) : json(nullptr);
        if (runtime_->prepared_ready()) {
            info["prepared_geometry"] = runtime_->prepared_geometry_values();
            json hud = runtime_->prepared_hud_regions();
            if (!hud.is_null()) info["prepared_hud_regions"] = std::move(hud);
        }
        // A covered or background game is never read as game content.
        if (!visible || !grabbed) {
            const int w = grabbed ? grabbed->width() : width_;
            const int h = grabbed ? grabbed->height() : height_;
            return GameFrame(cv::Mat::zeros(h, w, CV_8UC3), info);
        }
        return GameFrame(grabbed->image(), info);
    });
}

std::optional<std::pair<double, double>> GameWindow::pointer_position() {
    refresh();
    if (!desktop_has({"GetCursorPos"})) return std::nullopt;
    platform::POINT p;
    if (!desktop().get_cursor_pos(&p)) return std::nullopt;
    return std::make_pair(static_cast<double>(p.x - left_) / width_, static_cast<double>(p.y - top_) / height_);
}

bool GameWindow::input_idle() {
    const auto own = last_sent_input_stamp ? last_sent_input_stamp : automation_own_stamp;
    // In the background no input counts as the program's own.
    input_wait_observation_ = observe_input_idle(idle_seconds_, is_foreground() ? own : std::nullopt);
    return input_wait_observation_->ready;
}

bool GameWindow::recover_foreground_once(bool for_input) {
    if (!bound_ || focus_recovery_active_ || input_pressed) return false;
    check_cancel();
    if (clock_.monotonic_now() < focus_retry_at_ || !input_idle()) return false;
    focus_recovery_active_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{focus_recovery_active_};

    auto stamp = last_input_stamp();
    if (automation_input_guard) automation_input_guard();
    const auto after = last_input_stamp();
    if (!stamp || after != stamp) {
        if (for_input) throw_interrupted_input(*this, MSG_FOREGROUND_STAMP_CHANGED);
        stamp = after;
    }
    const auto ready = [&] {
        if (cancel_.stop_requested()) throw Cancelled(MSG_USER_STOPPED);
        if (input_pressed || last_input_stamp() != stamp) return false;
        if (!input_idle()) return false;
        return last_input_stamp() == stamp;
    };
    if (!ready()) return false;
    focus_retry_at_ = clock_.monotonic_now() +
                      duration_of(execution_rules::number("focus.retry_seconds", DEFAULT_FOCUS_RETRY_SECONDS));
    return request_game_foreground(hwnd_, pid_, ready);
}

void GameWindow::wait_with_checks(double seconds, bool refreshing) {
    const auto end = clock_.monotonic_now() + duration_of(seconds);
    while (true) {
        check_cancel();
        const auto now = clock_.monotonic_now();
        if (now >= end) return;
        clock_.sleep_for(std::min<std::chrono::nanoseconds>(end - now, POLL), cancel_);
        check_cancel();
        if (refreshing) refresh();
    }
}

bool GameWindow::ensure_foreground(bool block, bool for_input) {
    if (!bound_) return is_foreground();
    WaitTrace trace("foreground", block ? status_ : StatusSink{}, clock_);
    std::string last_text;
    json context = json::object();
    try {
        while (true) {
            check_cancel();
            refresh();
            auto& d = desktop();
            const bool iconic = d.is_iconic(hwnd_);
            const bool foreground = is_foreground() && !iconic;
            if (foreground && (!for_input || input_idle())) {
                trace.finish("ready", input_wait_observation_ ? &*input_wait_observation_ : nullptr, context);
                return true;
            }
            const bool pressed = input_pressed;
            const double interval = execution_rules::number("focus.retry_seconds", DEFAULT_FOCUS_RETRY_SECONDS);
            const bool idle = input_idle();
            if (!foreground && !pressed && idle && recover_foreground_once(for_input)) {
                if (block) {
                    wait_with_checks(0.08, true);
                    continue;
                }
                trace.finish("ready", &*input_wait_observation_, context);
                return true;
            }
            if (!block) return false;
            const std::string text = pressed ? MSG_WAIT_RELEASE
                                     : !idle ? input_wait_message(&*input_wait_observation_)
                                             : MSG_WAIT_FOREGROUND;
            if (text != last_text) {
                last_text = text;
                report(text);
            }
            context = json{{"foreground", foreground}, {"iconic", iconic}, {"synthetic_pressed", pressed},
                           {"for_input", for_input}};
            trace.record(*input_wait_observation_, context);
            wait_with_checks(interval, true);
        }
    } catch (const std::exception& e) {
        trace.finish(error_kind(e), input_wait_observation_ ? &*input_wait_observation_ : nullptr, context);
        throw;
    }
}

void GameWindow::focus() {
    if (bound_) {
        ensure_foreground(true, true);
        input_ready_stamp = last_input_stamp();
        return;
    }
    refresh();
    if (!is_foreground()) desktop().set_foreground_window(hwnd_);
    clock_.sleep_for(std::chrono::milliseconds(80));
    refresh();
    if (!is_foreground()) throw_interrupted_input(*this, MSG_FOREGROUND_FAILED);
}


// ---- guarded input ----

namespace {

constexpr const char* MSG_REF_ONLY = "GameWindow 공간 입력은 CoordinateRef만 받습니다. 좌표 생산/준비 연결을 확인하세요.";
constexpr const char* MSG_CALCULATED_ONLY = "준비된 계산 좌표만 입력 대상으로 사용할 수 있습니다.";
constexpr const char* MSG_POINT_FOCUS = "입력 위치 확인 중 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_POINT_COVERED = "입력 위치를 다른 창이 가리고 있습니다. 가림 해제 후 같은 입력을 이어갑니다.";
constexpr const char* MSG_MOVED_BEFORE_POINTER = "포인터 이동 전 게임 창이 이동했습니다. 새 원점에서 다시 투영합니다.";
constexpr const char* MSG_POINTER_UNCONFIRMED = "게임 포인터 이동을 확인하지 못했습니다. 클릭·스크롤을 보내지 않았습니다.";
constexpr const char* MSG_POINTER_FOCUS = "포인터 이동 중 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_USER_ACTIVE = "사용자 입력이 새로 감지되어 전송 전 같은 단계에서 대기합니다.";
constexpr const char* MSG_MOVED_AFTER_PROJECTION = "좌표 계산 후 게임 창이 이동했습니다. 새 원점에서 다시 투영합니다.";
constexpr const char* MSG_STATE_BEFORE_EVENT = "규칙 좌표 입력 직전 게임 창 상태가 변경되었습니다.";
constexpr const char* MSG_HOLD_RANGE = "지도 누름 시간은 0.05~5초여야 합니다.";
constexpr const char* MSG_POINTER_ONLY = "포인터 이동 전용 좌표에는 클릭을 보낼 수 없습니다.";
constexpr const char* MSG_CLICK_FOCUS = "클릭 대기 중 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_CLICK_LAYOUT = "클릭 대기 중 화면 크기/UI 설정이 변경되었습니다. 현재 단계에서 새 좌표를 계산합니다.";
constexpr const char* MSG_CLICK_QUIT = "화면 좌표 변환 후 종료 금지 영역의 클릭을 차단했습니다.";
constexpr const char* MSG_LONG_PRESS_DISTURBED = "지도 길게 누르기 중 사용자 입력/포커스 변경 · 버튼을 해제합니다.";
constexpr const char* MSG_LONG_PRESS_END = "지도 길게 누르기 종료 시 입력 문맥 변경";
constexpr const char* MSG_DRAG_RANGE = "지도 드래그 시간은 0.08~0.4초여야 합니다.";
constexpr const char* MSG_DRAG_LAYOUT = "지도 드래그 준비 중 화면 설정이 변경되었습니다.";
constexpr const char* MSG_DRAG_SHORT = "드래그는 클릭/길게 누르기 임계 거리보다 길어야 합니다.";
constexpr const char* MSG_DRAG_QUIT = "지도 드래그의 종료 금지 영역 통과를 차단했습니다.";
constexpr const char* MSG_DRAG_DISTURBED = "지도 드래그 중 사용자 입력/포커스 변경 · 버튼을 해제합니다.";
constexpr const char* MSG_DRAG_POINTER = "지도 드래그 포인터 이동 실패 · 버튼을 해제합니다.";
constexpr const char* MSG_DRAG_END = "지도 드래그 종료 시 입력 문맥 변경";
constexpr const char* MSG_PARK_FOCUS = "포인터 이동 전 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_WHEEL_RANGE = "실측 창모드의 스크롤 입력 범위가 아닙니다.";
constexpr const char* MSG_SCROLL_FOCUS = "스크롤 중 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_KEY_FOCUS = "키 입력 대기 중 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_FISHING_NAME = "낚시 입력은 S/W/SPACE만 사용할 수 있습니다.";
constexpr const char* MSG_FISHING_SPACE = "SPACE의 낚시 입력 시간은 0.06초 고정입니다.";
constexpr const char* MSG_FISHING_HOLD = "낚시 S/W 입력 시간은 0.131~0.159초의 유한한 숫자여야 합니다.";
constexpr const char* MSG_QUEST_NAME = "등록되지 않은 퀘스트 선택 키입니다.";
constexpr const char* MSG_QUEST_FOCUS = "퀘스트 선택 전 게임 포커스 변경";
constexpr const char* MSG_SNACK_VALUE = "간식 제작 횟수는 양수 정수 숫자만 입력할 수 있습니다.";
constexpr const char* MSG_BAG_VALUE = "가방 검색어/수량 입력 형식이 올바르지 않습니다.";
constexpr const char* MSG_TEXT_FOCUS_BEFORE = "텍스트 입력 전 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_BAG_DISTURBED = "가방 텍스트 입력 중 사용자 조작 · 나머지 문자를 보내지 않습니다.";
constexpr const char* MSG_TEXT_FOCUS = "텍스트 입력 중 게임 포커스가 변경되었습니다.";
constexpr const char* MSG_TEXT_UNCONFIRMED =
    "게임 텍스트 입력 미확인 · 이미 보낸 입력을 반복하지 않고 현재 필드를 다시 확인합니다.";
constexpr const char* MSG_BAG_AFTER = "가방 텍스트 입력 직후 사용자 조작 · 현재 검색 필드를 다시 확인합니다.";

constexpr int VK_CONTROL_KEY = 17;
constexpr int VK_PAGE_UP = 33;
constexpr int VK_PAGE_DOWN = 34;
constexpr int VK_A_KEY = 65;

// The only names `key` accepts.
const std::map<std::string, int, std::less<>>& key_table() {
    static const std::map<std::string, int, std::less<>> table = {
        {"SPACE", 32}, {"ESC", 27}, {"ENTER", 13}, {"B", 66}, {"C", 67}, {"T", 84}, {"K", 75}, {".", 190}};
    return table;
}

double input_phase_delay(timing::InputPhase phase, base::RandomSource* random) {
    return timing::input_delay(phase, random);
}

bool inside_any(const std::vector<NormalizedRegion>& regions, double x, double y) {
    for (const NormalizedRegion& r : regions) {
        if (x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3]) return true;
    }
    return false;
}

// One Unicode key record of SendInput.
platform::INPUT unicode_record(char16_t unit, bool release) {
    platform::INPUT in;
    in.type = platform::INPUT_KEYBOARD;
    in.ki = platform::KEYBDINPUT{};
    in.ki.wVk = 0;
    in.ki.wScan = static_cast<std::uint16_t>(unit);
    in.ki.dwFlags = platform::KEYEVENTF_UNICODE | (release ? platform::KEYEVENTF_KEYUP : 0u);
    return in;
}

}  // namespace

void GameWindow::hook_wait(const PressHooks& hooks, double seconds) {
    if (hooks.wait) {
        hooks.wait(seconds);
    } else if (seconds > 0) {
        clock_.sleep_for(duration_of(seconds));
    }
}

double GameWindow::tape_delay(int phase) {
    const auto p = static_cast<timing::InputPhase>(phase);
    if ((p == timing::InputPhase::before || p == timing::InputPhase::after) && coordinate_sequence_depth > 0) return 0;
    return input_phase_delay(p, input_random);
}

std::shared_ptr<const CalculatedTarget> GameWindow::observed_target(const CoordinateRef& target) {
    if (target.button_id().empty()) throw std::invalid_argument(MSG_REF_ONLY);
    std::shared_ptr<const CalculatedTarget> resolved = runtime_->resolve_input(target, *this);
    if (!resolved) throw MiniError(MSG_CALCULATED_ONLY);
    return resolved;
}

std::pair<int, int> GameWindow::project(const CalculatedTarget&, Point fractions) const {
    const PixelPoint p = coordinates::physical_client_point(fractions, width_, height_);
    return {static_cast<int>(p.x) + left_, static_cast<int>(p.y) + top_};
}

std::pair<int, int> GameWindow::point(const CoordinateRef& target) {
    refresh();
    const auto resolved = observed_target(target);
    return project(*resolved, interaction_regions::region_center(resolved->normalized()));
}

void GameWindow::check_half_target(int x, int y) {
    auto& d = desktop();
    if (bound_ && !is_foreground()) throw_interrupted_input(*this, MSG_POINT_FOCUS);
    const platform::HWND under = d.window_from_point(platform::POINT{x, y});
    if (!under || d.get_ancestor(under, platform::GA_ROOT) != hwnd_) throw_interrupted_input(*this, MSG_POINT_COVERED);
}

void GameWindow::check_input_activity() {
    if (!bound_ || input_pressed) return;
    if (automation_input_guard) automation_input_guard();
    check_cancel();
    refresh();
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    if (!stamp || stamp != input_ready_stamp || input_is_held() || last_input_stamp() != stamp) {
        throw_interrupted_input(*this, MSG_USER_ACTIVE);
    }
}

void GameWindow::place_pointer(int x, int y) {
    const std::pair<int, int> origin{left_, top_};
    refresh();
    if (origin != std::pair<int, int>{left_, top_}) throw_interrupted_input(*this, MSG_MOVED_BEFORE_POINTER);
    check_input_activity();
    auto& d = desktop();
    const bool moved = d.set_cursor_pos(x, y);
    if (moved && bound_) input_ready_stamp = last_input_stamp();
    platform::POINT at;
    if (!moved || !d.get_cursor_pos(&at) || at.x != x || at.y != y) throw_interrupted_input(*this, MSG_POINTER_UNCONFIRMED);
    if (!is_foreground()) throw_interrupted_input(*this, MSG_POINTER_FOCUS);
    check_half_target(at.x, at.y);
}

void GameWindow::rule_before_event(const CoordinateRef& target, std::pair<int, int> origin, int x, int y,
                                   const PressHooks& hooks) {
    if (hooks.check) hooks.check();
    refresh();
    observed_target(target);
    if (origin != std::pair<int, int>{left_, top_}) throw_interrupted_input(*this, MSG_MOVED_AFTER_PROJECTION);
    if (desktop().is_iconic(hwnd_) || !is_foreground()) throw_interrupted_input(*this, MSG_STATE_BEFORE_EVENT);
    check_half_target(x, y);
}

bool GameWindow::press_interrupted(std::uint32_t tick) {
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    if (!stamp || !is_foreground()) return true;
    const std::uint32_t ahead = *stamp - tick;  // wrapping 32-bit compare
    return ahead > 0 && ahead < 0x80000000u;
}

bool GameWindow::hold_guard(std::uint32_t tick, std::pair<int, int> pointer, const ExpectedClient& client) {
    if (cancel_.stop_requested()) throw Cancelled(MSG_USER_STOPPED);
    auto& d = desktop();
    if (!d.is_window(hwnd_)) throw GameClientClosed(MSG_GAME_WINDOW_CLOSED);
    platform::RECT rect;
    platform::POINT origin;
    if (!d.get_client_rect(hwnd_, &rect) || !d.client_to_screen(hwnd_, &origin)) return true;
    if (origin.x != client.left || origin.y != client.top || rect.right - rect.left != client.width ||
        rect.bottom - rect.top != client.height) {
        return true;
    }
    if (press_interrupted(tick)) return true;
    platform::POINT at;
    return !d.get_cursor_pos(&at) || at.x != pointer.first || at.y != pointer.second;
}

void GameWindow::remember_release(bool disturbed) {
    input_pressed = false;
    const std::optional<std::uint32_t> stamp = disturbed ? std::nullopt : last_input_stamp();
    last_sent_input_stamp = stamp;
    input_ready_stamp = stamp;
    if (disturbed) automation_own_stamp.reset();
}

void GameWindow::click(const CoordinateRef& target, const PressHooks& hooks,
                       std::optional<std::chrono::duration<double>> hold) {
    if (hold && !(std::isfinite(hold->count()) && hold->count() >= 0.05 && hold->count() <= 5.0)) {
        throw MiniError(MSG_HOLD_RANGE);
    }
    refresh();
    const std::optional<std::int64_t> generation = layout_generation_;
    std::shared_ptr<const CalculatedTarget> resolved = observed_target(target);
    if (const json* only = base::find_member(resolved->metadata(), "pointer_only"); only && *only == true) {
        throw MiniError(MSG_POINTER_ONLY);
    }
    focus();
    hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::before)));
    if (hooks.check) hooks.check();
    if (!is_foreground()) throw_interrupted_input(*this, MSG_CLICK_FOCUS);
    refresh();
    if (layout_generation_ != generation) throw InputInterrupted(MSG_CLICK_LAYOUT);
    resolved = observed_target(target);
    const std::vector<NormalizedRegion> quits = runtime_->quit_regions();
    const ClientPixelSize size{width_, height_};
    const Point chosen = interaction_regions::safe_click_point(resolved->normalized(), input_random, size, quits);
    const auto [x, y] = project(*resolved, chosen);
    const std::pair<int, int> origin{left_, top_};
    const ExpectedClient client{left_, top_, width_, height_};
    if (inside_any(quits, static_cast<double>(x - left_) / width_, static_cast<double>(y - top_) / height_)) {
        throw MiniError(MSG_CLICK_QUIT);
    }
    check_half_target(x, y);
    place_pointer(x, y);
    rule_before_event(target, origin, x, y, hooks);
    check_input_activity();
    if (hooks.before_press) hooks.before_press();

    auto& d = desktop();
    input_pressed = true;
    dispatch_started = true;
    d.mouse_event(platform::MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    const std::uint32_t tick = d.get_tick_count();
    bool disturbed = false;
    bool long_press_disturbed = false;
    try {
        if (hold) {
            double remaining = hold->count();
            while (remaining >= 1e-9) {
                if (hold_guard(tick, {x, y}, client)) throw_interrupted_input(*this, MSG_LONG_PRESS_DISTURBED);
                const double slice = std::min(0.025, remaining);
                hook_wait(hooks, slice);
                remaining -= slice;
            }
        } else {
            hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::hold)));
        }
    } catch (...) {
        try {
            disturbed = hold ? hold_guard(tick, {x, y}, client) : press_interrupted(tick);
        } catch (const std::exception&) {
            disturbed = true;  // the failure that ended the hold is the one that propagates
        }
        d.mouse_event(platform::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
        remember_release(disturbed);
        throw;
    }
    try {
        disturbed = hold ? hold_guard(tick, {x, y}, client) : press_interrupted(tick);
    } catch (...) {
        d.mouse_event(platform::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
        remember_release(true);
        throw;
    }
    long_press_disturbed = hold && disturbed;
    d.mouse_event(platform::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
    remember_release(disturbed);
    if (long_press_disturbed) throw InputInterrupted(MSG_LONG_PRESS_END);
    hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::after)));
}

void GameWindow::map_long_press(const CoordinateRef& target, std::chrono::duration<double> hold,
                                const PressHooks& hooks) {
    click(target, hooks, hold);
}

void GameWindow::map_drag(const CoordinateRef& start, const CoordinateRef& end, std::chrono::duration<double> length,
                          const PressHooks& hooks) {
    const double duration = length.count();
    if (!(std::isfinite(duration) && duration >= 0.08 && duration <= 0.4)) throw MiniError(MSG_DRAG_RANGE);
    refresh();
    const std::optional<std::int64_t> generation = layout_generation_;
    observed_target(start);
    observed_target(end);
    focus();
    if (hooks.check) hooks.check();
    refresh();
    if (layout_generation_ != generation) throw InputInterrupted(MSG_DRAG_LAYOUT);
    const auto a = point(start);
    const auto b = point(end);
    const std::pair<int, int> origin{left_, top_};
    const ExpectedClient client{left_, top_, width_, height_};
    const std::vector<NormalizedRegion> quits = runtime_->quit_regions();
    const double dx = b.first - a.first, dy = b.second - a.second;
    if (std::hypot(dx, dy) <= 12.0) throw MiniError(MSG_DRAG_SHORT);
    const int steps = std::max(4, static_cast<int>(std::ceil(duration / 0.025 - 1e-9)));
    std::vector<std::pair<int, int>> path;
    for (int i = 0; i <= steps; ++i) {
        path.emplace_back(static_cast<int>(std::lround(a.first + dx * i / steps)),
                          static_cast<int>(std::lround(a.second + dy * i / steps)));
    }
    for (const auto& [px, py] : path) {
        if (inside_any(quits, static_cast<double>(px - left_) / width_, static_cast<double>(py - top_) / height_)) {
            throw MiniError(MSG_DRAG_QUIT);
        }
    }
    for (const auto& [px, py] : path) check_half_target(px, py);
    place_pointer(a.first, a.second);
    rule_before_event(start, origin, a.first, a.second, hooks);
    observed_target(end);
    check_input_activity();
    if (hooks.before_press) hooks.before_press();

    auto& d = desktop();
    input_pressed = true;
    dispatch_started = true;
    d.mouse_event(platform::MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    std::uint32_t tick = d.get_tick_count();
    bool disturbed = false;
    try {
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (hold_guard(tick, path[i - 1], client)) throw InputInterrupted(MSG_DRAG_DISTURBED);
            check_half_target(path[i].first, path[i].second);
            if (!d.set_cursor_pos(path[i].first, path[i].second)) throw InputInterrupted(MSG_DRAG_POINTER);
            tick = d.get_tick_count();
            hook_wait(hooks, duration / steps);
        }
        if (hold_guard(tick, path.back(), client)) throw InputInterrupted(MSG_DRAG_END);
    } catch (...) {
        d.mouse_event(platform::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
        remember_release(true);
        throw;
    }
    try {
        disturbed = press_interrupted(tick);
    } catch (const std::exception&) {
        disturbed = true;  // counted as disturbed; the button still goes up
    }
    d.mouse_event(platform::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
    remember_release(disturbed);
}

void GameWindow::move(const CoordinateRef& target) {
    refresh();
    observed_target(target);
    focus();
    const auto [x, y] = point(target);
    check_half_target(x, y);
    place_pointer(x, y);
}

void GameWindow::park_pointer(const CoordinateRef& target) {
    if (bound_) {
        ensure_foreground(true, true);
        input_ready_stamp = last_input_stamp();
    }
    const auto [x, y] = point(target);
    if (!is_foreground()) throw_interrupted_input(*this, MSG_PARK_FOCUS);
    check_half_target(x, y);
    place_pointer(x, y);
}

std::vector<int> GameWindow::wheel_chunks(double delta) {
    const long long whole = static_cast<long long>(std::trunc(delta));
    std::vector<int> out;
    const int sign = whole < 0 ? -1 : 1;
    long long left = whole < 0 ? -whole : whole;
    while (left >= 120) {
        out.push_back(sign * 120);
        left -= 120;
    }
    if (left) out.push_back(static_cast<int>(sign * left));
    return out;
}

void GameWindow::check_wheel_delta(double delta) {
    // A NaN, an infinity or a huge delta has no whole number of notches
    // (and would send millions of events); refuse before anything moves.
    if (!std::isfinite(delta) || std::abs(delta) > MAX_WHEEL_DELTA) throw MiniError(MSG_WHEEL_DELTA);
}

void GameWindow::scroll(const CoordinateRef& target, double delta, const PressHooks& hooks) {
    check_wheel_delta(delta);
    refresh();
    const std::shared_ptr<const CalculatedTarget> resolved = observed_target(target);
    focus();
    {
        const auto [x, y] = point(target);
        check_half_target(x, y);
        place_pointer(x, y);
    }
    std::vector<int> amounts;
    const json* mode = base::find_member(resolved->metadata(), "wheel_input_mode");
    if (coordinates::profile_name(width_, height_) == "half-window-pc70" && mode && *mode == "recorded-event") {
        if (!std::isfinite(delta) || delta != std::trunc(delta) || std::abs(delta) > 600 ||
            static_cast<long long>(delta) % 120 != 0) {
            throw MiniError(MSG_WHEEL_RANGE);
        }
        if (delta != 0) amounts.push_back(static_cast<int>(delta));
    } else {
        amounts = wheel_chunks(delta);
    }
    auto& d = desktop();
    bool first = true;
    for (const int amount : amounts) {
        if (hooks.check) hooks.check();
        observed_target(target);
        const auto [x, y] = point(target);
        const std::pair<int, int> origin{left_, top_};
        check_half_target(x, y);
        if (!is_foreground()) throw_interrupted_input(*this, MSG_SCROLL_FOCUS);
        place_pointer(x, y);
        rule_before_event(target, origin, x, y, hooks);
        check_input_activity();
        if (first && hooks.before_press) hooks.before_press();
        first = false;
        dispatch_started = true;
        d.mouse_event(platform::MOUSEEVENTF_WHEEL, 0, 0, static_cast<std::uint32_t>(amount), 0);
        last_sent_input_stamp = last_input_stamp();
        input_ready_stamp = last_sent_input_stamp;
        hook_wait(hooks, input_phase_delay(timing::InputPhase::wheel, input_random));
    }
}

// ---- keys and text ----

// The guards every key or text input passes right before its first event:
// focus, the phase delay, the caller's check, the foreground and activity
// tests, then `before_press`; from here on an interruption is a sent one.
void GameWindow::begin_key_dispatch(const PressHooks& hooks, bool wait_before, const char* focus_message) {
    focus();
    if (wait_before) hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::before)));
    if (hooks.check) hooks.check();
    refresh();
    if (!is_foreground()) throw_interrupted_input(*this, focus_message);
    check_input_activity();
    if (hooks.before_press) hooks.before_press();
    input_pressed = true;
    dispatch_started = true;
}

void GameWindow::key_with_timing(int code, const PressHooks& hooks, std::optional<double> hold) {
    begin_key_dispatch(hooks, !hold, MSG_KEY_FOCUS);
    auto& d = desktop();
    std::optional<std::uint32_t> tick;
    const auto release = [&] {
        bool disturbed = true;
        try {
            disturbed = !tick || press_interrupted(*tick);
        } catch (const std::exception&) {
            disturbed = true;  // a press test that cannot be made counts as disturbed
        }
        d.keybd_event(static_cast<std::uint8_t>(code), 0, platform::KEYEVENTF_KEYUP, 0);
        remember_release(disturbed);
    };
    try {
        d.keybd_event(static_cast<std::uint8_t>(code), 0, 0, 0);
        tick = d.get_tick_count();
        hook_wait(hooks, hold ? *hold : input_phase_delay(timing::InputPhase::hold, input_random));
    } catch (...) {
        release();
        throw;
    }
    release();
    if (!hold) hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::after)));
}

void GameWindow::key(const std::string& name, const PressHooks& hooks) {
    const auto it = key_table().find(name);
    if (it == key_table().end()) throw std::invalid_argument("unknown key name: " + name);
    refresh();
    key_with_timing(it->second, hooks, std::nullopt);
}

void GameWindow::fishing_key(const std::string& name, const PressHooks& hooks,
                             std::optional<std::chrono::duration<double>> hold_time) {
    int code = 0;
    if (name == "S") {
        code = 83;
    } else if (name == "W") {
        code = 87;
    } else if (name == "SPACE") {
        code = 32;
    } else {
        throw MiniError(MSG_FISHING_NAME);
    }
    double hold = code == 32 ? 0.06 : 0.15;
    if (hold_time) {
        const double given = hold_time->count();
        if (code == 32) throw MiniError(MSG_FISHING_SPACE);
        if (!(std::isfinite(given) && given >= 0.131 && given <= 0.159)) throw MiniError(MSG_FISHING_HOLD);
        hold = given;
    }
    refresh();
    key_with_timing(code, hooks, hold);
}

void GameWindow::quest_key(const std::string& name, const PressHooks& hooks) {
    if (name != "UP" && name != "DOWN") throw MiniError(MSG_QUEST_NAME);
    const int page = name == "UP" ? VK_PAGE_UP : VK_PAGE_DOWN;
    refresh();
    focus();
    if (hooks.check) hooks.check();
    refresh();
    if (!is_foreground()) throw_interrupted_input(*this, MSG_QUEST_FOCUS);
    check_input_activity();
    if (hooks.before_press) hooks.before_press();
    input_pressed = true;
    dispatch_started = true;
    ctrl_chord(page, platform::KEYEVENTF_EXTENDEDKEY, false, 0.06, hooks);
}

void GameWindow::ctrl_chord(int code, std::uint32_t flags, bool select_all, double hold, const PressHooks& hooks) {
    auto& d = desktop();
    std::optional<std::uint32_t> tick;
    bool second_down = false;
    // Every key that went down goes up on every path, Ctrl last; a press
    // test that cannot be made counts as disturbed.
    const auto release = [&] {
        bool disturbed = true;
        try {
            disturbed = !tick || press_interrupted(*tick);
        } catch (const std::exception&) {
            disturbed = true;
        }
        if (second_down) d.keybd_event(static_cast<std::uint8_t>(code), 0, flags | platform::KEYEVENTF_KEYUP, 0);
        d.keybd_event(VK_CONTROL_KEY, 0, platform::KEYEVENTF_KEYUP, 0);
        remember_release(disturbed);
    };
    try {
        d.keybd_event(VK_CONTROL_KEY, 0, 0, 0);
        if (select_all) {
            refresh();
        } else {
            tick = d.get_tick_count();
        }
        second_down = true;
        d.keybd_event(static_cast<std::uint8_t>(code), 0, flags, 0);
        if (select_all) tick = d.get_tick_count();
        hook_wait(hooks, hold);
    } catch (...) {
        release();
        throw;
    }
    release();
}

void GameWindow::snack_text(const std::string& value, const PressHooks& hooks) {
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || value.find_first_not_of('0') == std::string::npos) throw MiniError(MSG_SNACK_VALUE);
    replace_owned_text(base::utf8_to_utf16(value), true, hooks);
}

void GameWindow::bag_text(const std::string& value, const PressHooks& hooks) {
    const std::optional<std::u32string> chars = base::decode_utf8(value);
    bool ok = chars && !chars->empty() && chars->size() <= 512;
    bool blank = true;
    if (ok) {
        for (const char32_t c : *chars) {
            if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) ok = false;
            if (!(c == U' ' || c == U'\t' || c == 0x3000 || c == 0xA0)) blank = false;
        }
    }
    if (!ok || blank) throw MiniError(MSG_BAG_VALUE);
    replace_owned_text(base::utf8_to_utf16(value), false, hooks);
}

void GameWindow::replace_owned_text(const std::u16string& units, bool resume, const PressHooks& hooks) {
    refresh();
    begin_key_dispatch(hooks, true, MSG_TEXT_FOCUS_BEFORE);
    auto& d = desktop();

    // Select all: Ctrl+A, released on every path, Ctrl last.
    ctrl_chord(VK_A_KEY, 0, true, input_phase_delay(timing::InputPhase::hold, input_random), hooks);

    bool previous_disturbed = !last_sent_input_stamp.has_value();
    for (const char16_t unit : units) {
        if (hooks.check) hooks.check();
        if (!resume && previous_disturbed) throw InputInterrupted(MSG_BAG_DISTURBED);
        refresh();
        if (resume && previous_disturbed && bound_) {
            ensure_foreground(true, true);
            input_ready_stamp = last_input_stamp();
        }
        if (!is_foreground()) throw InputInterrupted(MSG_TEXT_FOCUS);
        check_input_activity();
        input_pressed = true;
        platform::INPUT press = unicode_record(unit, false);
        if (d.send_input(1, &press, sizeof(platform::INPUT)) != 1) {
            input_pressed = false;
            throw InputInterrupted(MSG_TEXT_UNCONFIRMED);
        }
        const std::uint32_t tick = d.get_tick_count();
        bool disturbed = true;
        try {
            hook_wait(hooks, input_phase_delay(timing::InputPhase::hold, input_random));
        } catch (...) {
            try {
                disturbed = press_interrupted(tick);
            } catch (const std::exception&) {
                disturbed = true;  // the failure of the hold is the one that propagates
            }
            platform::INPUT release = unicode_record(unit, true);
            d.send_input(1, &release, sizeof(platform::INPUT));
            remember_release(disturbed);
            throw;
        }
        disturbed = press_interrupted(tick);
        platform::INPUT release = unicode_record(unit, true);
        d.send_input(1, &release, sizeof(platform::INPUT));
        remember_release(disturbed);
        previous_disturbed = disturbed;
    }
    if (!resume && previous_disturbed) throw InputInterrupted(MSG_BAG_AFTER);
    hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::after)));
}

}  // namespace mini_torvek
