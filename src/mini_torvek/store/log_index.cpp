#include "mini_torvek/store/log_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/store/log_queries.hpp"
#include "platform/env.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

// Any failure of the database, the file system or the stored content makes
// the index unusable for this query; the caller then answers from the scan
// path, since the index is disposable.
[[noreturn]] void rethrow_as_index_error() {
    try {
        throw;
    } catch (const IndexError&) {
        throw;
    } catch (const base::SqliteError& e) {
        throw IndexError(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        throw IndexError(e.what());
    } catch (const std::system_error& e) {
        throw IndexError(e.what());
    } catch (const nlohmann::json::exception& e) {
        // Damaged content inside an intact database file.
        throw IndexError(e.what());
    } catch (const std::logic_error& e) {
        throw IndexError(e.what());
    }
}

constexpr std::size_t PENDING_MAX_ENTRIES = 128;
constexpr std::size_t PENDING_MAX_CHARS = 2097152;
constexpr std::size_t CACHE_MAX_PAGES = 8;
constexpr std::size_t CACHE_MAX_CHARS = 4194304;
constexpr std::size_t CACHE_PAGE_MAX_CHARS = 1048576;

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS streams(mode TEXT PRIMARY KEY, fingerprint TEXT, lines INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records(mode TEXT, pos INTEGER, raw TEXT, search TEXT, identity TEXT, stamp REAL,
  gid INTEGER, digest TEXT, event TEXT, completed INTEGER, acquired INTEGER, PRIMARY KEY(mode, pos));
CREATE TABLE IF NOT EXISTS groups(gid INTEGER PRIMARY KEY, runid TEXT, job TEXT);
CREATE TABLE IF NOT EXISTS index_meta(key TEXT PRIMARY KEY, value TEXT);
CREATE INDEX IF NOT EXISTS log_identity ON records(mode, identity);
CREATE INDEX IF NOT EXISTS log_group ON records(gid, pos);
CREATE INDEX IF NOT EXISTS group_run ON groups(runid);
CREATE INDEX IF NOT EXISTS log_invalid ON records(mode, pos) WHERE raw IS NULL;
CREATE INDEX IF NOT EXISTS log_valid ON records(mode, pos) WHERE raw IS NOT NULL;
)sql";

const char* const ENDING_SQL = "('job_error','job_returned','job_cancelled','job_incomplete')";

using Statement = base::SqliteStatement;

void exec(sqlite3* db, const char* sql) { base::sqlite_exec(db, sql); }

LogRow parse_raw(const std::string& raw) { return LogRow::parse(raw); }

std::string page_json(const Page& page) {
    LogRow doc = {{"rows", page.rows}, {"total", page.total}, {"invalid", page.invalid}};
    return doc.dump();
}

Page page_from_json(const std::string& text) {
    const LogRow doc = LogRow::parse(text);
    Page page;
    for (const auto& r : doc["rows"]) page.rows.push_back(r);
    page.total = doc["total"].get<long long>();
    page.invalid = doc["invalid"].get<long long>();
    return page;
}

}  // namespace

std::string index_contract() {
    nlohmann::json contract = {{"engine_root", platform::get_env("TORVEK_ENGINE_ROOT").value_or("")},
                               {"product", std::string(PACKAGE_VERSION)},
                               {"revision", std::string(PACKAGE_REVISION)},
                               {"schema", 1}};
    return base::dump_canonical(contract, base::CanonicalStyle{false, true, -1});
}

// One open database for one query: tables ensured, a transaction begun and the
// contract checked; committed only when the work succeeded.
class HistoryIndex::Connection {
public:
    explicit Connection(HistoryIndex& index) {
        fs::path path;
        try {
            path = index.history_.index_path();
        } catch (const std::exception& e) {
            throw IndexError(e.what());
        }
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "open";
            sqlite3_close(db_);
            throw IndexError(message);
        }
        try {
            exec(db_, "PRAGMA cache_size=-1024; PRAGMA synchronous=NORMAL;");
            exec(db_, SCHEMA);
            exec(db_, "BEGIN");
            const std::string contract = index_contract();
            Statement get(db_, "SELECT value FROM index_meta WHERE key='contract'");
            const bool same = get.step() && get.text(0) == contract;
            get.reset();
            if (!same) {
                exec(db_, "DELETE FROM records; DELETE FROM groups; DELETE FROM streams; DELETE FROM index_meta;");
                Statement put(db_, "INSERT INTO index_meta(key, value) VALUES('contract', ?)");
                put.bind(1, contract).run();
                index.clear_cache();
                std::lock_guard lock(index.history_.writer_lock());
                index.pending_.clear();
                index.pending_chars_ = 0;
            }
        } catch (...) {
            sqlite3_close(db_);
            throw;
        }
    }
    ~Connection() {
        if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    void commit() {
        exec(db_, "COMMIT");
        committed_ = true;
    }
    sqlite3* db() { return db_; }

private:
    sqlite3* db_ = nullptr;
    bool committed_ = false;
};

