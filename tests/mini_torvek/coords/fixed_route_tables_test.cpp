// The measured tables of the route pool: which canvases get which measured
// scenes, the rows each scene carries, the two corrections of the dungeon
// table, and the shipped catalogs and tables agreeing with the name tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/coords/fixed_dungeon_geometry.hpp"
#include "mini_torvek/coords/fixed_life_geometry.hpp"
#include "mini_torvek/coords/fixed_snack_geometry.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/source_abyss_data.hpp"
#include "mini_torvek/layout/source_abyss_layouts.hpp"
#include "mini_torvek/layout/source_goddess_layouts.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

const char* const MEASURED_SCENES[] = {"ui.pointer.dungeon", "dungeon.fixed", "gather.fixed", "snack.fixed",
                                       "processing.fixed"};

// Only the measured tables, compiled in the pool's order under `rules`.
PreparedRouteGeometry measured_pool(const CanvasContext& context, const RuleSnapshotPtr& rules) {
    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope scope(rules);
    RouteCompiler compiler(context, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), shared_catalog());
    compiler.compile_fixed_processing();
    compile_fixed_dungeon(compiler);
    compile_fixed_life(compiler);
    compile_fixed_snack(compiler);
    return compiler.plan();
}

std::set<std::string> measured_scenes(const PreparedRouteGeometry& pool) {
    std::set<std::string> out;
    for (const char* scene : MEASURED_SCENES) {
        if (pool.tables().defaults->contains(scene)) out.insert(scene);
    }
    return out;
}

json bounds(const Rect& r) { return json::array({r.left(), r.top(), r.right(), r.bottom()}); }
json normalised(const Rect& r, double width, double height) {
    return json::array({r.left() / width, r.top() / height, r.right() / width, r.bottom() / height});
}
void expect_same_rect(const Rect& got, const Rect& want, const std::string& what) {
    EXPECT_NEAR(got.left(), want.left(), 1e-6) << what;
    EXPECT_NEAR(got.top(), want.top(), 1e-6) << what;
    EXPECT_NEAR(got.right(), want.right(), 1e-6) << what;
    EXPECT_NEAR(got.bottom(), want.bottom(), 1e-6) << what;
}

TEST(MeasuredTables, EachCanvasGetsTheScenesOfItsProfile) {
    const std::set<std::string> all(std::begin(MEASURED_SCENES), std::end(MEASURED_SCENES));
    const struct {
        const char* what;
        CanvasContext (*make)();
        std::set<std::string> scenes;
    } cases[] = {
        {"2560 x 1440 PC 70", fixtures::canvas_1440p, all},
        {"3840 x 2160 PC 70", fixtures::canvas_2160p, all},
        {"half window", fixtures::canvas_half_window, {"ui.pointer.dungeon", "dungeon.fixed"}},
        {"1920 x 1080 PC 80", fixtures::canvas_1080p_pc80, {"ui.pointer.dungeon"}},
        {"portrait", fixtures::canvas_portrait, {"ui.pointer.dungeon"}},
    };
    for (const auto& c : cases) {
        const PreparedRouteGeometry pool = measured_pool(c.make(), fixtures::shipped_rules());
        EXPECT_EQ(measured_scenes(pool), c.scenes) << c.what;
        EXPECT_TRUE(pool.unavailable().empty()) << c.what << ": " << pool.unavailable().front().second;
    }
    // The whole pool carries them too, and a scene of another profile is refused.
    EXPECT_EQ(measured_scenes(fixtures::pool_1080p()), all);
    EXPECT_EQ(fixtures::error_text<LayoutError>([] { fixtures::pool_portrait().bundle("dungeon.fixed", json::object()); }),
              "unregistered prepared scene: dungeon.fixed");
}

