#pragma once
// The display-log streams: three append-only JSON-lines files in the logs
// folder (every row; rows that need attention; rows that matched the tracking
// keywords), their recovery side files, and source frames that give readers a
// private copy of the files. The basic stream is authoritative; a failed
// write of a derived stream never fails the row, it opens a gap that a later
// query recovers from the basic stream.
//
// One program normally writes a logs folder (the single-window lock keeps a
// second away), but every change of the stream files also takes the folder's
// lock file ("execution-log.lock"), so two programs that meet anyway never
// tear a row, lose one, or replace a file the other has just appended to.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {
class LockFile;
}

#include "base/clock.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/log_rows.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_BAD_STREAM = "로그 분류를 확인해 주세요.";
inline constexpr std::string_view MSG_CUTOFF_UNREADABLE = "로그 추적 초기화 기록을 읽을 수 없습니다.";
inline constexpr std::string_view MSG_SOURCE_CHANGED = "로그 원본이 외부에서 변경되었습니다. 다음 조회에서 다시 확인합니다.";

enum class Stream { basic = 0, attention = 1, tracking = 2 };
inline constexpr std::array<Stream, 3> ALL_STREAMS = {Stream::basic, Stream::attention, Stream::tracking};

// "basic", "attention", "tracking"; any other name is a MiniError.
Stream stream_of(std::string_view name);
const char* stream_name(Stream stream);

// The Store's re-entrant lock, which also serialises every log write. It
// knows its owner so that upkeep can tell it runs inside a Store operation.
// Re-entered on purpose: a queue holds it across several Store operations
// (read, decide, update) so they form one step, and each of those takes it
// again; update() runs save() under it in the same way.
class WriterLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    bool held_by_current_thread() const;

private:
    // Re-entered on the paths written above the class (a queue step across
    // Store operations; save() under update()).
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // guarded by mutex_
};

// Volume id, file id, size, last-write and change times (ns).
struct Fingerprint {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    std::uint64_t changed_ns = 0;

    bool operator==(const Fingerprint&) const = default;
    // The five numbers in the order the recovery file stores them.
    std::array<std::uint64_t, 5> values() const { return {volume, file, size, modified_ns, changed_ns}; }
};
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);
// "[1, 2, 3, 4, 5]" or "null".
std::string fingerprint_text(const std::optional<Fingerprint>& value);

struct Page {
    std::vector<LogRow> rows;
    long long total = 0;
    long long invalid = 0;
};

struct QueryMetadata {
    long long stored_count = 0;
    long long max_count = 0;
    bool indexed = false;
    std::string warning;
};

class ExecutionHistory;
class HistoryIndex;

// A stable private copy of some stream files, taken under the writer lock.
class SourceSnapshot {
public:
    // `expected`: stream to fingerprint text; a stream whose current
    // fingerprint has that text is not copied.
    // `with_cutoff`: read the tracking cutoff when tracking is among the
    // streams (queries need it; rebuilding a derived file does not).
    SourceSnapshot(ExecutionHistory& history, const std::vector<Stream>& modes,
                   const std::map<Stream, std::string>& expected = {}, bool with_cutoff = true);
    ~SourceSnapshot();
    SourceSnapshot(const SourceSnapshot&) = delete;
    SourceSnapshot& operator=(const SourceSnapshot&) = delete;

    bool has(Stream s) const;
    bool copied(Stream s) const;
    bool present(Stream s) const;  // the file existed (or its copy was rebuilt)
    const std::optional<Fingerprint>& fingerprint_of(Stream s) const;
    std::string content(Stream s) const;
    void replace(Stream s, const std::string& content);
    const std::optional<double>& cutoff() const { return cutoff_; }

private:
    struct Copy {
        std::optional<Fingerprint> fingerprint;
        bool copied = false;
        bool present = false;
        std::FILE* file = nullptr;  // anonymous, deleted when closed
    };
    std::map<Stream, Copy> copies_;
    std::optional<double> cutoff_;
};

