#include "torvek2/io/input_ledger.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "torvek2/io/live_io.hpp"

namespace torvek2 {

InputLedger::InputLedger(std::filesystem::path path) : path_(std::move(path)) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    base::SqliteDatabase db(path_.string());
    db.transaction([&] {
        db.exec("CREATE TABLE IF NOT EXISTS inputs (operation_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
                "receipt TEXT NOT NULL)");
    });
}

// Each call runs one statement on its own connection; SQLite runs a lone
// statement as one transaction of its own (committed when it completes,
// rolled back when it fails), so no BEGIN and COMMIT are sent around it.
bool InputLedger::get(const std::string& operation_id, std::string* fingerprint, nlohmann::json* receipt) const {
    base::SqliteDatabase db(path_.string());
    bool found = false;
    std::string stored_fingerprint;
    std::string stored_receipt;
    {
        base::SqliteStatement select(db.handle(), "SELECT fingerprint, receipt FROM inputs WHERE operation_id = ?");
        select.bind(1, operation_id);
        if (select.step()) {
            found = true;
            stored_fingerprint = select.text(0);
            stored_receipt = select.text(1);
        }
    }
    if (!found) return false;
    if (fingerprint) *fingerprint = std::move(stored_fingerprint);
    if (receipt) *receipt = base::parse_strict(stored_receipt);
    return true;
}

void InputLedger::reserve(const std::string& operation_id, const std::string& fingerprint,
                          const nlohmann::json& receipt) {
    const std::string text = canonical(receipt);
    base::SqliteDatabase db(path_.string());
    base::SqliteStatement insert(db.handle(), "INSERT INTO inputs (operation_id, fingerprint, receipt) VALUES (?, ?, ?)");
    insert.bind(1, operation_id).bind(2, fingerprint).bind(3, text);
    insert.run();
}

void InputLedger::finish(const std::string& operation_id, const nlohmann::json& receipt) {
    const std::string text = canonical(receipt);
    base::SqliteDatabase db(path_.string());
    base::SqliteStatement update(db.handle(), "UPDATE inputs SET receipt = ? WHERE operation_id = ?");
    update.bind(1, text).bind(2, operation_id);
    update.run();
}

}  // namespace torvek2
