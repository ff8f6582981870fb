// The page's editors of the life queue, the bag-cleanup conditions and their
// saved lists: the guard each action takes, its confirmations and revision
// checks, the receipts that block a removal, and what each answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_jobs/fake_runner.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json delay_task(int seconds) { return {{"kind", "delay"}, {"seconds", seconds}}; }
json cleanup(const char* name, int keep) {
    return {{"kind", "bag_cleanup"}, {"name", name}, {"category", "Ingredient"}, {"keep", keep}};
}

class QueueEditorTest : public ::testing::Test {
protected:
    QueueEditorTest() {
        WebControllerOptions o;
        o.data_path = dir_.path() / "data";
        o.clock = &clock_;
        o.start_tracking = false;
        controller_ = std::make_unique<WebController>(o);
    }
    ~QueueEditorTest() override { controller_->close(base::Seconds{5.0}); }

    // The answer's data; a refusal fails the test.
    json ok(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        EXPECT_EQ(answer.value("ok", false), true) << action << ": " << answer.dump();
        return answer.value("data", json());
    }
    // The refusal's message (empty when the action was served).
    std::string refused(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        if (answer.value("ok", true)) return "";
        EXPECT_EQ(answer["error"]["code"], "invalid_request") << answer.dump();
        return answer["error"]["message"].get<std::string>();
    }
    json life_items() { return controller_->life_queue().snapshot()["items"]; }
    std::string life_id(std::size_t at) { return life_items()[at]["id"].get<std::string>(); }
    void put(const char* key, const json& value) {
        controller_->store().update([&](StateDocument& state) { state[key] = value; });
    }
    // Starts a job whose body waits for "release".
    void hold_a_job() {
        runner_.waits_for("release");
        controller_->launch(
            "gather", json::object(), [this] { return controller_->automation("gather"); },
            [this](AutomationService& service) { return runner_.run(service, "gather", json::object()); });
        ASSERT_TRUE(runner_.wait_calls(1));
    }
    void release_the_job() {
        runner_.signal("release");
        ASSERT_TRUE(controller_->wait_worker(base::Seconds(std::chrono::duration<double>(fixtures::EVENT_WAIT))));
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::FakeRunner runner_;
    std::unique_ptr<WebController> controller_;
};

TEST_F(QueueEditorTest, RefusalsComeBeforeAnyChange) {
    ok("life_queue_add", delay_task(1));
    ok("life_queue_add", delay_task(2));
    const std::string first = life_id(0);
    const json list = ok("life_queue_list_save", {{"title", "저녁"}})["items"][0];
    ok("bag_cleanup_add", cleanup("사과", 5));
    const json cleanup_list = ok("bag_cleanup_list_save", {{"title", "재료"}})["items"][0];
    const json life_before = controller_->life_queue().snapshot();
    const json cleanup_before = controller_->bag_cleanup().snapshot();

    struct Case {
        const char* name;
        const char* action;
        json payload;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"move with both", "life_queue_move", {{"id", first}, {"direction", "down"}, {"to_index", 1}}, MSG_MOVE_BOTH},
        {"move to a fraction", "life_queue_move", {{"id", first}, {"to_index", 0.5}}, MSG_MOVE_WHOLE_NUMBER},
        {"move to a text", "life_queue_move", {{"id", first}, {"to_index", "1"}}, MSG_MOVE_WHOLE_NUMBER},
        {"clear unconfirmed", "life_queue_clear", {{"confirm", "true"}}, MSG_LIFE_CLEAR_CONFIRM},
        {"reset with a key", "life_queue_reset_completed", {{"all", true}}, MSG_RESET_COMPLETED_EMPTY},
        {"list remove unconfirmed", "life_queue_list_remove", {{"id", list["id"]}, {"expected_revision", 1}},
         MSG_LIFE_LIST_REMOVE_CONFIRM},
        {"load without mode", "life_queue_list_load", {{"id", list["id"]}, {"expected_revision", 1}},
         MSG_LIFE_LOAD_MODE},
        {"load replace unconfirmed", "life_queue_list_load",
         {{"id", list["id"]}, {"expected_revision", 1}, {"mode", "replace"}}, MSG_LIFE_LOAD_REPLACE_CONFIRM},
        {"load an older revision", "life_queue_list_load",
         {{"id", list["id"]}, {"expected_revision", 0}, {"mode", "append"}}, MSG_LIFE_LIST_CHANGED},
        {"load a newer revision", "life_queue_list_load",
         {{"id", list["id"]}, {"expected_revision", 2}, {"mode", "replace"}, {"confirm", true}},
         MSG_LIFE_LIST_CHANGED},
        {"load a revision as text", "life_queue_list_load",
         {{"id", list["id"]}, {"expected_revision", "1"}, {"mode", "append"}}, MSG_LIFE_LIST_CHANGED},
        {"cleanup move with both", "bag_cleanup_move",
         {{"id", cleanup_before["items"][0]["id"]}, {"direction", "up"}, {"to_index", 0}}, MSG_MOVE_BOTH},
        {"cleanup clear unconfirmed", "bag_cleanup_clear", json::object(), MSG_CLEANUP_CLEAR_CONFIRM},
        {"cleanup list remove unconfirmed", "bag_cleanup_list_remove",
         {{"id", cleanup_list["id"]}, {"expected_revision", 1}, {"confirm", false}}, MSG_CLEANUP_LIST_REMOVE_CONFIRM},
        {"cleanup load without mode", "bag_cleanup_list_load",
         {{"id", cleanup_list["id"]}, {"expected_revision", 1}, {"mode", "merge"}}, MSG_CLEANUP_LOAD_MODE},
        {"cleanup load replace unconfirmed", "bag_cleanup_list_load",
         {{"id", cleanup_list["id"]}, {"expected_revision", 1}, {"mode", "replace"}}, MSG_CLEANUP_LOAD_REPLACE_CONFIRM},
        {"cleanup load an older revision", "bag_cleanup_list_load",
         {{"id", cleanup_list["id"]}, {"expected_revision", 0}, {"mode", "append"}}, MSG_CLEANUP_LIST_CHANGED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refused(c.action, c.payload), c.message) << c.name;
        EXPECT_EQ(controller_->life_queue().snapshot(), life_before) << c.name;
        EXPECT_EQ(controller_->bag_cleanup().snapshot(), cleanup_before) << c.name;
    }
    // A search text is held to 512 characters.
    EXPECT_EQ(refused("bag_cleanup_search", {{"search", std::string(512, 'a')}}), "");
    EXPECT_NE(refused("bag_cleanup_search", {{"search", std::string(513, 'a')}}), "");
}

