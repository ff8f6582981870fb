#pragma once
// The user's idleness: the session's last-input stamp, held keys, one idle
// sample and the idle wait. The program never records which key was
// pressed, what was typed or where the pointer was. Every wait polls its
// stop token at least every WAIT_POLL and runs on the given clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace mini_torvek {

class Store;

inline constexpr std::string_view MSG_USER_STOPPED = "사용자가 작업을 중단했습니다.";
// The longest a wait sleeps before it looks at its stop token again.
inline constexpr auto WAIT_POLL = std::chrono::milliseconds(100);

// The idle delay's source: a getter answering a number of seconds as the
// user's settings and the rules write it (any other answer falls back to
// 5 s). Empty: the rule focus.idle_seconds.
using IdleSecondsSource = std::function<nlohmann::json()>;
// A fixed number as a source.
IdleSecondsSource idle_seconds_value(base::Seconds seconds);

struct IdleObservation {
    bool ready = false;
    std::string reason;  // observation_unavailable, input_timestamp_changed, input_held, recent_input, ready
    base::Seconds required_seconds{5.0};
    std::optional<std::uint32_t> stamp;
    std::optional<std::uint32_t> stamp_after;
    std::optional<base::Seconds> elapsed_seconds;  // to the millisecond
    std::optional<bool> held;
    bool owned_stamp_matches = false;
};

// Where waits report: a status line, or (for an automation service) its
// Store, which receives the wait diagnostics as log rows.
struct StatusSink {
    std::function<void(const std::string&)> line;
    Store* store = nullptr;
    explicit operator bool() const { return static_cast<bool>(line) || store != nullptr; }
};

std::optional<std::uint32_t> last_input_stamp();
// Time since the last input over the wrapping tick; zero without a stamp.
base::Seconds seconds_since_input();
// Any key or mouse button (virtual keys 1..254) held down now.
bool input_is_held();

// `input_is_held` for the guards of one input path, which ask it several
// times per press: a scan that found nothing down stays the answer while the
// session's input stamp stays, as any key or button going down moves the
// stamp. Two inputs within one tick share a stamp, so only a scan begun a
// tick after the stamp is kept.
class HeldInputScan {
public:
    // `stamp`: the last-input stamp read before this call.
    bool held(std::optional<std::uint32_t> stamp);

private:
    std::optional<std::uint32_t> clear_stamp_;  // the stamp of the last scan that was kept
};
// The user's `input.resume_delay_seconds`, else the rule focus.idle_seconds;
// anything but a number in 0..3600 gives 5.
base::Seconds input_resume_delay_seconds(Store* store = nullptr);
// The idle delay a stored or ruled number gives (5 s for anything else).
base::Seconds resolve_idle_seconds(const nlohmann::json& value);
// `scan`: the caller's held-input scan, else a fresh one.
IdleObservation observe_input_idle(const IdleSecondsSource& idle_seconds = {},
                                   std::optional<std::uint32_t> own_stamp = std::nullopt,
                                   HeldInputScan* scan = nullptr);
std::string input_wait_message(const IdleObservation* observation);
// Returns once the user is idle (every recent input counts, the program's own
// too). Cancelled on a stop; what `check` throws passes through.
void wait_input_idle(std::stop_token cancel, const StatusSink& status = {}, const IdleSecondsSource& idle_seconds = {},
                     const std::function<void()>& check = {}, base::Clock& clock = base::system_clock());

}  // namespace mini_torvek
