#include "mini_torvek/window/windows.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "mini_torvek/coords/coordinates.hpp"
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

}  // namespace mini_torvek
