// One step of the map quest card flow on a panel of 12 part-time job cards
// in the scroll stage: the last notch was sent, the list moved one row, and
// the waiting instance's card is still off screen, so the flow checks the
// receipt, the offer and the card observation, runs the scroll effect test
// and prepares the next notch's probe, as the operation planner takes the
// step (its pointer binding held once, shared by the input row and the
// receipt). Against the bare lookup of what that
// step decides from (the waiting instance's card by instance id, its scroll
// candidate by card index, the visible rows of both scroll observations by
// index), in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/map_card_accept.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_quest_accept.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace kit = fixtures::quest_core;

constexpr std::int64_t CARD_COUNT = 12;

struct MapCardAcceptCase {
    // The card source and the auto-play rules are read below the shipped
    // root; the quest UI pins the pointer reads stand on still below the
    // process-wide one.
    const std::filesystem::path data_root = TORVEK_BIN_DIR;
    torvek2::paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    mutable base::VirtualClock clock{base::WallTime{std::chrono::seconds(1'777'593'600)}};
    kit::MapCardAcceptWorld world;
    json node = {{"id", "q7001/giver"}, {"op", "dialogue.accept"}, {"quest_id", kit::CARD_QUEST}};
    json frame;
    json snapshot;
    // The same panel read again a moment later: the pointer cache's time
    // moved, so nothing kept from a step over `snapshot` answers it.
    json reread;
    json receipt;

    static json pins() {
        const json& source = torvek2::map_quest_accept_observer::source_definition(TORVEK_BIN_DIR);
        return {{"game_assembly_sha256", source.at("game_assembly_sha256")}, {"metadata_sha256", source.at("metadata_sha256")}};
    }
    json panel(std::int64_t first_row) {
        json current = world.observation();
        kit::card_off_screen(world, current, -120, CARD_COUNT - 1);
        for (std::int64_t i = 4; i < CARD_COUNT - 1; ++i) {
            current["cards"].push_back(world.card(i, 100 + i));
            current["cards"].back()["rendered"] = false;
        }
        json rows = json::array();
        for (std::int64_t i = first_row; i < first_row + 4; ++i) {
            rows.push_back({{"index", i}, {"instance_id", 100 + i}, {"rect_client", {1500, 210 + 90 * (i - first_row), 360, 80}}});
        }
        current["scroll_observation"] = world.scroll_observation(rows);
        current["scroll_candidates"][0]["scroll_observation"] = current["scroll_observation"];
        return current;
    }

    MapCardAcceptCase() : world(clock, torvek2::map_quest_accept_observer::source_hash(data_root), pins()) {
        frame = world.frame();
        json before = panel(0);
        const json first = torvek2::map_quest_accept::plan_map_quest_accept(data_root, node, world.snapshot(before), frame, nullptr, clock.utc_now());
        receipt = first.at("next_receipt");
        receipt["stage"] = "scroll_sent";
        clock.advance(200ms);
        ++world.frame_number;
        frame = world.frame();
        snapshot = world.snapshot(panel(1));
        reread = snapshot;
        reread["current_map_accept"]["pointer_state"]["caches"][0]["update_time"] = 10.25;
        for (const json* panel : {&snapshot, &reread}) {
            const json next = plan(*panel).written();
            if (next.value("status", "") != "action" || next.at("next_receipt").value("stage", "") != "scroll_probe_sent") {
                throw std::runtime_error("map card bench step is not the next notch: " + next.dump());
            }
        }
    }
    torvek2::BoundStep plan(const json& panel) const {
        return torvek2::map_quest_accept::plan_map_quest_step(data_root, node, panel, panel.at("map"), frame, receipt, clock.utc_now());
    }
    torvek2::BoundStep plan() const { return plan(snapshot); }
};

MapCardAcceptCase& accept_case() {
    static MapCardAcceptCase c;
    return c;
}

void BM_MapCardAcceptScroll12(benchmark::State& state) {
    const MapCardAcceptCase& c = accept_case();
    for (auto _ : state) benchmark::DoNotOptimize(c.plan());
}
BENCHMARK(BM_MapCardAcceptScroll12)->Unit(benchmark::kMicrosecond);

// The bare path: the card, its notch and the two observations' rows by key.
// Inlined into each loop, as the bare path was written in place.
[[gnu::always_inline]] inline void bare_lookup(const json& current, const json& instance, const json& receipt) {
    const json* card = nullptr;
    for (const json& row : current.at("cards")) {
        if (row.at("instance_id") == instance) card = &row;
    }
    const json* notch = nullptr;
    for (const json& row : current.at("scroll_candidates")) {
        if (row.at("index") == card->at("index")) notch = &row;
    }
    std::map<std::int64_t, const json*> before;
    for (const json& row : receipt.at("scroll_observation").at("visible_rows")) before[row.at("index").get<std::int64_t>()] = &row;
    std::size_t pairs = 0;
    for (const json& row : current.at("scroll_observation").at("visible_rows")) pairs += before.count(row.at("index").get<std::int64_t>());
    benchmark::DoNotOptimize(notch);
    benchmark::DoNotOptimize(pairs);
}

void BM_MapCardAcceptScroll12BareLookup(benchmark::State& state) {
    const MapCardAcceptCase& c = accept_case();
    const json& current = c.snapshot.at("current_map_accept");
    const json& instance = c.world.scope.at("instance_id");
    for (auto _ : state) bare_lookup(current, instance, c.receipt);
}
BENCHMARK(BM_MapCardAcceptScroll12BareLookup)->Unit(benchmark::kMicrosecond);

// The step and the bare path alternated in each iteration, so both see the
// same machine load; the counters give each one's mean time and their
// ratio. The bare path runs a batch per iteration so that reading the clock
// stays a small part of its time.
template <typename Step>
void step_against_bare(benchmark::State& state, Step step_once) {
    using Seconds = std::chrono::duration<double>;
    constexpr int BARE_BATCH = 16;
    const MapCardAcceptCase& c = accept_case();
    const json& current = c.snapshot.at("current_map_accept");
    const json& instance = c.world.scope.at("instance_id");
    double step = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        step_once(c);
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < BARE_BATCH; ++i) bare_lookup(current, instance, c.receipt);
        const auto t2 = std::chrono::steady_clock::now();
        step += Seconds(t1 - t0).count();
        bare += Seconds(t2 - t1).count() / BARE_BATCH;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["step_us"] = 1e6 * step / n;
    state.counters["bare_us"] = 1e6 * bare / n;
    state.counters["ratio"] = step / bare;
}

// The step over the same observation again, as a repeated tick plans it.
void BM_MapCardAcceptScroll12VsBare(benchmark::State& state) {
    step_against_bare(state, [](const MapCardAcceptCase& c) { benchmark::DoNotOptimize(c.plan()); });
}
BENCHMARK(BM_MapCardAcceptScroll12VsBare)->Unit(benchmark::kMicrosecond);

// Each step over an observation unlike the last one's, so the pointer
// binding is made (and freed) every time.
void BM_MapCardAcceptScroll12NewObservationVsBare(benchmark::State& state) {
    bool other = false;
    step_against_bare(state, [&](const MapCardAcceptCase& c) {
        other = !other;
        benchmark::DoNotOptimize(c.plan(other ? c.reread : c.snapshot));
    });
}
BENCHMARK(BM_MapCardAcceptScroll12NewObservationVsBare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
