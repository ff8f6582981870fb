#pragma once
// The source view over the escape source (torvek2/ui/source_view) that the
// Escape receiver, the popup dimmer and the story and card views read
// through, with the Escape receiver's own reads: the game's back-button
// dispatch path, its registered back-button handlers and the callback the
// owned popup's handler would call. It reads and reports; nothing here runs
// game code, sends input or binds a target (the material planners do).
//
// Which registered back-button handler receives the Escape key, by the
// game's own rule: among the handlers whose GameObject carries the binder's
// back-button tag, is active in the hierarchy, has a lossy scale that is not
// negligible and is not disposed, the one with the highest canvas sorting
// order and then the highest renderer depth. The rows are the handler facts
// the native reads produced (`read_back_graphic_native` plus `disposed`);
// a tie the game would break by an order it never shows is left pending
// rather than guessed.
//
// Threads: select_primary_handler and ui_pointer are pure; an EscapeView
// belongs to the thread of its session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/source_view.hpp"

namespace mini_torvek {
class Reader;
}
namespace torvek2::quest_ui_actions {
class QuestUIActionSession;
}

namespace torvek2::material_close {

inline constexpr std::string_view MSG_POINTER_REQUIRED = "current UI pointer required";

// A UI pointer: an integer above 0, or text holding one ("0x" and hex
// digits, else decimal digits); std::invalid_argument MSG_POINTER_REQUIRED
// otherwise.
std::uint64_t ui_pointer(const nlohmann::json& value);

}  // namespace torvek2::material_close

