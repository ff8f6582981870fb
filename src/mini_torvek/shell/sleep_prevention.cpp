#include "mini_torvek/shell/sleep_prevention.hpp"

#include <iostream>

#include "platform/power.hpp"

namespace mini_torvek {

SleepControl system_sleep_control() {
    SleepControl c;
    c.available = platform::thread_execution_state_available();
    c.set_state = [](std::uint32_t flags) { return platform::set_thread_execution_state(flags); };
    return c;
}

SleepPrevention::SleepPrevention() : SleepPrevention(system_sleep_control()) {}

SleepPrevention::SleepPrevention(SleepControl control) : control_(std::move(control)) {
    if (!control_.available) return;
    std::ostream& out = control_.warnings ? *control_.warnings : std::cerr;
    try {
        previous_ = control_.set_state(platform::ES_CONTINUOUS | platform::ES_SYSTEM_REQUIRED);
        if (previous_ == 0) {
            out << MSG_SLEEP_REQUEST_FAILED << '\n';
        } else {
            requested_ = true;
        }
    } catch (const std::exception& ex) {
        out << MSG_SLEEP_UNAVAILABLE << ex.what() << '\n';
    }
}

SleepPrevention::~SleepPrevention() {
    if (!requested_) return;
    std::ostream& out = control_.warnings ? *control_.warnings : std::cerr;
    try {
        if (control_.set_state(platform::ES_CONTINUOUS | previous_) == 0) out << MSG_SLEEP_RELEASE_FAILED << '\n';
    } catch (const std::exception& ex) {
        out << MSG_SLEEP_RELEASE_ERROR << ex.what() << '\n';
    }
}

}  // namespace mini_torvek