TEST_F(QueueEditorTest, EditsAnswerTheCollectionTheyChanged) {
    json queue = ok("life_queue_add", delay_task(1));
    ok("life_queue_add", delay_task(2));
    queue = ok("life_queue_add", delay_task(3));
    ASSERT_EQ(queue["items"].size(), 3u);
    const std::string first = life_id(0);
    queue = ok("life_queue_move", {{"id", first}, {"to_index", 2}});
    EXPECT_EQ(queue["items"][2]["id"], first);
    queue = ok("life_queue_move", {{"id", first}, {"direction", "up"}});
    EXPECT_EQ(queue["items"][1]["id"], first);
    queue = ok("life_queue_update", {{"id", first}, {"params", delay_task(9)}});
    EXPECT_EQ(queue["items"][1]["params"]["seconds"], 9);

    // The saved list keeps the queue's params; loading gives the tasks new ids.
    json lists = ok("life_queue_list_save", {{"title", " 아침 "}});
    json list = lists["items"][0];
    EXPECT_EQ(list["title"], "아침");
    EXPECT_EQ(list["tasks"].size(), 3u);
    lists = ok("life_queue_list_update", {{"id", list["id"]},
                                          {"title", "아침"},
                                          {"tasks", json::array({delay_task(4)})},
                                          {"expected_revision", 1}});
    list = lists["items"][0];
    EXPECT_EQ(list["revision"], 2);
    queue = ok("life_queue_list_load", {{"id", list["id"]}, {"expected_revision", 2}, {"mode", "append"}});
    ASSERT_EQ(queue["items"].size(), 4u);
    EXPECT_EQ(queue["items"][3]["params"]["seconds"], 4);
    queue = ok("life_queue_list_load",
               {{"id", list["id"]}, {"expected_revision", 2}, {"mode", "replace"}, {"confirm", true}});
    ASSERT_EQ(queue["items"].size(), 1u);
    EXPECT_NE(queue["items"][0]["id"], list["tasks"][0].value("id", json()));
    queue = ok("life_queue_clear", {{"confirm", true}});
    EXPECT_TRUE(queue["items"].empty());
    EXPECT_EQ(controller_->request("life_queue_list_remove", {{"id", list["id"]}, {"expected_revision", 2}, {"confirm", true}})
                  .value("ok", false),
              true);

    // Cleanup conditions: update takes the whole payload as the condition;
    // a copy into the life queue answers both collections.
    json conditions = ok("bag_cleanup_add", cleanup("사과", 5));
    const json id = conditions["items"][0]["id"];
    conditions = ok("bag_cleanup_update", {{"id", id},
                                           {"kind", "bag_cleanup"},
                                           {"name", "사과"},
                                           {"category", "Ingredient"},
                                           {"keep", 7}});
    EXPECT_EQ(conditions["items"][0]["params"]["keep"], 7);
    const json both = ok("bag_cleanup_to_life_queue", {{"ids", json::array({id})}});
    EXPECT_EQ(both["life_queue"]["items"].size(), 1u);
    EXPECT_EQ(both["bag_cleanup"]["items"].size(), 1u);
    EXPECT_NE(both["life_queue"]["items"][0]["id"], id);

    // The material search answers the inventory state with material rows.
    const json search = ok("bag_cleanup_search");
    EXPECT_EQ(search["rows"], json::array());
    EXPECT_EQ(search["status"], STATUS_INVENTORY_FIRST);
    conditions = ok("bag_cleanup_remove", {{"id", id}});
    EXPECT_TRUE(conditions["items"].empty());
}

