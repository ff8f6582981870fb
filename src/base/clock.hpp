#pragma once
// Time sources. Components that wait take a Clock from their owner so that
// tests can run them on a VirtualClock and never sleep for real.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// Seconds as documents, rules and requests write them (a fraction allowed).
using Seconds = std::chrono::duration<double>;

// A time in seconds from a document as a duration, to the nanosecond (toward
// zero); and a duration back as seconds for a document.
inline Duration duration_of(Seconds s) { return std::chrono::duration_cast<Duration>(s); }
inline double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime utc_now() = 0;
    virtual MonoTime monotonic_now() = 0;
    // Waits for `d`; returns false early when `stop` is requested.
    virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
public:
    WallTime utc_now() override;
    MonoTime monotonic_now() override;
    bool sleep_for(Duration d, std::stop_token stop = {}) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told to. With auto-advance (the default) a
// sleep moves the clock forward by its duration and returns at once; without
// it, a sleep blocks until another thread advances the clock far enough.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(WallTime start = WallTime{std::chrono::seconds{1'800'000'000}},
                          bool auto_advance = true);

    WallTime utc_now() override;
    MonoTime monotonic_now() override;
    bool sleep_for(Duration d, std::stop_token stop = {}) override;

    void advance(Duration d);
    void set_auto_advance(bool on);
    // Threads blocked in sleep_for right now (manual mode), so a test can
    // advance only once the thread it drives is waiting.
    std::size_t sleepers();
    // Blocking sleeps begun so far (manual mode). A test that lets one sleep
    // pass waits for the sleeper to leave it by this count: the thread may be
    // back in its next sleep before the test looks, so sleepers() alone can
    // miss the moment it was zero.
    std::size_t sleeps_begun();

private:
    std::mutex mutex_;  // guards the two time values and auto_advance_
    std::condition_variable_any changed_;
    WallTime wall_;
    MonoTime mono_;
    bool auto_advance_;
    std::size_t sleepers_ = 0;
    std::size_t sleeps_begun_ = 0;
};

// "2026-12-14T13:13:34.123456+00:00"; the fraction is left out when it is zero.
std::string iso_utc(WallTime t);

// The system time zone's offset from UTC at `t` (east positive).
std::chrono::seconds local_utc_offset(WallTime t);

// "2026-12-14T22:13:34+09:00": the local time of `t` under `offset`, to the
// whole second (the fraction is dropped), with the offset.
std::string iso_local_seconds(WallTime t, std::chrono::seconds offset);

// Seconds since the epoch of an ISO 8601 date or date and time ("T" or a
// space between them, a fraction after "." or ",", a "Z" or "+hh[:mm]"
// offset; none counts as UTC); nothing for any other text or an impossible date.
std::optional<double> parse_iso_time(std::string_view text);

// True when `text` has exactly the shape "YYYY-MM-DDTHH:MM:SSZ" (digits where
// the letters stand), whatever the numbers.
bool iso_utc_shaped(std::string_view text);
// The time of a strict "YYYY-MM-DDTHH:MM:SSZ"; nothing for another shape or
// an impossible date or time of day.
std::optional<WallTime> parse_iso_utc(std::string_view text);

}  // namespace base
