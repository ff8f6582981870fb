#pragma once
// Random draws for the program's own pacing and click scatter. By default the
// operating system's cryptographic generator (the one behind random_bytes);
// tests pass a seeded source so a draw sequence can be repeated.
//
// Threads: SystemRandom is safe from any thread; a SeededRandom belongs to one
// thread at a time.

#include <cstdint>
#include <random>

namespace base {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // 64 uniformly random bits.
    virtual std::uint64_t next_bits() = 0;

    // A uniform real in [0, 1).
    double unit();
    // A uniform real between low and high.
    double uniform(double low, double high);
    // A triangular draw on [low, high] whose most likely value is mode.
    double triangular(double low, double high, double mode);
};

class SystemRandom final : public RandomSource {
public:
    std::uint64_t next_bits() override;
};

// The process-wide operating-system source.
RandomSource& system_random();

class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t next_bits() override { return engine_(); }

private:
    std::mt19937_64 engine_;
};

// The given source, or the system source when none is given.
inline RandomSource& random_or_system(RandomSource* source) { return source ? *source : system_random(); }

}  // namespace base
