#pragma once
// The durable file under every quest run: `Journal`, one JSON document
// rewritten atomically and synced on every save, guarded by an exclusive
// non-blocking lock so that two owners (two processes, or two runs in one
// process) never drive the same run; and the two time functions every run
// record and every freshness test use, `utcnow` and `stamp`.
//
// Files of a journal at P: P itself (the record, UTF-8 JSON indented by two
// spaces, non-ASCII kept), P + ".lock" (one byte "0"; its first byte is the
// locked region) and P + ".new" (a save's temporary file, present only
// between write and rename). Nothing here deletes any of them.
//
// Threads: one Journal is used by the thread that drives its run.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace base {
struct CanonicalStyle;
}

namespace platform {
class LockFile;
}

namespace torvek2 {

struct RunState;

inline constexpr std::string_view RUN_ALREADY_OWNED = "run_already_owned";
inline constexpr std::string_view MSG_JOURNAL_EXISTENCE = "Use resume for an existing journal; new runs need a new path";
inline constexpr std::string_view MSG_TIMESTAMP_ZONE = "Observation timestamp must include timezone";

class Journal {
public:
    // `resume` false opens a new run (P must not exist), true an existing
    // one (P must exist). std::runtime_error RUN_ALREADY_OWNED when another
    // owner holds the lock; std::invalid_argument MSG_JOURNAL_EXISTENCE
    // (after releasing the lock) when P's existence differs from `resume`.
    Journal(std::filesystem::path path, bool resume);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Saves the whole record: P + ".new", synced, renamed over P, folder
    // synced. A failure raises and leaves P as it was.
    void write(const nlohmann::json& data);
    // The same save for a record whose `events` member is given as the
    // texts of its items, each as `event_text` wrote it: a long run's events
    // are most of the record and never change once appended, so its owner
    // writes each once rather than on every save. The file holds exactly
    // what `write` saves for the record with those events.
    void write(const nlohmann::json& data, const std::vector<std::string>& event_texts);
    // The same file for a run record, its text written straight from the
    // typed members (no JSON copy of the record is made), its events given
    // as the joined text of their items, each as `append_event_item` wrote
    // it.
    void write_run(const RunState& run, std::string_view event_items);
    // How the record's file is written (for a writer that keeps texts of
    // the record's parts).
    static const base::CanonicalStyle& record_style();
    // One event as the record's file holds it, at its depth in the record.
    static std::string event_text(const nlohmann::json& event);
    // Appends one event as an item of the record's `events` in the file:
    // its separator, then its text.
    static void append_event_item(std::string& items, const nlohmann::json& event);
    // Releases the lock; safe to call twice.
    void close();

private:
    void save_text(std::string_view text);
    // The same for a text given in parts, written one after another.
    void save_parts(std::span<const std::string_view> parts);

    std::filesystem::path path_;
    std::unique_ptr<platform::LockFile> lock_;
    // The run record's own text, written afresh by every save into the
    // room the last one took.
    std::string run_text_;
};

// The current UTC time: microseconds, "+00:00", no fraction when it is zero.
std::string utcnow(base::Clock& clock);
// An ISO 8601 text as an instant; "Z" reads as "+00:00". std::invalid_argument
// MSG_TIMESTAMP_ZONE for a text without a zone, "Invalid isoformat string: "
// and the text for one that does not parse.
base::WallTime stamp(std::string_view text);

}  // namespace torvek2
