// The saved quest queue: adding with its duplicate rule, the edits and their
// refusals (the pending receipt of a key press among them), status changes,
// the start-up interruption and the manual confirmation slot.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json hud_mission(const char* character, const json& quest_id, const char* signature) {
    return {{"character_id", character}, {"quest_id", quest_id}, {"signature", signature}, {"quest_title", "편지"},
            {"title", "%npc,Nora%에게 가기"}, {"source", "main"}, {"token", "t-1"}, {"tracker_index", 0}};
}

json journal_mission(const char* character, int quest_id, const char* record) {
    return {{"character_id", character}, {"quest_id", quest_id}, {"signature", "row"}, {"record", record},
            {"quest_title", "달걀"}, {"source", "journal"}};
}

class QuestQueueTest : public ::testing::Test {
protected:
    json ids() {
        json out = json::array();
        const json record = queue_.snapshot();
        for (const json& item : record["items"]) out.push_back(item["id"]);
        return out;
    }
    void pending_receipt(const json& queue_id) {
        store_.update([&](StateDocument& doc) {
            doc[QUEST_PENDING_KEY] = {{"action", "start"}, {"queue_id", queue_id}, {"character_id", "c1"}};
        });
    }

    fixtures::TempDir dir_;
    fixtures::ShippedResourceScope resources_;
    base::VirtualClock clock_;
    Store store_{dir_.path(), clock_};
    QuestQueue queue_{store_};
};

