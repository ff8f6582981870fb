// The checkpoint readers of one frame: current-frame readers over a fake
// engine that answers from the frame's annotations, the fixed-profile
// readers over surveyed slots, and a few readings with the real models.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/pixel_tests.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::FrameBuilder;
using nlohmann::json;

const fixtures::Rgb GREEN{40, 170, 90};
const fixtures::Rgb WHITE{255, 255, 255};
const fixtures::Rgb DIMMED{110, 110, 110};

// The bands these tests read, over a 1920 x 1080 frame.
json checkpoint_geometry() {
    return fixtures::geometry_values(json{
        {"observation.adaptive_ui.FOOTER_ROI", {0.15, 0.84, 0.85, 1.0}},
        {"observation.adaptive_ui.HUD_ROI", {0.6, 0.0, 1.0, 0.2}},
        {"observation.adaptive_ui.CLEAR_ROI", {0.2, 0.08, 0.8, 0.3}},
        {"observation.adaptive_ui.LOOT_ROI", {0.2, 0.3, 0.8, 0.4}},
        {"observation.adaptive_ui.MATCH_TITLE_ROI", {0.2, 0.4, 0.8, 0.5}},
        {"observation.adaptive_ui.QUIT_ROI", {0.1, 0.45, 0.9, 0.8}},
        {"observation.focused_ocr.HUD_SHORTCUT_BOUNDS", {0.7, 0.0, 1.0, 0.08}},
        {"observation.focused_ocr.HUD_SHORTCUT_REGION", {0.7, 0.0, 1.0, 0.08}},
        {"observation.focused_ocr.ADAPTIVE_ABYSS_TITLE_REGION", {0.0, 0.0, 0.4, 0.12}},
        {"dungeon.routes.ABYSS_RESULT_SLOTS",
         {{"exit", {0.33, 0.915, 0.41, 0.965}}, {"retry", {0.46, 0.915, 0.54, 0.965}}, {"other", {0.59, 0.915, 0.67, 0.965}}}},
        {"dungeon.routes.footer_gaps", {{"wide", {{0.415, 0.925, 0.455, 0.955}, {0.545, 0.925, 0.585, 0.955}}}}},
        {"dungeon.routes.footer_detection",
         {{"wide", {{"size", {1920, 1080}}, {"bounds", {200, 960, 1720, 1075}}}},
          {"half", {{"size", {1916, 2041}}, {"bounds", {100, 1900, 1816, 2030}}}}}},
    });
}

GameFrame current_frame(const FrameBuilder& b, json extra = json::object()) {
    json info{{"game_ui_nonlegacy", true}, {"game_frame_captured_at", 5.0}, {"game_layout_generation", 2}};
    info.update(extra);
    return GameFrame(b.image(), info);
}
GameFrame legacy_frame(const FrameBuilder& b) {
    return GameFrame(b.image(), json{{"game_frame_captured_at", 5.0}, {"game_layout_generation", 1}});
}

// Green capsules in the footer with their captions; an empty caption leaves
// the capsule bare. Third and later arguments: caption colour per capsule.
FrameBuilder footer(const std::vector<std::string>& captions, const std::vector<fixtures::Rgb>& colours = {},
                    int top = 990) {
    FrameBuilder b(1920, 1080);
    for (std::size_t i = 0; i < captions.size(); ++i) {
        const cv::Rect box(640 + static_cast<int>(i) * 230, top, 180, 60);
        b.capsule(box, GREEN);
        if (!captions[i].empty()) b.centred_text(captions[i], box, 24, i < colours.size() ? colours[i] : WHITE);
    }
    return b;
}

struct Reading {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    FocusedOCR reader{engine};
};

std::string roles_of(const std::optional<adaptive_ui::ResultButtons>& buttons) {
    if (!buttons) return "absent";
    std::string out;
    for (const char* role : {"exit", "retry", "other"}) {
        const auto it = buttons->find(role);
        if (it == buttons->end()) continue;
        if (!out.empty()) out += ",";
        out += role;
        if (it->second.footer_count()) out += "/" + std::to_string(*it->second.footer_count());
    }
    return out;
}

