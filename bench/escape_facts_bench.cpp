// The price of proving the Escape receiver's lossy scale: the bounded
// double-precision replay with an error ball per step over a 128-level
// transform chain, against the same chain multiplied in plain float (the
// client's own arithmetic, no bounds), in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/float_transform_chain.hpp"
#include "torvek2/ui/material_escape_native.hpp"

namespace {

namespace me = torvek2::material_escape_native;

std::vector<me::TransformLevel> chain_of(int levels) {
    std::vector<me::TransformLevel> chain;
    for (int i = 0; i < levels; ++i) {
        const double half = 0.05 * (i % 9) / 2;
        chain.push_back({{0, 0, std::sin(half), std::cos(half)}, {1.0 + 0.001 * (i % 5), i % 17 == 3 ? -1.0 : 1.0, 1.0}});
    }
    return chain;
}

void BM_LossyScaleBounded(benchmark::State& state) {
    const auto chain = chain_of(128);
    for (auto _ : state) benchmark::DoNotOptimize(me::lossy_scale_from_chain(chain));
}
BENCHMARK(BM_LossyScaleBounded);

// The bare path: the client's own float arithmetic over the same chain.
void BM_LossyScalePlainFloat(benchmark::State& state) {
    const auto chain = chain_of(128);
    for (auto _ : state) benchmark::DoNotOptimize(fixtures::float_lossy_scale(chain));
}
BENCHMARK(BM_LossyScalePlainFloat);

}  // namespace

BENCHMARK_MAIN();
