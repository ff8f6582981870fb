#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_streams.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using J = LogRow;

class LogStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources"); }
    void SetUp() override { history = std::make_unique<ExecutionHistory>(dir.path() / "logs", writer, clock); }

    fs::path file(const std::string& name) const { return dir.path() / "logs" / name; }
    std::size_t lines(const std::string& name) const {
        if (!fs::exists(file(name))) return 0;
        return count_lines(fixtures::read_text(file(name)));
    }
    void add(const std::string& message, J extra = J::object(), const std::vector<std::string>& terms = {},
             long long max = 100) {
        J row = {{"at", "2027-01-01T00:00:00+00:00"}, {"message", message}};
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        history->append(row, max, terms);
    }

    fixtures::TempDir dir;
    WriterLock writer;
    base::VirtualClock clock;
    std::unique_ptr<ExecutionHistory> history;
};

TEST_F(LogStreams, FirstRowCreatesAllThreeFiles) {
    add("평범한 기록");
    EXPECT_EQ(lines("execution-log.jsonl"), 1u);
    EXPECT_TRUE(fs::exists(file("execution-attention.jsonl")));
    EXPECT_TRUE(fs::exists(file("execution-tracking.jsonl")));
    EXPECT_EQ(lines("execution-attention.jsonl"), 0u);
    EXPECT_EQ(lines("execution-tracking.jsonl"), 0u);
    EXPECT_EQ(fixtures::read_text(file("execution-log.jsonl")),
              "{\"at\":\"2027-01-01T00:00:00+00:00\",\"message\":\"평범한 기록\"}\n");
}

TEST(LogRules, AttentionByEventOrPrefix) {
    const std::pair<J, bool> cases[] = {
        {{{"message", " 중단: 멈춤"}}, true},
        {{{"message", "작업 중단: 멈춤"}}, false},
        {{{"message", "오류: x"}}, true},
        {{{"message", "확인 필요: x"}}, true},
        {{{"message", "사용자가 작업을 중단했습니다"}}, true},
        {{{"message", "작업 취소 요청됨"}}, true},
        {{{"message", "정상"}, {"event", "job_error"}}, true},
        {{{"message", "정상"}, {"event", "chat_failed"}}, true},
        {{{"message", "정상"}, {"event", "job_cancelled"}}, true},
        {{{"message", "정상"}, {"event", "chat_auto_disabled"}}, true},
        {{{"message", "정상"}, {"event", "job_returned"}}, false},
    };
    for (const auto& [row, expected] : cases) EXPECT_EQ(needs_attention(row), expected) << row.dump();
}

