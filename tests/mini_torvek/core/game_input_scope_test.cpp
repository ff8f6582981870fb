#include "mini_torvek/core/game_input_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/error_text.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {
namespace {

using namespace std::chrono_literals;

TEST(InputLock, ANestedScopeOnTheSameThreadDoesNotBlock) {
    int checks = 0;
    const InputCheck check = [&] { ++checks; };
    {
        InputScope outer(check);
        InputScope inner(check);
        auto wrapped = serialized_input([](int x) { return x * 2; }, check);
        EXPECT_EQ(wrapped(21), 42);
    }
    EXPECT_EQ(checks, 3);  // once each after taking the lock
    // Free again: another thread takes it at once.
    std::async(std::launch::async, [] { InputScope scope; }).get();
}

TEST(InputLock, AWaitingThreadEndsWithCancelledOnItsStop) {
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        InputScope scope;
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();

    std::atomic<bool> stop{false};
    std::atomic<int> tries{0};
    std::promise<void> waiting;
    std::atomic<bool> signalled{false};
    auto waiter = std::async(std::launch::async, [&] {
        return fixtures::error_text<Cancelled>([&] {
            InputScope scope(
                [&] {
                    if (!signalled.exchange(true)) waiting.set_value();
                    ++tries;
                    if (stop) throw Cancelled("사용자가 작업을 중단했습니다.");
                },
                1ms);
        });
    });
    // The waiter polls its check while the lock is held elsewhere.
    waiting.get_future().wait();
    stop = true;
    // The next failed try sees the stop; the bound is only a generous limit.
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), "사용자가 작업을 중단했습니다.");
    EXPECT_GE(tries.load(), 1);
    release.set_value();
    holder.join();
}

TEST(InputLock, ACheckFailingAfterAcquisitionLeavesTheLockFree) {
    int calls = 0;
    EXPECT_EQ(fixtures::error_text<Cancelled>([&] {
                  InputScope scope([&] {
                      ++calls;
                      throw Cancelled("사용자가 작업을 중단했습니다.");
                  });
              }),
              "사용자가 작업을 중단했습니다.");
    EXPECT_EQ(calls, 1);
    // Free: another thread can take it without waiting.
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    const bool got = game_input_lock().try_lock();
                    if (got) game_input_lock().unlock();
                    return got;
                }).get());
    // A failure inside the body releases it as well.
    EXPECT_THROW(serialized_input([] { throw std::runtime_error("body"); })(), std::runtime_error);
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    const bool got = game_input_lock().try_lock();
                    if (got) game_input_lock().unlock();
                    return got;
                }).get());
}

}  // namespace
}  // namespace mini_torvek
