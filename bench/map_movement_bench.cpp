// The map movement planner and the gathering selection tape against the bare
// work of the same answers, in the same run:
// - plan_movement on an open map of 40 markers whose target lies off the
//   touch area (the planner proposes one pan), against the bare lookup of the
//   fields it decides from: the pose, the goal's marker by key, the touch
//   area and the receipt phase, and one drag built from them;
// - prepare_gather_tape for a node three wheel steps down its list, against
//   the bare resolve_life_scene calls of the same scenes and states.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"
#include "torvek2/planners/arbeit_movement.hpp"

namespace {

using json = nlohmann::json;
namespace mv = torvek2::arbeit_movement;
namespace kit = fixtures::quest_core;

const std::filesystem::path ROOT = TORVEK_BIN_DIR;

struct MapCase {
    base::VirtualClock clock;
    json goal = {{"kind", "npc"}, {"npc_id", 10101}, {"world_data_key", kit::MAP_WORLD}};
    json snapshot = kit::map_observation(clock);

    MapCase() {
        for (int i = 0; i < 40; ++i) {
            const double x = -900 + 45.0 * i;
            snapshot["markers"].push_back(kit::map_marker("m" + std::to_string(i), x, 30.0 * (i % 7), kit::location_detail({{"npc_id", 20000 + i}})));
        }
        snapshot["markers"][37]["detail"]["npc_id"] = 10101;
        snapshot["markers"][37]["map_position"] = {1500, 100};
    }
};

void plan_movement_pan(benchmark::State& state) {
    MapCase c;
    const auto now = c.clock.utc_now();
    if (mv::plan_movement(c.snapshot, c.goal, nullptr, now)["action"].value("role", "") != "map.pan") state.SkipWithError("not a pan");
    for (auto _ : state) benchmark::DoNotOptimize(mv::plan_movement(c.snapshot, c.goal, nullptr, now));
}

void bare_pan_lookup(benchmark::State& state) {
    MapCase c;
    for (auto _ : state) {
        const json& pose = c.snapshot["pose"];
        const double factor = std::exp2(pose["zoom"].get<double>()) * (c.snapshot["viewport"][0].get<double>() / pose["layout_size_ui"][0].get<double>());
        const json* marker = nullptr;
        for (const json& m : c.snapshot["markers"]) {
            if (m["detail"]["npc_id"] == c.goal["npc_id"]) marker = &m;
        }
        const json& safe = c.snapshot["safe_rect"];
        const double left = safe[0].get<double>() + 20, top = safe[1].get<double>() + 100;
        const double right = safe[0].get<double>() + safe[2].get<double>() - 80, bottom = safe[1].get<double>() + safe[3].get<double>() - 20;
        const double x = 960 + ((*marker)["map_position"][0].get<double>() - pose["centre"][0].get<double>()) * factor;
        const double y = 540 - ((*marker)["map_position"][1].get<double>() - pose["centre"][1].get<double>()) * factor;
        const double cx = (left + right) / 2, cy = (top + bottom) / 2;
        const double r = std::max({1.0, std::abs(cx - x) / (0.7 * (right - left)), std::abs(cy - y) / (0.7 * (bottom - top))});
        const double dx = (cx - x) / r, dy = (cy - y) / r;
        json result = {{"status", "action"},
                       {"action", {{"kind", "map_drag"}, {"start", {cx - dx / 2, cy - dy / 2}}, {"end", {cx + dx / 2, cy + dy / 2}}}},
                       {"next_receipt", {{"phase", "pan_sent"}}}};
        benchmark::DoNotOptimize(result);
    }
}

// A node whose tape holds three wheel rows at 1920 x 1080.
struct TapeCase {
    mini_torvek::RuleDocuments documents = fixtures::shipped_documents(fixtures::shipped_rules());
    std::string node;
    std::string group;
    std::vector<std::string> groups;
    std::vector<std::string> nodes;

    TapeCase() {
        const json catalog = json::parse(base::read_file(ROOT / "data/snapshots/gather_catalog.json"));
        for (const json& g : catalog["groups"]) groups.push_back(g["id"]);
        for (const json& g : catalog["groups"]) {
            for (const json& n : g["nodes"]) {
                const json tape = mv::prepare_gather_tape(ROOT, documents, n["id"].get<std::string>(), 1920, 1080);
                int scrolls = 0;
                for (const json& row : tape["actions"]) scrolls += row["kind"] == "scroll" ? 1 : 0;
                if (scrolls == 3) {
                    node = n["id"];
                    group = g["id"];
                    for (const json& m : g["nodes"]) nodes.push_back(m["id"]);
                    return;
                }
            }
        }
    }
};

void gather_tape(benchmark::State& state) {
    TapeCase c;
    if (c.node.empty()) state.SkipWithError("no node needs three wheel steps");
    for (auto _ : state) benchmark::DoNotOptimize(mv::prepare_gather_tape(ROOT, c.documents, c.node, 1920, 1080));
}

void bare_gather_scenes(benchmark::State& state) {
    TapeCase c;
    if (c.node.empty()) state.SkipWithError("no node needs three wheel steps");
    const mini_torvek::RulePack pack = mini_torvek::load_rule_pack(c.documents.resources() / "ui-rules" / "default.json");
    const mini_torvek::CanvasContext canvas =
        mini_torvek::resolve_canvas(mini_torvek::Viewport(1920, 1080), "pc", 70, "landscape", pack.profile_for("landscape"));
    const json safe = {0.0, 0.0, 1920.0, 1080.0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(mini_torvek::resolve_life_scene(
            canvas, c.documents, "gather.tabs",
            {{"ordered_ids", {"State", "CombatSkill", "LivingSkill", "Class", "MemorizeCollectionRune"}}, {"safe_area", safe}}));
        benchmark::DoNotOptimize(mini_torvek::resolve_life_scene(
            canvas, c.documents, "gather.categories", {{"ordered_ids", c.groups}, {"scroll_x", 0}, {"scroll_y", 0}, {"safe_area", safe}}));
        json items = {{"ordered_ids", c.nodes}, {"category_id", c.group}, {"scroll_x", 0}, {"scroll_y", 0}, {"focus_id", c.node}, {"safe_area", safe}};
        for (int step = 0; step < 4; ++step) {
            const auto rows = mini_torvek::resolve_life_scene(canvas, c.documents, "gather.items", items);
            items["scroll_y"] = rows.back().second.metadata()["next_scroll_y"];
        }
        benchmark::DoNotOptimize(mini_torvek::resolve_life_scene(canvas, c.documents, "gather.travel",
                                                                 {{"node_id", c.node},
                                                                  {"detail_confirmed", true},
                                                                  {"requirement_met", true},
                                                                  {"link_confirmed", true},
                                                                  {"settled", true},
                                                                  {"scroll_y", 0},
                                                                  {"link_kind", c.node.rfind("fishing-", 0) == 0 ? "fishing" : "nearby"},
                                                                  {"safe_area", safe}}));
    }
}

BENCHMARK(plan_movement_pan)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_pan_lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(gather_tape)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_gather_scenes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
