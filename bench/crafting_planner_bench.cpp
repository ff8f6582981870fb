// The crafting planner and the material supply against the bare lookup of
// the facts they decide from, in the same run:
// (a) `plan_crafting` at the submit step of a recipe detail with 6
//     ingredients, against finding each ingredient's detail row by name and
//     its bag row by item id and comparing the counts;
// (b) `advance_material_supply` handing out the first child of a 4-material
//     recipe, against the same bare lookup for its 4 materials.
// The recipes are the shipped ones plus two of this benchmark (6 and 4
// ingredients), in a data root of its own. Each plans on the snapshot with
// the sections the executor reads once when it accepts it (read here before
// the timing, as the executor reads them before it asks a planner).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/quest_core/craft_plan_states.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace fq = fixtures::quest_core;
using json = nlohmann::json;

constexpr std::int64_t SIX = 30599;   // 6 ingredients, makes item 205099
constexpr std::int64_t FOUR = 30598;  // 4 ingredients, makes item 205098

struct Ingredient {
    std::int64_t id;
    const char* name;
};
const std::vector<Ingredient> INGREDIENTS = {{11, "밀가루"}, {21, "목재"}, {31, "거위 털"}, {41, "돌"}, {51, "실"}, {61, "소금"}};

json recipe(std::int64_t id, std::size_t count, std::int64_t output) {
    json ingredients = json::array();
    for (std::size_t i = 0; i < count; ++i) ingredients.push_back({{"raw_id", INGREDIENTS[i].id}, {"name", INGREDIENTS[i].name}, {"amount", 2}});
    return {{"id", id},
            {"display_name", "벤치 제작 " + std::to_string(id)},
            {"source_ref", {{"asset", "QDBL/CraftingRecipeSheet.bin"}, {"sheet", "CraftingRecipe"}, {"row", id}}},
            {"is_basic_crafting", true},
            {"facility_type", 1},
            {"crafting_recipe_display_group_type", 1},
            {"consumable_results", {{{"raw_id", output}, {"name", "벤치 결과 " + std::to_string(id)}}}},
            {"fake_item_results", json::array()},
            {"consumable_ingredients", ingredients},
            {"fake_item_ingredients", json::array()}};
}

// The shipped crafting files plus the two recipes, under a root of its own.
struct World {
    fixtures::TempDir dir;
    torvek2::paths::RootSourceScope root{[path = dir.path()] { return path; }};
    base::VirtualClock clock;

    // The planner's hooks, reading this world's root.
    torvek2::arbeit_crafting::CraftingHooks crafting() const { return {{}, {}, dir.path()}; }

    World() {
        const fs::path shipped = fs::path(TORVEK_BIN_DIR) / "data";
        fs::create_directories(dir.path() / "data/arbeit-craft");
        for (const char* file : {"declarations.json", "ui-source.json", "result-shapes.json"}) {
            fs::copy_file(shipped / "arbeit-craft" / file, dir.path() / "data/arbeit-craft" / file);
        }
        json recipes = base::read_json_file_strict(shipped / "arbeit-craft/recipes.json");
        recipes["recipes"].push_back(recipe(SIX, 6, 205099));
        recipes["recipes"].push_back(recipe(FOUR, 4, 205098));
        fixtures::write_text(dir.path() / "data/arbeit-craft/recipes.json", recipes.dump());
    }

    // The detail of `id` with its `count` ingredients all shown, 2 each.
    static json detail(std::int64_t id, std::size_t count, int owned) {
        json scene = fq::craft_plan_detail();
        scene["recipe_id"] = id;
        scene["selected_recipe_id"] = id;
        scene["source_refs"] = {{{"asset", "QDBL/CraftingRecipeSheet.bin"}, {"sheet", "CraftingRecipe"}, {"row", id}}, "data/arbeit-craft/ui-source.json"};
        json rows = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            rows.push_back({{"item", {{"displayName", INGREDIENTS[i].name}}}, {"requiredCount", 2}, {"inventoryCount", owned}});
        }
        scene["materials"] = rows;
        return scene;
    }
    // The bag with `quantity` of every ingredient.
    static void bag(json& snapshot, int quantity) {
        json items = json::array();
        for (const Ingredient& i : INGREDIENTS) {
            items.push_back({{"scope", "bag"}, {"name", i.name}, {"item_id", i.id}, {"category", "재료"}, {"quantity", quantity}});
        }
        snapshot["inventory"]["items"] = items;
    }
};

World& world() {
    static World w;
    return w;
}

// (a) The hold of the 6-ingredient recipe's output at its detail, after its own recipe click.
struct SubmitCase {
    json node = fq::craft_plan_node();
    json snapshot;
    json receipt;

