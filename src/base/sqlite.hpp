#pragma once
// A thin layer over SQLite: one open database, prepared statements with every
// value bound (never spliced into the SQL text), and one error type for every
// failure of the engine. The SQLite header stays out of this header.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace base {

// A failure reported by the database engine (prepare, bind, step, exec, open).
class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws SqliteError with `what`, a colon and the connection's last message.
[[noreturn]] void sqlite_fail(sqlite3* db, const std::string& what);

// Runs one or more statements that take no values.
void sqlite_exec(sqlite3* db, const char* sql);

// Copies the database at `source` into a new database file `target` with
// the engine's online backup, reading through a connection opened read-only
// (a "file:" URI with mode=ro), so committed write-ahead-log contents are
// included and writers are not disturbed. `target` must not exist. Throws
// SqliteError.
void sqlite_backup_readonly(const std::string& source, const std::string& target);

// One prepared statement. Values are always bound, never spliced.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int i, const std::string& v);
    SqliteStatement& bind(int i, const char* v) { return bind(i, std::string(v)); }
    SqliteStatement& bind(int i, long long v);
    SqliteStatement& bind(int i, double v);
    SqliteStatement& bind_null(int i);
    template <typename T>
    SqliteStatement& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind_null(i);
    }
    // Named parameters absent from the statement are skipped.
    template <typename T>
    SqliteStatement& bind_named(const char* name, const T& v) {
        const int i = parameter_index(name);
        return i ? bind(i, v) : *this;
    }
    SqliteStatement& bind_named_null(const char* name) {
        const int i = parameter_index(name);
        return i ? bind_null(i) : *this;
    }
    // True while a row is available.
    bool step();
    // Steps to the end and resets.
    void run();
    // Ready for new values; earlier bindings are cleared.
    void reset();
    bool is_null(int c);
    long long integer(int c);
    double real(int c);
    std::string text(int c);

private:
    int parameter_index(const char* name);
    void check(int rc);
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// An open database connection that keeps the statements it prepared, keyed by
// their SQL text, for reuse. Not thread-safe: the owner serialises its use.
class SqliteDatabase {
public:
    // `path` ":memory:" opens a private in-memory database. Throws SqliteError.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* handle() { return db_; }
    void exec(const char* sql) { sqlite_exec(db_, sql); }
    // A kept statement for `sql`, reset and with no values bound.
    SqliteStatement& cached(const std::string& sql);
    // Runs `work` in one transaction: committed when it returns, rolled back
    // (and the failure rethrown) when it throws.
    template <typename F>
    void transaction(F&& work) {
        exec("BEGIN");
        try {
            work();
            exec("COMMIT");
        } catch (...) {
            rollback();
            throw;
        }
    }
    // Rolls back an open transaction; does nothing when none is open.
    void rollback();
    std::size_t statement_count() const { return statements_.size(); }
    // Finalises the kept statements (they are prepared again when next used).
    void forget_statements() { statements_.clear(); }
    // Finalises every kept statement and closes the connection; later use fails.
    void close();
    bool closed() const { return db_ == nullptr; }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<SqliteStatement>> statements_;
};

}  // namespace base
