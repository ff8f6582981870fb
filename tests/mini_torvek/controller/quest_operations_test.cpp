// Quest edits on the engine's controller: checked HUD rows of supported
// Arbeit quests become quest items of the operating queue linked to their
// quest-queue rows; other rows are refused; removing or clearing takes the
// linked items along and is refused once one of them started.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json hud_row(const char* title, const char* source, std::initializer_list<const char*> objectives) {
    json rows = json::array();
    for (const char* text : objectives) rows.push_back({{"Description", text}, {"IsCompleted", false}, {"Count", 0}, {"Goal", 1}});
    return {{"QuestTitle", title}, {"Source", source}, {"Objectives", rows}};
}

class QuestOperationsTest : public ::testing::Test {
protected:
    QuestOperationsTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_quests"}}})}});
        // Two Arbeit quests and a main quest, as the shipped catalog names them.
        tool_.reply("get_quests", json::array({hud_row("케이틴의 달걀 심부름", "auto_register_sub",
                                                       {"달걀 5개 모으기", "케이틴에게 전달하기"}),
                                               hud_row("노라의 빨래 심부름", "auto_register_sub",
                                                       {"빨래 바구니 받기", "양털 2개 가져오기"}),
                                               hud_row("숲의 소문", "main", {"노라와 대화하기"})}));
        fixtures::write_text(dir_ / "data" / "settings" / "state.json",
                             json{{"cli_path", tool_.executable().string()}}.dump());
        IntegratedOptions o;
        o.web.data_path = dir_ / "data";
        o.web.clock = &clock_;
        o.web.start_tracking = false;
        o.identity_status = [] {
            return json{{"status", "verified"}, {"identity", {{"character_id", "77"}, {"name", "루나"}}}};
        };
        o.supported_quest = [](const json& id) { return id == 7658096 || id == 7130002; };
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // The HUD check list's keys of the rows with these quest ids.
    json hud_keys(const json& view, std::initializer_list<const char*> ids) {
        json keys = json::array();
        for (const char* id : ids) {
            for (const json& row : view["rows"]) {
                if (row["quest_id"] == id) keys.push_back(row["key"]);
            }
        }
        return keys;
    }
    json operations() { return controller_->operation_queue().snapshot()["items"]; }

    fixtures::TempDir dir_;
    fixtures::ShippedResourceScope resources_;
    base::VirtualClock clock_;
    fixtures::FakeCli tool_{dir_ / "tool"};
    std::unique_ptr<IntegratedController> controller_;
};

TEST_F(QuestOperationsTest, ASelectionWhileAnAssistantItemIsEditedAddsNoQuestItems) {
    ASSERT_TRUE(ask("quest_refresh").is_object());
    const json view = ask("quest_inspection_query", {{"view", "hud"}});
    const json arbeit = hud_keys(view, {"7658096", "7130002"});
    ASSERT_EQ(arbeit.size(), 2u) << view;
    const std::string proposal = ProposalInbox(dir_ / "data")
                                     .submit({{"request", "채집"}, {"features", {"gather"}}, {"reason", "r"}},
                                             SOURCE_EXTERNAL_MCP)["id"];
    const json moved = ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "gather"}});
    ASSERT_TRUE(moved.is_object()) << moved;
    ASSERT_TRUE(ask("ondri_begin_edit", {{"id", moved["id"]}}).is_object());

    const json first = ask("quest_inspection_add",
                           {{"keys", json::array({arbeit[0]})}, {"captured_at", view["captured_at"]}, {"character_id", "77"}});
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_EQ(first["items"].size(), 1u);
    EXPECT_EQ(operations(), json::array()) << "the open editor holds the operating queue still";

    // Once the editor is closed the next selection brings every unfinished mission.
    ASSERT_EQ(ask("ondri_end_edit"), (json{{"closed", true}}));
    const json second = ask("quest_inspection_add",
                            {{"keys", json::array({arbeit[1]})}, {"captured_at", view["captured_at"]}, {"character_id", "77"}});
    ASSERT_TRUE(second.is_object()) << second;
    const json items = operations();
    ASSERT_EQ(items.size(), 2u) << items;
    EXPECT_EQ(items[0]["payload"]["quest_queue_id"], second["items"][0]["id"]);
    EXPECT_EQ(items[1]["payload"]["quest_queue_id"], second["items"][1]["id"]);
}

