#include "mini_torvek/window/screen_capture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;

struct Desk {
    Desk() : desktop(std::make_shared<platform::VirtualDesktop>(clock)), scope(desktop) {
        // A 200 x 100 game at (50, 20), red.
        fixtures::install_game(*desktop, fixtures::rgb_image(200, 100, {200, 10, 10}), 50, 20);
    }
    base::VirtualClock clock;
    std::shared_ptr<platform::VirtualDesktop> desktop;
    platform::DesktopScope scope;
};

int lit(const cv::Mat& m) { return cv::countNonZero(m.reshape(1)); }

TEST(ScreenCapture, CopiesOnlyWhatLiesOnTheScreen) {
    Desk d;
    d.desktop->set_screen(0, 0, 150, 1080);
    // Half outside the screen: the outside half is black.
    const cv::Mat half = capture_region({100, 20, 200, 70});
    ASSERT_EQ(half.cols, 100);
    EXPECT_EQ(half.at<cv::Vec3b>(10, 10), cv::Vec3b(200, 10, 10));
    EXPECT_EQ(half.at<cv::Vec3b>(10, 60), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(lit(half.colRange(50, 100)), 0);

    // Wholly outside: black, and nothing is copied.
    const int blits = d.desktop->calls("BitBlt");
    const cv::Mat outside = capture_region({500, 0, 520, 10});
    EXPECT_EQ(lit(outside), 0);
    EXPECT_EQ(d.desktop->calls("BitBlt"), blits);

    // A monitor left of the primary one: negative coordinates.
    d.desktop->set_screen(-1920, 0, 3840, 1080);
    d.desktop->move_window(d.desktop->enum_windows().front(), -300, 10);
    const cv::Mat left = capture_region({-310, 0, -290, 20});
    EXPECT_EQ(left.at<cv::Vec3b>(15, 15), cv::Vec3b(200, 10, 10));
    EXPECT_EQ(left.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(d.desktop->live_gdi_objects(), 0);
}

TEST(ScreenCapture, BoundsAreFourIntegersOfAPositiveSize) {
    Desk d;
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{0, 0, 10}, "화면 캡처는 물리 정수 사각형이 필요합니다."},
        {{0, 0, 10.5, 10}, "화면 캡처는 물리 정수 사각형이 필요합니다."},
        {{0, 0, true, 10}, "화면 캡처는 물리 정수 사각형이 필요합니다."},
        {"0,0,1,1", "화면 캡처는 물리 정수 사각형이 필요합니다."},
        {{5, 0, 5, 10}, "화면 캡처 크기가 올바르지 않습니다."},
        {{5, 0, 4, 10}, "화면 캡처 크기가 올바르지 않습니다."},
        {{0, 0, 70000, 70000}, "화면 캡처 크기가 올바르지 않습니다."},
    };
    for (const auto& [bounds, message] : cases) {
        EXPECT_EQ(error_text<std::invalid_argument>([&, &bounds = bounds] { capture_region(capture_bounds(bounds)); }), message)
            << bounds;
    }
    EXPECT_EQ(capture_region(capture_bounds({0, 0, 3, 2})).size(), cv::Size(3, 2));
}

TEST(ScreenCapture, EveryFailedStepIsNamedAndLeavesNoObjectBehind) {
    const std::vector<std::pair<const char*, const char*>> steps = {
        {"GetDC", "GetDC"},
        {"CreateCompatibleDC", "CreateCompatibleDC"},
        {"CreateCompatibleBitmap", "CreateCompatibleBitmap"},
        {"SelectObject", "SelectObject"},
        {"PatBlt", "PatBlt"},
        {"GetSystemMetrics", "GetSystemMetrics"},
        {"BitBlt", "BitBlt"},
        {"GetDIBits", "GetDIBits"},
    };
    for (const auto& [function, step] : steps) {
        Desk d;
        d.desktop->fail(function, 1234);
        try {
            capture_region({60, 30, 90, 50});
            ADD_FAILURE() << function;
        } catch (const ScreenCaptureError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("게임 화면 캡처 실패: ") + step);
            EXPECT_EQ(e.code(), 1234u);
        }
        EXPECT_EQ(d.desktop->live_gdi_objects(), 0) << function;
    }
    // The restoring selection fails: its own name.
    Desk d;
    d.desktop->on_call("SelectObject", 2, [](platform::VirtualDesktop& desk) { desk.fail("SelectObject", 6, 1); });
    EXPECT_EQ(error_text<ScreenCaptureError>([] { capture_region({60, 30, 90, 50}); }),
              "게임 화면 캡처 실패: SelectObject restore");
    EXPECT_EQ(d.desktop->live_gdi_objects(), 0);
    // A missing function fails before anything is created.
    d.desktop->remove_function("GetDIBits");
    EXPECT_EQ(error_text<ScreenCaptureError>([] { capture_region({60, 30, 90, 50}); }),
              "게임 화면 캡처 실패: GetDIBits");
}

TEST(GameFrames, KoreanTextShowsGlyphPixelsAndItsAnnotation) {
    fixtures::FrameBuilder builder(400, 120, {20, 20, 20});
    builder.capsule(cv::Rect(20, 30, 160, 48), {40, 170, 90}).centred_text("다시하기", cv::Rect(20, 30, 160, 48), 24,
                                                                             {255, 255, 255});
    builder.text("던전 클리어", cv::Point(220, 40), 20, {250, 220, 80}, fixtures::Font::barun_gothic);
    ASSERT_EQ(builder.annotations().size(), 2u);
    for (const auto& a : builder.annotations()) {
        const cv::Mat inside = builder.image()(a.box);
        int bright = 0;
        for (int y = 0; y < inside.rows; ++y) {
            for (int x = 0; x < inside.cols; ++x) {
                const cv::Vec3b p = inside.at<cv::Vec3b>(y, x);
                if (p[0] > 200 && p[1] > 200) ++bright;
            }
        }
        EXPECT_GT(bright, 20) << a.text;
        EXPECT_GE(a.box.height, 12) << a.text;
        EXPECT_LE(a.box.height, 28) << a.text;
    }
    EXPECT_EQ(builder.annotations()[0].text, "다시하기");
    // The caption sits on the capsule.
    EXPECT_TRUE((cv::Rect(20, 30, 160, 48) & builder.annotations()[0].box) == builder.annotations()[0].box);
}

}  // namespace
}  // namespace mini_torvek
