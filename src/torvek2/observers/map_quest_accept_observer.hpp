#pragma once
// The map quest panel read from game memory: its source document and the
// typed session the panel and card list reads stand on.
//
// The map card source (data/r6-map-card/source.json) pins the client build,
// declares every game class the reads interpret by its type definition
// index (`classes`), pins the code the reads rely on (`methods`) and the
// hot-patch slots that must stay empty (`patch_slots`). Its digest is not
// pinned here: it travels in every record as `source_hash`, and holders of
// receipts compare it with the current one.
//
// MapQuestCardSession reads members by the source's shapes: the object's
// class or its nearest ancestor of the shape's name, the member's validated
// offset, and its value by the declared type code, including ids and enums
// held inline and values held in the client's versioned wrapper `U`1`.
// Values, list contents and pinned code bytes go through the session's
// watch list; class records, type records and layouts are plain reads.
// Not-ready or changed game state is MapReadPending; a changed build, shape,
// code or an impossible value is MemoryValueError. Nothing here calls game
// code, writes memory or sends input.
//
// Threads: the parsed source is shared read-only once loaded (loaded under
// a lock, a failed load tried again on the next call); a session belongs to
// the thread that opened it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::map_quest_accept_observer {

inline constexpr std::string_view SOURCE = "pinned-current-map-quest-card";
inline constexpr std::string_view SOURCE_REF = "data/r6-map-card/source.json";

// Type definition indexes of the pinned build this component names.
inline constexpr std::int64_t ELEMENT_COLLECTION_INDEX = 51104;
inline constexpr std::int64_t COLLECTION_MODEL_INDEX = 51050;
inline constexpr std::int64_t LINKED_LIST_INDEX = 51038;
inline constexpr std::uint64_t NODE_DEFINITION_INDEX = 51037;
inline constexpr std::int64_t MODEL_ELEMENT_INDEX = 51051;
inline constexpr std::int64_t LIST_CONTROL_INDEX = 25123;
inline constexpr std::int64_t CARD_CONTROL_INDEX = 25108;
inline constexpr std::int64_t SLOT_BASE_INDEX = 54163;
inline constexpr std::int64_t CARD_SLOT_INDEX = 9053;

inline constexpr std::string_view WINDOW_KIND = "MapQuestPanelUI";
inline constexpr std::string_view SCROLL_TARGET = "map_quest_card.scroll";
// The smallest width and height of a target rectangle, in client pixels.
inline constexpr double MIN_TARGET_EXTENT = 4;

inline constexpr int DECLARED_WALK_LIMIT = 16;
inline constexpr std::uint64_t CLASS_PARENT_AT = 88;
inline constexpr std::uint64_t GENERIC_CLOSED_AT = 24;
inline constexpr std::int32_t BOXED_HEADER = 16;
inline constexpr std::int32_t WRAPPED_VALUE_LIMIT = 16;
inline constexpr std::int32_t WRAPPED_VERSION_LIMIT = 20;

inline constexpr std::string_view WRAPPER_CLASS = "U`1";
inline constexpr std::string_view WRAPPER_NAMESPACE = "Silvervine.ManualMemory.Linx";

