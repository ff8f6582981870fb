#include "mini_torvek/layout/source_grid_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace mini_torvek {
namespace {

// Fixed tracks may overrun the parent by rounding noise only.
constexpr double FIXED_OVERRUN_TOLERANCE = 1e-7;

struct Axis {
    double offset;
    double size;
};

Axis grid_axis(double extent, const std::vector<GridTrack>& tracks, GridSpan span, double scale) {
    if (tracks.empty() || !std::isfinite(scale) || !(scale > 0)) {
        throw_layout_error("resolved MMML tracks and positive scale required");
    }
    double fixed_units = 0, shares = 0;
    for (const GridTrack& t : tracks) {
        const bool valid = std::isfinite(t.value()) && (t.is_fraction() ? t.value() > 0 : t.value() >= 0);
        if (!valid) throw_layout_error("invalid MMML track extent");
        (t.is_fraction() ? shares : fixed_units) += t.value();
    }
    const double fixed = fixed_units * scale;
    if (fixed > extent + FIXED_OVERRUN_TOLERANCE) throw_layout_error("MMML fixed tracks exceed parent");
    const int count = static_cast<int>(tracks.size());
    if (span.start < 1 || span.end < span.start || span.end > count) {
        throw_layout_error("MMML grid span is inclusive, 1-based track indexes");
    }
    Axis axis{0, 0};
    for (int i = 0; i < span.end; ++i) {
        const GridTrack& t = tracks[static_cast<std::size_t>(i)];
        const double size = t.is_fraction() ? (extent - fixed) * t.value() / shares : t.value() * scale;
        (i < span.start - 1 ? axis.offset : axis.size) += size;
    }
    return axis;
}

struct ScreenGrid {
    std::vector<GridTrack> columns;
    std::vector<GridTrack> rows;
    std::pair<GridSpan, GridSpan> content;     // column span, row span
    std::pair<GridSpan, GridSpan> navigation;
};

const ScreenGrid& crafting_grid(bool landscape) {
    static const ScreenGrid LANDSCAPE{{144, 16, "1fr", 32}, {96, "1fr", 32, 100}, {3, {2, 4}}, {1, {1, 4}}};
    static const ScreenGrid PORTRAIT{{144, 0, "1fr", 32}, {96, "1fr", 32, 100}, {{1, 4}, {2, 3}}, {{1, 4}, {3, 4}}};
    return landscape ? LANDSCAPE : PORTRAIT;
}

const ScreenGrid& profile_grid(bool landscape) {
    static const ScreenGrid LANDSCAPE{{144, 42, "1fr", 42}, {96, 20, "1fr", 20, 128}, {3, {3, 5}}, {1, {1, 5}}};
    static const ScreenGrid PORTRAIT{{"1fr", 0, 680, "1fr"}, {96, 20, "1fr", 20, 128}, {3, 3}, {{1, 4}, 5}};
    return landscape ? LANDSCAPE : PORTRAIT;
}

Rect screen_parent(const ScreenGrid& grid, const Rect& safe, double scale, bool navigation) {
    const auto& [column, row] = navigation ? grid.navigation : grid.content;
    return grid_cell(safe, grid.columns, grid.rows, column, row, scale);
}

}  // namespace

GridTrack::GridTrack(double fixed_units) : fraction_(false), value_(fixed_units) {}

GridTrack::GridTrack(std::string_view text) : fraction_(true), value_(0) {
    const auto bad = [] { throw_layout_error("MMML track must be explicit px or fr"); };
    if (text.size() < 3 || text.substr(text.size() - 2) != "fr") bad();
    const std::string_view number = text.substr(0, text.size() - 2);
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value_);
    if (ec != std::errc() || ptr != number.data() + number.size()) bad();
}

Rect grid_cell(const Rect& parent, const std::vector<GridTrack>& columns, const std::vector<GridTrack>& rows,
               GridSpan column, GridSpan row, double scale) {
    const Axis x = grid_axis(parent.width(), columns, column, scale);
    const Axis y = grid_axis(parent.height(), rows, row, scale);
    return Rect(parent.left() + x.offset, parent.top() + y.offset, x.size, y.size);
}

Rect crafting_parent(const Rect& safe, double scale, bool landscape, bool navigation) {
    return screen_parent(crafting_grid(landscape), safe, scale, navigation);
}

Rect profile_parent(const Rect& safe, double scale, bool landscape, bool navigation) {
    return screen_parent(profile_grid(landscape), safe, scale, navigation);
}

MainTabBar main_tab_rects(const Rect& parent, double scale, bool landscape, long long count, bool exclude_title) {
    if (count < 1) throw_layout_error("positive current tab count required");
    const double s = scale;
    const double n = static_cast<double>(count);
    std::optional<Rect> outer;
    double content_width, content_height, ratio, step_x = 0, step_y = 0;
    if (landscape) {
        const double t = exclude_title ? 96 : 32;
        outer = Rect(parent.right() - 120 * s, parent.top() + t * s, 112 * s, parent.height() - t * s - 32 * s);
        content_width = 112 * s;
        content_height = (100 * n + 48 * (n - 1)) * s;
        ratio = std::min(1.0, outer->height() / content_height);
        step_y = 148 * s * ratio;
    } else {
        outer = Rect(parent.left() + 32 * s, parent.top() + 12 * s, parent.width() - 64 * s, 100 * s);
        content_width = (112 * n + 8 * (n - 1)) * s;
        content_height = 100 * s;
        ratio = std::min(1.0, outer->width() / content_width);
        step_x = 120 * s * ratio;
    }
    const Point centre = outer->center();
    const double first_left = centre.x - content_width * ratio / 2;
    const double first_top = centre.y - content_height * ratio / 2;
    MainTabBar bar{{}, ratio};
    bar.buttons.reserve(static_cast<std::size_t>(count));
    for (long long i = 0; i < count; ++i) {
        const double k = static_cast<double>(i);
        bar.buttons.emplace_back(first_left + k * step_x, first_top + k * step_y, 112 * s * ratio, 100 * s * ratio);
    }
    return bar;
}

}  // namespace mini_torvek
