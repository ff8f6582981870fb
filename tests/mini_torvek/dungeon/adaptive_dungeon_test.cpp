// The entry-screen observer on drawn frames under the shipped rules: the
// named bands, coloured backings, entry and travel buttons with their
// prices, the destination name and the entry context.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_lookup.hpp"
#include "mini_torvek/dungeon/adaptive_dungeon.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek::dungeon {
namespace {

using fixtures::FrameBuilder;
using fixtures::Rgb;
using nlohmann::json;

constexpr Rgb AVAILABLE{129, 99, 255};
constexpr Rgb WHITE{250, 250, 250};

GameFrame frame_of(const FrameBuilder& b) {
    return GameFrame(b.image(), json{{"game_frame_captured_at", 5.0}, {"game_layout_generation", 3}});
}

// A job service whose reader answers from the drawn captions.
struct Observer {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    DungeonAutomation service;
    AdaptiveDungeon dungeon{service};
    const RuleSnapshot& rules = *fixtures::shipped_rules();

    Observer() { service.set_ocr(std::make_shared<FocusedOCR>(engine)); }
    GameFrame show(const FrameBuilder& b) {
        engine->show(b);
        return frame_of(b);
    }
};

// A box in the shipped footer band, in pixels of a 1920 x 1080 frame.
cv::Rect footer_button(int left = 1460) { return {left, 960, 420, 70}; }

TEST(DungeonBands, AllTenShippedBandsExistAndDiffer) {
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    std::set<NormalizedRegion> seen;
    for (const std::string_view name : REGION_NAMES) {
        const NormalizedRegion r = observation_roi(rules, name);
        EXPECT_TRUE(0 <= r[0] && r[0] < r[2] && r[2] <= 1 && 0 <= r[1] && r[1] < r[3] && r[3] <= 1) << name;
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), REGION_NAMES.size());
    try {
        observation_roi(rules, "NOPE");
        FAIL() << "a missing band was answered";
    } catch (const ExecutionRuleError& e) {
        EXPECT_STREQ(e.what(), "외부 좌표 규칙에 항목이 없습니다: coordinates.observation.adaptive_dungeon.NOPE");
    }
}

TEST(DungeonPixels, ComponentsKeepOnlyFilledShapes) {
    FrameBuilder b(400, 200);
    b.rect({20, 20, 100, 40}, AVAILABLE);
    // A ring: its box is mostly empty.
    b.rect({200, 20, 120, 4}, AVAILABLE).rect({200, 136, 120, 4}, AVAILABLE);
    b.rect({200, 20, 4, 120}, AVAILABLE).rect({316, 20, 4, 120}, AVAILABLE);
    const GameFrame frame = frame_of(b);
    const auto found = components(frame, {0, 0, 1, 1}, PURPLE);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (NormalizedRegion{20 / 400.0, 20 / 200.0, 120 / 400.0, 60 / 200.0}));
    EXPECT_TRUE(components(frame, {0, 0, 0, 1}, PURPLE).empty());  // an empty crop
    // The palette tolerance is inclusive: R +-14, G +-13, B +-15.
    FrameBuilder edge(40, 40);
    edge.rect({0, 0, 10, 10}, {129 + 14, 99 - 13, 255 - 15}).rect({20, 20, 10, 10}, {129 + 15, 99, 240});
    EXPECT_EQ(components(frame_of(edge), {0, 0, 1, 1}, {{129, 99, 255}}).size(), 1u);
}

TEST(DungeonPixels, CaptionBackingMustBeOneComponent) {
    const NormalizedRegion caption{0.45, 0.48, 0.55, 0.52};
    FrameBuilder one(1000, 500);
    one.rect({400, 225, 200, 50}, AVAILABLE);
    EXPECT_TRUE(capsule(frame_of(one), caption, PURPLE));
    // A filled frame with a second capsule in its hole: both boxes hold the
    // caption's centre, so neither is the backing.
    FrameBuilder two(1000, 500);
    two.rect({300, 200, 400, 100}, AVAILABLE).rect({340, 225, 320, 50}, {24, 28, 36});
    two.rect({420, 235, 160, 30}, AVAILABLE);
    EXPECT_FALSE(capsule(frame_of(two), caption, PURPLE));
    // A ring under the caption fills too little of its box.
    FrameBuilder ring(1000, 500);
    ring.rect({400, 225, 200, 3}, AVAILABLE).rect({400, 272, 200, 3}, AVAILABLE);
    ring.rect({400, 225, 3, 50}, AVAILABLE).rect({597, 225, 3, 50}, AVAILABLE);
    EXPECT_FALSE(capsule(frame_of(ring), caption, PURPLE));
}

