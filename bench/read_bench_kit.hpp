#pragma once
// Helpers of the benchmarks that measure a guarded read against the bare
// process reads it stands for: one fixture world per benchmark argument,
// built on first use and kept for the run, and the loop that reads every
// touched range once on the real fixture process, batched as the read was.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/read_ranges.hpp"

namespace bench_kit {

template <typename World>
World& world_for(int argument) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[argument];
    if (!w) w = std::make_unique<World>(argument);
    return *w;
}

// The touched ranges read bare once per iteration, batched as the read
// batched them; `bytes` (when not 0) is reported beside the range count.
inline void bare_ranges(benchmark::State& state, std::uint32_t pid, const fixtures::TouchedRanges& touched,
                        std::size_t bytes = 0) {
    fixtures::BareReads reads(touched);
    for (auto _ : state) reads.read(pid);
    state.counters["ranges"] = static_cast<double>(touched.ranges.size());
    if (bytes != 0) state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace bench_kit
