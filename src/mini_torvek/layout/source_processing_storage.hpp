#pragma once
// The common two-button popup in which the game may ask, after a processing
// registration, whether materials should be taken from storage: its confirm
// button (the only role that may ever be enabled, and only for a registration
// the caller owns), its cancel button and the body in which the question is
// read. Without state the same rectangles serve observation only. The
// town-movement question of a remote facility uses the same popup.
//
// Pure function of the canvas and the state; always on the canvas safe
// rectangle.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/source_life_routes.hpp"

namespace mini_torvek {

inline constexpr std::string_view STORAGE_CONFIRM_ROLE = "processing.storage_confirm";
inline constexpr std::string_view STORAGE_CANCEL_ROLE = "processing.storage.cancel";
inline constexpr std::string_view STORAGE_BODY_ROLE = "processing.storage.body";

using StorageGeometry = LifeRouteGeometry;

// Rows in the order confirm, cancel, body. `state` may be null (empty); it is
// read only when `enabled_roles` names the confirm role, which then needs the
// flags owned_registration, storage_required, popup_visible and settled all
// true and exact recipe_id and facility_id texts.
LifeRouteGeometries calculate_storage_geometry(const CanvasContext& context, const nlohmann::json& state,
                                               const std::vector<std::string>& enabled_roles = {});

}  // namespace mini_torvek
