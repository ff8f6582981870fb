#include "mini_torvek/store/log_streams.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <system_error>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/store/log_index.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

constexpr const char* FILE_NAMES[] = {"execution-log.jsonl", "execution-attention.jsonl", "execution-tracking.jsonl"};
constexpr const char* TEMP_NAMES[] = {"execution-log.tmp", "execution-attention.tmp", "execution-tracking.tmp"};
constexpr const char* RECOVERY_FILE = "execution-derived-recovery.json";
constexpr const char* RECOVERY_TEMP = "execution-derived-recovery.tmp";
constexpr const char* CUTOFF_FILE = "execution-tracking-reset.json";
constexpr const char* CUTOFF_TEMP = "execution-tracking-reset.tmp";
constexpr const char* INDEX_FILE = "execution-query-cache.sqlite3";
// Taken by every writer of the folder around each change of its files.
constexpr const char* LOCK_FILE = "execution-log.lock";
// A holder keeps the folder's lock for one append or compaction.
constexpr std::chrono::milliseconds FOLDER_LOCK_WAIT{10000};

constexpr std::size_t RECOVERY_MAX_BYTES = 600000;
constexpr std::size_t ERROR_MAX_CHARS = 2000;
constexpr std::size_t SELECTED_MAX_DIGITS = 250033;
constexpr std::size_t SELECTED_MAX_BITS = 1000129;
constexpr std::size_t COPY_CHUNK = 1u << 20;

constexpr std::string_view ERR_WAITING = "파생 파일 준비 대기";
constexpr std::string_view MSG_FOLDER_BUSY = "다른 프로그램이 로그 폴더에 계속 기록하고 있어 이 기록을 쓰지 못했습니다.";
constexpr std::string_view ERR_ATTENTION_LATER = "상태 저장 후 다음 조회에서 재구성";
constexpr std::string_view ERR_SOURCE_MOVED = "원본 변경 · 다음 조회에서 재구성";
constexpr std::string_view ERR_UNRECOVERABLE = "원본 보관/외부 변경으로 일부 파생 기록의 완전 복구 불가";
constexpr std::string_view ERR_META_DAMAGED = "복구 메타데이터 손상 · 원본 보존";
constexpr std::string_view ERR_META_UNREADABLE = "복구 메타데이터 읽기 불가 · 원본 보존";
constexpr std::string_view WARN_META_DAMAGED =
    "복구 메타데이터가 손상되어 원본을 보존했습니다. 파생 기록의 완전 복구를 확인할 수 없습니다.";
constexpr std::string_view WARN_META_UNREADABLE =
    "복구 메타데이터를 읽을 수 없어 재시작 전 파생 기록의 완전성을 확인할 수 없습니다.";
constexpr std::string_view WARN_META_UNSAVED =
    "복구 메타데이터도 저장할 수 없어 재시작 후 파생 기록의 완전 복구를 보장할 수 없습니다.";

// A frame's copy saw the file change under it.
class SourceChanged : public std::runtime_error {
public:
    SourceChanged() : std::runtime_error(std::string(MSG_SOURCE_CHANGED)) {}
};

std::string cut_error(const std::string& text) { return base::utf8_prefix(text, ERROR_MAX_CHARS); }

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Replaces a file through a temporary sibling named after `temp_name` with a
// random part of its own ("execution-log.<random>.tmp"), so that another
// writer of the same folder never renames this writer's file away.
void write_whole(const fs::path& path, const std::string& content, std::string_view temp_name) {
    const std::string stem(temp_name.substr(0, temp_name.rfind(".tmp")));
    base::write_file_atomic(plain_data_file(path), content,
                            base::AtomicWriteOptions{false, stem + "." + base::random_hex(8) + ".tmp", 0644});
}

// Creates an empty stream file unless something is in its place already;
// never replaces a file (another writer may have just appended to it).
void create_empty(const fs::path& path) {
    const fs::path checked = plain_data_file(path);
    try {
        platform::NewFile file(checked);
        file.close();
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::file_exists) return;
        throw std::runtime_error("로그 파일을 만들 수 없습니다: " + path_text(checked));
    }
}

