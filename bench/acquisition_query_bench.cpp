// Acquisition-history pages on a file of 1,000,000 events and 100,000 total
// rows (several owners, two tracker sessions): each tracker query against
// the same count and page statements prepared once and run straight through
// SQLite with the same values, in the same run. Also one unchanged and one
// changed 2,000-row sample.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "mini_torvek/gameio/acquisition.hpp"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr long long EVENTS = 1000000;
constexpr long long BIG_OWNER_TOTALS = 90000;  // 60,000 of them match "검,석"
constexpr long long SMALL_TOTALS = 5000;       // another owner, and the other session
const char* const SESSION = "0123456789abcdef0123456789abcdef";
const char* const OWNER = "[\"character_id\", \"00000000000000aa\"]";
const char* const PREFIXES[3] = {"강철검", "석탄", "깃털"};

std::string item_name(long long i) { return std::string(PREFIXES[i % 3]) + std::to_string(i); }

json profile(const std::string& key, const std::string& name) {
    return {{"key", key},           {"server", "류트"},        {"name", name},  {"period", 0},
            {"running", false},     {"started", nullptr},     {"stopped", nullptr}, {"elapsed", 0.0},
            {"anchor", false},      {"provisional", false},   {"identity_confirmed", true},
            {"promotable", true},   {"period_history", json::array()}};
}

