#include "mini_torvek/layout/ui_layout.hpp"
#include "fixtures/error_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>


namespace mini_torvek {
namespace {

CanvasProfile profile_1280() { return CanvasProfile(1280, 720, 1280, "test profile", true); }

TEST(RoundHalfEven, TiesGoToTheEvenNeighbour) {
    const std::pair<double, double> cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, -0}, {-1.5, -2},
                                               {960.5, 960}, {540.5, 540}, {1440.75, 1441}, {0.49999999999999994, 0}};
    for (const auto& [in, out] : cases) EXPECT_EQ(round_half_even(in), out) << in;
}

TEST(Rect, RefusesEmptyOrNonFiniteValuesNamingTheField) {
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(0, 0, 0, 5); }), "invalid width: 0");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(0, 0, 5, -2.5); }), "invalid height: -2.5");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(1.0 / 0.0, 0, 5, 5); }), "invalid left: inf");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(1.7e308, 0, 1.7e308, 5); }), "invalid right: inf");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(-10, -20, 5, 5); }), fixtures::NOTHING_THROWN);
}

TEST(Rect, IntersectionContainmentAndInsets) {
    const Rect outer(0, 0, 100, 100);
    const Rect inner(10, 10, 20, 20);
    EXPECT_TRUE(outer.contains(outer));
    EXPECT_EQ(outer.intersection(inner), inner);
    EXPECT_FALSE(outer.intersection(Rect(100, 0, 10, 10)).has_value());  // shares an edge only
    EXPECT_EQ(outer.intersection(Rect(90, 90, 20, 20)), Rect(90, 90, 10, 10));
    EXPECT_EQ(inner.inset(Insets(1, 2, 3, 4)), Rect(11, 12, 16, 14));
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { inner.inset(10); }), "invalid width: 0");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { inner.inset(-1); }), "invalid left: -1");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { inner.translated(0, 0.0 / 0.0); }), "invalid dy: nan");
    EXPECT_EQ(inner.translated(-5, 5), Rect(5, 15, 20, 20));
    EXPECT_EQ(inner.center(), (Point{20, 20}));
}

TEST(Rect, PixelBoundsOutwardAndInward) {
    const Rect r(10.2, 10.7, 5.1, 3.2);
    EXPECT_EQ(r.pixel_bounds(), (PixelBounds{10, 10, 16, 14}));
    EXPECT_EQ(r.pixel_bounds(true), (PixelBounds{11, 11, 15, 13}));
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(10.2, 0, 0.9, 5).pixel_bounds(true); }),
              "rectangle contains no usable pixel area");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Rect(1e300, 0, 1e299, 5).pixel_bounds(); }),
              "pixel bounds exceed the integer pixel range");
}

TEST(Viewport, DimensionsOriginAndSafeArea) {
    const Viewport v(1920.0, 1080.0);
    EXPECT_EQ(v.width(), 1920);
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1920.5, 1080); }), "physical client dimensions must be integral");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(0, 1080); }), "invalid width: 0");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1920, 1080, {0.5, 0}); }), "physical desktop origin must be integral");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1920, 1080, {0, 0}, Rect(0, 0, 1921, 1080)); }),
              "safe area must be inside the physical client");
    EXPECT_EQ(Viewport(1920, 1080, {0, 0}, Rect(0, 40, 1920, 1040)).safe_rect(), Rect(0, 40, 1920, 1040));
    EXPECT_EQ(v.safe_rect(), Rect(0, 0, 1920, 1080));
}

TEST(Viewport, NormalizedPointsRoundTiesToEvenAndStayInside) {
    EXPECT_EQ(Viewport(3, 3).normalized_point({0.5, 0.5}), (Point{2, 2}));
    EXPECT_EQ(Viewport(1920, 1080).normalized_point({0.999, 0}), (Point{1918, 0}));
    EXPECT_EQ(Viewport(1921, 1081).normalized_point({0.5, 0.5}), (Point{960, 540}));
    EXPECT_EQ(Viewport(1920, 1080).normalized_point({0.9999, 0.9999}), (Point{1919, 1079}));
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1920, 1080).normalized_point({1.0, 0.5}); }),
              "normalized point is outside client");
    EXPECT_EQ(Viewport(1920, 1080).normalized_point({1, 1}, true), (Point{1920, 1080}));
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1920, 1080).normalized_point({-0.01, 0.5}, true); }),
              "normalized point is outside client");
    // A number that is not finite is refused as a value, naming the pair.
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1920, 1080).normalized_point({0.5, std::nan("")}, true); }),
              "invalid normalized point: nan");
}

