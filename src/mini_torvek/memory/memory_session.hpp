#pragma once
// The guarded, read-only session over the running game client that every
// memory reader of the program builds on. A session owns one process reader,
// the layout plans of the current client build, the caches of validated
// class layouts and resolved name texts, and the guard list of the current
// read: every value a result depends on is read through watch, and at the
// end of a read every guarded range is read again; any difference makes the
// whole read MapReadPending, the one error of the memory readers that asks
// the caller to observe again (named after the map read, its first reader;
// the current UI reads raise it too). Every object is reached from fixed
// roots (the controlled character's entity and the client's static
// singletons), never by searching the heap, and every class it interprets is
// first compared with a declaration of the plan.
//
// Threads: a session belongs to the thread that opened it and holds no lock;
// its stop token is asked before every process read.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/text.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"

namespace mini_torvek {

// The game state was not ready, or changed while it was read: observe again.
class MapReadPending : public MemoryRuntimeError {
public:
    using MemoryRuntimeError::MemoryRuntimeError;
};

inline constexpr std::string_view MSG_MAP_CHANGED_DURING_READ = "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.";

using ReaderFactory = std::function<std::unique_ptr<Reader>(std::uint32_t pid, std::stop_token stop)>;
// Readers as a session opens them by default (ReaderVariant::Extended on
// `api`) that share `facts`: the sessions a long-lived owner opens one
// after another on one process learn its classes once.
ReaderFactory class_facts_readers(std::shared_ptr<ClassFacts> facts, platform::ProcessMemoryApi* api = nullptr);
using FieldOffsets = std::map<std::string, std::int32_t, std::less<>>;

using base::TextPairOrder;

// Class rows of a session's plans, by (name, namespace); they point into the
// plans. Ordered by (name, namespace).
using ClassDeclarations = std::map<std::pair<std::string, std::string>, const nlohmann::json*, TextPairOrder>;

// The offset of the declared field `name`; MemoryFieldMissing when the
// validated layout lacks it.
std::uint64_t field_offset(const FieldOffsets& offsets, std::string_view name);

// The offsets of a fixed list of declared fields, looked up by name once per
// validated layout: a reader decoding hundreds of objects of one class asks
// the same few names of the same layout for each. A layout that gained
// fields since it was looked up (a wider declaration of its class validated
// later) is looked up again. Bind it only to layouts of one session, which
// keeps them for its whole life.
template <std::size_t N>
class FieldSlots {
public:
    explicit constexpr FieldSlots(std::array<std::string_view, N> names) : names_(names) {}
    const FieldSlots& of(const FieldOffsets& offsets) {
        if (&offsets != from_ || offsets.size() != size_) {
            for (std::size_t i = 0; i < N; ++i) {
                const auto it = offsets.find(names_[i]);
                known_[i] = it != offsets.end();
                at_[i] = known_[i] ? it->second : 0;
            }
            from_ = &offsets;
            size_ = offsets.size();
        }
        return *this;
    }
    // The offset of field `i`, none when the layout lacks it.
    std::optional<std::int32_t> find(std::size_t i) const { return known_[i] ? std::optional<std::int32_t>(at_[i]) : std::nullopt; }
    // As field_offset: MemoryFieldMissing when the layout lacks it.
    std::uint64_t offset(std::size_t i) const {
        if (!known_[i]) throw MemoryFieldMissing(std::string(names_[i]));
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(at_[i]));
    }

private:
    std::array<std::string_view, N> names_;
    const FieldOffsets* from_ = nullptr;
    std::size_t size_ = 0;
    std::array<std::int32_t, N> at_{};
    std::array<bool, N> known_{};
};

