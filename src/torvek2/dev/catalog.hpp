#pragma once
// The developer tools' view of a pinned snapshot of static definitions:
// quests, movement destinations, gather nodes, processing recipes and the
// authored action paths, with the synthetic executor's action contracts, a
// stored coverage document and a dependency table. Every snapshot file is
// pinned by its SHA-256 in data/sources.json and construction refuses a
// changed or escaping one, so nothing runs on definitions nobody reviewed.
// It holds static definitions only, never facts about the game or server.
//
// Everything is read once, at construction, and kept; a failure leaves no
// partial catalog. A Catalog is an immutable value (copies share the loaded
// documents). Threads: any, for reading.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view SOURCES_FILE = "data/sources.json";
inline constexpr std::string_view SNAPSHOT_FOLDER = "data/snapshots";

inline constexpr std::string_view MSG_SNAPSHOT_ESCAPES = "Source snapshot escapes installation";
inline constexpr std::string_view MSG_SNAPSHOT_CHANGED = "Source changed; review impact before execution: ";
inline constexpr std::string_view MSG_UNKNOWN_DEPENDENCY = "Unknown dependency identifier";
inline constexpr std::string_view MSG_UNKNOWN_SOURCE = "Unknown source identifier: ";

inline constexpr std::string_view QUEST_ROW_STATUS = "정적 정의 · 수락/현재 진행 미확인";
inline constexpr std::string_view GATHER_ROW_STATUS = "과거 목록 · 현재 해금 미확인";
inline constexpr std::string_view PROCESSING_ROW_STATUS = "과거 목록 · 실행 미연결";

class Catalog {
public:
    // Loads and verifies everything below `base` (default: the engine root):
    // the source list, every pinned source, the five snapshots, the contracts,
    // the coverage document and the dependency table. Refusals are
    // std::invalid_argument with the messages above; a missing or unreadable
    // file raises its file or parse error.
    explicit Catalog(std::optional<std::filesystem::path> base = std::nullopt);

    // Checks every source record in list order: inside the (link-resolved)
    // root, and its bytes hashing to the pinned digest.
    void verify_sources() const;
    // Parses data/snapshots/<name>.
    nlohmann::json load(std::string_view name) const;

    // The first quest whose id, written as text, equals `identifier` written
    // as text (so 7658096 and "7658096" find the same quest).
    std::optional<nlohmann::json> quest(const nlohmann::json& identifier) const;
    // Rows {id, name, kind, source, status} of quests, then gather nodes, then
    // recipes whose written form contains the case-folded query; the first
    // `limit` in that order.
    nlohmann::json search(std::string_view query = "", std::size_t limit = 100) const;
    // The sorted dependency closure of `changed`, the changed ones included.
    std::vector<std::string> impact(const std::vector<std::string>& changed) const;
    // {source, changed, old_sha256, candidate_sha256, invalidate, applied}
    // for a candidate file of one source; never replaces anything.
    nlohmann::json inspect_update(std::string_view source_id, const std::filesystem::path& candidate) const;

    const std::filesystem::path& root() const;
    const nlohmann::json& sources() const;
    const nlohmann::json& quests() const;
    const nlohmann::json& movement() const;
    const nlohmann::json& gather() const;
    const nlohmann::json& processing() const;
    const nlohmann::json& routes() const;
    const nlohmann::json& contracts() const;
    // The stored coverage document, members in the file's order.
    const nlohmann::ordered_json& coverage() const;
    const nlohmann::json& dependencies() const;
    // SHA-256 of {contracts, dependencies, sources} with sorted keys, ", " and
    // ": " separators and every non-ASCII character escaped.
    const std::string& fingerprint() const;

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

// SHA-256 of a document as the catalog and fixture fingerprints write it:
// sorted keys, ", " and ": ", non-ASCII escaped as \uXXXX.
std::string escaped_fingerprint(const nlohmann::json& value);

}  // namespace torvek2
