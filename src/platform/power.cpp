#include "platform/power.hpp"

#include <stdexcept>

namespace platform {

// Linux keeps no per-thread sleep request; idle sleep is the desktop's policy.
bool thread_execution_state_available() { return false; }

std::uint32_t set_thread_execution_state(std::uint32_t) {
    throw std::runtime_error("thread execution state is not available on this system");
}

}  // namespace platform
