#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include <sys/stat.h>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "base/json.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_rows.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources"); }

    fs::path state_file() const { return dir.path() / "settings" / "state.json"; }
    std::unique_ptr<Store> open() { return std::make_unique<Store>(dir.path(), clock); }
    // Makes every later save fail: a folder stands where the temporary file goes.
    void break_saves() { fs::create_directories(dir.path() / "settings" / "state.tmp"); }
    void mend_saves() { fs::remove(dir.path() / "settings" / "state.tmp"); }
    json on_disk() const { return json::parse(fixtures::read_text(state_file())); }
    std::vector<ojson> basic_rows() {
        std::vector<ojson> rows;
        std::istringstream in(fixtures::read_text(dir.path() / "logs" / "execution-log.jsonl"));
        for (std::string line; std::getline(in, line);) rows.push_back(ojson::parse(line));
        return rows;
    }

    fixtures::TempDir dir;
    base::VirtualClock clock;
};

TEST_F(StoreTest, StateSurvivesARestartAndMissingFileStartsEmpty) {
    {
        auto store = open();
        EXPECT_TRUE(fs::is_directory(dir.path() / "settings"));
        EXPECT_FALSE(fs::exists(state_file()));
        EXPECT_EQ(store->snapshot(), json::object());
        store->set_preference({"history", "max_count"}, 500);
        store->begin_run("gather", "sig-1", {{"goal", 3}});
        store->set_processing_pending({{"kind", "register_batch"}, {"group", "wood"}, {"recipe", "plank"}});
    }
    auto store = open();
    EXPECT_EQ(store->preference({"history", "max_count"}, 0), 500);
    EXPECT_EQ(store->snapshot()["run"], json({{"kind", "gather"}, {"signature", "sig-1"}, {"goal", 3}}));
    EXPECT_EQ(store->snapshot()["processing_pending"]["recipe"], "plank");
    // A second open receipt is refused after the restart too.
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->set_processing_pending({{"kind", "register_batch"}}); }),
              "이전 가공 입력의 공식 작업 건수 확인이 필요합니다.");
}

TEST_F(StoreTest, UnreadableStateStopsTheStoreAndLeavesTheFileAlone) {
    const std::string cases[] = {
        R"({"ui_settings": {"a": 1, "a": 2}})",
        R"({"life_queue": {"items": [{"id": "x", "progress": {"n": 1, "n": 1}}]}})",
        R"({"run": {"x": -Infinity}})",
        R"({"run": {"x": NaN}})",
        R"({"run": {"x": 1e999}})",
        R"({"run": {"x": -1)" + std::string(400, '0') + "}}",  // an integer overflowing to infinity
        "{\"ui_settings\": \"\xff\xfe\"}",
        R"([1, 2])",
        R"({"run": )",
    };
    for (const auto& text : cases) {
        fixtures::write_text(state_file(), text);
        try {
            open();
            ADD_FAILURE() << "opened: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "기존 설정·진행 기록을 읽지 못했습니다. 원본을 보존했으며 임의로 초기화하지 않습니다: " +
                          state_file().string());
        }
        EXPECT_EQ(fixtures::read_text(state_file()), text);
    }
    fs::remove(state_file());
    fs::create_directories(state_file());
    try {
        open();
        ADD_FAILURE() << "opened a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "사용자 데이터 파일 자리에 폴더가 있습니다: " + state_file().string());
    }
    EXPECT_TRUE(fs::is_directory(state_file()));
}

// What the reading rules do not refuse is read: wide integers as the
// numbers they denote, and deep nesting.
TEST_F(StoreTest, WideIntegersAndDeepNestingAreReadable) {
    std::string deep = "1";
    for (int i = 0; i < 600; ++i) deep = "[" + deep + "]";
    fixtures::write_text(state_file(),
                         R"({"run": {"wide": 123456789012345678901234567890, "deep": )" + deep + "}}");
    std::unique_ptr<Store> store;
    ASSERT_NO_THROW(store = open());
    const json run = store->snapshot()["run"];
    EXPECT_EQ(run["wide"].get<double>(), 123456789012345678901234567890.0);
    json inner = run["deep"];
    for (int i = 0; i < 600; ++i) inner = json(inner.at(0));
    EXPECT_EQ(inner, 1);
}

