// The delivery window's default policy proof: read_delivery_policy inside a
// long-lived typed quest UI session on the fixture game process (the guard
// list emptied first, as a delivery read starts; its final stability check
// included), against bare process_vm_readv of exactly the ranges one such
// read touched (taken from the in-memory image's read log), each once and
// batched as the read batched them, in the same run. The argument is the
// number of equipped item ids the window holds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/read_ranges.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/planners/quest_item_delivery.hpp"
#include "torvek2/ui/paths.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace {

using nlohmann::json;
namespace qa = torvek2::quest_ui_actions;
namespace qd = torvek2::quest_item_delivery;

fixtures::DeliveryDesc equipped_window(int equipped) {
    fixtures::DeliveryDesc d;
    for (int i = 0; i < equipped; ++i) d.equipped.push_back(7100000000 + i);
    return d;
}

struct PolicyWorld {
    fixtures::quest_ui::DeliveryScreenKit k;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::unique_ptr<fixtures::FixtureGame> game;
    std::unique_ptr<qa::QuestUIActionSession> live;

    explicit PolicyWorld(int equipped) : k(equipped_window(equipped)) {
        k.publish();
        fixtures::write_text(k.dir / std::string(qd::SOURCE_REF), base::read_file(fixtures::shipped_data() / "r4-item-delivery/source-pins.json"));
        // One read on the in-memory image warms what a session caches; the
        // next is logged.
        auto in_memory = k.delivery_session();
        read(*in_memory);
        k.fake.clear_log();
        const std::size_t before = k.fake.read_calls();
        read(*in_memory);
        calls = k.fake.read_calls() - before;
        ranges = fixtures::touched_ranges(k.fake);
        game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
        live = std::make_unique<qa::QuestUIActionSession>(game->pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                          mini_torvek::ReadSources{nullptr, k.dir / "resources", nullptr, k.dir.path()});
        read(*live);
    }
    json read(qa::QuestUIActionSession& session) {
        session.clear_guards();
        return qd::read_delivery_policy(session, k.component);
    }
};

void BM_DeliveryPolicyRead(benchmark::State& state) {
    PolicyWorld& w = bench_kit::world_for<PolicyWorld>(static_cast<int>(state.range(0)));
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    for (auto _ : state) benchmark::DoNotOptimize(w.read(*w.live));
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
}

void BM_DeliveryPolicyBare(benchmark::State& state) {
    PolicyWorld& w = bench_kit::world_for<PolicyWorld>(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}

}  // namespace

BENCHMARK(BM_DeliveryPolicyRead)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliveryPolicyBare)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