inline constexpr std::string_view MSG_DECLARATION = "map card current declaration differs: ";
inline constexpr std::string_view MSG_SOURCE_ROW = "map card source lacks ";
inline constexpr std::string_view MSG_INLINE_CHANGED = "current inline map ID/enum changed";
inline constexpr std::string_view MSG_INLINE_LAYOUT = "map ID/enum boxed layout changed";
inline constexpr std::string_view MSG_BOOLEAN = "invalid current map Boolean";
inline constexpr std::string_view MSG_UNSUPPORTED_FIELD = "unsupported map card field ";
inline constexpr std::string_view MSG_FRAME_CLIENT_RECT = "map card frame has no client rectangle";
inline constexpr std::string_view MSG_U_GENERIC = "map U field generic type changed";
inline constexpr std::string_view MSG_U_CLOSED_PENDING = "current closed U class unavailable";
inline constexpr std::string_view MSG_U_CLASS = "current map U class changed";
inline constexpr std::string_view MSG_U_BOXED = "map U has no verified boxed value layout";
inline constexpr std::string_view MSG_U_ENUM_STORAGE = "map U enum storage changed";
inline constexpr std::string_view MSG_U_ENUM_DOMAIN = "current closed U enum domain changed";
inline constexpr std::string_view MSG_U_FIELDS = "current U named fields changed";
inline constexpr std::string_view MSG_U_EXTENT = "current U value/version extent unsupported";
inline constexpr std::string_view MSG_U_BOOLEAN = "current U Boolean invalid";
inline constexpr std::string_view MSG_SOURCE_VERSION = "map quest card source version differs";
inline constexpr std::string_view MSG_METHOD_CHANGED = "current map quest method changed: ";
inline constexpr std::string_view MSG_PATCH_TABLE = "map quest patch table unavailable";
inline constexpr std::string_view MSG_PATCH_BOUND = "map quest patch table bound changed";
inline constexpr std::string_view MSG_PATCHED = "current map quest method dynamically patched";
inline constexpr std::string_view MSG_MODEL_IMPLEMENTATION = "current map collection model implementation changed";
inline constexpr std::string_view MSG_MODEL_DATA_FIELD = "current closed map model data field unavailable";
inline constexpr std::string_view MSG_MODEL_DIRTY_FIELD = "current map model dirty field changed";
inline constexpr std::string_view MSG_MODEL_ELEMENT_DIRTY = "current map model dirty";
inline constexpr std::string_view MSG_COLLECTION_DIRTY = "current collection model dirty";
inline constexpr std::string_view MSG_ORDER_IMPLEMENTATION = "current model order implementation changed";
inline constexpr std::string_view MSG_ORDER_FIELDS = "current model order fields changed";
inline constexpr std::string_view MSG_ORDER_REFERENCE = "current model order reference changed";
inline constexpr std::string_view MSG_LINK_TABLE = "current linked collection table unavailable or contains removed entries";
inline constexpr std::string_view MSG_NODE_ENTRY_TYPE = "current linked Node entry type changed";
inline constexpr std::string_view MSG_NODE_GENERIC = "current linked Node generic type required";
inline constexpr std::string_view MSG_NODE_DOMAIN = "current linked Node domain differs";
inline constexpr std::string_view MSG_NODE_CLOSED = "current closed linked Node layout unavailable";
inline constexpr std::string_view MSG_NODE_REFERENCES = "current linked Node references differ";
inline constexpr std::string_view MSG_NODE_EXTENT = "current inline linked Node extent changed";
inline constexpr std::string_view MSG_DUPLICATE_LINKS = "duplicate current collection links";
inline constexpr std::string_view MSG_LINKS_INCONSISTENT = "current collection links inconsistent";
inline constexpr std::string_view MSG_HEAD_TAIL = "current collection head/tail disagrees";

inline constexpr std::string_view MSG_SCROLL_VIEW_UNAVAILABLE = "map card list scroll view unavailable";
inline constexpr std::string_view MSG_CARD_DISPOSED = "current card root disposed";
inline constexpr std::string_view MSG_CARD_TARGET = "current card wrapper/root differs or inactive";
inline constexpr std::string_view MSG_CARD_CANVAS = "current card canvas unavailable";
inline constexpr std::string_view MSG_CARD_OUTSIDE = "current card outside owning viewport hierarchy";
inline constexpr std::string_view MSG_CARD_CLIPPED = "current map card clipped outside viewport";
inline constexpr std::string_view MSG_SCROLL_COLLECTION = "current unique card element collection required";
inline constexpr std::string_view MSG_SCROLL_REPEATS = "current collection repeats card data";
inline constexpr std::string_view MSG_SCROLL_RENDERED_ABSENT = "current rendered card absent from model order";
inline constexpr std::string_view MSG_SCROLL_ANCHOR = "current card scroll needs a visible owned layout anchor";
inline constexpr std::string_view MSG_SCROLL_LAYOUT_MODEL = "current card layout/model changed";
inline constexpr std::string_view MSG_SCROLL_VIEWPORT_OWNER = "current layout and scroll viewport owner differs";
inline constexpr std::string_view MSG_SCROLL_VIEWPORT_CLIPPED = "current map scroll viewport clipped";
inline constexpr std::string_view MSG_SCROLL_CARD_ABSENT = "current quest card absent from actual collection model";

