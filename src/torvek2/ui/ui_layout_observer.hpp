#pragma once
// The current UI layout observer: turns one typed read of the game's active
// dialogue or delivery window into a current-frame binding of one target.
// The rectangles come from what the client's layout VM already computed for
// that window (never run here), the caption fact of the frame only selects
// one of them, and the two joins below decide whether the bound control is
// enabled and, for a delivery, whether the window belongs to the quest
// occurrence the engine accepted. Nothing here writes memory, calls client
// code or sends input; every record it returns says `game_inputs` 0.
//
// The reader is opt-in: `CurrentUILayoutReader()` reads nothing. The typed
// read itself is a session made per read by the reader's factory (a typed
// quest UI session in production); not-ready and changed-shape failures of
// opening or reading become an unavailable result naming them.
//
// Threads: the reader holds only its settings and may be shared; a session
// belongs to the read that made it; the joins are pure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_ui_read.hpp"
#include "mini_torvek/memory/session_read_ahead.hpp"
#include "torvek2/ui/map_memory.hpp"

namespace torvek2::ui_layout_observer {

// The namespace of both UI instance classes.
inline constexpr std::string_view NS = "MM.Client.Presentation.UI.Instances.StageScene";

// Graph node operation to UI target.
inline const std::map<std::string, std::string, std::less<>> TARGET_FOR_OP = {
    {"dialogue.accept", "dialogue.accept"},
    {"dialogue.report", "dialogue.report"},
    {"objective.deliver", "delivery.submit"},
};
// UI target to the caption fact of the observer's semantic record.
inline const std::map<std::string, std::string, std::less<>> FACT_FOR_TARGET = {
    {"dialogue.accept", "accept_caption"},
    {"dialogue.report", "report_caption"},
    {"delivery.submit", "delivery_submit_caption"},
    {"delivery.item", "delivery_item"},
};

inline constexpr std::string_view MSG_READ_DISABLED = "read-only UI layout access disabled";
inline constexpr std::string_view MSG_NO_SUPPLIER = "typed parent supplier for ";
inline constexpr std::string_view MSG_BOUND_PID = "bound game PID";
inline constexpr std::string_view MSG_CONTROL_GEOMETRY = "current control geometry: ";
inline constexpr std::string_view MSG_VIEWPORT_DIFFERS = "captured viewport differs from current MMML screen";
inline constexpr std::string_view MSG_GLYPH_CANDIDATES = "semantic glyph requires one source rectangle; candidates=";
inline constexpr std::string_view MSG_ITEM_DESCRIPTOR = "current deliverable item descriptor binding not implemented";
inline constexpr std::string_view MSG_LABEL_AMBIGUOUS = "current descriptor label is absent or ambiguous";
inline constexpr std::string_view MSG_ENABLED_NOT_BOOLEAN = "current enabled field is not Boolean";
inline constexpr std::string_view MSG_EVENT_MISSING = "current authored callback event is missing";
inline constexpr std::string_view MSG_NODE_OWNERSHIP = "current exact quest/node ownership";
inline constexpr std::string_view MSG_OCCLUSION_OWNERSHIP = "current raycast occlusion/active modal ownership";
inline constexpr std::string_view MSG_DELIVERY_JOIN = "join current accepted quest instance and current NPC";
inline constexpr std::string_view MSG_DELIVERY_ITEM_LINK = "typed deliverable item ID and current reservation linkage";
inline constexpr std::string_view MSG_QUEST_OBSERVATION = "current accepted quest observation for the same character/process/session";
inline constexpr std::string_view MSG_QUEST_OCCURRENCE = "current accepted quest observation time and accepted occurrence";
inline constexpr std::string_view MSG_GOAL_DIFFERS = "current delivery quest/step/objective differs from selected goal";
inline constexpr std::string_view MSG_NPC_DIFFERS = "current delivery NPC differs from exact source target";
inline constexpr std::string_view MSG_OCCURRENCE_PROOF = "exact current accepted occurrence proof unavailable or ambiguous";

// The quest collections a current quest observation must come from.
inline constexpr std::string_view QUEST_SOURCE = "current-root-typed-quest-collections";

// What the reader needs of a typed layout session.
class LayoutSession {
public:
    virtual ~LayoutSession() = default;
    // The layout snapshot of a target.
    virtual nlohmann::json current_layout(const std::string& target_id) = 0;
    // Whether the session also reads control geometry and pointer state.
    virtual bool reads_geometry() const { return false; }
    // The snapshot with geometry and pointer state added (sessions that read
    // geometry override it).
    virtual nlohmann::json attach_current_geometry(nlohmann::json snapshot, const nlohmann::json& frame);
};

inline constexpr std::string_view MSG_SOURCE_VERSIONS_DIFFER = "Typed UI reader source versions differ";
inline constexpr std::string_view MSG_SOURCE_TYPE_ABSENT = "UI source type ambiguous or absent: ";
inline constexpr std::string_view MSG_UI_CHANGED = "Current UI changed during read";
inline constexpr std::string_view MSG_KEYWORD_MAP_CLASS = "Current keyword name map is not MMDerivedDictionary";
inline constexpr std::string_view MSG_KEYWORD_MAP_BASE = "Current keyword map base changed";
inline constexpr std::string_view MSG_KEYWORD_MAP_FIELDS = "Current keyword map common fields unavailable";
inline constexpr std::string_view MSG_KEYWORD_MAP_COUNT_TYPE = "Current keyword map count type changed";
inline constexpr std::string_view MSG_KEYWORD_MAP_BOUND = "Current keyword map exceeds bound";
inline constexpr std::string_view MSG_KEYWORD_MAP_ARRAY_TYPE = "Current keyword map array type changed";
inline constexpr std::string_view MSG_KEYWORD_MAP_TRUNCATED = "Current keyword map array is truncated";
inline constexpr std::string_view MSG_KEYWORD_MAP_ELEMENT = "Current keyword map element type changed";
inline constexpr std::string_view MSG_NO_TYPED_SUPPLIER = "No typed current MMML supplier for ";
inline constexpr std::string_view MSG_SOURCE_RANGE_CHANGED = "Current MMML source range changed; source layout must be rebuilt";
inline constexpr std::string_view MSG_PRESENTATION_UNAVAILABLE = "Presentation singleton unavailable";
inline constexpr std::string_view MSG_HANDLE_LAYOUT = "UI handle layout changed";
inline constexpr std::string_view MSG_ACTIVE_UI_COUNT = "Exact active UI count: ";
inline constexpr std::string_view MSG_HANDLE_INACTIVE = "MMML handle inactive";
inline constexpr std::string_view MSG_WINDOW_UNAVAILABLE = "Current MMML window unavailable or ambiguous";
inline constexpr std::string_view MSG_WINDOW_IDENTITY = "Window identity changed";
inline constexpr std::string_view MSG_LAYOUT_CLOSING = "Current layout closing or dirty";
inline constexpr std::string_view MSG_LAYOUT_TRUNCATED = "Current layout value array truncated";
inline constexpr std::string_view MSG_INVALID_SCALE = "Invalid current MMML scale";
inline constexpr std::string_view MSG_PROGRAM_CHANGED = "Current MMML program changed during read";
inline constexpr std::string_view MSG_MODEL_ROOT_NOT_XELEM = "Current UI model root is not XElem";
inline constexpr std::string_view MSG_XELEM_CHANGED = "XElem source layout changed";
inline constexpr std::string_view MSG_MODEL_ROOT_UNAVAILABLE = "Current UI model root unavailable";
inline constexpr std::string_view MSG_DELIVERY_AMOUNT_INVALID = "Invalid current delivery target amount";
inline constexpr std::string_view MSG_DIALOGUE_ENUM_SHAPE = "Unexpected source dialogue enum shape";
inline constexpr std::string_view MSG_DIALOGUE_ENUM_DEFINITION = "Current dialogue enum definition changed";
inline constexpr std::string_view MSG_DIALOGUE_ENUM_UNKNOWN = "Unknown current dialogue enum: ";
inline constexpr std::string_view MSG_DIALOGUE_MODEL_DIFFERS = "Dialogue component/helper current model differs";
inline constexpr std::string_view MSG_KEYWORD_INDEX_STALE = "Current dialogue keyword index map is stale or ambiguous";

// What a dialogue context record says of itself.
inline constexpr std::string_view DIALOGUE_CONTEXT_SOURCE = "current DialogueInteractionUIInstance-owned component";
inline constexpr std::string_view SPEAKER_NOT_GIVER =
    "current dialogue owner NPC differs conceptually from current speaker; giver ownership requires exact dialogue context";
inline constexpr std::string_view QUEST_BINDING_GAP =
    "DialoguePromptSelectionKeyword has no QuestInstanceId/QuestStaticDataId; current DialogueId-to-owned-quest relation is unresolved";

// The quest engine's typed read of the game's live UI: its map memory
// session (one read-only process reader, the engine's reader rules, watched
// reads and the final stability check) with the typed UI reads of the
// application, over the engine's own sources: the UI classes it may read are
// the allow-list `memory_declarations` of data/arbeit-ui-map.json, the shapes
// are that file's `runtime_type_shapes` (only while their client digests are
// the reader plan's), the model forest's Boolean payloads its
// `xvalue_boolean_payloads`, and the native reader is the one bound to the
// quest UI source pins, made on first need and kept for the session.
//
// The UI map is read when the session opens and again by each layout read;
// a session serves one read (or a few in turn) and is closed with its scope.
// It belongs to the thread that opened it.
class CurrentUILayoutSession : public MapMemorySession,
                               public mini_torvek::NativeUiSession,
                               public mini_torvek::TypedUiReads,
                               public LayoutSession {
public:
    CurrentUILayoutSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                           mini_torvek::ReadSources sources = {},
                           mini_torvek::UnityModuleLookup unity = mini_torvek::unity_module);
    // A session over `from`'s open reader, plans, UI map and validated
    // shapes, with an empty watch list: `from` reads nothing while it lives
    // and gets its reader back when it ends.
    CurrentUILayoutSession(CurrentUILayoutSession& from, Share);
    // A view of any open map memory session of the engine on its reader,
    // plans and watch list (the memory session's Join), opening and closing
    // nothing; a layout session also lends its UI map, validated shapes and
    // native reader, any other session's view reads the UI map anew.
    CurrentUILayoutSession(MapMemorySession& from, Join);
    ~CurrentUILayoutSession() override;

