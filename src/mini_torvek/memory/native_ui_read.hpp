#pragma once
// The native side of the game's Unity UI objects, read the way Unity's own
// getters would read it, never by calling one. NativeUnityUI pins the
// installed UnityPlayer.dll by its digest and, before each kind of read,
// proves that the game has already resolved the getter through its
// internal-call cache and that the running code of the getter and of the
// internal routines whose data layout the read follows is the code of the
// pinned file. A getter the game never resolved is MapReadPending: nothing
// is resolved, loaded or called on the game's behalf.
//
// Every native value goes through the session's guard list (watch), so the
// session's final stability check covers it; code bytes are compared as they
// are read.
//
// Also here: the loader of current-ui-reader-source.json (loaded once per
// process, thread-safe first load, read-only afterwards) and the reader of
// declared nullable 32-bit integers.
//
// CurrentUIReadSession is one read of the game's live user interface: it
// opens the bounded reader on the game process, proves that the running
// client is the build the current UI source file was made for, and reads
// IL2CPP objects validated against the declared shapes of that file, every
// value a result carries through the guard list; assert_stable re-reads the
// guarded ranges at the end of a read. XForestView reads the view model
// forest of an MMML screen through such a session. Nothing here writes to
// the game, calls its code or sends input.
//
// Threads: a NativeUnityUI, a session and a forest view belong to the
// thread that opened the session.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/memory/memory_session.hpp"

namespace mini_torvek {

inline constexpr const char* CURRENT_UI_SOURCE_FILE = "current-ui-reader-source.json";

// The whole current UI source file; throws MemoryValueError when it cannot
// be loaded.
const nlohmann::json& current_ui_source();
// Its `craft` section (null when absent).
const nlohmann::json& craft_sources();

// What NativeUnityUI needs of a read session.
class NativeUiSession : public WatchedSession {
public:
    virtual Reader& reader() = 0;
    // Validates a class against a declared shape; declared field name to offset.
    virtual const FieldOffsets& fields(std::uint64_t klass, const nlohmann::json& row) = 0;
    // The declared shape `name` of namespace `ns`.
    virtual const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns) = 0;
    // Reads every guarded range again; MapReadPending on a change.
    virtual void assert_stable() = 0;
};

// The load address and path of the game's UnityPlayer.dll.
using UnityModuleLookup = std::function<std::pair<std::uint64_t, std::string>(Reader& reader)>;

// The default lookup: the one UnityPlayer.dll among the game's modules, in
// the game executable's own folder; kept per process (Reader::known_module).
std::pair<std::uint64_t, std::string> unity_module(Reader& reader);

// Corners transformed by one local transform entry: scaled component-wise,
// rotated by the quaternion (x, y, z, w), then moved.
void apply_trs(std::vector<std::array<double, 3>>& corners, const std::array<double, 3>& position,
               const std::array<double, 4>& rotation, const std::array<double, 3>& scale);

struct PeSectionHeader {
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_pointer = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t characteristics = 0;
};

// What a native reader is pinned to: the `native_source` member of a source
// document (the UnityPlayer.dll digest and the named getter wrappers) and the
// GameAssembly.dll digest that rect_world reports beside it. Both point into
// documents that outlive the reader.
struct NativeUiPins {
    const nlohmann::json* native_source = nullptr;
    const nlohmann::json* game_assembly_sha256 = nullptr;
};

// The pins of the host's current-ui-reader-source.json.
NativeUiPins current_ui_pins();

// A UnityPlayer.dll as read from disk: its bytes, their SHA-256 and the PE
// tables the native reads follow (`layout_fault` names why the tables could
// not be read, empty when they could).
struct UnityImage {
    std::string file;
    std::string sha256;
    std::string layout_fault;
    std::vector<PeSectionHeader> sections;
    std::uint32_t exception_rva = 0;
    std::uint32_t exception_size = 0;
};