inline constexpr std::string_view MSG_PRESENCE_TRUNCATED = "map quest component presence array truncated";
inline constexpr std::string_view MSG_COMPONENT_UNAVAILABLE = "current map quest component unavailable: ";
inline constexpr std::string_view MSG_LAYOUT_UPDATING = "current map card collection layout updating";
inline constexpr std::string_view MSG_ENTRY_OWNER = "map collection entry owner changed";
inline constexpr std::string_view MSG_CONTROL_DATA = "map rendered control data changed";
inline constexpr std::string_view MSG_DUPLICATE_CONTROLS = "duplicate current map card controls";
inline constexpr std::string_view MSG_DUPLICATE_INSTANCES = "duplicate current map quest instances";
inline constexpr std::string_view MSG_PANEL_LIST = "map panel/list root differs";
inline constexpr std::string_view MSG_ROOT_CHANGED = "current map quest root changed";
inline constexpr std::string_view MSG_CHARACTER_CHANGED = "current map quest character changed";
inline constexpr std::string_view MSG_FOLD_PENDING = "current fold transition already pending";
inline constexpr std::string_view MSG_CLICK_VIEW_UNAVAILABLE = "map card click view unavailable";
inline constexpr std::string_view MSG_BACKGROUND_CALLBACK = "current background callback owns another card";
inline constexpr std::string_view MSG_BACKGROUND_OBJECT = "current background registration/root GameObject differs";
inline constexpr std::string_view MSG_PROGRESS_DISABLED = "current map progress button disabled";
inline constexpr std::string_view MSG_PROGRESS_HANDLERS = "current map progress selection has additional handlers";
inline constexpr std::string_view MSG_PROGRESS_CALLBACK = "current map progress callback does not own card";
inline constexpr std::string_view MSG_PROGRESS_CLIPPED = "current card progress button clipped";
inline constexpr std::string_view MSG_CATEGORY_DICTIONARY = "map category state dictionary changed";
inline constexpr std::string_view MSG_CATEGORY_KINDS = "map category state is not enum to Boolean";
inline constexpr std::string_view MSG_CATEGORY_FLAG = "invalid current category flag";
inline constexpr std::string_view MSG_CATEGORY_NOT_UNIQUE = "current Arbeit category state is not unique";
inline constexpr std::string_view MSG_CATEGORY_HIDDEN = "current Arbeit category is hidden or locked";
inline constexpr std::string_view MSG_CATEGORY_SLOT = "current Arbeit category source slot is not unique";
inline constexpr std::string_view MSG_CATEGORY_CALLBACK = "current map category selection callback owner changed";
inline constexpr std::string_view MSG_CATEGORY_OWNER = "current category radio/control owner differs";
inline constexpr std::string_view MSG_CATEGORY_DISABLED = "current Arbeit category button disabled";
inline constexpr std::string_view MSG_CATEGORY_BUTTON = "current Arbeit category button is not unique";
inline constexpr std::string_view MSG_OWNER_DIFFERS = "map card current owner differs: ";
inline constexpr std::string_view MSG_GUARD_OCCURRENCE = "map card guard occurrence changed";
inline constexpr std::string_view MSG_TAB_GONE = "current owned Arbeit tab no longer available";
inline constexpr std::string_view MSG_CARD_NOT_UNIQUE = "owned current map card no longer unique";
inline constexpr std::string_view MSG_ROLE_UNSUPPORTED = "unsupported current map card input role";
inline constexpr std::string_view MSG_CONTROL_GONE = "owned current map card control unavailable";
inline constexpr std::string_view MSG_SESSIONS_UNAVAILABLE = "map card session factory unavailable";
inline constexpr std::string_view READ_DISABLED = "process_read_not_explicitly_enabled";
inline constexpr std::string_view READ_UNAVAILABLE = "current_map_quest_card_unavailable:";

inline constexpr std::string_view CATEGORY_TARGET = "map_quest_card.category.arbeit";
inline constexpr std::string_view UNFOLD_TARGET = "map_quest_card.unfold";
inline constexpr std::string_view AUTOPLAY_TARGET = "map_quest_card.native_autoplay";
inline constexpr std::string_view GUARD_KIND = "map_quest_card";

