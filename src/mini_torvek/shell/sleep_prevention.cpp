#include "mini_torvek/shell/sleep_prevention.hpp"

#include <ostream>
#include <string>

#include "base/diagnostics.hpp"
#include "platform/power.hpp"

namespace mini_torvek {
namespace {

void warn(const SleepControl& control, const std::string& line) {
    if (control.warnings) {
        *control.warnings << line << '\n';
    } else {
        base::diagnostic(line);
    }
}

}  // namespace

SleepControl system_sleep_control() {
    SleepControl c;
    c.available = platform::thread_execution_state_available();
    c.set_state = [](std::uint32_t flags) { return platform::set_thread_execution_state(flags); };
    return c;
}

SleepPrevention::SleepPrevention() : SleepPrevention(system_sleep_control()) {}

SleepPrevention::SleepPrevention(SleepControl control) : control_(std::move(control)) {
    if (!control_.available) return;
    try {
        previous_ = control_.set_state(platform::ES_CONTINUOUS | platform::ES_SYSTEM_REQUIRED);
        if (previous_ == 0) {
            warn(control_, std::string(MSG_SLEEP_REQUEST_FAILED));
        } else {
            requested_ = true;
        }
    } catch (const std::exception& ex) {
        warn(control_, std::string(MSG_SLEEP_UNAVAILABLE) + ex.what());
    }
}

SleepPrevention::~SleepPrevention() {
    if (!requested_) return;
    try {
        if (control_.set_state(platform::ES_CONTINUOUS | previous_) == 0) {
            warn(control_, std::string(MSG_SLEEP_RELEASE_FAILED));
        }
    } catch (const std::exception& ex) {
        warn(control_, std::string(MSG_SLEEP_RELEASE_ERROR) + ex.what());
    }
}

}  // namespace mini_torvek