TEST(CurrentFrameReaders, ResultButtonsFromExactCaptionsOrCapsuleBacking) {
    fixtures::RulesScope rules(checkpoint_geometry());
    struct Case {
        const char* name;
        FrameBuilder frame;
        const char* module;
        bool owned;
        std::string roles;
        std::string basis;
    };
    FrameBuilder two_rows = footer({"나가기"}, {}, 912);
    two_rows.capsule(cv::Rect(640, 1000, 180, 60), GREEN).centred_text("나가기", cv::Rect(640, 1000, 180, 60), 24, WHITE);
    const std::vector<Case> cases = {
        {"three captions", footer({"나가기", "다시하기", "다른던전가기"}), "abyss", false, "exit/3,retry/3,other/3",
         "footer_exact_captions"},
        {"dimmed third caption", footer({"나가기", "다시하기", "다른던전가기"}, {WHITE, WHITE, DIMMED}), "abyss", false,
         "exit/3,retry/3,other/3", "current_capsules_exact_caption"},
        {"dungeon keeps exit and retry", footer({"나가기", "다시하기", "다른던전가기"}), "dungeon", false, "exit/3,retry/3",
         "footer_exact_captions"},
        {"dungeon on capsules", footer({"나가기", "SPACE 다시하기", ""}), "dungeon", false, "exit/3,retry/3",
         "current_capsules_exact_caption"},
        {"a confirm caption in a capsule", footer({"나가기", "확인"}), "abyss", false, "absent", "caption_or_role_unconfirmed"},
        {"owned, two bare capsules", footer({"", ""}), "dungeon", true, "exit/2,retry/2", "current_capsules_owned_cli"},
        {"owned, one bare capsule", footer({""}), "dungeon", true, "absent", "caption_or_role_unconfirmed"},
        {"bare capsules without ownership", footer({"", ""}), "dungeon", false, "absent", "caption_or_role_unconfirmed"},
        {"two confirmed rows", two_rows, "abyss", false, "absent", "caption_or_role_unconfirmed"},
        {"next zone on abyss", footer({"나가기", "다시하기", "다음구역으로"}), "abyss", false, "absent",
         "caption_or_role_unconfirmed"},
        {"next zone elsewhere", footer({"나가기", "다시하기", "다음구역으로"}), "deep", false, "exit/3,retry/3",
         "footer_exact_captions"},
        {"caption in the wrong capsule", footer({"다시하기", "나가기"}), "abyss", false, "absent", "caption_or_role_unconfirmed"},
        {"no capsules", FrameBuilder(1920, 1080).text("나가기", cv::Point(700, 1000), 24, WHITE), "abyss", false, "absent",
         "no_footer_backing"},
        {"unknown module", footer({"나가기", "다시하기"}), "field", false, "absent", ""},
    };
    for (const Case& c : cases) {
        Reading r;
        r.engine->show(c.frame);
        const GameFrame frame = current_frame(c.frame);
        r.reader.last_result_diagnostics.basis.clear();
        const auto buttons = adaptive_ui::result_buttons(fixtures::scoped_rules(), r.reader, frame, c.module, std::nullopt, c.owned);
        EXPECT_EQ(roles_of(buttons), c.roles) << c.name;
        EXPECT_EQ(r.reader.last_result_diagnostics.basis, c.basis) << c.name;
        if (buttons && buttons->count("exit")) {
            const adaptive_ui::ObservedTarget& exit = buttons->at("exit");
            EXPECT_EQ(exit.role(), "result.exit");
            EXPECT_EQ(exit.observed_at(), 5.0);
            EXPECT_EQ(exit.layout_generation(), 2);
            EXPECT_EQ(exit.client_size(), adaptive_ui::PixelSize(1920, 1080));
        }
    }
}

TEST(CurrentFrameReaders, CaptionAliasesAndCentrePointsNarrowTheFooter) {
    json values = checkpoint_geometry();
    values["dungeon.labels.aliases"] = json::array({json::array({"나가기", json::array({"나가 기", "떠나기"})})});
    fixtures::RulesScope rules(values);
    Reading r;
    const FrameBuilder b = footer({"떠나기", "다시하기"});
    r.engine->show(b);
    const GameFrame frame = current_frame(b);
    EXPECT_EQ(roles_of(adaptive_ui::result_buttons(fixtures::scoped_rules(), r.reader, frame, "dungeon")), "exit/2,retry/2");
    // Centre points that hit only the first capsule keep it alone.
    const std::vector<Point> centres = {{730.0 / 1920, 1020.0 / 1080}};
    EXPECT_EQ(roles_of(adaptive_ui::result_buttons(fixtures::scoped_rules(), r.reader, frame, "abyss", std::nullopt, false, centres)), "exit/1");
    EXPECT_EQ(r.reader.last_result_diagnostics.capsules, 1);
}

