// The processing screens' close budget on a virtual clock, the travel
// question's grammar and the two processing doubts.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"

namespace mini_torvek::processing_screens {
namespace {

using namespace std::chrono_literals;
using V = ProcessingView;

TEST(ProcessingEscapeLatch, OneEscPerSurfaceUntilReopenedOrProgress) {
    base::VirtualClock clock;
    EscapeLatch latch;
    const auto now = [&] { return clock.monotonic_now(); };
    EXPECT_TRUE(latch.available("metal", V::slot_detail, now(), true));
    latch.sent("metal", V::slot_detail, now());
    EXPECT_FALSE(latch.available("metal", V::slot_detail, now(), true));
    EXPECT_FALSE(latch.available("metal", V::slot_detail, now() + 1h, false));  // time alone never renews
    EXPECT_TRUE(latch.available("wood", V::slot_detail, now(), true));          // another group's surface
    latch.opened("metal", V::slot_detail);
    EXPECT_TRUE(latch.available("metal", V::slot_detail, now(), true));
    latch.sent("metal", V::slot_detail, now());
    latch.progress();
    EXPECT_TRUE(latch.available("metal", V::slot_detail, now(), true));
    // List states close only outside recovery; the field never.
    EXPECT_TRUE(latch.available("metal", V::local, now(), false));
    EXPECT_FALSE(latch.available("metal", V::local, now(), true));
    EXPECT_FALSE(latch.available("metal", V::field, now(), false));
}

TEST(ProcessingEscapeLatch, UnknownClosesOnceInRecoveryAfterItSettles) {
    base::VirtualClock clock;
    EscapeLatch latch;
    const auto now = [&] { return clock.monotonic_now(); };
    latch.observe(V::unknown, now());
    clock.advance(7999ms);
    EXPECT_FALSE(latch.available("metal", V::unknown, now(), true));
    latch.observe(V::unknown, now());  // a later unknown frame keeps the first start
    clock.advance(1ms);
    EXPECT_TRUE(latch.available("metal", V::unknown, now(), true));
    EXPECT_FALSE(latch.available("metal", V::unknown, now(), false));  // never outside recovery
    latch.sent("metal", V::unknown, now());
    clock.advance(1h);
    EXPECT_FALSE(latch.available("metal", V::unknown, now(), true));  // at most once until progress

    // After progress: a known state in between restarts the settle, and an
    // earlier ESC holds the next one for the escape interval.
    latch.progress();
    latch.sent("metal", V::slot_detail, now());
    latch.progress();
    latch.observe(V::unknown, now());
    clock.advance(4s);
    latch.observe(V::local, now());
    latch.observe(V::unknown, now());
    clock.advance(8s);
    EXPECT_TRUE(latch.available("metal", V::unknown, now(), true));

    EscapeLatch spaced;
    spaced.observe(V::unknown, now());
    clock.advance(8s);
    spaced.sent("metal", V::slot_detail, now());  // an ESC on a detail uses up the unknown budget too
    EXPECT_FALSE(spaced.available("metal", V::unknown, now() + 5s, true));
}

TEST(ProcessingTravelQuestion, GrammarAndUnrelatedCosts) {
    const struct {
        std::string text;
        bool question;
    } cases[] = {
        {"이 주변에는 금속가공 시설이 없습니다. 로아로 이동할까요?", true},
        {"이 주변에는 금속가공 시설이 없습니다. 던바튼으로 이동할까요?", true},
        {"이 주변에는 목재가공 시설이 없습니다. 로아로 이동할까요?", false},  // another group's question
        {"이 주변에는 금속가공 시설이 없습니다. 로이동할까요?", false},      // no destination
        {"이 주변에는 금속가공 시설이 없습니다. 2번 마을로 이동할까요?", false},
        {"금속가공 시설이 없습니다. 로아로 이동할까요?", false},
    };
    for (const auto& c : cases) EXPECT_EQ(travel_question(normalized(c.text), "metal"), c.question) << c.text;
    EXPECT_FALSE(travel_question(normalized(cases[0].text), "stone"));

    EXPECT_FALSE(unrelated_cost(normalized(cases[0].text), "metal"));
    EXPECT_TRUE(unrelated_cost(normalized("금속가공 이동 비용 100 골드"), "metal"));
    EXPECT_TRUE(unrelated_cost(normalized("금속가공 2"), "metal"));
    EXPECT_TRUE(unrelated_cost(normalized("금속가공 가공품받기"), "metal"));
    // Only the group's name is removed, so a cost word inside it would still count.
    EXPECT_FALSE(unrelated_cost(normalized("식재료가공 시설로 이동"), "food"));
    EXPECT_TRUE(unrelated_cost(normalized("식재료가공 시설로 이동"), "metal"));  // "재료"
}

TEST(ProcessingTravelQuestion, BodyIsTheOneCentredQuestionBelowItsHead) {
    using adaptive_ui::TextBox;
    // Rows 4 % of the frame tall, centred at x = 0.5.
    const auto line = [](std::string text, double top, double width = 0.4, double centre = 0.5) {
        return TextBox{std::move(text), {centre - width / 2, top, centre + width / 2, top + 0.04}, 0.9};
    };
    const TextBox head = line("이 주변에는 금속가공", 0.40);
    const TextBox middle = line("시설이 없습니다.", 0.45, 0.3);
    const TextBox tail = line("로아로 이동할까요?", 0.50, 0.3);
    const auto size_of = [](const std::optional<std::vector<TextBox>>& body) { return body ? int(body->size()) : -1; };
    const struct {
        std::string what;
        std::vector<TextBox> rows;
        int body_rows;  // -1: no body
    } cases[] = {
        {"three lines, given out of order", {tail, line("취소", 0.7, 0.1, 0.4), head, middle}, 3},
        {"one line", {line("이 주변에는 금속가공 시설이 없습니다. 로아로 이동할까요?", 0.4, 0.8)}, 1},
        {"a destination with a digit", {head, middle, line("2번 마을로 이동할까요?", 0.50, 0.3)}, -1},
        {"a cost line inside", {head, line("비용 시설이 없습니다.", 0.45, 0.3), tail}, -1},
        {"two heads", {head, middle, tail, line("이 주변에는 목재가공", 0.8)}, -1},
        {"a gap of more than two lines", {head, middle, line("로아로 이동할까요?", 0.58, 0.3)}, -1},
        {"off centre", {head, middle, line("로아로 이동할까요?", 0.50, 0.3, 0.62)}, -1},
        {"a receive caption joined in", {head, line("가공품 받기 시설이 없습니다.", 0.45, 0.3), tail}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(size_of(travel_body(c.rows, "metal")), c.body_rows) << c.what;
    EXPECT_EQ(size_of(travel_body({head, middle, tail}, "wood")), -1);
}

TEST(ProcessingDoubts, CarryTheCallersMessageAsTheirOwnKind) {
    EXPECT_TRUE(view_require(true, "보기"));
    EXPECT_NO_THROW(receipt_require(true, "영수증"));
    try {
        view_require(false, "가공 화면을 다시 확인합니다.");
        FAIL();
    } catch (const ProcessingViewUncertain& e) {
        EXPECT_STREQ(e.what(), "가공 화면을 다시 확인합니다.");
    }
    EXPECT_THROW(receipt_require(false, "등록 여부 확인 필요"), ProcessingReceiptUncertain);
    EXPECT_THROW(receipt_require(false, "등록 여부 확인 필요"), MiniError);
}

}  // namespace
}  // namespace mini_torvek::processing_screens
