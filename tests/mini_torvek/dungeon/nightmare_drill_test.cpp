// Nightmare Drill's screen classification: the floor named by one or more
// OCR texts, the floor timer, and the first matching kind of a frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mini_torvek/dungeon/nightmare_drill.hpp"

namespace mini_torvek::dungeon {
namespace {

using Texts = std::vector<std::string>;

TEST(NightmareDrill, TheFloorIsTheOneNumberTheTextsNameBesideTheTitle) {
    const struct {
        const char* name;
        Texts texts;
        std::optional<std::int64_t> floor;
    } cases[] = {
        {"the HUD line", {"나이트메어 드릴 3구역"}, 3},
        {"read with a doubled last letter", {"나이트메어 드릴릴 12구역"}, 12},
        {"read with a trailing 길", {"나이트메어 드릴길 4구역"}, 4},
        {"a title the OCR broke", {"나이트메어 드길 4구역"}, std::nullopt},
        {"the floor beside the title in its own text", {"나이트메어 드릴", "3구역"}, 3},
        {"one floor from two texts", {"나이트메어 드릴 3구역", "3구역 도전"}, 3},
        {"two different floors", {"나이트메어 드릴 3구역", "4구역"}, std::nullopt},
        {"a floor without the title", {"3구역"}, std::nullopt},
        {"the title alone", {"나이트메어 드릴"}, std::nullopt},
        {"the title and the floor read apart", {"나이트메어 드릴", "3구역 보상"}, 3},
        {"a floor inside another text", {"나이트메어 드릴", "보상 3구역"}, std::nullopt},
        {"a number too long for a floor", {"나이트메어 드릴 12345678901234567890구역"}, std::nullopt},
        {"nothing read", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(floor_in(c.texts), c.floor) << c.name;
}

TEST(NightmareDrill, TheTimerIsMinutesAndSecondsWithAnOptionalFraction) {
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"2:00", 120.0}, {"1:59", 119.0}, {"02:00", 120.0}, {"0:00", 0.0}, {"1:05.5", 65.5}, {"1:05:25", 65.25},
        {"남은 시간 1:30", 90.0}, {"2:30", 150.0}, {"3:00", std::nullopt}, {"1:60", std::nullopt}, {"1:5", std::nullopt},
        {"1:05.1234", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(drill_timer_seconds(c.text), c.seconds) << c.text;
}

TEST(NightmareDrill, OneFrameIsTheFirstKindItsRegionsShow) {
    const Texts hud = {"나이트메어 드릴 3구역"};
    const Texts none;
    const struct {
        const char* name;
        Texts header, hud, center, footer, timer;
        bool field;
        NightmareFrame frame;
    } cases[] = {
        {"the game's failure caption", none, hud, {"도전에 실패했습니다"}, none, {"1:10"}, false, {"failed", 3, "도전에 실패했습니다."}},
        {"down with retry, exit and the growth guide", none, hud, {"행동불능"}, {"다시 도전하기", "단 나가기", "성장 가이드"}, none, false,
         {"failed", 3, "행동불능 + 다시 도전하기/나가기/성장 가이드"}},
        // A death the party may still carry is no failure: the timer decides.
        {"down without retry", none, hud, {"행동불능"}, {"나가기", "성장 가이드"}, {"0:40"}, false, {"combat", 3, ""}},
        {"the success result", none, none, {"나이트메어 드릴 3구역"}, {"다시 하기", "다음으로", "나가기"}, none, false, {"success", 3, ""}},
        {"the entrance at 2:00", none, hud, none, none, {"2:00"}, false, {"entrance", 3, ""}},
        {"combat at 1:59", none, hud, none, none, {"1:59"}, false, {"combat", 3, ""}},
        {"a timer at 2:30", none, hud, none, none, {"2:30"}, false, {"unknown", 3, "제한시간 판독 대기"}},
        {"an unread timer", none, hud, none, none, {"시간"}, false, {"unknown", 3, "제한시간 판독 대기"}},
        {"the result behind its touch prompt", none, none, {"나이트메어 드릴 3구역"}, {"화면을 터치해 주세요"}, none, false,
         {"reveal", 3, ""}},
        {"the drill screen before the move", {"나이트메어 드릴"}, none, none, {"이동하기"}, none, false, {"move_entry", std::nullopt, ""}},
        {"the drill screen at the entrance", {"나이트메어 드릴"}, none, none, {"입장하기"}, none, false, {"entry", std::nullopt, ""}},
        {"both buttons", {"나이트메어 드릴"}, none, none, {"이동하기", "입장하기"}, none, true, {"unknown", std::nullopt, ""}},
        {"the menu entry", {"성장", "나이트메어 드릴 도전"}, none, none, none, none, true, {"menu", std::nullopt, ""}},
        {"the field", none, none, none, none, none, true, {"field", std::nullopt, ""}},
        {"nothing known", none, none, none, none, none, false, {"unknown", std::nullopt, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_nightmare(c.header, c.hud, c.center, c.footer, c.timer, c.field), c.frame) << c.name;
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