namespace torvek2::material_escape {

struct DetailPanel;  // records/detail_panel.hpp

inline constexpr std::string_view SOURCE_REF = "data/arbeit-material-return/escape-source.json";

// Method entries of the pinned client build, from the game assembly's base.
inline constexpr std::uint64_t SET_ON_CLICK_WRAPPER_RVA = 23760224;
inline constexpr std::uint64_t POPUP_CLOSE_RVA = 182965712;
inline constexpr std::uint64_t HANDLE_BEGIN_CLOSE_RVA = 183123824;

using source_view::CLASS_WALK_LIMIT;
using source_view::CLASS_PARENT_AT;
using source_view::CLASS_STATICS_AT;
using source_view::COUNT_LIMIT;
// Where an event spot table's closed fields may lie.
inline constexpr std::int32_t SPOT_TABLE_FIELD_MIN = 16;
inline constexpr std::int32_t SPOT_TABLE_FIELD_MAX = 2048;
inline constexpr int CALLBACK_WRAPPER_DEPTH = 2;
inline constexpr std::int64_t RULE_LIMIT = 16;
inline constexpr std::int64_t STACK_LIMIT = 16;
inline constexpr std::uint64_t BINDER_LIMIT = 16;
inline constexpr std::uint64_t HANDLER_LIMIT = 128;
// The execute type every registered back-button handler carries.
inline constexpr std::int64_t BACK_EXECUTE_TYPE = 1;

// The UI state rules the game's back-button path may pass, as (namespace,
// name); the first is the Stage rule.
inline constexpr std::pair<std::string_view, std::string_view> STAGE_RULE{"MM.Client.Game.Integration.Instances.UI.StageScene",
                                                                         "StageUIStateRule"};
inline constexpr std::pair<std::string_view, std::string_view> COMMON_RULE{"MM.Client.Game.Integration.Instances.UI.Common",
                                                                          "CommonUIStateRule"};

inline constexpr std::string_view MSG_VERSION_MISMATCH = "material escape source/transport version mismatch";
using source_view::MSG_AMBIGUOUS_TYPE;
using source_view::MSG_OBJECT_ABSENT;
using source_view::MSG_ANCESTOR_MISMATCH;
using source_view::MSG_FIELD_CHANGED;
using source_view::MSG_INVALID_BOOL;
using source_view::MSG_UNSUPPORTED_SCALAR;
using source_view::MSG_SINGLETON_ABSENT;
using source_view::MSG_METHOD_HASH;
using source_view::MSG_METHOD_CHANGED;
using source_view::MSG_COLLECTION_ABSENT;
using source_view::MSG_UNSUPPORTED_COLLECTION;
using source_view::MSG_COUNTERS_UNAVAILABLE;
using source_view::MSG_COUNTER_TYPE;
using source_view::MSG_COLLECTION_BOUND;
inline constexpr std::string_view MSG_LIFECYCLE_IMPLEMENTATION = "current handler RootObject lifecycle implementation: ";
inline constexpr std::string_view MSG_WAITING_INDICATOR = "waiting indicator owns BackButton";
inline constexpr std::string_view MSG_CUTSCENE = "current cutscene owns BackButton";
inline constexpr std::string_view MSG_STATE_BUSY = "current UI state transition/history queue busy";
inline constexpr std::string_view MSG_RULE_UNSUPPORTED = "current earlier UI state rule not supported: ";
inline constexpr std::string_view MSG_STAGE_RULE = "current single Stage UI rule required";
inline constexpr std::string_view MSG_STACK_PAUSED = "current UI stack processing paused";
inline constexpr std::string_view MSG_STACK_ABSENT = "current UI stack absent: ";
inline constexpr std::string_view MSG_NO_POPUP_DISPATCH = "current Stage branch does not dispatch popup BackButton";
inline constexpr std::string_view MSG_HANDLER_RESERVED = "a BackButton handler is already reserved";
inline constexpr std::string_view MSG_REGISTRATIONS_PENDING = "current UI execute registrations pending";
inline constexpr std::string_view MSG_BINDER_NOT_UNIQUE = "current BackButton binder not unique";
inline constexpr std::string_view MSG_TAG_EMPTY = "current BackButton tag empty";
inline constexpr std::string_view MSG_HANDLER_TYPE_UNIMPLEMENTED = "unimplemented current BackButton handler type: ";
inline constexpr std::string_view MSG_HANDLER_TYPE_CHANGED = "registered BackButton handler type changed";
inline constexpr std::string_view MSG_INSTANCE_DIFFERS = "current registered graphic instance ID differs";
inline constexpr std::string_view MSG_UNKNOWN_FAMILY = "unknown escape source family";
inline constexpr std::string_view MSG_PANEL_READ_ABSENT = "current escape family panel read unavailable";
inline constexpr std::string_view MSG_DETAIL_CHANGED = "current owned detail root changed";
inline constexpr std::string_view MSG_BACK_INACTIVE = "current popup BackButton inactive or disabled";
inline constexpr std::string_view MSG_WINDOW_CHANGED = "current popup window changed";
inline constexpr std::string_view MSG_CLOSE_MODEL = "current popup close model callback changed";
inline constexpr std::string_view MSG_NO_OWN_CALLBACK = "selected ButtonInputControl callback owner requires source binding";
inline constexpr std::string_view MSG_NOT_POPUP_CLOSE = "selected current execute callback is not the exact owned popup Close/BeginClose";
inline constexpr std::string_view MSG_CHANGED_DURING = "current escape receiver changed during observation";
inline constexpr std::string_view MSG_WRAPPER_BOUND = "close callback wrapper bound exceeded";
inline constexpr std::string_view MSG_MULTICAST = "multicast close callback needs exact invocation-list ownership";

// A family's own read of its open detail popup ("native_alter" or
// "native_craft"). MapReadPending while the family's screen does not own
// the surface (a craft result open, no detail).
using PanelRead = std::function<DetailPanel(const std::string& family)>;

// The escape source document below `data_root`, read once per root (a
// failed read is not kept), with the digest of its bytes.
RootDocument escape_source(const std::filesystem::path& data_root);

// 1e-10 as a 32-bit float, the game's negligible squared lossy scale.
inline constexpr double NEGLIGIBLE_SCALE_SQUARED = 9.999999439624929e-11;

inline constexpr std::string_view MSG_TAG_UNAVAILABLE = "current BackButton tag comparison unavailable";
inline constexpr std::string_view MSG_ACTIVE_UNAVAILABLE = "current handler active hierarchy unavailable";
inline constexpr std::string_view MSG_SCALE_UNVERIFIED = "current handler scale threshold not source verified";
inline constexpr std::string_view MSG_INVALID_SCALE = "invalid current handler lossyScale";
inline constexpr std::string_view MSG_LIFECYCLE_UNAVAILABLE = "current RootObject lifecycle unavailable";
inline constexpr std::string_view MSG_SORT_DEPTH = "current handler sort/depth missing";
inline constexpr std::string_view MSG_NO_HANDLER = "no current eligible BackButton handler";
inline constexpr std::string_view MSG_EQUAL_ORDER = "equal BackButton order/depth requires actual tag enumeration order";

// The handler row the game chooses. MapReadPending for a fact not yet
// proven, no eligible row or a tie; mini_torvek::MemoryValueError for an
// impossible scale or a missing order.
nlohmann::json select_primary_handler(const std::vector<nlohmann::json>& rows);

// The source view over the escape source, with the Escape receiver's own
// reads. Views that read other game objects (the popup dimmer, the story and
// card views) derive from it with their own source document and share the
// session by reference.
class EscapeView : public source_view::SourceView {
public:
    // Over the escape source; MemoryValueError MSG_VERSION_MISMATCH when the
    // source pins another client build than the session's plan.
    explicit EscapeView(quest_ui_actions::QuestUIActionSession& session);
    ~EscapeView() override;

