#pragma once
// The one way the program reads the game client's memory: Reader opens the
// game process with query-information and read rights only, confirms it is
// the game and when it started, and reads bounded byte ranges. On top of raw
// reads it decodes what every typed reader needs of the client's IL2CPP
// runtime: identifiers, class names and layouts (cached per class), managed strings,
// the two dictionary kinds and the load address of GameAssembly.dll. It
// never writes to the game, calls client code or asks for more rights.
//
// Failures come in kinds that callers choose between: an OS error (with the
// Windows code), a value error (a bound or verification failed, with the
// decoding error as one kind of it), a runtime error (a state that rules the
// read out; the cancellation is one) and a missing-field error. Code that
// skips a bad candidate catches OS, value and decoding errors only, so a
// cancellation always ends the read.
//
// Threads: a Reader belongs to the thread that created it. file_sha256's
// cache is shared by the whole process behind one lock.

#include <cstddef>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "platform/process_memory.hpp"

namespace mini_torvek {

class MemoryError : public std::exception {
public:
    explicit MemoryError(std::string message) : message_(std::move(message)) {}
    // Messages are kept as std::string_view constants.
    explicit MemoryError(std::string_view message) : message_(message) {}
    explicit MemoryError(const char* message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The process could not be opened, queried or read; carries the Windows code.
class MemoryOsError : public MemoryError {
public:
    MemoryOsError(std::uint32_t code, std::string message) : MemoryError(std::move(message)), code_(code) {}
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

// A bound or a verification failed.
class MemoryValueError : public MemoryError {
public:
    using MemoryError::MemoryError;
};

// An identifier was not ASCII or a string was not valid UTF-16.
class MemoryDecodeError : public MemoryValueError {
public:
    using MemoryValueError::MemoryValueError;
};

// A state that rules the read out (not the game, a changed file, a bound).
class MemoryRuntimeError : public MemoryError {
public:
    using MemoryError::MemoryError;
};

// A field a caller expects is absent from a layout.
class MemoryFieldMissing : public MemoryError {
public:
    using MemoryError::MemoryError;
};

// The caller cancelled the read.
class QuestReadCancelled : public MemoryRuntimeError {
public:
    using MemoryRuntimeError::MemoryRuntimeError;
};

inline constexpr std::string_view MSG_QUEST_READ_CANCELLED = "퀘스트 읽기를 취소했습니다. 저장 목록은 유지됩니다.";

// The two variants of the reader differ in two texts only.
enum class ReaderVariant { Plain, Extended };

// IL2CPP element type codes the readers test.
inline constexpr std::uint8_t TYPE_BOOLEAN = 2;
inline constexpr std::uint8_t TYPE_U1 = 5;
inline constexpr std::uint8_t TYPE_I4 = 8;
inline constexpr std::uint8_t TYPE_U4 = 9;
inline constexpr std::uint8_t TYPE_I8 = 10;
inline constexpr std::uint8_t TYPE_U8 = 11;
inline constexpr std::uint8_t TYPE_R4 = 12;
inline constexpr std::uint8_t TYPE_STRING = 14;
inline constexpr std::uint8_t TYPE_VALUETYPE = 17;
inline constexpr std::uint8_t TYPE_CLASS = 18;
inline constexpr std::uint8_t TYPE_VAR = 19;
inline constexpr std::uint8_t TYPE_GENERICINST = 21;
inline constexpr std::uint8_t TYPE_OBJECT = 28;
inline constexpr std::uint8_t TYPE_SZARRAY = 29;

struct FieldLayout {
    std::string name;
    std::int32_t offset = 0;
    std::uint8_t type_code = 0;
};

struct ClassLayout {
    std::uint64_t klass = 0;
    std::string name;
    std::string namespace_;
    std::uint32_t instance_size = 0;
    std::uint32_t element_size = 0;
    std::uint64_t parent_class = 0;
    std::vector<FieldLayout> fields;

    const FieldLayout* field(std::string_view field_name) const;
    std::vector<std::string> field_names() const;
    nlohmann::json to_json() const;
};

struct DictionaryArray {
    std::uint64_t pointer = 0;
    std::string name;
    std::string namespace_;
    ClassLayout layout;
    std::optional<std::uint64_t> length;
    std::optional<std::uint32_t> stride;
    std::optional<ClassLayout> element_layout;
};

// A collection as the reader found it, with the offsets of its count and
// version so a caller can prove later that it did not change.
struct DictionaryDescriptor {
    bool manual_dense = false;
    std::uint64_t pointer = 0;
    std::int32_t count = 0;
    std::int32_t version = 0;
    ClassLayout layout;  // the common base class (dense form) or the dictionary class
    std::int32_t count_offset = 0;
    std::int32_t version_offset = 0;
    // Dense form.
    DictionaryArray keys;
    DictionaryArray values;
    // Standard form.
    std::int32_t used = 0;
    std::int32_t free = 0;
    std::uint64_t entries = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::uint32_t> stride;
    std::optional<ClassLayout> entry_layout;

    nlohmann::json to_json() const;
};

// A field name without its leading underscores.
std::string strip_underscores(const std::string& name);

// "0x" and lower-case hexadecimal digits.
std::string hex_address(std::uint64_t value);

// The unsigned little-endian integer of `width` bytes at `at` of `bytes`.
inline std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The little-endian IEEE single-precision float at `at` of `bytes`.
inline float little_endian_f32(std::string_view bytes, std::size_t at) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(little_endian(bytes, at, 4)));
}

// Whole objects a guarded read has read once and watched (see
// MemorySession::object_window): reads that fall inside one are answered
// from its bytes, so an object's fields cost one process read. A read keeps
// thousands: their bytes sit in one buffer and their places in one list,
// both kept from read to read.
class ReadWindows {
public:
    void clear() {
        settled_.clear();
        recent_.clear();
        bytes_.clear();
        last_.reset();
    }
    bool empty() const { return settled_.empty() && recent_.empty(); }
    // A window at an address that has one already replaces it.
    void add(std::uint64_t address, std::string_view bytes);
    // The bytes of the window holding [address, address + size), valid until
    // the next add; none without one.
    std::optional<std::string_view> find(std::uint64_t address, std::size_t size, std::uint64_t* start = nullptr) const;
    // Copies the range from its window; false when no window holds it all.
    bool copy(std::uint64_t address, void* out, std::size_t size) const;

private:
    struct Window {
        std::uint64_t address;
        std::size_t size;
        std::size_t at;  // its bytes are bytes_[at, at + size)
    };
    // Windows come in any address order, each looked up before the next is
    // added: the latest few are kept in order apart and merged into the
    // rest when they are many, so neither an add nor a look-up walks them all.
    static constexpr std::size_t RECENT = 64;
    std::vector<Window> settled_;  // by address, one a start
    std::vector<Window> recent_;   // by address, one a start; replaces a settled one at its start
    std::vector<Window> merged_;   // where a merge is put together
    std::string bytes_;
    // The window that answered last: a reader reads an object's fields in a row.
    mutable std::optional<Window> last_;
};

class Reader;

// Reads planned ahead of a walk (see Reader::set_read_ahead): the ranges an
// earlier walk of the same objects read, read again in one batched call
// before the walk starts, and the ranges this walk reads, recorded so the
// next walk can plan them.
class ReadPlans;

struct ReadAhead {
    using Range = std::pair<std::uint64_t, std::size_t>;
    std::vector<Range> touched;   // every range read for the caller while the plan is set
    std::size_t batch_calls = 0;  // process reads the plan's batch took

