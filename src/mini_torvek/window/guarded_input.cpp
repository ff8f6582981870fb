#include "mini_torvek/window/guarded_input.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/coords/interaction_regions.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/timing.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {

void throw_interrupted_input(const GameWindow& window, std::string_view message) {
    if (window.dispatch_started) throw InputInterrupted(message);
    throw UnsentInputInterrupted(message);
}

namespace {

using json = nlohmann::json;
using platform::desktop;


constexpr std::string_view MSG_REF_ONLY = "GameWindow 공간 입력은 CoordinateRef만 받습니다. 좌표 생산/준비 연결을 확인하세요.";
constexpr std::string_view MSG_CALCULATED_ONLY = "준비된 계산 좌표만 입력 대상으로 사용할 수 있습니다.";
constexpr std::string_view MSG_POINT_FOCUS = "입력 위치 확인 중 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_POINT_COVERED = "입력 위치를 다른 창이 가리고 있습니다. 가림 해제 후 같은 입력을 이어갑니다.";
constexpr std::string_view MSG_MOVED_BEFORE_POINTER = "포인터 이동 전 게임 창이 이동했습니다. 새 원점에서 다시 투영합니다.";
constexpr std::string_view MSG_POINTER_UNCONFIRMED = "게임 포인터 이동을 확인하지 못했습니다. 클릭·스크롤을 보내지 않았습니다.";
constexpr std::string_view MSG_POINTER_FOCUS = "포인터 이동 중 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_USER_ACTIVE = "사용자 입력이 새로 감지되어 전송 전 같은 단계에서 대기합니다.";
constexpr std::string_view MSG_MOVED_AFTER_PROJECTION = "좌표 계산 후 게임 창이 이동했습니다. 새 원점에서 다시 투영합니다.";
constexpr std::string_view MSG_STATE_BEFORE_EVENT = "규칙 좌표 입력 직전 게임 창 상태가 변경되었습니다.";
constexpr std::string_view MSG_HOLD_RANGE = "지도 누름 시간은 0.05~5초여야 합니다.";
constexpr std::string_view MSG_POINTER_ONLY = "포인터 이동 전용 좌표에는 클릭을 보낼 수 없습니다.";
constexpr std::string_view MSG_CLICK_FOCUS = "클릭 대기 중 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_CLICK_LAYOUT = "클릭 대기 중 화면 크기/UI 설정이 변경되었습니다. 현재 단계에서 새 좌표를 계산합니다.";
constexpr std::string_view MSG_CLICK_QUIT = "화면 좌표 변환 후 종료 금지 영역의 클릭을 차단했습니다.";
constexpr std::string_view MSG_LONG_PRESS_DISTURBED = "지도 길게 누르기 중 사용자 입력/포커스 변경 · 버튼을 해제합니다.";
constexpr std::string_view MSG_LONG_PRESS_END = "지도 길게 누르기 종료 시 입력 문맥 변경";
constexpr std::string_view MSG_DRAG_RANGE = "지도 드래그 시간은 0.08~0.4초여야 합니다.";
constexpr std::string_view MSG_DRAG_LAYOUT = "지도 드래그 준비 중 화면 설정이 변경되었습니다.";
constexpr std::string_view MSG_DRAG_SHORT = "드래그는 클릭/길게 누르기 임계 거리보다 길어야 합니다.";
constexpr std::string_view MSG_DRAG_QUIT = "지도 드래그의 종료 금지 영역 통과를 차단했습니다.";
constexpr std::string_view MSG_DRAG_DISTURBED = "지도 드래그 중 사용자 입력/포커스 변경 · 버튼을 해제합니다.";
constexpr std::string_view MSG_DRAG_POINTER = "지도 드래그 포인터 이동 실패 · 버튼을 해제합니다.";
constexpr std::string_view MSG_DRAG_END = "지도 드래그 종료 시 입력 문맥 변경";
constexpr std::string_view MSG_PARK_FOCUS = "포인터 이동 전 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_WHEEL_RANGE = "실측 창모드의 스크롤 입력 범위가 아닙니다.";
constexpr std::string_view MSG_SCROLL_FOCUS = "스크롤 중 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_KEY_FOCUS = "키 입력 대기 중 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_FISHING_NAME = "낚시 입력은 S/W/SPACE만 사용할 수 있습니다.";
constexpr std::string_view MSG_FISHING_SPACE = "SPACE의 낚시 입력 시간은 0.06초 고정입니다.";
constexpr std::string_view MSG_FISHING_HOLD = "낚시 S/W 입력 시간은 0.131~0.159초의 유한한 숫자여야 합니다.";
constexpr std::string_view MSG_QUEST_NAME = "등록되지 않은 퀘스트 선택 키입니다.";
constexpr std::string_view MSG_QUEST_FOCUS = "퀘스트 선택 전 게임 포커스 변경";
constexpr std::string_view MSG_SNACK_VALUE = "간식 제작 횟수는 양수 정수 숫자만 입력할 수 있습니다.";
constexpr std::string_view MSG_BAG_VALUE = "가방 검색어/수량 입력 형식이 올바르지 않습니다.";
constexpr std::string_view MSG_TEXT_FOCUS_BEFORE = "텍스트 입력 전 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_BAG_DISTURBED = "가방 텍스트 입력 중 사용자 조작 · 나머지 문자를 보내지 않습니다.";
constexpr std::string_view MSG_TEXT_FOCUS = "텍스트 입력 중 게임 포커스가 변경되었습니다.";
constexpr std::string_view MSG_TEXT_UNCONFIRMED =
    "게임 텍스트 입력 미확인 · 이미 보낸 입력을 반복하지 않고 현재 필드를 다시 확인합니다.";
constexpr std::string_view MSG_BAG_AFTER = "가방 텍스트 입력 직후 사용자 조작 · 현재 검색 필드를 다시 확인합니다.";

constexpr int VK_CONTROL_KEY = 17;
constexpr int VK_PAGE_UP = 33;
constexpr int VK_PAGE_DOWN = 34;
constexpr int VK_A_KEY = 65;

// The only names `key` accepts.
const std::map<std::string, int, std::less<>>& key_table() {
    static const std::map<std::string, int, std::less<>> table = {
        {"SPACE", 32}, {"ESC", 27}, {"ENTER", 13}, {"B", 66}, {"C", 67}, {"F", 70}, {"T", 84}, {"K", 75}, {".", 190}};
    return table;
}

base::Seconds input_phase_delay(timing::InputPhase phase, base::RandomSource* random) {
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

void GameWindow::hook_wait(const PressHooks& hooks, base::Seconds length) {
    if (hooks.wait) {
        hooks.wait(length);
    } else if (length > base::Seconds(0)) {
        clock_.sleep_for(base::duration_of(length));
    }
}

base::Seconds GameWindow::tape_delay(int phase) {
    const auto p = static_cast<timing::InputPhase>(phase);
    if ((p == timing::InputPhase::before || p == timing::InputPhase::after) && coordinate_sequence_depth > 0) {
        return base::Seconds(0);
    }
    return input_phase_delay(p, input_random);
}

std::shared_ptr<const CalculatedTarget> GameWindow::observed_target(const CoordinateRef& target) {
    if (target.button_id().empty()) throw std::invalid_argument(std::string(MSG_REF_ONLY));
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
    // An armed key press re-reads only what can have changed since it was
    // armed; once any of that moved, the checks the armed press skipped run
    // here (the refresh and the foreground; the stamp test follows).
    bool armed_current = false;
    if (!armed_dispatch_) {
        refresh();
    } else if (!(armed_current = armed_press_current())) {
        refresh();
        if (!is_foreground()) throw_interrupted_input(*this, MSG_KEY_FOCUS);
    }
    // A current armed press has just read the stamp as the one it was armed
    // at, after its held-key scan of that stamp; that read is the last one.
    const std::optional<std::uint32_t> stamp = armed_current ? std::optional(armed_press_->stamp) : last_input_stamp();
    if (!stamp || stamp != input_ready_stamp ||
        (!armed_current && (held_scan_.held(stamp) || last_input_stamp() != stamp))) {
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
    const RuleSnapshotPtr rules = hooks.rules ? hooks.rules : execution_rules::snapshot();
    const Point chosen = interaction_regions::safe_click_point(*rules, resolved->normalized(), input_random, size, quits);
    const auto [x, y] = project(*resolved, chosen);
    const std::pair<int, int> origin{left_, top_};
    const ExpectedClient client{left_, top_, width_, height_};
    if (inside_any(quits, static_cast<double>(x - left_) / width_, static_cast<double>(y - top_) / height_)) {
        throw MiniError(MSG_CLICK_QUIT);
    }
    check_half_target(x, y);
    place_pointer(x, y);
    rule_before_event(target, origin, x, y, hooks);
    start_press(hooks);

    auto& d = desktop();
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
                hook_wait(hooks, base::Seconds(slice));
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
    start_press(hooks);

    auto& d = desktop();
    d.mouse_event(platform::MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    std::uint32_t tick = d.get_tick_count();
    bool disturbed = false;
    try {
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (hold_guard(tick, path[i - 1], client)) throw InputInterrupted(MSG_DRAG_DISTURBED);
            check_half_target(path[i].first, path[i].second);
            if (!d.set_cursor_pos(path[i].first, path[i].second)) throw InputInterrupted(MSG_DRAG_POINTER);
            tick = d.get_tick_count();
            hook_wait(hooks, base::Seconds(duration / steps));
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
    // The park is the program's own move: the service keeps its stamp as its
    // own so the next step does not wait for the user's idleness again.
    if (bound_) last_sent_input_stamp = input_ready_stamp;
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
// An armed press whose facts are current skips the focus wait and the
// refreshes: the foreground, the user's idleness and the layout were seen
// when it was armed and are re-read by the activity test.
void GameWindow::begin_key_dispatch(const PressHooks& hooks, bool wait_before, std::string_view focus_message,
                                    bool armed) {
    if (armed) {
        input_ready_stamp = armed_press_->stamp;
        if (wait_before) hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::before)));
        // The activity test below opens with the guard; nothing reaches the
        // desktop before it.
        const bool guard_follows = hooks.guard_checks && automation_input_guard && bound_ && !input_pressed;
        if (hooks.check && !guard_follows) hooks.check();
    } else {
        focus();
        if (wait_before) hook_wait(hooks, tape_delay(static_cast<int>(timing::InputPhase::before)));
        if (hooks.check) hooks.check();
        refresh();
        if (!is_foreground()) throw_interrupted_input(*this, focus_message);
    }
    armed_dispatch_ = armed;
    struct Clear {
        GameWindow& window;
        ~Clear() {
            window.armed_dispatch_ = false;
            window.armed_press_.reset();
        }
    } clear{*this};
    start_press(hooks);
}

void GameWindow::start_press(const PressHooks& hooks) {
    check_input_activity();
    if (hooks.before_press) hooks.before_press();
    input_pressed = true;
    dispatch_started = true;
}

void GameWindow::key_with_timing(int code, const PressHooks& hooks, std::optional<base::Seconds> hold, bool armed) {
    begin_key_dispatch(hooks, !hold, MSG_KEY_FOCUS, armed);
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
    base::Seconds hold(code == 32 ? 0.06 : 0.15);
    if (hold_time) {
        const double given = hold_time->count();
        if (code == 32) throw MiniError(MSG_FISHING_SPACE);
        if (!(std::isfinite(given) && given >= 0.131 && given <= 0.159)) throw MiniError(MSG_FISHING_HOLD);
        hold = *hold_time;
    }
    // The door has just found the armed facts current; the activity test
    // right before the press reads them once more.
    const bool armed = hooks.armed && armed_press_.has_value();
    if (!armed) refresh();
    key_with_timing(code, hooks, hold, armed);
}

void GameWindow::quest_key(const std::string& name, const PressHooks& hooks) {
    if (name != "UP" && name != "DOWN") throw MiniError(MSG_QUEST_NAME);
    const int page = name == "UP" ? VK_PAGE_UP : VK_PAGE_DOWN;
    refresh();
    begin_key_dispatch(hooks, false, MSG_QUEST_FOCUS);
    ctrl_chord(page, platform::KEYEVENTF_EXTENDEDKEY, false, std::chrono::milliseconds(60), hooks);
}

void GameWindow::ctrl_chord(int code, std::uint32_t flags, bool select_all, base::Seconds hold,
                            const PressHooks& hooks) {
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
