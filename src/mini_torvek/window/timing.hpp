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

#include "base/random.hpp"

namespace mini_torvek {

class Store;

namespace timing {

// A triangular distribution (seconds).
struct Triangle {
    double low;
    double high;
    double mode;
};

enum class InputPhase { before, hold, after, wheel };

// Per phase: after focus and before the guards (before), between press and
// release (hold), after the release (after), after each wheel event (wheel).
inline constexpr Triangle INPUT_DELAYS[] = {
    {0.12, 0.32, 0.2},
    {0.055, 0.13, 0.085},
    {0.12, 0.3, 0.18},
    {0.1, 0.18, 0.13},
};

inline constexpr std::pair<double, double> DEFAULT_REPEAT_INTERVAL{1.0, 3.0};
// How long a dungeon state or an entry option may stay unreadable.
inline constexpr double DUNGEON_UNKNOWN_LIMIT = 1800.0;
// Spacing of the opted-in food key presses during Abyss runs.
inline constexpr double ABYSS_FOOD_INTERVAL = 120.0;
// Divisor of the window's waits for processing inputs.
inline constexpr double PROCESSING_INPUT_SPEED = 1.5;

inline constexpr double DEFAULT_COORDINATE_INTERVAL = 0.8;
inline constexpr double MIN_COORDINATE_INTERVAL = 0.1;
inline constexpr double MAX_COORDINATE_INTERVAL = 60.0;
inline constexpr double FISHING_HOLD_LOW = 0.131;
inline constexpr double FISHING_HOLD_HIGH = 0.159;

double input_delay(InputPhase phase, base::RandomSource* generator = nullptr);
// "before", "hold", "after" or "wheel"; std::invalid_argument for another name.
InputPhase input_phase(std::string_view name);

// The user's press-to-press interval (0.1..60 s), else the rule's, else 0.8 s.
double coordinate_interval_seconds(Store* store = nullptr);
// The user's setting when it is a boolean; true otherwise.
bool coordinate_interval_randomized(Store* store = nullptr);
// Uniform in [base, base + 0.25] when randomised, else base.
double sample_input_interval(double base, bool randomized = true, base::RandomSource* generator = nullptr);
double fishing_movement_hold_seconds(base::RandomSource* generator = nullptr);

// Numbers or decimal texts, finite, 0 <= low <= high; else MiniError.
std::pair<double, double> repeat_interval(const nlohmann::json& minimum, const nlohmann::json& maximum);
double repeat_delay(const nlohmann::json& minimum, const nlohmann::json& maximum,
                    base::RandomSource* generator = nullptr);

}  // namespace timing
}  // namespace mini_torvek