TEST_F(StoreTest, AFifoInPlaceOfALogFileIsRefusedWithoutWaitingOnIt) {
    const fs::path basic = dir.path() / "logs" / "execution-log.jsonl";
    fs::create_directories(basic.parent_path());
    ASSERT_EQ(::mkfifo(basic.c_str(), 0600), 0);
    auto store = open();
    EXPECT_NE(store->history().storage_warning(), "");
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->log("x"); }), "로그 파일을 읽을 수 없습니다: " + basic.string());
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->read_logs(); }), "로그 파일을 읽을 수 없습니다: " + basic.string());
    EXPECT_TRUE(fs::is_fifo(basic));
}

TEST_F(StoreTest, ByteOrderMarkIsReadAndNotWrittenBack) {
    fixtures::write_text(state_file(), "\xEF\xBB\xBF{\"ui_settings\": {\"x\": \"한글\"}}");
    auto store = open();
    store->set_preference({"y"}, 1);
    const std::string text = fixtures::read_text(state_file());
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(text.find("한글"), std::string::npos);  // non-ASCII unescaped
    EXPECT_NE(text.find("\n  \""), std::string::npos);  // two-space indentation
}

TEST_F(StoreTest, KeysStayInTheOrderTheyWereWrittenOrAdded) {
    fixtures::write_text(state_file(), R"({"zeta": 1, "ui_settings": {"b": 1, "a": {"y": 1, "x": 2}}, "alpha": 2})");
    auto store = open();
    store->set_preference({"a", "w"}, 3);
    store->set_preference({"c"}, 4);
    store->set_run({{"state", "running"}});
    EXPECT_EQ(fixtures::read_text(state_file()), R"({
  "zeta": 1,
  "ui_settings": {
    "b": 1,
    "a": {
      "y": 1,
      "x": 2,
      "w": 3
    },
    "c": 4
  },
  "alpha": 2,
  "run": {
    "state": "running"
  }
})");
}

TEST_F(StoreTest, TheStoreNeverWritesAFileItsReaderWouldRefuse) {
    auto store = open();
    store->set_preference({"small"}, 1);
    const std::string before = fixtures::read_text(state_file());
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { store->set_preference({"big"}, std::string(MAX_STATE_BYTES, 'x')); }),
              MSG_STATE_TOO_LARGE);
    EXPECT_EQ(fixtures::read_text(state_file()), before);
    EXPECT_EQ(store->preference({"big"}, nullptr), nullptr);
    store.reset();
    EXPECT_EQ(open()->preference({"small"}, 0), 1);
}

TEST_F(StoreTest, SetPreferenceWritesOnlyChangesAndRepairsBranches) {
    auto store = open();
    store->set_preference({"ui_settings_probe"}, 1);
    const auto before = fs::last_write_time(state_file());
    const auto bytes = fixtures::read_text(state_file());
    store->set_preference({"ui_settings_probe"}, 1);
    EXPECT_EQ(fs::last_write_time(state_file()), before);
    EXPECT_EQ(fixtures::read_text(state_file()), bytes);

    store->update([](StateDocument& doc) { doc["ui_settings"] = json::array({1, 2}); });
    store->set_preference({"map_module", "active_bundle"}, "seoul");
    EXPECT_EQ(on_disk()["ui_settings"], json({{"map_module", {{"active_bundle", "seoul"}}}}));
    EXPECT_EQ(store->preference({}, nullptr), json({{"map_module", {{"active_bundle", "seoul"}}}}));
    EXPECT_EQ(store->preference({"map_module", "active_bundle", "deeper"}, "dflt"), "dflt");
}