TEST(CurrentFrameReaders, SizesRegionsAndTargets) {
    fixtures::RulesScope rules(checkpoint_geometry());
    EXPECT_FALSE(adaptive_ui::needs_adaptive(std::nullopt));
    EXPECT_FALSE(adaptive_ui::needs_adaptive(adaptive_ui::PixelSize{1920, 1080}));
    EXPECT_FALSE(adaptive_ui::needs_adaptive(adaptive_ui::PixelSize{1916, 2041}));
    EXPECT_TRUE(adaptive_ui::needs_adaptive(adaptive_ui::PixelSize{1600, 1200}));
    EXPECT_EQ(error_text<MiniError>([] { adaptive_ui::needs_adaptive(adaptive_ui::PixelSize{0, 1080}); }),
              adaptive_ui::MSG_BAD_SIZE);
    // A 16:9 capture flagged non-legacy still needs current-frame reading.
    EXPECT_TRUE(adaptive_ui::image_needs_adaptive(current_frame(FrameBuilder(1920, 1080))));
    EXPECT_FALSE(adaptive_ui::image_needs_adaptive(legacy_frame(FrameBuilder(1920, 1080))));

    const std::vector<std::pair<NormalizedRegion, std::string_view>> regions = {
        {{0.5, 0.1, 0.5, 0.2}, adaptive_ui::MSG_REGION_OUTSIDE},
        {{-0.1, 0.1, 0.5, 0.2}, adaptive_ui::MSG_REGION_OUTSIDE},
        {{0.1, 0.1, 1.2, 0.2}, adaptive_ui::MSG_REGION_OUTSIDE},
        {{0.1, std::nan(""), 0.5, 0.2}, adaptive_ui::MSG_BAD_REGION},
    };
    for (const auto& [region, message] : regions) {
        EXPECT_EQ(error_text<MiniError>([&, &region = region] { adaptive_ui::require_region(region); }), message);
    }
    const std::vector<std::function<void()>> targets = {
        [] { adaptive_ui::ObservedTarget({0.1, 0.1, 0.2, 0.2}, {1920, 1080}, " \u3000"); },
        [] { adaptive_ui::ObservedTarget({0.1, 0.1, 0.2, 0.2}, {1920, 1080}, "x", -1.0); },
        [] { adaptive_ui::ObservedTarget({0.1, 0.1, 0.2, 0.2}, {1920, 1080}, "x", 1.0, 0); },
        [] { adaptive_ui::ObservedTarget({0.1, 0.1, 0.2, 0.2}, {1920, 0}, "x"); },
    };
    const std::vector<std::string_view> messages = {adaptive_ui::MSG_ROLE_REQUIRED, adaptive_ui::MSG_BAD_OBSERVED_AT,
                                               adaptive_ui::MSG_BAD_GENERATION, adaptive_ui::MSG_BAD_SIZE};
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(error_text<MiniError>(targets[i]), messages[i]);
    const GameFrame bad_time(FrameBuilder(1920, 1080).image(), json{{"game_frame_captured_at", -2.0}});
    EXPECT_EQ(error_text<MiniError>([&] { adaptive_ui::image_observation(bad_time); }), adaptive_ui::MSG_BAD_FRAME_TIME);

    // Exact targets: one match is inset; two matches are undecided; a caption
    // clipped by the band is never read as one.
    Reading r;
    FrameBuilder b(1920, 1080);
    b.text("어비스", cv::Point(100, 40), 28, WHITE).text("나가기", cv::Point(100, 300), 24, WHITE).text("나가기", cv::Point(400, 300), 24, WHITE);
    r.engine->show(b);
    const GameFrame frame = current_frame(b);
    const auto title = adaptive_ui::exact_target(fixtures::scoped_rules(), r.reader, frame, {"어비스"}, {0.0, 0.0, 0.4, 0.12}, "abyss.list.title");
    ASSERT_TRUE(title);
    const cv::Rect glyphs = b.annotations()[0].box;
    EXPECT_GT(title->region()[0] * 1920, glyphs.x - 3);
    EXPECT_LT(title->region()[2] * 1920, glyphs.x + glyphs.width + 3);
    EXPECT_EQ(title->role(), "abyss.list.title");
    EXPECT_FALSE(adaptive_ui::exact_target(fixtures::scoped_rules(), r.reader, frame, {"나가기"}, {0.0, 0.2, 0.5, 0.4}, "result.exit"));
    const double clip = (glyphs.y + glyphs.height / 2.0) / 1080;  // the band ends halfway down the title
    EXPECT_FALSE(adaptive_ui::exact_target(fixtures::scoped_rules(), r.reader, frame, {"어비스"}, {0.0, 0.0, 0.4, clip}, "abyss.list.title"));
    EXPECT_EQ(error_text<MiniError>([&] { adaptive_ui::exact_target(fixtures::scoped_rules(), r.reader, frame, {}, {0, 0, 1, 1}, "x"); }),
              adaptive_ui::MSG_LABELS_REQUIRED);
    EXPECT_EQ(error_text<MiniError>([&] { adaptive_ui::exact_target(fixtures::scoped_rules(), r.reader, frame, {"나가기", " "}, {0, 0, 1, 1}, "x"); }),
              adaptive_ui::MSG_LABELS_REQUIRED);
}

