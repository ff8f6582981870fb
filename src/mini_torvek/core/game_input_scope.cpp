#include "mini_torvek/core/game_input_scope.hpp"

namespace mini_torvek {

std::recursive_timed_mutex& game_input_lock() {
    // Never destroyed, so a thread that outlives static destruction cannot
    // meet a dead lock.
    static auto* lock = new std::recursive_timed_mutex();
    return *lock;
}

InputScope::InputScope(const InputCheck& check, std::chrono::nanoseconds try_interval) {
    std::recursive_timed_mutex& lock = game_input_lock();
    if (!check) {
        lock.lock();
        return;
    }
    // A free lock is taken without reading the clock the timed try needs.
    if (!lock.try_lock()) {
        while (!lock.try_lock_for(try_interval)) check();
    }
    try {
        check();
    } catch (...) {
        lock.unlock();
        throw;
    }
}

InputScope::~InputScope() { game_input_lock().unlock(); }

}  // namespace mini_torvek