inline constexpr std::int64_t ENTITY_BASE_INDEX = 55903;
inline constexpr std::int64_t ENTITY_INDEX = 30244;
inline constexpr std::int64_t PANEL_COMPONENT_INDEX = 27854;
inline constexpr std::int64_t LIST_COMPONENT_INDEX = 27852;
inline constexpr std::int64_t PANEL_UI_INDEX = 25125;
inline constexpr std::int64_t LIST_DATA_INDEX = 25160;
inline constexpr std::int64_t CARD_BASE_INDEX = 25161;
inline constexpr std::int64_t ARBEIT_CARD_INDEX = 25158;
inline constexpr std::int64_t COLLECTION_CONTROL_INDEX = 51009;
inline constexpr std::int64_t ALIGNMENT_INDEX = 51121;
inline constexpr std::int64_t ALIGNMENT_ENTRY_INDEX = 51119;
inline constexpr std::int64_t CONTROL_TABLE_INDEX = 51125;
inline constexpr std::int64_t TABLE_ENTRY_INDEX = 51124;
inline constexpr std::int64_t CONTROL_WRAPPER_INDEX = 51134;
inline constexpr std::int64_t SELECTION_CONTROL_INDEX = 51195;
inline constexpr std::int64_t CATEGORY_CONTROL_INDEX = 25119;
inline constexpr std::int64_t CATEGORY_DATA_INDEX = 7273;
inline constexpr std::int64_t CATEGORY_SLOT_INDEX = 9063;
inline constexpr std::int64_t MAIN_CATEGORY_SLOT_INDEX = 9064;
inline constexpr std::int64_t RADIO_GROUP_INDEX = 51221;
// The main category of part-time jobs, and the Arbeit type of the game's
// membership-purchase card (never unfolded or pressed).
inline constexpr std::int64_t ARBEIT_CATEGORY = 2;
inline constexpr std::int64_t MEMBERSHIP_ARBEIT_TYPE = 1;

// The entity's update states are two-byte values (hasValue, state); a
// presence index is a byte index naming an element's hasValue byte, as the
// other readers of the same states count it.
inline constexpr std::uint32_t UPDATE_STATE_SIZE = 2;
inline constexpr std::uint64_t PRESENCE_LIMIT = 10195;
inline constexpr std::uint64_t COLLECTION_ENTRY_LIMIT = 32;
inline constexpr std::uint64_t CONTROL_TABLE_LIMIT = 512;
inline constexpr std::uint64_t CARD_DATA_LIMIT = 512;
inline constexpr std::int32_t CATEGORY_MAP_LIMIT = 16;
inline constexpr std::uint64_t CATEGORY_SLOT_LIMIT = 16;
inline constexpr std::uint64_t RADIO_LIMIT = 16;

inline constexpr std::int64_t LINK_TABLE_LIMIT = 512;
inline constexpr std::int32_t REFERENCE_FIELD_MIN = 16;
inline constexpr std::int32_t REFERENCE_FIELD_MAX = 128;

// The parsed map card source below `data_root`, kept for the life of the
// process once read; a failed read is not kept.
const nlohmann::json& source_definition(const std::filesystem::path& data_root);
// The SHA-256 of the source file's bytes below `data_root` as they are now,
// as 64 lower-case hexadecimal digits; read and hashed again whenever the
// file's size or modification time differs from the last hashing.
std::string source_hash(const std::filesystem::path& data_root);

// The collection list reads of the scroll session over the same open
// session: typed members through its shapes, the native transform
// ancestry, the list's receiver binding, layout output cache and wheel
// axis, and the receiver proof. That session lives a rank above this
// component (it is a recipe scroll session), so the wiring hands it in
// through MapQuestCardSession::set_list_scroll_views.
class MapListScrollView {
public:
    virtual ~MapListScrollView() = default;
    virtual nlohmann::json field(std::uint64_t pointer, const std::string& name, const std::string& member) = 0;
    virtual bool ancestor(std::uint64_t child, std::uint64_t parent) = 0;
    virtual nlohmann::json collection_binding(std::uint64_t collection_control) = 0;
    virtual nlohmann::json current_layout(std::uint64_t collection_control, std::uint64_t element_collection) = 0;
    virtual nlohmann::json layout_scroll_axis(const nlohmann::json& layout, const nlohmann::json& binding) = 0;
    virtual nlohmann::json receiver_proof(const nlohmann::json& binding, const nlohmann::json& geometry, const nlohmann::json& pointer_state,
                                          std::int64_t delta, const nlohmann::json& frame) = 0;
};
// Makes the scroll view over an open session; the view shares the session's
// state and ends before it.
using MapListScrollViews = std::function<std::unique_ptr<MapListScrollView>(quest_ui_actions::QuestUIActionSession&)>;

