#pragma once
// The proposal inbox: the one file torvek-app and torvek-mcp share at run
// time. A proposal is only a suggestion; nothing here opens the store, a
// queue or the game. Each operation opens its own connection for one
// transaction, so several processes can write at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace base {
class SqliteDatabase;
}

namespace mini_torvek {

inline constexpr std::string_view PROPOSALS_FILE_NAME = "ondri-proposals.sqlite";
inline constexpr std::string_view SOURCE_LOCAL_MODEL = "builtin_qwen";
inline constexpr std::string_view SOURCE_EXTERNAL_MCP = "external_mcp";
inline constexpr std::size_t PROPOSAL_LIST_LIMIT = 100;

// The newest proposals; rows whose stored body no longer decodes are left
// out and counted, so one damaged row never hides the others.
struct ProposalList {
    std::vector<nlohmann::json> rows;
    std::size_t skipped = 0;
};

class ProposalInbox {
public:
    // Creates `root` (link-checked) when missing and the table when missing.
    explicit ProposalInbox(const std::filesystem::path& root);

    const std::filesystem::path& path() const { return path_; }

    // A fresh connection (busy timeout 5 s) after the file check is repeated.
    std::unique_ptr<base::SqliteDatabase> connect() const;

    // Validates `value` (refusals propagate unchanged), stores it and returns
    // the row: id, at, source and every body field side by side.
    nlohmann::json submit(const nlohmann::json& value, std::string_view source,
                          const nlohmann::json& evidence) const;
    // The same with no evidence (an empty object).
    nlohmann::json submit(const nlohmann::json& value, std::string_view source) const;

    // At most the 100 newest rows, newest first.
    std::vector<nlohmann::json> rows() const;
    ProposalList list() const;
    // The same list over a connection the caller keeps.
    static ProposalList list(base::SqliteDatabase& db);

private:
    std::filesystem::path path_;
};

// The page's view of the inbox, read on every status poll. Another process
// may hold the file locked or have written a row that no longer decodes;
// neither may freeze the page. The view keeps one connection with a short
// busy timeout, re-reads only when a commit changed the file's data version,
// and after a failed read answers the last good list with the failure's text.
// Safe to call from several request threads.
class ProposalWatch {
public:
    static constexpr std::chrono::milliseconds READ_TIMEOUT{250};

    explicit ProposalWatch(const ProposalInbox& inbox, std::chrono::milliseconds busy_timeout = READ_TIMEOUT);
    ~ProposalWatch();
    ProposalWatch(const ProposalWatch&) = delete;
    ProposalWatch& operator=(const ProposalWatch&) = delete;

    struct View {
        std::vector<nlohmann::json> rows;
        std::size_t skipped = 0;
        std::string error;  // empty after a good read
    };
    View current();

private:
    const ProposalInbox& inbox_;
    const std::chrono::milliseconds busy_timeout_;
    std::mutex mutex_;  // guards every member below
    std::unique_ptr<base::SqliteDatabase> db_;
    std::optional<std::int64_t> version_;  // of the last good read
    View last_;
};

}  // namespace mini_torvek
