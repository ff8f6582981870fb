#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "torvek2/ui/source_menu_layouts.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using mini_torvek::Rect;

// Without the grid's left edge the engine's card starts at the split area's
// edge and says it guessed; with it, the card is the application's own.
TEST(QuestGatheringCategory, LeftEdgeFromTheAreaIsARecordedAssumption) {
    const Rect area2(100, 50, 1400, 700);
    const struct {
        const char* name;
        std::optional<double> flow_left;
        Rect cell;
        json assumptions;
        const char* provenance;
        json supplied;
    } cases[] = {
        {"no flow_left", std::nullopt, Rect(272, 302, 164, 244),
         {"experimental flow_left=area2.left; horizontal alignment not recovered"},
         "source-with-experimental-assumption", {"area2"}},
        {"flow_left 120", 120.0, Rect(292, 302, 164, 244), json::array(), "source-with-explicit-parent",
         {"area2", "flow_left"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto candidates = torvek2::gathering_category(area2, 1, false, 9, 0, c.flow_left);
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates.front().first, "gather.category");
        EXPECT_EQ(candidates.front().second.rect, c.cell);
        const json& meta = *candidates.front().second.metadata;
        EXPECT_EQ(meta["columns"], 8);
        EXPECT_EQ(meta["assumptions"], c.assumptions);
        EXPECT_EQ(meta["provenance"], c.provenance);
        EXPECT_EQ(meta["supplied_parents"], c.supplied);
        EXPECT_EQ(meta["source"], "ProfileUI_LivingSkill.mmml.xml:1331/1332");
    }
    // The application's calculator keeps centring the same grid.
    EXPECT_EQ(mini_torvek::gathering_category(area2, 1, false, 9, 0).front().second.rect.left(), 100 + 700 - 684 + 172);
}

}  // namespace
}  // namespace torvek2
