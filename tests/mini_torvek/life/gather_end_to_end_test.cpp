// A whole gathering run against the reactive game, counted from the game
// connection's replayed messages: the shipped rules, catalog and 1080p pool,
// screens that follow the program's inputs, the game tool answering the
// activity and the stop, and the program's own capture reading `.pcap`
// stretches handed over as each batch's link click lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/run_store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(GatherEndToEnd, Goal15OnTheShippedIronVeinCountsTenThenFiveFromTheReplayedMessages) {
    fixtures::ToolDesk desk;
    fixtures::ReplayedConnection connection;
    desk.d.service.set_capture_factory(connection.factory());
    fixtures::GatherScene scene(desk, connection, "mining-02", "철 광맥", "mining", {{10, true}, {5, false}});
    desk.cli.reply("get_activity", fixtures::activity(true, false));   // batch 1: auto-travel, T
    desk.cli.reply("get_activity", fixtures::activity(false, false));  // idle between the batches
    desk.cli.reply("get_activity", fixtures::activity(true, false));   // batch 2: auto-travel, T
    desk.cli.reply("get_activity", fixtures::activity(false, true));   // gathering: the stop goes out
    desk.cli.reply("get_activity", fixtures::activity(false, false));  // then idle twice
    desk.cli.reply("stop_action", {{"message", "채집을 중지했습니다."}});

    const json node{{"id", "mining-02"}, {"name", "철 광맥"}};
    EXPECT_EQ(desk.d.service.gather(node, 15), 15);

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

}  // namespace
}  // namespace mini_torvek::life