// The file at `path`, read, hashed and parsed once per identity of the file
// (volume, file id, size, modification and change times of the entry at
// `path`, which is never a link): every session opens a reader, and the
// file is large. The two most recent files are kept. Throws MemoryOsError
// when it cannot be read; a file whose identity changed while it was read
// is returned but not kept.
std::shared_ptr<const UnityImage> unity_image(const std::string& path);

class NativeUnityUI {
public:
    // Binds to the game's UnityPlayer.dll and verifies the file against `pins`.
    explicit NativeUnityUI(NativeUiSession& session, const UnityModuleLookup& lookup = unity_module,
                           NativeUiPins pins = current_ui_pins());

    NativeUiSession& session() { return session_; }
    std::uint64_t unity_base() const { return unity_base_; }

    // Bytes of the pinned file at a virtual offset (by default only inside
    // an executable section).
    std::string file_bytes(std::uint64_t offset, std::size_t size, bool executable = true) const;
    // The offset of the native function the game resolved for a named getter.
    std::uint64_t resolved(const std::string& owner, const std::string& method);
    // The named getter resolves to `offset` and its running body of `size`
    // bytes is the file's.
    void pinned_entry(const std::string& owner, const std::string& method, std::uint64_t offset, std::size_t size);
    // The running bytes at `offset` equal the file's; else `message`.
    void pin_body(std::uint64_t offset, std::size_t size, std::string_view message);
    // The native object of a managed UnityEngine object whose class is one of
    // `expected` (names in namespace UnityEngine).
    std::uint64_t native_pointer(std::uint64_t managed, const std::vector<std::string>& expected);
    // World-space corners of a RectTransform's rectangle.
    nlohmann::json rect_world(std::uint64_t managed_rect_transform);
    std::uint64_t component_game_object(std::uint64_t managed_component);
    bool native_active_cached(std::uint64_t native_game_object);
    bool active_cached(std::uint64_t managed_game_object);
    // The exact body of the function starting at `offset`, bounded by the
    // exception table.
    std::string function_bytes(std::uint64_t offset, std::size_t limit = 4096);

    // The canvas rules, run on this object.
    std::int64_t scalar(std::uint64_t managed, const std::string& owner, const std::string& method);
    std::uint64_t canvas_for_transform(std::uint64_t managed_transform, const std::vector<std::uint64_t>& managed_canvases);
    nlohmann::json overlay_rect(std::uint64_t managed_rect, std::uint64_t canvas, const std::array<std::int64_t, 2>& viewport,
                                bool allow_clipped = false, bool native_canvas = false);

    // Guarded little-endian reads through the session.
    std::uint64_t watch_u64(std::uint64_t address);
    std::int32_t watch_i32(std::uint64_t address);
    std::uint8_t watch_u8(std::uint64_t address);

private:
    // The managed object's class and the m_CachedPtr offset of its
    // UnityEngine.Object base; `component` also requires UnityEngine.Component
    // on the way.
    std::uint64_t cached_ptr_offset(std::uint64_t klass, int max_classes, bool require_component, const char* message);

    void pin_body_now(std::uint64_t offset, std::size_t size, std::string_view message);

    NativeUiSession& session_;
    NativeUiPins pins_;
    std::uint64_t unity_base_ = 0;
    // Getters and bodies proven in this read: each is compared once.
    std::set<std::tuple<std::string, std::uint64_t, std::size_t>> proven_entries_;
    std::set<std::pair<std::uint64_t, std::size_t>> proven_bodies_;
    // cached_ptr_offset's answers by (class, classes walked, component
    // required): a loaded class and its ancestry stay as they are.
    std::map<std::tuple<std::uint64_t, int, bool>, std::uint64_t> ptr_offsets_;
    // The file's bytes and tables, shared with the other readers of the same
    // file as long as its identity is unchanged (unity_image).
    std::shared_ptr<const UnityImage> image_;
};

// A declared nullable 32-bit integer field of the object at `pointer`:
// its value, or absent. Failures are MemoryValueError with snake_case texts.
std::optional<std::int32_t> read_nullable_int32(NativeUiSession& session, std::uint64_t pointer,
                                                const nlohmann::json& declaration, const std::string& field);


