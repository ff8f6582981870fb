#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_streams.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using J = LogRow;

// A mixed log: runs with and without run ids, endings, counters, attention
// rows, rows without times, duplicates and invalid lines.
struct Logs {
    std::string basic, attention, tracking;
};

Logs make_logs(unsigned seed, int rows, const std::vector<std::string>& terms) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* jobs[] = {"gather", "dungeon", "processing", "quick"};
    const char* events[] = {"", "", "", "job_start", "job_returned", "job_error", "job_cancelled", "chat_sent"};
    const char* messages[] = {"채집 진행 Apple", "중단: 사용자 요청", "오류: 창을 찾지 못함", "완료", "apple 수확 +3",
                              "  확인 필요: 가방", "대기 중"};
    Logs out;
    std::string run;
    for (int i = 0; i < rows; ++i) {
        if (pick(17) == 0) {
            out.basic += "{broken line\n";
            continue;
        }
        J row = J::object();
        if (pick(10)) {
            row["at"] = "2027-01-01T00:" + std::to_string(10 + (i / 60) % 50) + ":" + std::to_string(10 + i % 50) +
                        (pick(3) ? "+00:00" : "");
        }
        if (pick(5) == 0) run = pick(2) ? "run" + std::to_string(pick(6)) : "";
        row["job"] = jobs[pick(4)];
        if (!run.empty()) row["run_id"] = run;
        row["message"] = messages[pick(7)];
        const std::string event = events[pick(8)];
        if (!event.empty()) row["event"] = event;
        if (pick(3) == 0) row["progress"] = {{"completed", pick(9)}, {"produced", pick(30)}};
        if (pick(4) == 0) row["detail"] = R"({"goal_kind":"quantity","goal":12})";
        const std::string line = row.dump() + "\n";
        out.basic += line;
        if (pick(8) == 0) out.basic += line;  // a repeated event
        if (needs_attention(row)) out.attention += line;
        if (matches(row, terms)) out.tracking += line;
    }
    // Tracking rows whose basic copies were trimmed long ago, and one without a time.
    out.tracking += J({{"at", "2026-12-31T23:00:00+00:00"}, {"message", "old apple"}}).dump() + "\n";
    out.tracking += J({{"message", "apple without time"}}).dump() + "\n";
    out.tracking += "not json\n";
    return out;
}

class QueryPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources"); }

    void SetUp() override {
        const Logs logs = make_logs(7, 900, terms);
        for (const auto& d : {indexed_dir.path(), scanned_dir.path()}) {
            fixtures::write_text(d / "logs" / "execution-log.jsonl", logs.basic);
            fixtures::write_text(d / "logs" / "execution-attention.jsonl", logs.attention);
            fixtures::write_text(d / "logs" / "execution-tracking.jsonl", logs.tracking);
        }
        // The scan side cannot open its index: a folder stands in its place.
        fs::create_directories(scanned_dir.path() / "logs" / "execution-query-cache.sqlite3");
        indexed = std::make_unique<ExecutionHistory>(indexed_dir.path() / "logs", indexed_lock, clock);
        scanned = std::make_unique<ExecutionHistory>(scanned_dir.path() / "logs", scanned_lock, clock);
    }

    void append_both(const J& row, long long max = 300) {
        indexed->append(row, max, terms);
        scanned->append(row, max, terms);
    }

    void expect_same_read(const std::string& mode, const std::string& query, long long offset, long long limit,
                          long long max) {
        const Page a = indexed->read(mode, query, offset, limit, max, terms);
        EXPECT_TRUE(indexed->query_metadata().indexed);
        const auto meta_a = indexed->query_metadata();
        const Page b = scanned->read(mode, query, offset, limit, max, terms);
        const auto meta_b = scanned->query_metadata();
        EXPECT_FALSE(meta_b.indexed);
        const std::string where = mode + " q=" + query + " off=" + std::to_string(offset) + " lim=" +
                                  std::to_string(limit) + " max=" + std::to_string(max);
        EXPECT_EQ(a.total, b.total) << where;
        EXPECT_EQ(a.invalid, b.invalid) << where;
        EXPECT_EQ(J(a.rows).dump(), J(b.rows).dump()) << where;
        EXPECT_EQ(meta_a.stored_count, meta_b.stored_count) << where;
    }

    void expect_same_tasks(const std::string& query, long long offset, long long limit, long long max,
                           const std::optional<std::string>& task = std::nullopt) {
        const Page a = indexed->read_tasks(query, offset, limit, max, task);
        const Page b = scanned->read_tasks(query, offset, limit, max, task);
        const std::string where = "tasks q=" + query + " off=" + std::to_string(offset) + " max=" + std::to_string(max) +
                                  " task=" + task.value_or("-");
        EXPECT_EQ(a.total, b.total) << where;
        EXPECT_EQ(a.invalid, b.invalid) << where;
        EXPECT_EQ(J(a.rows).dump(), J(b.rows).dump()) << where;
    }

    void expect_all_views_same() {
        struct Case {
            const char* mode;
            const char* query;
            long long offset, limit, max;
        };
        const Case cases[] = {
            {"basic", "", 0, 50, 100},       {"basic", "", 90, 50, 100},     {"basic", "", 500, 50, 100},
            {"basic", "APPLE", 0, 1000, 1000}, {"basic", "  중단 ", 3, 7, 250}, {"basic", "\"job\": \"quick\"", 0, 20, 1000},
            {"attention", "", 0, 40, 100},   {"attention", "오류", 2, 5, 100},
            {"tracking", "", 0, 1000, 100},  {"tracking", "", 0, 1000, 1000}, {"tracking", "수확", 1, 3, 400},
            {"basic", "%", 0, 10, 1000},     {"basic", "_", 0, 10, 1000},     {"basic", "') or 1=1 --", 0, 10, 1000},
            // Paging at the edges: the last row, just past the end, clamped offsets and limits.
            {"basic", "", 99, 50, 100},      {"basic", "", 100, 50, 100},    {"basic", "", -3, 0, 100},
            {"attention", "", 0, 5000, 100}, {"tracking", "apple", -1, 1, 1000},
        };
        for (const auto& c : cases) expect_same_read(c.mode, c.query, c.offset, c.limit, c.max);
        EXPECT_GT(indexed->read("tracking", "", 0, 10, 100, terms).total, 10);
        EXPECT_GT(indexed->read("attention", "", 0, 10, 100, terms).total, 10);
        for (long long max : {100LL, 1000LL}) {
            expect_same_tasks("", 0, 1000, max);
            expect_same_tasks("", 5, 3, max);
            expect_same_tasks("apple", 0, 50, max);
            const Page groups = indexed->read_tasks("", 0, 1000, max);
            ASSERT_GT(groups.rows.size(), 3u);
            const auto count = static_cast<long long>(groups.rows.size());
            expect_same_tasks("", count - 1, 5, max);
            expect_same_tasks("", count, 5, max);
            expect_same_tasks("", -2, 0, max);
            for (std::size_t g : {std::size_t{0}, groups.rows.size() / 2, groups.rows.size() - 1}) {
                expect_same_tasks("", 0, 1000, max, groups.rows[g]["id"].get<std::string>());
                expect_same_tasks("", 1, 2, max, groups.rows[g]["id"].get<std::string>());
            }
            expect_same_tasks("", 0, 10, max, std::string("legacy:nope:1"));
        }
    }

    const std::vector<std::string> terms{"apple", "확인"};
    fixtures::TempDir indexed_dir, scanned_dir;
    WriterLock indexed_lock, scanned_lock;
    base::VirtualClock clock;
    std::unique_ptr<ExecutionHistory> indexed, scanned;
};