TEST_F(StoreTest, FailedSaveRestoresOrKeepsAsEachOperationDeclares) {
    auto store = open();
    store->set_preference({"x"}, 1);
    store->set_snack_pending({{"action", "craft"}, {"before", {{"여행자 간식", {{"total", 3}}}}}});
    struct Case {
        const char* name;
        std::function<void()> prepare;  // runs while saves still work
        std::function<void()> call;
        std::function<bool(const json&)> kept;  // true when the change is still live
        bool keeps;
    };
    const auto none = [] {};
    const Case cases[] = {
        {"set_preference", none, [&] { store->set_preference({"x"}, 2); },
         [](const json& d) { return d["ui_settings"]["x"] == 2; }, false},
        {"bag_cleanup", none, [&] { store->set_bag_cleanup_pending({{"name", "a"}}); },
         [](const json& d) { return d.contains("bag_cleanup_pending"); }, false},
        {"processing_pending", none, [&] { store->set_processing_pending({{"kind", "register_batch"}}); },
         [](const json& d) { return d.contains("processing_pending"); }, true},
        {"update_processing_pending", none,
         [&] { store->update_processing_pending({{"kind", "register_batch"}, {"storage_confirmation", nullptr}}); },
         [](const json& d) { return d["processing_pending"].contains("storage_confirmation"); }, false},
        {"processing_cleanup", none, [&] { store->set_processing_cleanup({{"kind", "x"}}); },
         [](const json& d) { return d.contains("processing_cleanup"); }, false},
        {"map_movement_pending", none, [&] { store->set_map_movement_pending({{"phase", "selected"}}); },
         [](const json& d) { return d.contains("map_movement_pending"); }, false},
        {"dungeon_entry_pending", none,
         [&] { store->set_dungeon_entry_pending({{"signature", "s"}, {"state", "possibly_sent"}}); },
         [](const json& d) { return d.contains("dungeon_entry_pending"); }, false},
        {"dungeon_entry_pending removed",
         [&] { store->set_dungeon_entry_pending({{"signature", "s"}, {"state", "possibly_sent"}}); },
         [&] { store->set_dungeon_entry_pending(nullptr); }, [](const json& d) { return !d.contains("dungeon_entry_pending"); }, false},
        {"abyss_trip", none, [&] { store->set_abyss_repair_trip({{"schema", 1}, {"phase", "walk"}}); },
         [](const json& d) { return d.contains("abyss_repair_checkpoint"); }, false},
        {"begin_run", none, [&] { store->begin_run("dungeon", "s", json::object()); },
         [](const json& d) { return d.contains("run") && d["run"]["kind"] == "dungeon"; }, true},
        {"set_run", none, [&] { store->set_run({{"completed", 9}}); },
         [](const json& d) { return d["run"].contains("completed"); }, false},
        {"set_snack_pending", [&] { store->set_snack_pending(nullptr); },
         [&] { store->set_snack_pending({{"action", "craft"}, {"before", {{"여행자 간식", {{"total", 3}}}}}}); },
         [](const json& d) { return d["snack_pending"].is_object(); }, true},
        {"complete_snack_craft", none, [&] { store->complete_snack_craft({{"여행자 간식", {{"total", 13}}}}); },
         [](const json& d) { return d.contains("snack_cleanup"); }, false},
        {"clear_snack_cleanup",
         [&] { store->update([](StateDocument& d) { d["snack_cleanup"] = {{"phase", "result_cleanup"}}; }); },
         [&] { store->clear_snack_cleanup(); }, [](const json& d) { return d["snack_cleanup"].is_null(); }, false},
        {"retire_legacy_snack_use", [&] { store->update([](StateDocument& d) { d["snack_pending"] = {{"action", "use"}}; }); },
         [&] { store->retire_legacy_snack_use(); },
         [](const json& d) { return d.contains("legacy_snack_use"); }, true},
    };
    for (const auto& c : cases) {
        mend_saves();
        c.prepare();
        const json before = on_disk();
        break_saves();
        EXPECT_ANY_THROW(c.call()) << c.name;
        EXPECT_EQ(c.kept(store->snapshot()), c.keeps) << c.name;
        mend_saves();
        EXPECT_EQ(on_disk(), before) << c.name;
    }
    // A transaction whose edit fails half-way leaves the live document as it was.
    const json live = store->snapshot();
    EXPECT_THROW(store->update([](StateDocument& d) {
        d["ui_settings"]["x"] = 5;
        throw std::runtime_error("edit failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(store->snapshot(), live);
    // A kept change reaches the disk with the next successful save.
    store->set_preference({"later"}, true);
    EXPECT_TRUE(on_disk().contains("legacy_snack_use"));
    EXPECT_TRUE(on_disk().contains("processing_pending"));
}

TEST_F(StoreTest, NonFiniteNumbersAreRefusedBeforeWriting) {
    auto store = open();
    store->set_preference({"x"}, 1);
    const std::string bytes = fixtures::read_text(state_file());
    EXPECT_THROW(store->set_preference({"y"}, std::nan("")), std::invalid_argument);
    EXPECT_EQ(fixtures::read_text(state_file()), bytes);
    EXPECT_FALSE(store->snapshot()["ui_settings"].contains("y"));
}

TEST_F(StoreTest, ReceiptChecks) {
    auto store = open();
    const json bag = {{"name", "a"}, {"category", "c"}, {"keep", 1}, {"before_count", 5}, {"quantity", 2},
                      {"task_identity", "t"}, {"note", 1}};
    store->set_bag_cleanup_pending(bag);
    json same_identity = bag;
    same_identity["note"] = 2;
    store->set_bag_cleanup_pending(same_identity);
    EXPECT_EQ(on_disk()["bag_cleanup_pending"]["note"], 2);
    json other = bag;
    other["quantity"] = 3;
    const std::string bytes = fixtures::read_text(state_file());
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->set_bag_cleanup_pending(other); }), "이전 가방정리 판매의 마무리를 먼저 확인해 주세요.");
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { store->set_bag_cleanup_pending("text"); }), "가방정리 판매 기록 형식 오류");
    EXPECT_EQ(fixtures::read_text(state_file()), bytes);
    store->set_bag_cleanup_pending(nullptr);
    EXPECT_TRUE(on_disk().contains("bag_cleanup_pending"));
    EXPECT_TRUE(on_disk()["bag_cleanup_pending"].is_null());

    const json receipt = {{"kind", "register_batch"}, {"group", "wood"}, {"recipe", "plank"}};
    store->set_processing_pending(receipt);
    auto with_tail = [&](json tail) {
        json r = receipt;
        r["storage_confirmation"] = std::move(tail);
        return r;
    };
    const json tail = {{"group", "wood"}, {"recipe", "plank"}, {"before_named", 4}, {"confirm_attempted", true}};
    store->update_processing_pending(with_tail(tail));
    json back = tail;
    back["confirm_attempted"] = false;
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->update_processing_pending(with_tail(back)); }), "기존 보관함 확인의 소유권/전송 상태를 되돌릴 수 없습니다.");
    json moved = tail;
    moved["before_named"] = 5;
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->update_processing_pending(with_tail(moved)); }), "기존 보관함 확인의 소유권/전송 상태를 되돌릴 수 없습니다.");
    json bad = tail;
    bad["before_named"] = -1;
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { store->update_processing_pending(with_tail(bad)); }), "보관함 확인 상태의 품목·시설·등록 기준을 확인해 주세요.");
    json extra = tail;
    extra["x"] = 1;
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { store->update_processing_pending(with_tail(extra)); }), "보관함 확인 상태의 품목·시설·등록 기준을 확인해 주세요.");
    json changed = with_tail(tail);
    changed["recipe"] = "other";
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->update_processing_pending(changed); }), "같은 가공 등록 기록의 보관함 확인 상태만 갱신할 수 있습니다.");
    store->update_processing_pending(with_tail(nullptr));
    EXPECT_TRUE(on_disk()["processing_pending"]["storage_confirmation"].is_null());

    store->set_processing_cleanup({{"kind", "k"}, {"group", "g"}, {"recipe", "r"}, {"task_identity", "t"}});
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->set_processing_cleanup({{"kind", "k"}, {"group", "g"}, {"recipe", "x"}, {"task_identity", "t"}}); }), "이전 가공 완료창 정리를 먼저 이어가야 합니다.");
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { store->set_processing_cleanup(3); }), "가공 완료창 기록은 객체여야 합니다.");

    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { store->set_abyss_repair_trip({{"schema", 2}}); }), "어비스 수리 기록 형식 오류");
    store->set_abyss_repair_trip({{"schema", 1}, {"phase", "walk"}});
    EXPECT_EQ(on_disk()["run"]["state"], "repairing");
    store->set_abyss_repair_trip({{"schema", 1}, {"phase", "complete"}});
    EXPECT_FALSE(on_disk().contains("abyss_repair_checkpoint"));
    EXPECT_EQ(on_disk()["run"]["state"], "running");

    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->complete_snack_craft({{"여행자 간식", {{"total", 1}}}}); }), "확정할 간식 제작 입력 기록이 없습니다.");
    store->set_snack_pending({{"action", "craft"}, {"before", 3}});
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->set_snack_pending({{"action", "craft"}}); }), "이전 간식 소비/제작 입력의 수량 확인이 필요합니다.");
    store->complete_snack_craft({{"여행자 간식", {{"total", 13}}}});
    const json doc = on_disk();
    EXPECT_EQ(doc["snack_cleanup"]["quantity"], 10);
    EXPECT_EQ(doc["snack_cleanup"]["phase"], "result_cleanup");
    EXPECT_TRUE(doc["snack_pending"].is_null());
    EXPECT_EQ(doc["run"]["snack_quantity"], 13);
    EXPECT_EQ(doc["run"]["snack_restock_due"], false);
    store->set_snack_pending({{"action", "craft"}});
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->complete_snack_craft({{"여행자 간식", {{"total", 1}}}}); }), "이전 간식 제작 완료창 정리가 남아 있습니다.");
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { store->retire_legacy_snack_use(); }), "간식 가방 사용 기록만 이전할 수 있습니다.");
}