    // Reads ahead for the session's life: one batched read of the ranges
    // the last session of `plans` read of this process, its single reads
    // answered from those bytes where they hold them (see
    // mini_torvek::ReadPlans); what this session reads is kept for the next
    // one when it ends. Every value is still watched, and the final check
    // reads the process itself.
    void plan_reads(std::shared_ptr<mini_torvek::ReadPlans> plans);

    // What the native reader and the typed reads stand on.
    const nlohmann::json& plan() const override { return mini_torvek::MemorySession::plan(); }
    std::uint64_t base() const override { return mini_torvek::MemorySession::base(); }
    std::string watch(std::uint64_t address, std::size_t size) override { return mini_torvek::MemorySession::watch(address, size); }
    mini_torvek::Reader& reader() override { return mini_torvek::MemorySession::reader(); }
    const mini_torvek::FieldOffsets& fields(std::uint64_t klass, const nlohmann::json& row) override {
        return mini_torvek::MemorySession::fields(klass, row);
    }
    // MapReadPending MSG_UI_CHANGED when a watched range changed.
    void assert_stable() override;

    // The UI map this session reads with.
    const nlohmann::json& ui_map() const { return *ui_map_; }
    // The UI map's allow-list of declared UI classes.
    const nlohmann::json& declarations() const override;
    // The one runtime shape of that name (and namespace): value error
    // MSG_SOURCE_VERSIONS_DIFFER when the shapes were taken from another
    // client than the reader plan's, MSG_SOURCE_TYPE_ABSENT + name unless
    // exactly one row matches.
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;
    const nlohmann::json& boolean_payloads() const override;
    mini_torvek::NativeUnityUI& native_ui() override;

