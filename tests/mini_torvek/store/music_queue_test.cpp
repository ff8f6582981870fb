#include "queue_fixture.hpp"

#include "mini_torvek/store/music_queue.hpp"

namespace mini_torvek {
namespace {

using namespace testing_support;

class MusicQueueTest : public StoreFixture {
protected:
    std::vector<std::string> titles(const json& record) {
        std::vector<std::string> out;
        for (const auto& item : record["items"]) out.push_back(item["score_title"]);
        return out;
    }
};

TEST_F(MusicQueueTest, AddUpdateAndPlayMarks) {
    MusicQueue queue(store());
    EXPECT_EQ(queue.snapshot(), json({{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}}));
    json record = queue.add("봄의 노래");
    ASSERT_EQ(record["items"].size(), 1u);
    const json entry = record["items"][0];
    EXPECT_EQ(entry["instrument_name"], "");
    EXPECT_EQ(entry["status"], "pending");
    EXPECT_EQ(entry["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(on_disk()["music_queue"], record);

    // An empty instrument is fine while editing, not for playing.
    EXPECT_EQ(refusal([&] { queue.validated_items(); }), "각 항목의 악기를 확인해 주세요.");
    queue.update(entry["id"], "류트");
    EXPECT_EQ(queue.validated_items()[0]["instrument_name"], "류트");

    queue.state(entry["id"], ItemStatus::running, nullptr);
    EXPECT_EQ(queue.snapshot()["running_id"], entry["id"]);
    record = queue.state(entry["id"], ItemStatus::complete, nullptr);
    EXPECT_EQ(record["running_id"], nullptr);
    record = queue.state(entry["id"], ItemStatus::error, "악기를 찾지 못했습니다.");
    EXPECT_EQ(record["items"][0]["error"], "악기를 찾지 못했습니다.");
    // An edit makes the entry pending again and drops its error.
    record = queue.update(entry["id"], "하프");
    EXPECT_EQ(record["items"][0]["status"], "pending");
    EXPECT_FALSE(record["items"][0].contains("error"));

    EXPECT_EQ(queue.remove(entry["id"])["items"].size(), 0u);
    EXPECT_EQ(refusal([&] { queue.validated_items(); }), "연주할 악보를 큐에 등록해 주세요.");
    EXPECT_EQ(refusal([&] { queue.remove(entry["id"]); }), "선택한 연주 큐 항목이 없습니다.");
    EXPECT_EQ(refusal([&] { queue.update("nope", "하프"); }), "선택한 연주 큐 항목이 없습니다.");
}

TEST_F(MusicQueueTest, NameChecks) {
    MusicQueue queue(store());
    std::string long_title;
    for (int i = 0; i < 500; ++i) long_title += "가";
    struct Case {
        json title;
        json instrument;
        std::string expected;
    };
    const Case cases[] = {
        {long_title, "", "(accepted)"},
        {long_title + "나", "", "악보 제목을 확인해 주세요."},
        {"첫 줄\n둘째 줄", "", "악보 제목을 확인해 주세요."},
        {"   ", "", "악보 제목을 확인해 주세요."},
        {7, "", "악보 제목을 확인해 주세요."},
        {"곡", "류\t트", "악기 이름을 확인해 주세요."},
        {"곡", nullptr, "악기 이름을 확인해 주세요."},
        {"곡", "  ", "(accepted)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { queue.add(c.title, c.instrument); }), c.expected) << c.title << c.instrument;
    }
    // A blank instrument is kept while editing but cannot be played.
    EXPECT_EQ(refusal([&] { queue.validated_items(); }), "각 항목의 악기를 확인해 주세요.");
}

TEST_F(MusicQueueTest, MovingEntries) {
    MusicQueue queue(store());
    for (const char* t : {"A", "B", "C"}) queue.add(t, "피리");
    auto id_of = [&](const char* title) {
        const json record = queue.snapshot();
        for (const auto& item : record["items"]) {
            if (item["score_title"] == title) return item["id"];
        }
        return json();
    };
    EXPECT_EQ(titles(queue.move(id_of("A"), "up", nullptr)), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(titles(queue.move(id_of("A"), "down", nullptr)), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(titles(queue.move(id_of("C"), 1, nullptr)), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(titles(queue.move(id_of("C"), -1, nullptr)), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(titles(queue.move(id_of("A"), nullptr, 0)), (std::vector<std::string>{"A", "B", "C"}));
    const json before = queue.snapshot();
    const std::pair<std::pair<json, json>, const char*> refused[] = {
        {{2, nullptr}, "큐 이동 방향은 위 또는 아래여야 합니다."},
        {{"left", nullptr}, "큐 이동 방향은 위 또는 아래여야 합니다."},
        {{true, nullptr}, "큐 이동 방향은 위 또는 아래여야 합니다."},
        {{nullptr, 3}, "큐 이동 위치를 확인해 주세요."},
        {{nullptr, -1}, "큐 이동 위치를 확인해 주세요."},
        {{nullptr, 1.0}, "큐 이동 위치를 확인해 주세요."},
        {{"up", 1}, "큐 이동 위치를 확인해 주세요."},
    };
    for (const auto& c : refused) {
        const auto& args = c.first;  // not a structured binding, which clang 14 cannot capture
        EXPECT_EQ(refusal([&] { queue.move(id_of("B"), args.first, args.second); }), c.second) << args.first << args.second;
    }
    EXPECT_EQ(refusal([&] { queue.move("nope", "up", nullptr); }), "선택한 연주 큐 항목이 없습니다.");
    EXPECT_EQ(queue.snapshot(), before);
    EXPECT_EQ(queue.clear(), json({{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}}));
}

TEST_F(MusicQueueTest, RestartInterruptsThePlayingEntryAndNothingPlaysByItself) {
    json id;
    {
        MusicQueue queue(store());
        queue.add("A", "피리");
        id = queue.add("B", "피리")["items"][1]["id"];
        queue.state(id, ItemStatus::running, nullptr);
    }
    reopen();
    MusicQueue queue(store());
    EXPECT_EQ(queue.snapshot()["running_id"], id);  // only the start-up rule changes it
    const json record = queue.interrupt_stale();
    EXPECT_EQ(record["running_id"], nullptr);
    EXPECT_EQ(record["items"][1]["status"], "interrupted");
    EXPECT_EQ(record["items"][1]["error"], "이전 실행이 종료되었습니다. 자동으로 다시 연주하지 않습니다.");
    EXPECT_EQ(record["items"][0]["status"], "pending");
    EXPECT_EQ(on_disk()["music_queue"], record);
    // A second start-up finds nothing to do.
    EXPECT_EQ(queue.interrupt_stale(), record);
}

TEST_F(MusicQueueTest, DanglingRunningIdIsClearedWithALogRow) {
    const json stored = {{"schema", 1},
                         {"items", {{{"id", "a1"}, {"score_title", "A"}, {"instrument_name", "피리"}, {"status", "pending"}}}},
                         {"running_id", "gone"}};
    set_state({{"music_queue", stored}});
    MusicQueue queue(store());
    // A clearing that could not be saved fails and writes no row claiming it.
    break_saves();
    EXPECT_ANY_THROW(queue.interrupt_stale());
    EXPECT_EQ(store().snapshot()["music_queue"], stored);
    EXPECT_TRUE(log_rows().empty());
    mend_saves();
    const json record = queue.interrupt_stale();
    EXPECT_EQ(record["running_id"], nullptr);
    EXPECT_EQ(record["items"][0]["status"], "pending");
    EXPECT_EQ(on_disk()["music_queue"]["running_id"], nullptr);
    const auto rows = log_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"], "연주 큐의 실행 중 표시가 없는 항목을 가리켜 지웠습니다. 자동으로 다시 연주하지 않습니다.");
    EXPECT_EQ(rows[0]["event"], "music_queue_stale_cleared");
    EXPECT_EQ(rows[0]["running_id"], "gone");
}

TEST_F(MusicQueueTest, BadRecordsAreReportedAndLeftAlone) {
    const std::pair<json, const char*> cases[] = {
        {json::array(), "저장된 악기연주 큐 형식을 확인해 주세요."},
        {{{"schema", 2}, {"items", json::array()}}, "저장된 악기연주 큐 형식을 확인해 주세요."},
        {{{"schema", 1}, {"items", {{{"id", "a"}, {"score_title", "A"}}}}}, "저장된 악기연주 큐 항목 형식을 확인해 주세요."},
        {{{"schema", 1},
          {"items", {{{"id", "a"}, {"score_title", "A"}, {"instrument_name", ""}},
                     {{"id", "a"}, {"score_title", "B"}, {"instrument_name", ""}}}}},
         "저장된 악기연주 큐 항목 형식을 확인해 주세요."},
    };
    for (const auto& [record, message] : cases) {
        set_state({{"music_queue", record}});
        MusicQueue queue(store());
        EXPECT_EQ(refusal([&] { queue.snapshot(); }), message) << record;
        EXPECT_EQ(refusal([&] { queue.add("C", ""); }), message) << record;
        EXPECT_EQ(on_disk()["music_queue"], record);
    }
}

TEST_F(MusicQueueTest, FailedSaveLeavesTheLiveDocumentAsItWas) {
    MusicQueue queue(store());
    queue.add("A", "피리");
    const json before = store().snapshot();
    break_saves();
    EXPECT_ANY_THROW(queue.add("B", "피리"));
    EXPECT_EQ(store().snapshot(), before);
    mend_saves();
}

}  // namespace
}  // namespace mini_torvek
