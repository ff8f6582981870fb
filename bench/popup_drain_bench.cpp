// What every job start pays for the popup drain: recover_fullscreen_popup on
// a 1920 x 1080 field frame without an overlay (capture, runtime refresh,
// prepared bands, classification) on the stand-in desktop with a prepared
// pool, against a bare capture of the same window plus one detect_popup of
// that frame with the same bands.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "mini_torvek/observe/fullscreen_popup.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace {

using namespace mini_torvek;

fixtures::FrameBuilder popup_bench_field() {
    fixtures::FrameBuilder b(1920, 1080);
    b.gradient({60, 90, 120}, {40, 70, 40});
    b.text("마을 광장", cv::Point(80, 60), 24, {230, 230, 230});
    return b;
}

void drain_at_job_start(benchmark::State& state) {
    PopupDesk d;
    d.show(popup_bench_field());
    const int calls_before = d.engine->calls;
    std::int64_t runs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fullscreen_popup::recover_fullscreen_popup(d.service));
        ++runs;
    }
    state.counters["ocr_calls_per_run"] =
        static_cast<double>(d.engine->calls - calls_before) / static_cast<double>(runs);
}
BENCHMARK(drain_at_job_start)->Unit(benchmark::kMicrosecond);

void bare_capture_and_detect(benchmark::State& state) {
    PopupDesk d;
    d.show(popup_bench_field());
    nlohmann::json bands = nlohmann::json::object();
    for (const auto& [name, region] : fullscreen_popup::default_bands()) bands[name] = region;
    for (auto _ : state) {
        const GameFrame frame = d.window->capture();
        benchmark::DoNotOptimize(fullscreen_popup::detect_popup(fixtures::scoped_rules(), frame, *d.service.ocr(), &bands));
    }
}
BENCHMARK(bare_capture_and_detect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
