// The full-screen popup drain on the virtual desktop: what it presses, when,
// and what it refuses, with the game answering each press.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fixtures/error_text.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "popup_desk.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::StellaPhase;
using fullscreen_popup::recover_fullscreen_popup;
using Roles = std::vector<std::string>;

const char* const STELLA_X = "popup.stella.dismiss";
const char* const STELLA_CARD_2 = "popup.stella.choice.2";
const char* const STELLA_CONFIRM = "popup.stella.confirm";

TEST(PopupDrain, EachKindIsLeftByItsOwnWayOutAfterItsSettleTime) {
    struct Case {
        const char* name;
        fixtures::FrameBuilder frame;
        std::string press;
        double settle;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"attendance", fixtures::attendance_board(), "popup.attendance.dismiss", 2.0, "출석부 건너뛰기"},
        {"greeting", fixtures::attendance_greeting(), "popup.attendance_intro.dismiss", 2.0,
         "출석부 인사 연출 다음 단계로 넘기기"},
        {"cooperative", fixtures::cooperative_popup(), "popup.cooperative.dismiss", 3.0, "협동 미션 완료 안내 확인"},
        {"weekly report", fixtures::cooperative_weekly(), "popup.cooperative_weekly.dismiss", 3.0,
         "협동 미션 주간 안내 참여 없이 닫기"},
        {"event", fixtures::event_notice(), "ESC", 2.0, "이벤트 공지 닫기"},
    };
    for (const Case& c : cases) {
        PopupDesk d;
        d.show(c.frame);
        d.react = [&d](const SentPress&) { d.show_field(); };
        EXPECT_TRUE(recover_fullscreen_popup(d.service)) << c.name;
        const std::vector<SentPress> sent = d.presses();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].what, c.press) << c.name;
        EXPECT_GE(sent[0].at, c.settle) << c.name;
        EXPECT_LT(sent[0].at, c.settle + 0.5) << c.name;
        EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), c.status + " · 닫힘 확인 후 기존 작업 계속"), d.lines.end())
            << c.name;
        // The follow-up watch lasts the retry interval after the popup went.
        EXPECT_GE(d.seconds(), sent[0].at + 2.0) << c.name;
        EXPECT_FALSE(d.service.popup_dismiss_active()) << c.name;
    }
}

TEST(PopupDrain, StellaPickSendsOneCardAndItsConfirmThenClosesWithTheX) {
    PopupDesk d;
    d.choose(2);
    d.show(fixtures::stella_popup(StellaPhase::recommend));
    d.react = [&d](const SentPress& press) {
        if (press.what == STELLA_CARD_2) d.show(fixtures::stella_popup(StellaPhase::select));
        // The game shows the popup once more after the confirm.
        if (press.what == STELLA_CONFIRM) d.show(fixtures::stella_popup(StellaPhase::recommend));
        if (press.what == STELLA_X) d.show_field();
    };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    const std::vector<SentPress> sent = d.presses();
    ASSERT_EQ(d.pressed(), (Roles{STELLA_CARD_2, STELLA_CONFIRM, STELLA_X}));
    EXPECT_GE(sent[0].at, 2.5);
    // The confirm follows the card without waiting the retry interval.
    EXPECT_GE(sent[1].at - sent[0].at, 0.7);
    EXPECT_LT(sent[1].at - sent[0].at, 2.0);
    const std::optional<PopupStellaReceipt>& receipt = d.window->popup_stella_receipt;
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->choice, 2);
    EXPECT_TRUE(receipt->selected);
    EXPECT_TRUE(receipt->confirmed);
    EXPECT_EQ(receipt->identity.hwnd, d.window->hwnd());
}

TEST(PopupDrain, ACardThatDidNotMoveThePopupOnIsNeverSentAgain) {
    PopupDesk d;
    d.choose(2);
    d.show(fixtures::stella_popup(StellaPhase::recommend));
    d.react = [&d](const SentPress& press) {
        if (press.what == STELLA_X) d.show_field();
    };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    const std::vector<SentPress> sent = d.presses();
    ASSERT_EQ(d.pressed(), (Roles{STELLA_CARD_2, STELLA_X}));
    EXPECT_GE(sent[1].at - sent[0].at, 2.5);
    ASSERT_TRUE(d.window->popup_stella_receipt);
    EXPECT_TRUE(d.window->popup_stella_receipt->closing);
    EXPECT_FALSE(d.window->popup_stella_receipt->confirmed);

    // A later drain of the same window only closes, whatever the preference.
    d.show(fixtures::stella_popup(StellaPhase::recommend));
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    EXPECT_EQ(d.pressed(), (Roles{STELLA_CARD_2, STELLA_X, STELLA_X}));
}