TEST(CurrentFrameReaders, HudReadinessNeedsPreparedRegionsOnACurrentCapture) {
    fixtures::RulesScope rules(checkpoint_geometry());
    Reading r;
    const json hud = fixtures::hud_regions(fixtures::pool_1080p());
    const FrameBuilder field = fixtures::hud_field_frame(hud, 1920, 1080);
    r.engine->show(field);
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { r.reader.field_ready(fixtures::scoped_rules(), current_frame(field)); }),
              adaptive_ui::MSG_NO_HUD_REGIONS);
    EXPECT_TRUE(r.reader.field_ready(fixtures::scoped_rules(), current_frame(field, {{"prepared_hud_regions", hud}})));
    // Without the menu caption, and no shortcut row, the HUD is not proven.
    const FrameBuilder covered = fixtures::hud_field_frame(hud, 1920, 1080, true);
    r.engine->show(covered);
    EXPECT_FALSE(r.reader.field_ready(fixtures::scoped_rules(), current_frame(covered, {{"prepared_hud_regions", hud}})));
}

TEST(CurrentFrameReaders, DungeonSignalsInTheirOrder) {
    fixtures::RulesScope rules(checkpoint_geometry());
    struct Case {
        const char* name;
        FrameBuilder frame;
        std::string signal;
    };
    const auto at_footer = [](const std::string& text) { return FrameBuilder(1920, 1080).text(text, cv::Point(800, 1000), 24, WHITE); };
    FrameBuilder matching = at_footer("모든 플레이어 자동 입장");
    matching.text("우연한 만남", cv::Point(850, 460), 24, WHITE);
    const std::vector<Case> cases = {
        {"entry", at_footer("입장하기"), "entry"},
        {"entry with its cost", at_footer("1,000 Space 입장하기"), "entry"},
        {"entry inside another caption", at_footer("입장하기 전 확인"), "unknown"},
        {"touch prompt", at_footer("화면을 터치해주세요"), "clear_intro"},
        {"clear banner", FrameBuilder(1920, 1080).text("던전 클리어!", cv::Point(800, 150), 28, WHITE), "clear_intro"},
        {"loot heading", FrameBuilder(1920, 1080).text("발견한 전리품", cv::Point(800, 360), 24, WHITE), "loot_intro"},
        {"matching panel", matching, "matching"},
        {"result footer", footer({"나가기", "다시하기", "다른던전가기"}), "result"},
        {"nothing", FrameBuilder(1920, 1080), "unknown"},
    };
    for (const Case& c : cases) {
        Reading r;
        r.engine->show(c.frame);
        EXPECT_EQ(r.reader.dungeon_signal(fixtures::scoped_rules(), current_frame(c.frame)), c.signal) << c.name;
    }
}

