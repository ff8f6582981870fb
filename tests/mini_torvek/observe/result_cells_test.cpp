// Result cells of the shipped bag search grid (1080p pool): a name matches
// the one cell whose label shows it, read in NFC without white space, and
// an uncertain fragment spoils its cell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/observe/result_cells.hpp"

namespace mini_torvek {
namespace {

using adaptive_ui::TextBox;

// The label regions of the first two visible cells of the shipped grid.
struct Grid {
    const PreparedBundle& records = fixtures::pool_1080p().bundle("bag.cleanup", nlohmann::json::object());
    std::vector<std::pair<std::string, NormalizedRegion>> cells;
    Grid() {
        for (const auto& [role, record] : records) {
            if (!role.starts_with(RESULT_CELL_PREFIX) || !record.visible()) continue;
            const nlohmann::json& m = record.metadata();
            cells.emplace_back(role, (m.contains("label_roi") ? m["label_roi"] : m["normalized_roi"]).get<NormalizedRegion>());
        }
    }
    // A fragment of text filling a share of a cell's label, left to right.
    TextBox in(std::size_t cell, const std::string& text, double score = 0.9, double from = 0.1, double to = 0.9) const {
        const NormalizedRegion& r = cells.at(cell).second;
        const double w = r[2] - r[0];
        return {text, {r[0] + from * w, r[1] + 0.0001, r[0] + to * w, r[3] - 0.0001}, score};
    }
};

TEST(ResultCells, TheLabelMustShowExactlyTheNameWithSureFragments) {
    const Grid g;
    ASSERT_GE(g.cells.size(), 2u);
    const std::string first = g.cells[0].first, second = g.cells[1].first;
    // "달걀" with its syllables decomposed into jamo, as some readers return it.
    const std::string decomposed = "\u1103\u1161\u11af\u1100\u1163\u11af";
    const struct {
        std::string what;
        std::vector<TextBox> entries;
        std::vector<std::string> cells;
    } cases[] = {
        {"one cell shows it", {g.in(0, "달걀"), g.in(1, "밀")}, {first}},
        {"white space and NFC do not matter", {g.in(1, " 달 걀"), g.in(0, decomposed)}, {first, second}},
        {"a fragment scoring 0.59 spoils the cell", {g.in(0, "달걀", 0.59)}, {}},
        {"0.6 is sure enough", {g.in(0, "달걀", 0.6)}, {first}},
        {"two fragments joined left to right", {g.in(0, "걀", 0.9, 0.5, 0.9), g.in(0, "달", 0.9, 0.1, 0.5)}, {first}},
        {"a sure fragment beside an unsure one", {g.in(0, "달", 0.9, 0.1, 0.5), g.in(0, "걀", 0.4, 0.5, 0.9)}, {}},
        {"a longer name is another item", {g.in(0, "달걀 껍질")}, {}},
        {"two cells with the name: both named, so no single match", {g.in(0, "달걀"), g.in(1, "달걀")}, {first, second}},
    };
    for (const auto& c : cases) EXPECT_EQ(matching_result_cells("달걀", c.entries, g.records), c.cells) << c.what;
}

}  // namespace
}  // namespace mini_torvek
