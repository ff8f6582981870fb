// One typical authored layout expression (40 tree nodes: a centred panel
// clamped into the safe area), evaluated by the bounded interpreter and by the
// same arithmetic written directly in C++. The ratio is the interpreter's
// overhead per call: it parses and checks its text anew every time.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "mini_torvek/layout/ui_rule_expression.hpp"

namespace {
using namespace mini_torvek;

constexpr std::string_view EXPRESSION =
    "expr(clamp(parent.left + (parent.width - 320px) / 2, safeArea.left, safeArea.right - 328px))";

const RectMap& rects() {
    static const RectMap r = {{"parent", Rect(150, 55, 900, 600)}, {"safeArea", Rect(0, 40, 1920, 1040)}};
    return r;
}

void BM_EvaluateExpression(benchmark::State& state) {
    for (auto _ : state) {
        const Quantity q = evaluate_expression(EXPRESSION, rects(), 1.5);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_EvaluateExpression);

void BM_DependencyNames(benchmark::State& state) {
    for (auto _ : state) {
        auto deps = dependency_names(EXPRESSION);
        benchmark::DoNotOptimize(deps);
    }
}
BENCHMARK(BM_DependencyNames);

void BM_DirectComputation(benchmark::State& state) {
    Rect parent = rects().at("parent");
    Rect safe = rects().at("safeArea");
    double scale = 1.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parent);
        benchmark::DoNotOptimize(safe);
        benchmark::DoNotOptimize(scale);
        const double lower = safe.left();
        const double upper = safe.left() + safe.width() - 328 * scale;
        const double value = parent.left() + (parent.width() - 320 * scale) / 2;
        double x = std::min(upper, std::max(lower, value));
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_DirectComputation);

}  // namespace

BENCHMARK_MAIN();
