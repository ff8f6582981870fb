#pragma once
// Escape receiver ownership: whether the game's own back-button dispatch
// would hand the Escape key to the owned popup's close callback, decided
// from game memory only. The reads stand in observers/escape_view.hpp
// (EscapeView); here the binding is made and checked again before Escape
// is sent. Nothing here runs game code or sends input.
//
// Threads: the functions belong to the thread of their session.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/escape_view.hpp"

namespace mini_torvek {
class CurrentCraftSession;
}

namespace torvek2::material_escape {

inline constexpr std::string_view TARGET_ID = "material_return.close.detail";
inline constexpr std::string_view GUARD_KIND = "material-escape";

inline constexpr std::string_view MSG_EPOCH_ABSENT = "current escape input epoch absent";
inline constexpr std::string_view MSG_WRONG_GUARD = "wrong owned escape guard target";
inline constexpr std::string_view MSG_SOURCE_CHANGED = "owned escape MMML source changed";
inline constexpr std::string_view MSG_FRAME_CHANGED = "owned escape current frame/epoch changed: ";
inline constexpr std::string_view MSG_IDENTITY_CHANGED = "owned escape receiver identity/scene changed: ";
inline constexpr std::string_view CLOSE_MISSING_PREFIX = "current owned escape receiver: ";
inline constexpr std::string_view RECEIVER_SOURCE = "current source-pinned Stage/BackButton registry and exact popup callback";

inline constexpr std::string_view MSG_CRAFT_RESULT_OWNS = "craft result owns current surface";

// The crafting family's read through an open crafting session: the active
// crafting panels (an open craft result is MapReadPending
// MSG_CRAFT_RESULT_OWNS, no detail popup MSG_DETAIL_CHANGED) and the detail
// popup's selected craft id, MMML window and model's `closeEvent`. Another
// family is MSG_PANEL_READ_ABSENT. The session must outlive the read.
PanelRead craft_panel_read(mini_torvek::CurrentCraftSession& session);

// The last-moment read before Escape is sent: the binding's guard, source
// and frame (input epoch, frame id, window signature) must still hold, and a
// fresh observation must give the bound receiver field for field. The
// binding with `confirmed` true and `observed_at` now; MemoryValueError for
// a binding or frame of another owner, MapReadPending for a changed scene.
nlohmann::json read_escape_receiver(quest_ui_actions::QuestUIActionSession& session, const nlohmann::json& binding,
                                    const nlohmann::json& frame, const PanelRead& panels = {});
// The detail return UI record with the proven receiver (`key_receiver_confirmed`,
// `key_receiver`, `escape_binding`), or with `key_receiver_confirmed` false
// and the reason appended to `close_missing`. Never raises; other surfaces
// pass unchanged.
nlohmann::json attach_material_escape(quest_ui_actions::QuestUIActionSession& session, nlohmann::json ui, const nlohmann::json& frame,
                                      const PanelRead& panels = {});

}  // namespace torvek2::material_escape
