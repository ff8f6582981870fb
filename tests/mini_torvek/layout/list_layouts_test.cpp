// Card grids of the crafting screens and the gathering category candidate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "life_fixtures.hpp"
#include "mini_torvek/layout/source_list_layouts.hpp"
#include "mini_torvek/layout/source_menu_layouts.hpp"

namespace mini_torvek {
namespace {

using life_fixtures::canvas;
using life_fixtures::layout_error;
using nlohmann::json;

TEST(FacilityCard, FillersCompleteTheLastRowSoASingleCardSitsWhereAFullRowStarts) {
    const CanvasContext ctx = canvas(1920, 1080);
    // W = 1728, H = 5, W' = 1729, C = 5; six cards need four fillers.
    const ListCardLayout first = facility_card(ctx, 0, 6, true);
    const ListCardLayout sixth = facility_card(ctx, 5, 6, true);
    EXPECT_EQ(first.parent_rect, Rect(160, 96, 1728, 984));
    EXPECT_EQ(first.columns, 5);
    EXPECT_EQ(first.filler_count, 4);
    EXPECT_EQ(first.rect, Rect(168.5, 80, 336, 490));  // 160 + (1729 - 1712) / 2
    EXPECT_EQ(sixth.rect, Rect(168.5, 570, 336, 490));
    EXPECT_EQ(facility_card(ctx, 1, 6, true).rect.left(), 168.5 + 344);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ((*first.metadata)["flow_left"], 160.0);
    EXPECT_EQ((*first.metadata)["runtime_click_approved"], false);
    // Exactly H cards need no filler.
    EXPECT_EQ(facility_card(ctx, 0, 5, true).filler_count, 0);
}

TEST(FacilityCard, FillersFollowTheNarrowerGridWhilePlacementFollowsTheWiderFlow) {
    // W + 8 lies half a unit below 5 x 344: the filler grid holds 4, the flow 5.
    const CanvasContext ctx = canvas(1920, 1080, 1, Rect(0, 0, 1903.5, 1080));
    const ListCardLayout card = facility_card(ctx, 4, 5, true);
    EXPECT_EQ(card.columns, 5);
    EXPECT_EQ(card.filler_count, 3);
    EXPECT_EQ(card.rect.top(), facility_card(ctx, 0, 5, true).rect.top());  // still on the first row
}

TEST(FacilityCard, PortraitFlowUsesTheClientWidthNotTheSafeWidth) {
    const CanvasContext ctx = canvas(1080, 1920, 1, Rect(40, 0, 1000, 1920));
    const ListCardLayout card = facility_card(ctx, 0, 1, false);
    // W = 1080 - 40; three columns; one card and two fillers make a 1024-wide row.
    EXPECT_EQ(card.parent_rect, Rect(40, 96, 1000, 1724));
    EXPECT_EQ((*card.metadata)["flow_left"], 20.0);
    EXPECT_EQ(card.rect.left(), 28.5);
    EXPECT_EQ(card.columns, 3);
    EXPECT_EQ(card.filler_count, 2);
}

TEST(FacilityCard, ACardOverlappingItsParentWithItsCentreOutsideIsNotValid) {
    const ListCardLayout card = facility_card(canvas(1920, 1080), 0, 1, true, 0, 300);
    ASSERT_TRUE(card.visible_rect);
    EXPECT_EQ(*card.visible_rect, Rect(168.5, 96, 336, 174));
    EXPECT_FALSE(card.valid);
}

TEST(RecipeCard, PaddingChoiceChangesTheWrapWidthAndFillersFollowTheSafeGrid) {
    const CanvasContext ctx = canvas(1920, 1080);
    // Landscape parent from the category bar: (618, 254 + 24, 1920 - 650, 1080 - 278).
    const ListCardLayout card = recipe_card(ctx, 8, 10, 254.0, true);
    EXPECT_EQ(card.parent_rect, Rect(618, 278, 1270, 802));
    EXPECT_EQ(card.columns, 7);  // (1230 + 8) / 172
    EXPECT_EQ(card.filler_count, 4);
    EXPECT_EQ(card.rect, Rect(618 + 20 + 172, 278 + 244, 164, 232));
    EXPECT_EQ((*card.metadata)["padding_candidate"], "subtract40 (-682)");

    const Rect parent(600, 200, 1210, 800);
    EXPECT_EQ(recipe_card(ctx, 0, 10, std::nullopt, true, 0, 0, true, std::nullopt, parent).columns, 6);
    const ListCardLayout retained = recipe_card(ctx, 0, 10, std::nullopt, true, 0, 0, false, std::nullopt, parent);
    EXPECT_EQ(retained.columns, 7);
    EXPECT_EQ((*retained.metadata)["padding_candidate"], "retain-width (-642)");
    EXPECT_EQ((*retained.metadata)["candidate_assumptions"].size(), 2u);  // no parent note for a given parent

    // Portrait: the 720-unit scroll centred under the top-info block, four filler columns.
    const ListCardLayout portrait = recipe_card(canvas(1080, 1920), 0, 3, std::nullopt, false, 0, 0, true, 500.0);
    EXPECT_EQ(portrait.parent_rect, Rect(180, 528, 720, 1392));
    EXPECT_EQ(portrait.filler_count, 1);
}

TEST(SkillCraftingCard, RowIsCentredOnTheContentParent) {
    const ListCardLayout card = skill_crafting_card(canvas(1920, 1080), 0, 3, true);
    EXPECT_EQ(card.rect, Rect(1024 + 0.5 - 856, 76, 336, 514));
    EXPECT_EQ(card.filler_count, 2);
    EXPECT_EQ(skill_crafting_card(canvas(1920, 1080), 4, 6, true, 100).rect.top(), 76 - 100);
}

TEST(ListCards, Refusals) {
    const CanvasContext ctx = canvas(1920, 1080);
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { facility_card(ctx, 0, 1, false); }, "list orientation disagrees with canvas"},
        {[&] { facility_card(ctx, 1, 1, true); }, "index must identify an item in the current ordered list"},
        {[&] { facility_card(ctx, -1, 1, true); }, "index must identify an item in the current ordered list"},
        {[&] { facility_card(ctx, 0, 1, true, 0, 0, std::nullopt, Rect(0, 0, 1921, 1080)); },
         "safe area must be inside the physical client"},
        {[&] { facility_card(ctx, 0, 1, true, NAN); }, "scroll_x must be a finite physical-client number"},
        {[&] { skill_crafting_card(ctx, 0, 1, true, INFINITY); }, "scroll_y must be a finite physical-client number"},
        {[&] { recipe_card(ctx, 0, 1, std::nullopt, true); }, "category_bottom must be a finite physical-client number"},
        {[&] { recipe_card(canvas(1080, 1920), 0, 1, 10.0, false); },
         "topinfo_bottom must be a finite physical-client number"},
        {[&] { recipe_card(ctx, 0, 1, std::nullopt, true, 0, 0, true, std::nullopt, Rect(0, 0, 200, 100)); },
         "source list has no complete column; no minimum-one fallback"},
        {[&] { facility_card(canvas(1920, 1080, 1, Rect(0, 0, 520, 1080)), 0, 1, true); },
         "source list has no complete column; no minimum-one fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_error(c.call), c.message);
}

json candidate_metadata(const SourceMenuCandidates& c) { return *c.front().second.metadata; }

TEST(GatheringCategory, GridRowsColumnsScrollAndVisibility) {
    const Rect landscape_area(100, 200, 1600, 800);
    const auto cell = [&](std::int64_t index, double scroll = 0) {
        return gathering_category(landscape_area, 1, false, index, scroll, 150.0).front().second.rect;
    };
    ASSERT_EQ(cell(0), Rect(150, 200, 164, 244));
    EXPECT_EQ(cell(7), Rect(150 + 7 * 172, 200, 164, 244));
    EXPECT_EQ(cell(8), Rect(150, 452, 164, 244));  // landscape: 8 columns
    EXPECT_EQ(cell(8, 252), cell(0));
    EXPECT_EQ(gathering_category(Rect(0, 0, 800, 600), 1, true, 4, 0).front().second.rect.top(), 252);  // 4 columns

    // Without flow_left a portrait area 800 wide starts the flow 60 right of its edge.
    const auto portrait = gathering_category(Rect(0, 0, 800, 600), 1, true, 0, 0);
    EXPECT_EQ(portrait.front().second.rect.left(), 60);
    EXPECT_EQ(candidate_metadata(portrait)["supplied_parents"], json({"area2"}));
    EXPECT_EQ(candidate_metadata(portrait)["viewport_bounds"], json({60.0, 0.0, 740.0, 600.0}));
    EXPECT_EQ(candidate_metadata(portrait)["columns"], 4);

    // Landscape reserves 40 units at the bottom: a cell of the fourth row (top
    // 956) is cut at 960; one of the fifth row lies wholly below.
    const json partial = candidate_metadata(gathering_category(landscape_area, 1, false, 24, 0, 150.0));
    EXPECT_EQ(partial["fully_visible"], false);
    EXPECT_EQ(partial["visible_bounds"], json({150.0, 956.0, 314.0, 960.0}));
    EXPECT_EQ(partial["supplied_parents"], json({"area2", "flow_left"}));
    EXPECT_TRUE(candidate_metadata(gathering_category(landscape_area, 1, false, 32, 0, 150.0))["visible_bounds"].is_null());
    EXPECT_EQ(candidate_metadata(gathering_category(landscape_area, 1, false, 0, 0, 150.0))["fully_visible"], true);
}

TEST(GatheringCategory, Refusals) {
    const Rect area(0, 0, 800, 600);
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { gathering_category(area, 0, true, 0, 0); }, "invalid UI scale"},
        {[&] { gathering_category(area, NAN, true, 0, 0); }, "invalid UI scale"},
        {[&] { gathering_category(area, 1, true, -1, 0); }, "index must be a nonnegative integer"},
        {[&] { gathering_category(area, 1, true, 0, -0.5); }, "invalid scroll offset"},
        {[&] { gathering_category(area, 1, true, 0, 0, INFINITY); }, "invalid physical flow left"},
        {[&] { gathering_category(Rect(0, 0, 1400, 40), 1, false, 0, 0); }, "invalid height: 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_error(c.call), c.message);
}

}  // namespace
}  // namespace mini_torvek
