// The page's quest actions on the controller: the HUD list's refresh, the
// quest queue's edits from the list's tokens, and the catalog pages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/web_controller.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// The controller with a verified character.
class IdentifiedController final : public WebController {
public:
    using WebController::WebController;
    json identity_status() override {
        return {{"status", "verified"}, {"identity", {{"character_id", "77"}, {"name", "루나"}}}};
    }
};

class QuestActionsTest : public ::testing::Test {
protected:
    QuestActionsTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_quests"}}})}});
        tool_.reply("get_quests", json::array({{{"QuestTitle", "케이틴의 달걀 심부름"},
                                                {"Source", "main"},
                                                {"Objectives", json::array({{{"Description", "달걀 5개 모으기"},
                                                                             {"IsCompleted", false},
                                                                             {"Count", 2},
                                                                             {"Goal", 5}},
                                                                            {{"Description", "케이틴에게 전달하기"},
                                                                             {"IsCompleted", false},
                                                                             {"Count", 0},
                                                                             {"Goal", 1}}})}}}));
        fixtures::write_text(dir_ / "data" / "settings" / "state.json",
                             json{{"cli_path", tool_.executable().string()}}.dump());
        build();
    }
    void build() {
        controller_.reset();
        WebControllerOptions o;
        o.data_path = dir_ / "data";
        o.clock = &clock_;
        o.start_tracking = false;
        controller_ = std::make_unique<IdentifiedController>(o);
    }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }

    fixtures::TempDir dir_;
    fixtures::ShippedResourceScope resources_;
    base::VirtualClock clock_;
    fixtures::FakeCli tool_{dir_ / "tool"};
    std::unique_ptr<IdentifiedController> controller_;
};

TEST_F(QuestActionsTest, HudRowsGoToTheQueueByTheirTokens) {
    EXPECT_EQ(ask("quest_refresh", {{"force", true}}), MSG_QUEST_REFRESH_EMPTY);
    const json list = ask("quest_refresh");
    ASSERT_TRUE(list.is_object()) << list;
    ASSERT_EQ(list["rows"].size(), 1u);
    EXPECT_EQ(list["rows"][0]["quest_id"], 7658096) << "the shipped catalog knows the row";
    EXPECT_EQ(ask("snapshot")["current_quests"]["rows"], list["rows"]);

    EXPECT_EQ(ask("quest_queue_add", json::object()), MSG_QUEST_TOKENS);
    EXPECT_EQ(ask("quest_queue_add", {{"tokens", json::array({list["rows"][0]["token"]})}, {"id", 1}}), MSG_QUEST_TOKENS);
    EXPECT_EQ(ask("quest_queue_add", {{"tokens", json::array({"다른 목록"})}}), MSG_QUESTS_OLD_PICK);
    const json queue = ask("quest_queue_add", {{"tokens", json::array({list["rows"][0]["token"]})}});
    ASSERT_TRUE(queue.is_object()) << queue;
    ASSERT_EQ(queue["items"].size(), 1u);
    const json mission = queue["items"][0]["mission"];
    EXPECT_EQ(mission["quest_id"], 7658096);
    EXPECT_EQ(mission["character_id"], "77");
    EXPECT_FALSE(mission.contains("token")) << "no token reaches the state file";
    EXPECT_EQ(ask("quest_queue_add", {{"tokens", json::array({list["rows"][0]["token"]})}}), MSG_QUEST_ALREADY_QUEUED);
    EXPECT_EQ(ask("snapshot")["quest_queue"], queue);

    const json id = queue["items"][0]["id"];
    EXPECT_EQ(ask("quest_queue_move", {{"id", id}, {"direction", "down"}}), queue);
    EXPECT_EQ(ask("quest_queue_clear"), MSG_QUEST_CLEAR_CONFIRM);
    EXPECT_EQ(ask("quest_queue_remove", {{"id", "없는 항목"}}), MSG_QUEST_QUEUE_NO_ITEM);
    EXPECT_EQ(ask("quest_queue_clear", {{"confirm", true}})["items"], json::array());
}

