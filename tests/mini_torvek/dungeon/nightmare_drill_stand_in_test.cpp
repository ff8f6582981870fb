// Nightmare Drill jobs on the reactive game: the shipped pool for a 1920 x
// 1080 client, the drill's menu entry bound from the main menu of the
// synthetic game process, the game tool answering the travel and each
// floor's fight as the game moves on, and the game drawing the drill's
// screens and answering the program's presses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/nightmare_stand_in.hpp"
#include "fixtures/shared_ocr.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/nightmare_drill.hpp"
#include "stand_in_route.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using DrillScene = fixtures::NightmareScene<stand_in::JobStandDesk>;

// The ESC menu shows the mail and, further down, the Breakthrough entry.
void show_drill_menu(testing::RouteKit& k) {
    using fixtures::XKind;
    const std::vector<fixtures::XAttr> shown = {{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}};
    k.routes.side_menu({{1, {{"uiData", XKind::Element, 2}}, {}},
                        {2, {{"menu_mail", XKind::Element, 10}, {"menu_breakthroughDungeon", XKind::Element, 11}}, {}},
                        {10, shown, {}},
                        {11, shown, {}}});
}

// A drill job on the game showing `screen`.
struct DrillStandIn {
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    stand_in::JobStandDesk d;
    stand_in::StandInJob& s = d.service;
    testing::RouteKit k;
    std::unique_ptr<DrillScene> scene;

    // `real_models`: the OCR models read every frame; else the desk's
    // engine, which answers from what each frame was drawn with.
    // `missing_roles`: left out of the pool.
    DrillStandIn(DrillScene::Screen screen, bool real_models, std::set<std::string> missing_roles = {})
        : d(stand_in::stand_in_1080p(std::move(missing_roles)), 0.5, &tool) {
        if (real_models) s.set_ocr(std::make_shared<FocusedOCR>(fixtures::shared_ocr_engine(stand_in::STAND_IN_MODELS), d.g.clock));
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}}}});
        show_drill_menu(k);
        s.nightmare_route_state_reader = [this](std::uint32_t, std::stop_token stop) {
            return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop), ReaderFactory{},
                                                       ReadSources{&k.fake, fixtures::shipped_resources(), nullptr, {}});
        };
        scene = std::make_unique<DrillScene>(d, screen);
        s.before_tool_read = [this] { cli.live("get_activity", scene->activity()); };
        cli.live("get_activity", scene->activity());
        // A job that never ends fails here instead of running on.
        const base::MonoTime limit = d.g.clock.monotonic_now() + std::chrono::hours(1);
        s.set_check_bound([this, limit] {
            if (d.g.clock.monotonic_now() > limit) throw std::runtime_error("the job never ended");
            scene->tick();
        });
        // The user last touched the game a while ago.
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(30));
    }
    long long count(const std::string& what) const { return std::count(scene->sent.begin(), scene->sent.end(), what); }
    long long lines(std::string_view text) const { return std::count(d.lines.begin(), d.lines.end(), text); }
};

TEST(NightmareDrillStandIn, ThreeFloorsFromTheFieldAreCountedOnceEachAndTheFailureEndsTheJob) {
    // The field is told by the HUD's single-letter minimap key and the menu
    // entry by its small caption, which the models do not read from a drawn
    // frame: the desk's engine reads.
    DrillStandIn t(DrillScene::Screen::field, false);
    t.d.store.set_preference({"travel", "use_wings"}, true);
    const json outcome = t.s.nightmare_drill();
    EXPECT_EQ(outcome, (json{{"state", "complete"},
                             {"reason", "도전 실패 · 다음 층 자동 진행 종료"},
                             {"completed", 3},
                             {"failed_floor", 4},
                             {"evidence", "도전에 실패했습니다."}}));
    std::vector<std::string> presses;
    for (const std::string& what : t.scene->sent) {
        if (what != "wheel") presses.push_back(what);
    }
    EXPECT_EQ(presses, (std::vector<std::string>{"ESC", "nightmare.menu", "nightmare.move", "T", "nightmare.enter", "SPACE",
                                                 "dungeon.result.reveal", "nightmare.next", "SPACE", "dungeon.result.reveal",
                                                 "nightmare.next", "SPACE", "dungeon.result.reveal", "nightmare.next", "SPACE"}));
    EXPECT_TRUE(t.scene->stray.empty());
    EXPECT_EQ(t.scene->screen, DrillScene::Screen::failed);
    for (int floor = 1; floor <= 3; ++floor) {
        EXPECT_EQ(t.lines("나이트메어 드릴 " + std::to_string(floor) + "구역 완료 · 확인한 성공 " + std::to_string(floor) + "회"), 1);
    }
    EXPECT_EQ(t.lines(MSG_NIGHTMARE_WING), 1);
    EXPECT_EQ(t.lines("나이트메어 드릴 4구역 · 도전 실패 · 다음 층 자동 진행 종료 · 성공 3회"), 1);
    const json run = t.d.store.snapshot().at("run");
    EXPECT_EQ(run.at("kind"), "nightmare_drill");
    EXPECT_EQ(run.at("signature").get<std::string>().size(), 32u);
    EXPECT_EQ(run.at("completed"), 3);
    EXPECT_EQ(run.at("state"), "complete");
    EXPECT_EQ(run.at("failed_floor"), 4);
}

TEST(NightmareDrillStandIn, WithTravelWingsOffTheModelsReadTheWayFromTheDrillScreenToTheFailureAndNoWingIsSent) {
    DrillStandIn t(DrillScene::Screen::move_entry, true);
    t.d.store.set_preference({"travel", "use_wings"}, false);
    t.scene->cleared_floors = 2;
    t.scene->combat_timer = "0:42.5";
    const json outcome = t.s.nightmare_drill();
    EXPECT_EQ(outcome.at("completed"), 2);
    EXPECT_EQ(outcome.at("failed_floor"), 3);
    EXPECT_EQ(outcome.at("evidence"), "도전에 실패했습니다.");
    EXPECT_EQ(t.scene->sent, (std::vector<std::string>{"nightmare.move", "nightmare.enter", "SPACE", "dungeon.result.reveal",
                                                       "nightmare.next", "SPACE", "dungeon.result.reveal", "nightmare.next",
                                                       "SPACE"}));
    EXPECT_TRUE(t.scene->stray.empty());
    EXPECT_EQ(t.lines(MSG_NIGHTMARE_WING), 0);
}

TEST(NightmareDrillStandIn, APoolWithoutOneOfTheDrillsRolesEndsTheJobBeforeAnyInputOrRunRecord) {
    const struct {
        const char* role;
        const char* message;
    } cases[] = {
        {"nightmare.timer", "나이트메어 준비 좌표가 없습니다: nightmare.timer"},
        {"nightmare.next", "나이트메어 준비 좌표가 없습니다: nightmare.next"},
        {"dungeon.result.reveal", "준비된 좌표에 해당 경로가 없습니다: ui.neutral/dungeon.result.reveal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        DrillStandIn t(DrillScene::Screen::field, false, {c.role});
        EXPECT_EQ(fixtures::error_text<CoordinatePreparationRequired>([&] { t.s.nightmare_drill(); }), c.message);
        EXPECT_TRUE(t.d.g.desktop->program_inputs().empty());
        EXPECT_FALSE(t.d.store.snapshot().contains("run"));
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