// Appends `line` (ending in LF); returns false when the file's last byte was
// not a line feed, in which case a line feed is written first so the cut-off
// line stays a line of its own and the new row stays whole. Anything but a
// regular file in the stream's place is refused without waiting on it.
bool append_bytes(const fs::path& path, const std::string& line) {
    const fs::path checked = plain_data_file(path);
    std::optional<platform::AppendFile> file;
    try {
        file.emplace(checked);
    } catch (const std::system_error&) {
        throw std::runtime_error("로그 파일을 열 수 없습니다: " + path_text(checked));
    }
    try {
        const auto last = file->last_byte();
        const bool clean = !last || *last == '\n';
        file->append(clean ? line : "\n" + line);
        return clean;
    } catch (const std::system_error&) {
        throw std::runtime_error("로그 파일에 쓸 수 없습니다: " + path_text(checked));
    }
}

// A stream file's bytes; anything but a regular file is refused without
// waiting on it. Throws std::runtime_error with the stream's message.
std::string read_stream_bytes(const fs::path& path) {
    try {
        return base::read_file(path);
    } catch (const std::system_error&) {
        throw std::runtime_error("로그 파일을 읽을 수 없습니다: " + path_text(path));
    }
}

// Reads a regular file in chunks into `sink` without waiting on anything
// else in its place. Throws std::runtime_error with the stream's message.
template <class Sink>
void read_stream_file(const fs::path& path, Sink&& sink) {
    try {
        platform::ReadOnlyFile in(path);
        if (!in.identity().is_regular) throw std::system_error(EINVAL, std::generic_category());
        for (;;) {
            const std::string chunk = in.read_at_most(COPY_CHUNK);
            if (chunk.empty()) break;
            sink(chunk);
        }
    } catch (const std::system_error&) {
        throw std::runtime_error("로그 파일을 읽을 수 없습니다: " + path_text(path));
    }
}

std::string to_hex(const std::vector<bool>& bits) {
    std::size_t top = bits.size();
    while (top > 0 && !bits[top - 1]) --top;
    if (top == 0) return "0";
    std::string out;
    const std::size_t digits = (top + 3) / 4;
    for (std::size_t d = digits; d-- > 0;) {
        int nibble = 0;
        for (int b = 3; b >= 0; --b) {
            const std::size_t i = d * 4 + static_cast<std::size_t>(b);
            nibble = nibble * 2 + ((i < bits.size() && bits[i]) ? 1 : 0);
        }
        out.push_back("0123456789abcdef"[nibble]);
    }
    return out;
}

std::optional<std::vector<bool>> from_hex(const std::string& text) {
    if (text.empty() || text.size() > SELECTED_MAX_DIGITS) return std::nullopt;
    std::vector<bool> bits(text.size() * 4, false);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[text.size() - 1 - k];
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        for (int b = 0; b < 4; ++b) bits[k * 4 + static_cast<std::size_t>(b)] = (v >> b) & 1;
    }
    std::size_t top = bits.size();
    while (top > 0 && !bits[top - 1]) --top;
    if (top > SELECTED_MAX_BITS) return std::nullopt;
    bits.resize(top);
    return bits;
}

nlohmann::ordered_json fingerprint_json(const std::optional<Fingerprint>& fp) {
    if (!fp) return nullptr;
    const auto values = fp->values();
    return nlohmann::ordered_json(std::vector<std::uint64_t>(values.begin(), values.end()));
}

std::optional<std::optional<Fingerprint>> fingerprint_from(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<Fingerprint>{};
    if (!value.is_array() || value.size() != 5) return std::nullopt;
    std::uint64_t numbers[5];
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& v = value[i];
        if (!base::is_nonnegative_integer(v)) return std::nullopt;
        numbers[i] = v.get<std::uint64_t>();
    }
    return std::optional<Fingerprint>{Fingerprint{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]}};
}


}  // namespace

// ---------------------------------------------------------------- names and rules

Stream stream_of(std::string_view name) {
    if (name == "basic") return Stream::basic;
    if (name == "attention") return Stream::attention;
    if (name == "tracking") return Stream::tracking;
    throw MiniError(MSG_BAD_STREAM);
}

const char* stream_name(Stream stream) {
    switch (stream) {
        case Stream::basic: return "basic";
        case Stream::attention: return "attention";
        case Stream::tracking: return "tracking";
    }
    return "basic";
}

void WriterLock::lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id());
}

bool WriterLock::try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id());
    return true;
}

void WriterLock::unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id{});
    mutex_.unlock();
}

bool WriterLock::held_by_current_thread() const { return owner_.load() == std::this_thread::get_id(); }

