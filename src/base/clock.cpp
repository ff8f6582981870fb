#include "base/clock.hpp"

#include <cstdio>
#include <ctime>
#include <thread>

namespace base {

WallTime SystemClock::utc_now() { return std::chrono::system_clock::now(); }

MonoTime SystemClock::monotonic_now() { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(d);
        return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

VirtualClock::VirtualClock(WallTime start, bool auto_advance)
    : wall_(start), mono_(MonoTime{std::chrono::hours{1}}), auto_advance_(auto_advance) {}

WallTime VirtualClock::utc_now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

MonoTime VirtualClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    return mono_;
}

bool VirtualClock::sleep_for(Duration d, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    if (auto_advance_) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
        mono_ += d;
        changed_.notify_all();
        return true;
    }
    const MonoTime until = mono_ + d;
    ++sleepers_;
    changed_.wait(lock, stop, [&] { return mono_ >= until; });
    --sleepers_;
    return mono_ >= until;
}

void VirtualClock::advance(Duration d) {
    {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
        mono_ += d;
    }
    changed_.notify_all();
}

void VirtualClock::set_auto_advance(bool on) {
    std::lock_guard lock(mutex_);
    auto_advance_ = on;
}

std::size_t VirtualClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

std::string iso_utc(WallTime t) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    long long secs = micros / 1'000'000;
    long long frac = micros % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    if (frac == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    }
    return buf;
}

std::string iso_local_seconds(WallTime t, std::chrono::seconds offset) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    long long secs = micros / 1'000'000;
    if (micros % 1'000'000 < 0) --secs;
    const long long off = offset.count();
    const std::time_t tt = static_cast<std::time_t>(secs + off);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    const long long mag = off < 0 ? -off : off;
    char buf[80];
    if (mag % 60 == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld:%02lld", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', mag / 3600,
                      mag / 60 % 60, mag % 60);
    }
    return buf;
}

}  // namespace base
