// The processing screens' frame recognisers on drawn frames and the shipped
// processing geometry: the travel question's Confirm (calculated-layout and
// 16:9 paths), the queue slot's detail and the prepared travel controls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"

namespace mini_torvek::processing_screens {
namespace {

using fixtures::FrameBuilder;
using nlohmann::json;

const fixtures::Rgb BODY_GREEN{40, 170, 90};
const fixtures::Rgb BUTTON_GREY{70, 74, 80};
const fixtures::Rgb MOVE_BLUE{60, 120, 150};
const fixtures::Rgb TEXT_WHITE{245, 245, 245};
const fixtures::Rgb TEXT_DIMMED{110, 110, 110};

GameFrame calculated(const FrameBuilder& b) {
    return GameFrame(b.image(), json{{"game_ui_nonlegacy", true}, {"game_frame_captured_at", 5.0}, {"game_layout_generation", 3}});
}
GameFrame fixed_profile(const FrameBuilder& b) {
    return GameFrame(b.image(), json{{"game_frame_captured_at", 5.0}, {"game_layout_generation", 1}});
}

struct Ocr {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    FocusedOCR reader{engine};
    FocusedOCR& on(const FrameBuilder& b) {
        engine->show(b);
        return reader;
    }
};

// The town-movement question of the metal facility, centred on a 1920 x 1080
// frame: two body lines, then Cancel on the left and Confirm on the right.
struct TravelPopup {
    std::vector<std::string> lines{"이 주변에는 금속가공 시설이 없습니다.", "로아로 이동할까요?"};
    fixtures::Rgb confirm_body = BODY_GREEN;
    fixtures::Rgb cancel_text = TEXT_WHITE;
    bool second_cancel = false;
    std::string footnote;  // a line under the buttons, inside the popup

    FrameBuilder draw(int width = 1920, int height = 1080) const {
        FrameBuilder b(width, height);
        const int mid = width / 2;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            b.centred_text(lines[i], cv::Rect(mid - 400, 470 + 50 * static_cast<int>(i), 800, 40), 26, TEXT_WHITE);
        }
        const cv::Rect cancel(mid - 260, 640, 220, 60), confirm(mid + 40, 640, 220, 60);
        b.capsule(cancel, BUTTON_GREY).centred_text("취소", cancel, 24, cancel_text);
        b.capsule(confirm, confirm_body).centred_text("확인", confirm, 24, TEXT_WHITE);
        if (second_cancel) b.centred_text("취소", cv::Rect(mid - 600, 650, 120, 40), 24, TEXT_WHITE);
        if (!footnote.empty()) b.centred_text(footnote, cv::Rect(mid - 300, 720, 600, 36), 22, TEXT_WHITE);
        return b;
    }
};

TEST(ProcessingTravelConfirmation, CurrentFrameNeedsTheOneLiveConfirmBesideOneCancel) {
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    const auto with = [](auto change) {
        TravelPopup p;
        change(p);
        return p;
    };
    const struct {
        std::string what;
        TravelPopup popup;
        std::string group;
        bool found;
    } cases[] = {
        {"the question", {}, "metal", true},
        {"another group's question", {}, "wood", false},
        {"a group with no facility", {}, "stone", false},
        {"a grey Confirm has no capsule", with([](TravelPopup& p) { p.confirm_body = BUTTON_GREY; }), "metal", false},
        {"a dimmed Cancel", with([](TravelPopup& p) { p.cancel_text = TEXT_DIMMED; }), "metal", false},
        {"two Cancels to the left", with([](TravelPopup& p) { p.second_cancel = true; }), "metal", false},
        {"a cost inside the popup", with([](TravelPopup& p) { p.footnote = "이동 비용 골드"; }), "metal", false},
        {"a destination with a digit", with([](TravelPopup& p) { p.lines[1] = "2번 마을로 이동할까요?"; }), "metal", false},
    };
    for (const auto& c : cases) {
        Ocr ocr;
        const FrameBuilder drawn = c.popup.draw();
        const auto result = travel_confirmation(rules, calculated(drawn), ocr.on(drawn), c.group);
        ASSERT_EQ(result.has_value(), c.found) << c.what;
        if (!result) continue;
        const auto* target = std::get_if<adaptive_ui::ObservedTarget>(&*result);
        ASSERT_TRUE(target) << c.what;
        EXPECT_EQ(target->role(), TRAVEL_CONFIRM_ROLE);
        EXPECT_EQ(target->observed_at(), 5.0);
        EXPECT_EQ(target->layout_generation(), 3);
        // Inside the Confirm capsule, around its caption.
        const NormalizedRegion& r = target->region();
        EXPECT_GT(r[0] * 1920, 1000);
        EXPECT_LT(r[2] * 1920, 1220);
        EXPECT_GT(r[1] * 1080, 640);
        EXPECT_LT(r[3] * 1080, 700);
    }
}

TEST(ProcessingTravelConfirmation, FixedPathReadsTheMeasuredRegionsOfA16By9Frame) {
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    // The shipped regions: body 0.3-0.7 x 0.4-0.55, caption and Confirm 0.52-0.64 x 0.7-0.76.
    const auto draw = [](fixtures::Rgb body) {
        FrameBuilder b(1920, 1080);
        b.centred_text("이 주변에는 금속가공 시설이 없습니다.", cv::Rect(600, 450, 720, 36), 26, TEXT_WHITE);
        b.centred_text("로아로 이동할까요?", cv::Rect(600, 500, 720, 36), 26, TEXT_WHITE);
        b.rect(cv::Rect(998, 756, 230, 65), body).centred_text("확인", cv::Rect(998, 756, 230, 65), 24, TEXT_WHITE);
        return b;
    };
    Ocr ocr;
    const FrameBuilder live = draw(BODY_GREEN);
    const auto result = travel_confirmation(rules, fixed_profile(live), ocr.on(live), "metal");
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<NormalizedRegion>(*result));
    EXPECT_EQ(std::get<NormalizedRegion>(*result), (NormalizedRegion{0.52, 0.7, 0.64, 0.76}));