TEST(PopupDrain, WithoutAChoiceStellaIsClosedOnAnyStepAndLeavesNoReceipt) {
    for (const StellaPhase phase : {StellaPhase::recommend, StellaPhase::select}) {
        PopupDesk d;
        d.show(fixtures::stella_popup(phase));
        d.react = [&d](const SentPress&) { d.show_field(); };
        EXPECT_TRUE(recover_fullscreen_popup(d.service));
        const std::vector<SentPress> sent = d.presses();
        ASSERT_EQ(d.pressed(), Roles{STELLA_X});
        EXPECT_GE(sent[0].at, 2.0);
        EXPECT_FALSE(d.window->popup_stella_receipt);
        EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), "스텔라 픽 선택 없이 닫기 · 닫힘 확인 후 기존 작업 계속"),
                  d.lines.end());
    }
}

TEST(PopupDrain, AReturnAcknowledgedRetiresTheReceiptSoACardMayBeChosenAgain) {
    PopupDesk d;
    EXPECT_FALSE(fullscreen_popup::acknowledge_popup_return(d.service));
    d.choose(1);
    d.show(fixtures::stella_popup(StellaPhase::recommend));
    d.react = [&d](const SentPress& press) {
        if (press.what == "popup.stella.choice.1") d.show_field();
    };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    ASSERT_TRUE(d.window->popup_stella_receipt);
    EXPECT_TRUE(fullscreen_popup::acknowledge_popup_return(d.service));
    EXPECT_FALSE(d.window->popup_stella_receipt);
    EXPECT_FALSE(fullscreen_popup::acknowledge_popup_return(d.service));

    d.show(fixtures::stella_popup(StellaPhase::recommend));
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    EXPECT_EQ(d.pressed(), (Roles{"popup.stella.choice.1", "popup.stella.choice.1"}));
}

TEST(PopupDrain, TheOpenFieldAfterThePopupRetiresTheReceipt) {
    PopupDesk d;
    d.choose(2);
    d.show(fixtures::stella_popup(StellaPhase::recommend));
    d.react = [&d](const SentPress&) { d.show_hud_field(); };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    EXPECT_EQ(d.pressed(), Roles{STELLA_CARD_2});
    EXPECT_FALSE(d.window->popup_stella_receipt);
}

TEST(PopupDrain, AReceiptOfAnotherGameWindowIsDropped) {
    PopupDesk d;
    d.window->popup_stella_receipt = PopupStellaReceipt{{d.window->hwnd() + 1, d.window->pid()}, 2, true, false, false, {}};
    EXPECT_FALSE(fullscreen_popup::acknowledge_popup_return(d.service));
    EXPECT_FALSE(d.window->popup_stella_receipt);
}

TEST(PopupDrain, APopupFollowingWithinTheRetryIntervalIsDrainedInTheSameCall) {
    PopupDesk d;
    d.show(fixtures::event_notice());
    d.react = [&d](const SentPress& press) {
        d.show_field();
        if (press.what == "ESC") {
            d.g.desktop->at(d.g.in(1.5), [&d](platform::VirtualDesktop&) { d.show(fixtures::cooperative_popup()); });
        }
    };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    const std::vector<SentPress> sent = d.presses();
    ASSERT_EQ(d.pressed(), (Roles{"ESC", "popup.cooperative.dismiss"}));
    EXPECT_GE(sent[1].at - sent[0].at, 1.5 + 3.0);
}

TEST(PopupDrain, NothingIsPressedWhileTheGameIsBehindAnotherWindow) {
    PopupDesk d;
    d.show(fixtures::event_notice());
    d.g.cover(platform::RECT{0, 0, 400, 300}, true);
    EXPECT_FALSE(recover_fullscreen_popup(d.service));
    EXPECT_TRUE(d.pressed().empty());
}

