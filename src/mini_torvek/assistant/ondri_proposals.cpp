#include "mini_torvek/assistant/ondri_proposals.hpp"

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/core/paths.hpp"

namespace mini_torvek {
namespace {

constexpr const char* CREATE_PROPOSALS =
    "CREATE TABLE IF NOT EXISTS proposals (id TEXT PRIMARY KEY, at TEXT NOT NULL, "
    "source TEXT NOT NULL, body TEXT NOT NULL)";

std::string body_text(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

nlohmann::json row_of(std::string id, std::string at, std::string source, const nlohmann::json& body) {
    nlohmann::json row = {{"id", std::move(id)}, {"at", std::move(at)}, {"source", std::move(source)}};
    for (const auto& [key, member] : body.items()) row[key] = member;
    return row;
}

}  // namespace

ProposalInbox::ProposalInbox(const std::filesystem::path& root)
    : path_(plain_data_file(contained_directory(root) / std::string(PROPOSALS_FILE_NAME))) {
    connect()->exec(CREATE_PROPOSALS);
}

std::unique_ptr<base::SqliteDatabase> ProposalInbox::connect() const {
    auto db = std::make_unique<base::SqliteDatabase>(plain_data_file(path_).string());
    db->exec("PRAGMA busy_timeout = 5000");
    return db;
}

nlohmann::json ProposalInbox::submit(const nlohmann::json& value, std::string_view source,
                                     const nlohmann::json& evidence) const {
    const ValidatedProposal proposal = validate_proposal(value);
    const nlohmann::json body = {
        {"request", proposal.request},
        {"reason", proposal.reason},
        {"features", proposal.features},
        {"catalog_version", catalog_version()},
        {"evidence", evidence.is_object() ? evidence : nlohmann::json::object()},
    };
    std::string id = base::uuid4_hex();
    std::string at = base::iso_utc(base::system_clock().utc_now());
    auto db = connect();
    db->transaction([&] {
        db->cached("INSERT INTO proposals (id, at, source, body) VALUES (?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, at)
            .bind(3, std::string(source))
            .bind(4, body_text(body))
            .run();
    });
    db->close();
    return row_of(std::move(id), std::move(at), std::string(source), body);
}

nlohmann::json ProposalInbox::submit(const nlohmann::json& value, std::string_view source) const {
    return submit(value, source, nlohmann::json::object());
}

std::vector<nlohmann::json> ProposalInbox::rows() const { return list().rows; }

ProposalList ProposalInbox::list() const {
    auto db = connect();
    ProposalList out = list(*db);
    db->close();
    return out;
}

ProposalList ProposalInbox::list(base::SqliteDatabase& db) {
    ProposalList out;
    auto& select = db.cached("SELECT id, at, source, body FROM proposals ORDER BY at DESC LIMIT ?");
    struct Reset {
        base::SqliteStatement& statement;
        ~Reset() { statement.reset(); }
    } reset{select};
    select.bind(1, static_cast<long long>(PROPOSAL_LIST_LIMIT));
    while (select.step()) {
        if (select.is_null(0) || select.is_null(1) || select.is_null(2) || select.is_null(3)) {
            ++out.skipped;
            continue;
        }
        const auto body = nlohmann::json::parse(select.text(3), nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            ++out.skipped;
            continue;
        }
        out.rows.push_back(row_of(select.text(0), select.text(1), select.text(2), body));
    }
    return out;
}

ProposalWatch::ProposalWatch(const ProposalInbox& inbox, std::chrono::milliseconds busy_timeout)
    : inbox_(inbox), busy_timeout_(busy_timeout) {}

ProposalWatch::~ProposalWatch() = default;

ProposalWatch::View ProposalWatch::current() {
    std::lock_guard lock(mutex_);
    try {
        if (!db_) {
            db_ = std::make_unique<base::SqliteDatabase>(plain_data_file(inbox_.path()).string());
            db_->exec(("PRAGMA busy_timeout = " + std::to_string(busy_timeout_.count())).c_str());
            version_.reset();
        }
        auto& version_query = db_->cached("PRAGMA data_version");
        std::int64_t version = 0;
        if (version_query.step()) version = version_query.integer(0);
        version_query.reset();
        if (version_ && *version_ == version && last_.error.empty()) return last_;
        ProposalList list = ProposalInbox::list(*db_);
        last_ = View{std::move(list.rows), list.skipped, {}};
        version_ = version;
    } catch (const std::exception& e) {
        // A fresh connection next time: the file may have been replaced.
        db_.reset();
        version_.reset();
        last_.error = e.what();
    }
    return last_;
}

}  // namespace mini_torvek