TEST(FixedProfileReaders, AbyssSlotsNeedTheirOwnCaptions) {
    fixtures::RulesScope rules(checkpoint_geometry());
    const auto slots = [](const std::vector<std::string>& captions) {
        FrameBuilder b(1920, 1080);
        const NormalizedRegion regions[] = {{0.33, 0.915, 0.41, 0.965}, {0.46, 0.915, 0.54, 0.965}, {0.59, 0.915, 0.67, 0.965}};
        for (std::size_t i = 0; i < captions.size(); ++i) {
            const auto [x1, y1, x2, y2] = pixel_tests::region_pixels(regions[i], 1920, 1080);
            const cv::Rect box(x1, y1, x2 - x1, y2 - y1);
            b.rect(box, GREEN);
            if (!captions[i].empty()) b.centred_text(captions[i], box, 22, WHITE);
        }
        return b;
    };
    const std::vector<std::pair<FrameBuilder, std::string>> cases = {
        {slots({"나가기", "다시하기", "다른던전가기"}), "exit,retry,other"},
        {slots({"", "다시하기", ""}), "exit,retry,other"},  // one caption in its own slot is enough
        {slots({"다시하기", "나가기", ""}), "absent"},
        {slots({"나가기", "다시하기", "다음구역으로"}), "absent"},
        {slots({"나가기", "다시하기"}), "exit,retry"},  // a body missing: the capsules' own captions decide
        {FrameBuilder(1920, 1080, GREEN), "absent"},
    };
    for (const auto& [frame, roles] : cases) {
        Reading r;
        r.engine->show(frame);
        EXPECT_EQ(roles_of(r.reader.result_buttons(fixtures::scoped_rules(), legacy_frame(frame), "abyss")), roles);
    }
    // Outside the half window only the Abyss has fixed slots: other modules
    // read the footer capsules' captions.
    Reading r;
    const FrameBuilder b = footer({"나가기", "다시하기"}, {}, 985);
    r.engine->show(b);
    EXPECT_EQ(roles_of(r.reader.result_buttons(fixtures::scoped_rules(), legacy_frame(b), "dungeon")), "exit,retry");
    EXPECT_EQ(r.reader.last_result_diagnostics.basis, "caption");
    EXPECT_EQ(r.reader.last_result_diagnostics.capsules, 2);
}

TEST(FocusedReaders, NoticeReasons) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"제자리 부활", "revive"},
        {"게임을 너무 오랫동안 플레이하여 종료됩니다. 재시작해주세요", std::nullopt},
        {"게임을 너무 오랫동안 플레이하여 종료됩니다. 재시작해주세요 [확인]", "quit"},
        {"게임을 종료하시겠습니까?", "quit"},
        {"아이템을 버릴까요? Space 확인", "confirmation"},
        {"ESC 취소", "confirmation"},
        {"확인하기", std::nullopt},
        {"보상 목록", std::nullopt},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(notice_reason(text), reason) << text;
}

TEST(FocusedReaders, ShortcutRowsStandInOrderOnce) {
    fixtures::RulesScope rules(checkpoint_geometry());
    const auto rows_of = [](const std::vector<std::pair<std::string, int>>& captions, FrameBuilder& b) {
        std::vector<adaptive_ui::TextBox> rows;
        for (const auto& [text, x] : captions) {
            b.text(text, cv::Point(x, 20), 22, WHITE);
            const cv::Rect g = b.annotations().back().box;
            rows.push_back({text, {g.x / 1920.0, g.y / 1080.0, (g.x + g.width) / 1920.0, (g.y + g.height) / 1080.0}, 0.9});
        }
        return rows;
    };
    const std::vector<std::pair<std::vector<std::pair<std::string, int>>, bool>> cases = {
        {{{"Home", 1500}, {"End", 1620}}, true},
        {{{"End", 1740}, {"ESC", 1840}}, true},
        {{{"Home", 1500}}, false},
        {{{"End", 1500}, {"Home", 1620}}, false},
        {{{"Home", 1450}, {"ESC", 1600}, {"ESC", 1800}}, false},
        {{{"Home", 1000}, {"End", 1620}}, false},  // outside the bounds
    };
    for (const auto& [captions, ready] : cases) {
        FrameBuilder b(1920, 1080);
        const auto rows = rows_of(captions, b);
        EXPECT_EQ(shortcut_row_ready(fixtures::scoped_rules(), GameFrame(b.image(), json::object()), rows), ready) << captions.front().first;
    }
    // A caption read where no ink is drawn does not count.
    FrameBuilder empty(1920, 1080);
    const std::vector<adaptive_ui::TextBox> ghosts = {{"Home", {0.78, 0.01, 0.8, 0.03}, 0.9}, {"End", {0.82, 0.01, 0.84, 0.03}, 0.9}};
    EXPECT_FALSE(shortcut_row_ready(fixtures::scoped_rules(), GameFrame(empty.image(), json::object()), ghosts));
}

