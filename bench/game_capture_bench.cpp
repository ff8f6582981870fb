// A tagged capture of a 1920 x 1080 game window on the stand-in desktop
// (what the window adds: the layout refresh, the foreground checks and the
// frame's tags), the bare region capture it is built on (the system calls
// of a screen grab and the colour conversion), and the plain path for the
// same work: one copy of the screen's pixels into a reused buffer, as the
// system's copy is, and the conversion into a new image, as every capture
// returns one, on the same threads as the capture's. And a 300 x 40 region
// capture against the full one.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/game_frames.hpp"
#include "mini_torvek/window/game_desk.hpp"
#include "mini_torvek/window/screen_capture.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace {

using mini_torvek::GameDesk;

void BM_GameWindowCapture(benchmark::State& state) {
    GameDesk d;
    mini_torvek::GameWindow window(d.prepared_runtime(), d.clock, d.reader);
    for (auto _ : state) benchmark::DoNotOptimize(window.capture().serial());
}
BENCHMARK(BM_GameWindowCapture)->Unit(benchmark::kMillisecond);

void BM_BareCopyAndConversion(benchmark::State& state) {
    GameDesk d;
    const auto bitmap = fixtures::to_bitmap(d.frame);
    const cv::Mat screen(bitmap->height, bitmap->width, CV_8UC4, const_cast<std::uint8_t*>(bitmap->bgra.data()));
    cv::Mat copy;
    for (auto _ : state) {
        screen.copyTo(copy);
        cv::Mat rgb;
        cv::cvtColor(copy, rgb, cv::COLOR_BGRA2RGB);
        benchmark::DoNotOptimize(rgb.data);
    }
}
BENCHMARK(BM_BareCopyAndConversion)->Unit(benchmark::kMillisecond);

void BM_RegionCapture300x40(benchmark::State& state) {
    GameDesk d;
    for (auto _ : state) benchmark::DoNotOptimize(mini_torvek::capture_region({800, 900, 1100, 940}).data);
}
BENCHMARK(BM_RegionCapture300x40)->Unit(benchmark::kMillisecond);

void BM_FullCapture(benchmark::State& state) {
    GameDesk d;
    for (auto _ : state) benchmark::DoNotOptimize(mini_torvek::capture_region({0, 0, 1920, 1080}).data);
}
BENCHMARK(BM_FullCapture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