TEST_F(QueryPaths, IndexAndScanGiveTheSamePages) {
    expect_all_views_same();
    // Own appends reach the index incrementally; compaction and a cutoff change the views.
    for (int i = 0; i < 40; ++i) {
        append_both({{"at", "2027-01-02T00:00:" + std::to_string(10 + i) + "+00:00"}, {"job", "gather"},
                     {"message", i % 3 ? "apple 추가" : "중단: 추가"}, {"event", i % 10 ? "x" : "job_start"}});
    }
    expect_all_views_same();
    fixtures::write_text(indexed_dir.path() / "logs" / "execution-tracking-reset.json",
                         "{\"at\": \"2027-01-01T00:30:00+00:00\"}");
    fixtures::write_text(scanned_dir.path() / "logs" / "execution-tracking-reset.json",
                         "{\"at\": \"2027-01-01T00:30:00+00:00\"}");
    expect_all_views_same();
}

TEST_F(QueryPaths, PagingLimitsAndCounts) {
    fixtures::TempDir d;
    std::string basic;
    for (int i = 0; i < 150; ++i) basic += J({{"message", "m" + std::to_string(i)}}).dump() + "\n";
    basic += "x\n{\"message\":1}\n[]\n";
    // A hand-edited line nested far deeper than any row counts as invalid instead of crashing the query.
    basic += "{\"message\":\"deep\",\"d\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n";
    fixtures::write_text(d / "logs" / "execution-log.jsonl", basic);
    WriterLock lock;
    ExecutionHistory history(d / "logs", lock, clock);
    Page page = history.read("basic", "", 0, 0, 100);
    EXPECT_EQ(page.total, 100);
    EXPECT_EQ(page.invalid, 4);
    EXPECT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0]["message"], "m149");
    EXPECT_EQ(history.query_metadata().stored_count, 100);
    EXPECT_EQ(history.read("basic", "", 0, 5000, 1000).rows.size(), 150u);
    page = history.read("basic", "", 400, 10, 100);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_EQ(page.total, 100);
    EXPECT_EQ(history.read("basic", "", -5, 1, 100).rows[0]["message"], "m149");
}

TEST_F(QueryPaths, TrackingUnionCancelsDuplicatesAndHonoursTheCutoff) {
    fixtures::TempDir d;
    const J kept = {{"at", "2027-01-01T00:00:05+00:00"}, {"message", "apple kept"}};
    const J trimmed = {{"at", "2027-01-01T00:00:01+00:00"}, {"message", "apple trimmed"}};
    const J before_cutoff = {{"at", "2026-12-01T00:00:00+00:00"}, {"message", "apple before reset"}};
    fixtures::write_text(d / "logs" / "execution-log.jsonl", before_cutoff.dump() + "\n" + kept.dump() + "\n");
    fixtures::write_text(d / "logs" / "execution-tracking.jsonl", trimmed.dump() + "\n" + kept.dump() + "\n");
    fixtures::write_text(d / "logs" / "execution-tracking-reset.json", "{\"at\": \"2027-01-01T00:00:00+00:00\"}");
    WriterLock lock;
    ExecutionHistory history(d / "logs", lock, clock);
    Page page = history.read("tracking", "", 0, 10, 100, {"apple"});
    ASSERT_EQ(page.total, 2);
    EXPECT_EQ(page.rows[0]["message"], "apple kept");
    EXPECT_EQ(page.rows[1]["message"], "apple trimmed");
    page = history.read("tracking", "", 0, 10, 100, {});
    EXPECT_EQ(page.total, 0);
    EXPECT_TRUE(page.rows.empty());
}

