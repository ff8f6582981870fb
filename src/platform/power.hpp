#pragma once
// The thread execution state that keeps the system from idle sleep.

#include <cstdint>
#include <optional>

namespace platform {

inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000;

// True where the system has a thread execution state (Windows only).
bool thread_execution_state_available();

// Sets the calling thread's execution state; answers the previous state, or
// zero when the request failed. Throws std::runtime_error when the function
// cannot be reached at all.
std::uint32_t set_thread_execution_state(std::uint32_t flags);

}  // namespace platform