    // Reads `plan` (merged into runs of adjacent or overlapping ranges) in
    // as few batched calls as the system allows, keeping their bytes, and
    // empties `touched`. A run that cannot be read in full is not kept: a
    // walk that needs it reads the process itself.
    void load(Reader& reader, const std::vector<Range>& plan);
    // The same with the plan `plans` keeps for the reader's process.
    void load(Reader& reader, const ReadPlans& plans, const std::string& started_at);
    // Copies the range from the batch; false when no run kept holds it all.
    bool copy(std::uint64_t address, void* out, std::size_t size) const;
    // The ranges touched so far, distinct, in address order.
    std::vector<Range> plan() const;
    void plan(std::vector<Range>& out) const;

private:
    // A run the batch read in full: its bytes are bytes_[at, at + size).
    struct Held {
        std::uint64_t address;
        std::size_t size;
        std::size_t at;
    };
    // Kept from load to load (a session reads the same plan each time), so
    // a steady read allocates nothing here.
    std::vector<Held> held_;  // by address
    std::string bytes_;
    std::vector<Range> runs_;
    std::vector<Range> planned_;
    std::vector<platform::ReadRange> ranges_;
    mutable std::size_t last_ = 0;  // the run that answered last: a walk reads an object's fields in a row
};

// The ranges the last read of a process touched, kept for the next read of
// the same kind of the same process (same id and start time): that read
// first reads them all in one batched call (ReadAhead::load) and takes its
// values from those bytes where it can. Every value a read relies on is
// still watched with the bytes it was taken from, so the read's final
// check, which always reads the process, sees any change since the batch.
// Only addresses are kept, never a value.
//
// Threads: shared by the sessions of one owner on any thread; one lock
// guards its members.
class ReadPlans {
public:
    using Ranges = std::vector<ReadAhead::Range>;
    // The plan of the process, empty for another or none.
    Ranges plan(std::uint32_t pid, const std::string& started_at) const;
    // The same into `out`, whose storage it reuses.
    void plan(std::uint32_t pid, const std::string& started_at, Ranges& out) const;
    void keep(std::uint32_t pid, const std::string& started_at, Ranges ranges);
    // Keeps what `ahead` touched (its plan()), reusing the kept storage.
    void keep(std::uint32_t pid, const std::string& started_at, const ReadAhead& ahead);

private:
    mutable std::mutex mutex_;
    std::uint32_t pid_ = 0;
    std::string started_at_;
    Ranges ranges_;
    // The walk's ranges ranges_ was planned from, in the walk's order, when
    // it was planned from a walk.
    Ranges touched_;
    bool from_walk_ = false;
};

// One entry of a class's field table: its name, the class that declares
// it, its offset, its type record and (once read) that type's element code.
struct FieldEntry {
    std::string name;
    std::uint64_t owner = 0;
    std::int32_t offset = 0;
    std::uint64_t type = 0;
    std::uint8_t type_code = 0;
    bool type_code_known = false;
};

// What a loaded class says of itself (its names, its field table, its
// sizes and parent) stays as it is for the life of its process. ClassFacts
// keeps what the readers of one process learned of their classes, so a
// later reader of the same process (same id and creation time) reads none
// of it again; a reader of another process empties it first. Only class
// metadata is kept, never an object's value, so nothing a guarded read
// watches is taken from here.
//
// Threads: shared by readers on any thread; one lock guards every member.
class ClassFacts {
public:
    ClassFacts() = default;
    ClassFacts(const ClassFacts&) = delete;
    ClassFacts& operator=(const ClassFacts&) = delete;

private:
    friend class Reader;
    std::mutex mutex_;
    std::uint32_t pid_ = 0;
    base::WallTime started_at_{};
    std::map<std::uint64_t, std::pair<std::string, std::string>> names_;
    std::map<std::uint64_t, ClassLayout> layouts_;
    std::map<std::uint64_t, std::uint16_t> field_counts_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, FieldEntry> entries_;
    std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> modules_;
    std::map<std::uint64_t, std::uint64_t> class_slots_;  // slot address -> class found there
    std::string image_;  // the process's image path, part of its identity here
    // What callers proved of the process's classes, each their own record by their own key.
    std::map<std::string, std::shared_ptr<const void>, std::less<>> proofs_;
};

class Reader {
public:
    // Opens and confirms the process; any failure after the handle opened
    // closes it first. `api` defaults to the system's.
    Reader(std::uint32_t pid, std::stop_token stop = {}, ReaderVariant variant = ReaderVariant::Plain,
           platform::ProcessMemoryApi* api = nullptr);
    virtual ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void close();
    bool is_open() const { return handle_ != 0; }

