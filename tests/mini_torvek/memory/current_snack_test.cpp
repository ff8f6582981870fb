// The travel-snack supplier's rows calculated from crafting reads built as
// values (the read of the running client is in the shipped readers' tests).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "craft_values.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/memory/current_craft_geometry.hpp"

namespace mini_torvek::current_snack_cases {
namespace {

using fixtures::error_text;
using nlohmann::json;

const json& section() {
    static const json s = {
        {"declarations", {{"metadata_sha256", std::string(64, 'm')}}},
        {"ui-source", {{"source_sha256", std::string(64, 's')}}},
        {"recipes",
         {{"recipes",
           {{{"id", 501}, {"is_basic_crafting", false}, {"facility_type", 3}, {"crafting_recipe_display_group_type", 2},
             {"display_name", "여행자의 간식"}}}},
          {"subcategories", {{{"parent_category_id", 40}, {"facility_type", 3}, {"recipe_display_group_type", 2}}}},
          {"categories", {{{"id", 40}, {"title", "요리"}}, {{"id", 41}, {"title", "대장"}}}}}}};
    return s;
}

const CanvasContext& client() {
    static const CanvasContext c = fixtures::canvas_at(1920, 1080, 1);
    return c;
}

json el(int id) { return {{"element_id", id}}; }
json ev(int id) { return {{"event_present", true}, {"event_id", id}}; }

using testing::cand;

struct Row {
    int id;
    json values;
    std::vector<int> children;
};

json panel_read(const std::string& name, const json& candidates, const std::vector<Row>& rows, const json& extra = json::object()) {
    json model = {{"root_element_id", rows.front().id}, {"rows", json::array()}};
    for (const Row& r : rows) model["rows"].push_back({{"element_id", r.id}, {"values", r.values}, {"children", r.children}});
    json panel = {{"ui_type", name},
                  {"layout", {{"window_id", 7}, {"scale", 1.0}, {"screen_ui", {1920, 1080}}, {"candidates", candidates}}},
                  {"model", model}};
    panel.update(extra);
    return {{"stable", true},
            {"observed_at", "2026-12-16T03:00:00+00:00"},
            {"metadata_sha256", std::string(64, 'm')},
            {"mmml_sha256", std::string(64, 's')},
            {"frame", {{"captured_at", "2026-12-16T03:00:00+00:00"}, {"session_id", "4321"}, {"character_id", "current-active-craft"}}},
            {"panels", {{name, panel}}}};
}

json snack(const json& read, const json& craft = section()) { return calculate_current_snack(client(), read, &craft); }

// The hub on the skill crafting tab: slots 대장, 요리, 기타 (the food slot at
// `food`), cards 100 px apart in a list from y 100 to 400; `proven` says
// which cards were measured.
json hub_read(std::size_t food, const std::vector<bool>& proven) {
    const std::vector<std::string> others = {"대장", "기타"};
    std::vector<Row> rows = {{1, {{"uiData", el(2)}}, {}},
                             {2, {{"topCategoryGroup", el(3)}, {"skillCraftingTabData", el(4)}}, {}},
                             {3, {{"currentButton", "SkillCrafting"}}, {}},
                             {4, {{"slots", el(5)}}, {}},
                             {5, json::object(), {10, 11, 12}}};
    json candidates = json::array({cand(0, "vscroll", "list", {100, 100, 400, 300})});
    std::size_t other = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string title = i == food ? "요리" : others[other++];
        rows.push_back({static_cast<int>(10 + i), {{"displayName", title}, {"onclick", ev(static_cast<int>(10 + i))}}, {}});
        candidates.push_back(cand(static_cast<int>(i + 1), "Button.Base.Big", std::to_string(i), {110, 110 + 100.0 * static_cast<double>(i), 300, 80},
                                  proven[i]));
    }
    return panel_read("CraftingHubPopupUIInstance", candidates, rows);
}

TEST(CurrentSnackTest, TheRecipeDataMustHoldExactlyTheSnack) {
    json two = section();
    two["recipes"]["recipes"].push_back(two["recipes"]["recipes"][0]);
    two["recipes"]["recipes"][1]["id"] = 502;
    EXPECT_EQ(error_text<MemoryValueError>([&] { snack(hub_read(1, {true, true, true}), two); }), "Unique source traveler snack recipe required");
    EXPECT_EQ(snack_recipe(&section()).at("id"), 501);
}

TEST(CurrentSnackTest, TheFoodCategoryIsBoundOrScrolledIntoView) {
    // Bound: the food card itself, no scroll.
    const json bound = snack(hub_read(1, {true, true, true}));
    EXPECT_EQ(bound.at("stage"), "hub");
    EXPECT_EQ(bound.at("rows").at("snack.food").at("rect"), (json{110, 210, 300, 80}));
    EXPECT_EQ(bound.at("rows").at("snack.food").at("metadata").at("recipe_id"), 501);
    EXPECT_FALSE(bound.at("rows").contains("snack.category.scroll"));
    struct Case {
        const char* name;
        std::size_t food;
        std::vector<bool> proven;
        std::optional<int> delta;  // none: pending
    };
    const std::vector<Case> cases = {
        {"below the measured cards", 2, {true, true, false}, -120},
        {"above them", 0, {false, true, true}, 120},
        {"among them without a bound card", 1, {true, false, true}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json result;
        const std::string pending = error_text<MapReadPending>([&] { result = snack(hub_read(c.food, c.proven)); });
        if (!c.delta) {
            EXPECT_EQ(pending, "Current category target geometry unavailable");
            continue;
        }
        ASSERT_EQ(pending, fixtures::NOTHING_THROWN);
        const json& row = result.at("rows").at("snack.category.scroll");
        EXPECT_EQ(row.at("rect"), (json{100, 100, 400, 300}));
        EXPECT_EQ(row.at("metadata").at("wheel_delta"), *c.delta);
        EXPECT_EQ(row.at("metadata").at("input_kind"), "scroll-only");
        EXPECT_FALSE(result.at("rows").contains("snack.food"));
    }
    // A slot without its card: the order cannot be joined.
    json short_list = hub_read(2, {true, true, false});
    short_list["panels"]["CraftingHubPopupUIInstance"]["layout"]["candidates"].erase(3);
    EXPECT_EQ(error_text<MapReadPending>([&] { snack(short_list); }), "Current food category ordered binding unavailable");
}

// A facility list of `count` items, the snack at `target`; each item has a
// button card and a row placeholder 100 px apart from y 110, in a list from
// y 100 to 400.
json facility_read(int count, int target, double first_top = 110) {
    std::vector<Row> rows = {{1, {{"uiData", el(2)}}, {}}, {2, {{"tables", el(3)}}, {}}, {3, json::object(), {4}},
                             {4, {{"craftingGroups", el(5)}}, {}}, {5, json::object(), {6}}, {6, {{"items", el(7)}}, {}}};
    std::vector<int> items;
    json candidates = json::array({cand(0, "vscroll", "list", {100, 100, 400, 300})});
    for (int i = 0; i < count; ++i) {
        const int id = 100 + 2 * i;
        items.push_back(id);
        rows.push_back({id, {{"onclick", ev(id)}, {"itemData", el(id + 1)}}, {}});
        rows.push_back({id + 1, {{"displayName", i == target ? "여행자의 간식" : "빵"}}, {}});
        const std::array<double, 4> rect{110, first_top + 100 * i, 300, 80};
        candidates.push_back(cand(1 + 2 * i, "Button.Base.Big", std::to_string(i), rect));
        candidates.push_back(cand(2 + 2 * i, "__placeholder", std::to_string(i), rect));
    }
    rows.push_back({7, json::object(), items});
    return panel_read("CraftingFacilityPopupUIInstance", candidates, rows);
}

TEST(CurrentSnackTest, TheRecipeRowIsKeptWhollyInsideItsListOrScrolledByIndex) {
    // Inside the list: the row itself.
    const json inside = snack(facility_read(3, 1));
    EXPECT_EQ(inside.at("stage"), "facility");
    EXPECT_EQ(inside.at("rows").at("snack.recipe").at("rect"), (json{110, 210, 300, 80}));
    EXPECT_FALSE(inside.at("rows").contains("snack.recipe.scroll"));
    EXPECT_EQ(inside.at("source_scene").at("scroll_observation").at("source_function"), 927);

    // Cut by the list's lower edge while its index is shown: pending.
    EXPECT_EQ(error_text<MapReadPending>([&] { snack(facility_read(3, 2, 150)); }),
              "Current recipe row is clipped; complete native button not yet available");

    // Below the rows shown: removed and scrolled down.
    const json below = snack(facility_read(6, 5));
    EXPECT_FALSE(below.at("rows").contains("snack.recipe"));
    const json& scroll = below.at("rows").at("snack.recipe.scroll");
    EXPECT_EQ(scroll.at("rect"), (json{100, 100, 400, 300}));
    EXPECT_EQ(scroll.at("metadata").at("wheel_delta"), -120);
    EXPECT_EQ(scroll.at("metadata").at("current_visible_indices"), (json{0, 1, 2}));
    EXPECT_EQ(scroll.at("metadata").at("current_target_index"), 5);
}

TEST(CurrentSnackTest, QuickCraftingRowsAreObservedByTheirOwnTag) {
    json recipe_section = section();
    recipe_section["recipes"]["recipes"][0]["is_basic_crafting"] = true;
    std::vector<Row> rows = {{1, {{"uiData", el(2)}}, {}},
                             {2, {{"topCategoryGroup", el(3)}, {"quickCraftingTabData", el(4)}}, {}},
                             {3, {{"currentButton", "QuickCrafting"}}, {}},
                             {4, {{"items", el(5)}}, {}},
                             {5, json::object(), {10, 11}},
                             {10, {{"recipeSheetId", 400}, {"onclick", ev(10)}}, {}},
                             {11, {{"recipeSheetId", 501}, {"onclick", ev(11)}}, {}}};
    const json candidates = {cand(0, "vscroll", "list", {100, 100, 400, 300}), cand(1, "t-QuickCraftingItem", "0", {110, 110, 300, 80}),
                             cand(2, "t-QuickCraftingItem", "1", {110, 210, 300, 80})};
    const json result = snack(panel_read("CraftingHubPopupUIInstance", candidates, rows), recipe_section);
    EXPECT_EQ(result.at("rows").at("snack.recipe").at("rect"), (json{110, 210, 300, 80}));
    EXPECT_EQ(result.at("source_scene").at("scroll_observation").at("source_function"), 933);
    EXPECT_EQ(result.at("source_scene").at("scroll_observation").at("visible_indices"), (json{0, 1}));
}

json detail_read(int recipe, bool confirm_disabled) {
    const json candidates = {cand(0, "Button.Base.Tooltip", "craft", {1500, 950, 300, 80}),
                             cand(1, "TextInput.IntegerNumber", "count", {1500, 850, 200, 60})};
    const std::vector<Row> rows = {{1, {{"uiData", el(2)}}, {}},
                                   {2, {{"quantityData", el(3)}, {"confirmButton", el(5)}}, {}},
                                   {3, {{"spinnerData", el(4)}}, {}},
                                   {4, {{"value", 3}, {"isFocused", true}}, {}},
                                   {5, {{"disabled", confirm_disabled}}, {}}};
    return panel_read("CraftingPanelPopupUIInstance", candidates, rows,
                      {{"recipe_id", recipe}, {"minProductCount", 1}, {"maxProductCount", 20}});
}

TEST(CurrentSnackTest, TheDetailGivesCountsAndQuantityStateForTheSnackOnly) {
    const json ready = snack(detail_read(501, false));
    EXPECT_EQ(ready.at("stage"), "detail");
    EXPECT_EQ(ready.at("rows").at("snack.craft").at("rect"), (json{1500, 950, 300, 80}));
    EXPECT_EQ(ready.at("rows").at("snack.count").at("rect"), (json{1500, 850, 200, 60}));
    EXPECT_EQ(ready.at("maximum"), 20);
    EXPECT_EQ(ready.at("minimum"), 1);
    EXPECT_EQ(ready.at("quantity_visible"), true);
    EXPECT_EQ(ready.at("quantity_focused"), true);
    EXPECT_EQ(ready.at("identity_confirmed"), true);
    EXPECT_EQ(ready.at("quantity").at("value"), 3);
    EXPECT_EQ(ready.at("selected_recipe_id"), 501);
    // A disabled confirm button leaves no craft row.
    const json disabled = snack(detail_read(501, true));
    EXPECT_FALSE(disabled.at("rows").contains("snack.craft"));
    EXPECT_TRUE(disabled.at("rows").contains("snack.count"));
    EXPECT_EQ(error_text<MapReadPending>([&] { snack(detail_read(777, false)); }), "Current selected recipe is not traveler snack");
}

}  // namespace
}  // namespace mini_torvek::current_snack_cases
