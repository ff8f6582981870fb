#pragma once
// Crop bounds as every observation reads them: the normalised region after
// the user's OCR region corrections of the active execution rules
// (`ocr.region_overrides`), projected like an input point. This is the
// projection's one caller-side lookup, so observation code never reads the
// rules itself.

#include <array>

#include "mini_torvek/layout/route_geometry.hpp"

namespace mini_torvek {

// Reads the process-wide execution rules (lock-free snapshot); a failure of
// the rules passes on unchanged, a geometry failure is the projection's
// "게임 판독 영역 계산 실패: " stop.
PixelBounds crop_bounds(const std::array<double, 4>& region, ClientSize size);

}  // namespace mini_torvek
