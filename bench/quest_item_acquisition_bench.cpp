// Quest fake item acquisition against the bare lookups it decides from, in
// the same run: `plan_quest_item_acquisition` with a sent acquisition click
// pending and a fresh counter rise after it (the transition that resolves the
// click), on an occurrence with nine objective programs and twenty fake item
// stock rows, against finding the acquisition objective row and the stock
// row by id in the same snapshot. The material request is the kit's scripted
// one, reading the stock row by id as the bare path does: the request itself
// is the kit's and is built once, so the timed hook only copies it and sets
// the quantity it read (the engine's own request maker is not what is timed
// here).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/provider_answers.hpp"
#include "torvek2/planners/quest_item_acquisition.hpp"
#include "torvek2/planners/quest_item_acquisition_kit.hpp"

namespace {

using json = nlohmann::json;
namespace qa = torvek2::quest_item_acquisition;
using torvek2::testing::AcquisitionWorld;
using torvek2::testing::GoalWorld;

struct AcquisitionCase {
    AcquisitionWorld world;
    json receipt;
    json request;  // the kit's scripted request, built once
    std::vector<json> changed;  // the same world, each with its program read at another instant

    AcquisitionCase() {
        json& programs = world.snapshot["objective_programs"];
        for (int i = 2; i < 10; ++i) programs.push_back(GoalWorld::craft(i, 900 + i));
        json rows = json::array();
        for (std::int64_t id = 60; id < 80; ++id) rows.push_back({{"item_id", id}, {"table_domain", "QuestFakeItemSheet"}, {"quantity", id == 77 ? 1 : 3}});
        world.snapshot["fake_item_stock"] = rows;
        request = world.request();
        world.hooks.material_request = [this](const json&, const json& snapshot) {
            json made = request;
            for (const json& row : snapshot.at("fake_item_stock")) {
                if (row.at("item_id") == torvek2::testing::ACQUIRED_ITEM) made["current_inventory_evidence"]["available_quantity"] = row.at("quantity");
            }
            return torvek2::MaterialHoldRequest::of(std::move(made));
        };
        receipt = world.first_click();
        world.counter(1, false, torvek2::testing::ACQ_RISE_AT);
        const json check = world.plan(receipt);
        if (check.value("status", "") != "transition") throw std::runtime_error("bench rise is not a transition: " + check.dump());
        for (int i = 1; i <= 16; ++i) {
            json s = world.snapshot;
            char at[40];
            std::snprintf(at, sizeof at, "2026-12-16T03:00:00.%03dZ", i);
            s["objective_programs"][0]["observed_at"] = at;
            const json out = qa::plan_quest_item_acquisition(world.node, s, receipt, world.hooks, world.clock);
            if (out.value("status", "") != "transition") throw std::runtime_error("changed program is not a transition: " + out.dump());
            changed.push_back(std::move(s));
        }
    }
};

const AcquisitionCase& acquisition_case() {
    static const AcquisitionCase c;
    return c;
}

void plan_acquisition(benchmark::State& state) {
    const AcquisitionCase& c = acquisition_case();
    for (auto _ : state) benchmark::DoNotOptimize(qa::plan_quest_item_acquisition(c.world.node, c.world.snapshot, c.receipt, c.world.hooks, c.world.clock));
}

void plan_acquisition_program_changed(benchmark::State& state) {
    const AcquisitionCase& c = acquisition_case();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qa::plan_quest_item_acquisition(c.world.node, c.changed[i], c.receipt, c.world.hooks, c.world.clock));
        i = (i + 1) % c.changed.size();
    }
}

void bare_rows_by_id(benchmark::State& state) {
    const json& snapshot = acquisition_case().world.snapshot;
    for (auto _ : state) {
        const json* program = nullptr;
        for (const json& row : snapshot.at("objective_programs")) {
            const json& data = row.at("data");
            if (data.at("type") == qa::ACQUISITION_TYPE && data.at("values").at("FakeItemSheetId").at("value") == torvek2::testing::ACQUIRED_ITEM) {
                program = &row;
            }
        }
        const json* stock = nullptr;
        for (const json& row : snapshot.at("fake_item_stock")) {
            if (row.at("item_id") == torvek2::testing::ACQUIRED_ITEM) stock = &row;
        }
        benchmark::DoNotOptimize(program);
        benchmark::DoNotOptimize(stock);
    }
}

BENCHMARK(plan_acquisition)->Unit(benchmark::kMicrosecond);
BENCHMARK(plan_acquisition_program_changed)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_rows_by_id)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
