// The quest reader's heap walk and needle scan over a fixture game process
// holding 512 MiB of private read-write memory with a few hundred planted
// needles, against bare process_vm_readv of the same regions in 4 MiB chunks
// each scanned once for all needles (every aligned word compared with each),
// in the same run; and memmem alone over an in-process buffer of the same
// bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include "fixtures/fixture_game.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/quest_memory.hpp"

namespace {

constexpr std::uint64_t REGION = 0x110000000000ull;
constexpr std::uint64_t REGION_SIZE = 512ull << 20;
const std::vector<std::uint64_t> NEEDLES = {0x00007FF612345678ull, 0x00007FF612345a10ull, 0x00007FF612345c48ull};

struct Game {
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::FixtureGame> game;
    std::vector<mini_torvek::HeapRegion> regions;
    std::uint64_t scanned_bytes = 0;

    Game() {
        fixtures::MemoryImage image;
        image.add_region(REGION, REGION_SIZE);
        // A few hundred needles spread over the region, and filler bytes
        // in every page so the memory is not the zero page.
        for (std::uint64_t page = 0; page < REGION_SIZE / fixtures::IMAGE_PAGE; page += 1) {
            image.write_u64(REGION + page * fixtures::IMAGE_PAGE + 64, page * 0x9E3779B97F4A7C15ull);
        }
        for (int i = 0; i < 300; ++i) {
            image.write_u64(REGION + (static_cast<std::uint64_t>(i) * 1747u % (REGION_SIZE / 4096)) * 4096 + 8 * (i % 500),
                            NEEDLES[static_cast<std::size_t>(i) % NEEDLES.size()]);
        }
        game = std::make_unique<fixtures::FixtureGame>(image, dir / "client");
        mini_torvek::QuestReader reader(game->pid());
        reader.heap_regions([&](const mini_torvek::HeapRegion& r) {
            regions.push_back(r);
            scanned_bytes += r.size;
        });
    }
};

Game& game() {
    static Game g;
    return g;
}

void BM_QuestHeapScan(benchmark::State& state) {
    auto& g = game();
    mini_torvek::QuestReader reader(g.game->pid());
    std::size_t hits = 0;
    for (auto _ : state) {
        std::uint64_t scanned = 0;
        const auto found = reader.scan_heap(NEEDLES, base::system_clock(), base::system_clock().monotonic_now(), scanned);
        hits = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.scanned_bytes));
}
BENCHMARK(BM_QuestHeapScan)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_BareReadAndSinglePass(benchmark::State& state) {
    auto& g = game();
    const auto pid = static_cast<pid_t>(g.game->pid());
    std::vector<std::uint64_t> chunk((4u << 20) / 8);
    std::size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const auto& r : g.regions) {
            for (std::uint64_t off = 0; off < r.size; off += chunk.size() * 8) {
                const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() * 8, r.size - off));
                iovec local{chunk.data(), size};
                iovec remote{reinterpret_cast<void*>(r.base + off), size};
                if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) continue;
                // Regions and chunks start on 8-byte boundaries, so the words
                // are the aligned addresses.
                const std::size_t words = size / 8;
                for (std::size_t i = 0; i < words; ++i) {
                    const std::uint64_t w = chunk[i];
                    hits += static_cast<std::size_t>(w == NEEDLES[0]) + static_cast<std::size_t>(w == NEEDLES[1]) +
                            static_cast<std::size_t>(w == NEEDLES[2]);
                }
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.scanned_bytes));
}
BENCHMARK(BM_BareReadAndSinglePass)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_MemmemInProcess(benchmark::State& state) {
    auto& g = game();
    // The same bytes, copied once into this process.
    static std::string copy = [&] {
        std::string out(REGION_SIZE, '\0');
        const auto pid = static_cast<pid_t>(g.game->pid());
        for (std::uint64_t off = 0; off < REGION_SIZE; off += 4u << 20) {
            iovec local{out.data() + off, 4u << 20};
            iovec remote{reinterpret_cast<void*>(REGION + off), 4u << 20};
            ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        }
        return out;
    }();
    for (auto _ : state) {
        std::size_t hits = 0;
        for (const auto needle : NEEDLES) {
            const char* at = copy.data();
            const char* end = copy.data() + copy.size();
            while (const void* m = ::memmem(at, static_cast<std::size_t>(end - at), &needle, 8)) {
                at = static_cast<const char*>(m) + 8;
                ++hits;
                if (at >= end) break;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * REGION_SIZE));
}
BENCHMARK(BM_MemmemInProcess)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