// Runs `read` under a job's stop token. A read that a requested stop ended
// at its next process read raises the job's own stop error through
// `raise_stopped` instead of the reader's.
template <class Read>
auto read_for_job(const std::stop_token& stop, const std::function<void()>& raise_stopped, Read&& read) {
    try {
        return read();
    } catch (const QuestReadCancelled&) {
        if (stop.stop_requested() && raise_stopped) raise_stopped();
        throw;
    }
}

// A runtime field of a declared class: its offset, element type code and
// position in the class's field table.
struct DeclaredField {
    std::int32_t offset = 0;
    std::uint8_t type_code = 0;
    std::size_t position = 0;
};
using DeclaredFields = std::map<std::string, DeclaredField>;

// The typed reads of the game's UI objects over one memory session: classes
// validated against the session's source shapes and UI declarations, scalar,
// reference and inline identity fields, root objects and slots, runtime
// callbacks of a laid-out MMML window and the native geometry of a control.
// Every value a result carries goes through the session's guard list.
//
// The host's current UI read session and the quest engine's layout sessions
// share this one implementation; each supplies its own declarations, source
// shapes, Boolean payload table and native reader through the four virtual
// functions below.
class TypedUiReads {
public:
    virtual ~TypedUiReads();
    TypedUiReads(const TypedUiReads&) = delete;
    TypedUiReads& operator=(const TypedUiReads&) = delete;

    // The UI type declarations this session reads with.
    virtual const nlohmann::json& declarations() const = 0;
    // The one source shape `name` (of namespace `ns` when given).
    virtual const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) = 0;
    // Payload name to 32-bit payload of the model forest's Boolean values;
    // `I32_TRUE` is true.
    virtual const nlohmann::json& boolean_payloads() const = 0;
    // The native UI reader of this session, made on first use.
    virtual NativeUnityUI& native_ui() = 0;

    MemorySession& memory() { return memory_; }

    std::int32_t window_id(std::uint64_t handle);
    const FieldOffsets& source_fields(std::uint64_t pointer, const std::string& shape);
    const FieldOffsets& typed_fields(std::uint64_t pointer, const std::string& shape);
    // A scalar or reference member by its shape: Boolean, integer, float,
    // text (null for a zero string pointer), enum value or pointer.
    nlohmann::json field(std::uint64_t pointer, const std::string& shape, const std::string& member);
    // An identity held inline in a value-type field.
    std::int64_t inline_value(std::uint64_t pointer, const std::string& owner, const std::string& field_name,
                              const std::string& struct_name, const std::string& value_name);
    // The declared fields of the object's class, checked against the
    // declaration `name` once per class (the session keeps the answer).
    const DeclaredFields& declared_fields(std::uint64_t pointer, const std::string& name);
    std::uint64_t declared_ref(std::uint64_t pointer, const DeclaredFields& fields, const std::string& name);
    // Text (null for zero), Boolean or integer, by the allowed type codes.
    nlohmann::json declared_scalar(std::uint64_t pointer, const DeclaredFields& fields, const std::string& name,
                                   std::initializer_list<std::uint8_t> codes);
    const FieldOffsets& base_fields(std::uint64_t pointer, const std::string& shape, const std::optional<std::string>& ns = std::nullopt);
    std::uint64_t slot_raw(std::uint64_t slot);
    std::uint64_t root_transform(std::uint64_t root);
    std::uint64_t root_game_object(std::uint64_t root, NativeUnityUI& native);
    std::uint64_t control_canvas(std::uint64_t button);
    // A declared reference member, or with `scalar` a declared Int32.
    nlohmann::json named(std::uint64_t pointer, const std::string& name, const std::string& member, bool scalar = false);

    // The laid-out elements of an MMML handle's window (the window's
    // candidates, scale and screen size), with callbacks bound unless the
    // caller binds them itself (`bind_callbacks` false).
    nlohmann::json processing_layout(std::uint64_t handle, bool bind_callbacks = true);

    // ---- callbacks and native geometry ----

    void bind_runtime_callbacks(nlohmann::json& layout, std::uint64_t handle);
    nlohmann::json read_control_geometry(std::uint64_t button, std::uint64_t ui_pointer, const nlohmann::json& frame);
    nlohmann::json read_graphic_geometry(std::uint64_t graphic, std::uint64_t root, std::uint64_t control, std::uint64_t ui_pointer,
                                         const nlohmann::json& frame);
    // One graphic without a root owner: its client rectangle and managed canvas.
    std::pair<Rect, std::uint64_t> graphic_rect(std::uint64_t graphic, const std::array<std::int64_t, 2>& viewport, bool actuator = false);

    // The physical client size of a read frame.
    static std::array<std::int64_t, 2> frame_viewport(const nlohmann::json& frame);

    // ---- the crafting panels (defined beside the crafting read) ----

    // The recipe sheet id selected on a CraftingPanelPopupUIInstance, by
    // the crafting declarations of `craft` (its "declarations" member).
    std::uint32_t read_selected_craft_id(std::uint64_t pointer, const nlohmann::json& craft);
    // The view-model capture {root_element_id, rows} of a crafting panel's
    // MMML handle; every attribute read must be named by `craft`'s
    // "ui-source" read fields or "declarations" model attributes
    // (check_crafting_model_sources), unless the caller checked `craft`
    // before (`check_sources` false).
    nlohmann::json read_crafting_model(std::uint64_t handle, const nlohmann::json& craft, bool check_sources = true);
    // MemoryValueError "craft_model_attribute_without_source:" + the sorted
    // names, comma-joined, unless every attribute a crafting model read
    // reads is named by `craft`.
    static void check_crafting_model_sources(const nlohmann::json& craft);

    // ---- the life-skill detail card (life_card_read.cpp) ----

    // The Int32 inside the object's declared value-type field `field_name`
    // (of class `name`), whose runtime type must be the single sequential
    // Int32 wrapper `wrapper_name` of declarations(). MapReadPending when the
    // runtime type is not the declared one.
    std::int32_t selected_sheet_id(std::uint64_t pointer, const std::string& name, const std::string& field_name,
                                   const std::string& wrapper_name);
    // The card read of the active DetailCardUIInstance `card`: its six flags,
    // card kind and link kind, the selected sheet id (absent, its reason in
    // `missing`, when not proved), `settled`, `stable` and `observed_at`;
    // ends with the session's final check. `metadata_sha256` is that of the
    // life declarations the caller read with.
    nlohmann::json life_card(std::uint64_t card, const nlohmann::json& metadata_sha256);