std::optional<Fingerprint> fingerprint(const fs::path& path) {
    const auto id = platform::file_identity(path);
    if (!id) return std::nullopt;
    return Fingerprint{id->volume, id->file, id->size, static_cast<std::uint64_t>(std::max<std::int64_t>(0, id->modified_ns)),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, id->changed_ns))};
}

std::string fingerprint_text(const std::optional<Fingerprint>& value) {
    if (!value) return "null";
    std::string out = "[";
    const auto values = value->values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

// ---------------------------------------------------------------- source frames

SourceSnapshot::SourceSnapshot(ExecutionHistory& history, const std::vector<Stream>& modes,
                               const std::map<Stream, std::string>& expected, bool with_cutoff) {
    const ExecutionHistory::FolderHold hold(history, true);
    try {
        if (with_cutoff && std::find(modes.begin(), modes.end(), Stream::tracking) != modes.end()) {
            cutoff_ = history.read_cutoff();
        }
        for (Stream s : modes) {
            if (copies_.count(s)) continue;
            Copy& copy = copies_[s];
            const fs::path path = history.path(s);
            copy.fingerprint = fingerprint(path);
            copy.present = copy.fingerprint.has_value();
            auto want = expected.find(s);
            if (want != expected.end() && want->second == fingerprint_text(copy.fingerprint)) continue;
            copy.file = std::tmpfile();
            if (!copy.file) throw std::runtime_error("임시 복사본을 만들 수 없습니다.");
            copy.copied = true;
            if (!copy.present) continue;
            read_stream_file(path, [&](const std::string& chunk) {
                if (std::fwrite(chunk.data(), 1, chunk.size(), copy.file) != chunk.size()) {
                    throw std::runtime_error("임시 복사본에 쓸 수 없습니다.");
                }
            });
            if (fingerprint(path) != copy.fingerprint) throw SourceChanged();
        }
    } catch (...) {
        for (auto& [s, copy] : copies_) {
            if (copy.file) std::fclose(copy.file);
        }
        throw;
    }
}

SourceSnapshot::~SourceSnapshot() {
    for (auto& [s, copy] : copies_) {
        if (copy.file) std::fclose(copy.file);
    }
}

bool SourceSnapshot::has(Stream s) const { return copies_.count(s) > 0; }
bool SourceSnapshot::copied(Stream s) const { return has(s) && copies_.at(s).copied; }
bool SourceSnapshot::present(Stream s) const { return has(s) && copies_.at(s).present; }

const std::optional<Fingerprint>& SourceSnapshot::fingerprint_of(Stream s) const {
    static const std::optional<Fingerprint> none;
    return has(s) ? copies_.at(s).fingerprint : none;
}

std::string SourceSnapshot::content(Stream s) const {
    if (!copied(s)) return {};
    std::FILE* f = copies_.at(s).file;
    std::fflush(f);
    std::rewind(f);
    std::string out;
    std::string chunk(COPY_CHUNK, '\0');
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) out.append(chunk.data(), got);
    if (std::ferror(f)) throw std::runtime_error("임시 복사본을 읽을 수 없습니다.");
    return out;
}

void SourceSnapshot::replace(Stream s, const std::string& content) {
    Copy& copy = copies_[s];
    if (copy.file) std::fclose(copy.file);
    copy.file = std::tmpfile();
    if (!copy.file) throw std::runtime_error("임시 복사본을 만들 수 없습니다.");
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), copy.file) != content.size()) {
        throw std::runtime_error("임시 복사본에 쓸 수 없습니다.");
    }
    copy.copied = true;
    copy.present = true;
}

// ---------------------------------------------------------------- the streams

ExecutionHistory::ExecutionHistory(fs::path logs_folder, WriterLock& writer, base::Clock& clock)
    : folder_(contained_directory(logs_folder)), writer_(writer), clock_(clock) {
    std::lock_guard lock(writer_);
    load_recovery();
}

ExecutionHistory::~ExecutionHistory() = default;

