#pragma once
// The character's own fishing messages (mode, state, cooldown, tension
// gauge) and `FishingReceipt`, which follows one cast: it binds the first
// fresh personal `WAIT` after the cast input, hands out at most one pull
// token per rising gauge update inside the gauge's open window, and holds the
// terminal outcome. Messages about other characters are not decoded at all.
//
// All times are wall-clock seconds on the capture's time base; windows are
// anchored to the capture time of the message that defined them.
//
// Threads: a receipt is owned by manual fishing's worker thread.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/gameio/packet_protocol.hpp"

namespace mini_torvek {

namespace fishing_packets {

inline constexpr std::uint32_t MODE = 130567;
inline constexpr std::uint32_t STATE = 130568;
inline constexpr std::uint32_t COOLDOWN = 130569;
inline constexpr std::uint32_t GAUGE = 130570;
extern const std::set<std::uint32_t> FISHING_OPS;

inline constexpr int NO_CAST = 0;
inline constexpr int WAIT = 1;
inline constexpr int BITE = 2;
inline constexpr int SUCCEED = 3;
inline constexpr int FAILED = 4;
inline constexpr int ABORTED = 5;

// What `decode` attaches to an event as its `typed` fields: the message's
// kind and the values it wrote into the event's object.
struct FishingEventFields final : TypedEventFields {
    enum class Kind { mode, state, cooldown, gauge };
    Kind kind = Kind::mode;
    bool auto_mode = false;
    int state = NO_CAST;
    double start_offset = 0, duration = 0;
    double current = 0, target = 0, begin_offset = 0, end_offset = 0, chance_offset = 0;
};

bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event);

}  // namespace fishing_packets

// A refused argument of `invalidate` or `recover`; what() is the reason code.
class FishingArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class FishingReceipt {
public:
    explicit FishingReceipt(double after, bool after_terminal = false);

    // Reads the event's typed fishing fields when the decoder attached them,
    // else its object; the outcome is the same either way.
    bool accept(const ServerEvent& event);
    bool invalidate(const std::string& reason = "stream_gap", std::optional<double> after = std::nullopt);
    // `epoch` must be a non-negative integer when given.
    bool recover(std::optional<double> after = std::nullopt, std::optional<long long> epoch = std::nullopt,
                 std::optional<std::string> flow = std::nullopt, bool new_flow = false);
    std::optional<long long> pull_candidate(double now) const;
    bool mark_pull(long long token, double now);
    // The terminal record, or null before the terminal.
    nlohmann::json result() const;
    // Whether `result` has a record; the watch asks after every event.
    bool has_result() const { return terminal && terminal_state.has_value(); }

    struct Gauge {
        double current = 0, target = 0, begin_offset = 0, end_offset = 0, chance_offset = 0;
        double at = 0;
        bool operator==(const Gauge&) const = default;
    };

    double after;
    bool after_terminal;
    std::optional<std::string> flow;
    std::optional<long long> epoch;
    std::set<std::pair<long long, std::string>> retired;
    bool bind_next = false;
    std::optional<int> state;
    std::optional<bool> auto_mode;
    bool started = false;
    bool terminal = false;
    std::optional<double> terminal_at;
    std::optional<int> terminal_state;
    std::optional<double> last_at;
    bool invalid = false;
    bool recovery_enabled = false;
    std::optional<Gauge> gauge;
    long long gauge_version = 0;
    std::optional<std::pair<std::pair<long long, std::string>, Gauge>> last_gauge;
    double cooldown_until = 0;
    long long pull_count = 0;
    long long pulled_version = 0;

private:
    void drop_authority(std::optional<double> raise_after);
    void bind(long long event_epoch, std::string_view event_flow);
};

}  // namespace mini_torvek