namespace {

// Inserts lines of one stream, assigning basic rows to task groups.
class Inserter {
public:
    explicit Inserter(sqlite3* db)
        : db_(db),
          insert_(db, "INSERT OR REPLACE INTO records(mode, pos, raw, search, identity, stamp, gid, digest, event, "
                      "completed, acquired) VALUES(?,?,?,?,?,?,?,?,?,?,?)"),
          insert_invalid_(db, "INSERT OR REPLACE INTO records(mode, pos) VALUES(?,?)"),
          find_run_(db, "SELECT gid FROM groups WHERE runid = ? ORDER BY gid LIMIT 1"),
          group_of_(db, "SELECT runid, job FROM groups WHERE gid = ?"),
          new_group_(db, "INSERT INTO groups(runid, job) VALUES(?, ?)") {
        Statement get(db, "SELECT value FROM index_meta WHERE key='active'");
        if (get.step() && !get.is_null(0)) active_ = std::stoll(get.text(0));
    }

    void save_active() {
        Statement put(db_, "INSERT OR REPLACE INTO index_meta(key, value) VALUES('active', ?)");
        if (active_) {
            put.bind(1, std::to_string(*active_));
        } else {
            put.bind_null(1);
        }
        put.run();
    }
    void forget_active() { active_.reset(); }

    void insert(Stream stream, long long pos, std::string_view line) {
        const char* mode = stream_name(stream);
        auto row = parse_row(line);
        if (!row) {
            insert_invalid_.bind(1, mode).bind(2, pos).run();
            return;
        }
        const LogRow labelled = with_label(std::move(*row));
        const std::string raw = spaced_json(labelled);
        const std::string identity = row_identity(labelled);
        const auto metrics = log_task_metrics(labelled);
        std::optional<std::string> event;
        auto ev = labelled.find("event");
        if (ev != labelled.end() && ev->is_string()) event = ev->get<std::string>();
        std::optional<long long> gid;
        if (stream == Stream::basic) gid = assign_group(labelled, event);
        insert_.bind(1, mode).bind(2, pos).bind(3, raw).bind(4, casefold_search(raw)).bind(5, identity);
        insert_.bind(6, row_time(labelled)).bind(7, gid).bind(8, group_digest(labelled)).bind(9, event);
        insert_.bind(10, metrics.completed_count).bind(11, metrics.acquired_count);
        insert_.run();
    }

private:
    static std::string casefold_search(const std::string& raw) { return base::casefold(raw); }

    long long assign_group(const LogRow& row, const std::optional<std::string>& event) {
        const auto run = run_id_of(row);
        auto job_it = row.find("job");
        const std::string job = job_it == row.end() ? "null" : job_it->dump();
        std::optional<long long> gid;
        if (run) {
            find_run_.bind(1, *run);
            if (find_run_.step()) gid = find_run_.integer(0);
            find_run_.reset();
        } else if (active_ && event != std::string("job_start")) {
            group_of_.bind(1, *active_);
            if (group_of_.step() && group_of_.is_null(0) && group_of_.text(1) == job) gid = active_;
            group_of_.reset();
        }
        if (!gid) {
            new_group_.bind(1, run).bind(2, job).run();
            gid = sqlite3_last_insert_rowid(db_);
        }
        const bool ends = event && (*event == "job_error" || *event == "job_returned" || *event == "job_cancelled" ||
                                    *event == "job_incomplete");
        active_ = ends ? std::nullopt : gid;
        return *gid;
    }