ExecutionHistory::FolderHold::FolderHold(ExecutionHistory& history, bool reader)
    : history_(history), writer_(history.writer_) {
    if (history_.folder_holds_ > 0) {
        ++history_.folder_holds_;
        counted_ = true;
        return;
    }
    const fs::path lock_path = history_.folder_ / LOCK_FILE;
    try {
        if (!history_.folder_lock_) history_.folder_lock_ = std::make_unique<platform::LockFile>(plain_data_file(lock_path));
        if (history_.folder_lock_->lock_within(FOLDER_LOCK_WAIT)) {
            ++history_.folder_holds_;
            counted_ = true;
            return;
        }
    } catch (const std::exception&) {
        if (!reader) throw std::runtime_error("로그 파일을 열 수 없습니다: " + path_text(lock_path));
        return;
    }
    if (!reader) throw std::runtime_error(std::string(MSG_FOLDER_BUSY));
}

ExecutionHistory::FolderHold::~FolderHold() {
    if (counted_ && --history_.folder_holds_ == 0) {
        try {
            history_.folder_lock_->unlock();
        } catch (const std::exception& e) {
            // Closing the lock file drops the lock; the next hold opens it again.
            history_.folder_lock_.reset();
            base::diagnostic("torvek: display log folder lock: " + base::lossy_utf8(e.what()));
        }
    }
}

fs::path ExecutionHistory::path(Stream stream) const {
    return plain_data_file(folder_ / FILE_NAMES[static_cast<int>(stream)]);
}

fs::path ExecutionHistory::index_path() const { return plain_data_file(folder_ / INDEX_FILE); }

bool ExecutionHistory::has_error(Stream s) const {
    return std::any_of(errors_.begin(), errors_.end(), [&](const auto& e) { return e.first == s; });
}

void ExecutionHistory::set_error(Stream s, std::string text) {
    text = cut_error(text);
    for (auto& e : errors_) {
        if (e.first == s) {
            e.second = std::move(text);
            return;
        }
    }
    errors_.emplace_back(s, std::move(text));
}

void ExecutionHistory::clear_error(Stream s) {
    errors_.erase(std::remove_if(errors_.begin(), errors_.end(), [&](const auto& e) { return e.first == s; }),
                  errors_.end());
}

bool ExecutionHistory::has_gap(Stream s) {
    std::lock_guard lock(writer_);
    return gaps_.count(s) > 0;
}

void ExecutionHistory::open_gap(Stream s, std::size_t position, std::uint64_t prefix_if_new) {
    auto it = gaps_.find(s);
    if (it == gaps_.end()) {
        Gap gap;
        gap.prefix_bytes = prefix_if_new;
        it = gaps_.emplace(s, std::move(gap)).first;
    }
    Gap& gap = it->second;
    if (gap.selected.size() <= position) gap.selected.resize(position + 1, false);
    gap.selected[position] = true;
    try {
        gap.source = fingerprint(path(Stream::basic));
        gap.target = fingerprint(path(s));
    } catch (const std::exception&) {
        gap.uncertain = true;  // the files cannot be compared any more
    }
}