TEST_F(QueueEditorTest, ARemovalThatWouldOrphanAnOpenReceiptIsRefused) {
    ok("life_queue_add", delay_task(1));
    ok("life_queue_add", delay_task(2));
    const std::string owner = life_id(0);
    const std::string other = life_id(1);
    struct Case {
        const char* key;
        std::string_view message;
    };
    for (const Case& c : {Case{"processing_pending", MSG_REMOVE_OPEN_PROCESSING},
                          Case{"processing_cleanup", MSG_REMOVE_OPEN_RESULT_WINDOW},
                          Case{"bag_cleanup_pending", MSG_REMOVE_OPEN_SALE}}) {
        put(c.key, {{"task_identity", owner}});
        EXPECT_EQ(refused("life_queue_remove", {{"id", owner}}), c.message) << c.key;
        put(c.key, nullptr);
    }
    // The first open receipt in the fixed order names the refusal.
    put("bag_cleanup_pending", {{"task_identity", owner}});
    put("processing_cleanup", {{"task_identity", owner}});
    EXPECT_EQ(refused("life_queue_remove", {{"id", owner}}), MSG_REMOVE_OPEN_RESULT_WINDOW);
    // Another item's receipt does not block this one.
    EXPECT_EQ(ok("life_queue_remove", {{"id", other}})["items"].size(), 1u);
    EXPECT_EQ(life_items().size(), 1u);

    // A cleanup condition goes only while no receipt is owned by any of them.
    const json conditions = ok("bag_cleanup_add", cleanup("사과", 5));
    const json id = conditions["items"][0]["id"];
    put("bag_cleanup_pending", {{"task_identity", id}});
    EXPECT_NE(refused("bag_cleanup_remove", {{"id", id}}), "");
    EXPECT_EQ(controller_->bag_cleanup().snapshot()["items"].size(), 1u);
    put("bag_cleanup_pending", nullptr);
    EXPECT_TRUE(ok("bag_cleanup_remove", {{"id", id}})["items"].empty());
}

TEST_F(QueueEditorTest, SavedListsChangeWhileAJobRunsTheQueuesDoNot) {
    ok("life_queue_add", delay_task(1));
    ok("bag_cleanup_add", cleanup("사과", 5));
    const json list = ok("life_queue_list_save", {{"title", "저녁"}})["items"][0];
    hold_a_job();
    const std::string busy(MSG_BUSY);
    EXPECT_EQ(refused("life_queue_add", delay_task(2)), busy);
    EXPECT_EQ(refused("life_queue_clear", {{"confirm", true}}), busy);
    EXPECT_EQ(refused("life_queue_list_load", {{"id", list["id"]}, {"expected_revision", 1}, {"mode", "append"}}), busy);
    EXPECT_EQ(refused("bag_cleanup_add", cleanup("배", 1)), busy);
    EXPECT_EQ(refused("bag_cleanup_to_life_queue", {{"ids", json::array()}}), busy);
    // Saved lists are the user's copies: created, renamed and removed meanwhile.
    json lists = ok("life_queue_list_save", {{"title", "두 번째"}});
    EXPECT_EQ(lists["items"].size(), 2u);
    lists = ok("life_queue_list_update",
               {{"id", list["id"]}, {"title", "새 이름"}, {"tasks", json::array({delay_task(1)})},
                {"expected_revision", 1}});
    EXPECT_EQ(lists["items"][0]["title"], "새 이름");
    EXPECT_EQ(ok("bag_cleanup_list_save", {{"title", "재료"}})["items"].size(), 1u);
    EXPECT_EQ(controller_->life_queue().snapshot()["items"].size(), 1u);
    release_the_job();
    EXPECT_EQ(ok("life_queue_add", delay_task(2))["items"].size(), 2u);

    // While the engine is being updated, not even the lists change.
    controller_->engine_stop_reset();
    EXPECT_EQ(refused("life_queue_list_save", {{"title", "셋"}}), MSG_LIST_UPDATING);
    EXPECT_EQ(refused("bag_cleanup_list_update", {{"id", "x"}, {"title", "x"}, {"tasks", json::array()}, {"expected_revision", 1}}),
              MSG_LIST_UPDATING);
    EXPECT_EQ(refused("life_queue_add", delay_task(3)), MSG_UPDATING);
}

}  // namespace
}  // namespace mini_torvek
