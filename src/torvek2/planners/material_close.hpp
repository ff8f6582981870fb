#pragma once
// The close and back controls of the processing and crafting surfaces. The
// facility and hub surfaces carry a common header with a close control
// ("Button.X") and a back control ("Button.Back"); the return planner closes
// a surface with exactly one of them:
// - `decorate_material_close_layout` and `attach_material_close_geometry`
//   run inside an observer's open read session and attach the controls'
//   live callbacks and geometry to the layout and the return UI record;
//   their failures are recorded in `close_missing` and never stop the
//   observer;
// - `bind_material_close_target` reads nothing: it pairs the close callback
//   of the current model with the one layout element that carries it,
//   requires it enabled, unclipped and clear, and returns one click point or
//   the reason why there is none.
// Nothing here sends input.
//
// Threads: the decorating functions belong to the thread of their session;
// the binder is pure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/close_surface.hpp"
#include "torvek2/planners/material_escape.hpp"

namespace mini_torvek {
class TypedUiReads;
}
namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
}  // namespace torvek2

namespace torvek2::quest_ui_actions {
class QuestUIActionSession;
class PointerSceneSession;
}

namespace torvek2::material_close {

inline constexpr std::array<std::string_view, 2> CLOSE_TAGS{"Button.X", "Button.Back"};
inline constexpr std::string_view CALLBACK_SOURCE = "current LayoutVM.elementIdFromElementIndex/runtimeForest";
inline constexpr std::string_view TARGET_PREFIX = "material_return.close.";
// The compiled MMML UI source of the client build the return surfaces, close
// controls, dimmer and Escape receiver were authored against (the crafting
// UI source's digest).
inline constexpr std::string_view MMML_REVISION = "1682e6a5d3f202419db0da01c4d848b9a1c19aa061006ab2b7967b1c7a1a38e3";

inline constexpr std::string_view MSG_CALLBACK_BINDING = "current close callback binding: ";
inline constexpr std::string_view MSG_GEOMETRY = "current close geometry: ";
inline constexpr std::string_view MSG_SOURCE_REVISION = "current_close_source_revision_and_stable_frame_required";
inline constexpr std::string_view MSG_DETAIL_NOT_JOINED = "current_detail_popup_close_control_not_yet_source_joined";
inline constexpr std::string_view MSG_MODEL_CALLBACK = "current_close_model_callback_required";
inline constexpr std::string_view MSG_SAME_PARENT = "current_close_same_parent_layout_required";
inline constexpr std::string_view MSG_FRAME_OWNER = "current_close_frame_owner_required";
inline constexpr std::string_view MSG_FRAME_IDENTITY = "current_close_frame_identity_required";
inline constexpr std::string_view MSG_FRAME_STALE = "current_close_frame_stale";
inline constexpr std::string_view MSG_UNIQUE_ELEMENT = "current_unique_close_callback_element_required";
inline constexpr std::string_view MSG_DISABLED = "current_close_control_disabled_or_unknown";
inline constexpr std::string_view MSG_VIEWPORT_REQUIRED = "current_close_scale_viewport_and_safe_area_required";
inline constexpr std::string_view MSG_NONFINITE = "current_close_geometry_nonfinite";
inline constexpr std::string_view MSG_VIEWPORT_MISMATCH = "current_close_layout_viewport_mismatch";
inline constexpr std::string_view MSG_CLIPPED = "current_close_control_clipped";
inline constexpr std::string_view MSG_NO_INTERIOR = "current_close_no_interior_pixel";

// ui_pointer and MSG_POINTER_REQUIRED: observers/escape_view.hpp.

// The target meaning of a return UI record that enters the pointer scene
// signature: source_family, recipe_id, surface, panel_id (as a pointer),
// event_id (of the close callback), control, can_go_back, source_revision.
nlohmann::json close_semantics(const nlohmann::json& return_ui);

// The layout with its close-tag candidates bound to their runtime callbacks
// (through the UI handle `handle`); a failing binding is appended to the
// layout's `close_missing`. A layout without close-tag candidates comes back
// untouched.
nlohmann::json decorate_material_close_layout(mini_torvek::TypedUiReads& session, std::uint64_t handle, nlohmann::json layout);

// The return UI record with the current geometry of its layout's close-tag
// candidates in `close_geometry` (facility and hub surfaces); a failing read
// is appended to `close_missing`. std::invalid_argument MSG_POINTER_REQUIRED
// for a record without a valid `ui_pointer`. A detail record is closed by
// a click on its popup's dimmer (material_dimmer::attach_material_dimmer,
// with `key_receiver_confirmed` false), else by the Escape key with the
// proven Escape receiver read over the same session
// (material_escape::attach_material_escape); its family's popup is read
// through `panels`, and neither raises.
nlohmann::json attach_material_close_geometry(quest_ui_actions::QuestUIActionSession& session, nlohmann::json return_ui,
                                              const nlohmann::json& frame, const material_escape::PanelRead& panels = {});

// The click target of the record's close control: {status "ready",
// input_kind, point_client, point_desktop, rect_client, window_signature,
// frame_id, observed_at, candidate_index, tag, occlusion, and with the
// pointer protocol probe_context, pointer_verified, source_rect, safe_rect,
// pointer_observed_at}, or {status "blocked", missing [reason],
// sent_to_game false}. `snapshot` is the observer snapshot (its
// `input_owner`). The detail surface is its dimmer's target
// (material_dimmer::bind_dimmer_target). The record was read under
// `data_root`.
nlohmann::json bind_material_close_target(const std::filesystem::path& data_root, const nlohmann::json& return_ui, const nlohmann::json& snapshot);

inline constexpr std::string_view DIMMER_EVENT_KIND = "registered-click-popup-close";
inline constexpr std::string_view MSG_DISPATCH_FAMILY = "current material return source family required at dispatch";
inline constexpr std::string_view MSG_PROCESSING_SOURCE = "current processing return source checks changed";
inline constexpr std::string_view MSG_CRAFT_RESULT = "current craft result owns this surface";
inline constexpr std::string_view MSG_CRAFT_SURFACE = "current craft return surface changed";
inline constexpr std::string_view MSG_SURFACE_CHANGED = "current material close source surface changed before dispatch";
inline constexpr std::string_view MSG_CALLBACK_CHANGED = "current material close callback changed before dispatch";
inline constexpr std::string_view MSG_ROOT_OWNER = "current material close root owner changed before dispatch";
inline constexpr std::string_view MSG_NOT_UNIQUE = "current exact material/quest control no longer unique";

// The close surface of the session's current processing read (`stable`,
// `mmml_revision_sha256`, `panels`) and of its current crafting read
// (`mmml_sha256`, `panels`). MapReadPending MSG_PROCESSING_SOURCE for an
// unstable or changed processing source; MSG_CRAFT_RESULT while a craft
// result owns the screen, MSG_CRAFT_SURFACE with no crafting surface open.
CloseSurface processing_close_surface(const std::filesystem::path& data_root, const nlohmann::json& current);
CloseSurface crafting_close_surface(const nlohmann::json& current);

// The surface reads the dispatch-time re-read stands on, all through the
// pointer guard's own open session.
struct CloseSceneSources {
    using Read = std::function<CloseSurface()>;
    // The popup dimmer's re-read of the detail surface: (candidate, typed
    // snapshot).
    std::function<PointerScene(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding,
                                                            const nlohmann::json& frame)>
        dimmer;
    // The close surface of the current processing read.
    Read processing;
    // The close surface of the current crafting read.
    Read crafting;
};

// (candidate, typed snapshot) of the close control a probe context was made
// for, read again from the live game just before the click. MemoryValueError
// MSG_DISPATCH_FAMILY for a family it does not know; MapReadPending with the
// reason for a changed surface, callback, owner or control.
PointerScene material_close_scene_reader(quest_ui_actions::PointerSceneSession& session,
                                         const nlohmann::json& probe_context, const nlohmann::json& frame,
                                         const CloseSceneSources& sources);

}  // namespace torvek2::material_close
