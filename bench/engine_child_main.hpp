#pragma once
// The main of a benchmark whose step runs in the engine child: the program
// frees and reuses memory as that child does
// (platform::keep_freed_memory_for_reuse), so the allocator's costs are the
// shipped path's.

#include <benchmark/benchmark.h>

#include "platform/process.hpp"

#define TORVEK_ENGINE_CHILD_BENCHMARK_MAIN()                                   \
    int main(int argc, char** argv) {                                          \
        platform::keep_freed_memory_for_reuse();                               \
        benchmark::Initialize(&argc, argv);                                    \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;      \
        benchmark::RunSpecifiedBenchmarks();                                   \
        benchmark::Shutdown();                                                 \
        return 0;                                                              \
    }
