// The page's stock view over the tracker's published read, the manual
// refresh, queries and pinned groups, the quick and music lists from the
// fake tool, and the music-queue edits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json stock_row(const char* name, const char* category, const char* label, json count, const char* place) {
    return {{"DisplayName", name}, {"Category", category}, {"CategoryDisplayName", label},
            {"Count", count},      {"Location", place},    {"IsLocked", false}};
}

const json STOCK = json::array({
    stock_row("사과", "Ingredient", "재료", 3, "inventory"),
    stock_row("사과", "Ingredient", "재료", 10, "account_storage"),
    stock_row("철광석", "Ingredient", "재료", 7, "inventory"),
    stock_row("낡은 검", "Weapon", "무기", 1, "character_storage"),
    stock_row("Apple Pie", "Food", "음식", 2, "inventory"),
});

class InventoryActionsTest : public ::testing::Test {
protected:
    InventoryActionsTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        json commands = json::array();
        for (const char* name : {"get_items", "get_gatherable_items", "get_instruments", "get_music_scores"}) {
            commands.push_back({{"Command", name}});
        }
        tool_.reply("capabilities", {{"commands", commands}});
        fixtures::write_text(dir_ / "data" / "settings" / "state.json",
                             json{{"cli_path", tool_.executable().string()}}.dump());
        WebControllerOptions o;
        o.data_path = dir_ / "data";
        o.clock = &clock_;
        o.start_tracking = false;
        controller_ = std::make_unique<WebController>(o);
    }
    ~InventoryActionsTest() override { controller_->close(base::Seconds{5.0}); }

    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    void publish(const json& rows) { controller_->tracker()->observe_unattributed(rows, "실제 재고 조회 완료"); }
    std::vector<std::string> names(const json& rows) {
        std::vector<std::string> out;
        for (const json& row : rows) out.push_back(row["DisplayName"]);
        return out;
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::FakeCli tool_{dir_ / "tool"};
    std::unique_ptr<WebController> controller_;
};

TEST_F(InventoryActionsTest, TheStateAdoptsThePublishedReadAndAgesIt) {
    json state = controller_->inventory_state(true);
    EXPECT_EQ(state["available"], false);
    EXPECT_EQ(state["stale"], true);
    EXPECT_EQ(state["status"], STATUS_INVENTORY_FIRST);
    EXPECT_EQ(state["revision"], 0);
    EXPECT_TRUE(state["age_seconds"].is_null());

    publish(STOCK);
    state = controller_->inventory_state(true);
    EXPECT_EQ(state["available"], true);
    EXPECT_EQ(state["stale"], false);
    EXPECT_EQ(state["revision"], 1);
    EXPECT_EQ(state["rows"], STOCK);
    EXPECT_EQ(state["age_seconds"], 0.0);
    EXPECT_EQ(controller_->inventory_state(false)["revision"], 1) << "the same publication is adopted once";
    EXPECT_FALSE(controller_->inventory_state(false).contains("rows"));

    clock_.advance(std::chrono::seconds(16));
    state = controller_->inventory_state(true);
    EXPECT_EQ(state["stale"], true);
    EXPECT_EQ(state["status"], STATUS_INVENTORY_LATE);
    EXPECT_EQ(state["reason"], STATUS_INVENTORY_LATE);
    EXPECT_EQ(state["age_seconds"], 16.0);
    EXPECT_EQ(state["rows"], STOCK) << "the last rows are still answered";
    EXPECT_EQ(ask("snapshot")["inventory"]["status"], STATUS_INVENTORY_LATE);
}

TEST_F(InventoryActionsTest, QueriesFilterSortAndPage) {
    publish(STOCK);
    EXPECT_EQ(names(ask("inventory_query", {{"sort", "name"}})["rows"]),
              (std::vector<std::string>{"Apple Pie", "낡은 검", "사과", "사과", "철광석"}));
    EXPECT_EQ(names(ask("inventory_query")["rows"]),  // category label, then name
              (std::vector<std::string>{"낡은 검", "Apple Pie", "사과", "사과", "철광석"}));
    json page = ask("inventory_query", {{"sort", "quantity"}, {"descending", true}, {"offset", 1}, {"limit", 2}});
    EXPECT_EQ(names(page["rows"]), (std::vector<std::string>{"철광석", "사과"}));
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(page["available"], true);
    EXPECT_EQ(names(ask("inventory_query", {{"location", "inventory"}, {"search", " apple "}})["rows"]),
              (std::vector<std::string>{"Apple Pie"}));
    EXPECT_EQ(names(ask("inventory_query", {{"search", "사과재료"}})["rows"]).size(), 2u)
        << "the name followed by its category label";
    EXPECT_EQ(ask("inventory_query", {{"descending", "true"}, {"sort", "name"}})["rows"][0]["DisplayName"], "Apple Pie");

    const std::string offset_range = std::string(LABEL_PAGE_OFFSET) + std::string(MSG_INT_RANGE);
    const std::string limit_range = std::string(LABEL_PAGE_LIMIT) + std::string(MSG_INT_RANGE);
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"limit", 0}}, limit_range},
        {{{"limit", 1001}}, limit_range},
        {{{"limit", true}}, limit_range},
        {{{"offset", "1"}}, offset_range},
        {{{"offset", -1}}, offset_range},
        {{{"offset", 10'000'001}}, offset_range},
        {{{"location", "bag"}}, std::string(MSG_INVENTORY_LOCATION)},
        {{{"sort", "price"}}, std::string(MSG_INVENTORY_SORT)},
    };
    for (const auto& [payload, message] : refusals) EXPECT_EQ(ask("inventory_query", payload), message) << payload;
    EXPECT_EQ(ask("inventory_query", {{"limit", 1000}, {"offset", 10'000'000}})["rows"], json::array());
}