TEST(Viewport, ToScreenAddsTheOriginOnce) {
    const Viewport left_monitor(1920, 1080, {-1920, 0});
    EXPECT_EQ(left_monitor.to_screen({1919, 0}), (Point{-1, 0}));
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { left_monitor.to_screen({1920, 0}); }), "client point is outside input bounds");
    EXPECT_EQ(Viewport(1920, 1080, {-1920, 40}).to_screen({0, 0}), (Point{-1920, 40}));
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { left_monitor.to_screen({-1.0 / 0.0, 0}); }), "invalid client point: -inf");
}

TEST(Viewport, NormalizedRectanglesRoundEachEdge) {
    EXPECT_EQ(Viewport(1921, 1081).normalized_rect({0.25, 0.25, 0.75, 0.75}), Rect(480, 270, 961, 541));
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1000, 1000).normalized_rect({0.5, 0.5, 0.5004, 0.6}); }),
              "invalid width: 0");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1000, 1000).normalized_rect({0.6, 0.5, 0.5, 0.6}); }),
              "normalized rectangle is outside client");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { Viewport(1000, 1000).normalized_rect({0.1, 0.1, 1.0 / 0.0, 0.6}); }),
              "normalized rectangle needs four values");
    const Viewport v(2000, 1000);
    const auto n = v.rect_to_normalized(Rect(500, 250, 1000, 500));
    EXPECT_EQ(n, (std::array<double, 4>{0.25, 0.25, 0.75, 0.75}));
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { v.rect_to_normalized(Rect(1500, 0, 501, 10)); }), "rectangle is outside client");
}

TEST(Canvas, AutoStyleFollowsTheShortSideWithStrictBoundaries) {
    struct Case {
        double w, h;
        int percent;
    };
    const Case cases[] = {{1920, 1080, 90}, {2560, 1440, 70}, {1280, 720, 100}, {1600, 1100, 80},
                          {1280, 799, 100}, {1280, 800, 90},  {1920, 1099, 90}, {1920, 1299, 80},
                          {1920, 1300, 70}, {799, 1920, 100}};
    for (const auto& c : cases) {
        for (int saved : {70, 100}) EXPECT_EQ(desired_scale_percent("auto", Viewport(c.w, c.h), saved), c.percent);
    }
    EXPECT_EQ(desired_scale_percent("mobile", Viewport(3840, 2160), 70), 100);
    EXPECT_EQ(desired_scale_percent("pc", Viewport(3840, 2160), 80), 80);
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { desired_scale_percent("pc", Viewport(100, 100), 75); }),
              "PC scale must be 70, 80, 90 or 100");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { desired_scale_percent("tablet", Viewport(100, 100)); }),
              "style/mobile-device context must be explicit");
}

TEST(Canvas, ScaleFollowsTheGameOrderOfOperations) {
    // At 70 % the two terms differ only in the last bit, and the height term
    // (1.0499999999999998) is the smaller one.
    const auto scale = [](double w, double h) {
        return resolve_canvas(Viewport(w, h), "pc", 70, "landscape", profile_1280()).scale();
    };
    EXPECT_EQ(scale(1920, 1080), 1.0499999999999998);
    EXPECT_EQ(scale(2000, 1080), 1.0499999999999998);
    EXPECT_EQ(scale(1920, 1200), 1.05);
    EXPECT_EQ(resolve_canvas(Viewport(1920, 1080), "mobile", 70, "landscape", profile_1280()).scale(), 1.5);

    // Without the style scale the profile's own minimum width is the width term.
    const CanvasProfile early(1280, 720, 1600, "before the setter", true);
    const auto ctx = resolve_canvas(Viewport(1920, 1080), "auto", 70, "landscape", early, false);
    EXPECT_EQ(ctx.scale(), 1.2);
    EXPECT_EQ(ctx.percent(), 90);
    EXPECT_FALSE(ctx.style_scale_applied());

    EXPECT_EQ(fixtures::error_text<LayoutError>([] { resolve_canvas(Viewport(100, 100), "pc", 70, "square", profile_1280()); }),
              "explicit orientation and canvas profile required");
}

TEST(Canvas, HandBuiltContextMustAgreeWithItsProfile) {
    const auto ctx = resolve_canvas(Viewport(1920, 1080), "mobile", 70, "landscape", profile_1280());
    const auto rebuild = [&](double scale) {
        CanvasContext(ctx.viewport(), "landscape", "mobile", 100, ctx.profile(), scale, true);
    };
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { rebuild(1.5 * (1 + 1e-13)); }), fixtures::NOTHING_THROWN);
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { rebuild(1.5 * (1 + 1e-11)); }), "canvas scale disagrees with supplied profile");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { CanvasContext(ctx.viewport(), "landscape", "mobile", 75, ctx.profile(), 1.5, true); }),
              "unresolved canvas context");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { ctx.with_viewport(Viewport(1920, 1080, {0, 0}, Rect(0, 0, 10, 10))); }), fixtures::NOTHING_THROWN);
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { ctx.with_viewport(Viewport(1280, 720)); }),
              "canvas scale disagrees with supplied profile");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { CanvasProfile(1280, 720, 1280, "  "); }), "profile provenance must be explicit");
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { CanvasProfile(1280, 0, 1280, "p"); }), "invalid reference_height: 0");
}

