#include "mini_torvek/window/game_window.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/text.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/window/screen_capture.hpp"
#include "mini_torvek/window/wait_trace.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
using platform::desktop;

constexpr double DEFAULT_FOCUS_RETRY_SECONDS = 0.25;

constexpr std::string_view MSG_MINIMISED = "게임 창 최소화 · 입력 안정 후 창 복원 대기";
constexpr std::string_view MSG_CLIENT_MIN = "게임 콘텐츠 영역은 최소 720×480이어야 합니다.";
constexpr std::string_view MSG_SETTINGS_UNREADABLE = "게임 UI 설정을 확인할 수 없습니다. 화면비 확인을 다시 눌러 주세요.";
constexpr std::string_view MSG_SETTINGS_WAIT = "게임 UI 스타일·배율을 읽지 못해 좌표 갱신을 기다립니다.";
constexpr std::string_view MSG_SETTINGS_VALUES = "게임 UI 설정값을 확인해 주세요.";
constexpr std::string_view MSG_REGION_OUTSIDE = "판독 영역이 게임 콘텐츠 밖입니다.";
constexpr std::string_view MSG_FOREGROUND_STAMP_CHANGED = "전경 권한 확인 중 사용자 입력 변경 · 현재 입력 문맥 재확인";
constexpr std::string_view MSG_FOREGROUND_FAILED = "게임 창을 앞으로 가져오지 못했습니다. 같은 입력에서 전경을 다시 확인합니다.";
constexpr std::string_view MSG_RETRY_SUFFIX = " · 입력 없이 재확인";
constexpr std::string_view MSG_WAIT_RELEASE = "자동 입력 해제 대기 · 눌림 해제 전에 새 입력을 보내지 않습니다.";
constexpr std::string_view MSG_WAIT_FOREGROUND = "게임 전경 전환 대기 · Windows 전경 전환 응답을 기다리며 같은 단계 유지";

// The pause between foreground attempts, as the rules set it; never below zero.
base::Seconds focus_retry_interval() {
    return std::max(base::Seconds(execution_rules::number("focus.retry_seconds", DEFAULT_FOCUS_RETRY_SECONDS)),
                    base::Seconds(0));
}

}  // namespace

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
                report(base::concat({e.what(), MSG_RETRY_SUFFIX}));
            }
            check_cancel();
            if (!is_foreground() || d.is_iconic(hwnd_)) recover_foreground_once(false);
            clock_.sleep_for(WAIT_POLL, cancel_);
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
        const double captured_at = base::seconds_of(clock_.monotonic_now().time_since_epoch());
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
    if (!desktop().has_functions({"GetCursorPos"})) return std::nullopt;
    platform::POINT p;
    if (!desktop().get_cursor_pos(&p)) return std::nullopt;
    return std::make_pair(static_cast<double>(p.x - left_) / width_, static_cast<double>(p.y - top_) / height_);
}

bool GameWindow::input_idle() {
    const auto own = last_sent_input_stamp ? last_sent_input_stamp : automation_own_stamp;
    // In the background no input counts as the program's own.
    input_wait_observation_ = observe_input_idle(idle_seconds_, is_foreground() ? own : std::nullopt, &held_scan_);
    return input_wait_observation_->ready;
}

bool GameWindow::arm_press() {
    armed_press_.reset();
    if (!bound_ || input_pressed) return false;
    check_cancel();
    refresh();
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    if (!stamp || desktop().is_iconic(hwnd_) || !is_foreground() || !input_idle() || held_scan_.held(stamp)) return false;
    if (last_input_stamp() != stamp) return false;
    armed_press_ = ArmedPress{*stamp, left_, top_, width_, height_, layout_generation_};
    return true;
}

bool GameWindow::armed_press_current(std::optional<std::uint32_t> just_read) {
    if (!armed_press_ || !bound_ || input_pressed || layout_generation_ != armed_press_->generation) return false;
    const ArmedPress& armed = *armed_press_;
    auto& d = desktop();
    // Without a read handed in, the read at the end decides alone: the stamp
    // only moves on, so one that moved before the window reads below is
    // still moved after them.
    if (just_read && just_read != armed.stamp) return false;
    platform::RECT rect;
    platform::POINT origin;
    if (!d.get_client_rect(hwnd_, &rect) || !d.client_to_screen(hwnd_, &origin)) return false;
    if (origin.x != armed.left || origin.y != armed.top || rect.right != armed.width || rect.bottom != armed.height) {
        return false;
    }
    if (d.is_iconic(hwnd_) || !is_foreground()) return false;
    // The held-key scan of this stamp is kept; any input since moved the stamp.
    return !held_scan_.held(armed.stamp) && last_input_stamp() == armed.stamp;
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
    focus_retry_at_ = clock_.monotonic_now() + base::duration_of(focus_retry_interval());
    return request_game_foreground(hwnd_, pid_, ready);
}

void GameWindow::wait_with_checks(base::Seconds length, bool refreshing) {
    const auto end = clock_.monotonic_now() + base::duration_of(std::max(length, base::Seconds(0)));
    while (true) {
        check_cancel();
        const auto now = clock_.monotonic_now();
        if (now >= end) return;
        clock_.sleep_for(std::min<std::chrono::nanoseconds>(end - now, WAIT_POLL), cancel_);
        check_cancel();
        if (refreshing) refresh();
    }
}

bool GameWindow::ensure_foreground(bool block, bool for_input) {
    if (!bound_) return is_foreground();
    detail::WaitTrace trace("foreground", block ? status_ : StatusSink{}, clock_);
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
            const base::Seconds interval = focus_retry_interval();
            const bool idle = input_idle();
            if (!foreground && !pressed && idle && recover_foreground_once(for_input)) {
                if (block) {
                    wait_with_checks(std::chrono::milliseconds(80), true);
                    continue;
                }
                trace.finish("ready", &*input_wait_observation_, context);
                return true;
            }
            if (!block) return false;
            const std::string text = pressed ? std::string(MSG_WAIT_RELEASE)
                                     : !idle ? input_wait_message(&*input_wait_observation_)
                                             : std::string(MSG_WAIT_FOREGROUND);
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
        trace.finish(detail::error_kind(e), input_wait_observation_ ? &*input_wait_observation_ : nullptr, context);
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
