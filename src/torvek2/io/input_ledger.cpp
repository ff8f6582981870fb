#include "torvek2/io/input_ledger.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "torvek2/io/live_io.hpp"

namespace torvek2 {

InputLedger::InputLedger(std::filesystem::path path) : path_(std::move(path)) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    db_ = std::make_unique<base::SqliteDatabase>(path_.string());
    db_->transaction([&] {
        db_->exec("CREATE TABLE IF NOT EXISTS inputs (operation_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
                  "receipt TEXT NOT NULL)");
    });
}

InputLedger::~InputLedger() = default;

// Each call runs one statement; SQLite runs a lone statement as one
// transaction of its own, so no BEGIN and COMMIT are sent around it.
bool InputLedger::get(const std::string& operation_id, std::string* fingerprint, nlohmann::json* receipt) const {
    bool found = false;
    std::string stored_fingerprint;
    std::string stored_receipt;
    {
        const std::lock_guard lock(mutex_);
        base::SqliteStatement& select = db_->cached("SELECT fingerprint, receipt FROM inputs WHERE operation_id = ?");
        // A stepped statement holds its read until reset: released however the read ends.
        struct Reset {
            base::SqliteStatement& statement;
            ~Reset() { statement.reset(); }
        } reset{select};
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
    const std::lock_guard lock(mutex_);
    db_->cached("INSERT INTO inputs (operation_id, fingerprint, receipt) VALUES (?, ?, ?)")
        .bind(1, operation_id)
        .bind(2, fingerprint)
        .bind(3, text)
        .run();
}

void InputLedger::finish(const std::string& operation_id, const nlohmann::json& receipt) {
    const std::string text = canonical(receipt);
    const std::lock_guard lock(mutex_);
    db_->cached("UPDATE inputs SET receipt = ? WHERE operation_id = ?").bind(1, text).bind(2, operation_id).run();
}

bool InputLedger::empty() const {
    base::SqliteDatabase db(path_.string());
    base::SqliteStatement select(db.handle(), "SELECT 1 FROM inputs LIMIT 1");
    return !select.step();
}

}  // namespace torvek2
