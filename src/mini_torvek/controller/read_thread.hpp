#pragma once
// The end of a background read's thread, which an action object keeps in a
// slot under its own lock.

#include <mutex>
#include <thread>

namespace mini_torvek {

// Takes the thread out of `slot` under `lock` and joins it without the lock,
// unless it is the calling thread itself (a read that ends its own object).
inline void join_read_thread(std::mutex& lock, std::thread& slot) {
    std::thread taken;
    {
        std::lock_guard held(lock);
        if (slot.joinable() && slot.get_id() != std::this_thread::get_id()) taken = std::move(slot);
    }
    if (taken.joinable()) taken.join();
}

}  // namespace mini_torvek