TEST_F(QuestActionsTest, AManualCompletionIsTakenOnlyWhileAQuestQueueJobRuns) {
    const json list = ask("quest_refresh");
    const json queue = ask("quest_queue_add", {{"tokens", json::array({list["rows"][0]["token"]})}});
    const json id = queue["items"][0]["id"];
    const std::vector<std::pair<json, std::string_view>> refusals = {
        {json::object(), MSG_QUEST_CONFIRM_PAYLOAD},
        {{{"id", id}}, MSG_QUEST_CONFIRM_PAYLOAD},
        {{{"id", id}, {"confirm", 1}}, MSG_QUEST_CONFIRM_PAYLOAD},
        {{{"id", id}, {"confirm", true}, {"extra", 1}}, MSG_QUEST_CONFIRM_PAYLOAD},
        {{{"id", id}, {"confirm", true}}, MSG_QUEST_CONFIRM_NOT_RUNNING},
    };
    for (const auto& [payload, message] : refusals) {
        SCOPED_TRACE(payload.dump());
        EXPECT_EQ(ask("quest_queue_confirm", payload), message);
    }
}

TEST_F(QuestActionsTest, TheJournalBesideTheStateShowsItsArchives) {
    EXPECT_EQ(ask("snapshot")["quest_journal"]["message"], MSG_JOURNAL_INITIAL);
    controller_.reset();
    {
        QuestJournal journal(dir_ / "data" / "settings" / "quest-journal");
        journal.save({{"character_id", "77"},
                      {"complete_collection_snapshot", true},
                      {"captured_at", "2026-12-16T09:00:00+09:00"},
                      {"active", json::array({{{"instance_id", 3}, {"quest_id", 7658096}, {"title", "달걀"}}})}},
                     {{"character_id", "77"}, {"name", "루나"}});
    }
    build();
    for (const json& journal : {ask("snapshot")["quest_journal"], ask("bootstrap")["quest_journal"]}) {
        ASSERT_EQ(journal["characters"].size(), 1U) << journal.dump();
        EXPECT_EQ(journal["characters"][0]["name"], "루나");
        EXPECT_EQ(journal["characters"][0]["historical"], true);
        EXPECT_EQ(journal["error"], "");
    }
}

