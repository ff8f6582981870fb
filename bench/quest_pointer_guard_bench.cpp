// One phase of the last-moment pointer guard: the click on the delivery
// window's submit button after a verified probe. Each phase opens a fresh
// typed quest UI session on the fixture game process, re-reads the whole
// scene (the delivery layout with its requirements, selections, offered
// stacks and item rows, the callback binding, an occlusion observation per
// control, the submit button's native geometry and the game's pointer
// state), re-verifies the probe and compares; against bare process_vm_readv
// of exactly the ranges that phase touched (taken from the in-memory image's
// read log), each once and batched as the phase batched them, in the same
// run. Also: the cached digest of the client's UnityPlayer.dll that each
// fresh native reader asks for, and how many files a phase hashes in full.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "fixtures/read_ranges.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace {

using nlohmann::json;
namespace qa = torvek2::quest_ui_actions;

struct GuardWorld {
    fixtures::quest_ui::DeliveryScreenKit k;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{1'800'000'000}}, false};
    json binding;
    json frame;
    torvek2::InputContext context;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::size_t touched_runs = 0;
    std::unique_ptr<fixtures::FixtureGame> game;

    // With `in_image` the world stays on the in-memory image (no fixture
    // game process is started).
    explicit GuardWorld(int in_image) {
        k.pointer.build({{1, {5, 5}, 10.0f, {k.target}}}, {k.target, k.button_object(k.buttons.size() - 1)});
        k.publish();
        const std::string dispatched = base::iso_utc(clock.utc_now() - std::chrono::milliseconds(100));
        frame = k.frame("bench");
        frame["captured_at"] = base::iso_utc(clock.utc_now());
        frame["viewport"] = {{"width", 2880}, {"height", 1620}};
        frame["input_owner"] = {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", frame["captured_at"]}};

        // The tick that proposed the probe, on the in-memory image.
        {
            auto session = k.delivery_session(&clock);
            frame["process_started_at"] = session->reader().started_at_text();
            const json snapshot = session->attach_current_geometry(session->current_layout("delivery.item"), frame);
            for (const json& c : snapshot["candidates"]) {
                if (c["tag"] == fixtures::quest_ui::DeliveryScreenKit::SUBMIT_TAG) {
                    binding = qa::prepare_pointer_proposal(k.dir.path(), c, snapshot, frame).at("probe_context");
                }
            }
        }
        // The probe was sent and the game's pointer cache shows its pixel.
        k.pointer.move_cache(0, {binding["point_screen"][0].get<float>(), binding["point_screen"][1].get<float>()}, 10.5f);
        frame["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                          {"operation_id", "op-1"},
                                          {"dispatch_finished_at", dispatched},
                                          {"command", {{"kind", "pointer_probe"}, {"probe_context", binding}}}};
        context = fixtures::quest_ui::guard_context(k.image.pid, frame["process_started_at"]);

        // One click phase in memory gives the ranges it touches.
        bench_kit::touched_by(k.image, k.dir / "resources", [this](const mini_torvek::ReadSources& in_memory) { phase(in_memory); }, ranges,
                              calls);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (const auto& [address, size] : ranges.ranges) spans.emplace_back(address, address + size);
        touched_runs = fixtures::contiguous_runs(spans);
        if (in_image != 0) return;

        game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
        frame["pid"] = game->pid();
        frame["process_started_at"] = live_session()->reader().started_at_text();
        context = fixtures::quest_ui::guard_context(game->pid(), frame["process_started_at"]);
    }

    mini_torvek::ReadSources live() { return {nullptr, k.dir / "resources", &clock, k.dir.path()}; }
    std::unique_ptr<qa::QuestUIActionSession> live_session() {
        return std::make_unique<qa::QuestUIActionSession>(game->pid(), std::stop_token{}, mini_torvek::ReaderFactory{}, live());
    }
    // One click guard phase with sessions over `sources`.
    torvek2::SceneObservation phase(mini_torvek::ReadSources sources) {
        sources.clock = &clock;
        const qa::PointerGuard guard = qa::make_pointer_guard([this] { return torvek2::LatestFrame::of(frame); },
                                                              [sources](std::uint32_t pid) -> std::unique_ptr<qa::PointerSceneSession> {
                                                                  return std::make_unique<fixtures::quest_ui::DeliveryScreenKit::Scene>(
                                                                      std::make_unique<qa::QuestUIActionSession>(
                                                                          pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources));
                                                              });
        return guard(binding, context, "pointer_click");
    }
};

GuardWorld& world() { return bench_kit::world_for<GuardWorld>(0); }

void BM_DeliverySubmitClickGuard(benchmark::State& state) {
    auto& w = world();
    const mini_torvek::ReadSources sources = w.live();
    if (!w.phase(sources).confirmed) state.SkipWithError("the guard refused the click");
    const std::uint64_t hashed = mini_torvek::file_sha256_hash_count();
    for (auto _ : state) benchmark::DoNotOptimize(w.phase(sources));
    state.counters["files_hashed_per_phase"] =
        static_cast<double>(mini_torvek::file_sha256_hash_count() - hashed) / static_cast<double>(state.iterations());
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["calls_per_phase"] = static_cast<double>(w.calls);
    state.counters["touched_runs"] = static_cast<double>(w.touched_runs);
}
BENCHMARK(BM_DeliverySubmitClickGuard)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the phase batched them.
void BM_DeliverySubmitBareRanges(benchmark::State& state) {
    auto& w = world();
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_DeliverySubmitBareRanges)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same phase on the in-memory image (no process calls): the engine's
// own work alone, for repeatable profiles. Its world starts no game process,
// so a profiler that cannot follow another process's reads runs it.
void BM_DeliverySubmitClickGuardInImage(benchmark::State& state) {
    auto& w = bench_kit::world_for<GuardWorld>(1);
    fixtures::FakeProcess fake(w.k.image);
    const mini_torvek::ReadSources in_image{&fake, w.k.dir / "resources", nullptr, w.k.dir.path()};
    if (!w.phase(in_image).confirmed) state.SkipWithError("the guard refused the click");
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.phase(in_image));
        fake.clear_log();
    }
}
BENCHMARK(BM_DeliverySubmitClickGuardInImage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The digest each fresh native reader asks for: UnityPlayer.dll, answered
// from the cache by the file's identity.
void BM_UnityPlayerDigestCached(benchmark::State& state) {
    auto& w = world();
    const std::filesystem::path dll = w.game->executable().parent_path() / "UnityPlayer.dll";
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dll));
    for (auto _ : state) benchmark::DoNotOptimize(mini_torvek::file_sha256(dll));
}
BENCHMARK(BM_UnityPlayerDigestCached)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
