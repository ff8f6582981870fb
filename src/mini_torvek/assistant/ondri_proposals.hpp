#pragma once
// The proposal inbox: the one file torvek-app and torvek-mcp share at run
// time. A proposal is only a suggestion; nothing here opens the store, a
// queue or the game. Each operation opens its own connection for one
// transaction, so several processes can write at once.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
                          const nlohmann::json& evidence = nlohmann::json::object()) const;

    // At most the 100 newest rows, newest first.
    std::vector<nlohmann::json> rows() const { return list().rows; }
    ProposalList list() const;

private:
    std::filesystem::path path_;
};

}  // namespace mini_torvek