void ExecutionHistory::append(const LogRow& row, const nlohmann::json& max_count,
                              const std::vector<std::string>& terms) {
    const long long maximum = limit(max_count);
    const FolderHold hold(*this);
    const fs::path basic_path = path(Stream::basic);
    if (!gaps_.empty()) {
        const auto now = fingerprint(basic_path);
        for (auto& [s, gap] : gaps_) {
            if (gap.source != now) gap.uncertain = true;
        }
    }
    auto basic_fp = fingerprint(basic_path);
    if (!basic_fp || basic_fp->size == 0) {
        for (Stream s : {Stream::attention, Stream::tracking}) {
            try {
                create_empty(path(s));
            } catch (const std::exception& e) {
                set_error(s, e.what());
            }
        }
    }
    if (!line_count_ || !basic_fp || counted_basic_ != basic_fp) {
        line_count_ = basic_fp ? count_lines(read_stream_bytes(basic_path)) : 0;
    }
    const std::string line = encode_row(row) + "\n";
    const std::size_t position = *line_count_;
    const std::shared_ptr<HistoryIndex> index = current_index();
    bool on_disk = false;  // the basic stream holds the row
    try {
        for (Stream s : ALL_STREAMS) {
            const bool belongs =
                s == Stream::basic || (s == Stream::attention ? needs_attention(row) : matches(row, terms));
            if (!belongs) continue;
            // Only the basic stream may fail the row: a derived stream's path
            // check or file status failing is that stream's copy error.
            fs::path p = basic_path;
            std::optional<Fingerprint> before;
            if (s == Stream::basic) {
                before = fingerprint(p);
            } else {
                try {
                    p = path(s);
                    before = fingerprint(p);
                } catch (const std::exception& e) {
                    set_error(s, e.what());
                    open_gap(s, position, 0);
                    continue;
                }
            }
            if (s != Stream::basic && !before) {
                set_error(s, std::string(ERR_WAITING));
                if (s == Stream::tracking) open_gap(s, position, 0);
                continue;
            }
            auto gap = gaps_.find(s);
            if (gap != gaps_.end()) {
                if (gap->second.target != before) gap->second.uncertain = true;
                if (gap->second.selected.size() <= position) gap->second.selected.resize(position + 1, false);
                gap->second.selected[position] = true;
            }
            bool clean = true;
            try {
                clean = append_bytes(p, line);
            } catch (const std::exception& e) {
                if (s == Stream::basic) throw;
                set_error(s, e.what());
                open_gap(s, position, before && before->size ? before->size : 0);
                continue;
            }
            if (s == Stream::basic) on_disk = true;
            const auto after = fingerprint(p);
            if (s == Stream::basic) {
                for (auto& [gs, g] : gaps_) g.source = after;
                basic_fp = after;
            } else if (gap != gaps_.end()) {
                gap->second.target = after;
            }
            if (index) {
                try {
                    index->appended(s, line, before, after, clean);
                } catch (const std::exception&) {
                    // The index is disposable: the next query builds a new one from the files.
                    drop_index(index.get());
                }
            }
        }
        *line_count_ += 1;
        counted_basic_ = basic_fp;
        if (static_cast<long long>(*line_count_) > maximum + 128) compact(maximum);
        persist_recovery();
    } catch (const std::exception& e) {
        if (!on_disk) throw;
        // The row is on disk, so the append has succeeded. What failed after
        // it (a compaction, a file check) is left to the next append, which
        // counts the basic file's lines again and compacts when still due.
        line_count_.reset();
        base::diagnostic("torvek: display log upkeep after a row failed: " + base::lossy_utf8(e.what()));
    }
}

void ExecutionHistory::compact(const nlohmann::json& max_count) {
    const long long maximum = limit(max_count);
    const FolderHold hold(*this);
    const fs::path basic_path = path(Stream::basic);
    if (!fingerprint(basic_path)) {
        line_count_ = 0;
        counted_basic_.reset();
        return;
    }
    const std::string bytes = read_stream_bytes(basic_path);
    const auto lines = split_lines(bytes);
    const std::size_t removed =
        lines.size() > static_cast<std::size_t>(maximum) ? lines.size() - static_cast<std::size_t>(maximum) : 0;
    if (removed > 0) {
        std::string kept;
        kept.reserve(bytes.size());
        for (std::size_t i = removed; i < lines.size(); ++i) {
            kept.append(lines[i]);
            kept.push_back('\n');
        }
        write_whole(basic_path, kept, TEMP_NAMES[0]);
        const auto now = fingerprint(basic_path);
        for (auto& [s, gap] : gaps_) {
            const std::size_t below = std::min(removed, gap.selected.size());
            if (std::find(gap.selected.begin(), gap.selected.begin() + static_cast<std::ptrdiff_t>(below), true) !=
                gap.selected.begin() + static_cast<std::ptrdiff_t>(below)) {
                gap.uncertain = true;
            }
            gap.selected.erase(gap.selected.begin(), gap.selected.begin() + static_cast<std::ptrdiff_t>(below));
            gap.source = now;
        }
    }
    line_count_ = lines.size() - removed;
    counted_basic_ = fingerprint(basic_path);
    persist_recovery();
}

std::optional<std::string> ExecutionHistory::rebuilt_content(const Gap& gap, Stream s,
                                                              const SourceSnapshot& frame) const {
    if (gap.uncertain || frame.fingerprint_of(Stream::basic) != gap.source || frame.fingerprint_of(s) != gap.target) {
        return std::nullopt;
    }
    const std::string derived = frame.content(s);
    const std::string basic = frame.content(Stream::basic);
    std::string out;
    const std::string prefix = derived.substr(0, std::min<std::uint64_t>(gap.prefix_bytes, derived.size()));
    for (auto line : split_lines(prefix)) {
        out.append(line);
        out.push_back('\n');
    }
    const auto basic_lines = split_lines(basic);
    for (std::size_t p = 0; p < gap.selected.size(); ++p) {
        if (!gap.selected[p]) continue;
        if (p >= basic_lines.size()) return std::nullopt;
        out.append(basic_lines[p]);
        out.push_back('\n');
    }
    return out;
}