TEST(MeasuredTables, RowsOfTheFiveScenes) {
    const PreparedRouteGeometry pool = measured_pool(fixtures::canvas_1080p(), fixtures::shipped_rules());

    // Dungeon: the name tables give the roles; reading regions are not clickable;
    // the result pointer may only receive the pointer; measured rows keep their rectangle.
    const PreparedBundle& dungeon = pool.bundle("dungeon.fixed", json::object());
    for (std::string_view name : fixed_dungeon::FIXED_REGIONS) {
        EXPECT_TRUE(find_prepared_role(dungeon, name)) << name;
    }
    for (const char* role : {"abyss.target.harbor", "abyss.target.madness", "abyss.target.waterway", "abyss.party.solo",
                             "abyss.party.together", "abyss.difficulty.beginner", "abyss.difficulty.hard",
                             "dungeon.mode.dungeon", "dungeon.mode.deep", "dungeon.difficulty.dungeon.normal",
                             "dungeon.difficulty.dungeon.very_hard", "dungeon.difficulty.deep.hard",
                             "dungeon.section.dungeon.1-1", "dungeon.section.deep.2-3"}) {
        EXPECT_TRUE(find_prepared_role(dungeon, role)) << role;
    }
    const PreparedRecord* text = find_prepared_role(dungeon, "DOUBLE_LOOT_TEXT_REGION");
    EXPECT_FALSE(text->click_rect());
    EXPECT_EQ(text->metadata()["observation_only"], true);
    EXPECT_TRUE(text->metadata().contains("normalized_roi"));
    EXPECT_FALSE(find_prepared_role(dungeon, "ABYSS_FOOTER")->click_rect());
    const PreparedRecord* result = find_prepared_role(dungeon, "pointer.result");
    EXPECT_TRUE(result->click_rect());
    EXPECT_EQ(result->metadata()["pointer_only"], true);
    const PreparedRecord* touch = find_prepared_role(dungeon, "CLEAR_TOUCH");
    EXPECT_EQ(touch->click_rect(), std::optional<Rect>(touch->rect()));
    EXPECT_EQ(touch->metadata()["origin"], "existing-measured-tape");
    // The Abyss difficulties come from the calculated entry screen: central click area.
    const PreparedRecord* level = find_prepared_role(dungeon, "abyss.difficulty.hard");
    ASSERT_TRUE(level->click_rect());
    EXPECT_LT(level->click_rect()->width(), level->rect().width());

    // Gathering: every node's control, travel button and requirement region.
    const PreparedBundle& gather = pool.bundle("gather.fixed", json::object());
    EXPECT_TRUE(find_prepared_role(gather, "gather.life"));
    EXPECT_EQ(find_prepared_role(gather, "gather.pointer.park")->metadata()["pointer_only"], true);
    const CanvasContext ctx = fixtures::canvas_1080p();
    const RouteCompiler catalog_order(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), shared_catalog());
    for (const auto& [category, nodes] : catalog_order.gather()) {
        EXPECT_TRUE(find_prepared_role(gather, "gather.group." + category)) << category;
        for (const std::string& node : nodes) {
            EXPECT_TRUE(find_prepared_role(gather, "gather.item." + node)) << node;
            EXPECT_TRUE(find_prepared_role(gather, "gather.travel." + node)) << node;
            const PreparedRecord* need = find_prepared_role(gather, "gather.requirements." + node);
            ASSERT_TRUE(need) << node;
            EXPECT_FALSE(need->enabled()) << node;
            EXPECT_EQ(need->metadata()["actuator"], false) << node;
            EXPECT_EQ(need->metadata()["normalized_roi"].size(), 4u) << node;
        }
    }

    // Travel snack: the default count route is click, text, click.
    const PreparedBundle& snack = pool.bundle("snack.fixed", json::object());
    for (const char* role : {"snack.craft", "snack.result.confirm", "snack.select.fixed.0", "snack.select.fixed.1",
                             "snack.count.fixed.0", "snack.count.fixed.2"}) {
        EXPECT_TRUE(find_prepared_role(snack, role)) << role;
    }
    EXPECT_FALSE(find_prepared_role(snack, "snack.count.fixed.1"));
    const json reading_regions = [] {
        const fixtures::RulesScope scope(fixtures::shipped_rules());
        return snack_geometry_value(fixtures::scoped_rules(), "FIXED_OCR_REGIONS");
    }();
    for (const auto& [role, value] : reading_regions.items()) {
        const PreparedRecord* region = find_prepared_role(snack, role);
        ASSERT_TRUE(region) << role;
        EXPECT_FALSE(region->click_rect()) << role;
    }

    // Processing: one variant per recipe, its facility's own control.
    const PreparedBundle& wood = pool.bundle("processing.fixed", {{"recipe_id", "wood-03"}});
    const PreparedBundle& metal = pool.bundle("processing.fixed", {{"recipe_id", "metal-01"}});
    EXPECT_EQ(wood.size(), 9u);
    EXPECT_NE(find_prepared_role(wood, "processing.facility")->rect(), find_prepared_role(metal, "processing.facility")->rect());
    EXPECT_NE(find_prepared_role(wood, "processing.recipe")->rect(), find_prepared_role(metal, "processing.recipe")->rect());
    EXPECT_EQ(find_prepared_role(wood, "processing.tab")->rect(), find_prepared_role(metal, "processing.tab")->rect());
    std::size_t recipes = 0;
    for (const auto& [key, id] : pool.index()) recipes += id.rfind("processing.fixed:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(recipes, shared_catalog().processing_catalog()["recipes"].size());
}

