#pragma once
// Guarded input on the game window: what a pressing operation is given and
// the errors of an interrupted input. The input paths themselves (press,
// drag, wheel, keys and text) are GameWindow's members, in guarded_input.cpp,
// and all pass one press preamble right before their first event.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {

class GameWindow;

// The largest wheel delta one scroll sends: 100 notches, more than any list
// of the game needs end to end, and a bound on the events one call can send.
inline constexpr double MAX_WHEEL_DELTA = 12000;
inline constexpr std::string_view MSG_WHEEL_DELTA = "스크롤 입력량은 -12000~12000의 유한한 숫자여야 합니다.";

// Nothing reached the game: observe again; the same step may be tried again
// when no receipt was written.
class UnsentInputInterrupted : public InputInterrupted {
public:
    using InputInterrupted::InputInterrupted;
};

// What a pressing operation runs: `wait` (default: the window clock's
// sleep), `check` (default: nothing) and `before_press`, called exactly
// once after every guard and right before the first event. `rules` is the
// snapshot the caller's job holds for this press (null: the process's
// active rules, for callers that hold none).
struct PressHooks {
    std::function<void(base::Seconds)> wait;
    std::function<void()> check;
    std::function<void()> before_press;
    RuleSnapshotPtr rules;
    // The input door found the window's armed facts current for this input
    // (see GameWindow::arm_press); a key press re-reads only those.
    bool armed = false;
    // The window's automation_input_guard runs `check` first: where that
    // guard follows `check` with nothing in between, only the guard runs.
    bool guard_checks = false;
};

// The interrupted-input error of an input path: UnsentInputInterrupted
// while no event of the input was dispatched, else InputInterrupted.
[[noreturn]] void throw_interrupted_input(const GameWindow& window, std::string_view message);

}  // namespace mini_torvek