void ExecutionHistory::recover_gap(Stream s) {
    Gap copied;
    std::unique_ptr<SourceSnapshot> frame;
    {
        const FolderHold hold(*this, true);
        auto it = gaps_.find(s);
        if (it == gaps_.end()) return;
        copied = it->second;
        // A damaged cutoff file fails tracking queries only; it must not keep the
        // stream from being rebuilt, nor the Store from opening, nor a tracking
        // reset (which replaces the cutoff) from running.
        frame = std::make_unique<SourceSnapshot>(*this, std::vector<Stream>{Stream::basic, s},
                                                 std::map<Stream, std::string>{}, false);
    }
    const auto content = rebuilt_content(copied, s, *frame);
    const FolderHold hold(*this);
    auto it = gaps_.find(s);
    auto same = [&](const Gap& g) {
        return g.selected == copied.selected && g.prefix_bytes == copied.prefix_bytes && g.source == copied.source &&
               g.target == copied.target && g.uncertain == copied.uncertain;
    };
    if (!content) {
        if (it != gaps_.end() && same(it->second)) {
            it->second.uncertain = true;
            set_error(s, std::string(ERR_UNRECOVERABLE));
        }
        return;
    }
    if (it == gaps_.end() || !same(it->second) || fingerprint(path(Stream::basic)) != frame->fingerprint_of(Stream::basic) ||
        fingerprint(path(s)) != frame->fingerprint_of(s)) {
        return;
    }
    write_whole(path(s), *content, TEMP_NAMES[static_cast<int>(s)]);
    gaps_.erase(s);
    clear_error(s);
}

void ExecutionHistory::ensure_copies() {
    {
        std::lock_guard lock(writer_);
        if (recovery_corrupt_) return;
    }
    const bool in_transaction = writer_.held_by_current_thread();
    for (Stream s : {Stream::attention, Stream::tracking}) {
        std::optional<Gap> gap_before;
        try {
            {
                std::lock_guard lock(writer_);
                auto it = gaps_.find(s);
                if (it != gaps_.end()) gap_before = it->second;
            }
            if (gap_before) {
                if (!in_transaction) recover_gap(s);
                continue;
            }
            {
                const FolderHold hold(*this, true);
                if (file_exists(path(s))) continue;
                if (s == Stream::tracking) {
                    create_empty(path(s));
                    clear_error(s);
                    continue;
                }
                if (in_transaction) {
                    set_error(s, std::string(ERR_ATTENTION_LATER));
                    continue;
                }
            }
            SourceSnapshot frame(*this, {Stream::basic});
            std::string selected;
            const std::string basic = frame.content(Stream::basic);
            for (auto line : split_lines(basic)) {
                const auto row = parse_row(line);
                if (row && needs_attention(*row)) {
                    selected.append(line);
                    selected.push_back('\n');
                }
            }
            const FolderHold hold(*this);
            if (file_exists(path(s))) continue;
            if (fingerprint(path(Stream::basic)) != frame.fingerprint_of(Stream::basic)) {
                set_error(s, std::string(ERR_SOURCE_MOVED));
                continue;
            }
            write_whole(path(s), selected, TEMP_NAMES[1]);
            clear_error(s);
        } catch (const SourceChanged&) {
            throw;
        } catch (const MiniError&) {
            throw;
        } catch (const std::exception& e) {
            std::lock_guard lock(writer_);
            auto it = gaps_.find(s);
            const bool replaced = gap_before ? (it == gaps_.end() || it->second.selected != gap_before->selected)
                                             : it != gaps_.end();
            if (!replaced) set_error(s, e.what());
        }
    }
    const FolderHold hold(*this, true);
    persist_recovery();
}

void ExecutionHistory::reset(std::string_view mode) {
    const Stream s = stream_of(mode);
    ensure_copies();
    const FolderHold hold(*this);
    if (s == Stream::tracking) {
        nlohmann::ordered_json cutoff = {{"at", base::iso_utc(clock_.utc_now())}};
        write_whole(folder_ / CUTOFF_FILE, spaced_json(cutoff), CUTOFF_TEMP);
    }
    write_whole(path(s), "", TEMP_NAMES[static_cast<int>(s)]);
    clear_error(s);
    gaps_.erase(s);
    if (s == Stream::basic) {
        const auto now = fingerprint(path(Stream::basic));
        for (auto& [gs, gap] : gaps_) {
            gap.uncertain = true;
            gap.selected.clear();
            gap.source = now;
        }
        line_count_ = 0;
        counted_basic_ = now;
    }
    persist_recovery();
}

