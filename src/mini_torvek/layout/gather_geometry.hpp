#pragma once
// Gathering geometry shared by the gathering calculators and the prepared
// routes. `prepared_requirement_locked` tells from a capture whether a
// gathering requirement is shown in red; the red test's thresholds are
// execution-rule numbers (life.requirement.red_min, .green_ratio, .blue_ratio).

#include <array>
#include <vector>

namespace cv {
class Mat;
}

namespace mini_torvek {

// `image`: 8-bit RGB. True when more than `fraction` of the eligible pixels of
// the region are red; an empty crop counts as locked, a crop whose pixels are
// all inside `exclusions` as not locked.
bool prepared_requirement_locked(const cv::Mat& image, const std::array<double, 4>& normalized_roi,
                                 double fraction = 0.015,
                                 const std::vector<std::array<double, 4>>& exclusions = {});

}  // namespace mini_torvek
