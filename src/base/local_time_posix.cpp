#include <time.h>

#include "base/clock.hpp"

namespace base {

std::chrono::seconds local_utc_offset(WallTime t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return std::chrono::seconds{0};
    return std::chrono::seconds{tm.tm_gmtoff};
}

}  // namespace base