TEST(RectTransform, ChecksInTheirOrder) {
    const Pair z{0, 0}, one{1, 1}, half{0.5, 0.5};
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { RectTransform({0, 0.0 / 0.0}, one, half, z, z); }), "invalid anchor_min: nan");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { RectTransform(z, one, half, z, z, {1, 0}); }), "invalid local_scale: 0");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { RectTransform(z, {1.5, 1}, half, z, z); }), "anchors and pivot must be in [0,1]");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { RectTransform(one, z, half, z, z); }), "reversed anchors");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { RectTransform(z, one, half, z, z, one, 90); }),
              "rotated transforms need an explicit corner projection");
    // The range rule comes before the anchor order.
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { RectTransform(one, z, {2, 0}, z, z); }), "anchors and pivot must be in [0,1]");
}

TEST(ChildRect, UnityPlacement) {
    const Rect parent(0, 0, 100, 100);
    const RectTransform stretched({0, 0}, {1, 1}, {0.5, 0.5}, {0, 0}, {-20, -20});
    EXPECT_EQ(child_rect(parent, stretched), Rect(10, 10, 80, 80));
    const RectTransform halved({0, 0}, {1, 1}, {0.5, 0.5}, {0, 0}, {-20, -20}, {0.5, 0.5});
    EXPECT_EQ(child_rect(parent, halved), Rect(30, 30, 40, 40));
    const RectTransform corner({0, 0}, {0, 0}, {0, 0}, {10, 10}, {20, 20});
    EXPECT_EQ(child_rect(parent, corner, 2), Rect(20, 40, 40, 40));
    EXPECT_EQ(child_rect(parent, corner, UnitScale(2, 1)), Rect(20, 70, 40, 20));
    const RectTransform too_small({0, 0}, {1, 1}, {0.5, 0.5}, {0, 0}, {-100, -20});
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { child_rect(parent, too_small); }), "invalid child width: 0");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { child_rect(parent, corner, 0); }), "invalid unit scale: 0");
}

TEST(TargetFromRect, ClickPointInsetsAndClipping) {
    const auto ctx = resolve_canvas(Viewport(1920, 1080, {100, 50}), "mobile", 70, "landscape", profile_1280());
    const LayoutTarget t = target_from_rect(ctx, Rect(10, 10, 7, 7));
    EXPECT_EQ(t.click_rect, Rect(13, 13, 1, 1));
    EXPECT_EQ(t.client_point, (Point{13, 13}));
    EXPECT_EQ(t.screen_point, (Point{113, 63}));
    EXPECT_FALSE(t.clipped);
    EXPECT_TRUE(t.confirmed);
    EXPECT_EQ(t.profile_provenance, "test profile");

    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { target_from_rect(ctx, Rect(10.5, 10.5, 7, 7)); }),
              "rectangle contains no usable pixel area");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { target_from_rect(ctx, Rect(10, 10, 6, 6)); }), "invalid width: 0");

    const LayoutTarget half_out = target_from_rect(ctx, Rect(1900, 100, 40, 20));
    EXPECT_TRUE(half_out.clipped);
    EXPECT_EQ(half_out.visible_rect, Rect(1900, 100, 20, 20));
    EXPECT_EQ(half_out.client_point, (Point{1910, 110}));

    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { target_from_rect(ctx, Rect(2000, 0, 10, 10)); }),
              "target is offscreen or fully clipped");
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { target_from_rect(ctx, Rect(0, 0, 10, 10), {Rect(20, 20, 5, 5)}); }),
              "target is offscreen or fully clipped");
    const LayoutTarget clipped = target_from_rect(ctx, Rect(0, 0, 100, 100), {Rect(50, 50, 100, 100)}, 3, 2);
    EXPECT_EQ(clipped.ocr_rect, Rect(52, 52, 46, 46));
}

TEST(TargetFromRect, UnconfirmedCanvasOnlyForAnalysis) {
    const CanvasProfile predicted(1280, 720, 1280, "rule pack", false);
    const auto ctx = resolve_canvas(Viewport(1920, 1080), "mobile", 70, "landscape", predicted);
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { target_from_rect(ctx, Rect(10, 10, 20, 20)); }),
              "constructor/profile prediction is not confirmed runtime geometry");
    EXPECT_FALSE(target_from_rect(ctx, Rect(10, 10, 20, 20), {}, 3, 0, false).confirmed);
}

}  // namespace
}  // namespace mini_torvek
