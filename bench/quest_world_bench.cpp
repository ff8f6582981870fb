// One advance of the shipped quest session playing the egg errand on the
// reactive quest world, at three points of the run, against the bare reads
// that same advance makes, in the same run:
//   - map card: the map open on the part-time job category, the card list
//     still to scroll;
//   - movement: the game's own walk to Caitin under way;
//   - delivery: the delivery window open, its stacks still to pick.
// At each point the world is held still as a game that stopped answering is:
// the walk's timers go (it never ends), the open screen takes no press (the
// pointer still follows), so every timed advance meets the same state and
// sends nothing the world acts on. The advance is the session's whole tick:
// the frame, the memory readers of every observer the node asks, the
// planner and the guards.
//
// The bare path reads what the advance read, once, as a plain reader would:
// the memory ranges the session's process reads logged during one advance
// (its reads go through the logging reader the session was built with),
// each byte once, every range known after the same number of pointer hops
// in one process_vm_readv, and one grab of the game window's client area
// (BM_BareMemoryReads: the memory reads alone). It neither hashes nor
// compares the grab: the advance's frame digest is the session's own record
// (in the held world the frame stands still, so the session compares it with
// the latest frame hashed instead of hashing it). The map card, UI layout,
// delivery window and quest state sessions learn the game's classes once
// per process and read ahead, in one batched call, what their factory's
// last session read: the advance's log holds that batch, the single reads
// it did not hold and the final checks (the quest state read's is one
// batched read of every range its pass read), and the bare path reads each
// of those bytes once (the class records learnt once are read by neither; a
// check's second read of a byte is left out, as a plain reader relies on
// what it read). Counters: the
// ranges, bytes and read calls of the advance, the bare path's calls. The
// CPU times are
// the whole process's (the session digests its captures on threads of its
// own); the logging reader's own cost (one append per range) is in the
// advance's.
//
// A profiler that cannot follow the system's process calls (callgrind lacks
// pidfd_open) profiles the same advance on a second world whose session
// reads the game's image in this process (BM_AdvanceInImage); with one
// iteration, the part between held_advance and benchmark::Shutdown is one
// advance on every thread:
//   valgrind --tool=callgrind --dump-before='*held_advance*'
//     --dump-before='benchmark::Shutdown*' quest_world_bench
//     --benchmark_filter=BM_AdvanceInImage/<point> --benchmark_min_time=0.01
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/fake_process.hpp"
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/logged_process.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/window/screen_capture.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t QUEST = 7658096;

enum Point { MAP_CARD = 0, MOVEMENT = 1, DELIVERY = 2 };
const char* const POINT_NAMES[] = {"map_card", "movement", "delivery"};

// Whether the world stands at the point.
bool reached(Point point, const json& state) {
    const json& screen = state.at("screen");
    switch (point) {
        case MAP_CARD:
            return screen.value("kind", "") == "map" && screen.value("panel", json::object()).value("category", 0) == 2;
        case MOVEMENT: {
            const json& activity = state.value("activity", json::object());
            return activity.value("purpose", "") == "objective";
        }
        case DELIVERY:
            return screen.value("kind", "") == "deliver";
    }
    return false;
}

// One world run by the shipped session to a point and held there.
struct HeldRun {
    fixtures::ShippedResourceScope resources;
    fixtures::RulesScope rules{fixtures::shipped_rules()};
    torvek2::paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::QuestWorld> world;
    fixtures::LoggedProcess logged;
    std::unique_ptr<fixtures::FakeProcess> in_image;
    std::unique_ptr<torvek2::PreparationSession> session;
    json report;
    std::size_t advances = 0;

    HeldRun(Point point, bool image_reads) : world(fixtures::QuestWorld::create(dir / "world")) {
        if (image_reads) in_image = std::make_unique<fixtures::FakeProcess>(world->image());
        torvek2::PreparationOptions o;
        o.engine_root = TORVEK_BIN_DIR;
        o.storage = world->data_root() / "quests" / "item-1";
        o.game_path = world->game_path().string();
        o.cli_path = world->cli_path().string();
        o.clock = &world->clock();
        o.process_memory = image_reads ? static_cast<platform::ProcessMemoryApi*>(in_image.get()) : &logged;
        o.selected_quest = {{"quest_id", QUEST}, {"quest_title", "케이틴의 달걀 심부름"}, {"character_id", world->character_id()}};
        session = std::make_unique<torvek2::PreparationSession>(std::move(o));
        report = session->request_start(QUEST, true);
        // The run as the bridge drives it: an advance about once a second.
        for (int i = 0; i < 900 && !reached(point, world->state()); ++i) {
            if (!torvek2::observation_can_progress(report)) {
                throw std::logic_error(std::string("the run stopped before the ") + POINT_NAMES[point] + ": " +
                                       report.dump().substr(0, 600));
            }
            step();
        }
        if (!reached(point, world->state())) throw std::logic_error(std::string("the run never reached the ") + POINT_NAMES[point]);
        world->change([](json& s) {
            s["timers"] = json::array();
            s["controls_hung"] = true;
        });
        // The inputs the session sends into the held world and its first
        // waits settle; from then on an advance meets the same state.
        std::size_t last_calls = 0;
        int same = 0;
        for (int i = 0; i < 60 && same < 3; ++i) {
            const std::size_t inputs = world->input_log().size();
            const std::size_t before = logged.read_calls() + (in_image ? in_image->read_calls() : 0);
            step();
            const std::size_t calls = logged.read_calls() + (in_image ? in_image->read_calls() : 0) - before;
            same = world->input_log().size() == inputs && calls == last_calls ? same + 1 : 0;
            last_calls = calls;
        }
        if (same < 3) throw std::logic_error(std::string("the held run never settled at the ") + POINT_NAMES[point]);
        if (!torvek2::observation_can_progress(report)) throw std::logic_error("the held run ended: " + report.dump().substr(0, 600));
    }
    // What the held advance does: the point, the node and the run's status and reason.
    std::string label(Point point) const {
        const json& e = report.at("execution");
        return std::string(POINT_NAMES[point]) + " " + e.value("node", json::object()).value("id", "") + " " + e.value("status", "") + ":" +
               e.value("reason", "");
    }
    ~HeldRun() {
        if (session) session->close();
    }