// Rows, their identities and the state file write every float as the
// canonical writer does, so texts compared or digested anywhere agree.
TEST_F(StoreTest, FloatsAreWrittenInOneFormEverywhere) {
    const std::pair<double, const char*> cases[] = {
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"},  {0.1, "0.1"},     {1.0, "1.0"},
        {1e-05, "1e-05"},             {-2.5, "-2.5"},   {0.0001, "0.0001"}, {123456.789, "123456.789"},
    };
    auto store = open();
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::dump_canonical(json(value)), text);
        store->log("숫자", ojson{{"value", value}});
        const std::string rows = fixtures::read_text(dir.path() / "logs" / "execution-log.jsonl");
        const auto at = rows.rfind(std::string("\"value\":") + text);
        ASSERT_NE(at, std::string::npos) << rows;
        const char after = rows[at + 8 + std::strlen(text)];
        EXPECT_TRUE(after == ',' || after == '}') << after;
        EXPECT_NE(row_identity(ojson{{"value", value}}).find(std::string(":") + text), std::string::npos);
        store->set_preference({"number"}, value);
        EXPECT_NE(fixtures::read_text(state_file()).find(std::string("\"number\": ") + text), std::string::npos);
    }
}

TEST_F(StoreTest, BeginRunContinuesUnfinishedRecordsOnly) {
    auto store = open();
    store->begin_run("gather", "a", {{"completed", 0}});
    store->set_run({{"completed", 4}, {"state", "running"}});
    EXPECT_EQ(store->begin_run("gather", "a", json::object())["completed"], 4);
    EXPECT_FALSE(store->begin_run("gather", "b", json::object()).contains("completed"));
    store->set_run({{"state", "complete"}});
    EXPECT_EQ(store->begin_run("gather", "b", {{"completed", 0}})["completed"], 0);
}

