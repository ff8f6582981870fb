#pragma once
// The process-wide input lock. Within one engine process the running job, the
// acting commands of the game's command-line tool, the chat confirmation and
// the quest engine's input adapter may all want to act on the game; this one
// re-entrant lock makes their writes strictly one after another. Holding it
// grants nothing: every window, idle, cancellation and receipt guard still
// runs inside it. Reads never take it.
//
// Threads: any. A holder that waits with a check polls it after every failed
// try (0.1 s by default), so a stop reaches a waiting job within one try.
// Lock order on input paths: this lock first, the Store's lock inside it.

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace mini_torvek {

// May throw to end the wait (for example Cancelled when the job was stopped).
using InputCheck = std::function<void()>;

inline constexpr std::chrono::milliseconds INPUT_LOCK_TRY_INTERVAL{100};

// The lock itself, created with the process and never destroyed. Re-entered
// on these paths: a job's AutomationService::input holds it while a guard or
// before-press hook runs an acting command of the game tool (Connector), or a
// processing input nested in a guard, each taking it again; the chat
// confirmation holds it for its whole request while its service's input
// takes it again.
std::recursive_timed_mutex& game_input_lock();

// Holds the input lock from construction to destruction. Without a check it
// waits without limit; with one it tries for `try_interval`, calls the check
// after every failed try, and once the lock is held calls it once more,
// releasing the lock again when that call throws.
class InputScope {
public:
    explicit InputScope(const InputCheck& check = {},
                        std::chrono::nanoseconds try_interval = INPUT_LOCK_TRY_INTERVAL);
    ~InputScope();
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;
};

// Wraps an operation so that every call runs inside the input lock with
// `check` (the object's own check, else its input guard, else none).
template <typename F>
auto serialized_input(F operation, InputCheck check = {}) {
    return [check = std::move(check), operation = std::move(operation)](auto&&... args) -> decltype(auto) {
        InputScope scope(check);
        return operation(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace mini_torvek