class MemorySession : public WatchedSession {
public:
    ~MemorySession() override;
    MemorySession(const MemorySession&) = delete;
    MemorySession& operator=(const MemorySession&) = delete;
    // Tags the constructors that make a session over another open one.
    struct Share {};
    // Tags the constructors of a view that also shares the other session's
    // watch list.
    struct Join {};
    // Validated class layouts by (class, type index).
    using FieldMemo = std::map<std::pair<std::uint64_t, std::int64_t>, FieldOffsets>;
    const FieldMemo& field_memo() const { return field_cache_; }

    // Closes the reader; later calls do nothing.
    void close();

    const nlohmann::json& plan() const override { return *plan_; }
    std::uint64_t base() const override { return base_; }
    // Reads the bytes, appends them to the guard list and returns them.
    std::string watch(std::uint64_t address, std::size_t size) override;

    Reader& reader() { return *reader_; }
    const std::string& module_path() const { return module_path_; }
    // The clock, resources and process interface the session reads with.
    const ReadSources& sources() const { return sources_; }

    // The one declaration named `name` (in `ns` when given).
    const nlohmann::json& schema(std::string_view name, const std::optional<std::string>& ns = std::nullopt) const;
    // Declared field name to offset, validated once per (class, type_index).
    const FieldOffsets& fields(std::uint64_t klass, const nlohmann::json& row);
    const FieldOffsets& object_fields(std::uint64_t pointer, std::string_view name,
                                      const std::optional<std::string>& ns = std::nullopt);
    // The same for a declaration without namespace looked up once into
    // `row` (null until then): for a reader that asks it of every object.
    const FieldOffsets& object_fields(std::uint64_t pointer, std::string_view name, const nlohmann::json*& row);
    // The pointer stored at pointer + the named field's offset (a plain read).
    std::uint64_t ref(std::uint64_t pointer, const FieldOffsets& offsets, std::string_view name);
    bool read_bool(std::uint64_t address);
    float read_float(std::uint64_t address);
    std::pair<float, float> read_pair(std::uint64_t address);

    struct ArrayShape {
        std::uint64_t length = 0;
        std::uint32_t element_size = 0;
    };
    // A validated managed array. An absent limit takes the session's default
    // (20,000 for the map session).
    ArrayShape array(std::uint64_t pointer, const std::optional<std::string>& name, std::optional<std::uint32_t> stride,
                     std::optional<std::uint64_t> limit = std::nullopt);
    // Element pointers of a typed array, a List`1 or a ManualMemory list. An
    // absent limit takes the session's default (4,096 for the map session).
    std::vector<std::uint64_t> refs(std::uint64_t pointer, const std::string& element,
                                    std::optional<std::uint64_t> limit = std::nullopt);
    // (32-bit key, 64-bit value) pairs of a dense or standard dictionary.
    std::vector<std::pair<std::int32_t, std::uint64_t>> dictionary_values(std::uint64_t pointer,
                                                                          const std::optional<std::string>& key_type,
                                                                          const std::optional<std::string>& value_type,
                                                                          std::uint64_t limit = 4096);
    // Entry `ident` of the client's permanent string pool.
    std::optional<std::string> name_text(std::int32_t ident);

