// Nightmare Drill's screen classification (the floor named by one or more
// OCR texts, the floor timer, the first matching kind of a frame) and the
// runner's steps over a port that records the tickets it is asked to send.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mini_torvek/dungeon/nightmare_drill.hpp"
#include "mini_torvek/window/service_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using Texts = std::vector<std::string>;
using DrillScreen = NightmareScreen;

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
        {"the game's failure caption", none, hud, {"도전에 실패했습니다"}, none, {"1:10"}, false, {DrillScreen::failed, 3, "도전에 실패했습니다."}},
        {"down with retry, exit and the growth guide", none, hud, {"행동불능"}, {"다시 도전하기", "단 나가기", "성장 가이드"}, none, false,
         {DrillScreen::failed, 3, "행동불능 + 다시 도전하기/나가기/성장 가이드"}},
        // A death the party may still carry is no failure: the timer decides.
        {"down without retry", none, hud, {"행동불능"}, {"나가기", "성장 가이드"}, {"0:40"}, false, {DrillScreen::combat, 3, ""}},
        {"the success result", none, none, {"나이트메어 드릴 3구역"}, {"다시 하기", "다음으로", "나가기"}, none, false, {DrillScreen::success, 3, ""}},
        {"the entrance at 2:00", none, hud, none, none, {"2:00"}, false, {DrillScreen::entrance, 3, ""}},
        {"combat at 1:59", none, hud, none, none, {"1:59"}, false, {DrillScreen::combat, 3, ""}},
        {"a timer at 2:30", none, hud, none, none, {"2:30"}, false, {DrillScreen::unknown, 3, "제한시간 판독 대기"}},
        {"an unread timer", none, hud, none, none, {"시간"}, false, {DrillScreen::unknown, 3, "제한시간 판독 대기"}},
        {"the result behind its touch prompt", none, none, {"나이트메어 드릴 3구역"}, {"화면을 터치해 주세요"}, none, false,
         {DrillScreen::reveal, 3, ""}},
        {"the drill screen before the move", {"나이트메어 드릴"}, none, none, {"이동하기"}, none, false, {DrillScreen::move_entry, std::nullopt, ""}},
        {"the drill screen at the entrance", {"나이트메어 드릴"}, none, none, {"입장하기"}, none, false, {DrillScreen::entry, std::nullopt, ""}},
        {"both buttons", {"나이트메어 드릴"}, none, none, {"이동하기", "입장하기"}, none, true, {DrillScreen::unknown, std::nullopt, ""}},
        {"the menu entry", {"성장", "나이트메어 드릴 도전"}, none, none, none, none, true, {DrillScreen::menu, std::nullopt, ""}},
        {"the field", none, none, none, none, none, true, {DrillScreen::field, std::nullopt, ""}},
        {"nothing known", none, none, none, none, none, false, {DrillScreen::unknown, std::nullopt, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_nightmare(c.header, c.hud, c.center, c.footer, c.timer, c.field), c.frame) << c.name;
    }
}

// A port that sends every ticket it is asked for unless reserved, and
// whose navigation the test interrupts.
class DrillScriptPort final : public NightmarePort {
public:
    using NightmarePort::NightmarePort;
    std::vector<std::string> presses;
    bool interrupted = false;
    bool send(const std::string& ticket, const std::string& kind, const std::string& value, std::set<std::string>& pending,
              bool continuation) override {
        (void)kind, (void)value, (void)continuation;
        if (pending.contains(ticket)) return false;
        pending.insert(ticket);
        presses.push_back(ticket);
        return true;
    }
    void initial(const std::vector<std::string>& steps, std::set<std::string>& pending) override {
        for (const std::string& step : steps) {
            if (!send(step, "", "", pending, false)) return;
        }
    }
    bool navigation_interrupted() override { return interrupted; }
};

using DrillDesk = BasicServiceDesk<DungeonAutomation>;

NightmareFrame at(NightmareScreen kind, std::optional<std::int64_t> floor = std::nullopt) { return {kind, floor, ""}; }

// A frame the script shows, or the user interrupting the navigation.
struct DrillBeat {
    NightmareFrame frame;
    bool interrupt = false;
};