    sqlite3* db_;
    Statement insert_, insert_invalid_, find_run_, group_of_, new_group_;
    std::optional<long long> active_;
};

}  // namespace

HistoryIndex::HistoryIndex(ExecutionHistory& history) : history_(history) {}
HistoryIndex::~HistoryIndex() = default;

void HistoryIndex::clear_cache() {
    cache_.clear();
    cache_chars_ = 0;
    ++version_;
}

std::optional<std::string> HistoryIndex::cached(const std::string& key) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == key) {
            cache_.splice(cache_.end(), cache_, it);
            return cache_.back().second;
        }
    }
    return std::nullopt;
}

void HistoryIndex::remember(const std::string& key, const std::string& page) {
    if (page.size() > CACHE_PAGE_MAX_CHARS) return;
    cache_.emplace_back(key, page);
    cache_chars_ += page.size();
    while (cache_.size() > CACHE_MAX_PAGES || cache_chars_ > CACHE_MAX_CHARS) {
        cache_chars_ -= cache_.front().second.size();
        cache_.pop_front();
    }
}

void HistoryIndex::appended(Stream stream, const std::string& line, const std::optional<Fingerprint>& before,
                            const std::optional<Fingerprint>& after, bool clean_tail) {
    std::error_code ec;
    if (!fs::exists(history_.index_path(), ec)) return;
    if (!clean_tail) {
        pending_.clear();
        pending_chars_ = 0;
        return;
    }
    pending_.push_back(Pending{stream, line.substr(0, line.size() - 1), fingerprint_text(before), fingerprint_text(after)});
    pending_chars_ += line.size();
    if (pending_.size() > PENDING_MAX_ENTRIES || pending_chars_ > PENDING_MAX_CHARS) {
        pending_.clear();
        pending_chars_ = 0;
    }
}

std::optional<double> HistoryIndex::sync(Connection& connection, const std::vector<Stream>& requested) {
    if (frozen.load() > 0) return last_cutoff_;
    sqlite3* db = connection.db();
    std::vector<Stream> modes{Stream::basic};
    for (Stream s : requested) {
        if (std::find(modes.begin(), modes.end(), s) == modes.end()) modes.push_back(s);
    }
    std::map<Stream, std::string> stored;
    {
        Statement get(db, "SELECT fingerprint FROM streams WHERE mode = ?");
        for (Stream s : modes) {
            get.bind(1, stream_name(s));
            if (get.step()) stored[s] = get.is_null(0) ? "null" : get.text(0);
            get.reset();
        }
    }
    std::vector<Pending> pending;
    std::unique_ptr<SourceSnapshot> frame;
    {
        std::lock_guard lock(history_.writer_lock());
        pending.swap(pending_);
        pending_chars_ = 0;
        std::map<Stream, std::string> expected = stored;
        for (const auto& p : pending) {
            auto it = expected.find(p.stream);
            if (it != expected.end() && it->second == p.before) it->second = p.after;
        }
        // Streams without a row are always copied.
        std::map<Stream, std::string> known;
        for (Stream s : modes) {
            if (expected.count(s)) known[s] = expected[s];
        }
        frame = std::make_unique<SourceSnapshot>(history_, modes, known);
    }
    // Only a sync that changes something writes to the database.
    std::optional<Inserter> writer;
    auto inserter = [&]() -> Inserter& {
        if (!writer) writer.emplace(db);
        return *writer;
    };
    if (!pending.empty()) {
        clear_cache();
        Statement get(db, "SELECT fingerprint, lines FROM streams WHERE mode = ?");
        Statement put(db, "UPDATE streams SET fingerprint = ?, lines = ? WHERE mode = ?");
        for (const auto& p : pending) {
            get.bind(1, stream_name(p.stream));
            const bool has = get.step();
            const std::string text = has ? (get.is_null(0) ? "null" : get.text(0)) : "";
            const long long lines = has ? get.integer(1) : 0;
            get.reset();
            if (!has || text != p.before) continue;
            inserter().insert(p.stream, lines + 1, p.line);
            put.bind(1, p.after).bind(2, lines + 1).bind(3, stream_name(p.stream)).run();
        }
    }
    for (Stream s : modes) {
        if (!frame->copied(s)) continue;
        Statement del(db, "DELETE FROM records WHERE mode = ?");
        del.bind(1, stream_name(s)).run();
        if (s == Stream::basic) {
            exec(db, "DELETE FROM groups; DELETE FROM index_meta WHERE key = 'active';");
            inserter().forget_active();
        }
        const std::string bytes = frame->content(s);
        const auto lines = split_lines(bytes);
        Inserter& into = inserter();
        for (std::size_t i = 0; i < lines.size(); ++i) into.insert(s, static_cast<long long>(i + 1), lines[i]);
        Statement put(db, "INSERT OR REPLACE INTO streams(mode, fingerprint, lines) VALUES(?, ?, ?)");
        put.bind(1, stream_name(s)).bind(2, fingerprint_text(frame->fingerprint_of(s)))
            .bind(3, static_cast<long long>(lines.size())).run();
        clear_cache();
    }
    if (writer) writer->save_active();
    last_cutoff_ = frame->cutoff();
    return last_cutoff_;
}