TEST(DungeonPixels, InteriorShrinksByAtMostSixAndFivePixels) {
    const auto wide = interior({0.1, 0.1, 0.5, 0.5}, {1000, 1000}, "entry.x");
    EXPECT_DOUBLE_EQ(wide.region()[0], 0.106);
    EXPECT_DOUBLE_EQ(wide.region()[1], 0.105);
    const auto small = interior({0.1, 0.1, 0.12, 0.11}, {1000, 1000}, "entry.x");
    EXPECT_NEAR(small.region()[0], 0.1 + 0.12 * 0.02, 1e-12);
    EXPECT_NEAR(small.region()[1], 0.1 + 0.2 * 0.01, 1e-12);
    EXPECT_FALSE(small.layout_generation());
    FrameBuilder b(1000, 1000);
    const GameFrame frame = frame_of(b);
    const auto bound = interior({0.1, 0.1, 0.5, 0.5}, {1000, 1000}, "entry.x", &frame);
    EXPECT_EQ(bound.layout_generation(), 3);
    EXPECT_EQ(bound.observed_at(), 5.0);
}

TEST(DungeonCaptions, NormalFormAndEntryCaptionShape) {
    EXPECT_EQ(norm(" Space  입장 하기\t"), "space입장하기");
    const std::string label = norm("입장하기");
    const struct {
        const char* caption;
        bool matches;
    } cases[] = {
        {"입장하기", true},        {"space입장하기", true}, {"1200입장하기", true},
        {"space500입장하기", true}, {"1,200입장하기", false}, {"500space입장하기", false},
        {"입장하기500", false},     {"입장", false},         {"x입장하기", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cta_caption(c.caption, label), c.matches) << c.caption;
    EXPECT_EQ(digit_runs("1 200 입장하기"), (std::vector<std::string>{"1", "200"}));
}

TEST(DungeonEntryButton, PriceMustMatchHowTheRunPays) {
    const struct {
        const char* caption;
        bool free_entry;
        bool found;
    } cases[] = {
        {"입장하기", true, true},
        {"Space 입장하기", true, true},
        {"500 입장하기", true, false},  // a free run never pays
        {"500 입장하기", false, true},
        {"입장하기", false, false},       // a paid run needs its price
        {"0 입장하기", false, false},
        {"1 200 입장하기", false, false},  // two digit runs
        {"1,200 입장하기", false, false},  // a separator is no caption
    };
    for (const auto& c : cases) {
        Observer o;
        FrameBuilder b(1920, 1080);
        b.capsule(footer_button(), AVAILABLE).centred_text(c.caption, footer_button(), 28, WHITE);
        const GameFrame frame = o.show(b);
        const auto button = o.dungeon.cta(o.rules, frame, "입장하기", c.free_entry);
        EXPECT_EQ(button.has_value(), c.found) << c.caption << " free=" << c.free_entry;
        if (button) {
            EXPECT_EQ(button->role(), "entry.입장하기");
            EXPECT_EQ(button->layout_generation(), 3);
        }
    }
}

TEST(DungeonEntryButton, TwoButtonsOfOneLabelAreNoAnswerAndTheDeepPaletteCounts) {
    Observer o;
    FrameBuilder b(1920, 1080);
    b.capsule(footer_button(1000), AVAILABLE).centred_text("입장하기", footer_button(1000), 28, WHITE);
    b.capsule(footer_button(1500), {206, 64, 96}).centred_text("입장하기", footer_button(1500), 28, WHITE);
    EXPECT_FALSE(o.dungeon.cta(o.rules, o.show(b), "입장하기", true));
    FrameBuilder deep(1920, 1080);
    deep.capsule(footer_button(), {206, 64, 96}).centred_text("이동하기", footer_button(), 28, WHITE);
    const auto travel = o.dungeon.cta(o.rules, o.show(deep), "이동하기", true);
    ASSERT_TRUE(travel);
    EXPECT_EQ(travel->role(), "entry.이동하기");
}

// A glyph's closed loop at the caption's centre (the counter of a "0" or an
// "ㅇ") shows the backing colour through it: that enclosed speck is part of
// the lettering, not a second backing, and must not hide the button.
TEST(DungeonEntryButton, AGlyphLoopAtTheCaptionCentreIsNoSecondBacking) {
    // Drawn: a ring-shaped glyph exactly at the centre of the caption.
    const NormalizedRegion caption{0.45, 0.48, 0.55, 0.52};
    FrameBuilder loop(1000, 500);
    loop.rect({400, 225, 200, 50}, AVAILABLE).rect({490, 240, 20, 20}, WHITE).rect({494, 244, 12, 12}, AVAILABLE);
    const auto backing = capsule(frame_of(loop), caption, PURPLE);
    ASSERT_TRUE(backing);
    EXPECT_EQ(*backing, (NormalizedRegion{0.4, 0.45, 0.6, 0.55}));
    // Rendered captions whose centre falls in a counter, and two whose
    // centre does not.
    const struct {
        const char* caption;
        const char* label;
        bool free_entry;
    } cases[] = {
        {"Space 500 입장하기", "입장하기", false},
        {"Space 입장하기", "입장하기", true},
        {"500 입장하기", "입장하기", false},
    };
    for (const auto& c : cases) {
        Observer o;
        FrameBuilder b(1920, 1080);
        b.capsule(footer_button(), AVAILABLE).centred_text(c.caption, footer_button(), 28, WHITE);
        const auto button = o.dungeon.cta(o.rules, o.show(b), c.label, c.free_entry);
        ASSERT_TRUE(button) << c.caption;
        EXPECT_EQ(button->role(), std::string("entry.") + c.label);
    }
}

// Rows scripted per region, for readings a drawn frame cannot give.
class ScriptedRows final : public AdaptiveDungeon {
public:
    using AdaptiveDungeon::AdaptiveDungeon;
    std::map<NormalizedRegion, std::vector<TextBox>> answers;
    std::vector<TextBox> rows(const RuleSnapshot&, const GameFrame&, const NormalizedRegion& region) override {
        const auto it = answers.find(region);
        return it == answers.end() ? std::vector<TextBox>{} : it->second;
    }
};

TEST(DungeonEntryButton, OneButtonReadTwiceIsReportedOnce) {
    Observer o;
    FrameBuilder b(1920, 1080);
    b.capsule(footer_button(), AVAILABLE);
    const GameFrame frame = frame_of(b);
    ScriptedRows reader(o.service);
    const NormalizedRegion footer = observation_roi(o.rules, "FOOTER");
    const NormalizedRegion caption{1600 / 1920.0, 980 / 1080.0, 1720 / 1920.0, 1010 / 1080.0};
    reader.answers[footer] = {{"입장하기", caption, 0.9}, {"입장 하기", caption, 0.8}};
    const auto backing = capsule(frame, caption, PURPLE, {.green = true, .gradient = true});
    ASSERT_TRUE(backing);
    reader.answers[*backing] = {{"입장하기", caption, 0.9}};
    EXPECT_TRUE(reader.cta(o.rules, frame, "입장하기", true));
}

TEST(DungeonEntryContext, NameAndBandsByModule) {
    const struct {
        const char* module;
        const char* name;
        const char* title;
        const char* header;
        const char* options;
        bool present;
        bool context;
    } cases[] = {
        {"abyss", "허상의 정박지", "허상의 정박지", "", "", true, true},
        {"abyss", "", "허상의 정박지", "", "", false, false},  // an empty name is never present
        {"deep", "망각의 탑 심층", "망각의 탑", "", "소탕 임무", true, true},
        {"deep", "망각의 탑 심층", "망각의 탑", "", "", true, false},  // no mission caption
        {"dungeon", "망각의 탑", "바람의 언덕", "", "소탕 임무", false, false},
        {"vanguard", "", "뱅가드 브리치", "늑대의 숲", "", false, true},
        {"vanguard", "", "뱅가드 브리치", "", "", false, false},
        {"hunt", "망각의 탑", "망각의 탑", "", "소탕", true, false},  // no entry screen of its own
    };
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    const auto at = [&](const char* band) {
        const NormalizedRegion r = observation_roi(rules, band);
        return cv::Point(static_cast<int>(r[0] * 1920) + 20, static_cast<int>(r[1] * 1080) + 20);
    };
    for (const auto& c : cases) {
        Observer o;
        FrameBuilder b(1920, 1080);
        if (*c.title) b.text(c.title, at("TITLE"), 36, WHITE);
        if (*c.header) b.text(c.header, at("HEADER"), 30, WHITE);
        if (*c.options) b.text(c.options, at("OPTIONS"), 28, WHITE);
        const GameFrame frame = o.show(b);
        o.dungeon.module = c.module;
        o.dungeon.destination.name = c.name;
        EXPECT_EQ(o.dungeon.name_present(rules, frame), c.present) << c.module << " " << c.name;
        EXPECT_EQ(o.dungeon.entry_context(rules, frame), c.context) << c.module << " " << c.name;
    }
}

TEST(DungeonFloorEntry, TheSectionsCaptionOnAColouredBacking) {
    const struct {
        const char* module;
        const char* section;
        const char* caption;
        bool found;
    } cases[] = {
        {"dungeon", "1-2", "1층 2구역 진입", true},
        {"dungeon", "1-2", "Space 1층 2구역 진입", true},
        {"dungeon", "1-2", "1층 3구역 진입", false},
        {"deep", "2-1", "심층 2층 1구역 진입", true},
        {"deep", "2-1", "2층 1구역 진입", false},
        {"dungeon", "해당 없음", "1층 2구역 진입", false},
    };
    for (const auto& c : cases) {
        Observer o;
        FrameBuilder b(1920, 1080);
        b.capsule(footer_button(), AVAILABLE).centred_text(c.caption, footer_button(), 28, WHITE);
        const GameFrame frame = o.show(b);
        o.dungeon.module = c.module;
        o.dungeon.destination.section = c.section;
        EXPECT_EQ(o.dungeon.floor_entry(o.rules, frame).has_value(), c.found) << c.module << " " << c.caption;
    }
}

TEST(DungeonOptions, DoubleLootRowsReadInTheOptionsBand) {
    Observer o;
    const NormalizedRegion options = observation_roi(o.rules, "OPTIONS");
    const int x = static_cast<int>(options[0] * 1920) + 30, y = static_cast<int>(options[1] * 1080) + 30;
    FrameBuilder b(1920, 1080);
    b.text("x2 더블 루팅", {x, y}, 28, WHITE).text("더블 루팅", {x, y + 80}, 28, WHITE);
    b.text("더블 루팅 보상", {x, y + 160}, 28, WHITE);
    const auto rows = o.dungeon.double_rows(o.rules, o.show(b));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "x2 더블 루팅");
}

TEST(DungeonObserver, StartsWithTheServiceKindAndMakesNoReaderWhenOneIsSet) {
    DungeonAutomation service;
    service.dungeon().module = "deep";
    auto reader = std::make_shared<FocusedOCR>(std::make_shared<fixtures::AnnotatedOcrEngine>());
    service.set_ocr(reader);
    AdaptiveDungeon observer(service);
    EXPECT_EQ(observer.module, "deep");
    EXPECT_TRUE(observer.free);
    EXPECT_FALSE(observer.double_loot);
    EXPECT_EQ(&observer.ocr(), reader.get());
    service.stop();
    EXPECT_THROW(observer.focus_start(), Cancelled);
}

}  // namespace
}  // namespace mini_torvek::dungeon
