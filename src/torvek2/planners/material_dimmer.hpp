#pragma once
// Where a click on the black dimmer behind the recipe detail popup may be
// probed: the largest band of the dimmer's safely visible area that the
// popup does not cover. The band only chooses where to probe; the pointer
// protocol still proves that the game sees the dimmer there.
//
// Threads: pure.

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::material_dimmer {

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

}  // namespace torvek2::material_dimmer