TEST_F(QueryPaths, GroupsWithoutRunIds) {
    fixtures::TempDir d;
    const std::vector<J> rows = {
        {{"job", "gather"}, {"message", "a"}},
        {{"job", "gather"}, {"message", "b"}, {"progress", {{"completed", 2}}}},
        {{"job", "gather"}, {"message", "c"}, {"event", "job_returned"}},
        {{"job", "gather"}, {"message", "d"}},
        {{"job", "gather"}, {"message", "e"}, {"event", "job_start"}, {"job_label", ""}},
        {{"job", "gather"}, {"message", "f"}, {"event", "job_start"}, {"job_label", " "}},
        {{"job", "fishing"}, {"message", "g"}},
    };
    std::string text;
    for (const auto& r : rows) text += r.dump() + "\n";
    fixtures::write_text(d / "logs" / "execution-log.jsonl", text);
    WriterLock lock;
    ExecutionHistory history(d / "logs", lock, clock);
    const Page page = history.read_tasks("", 0, 100, 100);
    ASSERT_EQ(page.total, 5);
    // Newest first: g | f | e | d | a b c
    EXPECT_EQ(page.rows[4]["count"], 3);
    EXPECT_EQ(page.rows[4]["end_event"], "job_returned");
    EXPECT_EQ(page.rows[4]["completed_count"], 2);
    EXPECT_EQ(page.rows[4]["start_recorded"], false);
    EXPECT_EQ(page.rows[3]["count"], 1);
    EXPECT_EQ(page.rows[1]["start_recorded"], true);
    EXPECT_EQ(page.rows[1]["job_label"], "채집");
    EXPECT_EQ(page.rows[0]["job"], "fishing");
    EXPECT_EQ(page.rows[0]["id"].get<std::string>().rfind("legacy:", 0), 0u);
    const Page members = history.read_tasks("", 0, 100, 100, page.rows[4]["id"].get<std::string>());
    ASSERT_EQ(members.total, 3);
    EXPECT_EQ(members.rows[0]["message"], "c");
    EXPECT_EQ(history.read_tasks("", 0, 100, 100, std::string("run:none")).total, 0);
}

TEST_F(QueryPaths, ExportScopeReadsOneFrozenFrame) {
    for (ExecutionHistory* h : {indexed.get(), scanned.get()}) {
        const Page before = h->read("basic", "", 0, 1000, 1000, terms);
        {
            auto scope = h->frozen_queries("basic", 1000, terms);
            h->append({{"message", "during export"}}, 1000, terms);
            const Page during = h->read("basic", "", 0, 1000, 1000, terms);
            EXPECT_EQ(during.total, before.total);
            EXPECT_EQ(J(during.rows).dump(), J(before.rows).dump());
        }
        const Page after = h->read("basic", "", 0, 1, 1000, terms);
        EXPECT_EQ(after.total, before.total + 1);
        EXPECT_EQ(after.rows[0]["message"], "during export");
    }
}

TEST_F(QueryPaths, IndexIsDisposableAndFollowsOutsideChanges) {
    const fs::path logs = indexed_dir.path() / "logs";
    const Page first = indexed->read("basic", "", 0, 30, 1000, terms);
    ASSERT_TRUE(fs::exists(logs / "execution-query-cache.sqlite3"));

    fs::remove(logs / "execution-query-cache.sqlite3");
    append_both({{"message", "while deleted"}}, 1000);
    Page page = indexed->read("basic", "", 0, 30, 1000, terms);
    EXPECT_TRUE(indexed->query_metadata().indexed);
    EXPECT_EQ(page.rows[0]["message"], "while deleted");
    EXPECT_EQ(page.total, first.total + 1);
    EXPECT_TRUE(fs::exists(logs / "execution-query-cache.sqlite3"));

    {
        fixtures::ScopedEnv root("TORVEK_ENGINE_ROOT", "/some/other/engine");
        const Page again = indexed->read("basic", "", 0, 30, 1000, terms);
        EXPECT_TRUE(indexed->query_metadata().indexed);
        EXPECT_EQ(J(again.rows).dump(), J(page.rows).dump());
    }

    // An outside edit of the attention file is seen by the next attention query.
    fixtures::write_text(logs / "execution-attention.jsonl", J({{"message", "중단: edited"}}).dump() + "\n");
    page = indexed->read("attention", "", 0, 10, 1000, terms);
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(page.rows[0]["message"], "중단: edited");

    // 129 appends overflow the pending list; the stream is read again with the same result.
    for (int i = 0; i < 129; ++i) append_both({{"message", "burst " + std::to_string(i)}}, 1000);
    expect_same_read("basic", "", 0, 200, 1000);
    expect_same_read("basic", "burst 12", 0, 200, 1000);
}