    struct Guard {
        std::uint64_t address = 0;
        std::string bytes;
    };
    const std::vector<Guard>& guards() const {
        settle_adopted();
        return guards_;
    }
    // Also forgets the object windows of the read.
    void clear_guards() {
        guards_.clear();
        adopted_.clear();
        guard_order_.clear();
        windows_.clear();
    }
    // Takes ranges another session of the same process watched into this
    // session's final check.
    void adopt_guards(const std::vector<Guard>& guards) {
        settle_adopted();
        guards_.insert(guards_.end(), guards.begin(), guards.end());
    }
    // The same for a kept list that outlives the read: shared rather than
    // copied. The final check reads it in place; it joins the list itself
    // (in the same place) once a caller asks for the list or watches more.
    void adopt_guards(std::shared_ptr<const std::vector<Guard>> guards) {
        if (guards && !guards->empty()) adopted_.push_back(std::move(guards));
    }
    // Reads the whole object at `pointer`, whose class `klass` the caller has
    // validated, as one watched range (the class's instance size); until the
    // guards are cleared, reads and watches inside it are answered from
    // those bytes, and the final check covers every field read from it.
    // Does nothing for a null pointer, an object already inside a window or
    // an implausible instance size.
    void object_window(std::uint64_t pointer, std::uint64_t klass);
    // The class words of several objects (0 for a null pointer), all read in
    // one batched call: plain reads like reader().u64 of each, a word inside
    // an object window taken from the window.
    std::vector<std::uint64_t> class_words(std::span<const std::uint64_t> pointers);
    // The unsigned little-endian words of `width` bytes (at most 8) at
    // several addresses (0 for a null address), read as class_words reads.
    std::vector<std::uint64_t> plain_words(std::span<const std::uint64_t> addresses, int width);
    // object_window of each (pointer, class) pair, the windows read in one
    // batched call and each watched. MapReadPending when an object's class
    // word, as its window holds it, is no longer the class the caller
    // validated.
    void object_windows(std::span<const std::pair<std::uint64_t, std::uint64_t>> objects);
    // Windows of the managed strings at `pointers` (null ones skipped), all
    // read in two batched calls, their headers and then each whole string,
    // and each watched: Reader::string of one is answered from its window
    // and checks its class there. A string with an implausible length gets
    // no window (its own read refuses it); MapReadPending when a header
    // differs between the two calls.
    void string_windows(std::span<const std::uint64_t> pointers);
    // Forgets the object windows and keeps the guards.
    void clear_windows() { windows_.clear(); }
    // Reads every guarded range again (adjacent or overlapping ranges merged
    // into one range, all runs in one batched call; range by range when that
    // fails); true when nothing changed.
    bool guards_unchanged();
    // Process reads issued by the last guards_unchanged (for measurements).
    std::size_t last_check_calls() const { return last_check_calls_; }
    // The index of the first logged range whose bytes differ now, or none.
    // All ranges are read again in one batched call (range by range when
    // that fails, so a failure reports as a single read would), never from
    // the read's object windows.
    std::optional<std::size_t> first_changed(const Reader::ReadLog& log);

protected:
    MemorySession(std::uint32_t pid, std::stop_token stop, ReaderFactory factory, ReadSources sources);
    // A session on `from`'s open reader and plans with copies of its
    // declarations and name texts, and an empty watch list and validation
    // memo (a deriving session may look shapes up in other documents): a
    // second reader of the same process that opens nothing. While it lives
    // the reader answers from its object windows, so `from` reads nothing
    // meanwhile; when it ends `from` gets its windows back. Closing it
    // leaves the reader open.
    MemorySession(MemorySession& from, Share);
    // A view of `from`: its open reader and plans, copies of its
    // declarations and name texts, an empty validation memo, and `from`'s own
    // watch list and object windows, so a watched read through either lands
    // in the one list and either's final check covers both. It opens and
    // closes nothing and ends before `from`.
    MemorySession(MemorySession& from, Join);
    // The message of a refused array; the two sessions word it differently.
    virtual std::string array_refusal(const std::string& ns, const std::string& name, std::uint64_t length,
                                      std::uint32_t element_size, const std::optional<std::string>& expected,
                                      std::optional<std::uint32_t> stride, std::optional<std::uint64_t> limit) const;
    // The limits taken when a caller gives none; absent means unbounded.
    virtual std::optional<std::uint64_t> default_array_limit() const { return 20000; }
    virtual std::optional<std::uint64_t> default_refs_limit() const { return 4096; }
    // The name pool's size limit from the plan.
    std::uint64_t name_pool_limit() const;
    // Resolves and validates a class reached through its static slots.
    std::uint64_t static_class(const std::string& name);
    // fields() without the session's memory of proven declarations.
    const FieldOffsets& validated_fields(std::uint64_t klass, const nlohmann::json& row);
    // The instance a static singleton class holds, with the class's offsets;
    // `pending` when there is none yet or it is of another class.
    std::pair<std::uint64_t, const FieldOffsets&> singleton(const std::string& name, const char* pending);

