// Reads from the fixture game process through the process-memory layer,
// against bare process_vm_readv of the same ranges in the same run, and a
// batch of 256 adjacent 64-byte ranges read in one batched call against 256
// single calls.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include "fixtures/fixture_game.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process_memory.hpp"

namespace {

constexpr std::uint64_t REGION = 0x110000000000ull;
constexpr std::uint64_t REGION_SIZE = 8ull << 20;

struct Game {
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::FixtureGame> game;
    platform::ScopedProcessHandle handle;

    Game() {
        fixtures::MemoryImage image;
        image.add_region(REGION, REGION_SIZE);
        std::string page(fixtures::IMAGE_PAGE, '\0');
        for (std::uint64_t a = REGION; a < REGION + REGION_SIZE; a += page.size()) {
            for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>((a + i) * 31 >> 3);
            image.write(a, page);
        }
        game = std::make_unique<fixtures::FixtureGame>(image, dir / "client");
        auto& api = platform::system_process_memory();
        handle = platform::ScopedProcessHandle(api, api.open_process(game->pid(), platform::PROCESS_READ_RIGHTS).handle);
    }
};

Game& game() {
    static Game g;
    return g;
}

void BM_PlatformRead(benchmark::State& state) {
    auto& g = game();
    auto& api = platform::system_process_memory();
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string buffer(size, '\0');
    for (auto _ : state) {
        const auto r = api.read_process_memory(g.handle.get(), REGION, buffer.data(), size);
        if (!r.complete(size)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlatformRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(4 << 20);

void BM_BareProcessVmReadv(benchmark::State& state) {
    auto& g = game();
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string buffer(size, '\0');
    const auto pid = static_cast<pid_t>(g.game->pid());
    for (auto _ : state) {
        iovec local{buffer.data(), size};
        iovec remote{reinterpret_cast<void*>(REGION), size};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareProcessVmReadv)->Arg(4 << 10)->Arg(64 << 10)->Arg(4 << 20);

std::vector<platform::ReadRange> adjacent_ranges(std::string& buffer) {
    std::vector<platform::ReadRange> ranges;
    for (std::size_t i = 0; i < 256; ++i) ranges.push_back({REGION + 64 * i, buffer.data() + 64 * i, 64});
    return ranges;
}

void BM_Platform256RangesBatched(benchmark::State& state) {
    auto& g = game();
    auto& api = platform::system_process_memory();
    std::string buffer(256 * 64, '\0');
    auto ranges = adjacent_ranges(buffer);
    for (auto _ : state) {
        if (api.read_process_memory_batch(g.handle.get(), ranges) != platform::ERROR_SUCCESS) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_Platform256RangesBatched);

void BM_Platform256RangesSingly(benchmark::State& state) {
    auto& g = game();
    auto& api = platform::system_process_memory();
    std::string buffer(256 * 64, '\0');
    const auto ranges = adjacent_ranges(buffer);
    for (auto _ : state) {
        for (const auto& r : ranges) {
            if (!api.read_process_memory(g.handle.get(), r.address, r.buffer, r.size).complete(r.size)) state.SkipWithError("short read");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_Platform256RangesSingly);

}  // namespace

BENCHMARK_MAIN();
