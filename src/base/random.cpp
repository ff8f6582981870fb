#include "base/random.hpp"

#include <cmath>
#include <cstring>

#include "base/digest.hpp"

namespace base {

double RandomSource::unit() {
    // The top 53 bits fill a double's mantissa exactly.
    return static_cast<double>(next_bits() >> 11) * 0x1.0p-53;
}

double RandomSource::uniform(double low, double high) { return low + (high - low) * unit(); }

double RandomSource::triangular(double low, double high, double mode) {
    if (high == low) return low;
    double u = unit();
    double c = (mode - low) / (high - low);
    if (u > c) {
        // Mirror onto the other side of the peak.
        u = 1.0 - u;
        c = 1.0 - c;
        std::swap(low, high);
    }
    return low + (high - low) * std::sqrt(u * c);
}

std::uint64_t SystemRandom::next_bits() {
    const auto bytes = random_bytes(sizeof(std::uint64_t));
    std::uint64_t out = 0;
    std::memcpy(&out, bytes.data(), sizeof out);
    return out;
}

RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

}  // namespace base