    SubmitCase() {
        World& w = world();
        node["params"]["item"] = {{"table_domain", "ConsumableSheet"}, {"item_id", 205099}, {"name", "벤치 결과 30599"}};
        json facility = fq::craft_plan_stage("facility", {{"recipe", {{"kind", "click"}, {"role", "craft.recipe.30599"}, {"point", {700, 500}}}}});
        facility["recipe_id"] = SIX;
        facility["source_refs"] = World::detail(SIX, 6, 9)["source_refs"];
        json first = fq::craft_plan_tick(2, facility);
        first["inventory_hold_requests"][0]["item"] = node["params"]["item"];
        const json click = torvek2::arbeit_crafting::plan_crafting(node, first, nullptr, w.crafting(), w.clock);
        const json pending = fq::craft_plan_sent(click, 2, "op-1");
        snapshot = fq::craft_plan_tick(3, World::detail(SIX, 6, 9), pending);
        snapshot["inventory_hold_requests"][0]["item"] = node["params"]["item"];
        World::bag(snapshot, 9);
        receipt = pending.at("planner_receipt");
        const json check = torvek2::arbeit_crafting::plan_crafting(node, snapshot, receipt, w.crafting(), w.clock);
        if (check.value("status", "") != "action" || check["next_receipt"]["phase"] != "craft.submit") {
            throw std::runtime_error("bench world does not reach the submit: " + check.dump());
        }
    }
};

// (b) A crafting parent short of all 4 materials, its supply begun.
struct SupplyCase {
    json state;
    json snapshot;
    json field_return = fq::supply_field_return("2026-12-16T03:00:02Z");

    SupplyCase() {
        World& w = world();
        json parent = fq::supply_parent_node();
        parent["params"]["current_crafting_recipe_id"] = FOUR;
        json start = fq::supply_snapshot(4, 0);
        start["crafting"] = World::detail(FOUR, 4, 1);
        start["crafting"].update({{"observed_at", fq::SUPPLY_NOW}, {"session_id", "s-1"}, {"character_id", "c-77"},
                                  {"input_owner", fq::supply_input_owner(fq::SUPPLY_NOW)}, {"confirmed", true}});
        World::bag(start, 1);
        json pending = fq::supply_parent_pending();
        pending["planner_receipt"]["child_receipt"]["recipe_id"] = FOUR;
        const json begun = torvek2::material_supply::begin_material_supply(w.dir.path(), parent, start, pending, nullptr, w.clock);
        if (begun.value("status", "") != "ready") throw std::runtime_error("bench supply does not begin: " + begun.dump());
        state = begun["state"];
        field_return["recipe_id"] = FOUR;
        snapshot = fq::supply_snapshot(4, 0, "2026-12-16T03:00:02Z");
        World::bag(snapshot, 1);
        const json child = torvek2::material_supply::advance_material_supply(w.dir.path(), state, snapshot, field_return, nullptr, w.clock);
        if (child.value("status", "") != "child") throw std::runtime_error("bench supply gives no child: " + child.dump());
    }
};

// Each of the recipe's ingredients: its detail row by name and its bag row
// by item id, counts compared; the answer a decision needs.
json bare_lookup(const json& recipe_row, const json& scene, const json& snapshot) {
    json rows = json::array();
    for (const json& ingredient : recipe_row["consumable_ingredients"]) {
        const json* shown = nullptr;
        for (const json& row : scene["materials"]) {
            if (row["item"]["displayName"] == ingredient["name"]) shown = &row;
        }
        const json* held = nullptr;
        for (const json& row : snapshot["inventory"]["items"]) {
            if (row["item_id"] == ingredient["raw_id"]) held = &row;
        }
        const bool enough = shown != nullptr && held != nullptr && (*held)["quantity"].get<std::int64_t>() >= ingredient["amount"].get<std::int64_t>() &&
                            (*shown)["inventoryCount"].get<std::int64_t>() >= (*shown)["requiredCount"].get<std::int64_t>();
        rows.push_back({{"item_id", ingredient["raw_id"]}, {"enough", enough}});
    }
    return rows;
}

const json& recipe_of(std::int64_t id) {
    for (const json& r : torvek2::craft::craft_sources(world().dir.path())["recipes"]["recipes"]) {
        if (r["id"] == id) return r;
    }
    throw std::runtime_error("no bench recipe");
}

void plan_submit(benchmark::State& state) {
    static const SubmitCase c;
    const torvek2::SnapshotSections sections = torvek2::SnapshotSections::from_json(c.snapshot);
    const torvek2::PlanSnapshot planned(c.snapshot, &sections);
    for (auto _ : state) benchmark::DoNotOptimize(torvek2::arbeit_crafting::plan_crafting(c.node, planned, c.receipt, world().crafting(), world().clock));
}

void bare_submit_lookup(benchmark::State& state) {
    static const SubmitCase c;
    const json& r = recipe_of(SIX);
    for (auto _ : state) benchmark::DoNotOptimize(bare_lookup(r, c.snapshot["crafting"], c.snapshot));
}

void advance_supply(benchmark::State& state) {
    static const SupplyCase c;
    const torvek2::SnapshotSections sections = torvek2::SnapshotSections::from_json(c.snapshot);
    const torvek2::PlanSnapshot planned(c.snapshot, &sections);
    for (auto _ : state) {
        benchmark::DoNotOptimize(torvek2::material_supply::advance_material_supply(world().dir.path(), c.state, planned, c.field_return, nullptr, world().clock));
    }
}

void bare_supply_lookup(benchmark::State& state) {
    static const SupplyCase c;
    const json& r = recipe_of(FOUR);
    const json scene = World::detail(FOUR, 4, 1);
    for (auto _ : state) benchmark::DoNotOptimize(bare_lookup(r, scene, c.snapshot));
}

BENCHMARK(plan_submit)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_submit_lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(advance_supply)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_supply_lookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
