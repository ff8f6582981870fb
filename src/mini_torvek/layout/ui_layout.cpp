#include "mini_torvek/layout/ui_layout.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mini_torvek {

void throw_layout_error(const std::string& message) { throw LayoutError(message); }

namespace {

// Whole pixel counts beyond this lose exactness as doubles, so they cannot be
// pixel positions of any real client.
constexpr double MAX_WHOLE_PIXELS = 9007199254740992.0;  // 2^53

[[noreturn]] void invalid(std::string_view field, double value) {
    throw_layout_error("invalid " + std::string(field) + ": " + format_layout_number(value));
}

double finite(std::string_view field, double value) {
    if (!std::isfinite(value)) invalid(field, value);
    return value;
}

double positive(std::string_view field, double value) {
    if (!std::isfinite(value) || !(value > 0)) invalid(field, value);
    return value;
}

double non_negative(std::string_view field, double value) {
    if (!std::isfinite(value) || value < 0) invalid(field, value);
    return value;
}

std::int64_t to_pixel_index(double value) {
    if (!(std::fabs(value) < MAX_WHOLE_PIXELS)) throw_layout_error("pixel bounds exceed the integer pixel range");
    return static_cast<std::int64_t>(value);
}

bool is_style(std::string_view style) { return style == "pc" || style == "mobile" || style == "auto"; }
bool is_percent(int percent) { return percent == 70 || percent == 80 || percent == 90 || percent == 100; }
bool is_orientation(std::string_view o) { return o == ORIENTATION_LANDSCAPE || o == ORIENTATION_PORTRAIT; }

}  // namespace

