#pragma once
// The disposable query index of the display logs: an SQLite file that
// mirrors the three streams line by line so that counts, the tracking union
// and task groups are computed by the database and only the requested page is
// read. Never authoritative: rebuilt per stream when a file changed behind
// its back, emptied when the program's contract changes, safe to delete.

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mini_torvek/store/log_streams.hpp"

namespace mini_torvek {

// A database or file failure of the index; callers fall back to the scan path.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The contract text the index was built for (engine root, version, revision).
std::string index_contract();

class HistoryIndex {
public:
    explicit HistoryIndex(ExecutionHistory& history);
    ~HistoryIndex();
    HistoryIndex(const HistoryIndex&) = delete;
    HistoryIndex& operator=(const HistoryIndex&) = delete;

    // Called by the streams, under the writer lock, after each written line.
    void appended(Stream stream, const std::string& line, const std::optional<Fingerprint>& before,
                  const std::optional<Fingerprint>& after, bool clean_tail);

    // Arguments already checked, clamped and case-folded by the caller.
    Page read(Stream stream, const std::string& query, long long offset, long long limit, long long maximum,
              const std::vector<std::string>& terms);
    Page read_tasks(const std::string& query, long long offset, long long limit, long long maximum,
                    const std::optional<std::string>& task_id);

    // Export scopes: while above 0 the index neither synchronises nor drops pages.
    std::atomic<int> frozen{0};

private:
    struct Pending {
        Stream stream;
        std::string line;
        std::string before;
        std::string after;
    };
    class Connection;
    friend class Connection;

    std::optional<double> sync(Connection& db, const std::vector<Stream>& modes);
    void clear_cache();
    std::optional<std::string> cached(const std::string& key);
    void remember(const std::string& key, const std::string& page);

    ExecutionHistory& history_;
    // Guarded by the writer lock.
    std::vector<Pending> pending_;
    std::size_t pending_chars_ = 0;
    // Guarded by the query lock.
    std::list<std::pair<std::string, std::string>> cache_;
    std::size_t cache_chars_ = 0;
    std::uint64_t version_ = 0;
    std::optional<double> last_cutoff_;
};

}  // namespace mini_torvek
