#pragma once
// The client's MMML grid cells (inclusive, 1-based track spans), the crafting
// and profile screen grids and the main tab bar that the life-skill and snack
// calculators place their parents in.

#include <string_view>
#include <vector>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// A fixed extent in UI units (a number, 0 allowed) or a share of the
// remaining extent (a text such as "1fr").
class GridTrack {
public:
    GridTrack(double fixed_units);  // NOLINT: tables list plain numbers
    GridTrack(int fixed_units) : GridTrack(static_cast<double>(fixed_units)) {}  // NOLINT
    GridTrack(std::string_view fraction);                                         // NOLINT: "1fr"
    GridTrack(const char* fraction) : GridTrack(std::string_view(fraction)) {}    // NOLINT

    bool is_fraction() const { return fraction_; }
    double value() const { return value_; }

private:
    bool fraction_;
    double value_;
};

// Tracks start to end, inclusive, counted from 1. A span names tracks, not
// the lines between them.
struct GridSpan {
    GridSpan(int track) : start(track), end(track) {}  // NOLINT: one track is the common case
    GridSpan(int first, int last) : start(first), end(last) {}
    int start;
    int end;
};

Rect grid_cell(const Rect& parent, const std::vector<GridTrack>& columns, const std::vector<GridTrack>& rows,
               GridSpan column, GridSpan row, double scale);

Rect crafting_parent(const Rect& safe, double scale, bool landscape, bool navigation = false);
Rect profile_parent(const Rect& safe, double scale, bool landscape, bool navigation = false);

struct MainTabBar {
    std::vector<Rect> buttons;  // in tab order
    double ratio;               // shrink of buttons and gaps together, at most 1
};

MainTabBar main_tab_rects(const Rect& parent, double scale, bool landscape, long long count,
                          bool exclude_title = true);

}  // namespace mini_torvek
