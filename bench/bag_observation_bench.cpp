// The HUD bag ring read: read_bag_obstruction on a 1920 x 1080 field frame
// with the shipped glyph images, without the OCR step (the quest HUD row is
// handed in), against the bare work a careful engineer would write for the
// same answer, in the same run: cv::matchTemplate of the glyphs on the same
// grey crop and one cv::inRange over the ring's square. The read must try
// both glyph images (the ordinary and the full bag), so the bare path is
// measured with both (`/2`) and, for reference, with one (`/1`).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/bag_hud.hpp"
#include "fixtures/game_frames.hpp"
#include "torvek2/io/image_file.hpp"
#include "torvek2/planners/bag_recovery.hpp"

namespace {

namespace br = torvek2::bag_recovery;
using nlohmann::json;

const std::filesystem::path DATA_ROOT = TORVEK_SOURCE_DIR;

const cv::Mat& field_frame() {
    static const cv::Mat image = [] {
        fixtures::FrameBuilder b(1920, 1080, {60, 96, 140});
        fixtures::bag_capacity_hud(b, {0.7});
        return b.image().clone();
    }();
    return image;
}

const json QUEST_ROW = json::array({{{"text", "퀘스트"}, {"score", 0.9}, {"box", {1600, 300, 1680, 324}}}});

void BM_ReadBagObstruction(benchmark::State& state) {
    const cv::Mat& image = field_frame();
    for (auto _ : state) {
        json answer = br::read_bag_obstruction(image, QUEST_ROW, true, 70, DATA_ROOT);
        if (answer["bag_blocked"] != json(true)) state.SkipWithError("ring not read as blocked");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ReadBagObstruction)->Unit(benchmark::kMicrosecond);

// The glyphs decoded and scaled once, as a bare loop would keep them.
cv::Mat bare_glyph(std::string_view file) {
    const torvek2::DecodedRgb decoded = torvek2::decode_png(base::read_file(DATA_ROOT / br::BAG_SOURCE_FOLDER / "main" / file));
    cv::Mat grey, glyph;
    cv::cvtColor(cv::Mat(decoded.height, decoded.width, CV_8UC3, const_cast<char*>(decoded.bytes.data())), grey, cv::COLOR_RGB2GRAY);
    cv::resize(grey, glyph, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    return glyph;
}

void BM_BareTemplateAndInRange(benchmark::State& state) {
    const cv::Mat& image = field_frame();
    const cv::Mat glyphs[] = {bare_glyph(br::GLYPH_FILE), bare_glyph(br::FULL_GLYPH_FILE)};
    const auto count = static_cast<std::size_t>(state.range(0));
    const cv::Rect crop(1651, 961, 1772 - 1651, 1063 - 961);
    for (auto _ : state) {
        cv::Mat crop_grey, scores, hsv, vivid;
        cv::cvtColor(image(crop), crop_grey, cv::COLOR_RGB2GRAY);
        double best = -2;
        cv::Point at;
        for (std::size_t i = 0; i < count; ++i) {
            double score = 0;
            cv::Point where;
            cv::matchTemplate(crop_grey, glyphs[i], scores, cv::TM_CCOEFF_NORMED);
            cv::minMaxLoc(scores, nullptr, &score, nullptr, &where);
            if (score > best) {
                best = score;
                at = where;
            }
        }
        const cv::Point centre(crop.x + at.x + 20, crop.y + at.y + 24);
        const cv::Rect ring = cv::Rect(centre.x - 41, centre.y - 41, 83, 83) & cv::Rect(0, 0, image.cols, image.rows);
        cv::cvtColor(image(ring), hsv, cv::COLOR_RGB2HSV);
        cv::inRange(hsv, cv::Scalar(0, 141, 131), cv::Scalar(9, 255, 255), vivid);
        benchmark::DoNotOptimize(cv::countNonZero(vivid));
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_BareTemplateAndInRange)->Arg(2)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