protected:
    // `memory` and `native` are the deriving session itself.
    TypedUiReads(MemorySession& memory, NativeUiSession& native) : memory_(memory), native_session_(native) {}

    // The runtime type record of field-table entry `index` of `klass`.
    std::uint64_t field_type_record(std::uint64_t klass, std::size_t index);
    std::uint8_t type_code_of(std::uint64_t type_record);
    // A guarded strict Boolean byte.
    bool read_bool_watched(std::uint64_t address);
    // The (forest, root element id) a handle's ViewModelRoot holds; checks
    // the XElem shape first (`shape_message`).
    std::pair<std::uint64_t, std::int32_t> view_model_root(std::uint64_t handle, const char* shape_message);
    // The one window of the service's entry map under `id`; absent when
    // there is not exactly one.
    std::optional<std::uint64_t> mmml_window(std::uint64_t service, const FieldOffsets& service_fields, std::int32_t id);

    std::map<std::pair<std::uint64_t, std::string>, DeclaredFields> declared_cache_;

private:
    // The one declared type row of `name` in declarations(), checked once.
    const nlohmann::json& declared_type(const std::string& name);
    const nlohmann::json* types_of_ = nullptr;  // the declarations declared_types_ holds rows of
    std::map<std::string, const nlohmann::json*, std::less<>> declared_types_;

    MemorySession& memory_;
    NativeUiSession& native_session_;
};