double round_half_even(double value) {
    if (!std::isfinite(value)) return value;
    const double floor = std::floor(value);
    const double diff = value - floor;  // exact for every finite double
    if (diff < 0.5) return floor;
    if (diff > 0.5) return floor + 1;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

std::string format_layout_number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == std::floor(value) && std::fabs(value) < 1e16) {
        if (value == 0) return std::signbit(value) ? "-0" : "0";
        return std::to_string(static_cast<long long>(value));
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// ---- Insets and Rect ----

Insets::Insets(double left, double top, double right, double bottom)
    : left_(non_negative("left", left)),
      top_(non_negative("top", top)),
      right_(non_negative("right", right)),
      bottom_(non_negative("bottom", bottom)) {}

Insets Insets::uniform(double amount) { return Insets(amount, amount, amount, amount); }

Rect::Rect(double left, double top, double width, double height)
    : left_(finite("left", left)),
      top_(finite("top", top)),
      width_(positive("width", width)),
      height_(positive("height", height)) {
    finite("right", right());
    finite("bottom", bottom());
}

bool Rect::contains(const Rect& other) const {
    return left() <= other.left() && top() <= other.top() && right() >= other.right() &&
           bottom() >= other.bottom();
}

std::optional<Rect> Rect::intersection(const Rect& other) const {
    if (other.contains(*this)) return *this;
    const double l = std::max(left(), other.left());
    const double t = std::max(top(), other.top());
    const double r = std::min(right(), other.right());
    const double b = std::min(bottom(), other.bottom());
    if (!(r - l > 0) || !(b - t > 0)) return std::nullopt;
    return Rect(l, t, r - l, b - t);
}

Rect Rect::inset(const Insets& amount) const {
    return Rect(left() + amount.left(), top() + amount.top(), width() - amount.left() - amount.right(),
                height() - amount.top() - amount.bottom());
}

Rect Rect::inset(double amount) const { return inset(Insets::uniform(amount)); }

Rect Rect::translated(double dx, double dy) const {
    return Rect(left() + finite("dx", dx), top() + finite("dy", dy), width(), height());
}

PixelBounds Rect::pixel_bounds(bool inward) const {
    double l, t, r, b;
    if (inward) {
        l = std::ceil(left()), t = std::ceil(top()), r = std::floor(right()), b = std::floor(bottom());
    } else {
        l = std::floor(left()), t = std::floor(top()), r = std::ceil(right()), b = std::ceil(bottom());
    }
    if (!(r > l) || !(b > t)) throw_layout_error("rectangle contains no usable pixel area");
    return {to_pixel_index(l), to_pixel_index(t), to_pixel_index(r), to_pixel_index(b)};
}

// ---- Viewport ----

namespace {

std::int64_t client_dimension(std::string_view field, double value) {
    if (!std::isfinite(value)) invalid(field, value);
    if (value != std::floor(value)) throw_layout_error("physical client dimensions must be integral");
    if (!(value > 0) || value > MAX_WHOLE_PIXELS) invalid(field, value);
    return static_cast<std::int64_t>(value);
}

std::int64_t origin_coordinate(double value) {
    if (!std::isfinite(value) || std::fabs(value) > MAX_WHOLE_PIXELS) invalid("desktop origin", value);
    if (value != std::floor(value)) throw_layout_error("physical desktop origin must be integral");
    return static_cast<std::int64_t>(value);
}

}  // namespace

Viewport::Viewport(double width, double height, Point origin, std::optional<Rect> safe_area)
    : width_(client_dimension("width", width)),
      height_(client_dimension("height", height)),
      origin_x_(origin_coordinate(origin.x)),
      origin_y_(origin_coordinate(origin.y)),
      safe_area_(std::move(safe_area)) {
    if (safe_area_ && !rect().contains(*safe_area_)) throw_layout_error("safe area must be inside the physical client");
}

Rect Viewport::rect() const {
    return Rect(0, 0, static_cast<double>(width_), static_cast<double>(height_));
}

Rect Viewport::safe_rect() const { return safe_area_ ? *safe_area_ : rect(); }

Point Viewport::normalized_point(Point fractions, bool allow_edge) const {
    finite("normalized point", fractions.x);
    finite("normalized point", fractions.y);
    const auto inside = [allow_edge](double f) { return f >= 0 && (allow_edge ? f <= 1 : f < 1); };
    if (!inside(fractions.x) || !inside(fractions.y)) throw_layout_error("normalized point is outside client");
    const double w = static_cast<double>(width_);
    const double h = static_cast<double>(height_);
    double x = round_half_even(fractions.x * w);
    double y = round_half_even(fractions.y * h);
    if (!allow_edge) {
        x = std::min(x, w - 1);
        y = std::min(y, h - 1);
    }
    return {x, y};
}

Point Viewport::to_screen(Point p) const {
    finite("client point", p.x);
    finite("client point", p.y);
    const bool inside = p.x >= 0 && p.y >= 0 && p.x < static_cast<double>(width_) && p.y < static_cast<double>(height_);
    if (!inside) throw_layout_error("client point is outside input bounds");
    return {p.x + static_cast<double>(origin_x_), p.y + static_cast<double>(origin_y_)};
}

Rect Viewport::normalized_rect(const std::array<double, 4>& region) const {
    for (double v : region) {
        if (!std::isfinite(v)) throw_layout_error("normalized rectangle needs four values");
    }
    const auto [x1, y1, x2, y2] = region;
    if (!(0 <= x1 && x1 < x2 && x2 <= 1 && 0 <= y1 && y1 < y2 && y2 <= 1)) {
        throw_layout_error("normalized rectangle is outside client");
    }
    const double w = static_cast<double>(width_);
    const double h = static_cast<double>(height_);
    const double l = round_half_even(x1 * w);
    const double t = round_half_even(y1 * h);
    const double r = round_half_even(x2 * w);
    const double b = round_half_even(y2 * h);
    return Rect(l, t, r - l, b - t);
}

std::array<double, 4> Viewport::rect_to_normalized(const Rect& r) const {
    if (!rect().contains(r)) throw_layout_error("rectangle is outside client");
    const double w = static_cast<double>(width_);
    const double h = static_cast<double>(height_);
    return {r.left() / w, r.top() / h, r.right() / w, r.bottom() / h};
}

Viewport Viewport::with_safe_area(std::optional<Rect> safe_area) const {
    return Viewport(static_cast<double>(width_), static_cast<double>(height_),
                    {static_cast<double>(origin_x_), static_cast<double>(origin_y_)}, std::move(safe_area));
}

// ---- Canvas ----

CanvasProfile::CanvasProfile(double reference_width, double reference_height, double minimum_width,
                             std::string provenance, bool confirmed)
    : reference_width_(positive("reference_width", reference_width)),
      reference_height_(positive("reference_height", reference_height)),
      minimum_width_(positive("minimum_width", minimum_width)),
      provenance_(std::move(provenance)),
      confirmed_(confirmed) {
    if (base::trim_ascii(provenance_).empty()) throw_layout_error("profile provenance must be explicit");
}

int desired_scale_percent(std::string_view style, const Viewport& viewport, int pc_percent) {
    if (!is_style(style)) throw_layout_error("style/mobile-device context must be explicit");
    if (style == "mobile") return 100;
    if (style == "pc") {
        if (!is_percent(pc_percent)) throw_layout_error("PC scale must be 70, 80, 90 or 100");
        return pc_percent;
    }
    const std::int64_t shorter = std::min(viewport.width(), viewport.height());
    if (shorter < 800) return 100;
    if (shorter < 1100) return 90;
    if (shorter < 1300) return 80;
    return 70;
}

double canvas_scale(const Viewport& viewport, const CanvasProfile& profile, int percent,
                    bool style_scale_applied) {
    const double inverse = style_scale_applied ? 100.0 / static_cast<double>(percent) : 1.0;
    const double scaled_reference_height = profile.reference_height() * inverse;
    // The game's setter replaces the minimum width by the scaled reference
    // width; a profile taken before it ran keeps its own minimum width.
    const double scaled_minimum_width =
        style_scale_applied ? profile.reference_width() * inverse : profile.minimum_width();
    const double by_width = static_cast<double>(viewport.width()) / scaled_minimum_width;
    const double by_height = static_cast<double>(viewport.height()) / scaled_reference_height;
    return std::min(by_width, by_height);
}

CanvasContext::CanvasContext(Viewport viewport, std::string orientation, std::string style, int percent,
                             CanvasProfile profile, double scale, bool style_scale_applied)
    : viewport_(std::move(viewport)),
      orientation_(std::move(orientation)),
      style_(std::move(style)),
      percent_(percent),
      profile_(std::move(profile)),
      scale_(scale),
      style_scale_applied_(style_scale_applied) {
    if (!is_orientation(orientation_) || !is_style(style_) || !is_percent(percent_)) {
        throw_layout_error("unresolved canvas context");
    }
    positive("canvas scale", scale_);
    const double expected = canvas_scale(viewport_, profile_, percent_, style_scale_applied_);
    if (std::fabs(scale_ - expected) > 1e-12 * std::fabs(expected)) {
        throw_layout_error("canvas scale disagrees with supplied profile");
    }
}

CanvasContext CanvasContext::with_viewport(Viewport viewport) const {
    return CanvasContext(std::move(viewport), orientation_, style_, percent_, profile_, scale_,
                         style_scale_applied_);
}

CanvasContext resolve_canvas(const Viewport& viewport, std::string_view style, int pc_percent,
                             std::string_view orientation, const CanvasProfile& profile,
                             bool apply_style_scale) {
    if (!is_orientation(orientation)) throw_layout_error("explicit orientation and canvas profile required");
    const int percent = desired_scale_percent(style, viewport, pc_percent);
    const double scale = canvas_scale(viewport, profile, percent, apply_style_scale);
    positive("canvas scale", scale);
    return CanvasContext(viewport, std::string(orientation), std::string(style), percent, profile, scale,
                         apply_style_scale);
}

// ---- RectTransform and placement ----

namespace {

Pair finite_pair(std::string_view field, Pair p) {
    finite(field, p.x);
    finite(field, p.y);
    return p;
}

bool fraction(double v) { return v >= 0 && v <= 1; }

}  // namespace

RectTransform::RectTransform(Pair anchor_min, Pair anchor_max, Pair pivot, Pair anchored_position,
                             Pair size_delta, Pair local_scale, double rotation_degrees)
    : anchor_min_(finite_pair("anchor_min", anchor_min)),
      anchor_max_(finite_pair("anchor_max", anchor_max)),
      pivot_(finite_pair("pivot", pivot)),
      anchored_position_(finite_pair("anchored_position", anchored_position)),
      size_delta_(finite_pair("size_delta", size_delta)),
      local_scale_(local_scale),
      rotation_degrees_(rotation_degrees) {
    positive("local_scale", local_scale_.x);
    positive("local_scale", local_scale_.y);
    for (const Pair* p : {&anchor_min_, &anchor_max_, &pivot_}) {
        if (!fraction(p->x) || !fraction(p->y)) throw_layout_error("anchors and pivot must be in [0,1]");
    }
    if (anchor_min_.x > anchor_max_.x || anchor_min_.y > anchor_max_.y) throw_layout_error("reversed anchors");
    finite("rotation", rotation_degrees_);
    if (rotation_degrees_ != 0) throw_layout_error("rotated transforms need an explicit corner projection");
}

Rect child_rect(const Rect& parent, const RectTransform& t, UnitScale scale) {
    const double sx = positive("unit scale", scale.x);
    const double sy = positive("unit scale", scale.y);
    const double span_x = t.anchor_max().x - t.anchor_min().x;
    const double span_y = t.anchor_max().y - t.anchor_min().y;
    double width = span_x * parent.width() + t.size_delta().x * sx;
    double height = span_y * parent.height() + t.size_delta().y * sy;
    positive("child width", width);
    positive("child height", height);
    // Unity's y grows upwards: measure from the parent's bottom and subtract.
    const double px = parent.left() + (t.anchor_min().x + span_x * t.pivot().x) * parent.width() +
                      t.anchored_position().x * sx;
    const double py = parent.bottom() - (t.anchor_min().y + span_y * t.pivot().y) * parent.height() -
                      t.anchored_position().y * sy;
    width = width * t.local_scale().x;
    height = height * t.local_scale().y;
    return Rect(px - t.pivot().x * width, py - (1 - t.pivot().y) * height, width, height);
}

LayoutTarget target_from_rect(const CanvasContext& context, const Rect& rect,
                              const std::vector<Rect>& clip_rects, double click_inset, double ocr_inset,
                              bool require_confirmed) {
    if (require_confirmed && !context.confirmed()) {
        throw_layout_error("constructor/profile prediction is not confirmed runtime geometry");
    }
    std::optional<Rect> visible = rect;
    const auto clip_by = [&visible](const Rect& clip) {
        visible = visible->intersection(clip);
        if (!visible) throw_layout_error("target is offscreen or fully clipped");
    };
    clip_by(context.root_rect());
    clip_by(context.safe_rect());
    for (const Rect& clip : clip_rects) clip_by(clip);

    const Rect click = visible->inset(click_inset);
    const Rect ocr = visible->inset(ocr_inset);
    const PixelBounds cb = click.pixel_bounds(true);
    const Point centre = click.center();
    const double x = std::clamp(round_half_even(centre.x), static_cast<double>(cb.left),
                                static_cast<double>(cb.right - 1));
    const double y = std::clamp(round_half_even(centre.y), static_cast<double>(cb.top),
                                static_cast<double>(cb.bottom - 1));
    ocr.pixel_bounds(true);
    const Point client_point{x, y};
    return LayoutTarget{rect,
                        *visible,
                        click,
                        ocr,
                        client_point,
                        context.viewport().to_screen(client_point),
                        !(*visible == rect),
                        context.profile().provenance(),
                        context.confirmed()};
}

}  // namespace mini_torvek