    // The dialogue's keyword name map: (keyword row index, name id) pairs of
    // a dense ManualMemory dictionary, at most 128.
    std::vector<std::pair<std::int32_t, std::int32_t>> keyword_name_entries(std::uint64_t pointer);

    // An Int32 enum held inline in the owner's field: {value, name}. The
    // field must name the enum's definition both in the source shape and in
    // the live field table, and the value must be exactly one constant's.
    nlohmann::json enum_value(std::uint64_t pointer, const std::string& owner, const std::string& field_name,
                              const std::string& enum_name);
    // The dialogue's own context: speaker, prompt type, keyword rows (with
    // their keyword ids when the component has a keyword name map). The
    // component must show the keyword UI's current view model.
    nlohmann::json dialogue_context(std::uint64_t component, std::uint64_t keyword_ui,
                                    const mini_torvek::DeclaredFields& keyword_ui_fields);

    // The view model record of the UI `ui` (a dialogue's keyword UI or a
    // delivery UI): its root's element id and attribute rows.
    virtual nlohmann::json current_model(std::uint64_t ui, const mini_torvek::DeclaredFields& fields);
    // The delivery contexts of a delivery view model component (the targets
    // only; their selected items stay unbound here).
    virtual nlohmann::json delivery_contexts(std::uint64_t component, const mini_torvek::DeclaredFields& fields);
    // Pointers of the active UI instances (handle status 2) of class `name`
    // in the stage scene namespace, in the client's handle table order, all
    // watched; MapReadPending `unavailable` without the presentation singleton.
    std::vector<std::uint64_t> active_instances(const std::string& name, std::string_view unavailable);
    // The layout snapshot of a UI target: the laid-out rectangles of its
    // tags in the one active dialogue or delivery window, with the window's
    // view model and typed details. Starts a fresh watch list and reads the
    // UI map anew; MapReadPending when the window is not ready or changed,
    // MemoryValueError when the client's sources or shapes differ.
    nlohmann::json current_layout(const std::string& target_id) override;