    const FrameBuilder grey = draw(BUTTON_GREY);
    EXPECT_FALSE(travel_confirmation(rules, fixed_profile(grey), ocr.on(grey), "metal"));
}

TEST(ProcessingTravelConfirmation, TheHalfWindowProvesNothingAndOtherAspectsAreRead) {
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    Ocr ocr;
    const FrameBuilder half = TravelPopup{}.draw(1916, 2041);
    EXPECT_FALSE(travel_confirmation(rules, calculated(half), ocr.on(half), "metal"));
    // A client that is no fixed profile always takes the calculated layout,
    // flag or not, so its question is read from the frame.
    const FrameBuilder four_three = TravelPopup{}.draw(1600, 1200);
    const auto found = travel_confirmation(rules, fixed_profile(four_three), ocr.on(four_three), "metal");
    ASSERT_TRUE(found);
    EXPECT_TRUE(std::holds_alternative<adaptive_ui::ObservedTarget>(*found));
}

// A queue slot's detail: its close caption and its action caption on one
// line at y = 700 (inside the shipped slot regions, 0.25-0.75 x 0.2-0.8).
FrameBuilder slot_detail(const std::vector<std::pair<std::string, int>>& captions, int width = 1920, int height = 1080,
                         fixtures::Rgb colour = TEXT_WHITE) {
    FrameBuilder b(width, height);
    b.centred_text("철괴", cv::Rect(width / 2 - 200, 300, 400, 40), 28, TEXT_WHITE);
    for (const auto& [text, x] : captions) b.centred_text(text, cv::Rect(x, 680, 200, 40), 24, colour);
    return b;
}