// The card click reads over an open session: single-cast delegates and the
// one background click registration of a card's slot root (the pinned
// click methods verified first). They stand on the dimmer view, a rank
// above this component, so the wiring hands them in through
// MapQuestCardSession::set_click_views.
class MapCardClickRead {
public:
    virtual ~MapCardClickRead() = default;
    virtual nlohmann::json delegate(std::uint64_t pointer) = 0;
    virtual nlohmann::json background_registration(std::uint64_t root_object) = 0;
};
using MapCardClickViews = std::function<std::unique_ptr<MapCardClickRead>(quest_ui_actions::QuestUIActionSession&)>;

// The typed quest UI session with the map card source's shapes. Opened and
// closed as a scope by its caller, as the typed quest UI session is; the
// Join form is a view of another open typed session on its reader, plans
// and watch list that opens and closes nothing.
//
// `fields(class, shape)` is the session's: a remembered validation of the
// same class and type index that does not cover every field the shape names
// is validated again for the missing fields.
class MapQuestCardSession : public quest_ui_actions::QuestUIActionSession {
public:
    using QuestUIActionSession::QuestUIActionSession;

    // While observe_current reads, a check of the watch list that a read
    // below it asks for (each native rectangle asks for one) is left to the
    // observation's own final check, which covers every range watched
    // before it; outside an observation it checks as the typed session does.
    void assert_stable() override;

    // The row of the source's `classes` with that type index;
    // MemoryValueError MSG_SOURCE_ROW when the source has none (or several).
    const nlohmann::json& shape(std::int64_t index) const;
    // The one row of the source's `classes` with that name (and namespace,
    // when given); with none or several, the typed quest UI session's own
    // lookup. Every typed member read of the session takes its shapes here.
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;
    // The object's class, or its nearest ancestor (at most 16 classes up),
    // with the name and namespace of shape `index`, and its validated field
    // offsets. MemoryValueError MSG_DECLARATION + the shape's name when none
    // has them.
    std::pair<std::uint64_t, const mini_torvek::FieldOffsets*> declared(std::uint64_t object, std::int64_t index);
    // The same for a shape row found otherwise (a scroll session's lookup).
    std::pair<std::uint64_t, const mini_torvek::FieldOffsets*> declared(std::uint64_t object, const nlohmann::json& shape);
    // The typed value of member `name` of shape `index` of the object:
    // a Boolean (type code 2), an integer (8 to 11), a text (14; null for no
    // string), a reference address (18, 21, 28, 29), an inline id or enum
    // (17) read through its value type's shape, or the value of a `U`1`
    // wrapper (21 named U`1).
    nlohmann::json value(std::uint64_t object, std::int64_t index, const std::string& name);
    nlohmann::json value(std::uint64_t object, const nlohmann::json& shape, const std::string& name);
    // The address a member the source declares a reference holds (an
    // integer member as the same bits); MemoryValueError
    // MSG_UNSUPPORTED_FIELD + the name for a member of another type.
    std::uint64_t reference(std::uint64_t object, std::int64_t index, const std::string& name);
    // The value held in the `U`1` wrapper field `row` of class `klass`
    // stored at `address` (its version is watched too).
    nlohmann::json updated_value(std::uint64_t klass, std::uint64_t address, const nlohmann::json& row);
    // The source pins the session's client build, the pinned methods are the
    // loaded code, and the hot-patch table holds none of the pinned slots.
    void verify_source();

    // The card data object of a collection model element (exactly the
    // source's model element class; its `isDirty` must be clear).
    std::uint64_t model_data(std::uint64_t model_element);
    // The model order of an element collection: its model's linked element
    // list walked from head to tail, {model_pointer, data_pointer} each.
    // Its node table's used entries (at most 512; removed ones skipped) must
    // be exactly the walked links.
    nlohmann::json collection_order(std::uint64_t element_collection);

    // The scroll views the card list reads take (set by the wiring); the
    // session makes one view the first time a read needs it and keeps it
    // while it lives. MemoryValueError MSG_SCROLL_VIEW_UNAVAILABLE when a
    // read needs one and none is set.
    void set_list_scroll_views(MapListScrollViews views);
    MapListScrollView& list_scroll_view();