TEST(MeasuredTables, AbyssEntryIsKeptInsideTheEntryButton) {
    const fixtures::ShippedResourceScope resources;
    const CanvasContext ctx = fixtures::canvas_1080p();
    const double w = 1920, h = 1080;
    AbyssFooter footer{Rect(0, 0, 1, 1), Rect(0, 0, 1, 1), Rect(0, 0, 1, 1)};
    {
        const fixtures::RulesScope scope(fixtures::shipped_rules());
        footer = abyss_footer_rects(ctx, fixtures::shipped_documents());
    }
    const Rect& entry = footer.right;
    const Rect& sibling = footer.left;
    const Rect inside(entry.left() + 4, entry.top() + 4, entry.width() / 2, entry.height() / 2);
    const Rect straddling(sibling.center().x, entry.top() + 2, entry.center().x - sibling.center().x, entry.height() - 4);
    const Rect on_sibling(sibling.left() + 2, sibling.top() + 2, sibling.width() / 2, sibling.height() / 2);
    const struct {
        const char* what;
        Rect measured;
        std::optional<Rect> expected;  // none: the central click area of the entry
        bool moved;
    } cases[] = {
        {"inside the entry", inside, inside, false},
        {"over the sibling button", straddling, *straddling.intersection(entry), true},
        {"wholly on the sibling", on_sibling, central_click_rect(fixtures::scoped_rules(), entry), true},
    };
    for (const auto& c : cases) {
        const auto rules = fixtures::with_values(
            fixtures::shipped_rules(), {{"coordinates.dungeon.profiles.ABYSS_ENTER", normalised(c.measured, w, h)}});
        const PreparedRouteGeometry pool = measured_pool(ctx, rules);
        const PreparedRecord* row = find_prepared_role(pool.bundle("dungeon.fixed", json::object()), "ABYSS_ENTER");
        ASSERT_TRUE(row) << c.what;
        expect_same_rect(row->rect(), *c.expected, c.what);
        EXPECT_TRUE(entry.contains(row->rect()) || !c.moved) << c.what;
        EXPECT_EQ(row->metadata().contains("entry_original_rect"), c.moved) << c.what;
        EXPECT_EQ(row->metadata()["entry_common_interior"], bounds(entry)) << c.what;
        EXPECT_EQ(row->metadata()["entry_sibling_exclusion"], bounds(sibling)) << c.what;
        EXPECT_EQ(row->metadata()["entry_common_interior_prepared"], true) << c.what;
    }
}

TEST(MeasuredTables, CategoryTabsAreKeptOffTheirHelpIcons) {
    const fixtures::ShippedResourceScope resources;
    const CanvasContext ctx = fixtures::canvas_1080p();
    const double w = 1920, h = 1080;
    std::vector<GoddessCategoryRegion> categories;
    {
        const fixtures::RulesScope scope(fixtures::shipped_rules());
        categories = goddess_category_regions(ctx, fixtures::shipped_documents());
    }
    const auto deep = std::find_if(categories.begin(), categories.end(), [](const auto& c) { return c.module == "deep"; });
    ASSERT_NE(deep, categories.end());
    const Rect& body = deep->text_interior;
    const Rect& help = deep->help_exclusion;
    ASSERT_GT(help.left(), body.left() + 8) << "the help icon sits right of the tab's text";

    // Ends inside the icon: trimmed to end one pixel before it, centred on the measured centre.
    const Rect into_icon(body.left() + 2, body.top() + 2, help.left() + 3 - body.left() - 2, body.height() - 4);
    // Lies wholly on the icon: replaced by the body interior and flagged.
    const Rect on_icon(help.left() + 1, help.top() + 1, std::max(1.0, help.width() - 2), std::max(1.0, help.height() - 2));
    const json shipped_modes = fixtures::shipped_rules()->values()["coordinates.dungeon.routes.MODE_REGIONS"];
    for (const Rect& measured : {into_icon, on_icon}) {
        json modes = shipped_modes;
        modes["deep"] = normalised(measured, w, h);
        const PreparedRouteGeometry pool = measured_pool(
            ctx, fixtures::with_values(fixtures::shipped_rules(), {{"coordinates.dungeon.routes.MODE_REGIONS", modes}}));
        const PreparedBundle& bundle = pool.bundle("dungeon.fixed", json::object());
        const PreparedRecord* row = find_prepared_role(bundle, "dungeon.mode.deep");
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->rect().intersection(help)) << "still on the help icon";
        EXPECT_TRUE(body.contains(row->rect()));
        EXPECT_EQ(row->metadata()["help_exclusion_bounds"], bounds(help));
        EXPECT_EQ(row->metadata()["help_exclusion_prepared"], true);
        EXPECT_TRUE(row->metadata().contains("help_original_rect"));
        if (measured == into_icon) {
            EXPECT_NEAR(row->rect().right(), help.left() - 1, 1e-6);
            EXPECT_NEAR(row->rect().center().x, into_icon.center().x, 1e-6);
            EXPECT_FALSE(row->metadata().contains("help_replaced_unsafe_measured_range"));
        } else {
            EXPECT_EQ(row->metadata()["help_replaced_unsafe_measured_range"], true);
        }
        // The other tab, untouched by the icon, still records its exclusion.
        const PreparedRecord* other = find_prepared_role(bundle, "dungeon.mode.dungeon");
        EXPECT_EQ(other->metadata()["help_exclusion_prepared"], true);
        EXPECT_FALSE(other->metadata().contains("help_original_rect"));
    }
}

