// The calculators on the rule data that ships with the program: every rule
// file and geometry entry they read has the form they check, says it is not
// measured from the game client, and lays out the screens it is for.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/shipped_calculators.hpp"
#include "mini_torvek/layout/source_abyss_wipe_layouts.hpp"
#include "mini_torvek/layout/source_common_observation.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"
#include "mini_torvek/layout/source_dungeon_ocr_geometry.hpp"
#include "mini_torvek/layout/source_hunt_layouts.hpp"
#include "mini_torvek/layout/source_main_menu.hpp"
#include "mini_torvek/layout/source_nightmare_layouts.hpp"
#include "mini_torvek/layout/source_repair_layouts.hpp"
#include "mini_torvek/layout/source_route_states.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

class ShippedRules : public ::testing::Test {
protected:
    fixtures::ShippedResourceScope resources;
    execution_rules::SnapshotScope scope = execution_rules::use_snapshot(fixtures::rule_snapshot(fixtures::shipped_geometry_values()));
    const std::vector<CanvasContext> canvases = {fixtures::canvas_at(1920, 1080, 1), fixtures::canvas_at(3840, 2160, 2),
                                                 fixtures::canvas_at(1080, 1920, 1)};
};

TEST_F(ShippedRules, EveryRuleFileSaysItIsSynthetic) {
    for (const char* file : {"source-abyss-difficulties.json", "source-result-layouts.json", "nightmare-drill-geometry.json",
                             "abyss-wipe-geometry.json", "source-repair-route.json", "source-route-states.json",
                             "source-menu-state.json", "map-movement-geometry.json", "source-popup-layouts.json",
                             "stella-geometry.json", "bag-cleanup-geometry.json", "source-snack-layouts.json",
                             "quest-geometry.json", "source-chat-confirmation.json"}) {
        const json rule = base::read_json_file_strict(fixtures::shipped_resources() / "ui-rules" / file);
        EXPECT_NE(rule["provenance"].dump().find("NOT measured"), std::string::npos) << file;
    }
}

TEST_F(ShippedRules, EveryDungeonDestinationLaysOut) {
    const json catalog = base::read_json_file_strict(fixtures::shipped_resources() / "combat_catalog.json");
    for (const CanvasContext& ctx : canvases) {
        for (const char* module : {"dungeon", "deep"}) {
            json names = json::array({""});
            for (const json& row : catalog[module]) names.push_back(row["name"]);
            for (const json& name : names) {
                const RoleGeometries rows = calculate_dungeon_geometry(ctx, fixtures::shipped_documents(), "goddess.list", module, {},
                                                                       SceneInputs(json{{"destination_name", name}}));
                EXPECT_TRUE(rows.find("dungeon.list.section.1-1")) << module << name;
                EXPECT_FALSE(enrich_dungeon_ocr(ctx, "goddess.list", json::object(), rows).empty());
            }
            for (const char* scene : {"goddess.entry", "goddess.warning"}) {
                const RoleGeometries rows = calculate_dungeon_geometry(ctx, fixtures::shipped_documents(), scene, module);
                EXPECT_FALSE(enrich_dungeon_ocr(ctx, scene, json::object(), rows).empty()) << scene;
            }
        }
        EXPECT_FALSE(calculate_dungeon_geometry(ctx, fixtures::shipped_documents(), "abyss.entry", "abyss").empty());
        EXPECT_FALSE(calculate_dungeon_geometry(ctx, fixtures::shipped_documents(), "abyss.list", "abyss", {},
                                                SceneInputs(json{{"ordered_group_ids", {"abyss_1", "abyss_2"}}}))
                         .empty());
    }
}

TEST_F(ShippedRules, SideTripsMenusAndCommonParentsLayOut) {
    const json menu_items = [] {
        json items = json::object();
        for (const json& group : route_state_rules(fixtures::shipped_documents())->at({"menu", "groups"})) {
            for (const json& name : group) items[name.get<std::string>()] = {{"visible", true}, {"enabled", true}};
        }
        return json{{"items", items}, {"banner", false}, {"weca", true}, {"coupon", false}};
    }();
    const json recipe = {{"tables",
                          {{{"upgrade", false},
                            {"move", true},
                            {"groups", {{{{"display_name", route_state_rules(fixtures::shipped_documents())->at({"recipe", "target_display_name"})},
                                           {"event_present", true}}}}}}}}};
    const json mission = {{"description", "괴물 열 마리를 처치하세요."},
                          {"goals", {"<fontvar=1>늑대</fontvar> 처치 0/10"}},
                          {"expanded", true},
                          {"subs", {{{"hierarchy", 1}, {"description", "보상 두 배"}, {"skills", {{1, 10}}}}}}};
    for (const CanvasContext& ctx : canvases) {
        EXPECT_TRUE(hunt_geometry(ctx, fixtures::shipped_documents(), 3, 9, true, 0).find("hunt.scroll"));
        EXPECT_TRUE(nightmare_geometry(ctx, fixtures::shipped_documents(), base::WallTime{}).find("nightmare.next"));
        EXPECT_EQ(abyss_wipe_geometry(ctx, fixtures::shipped_documents()).size(), 6u);
        EXPECT_EQ(repair_static_geometry(ctx, fixtures::shipped_documents()).size(), 6u);
        EXPECT_TRUE(menu_geometry(ctx, fixtures::shipped_documents(), menu_items, "menu_abyssDungeon").find("abyss.menu"));
        EXPECT_TRUE(recipe_geometry(ctx, fixtures::shipped_documents(), recipe).find("snack.recipe"));
        EXPECT_GT(mission_height(fixtures::shipped_documents(), mission), 0);
        EXPECT_EQ(prepared_main_menu_geometry(ctx, fixtures::shipped_documents(), "abyss", base::WallTime{}).size(), 1u);
        EXPECT_GT(enrich_common_ocr(ctx, fixtures::shipped_documents(), "common.observe", json::object(), {}).size(), 6u);
        EXPECT_NO_THROW(result_pointer_park_rect(ctx, fixtures::shipped_documents(), 16 * ctx.scale(), 16 * ctx.scale()));
        EXPECT_TRUE(shop_geometry(ctx, fixtures::shipped_documents(), json{{"money", 100000}, {"cost", 12345}, {"equipped_cost", 2000}, {"tools_cost", 0}})
                        .at("repair.shop.all")
                        .enabled());
    }
}

TEST_F(ShippedRules, EveryCalculatorYieldsRowsOrALayoutError) {
    const std::vector<CanvasContext> clients = {fixtures::canvas_at(1920, 1080, 1), fixtures::canvas_at(1080, 1920, 1),
                                                fixtures::canvas_at(3840, 2160, 2), fixtures::canvas_at(2160, 3840, 2)};
    for (const CanvasContext& ctx : clients) {
        for (const fixtures::NamedCalculator& calculator : fixtures::every_calculator()) {
            const std::string where = calculator.name + " at " + std::to_string(ctx.viewport().width()) + "x" +
                                      std::to_string(ctx.viewport().height());
            // Life scenes without a route state name what they lack; every other screen lays out on the shipped data.
            const bool needs_state = calculator.name.rfind("processing.", 0) == 0 || calculator.name.rfind("gather.", 0) == 0;
            try {
                const std::size_t rows = calculator.run(ctx);
                if (!needs_state) {
                    EXPECT_GT(rows, 0u) << where;
                }
            } catch (const LayoutError& e) {
                if (!needs_state || calculator.name == "processing.storage") ADD_FAILURE() << where << ": " << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << where << " failed outside the layout contract: " << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace mini_torvek
