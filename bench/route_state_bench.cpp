// One route-boundary read of the Goddess entry screen as the route runtime
// makes it: read_route_state("goddess.entry") on a session of its own
// (opened on the process, client pins checked, closed at the end) over 10
// and 40 missions of 3 sub-missions each, every mission with goals, rewards
// and unmet skill levels, on the fixture game process, against bare
// process_vm_readv of exactly the ranges a read of that screen needs (taken
// from the in-memory image's read log of a first read, which plans nothing),
// each once and read as a plain pointer-chasing reader would: every range
// known after the same number of hops in one batched call, then every range
// once more in batched calls, as the read's final check of what it watched
// must. Counters: ranges and bytes per read, the read's calls per read (a
// route reads its screen at every boundary, so a read plans from the one
// before), the bare calls.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/goddess_screen.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/route_state_reader.hpp"

namespace {

using nlohmann::json;

fixtures::GoddessMissionDesc route_bench_mission(std::int32_t id, std::int32_t hierarchy) {
    fixtures::GoddessMissionDesc m;
    m.id = id;
    m.hierarchy = hierarchy;
    m.quest_type = 3;
    m.description = "보스를 처치하고 보상을 받으세요";
    m.progress = true;
    m.goals = {"첫 번째 목표", "두 번째 목표"};
    m.rewards = 3;
    m.skills = {{{30, 5}, {31, 2}}};
    return m;
}

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::Il2cppBuilder> b;
    std::unique_ptr<fixtures::UnityUiScene> scene;
    std::unique_ptr<fixtures::CurrentUiBuilder> ui;
    std::unique_ptr<fixtures::CraftScreenBuilder> screen;
    std::unique_ptr<fixtures::GoddessScreenBuilder> goddess;
    json rules = {{"declarations", json::array()}};
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t bytes = 0;
    std::size_t calls = 0;

    mini_torvek::RouteSessionFactory factory(const mini_torvek::ReadSources& sources) {
        return [this, sources](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<mini_torvek::RouteStateSession>(pid, std::move(stop), mini_torvek::ReaderFactory{}, sources, &ui->source, &rules);
        };
    }
    // Sessions that plan from the read before, as the route-state session
    // a route reads with does.
    mini_torvek::ReadPlans plans;
    mini_torvek::RouteSessionFactory planned(const mini_torvek::ReadSources& sources) {
        return [this, made = factory(sources)](std::uint32_t pid, std::stop_token stop) {
            auto session = made(pid, std::move(stop));
            session->plan_reads(&plans);
            return session;
        };
    }

    explicit World(int missions) : client(fixtures::write_client_folder(dir / "client")) {
        image.image_path = client.exe().string();
        b = std::make_unique<fixtures::Il2cppBuilder>(image, client.game_assembly());
        scene = std::make_unique<fixtures::UnityUiScene>(image, *b, client.root);
        ui = std::make_unique<fixtures::CurrentUiBuilder>(*b);
        screen = std::make_unique<fixtures::CraftScreenBuilder>(*ui, *scene);
        goddess = std::make_unique<fixtures::GoddessScreenBuilder>(*screen);
        fixtures::write_client_package(client.root);
        ui->source["craft"]["ui-source"]["source_sha256"] = mini_torvek::source_contract().at("canonical_sha256");

        fixtures::GoddessScreenDesc desc;
        for (int i = 0; i < missions; ++i) {
            auto m = route_bench_mission(100 * (i + 1), fixtures::goddess::MAIN);
            m.expanded = true;
            for (int s = 1; s <= 3; ++s) m.subs.push_back(route_bench_mission(100 * (i + 1) + s, fixtures::goddess::SUB));
            desc.missions.push_back(m);
        }
        goddess->add(desc);

        // One read in memory, on a session of its own as the route runtime
        // opens one per read and planning nothing, gives the ranges the
        // screen needs; the read as a route makes it plans from the one
        // before, and its calls are counted on its second read.
        fixtures::FakeProcess fake(image);
        const mini_torvek::ReadSources in_memory{&fake, dir / "resources", nullptr, {}};
        const auto unplanned = [&] { return factory(in_memory)(image.pid, {})->read_state("goddess.entry"); };
        unplanned();  // the client files' digests
        fake.clear_log();
        benchmark::DoNotOptimize(unplanned());
        const auto touched = fixtures::touched_ranges(fake);
        ranges = touched;
        bytes = touched.bytes;
        mini_torvek::read_route_state(image.pid, "goddess.entry", {}, planned(in_memory));
        const auto before = fake.read_calls();
        benchmark::DoNotOptimize(mini_torvek::read_route_state(image.pid, "goddess.entry", {}, planned(in_memory)));
        calls = fake.read_calls() - before;
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int missions) { return bench_kit::world_for<World>(missions); }

void BM_RouteStateGoddess(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    const auto factory = w.planned(sources);
    for (auto _ : state) {
        json read = mini_torvek::read_route_state(w.game->pid(), "goddess.entry", {}, factory);
        benchmark::DoNotOptimize(read);
    }
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(w.bytes);
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
}
BENCHMARK(BM_RouteStateGoddess)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    fixtures::PlainReads reads(w.ranges, w.image);
    // The check knows every address at once: one hop.
    fixtures::TouchedRanges all = w.ranges;
    std::fill(all.calls.begin(), all.calls.end(), 0);
    fixtures::PlainReads check(all, w.image);
    for (auto _ : state) {
        reads.read(w.game->pid());
        check.read(w.game->pid());
    }
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(w.bytes);
    state.counters["runs"] = static_cast<double>(reads.runs());
    state.counters["calls_per_read"] = static_cast<double>(reads.calls() + check.calls());
}
BENCHMARK(BM_BareRanges)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