namespace {

long long invalid_count(sqlite3* db, Stream s) {
    Statement q(db, "SELECT COUNT(*) FROM records WHERE mode = ? AND raw IS NULL");
    q.bind(1, stream_name(s));
    q.step();
    return q.integer(0);
}

long long valid_count(sqlite3* db, Stream s) {
    Statement q(db, "SELECT lines FROM streams WHERE mode = ?");
    q.bind(1, stream_name(s));
    const long long lines = q.step() ? q.integer(0) : 0;
    return lines - invalid_count(db, s);
}

// Lowest position among the newest `maximum` valid basic records; nothing when none.
std::optional<long long> window_start(sqlite3* db, long long maximum, long long valid) {
    if (valid <= 0) return std::nullopt;
    if (valid <= maximum) return 1;
    Statement q(db, "SELECT pos FROM records WHERE mode = 'basic' AND raw IS NOT NULL ORDER BY pos DESC LIMIT 1 OFFSET ?");
    q.bind(1, maximum - 1);
    if (!q.step()) return 1;
    return q.integer(0);
}

std::string terms_json(const std::vector<std::string>& terms) { return LogRow(terms).dump(); }

}  // namespace

Page HistoryIndex::read(Stream stream, const std::string& query, long long offset, long long limit, long long maximum,
                        const std::vector<std::string>& terms) {
    try {
        Connection connection(*this);
        sqlite3* db = connection.db();
        std::vector<Stream> modes{Stream::basic};
        if (stream != Stream::basic) modes.push_back(stream);
        const auto cutoff = sync(connection, modes);
        const long long valid = valid_count(db, Stream::basic);
        history_.set_query_metadata(QueryMetadata{std::min(valid, maximum), maximum, true, {}});
        Page page;
        if (stream == Stream::tracking && terms.empty()) {
            connection.commit();
            return page;
        }
        const std::string key = LogRow::array({version_, stream_name(stream), query, offset, limit, maximum, terms,
                                               cutoff ? LogRow(*cutoff) : LogRow(nullptr)})
                                    .dump();
        if (auto hit = cached(key)) {
            connection.commit();
            return page_from_json(*hit);
        }
        const long long start = window_start(db, maximum, valid).value_or(1LL << 62);
        std::string candidates;
        std::string order;
        if (stream == Stream::basic) {
            candidates = "SELECT pos, raw, search FROM records WHERE mode = 'basic' AND raw IS NOT NULL AND pos >= :start";
            order = "pos DESC";
            page.invalid = invalid_count(db, Stream::basic);
        } else if (stream == Stream::attention) {
            candidates = "SELECT pos, raw, search FROM records WHERE mode = 'attention' AND raw IS NOT NULL";
            order = "pos DESC";
            page.invalid = invalid_count(db, Stream::attention);
        } else {
            candidates = R"sql(
              WITH kept AS (
                SELECT pos, raw, search, identity, stamp,
                       ROW_NUMBER() OVER (PARTITION BY identity ORDER BY pos) AS occ
                FROM records WHERE mode = 'basic' AND raw IS NOT NULL AND pos >= :start),
              tracked AS (
                SELECT identity, COUNT(*) AS n FROM records WHERE mode = 'tracking' AND raw IS NOT NULL
                GROUP BY identity),
              both_sources AS (
                SELECT pos, raw, search, stamp, 0 AS source FROM records WHERE mode = 'tracking' AND raw IS NOT NULL
                UNION ALL
                SELECT kept.pos, kept.raw, kept.search, kept.stamp, 1 AS source
                FROM kept LEFT JOIN tracked ON tracked.identity = kept.identity
                WHERE kept.occ > COALESCE(tracked.n, 0))
              SELECT pos, raw, search, stamp, source FROM both_sources
              WHERE EXISTS (SELECT 1 FROM json_each(:terms) WHERE instr(search, json_each.value) > 0)
                AND (:cutoff IS NULL OR (stamp IS NOT NULL AND stamp > :cutoff)))sql";
            order = "stamp IS NULL, stamp DESC, source DESC, pos DESC";
            page.invalid = invalid_count(db, Stream::basic) + invalid_count(db, Stream::tracking);
        }
        const std::string filter = " WHERE (:query = '' OR instr(search, :query) > 0)";
        auto prepare = [&](const std::string& sql) { return std::make_unique<Statement>(db, sql); };
        {
            auto count = prepare("SELECT COUNT(*) FROM (" + candidates + ")" + filter);
            // Without a search the page is picked from the index of valid lines
            // alone; only its own rows are read from the table.
            auto rows = query.empty() && stream != Stream::tracking
                            ? prepare("SELECT raw FROM records WHERE rowid IN (SELECT rowid FROM records "
                                      "WHERE mode = :mode AND raw IS NOT NULL AND pos >= :start "
                                      "ORDER BY pos DESC LIMIT :limit OFFSET :offset) ORDER BY pos DESC")
                            : prepare("SELECT raw FROM (" + candidates + ")" + filter + " ORDER BY " + order +
                                      " LIMIT :limit OFFSET :offset");
            for (Statement* st : {count.get(), rows.get()}) {
                st->bind_named(":start", stream == Stream::attention ? 0LL : start);
                st->bind_named(":mode", stream_name(stream));
                st->bind_named(":query", query);
                st->bind_named(":terms", terms_json(terms));
                if (cutoff) {
                    st->bind_named(":cutoff", *cutoff);
                } else {
                    st->bind_named_null(":cutoff");
                }
                st->bind_named(":limit", limit);
                st->bind_named(":offset", offset);
            }
            if (query.empty() && stream == Stream::basic) {
                // Every valid record from the window start on is in the view.
                page.total = std::min(valid, maximum);
            } else if (query.empty() && stream == Stream::attention) {
                page.total = valid_count(db, Stream::attention);
            } else {
                count->step();
                page.total = count->integer(0);
            }
            while (rows->step()) page.rows.push_back(parse_raw(rows->text(0)));
        }
        remember(key, page_json(page));
        connection.commit();
        return page;
    } catch (...) {
        rethrow_as_index_error();
    }
}