TEST_F(QuestActionsTest, TheHudCheckListPagesAndAddsOnlyItsOwnCapture) {
    const json list = ask("quest_refresh");
    ASSERT_TRUE(list.is_object()) << list;
    const json view = ask("quest_inspection_query", {{"view", "hud"}});
    ASSERT_TRUE(view.is_object()) << view;
    EXPECT_EQ(view["character_id"], "77");
    EXPECT_EQ(view["captured_at"], list["generation"]);
    EXPECT_EQ(view["available"], true);
    EXPECT_EQ(view["hud_total"], 1);
    ASSERT_EQ(view["rows"].size(), 1u);
    const json row = view["rows"][0];
    EXPECT_EQ(row["key"], "hud:" + list["rows"][0]["token"].get<std::string>());
    EXPECT_EQ(row["quest_id"], "7658096");
    EXPECT_EQ(row["record"], "hud");
    EXPECT_EQ(row["title"], "케이틴의 달걀 심부름");
    EXPECT_EQ(row["status_label"], "HUD");
    EXPECT_EQ(row["objectives"][0], (json{{"text", "달걀 5개 모으기"}, {"count", 2}, {"goal", 5}}));
    EXPECT_EQ(row["description"], list["rows"][0]["route"]["label"]);

    // Search over the titles and objectives (any word), and another character's list.
    const std::vector<std::pair<json, std::size_t>> searches = {
        {{{"view", "hud"}, {"search", " 없는말 , 케이틴에게 "}}, 1},
        {{{"view", "hud"}, {"search", "7658096"}}, 1},
        {{{"view", "hud"}, {"search", "없는말"}}, 0},
        {{{"view", "hud"}, {"character_id", 78}}, 0},
        {{{"view", "hud"}, {"offset", 990}, {"limit", 1000}}, 1},
    };
    for (const auto& [payload, total] : searches) {
        const json answer = ask("quest_inspection_query", payload);
        EXPECT_EQ(answer["rows"].size(), total) << payload;
        EXPECT_EQ(answer["offset"], 0) << payload;
    }
    const std::vector<std::pair<json, std::string_view>> refusals = {
        {{{"view", "hud"}, {"page", 1}}, MSG_INSPECTION_QUERY},
        {{{"view", "hud"}, {"limit", 9}}, MSG_HUD_RANGE},
        {{{"view", "hud"}, {"limit", 1001}}, MSG_HUD_RANGE},
        {{{"view", "hud"}, {"offset", -1}}, MSG_HUD_RANGE},
        {{{"view", "hud"}, {"search", std::string(501, 'a')}}, MSG_HUD_RANGE},
        {{{"view", "나머지"}}, MSG_JOURNAL_VIEW},
    };
    for (const auto& [payload, message] : refusals) EXPECT_EQ(ask("quest_inspection_query", payload), message) << payload;

    const json key = row["key"];
    const std::vector<std::pair<json, std::string_view>> add_refusals = {
        {{{"keys", json::array({key})}, {"captured_at", view["captured_at"]}}, MSG_INSPECTION_ADD_FIELDS},
        {{{"keys", json::array()}, {"captured_at", view["captured_at"]}, {"character_id", "77"}}, MSG_INSPECTION_PICK},
        {{{"keys", json::array({1})}, {"captured_at", view["captured_at"]}, {"character_id", "77"}}, MSG_INSPECTION_PICK},
        {{{"keys", json::array({key, "active:1"})}, {"captured_at", view["captured_at"]}, {"character_id", "77"}},
         MSG_HUD_MIXED},
        {{{"keys", json::array({key})}, {"captured_at", "0000"}, {"character_id", "77"}}, MSG_HUD_STALE},
        {{{"keys", json::array({key})}, {"captured_at", view["captured_at"]}, {"character_id", "78"}}, MSG_HUD_STALE},
    };
    for (const auto& [payload, message] : add_refusals) EXPECT_EQ(ask("quest_inspection_add", payload), message) << payload;
    EXPECT_EQ(ask("snapshot")["quest_queue"]["items"], json::array()) << "nothing was added";

    const json queue =
        ask("quest_inspection_add", {{"keys", json::array({key})}, {"captured_at", view["captured_at"]}, {"character_id", 77}});
    ASSERT_TRUE(queue.is_object()) << queue;
    ASSERT_EQ(queue["items"].size(), 1u);
    EXPECT_EQ(queue["items"][0]["mission"]["quest_id"], 7658096);

    // A refresh makes a new capture: the old selection is refused.
    ask("quest_refresh");
    EXPECT_EQ(ask("quest_inspection_add", {{"keys", json::array({key})}, {"captured_at", view["captured_at"]}, {"character_id", "77"}}),
              MSG_HUD_STALE);
}

TEST_F(QuestActionsTest, CatalogPagesAndDetails) {
    const json page = ask("quest_catalog_query", {{"kind", "Arbeit"}, {"limit", 10}, {"search", "달걀"}});
    ASSERT_TRUE(page.is_object()) << page;
    EXPECT_EQ(page["current_ownership"], false);
    EXPECT_EQ(page["rows"][0]["id"], "7658096");
    EXPECT_EQ(page["rows"][0]["type_label"], "아르바이트");
    const std::vector<std::pair<json, std::string_view>> refusals = {
        {{{"kind", "all"}, {"page", 2}}, MSG_QUEST_CATALOG_ARGUMENTS},
        {{{"limit", 5}}, MSG_QUEST_PAGE},
        {{{"kind", "Raid"}}, MSG_QUEST_KIND},
    };
    for (const auto& refusal : refusals) EXPECT_EQ(ask("quest_catalog_query", refusal.first), refusal.second) << refusal.first;

    EXPECT_EQ(ask("quest_catalog_detail", {{"id", "7658096"}})["name"], "AB_Caitin_GatherableEgg");
    EXPECT_EQ(controller_->request("quest_catalog_detail", {{"id", 1}}), (json{{"ok", true}, {"data", nullptr}}));
    for (const json& payload : {json::object(), json{{"id", true}}, json{{"id", 1}, {"type", "Main"}}}) {
        EXPECT_EQ(ask("quest_catalog_detail", payload), MSG_QUEST_DETAIL_ID) << payload;
    }
}

}  // namespace
}  // namespace mini_torvek