TEST(LogRules, KeywordsAndMaxCount) {
    EXPECT_EQ(keywords(" Abc ,abc  ,, x"), (std::vector<std::string>{"abc", "x"}));
    EXPECT_EQ(keywords(std::string(10000, 'a')).size(), 1u);
    for (const nlohmann::json& bad : {nlohmann::json(std::string(10001, 'a')), nlohmann::json(5)}) {
        try {
            keywords(bad);
            ADD_FAILURE();
        } catch (const MiniError& e) {
            EXPECT_STREQ(e.what(), "키워드는 10,000자 이하 문자열로 입력해 주세요.");
        }
    }
    EXPECT_EQ(limit(100), 100);
    EXPECT_EQ(limit(1000000), 1000000);
    for (const nlohmann::json& bad : {nlohmann::json(99), nlohmann::json(1000001), nlohmann::json(true),
                                     nlohmann::json(150.0), nlohmann::json("150")}) {
        try {
            limit(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const MiniError& e) {
            EXPECT_STREQ(e.what(), "로그 최대 개수는 100~1,000,000 사이의 정수입니다.") << bad.dump();
        }
    }
    try {
        stream_of("other");
        ADD_FAILURE();
    } catch (const MiniError& e) {
        EXPECT_STREQ(e.what(), "로그 분류를 확인해 주세요.");
    }
}

TEST(LogRules, MatchSearchesTheSpacedJsonOfTheLabelledRow) {
    const J row = {{"job", "gather"}, {"message", "Hello"}};
    EXPECT_TRUE(matches(row, {"\"message\": \"hello\""}));
    EXPECT_TRUE(matches(row, {"채집"}));  // the computed label is searched too
    EXPECT_FALSE(matches(row, {}));
    EXPECT_FALSE(matches(row, {"nothing"}));
}

TEST_F(LogStreams, CompactionRunsAfter128SurplusLines) {
    for (int i = 0; i < 228; ++i) add("row " + std::to_string(i));
    EXPECT_EQ(lines("execution-log.jsonl"), 228u);
    add("row 228");
    EXPECT_EQ(lines("execution-log.jsonl"), 100u);
    const std::string text = fixtures::read_text(file("execution-log.jsonl"));
    EXPECT_NE(text.find("\"row 228\""), std::string::npos);
    EXPECT_NE(text.find("\"row 129\""), std::string::npos);
    EXPECT_EQ(text.find("\"row 128\""), std::string::npos);
}

TEST_F(LogStreams, TrackingRowWhileItsFileIsMissingIsRecoveredByTheNextQuery) {
    add("first", J::object(), {"apple"});
    fs::remove(file("execution-tracking.jsonl"));
    add("an apple a day", J::object(), {"apple"});
    add("pear", J::object(), {"apple"});
    EXPECT_EQ(history->storage_warning(),
              "파생 로그 저장/조회 대기: 로그 추적 · 기본 수행 로그는 계속 보관합니다. 보관 한도 안의 원본으로 조회하며 "
              "확인 필요·로그 추적 조회에서 복구를 시도합니다.");
    EXPECT_TRUE(fs::exists(file("execution-derived-recovery.json")));

    // A restart keeps the gap; the next tracking query outside a Store operation rebuilds the file.
    history = std::make_unique<ExecutionHistory>(dir.path() / "logs", writer, clock);
    EXPECT_FALSE(history->storage_warning().empty());
    const Page page = history->read("tracking", "", 0, 10, 100, {"apple"});
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(page.rows[0]["message"], "an apple a day");
    EXPECT_EQ(history->storage_warning(), "");
    EXPECT_FALSE(fs::exists(file("execution-derived-recovery.json")));
    EXPECT_EQ(lines("execution-tracking.jsonl"), 1u);
}

TEST_F(LogStreams, CompactionThatDropsASelectedLineMakesTheGapUncertain) {
    add("first", J::object(), {"apple"});
    fs::remove(file("execution-tracking.jsonl"));
    add("apple early", J::object(), {"apple"});
    for (int i = 0; i < 227; ++i) add("filler " + std::to_string(i), J::object(), {"apple"});
    EXPECT_EQ(history->storage_warning(),
              "파생 로그 저장/조회 대기: 로그 추적 · 기본 수행 로그는 계속 보관합니다. 보관 한도 안의 원본으로 조회하며 "
              "확인 필요·로그 추적 조회에서 복구를 시도합니다. 원본 보관 범위/외부 변경으로 일부 파생 기록은 완전 복구를 "
              "확인할 수 없습니다.");
    // Only a reset of the stream ends it.
    history->reset("tracking");
    EXPECT_EQ(history->storage_warning(), "");
}

TEST_F(LogStreams, MissingAttentionFileIsRebuiltOutsideStoreOperationsOnly) {
    add("중단: one", J::object(), {}, 100);
    for (int i = 0; i < 3; ++i) add("ok");
    add("오류: two");
    fs::remove(file("execution-attention.jsonl"));
    {
        std::lock_guard lock(writer);  // as inside a settings save
        history->ensure_copies();
        EXPECT_FALSE(fs::exists(file("execution-attention.jsonl")));
    }
    const Page page = history->read("attention", "", 0, 10, 100, {});
    EXPECT_EQ(page.total, 2);
    EXPECT_TRUE(fs::exists(file("execution-attention.jsonl")));
    EXPECT_EQ(lines("execution-attention.jsonl"), 2u);
    EXPECT_EQ(history->storage_warning(), "");
}

TEST_F(LogStreams, ResetsAndTheTrackingCutoff) {
    add("apple one", J::object(), {"apple"});
    add("중단: apple two", J::object(), {"apple"});
    clock.advance(std::chrono::seconds(60));
    history->reset("tracking");
    EXPECT_EQ(lines("execution-tracking.jsonl"), 0u);
    EXPECT_EQ(fixtures::read_text(file("execution-tracking-reset.json")), "{\"at\": \"2027-01-15T08:01:00+00:00\"}");
    history->reset("basic");
    EXPECT_EQ(lines("execution-log.jsonl"), 0u);
    EXPECT_EQ(lines("execution-attention.jsonl"), 1u);
    EXPECT_THROW(history->reset("everything"), MiniError);
    fixtures::write_text(file("execution-tracking-reset.json"), "[]");
    try {
        history->read("tracking", "", 0, 10, 100, {"apple"});
        ADD_FAILURE();
    } catch (const MiniError& e) {
        EXPECT_STREQ(e.what(), "로그 추적 초기화 기록을 읽을 수 없습니다.");
    }
}

TEST_F(LogStreams, DamagedTrackingCutoffFailsTrackingQueriesButNotRecoveryOrReset) {
    add("first", J::object(), {"apple"});
    fs::remove(file("execution-tracking.jsonl"));
    add("an apple a day", J::object(), {"apple"});
    fixtures::write_text(file("execution-tracking-reset.json"), "garbage");
    // A restart recovers the tracking gap without the cutoff.
    history = std::make_unique<ExecutionHistory>(dir.path() / "logs", writer, clock);
    EXPECT_NO_THROW(history->ensure_copies());
    EXPECT_EQ(history->storage_warning(), "");
    EXPECT_EQ(lines("execution-tracking.jsonl"), 1u);
    EXPECT_EQ(history->read("basic", "", 0, 10, 100).total, 2);
    EXPECT_THROW(history->read("tracking", "", 0, 10, 100, {"apple"}), MiniError);
    // A tracking reset writes a fresh cutoff, after which the view reads again.
    fs::remove(file("execution-tracking.jsonl"));
    add("another apple", J::object(), {"apple"});
    history->reset("tracking");
    EXPECT_EQ(history->read("tracking", "", 0, 10, 100, {"apple"}).total, 0);
}

TEST_F(LogStreams, DamagedRecoveryFileIsKeptUntilBothDerivedStreamsAreReset) {
    const std::string valid_gap =
        R"({"schema":1,"errors":{"tracking":"x"},"gaps":{"tracking":{"selected":"1","prefix_bytes":0,"source":null,"target":null,"uncertain":false}}})";
    const std::string damaged[] = {
        std::string(600001, ' '),
        R"({"schema":1,"schema":1,"errors":{},"gaps":{}})",
        R"({"schema":2,"errors":{},"gaps":{}})",
        R"({"schema":1,"errors":{},"gaps":{"tracking":{"selected":"1","prefix_bytes":0,"source":null,"target":null,"uncertain":false}}})",
        R"({"schema":1,"errors":{"tracking":"x"},"gaps":{"tracking":{"selected":"1","prefix_bytes":5,"source":null,"target":null,"uncertain":false}}})",
        R"({"schema":1,"errors":{"tracking":"x"},"gaps":{"tracking":{"selected":"G","prefix_bytes":0,"source":null,"target":null,"uncertain":false}}})",
        R"({"schema":1,"errors":{"basic":"x"},"gaps":{}})",
    };
    fs::create_directories(dir.path() / "logs");
    fixtures::write_text(file("execution-derived-recovery.json"), valid_gap);
    history = std::make_unique<ExecutionHistory>(dir.path() / "logs", writer, clock);
    EXPECT_EQ(history->storage_warning().find("복구 메타데이터"), std::string::npos);
    for (const auto& text : damaged) {
        fixtures::write_text(file("execution-derived-recovery.json"), text);
        history = std::make_unique<ExecutionHistory>(dir.path() / "logs", writer, clock);
        EXPECT_NE(history->storage_warning().find("복구 메타데이터가 손상되어"), std::string::npos) << text.substr(0, 80);
        add("중단: still written");
        EXPECT_EQ(fixtures::read_text(file("execution-derived-recovery.json")), text);
    }
    history->reset("attention");
    EXPECT_TRUE(fs::exists(file("execution-derived-recovery.json")));
    history->reset("tracking");
    EXPECT_FALSE(fs::exists(file("execution-derived-recovery.json")));
    EXPECT_EQ(history->storage_warning(), "");
}

TEST_F(LogStreams, FailedBasicWriteFailsTheAppendAndReachesNoDerivedStream) {
    fs::create_directories(file("execution-log.jsonl"));
    EXPECT_ANY_THROW(add("중단: lost"));
    EXPECT_FALSE(fs::exists(file("execution-attention.jsonl")) && lines("execution-attention.jsonl") > 0);
}

// Only the basic stream may fail a row: anything in a derived stream's place
// becomes that stream's copy error and gap, and the row is kept.
TEST_F(LogStreams, ADerivedStreamInTheWayNeverFailsTheRow) {
    struct Case {
        const char* stream;
        const char* name;
        bool link;         // a link to a regular file, else a folder
        bool empty_basic;  // the row is the basic file's first
    };
    const Case cases[] = {
        {"attention", "execution-attention.jsonl", false, false}, {"attention", "execution-attention.jsonl", true, false},
        {"tracking", "execution-tracking.jsonl", false, false},   {"tracking", "execution-tracking.jsonl", true, false},
        {"attention", "execution-attention.jsonl", false, true},  {"tracking", "execution-tracking.jsonl", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link ? " link" : " folder") + (c.empty_basic ? " first row" : ""));
        const fs::path logs = dir.path() / ("case" + std::to_string(n++));
        history = std::make_unique<ExecutionHistory>(logs, writer, clock);
        const auto append = [&](const std::string& message) {
            history->append(J{{"at", "2027-01-01T00:00:00+00:00"}, {"message", message}}, 100, {"apple"});
        };
        if (!c.empty_basic) append("중단: apple first");
        fs::remove(logs / c.name);
        if (c.link) {
            fixtures::write_text(dir.path() / "elsewhere.jsonl", "");
            fs::create_symlink(dir.path() / "elsewhere.jsonl", logs / c.name);
        } else {
            fs::create_directories(logs / c.name);
        }
        ASSERT_NO_THROW(append("중단: apple kept"));
        ASSERT_NO_THROW(append("중단: apple next"));
        EXPECT_EQ(count_lines(fixtures::read_text(logs / "execution-log.jsonl")), c.empty_basic ? 2u : 3u);
        EXPECT_NE(history->storage_warning().find(std::string(c.stream) == "attention" ? "확인 필요" : "로그 추적"),
                  std::string::npos);
        // Both rows' positions are in the saved gap: the line count went on.
        const auto saved = nlohmann::json::parse(fixtures::read_text(logs / "execution-derived-recovery.json"));
        EXPECT_EQ(saved["gaps"][c.stream]["selected"], c.empty_basic ? "3" : "6");
        EXPECT_TRUE(saved["errors"].contains(c.stream));
    }
}