TEST(MeasuredTables, MissingTablesStopTheCompilationAndBadRowsOnlyTheirVariant) {
    const CanvasContext half = fixtures::canvas_half_window();
    json regions = fixtures::shipped_rules()->values()["coordinates.dungeon.profiles.HALF_REGIONS"];
    regions.erase("COMBAT_EXIT_REGION");
    EXPECT_EQ(fixtures::error_text<MiniError>([&] {
                  measured_pool(half, fixtures::with_values(fixtures::shipped_rules(),
                                                            {{"coordinates.dungeon.profiles.HALF_REGIONS", regions}}));
              }),
              "실측 창모드의 COMBAT_EXIT_REGION 영역은 미수집입니다.");
    json targets = fixtures::shipped_rules()->values()["coordinates.dungeon.profiles.ABYSS_TARGETS"];
    targets["가라앉은 유적"] = {0.1, 0.1, 0.2, 0.2};
    EXPECT_EQ(fixtures::error_text<MiniError>([&] {
                  measured_pool(fixtures::canvas_1080p(),
                                fixtures::with_values(fixtures::shipped_rules(),
                                                      {{"coordinates.dungeon.profiles.ABYSS_TARGETS", targets}}));
              }),
              "ABYSS_GROUPS has no entry for 가라앉은 유적");
    // A measured value that is neither a point nor a region: only that variant.
    const PreparedRouteGeometry pool = measured_pool(
        fixtures::canvas_1080p(),
        fixtures::with_values(fixtures::shipped_rules(), {{"coordinates.snack.CRAFT_BUTTON", {0.1, 0.2, 0.3}}}));
    ASSERT_EQ(pool.unavailable().size(), 1u);
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { pool.bundle("snack.fixed", json::object()); }),
              "prepared variant unavailable: measured value of snack.craft is neither a point nor a region");
    EXPECT_FALSE(pool.bundle("dungeon.fixed", json::object()).empty());
}

// The shipped catalogs name only what the name tables know, so the measured
// dungeon table compiles on every fixed profile.
TEST(MeasuredTables, ShippedCatalogsMeetTheNameTables) {
    const fixtures::ShippedResourceScope resources;
    const Catalog& catalog = shared_catalog();
    std::vector<std::string> abyss_names;
    for (const auto& row : catalog.abyss_catalog()["dungeons"]) abyss_names.push_back(row["name"]);
    std::vector<std::string> groups;
    for (const auto& group : fixed_dungeon::ABYSS_GROUPS) groups.emplace_back(group.label);
    EXPECT_EQ(abyss_names, groups);
    const auto levels = abyss_difficulties(fixtures::shipped_documents());
    for (const auto& row : catalog.abyss_catalog()["difficulties"]) {
        EXPECT_TRUE(levels->keys.count(row["name"].get<std::string>())) << row["name"];
    }
    std::set<std::string> dungeon_levels;
    for (const auto& level : fixed_dungeon::DIFFICULTIES) dungeon_levels.emplace(level.label);
    const json combat = base::read_json_file_strict(fixtures::shipped_resources() / "combat_catalog.json");
    for (const auto& row : combat["dungeon"]) {
        for (const auto& level : row["difficulties"]) EXPECT_TRUE(dungeon_levels.count(level)) << row["name"] << level;
    }
}

}  // namespace
}  // namespace mini_torvek