    // Where a card with a rendered control (a card record with
    // control_pointer, root_transform and index) lies on the client: its
    // rectangle on its background's canvas cut to the list's viewport and
    // the frame's safe area ({rect_client, full_rect, viewport_rect,
    // canvas, native_geometry_proof, root_object_pointer,
    // target_native_game_object, control_pointer, ui_pointer, window_id,
    // window_kind, index, rect_source}). MapReadPending when the card's
    // root is disposed, inactive or not the wrapper's, outside the list's
    // viewport hierarchy, or cut to less than 4 pixels.
    nlohmann::json card_geometry(const nlohmann::json& card, std::uint64_t list_control, std::uint64_t panel_ui, const nlohmann::json& frame);
    // The scroll step of the card list: (one wheel-notch candidate for every
    // card whose layout centre lies off the span of the shown cards, in
    // card order; the scroll observation the planner compares across a
    // notch). The candidate carries scroll_receiver_proof once the scroll
    // view proves the receiver after a sent probe.
    std::pair<nlohmann::json, nlohmann::json> scroll_candidates(const nlohmann::json& cards, std::uint64_t list_control, std::uint64_t panel_ui,
                                                                const nlohmann::json& frame);

    // Component name to address of the components the map card source
    // lists in `component_presence`, each present in the entity's update
    // states (MapReadPending MSG_COMPONENT_UNAVAILABLE + name when not).
    std::map<std::string, std::uint64_t> rooted_components(std::uint64_t entity);
    // The rendered card controls of the list ({data_pointer, control_pointer,
    // model_pointer, wrapper_pointer, root_transform, element_collection}),
    // in reading order. MapReadPending while the list lays itself out.
    nlohmann::json rendered_cards(std::uint64_t list_control);
    // {pointer, method, target} of a single-cast delegate, through the
    // card click view.
    nlohmann::json callback(std::uint64_t delegate);
    // The unfold click on a folded card's background: its geometry with the
    // card's one background click registration and fold callback.
    nlohmann::json unfold_candidate(const nlohmann::json& card, std::uint64_t list_control, std::uint64_t panel_ui, const nlohmann::json& frame);
    // The card's progress button (the game's own autoplay): enabled, with
    // the card's progress callback as its only handler, on screen (cut to
    // the card when a list control is given).
    nlohmann::json progress_candidate(const nlohmann::json& card, std::uint64_t panel_ui, const nlohmann::json& frame,
                                      std::optional<std::uint64_t> list_control);
    // The Boolean of `key` in a small enum-to-Boolean category map.
    bool category_flag(std::uint64_t map, std::int32_t key);
    // The Arbeit tab of the category radio group, when it may be selected.
    nlohmann::json category_candidate(std::uint64_t panel_ui, const nlohmann::json& frame);
    // The record `current_map_accept` of the panel as it stands now, read
    // under one guard list checked at the end.
    nlohmann::json observe_current(const nlohmann::json& frame);

    // The card click reads (delegates and background click registrations
    // of the pinned dimmer source) the unfold and callback steps take (set
    // by the wiring, made once per session like the scroll view).
    void set_click_views(MapCardClickViews views);
    MapCardClickRead& click_view();

private:
    // How a `U`1` wrapper field's value reads (its class checked).
    struct WrapperPlan {
        bool boolean = false;
        int width = 0;
        std::int32_t value_at = 0, version_at = 0;
    };
    WrapperPlan wrapper_plan(std::uint64_t klass, const nlohmann::json& row);
    nlohmann::json wrapped_value(std::uint64_t address, const WrapperPlan& plan);
    // How member `name` of a shape reads on an object of one class: its
    // offset and type code, or its wrapper.
    struct ValuePlan {
        std::uint64_t offset = 0;
        std::int64_t code = 0;
        bool wrapped = false;
        WrapperPlan wrapper;
    };
    ValuePlan value_plan(std::uint64_t object, const nlohmann::json& row, const std::string& name);
    // By (the object's class, the shape row) and then the member name, for
    // the session's life.
    std::map<std::pair<std::uint64_t, const nlohmann::json*>, std::map<std::string, ValuePlan, std::less<>>> value_plans_;
    // declared()'s answers by (the object's class, the shape row): which
    // class of a loaded class's ancestry has a shape's name stays so.
    std::map<std::pair<std::uint64_t, const nlohmann::json*>, std::pair<std::uint64_t, const mini_torvek::FieldOffsets*>> declared_;
    // The source's class rows by type index, as shape() found them.
    mutable std::map<std::int64_t, const nlohmann::json*> shapes_;
    // The rows source_shape() answered, by name and then namespace (none
    // when not given): the documents it looks in are kept unchanged for the
    // process's life, so each name is looked up once per session.
    std::map<std::string, std::vector<std::pair<std::optional<std::string>, const nlohmann::json*>>, std::less<>> source_shapes_;

