#pragma once
// The durable no-replay ledger of the quest engine's inputs: one SQLite file
// per quest item (`input-ledger.sqlite`), one row per operation id holding
// the fingerprint of the first command recorded under it and the canonical
// JSON of its latest receipt. An input is reserved here before any event
// reaches the desktop, and an id that has a row is never dispatched again,
// whatever the row says. Rows are never deleted.
//
// Every call opens its own connection, runs one transaction (committed on
// success, rolled back on failure) and closes the connection, so the input
// adapter and the official stop of one session share the file safely and a
// process killed between calls leaves only committed rows.
//
// Threads: no lock of its own; the callers serialise their use (the adapter
// under its lock and the process-wide input lock). Database failures raise
// base::SqliteError.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr const char* INPUT_LEDGER_FILE = "input-ledger.sqlite";

class InputLedger {
public:
    // Creates the missing parent folders and the table.
    explicit InputLedger(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The row of `operation_id`: true with its fingerprint and receipt
    // object, false (outputs untouched) when there is none.
    bool get(const std::string& operation_id, std::string* fingerprint, nlohmann::json* receipt) const;
    // Inserts a new row; an existing id fails with the database's
    // uniqueness error and changes nothing.
    void reserve(const std::string& operation_id, const std::string& fingerprint, const nlohmann::json& receipt);
    // Replaces the receipt of the row; an id without a row changes nothing.
    void finish(const std::string& operation_id, const nlohmann::json& receipt);

private:
    std::filesystem::path path_;
};

}  // namespace torvek2