class CurrentUIReadSession : public MemorySession, public NativeUiSession, public TypedUiReads {
public:
    // Opens the reader on `pid` and checks the client's GameAssembly.dll and
    // metadata against the plan's pins ("Current UI client source revision
    // changed"); the reader is closed again on any failure. `source` is the
    // current UI source document (the shipped one when null); it must outlive
    // the session.
    CurrentUIReadSession(std::uint32_t pid, std::stop_token stop = {}, ReaderFactory factory = {}, ReadSources sources = {},
                         const nlohmann::json* source = nullptr);
    ~CurrentUIReadSession() override;

    // The session interface the native UI reader uses.
    const nlohmann::json& plan() const override { return MemorySession::plan(); }
    std::uint64_t base() const override { return MemorySession::base(); }
    std::string watch(std::uint64_t address, std::size_t size) override { return MemorySession::watch(address, size); }
    Reader& reader() override { return MemorySession::reader(); }
    const FieldOffsets& fields(std::uint64_t klass, const nlohmann::json& row) override { return MemorySession::fields(klass, row); }
    // The one row of `shapes` with that name (ButtonControl and ButtonState
    // default to the buttons namespace, other names match any namespace).
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;
    // MapReadPending "Current UI changed during read" when a guarded range changed.
    void assert_stable() override;

    const nlohmann::json& source() const { return *source_; }
    const nlohmann::json& declarations() const override;
    const nlohmann::json& boolean_payloads() const override;
    NativeUnityUI& native_ui() override;

    // Proves the client's table byte ranges; the digest of the check rows.
    std::string verify_processing_sheet_revision(const std::filesystem::path& client_root, const nlohmann::json* checks = nullptr);

protected:
    // The message of a refused array of this session.
    std::string array_refusal(const std::string& ns, const std::string& name, std::uint64_t length, std::uint32_t element_size,
                              const std::optional<std::string>& expected, std::optional<std::uint32_t> stride,
                              std::optional<std::uint64_t> limit) const override;
    std::optional<std::uint64_t> default_array_limit() const override { return std::nullopt; }
    std::optional<std::uint64_t> default_refs_limit() const override { return std::nullopt; }

    const nlohmann::json* source_ = nullptr;
    std::unique_ptr<NativeUnityUI> native_ui_;
};

// Proves the client's byte ranges named by the check rows (`path` under
// ResourcesPackage/Starter/, `offset`, `length`, `sha256`, optional
// `whole_file` and `asset`) and answers the digest of the rows. Value errors
// for a row out of scope; MapReadPending when a range differs or a file
// changes during the check. Reads nothing but the listed ranges.
std::string verify_processing_sheet_revision(const std::filesystem::path& client_root, const nlohmann::json& checks);

// Adds native geometry to the layout candidates of one panel row.
namespace detail {
void native_rows(CurrentUIReadSession& session, nlohmann::json& panel, const std::array<std::int64_t, 2>& viewport,
                  const nlohmann::json& frame);
}  // namespace detail

// The view model forest of an MMML screen: selected attributes and children
// of its elements, bounded in size and depth.
class XForestView {
public:
    static constexpr std::uint64_t DENSE_LIMIT = 4096;
    static constexpr std::uint32_t SPAN_LIMIT = 128;
    static constexpr std::uint64_t SHARED_ARRAY_LIMIT = 20000;
    static constexpr std::size_t TREE_LIMIT = 128;
    static constexpr int TREE_DEPTH = 6;

    struct FieldRecord {
        std::string name;
        std::int32_t offset = 0;
        std::uint8_t type_code = 0;
    };
    // A dense ManualMemory dictionary: its arrays and the guarded bytes of
    // its first `count` keys and values.
    struct DenseDictionary {
        std::int32_t count = 0;
        std::uint64_t keys = 0;
        std::uint64_t values = 0;
        std::uint32_t key_size = 0;
        std::uint32_t value_size = 0;
        std::string key_bytes;
        std::string value_bytes;
    };
    // One element's span of a list dictionary: the guarded entry bytes, and
    // for attribute tuples the positions of Item1 and Item2 in an entry.
    struct Span {
        std::uint64_t address = 0;
        std::uint32_t stride = 0;
        std::uint32_t count = 0;
        std::string bytes;
        std::int32_t item1 = 0;
        std::int32_t item2 = 0;
    };