TEST_F(LogStreams, FoldersAtTheSideFilesAreUnreadableRecordsNotFailures) {
    fs::create_directories(file("execution-derived-recovery.json"));
    ASSERT_NO_THROW(history = std::make_unique<ExecutionHistory>(dir.path() / "logs", writer, clock));
    EXPECT_NE(history->storage_warning().find("복구 메타데이터를 읽을 수 없어"), std::string::npos);
    EXPECT_NE(history->storage_warning().find("확인 필요, 로그 추적"), std::string::npos);
    EXPECT_NO_THROW(add("중단: still written"));

    fs::create_directories(file("execution-tracking-reset.json"));
    try {
        history->read("tracking", "", 0, 10, 100, {"apple"});
        ADD_FAILURE();
    } catch (const MiniError& e) {
        EXPECT_STREQ(e.what(), "로그 추적 초기화 기록을 읽을 수 없습니다.");
    }
}

TEST_F(LogStreams, AppendAfterACutOffLineKeepsTheNewRowWhole) {
    add("one");
    std::ofstream(file("execution-log.jsonl"), std::ios::app) << "{\"message\":\"torn";
    add("two");
    const Page page = history->read("basic", "", 0, 10, 100, {});
    EXPECT_EQ(page.total, 2);
    EXPECT_EQ(page.invalid, 1);
    EXPECT_EQ(page.rows[0]["message"], "two");
}

}  // namespace
}  // namespace mini_torvek
