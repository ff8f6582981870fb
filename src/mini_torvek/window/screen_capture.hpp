#pragma once
// Copies one rectangle of the desktop, in physical pixels, into an RGB image.
// Only the requested rectangle is copied, so reading a small HUD region stays
// cheap; every GDI object the copy creates lives for the one call. It knows
// nothing of the game window: what to capture and what a failure means are
// the window objects' business.
//
// Threads: any thread may capture; each capture has its own contexts.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Mat;
}

namespace mini_torvek {

// A failed system step: "게임 화면 캡처 실패: " + the step's name, with the
// thread's last Windows error code.
class ScreenCaptureError : public std::runtime_error {
public:
    ScreenCaptureError(const std::string& step, std::uint32_t code);
    std::uint32_t code() const noexcept { return code_; }

private:
    std::uint32_t code_;
};

// Desktop bounds (left, top, right, bottom).
struct CaptureBounds {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// Bounds from a list of exactly four integers (booleans and reals refused);
// std::invalid_argument "화면 캡처는 물리 정수 사각형이 필요합니다." otherwise.
CaptureBounds capture_bounds(const nlohmann::json& value);

// The RGB image of `bounds`; parts outside the virtual screen are black.
// std::invalid_argument "화면 캡처 크기가 올바르지 않습니다." for an empty or
// oversized rectangle, ScreenCaptureError for a failed system step.
cv::Mat capture_region(const CaptureBounds& bounds);

}  // namespace mini_torvek
