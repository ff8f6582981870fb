#pragma once
// The colour tests the screen readers share: capsule green, bright neutral
// (white or grey text) and the pixel box of a normalised region. Pure
// functions over 8-bit RGB images.

#include <array>
#include <cstddef>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace cv {
class Mat;
}

namespace mini_torvek::pixel_tests {

// 255 where a pixel is capsule green (G > 105, G > 1.22 R, G > 1.05 B), else 0.
cv::Mat capsule_green_mask(const cv::Mat& rgb);
// Pixels whose smallest channel is above `min_above` (at least it, when
// `inclusive`) and whose spread (largest minus smallest channel) is below
// `spread_below`.
std::size_t bright_neutral_count(const cv::Mat& rgb, double min_above, double spread_below, bool inclusive = false);
// 255 where bright_neutral_count would count the pixel, else 0.
cv::Mat bright_neutral_mask(const cv::Mat& rgb, double min_above, double spread_below, bool inclusive = false);
// The pixel box (x1, y1, x2, y2) of a region: fractions times the size,
// rounded half to even, clamped to the image.
std::array<int, 4> region_pixels(const NormalizedRegion& region, int width, int height);
// The share of capsule-green pixels in a region of the frame (0 when empty).
double green_share(const GameFrame& frame, const NormalizedRegion& region);

}  // namespace mini_torvek::pixel_tests
