// The quick tab's actions: each command goes to the tool once, after the
// action's last check, and a refusal or a stop sends nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/life/quick_actions.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

const json GATHER_ROW{{"Command", "execute_gathering"}, {"Note", "Running this command consumes 5 정령의 날개."}};
const json CURRENCIES_ROW{{"Command", "get_currencies"}};
const json COLLECT_ROW{{"Command", "complete_altering_work"}};
const json WORKS_ROW{{"Command", "get_altering_works"}};

json wings(int amount) { return json::array({{{"DisplayName", "정령의 날개"}, {"Amount", amount}}}); }

// The game on the desk, the tool's acting commands recorded as they are handed over.
struct QuickDesk {
    fixtures::ToolDesk desk{{GATHER_ROW, CURRENCIES_ROW, COLLECT_ROW, WORKS_ROW}};
    std::vector<std::string> dispatched;
    std::stop_source cancel;
    QuickActions quick{{.connector = &desk.tool,
                        .store = &desk.d.store,
                        .status = [this](const std::string& line) { desk.d.on_status(line); },
                        .cancel = cancel,
                        .coordinate_runtime = desk.d.runtime,
                        .before_game_input = {},
                        .clock = &desk.d.g.clock,
                        .ui_settings_reader = desk.d.g.reader,
                        .ocr = desk.d.service.ocr()}};

    QuickDesk() {
        desk.tool.bind_quick_dispatch([this](const std::string& command, const CliArgument& argument) {
            dispatched.push_back(command + " " + argument.value());
            return json::object();
        });
    }
};

TEST(QuickActions, AQuickGatherIsHandedOverOnceOrRefusedBeforeItsLaunch) {
    const struct {
        int wings;
        std::string error;
        std::size_t sent;
    } cases[] = {
        {5, "<nothing thrown>", 1},
        {4, "정령의 날개가 5개보다 적어 전송하지 않았습니다.", 0},
    };
    for (const auto& c : cases) {
        QuickDesk q;
        q.desk.cli.reply("get_currencies", wings(c.wings));
        EXPECT_EQ(fixtures::error_text([&] { q.quick.gather("돌멩이"); }), c.error) << c.wings;
        EXPECT_EQ(q.dispatched.size(), c.sent) << c.wings;
    }
    // A stop before the action sends nothing either.
    QuickDesk q;
    q.desk.cli.reply("get_currencies", wings(9));
    q.quick.stop();
    EXPECT_EQ(fixtures::error_text([&] { q.quick.gather("돌멩이"); }), "사용자가 작업을 취소했습니다.");
    EXPECT_TRUE(q.dispatched.empty());
}

TEST(QuickActions, CollectNamesTheFacilitysRecipes) {
    QuickDesk q;
    const json recipe = json::parse(shared_catalog().processing_catalog().at("recipes").at(0).dump());
    q.desk.cli.reply("get_altering_works",
                     {{"works", {{{"DisplayName", recipe["name"]}, {"FacilityName", "시설"}, {"IsCompleted", true}}}}});
    q.quick.collect(recipe["group"].get<std::string>());
    ASSERT_EQ(q.dispatched.size(), 1u);
    EXPECT_EQ(q.dispatched[0].rfind("complete_altering_work ", 0), 0u) << q.dispatched[0];
}

const GatherNode FISHING_SPOT{"fishing-01", "티르 코네일 강 낚시터"};

TEST(QuickActions, QuickFishingSendsNothingUntilArrivalAndNothingAfterAStop) {
    {
        // Auto-travel seen (wings off: no T), then the stop during the arrival wait.
        QuickDesk q;
        q.desk.d.show_hud_field();
        q.desk.d.store.set_preference({"travel", "use_wings"}, false);
        q.desk.cli.reply("get_activity", fixtures::activity(true, false));
        q.desk.d.on_line = [&](const std::string& line) {
            if (line == "가까운 위치 이동 확인 · 날개 사용 안 함 · 일반 이동 계속") q.quick.stop();
        };
        EXPECT_THROW(q.quick.fishing(FISHING_SPOT), Cancelled);
        EXPECT_TRUE(q.dispatched.empty());
    }
    {
        // The link starts no auto-travel: the action keeps reading every 2 s and sends nothing.
        QuickDesk q;
        q.desk.d.show_hud_field();
        q.desk.cli.reply("get_activity", fixtures::activity(false, false));
        q.desk.d.g.desktop->at(q.desk.d.g.in(120), [&](platform::VirtualDesktop&) { q.quick.stop(); });
        EXPECT_THROW(q.quick.fishing(FISHING_SPOT), Cancelled);
        EXPECT_TRUE(q.dispatched.empty());
        EXPECT_GT(q.desk.cli.starts("get_activity").size(), 12u + 20u) << "waiting went on past the travel follow";
    }
    // Arrived: auto-travel seen, then no longer running: "잡어" is handed over once.
    QuickDesk q;
    q.desk.d.show_hud_field();
    q.desk.cli.reply("get_activity", fixtures::activity(true, false));
    q.desk.cli.reply("get_activity", fixtures::activity(true, false));
    q.desk.cli.reply("get_activity", fixtures::activity(false, false));
    q.desk.cli.reply("get_currencies", wings(7));
    q.quick.fishing(FISHING_SPOT);
    EXPECT_EQ(q.dispatched, (std::vector<std::string>{"execute_gathering {\"displayName\":\"잡어\"}"}));
    // The spot's link "낚시터로 이동" was clicked once, inside its prepared rectangle.
    const json travel{{"node_id", "fishing-01"}, {"link_kind", "fishing"}, {"detail_confirmed", true},
                      {"requirement_met", true}, {"link_confirmed", true}, {"settled", true}, {"scroll_y", 0}};
    const Rect link = *find_prepared_role(q.desk.d.runtime->prepared_bundle("gather.travel", travel), "gather.travel")->click_rect();
    int clicks = 0;
    for (const SentPress& p : q.desk.d.presses()) {
        clicks += p.x >= link.left() && p.x < link.right() && p.y >= link.top() && p.y < link.bottom();
    }
    EXPECT_EQ(clicks, 1);
    EXPECT_NE(std::find(q.desk.d.lines.begin(), q.desk.d.lines.end(), "티르 코네일 강 낚시터 도착 · CLI 낚시 시작 · 날개 5개"),
              q.desk.d.lines.end());
}

}  // namespace
}  // namespace mini_torvek::life
