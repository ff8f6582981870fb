// The gathering observer's selection-phase read: one typed life session
// opened on the fixture game process (its readers sharing the process's
// class facts, as a run's life sessions do), its identity read of the one open
// detail card (the client table proof, the card's flags, kind and sheet id,
// the final re-read of every watched range), then the red-lock test over the
// card's requirement area on a 1920x1080 frame with red requirement text and
// an item thumbnail; against the bare open a fresh session needs (the
// process opened, its image and start time confirmed, the game module found)
// and bare process_vm_readv of exactly the ranges the read touched (each
// once, batched as the read batched them) plus one bare cv::inRange over the
// same requirement area, in the same run. The second
// and third pairs split the read: the card read alone against the bare
// ranges alone, the red-lock test alone against the bare inRange alone.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/game_frames.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/observers/life_card_kit.hpp"
#include "torvek2/observers/life_observer.hpp"
#include "torvek2/observers/life_session.hpp"

namespace {

using nlohmann::json;

struct LifeWorld {
    torvek2::testing::LifeCardKit k;
    bench_kit::KitRead measured;
    cv::Mat frame;
    // The requirement area and a thumbnail inside it, in client pixels.
    json regions = {{"requirements", {1240, 760, 1840, 820}}, {"exclusions", {{1250, 764, 1302, 816}}}};

    explicit LifeWorld(int) {
        k.card(110001);
        frame = fixtures::FrameBuilder(1920, 1080)
                    .rect(cv::Rect(1200, 100, 680, 760), {40, 44, 52})
                    .rect(cv::Rect(1250, 764, 52, 52), {200, 40, 40})
                    .text("채집 레벨 5 필요", cv::Point(1320, 770), 36, {220, 40, 40})
                    .image()
                    .clone();
        measured = bench_kit::kit_read(k, [this](std::uint32_t pid, const mini_torvek::ReadSources& sources) {
            torvek2::CurrentLifeSession session(pid, std::stop_token{}, readers_for(sources), sources);
            if (session.current_life_identity().at("settled") != true) throw std::runtime_error("life bench card is not settled");
        });
        if (torvek2::requirement_pixels(frame, regions).at("requirement_met") != false) throw std::runtime_error("life bench frame is not locked");
    }

    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) {
        torvek2::CurrentLifeSession session(pid, std::stop_token{}, readers_for(sources), sources);
        json out = session.current_life_identity();
        out["restriction_pixels"] = torvek2::requirement_pixels(frame, regions);
        return out;
    }
    // The readers of a run's life sessions, which share the process's class
    // facts, by process interface (the setup's in-image reads, the timed live ones).
    const mini_torvek::ReaderFactory& readers_for(const mini_torvek::ReadSources& sources) {
        auto at = readers.find(sources.api);
        if (at == readers.end()) {
            at = readers.emplace(sources.api, mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api)).first;
        }
        return at->second;
    }
    std::map<platform::ProcessMemoryApi*, mini_torvek::ReaderFactory> readers;
};

LifeWorld& world() { return bench_kit::world_for<LifeWorld>(0); }

void BM_LifeSelectionRead(benchmark::State& state) { bench_kit::kit_observe(state, world()); }
BENCHMARK(BM_LifeSelectionRead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the process opened afresh as the observation opens its
// session, the touched ranges read once each, batched as the read batched
// them, and one inRange over the requirement area.
void BM_LifeSelectionBare(benchmark::State& state) {
    LifeWorld& w = world();
    fixtures::BareReads reads(w.measured.ranges);
    const cv::Mat area = w.frame(cv::Rect(1240, 760, 600, 60));
    cv::Mat mask;
    for (auto _ : state) {
        const bench_kit::BareOpen opened(w.measured.game->pid());
        reads.read(w.measured.game->pid());
        cv::inRange(area, cv::Scalar(96, 0, 0), cv::Scalar(255, 147, 165), mask);
        benchmark::DoNotOptimize(cv::countNonZero(mask));
    }
    state.counters["ranges"] = static_cast<double>(w.measured.ranges.ranges.size());
}
BENCHMARK(BM_LifeSelectionBare)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The split: the card read alone (no table proof, no pixels) and the bare
// ranges alone.
void BM_LifeCardReadOnly(benchmark::State& state) {
    LifeWorld& w = world();
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const mini_torvek::ReadSources live{nullptr, w.k.dir / "resources", nullptr, w.k.dir.path()};
    for (auto _ : state) {
        torvek2::CurrentLifeSession session(w.measured.game->pid(), std::stop_token{}, w.readers_for(live), live);
        benchmark::DoNotOptimize(session.current_life_detail());
    }
}
BENCHMARK(BM_LifeCardReadOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_LifeBareRangesOnly(benchmark::State& state) { bench_kit::kit_bare(state, world()); }
BENCHMARK(BM_LifeBareRangesOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// And the pixels alone: the red-lock test against the bare inRange.
void BM_LifeRedLockOnly(benchmark::State& state) {
    LifeWorld& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(torvek2::requirement_pixels(w.frame, w.regions));
}
BENCHMARK(BM_LifeRedLockOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_LifeBareInRangeOnly(benchmark::State& state) {
    LifeWorld& w = world();
    const cv::Mat area = w.frame(cv::Rect(1240, 760, 600, 60));
    cv::Mat mask;
    for (auto _ : state) {
        cv::inRange(area, cv::Scalar(96, 0, 0), cv::Scalar(255, 147, 165), mask);
        benchmark::DoNotOptimize(cv::countNonZero(mask));
    }
}
BENCHMARK(BM_LifeBareInRangeOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
