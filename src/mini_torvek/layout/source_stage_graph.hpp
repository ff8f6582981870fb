#pragma once
// The rooms of a dungeon floor as the game's dungeon list draws them: a small
// graph in a grid of two rows, laid out by the client's own deterministic
// generator (a 32-bit xorshift seeded from MD5 of the group symbol and the
// floor's order). Reproducing it tells the list screen where each room is
// without reading the screen. Pure computation; nothing is kept between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Stage types: 1 is the boss room, 0 a normal room.
inline constexpr int STAGE_BOSS = 1;
inline constexpr int STAGE_NORMAL = 0;

// Directions: 0 none, 1 straight (next column), 2 up (row - 1), 3 down (row + 1).
inline constexpr int DIR_NONE = 0;
inline constexpr int DIR_STRAIGHT = 1;
inline constexpr int DIR_UP = 2;
inline constexpr int DIR_DOWN = 3;

// The most cells (stages, plus one for a boss) a floor's two-row grid holds.
inline constexpr std::size_t MAX_STAGE_CELLS = 10;

struct StageNode {
    int row = 0;
    int column = 0;
    int previous_row = 0;
    int previous_dir = DIR_NONE;  // as seen from this node: up and down swapped
    int next_dir = DIR_NONE;
    int stage_type = STAGE_NORMAL;
    std::optional<int> next_row;  // every node but the last

    // The mapping form (row, column, previous_row, previous_dir, next_dir,
    // stage_type and next_row when present).
    nlohmann::json record() const;
    bool operator==(const StageNode&) const = default;
};

// The generator's seed: the first four bytes of MD5(symbol + decimal order),
// little-endian.
std::uint32_t stage_seed(std::string_view symbol, std::int64_t order);
// One xorshift step; the drawn value is the new state.
std::uint32_t stage_draw(std::uint32_t state);

// The nodes of one group in path order. A group of more than 10 cells, or a
// step that finds no way out, is a LayoutError.
std::vector<StageNode> stage_nodes(std::string_view symbol, std::int64_t order, const std::vector<int>& stage_types);

struct StageGroup {
    std::int64_t order = 0;
    std::vector<int> stage_types;
};

// The graph layout of the dungeon list, UI units.
struct StageLayout {
    double cell_width = 0;
    double cell_height = 0;
    double boss_scale_x = 1;
    double boss_scale_y = 1;
    double entry_margin = 0;
    std::vector<StageGroup> groups;  // in list order
    double parent_width = 0;
    double card_height = 0;
    double card_spacing = 0;
    double graph_center_y = 0;
};

struct StageCell {
    std::string section;  // "<order>-<1-based index>"
    Rect rect;            // UI units under the list's local origin
    StageNode node;
};

// Every stage of every group, in list and path order.
std::vector<StageCell> stage_cells(std::string_view symbol, const StageLayout& layout);

}  // namespace mini_torvek