std::string ExecutionHistory::storage_warning() {
    std::lock_guard lock(writer_);
    if (errors_.empty()) return recovery_warning_;
    std::string out = "파생 로그 저장/조회 대기: ";
    for (std::size_t i = 0; i < errors_.size(); ++i) {
        if (i) out += ", ";
        out += errors_[i].first == Stream::attention ? "확인 필요" : "로그 추적";
    }
    out += " · 기본 수행 로그는 계속 보관합니다. 보관 한도 안의 원본으로 조회하며 확인 필요·로그 추적 조회에서 복구를 시도합니다.";
    if (std::any_of(gaps_.begin(), gaps_.end(), [](const auto& g) { return g.second.uncertain; })) {
        out += " 원본 보관 범위/외부 변경으로 일부 파생 기록은 완전 복구를 확인할 수 없습니다.";
    }
    if (!recovery_warning_.empty()) out += " " + recovery_warning_;
    return out;
}

std::optional<double> ExecutionHistory::read_cutoff() {
    if (!file_exists(folder_ / CUTOFF_FILE)) return std::nullopt;
    std::string text;
    try {
        text = base::read_file(plain_data_file(folder_ / CUTOFF_FILE));
    } catch (const std::exception&) {
        throw MiniError(MSG_CUTOFF_UNREADABLE);
    }
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("at") || !doc["at"].is_string()) {
        throw MiniError(MSG_CUTOFF_UNREADABLE);
    }
    const auto t = base::parse_iso_time(doc["at"].get<std::string>());
    if (!t) throw MiniError(MSG_CUTOFF_UNREADABLE);
    return t;
}

void ExecutionHistory::load_recovery() {
    const fs::path p = folder_ / RECOVERY_FILE;
    if (!file_exists(p)) return;
    recovery_present_ = true;
    auto corrupt = [&](std::string_view error, std::string_view warning) {
        recovery_corrupt_ = true;
        errors_.clear();
        gaps_.clear();
        set_error(Stream::attention, std::string(error));
        set_error(Stream::tracking, std::string(error));
        recovery_warning_ = warning;
    };
    std::string bytes;
    try {
        // A folder or link in the file's place is unreadable metadata too:
        // the streams are flagged and the engine keeps running.
        platform::ReadOnlyFile in(plain_data_file(p));
        if (!in.identity().is_regular) return corrupt(ERR_META_UNREADABLE, WARN_META_UNREADABLE);
        bytes = in.read_at_most(RECOVERY_MAX_BYTES + 1);
    } catch (const std::exception&) {
        return corrupt(ERR_META_UNREADABLE, WARN_META_UNREADABLE);
    }
    if (bytes.size() > RECOVERY_MAX_BYTES) return corrupt(ERR_META_DAMAGED, WARN_META_DAMAGED);
    nlohmann::ordered_json doc;
    try {
        doc = base::parse_strict_ordered(bytes);
    } catch (const base::JsonError&) {
        return corrupt(ERR_META_DAMAGED, WARN_META_DAMAGED);
    }
    auto valid = [&]() -> bool {
        if (!doc.is_object() || doc.size() != 3 || !doc.contains("schema") || !doc.contains("errors") ||
            !doc.contains("gaps")) {
            return false;
        }
        if (!base::is_integer(doc["schema"]) || doc["schema"] != 1) return false;
        const auto& errors = doc["errors"];
        const auto& gaps = doc["gaps"];
        if (!errors.is_object() || !gaps.is_object()) return false;
        std::vector<std::pair<Stream, std::string>> new_errors;
        std::map<Stream, Gap> new_gaps;
        for (auto it = errors.begin(); it != errors.end(); ++it) {
            if (it.key() != "attention" && it.key() != "tracking") return false;
            if (!it.value().is_string() || base::utf8_length(it.value().get<std::string>()) > ERROR_MAX_CHARS) {
                return false;
            }
            new_errors.emplace_back(stream_of(it.key()), it.value().get<std::string>());
        }
        for (auto it = gaps.begin(); it != gaps.end(); ++it) {
            if (!errors.contains(it.key())) return false;
            const auto& g = it.value();
            if (!g.is_object() || g.size() != 5) return false;
            for (const char* key : {"selected", "prefix_bytes", "source", "target", "uncertain"}) {
                if (!g.contains(key)) return false;
            }
            Gap gap;
            if (!g["selected"].is_string()) return false;
            auto bits = from_hex(g["selected"].get<std::string>());
            if (!bits) return false;
            gap.selected = std::move(*bits);
            const auto& prefix = g["prefix_bytes"];
            if (!base::is_integer(prefix) || (prefix.is_number_integer() && prefix.get<std::int64_t>() < 0) ||
                (prefix.is_number_unsigned() && prefix.get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFull)) {
                return false;
            }
            gap.prefix_bytes = prefix.is_number_unsigned() ? prefix.get<std::uint64_t>()
                                                           : static_cast<std::uint64_t>(prefix.get<std::int64_t>());
            auto source = fingerprint_from(nlohmann::json(g["source"]));
            auto target = fingerprint_from(nlohmann::json(g["target"]));
            if (!source || !target || !g["uncertain"].is_boolean()) return false;
            gap.source = *source;
            gap.target = *target;
            gap.uncertain = g["uncertain"].get<bool>();
            if (gap.prefix_bytes > (gap.target ? gap.target->size : 0)) return false;
            new_gaps.emplace(stream_of(it.key()), std::move(gap));
        }
        errors_ = std::move(new_errors);
        gaps_ = std::move(new_gaps);
        return true;
    };
    if (!valid()) corrupt(ERR_META_DAMAGED, WARN_META_DAMAGED);
}

