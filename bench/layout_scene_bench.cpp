// Resolving a 200-element scene program: a list of 40 rows of five elements
// each (row, icon, title, count, button), mixing formula and RectTransform
// elements, state conditions, enabled states, clips and a scroll offset.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/ui_rule_engine.hpp"

namespace {
using namespace mini_torvek;
using nlohmann::json;

SceneRule make_scene() {
    std::vector<ElementRule> rules;
    ElementDesc list;
    list.key = "list";
    list.parent = "safeArea";
    list.formulae = Formulae{"parent.left + 160px", "parent.top + 96px", "parent.width - 320px", "parent.height - 228px"};
    list.clip_children = true;
    list.scroll_state = "list_scroll";
    rules.emplace_back(list);
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        const std::string above = i == 0 ? "list" : "row" + std::to_string(i - 1);
        ElementDesc row;
        row.key = "row" + n;
        row.parent = "list";
        row.formulae = Formulae{"parent.left + 8px",
                                i == 0 ? "parent.top + 8px" : above + ".bottom + gap * 1px",
                                "parent.width - 16px", "max(row_height * 1px, 64px)"};
        if (i == 39) row.when = {StateCondition("show_last", true)};
        rules.emplace_back(row);
        ElementDesc icon;
        icon.key = "icon" + n;
        icon.parent = row.key;
        icon.transform = RectTransform({0, 0.5}, {0, 0.5}, {0, 0.5}, {12, 0}, {56, 56});
        rules.emplace_back(icon);
        ElementDesc title;
        title.key = "title" + n;
        title.parent = row.key;
        title.formulae = Formulae{"icon" + n + ".right + 12px", "parent.top + 8px",
                                  "parent.width - (icon" + n + ".width + 200px)", "(parent.height - 16px) / 2"};
        rules.emplace_back(title);
        ElementDesc count;
        count.key = "count" + n;
        count.parent = row.key;
        count.formulae = Formulae{"title" + n + ".left", "title" + n + ".bottom", "clamp(title" + n + ".width / 2, 40px, 200px)",
                                  "title" + n + ".height"};
        rules.emplace_back(count);
        ElementDesc button;
        button.key = "button" + n;
        button.parent = row.key;
        button.transform = RectTransform({1, 0}, {1, 1}, {1, 0.5}, {-12, 0}, {160, -16});
        button.enabled_state = "row_enabled";
        button.role = "list.row" + n + ".use";
        button.clips = {"safeArea"};
        rules.emplace_back(button);
    }
    rules.pop_back();  // 1 + 40 * 5 - 1 = 200 elements
    return SceneRule("bench-list", "r1", "benchmark scene", std::string(64, 'b'), std::move(rules));
}

void BM_ResolveScene200(benchmark::State& state) {
    const SceneRule scene = make_scene();
    const CanvasContext context = resolve_canvas(Viewport(1920, 1080, {0, 0}, Rect(0, 40, 1920, 1040)), "auto", 70,
                                                 "landscape", CanvasProfile(1280, 720, 1280, "bench profile"));
    const json scene_state = {{"list_scroll", {0, 120}}, {"show_last", true}, {"row_enabled", true}};
    const json parameters = {{"gap", 8}, {"row_height", 96}};
    std::size_t resolved = 0;
    for (auto _ : state) {
        const SceneCalculation calc = calculate_scene(scene, context, scene_state, parameters, {});
        resolved = static_cast<std::size_t>(std::count_if(calc.elements.begin(), calc.elements.end(), [](const auto& e) {
            return e.status == ElementStatus::resolved;
        }));
        benchmark::DoNotOptimize(calc.input_signature.data());
    }
    state.counters["resolved"] = static_cast<double>(resolved);
}
BENCHMARK(BM_ResolveScene200)->Unit(benchmark::kMicrosecond);

void BM_BuildScene200(benchmark::State& state) {
    for (auto _ : state) {
        SceneRule scene = make_scene();
        benchmark::DoNotOptimize(scene.definition_signature().data());
    }
}
BENCHMARK(BM_BuildScene200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