TEST(PopupDrain, NoPopupAndANestedCallAnswerFalseWithoutInput) {
    PopupDesk d;
    d.show_field();
    EXPECT_FALSE(recover_fullscreen_popup(d.service));

    d.show(fixtures::event_notice());
    std::vector<bool> nested;
    d.react = [&d, &nested](const SentPress&) {
        nested.push_back(recover_fullscreen_popup(d.service));
        d.show_field();
    };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    EXPECT_EQ(nested, std::vector<bool>{false});
    EXPECT_EQ(d.pressed(), Roles{"ESC"});
}

// Moves the user's pointer the first time a frame is read at or after `from`,
// that is between a capture and the press decided on it.
class MovingUserOcr final : public OcrEngine {
public:
    MovingUserOcr(std::shared_ptr<fixtures::AnnotatedOcrEngine> inner, PopupDesk& desk, double from)
        : inner_(std::move(inner)), desk_(desk), from_(from) {}
    OcrResultPtr operator()(const cv::Mat& bgr) override { return run_crop(bgr, {}); }
    OcrResultPtr run_crop(const cv::Mat& bgr, const OcrCropOrigin& origin) override {
        if (!moved_ && desk_.seconds() >= from_) {
            moved_ = true;
            desk_.g.desktop->user_move(desk_.g.now(), 700, 500);
        }
        return inner_->run_crop(bgr, origin);
    }

private:
    std::shared_ptr<fixtures::AnnotatedOcrEngine> inner_;
    PopupDesk& desk_;
    double from_;
    bool moved_ = false;
};

TEST(PopupDrain, AUserMoveAfterTheCaptureDefersThePressByTheRetryInterval) {
    PopupDesk d({}, 0);  // no idle delay: only the frame's stamp holds the press back
    d.service.set_ocr(std::make_shared<FocusedOCR>(std::make_shared<MovingUserOcr>(d.engine, d, 2.0), d.g.clock));
    d.show(fixtures::event_notice());
    d.react = [&d](const SentPress&) { d.show_field(); };
    EXPECT_TRUE(recover_fullscreen_popup(d.service));
    const std::vector<SentPress> sent = d.presses();
    ASSERT_EQ(d.pressed(), Roles{"ESC"});
    EXPECT_GE(sent[0].at, 2.0 + 2.0);
}

TEST(PopupDrain, APopupThatNeverClosesIsGivenUpAfterFivePresses) {
    PopupDesk d;
    d.show(fixtures::event_notice());
    // Without the limit the drain would press until the job is stopped.
    d.g.desktop->at(d.at(60), [&d](platform::VirtualDesktop&) { d.service.stop(); });
    EXPECT_EQ(error_text<MiniError>([&] { recover_fullscreen_popup(d.service); }),
              "같은 전체 화면 팝업이 닫히지 않아 자동 입력을 멈춥니다: 이벤트 공지 닫기");
    const std::vector<SentPress> sent = d.presses();
    ASSERT_EQ(sent.size(), 5u);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, 2.0);
    EXPECT_FALSE(d.service.popup_dismiss_active());
}

