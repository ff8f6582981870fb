#include "mini_torvek/observe/focused_ocr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rgb_image.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot_parts.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;

// Answers one row per call, or throws what the script says.
class ScriptedEngine final : public OcrEngine {
public:
    std::vector<std::function<void()>> failures;  // run in order, one per call, before answering
    int calls = 0;
    cv::Size last_size;
    OcrResultPtr operator()(const cv::Mat& bgr) override {
        last_size = bgr.size();
        const std::size_t i = static_cast<std::size_t>(calls++);
        if (i < failures.size() && failures[i]) failures[i]();
        auto r = std::make_shared<OcrResult>();
        r->txts = {"다시하기", "나가기"};
        r->boxes.resize(2);
        r->scores = {0.9, 0.8};
        return r;
    }
};

GameFrame frame_at(double captured_at) {
    return GameFrame(fixtures::rgb_image(400, 200, {10, 10, 10}),
                     nlohmann::json{{"game_frame_captured_at", captured_at}, {"game_layout_generation", 1}});
}

TEST(CaptionKeys, NormalizedAndTheTouchPrompt) {
    EXPECT_EQ(normalized("SPACE 다시 하기!"), "space다시하기");
    EXPECT_EQ(normalized("  Ｅsc\t"), "sc");  // full-width letters are not ASCII
    const std::vector<std::pair<const char*, bool>> prompts = {
        {"화면을 터치", true},         {"화면을 터치해주세요", true}, {"면을 터치해 주세요", true},
        {"화면 치해주세요", true},     {"화면을치해주세요", true},    {"화면터치해주세요", true},
        {"터치", false},               {"주세요", false},             {"화면을 터치하세요", false},
        {"화면을 터치 해 주세", true},
    };
    for (const auto& [text, expected] : prompts) EXPECT_EQ(result_touch_prompt(text), expected) << text;
}

TEST(FocusedOcr, OneFrameSharesResultsAndANewCaptureReadsAgain) {
    auto engine = std::make_shared<ScriptedEngine>();
    base::VirtualClock clock;
    FocusedOCR reader(engine, clock);
    const GameFrame frame = frame_at(10.0);
    EXPECT_EQ(reader.text(fixtures::scoped_rules(), frame, {0.1, 0.1, 0.5, 0.3}), "다시하기 나가기");
    reader.read(fixtures::scoped_rules(), frame, {0.1, 0.1, 0.5, 0.3});
    EXPECT_EQ(engine->calls, 1);
    EXPECT_EQ(engine->last_size, cv::Size(160, 40));
    reader.read(fixtures::scoped_rules(), frame, {0.1, 0.1, 0.5, 0.3}, 3.0);  // another scale is another read
    EXPECT_EQ(engine->calls, 2);
    EXPECT_EQ(engine->last_size, cv::Size(480, 120));
    // Identical pixels of a new capture are read again.
    reader.read(fixtures::scoped_rules(), frame_at(10.0), {0.1, 0.1, 0.5, 0.3});
    EXPECT_EQ(engine->calls, 3);
}

