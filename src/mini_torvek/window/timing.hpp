#pragma once
// The rhythm of the program's own input: the short randomised delays around
// and during each press, the press-to-press interval of coordinate tapes, the
// hold of the fishing movement keys and the random wait between repetitions
// of a job. Timing decides only when an input is sent; it never adds, drops
// or misses one.
//
// Stateless; any thread may draw. Preferences are read from the Store on every
// call, so a change saved while a job runs applies to the next gap.

#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/random.hpp"

namespace mini_torvek {

class Store;

namespace timing {

// A triangular distribution.
struct Triangle {
    base::Seconds low;
    base::Seconds high;
    base::Seconds mode;
};

enum class InputPhase { before, hold, after, wheel };

// Per phase: after focus and before the guards (before), between press and
// release (hold), after the release (after), after each wheel event (wheel).
inline constexpr Triangle INPUT_DELAYS[] = {
    {base::Seconds{0.12}, base::Seconds{0.32}, base::Seconds{0.2}},
    {base::Seconds{0.055}, base::Seconds{0.13}, base::Seconds{0.085}},
    {base::Seconds{0.12}, base::Seconds{0.3}, base::Seconds{0.18}},
    {base::Seconds{0.1}, base::Seconds{0.18}, base::Seconds{0.13}},
};

inline constexpr std::pair<base::Seconds, base::Seconds> DEFAULT_REPEAT_INTERVAL{base::Seconds{1.0}, base::Seconds{3.0}};
// How long a dungeon state or an entry option may stay unreadable.
inline constexpr base::Seconds DUNGEON_UNKNOWN_LIMIT{1800.0};
// Spacing of the opted-in food key presses during Abyss runs.
inline constexpr base::Seconds ABYSS_FOOD_INTERVAL{120.0};
// Divisor of the window's waits for processing inputs.
inline constexpr double PROCESSING_INPUT_SPEED = 1.5;

inline constexpr base::Seconds DEFAULT_COORDINATE_INTERVAL{0.8};
inline constexpr base::Seconds MIN_COORDINATE_INTERVAL{0.1};
inline constexpr base::Seconds MAX_COORDINATE_INTERVAL{60.0};
inline constexpr base::Seconds FISHING_HOLD_LOW{0.131};
inline constexpr base::Seconds FISHING_HOLD_HIGH{0.159};

base::Seconds input_delay(InputPhase phase, base::RandomSource* generator = nullptr);
// "before", "hold", "after" or "wheel"; std::invalid_argument for another name.
InputPhase input_phase(std::string_view name);

// The user's press-to-press interval (0.1..60 s), else the rule's, else 0.8 s
// (both written in seconds).
base::Seconds coordinate_interval(Store* store = nullptr);
// The user's setting when it is a boolean; true otherwise.
bool coordinate_interval_randomized(Store* store = nullptr);
// Uniform in [interval, interval + 0.25 s] when randomised, else interval.
base::Seconds sample_input_interval(base::Seconds interval, bool randomized = true,
                                    base::RandomSource* generator = nullptr);
base::Seconds fishing_movement_hold(base::RandomSource* generator = nullptr);

// Seconds as numbers or decimal texts, finite, 0 <= low <= high; else MiniError.
std::pair<base::Seconds, base::Seconds> repeat_interval(const nlohmann::json& minimum, const nlohmann::json& maximum);
base::Seconds repeat_delay(const nlohmann::json& minimum, const nlohmann::json& maximum,
                           base::RandomSource* generator = nullptr);

}  // namespace timing
}  // namespace mini_torvek
