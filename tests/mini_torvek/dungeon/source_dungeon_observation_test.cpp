// The prepared dungeon observer over crafted scene bundles: crops read once
// per frame and rule revision, purposes without visible crops, merged
// captions, the Chance Meeting toggle and its two Abyss variants, options
// and the enter button.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "fixtures/dungeon_port.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_observation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek::dungeon {
namespace {

using fixtures::FrameBuilder;
using fixtures::Rgb;
using nlohmann::json;
using Bundle = fixtures::DungeonBundle;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr Rgb CAPTION{250, 250, 250};

using fixtures::FakeDungeonPort;

cv::Rect pixels(const NormalizedRegion& r) { return fixtures::client_pixels(r); }
std::pair<std::string, PreparedRecord> crop(const std::string& role, const std::string& purpose,
                                            const NormalizedRegion& roi, bool visible = true) {
    return fixtures::ocr_crop(role, purpose, roi, visible);
}
std::pair<std::string, PreparedRecord> control(const std::string& role, const NormalizedRegion& roi) {
    return fixtures::scene_control(role, roi);
}

struct Prepared {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    DungeonAutomation service;
    FakeDungeonPort port{service};
    std::optional<PreparedDungeonObserver> observer;
    RuleSnapshotPtr rules = fixtures::shipped_rules();

