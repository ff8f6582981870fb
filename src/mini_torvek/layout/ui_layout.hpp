#pragma once
// Value geometry under every screen calculator: rectangles in physical client
// pixels, the client viewport, the game canvas with its UI-unit scale, Unity
// RectTransform placement and the projection of a rectangle into click and OCR
// geometry. Every value checks itself when it is made and never changes; every
// function is pure, so values may be shared between threads freely.
//
// This header and its source must stay free of heavy dependencies: the
// expression fuzzer compiles them directly.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek {

// An input or rule that is missing, ambiguous or geometrically invalid. It
// never describes the state of the game.
class LayoutError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
    // Messages are kept as std::string_view constants.
    explicit LayoutError(std::string_view message) : std::invalid_argument(std::string(message)) {}
};

// Throws LayoutError with the message.
[[noreturn]] void throw_layout_error(const std::string& message);

// An invalid or unavailable UI rule pack.
class RulePackError : public LayoutError {
public:
    using LayoutError::LayoutError;
};

// Nearest integer, ties to the even neighbour (0.5 -> 0, 1.5 -> 2, 2.5 -> 2),
// independent of the floating-point rounding mode.
double round_half_even(double value);

// Number text for messages: whole values without a fraction ("0", "-20"),
// others in shortest round-trip form ("1.5", "1e+300", "inf", "nan").
std::string format_layout_number(double value);

