#pragma once
// Full-screen game overlays that interrupt routes at any moment: the daily
// attendance board (its Skip button), the attendance greeting before it, the
// Stella recommendation, the cooperative-mission completion popup and the
// cooperative weekly report. For each kind the one dismissal control the
// popup executor may press, and the named observation bands the popup
// recogniser reads to tell which overlay shows. A dismissal row is geometry
// only: the executor still needs its own recognition and input guards.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// attendance, attendance_intro, stella, cooperative, cooperative_weekly.
const std::vector<std::string>& fullscreen_popup_kinds();

// The dismissal row `popup.<kind>.dismiss`; for `stella` followed by every
// row of the Stella popup. LayoutError "unmapped fullscreen-popup kind: "
// for another kind.
RoleGeometries popup_records(const CanvasContext& context, const RuleDocuments& documents, std::string_view kind);

// Band name to normalised region (left, top, right, bottom fractions of the
// client), cut to the safe rectangle, in a fixed order.
using PopupBands = std::vector<std::pair<std::string, std::array<double, 4>>>;
PopupBands popup_bands(const CanvasContext& context, const RuleDocuments& documents);

}  // namespace mini_torvek