    XForestView(TypedUiReads& session, std::uint64_t forest);

    std::uint64_t forest() const { return forest_; }
    std::vector<FieldRecord> dynamic_fields(std::uint64_t klass, const std::string& shape);
    DenseDictionary dense(std::uint64_t pointer, const std::string& key_array, std::uint32_t key_size, const std::string& value_array,
                          std::uint32_t value_size, std::uint64_t limit = DENSE_LIMIT);
    // "attributes" or "childrenInfo".
    Span list_entries(const std::string& field, std::int32_t element, bool attributes);
    std::string string_value(std::int32_t element, std::int32_t name_id);
    // The attribute names a walk asks for, with what each name id of the
    // session's name table was found to be (a walk meets the same few ids
    // at every element).
    class AttributeNames {
    public:
        explicit AttributeNames(const std::vector<std::string>& names) : names_(names) {}

    private:
        friend class XForestView;
        const std::vector<std::string>& names_;
        std::map<std::int32_t, std::int32_t> places_;  // name id -> index in names_, -1: not asked for
    };
    // Requested names the element carries, with their decoded values.
    nlohmann::json attributes(std::int32_t element, const std::vector<std::string>& names);
    nlohmann::json attributes(std::int32_t element, AttributeNames& names);
    std::vector<std::int32_t> children(std::int32_t element);
    // Rows {element_id, values} of the elements reachable from the root.
    nlohmann::json selected_tree(std::int32_t root, const std::vector<std::string>& names, std::size_t limit = TREE_LIMIT,
                                 int max_depth = TREE_DEPTH);

private:
    // What list_entries needs of one list dictionary besides an element's
    // span, the same for every element.
    struct ListShape {
        std::uint64_t shared = 0;
        const DenseDictionary* spans = nullptr;  // in dense_cache_
        // Checked on the first element found: the span layout (check_spans),
        // then the shared entry array (check_entries).
        bool spans_checked = false;
        bool entries_checked = false;
        std::size_t span_fields[3] = {0, 0, 0};  // start, capacity, count within a span value
        std::uint64_t length = 0;                // of the shared entry array
        std::uint32_t stride = 0;
        std::int32_t item1 = 0;
        std::int32_t item2 = 0;
        // Each element id's place in the span table (-1: found twice), made
        // on the first element asked for.
        std::map<std::int32_t, std::int64_t> places;
        bool indexed = false;
    };
    ListShape& list_shape(const std::string& field_name, bool attributes);
    void check_spans(ListShape& list);
    void check_entries(ListShape& list, bool attributes);
    std::int32_t kind(const char* name);
    // The attribute value kinds, in the order attributes() tells them apart.
    enum Kind { BOOLEAN, STRING, NAME, INT32, ELEMENT, EVENT, NULL_VALUE, KIND_COUNT };
    bool is_kind(std::int32_t value_kind, Kind which);
    // `dense` once per dictionary and view: its bytes are guarded already,
    // so the final stability check still covers every later use.
    const DenseDictionary& dense_once(std::uint64_t pointer, const std::string& key_array, std::uint32_t key_size,
                                      const std::string& value_array, std::uint32_t value_size);

    TypedUiReads& session_;
    std::uint64_t forest_ = 0;
    FieldOffsets offsets_;
    std::map<std::string, std::int32_t> kinds_;
    std::shared_ptr<const nlohmann::json> kind_constants_;  // kind()'s enum constants, copied on first use
    std::optional<std::int32_t> kind_values_[KIND_COUNT];  // is_kind's, each looked up on first use
    std::map<std::pair<std::uint64_t, std::string>, DenseDictionary> dense_cache_;
    std::map<std::pair<std::string, bool>, ListShape> lists_;  // by (field, attribute tuples)
};

}  // namespace mini_torvek
