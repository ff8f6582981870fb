#include "mini_torvek/observe/pixel_tests.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

namespace mini_torvek::pixel_tests {

cv::Mat capsule_green_mask(const cv::Mat& rgb) {
    cv::Mat mask(rgb.size(), CV_8U);
    for (int y = 0; y < rgb.rows; ++y) {
        const auto* row = rgb.ptr<cv::Vec3b>(y);
        auto* out = mask.ptr<uchar>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            out[x] = (g > 105 && g > 1.22 * r && g > 1.05 * b) ? 255 : 0;
        }
    }
    return mask;
}

cv::Mat bright_neutral_mask(const cv::Mat& rgb, double min_above, double spread_below, bool inclusive) {
    if (rgb.empty()) return cv::Mat(rgb.size(), CV_8U);
    // Whole-image operations rather than a pixel loop: these masks cover wide
    // bands of every frame a job looks at. Channel values are integers, so
    // the thresholds become integer bounds first.
    const double lowest = inclusive ? std::ceil(min_above) : std::floor(min_above) + 1;
    const double widest = std::ceil(spread_below) - 1;
    std::vector<cv::Mat> channels;
    cv::split(rgb, channels);
    cv::Mat lo, hi, spread, mask, neutral;
    cv::min(channels[0], channels[1], lo);
    cv::min(lo, channels[2], lo);
    cv::max(channels[0], channels[1], hi);
    cv::max(hi, channels[2], hi);
    cv::subtract(hi, lo, spread);
    cv::compare(lo, cv::Scalar(std::clamp(lowest, 0.0, 256.0)), mask, cv::CMP_GE);
    cv::compare(spread, cv::Scalar(std::clamp(widest, -1.0, 255.0)), neutral, cv::CMP_LE);
    cv::bitwise_and(mask, neutral, mask);
    return mask;
}

std::size_t bright_neutral_count(const cv::Mat& rgb, double min_above, double spread_below, bool inclusive) {
    if (rgb.empty()) return 0;
    return static_cast<std::size_t>(cv::countNonZero(bright_neutral_mask(rgb, min_above, spread_below, inclusive)));
}

std::array<int, 4> region_pixels(const NormalizedRegion& region, int width, int height) {
    const auto at = [](double f, int extent) {
        return static_cast<int>(std::clamp(std::nearbyint(f * extent), 0.0, static_cast<double>(extent)));
    };
    const int x1 = at(region[0], width), y1 = at(region[1], height);
    return {x1, y1, std::max(x1, at(region[2], width)), std::max(y1, at(region[3], height))};
}

double green_share(const GameFrame& frame, const NormalizedRegion& region) {
    const auto [x1, y1, x2, y2] = region_pixels(region, frame.width(), frame.height());
    if (x2 <= x1 || y2 <= y1) return 0;
    const cv::Mat mask = capsule_green_mask(frame.image()(cv::Rect(x1, y1, x2 - x1, y2 - y1)));
    return static_cast<double>(cv::countNonZero(mask)) / static_cast<double>(mask.total());
}

}  // namespace mini_torvek::pixel_tests