    // The list's viewport transform, through the scroll view.
    std::uint64_t list_viewport(std::uint64_t list_control);
    // card_geometry as read from the process.
    nlohmann::json read_card_geometry(const nlohmann::json& card, std::uint64_t list_control, std::uint64_t panel_ui,
                                      const nlohmann::json& frame);
    // The active Arbeit list into `record`: its settled or transient state,
    // every Arbeit card in list order with its unfold or progress input,
    // one card per quest instance, and the wheel toward unrendered cards.
    void observe_arbeit_cards(nlohmann::json& record, std::uint64_t data, std::uint64_t list_control, std::uint64_t ui,
                              const nlohmann::json& frame);

    bool observing_ = false;  // inside observe_current, before its final check
    // The geometry of each card read in full during this observation (a
    // card's geometry is asked for by the card's record, its input and the
    // scroll step): its card, list and window, and the record.
    struct KnownGeometry {
        std::uint64_t control = 0, root_transform = 0, list_control = 0, panel_ui = 0;
        std::string index;  // the card's index as its record writes it
        std::shared_ptr<const nlohmann::json> record;
    };
    std::vector<KnownGeometry> known_geometry_;
    MapListScrollViews views_;
    std::unique_ptr<MapListScrollView> list_view_;
    MapCardClickViews click_views_;
    std::unique_ptr<MapCardClickRead> click_view_;
};

// The provider of `current_map_accept` for one tick: opens a session of the
// factory only when the process read is explicitly allowed, observes,
// closes, and checks the record belongs to this process, session and
// character. Constructing it opens nothing.
using MapQuestCardSessions = std::function<std::unique_ptr<MapQuestCardSession>(std::uint32_t pid)>;
class MapQuestAcceptObservationProvider {
public:
    MapQuestAcceptObservationProvider(std::uint32_t pid, std::string session_id, MapQuestCardSessions session_factory);
    // {ok, read_attempted, game_inputs 0, memory_writes 0,
    // client_functions_called 0, missing, current_map_accept | reason}.
    nlohmann::json read(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                        const nlohmann::json& allow_process_read) const;
    // The same without reading the process (allow_process_read false).
    nlohmann::json read(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame) const;

private:
    std::uint32_t pid_;
    std::string session_id_;
    MapQuestCardSessions sessions_;
};

// What the map card flow's pointer scene binds for a candidate of `stage`
// (category, unfold, scroll or autoplay) of the card `scope`: {action_kind,
// map_quest_card_scope, stage}, and for a scroll the candidate's delta,
// model_index, scroll_observation and registration (a missing one is a
// std::out_of_range). The planner and the observer build it alike. With
// `observation_apart` the scroll observation is left out, for a caller that
// gives it to the pointer protocol where it lies.
nlohmann::json pointer_semantics(const nlohmann::json& candidate, const nlohmann::json& scope, std::string_view stage,
                                 bool observation_apart = false);

// A map quest card session as the pointer guard opens it.
class MapQuestCardScene : public quest_ui_actions::PointerSceneSession {
public:
    explicit MapQuestCardScene(std::unique_ptr<MapQuestCardSession> session);
    std::uint32_t process_id() const override;
    std::string process_started_at() const override;
    std::filesystem::path data_root() const override;
    nlohmann::json current_layout(const std::string& target_id) override;
    nlohmann::json attach_current_geometry(nlohmann::json snapshot, const nlohmann::json& frame) override;
    void assert_stable() override;
    MapQuestCardSession& session() { return *session_; }

private:
    std::unique_ptr<MapQuestCardSession> session_;
};
// The guard's session factory over map quest card sessions.
quest_ui_actions::PointerSessionFactory map_quest_card_scene_sessions(MapQuestCardSessions sessions);

// Progress records of a pointer probe the frame's receipt says was sent for
// a candidate of `current` and that the game's pointer cache has not shown
// yet; empty otherwise. `current` was read under `data_root`.
nlohmann::json pending_probe_observations(const std::filesystem::path& data_root, const nlohmann::json& current, const nlohmann::json& frame);

// The pointer guard's scene reader for "map_quest_card" bindings: observes
// on the guard's session and returns (the bound candidate read again, the
// record with its pointer semantics).
PointerScene map_quest_card_scene_reader(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding,
                                         const nlohmann::json& frame);

}  // namespace torvek2::map_quest_accept_observer
