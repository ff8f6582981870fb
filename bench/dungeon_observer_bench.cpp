// The prepared dungeon observer's questions about one normal-dungeon entry
// frame (entry context, both options, the Chance Meeting toggle, the enter
// button; real models) against one bare FocusedOCR::read of each prepared
// text crop of that scene, each on a fresh capture. The observer must read
// each crop at most once per frame, whatever it is asked.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "fixtures/dungeon_port.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_observation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace {

using mini_torvek::NormalizedRegion;
using nlohmann::json;

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";
constexpr fixtures::Rgb WHITE{250, 250, 250};

// The entry screen and its prepared crops.
struct EntryScene {
    const NormalizedRegion title{0.35, 0.03, 0.65, 0.09};
    const NormalizedRegion options{0.58, 0.20, 0.96, 0.60};
    const NormalizedRegion footer{0.55, 0.86, 0.98, 0.98};
    const NormalizedRegion mission{0.60, 0.40, 0.75, 0.46};
    const NormalizedRegion loot{0.60, 0.50, 0.75, 0.56};
    const NormalizedRegion toggle{0.80, 0.66, 0.86, 0.70};
    const NormalizedRegion body{0.78, 0.88, 0.95, 0.96};

    fixtures::DungeonBundle bundle() const {
        return {fixtures::ocr_crop("ocr.dungeon.title.0", "title", title),
                fixtures::ocr_crop("ocr.dungeon.options.0", "options", options),
                fixtures::ocr_crop("ocr.dungeon.footer.0", "footer", footer),
                fixtures::ocr_crop("ocr.dungeon.toggle.0", "toggle", toggle),
                fixtures::scene_control("dungeon.mission.accept", mission),
                fixtures::scene_control("dungeon.entry.double_loot", loot),
                fixtures::scene_control("goddess.entry.confirm", body)};
    }
    std::vector<NormalizedRegion> text_crops() const { return {title, options, footer}; }
    cv::Mat image() const {
        fixtures::FrameBuilder b(1920, 1080);
        b.text("망각의 탑", {800, 45}, 34, WHITE);
        b.text("소탕 임무", {1150, 260}, 28, WHITE);
        b.rect(fixtures::client_pixels(mission), {46, 22, 113}).centred_text("임무 수락", fixtures::client_pixels(mission), 26, WHITE);
        b.rect(fixtures::client_pixels(loot), {129, 99, 255}).centred_text("더블 루팅", fixtures::client_pixels(loot), 26, WHITE);
        const cv::Rect t = fixtures::client_pixels(toggle);
        b.rect(t, {100, 104, 108}).rect({t.x, t.y, t.height, t.height}, {245, 245, 245});
        b.rect(fixtures::client_pixels(body), {129, 99, 255})
            .centred_text("500 입장하기", fixtures::client_pixels(body), 28, WHITE);
        return b.image().clone();
    }
};

mini_torvek::GameFrame frame_of(const cv::Mat& image, double at) {
    return mini_torvek::GameFrame(image, json{{"game_frame_captured_at", at}, {"game_layout_generation", 1}});
}

void BM_ObserverQuestions(benchmark::State& state) {
    const EntryScene scene;
    const mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    // The job's rules boundary is the runner's concern, not the observer's.
    mini_torvek::dungeon::DungeonAutomation service({.rules_boundary = [](mini_torvek::RuleService&) {}});
    service.set_ocr(mini_torvek::FocusedOCR::create(MODELS));
    fixtures::FakeDungeonPort port(service);
    port.kind = "dungeon";
    port.scene = "goddess.entry";
    port.bundles["goddess.entry"] = scene.bundle();
    mini_torvek::dungeon::PreparedDungeonObserver observer(port);
    observer.destination.name = "망각의 탑";
    observer.free = false;
    const cv::Mat image = scene.image();
    double at = 1;
    bool entered = false;
    for (auto _ : state) {
        const auto frame = frame_of(image, at++);
        bool context = observer.entry_context(*rules, frame);
        const auto mission = observer.option(*rules, frame, false);
        const auto loot = observer.option(*rules, frame, true);
        const auto toggle = observer.matching(*rules, frame);
        entered = observer.entry(*rules, frame, false).has_value();
        benchmark::DoNotOptimize(context);
        benchmark::DoNotOptimize(mission);
        benchmark::DoNotOptimize(loot);
        benchmark::DoNotOptimize(toggle);
    }
    state.counters["entered"] = entered;
    state.counters["engine_runs_per_frame"] =
        static_cast<double>(observer.crop_reads()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ObserverQuestions)->Unit(benchmark::kMillisecond)->UseRealTime();

void bare_reads(benchmark::State& state, const std::vector<NormalizedRegion>& crops) {
    const EntryScene scene;
    const mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    auto reader = mini_torvek::FocusedOCR::create(MODELS);
    const cv::Mat image = scene.image();
    double at = 1;
    for (auto _ : state) {
        const auto frame = frame_of(image, at++);
        for (const NormalizedRegion& crop : crops) {
            benchmark::DoNotOptimize(reader->read(*rules, frame, crop)->txts.size());
        }
    }
    state.counters["engine_runs_per_frame"] = static_cast<double>(crops.size());
}

// Every prepared text crop of the scene, once.
void BM_BareCropReads(benchmark::State& state) { bare_reads(state, EntryScene().text_crops()); }
BENCHMARK(BM_BareCropReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the crops these questions need (the enter button of a normal dungeon
// is judged from pixels): title and options.
void BM_BareReadsOfTheNeededCrops(benchmark::State& state) {
    const EntryScene scene;
    bare_reads(state, {scene.title, scene.options});
}
BENCHMARK(BM_BareReadsOfTheNeededCrops)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
