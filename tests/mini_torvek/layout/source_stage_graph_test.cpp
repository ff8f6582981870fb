#include "mini_torvek/layout/source_stage_graph.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;

// (row, column, previous_dir, next_dir) of every node.
std::vector<std::array<int, 4>> shape(const std::vector<StageNode>& nodes) {
    std::vector<std::array<int, 4>> out;
    for (const StageNode& n : nodes) out.push_back({n.row, n.column, n.previous_dir, n.next_dir});
    return out;
}

TEST(StageGraph, SeedAndDrawsFollowTheClientGenerator) {
    EXPECT_EQ(stage_seed("A", 1), 3862426151u);  // MD5 of the bytes "A1"
    std::uint32_t state = stage_seed("A", 1);
    std::vector<std::uint32_t> draws;
    for (int i = 0; i < 4; ++i) draws.push_back(state = stage_draw(state));
    EXPECT_EQ(draws, (std::vector<std::uint32_t>{370204126u, 3100146283u, 1194161289u, 3728222903u}));
}

TEST(StageGraph, NodesOfTheWorkedGroups) {
    const std::vector<StageNode> a1 = stage_nodes("A", 1, {0, 0, 0, 1});
    EXPECT_EQ(shape(a1), (std::vector<std::array<int, 4>>{{0, 0, DIR_NONE, DIR_STRAIGHT},
                                                          {0, 1, DIR_STRAIGHT, DIR_DOWN},
                                                          {1, 1, DIR_UP, DIR_STRAIGHT},
                                                          {0, 2, DIR_STRAIGHT, DIR_NONE}}));
    EXPECT_EQ(a1[3].stage_type, STAGE_BOSS);
    EXPECT_EQ(a1[3].previous_row, 1);
    EXPECT_EQ(a1[1].next_row, 1);
    EXPECT_FALSE(a1[3].next_row.has_value());
    EXPECT_EQ(a1[2].record(), nlohmann::json({{"row", 1},
                                              {"column", 1},
                                              {"previous_row", 0},
                                              {"previous_dir", DIR_UP},
                                              {"next_dir", DIR_STRAIGHT},
                                              {"stage_type", 0},
                                              {"next_row", 0}}));

    // Nine cells: the start follows the first draw's parity and the row range is 0.
    std::vector<int> nine(8, STAGE_NORMAL);
    nine.push_back(STAGE_BOSS);
    const std::vector<StageNode> a2 = stage_nodes("A", 2, nine);
    EXPECT_EQ(a2.front().row, 1);
    EXPECT_EQ(a2.front().next_dir, DIR_UP);
    EXPECT_EQ(a2.back().row, 0);
    EXPECT_EQ(a2.back().column, 4);

    // The three decoration draws per room decide this straight line.
    const std::vector<StageNode> a3 = stage_nodes("A", 3, std::vector<int>(5, STAGE_NORMAL));
    for (std::size_t i = 0; i < a3.size(); ++i) {
        EXPECT_EQ(a3[i].row, 0);
        EXPECT_EQ(a3[i].column, static_cast<int>(i));
    }

    const std::vector<StageNode> single = stage_nodes("A", 4, {0});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(shape(single)[0], (std::array<int, 4>{0, 0, DIR_NONE, DIR_NONE}));
    EXPECT_FALSE(single[0].next_row.has_value());
    EXPECT_TRUE(stage_nodes("A", 1, {}).empty());
}

TEST(StageGraph, ShapesAreDeterministicPerOrderAndStayInTheGrid) {
    const std::vector<int> types = {0, 0, 0, 0, 1};
    EXPECT_EQ(stage_nodes("A", 1, types), stage_nodes("A", 1, types));
    EXPECT_NE(shape(stage_nodes("A", 1, types)), shape(stage_nodes("A", 5, types)));
    for (const char* symbol : {"A", "B", "D_RUNDA", "P_PEACA_TOMB", "룬다"}) {
        for (int order = 1; order <= 6; ++order) {
            for (std::size_t normals = 0; normals <= 8; ++normals) {
                std::vector<int> boss_last(normals, STAGE_NORMAL);
                boss_last.push_back(STAGE_BOSS);
                for (const StageNode& n : stage_nodes(symbol, order, boss_last)) {
                    EXPECT_TRUE(n.row >= 0 && n.row <= 1 && n.column >= 0 && n.column <= 4) << symbol << order;
                }
            }
        }
    }
}

TEST(StageGraph, GroupsBeyondTheGridAreRefused) {
    std::vector<int> eleven(10, STAGE_NORMAL);
    eleven.push_back(STAGE_NORMAL);
    EXPECT_EQ(error_text<LayoutError>([&] { stage_nodes("A", 7, eleven); }), "stage graph group 7 has more than 10 cells");
    std::vector<int> ten_with_boss(9, STAGE_NORMAL);
    ten_with_boss.push_back(STAGE_BOSS);
    EXPECT_EQ(error_text<LayoutError>([&] { stage_nodes("A", 7, ten_with_boss); }),
              "stage graph group 7 has more than 10 cells");
    EXPECT_EQ(stage_nodes("A", 7, std::vector<int>(10, STAGE_NORMAL)).size(), 10u);
}

TEST(StageGraph, CellsAreCentredInTheirFloorCard) {
    StageLayout layout;
    layout.cell_width = 100;
    layout.cell_height = 80;
    layout.boss_scale_x = 1.5;
    layout.boss_scale_y = 2;
    layout.entry_margin = 20;
    layout.parent_width = 700;
    layout.card_height = 200;
    layout.card_spacing = 20;
    layout.graph_center_y = 100;
    layout.groups = {{1, {0, 0, 0, 1}}, {3, {0, 0, 0, 0, 0}}};
    const std::vector<StageCell> cells = stage_cells("A", layout);
    ASSERT_EQ(cells.size(), 9u);
    // Group 1: columns 0..2 plus the 150-wide boss, which meets the lower row's bottom.
    EXPECT_EQ(cells[0].section, "1-1");
    EXPECT_EQ(cells[0].rect, Rect(185, 20, 100, 80));
    EXPECT_EQ(cells[1].rect, Rect(285, 20, 100, 80));
    EXPECT_EQ(cells[2].rect, Rect(285, 100, 100, 80));
    EXPECT_EQ(cells[3].section, "1-4");
    EXPECT_EQ(cells[3].rect, Rect(385, 20, 150, 160));
    EXPECT_EQ(cells[3].node, stage_nodes("A", 1, {0, 0, 0, 1})[3]);
    // Group 3 (second card): one row of five after the entry margin, 520 wide, 220 lower.
    EXPECT_EQ(cells[4].section, "3-1");
    EXPECT_EQ(cells[4].rect, Rect(110, 280, 100, 80));
    EXPECT_EQ(cells[8].rect, Rect(510, 280, 100, 80));
}

}  // namespace
}  // namespace mini_torvek