TEST_F(StoreTest, LogRowsCarryContextLabelConditionsAndAutomaticProgress) {
    auto store = open();
    {
        std::lock_guard lock(store->lock());
        store->log_context() = {{"job", "gather"}, {"run_id", "r1"}, {"detail", R"({"goal_kind":"quantity","goal":1200})"}};
    }
    store->begin_run("gather", "s", {{"completed", 7}, {"state", "running"}});
    store->log("시작", {{"event", "job_start"}});
    store->log("진행");
    store->log("명시", {{"progress", nullptr}});
    store->log("다른 작업", {{"job", "fishing"}});
    const auto rows = basic_rows();
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> keys;
    for (auto it = rows[1].begin(); it != rows[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "job", "run_id", "detail", "message", "job_label",
                                              "task_conditions", "progress"}));
    EXPECT_EQ(rows[1]["at"], "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(rows[1]["job_label"], "채집");
    EXPECT_EQ(rows[1]["task_conditions"], "채집 · 1,200개");
    EXPECT_EQ(rows[1]["progress"], ojson({{"kind", "gather"}, {"completed", 7}, {"state", "running"}}));
    EXPECT_FALSE(rows[0].contains("progress"));
    EXPECT_TRUE(rows[2]["progress"].is_null());
    EXPECT_FALSE(rows[3].contains("progress"));
    EXPECT_EQ(rows[3]["job_label"], "현장 수동낚시");
}