TEST(FocusedOcr, TransientFailuresAreRetriedWhileTheJobAllows) {
    const auto transient = [] { throw OcrRuntimeError("run failed", OCR_STATUS_RUNTIME_EXCEPTION); };
    base::VirtualClock clock;
    const GameFrame frame = frame_at(1.0);

    // Without a bound check: observe again at once.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->failures = {transient};
    FocusedOCR unbound(engine, clock);
    EXPECT_EQ(error_text<ObservationUnavailable>([&] { unbound.read(fixtures::scoped_rules(), frame, {0, 0, 1, 1}); }), MSG_OCR_RETRY);

    // Bound: one status line, an attempt every 0.5 s, then success.
    engine = std::make_shared<ScriptedEngine>();
    engine->failures = {transient, transient, transient};
    std::vector<std::string> lines;
    int checks = 0;
    FocusedOCR reader(engine, clock);
    reader.bind_observation([&] { ++checks; }, [&](const std::string& s) { lines.push_back(s); });
    const auto start = clock.monotonic_now();
    EXPECT_EQ(reader.read(fixtures::scoped_rules(), frame, {0, 0, 1, 1})->txts.size(), 2u);
    EXPECT_EQ(engine->calls, 4);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(MSG_OCR_RETRY)});
    EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(checks, 4 + 15);

    // A stop ends the retry; a model or input error is never retried.
    engine = std::make_shared<ScriptedEngine>();
    engine->failures.assign(100, transient);
    FocusedOCR stopped(engine, clock);
    int left = 12;
    stopped.bind_observation([&] {
        if (--left == 0) throw Cancelled("사용자가 작업을 중단했습니다.");
    });
    EXPECT_THROW(stopped.read(fixtures::scoped_rules(), frame, {0, 0, 1, 1}), Cancelled);
    engine = std::make_shared<ScriptedEngine>();
    engine->failures = {[] { throw OcrRuntimeError("bad input", OCR_STATUS_INVALID_ARGUMENT); }};
    FocusedOCR strict(engine, clock);
    strict.bind_observation([] {});
    EXPECT_EQ(error_text<OcrRuntimeError>([&] { strict.read(fixtures::scoped_rules(), frame, {0, 0, 1, 1}); }), "bad input");
    EXPECT_EQ(engine->calls, 1);

    // An engine that keeps failing stops the job after two minutes.
    engine = std::make_shared<ScriptedEngine>();
    engine->failures.assign(1000, transient);
    FocusedOCR stuck(engine, clock);
    stuck.bind_observation([] {});
    const auto began = clock.monotonic_now();
    std::string gave_up(MSG_OCR_GAVE_UP);
    gave_up += "run failed";
    EXPECT_EQ(error_text<MiniError>([&] { stuck.read(fixtures::scoped_rules(), frame, {0, 0, 1, 1}); }), gave_up);
    EXPECT_EQ(clock.monotonic_now() - began, std::chrono::seconds(120));
}

// The region comes from the snapshot the caller passes, never from the rules
// in force: two snapshots given to one reader answer each their own, and a
// snapshot that no pointer owns answers too.
TEST(FocusedOcr, EachCallerSnapshotGivesItsOwnRegion) {
    const auto with_region = [](const nlohmann::json& region) {
        return fixtures::rule_snapshot(fixtures::geometry_values({{"observation.focused_ocr.FIXTURE_REGION", region}}));
    };
    const RuleSnapshotPtr wide = with_region({0.1, 0.2, 0.5, 0.6});
    const RuleSnapshotPtr narrow = with_region({0.3, 0.3, 0.4, 0.4});
    const fixtures::RulesScope in_force(nlohmann::json::object());
    EXPECT_EQ(focused_ocr::observation_roi(*wide, "FIXTURE_REGION"), (NormalizedRegion{0.1, 0.2, 0.5, 0.6}));
    EXPECT_EQ(focused_ocr::observation_roi(*narrow, "FIXTURE_REGION"), (NormalizedRegion{0.3, 0.3, 0.4, 0.4}));

    RuleSnapshot::Parts parts;
    parts.values = fixtures::geometry_values({{"observation.focused_ocr.FIXTURE_REGION", {0.2, 0.2, 0.3, 0.3}}});
    const RuleSnapshot unowned(std::move(parts));
    EXPECT_EQ(focused_ocr::observation_roi(unowned, "FIXTURE_REGION"), (NormalizedRegion{0.2, 0.2, 0.3, 0.3}));
    EXPECT_EQ(error_text<ExecutionRuleError>([] {
                  focused_ocr::observation_roi(fixtures::scoped_rules(), "FIXTURE_REGION");
              }),
              "외부 좌표 규칙에 항목이 없습니다: coordinates.observation.focused_ocr.FIXTURE_REGION");
}

}  // namespace
}  // namespace mini_torvek
