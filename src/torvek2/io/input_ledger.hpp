#pragma once
// The durable no-replay ledger of the quest engine's inputs: one SQLite file
// per quest item (`input-ledger.sqlite`), one row per operation id holding
// the fingerprint of the first command recorded under it and the canonical
// JSON of its latest receipt. An input is reserved here before any event
// reaches the desktop, and an id that has a row is never dispatched again,
// whatever the row says. Rows are never deleted.
//
// A ledger keeps one connection to its file, opened with it: a send makes
// three calls, and opening a connection for each cost more than the
// statements themselves. Every call runs one statement, which SQLite runs
// as a transaction of its own (committed when it completes, rolled back
// when it fails), so a process killed between calls leaves only committed
// rows, and another connection to the file (a second ledger, another
// process) sees a row once it is committed.
//
// Threads: any; the calls of one ledger take its own lock (the adapter and
// the official stop of one session share one ledger, under the adapter's
// send lock besides). Database failures raise base::SqliteError.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace base {
class SqliteDatabase;
}

namespace torvek2 {

inline constexpr const char* INPUT_LEDGER_FILE = "input-ledger.sqlite";

class InputLedger {
public:
    // Creates the missing parent folders and the table.
    explicit InputLedger(std::filesystem::path path);
    ~InputLedger();
    InputLedger(const InputLedger&) = delete;
    InputLedger& operator=(const InputLedger&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The row of `operation_id`: true with its fingerprint and receipt
    // object, false (outputs untouched) when there is none.
    bool get(const std::string& operation_id, std::string* fingerprint, nlohmann::json* receipt) const;
    // Inserts a new row; an existing id fails with the database's
    // uniqueness error and changes nothing.
    void reserve(const std::string& operation_id, const std::string& fingerprint, const nlohmann::json& receipt);
    // Replaces the receipt of the row; an id without a row changes nothing.
    void finish(const std::string& operation_id, const nlohmann::json& receipt);
    // Whether any input was ever reserved here.
    bool empty() const;

private:
    std::filesystem::path path_;
    // Guards `db_` and the statements it keeps.
    mutable std::mutex mutex_;
    std::unique_ptr<base::SqliteDatabase> db_;
};

}  // namespace torvek2