// Runs one statement on the index file from outside the program.
void edit_index(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

TEST_F(QueryPaths, ChangedContractEmptiesAndRebuildsTheIndex) {
    const fs::path logs = indexed_dir.path() / "logs";
    const fs::path db = logs / "execution-query-cache.sqlite3";
    // The newest stored row is replaced behind the program's back; only a rebuild from the files undoes it.
    const std::string plant =
        "UPDATE records SET raw='{\"message\": \"planted\"}' WHERE mode='basic' AND pos=("
        "SELECT MAX(pos) FROM records WHERE mode='basic' AND raw IS NOT NULL)";
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    std::optional<fixtures::ScopedEnv> root;
    const Case cases[] = {
        {"engine root", [&] { root.emplace("TORVEK_ENGINE_ROOT", "/another/engine/root"); }},
        {"stored contract", [&] { edit_index(db, "UPDATE index_meta SET value='{}' WHERE key='contract'"); }},
    };
    const Page truth = scanned->read("basic", "", 0, 20, 1000, terms);
    const Page truth_groups = scanned->read_tasks("", 0, 20, 1000);
    for (const auto& c : cases) {
        WriterLock lock;
        ExecutionHistory(logs, lock, clock).read("basic", "", 0, 20, 1000, terms);
        edit_index(db, plant);
        {
            ExecutionHistory stale(logs, lock, clock);
            EXPECT_EQ(stale.read("basic", "", 0, 20, 1000, terms).rows[0]["message"], "planted") << c.name;
        }
        c.change();
        ExecutionHistory fresh(logs, lock, clock);
        const Page page = fresh.read("basic", "", 0, 20, 1000, terms);
        EXPECT_TRUE(fresh.query_metadata().indexed) << c.name;
        EXPECT_EQ(page.total, truth.total) << c.name;
        EXPECT_EQ(J(page.rows).dump(), J(truth.rows).dump()) << c.name;
        EXPECT_EQ(J(fresh.read_tasks("", 0, 20, 1000).rows).dump(), J(truth_groups.rows).dump()) << c.name;
    }
}

TEST_F(QueryPaths, DamagedIndexContentFallsBackToTheScanPath) {
    const fs::path logs = indexed_dir.path() / "logs";
    append_both({{"message", "damaged later"}, {"job", "gather"}}, 1000);
    const Page before = indexed->read("basic", "", 0, 30, 1000, terms);
    const Page groups_before = indexed->read_tasks("", 0, 30, 1000);
    ASSERT_TRUE(indexed->query_metadata().indexed);
    // The database stays a valid file, but a stored row no longer parses.
    std::string bytes = fixtures::read_text(logs / "execution-query-cache.sqlite3");
    const std::string stored = "{\"message\": \"damaged later\"";
    std::size_t hits = 0;
    for (auto at = bytes.find(stored); at != std::string::npos; at = bytes.find(stored, at + 1)) {
        bytes[at] = '#';
        ++hits;
    }
    ASSERT_GT(hits, 0u);
    fixtures::write_text(logs / "execution-query-cache.sqlite3", bytes);
    WriterLock lock;
    ExecutionHistory reopened(logs, lock, clock);
    const Page page = reopened.read("basic", "", 0, 30, 1000, terms);
    EXPECT_FALSE(reopened.query_metadata().indexed);
    EXPECT_EQ(J(page.rows).dump(), J(before.rows).dump());
    const Page groups = reopened.read_tasks("", 0, 30, 1000);
    EXPECT_EQ(J(groups.rows).dump(), J(groups_before.rows).dump());
}

}  // namespace
}  // namespace mini_torvek