    // How one walk of the client's active UI instances reads and refuses.
    struct ActiveInstanceWalk {
        const char* singleton_pending = "";  // MapReadPending: the presentation singleton is not there yet
        const char* handle_changed = "";     // MemoryValueError: a handle lacks its status or instance member
        std::uint64_t default_limit = 0;     // handle table bound when the plan's limits name none
        bool watch_path = true;              // the service, table and dictionary pointers go through the watch list
        bool typed_handles = true;           // the status must be an Int32 or enum and the instance a reference (else handle_changed)
    };
    // Visits ((class name, namespace), instance) of every active UI instance
    // (handle status 2, instance not null), presentation singleton ->
    // instance service -> handle table -> its dictionary, in the client's
    // table order; each handle's status and instance words are watched.
    void for_each_active_instance(const ActiveInstanceWalk& walk,
                                  const std::function<void(const std::pair<std::string, std::string>&, std::uint64_t)>& visit);

    ReadSources sources_;
    std::shared_ptr<Reader> reader_;  // shared with the sessions made over this one
    const ReadWindows* lender_windows_ = nullptr;  // a shared session: the lender's windows, given back at the end
    std::uint64_t base_ = 0;
    std::string module_path_;
    // Shared with the sessions made over this one and with the rule source; set
    // once when opened, never changed.
    std::shared_ptr<const nlohmann::json> plan_;
    // Never null; shared with the sessions made over this one and, for the
    // map plans, with every session opened on the same kept documents. The
    // session holds the documents the rows point into.
    std::shared_ptr<const ClassDeclarations> declarations_ = std::make_shared<const ClassDeclarations>();
    FieldMemo field_cache_;
    // The declarations (rows of the plans, which outlive the session) already
    // proven for a class: their offsets in field_cache_, taken without
    // validating again.
    std::map<std::pair<std::uint64_t, const nlohmann::json*>, const FieldOffsets*> proven_rows_;
    // The classes static_class resolved in this session, by name.
    std::map<std::string, std::uint64_t, std::less<>> static_classes_;
    // The permanent string pool as name_text found it in this session.
    struct NamePool {
        std::uint64_t pointer = 0;
        std::uint64_t length = 0;
    };
    std::optional<NamePool> name_pool_;
    std::map<std::int32_t, std::optional<std::string>> names_;
    // What a read watched; shared with the views joined to this session.
    struct WatchList {
        std::vector<Guard> guards;
        // Kept lists adopted whole, after every guard above, in the order
        // they were adopted; appended to `guards` by settle_adopted.
        std::vector<std::shared_ptr<const std::vector<Guard>>> adopted;
        ReadWindows windows;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
        std::string check_bytes;
    };
    std::shared_ptr<WatchList> watched_ = std::make_shared<WatchList>();
    bool joined_ = false;  // a view of another session's watch list
    std::vector<Guard>& guards_ = watched_->guards;
    std::vector<std::shared_ptr<const std::vector<Guard>>>& adopted_ = watched_->adopted;
    // Appends the adopted lists to guards_ (in place: each guard keeps its
    // index), before anything reads guards_ as one list or adds to it.
    void settle_adopted() const;
    ReadWindows& windows_ = watched_->windows;  // the read's object windows; the reader answers from them
    // guards_ by (address, index), kept from one check to the next: a read
    // checks after every row it reads, so each check orders only the guards
    // added since the last one and merges them in.
    std::vector<std::pair<std::uint64_t, std::uint32_t>>& guard_order_ = watched_->order;
    std::string& check_bytes_ = watched_->check_bytes;  // the runs' bytes of the last check, reused
    std::size_t last_check_calls_ = 0;
};

}  // namespace mini_torvek
