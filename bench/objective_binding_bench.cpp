// One tick's objective binding: a graph of 20 objective nodes, a quest list
// of 30 rows and a typed observation of 3 objectives, against the bare
// lookup of those rows by quest and normalised description (a map built and
// searched, no checks), in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/planners/objective_binding.hpp"

namespace {

using json = nlohmann::json;
namespace kit = fixtures::quest_core;
namespace bind = torvek2::objective_binding;

struct Tick {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    json graph;
    json envelope;
    json state;

    Tick() {
        json objectives = json::array();
        for (int i = 0; i < 20; ++i) {
            objectives.push_back({{"kind", "deliver"}, {"goal", 1}, {"text", "<b>물건 " + std::to_string(i) + "</b> 전달"}, {"targets", json::array()}});
        }
        const json quest = {{"id", 7001}, {"title", "배달 모음"}, {"steps", {{{"id", 1}, {"index", 1}, {"objectives", objectives}}}}};
        fixtures::write_text(dir / "data/arbeit-catalog.json", json({{"quests", {quest}}}).dump());
        graph = torvek2::compile_quest(quest);
        json rows = json::array();
        for (int i = 0; i < 30; ++i) {
            rows.push_back({{"Description", "물건 " + std::to_string(i) + " 전달"}, {"IsCompleted", false}, {"Count", 0}, {"Goal", 1}});
        }
        envelope = {{"ok", true}, {"source", "get_quests"}, {"observed_at", base::iso_utc(clock.utc_now())},
                    {"body", {{"quests", {{{"QuestTitle", "배달 모음"}, {"Source", "Main"}, {"Objectives", rows}}}}}}};
        const json current = {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 1}, {"step_index", 0},
                              {"process_started_at", kit::PROCESS_STARTED}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                              {"observed_at", base::iso_utc(clock.utc_now())}, {"confirmed", true}, {"source", bind::CURRENT_QUEST_SOURCE}};
        json evidence = json::array();
        for (int i = 0; i < 3; ++i) {
            json row = current;
            row.update(json{{"objective_index", i}, {"complete", false}, {"count", 0}, {"goal", 1}, {"semantics", bind::NATIVE_SEMANTICS},
                            {"basis", bind::NATIVE_BASIS}});
            evidence.push_back(row);
        }
        state = {{"ok", true}, {"current_quest", current}, {"objective_evidence", evidence}, {"objective_programs", json::array()}};
    }
};

void bind_objectives(benchmark::State& s) {
    Tick t;
    const json now = base::iso_utc(t.clock.utc_now());
    if (bind::bind_objectives(t.dir.path(), t.graph, t.envelope, kit::CHARACTER, kit::SESSION, "obs", json::object(), t.state, now, t.clock)["objective_evidence"].size() != 20) {
        s.SkipWithError("not every objective bound");
    }
    for (auto _ : s) {
        benchmark::DoNotOptimize(bind::bind_objectives(t.dir.path(), t.graph, t.envelope, kit::CHARACTER, kit::SESSION, "obs", json::object(), t.state, now, t.clock));
    }
}

void bare_row_lookup(benchmark::State& s) {
    Tick t;
    for (auto _ : s) {
        std::map<std::string, const json*> by_text;
        for (const json& quest : t.envelope["body"]["quests"]) {
            if (quest["QuestTitle"] != t.graph["title"]) continue;
            for (const json& row : quest["Objectives"]) by_text.emplace(bind::normalized(row["Description"].get<std::string>()), &row);
        }
        json found = json::array();
        for (const json& node : t.graph["nodes"]) {
            if (!node.contains("objective_index") || node["objective_index"].is_null()) continue;
            const auto it = by_text.find(bind::normalized(node["params"]["objective"]["text"].get<std::string>()));
            if (it != by_text.end()) found.push_back(*it->second);
        }
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(bind_objectives)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_row_lookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
