// The craft observer's provider at the recipe-detail stage: one provider
// call for a pending craft (so the crafting screens are read from memory) on
// the fixture game process, opening its own crafting session through the
// production factory (whose sessions share the process's class facts, as a
// run's provider's do), reading the
// open detail popup of a six-ingredient recipe and judging it (its session
// reading ahead, in one batch, what the factory's last session read); against the
// bare open its fresh session needs (BareOpen) and bare process_vm_readv of
// exactly the ranges that call touched (taken from the in-memory image's read
// log), in the same run: as a plain reader written from scratch reads them
// (the bare path: each byte once, every range known after the same number of
// pointer hops in one call, then each final check the read makes in one
// call), and as the read itself batched them.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/quest_core/craft_scenes.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "engine_child_main.hpp"
#include "platform/process.hpp"

namespace {

using nlohmann::json;

constexpr std::uint32_t STEW = 30599;
const char* const INGREDIENTS[] = {"밀가루", "달걀", "우유", "버터", "설탕", "소금"};

// A stew of six ingredients, two of each per craft, added to the kit's copy
// of the recipe table.
void add_stew(const std::filesystem::path& root) {
    const std::filesystem::path file = root / std::string(torvek2::craft::RECIPES_FILE);
    json recipes = json::parse(base::read_file(file));
    json ingredients = json::array();
    for (int i = 0; i < 6; ++i) ingredients.push_back({{"raw_id", 11 + i}, {"name", INGREDIENTS[i]}, {"amount", 2}});
    recipes["recipes"].push_back({{"id", STEW},
                                  {"display_name", "여섯 재료 스튜"},
                                  {"source_ref", {{"asset", "QDBL/CraftingRecipeSheet.bin"}, {"sheet", "CraftingRecipe"}, {"row", STEW}}},
                                  {"is_basic_crafting", false},
                                  {"facility_type", 3},
                                  {"crafting_recipe_display_group_type", 2},
                                  {"equipment_output_symbol", nullptr},
                                  {"equipment_output_name", nullptr},
                                  {"equipment_result_id", nullptr},
                                  {"consumable_results", {{{"raw_id", 205099}, {"name", "여섯 재료 스튜"}}}},
                                  {"fake_item_results", json::array()},
                                  {"consumable_ingredients", ingredients},
                                  {"fake_item_ingredients", json::array()}});
    base::write_file_atomic(file, recipes.dump());
}

struct ProviderWorld {
    fixtures::quest_core::CraftSceneBuilder screens;
    torvek2::testing::CraftScreenKit& k = screens.kit;
    json node = fixtures::quest_core::craft_node(STEW, "craft-stew");
    json snapshot = fixtures::quest_core::craft_snapshot("op-1", false);
    bench_kit::KitRead measured;
    std::size_t engine_calls = 0;  // the timed read's, reading ahead

    explicit ProviderWorld(int) {
        add_stew(k.dir.path());
        // Every ingredient owned four times, two used per craft.
        std::vector<fixtures::quest_core::CraftIngredientDesc> ingredients;
        for (const char* name : INGREDIENTS) ingredients.push_back({name, 4, 2});
        screens.show_detail(STEW, fixtures::quest_core::craft_detail_model("여섯 재료 스튜", ingredients));
        // What one read needs, from a read that does not read ahead (its
        // sessions share the class facts only): the bare paths' ranges.
        // Reading ahead takes its ranges from the last read, so its own log
        // says where the read went, not how a reader finds it.
        measured = bench_kit::kit_read(k, [this](std::uint32_t pid, const mini_torvek::ReadSources& sources) {
            const json out = observe(pid, sources, false);
            if (out.value("ok", false) != true || out.at("crafting").value("stage", "") != "detail" || out.at("supply_evidence").empty() ||
                out.at("supply_evidence")[0].at("eligible") != true) {
                throw std::runtime_error("craft bench scene is not an eligible detail: " + out.dump());
            }
        });
        observe(k.image.pid, k.sources());
        const std::size_t before = k.fake.read_calls();
        observe(k.image.pid, k.sources());
        engine_calls = k.fake.read_calls() - before;
    }

    // One provider call opening its own crafting session on `pid` through
    // the production factory (or, not `ahead`, one whose sessions share the
    // class facts but do not read ahead), kept as a run keeps its provider's.
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources, bool ahead = true) {
        auto at = factories.find({sources.api, ahead});
        if (at == factories.end()) {
            torvek2::craft::CraftSessionFactory made = torvek2::craft::craft_session_factory({}, sources);
            if (!ahead) {
                made = [sources, readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api)](
                           std::uint32_t id) {
                    return std::make_unique<torvek2::craft::CurrentCraftSession>(id, std::stop_token{}, readers, sources);
                };
            }
            at = factories.emplace(std::make_pair(sources.api, ahead), std::move(made)).first;
        }
        torvek2::craft::CraftObservationProvider provider(k.dir.path(), true, at->second);
        return screens.observe(provider, node, snapshot, false, pid);
    }
    // By process interface and reading ahead: the in-image reads of the setup, the live ones timed.
    std::map<std::pair<platform::ProcessMemoryApi*, bool>, torvek2::craft::CraftSessionFactory> factories;
};

ProviderWorld& world() { return bench_kit::world_for<ProviderWorld>(0); }

void BM_CraftProviderDetail(benchmark::State& state) {
    bench_kit::kit_observe(state, world());
    state.counters["calls_per_read"] = static_cast<double>(world().engine_calls);
}
BENCHMARK(BM_CraftProviderDetail)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The same ranges read once each, batched as the read batched them.
void BM_CraftProviderDetailBareRanges(benchmark::State& state) { bench_kit::kit_bare(state, world()); }
BENCHMARK(BM_CraftProviderDetailBareRanges)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: what the read read, as a plain reader reads it (one batched
// call per pointer hop, each byte once), and its checks.
void BM_CraftProviderDetailPlainReads(benchmark::State& state) { bench_kit::kit_plain(state, world()); }
BENCHMARK(BM_CraftProviderDetailPlainReads)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The same provider call on the in-memory image (no process calls): the
// engine's own work alone, for profiles.
void BM_CraftProviderDetailInImage(benchmark::State& state) {
    ProviderWorld& w = world();
    const mini_torvek::ReadSources in_image = w.k.sources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.observe(w.k.image.pid, in_image));
        w.k.fake.clear_log();
    }
}
BENCHMARK(BM_CraftProviderDetailInImage)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

TORVEK_ENGINE_CHILD_BENCHMARK_MAIN()