    Prepared() { service.set_ocr(std::make_shared<FocusedOCR>(engine)); }
    PreparedDungeonObserver& get() {
        if (!observer) observer.emplace(port);
        return *observer;
    }
    GameFrame show(const FrameBuilder& b) {
        engine->show(b);
        return GameFrame(b.image(), json{{"game_frame_captured_at", 5.0}, {"game_layout_generation", 2}});
    }
};

const NormalizedRegion TITLE_CROP{0.35, 0.03, 0.65, 0.09};

TEST(PreparedDungeonCrops, EachCropIsReadOncePerFrameAndAgainAfterARulesChange) {
    Prepared o;
    o.port.bundles["abyss.entry"] = {crop("ocr.dungeon.title.0", "title", TITLE_CROP),
                                     crop("ocr.dungeon.title.1", "title", {0.4, 0.04, 0.5, 0.08}),  // nested
                                     crop("ocr.dungeon.title.2", "title", TITLE_CROP),               // duplicate
                                     crop("ocr.dungeon.header.0", "header", {0.3, 0.1, 0.7, 0.16})};
    FrameBuilder b(W, H);
    b.text("허상의 정박지", {760, 45}, 30, CAPTION);
    const GameFrame frame = o.show(b);
    PreparedDungeonObserver& observer = o.get();
    observer.destination.name = "허상의 정박지";
    EXPECT_EQ(observer.rois("title"), (std::vector<NormalizedRegion>{TITLE_CROP}));
    EXPECT_TRUE(observer.entry_context(*o.rules, frame));
    EXPECT_TRUE(observer.name_present(*o.rules, frame));
    observer.rows(*o.rules, frame, observation_roi(*o.rules, "TITLE"));
    EXPECT_EQ(observer.crop_reads(), 1);
    EXPECT_EQ(o.engine->calls, 1);

    const GameFrame next = o.show(b);  // another capture of the same screen
    EXPECT_TRUE(observer.name_present(*o.rules, next));
    EXPECT_EQ(observer.crop_reads(), 2);
    const RuleSnapshotPtr changed = fixtures::with_values(o.rules, {{"dungeon.observation.ocr_score", 0.55}});
    EXPECT_TRUE(observer.name_present(*changed, next));
    EXPECT_EQ(observer.crop_reads(), 3);
    EXPECT_TRUE(observer.name_present(*changed, next));
    EXPECT_EQ(observer.crop_reads(), 3);
}

TEST(PreparedDungeonCrops, APurposeWithOnlyInvisibleCropsRaisesInsteadOfReadingTheFrame) {
    Prepared o;
    o.port.bundles["abyss.entry"] = {crop("ocr.dungeon.title.0", "title", TITLE_CROP),
                                     crop("ocr.dungeon.footer.0", "footer", {0.5, 0.85, 0.98, 0.98}, false)};
    const GameFrame frame = o.show(FrameBuilder(W, H));
    EXPECT_EQ(fixtures::error_text<CoordinatePreparationRequired>(
                  [&] { o.get().rows(*o.rules, frame, observation_roi(*o.rules, "FOOTER")); }),
              std::string(MSG_NO_DUNGEON_CROP) + "abyss.entry/footer");
    EXPECT_EQ(o.engine->calls, 0);
}

TEST(PreparedDungeonCrops, EqualCaptionsCountOnceOnlyWhereTheirBoxesOverlap) {
    const struct {
        const char* name;
        std::vector<cv::Point> captions;
        std::size_t rows;
        bool exact;
    } cases[] = {
        {"one caption read by both crops", {{900, 45}}, 1, true},
        {"two captions apart", {{700, 45}, {1150, 45}}, 2, false},
    };
    for (const auto& c : cases) {
        Prepared o;
        o.port.scene = "abyss.list";
        o.port.bundles["abyss.list"] = {crop("ocr.dungeon.title.0", "title", {0.3, 0.03, 0.55, 0.09}),
                                        crop("ocr.dungeon.title.1", "title", {0.45, 0.03, 0.7, 0.09})};
        FrameBuilder b(W, H);
        for (const cv::Point& at : c.captions) b.text("어비스", at, 30, CAPTION);
        const GameFrame frame = o.show(b);
        PreparedDungeonObserver& observer = o.get();
        EXPECT_EQ(observer.read(*o.rules, frame, {"title"}).size(), c.rows) << c.name;
        EXPECT_EQ(observer.exact(*o.rules, frame, {"어비스"}, observation_roi(*o.rules, "TITLE"), "abyss.list.title")
                      .has_value(),
                  c.exact)
            << c.name;
    }
}

TEST(PreparedDungeonCrops, TheAbyssListNeedsItsTitleAndOneCardCaption) {
    const struct {
        const char* name;
        std::vector<const char*> cards;
        bool title;
        std::optional<std::string> start;
    } cases[] = {
        {"title and all three cards", {"허상의 정박지", "광기의 동굴", "흩어진 물길"}, true, "list"},
        {"title and one card", {"흩어진 물길"}, true, "list"},
        {"cards without the title", {"광기의 동굴"}, false, std::nullopt},
        {"title alone", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        Prepared o;
        o.port.scene = "abyss.entry";  // the list's crops are read in their own scene
        o.port.bundles["abyss.list"] = {crop("ocr.dungeon.title.0", "title", TITLE_CROP),
                                        crop("ocr.dungeon.cards.0", "cards", {0.05, 0.3, 0.95, 0.5})};
        FrameBuilder b(W, H);
        if (c.title) b.text("어비스", {900, 45}, 30, CAPTION);
        int x = 200;
        for (const char* card : c.cards) {
            b.text(card, {x, 400}, 30, CAPTION);
            x += 500;
        }
        EXPECT_EQ(o.get().abyss_start(*o.rules, o.show(b)), c.start) << c.name;
    }
}

// A toggle switch: a track of `track` colour with a white thumb centred at
// `thumb_at` (a share of the width).
void toggle(FrameBuilder& b, const NormalizedRegion& roi, Rgb track, double thumb_at) {
    const cv::Rect p = pixels(roi);
    b.rect(p, track);
    const int thumb = p.height;
    const int left = p.x + static_cast<int>(thumb_at * p.width) - thumb / 2;
    b.rect({std::clamp(left, p.x, p.x + p.width - thumb), p.y, thumb, p.height}, {245, 245, 245});
}

constexpr Rgb GREEN_TRACK{60, 190, 90};
constexpr Rgb GREY_TRACK{100, 104, 108};
const NormalizedRegion TOGGLE{0.80, 0.60, 0.86, 0.64};

TEST(PreparedDungeonToggle, OnAndOffReadRightAndAThumbInTheMiddleIsUndecided) {
    const struct {
        const char* name;
        Rgb track;
        double thumb_at;
        std::optional<bool> on;
    } cases[] = {
        {"on", GREEN_TRACK, 0.85, true},
        {"off", GREY_TRACK, 0.15, false},
        {"green track, thumb left", GREEN_TRACK, 0.15, std::nullopt},
        {"grey track, thumb right", GREY_TRACK, 0.85, std::nullopt},
        {"thumb in the middle, on", GREEN_TRACK, 0.5, std::nullopt},
        {"thumb in the middle, off", GREY_TRACK, 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        Prepared o;
        o.port.kind = "vanguard";
        o.port.scene = "vanguard.entry";
        o.port.bundles["vanguard.entry"] = {crop("ocr.dungeon.toggle.0", "toggle", TOGGLE)};
        FrameBuilder b(W, H);
        toggle(b, TOGGLE, c.track, c.thumb_at);
        const auto reading = o.get().matching(*o.rules, o.show(b));
        EXPECT_EQ(reading ? std::optional<bool>(reading->selected) : std::nullopt, c.on) << c.name;
        if (reading) {
            EXPECT_EQ(reading->target.role(), "entry.match");
        }
    }
}

TEST(PreparedDungeonToggle, TheAbyssRewardVariantThatReadsIsStoredAndTwoReadingsDecideNothing) {
    const NormalizedRegion with_rewards{0.80, 0.70, 0.86, 0.74};
    const struct {
        const char* name;
        bool draw_plain, draw_rewards;
        std::optional<bool> stored;  // absent: undecided, flag unchanged
    } cases[] = {
        {"plain panel", true, false, false},
        {"reward panel", false, true, true},
        {"both read", true, true, std::nullopt},
        {"neither", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Prepared o;
        o.port.abyss_variants[false] = {crop("ocr.dungeon.toggle.0", "toggle", TOGGLE)};
        o.port.abyss_variants[true] = {crop("ocr.dungeon.toggle.0", "toggle", with_rewards)};
        o.port.rewards = !c.stored.value_or(true);  // a value a reading would change
        const bool before = o.port.rewards;
        FrameBuilder b(W, H);
        if (c.draw_plain) toggle(b, TOGGLE, GREEN_TRACK, 0.85);
        if (c.draw_rewards) toggle(b, with_rewards, GREY_TRACK, 0.15);
        const auto reading = o.get().matching(*o.rules, o.show(b));
        EXPECT_EQ(reading.has_value(), c.stored.has_value()) << c.name;
        EXPECT_EQ(o.port.rewards, c.stored.value_or(before)) << c.name;
        if (reading) {
            EXPECT_EQ(reading->selected, c.draw_plain);
        }
        // Both variants were asked with the left button and the toggle shown.
        for (const json& state : o.port.states) {
            EXPECT_EQ(state.at("left_button_visible"), true);
            EXPECT_EQ(state.at("chance_meeting_active"), true);
        }
    }
}

// A normal-dungeon entry screen: mission and double-loot capsules, the entry
// body in the footer crop under the confirm control.
struct DungeonEntry {
    static constexpr Rgb SELECTED{46, 22, 113};
    static constexpr Rgb AVAILABLE{129, 99, 255};
    const NormalizedRegion mission{0.60, 0.40, 0.75, 0.46};
    const NormalizedRegion loot{0.60, 0.50, 0.75, 0.56};
    const NormalizedRegion footer{0.55, 0.86, 0.98, 0.98};
    const NormalizedRegion body{0.78, 0.88, 0.95, 0.96};

    Bundle bundle() const {
        return {control("dungeon.mission.accept", mission), control("dungeon.entry.double_loot", loot),
                control("goddess.entry.confirm", body), crop("ocr.dungeon.footer.0", "footer", footer)};
    }
    FrameBuilder frame(Rgb mission_colour, Rgb loot_colour) const {
        FrameBuilder b(W, H);
        b.rect(pixels(mission), mission_colour).rect(pixels(loot), loot_colour).rect(pixels(body), AVAILABLE);
        return b;
    }
};

TEST(PreparedDungeonEntry, OptionsMustMatchHowTheRunEnters) {
    const DungeonEntry screen;
    const Rgb S = DungeonEntry::SELECTED, A = DungeonEntry::AVAILABLE;
    const struct {
        const char* name;
        Rgb mission, loot;
        bool free_entry, double_loot;
        bool enters;
    } cases[] = {
        {"paid without double loot", S, A, false, false, true},
        {"paid, double loot selected but not wanted", S, S, false, false, false},
        {"paid with double loot", S, S, false, true, true},
        {"paid, double loot wanted but off", S, A, false, true, false},
        {"paid with the mission off", A, A, false, false, false},
        {"free with the mission off", A, A, true, false, true},
        {"free with double loot on", A, S, true, false, false},
    };
    for (const auto& c : cases) {
        Prepared o;
        o.port.kind = "dungeon";
        o.port.scene = "goddess.entry";
        o.port.owned = true;
        o.port.bundles["goddess.entry"] = screen.bundle();
        PreparedDungeonObserver& observer = o.get();
        observer.double_loot = c.double_loot;
        const GameFrame frame = o.show(screen.frame(c.mission, c.loot));
        const auto button = observer.entry(*o.rules, frame, c.free_entry);
        EXPECT_EQ(button.has_value(), c.enters) << c.name;
        if (button) {
            EXPECT_EQ(button->role(), "entry.입장하기");
        }
    }
}

TEST(PreparedDungeonEntry, FreeDoubleLootStateAndFooterBodies) {
    const DungeonEntry screen;
    Prepared o;
    o.port.kind = "dungeon";
    o.port.scene = "goddess.entry";
    o.port.bundles["goddess.entry"] = screen.bundle();
    PreparedDungeonObserver& observer = o.get();
    const auto state = [&](Rgb mission, Rgb loot) {
        return observer.free_double_state(*o.rules, o.show(screen.frame(mission, loot)));
    };
    EXPECT_EQ(state(DungeonEntry::AVAILABLE, DungeonEntry::SELECTED), "on");
    EXPECT_EQ(state(DungeonEntry::AVAILABLE, DungeonEntry::AVAILABLE), "off");
    EXPECT_EQ(state(DungeonEntry::AVAILABLE, {24, 28, 36}), "not_shown");
    EXPECT_EQ(state(DungeonEntry::SELECTED, {24, 28, 36}), std::nullopt);
    const auto bodies = observer.footer_layout(*o.rules, o.show(screen.frame(DungeonEntry::AVAILABLE, DungeonEntry::AVAILABLE)));
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_NEAR((*bodies)[0][0], screen.body[0], 1e-3);
    // A deep dungeon has no double-loot option.
    o.port.kind = "deep";
    PreparedDungeonObserver deep(o.port);
    EXPECT_FALSE(deep.option(*o.rules, o.show(screen.frame(DungeonEntry::SELECTED, DungeonEntry::SELECTED)), true));
}

TEST(PreparedDungeonEntry, TheFreeEntryWarningsConfirmIsReadInItsOwnScene) {
    const cv::Rect confirm{1000, 660, 220, 60};
    const struct {
        const char* name;
        bool cancel;
        bool found;
    } cases[] = {{"confirm beside cancel", true, true}, {"confirm alone", false, false}};
    for (const auto& c : cases) {
        Prepared o;
        o.port.kind = "dungeon";
        o.port.scene = "goddess.entry";
        o.port.bundles["goddess.warning"] = {crop("ocr.dungeon.warning.0", "warning", {0.3, 0.3, 0.7, 0.72})};
        FrameBuilder b(W, H);
        b.text("던전에 입장하시겠습니까?", {700, 380}, 30, CAPTION);
        b.text("수락한 도전이 없으면 전리품만 얻습니다.", {640, 440}, 26, CAPTION);
        b.capsule(confirm, {60, 190, 90}).centred_text("입장하기", confirm, 26, CAPTION);
        if (c.cancel) b.text("취소", {760, 675}, 26, CAPTION);
        const auto button = o.get().free_warning(*o.rules, o.show(b));
        EXPECT_EQ(button.has_value(), c.found) << c.name;
        if (button) {
            EXPECT_EQ(button->role(), "entry.free_confirm");
        }
        EXPECT_EQ(o.port.scene, "goddess.entry");  // put back
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