class ExecutionHistory {
public:
    ExecutionHistory(std::filesystem::path logs_folder, WriterLock& writer, base::Clock& clock = base::system_clock());
    ~ExecutionHistory();
    ExecutionHistory(const ExecutionHistory&) = delete;
    ExecutionHistory& operator=(const ExecutionHistory&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path path(Stream stream) const;
    std::filesystem::path path(std::string_view mode) const { return path(stream_of(mode)); }
    WriterLock& writer_lock() { return writer_; }

    void append(const LogRow& row, const nlohmann::json& max_count, const std::vector<std::string>& terms);
    void compact(const nlohmann::json& max_count);
    void ensure_copies();
    void reset(std::string_view mode);
    std::string storage_warning();

    // Queries: a page of the basic, attention or tracking view, or of task
    // groups (of one group's rows with a task id). Same pages on every path.
    Page read(std::string_view mode, std::string_view query, long long offset, long long limit,
              const nlohmann::json& max_count, const std::vector<std::string>& terms = {});
    Page read_tasks(std::string_view query, long long offset, long long limit, const nlohmann::json& max_count,
                    const std::optional<std::string>& task_id = std::nullopt);
    QueryMetadata query_metadata();

    // Inside the scope this thread's queries of the view read one frozen
    // frame (or a frozen index), so pages do not shift while exporting.
    class FrozenQueries {
    public:
        ~FrozenQueries();
        FrozenQueries(const FrozenQueries&) = delete;
        FrozenQueries& operator=(const FrozenQueries&) = delete;

    private:
        friend class ExecutionHistory;
        explicit FrozenQueries(ExecutionHistory& history) : history_(history) {}
        ExecutionHistory& history_;
        std::unique_lock<std::recursive_mutex> lock_;
    };
    std::unique_ptr<FrozenQueries> frozen_queries(std::string_view mode, const nlohmann::json& max_count,
                                                  const std::vector<std::string>& terms = {});

    // Used by the query index.
    std::filesystem::path index_path() const;
    void set_query_metadata(const QueryMetadata& meta);
    // Takes the index's pending appends under the writer lock.
    bool has_gap(Stream s);
    // Which path answered this thread's last query (tests and diagnostics).
    std::shared_ptr<HistoryIndex> current_index();
    void drop_index(const HistoryIndex* index);

private:
    friend class SourceSnapshot;
    // The writer lock and, inside it, the folder's lock file: held for every
    // change of a stream or side file. Re-entrant as the writer lock is. A
    // writer that cannot have the folder's lock fails; a `reader` goes on
    // without it, its copy still checked by fingerprints.
    class FolderHold {
    public:
        explicit FolderHold(ExecutionHistory& history, bool reader = false);
        ~FolderHold();
        FolderHold(const FolderHold&) = delete;
        FolderHold& operator=(const FolderHold&) = delete;

    private:
        ExecutionHistory& history_;
        std::lock_guard<WriterLock> writer_;
        bool counted_ = false;
    };
    struct Gap {
        std::vector<bool> selected;
        std::uint64_t prefix_bytes = 0;
        std::optional<Fingerprint> source;
        std::optional<Fingerprint> target;
        bool uncertain = false;
    };

    void load_recovery();
    void persist_recovery();
    void set_error(Stream s, std::string text);
    void clear_error(Stream s);
    bool has_error(Stream s) const;
    void open_gap(Stream s, std::size_t position, std::uint64_t prefix_if_new);
    std::optional<std::string> rebuilt_content(const Gap& gap, Stream s, const SourceSnapshot& frame) const;
    void recover_gap(Stream s);
    std::optional<double> read_cutoff();
    void append_line(Stream s, const std::string& line);
    Page scan_read(Stream s, const std::string& query, long long offset, long long limit, long long max_count,
                   const std::vector<std::string>& terms, SourceSnapshot* frozen);
    Page scan_tasks(const std::string& query, long long offset, long long limit, long long max_count,
                    const std::optional<std::string>& task_id, SourceSnapshot* frozen);
    std::unique_ptr<SourceSnapshot> scan_frame(const std::vector<Stream>& modes);
    std::shared_ptr<HistoryIndex> index_for_query();

    std::filesystem::path folder_;
    WriterLock& writer_;
    base::Clock& clock_;

    // Guarded by writer_.
    std::unique_ptr<platform::LockFile> folder_lock_;
    int folder_holds_ = 0;  // FolderHolds of this thread that took the lock, nested
    std::optional<std::size_t> line_count_;
    // The basic file's fingerprint when line_count_ was last right: any
    // other change, of this program or another, makes the count stale.
    std::optional<Fingerprint> counted_basic_;
    std::vector<std::pair<Stream, std::string>> errors_;  // in the order recorded
    std::map<Stream, Gap> gaps_;
    std::string recovery_warning_;
    bool recovery_present_ = false;
    bool recovery_corrupt_ = false;

    // Serialises queries; taken before writer_, never after it. Re-entered
    // by frozen_queries(), which holds it while it runs its first read() or
    // read_tasks(), and then by every pinned query of the owning thread while
    // its FrozenQueries lives.
    std::recursive_mutex query_lock_;

    std::mutex index_mutex_;  // guards index_
    std::shared_ptr<HistoryIndex> index_;

    std::mutex meta_mutex_;  // guards metadata_
    std::map<std::thread::id, QueryMetadata> metadata_;

    // Pinned by an export scope (guarded by query_lock_).
    std::thread::id frozen_owner_{};
    std::string frozen_view_;
    std::unique_ptr<SourceSnapshot> frozen_frame_;
    std::shared_ptr<HistoryIndex> frozen_index_;
    std::shared_ptr<HistoryIndex> last_index_;  // the index that answered the last query, if any
};

}  // namespace mini_torvek
