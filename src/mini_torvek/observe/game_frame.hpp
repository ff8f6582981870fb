#pragma once
// One captured frame of the game client: an RGB image of the client size and
// its info map (capture time, layout generation, visibility, input stamp and,
// while the pool is prepared, the prepared geometry and HUD regions). Each
// capture gets a serial of its own, never reused in the process, so caches
// that belong to one frame key on the serial, never on an address.
//
// Immutable once made; frames may be shared between threads.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Mat;
}

namespace mini_torvek {

// What readers find in a frame and keep with it, so that several readers of
// one frame detect once. The frame is immutable; this memo is the one part
// that fills in, under its own lock, because frames may be shared.
struct FrameMemo {
    std::mutex lock;
    // Green capsules by the pixel bounds of the band searched (client fractions).
    std::map<std::array<std::int64_t, 4>, std::vector<std::array<double, 4>>> capsules;  // guarded by lock
};

class GameFrame {
public:
    // Takes `rgb` (8-bit, three channels) and `info` (an object).
    GameFrame(const cv::Mat& rgb, const nlohmann::json& info);

    const cv::Mat& image() const { return *image_; }
    const nlohmann::json& info() const { return *info_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint64_t serial() const { return serial_; }
    FrameMemo& memo() const { return *memo_; }

private:
    std::shared_ptr<const cv::Mat> image_;
    std::shared_ptr<const nlohmann::json> info_;
    std::shared_ptr<FrameMemo> memo_;
    int width_ = 0;
    int height_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace mini_torvek
