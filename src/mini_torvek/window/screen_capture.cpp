#include "mini_torvek/window/screen_capture.hpp"

#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

constexpr std::string_view MSG_NEED_INTEGERS = "화면 캡처는 물리 정수 사각형이 필요합니다.";
constexpr std::string_view MSG_BAD_SIZE = "화면 캡처 크기가 올바르지 않습니다.";
constexpr std::uint64_t MAX_PIXEL_BYTES = 4'294'967'295ull;

// The functions a capture uses; all must exist before anything is created.
constexpr const char* CAPTURE_FUNCTIONS[] = {"GetDC",       "ReleaseDC", "GetSystemMetrics", "CreateCompatibleDC",
                                             "CreateCompatibleBitmap", "SelectObject", "PatBlt", "BitBlt",
                                             "GetDIBits",   "DeleteObject", "DeleteDC"};

[[noreturn]] void fail(platform::VirtualDesktop& d, const char* step) { throw ScreenCaptureError(step, d.get_last_error()); }

}  // namespace

ScreenCaptureError::ScreenCaptureError(const std::string& step, std::uint32_t code)
    : std::runtime_error("게임 화면 캡처 실패: " + step), code_(code) {}

CaptureBounds capture_bounds(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 4) throw std::invalid_argument(std::string(MSG_NEED_INTEGERS));
    std::int64_t v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& item = value[i];
        if (!item.is_number_integer()) throw std::invalid_argument(std::string(MSG_NEED_INTEGERS));
        if (item.is_number_unsigned() && item.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::invalid_argument(std::string(MSG_BAD_SIZE));
        }
        v[i] = item.get<std::int64_t>();
    }
    return CaptureBounds{v[0], v[1], v[2], v[3]};
}

cv::Mat capture_region(const CaptureBounds& b) {
    // Desktop coordinates fit in 32 bits; anything else is not a rectangle of it.
    const auto fits = [](std::int64_t x) { return x >= std::numeric_limits<std::int32_t>::min() && x <= std::numeric_limits<std::int32_t>::max(); };
    if (!fits(b.left) || !fits(b.top) || !fits(b.right) || !fits(b.bottom)) throw std::invalid_argument(std::string(MSG_BAD_SIZE));
    const std::int64_t width = b.right - b.left;
    const std::int64_t height = b.bottom - b.top;
    if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > MAX_PIXEL_BYTES) {
        throw std::invalid_argument(std::string(MSG_BAD_SIZE));
    }
    // cv::Mat indexes rows and columns with int.
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) throw std::invalid_argument(std::string(MSG_BAD_SIZE));
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);

    platform::VirtualDesktop& d = platform::desktop();
    for (const char* name : CAPTURE_FUNCTIONS) {
        if (!d.has_function(name)) throw ScreenCaptureError(name, platform::ERROR_PROC_NOT_FOUND);
    }

    // Every object is released on every exit, in the reverse order of creation.
    struct Resources {
        platform::VirtualDesktop& d;
        platform::HDC screen = 0;
        platform::HDC memory = 0;
        platform::HBITMAP bitmap = 0;
        platform::HGDIOBJ previous = 0;
        bool selected = false;
        ~Resources() {
            if (selected) d.select_object(memory, previous);
            if (memory) d.delete_dc(memory);
            if (bitmap) d.delete_object(bitmap);
            if (screen) d.release_dc(0, screen);
        }
    } r{d};

    r.screen = d.get_dc(0);
    if (!r.screen) fail(d, "GetDC");
    r.memory = d.create_compatible_dc(r.screen);
    if (!r.memory) fail(d, "CreateCompatibleDC");
    r.bitmap = d.create_compatible_bitmap(r.screen, w, h);
    if (!r.bitmap) fail(d, "CreateCompatibleBitmap");
    r.previous = d.select_object(r.memory, r.bitmap);
    if (!r.previous || r.previous == platform::HGDI_ERROR) fail(d, "SelectObject");
    r.selected = true;
    if (!d.pat_blt(r.memory, 0, 0, w, h, platform::BLACKNESS)) fail(d, "PatBlt");

    const int sx = d.get_system_metrics(platform::SM_XVIRTUALSCREEN);
    const int sy = d.get_system_metrics(platform::SM_YVIRTUALSCREEN);
    const int sw = d.get_system_metrics(platform::SM_CXVIRTUALSCREEN);
    const int sh = d.get_system_metrics(platform::SM_CYVIRTUALSCREEN);
    if (sw <= 0 || sh <= 0) fail(d, "GetSystemMetrics");

    const std::int64_t ix1 = std::max<std::int64_t>(b.left, sx);
    const std::int64_t iy1 = std::max<std::int64_t>(b.top, sy);
    const std::int64_t ix2 = std::min<std::int64_t>(b.right, static_cast<std::int64_t>(sx) + sw);
    const std::int64_t iy2 = std::min<std::int64_t>(b.bottom, static_cast<std::int64_t>(sy) + sh);
    if (ix2 > ix1 && iy2 > iy1) {
        if (!d.bit_blt(r.memory, static_cast<int>(ix1 - b.left), static_cast<int>(iy1 - b.top), static_cast<int>(ix2 - ix1),
                       static_cast<int>(iy2 - iy1), r.screen, static_cast<int>(ix1), static_cast<int>(iy1), platform::SRCCOPY)) {
            fail(d, "BitBlt");
        }
    }

    const platform::HGDIOBJ restored = d.select_object(r.memory, r.previous);
    if (!restored || restored == platform::HGDI_ERROR) fail(d, "SelectObject restore");
    r.selected = false;

    platform::BITMAPINFO info;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = platform::BI_RGB;
    info.bmiHeader.biSizeImage = static_cast<std::uint32_t>(width * height * 4);
    // The system's copy lands in a per-thread buffer reused across captures of
    // one size; only the RGB result is new.
    thread_local cv::Mat bgra;
    bgra.create(h, w, CV_8UC4);
    const int rows = d.get_dibits(r.memory, r.bitmap, 0, static_cast<std::uint32_t>(h), bgra.data, &info,
                                  platform::DIB_RGB_COLORS);
    if (rows < h) fail(d, "GetDIBits");
    cv::Mat rgb;
    cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
    return rgb;
}

}  // namespace mini_torvek
