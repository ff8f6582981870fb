#include "mini_torvek/window/timing.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::timing {
namespace {

using nlohmann::json;

const std::vector<std::string> INTERVAL_KEY = {"input", "coordinate_interval_seconds"};
const std::vector<std::string> RANDOMIZED_KEY = {"input", "coordinate_interval_randomized"};

bool usable_interval(double seconds) {
    return std::isfinite(seconds) && seconds >= MIN_COORDINATE_INTERVAL.count() &&
           seconds <= MAX_COORDINATE_INTERVAL.count();
}

std::optional<double> real_number(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string text(base::trim_ascii(v.get_ref<const std::string&>()));
    // Decimal text only: strtod would also read hexadecimal forms.
    if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double out = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return out;
}

}  // namespace

InputPhase input_phase(std::string_view name) {
    if (name == "before") return InputPhase::before;
    if (name == "hold") return InputPhase::hold;
    if (name == "after") return InputPhase::after;
    if (name == "wheel") return InputPhase::wheel;
    throw std::invalid_argument("unknown input phase: " + std::string(name));
}

base::Seconds input_delay(InputPhase phase, base::RandomSource* generator) {
    const Triangle& t = INPUT_DELAYS[static_cast<int>(phase)];
    return base::Seconds(base::random_or_system(generator).triangular(t.low.count(), t.high.count(), t.mode.count()));
}

base::Seconds coordinate_interval(Store* store) {
    double fallback =
        execution_rules::number("input.coordinate_interval_seconds", DEFAULT_COORDINATE_INTERVAL.count());
    if (!usable_interval(fallback)) fallback = DEFAULT_COORDINATE_INTERVAL.count();
    if (!store) return base::Seconds(fallback);
    const json saved = store->preference(INTERVAL_KEY, fallback);
    if (!saved.is_number()) return base::Seconds(fallback);
    const double v = saved.get<double>();
    return base::Seconds(usable_interval(v) ? v : fallback);
}

bool coordinate_interval_randomized(Store* store) {
    if (!store) return true;
    const json saved = store->preference(RANDOMIZED_KEY, true);
    return saved.is_boolean() ? saved.get<bool>() : true;
}

base::Seconds sample_input_interval(base::Seconds interval, bool randomized, base::RandomSource* generator) {
    if (!randomized) return interval;
    return base::Seconds(base::random_or_system(generator).uniform(interval.count(), interval.count() + 0.25));
}

base::Seconds fishing_movement_hold(base::RandomSource* generator) {
    return base::Seconds(base::random_or_system(generator).uniform(FISHING_HOLD_LOW.count(), FISHING_HOLD_HIGH.count()));
}

std::pair<base::Seconds, base::Seconds> repeat_interval(const json& minimum, const json& maximum) {
    const auto low = real_number(minimum);
    const auto high = real_number(maximum);
    require(low && high, "재실행 간격은 초 단위 숫자로 입력해 주세요.");
    require(std::isfinite(*low) && std::isfinite(*high) && 0 <= *low && *low <= *high,
            "재실행 간격은 0 이상이며 최소 ≤ 최대여야 합니다.");
    return {base::Seconds(*low), base::Seconds(*high)};
}

base::Seconds repeat_delay(const json& minimum, const json& maximum, base::RandomSource* generator) {
    const auto [low, high] = repeat_interval(minimum, maximum);
    return base::Seconds(base::random_or_system(generator).uniform(low.count(), high.count()));
}

}  // namespace mini_torvek::timing
