#include "base/clock.hpp"

#include <cstdio>
#include <string>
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
    ++sleeps_begun_;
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

std::size_t VirtualClock::sleeps_begun() {
    std::lock_guard lock(mutex_);
    return sleeps_begun_;
}

namespace {

// Appends `value` as printf's "%0<width>d" writes it: the sign counts
// towards the width, and a wider number is written whole.
void put_padded(std::string& out, long long value, int width) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) out.push_back('-');
    for (int pad = width - n - (negative ? 1 : 0); pad > 0; --pad) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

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
    // Written by hand rather than through snprintf: every record stamps its
    // times with this, several times a read.
    std::string out;
    out.reserve(40);
    put_padded(out, static_cast<long long>(tm.tm_year) + 1900, 4);
    out.push_back('-');
    put_padded(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    put_padded(out, tm.tm_mday, 2);
    out.push_back('T');
    put_padded(out, tm.tm_hour, 2);
    out.push_back(':');
    put_padded(out, tm.tm_min, 2);
    out.push_back(':');
    put_padded(out, tm.tm_sec, 2);
    if (frac != 0) {
        out.push_back('.');
        put_padded(out, frac, 6);
    }
    out.append("+00:00");
    return out;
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

std::optional<double> parse_iso_time(std::string_view s) {
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int year, month, day, hour = 0, minute = 0, second = 0;
    long micro = 0;
    if (!digits(0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
        !digits(8, 2, day)) {
        return std::nullopt;
    }
    std::size_t pos = 10;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
        ++pos;
        if (!digits(pos, 2, hour)) return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            if (!digits(pos + 1, 2, minute)) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!digits(pos + 1, 2, second)) return std::nullopt;
                pos += 3;
                if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                    ++pos;
                    std::size_t n = 0;
                    long frac = 0;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                        if (n < 6) frac = frac * 10 + (s[pos] - '0');
                        ++n;
                        ++pos;
                    }
                    if (n == 0) return std::nullopt;
                    for (std::size_t k = n; k < 6; ++k) frac *= 10;
                    micro = frac;
                }
            }
        }
    }
    long offset = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            pos += 1;
        } else if (s[pos] == '+' || s[pos] == '-') {
            const int sign = s[pos] == '-' ? -1 : 1;
            int oh, om = 0;
            if (!digits(pos + 1, 2, oh)) return std::nullopt;
            pos += 3;
            if (pos < s.size()) {
                if (s[pos] == ':') ++pos;
                if (!digits(pos, 2, om)) return std::nullopt;
                pos += 2;
            }
            if (oh > 23 || om > 59) return std::nullopt;
            offset = sign * (oh * 3600L + om * 60L);
        } else {
            return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Days from civil (proleptic Gregorian).
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = static_cast<unsigned>(month + (month > 2 ? -3 : 9));
    const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
    const long long whole = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
    return static_cast<double>(whole * 1000000LL + micro) / 1e6;
}

bool iso_utc_shaped(std::string_view text) {
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool ok = SHAPE[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == SHAPE[i];
        if (!ok) return false;
    }
    return true;
}

std::optional<WallTime> parse_iso_utc(std::string_view text) {
    namespace chr = std::chrono;
    if (!iso_utc_shaped(text)) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t width) {
        int out = 0;
        for (std::size_t i = at; i < at + width; ++i) out = out * 10 + (text[i] - '0');
        return out;
    };
    const chr::year_month_day date{chr::year{number(0, 4)}, chr::month{static_cast<unsigned>(number(5, 2))},
                                   chr::day{static_cast<unsigned>(number(8, 2))}};
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
}

}  // namespace base
