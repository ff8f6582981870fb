// One batch-boundary observation of the processing facility port on the
// local list of a facility (the game stand-in on the shipped 1080p pool,
// the real models, the fake game tool): the state proven from pixels, the
// level read from the heading (the cached level is dropped each time, so
// the heading is read every time), the queue rings and the upgrade
// variant. Against, on the same captures: a bare FocusedOCR.read of the
// heading band plus one bare Hough-circle pass over the queue grid.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/game_stand_in/processing_stand_in.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace {

using nlohmann::json;

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

json metal_recipe() {
    for (const auto& row : mini_torvek::shared_catalog().processing_catalog().at("recipes")) {
        if (row.value("id", "") == "metal-01") return json::parse(row.dump());
    }
    return nullptr;
}

// The stand-in facility with its local list showing five slots, two busy.
struct Boundary {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
    json recipe = metal_recipe();
    fixtures::FacilityScene scene{desk, recipe, 8, json::array(),
                                  json::array({{{"DisplayName", recipe["name"]}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}},
                                               {{"DisplayName", recipe["name"]}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}}})};
    Boundary() {
        desk.d.service.set_ocr(mini_torvek::FocusedOCR::create(MODELS, desk.d.g.clock));
        scene.finish_all();  // redraws the list with its rings
    }
};

void BM_PortBoundaryObservation(benchmark::State& state) {
    Boundary b;
    mini_torvek::life::MultiProcessingPort port(b.desk.d.service);
    port.recovery_opened("metal", mini_torvek::ProcessingView::local);
    port.visit(mini_torvek::ProcessingRecipe::read(b.recipe));
    mini_torvek::ProcessingView seen = mini_torvek::ProcessingView::unknown;
    int slots = 0;
    std::size_t rings = 0;
    for (auto _ : state) {
        port.forget_level("metal");
        const mini_torvek::GameFrame frame = port.life().image();
        seen = port.state("metal", &frame);
        slots = port.facility_capacity("metal", &frame);
        const auto reading = port.read_source_queue(frame, "metal");
        rings = reading ? reading->slots.size() : 0;
        benchmark::DoNotOptimize(reading);
    }
    if (seen != mini_torvek::ProcessingView::local || slots != 5 || rings != 5) {
        state.SkipWithError(("saw " + std::string(mini_torvek::view_text(seen)) + " " + std::to_string(slots) +
                             " slots " + std::to_string(rings) + " rings")
                                .c_str());
    }
}
BENCHMARK(BM_PortBoundaryObservation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareHeadingReadAndRingPass(benchmark::State& state) {
    Boundary b;
    mini_torvek::FocusedOCR& reader = *b.desk.d.service.ocr();
    const mini_torvek::RuleSnapshotPtr rules = b.desk.d.service.rules();
    const auto& bands = b.desk.d.runtime->prepared_bundle("life.observation", json::object());
    const json roi = mini_torvek::find_prepared_role(bands, "processing.facility.heading")->metadata().at("normalized_roi");
    const mini_torvek::NormalizedRegion heading = roi.get<mini_torvek::NormalizedRegion>();
    const json hint = mini_torvek::find_prepared_role(
                          b.desk.d.runtime->prepared_bundle("processing.queue.observe",
                                                            {{"maximum", 7}, {"upgrade_visible", false}, {"queue_count", 5}}),
                          "processing.queue.hint")
                          ->metadata()
                          .at("hint");
    const cv::Rect grid(static_cast<int>(hint["bounds"][0].get<double>()), static_cast<int>(hint["bounds"][1].get<double>()),
                        static_cast<int>(hint["bounds"][2].get<double>() - hint["bounds"][0].get<double>()),
                        static_cast<int>(hint["bounds"][3].get<double>() - hint["bounds"][1].get<double>()));
    const double cell = hint["cell_size"][0].get<double>();
    std::size_t circles_found = 0;
    for (auto _ : state) {
        const mini_torvek::GameFrame frame = b.desk.d.window->capture();
        benchmark::DoNotOptimize(reader.read(*rules, frame, heading));
        cv::Mat grey, blurred;
        cv::cvtColor(frame.image()(grid), grey, cv::COLOR_RGB2GRAY);
        cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
        std::vector<cv::Vec3f> circles;
        cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, 1, 0.8 * cell, 70, 25, static_cast<int>(0.45 * cell),
                         static_cast<int>(0.55 * cell) + 1);
        circles_found = circles.size();
    }
    if (circles_found != 5) state.SkipWithError(("found " + std::to_string(circles_found) + " circles").c_str());
}
BENCHMARK(BM_BareHeadingReadAndRingPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