struct PixelBounds {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    bool operator==(const PixelBounds&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Insets {
    Insets(double left = 0, double top = 0, double right = 0, double bottom = 0);
    static Insets uniform(double amount);

    double left() const { return left_; }
    double top() const { return top_; }
    double right() const { return right_; }
    double bottom() const { return bottom_; }

private:
    double left_, top_, right_, bottom_;
};

class Rect {
public:
    Rect(double left, double top, double width, double height);

    double left() const { return left_; }
    double top() const { return top_; }
    double width() const { return width_; }
    double height() const { return height_; }
    double right() const { return left_ + width_; }
    double bottom() const { return top_ + height_; }
    Point center() const { return {left_ + width_ / 2, top_ + height_ / 2}; }
    std::array<double, 4> bounds() const { return {left_, top_, right(), bottom()}; }

    bool contains(const Rect& other) const;
    // Rectangles that only touch do not intersect.
    std::optional<Rect> intersection(const Rect& other) const;
    Rect inset(const Insets& amount) const;
    Rect inset(double amount) const;
    Rect translated(double dx, double dy) const;
    // Half-open integer crop bounds; outward keeps every touched pixel,
    // inward only the pixels wholly inside.
    PixelBounds pixel_bounds(bool inward = false) const;

    bool operator==(const Rect&) const = default;

private:
    double left_, top_, width_, height_;
};

// The game window's client area in physical pixels.
class Viewport {
public:
    Viewport(double width, double height, Point origin = {0, 0},
             std::optional<Rect> safe_area = std::nullopt);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::int64_t origin_x() const { return origin_x_; }
    std::int64_t origin_y() const { return origin_y_; }
    const std::optional<Rect>& safe_area() const { return safe_area_; }
    Rect rect() const;
    Rect safe_rect() const;

    // Client-normalised fractions to an integer client pixel.
    Point normalized_point(Point fractions, bool allow_edge = false) const;
    // Client pixel to desktop point; the desktop origin is added here only.
    Point to_screen(Point client_point) const;
    // (x1, y1, x2, y2) fractions to a rectangle spanning the rounded edges.
    Rect normalized_rect(const std::array<double, 4>& region) const;
    std::array<double, 4> rect_to_normalized(const Rect& rect) const;

    Viewport with_safe_area(std::optional<Rect> safe_area) const;

    bool operator==(const Viewport&) const = default;

private:
    std::int64_t width_, height_, origin_x_, origin_y_;
    std::optional<Rect> safe_area_;
};

// The canvas reference resolution of one orientation, in UI units.
class CanvasProfile {
public:
    CanvasProfile(double reference_width, double reference_height, double minimum_width,
                  std::string provenance, bool confirmed = false);

    double reference_width() const { return reference_width_; }
    double reference_height() const { return reference_height_; }
    double minimum_width() const { return minimum_width_; }
    const std::string& provenance() const { return provenance_; }
    bool confirmed() const { return confirmed_; }

    bool operator==(const CanvasProfile&) const = default;

private:
    double reference_width_, reference_height_, minimum_width_;
    std::string provenance_;
    bool confirmed_;
};

inline constexpr std::string_view ORIENTATION_LANDSCAPE = "landscape";
inline constexpr std::string_view ORIENTATION_PORTRAIT = "portrait";

// The resolved canvas. The constructor recomputes the scale from the other
// fields, so a context can never carry a scale its profile does not produce.
class CanvasContext {
public:
    CanvasContext(Viewport viewport, std::string orientation, std::string style, int percent,
                  CanvasProfile profile, double scale, bool style_scale_applied);

    const Viewport& viewport() const { return viewport_; }
    const std::string& orientation() const { return orientation_; }
    const std::string& style() const { return style_; }
    int percent() const { return percent_; }
    const CanvasProfile& profile() const { return profile_; }
    double scale() const { return scale_; }
    bool style_scale_applied() const { return style_scale_applied_; }
    bool landscape() const { return orientation_ == ORIENTATION_LANDSCAPE; }

    Rect root_rect() const { return viewport_.rect(); }
    Rect safe_rect() const { return viewport_.safe_rect(); }
    bool confirmed() const { return profile_.confirmed(); }

    // A copy with a new viewport (typically one that now carries a safe area).
    CanvasContext with_viewport(Viewport viewport) const;

    bool operator==(const CanvasContext&) const = default;

private:
    Viewport viewport_;
    std::string orientation_;
    std::string style_;
    int percent_;
    CanvasProfile profile_;
    double scale_;
    bool style_scale_applied_;
};

// The game's resolved UI scale percent for a style ("pc", "mobile", "auto").
int desired_scale_percent(std::string_view style, const Viewport& viewport, int pc_percent = 70);

CanvasContext resolve_canvas(const Viewport& viewport, std::string_view style, int pc_percent,
                             std::string_view orientation, const CanvasProfile& profile,
                             bool apply_style_scale = true);

// The scale the game derives for these inputs, in the game's order of
// operations (the scale enters stored digests, so the order matters).
double canvas_scale(const Viewport& viewport, const CanvasProfile& profile, int percent,
                    bool style_scale_applied);

struct Pair {
    double x = 0;
    double y = 0;
    bool operator==(const Pair&) const = default;
};

// One Unity RectTransform: anchors and pivot are fractions with y growing
// upwards; positions and size deltas are UI units.
class RectTransform {
public:
    RectTransform(Pair anchor_min, Pair anchor_max, Pair pivot, Pair anchored_position,
                  Pair size_delta, Pair local_scale = {1, 1}, double rotation_degrees = 0);

    const Pair& anchor_min() const { return anchor_min_; }
    const Pair& anchor_max() const { return anchor_max_; }
    const Pair& pivot() const { return pivot_; }
    const Pair& anchored_position() const { return anchored_position_; }
    const Pair& size_delta() const { return size_delta_; }
    const Pair& local_scale() const { return local_scale_; }
    double rotation_degrees() const { return rotation_degrees_; }

    bool operator==(const RectTransform&) const = default;

private:
    Pair anchor_min_, anchor_max_, pivot_, anchored_position_, size_delta_, local_scale_;
    double rotation_degrees_;
};

// Physical pixels per UI unit for one parent; one number scales both axes.
struct UnitScale {
    UnitScale(double both) : x(both), y(both) {}  // NOLINT: a plain number is the common case
    UnitScale(double sx, double sy) : x(sx), y(sy) {}
    double x, y;
};

// Unity placement of a child inside an already resolved physical parent.
Rect child_rect(const Rect& parent, const RectTransform& transform, UnitScale scale = 1.0);

struct LayoutTarget {
    Rect client_rect;
    Rect visible_rect;
    Rect click_rect;
    Rect ocr_rect;
    Point client_point;
    Point screen_point;
    bool clipped;
    std::string profile_provenance;
    bool confirmed;
};

// Click and OCR geometry of one rectangle. With require_confirmed false an
// unconfirmed canvas is accepted and the result says so; such a target is for
// analysis only.
LayoutTarget target_from_rect(const CanvasContext& context, const Rect& rect,
                              const std::vector<Rect>& clip_rects = {}, double click_inset = 3,
                              double ocr_inset = 0, bool require_confirmed = true);

}  // namespace mini_torvek
