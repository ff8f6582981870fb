// The craft observer's provider at the recipe-detail stage: one provider
// call for a pending craft (so the crafting screens are read from memory) on
// the fixture game process, opening its own crafting session, reading the
// open detail popup of a six-ingredient recipe and judging it; against bare
// process_vm_readv of exactly the ranges that call touched (taken from the
// in-memory image's read log), each once and batched as the read batched
// them, in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/read_ranges.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_screen_kit.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using fixtures::XElementDesc;
using fixtures::XKind;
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

// The stew's detail popup: confirm enabled with its price, one batch, every
// ingredient owned four times.
std::vector<XElementDesc> stew_detail() {
    std::vector<XElementDesc> model = {{1, {{"closeEvent", XKind::Event, 41}, {"uiData", XKind::Element, 2}}, {2}},
                                       {2,
                                        {{"confirmButton", XKind::Element, 3},
                                         {"quantityData", XKind::Element, 4},
                                         {"requiredIngredients", XKind::Element, 6},
                                         {"resultData", XKind::Element, 9},
                                         {"isFacilityLevelLow", XKind::Boolean, 0},
                                         {"isDecorScoreInsufficient", XKind::Boolean, 0}},
                                        {3, 4, 6, 9}},
                                       {3, {{"disabled", XKind::Boolean, 0}, {"onclick", XKind::Event, 42}, {"price", XKind::Int32, 100}}, {}},
                                       {4, {{"spinnerData", XKind::Element, 5}}, {5}},
                                       {5, {{"value", XKind::Int32, 1}}, {}},
                                       {9, {{"displayName", XKind::String, 0, "여섯 재료 스튜"}}, {}}};
    XElementDesc list{6, {}, {}};
    for (int i = 0; i < 6; ++i) {
        list.children.push_back(100 + i);
        model.push_back({100 + i,
                         {{"itemData", XKind::Element, 200 + i}, {"inventoryCount", XKind::Int32, 4}, {"requiredCount", XKind::Int32, 2}},
                         {200 + i}});
        model.push_back({200 + i, {{"displayName", XKind::String, 0, INGREDIENTS[i]}}, {}});
    }
    model.push_back(list);
    return model;
}

struct ProviderWorld {
    torvek2::testing::CraftScreenKit k;
    json node = {{"id", "craft-stew"}, {"operation", "life.craft"}, {"params", {{"current_crafting_recipe_id", STEW}}}};
    json snapshot = {{"session_id", "s-1"},
                     {"character_id", 77},
                     {"input_owner", {{"epoch", 3}}},
                     {"pending_input", {{"operation_id", "op-1"}}},
                     {"current_context", {{"ok", true}, {"field_hud", false}}}};
    json frame;
    json window;
    cv::Mat image = cv::Mat(1620, 2880, CV_8UC3);
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::unique_ptr<fixtures::FixtureGame> game;

    explicit ProviderWorld(int) {
        add_stew(k.dir.path());
        k.craft_detail(STEW, stew_detail());
        k.publish();
        const torvek2::paths::RootSourceScope root{[this] { return k.dir.path(); }};
        // One read in memory gives the ranges it touches, and proves the stage.
        const mini_torvek::ReadSources in_memory = k.sources();
        const json first = observe(k.image.pid, in_memory);
        if (first.value("ok", false) != true || first.at("crafting").value("stage", "") != "detail" || first.at("supply_evidence").empty() ||
            first.at("supply_evidence")[0].at("eligible") != true) {
            throw std::runtime_error("craft bench scene is not an eligible detail: " + first.dump());
        }
        k.fake.clear_log();
        const std::size_t before = k.fake.read_calls();
        observe(k.image.pid, in_memory);
        calls = k.fake.read_calls() - before;
        ranges = fixtures::touched_ranges(k.fake);
        game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
    }

    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) {
        torvek2::craft::CraftObservationProvider provider(true, [&sources](std::uint32_t id) {
            return std::make_unique<torvek2::craft::CurrentCraftSession>(id, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        });
        frame = {{"session_id", "s-1"},       {"character_id", 77}, {"captured_at", "2026-12-16T09:00:00+00:00"},
                 {"window_signature", "w-1"}, {"pid", pid},         {"viewport", {2880, 1620}}};
        window = {{"pid", pid}, {"client_rect", {0, 0, 2880, 1620}}};
        return provider(window, node, image, frame, snapshot);
    }
    mini_torvek::ReadSources live() { return {nullptr, k.dir / "resources", nullptr}; }
};

ProviderWorld& world() { return bench_kit::world_for<ProviderWorld>(0); }

void BM_CraftProviderDetail(benchmark::State& state) {
    auto& w = world();
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const mini_torvek::ReadSources sources = w.live();
    for (auto _ : state) benchmark::DoNotOptimize(w.observe(w.game->pid(), sources));
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
}
BENCHMARK(BM_CraftProviderDetail)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_CraftProviderDetailBareRanges(benchmark::State& state) {
    auto& w = world();
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_CraftProviderDetailBareRanges)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
