#pragma once
// Closing the recipe detail popup (a bottom sheet) through a click on the
// black dimmer behind it. From the game's live UI objects alone, and
// without calling game code, `DimmerView` proves that the dimmer's one
// registered click handler calls the owned popup's own Close, finds the
// part of the dimmer the popup leaves visible and offers it to the pointer
// protocol: a probe first, a verified click second. The exposed band only
// chooses where to probe; it never claims the point is unobstructed.
//
// - `attach_material_dimmer` runs inside an observer's open read session
//   and never raises (failures go to `close_missing`);
// - `bind_dimmer_target` reads nothing and gives the return planner its
//   detail close target;
// - `dimmer_scene_reader` reads the dimmer again just before the click,
//   inside the pointer guard's own session.
//
// Threads: exposed_rectangle and bind_dimmer_target are pure; a view
// belongs to the thread of its session.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/planners/material_escape.hpp"

namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
}  // namespace torvek2

namespace torvek2::material_dimmer {

inline constexpr std::string_view SOURCE_REF = "data/arbeit-material-return/dimmer-source.json";
inline constexpr std::string_view TARGET_ID = material_escape::TARGET_ID;
inline constexpr std::string_view TAG = "CurrentOwnedPopup.Dimmer";
inline constexpr std::string_view WINDOW_KIND = "owned-popup-dimmer";
inline constexpr std::string_view EVENT_KIND = "registered-click-popup-close";
inline constexpr std::string_view CLOSE_EFFECT = "current registered IStackableUIInstance.Close on this popup";
inline constexpr std::string_view CLOSE_MISSING_PREFIX = "current owned dimmer close: ";

// Method entries of the pinned client build, from the game assembly's base.
inline constexpr std::uint64_t DISPATCHER_WRAPPER_RVA = 121883632;
inline constexpr std::uint64_t SET_ON_CLICK_WRAPPER_RVA = material_escape::SET_ON_CLICK_WRAPPER_RVA;
inline constexpr std::uint64_t POPUP_CLOSE_RVA = material_escape::POPUP_CLOSE_RVA;
// The generic arguments (GameObject, ClickUIEventSpot) of the click spot
// tables, as type definition indexes of the pinned build.
inline constexpr std::uint64_t SPOT_KEY_TYPE_INDEX = 73587;
inline constexpr std::uint64_t SPOT_VALUE_TYPE_INDEX = 54976;
inline constexpr std::uint64_t TABLE_LIMIT = 64;
inline constexpr std::uint64_t SPOT_LIMIT = 512;
inline constexpr std::int32_t TABLE_FIELD_MIN = material_escape::SPOT_TABLE_FIELD_MIN;
inline constexpr std::int32_t TABLE_FIELD_MAX = material_escape::SPOT_TABLE_FIELD_MAX;
inline constexpr std::string_view SPOT_TABLE_CLASS = "UIEventSpotTable`1";
inline constexpr std::string_view BOTTOM_SHEET_CLASS = "MMMLBottomSheetElement";
inline constexpr std::string_view BOTTOM_SHEET_NAMESPACE = "MM.Client.Presentation.UI.Service.MMML.Elements";
inline constexpr std::string_view GAME_OBJECT_ROOT_NAMESPACE = "MM.Client.Framework.UI.Object";

inline constexpr std::string_view MSG_VERSION_MISMATCH = "current dimmer source/transport version mismatch";
inline constexpr std::string_view MSG_MULTICAST = "current dimmer callback is multicast";
inline constexpr std::string_view MSG_FRAME_CONSUMED = "current click dispatcher has already consumed this frame";
inline constexpr std::string_view MSG_EVENT_SYSTEM = "current dimmer click event system root differs";
inline constexpr std::string_view MSG_TABLE_CLASS = "current event spot table implementation changed";
inline constexpr std::string_view MSG_TABLE_FIELD = "current closed event table field changed";
inline constexpr std::string_view MSG_NOT_GENERIC = "current spot table field is not generic";
inline constexpr std::string_view MSG_ARGUMENT_COUNT = "current spot dictionary generic argument count changed";
inline constexpr std::string_view MSG_DUPLICATE_SPOTS = "current dimmer has duplicate click spots";
inline constexpr std::string_view MSG_SPOT_TARGET = "current click spot target differs from dimmer root";
inline constexpr std::string_view MSG_DISPATCHER_WRAPPER = "current dimmer dispatcher wrapper changed";
inline constexpr std::string_view MSG_OTHER_DISPATCHER = "current dimmer wrapper owns another dispatcher";
inline constexpr std::string_view MSG_SET_ON_CLICK = "current SetOnClick action wrapper changed";
inline constexpr std::string_view MSG_NOT_UNIQUE = "current exact dimmer click registration not unique";
inline constexpr std::string_view MSG_PLAYER = "current dimmer player owns another popup";
inline constexpr std::string_view MSG_ROOT_DISPOSED = "current dimmer root disposed";
inline constexpr std::string_view MSG_NOT_POPUP_CLOSE = "current dimmer callback does not close the exact owned popup";
inline constexpr std::string_view MSG_WINDOW_NOT_UNIQUE = "current owned popup window not unique";
inline constexpr std::string_view MSG_WINDOW_ID = "current popup window ID changed";
inline constexpr std::string_view MSG_WINDOW_BUSY = "current popup closing or layout dirty";
inline constexpr std::string_view MSG_SHEET_NOT_UNIQUE = "current exact BottomSheet element not unique";
inline constexpr std::string_view MSG_NOT_CLOSABLE = "current detail BottomSheet not closable";
inline constexpr std::string_view MSG_ADJUSTING = "current detail BottomSheet geometry still adjusting";
inline constexpr std::string_view MSG_PARENT_INACTIVE = "current detail native parent inactive";
inline constexpr std::string_view MSG_ROOT_IMPLEMENTATION = "current dimmer root implementation: ";
inline constexpr std::string_view MSG_FRAME_OWNER = "current dimmer frame owner changed";
inline constexpr std::string_view MSG_FRAME_STALE = "current dimmer frame stale";
inline constexpr std::string_view MSG_POPUP_CHANGED = "current dimmer popup/model changed";

inline constexpr double BAND_MIN = 6;  // pixels, each way, before the 1-pixel shrink

inline constexpr std::string_view MSG_RECTANGLES_REQUIRED = "current dimmer/popup/safe rectangles required";
inline constexpr std::string_view MSG_NONFINITE = "nonfinite current dimmer geometry";
inline constexpr std::string_view MSG_EMPTY = "empty current dimmer/popup geometry";
inline constexpr std::string_view MSG_NO_VISIBLE_AREA = "current dimmer has no safe visible area";
inline constexpr std::string_view MSG_COVERED = "current popup covers all safely probeable dimmer pixels";

// [left, top, width, height] of the band; `dimmer` and `popup` are left,
// top, width, height, `safe` left, top, right, bottom. Bands in the order
// above, below, left, right of the popup (above and below span the visible
// width, left and right the popup's height); each band at least 6 pixels
// each way, shrunk by 1 pixel on every side; the largest wins, the earlier
// on equal areas. mini_torvek::MemoryValueError for missing or impossible
// rectangles, MapReadPending when no band is left.
std::array<double, 4> exposed_rectangle(const nlohmann::json& dimmer, const nlohmann::json& popup, const nlohmann::json& safe);

// The dimmer source document below `data_root`, read once per root (a
// failed read is not kept), with the digest of its bytes.
RootDocument dimmer_source(const std::filesystem::path& data_root);

// The open quest UI session seen with root objects of class UIGameObject,
// whose managed `gameObject` is the root's game object. A view: it shares
// the session's reader and guard list and opens and closes nothing.
class DimmerSession {
public:
    explicit DimmerSession(quest_ui_actions::QuestUIActionSession& session) : session_(session) {}
    quest_ui_actions::QuestUIActionSession& session() { return session_; }
    // The managed game object of a UIGameObject root (watched);
    // MapReadPending MSG_ROOT_IMPLEMENTATION for another root class.
    std::uint64_t managed_game_object(std::uint64_t root_object);
    // Its native game object.
    std::uint64_t root_game_object(std::uint64_t root_object);

private:
    quest_ui_actions::QuestUIActionSession& session_;
};
DimmerSession dimmer_session(quest_ui_actions::QuestUIActionSession& session);

// The typed reads of the dimmer over the dimmer source. Not-ready game
// states are MapReadPending, structural changes MemoryValueError. Views
// that click another registered control (the map card) derive from it and
// replace `registered_click`.
class DimmerView : public material_escape::EscapeView {
public:
    // MemoryValueError MSG_VERSION_MISMATCH when the dimmer source pins
    // another client build than the session's plan.
    explicit DimmerView(quest_ui_actions::QuestUIActionSession& session);

