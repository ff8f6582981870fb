#include "mini_torvek/layout/source_stage_graph.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace mini_torvek {
namespace {

// floor(x * n / 2^32): a draw scaled to 0 .. n - 1.
int scaled(std::uint32_t x, int n) {
    return static_cast<int>((static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(n)) >> 32);
}

int reversed(int direction) {
    switch (direction) {
        case DIR_UP: return DIR_DOWN;
        case DIR_DOWN: return DIR_UP;
        default: return direction;
    }
}

std::string group_name(std::int64_t order) { return "stage graph group " + std::to_string(order); }

}  // namespace

nlohmann::json StageNode::record() const {
    nlohmann::json out = {{"row", row},           {"column", column},     {"previous_row", previous_row},
                          {"previous_dir", previous_dir}, {"next_dir", next_dir}, {"stage_type", stage_type}};
    if (next_row) out["next_row"] = *next_row;
    return out;
}

std::uint32_t stage_seed(std::string_view symbol, std::int64_t order) {
    const base::Md5Digest d = base::md5(std::string(symbol) + std::to_string(order));
    return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

std::uint32_t stage_draw(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

std::vector<StageNode> stage_nodes(std::string_view symbol, std::int64_t order, const std::vector<int>& stage_types) {
    std::vector<StageNode> nodes;
    const int n = static_cast<int>(stage_types.size());
    if (n == 0) return nodes;
    const int boss = std::count(stage_types.begin(), stage_types.end(), STAGE_BOSS) > 0 ? 1 : 0;
    if (stage_types.size() + static_cast<std::size_t>(boss) > MAX_STAGE_CELLS) {
        throw LayoutError(group_name(order) + " has more than 10 cells");
    }

    std::uint32_t state = stage_seed(symbol, order);
    state = stage_draw(state);
    const std::uint32_t f = state;
    state = stage_draw(state);
    const std::uint32_t g = state;

    int direction = n - 1 + boss >= 8 ? (f % 2 == 0 ? DIR_DOWN : DIR_UP) : 1 + scaled(f, 3);
    int row = scaled(g, std::min(2, 10 - boss - n));
    if (direction != DIR_DOWN) row = 1 - row;
    if (n == 1) row = 0;
    if ((direction == DIR_DOWN && row == 1) || (direction == DIR_UP && row == 0)) direction = DIR_STRAIGHT;
    nodes.push_back(StageNode{row, 0, 0, DIR_NONE, n == 1 ? DIR_NONE : direction, stage_types[0], std::nullopt});
    state = stage_draw(state);

    for (int i = 1; i < n; ++i) {
        StageNode& p = nodes.back();
        int d = p.next_dir;
        int r = p.row + (d == DIR_UP ? -1 : d == DIR_DOWN ? 1 : 0);
        int column = p.column + (d == DIR_STRAIGHT ? 1 : 0);
        const int type = stage_types[static_cast<std::size_t>(i)];
        if (type == STAGE_BOSS) {
            if (r > 0) r -= 1;  // a boss always sits in the upper row
            if (column == p.column) {
                column += 1;
                p.next_dir = DIR_STRAIGHT;
            }
        } else if (type == STAGE_NORMAL && p.stage_type == STAGE_BOSS) {
            if (p.previous_dir == DIR_STRAIGHT) {
                r = p.previous_row;
            } else if (p.previous_dir == DIR_NONE) {
                r = p.row;
            }
            if (column == p.column) {
                column += 1;
                p.next_dir = DIR_STRAIGHT;
            }
        }
        d = p.next_dir;

        int way_out = DIR_NONE;
        if (i != n - 1) {
            const int remaining = n - 1 + boss - i;
            std::vector<int> candidates;
            if (d != DIR_DOWN && r > 0 && (4 - column) * 2 + r >= remaining) candidates.push_back(DIR_UP);
            if (d != DIR_UP && r == 0 && (5 - column) * 2 - r - 1 >= remaining) candidates.push_back(DIR_DOWN);
            if (std::max((4 - column) * 2 - r, (3 - column) * 2 + 1 + r) >= remaining) candidates.push_back(DIR_STRAIGHT);
            if (candidates.empty()) {
                throw LayoutError(group_name(order) + " finds no way out of stage " + std::to_string(i + 1));
            }
            way_out = candidates[static_cast<std::size_t>(scaled(state, static_cast<int>(candidates.size())))];
            state = stage_draw(state);
        }
        const int previous_row = p.row;
        p.next_row = r;
        nodes.push_back(StageNode{r, column, previous_row, reversed(d), way_out, type, std::nullopt});
        // The client spends three draws per room on decorations.
        for (int k = 0; k < 3; ++k) state = stage_draw(state);
    }
    return nodes;
}

std::vector<StageCell> stage_cells(std::string_view symbol, const StageLayout& layout) {
    std::vector<StageCell> cells;
    const double cw = layout.cell_width;
    const double ch = layout.cell_height;
    for (std::size_t k = 0; k < layout.groups.size(); ++k) {
        const StageGroup& group = layout.groups[k];
        const std::vector<StageNode> nodes = stage_nodes(symbol, group.order, group.stage_types);
        double extra = 0;
        int largest_row = 0;
        int largest_column = 0;
        struct Local {
            double x, y, w, h;
        };
        std::vector<Local> local;
        for (const StageNode& node : nodes) {
            double w = cw;
            double h = ch;
            double lowering = 0;
            const bool is_boss = node.stage_type == STAGE_BOSS;
            if (is_boss) {
                w = cw * layout.boss_scale_x;
                h = ch * layout.boss_scale_y;
                if (node.row < node.previous_row) {
                    lowering = 2 * ch - h;
                } else {
                    largest_row = std::max(largest_row, node.row + 1);
                }
            }
            local.push_back({node.column * cw + extra + layout.entry_margin, node.row * ch + lowering, w, h});
            largest_row = std::max(largest_row, node.row);
            largest_column = std::max(largest_column, node.column);
            if (is_boss) extra += w - cw;
        }
        const double graph_width = (largest_column + 1) * cw + extra + layout.entry_margin;
        const double graph_height = (largest_row + 1) * ch;
        const double left = (layout.parent_width - graph_width) / 2;
        const double top = static_cast<double>(k) * (layout.card_height + layout.card_spacing) + layout.graph_center_y -
                           graph_height / 2;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            cells.push_back(StageCell{std::to_string(group.order) + "-" + std::to_string(i + 1),
                                      Rect(local[i].x + left, local[i].y + top, local[i].w, local[i].h), nodes[i]});
        }
    }
    return cells;
}

}  // namespace mini_torvek