TEST(FocusedReaders, RevealBlockerReadsEachBandOnce) {
    json values = checkpoint_geometry();
    values.update(fixtures::geometry_values(json{
        {"observation.focused_ocr.HUD_MENU_REGION", {0.94, 0.01, 0.995, 0.07}},
        {"observation.focused_ocr.HUD_MAP_REGION", {0.88, 0.07, 0.995, 0.13}},
        {"observation.focused_ocr.REVEAL_BLOCK_FOOTER_REGION", {0.2, 0.86, 0.8, 0.99}},
        {"observation.focused_ocr.REVEAL_BLOCK_CENTER_REGION", {0.25, 0.35, 0.75, 0.65}},
        {"observation.focused_ocr.REVEAL_BLOCK_TOP_REGION", {0.2, 0.05, 0.8, 0.2}},
    }));
    fixtures::RulesScope rules(values);
    const auto blocker = [](const FrameBuilder& b) {
        Reading r;
        r.engine->show(b);
        return r.reader.result_reveal_blocker(fixtures::scoped_rules(), legacy_frame(b));
    };
    EXPECT_EQ(blocker(FrameBuilder(1920, 1080).text("ESC", cv::Point(1830, 30), 20, WHITE).text("M", cv::Point(1840, 100), 20, WHITE)),
              "hud");
    EXPECT_EQ(blocker(FrameBuilder(1920, 1080).text("파티 찾기", cv::Point(800, 990), 24, WHITE)), "entry");
    EXPECT_EQ(blocker(FrameBuilder(1920, 1080).text("마을에서 부활", cv::Point(800, 500), 24, WHITE)), "revive");
    EXPECT_EQ(blocker(footer({"나가기", "다시하기"}).text("취소", cv::Point(800, 150), 24, WHITE)), "confirmation");
    EXPECT_EQ(blocker(footer({"나가기", "다시하기"})), "result");
    EXPECT_EQ(blocker(FrameBuilder(1920, 1080)), std::nullopt);
}

// ---- the real models ----

const std::filesystem::path CHECKPOINT_MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

TEST(CheckpointReadersWithModels, AbyssFooterEntryAndClearBanner) {
    fixtures::RulesScope rules(checkpoint_geometry());
    auto reader = FocusedOCR::create(CHECKPOINT_MODELS);
    const FrameBuilder exact = footer({"나가기", "다시하기", "다른던전가기"});
    EXPECT_EQ(roles_of(adaptive_ui::result_buttons(fixtures::scoped_rules(), *reader, current_frame(exact), "abyss")), "exit/3,retry/3,other/3");
    EXPECT_EQ(reader->last_result_diagnostics.basis, "footer_exact_captions");
    FrameBuilder dimmed = footer({"나가기", "다시하기", ""});
    dimmed.centred_text("다른던전가기", cv::Rect(1100, 990, 180, 60), 24, DIMMED, fixtures::Font::barun_gothic);
    EXPECT_EQ(roles_of(adaptive_ui::result_buttons(fixtures::scoped_rules(), *reader, current_frame(dimmed), "abyss")), "exit/3,retry/3,other/3");
    EXPECT_EQ(reader->last_result_diagnostics.basis, "current_capsules_exact_caption");

    FrameBuilder title(1920, 1080);
    title.text("어비스", cv::Point(120, 40), 28, WHITE, fixtures::Font::barun_gothic);
    EXPECT_TRUE(adaptive_ui::exact_target(fixtures::scoped_rules(), *reader, current_frame(title), {"어비스"}, {0.0, 0.0, 0.4, 0.12}, "abyss.list.title"));

    FrameBuilder entry(1920, 1080);
    entry.text("입장하기", cv::Point(860, 1000), 26, WHITE, fixtures::Font::barun_gothic);
    EXPECT_EQ(reader->dungeon_signal(fixtures::scoped_rules(), current_frame(entry)), "entry");
    FrameBuilder clear(1920, 1080);
    clear.text("던전 클리어", cv::Point(820, 150), 28, {250, 220, 80});
    EXPECT_EQ(reader->dungeon_signal(fixtures::scoped_rules(), current_frame(clear)), "clear_intro");
}

