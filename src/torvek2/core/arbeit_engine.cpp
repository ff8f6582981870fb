#include "torvek2/core/arbeit_engine.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "platform/file_lock.hpp"
#include "torvek2/core/records.hpp"

namespace torvek2 {

Journal::Journal(std::filesystem::path path, bool resume) : path_(std::move(path)) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    auto lock = std::make_unique<platform::LockFile>(path_.string() + ".lock", '0');
    if (!lock->try_lock()) throw std::runtime_error(std::string(RUN_ALREADY_OWNED));
    if (std::filesystem::exists(path_) != resume) {
        lock.reset();
        throw std::invalid_argument(std::string(MSG_JOURNAL_EXISTENCE));
    }
    lock_ = std::move(lock);
}

Journal::~Journal() { close(); }

void Journal::write(const nlohmann::json& data) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    style.indent = 2;
    base::AtomicWriteOptions options;
    options.sync = true;  // the file before the rename, the folder after it
    options.temp_name = path_.filename().string() + ".new";
    base::write_file_atomic(path_, base::dump_canonical(data, style), options);
}

void Journal::close() { lock_.reset(); }

std::string utcnow(base::Clock& clock) { return base::iso_utc(clock.utc_now()); }

base::WallTime stamp(std::string_view text) {
    if (const auto at = parse_zoned_time(text)) return *at;
    // The general reader takes a text without a zone as UTC; a run never does.
    if (base::parse_iso_time(text)) throw std::invalid_argument(std::string(MSG_TIMESTAMP_ZONE));
    throw std::invalid_argument("Invalid isoformat string: " + std::string(text));
}

}  // namespace torvek2