void ExecutionHistory::persist_recovery() {
    const fs::path p = folder_ / RECOVERY_FILE;
    if (errors_.empty() && gaps_.empty()) {
        if (recovery_present_ || !recovery_warning_.empty()) {
            std::error_code ec;
            fs::remove(plain_data_file(p), ec);
            if (ec) {
                recovery_warning_ = WARN_META_UNSAVED;
                return;
            }
        }
        recovery_present_ = false;
        recovery_corrupt_ = false;
        recovery_warning_.clear();
        return;
    }
    if (recovery_corrupt_) return;
    nlohmann::ordered_json doc = {{"schema", 1}, {"errors", nlohmann::ordered_json::object()},
                                  {"gaps", nlohmann::ordered_json::object()}};
    for (const auto& [s, text] : errors_) doc["errors"][stream_name(s)] = text;
    for (const auto& [s, gap] : gaps_) {
        doc["gaps"][stream_name(s)] = {{"selected", to_hex(gap.selected)},
                                       {"prefix_bytes", gap.prefix_bytes},
                                       {"source", fingerprint_json(gap.source)},
                                       {"target", fingerprint_json(gap.target)},
                                       {"uncertain", gap.uncertain}};
    }
    try {
        write_whole(p, doc.dump(), RECOVERY_TEMP);
        recovery_present_ = true;
        recovery_warning_.clear();
    } catch (const std::exception&) {
        // Surfaced through the storage warning; the streams go on.
        recovery_warning_ = WARN_META_UNSAVED;
    }
}

std::shared_ptr<HistoryIndex> ExecutionHistory::current_index() {
    std::lock_guard lock(index_mutex_);
    return index_;
}

void ExecutionHistory::drop_index(const HistoryIndex* index) {
    std::lock_guard lock(index_mutex_);
    if (index_.get() == index) index_.reset();
}

std::shared_ptr<HistoryIndex> ExecutionHistory::index_for_query() {
    std::lock_guard lock(index_mutex_);
    if (!index_) index_ = std::make_shared<HistoryIndex>(*this);
    return index_;
}

void ExecutionHistory::set_query_metadata(const QueryMetadata& meta) {
    std::lock_guard lock(meta_mutex_);
    metadata_[std::this_thread::get_id()] = meta;
}

QueryMetadata ExecutionHistory::query_metadata() {
    QueryMetadata meta;
    {
        std::lock_guard lock(meta_mutex_);
        auto it = metadata_.find(std::this_thread::get_id());
        if (it != metadata_.end()) meta = it->second;
    }
    meta.warning = storage_warning();
    return meta;
}

}  // namespace mini_torvek