TEST_F(QuestOperationsTest, CheckedArbeitRowsBecomeLinkedQuestItems) {
    ASSERT_TRUE(ask("quest_refresh").is_object());
    const json view = ask("quest_inspection_query", {{"view", "hud"}});
    ASSERT_EQ(view["rows"].size(), 3u) << view;
    const json arbeit = hud_keys(view, {"7658096", "7130002"});
    ASSERT_EQ(arbeit.size(), 2u) << view;
    const json main_quest = hud_keys(view, {"7100002"});
    ASSERT_EQ(main_quest.size(), 1u) << view;

    EXPECT_EQ(ask("quest_inspection_add", {{"keys", json::array({arbeit[0], main_quest[0]})},
                                           {"captured_at", view["captured_at"]},
                                           {"character_id", "77"}}),
              MSG_INSPECTION_ARBEIT_ONLY);
    const json main_token = main_quest[0].get<std::string>().substr(4);
    EXPECT_EQ(ask("quest_queue_add", {{"tokens", json::array({main_token})}}), MSG_HUD_ARBEIT_ONLY);
    EXPECT_EQ(ask("snapshot")["quest_queue"]["items"], json::array());
    EXPECT_EQ(operations(), json::array()) << "a refused selection adds nothing";

    const json queue = ask("quest_inspection_add", {{"keys", arbeit}, {"captured_at", view["captured_at"]}, {"character_id", "77"}});
    ASSERT_TRUE(queue.is_object()) << queue;
    ASSERT_EQ(queue["items"].size(), 2u);
    json items = operations();
    ASSERT_EQ(items.size(), 2u) << items;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(items[i]["payload"]["kind"], "arbeit");
        EXPECT_EQ(items[i]["payload"]["quest_queue_id"], queue["items"][i]["id"]);
        EXPECT_EQ(items[i]["payload"]["mission"]["quest_id"], queue["items"][i]["mission"]["quest_id"]);
        EXPECT_EQ(items[i]["title"], queue["items"][i]["mission"]["quest_title"]);
    }
    EXPECT_EQ(ask("quest_queue_move", {{"id", queue["items"][0]["id"]}, {"direction", "down"}}), MSG_QUEST_MOVE_REFUSED);

    // A started quest item keeps its quest-queue row and itself.
    controller_->operation_queue().update(items[0]["id"].get<std::string>(), ItemStatus::paused, "중단");
    EXPECT_EQ(ask("quest_queue_remove", {{"id", queue["items"][0]["id"]}}), MSG_QUEST_REMOVE_STARTED);
    EXPECT_EQ(ask("quest_queue_clear", {{"confirm", true}}), MSG_QUEST_CLEAR_STARTED);
    EXPECT_EQ(ask("quest_queue_clear"), MSG_QUEST_CLEAR_CONFIRM);
    EXPECT_EQ(operations().size(), 2u);
    EXPECT_EQ(ask("snapshot")["quest_queue"]["items"].size(), 2u);

    // An unstarted one goes with its row; clearing takes the rest once
    // nothing linked has started.
    const json left = ask("quest_queue_remove", {{"id", queue["items"][1]["id"]}});
    ASSERT_TRUE(left.is_object()) << left;
    EXPECT_EQ(left["items"].size(), 1u);
    items = operations();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["payload"]["quest_queue_id"], queue["items"][0]["id"]);
    controller_->operation_queue().update(items[0]["id"].get<std::string>(), ItemStatus::complete, "완료");
    EXPECT_EQ(ask("quest_queue_clear", {{"confirm", true}})["items"], json::array());
    EXPECT_EQ(operations(), json::array());
}

}  // namespace
}  // namespace mini_torvek