TEST_F(QuestQueueTest, AddingKeepsOneMissionPerQuestAndCharacter) {
    json record = queue_.add(json::array({hud_mission("c1", 7120001, "s1"), journal_mission("c1", 7658096, "completed")}));
    ASSERT_EQ(record["items"].size(), 2u);
    const json& first = record["items"][0];
    EXPECT_EQ(first["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(first["status"], "pending");
    EXPECT_EQ(first["detail"], DETAIL_QUEST_WAITING);
    EXPECT_FALSE(first["mission"].contains("token"));
    EXPECT_FALSE(first["mission"].contains("tracker_index"));
    EXPECT_EQ(first["mission"]["title"], "노라에게 가기") << "titles are stored resolved";
    EXPECT_EQ(record["items"][1]["status"], "complete");
    EXPECT_EQ(record["items"][1]["detail"], DETAIL_QUEST_STORED_COMPLETE);

    struct Case {
        const char* name;
        json missions;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the same quest, another signature", json::array({hud_mission("c1", 7120001, "other")}), true},
        {"the same quest as text", json::array({hud_mission("c1", "7120001", "s1")}), true},
        {"the same quest for another character", json::array({hud_mission("c2", 7120001, "s1")}), false},
        {"a completed record again", json::array({journal_mission("c1", 7658096, "completed")}), true},
        {"no quest id, the same signature twice in one call",
         json::array({hud_mission("c1", nullptr, "s9"), hud_mission("c1", nullptr, "s9")}), true},
        {"no quest id, another signature", json::array({hud_mission("c1", nullptr, "s8")}), false},
        {"a mission that is not an object", json::array({3}), true},
    };
    for (const Case& c : cases) {
        const json before = queue_.snapshot();
        const std::string error = error_text<MiniError>([&] { queue_.add(c.missions); });
        if (c.refused) {
            EXPECT_NE(error, fixtures::NOTHING_THROWN) << c.name;
            EXPECT_EQ(queue_.snapshot(), before) << c.name << ": nothing saved";
        } else {
            EXPECT_EQ(error, fixtures::NOTHING_THROWN) << c.name;
        }
    }
    EXPECT_EQ(error_text<MiniError>([&] { queue_.add(json::array({hud_mission("c1", 7120001, "x")})); }),
              MSG_QUEST_ALREADY_QUEUED);
    // An active mission may follow its own completed record.
    queue_.state(record["items"][0]["id"], "complete", "done");
    EXPECT_EQ(error_text<MiniError>([&] { queue_.add(json::array({hud_mission("c1", 7120001, "s1")})); }),
              fixtures::NOTHING_THROWN);
}

TEST_F(QuestQueueTest, EditsAndTheirRefusals) {
    queue_.add(json::array({hud_mission("c1", 1, "a"), hud_mission("c1", 2, "b"), hud_mission("c1", 3, "c")}));
    const json order = ids();
    EXPECT_EQ(queue_.move(order[0], "up")["items"][0]["id"], order[0]) << "the first stays first";
    queue_.move(order[0], "down");
    EXPECT_EQ(ids(), (json{order[1], order[0], order[2]}));
    queue_.move(order[2], "down");
    EXPECT_EQ(ids()[2], order[2]);

    pending_receipt(order[1]);
    struct Case {
        const char* name;
        std::function<void()> edit;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"remove the item of the receipt", [&] { queue_.remove(order[1]); }, MSG_QUEST_REMOVE_PENDING},
        {"clear while a receipt exists", [&] { queue_.clear(); }, MSG_QUEST_CLEAR_PENDING},
        {"remove an unknown id", [&] { queue_.remove("없는 항목"); }, MSG_QUEST_QUEUE_NO_ITEM},
        {"remove without an id", [&] { queue_.remove(nullptr); }, MSG_QUEST_QUEUE_NO_ITEM},
        {"move an unknown id", [&] { queue_.move("없는 항목", "up"); }, MSG_QUEST_QUEUE_NO_ITEM},
        {"move sideways", [&] { queue_.move(order[0], "left"); }, MSG_QUEST_QUEUE_DIRECTION},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text<MiniError>(c.edit), c.message) << c.name;
    // Another item goes; the receipt's item stays.
    queue_.remove(order[0]);
    EXPECT_EQ(ids(), (json{order[1], order[2]}));

    queue_.set_executing(true);
    for (const auto& edit : std::vector<std::function<void()>>{[&] { queue_.add(json::array({hud_mission("c1", 9, "z")})); },
                                                              [&] { queue_.move(order[2], "up"); },
                                                              [&] { queue_.remove(order[2]); }}) {
        EXPECT_EQ(error_text<MiniError>(edit), MSG_QUEST_QUEUE_BUSY);
    }
    queue_.set_executing(false);
    store_.update([](StateDocument& doc) { doc.erase(QUEST_PENDING_KEY); });
    EXPECT_EQ(queue_.clear(), (json{{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}}));
}

TEST_F(QuestQueueTest, StatusesRunningIdAndTheStartUpInterruption) {
    queue_.add(json::array({hud_mission("c1", 1, "a"), hud_mission("c1", 2, "b")}));
    const json order = ids();
    EXPECT_EQ(queue_.state(order[1], "waiting", "대기")["running_id"], order[1]);
    EXPECT_EQ(queue_.unfinished().size(), 2u);
    EXPECT_EQ(queue_.state(order[0], "complete", "끝")["running_id"], nullptr);
    EXPECT_EQ(queue_.unfinished().size(), 1u);
    queue_.state(order[1], "running", "실행");

    // The next process finds it interrupted and resumes nothing.
    QuestQueue next(store_);
    const json record = next.interrupt_stale();
    EXPECT_EQ(record["running_id"], nullptr);
    EXPECT_EQ(record["items"][1]["status"], "interrupted");
    EXPECT_EQ(record["items"][1]["detail"], DETAIL_QUEST_INTERRUPTED);
    EXPECT_EQ(record["items"][0]["status"], "complete");

    // A damaged record refuses every use.
    store_.update([](StateDocument& doc) { doc[QUEST_QUEUE_KEY]["items"].push_back(doc[QUEST_QUEUE_KEY]["items"][0]); });
    EXPECT_EQ(error_text<MiniError>([&] { queue_.snapshot(); }), MSG_QUEST_QUEUE_DUPLICATE_ID);
    store_.update([](StateDocument& doc) { doc[QUEST_QUEUE_KEY] = {{"schema", 2}, {"items", nlohmann::ordered_json::array()}}; });
    EXPECT_EQ(error_text<MiniError>([&] { queue_.snapshot(); }), MSG_QUEST_QUEUE_RECORD);
}

TEST_F(QuestQueueTest, AManualConfirmationIsTakenOnceForTheRunningItemOfItsCharacter) {
    queue_.add(json::array({hud_mission("c1", 1, "a"), hud_mission("c1", 2, "b")}));
    const json order = ids();
    queue_.state(order[0], "running", "실행");
    EXPECT_EQ(error_text<MiniError>([&] { queue_.confirm_manual(order[0], "c1"); }), MSG_QUEST_CONFIRM_RUNNING)
        << "only while the runner executes";
    queue_.set_executing(true);
    EXPECT_EQ(error_text<MiniError>([&] { queue_.confirm_manual(order[1], "c1"); }), MSG_QUEST_CONFIRM_RUNNING);
    EXPECT_EQ(error_text<MiniError>([&] { queue_.confirm_manual(order[0], "c2"); }), MSG_QUEST_CONFIRM_CHARACTER);
    EXPECT_EQ(queue_.confirm_manual(order[0], "c1"), (json{{"accepted", true}}));
    EXPECT_FALSE(queue_.take_manual_confirmation(order[1]));
    EXPECT_TRUE(queue_.take_manual_confirmation(order[0]));
    EXPECT_FALSE(queue_.take_manual_confirmation(order[0])) << "once";
    queue_.confirm_manual(order[0], "c1");
    queue_.set_executing(false);
    EXPECT_FALSE(queue_.take_manual_confirmation(order[0])) << "the slot empties when the runner stops";
}

}  // namespace
}  // namespace mini_torvek
