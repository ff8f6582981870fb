// A whole gathering run against the reactive game, counted from the game
// connection's replayed messages: the shipped rules, catalog and 1080p pool,
// screens that follow the program's inputs, the game tool answering the
// activity and the stop, and the program's own capture reading `.pcap`
// stretches handed over as each batch's link click lands. The screens are
// read by the OCR stand-in answering from what each frame was drawn with,
// and again by the shipped models.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "fixtures/shipped_ocr.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/run_store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

// Goal 15 on the shipped node "철 광맥": the life list opened, scrolled and
// the item selected with clicks inside prepared rectangles only, the link
// clicked, the auto-travel's T pressed, 10 + 5 counted from the replayed
// messages and the stop sent once.
void goal_15_on_the_iron_vein(bool shipped_models) {
    fixtures::ToolDesk desk;
    if (shipped_models) desk.d.service.set_ocr(fixtures::shipped_ocr_reader(desk.d.g.clock));
    fixtures::ReplayedConnection connection;
    desk.d.service.set_capture_factory(connection.factory());
    fixtures::GatherScene scene(desk, connection, "mining-02", "철 광맥", "mining", {{10, true}, {5, false}});
    desk.cli.reply("get_activity", fixtures::activity(true, false));   // batch 1: auto-travel, T
    desk.cli.reply("get_activity", fixtures::activity(false, false));  // idle between the batches
    desk.cli.reply("get_activity", fixtures::activity(true, false));   // batch 2: auto-travel, T
    desk.cli.reply("get_activity", fixtures::activity(false, true));   // gathering: the stop goes out
    desk.cli.reply("get_activity", fixtures::activity(false, false));  // then idle twice
    desk.cli.reply("stop_action", {{"message", "채집을 중지했습니다."}});

    // A screen the reader never recognises fails the run instead of hanging it.
    const base::MonoTime limit = desk.d.g.clock.monotonic_now() + std::chrono::minutes(10);
    desk.d.service.set_check_bound([&] {
        if (desk.d.g.clock.monotonic_now() > limit) throw Cancelled("the stand-in never reached the expected screen");
    });
    const GatherNode node{"mining-02", "철 광맥"};
    EXPECT_EQ(desk.d.service.gather(node, GatherGoal::actions(15)), 15);

    EXPECT_EQ(scene.started, 2);
    EXPECT_EQ(scene.link_clicks, 2) << "one link click per batch";
    EXPECT_EQ(connection.opened, 1);
    EXPECT_EQ(desk.cli.starts("stop_action").size(), 1u);
    const std::vector<int> keys = desk.keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), 'T'), 2) << "T once per auto-travel";
    EXPECT_EQ(std::count(keys.begin(), keys.end(), 'C'), 2) << "the life list opened once per batch";
    const json run = desk.d.service.run_store()->run();
    EXPECT_EQ(run["state"], "complete");
    EXPECT_EQ(run["actions_completed"], 15);
    EXPECT_EQ(run["completed"], 15);
    // Every click landed inside a prepared rectangle of the tape or the link,
    // and the list was scrolled only by the wheel.
    std::vector<Rect> prepared = fixtures::gather_tape_rects(*desk.d.runtime, "mining", "mining-02");
    prepared.push_back(scene.link);
    for (const SentPress& p : desk.d.presses()) {
        if (p.what == "ESC" || std::isdigit(static_cast<unsigned char>(p.what[0]))) continue;  // keys
        EXPECT_TRUE(std::any_of(prepared.begin(), prepared.end(), [&](const Rect& r) {
            return p.x >= r.left() && p.x < r.right() && p.y >= r.top() && p.y < r.bottom();
        })) << p.x << "," << p.y;
    }
}

TEST(GatherEndToEnd, Goal15OnTheShippedIronVeinCountsTenThenFiveFromTheReplayedMessages) { goal_15_on_the_iron_vein(false); }

TEST(GatherEndToEnd, Goal15OnTheShippedIronVeinWithTheShippedOcrModels) { goal_15_on_the_iron_vein(true); }

}  // namespace
}  // namespace mini_torvek::life