    std::uint32_t pid() const { return pid_; }
    const std::string& image() const { return image_; }
    base::WallTime started_at() const { return started_at_; }
    // The creation time as the readers' records carry it.
    const std::string& started_at_text() const { return started_at_text_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t failures() const { return failures_; }
    const std::map<std::uint64_t, ClassLayout>& layout_cache() const { return layout_cache_; }
    ReaderVariant variant() const { return variant_; }
    platform::ProcessMemoryApi& api() { return *api_; }
    platform::ProcessHandle handle() const { return handle_; }

    // Raises QuestReadCancelled with `message` once a stop was requested.
    void check_cancel(std::string_view message = MSG_QUEST_READ_CANCELLED) const;

    // Exactly `size` bytes (0 < size <= 4 MiB) at 0x10000 <= address < 2^47.
    std::string read(std::uint64_t address, std::size_t size);
    void read_into(std::uint64_t address, void* out, std::size_t size);
    // The same checks and counters for several ranges at once, in one
    // batched call where the platform offers it. Raises as read does at the
    // first range not read in full.
    void read_ranges(std::span<platform::ReadRange> ranges);

    std::uint8_t u8(std::uint64_t a);
    std::uint16_t u16(std::uint64_t a);
    std::uint32_t u32(std::uint64_t a);
    std::int32_t i32(std::uint64_t a);
    std::uint64_t u64(std::uint64_t a);
    std::int64_t i64(std::uint64_t a);

    std::string ascii(std::uint64_t address, bool allow_empty = false);
    // The class's (name, namespace), read once per reader; the pair lives as
    // long as the reader.
    const std::pair<std::string, std::string>& class_name(std::uint64_t klass);
    std::optional<std::string> string(std::uint64_t pointer);
    const ClassLayout& layout(std::uint64_t klass, const std::vector<std::string>* expected = nullptr);
    // The field count of a class (its 16-bit word at +288), entry `index`
    // of its field table and that field's element type code, each read once.
    std::uint16_t field_count(std::uint64_t klass);
    FieldEntry field_entry(std::uint64_t klass, std::uint64_t index);
    std::uint8_t field_type_code(std::uint64_t klass, std::uint64_t index);
    // Learns and keeps class metadata in `facts` too (see ClassFacts),
    // emptying them first when another process filled them.
    void share_class_facts(std::shared_ptr<ClassFacts> facts);
    // A record a caller proved of this process's classes (a class checked
    // against a pinned declaration, say), by the caller's own key, kept with
    // the shared class facts so a later reader of the process need not prove
    // it again; null without shared facts, for facts another process has
    // filled since, or before one is kept. What the record rests on is the
    // caller's to check before it relies on it.
    std::shared_ptr<const void> kept_proof(std::string_view key) const;
    // Keeps `proof` for the later readers sharing these facts; nothing
    // without them.
    void keep_proof(std::string key, std::shared_ptr<const void> proof);
    std::pair<std::uint64_t, std::string> module_base();
    // The module `find` names in this process (its base and path). A loaded
    // engine module stays where it is for the life of its process, so with
    // shared class facts a later reader of the same process takes it from
    // there instead of walking the module list again; `key` names the lookup.
    using ModuleLookup = std::pair<std::uint64_t, std::string> (*)(Reader&);
    std::pair<std::uint64_t, std::string> known_module(std::string_view key, ModuleLookup find);
    // The class a static class slot of the game module (its address) was
    // found to hold by a reader of this process sharing class facts, or 0;
    // and keeping one found. A loaded class stays in its slot for the life of
    // its process, so a later session of the same process need not read the
    // slot again. Without shared facts nothing is kept.
    std::uint64_t kept_class_slot(std::uint64_t address) const;
    void keep_class_slot(std::uint64_t address, std::uint64_t klass);
    DictionaryDescriptor dictionary(std::uint64_t pointer);

    // Single reads inside these windows are answered from them (null: none).
    // The owner keeps them alive while they are set; batched reads always
    // go to the process.
    void set_windows(const ReadWindows* windows) { windows_ = windows; }
    const ReadWindows* windows() const { return windows_; }

    // While set, every range read in full (single, batched or from a window)
    // is appended to `log` as (address, bytes), so a caller can later tell
    // in one batched read whether anything a walk rested on has changed
    // (null: none). The owner keeps the log alive while it is set.
    using ReadLog = std::vector<std::pair<std::uint64_t, std::string>>;
    void set_read_log(ReadLog* log) { read_log_ = log; }
    ReadLog* read_log() const { return read_log_; }

    // While set, a single read that the windows above do not hold is
    // answered from `ahead->windows` where one holds it whole (else from
    // the process), and every range read for the caller by a single read or
    // by read_ranges_ahead (never by read_ranges) is recorded in
    // `ahead->touched`. The owner keeps it alive while it is set; a final
    // check unsets it first, since it must read the process itself.
    void set_read_ahead(ReadAhead* ahead) { ahead_ = ahead; }
    ReadAhead* read_ahead() const { return ahead_; }
    // read_ranges for a walk: ranges the read-ahead windows hold whole are
    // answered from them, the rest read in one batched call; all recorded
    // as touched. Without a read-ahead it is read_ranges.
    void read_ranges_ahead(std::span<platform::ReadRange> ranges);

protected:
    void count_read(std::size_t copied, bool complete);

private:
    std::pair<std::uint64_t, std::string> find_module_base();
    platform::ProcessMemoryApi* api_;
    platform::ProcessHandle handle_ = 0;
    std::uint32_t pid_;
    std::stop_token stop_;
    ReaderVariant variant_;
    std::string image_;
    base::WallTime started_at_{};
    std::string started_at_text_;  // written once with started_at_: every read's basis and record carries it
    std::uint64_t bytes_read_ = 0;
    std::uint64_t failures_ = 0;
    std::map<std::uint64_t, ClassLayout> layout_cache_;
    std::map<std::uint64_t, std::pair<std::string, std::string>> class_names_;
    std::map<std::uint64_t, std::uint16_t> field_counts_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, FieldEntry> field_entries_;
    std::map<std::uint64_t, std::uint64_t> field_tables_;  // a class's field table address
    std::shared_ptr<ClassFacts> facts_;  // shared with other readers of this process; may be null
    const ReadWindows* windows_ = nullptr;
    ReadLog* read_log_ = nullptr;
    ReadAhead* ahead_ = nullptr;
};

// The SHA-256 of a file as 64 lower-case hexadecimal digits, cached for the
// process by the resolved path and the file's full identity (volume, file
// id, size, modification and change times), at most 16 entries, the oldest
// dropped first. A file that changes while it is hashed is refused and not
// cached.
std::string file_sha256(const std::filesystem::path& path);
// Number of files hashed in full so far (the cache's misses), and a hook that
// runs after each full hash before the second identity check; for tests.
std::uint64_t file_sha256_hash_count();
void set_file_sha256_observer(std::function<void(const std::filesystem::path&)> observer);

inline constexpr std::string_view MSG_CLIENT_FILE_CHANGED = "읽기 중 클라이언트 파일이 변경되었습니다. 다시 불러와 주세요.";

// Where readers read from: the process calls (the system's when null), the
// folder holding the shipped `ui-rules` layouts (the resource folder when
// empty), the clock of instants and elapsed times (the system's when null)
// and the quest engine's data root, below which its sessions find the rule
// documents they open with (set by whoever opens them; no default).
struct ReadSources {
    platform::ProcessMemoryApi* api = nullptr;
    std::filesystem::path resources;
    base::Clock* clock = nullptr;
    std::filesystem::path data_root;

    base::Clock& time() const { return clock != nullptr ? *clock : base::system_clock(); }
};

// A layout document of `ui-rules` (UTF-8 JSON, read on every call).
nlohmann::json load_layout(const ReadSources& sources, const std::string& file_name);

// The client's metadata file beside the game executable `image`.
std::filesystem::path metadata_path_for(const std::string& image);

}  // namespace mini_torvek