    // {pointer, method, target} of a single-cast delegate; MapReadPending
    // MSG_MULTICAST for one with an invocation list.
    nlohmann::json delegate(std::uint64_t pointer);
    // The one click registration of a root object, from the UI system's
    // click dispatcher and event spot tables.
    nlohmann::json current_registration(std::uint64_t root_object);
    // The registration record of `root_object` among the spot tables of
    // `group` ({table_pointer, spot_pointer, handler_pointer,
    // root_object_pointer, game_object_managed, dispatcher_pointer,
    // dispatcher_action, set_onclick_action, callback, lifecycle_rows,
    // slot_rows}); exactly one over all tables.
    virtual nlohmann::json registered_click(std::uint64_t group, std::uint64_t root_object, std::uint64_t dispatcher);
    // The one MMML window of the popup's service with the binding's window
    // id, neither closing nor layout-dirty.
    std::uint64_t current_window(const nlohmann::json& panel, const nlohmann::json& binding);
    // [left, top, width, height] of the window's one closable, settled
    // bottom sheet in client pixels, projected on `canvas`.
    nlohmann::json popup_rectangle(std::uint64_t window, std::uint64_t canvas, const nlohmann::json& frame);
    // (candidate, snapshot) of the dimmer of the binding's detail popup
    // ({target_ui_pointer, source_family, recipe_id, window_id,
    // model_event_id}).
    PointerScene observe(const nlohmann::json& binding, const nlohmann::json& frame);

protected:
    // How a registration is searched: by the root's GameObject (the spot
    // table's key) or by the spot's target, with the pinned wrapper entries
    // the callback chain must run through and the refusal texts.
    struct ClickSearchTexts {
        std::string_view duplicate, spot_target, dispatcher_wrapper, other_dispatcher, set_on_click, not_unique;
    };
    struct ClickSearch {
        bool by_target = false;
        std::uint64_t dispatcher_wrapper_rva = 0;
        std::uint64_t set_on_click_rva = 0;
        ClickSearchTexts texts;
    };
    nlohmann::json registered_click_by(std::uint64_t group, std::uint64_t root_object, std::uint64_t dispatcher, const ClickSearch& search);

    DimmerSession ds;
};

// The detail return UI record with `dimmer_close` {candidate, snapshot,
// source_ref (the dimmer source read, with its digest)}, or with the reason
// appended to `close_missing`. Never raises; other surfaces
// pass unchanged.
nlohmann::json attach_material_dimmer(quest_ui_actions::QuestUIActionSession& session, nlohmann::json ui, const nlohmann::json& frame,
                                      const material_escape::PanelRead& panels = {});

// The ready pointer target of the record's dimmer close; std::invalid_argument
// with the reason otherwise. `snapshot` is the observer snapshot (its
// `input_owner`, `process_started_at`, `window_preflight`). The record was
// read under `data_root`.
nlohmann::json bind_dimmer_target(const std::filesystem::path& data_root, const nlohmann::json& ui, const nlohmann::json& snapshot);

// (candidate, snapshot) of the dimmer a probe context was made for, read
// again through the pointer guard's own session, the family's popup through
// `panels`.
PointerScene dimmer_scene_reader(quest_ui_actions::QuestUIActionSession& session, const nlohmann::json& context,
                                 const nlohmann::json& frame, const material_escape::PanelRead& panels = {});

}  // namespace torvek2::material_dimmer