TEST(NightmareDrillRunner, EachTicketGoesOutOncePerFloorAndOnlyStartedSuccessesCount) {
    const std::vector<DrillBeat> path = {{at(DrillScreen::field)}, {at(DrillScreen::menu)}, {at(DrillScreen::move_entry)}, {at(DrillScreen::move_entry)}, {at(DrillScreen::travel)},
                                         {at(DrillScreen::travel)}, {at(DrillScreen::entry)}, {at(DrillScreen::unknown)}};
    const auto then = [&path](std::vector<DrillBeat> more) {
        std::vector<DrillBeat> all = path;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<std::string> walked = {"esc", "menu", "move", "wing", "enter"};
    const auto plus = [&walked](std::vector<std::string> more) {
        std::vector<std::string> all = walked;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const struct {
        const char* name;
        bool wings;
        std::vector<DrillBeat> beats;
        std::vector<std::string> presses;
        std::int64_t completed;
        std::optional<std::int64_t> floor;
    } cases[] = {
        {"two floors, every frame shown for several passes", true,
         then({{at(DrillScreen::entrance, 1)}, {at(DrillScreen::entrance, 1)}, {at(DrillScreen::combat, 1)}, {at(DrillScreen::combat, 1)}, {at(DrillScreen::reveal, 1)}, {at(DrillScreen::reveal, 1)},
               {at(DrillScreen::success, 1)}, {at(DrillScreen::success, 1)}, {at(DrillScreen::success, 1)}, {at(DrillScreen::entrance, 2)}, {at(DrillScreen::combat, 2)},
               {at(DrillScreen::success, 2)}, {at(DrillScreen::success, 2)}}),
         plus({"start", "reveal", "next", "start", "next"}), 2, 2},
        {"a success whose start was neither sent nor seen", true, {{at(DrillScreen::success, 3)}, {at(DrillScreen::success, 3)}}, {"next"}, 0,
         std::nullopt},
        {"a stale HUD after a success", true,
         then({{at(DrillScreen::entrance, 1)}, {at(DrillScreen::combat, 1)}, {at(DrillScreen::success, 1)}, {at(DrillScreen::combat, 1)}, {at(DrillScreen::entrance, 1)}, {at(DrillScreen::entrance, 2)}}),
         plus({"start", "next", "start"}), 1, 2},
        {"an older floor's HUD while a later one runs", true,
         then({{at(DrillScreen::entrance, 2)}, {at(DrillScreen::combat, 2)}, {at(DrillScreen::entrance, 1)}, {at(DrillScreen::success, 1)}}), plus({"start"}), 0, 2},
        {"travel wings off", false, then({{at(DrillScreen::entrance, 1)}}), {"esc", "menu", "move", "enter", "start"}, 0, 1},
        {"a drill screen that offers the entry at once", true, {{at(DrillScreen::field)}, {at(DrillScreen::menu)}, {at(DrillScreen::entry)}, {at(DrillScreen::entry)}},
         {"esc", "menu", "enter"}, 0, std::nullopt},
        {"back in the field after a floor", true, then({{at(DrillScreen::entrance, 1)}, {at(DrillScreen::combat, 1)}, {at(DrillScreen::field)}, {at(DrillScreen::menu)}}),
         plus({"start"}), 0, 1},
        {"an opening the user interrupted", true, {{at(DrillScreen::field)}, {at(DrillScreen::menu), true}, {at(DrillScreen::menu)}}, {"esc", "menu", "menu"}, 0,
         std::nullopt},
        {"an opening still owned", true, {{at(DrillScreen::field)}, {at(DrillScreen::field)}, {at(DrillScreen::menu)}}, {"esc", "menu"}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrillDesk d;
        d.store.set_preference({"travel", "use_wings"}, c.wings);
        DrillScriptPort port(d.s);
        NightmareDrill drill(d.s, port);
        for (const DrillBeat& beat : c.beats) {
            port.interrupted = beat.interrupt;
            EXPECT_FALSE(drill.step(beat.frame));
        }
        EXPECT_EQ(port.presses, c.presses);
        EXPECT_EQ(drill.completed(), c.completed);
        EXPECT_EQ(drill.current_floor(), c.floor);
    }
}

TEST(NightmareDrillRunner, OnlyTheFailureFrameEndsTheJobWithItsFloorCountAndEvidence) {
    DrillDesk d;
    DrillScriptPort port(d.s);
    NightmareDrill drill(d.s, port);
    for (const NightmareFrame& frame : {at(DrillScreen::entrance, 1), at(DrillScreen::combat, 1), at(DrillScreen::success, 1), at(DrillScreen::unknown, 2), at(DrillScreen::combat, 2)}) {
        EXPECT_FALSE(drill.step(frame));
    }
    const auto outcome = drill.step({DrillScreen::failed, 2, "도전에 실패했습니다."});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (nlohmann::json{{"state", "complete"},
                                        {"reason", "도전 실패 · 다음 층 자동 진행 종료"},
                                        {"completed", 1},
                                        {"failed_floor", 2},
                                        {"evidence", "도전에 실패했습니다."}}));
}

TEST(NightmareDrillRunner, AWaitingPhaseIsNotedOnceAfterFifteenSecondsAndNothingIsResent) {
    DrillDesk d;
    DrillScriptPort port(d.s);
    NightmareDrill drill(d.s, port);
    const NightmareFrame entrance = at(DrillScreen::entrance, 4);
    drill.step(entrance);
    const auto lines = [&d](std::string_view text) { return std::count(d.lines.begin(), d.lines.end(), text); };
    EXPECT_EQ(drill.checkpoint(entrance), (std::pair<std::string, std::string>{"start_confirmation", ""}));
    EXPECT_EQ(lines("나이트메어 드릴 · Space 전송 후 시작 확인 대기 · 4구역"), 1);
    for (int pass = 0; pass < 60; ++pass) {
        d.g.clock.advance(std::chrono::milliseconds(500));
        drill.step(entrance);
        drill.checkpoint(entrance);
    }
    EXPECT_EQ(lines("나이트메어 드릴 · Space 전송 후 시작 확인 대기 · 4구역 · 15초 경과 · 시간만으로 재입장/Space 재전송/실패 처리하지 "
                    "않음 · 현재 화면 재관찰"),
              1);
    EXPECT_EQ(port.presses, std::vector<std::string>{"start"});
    // A phase that waits on nothing is reported when it begins only.
    drill.step(at(DrillScreen::combat, 4));
    drill.checkpoint(at(DrillScreen::combat, 4));
    d.g.clock.advance(std::chrono::seconds(40));
    EXPECT_EQ(drill.checkpoint(at(DrillScreen::combat, 4)).first, "combat");
    EXPECT_EQ(lines("나이트메어 드릴 · 타이머 진행 확인 · 게임 자동전투 · 4구역"), 1);
    EXPECT_EQ(drill.checkpoint(at(DrillScreen::unknown)), (std::pair<std::string, std::string>{"entrance_observation", "구역 HUD 판독 대기"}));
}

}  // namespace
}  // namespace mini_torvek::dungeon