    // The UI whose view model the last layout read read (a dialogue's
    // keyword UI or a delivery UI), and the MMML handle of its window.
    std::uint64_t current_ui() const { return current_ui_; }
    std::uint64_t current_handle() const { return current_handle_; }

protected:
    // A pointer field or a strict Boolean of an object, through the watch list.
    std::uint64_t watched_ref(std::uint64_t pointer, const mini_torvek::FieldOffsets& fields, const char* name);
    bool watched_flag(std::uint64_t pointer, const mini_torvek::FieldOffsets& fields, const char* name);
    // The client's MMML source bytes the layout tags were taken from are
    // still the UI map's (value error MSG_SOURCE_RANGE_CHANGED otherwise).
    void verify_source_range();

private:
    // The laid-out rectangles of the elements tagged `tags` among the
    // program's `count` elements (their infos and output values at the two
    // arrays), each watched; a rectangle not finite or not positive is left out.
    nlohmann::json tagged_rectangles(std::uint64_t infos, std::uint64_t values, std::uint64_t count, const std::vector<std::string>& tags);
    // A delivery window's typed details from its controller and view model
    // component: the current identity fields declared, the selected context,
    // the delivering and delivered flags, the button's text, the contexts
    // and the target NPC and quest instance.
    void delivery_details(std::uint64_t controller, const mini_torvek::DeclaredFields& controller_fields, nlohmann::json& details);

    std::shared_ptr<const nlohmann::json> ui_map_;  // set when opened, shared with the sessions made over this one
    mini_torvek::UnityModuleLookup unity_;
    std::unique_ptr<mini_torvek::NativeUnityUI> native_ui_;
    CurrentUILayoutSession* native_lender_ = nullptr;  // a view's: the layout session whose native reader it uses
    std::uint64_t current_ui_ = 0;
    std::uint64_t current_handle_ = 0;
    // Last, so it keeps what the session read before anything else goes.
    mini_torvek::SessionReadAhead read_ahead_;
};

// Opens a session on the game process `pid`.
using LayoutSessionFactory = std::function<std::unique_ptr<LayoutSession>(std::uint32_t pid)>;

// The production factory: a CurrentUILayoutSession per read, reading from
// `sources` (its clock stamps the reads).
LayoutSessionFactory layout_session_factory(mini_torvek::ReadSources sources = {});

class CurrentUILayoutReader {
public:
    // Disabled, the reader reads nothing. Enabled, it needs a factory
    // (std::invalid_argument otherwise); production passes
    // layout_session_factory(). The UI map is the one below `data_root`.
    explicit CurrentUILayoutReader(std::filesystem::path data_root, bool enabled = false, LayoutSessionFactory session_factory = {});

    // The reader result for the tick's observer frame, graph node and
    // semantic record: "current-frame" with the bindings, or "unavailable"
    // with what is missing.
    nlohmann::json read(const nlohmann::json& frame, const nlohmann::json& node, const nlohmann::json& semantic) const;
    bool enabled() const { return enabled_; }
    const std::filesystem::path& data_root() const { return data_root_; }

private:
    std::filesystem::path data_root_;
    bool enabled_;
    LayoutSessionFactory factory_;
};

// Whether the candidate's `rect_ui`, scaled to pixels, holds the box
// [left, top, right, bottom].
bool candidate_holds(const nlohmann::json& candidate, double scale, const std::array<double, 4>& box);

// The view model and delivery joins (model_enabled, delivery_ownership)
// are in ui_layout_joins.hpp: their records hold JSON values whole.

}  // namespace torvek2::ui_layout_observer