TEST_F(InventoryActionsTest, PinnedGroupsSumEveryPlace) {
    json pins = ask("inventory_pins");
    ASSERT_EQ(pins["groups"].size(), 4u) << "four empty keywords by default";
    for (const json& group : pins["groups"]) EXPECT_EQ(group["rows"], json::array());
    EXPECT_EQ(pins["manual_refresh_only"], false);

    publish(STOCK);
    pins = ask("inventory_pins", {{"keywords", {" 사과 ", "없는", ""}}, {"location", "inventory"}});
    ASSERT_EQ(pins["groups"].size(), 3u);
    const json& apples = pins["groups"][0];
    EXPECT_EQ(apples["keyword"], "사과");
    ASSERT_EQ(apples["rows"].size(), 1u);
    EXPECT_EQ(apples["rows"][0]["inventory"], 3);
    EXPECT_EQ(apples["rows"][0]["account_storage"], 10);
    EXPECT_EQ(apples["rows"][0]["Count"], 13);
    EXPECT_EQ(apples["total"], 13);
    EXPECT_EQ(apples["total_quantity"], 13);
    EXPECT_EQ(pins["groups"][1]["total"], 0);
    EXPECT_FALSE(pins.contains("rows"));
    EXPECT_EQ(ask("inventory_pins", {{"keywords", json::array({std::string(201, 'a')})}}), MSG_PREF_PINS);
    EXPECT_EQ(ask("inventory_pins", {{"location", "bag"}}), MSG_INVENTORY_LOCATION);

    // The bag-cleanup search answers the same state with material stock rows.
    const json materials = ask("bag_cleanup_search", {{"search", "사"}});
    EXPECT_EQ(materials["available"], true);
    ASSERT_EQ(materials["rows"].size(), 1u);
    EXPECT_EQ(materials["rows"][0]["name"], "사과");
    EXPECT_EQ(materials["rows"][0]["total"], 13);
}

TEST_F(InventoryActionsTest, AManualRefreshReadsTheGameAndABadReadKeepsTheState) {
    tool_.reply("get_items", {{"items", STOCK}});
    json refreshed = ask("inventory_refresh");
    EXPECT_EQ(refreshed["status"], STATUS_INVENTORY_REFRESHED);
    EXPECT_EQ(refreshed["total"], 5);
    EXPECT_EQ(refreshed["available"], true);
    EXPECT_EQ(refreshed["revision"], 1);
    EXPECT_EQ(controller_->inventory_state(true)["rows"], STOCK) << "kept until the tracker publishes anew";
    EXPECT_FALSE(controller_->busy());

    json bad = STOCK;
    bad[0]["Count"] = -1;
    tool_.reply("get_items", {{"items", bad}});
    EXPECT_EQ(controller_->request("inventory_refresh", json::object())["ok"], false);
    const json state = controller_->inventory_state(true);
    EXPECT_EQ(state["rows"], STOCK);
    EXPECT_EQ(state["revision"], 1);

    publish(json::array({STOCK[2]}));
    EXPECT_EQ(controller_->inventory_state(true)["rows"], json::array({STOCK[2]}));
}

TEST_F(InventoryActionsTest, QuickAndMusicListsComeFromTheTool) {
    tool_.reply("get_gatherable_items", json::array({"사과", " 사과 ", "아무 이름"}));
    json quick = ask("quick_list");
    ASSERT_TRUE(quick.is_object()) << quick;
    ASSERT_TRUE(quick["groups"].is_array());
    bool other = false;
    for (const json& group : quick["groups"]) other = other || (group["name"] == "기타" && group["items"] == json::array({"아무 이름"}));
    EXPECT_TRUE(other) << quick["groups"];
    ASSERT_FALSE(quick["fishing"].empty());
    EXPECT_EQ(quick["fishing"][0]["skill"], "낚시");
    EXPECT_FALSE(quick["processing_groups"].empty());

    tool_.reply("get_instruments", json::array({{{"Name", "류트"}}}));
    tool_.reply("get_music_scores", json::array({{{"DisplayTitle", "봄의 노래"}}}));
    const json music = ask("music_list");
    ASSERT_TRUE(music.is_object()) << music;
    EXPECT_EQ(music["instruments"][0]["Name"], "류트");
    EXPECT_EQ(music["scores"][0]["DisplayTitle"], "봄의 노래");

    EXPECT_EQ(ask("music_queue_clear"), MSG_MUSIC_CLEAR_CONFIRM) << "even with nothing queued";
    json queue = ask("music_queue_add", {{"score_title", "봄의 노래"}});
    ASSERT_EQ(queue["items"].size(), 1u);
    EXPECT_EQ(queue["items"][0]["instrument_name"], "");
    const json id = queue["items"][0]["id"];
    queue = ask("music_queue_update", {{"id", id}, {"instrument_name", "류트"}});
    EXPECT_EQ(queue["items"][0]["instrument_name"], "류트");
    ask("music_queue_add", {{"score_title", "여름"}, {"instrument_name", "류트"}});
    queue = ask("music_queue_move", {{"id", id}, {"direction", "down"}});
    EXPECT_EQ(queue["items"][1]["id"], id);
    queue = ask("music_queue_remove", {{"id", id}});
    EXPECT_EQ(queue["items"].size(), 1u);
    EXPECT_TRUE(ask("music_queue_clear", {{"confirm", true}})["items"].empty());
}

}  // namespace
}  // namespace mini_torvek