    // Whether the virtual node behind a handler's root object is disposed.
    bool disposed(std::uint64_t root_object);
    // The callback a delegate finally calls, SetOnClick action wrappers
    // unwrapped (at most twice): {callback_pointer, callback_method,
    // callback_target}.
    nlohmann::json callback(std::uint64_t delegate, int depth = 0);
    // The game's back-button path through the Stage rule: nothing else (a
    // waiting indicator, a cutscene, a busy state service, a paused stack, a
    // notice or blocker) owns the key and a popup state is on the stack.
    // {service_pointer, rule_names, stack_counts}; MapReadPending otherwise.
    nlohmann::json stage_dispatch();
    // The game's registered back-button handlers, from the UI system's
    // execute binder: {execute_binder, back_button_binder, back_tag,
    // handlers}, each handler row the native facts of its graphic
    // (`frame` members carried) with `handler_pointer`,
    // `root_object_pointer`, `graphic_pointer`, `disposed` and
    // `callback_delegate` (0 for a handler without a callback of its own).
    nlohmann::json registry(const nlohmann::json& frame);
    // The binding's detail popup as its family's read answers it, with its
    // handle active (and its back button enabled when `require_back`), its
    // window and its close event the binding's: {pointer, handle, recipe,
    // event_id}.
    nlohmann::json owned_panel(const nlohmann::json& binding, bool require_back = true);
    // The texts a spot table read refuses with: another table class, a
    // changed closed field, a dictionary type that is not a generic instance,
    // one of another argument count.
    struct SpotTableTexts {
        std::string_view table_class;
        std::string_view table_field;
        std::string_view not_generic;
        std::string_view arity;
    };
    // The reference members of an event spot table (a closed generic class
    // carrying the source's declaration `declaration`, each declared field
    // live with its type code at byte 16 to 2,048), when the closed
    // dictionary type of its first field has exactly the generic arguments
    // (key_index, value_index) as class type definitions; nullopt for a
    // table of other arguments.
    std::optional<std::map<std::string, std::uint64_t>> spot_table(std::uint64_t table, const std::string& declaration, std::uint64_t key_index,
                                                                   std::uint64_t value_index, const SpotTableTexts& texts);
    // The receiver the game would hand Escape to, proven to be the owned
    // popup's Close (or its handle's BeginClose): {target_ui_pointer,
    // handler_pointer, root_object_pointer, target_game_object,
    // callback_pointer, callback_method, callback_target, scene_signature,
    // raw_recipe_id}.
    nlohmann::json observe(const nlohmann::json& binding, const nlohmann::json& frame);

    // How the family panels are read (none: owned_panel is pending).
    PanelRead panel_read;

protected:
    // A view over another source document (`ref` under the engine root);
    // `mismatch` is its client build refusal.
    EscapeView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref,
               std::string_view mismatch);
};

}  // namespace torvek2::material_escape