void run(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "exec";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

struct History {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    fs::path file = root / "acquisitions.sqlite3";
    base::SystemClock clock;
    std::unique_ptr<mini_torvek::AcquisitionTracker> tracker;
    sqlite3* raw = nullptr;

    History() {
        fs::create_directories(root);
        {
            mini_torvek::AcquisitionTracker creator(file, clock, base::local_utc_offset, true);
        }
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        run(db, "PRAGMA synchronous=OFF; BEGIN");
        sqlite3_stmt* ev = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO acquisition_events(id, session, character, category, name, quantity, observed, "
                           "period, tracking_epoch) VALUES(?,?,?,'재료',?,?,?,NULL,0)",
                           -1, &ev, nullptr);
        for (long long i = 1; i <= EVENTS; ++i) {
            const bool other = i % 5 == 0;
            const std::string owner = other ? "[\"character_id\", \"00000000000000bb\"]" : OWNER;
            const std::string name = item_name(i % BIG_OWNER_TOTALS);
            char observed[40];
            std::snprintf(observed, sizeof observed, "2027-01-%02lldT%02lld:%02lld:%02lld+09:00", 1 + i / 86400 % 28,
                          i / 3600 % 24, i / 60 % 60, i % 60);
            sqlite3_bind_int64(ev, 1, i);
            sqlite3_bind_text(ev, 2, i % 7 == 0 ? "ffffffffffffffffffffffffffffffff" : SESSION, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ev, 3, owner.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ev, 4, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ev, 5, i % 11 == 0 ? -(i % 4 + 1) : i % 9 + 1);
            sqlite3_bind_text(ev, 6, observed, -1, SQLITE_TRANSIENT);
            sqlite3_step(ev);
            sqlite3_reset(ev);
        }
        sqlite3_finalize(ev);
        sqlite3_stmt* tot = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO acquisition_totals(session, character, scope, category, name, quantity, "
                           "observed) VALUES(?,?,0,'재료',?,?,?)",
                           -1, &tot, nullptr);
        auto totals = [&](const char* session, const char* owner, long long n) {
            for (long long i = 0; i < n; ++i) {
                const std::string name = item_name(i);
                sqlite3_bind_text(tot, 1, session, -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(tot, 2, owner, -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(tot, 3, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(tot, 4, i % 97 + 1);
                sqlite3_bind_text(tot, 5, "2027-01-01T00:00:00+09:00", -1, SQLITE_TRANSIENT);
                sqlite3_step(tot);
                sqlite3_reset(tot);
            }
        };
        totals(SESSION, OWNER, BIG_OWNER_TOTALS);
        totals(SESSION, "[\"character_id\", \"00000000000000bb\"]", SMALL_TOTALS);
        totals("ffffffffffffffffffffffffffffffff", OWNER, SMALL_TOTALS);
        sqlite3_finalize(tot);
        nlohmann::ordered_json payload = {
            {"schema", 1},
            {"session", SESSION},
            {"characters",
             {{OWNER, profile(OWNER, "루나")},
              {"[\"character_id\", \"00000000000000bb\"]", profile("[\"character_id\", \"00000000000000bb\"]", "솔")}}},
            {"aliases", json::object()},
            {"tracking_epoch", 0},
            {"log_reset_event_id", 0},
            {"event_serial", EVENTS},
            {"provisional_serial", 0},
            {"observations", 0},
            {"revision", 0}};
        sqlite3_stmt* meta = nullptr;
        sqlite3_prepare_v2(db, "UPDATE acquisition_metadata SET payload = ? WHERE key = 'current'", -1, &meta, nullptr);
        const std::string text = payload.dump();
        sqlite3_bind_text(meta, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(meta);
        sqlite3_finalize(meta);
        run(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE); ANALYZE");
        sqlite3_close(db);
        tracker = std::make_unique<mini_torvek::AcquisitionTracker>(file, clock, base::local_utc_offset, true);
        if (!tracker->view_state()["recovered"].get<bool>()) throw std::runtime_error("the bench state was not restored");
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    ~History() {
        sqlite3_close(raw);
        tracker.reset();
        fs::remove_all(root);
    }
};

History& history() {
    static History instance;
    return instance;
}

// The tracker's count and page statements, prepared once, with the same values.
struct RawQuery {
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* page = nullptr;
    RawQuery(sqlite3* db, const std::string& filter, const std::string& order, int limit_index) : limit_index(limit_index) {
        sqlite3_prepare_v2(db, ("SELECT COUNT(*) " + filter).c_str(), -1, &count, nullptr);
        const std::string sql = "SELECT name, quantity, observed, category " + filter + order + " LIMIT ?" +
                                std::to_string(limit_index) + " OFFSET ?" + std::to_string(limit_index + 1);
        sqlite3_prepare_v2(db, sql.c_str(), -1, &page, nullptr);
    }
    ~RawQuery() {
        sqlite3_finalize(count);
        sqlite3_finalize(page);
    }
    int limit_index;
    template <typename Bind>
    long long once(const Bind& bind, long long offset) {
        long long total = 0;
        bind(count);
        if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        bind(page);
        sqlite3_bind_int64(page, limit_index, 1000);
        sqlite3_bind_int64(page, limit_index + 1, offset);
        long long rows = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(page, 0));
            benchmark::DoNotOptimize(sqlite3_column_int64(page, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(page, 2));
            benchmark::DoNotOptimize(sqlite3_column_text(page, 3));
            ++rows;
        }
        sqlite3_reset(page);
        return total + rows;
    }
};

void bind_text(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BM_TotalKeywordsTracker(benchmark::State& state) {
    auto& h = history();
    for (auto _ : state) {
        auto page = h.tracker->rows(OWNER, "total", "검,석", "quantity", true, state.range(0), 1000);
        benchmark::DoNotOptimize(page.rows.data());
        if (page.total != 60000) state.SkipWithError("unexpected total");
    }
}
BENCHMARK(BM_TotalKeywordsTracker)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_TotalKeywordsRaw(benchmark::State& state) {
    auto& h = history();
    RawQuery q(h.raw,
               "FROM acquisition_totals WHERE session = ?1 AND character = ?2 AND scope = ?3 AND "
               "(name LIKE ?4 ESCAPE '\\' OR name LIKE ?5 ESCAPE '\\')",
               " ORDER BY quantity DESC, name ASC, category ASC", 6);
    auto bind = [](sqlite3_stmt* st) {
        bind_text(st, 1, SESSION);
        bind_text(st, 2, OWNER);
        sqlite3_bind_int64(st, 3, 0);
        bind_text(st, 4, "%검%");
        bind_text(st, 5, "%석%");
    };
    for (auto _ : state) benchmark::DoNotOptimize(q.once(bind, state.range(0)));
}
BENCHMARK(BM_TotalKeywordsRaw)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_LogTracker(benchmark::State& state) {
    auto& h = history();
    for (auto _ : state) {
        auto page = h.tracker->rows(OWNER, "log", "", "observed", true, 0, 1000);
        benchmark::DoNotOptimize(page.rows.data());
    }
}
BENCHMARK(BM_LogTracker)->Unit(benchmark::kMillisecond);

void BM_LogRaw(benchmark::State& state) {
    auto& h = history();
    RawQuery q(h.raw, "FROM acquisition_events WHERE session = ?1 AND character = ?2 AND id > ?3",
               " ORDER BY observed DESC, id DESC", 4);
    auto bind = [](sqlite3_stmt* st) {
        bind_text(st, 1, SESSION);
        bind_text(st, 2, OWNER);
        sqlite3_bind_int64(st, 3, 0);
    };
    for (auto _ : state) benchmark::DoNotOptimize(q.once(bind, 0));
}
BENCHMARK(BM_LogRaw)->Unit(benchmark::kMillisecond);

const std::string ITEM = item_name(4);

void BM_ItemEventsTracker(benchmark::State& state) {
    auto& h = history();
    for (auto _ : state) {
        auto page = h.tracker->item_events(OWNER, "재료", ITEM, 0, 1000);
        benchmark::DoNotOptimize(page.rows.data());
        if (page.total == 0) state.SkipWithError("no events for the item");
    }
}
BENCHMARK(BM_ItemEventsTracker)->Unit(benchmark::kMicrosecond);

void BM_ItemEventsRaw(benchmark::State& state) {
    auto& h = history();
    RawQuery q(h.raw,
               "FROM acquisition_events WHERE session = ?1 AND character = ?2 AND tracking_epoch = ?3 AND "
               "category = ?4 AND name = ?5 AND quantity > 0",
               " ORDER BY observed DESC, id DESC", 6);
    auto bind = [](sqlite3_stmt* st) {
        bind_text(st, 1, SESSION);
        bind_text(st, 2, OWNER);
        sqlite3_bind_int64(st, 3, 0);
        bind_text(st, 4, "재료");
        bind_text(st, 5, ITEM);
    };
    for (auto _ : state) benchmark::DoNotOptimize(q.once(bind, 0));
}
BENCHMARK(BM_ItemEventsRaw)->Unit(benchmark::kMicrosecond);

json big_bag(long long extra) {
    json rows = json::array();
    for (int i = 0; i < 2000; ++i) {
        rows.push_back({{"DisplayName", item_name(i)},
                        {"Category", "재료"},
                        {"Count", i == 1 ? 5 + extra : i % 50 + 1},
                        {"Location", i % 4 ? "inventory" : "account_storage"},
                        {"ItemId", i}});
    }
    return rows;
}

void BM_SampleUnchanged(benchmark::State& state) {
    auto& h = history();
    const json identity = {{"character_id", "00000000000000aa"}, {"name", "루나"}, {"server", "류트"}};
    const json rows = big_bag(0);
    h.tracker->observe(identity, rows);
    h.tracker->observe(identity, rows);
    for (auto _ : state) h.tracker->observe(identity, rows);
}
BENCHMARK(BM_SampleUnchanged)->Unit(benchmark::kMicrosecond);

void BM_SampleChanged(benchmark::State& state) {
    auto& h = history();
    const json identity = {{"character_id", "00000000000000aa"}, {"name", "루나"}, {"server", "류트"}};
    const json rows[2] = {big_bag(0), big_bag(1)};
    h.tracker->observe(identity, rows[0]);
    long long i = 0;
    for (auto _ : state) h.tracker->observe(identity, rows[++i % 2]);
}
BENCHMARK(BM_SampleChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