// The field's HUD as the stand-in draws it where the shipped pool of each
// size places it (menu "ESC", minimap key "M" in its 20-pixel band, and the
// shortcut row's "Home" and "End" at the smallest caption size): the Latin
// recogniser reads the key captions, so the markers and, with the menu
// covered, the shortcut row prove the HUD; a Korean band reads as before.
TEST(CheckpointReadersWithModels, TheFieldHudKeyCaptionsAtTheShippedSizes) {
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    auto reader = FocusedOCR::create(CHECKPOINT_MODELS);
    for (const fixtures::ShippedClient& client : {fixtures::CLIENT_1080P, fixtures::CLIENT_HALF_WINDOW}) {
        SCOPED_TRACE(client.name);
        const json hud = fixtures::hud_regions(client.pool());
        const auto keys = fixtures::hud_key_band(client);
        const FrameBuilder field = fixtures::hud_field_frame(hud, client.width, client.height);
        EXPECT_TRUE(reader->field_ready(fixtures::scoped_rules(), current_frame(field, {{"prepared_hud_regions", hud}})));
        FrameBuilder covered = fixtures::hud_field_frame(hud, client.width, client.height, true);
        fixtures::hud_shortcut_keys(covered, keys);
        const GameFrame frame = current_frame(covered, {{"prepared_hud_regions", hud}});
        EXPECT_TRUE(reader->field_ready(fixtures::scoped_rules(), frame));
        const NormalizedRegion shortcuts = hud["shortcuts"].get<NormalizedRegion>();
        EXPECT_TRUE(shortcut_row_ready(fixtures::scoped_rules(), frame,
                                       adaptive_ui::read_rows(fixtures::scoped_rules(), *reader, frame, shortcuts, 3.0), shortcuts));
        FrameBuilder band(client.width, client.height);
        fixtures::caption_in(band, "다른 던전 가기", {0.3, 0.85, 0.7, 0.95});
        EXPECT_EQ(normalized(reader->text(fixtures::scoped_rules(), current_frame(band), {0.3, 0.85, 0.7, 0.95})), "다른던전가기");
    }
}

TEST(CheckpointReadersWithModels, DamagedModelsRefuseTheReaderAndTheClassifierStaysClosed) {
    fixtures::TempDir dir;
    for (const auto& entry : std::filesystem::directory_iterator(CHECKPOINT_MODELS)) {
        std::filesystem::copy_file(entry.path(), dir / entry.path().filename().string());
    }
    // A classifier that is not a model at all: never opened by a reader.
    fixtures::write_text(dir / "cls.onnx", "not a model");
    MiniOcrEngine engine(dir.path());
    FrameBuilder b(320, 64);
    b.text("나가기", cv::Point(20, 16), 24, WHITE);
    cv::Mat bgr;
    cv::cvtColor(b.image(), bgr, cv::COLOR_RGB2BGR);
    EXPECT_EQ(engine(bgr)->txts, std::vector<std::string>{"나가기"});
    EXPECT_FALSE(engine.classifier_loaded());
    EXPECT_THROW(engine.classify_angle(bgr), OcrRuntimeError);  // opened only when called
    // The manifest catches the changed file before any session is made.
    EXPECT_EQ(error_text<std::runtime_error>([&] { FocusedOCR::create(dir.path()); }), MSG_OCR_MODELS_DAMAGED);
}

}  // namespace
}  // namespace mini_torvek