TEST(PopupDrain, MissingPreparedRecordsStopTheJobWithTheirMessages) {
    const auto no_bands = [] {
        fixtures::PopupPoolOptions o;
        o.bands = false;
        return o;
    };
    const auto band_missing = [] {
        fixtures::PopupPoolOptions o;
        o.missing_bands = {"close"};
        return o;
    };
    const auto no_phase_bands = [] {
        fixtures::PopupPoolOptions o;
        o.phase_bands = false;
        return o;
    };
    const auto dismiss_state = [](bool visible, bool enabled) {
        fixtures::PopupPoolOptions o;
        o.states["popup.cooperative.dismiss"] = {visible, enabled};
        return o;
    };
    const auto without = [](std::set<std::string> fixtures::PopupPoolOptions::*field, const std::string& what) {
        fixtures::PopupPoolOptions o;
        (o.*field).insert(what);
        return o;
    };
    struct Case {
        const char* name;
        fixtures::PopupPoolOptions options;
        fixtures::FrameBuilder frame;
        int choice;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"no band scene", no_bands(), fixtures::event_notice(), 0, fullscreen_popup::MSG_BANDS_MISSING},
        {"one band missing", band_missing(), fixtures::event_notice(), 0, fullscreen_popup::MSG_BANDS_MISSING},
        {"no phase bands with a choice", no_phase_bands(), fixtures::stella_popup(StellaPhase::recommend), 2,
         fullscreen_popup::MSG_STELLA_BANDS_MISSING},
        {"invisible dismiss", dismiss_state(false, true), fixtures::cooperative_popup(), 0,
         fullscreen_popup::MSG_TARGET_MISSING},
        {"disabled dismiss", dismiss_state(true, false), fixtures::cooperative_popup(), 0,
         fullscreen_popup::MSG_TARGET_MISSING},
        {"no dismiss record", without(&fixtures::PopupPoolOptions::missing_roles, "popup.cooperative.dismiss"),
         fixtures::cooperative_popup(), 0, fullscreen_popup::MSG_TARGET_MISSING},
        {"no variant for the popup", without(&fixtures::PopupPoolOptions::missing_variants, "cooperative"),
         fixtures::cooperative_popup(), 0, fullscreen_popup::MSG_TARGET_MISSING},
    };
    for (const Case& c : cases) {
        PopupDesk d(c.options);
        d.choose(c.choice);
        d.show(c.frame);
        EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { recover_fullscreen_popup(d.service); }), c.message)
            << c.name;
        EXPECT_TRUE(d.pressed().empty()) << c.name;
        EXPECT_FALSE(d.service.popup_dismiss_active()) << c.name;
    }
    // Without a choice the phase bands are not needed.
    PopupDesk plain(no_phase_bands());
    plain.show(fixtures::stella_popup(StellaPhase::recommend));
    plain.react = [&plain](const SentPress&) { plain.show_field(); };
    EXPECT_TRUE(recover_fullscreen_popup(plain.service));
    EXPECT_EQ(plain.pressed(), Roles{STELLA_X});
}

TEST(PopupDrain, TheReceiptStepRefusesASecondCardAndAStaleConfirmBeforeAnythingIsPressed) {
    PopupDesk d({}, 0);
    d.show(fixtures::stella_popup(StellaPhase::recommend));
    const CoordinateRef card = d.runtime->prepared_ref("popup", STELLA_CARD_2, {{"kind", "stella"}});
    const auto press_with = [&](const fullscreen_popup::PopupAction& action) {
        InputOptions options;
        options.wait_for_idle = false;
        options.before_send = [&d, action] { fullscreen_popup::reserve_stella_press(*d.window, action, d.g.now()); };
        d.service.input("click", card, options);
    };
    using fullscreen_popup::PopupMove;
    // A confirm with no card sent.
    EXPECT_EQ(error_text<InputInterrupted>([&] { press_with({PopupMove::confirm, 2}); }),
              fullscreen_popup::MSG_CONFIRM_RESERVATION_CHANGED);
    EXPECT_FALSE(d.window->popup_stella_receipt);
    // A card while a receipt exists, even one that only closed the popup.
    d.window->popup_stella_receipt = PopupStellaReceipt{{d.window->hwnd(), d.window->pid()}, 1, false, false, true, {}};
    EXPECT_EQ(error_text<InputInterrupted>([&] { press_with({PopupMove::card, 2}); }), fullscreen_popup::MSG_CARD_AGAIN);
    EXPECT_EQ(d.window->popup_stella_receipt->choice, 1);
    EXPECT_FALSE(d.window->popup_stella_receipt->selected);
    EXPECT_TRUE(d.pressed().empty());
}

TEST(PopupDrain, StellaChoiceReadsOnlyWholeNumbersFromZeroToThree) {
    PopupDesk d;
    const std::vector<std::pair<nlohmann::json, int>> cases = {
        {1, 1}, {3, 3}, {0, 0}, {4, 0}, {-1, 0}, {true, 0}, {2.0, 0}, {"2", 0}, {nullptr, 0}};
    for (const auto& [stored, expected] : cases) {
        d.store.set_preference({"popup", "stella_choice"}, stored);
        EXPECT_EQ(fullscreen_popup::stella_choice(d.service), expected) << stored.dump();
    }
}

// A game tool that is connected and answers nothing else.
class PopupDrainConnectedTool final : public AutomationConnector {
public:
    std::vector<std::string> connect() override { return {"get_activity"}; }
    AutomationConnector& bind_observation(Check, Status) override { return *this; }
    AutomationConnector& bind_input_guard(Check) override { return *this; }
    nlohmann::json read_activity() override { return nlohmann::json::object(); }
};