TEST_F(StoreTest, InvalidHistoryPreferencesStopLoggingAndQueries) {
    auto store = open();
    store->set_preference({"history", "max_count"}, 99);
    EXPECT_THROW(store->log("x"), MiniError);
    EXPECT_THROW(store->read_logs(), MiniError);
    store->set_preference({"history", "max_count"}, 100);
    store->set_preference({"history", "keywords"}, std::string(10001, 'a'));
    EXPECT_THROW(store->log("x"), MiniError);
    EXPECT_THROW(store->reset_logs("tracking"), MiniError);
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "execution-log.jsonl"));
}

TEST_F(StoreTest, ResetTaskLogsFirstThenDropsReceiptsAndRewindsQueues) {
    auto store = open();
    store->update([](StateDocument& d) {
        d["run"] = {{"kind", "gather"}};
        d["snack_pending"] = nullptr;
        d["map_movement_pending"] = {{"to", "x"}};
        d["dungeon_entry_pending"] = {{"signature", "s"}, {"state", "possibly_sent"}};
        d["legacy_snack_use"] = {{"outcome", "unverified"}};
        d["operation_queue_v2"] = {{"items", {1, 2}}};
        d["life_queue"] = {{"running_id", "b"}, {"settling_id", "b"}, {"items", {
            {{"id", "a"}, {"status", "complete"}, {"progress", 3}},
            {{"id", "b"}, {"status", "error"}, {"error", "x"}, {"progress", 1}}}}};
    });
    const auto names = store->reset_task();
    EXPECT_EQ(names, (std::vector<std::string>{"run", "snack_pending", "map_movement_pending", "dungeon_entry_pending",
                                               "life_queue_execution"}));
    const json doc = on_disk();
    EXPECT_FALSE(doc.contains("run"));
    EXPECT_FALSE(doc.contains("snack_pending"));
    EXPECT_FALSE(doc.contains("dungeon_entry_pending"));
    EXPECT_EQ(doc["legacy_snack_use"], json({{"outcome", "unverified"}}));
    EXPECT_EQ(doc["operation_queue_v2"], json({{"items", {1, 2}}}));
    EXPECT_TRUE(doc["life_queue"]["running_id"].is_null());
    EXPECT_FALSE(doc["life_queue"].contains("settling_id"));
    EXPECT_EQ(doc["life_queue"]["items"][0], json({{"id", "a"}, {"status", "complete"}, {"progress", 3}}));
    EXPECT_EQ(doc["life_queue"]["items"][1], json({{"id", "b"}, {"status", "pending"}}));
    const auto rows = basic_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"], "사용자 확인 · 작업 완전 초기화 전 기록 보존");
    EXPECT_EQ(rows[0]["event"], "task_reset_snapshot");
    EXPECT_EQ(rows[0]["outcome"], "abandoned_by_user");
    EXPECT_EQ(rows[0]["abandoned"]["map_movement_pending"], ojson({{"to", "x"}}));
    EXPECT_EQ(rows[0]["replayed"], false);

    // Resetting the progress keeps a copy of the run record in the log first.
    store->update([](StateDocument& d) { d["run"] = {{"kind", "gather"}, {"completed", 4}}; });
    store->reset_run_progress();
    EXPECT_FALSE(on_disk().contains("run"));
    EXPECT_EQ(on_disk()["life_queue"], doc["life_queue"]);
    const auto progress_row = basic_rows().back();
    EXPECT_EQ(progress_row["message"], "수행 횟수 초기화 전 진행 기록 보존");
    EXPECT_EQ(progress_row["event"], "progress_reset_snapshot");
    EXPECT_EQ(json::parse(progress_row["run"].dump()), json({{"kind", "gather"}, {"completed", 4}}));

    // When the snapshot row cannot be written, nothing is reset.
    store->update([](StateDocument& d) { d["run"] = {{"kind", "x"}}; });
    fs::remove(dir.path() / "logs" / "execution-log.jsonl");
    fs::create_directories(dir.path() / "logs" / "execution-log.jsonl");
    EXPECT_ANY_THROW(store->reset_task());
    EXPECT_ANY_THROW(store->reset_run_progress());
    EXPECT_TRUE(on_disk().contains("run"));
}

}  // namespace
}  // namespace mini_torvek
