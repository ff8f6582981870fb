#pragma once
// The three physical projections every route shares: a client-normalised
// point to a client pixel, a client pixel to a desktop point, and a
// client-normalised region to integer crop bounds. Geometry failures become
// user-facing MiniErrors; nothing here touches the game, a window or a file.

#include <array>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_PROJECT_POINT_FAILED = "게임 좌표 계산 실패: ";
inline constexpr std::string_view MSG_SCREEN_POINT_FAILED = "게임 화면 원점 계산 실패: ";
inline constexpr std::string_view MSG_CROP_FAILED = "게임 판독 영역 계산 실패: ";

// The client's size in physical pixels.
struct ClientSize {
    double width = 0;
    double height = 0;
};

struct PixelPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};

// Each coordinate rounded with ties to even; limited to width - 1 and
// height - 1 unless allow_edge.
PixelPoint project_point(Point fractions, ClientSize size, bool allow_edge = false);
// The desktop point of a client point; the origin is added exactly once and
// no DPI factor or page zoom ever applies.
PixelPoint screen_point(Point client_point, ClientSize size, PixelPoint origin);
// Half-open crop bounds of a normalised (x1, y1, x2, y2) region, after the
// user's OCR region overrides: the rows of the execution rule
// `ocr.region_overrides` the caller holds (anything but a list of rows
// overrides nothing).
PixelBounds crop_bounds(const std::array<double, 4>& region, ClientSize size, const nlohmann::json& overrides);

}  // namespace mini_torvek