TEST(ProcessingSlotDetail, OneCloseLeftOfOneActionSideBySide) {
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    const struct {
        std::string what;
        FrameBuilder frame;
        bool calculated_layout;
        bool open;
    } cases[] = {
        {"close then receive", slot_detail({{"닫기", 700}, {"가공품 받기", 1000}}), true, true},
        {"close then cancel work", slot_detail({{"ESC 닫기", 700}, {"가공 취소", 1000}}), true, true},
        {"two closes", slot_detail({{"닫기", 560}, {"닫기", 780}, {"가공품 받기", 1000}}), true, false},
        {"close right of the action", slot_detail({{"가공품 받기", 700}, {"닫기", 1000}}), true, false},
        {"dimmed captions", slot_detail({{"닫기", 700}, {"가공품 받기", 1000}}, 1920, 1080, TEXT_DIMMED), true, false},
        {"half window", slot_detail({{"닫기", 700}, {"가공품 받기", 1000}}, 1916, 2041), false, true},
        {"16:9 text of the fixed region", slot_detail({{"닫기", 700}, {"가공품 받기", 1000}}), false, true},
        {"16:9 without an action", slot_detail({{"닫기", 700}}), false, false},
        {"4:3 read as a calculated layout", slot_detail({{"닫기", 600}, {"가공품 받기", 850}}, 1600, 1200), false, true},
        {"4:3 with the close right", slot_detail({{"가공품 받기", 600}, {"닫기", 850}}, 1600, 1200), false, false},
    };
    for (const auto& c : cases) {
        Ocr ocr;
        const GameFrame frame = c.calculated_layout ? calculated(c.frame) : fixed_profile(c.frame);
        EXPECT_EQ(slot_detail_open(rules, frame, ocr.on(c.frame)), c.open) << c.what;
    }
}

TEST(ProcessingTravelControls, PreparedMoveAndConfirmFromTheirPixels) {
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    const cv::Rect button(800, 900, 300, 80);
    const NormalizedRegion roi{800.0 / 1920, 900.0 / 1080, 1100.0 / 1920, 980.0 / 1080};
    const auto drawn = [&](fixtures::Rgb body, std::optional<fixtures::Rgb> caption, bool glint = false) {
        FrameBuilder b(1920, 1080);
        b.rect(button, body);
        if (caption) b.centred_text("설비로 이동", button, 26, *caption);
        if (glint) b.rect(cv::Rect(820, 910, 12, 12), TEXT_WHITE);  // one bright piece only
        return fixed_profile(b);
    };
    EXPECT_TRUE(prepared_travel_button_visible(rules, drawn(MOVE_BLUE, TEXT_WHITE), roi));
    EXPECT_FALSE(prepared_travel_button_visible(rules, drawn(MOVE_BLUE, TEXT_DIMMED), roi));
    EXPECT_FALSE(prepared_travel_button_visible(rules, drawn(MOVE_BLUE, std::nullopt, true), roi));
    EXPECT_FALSE(prepared_travel_button_visible(rules, drawn(BUTTON_GREY, TEXT_WHITE), roi));
    // A caller's body fraction replaces the rule's: the button fills 3/8 of the region.
    const NormalizedRegion wide{550.0 / 1920, 900.0 / 1080, 1350.0 / 1920, 980.0 / 1080};
    EXPECT_FALSE(prepared_travel_button_visible(rules, drawn(MOVE_BLUE, TEXT_WHITE), wide));
    EXPECT_TRUE(prepared_travel_button_visible(rules, drawn(MOVE_BLUE, TEXT_WHITE), wide, false, 0.12));
    EXPECT_FALSE(prepared_travel_button_visible(rules, drawn(MOVE_BLUE, TEXT_WHITE), NormalizedRegion{0.5, 0.5, 0.5, 0.6}));

    EXPECT_TRUE(prepared_travel_button_visible(rules, drawn(BODY_GREEN, TEXT_WHITE), roi, true));
    EXPECT_FALSE(prepared_travel_button_visible(rules, drawn(BUTTON_GREY, TEXT_WHITE), roi, true));

    // The popup: a live Confirm and an undimmed Cancel caption.
    FrameBuilder popup = TravelPopup{}.draw();
    const NormalizedRegion confirm{1000.0 / 1920, 645.0 / 1080, 1200.0 / 1920, 695.0 / 1080};
    const NormalizedRegion cancel{720.0 / 1920, 645.0 / 1080, 900.0 / 1920, 695.0 / 1080};
    EXPECT_TRUE(prepared_travel_popup_visible(rules, calculated(popup), confirm, cancel));
    TravelPopup dimmed;
    dimmed.cancel_text = TEXT_DIMMED;
    EXPECT_FALSE(prepared_travel_popup_visible(rules, calculated(dimmed.draw()), confirm, cancel));
}

}  // namespace
}  // namespace mini_torvek::processing_screens