TEST(PopupDrain, AJobStartDrainsThePopupOnScreen) {
    PopupDesk d;
    PopupDrainConnectedTool tool;
    AutomationService job({.connector = &tool,
                           .store = &d.store,
                           .ui_status =
                               [&d](const std::string&) {
                                   if (!d.presses().empty()) d.show_field();
                               },
                           .clock = &d.g.clock,
                           .route_runtime = d.runtime,
                           .ui_settings_reader = d.g.reader});
    job.set_ocr(std::make_shared<FocusedOCR>(d.engine, d.g.clock));
    d.show(fixtures::event_notice());
    fullscreen_popup::install_popup_drain();
    struct Uninstall {
        ~Uninstall() { install_fullscreen_popup_drain({}); }
    } uninstall;
    job.prepare();
    EXPECT_EQ(d.pressed(), Roles{"ESC"});
    EXPECT_FALSE(job.popup_dismiss_active());
}

// Each popup drawn inside the bands of the pool compiled from the shipped
// data for each shipped client, under the shipped rules, is recognised at a
// job's start and left by one press inside its shipped control (the Escape
// key for an event notice), after which the job goes on from the clear
// screen. The cooperative Confirm is pressed anywhere on its button, which
// spans where the weekly report's Close sits, so presses are checked by
// where they landed, not by name.
TEST(ShippedReaders, TheJobStartDrainLeavesEachPopupDrawnFromTheShippedBands) {
    for (const fixtures::ShippedClient& client : fixtures::SHIPPED_CLIENTS) {
        const fixtures::PopupPlaces at =
            fixtures::popup_places(fixtures::popup_band_regions(client.pool()), client.width, client.height);
        const std::vector<std::tuple<const char*, fixtures::FrameBuilder, std::string>> cases = {
            {"attendance", fixtures::attendance_board("출석부 건너뛰기", at), "popup.attendance.dismiss"},
            {"greeting", fixtures::attendance_greeting(true, false, at), "popup.attendance_intro.dismiss"},
            {"stella select", fixtures::stella_popup(StellaPhase::select, true, true, at), STELLA_X},
            {"stella recommend", fixtures::stella_popup(StellaPhase::recommend, true, true, at), STELLA_X},
            {"cooperative", fixtures::cooperative_popup({255, 255, 255}, at), "popup.cooperative.dismiss"},
            {"weekly report", fixtures::cooperative_weekly("협동 미션 참여하기", {255, 255, 255}, at),
             "popup.cooperative_weekly.dismiss"},
            {"event", fixtures::event_notice(false, at), "ESC"},
        };
        for (const auto& [kind, frame, press] : cases) {
            const std::string name = std::string(client.name) + " " + kind;
            fixtures::PopupPoolOptions shipped;
            shipped.shipped_client = client;
            PopupDesk d(shipped);
            PopupDrainConnectedTool tool;
            std::vector<std::string> lines;
            AutomationService job({.connector = &tool,
                                   .store = &d.store,
                                   .ui_status =
                                       [&d, &lines](const std::string& line) {
                                           lines.push_back(line);
                                           if (!d.presses().empty()) d.show_field();
                                       },
                                   .clock = &d.g.clock,
                                   .route_runtime = d.runtime,
                                   .ui_settings_reader = d.g.reader});
            job.set_ocr(std::make_shared<FocusedOCR>(d.engine, d.g.clock));
            d.show(frame);
            fullscreen_popup::install_popup_drain();
            struct Uninstall {
                ~Uninstall() { install_fullscreen_popup_drain({}); }
            } uninstall;
            try {
                job.prepare();
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << ": " << e.what();
                continue;
            }
            const std::vector<SentPress> sent = d.presses();
            if (sent.size() != 1u) {
                ADD_FAILURE() << name << ": " << sent.size() << " presses; " << testing::PrintToString(lines);
                continue;
            }
            if (press == "ESC") {
                EXPECT_EQ(sent[0].what, press) << name;
            } else {
                EXPECT_TRUE(d.landed_in(sent[0], press)) << name << ": " << sent[0].what << " at " << sent[0].x << "," << sent[0].y;
            }
            EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.ends_with("닫힘 확인 후 기존 작업 계속"); }),
                      lines.end())
                << name;
            EXPECT_FALSE(job.popup_dismiss_active()) << name;
        }
    }
}

}  // namespace
}  // namespace mini_torvek
