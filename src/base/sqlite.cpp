#include "base/sqlite.hpp"

#include <sqlite3.h>

namespace base {

void sqlite_fail(sqlite3* db, const std::string& what) {
    throw SqliteError(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

void sqlite_exec(sqlite3* db, const char* sql) {
    if (!db) sqlite_fail(db, "exec");
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "exec";
        sqlite3_free(error);
        throw SqliteError(message);
    }
}

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql) : db_(db) {
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite_fail(db, "prepare");
    }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int i, const std::string& v) {
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int i, long long v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int i) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
}

int SqliteStatement::parameter_index(const char* name) { return sqlite3_bind_parameter_index(stmt_, name); }

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite_fail(db_, "step");
}

void SqliteStatement::run() {
    try {
        while (step()) {
        }
    } catch (...) {
        reset();
        throw;
    }
    reset();
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::is_null(int c) { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
long long SqliteStatement::integer(int c) { return sqlite3_column_int64(stmt_, c); }
double SqliteStatement::real(int c) { return sqlite3_column_double(stmt_, c); }

std::string SqliteStatement::text(int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
}

void SqliteStatement::check(int rc) {
    if (rc != SQLITE_OK) sqlite_fail(db_, "bind");
}

SqliteDatabase::SqliteDatabase(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "open";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("open: " + message);
    }
}

SqliteDatabase::~SqliteDatabase() { close(); }

SqliteStatement& SqliteDatabase::cached(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        it = statements_.emplace(sql, std::make_unique<SqliteStatement>(db_, sql)).first;
    } else {
        it->second->reset();
    }
    return *it->second;
}

void SqliteDatabase::rollback() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteDatabase::close() {
    statements_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

namespace {
namespace sqlite_backup_detail {

// A path as the path part of a "file:" URI: the characters a URI gives a
// meaning to are percent-encoded.
std::string uri_path(const std::string& path) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out = "file:";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '%' || c == '?' || c == '#' || u < 0x21 || u == 0x7f) {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 15];
        } else {
            out += c;
        }
    }
    return out + "?mode=ro";
}

// Closes a connection on every exit.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

}  // namespace sqlite_backup_detail
}  // namespace

void sqlite_backup_readonly(const std::string& source, const std::string& target) {
    namespace sb = sqlite_backup_detail;
    sb::Connection from;
    if (sqlite3_open_v2(sb::uri_path(source).c_str(), &from.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite_fail(from.db, "open read-only");
    }
    sb::Connection to;
    const int create = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(target.c_str(), &to.db, create, nullptr) != SQLITE_OK) sqlite_fail(to.db, "open backup");
    sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (backup == nullptr) sqlite_fail(to.db, "backup");
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finish != SQLITE_OK) sqlite_fail(to.db, "backup");
}

}  // namespace base