    // The bridge's one-second wait, then one advance.
    void wait() { world->clock().sleep_for(std::chrono::seconds(1)); }
    void advance() {
        report = session->advance();
        ++advances;
    }
    void step() {
        wait();
        advance();
    }
};

// The run held at a point, with one kind of reads. One world lives at a
// time: a world is the process's current desktop, so the benchmarks of one
// point and kind run one after another on the same world.
std::unique_ptr<HeldRun> current_run;  // ended before the program's statics are

HeldRun& held(Point point, bool image_reads) {
    static std::pair<int, bool> at{-1, false};
    if (!current_run || at != std::pair<int, bool>{point, image_reads}) {
        current_run.reset();
        current_run = std::make_unique<HeldRun>(point, image_reads);
        at = {point, image_reads};
    }
    return *current_run;
}

// What one held advance read: its memory ranges and the game window's client area.
struct AdvanceReads {
    fixtures::TouchedRanges ranges;
    mini_torvek::CaptureBounds client{};
};

AdvanceReads reads_of(HeldRun& run) {
    run.logged.clear_log();
    const std::size_t inputs = run.world->input_log().size();
    run.step();
    if (run.world->input_log().size() != inputs) throw std::logic_error("the held advance sent an input");
    AdvanceReads out;
    out.ranges = fixtures::touched_ranges(run.logged.read_log());
    if (out.ranges.ranges.empty()) throw std::logic_error("the held advance read nothing");
    platform::VirtualDesktop& desktop = *run.world->desktop();
    platform::RECT rect{};
    platform::POINT origin{0, 0};
    if (!desktop.get_client_rect(run.world->hwnd(), &rect) || !desktop.client_to_screen(run.world->hwnd(), &origin)) {
        throw std::logic_error("the game window has no client area");
    }
    out.client = {origin.x, origin.y, origin.x + rect.right - rect.left, origin.y + rect.bottom - rect.top};
    return out;
}

void BM_Advance(benchmark::State& state) {
    HeldRun& run = held(static_cast<Point>(state.range(0)), false);
    for (auto _ : state) {
        state.PauseTiming();
        run.wait();
        run.logged.clear_log();
        state.ResumeTiming();
        run.advance();
    }
    if (!torvek2::observation_can_progress(run.report)) state.SkipWithError("the held run ended");
    state.SetLabel(run.label(static_cast<Point>(state.range(0))));
}

void BM_BareReads(benchmark::State& state) {
    HeldRun& run = held(static_cast<Point>(state.range(0)), false);
    const AdvanceReads reads = reads_of(run);
    fixtures::PlainReads plain(reads.ranges, run.world->image());
    const std::uint32_t pid = run.world->pid();
    for (auto _ : state) {
        plain.read(pid);
        benchmark::DoNotOptimize(mini_torvek::capture_region(reads.client).data);
    }
    state.SetLabel(run.label(static_cast<Point>(state.range(0))));
    state.counters["ranges"] = static_cast<double>(reads.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(reads.ranges.bytes);
    state.counters["advance_calls"] = static_cast<double>(reads.ranges.calls.empty() ? 0 : reads.ranges.calls.back() - reads.ranges.calls.front() + 1);
    state.counters["bare_calls"] = static_cast<double>(plain.calls());
}

// The memory reads alone.
void BM_BareMemoryReads(benchmark::State& state) {
    HeldRun& run = held(static_cast<Point>(state.range(0)), false);
    const AdvanceReads reads = reads_of(run);
    fixtures::PlainReads plain(reads.ranges, run.world->image());
    const std::uint32_t pid = run.world->pid();
    for (auto _ : state) plain.read(pid);
    state.SetLabel(run.label(static_cast<Point>(state.range(0))));
}

// The advance alone, where a profiler can find it (--toggle-collect).
[[gnu::noinline]] void held_advance(HeldRun& run) { run.advance(); }

void BM_AdvanceInImage(benchmark::State& state) {
    HeldRun& run = held(static_cast<Point>(state.range(0)), true);
    for (auto _ : state) {
        state.PauseTiming();
        run.wait();
        run.in_image->clear_log();
        state.ResumeTiming();
        held_advance(run);
    }
    if (!torvek2::observation_can_progress(run.report)) state.SkipWithError("the held run ended");
    state.SetLabel(run.label(static_cast<Point>(state.range(0))));
}

// Point by point, the session's advance and the bare reads on one world,
// then the advance on the image in this process on another.
void registered() {
    for (const int point : {MAP_CARD, MOVEMENT, DELIVERY}) {
        benchmark::RegisterBenchmark("BM_Advance", BM_Advance)->Arg(point)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_BareReads", BM_BareReads)->Arg(point)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_BareMemoryReads", BM_BareMemoryReads)->Arg(point)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_AdvanceInImage", BM_AdvanceInImage)->Arg(point)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registered();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    current_run.reset();
    return 0;
}