Page HistoryIndex::read_tasks(const std::string& query, long long offset, long long limit, long long maximum,
                              const std::optional<std::string>& task_id) {
    try {
        Connection connection(*this);
        sqlite3* db = connection.db();
        sync(connection, {Stream::basic});
        const long long valid = valid_count(db, Stream::basic);
        history_.set_query_metadata(QueryMetadata{std::min(valid, maximum), maximum, true, {}});
        const std::string key = LogRow::array({version_, "tasks", query, offset, limit, maximum,
                                               task_id ? LogRow(*task_id) : LogRow(nullptr)})
                                    .dump();
        if (auto hit = cached(key)) {
            connection.commit();
            return page_from_json(*hit);
        }
        Page page;
        page.invalid = invalid_count(db, Stream::basic);
        const auto start = window_start(db, maximum, valid);
        if (!start) {
            connection.commit();
            return page;
        }
        const std::string groups_sql = R"sql(
          WITH g AS (
            SELECT gid, MIN(pos) AS first, MAX(pos) AS last, COUNT(*) AS n FROM records
            WHERE mode = 'basic' AND raw IS NOT NULL AND pos >= :start GROUP BY gid),
          gd AS (
            SELECT g.gid, g.first, g.last, g.n, r.digest, groups.runid FROM g
            JOIN records r ON r.mode = 'basic' AND r.pos = g.first
            JOIN groups ON groups.gid = g.gid),
          gn AS (
            SELECT *, CASE WHEN runid IS NOT NULL THEN 'run:' || runid
                           ELSE 'legacy:' || digest || ':' || ROW_NUMBER() OVER (PARTITION BY digest ORDER BY first)
                      END AS id
            FROM gd)
          SELECT gid, first, last, n, runid, id FROM gn)sql";
        if (task_id) {
            Statement find(db, groups_sql + " WHERE id = :id");
            find.bind_named(":start", *start);
            find.bind_named(":id", *task_id);
            if (!find.step()) {
                connection.commit();
                return page;
            }
            const long long gid = find.integer(0);
            page.total = find.integer(3);
            Statement rows(db, "SELECT raw FROM records WHERE gid = :gid AND pos >= :start AND raw IS NOT NULL "
                               "ORDER BY pos DESC LIMIT :limit OFFSET :offset");
            rows.bind_named(":gid", gid);
            rows.bind_named(":start", *start);
            rows.bind_named(":limit", limit);
            rows.bind_named(":offset", offset);
            while (rows.step()) page.rows.push_back(parse_raw(rows.text(0)));
        } else {
            const std::string filter =
                " WHERE (:query = '' OR EXISTS (SELECT 1 FROM records v WHERE v.gid = gn.gid AND v.pos >= :start "
                "AND v.raw IS NOT NULL AND instr(v.search, :query) > 0))";
            Statement count(db, "SELECT COUNT(*) FROM (" + groups_sql + filter + ")");
            count.bind_named(":start", *start);
            count.bind_named(":query", query);
            count.step();
            page.total = count.integer(0);
            Statement list(db, groups_sql + filter + " ORDER BY first DESC LIMIT :limit OFFSET :offset");
            list.bind_named(":start", *start);
            list.bind_named(":query", query);
            list.bind_named(":limit", limit);
            list.bind_named(":offset", offset);
            Statement one(db, "SELECT raw FROM records WHERE mode = 'basic' AND pos = :pos");
            Statement starts(db, "SELECT raw FROM records WHERE gid = :gid AND pos >= :start AND raw IS NOT NULL "
                                 "AND event = 'job_start' ORDER BY pos DESC");
            Statement ending(db, std::string("SELECT raw FROM records WHERE gid = :gid AND pos >= :start AND raw IS NOT "
                                             "NULL AND event IN ") + ENDING_SQL + " ORDER BY pos DESC LIMIT 1");
            Statement completed(db, "SELECT completed FROM records WHERE gid = :gid AND pos >= :start AND completed "
                                    "IS NOT NULL ORDER BY pos DESC LIMIT 1");
            Statement acquired(db, "SELECT acquired FROM records WHERE gid = :gid AND pos >= :start AND acquired "
                                   "IS NOT NULL ORDER BY pos DESC LIMIT 1");
            auto raw_at = [&](long long pos) {
                one.bind_named(":pos", pos);
                one.step();
                LogRow row = parse_raw(one.text(0));
                one.reset();
                return row;
            };
            while (list.step()) {
                GroupPieces p;
                const long long gid = list.integer(0);
                p.first = raw_at(list.integer(1));
                p.last = raw_at(list.integer(2));
                p.count = list.integer(3);
                if (!list.is_null(4)) p.run_id = list.text(4);
                p.id = list.text(5);
                starts.bind_named(":gid", gid);
                starts.bind_named(":start", *start);
                while (starts.step()) {
                    p.starts_latest_first.push_back(parse_raw(starts.text(0)));
                    if (!log_job_label(p.starts_latest_first.back()).empty()) break;
                }
                starts.reset();
                ending.bind_named(":gid", gid);
                ending.bind_named(":start", *start);
                if (ending.step()) p.ending = parse_raw(ending.text(0));
                ending.reset();
                completed.bind_named(":gid", gid);
                completed.bind_named(":start", *start);
                if (completed.step()) p.completed = completed.integer(0);
                completed.reset();
                acquired.bind_named(":gid", gid);
                acquired.bind_named(":start", *start);
                if (acquired.step()) p.acquired = acquired.integer(0);
                acquired.reset();
                page.rows.push_back(task_group_record(p));
            }
        }
        remember(key, page_json(page));
        connection.commit();
        return page;
    } catch (...) {
        rethrow_as_index_error();
    }
}

}  // namespace mini_torvek
