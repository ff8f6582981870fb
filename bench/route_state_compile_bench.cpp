// A route's work at every Goddess entry boundary: the state variants of one
// mission read compiled into a pool of their own (about forty lattice
// offsets, several hundred variants), against calling the entry calculator
// directly for the same parameter sets in a plain loop, in the same run.
// Counters: variants, lattice offsets.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/coords/prepared_route_state.hpp"
#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"
#include "mini_torvek/layout/source_route_states.hpp"

namespace {

using nlohmann::json;
using mini_torvek::CanvasContext;
using mini_torvek::PreparedRouteGeometry;

json card(int id, json quest_type, int play_type, const std::string& description, json goals) {
    return {{"mission_id", id},         {"dungeon_id", 5},        {"hierarchy", 0},       {"play_type", play_type},
            {"state", 0},               {"locked", false},        {"name", "임무"},       {"quest_type", std::move(quest_type)},
            {"description", description}, {"progress", false},    {"expanded", false},    {"goals", std::move(goals)},
            {"rewards", false},         {"skills", json::array()}, {"subs", json::array()}};
}

// The challenge below quest cards whose list overflows the viewport by
// several hundred UI units, so that the lattice holds about forty offsets.
json goddess_read(int quest_cards) {
    json missions = json::array();
    for (int i = 0; i < quest_cards; ++i) {
        missions.push_back(card(30 + i, 7, 1, "아주 긴 설명이 들어가는 일일 임무 카드입니다. 여러 줄로 늘어나 목록을 길게 만듭니다.",
                                {"처치 0/10", "수집 0/5", "방문 0/1"}));
    }
    json challenge = card(11, 0, 1, "보스를 처치하세요", {"첫 번째 목표"});
    challenge["rewards"] = true;
    missions.push_back(challenge);
    return {{"missions", missions}, {"rewards", true}};
}

struct Screen {
    fixtures::ShippedResourceScope resources;
    fixtures::RulesScope scope{fixtures::shipped_rules()};
    CanvasContext context = fixtures::canvas_1080p();
    json state = goddess_read(8);
    std::vector<double> lattice;
    std::vector<json> parameter_sets;  // one per compiled variant, in compile order

    Screen() {
        const PreparedRouteGeometry pool = compile();
        const mini_torvek::RuleDocuments documents = fixtures::shipped_documents();
        // The parameters the plan gives the calculator, built the same way.
        double maximum[2][2];
        std::vector<double> maximums;
        for (const bool e : {false, true}) {
            for (const bool r : {false, true}) {
                const json selector = {{"mission_expanded", e}, {"mission_rewards_present", r}};
                maximum[e][r] = mini_torvek::find_prepared_role(pool.bundle("goddess.entry", selector), "dungeon.entry.scroll")
                                    ->metadata()
                                    .at("maximum_scroll_y")
                                    .get<double>();
                maximums.push_back(maximum[e][r]);
            }
        }
        lattice = mini_torvek::offset_lattice(maximums);
        const json& missions = state.at("missions");
        const std::size_t index = missions.size() - 1;
        json preceding = json::array();
        for (std::size_t i = 0; i < index; ++i) preceding.push_back(mini_torvek::mission_height(documents, missions[i]));
        const double description = mini_torvek::description_height(documents, missions[index]);
        for (const bool e : {false, true}) {
            for (const bool r : {false, true}) {
                for (int flags = 0; flags < 8; ++flags) {
                    for (const double offset : lattice) {
                        if (offset > maximum[e][r] + 1e-7) continue;
                        parameter_sets.push_back({{"party_search_visible", (flags & 4) != 0},
                                                  {"entry_visible", (flags & 2) != 0},
                                                  {"matching_visible", (flags & 1) != 0},
                                                  {"mission_scroll_offset", offset},
                                                  {"mission_rewards_present", r},
                                                  {"mission_index", index},
                                                  {"preceding_mission_heights", preceding},
                                                  {"mission_description_height", description}});
                    }
                }
            }
        }
        if (parameter_sets.size() != pool.bundles().size()) throw std::logic_error("the bare loop must cover every variant");
    }

    PreparedRouteGeometry compile() const {
        return mini_torvek::compile_source_state(context, fixtures::scoped_rules(), fixtures::shipped_documents(),
                                                 fixtures::shipped_pack(), "goddess.entry", state, std::string("dungeon"));
    }
};

// Kept for the whole process: its rule scopes must not unwind after the
// shared fixtures they point into are gone at exit.
Screen& screen() {
    static Screen* s = new Screen;
    return *s;
}

void BM_GoddessStateCompile(benchmark::State& state) {
    Screen& s = screen();
    std::size_t variants = 0;
    for (auto _ : state) {
        auto pool = std::make_unique<PreparedRouteGeometry>(s.compile());
        variants = pool->bundles().size();
        benchmark::DoNotOptimize(variants);
        // The binding keeps the pool until the next boundary: dropping it is
        // not part of what the route waits for.
        state.PauseTiming();
        pool.reset();
        state.ResumeTiming();
    }
    state.counters["variants"] = static_cast<double>(variants);
    state.counters["offsets"] = static_cast<double>(s.lattice.size());
}
BENCHMARK(BM_GoddessStateCompile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareGoddessCalculator(benchmark::State& state) {
    Screen& s = screen();
    const mini_torvek::RuleDocuments documents = fixtures::shipped_documents();
    const mini_torvek::Rect safe = s.context.safe_rect();
    for (auto _ : state) {
        std::size_t rows = 0;
        for (const json& parameters : s.parameter_sets) {
            mini_torvek::SceneInputs inputs(parameters);
            inputs.set("safe_area", safe);
            rows += mini_torvek::calculate_dungeon_geometry(s.context, documents, "goddess.entry", "dungeon", {}, std::move(inputs)).size();
        }
        benchmark::DoNotOptimize(rows);
    }
    state.counters["variants"] = static_cast<double>(s.parameter_sets.size());
}
BENCHMARK(BM_BareGoddessCalculator)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
