#pragma once
// Everything the Nightmare Drill run needs, in one scene `nightmare`: the
// side-menu button that opens the drill, the entry screen's call-to-action
// (one rectangle under its two captions, "이동하기" and "입장하기"), the "next"
// button of the clear-reward result, and the observation regions of the
// entry screen, the result screen and the in-drill HUD. Numbers come from
// `ui-rules/nightmare-drill-geometry.json`; OCR boxes are never geometry.

#include "base/clock.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// `now` decides the main-menu schedule the menu row is laid out with.
RoleGeometries nightmare_geometry(const CanvasContext& context, const RuleDocuments& documents, base::WallTime now);
RoleGeometries nightmare_geometry(const CanvasContext& context, const RuleDocuments& documents);

}  // namespace mini_torvek
