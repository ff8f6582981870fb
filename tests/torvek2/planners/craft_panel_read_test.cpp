// The crafting family's popup read of the Escape receiver and the popup
// dimmer, over whole synthetic crafting screens read by a crafting session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/planners/material_escape.hpp"

namespace torvek2 {
namespace {

namespace mes = material_escape;
using fixtures::ScreenDesc;
using fixtures::XKind;
using nlohmann::json;

constexpr std::int32_t CLOSE_EVENT = 943;

// A crafting session over the kit's screens.
struct CraftPanelKit : mini_torvek::testing::MemoryKit {
    // The MMML compatibility contract the kit's source digest is taken from ships under resources/.
    fixtures::ShippedResourceScope shipped_resources;
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::CurrentUiBuilder ui{b};
    fixtures::CraftScreenBuilder screen{ui, scene};
    std::unique_ptr<mini_torvek::CurrentCraftSession> session;

    CraftPanelKit() {
        fixtures::write_client_package(client.root);
        ui.source["craft"]["ui-source"]["source_sha256"] = mini_torvek::source_contract().at("canonical_sha256");
        ui.source["craft"]["declarations"]["model_attributes"] = mini_torvek::crafting_model_attributes();
        ui.source["craft"]["recipes"]["client_revision_checks"] = {
            fixtures::CraftScreenBuilder::sheet_check(client.root, "ResourcesPackage/Starter/index", 0, 8, "CraftingRecipeSheet")};
    }
    mes::PanelRead read() {
        session = std::make_unique<mini_torvek::CurrentCraftSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources(),
                                                                     &ui.source);
        return mes::craft_panel_read(*session);
    }
};

ScreenDesc facility() {
    ScreenDesc d;
    d.panel = "CraftingFacilityPopupUIInstance";
    d.window_id = 7;
    return d;
}

// The recipe detail popup (window 9) of `recipe`, its model's root with the
// close event `close` (0: none).
ScreenDesc detail(std::int32_t recipe, std::int32_t close) {
    ScreenDesc d;
    d.panel = "CraftingPanelPopupUIInstance";
    d.window_id = 9;
    d.recipe_id = recipe;
    std::vector<fixtures::XAttr> root = {{"uiData", XKind::Element, 2}};
    if (close != 0) root.push_back({"closeEvent", XKind::Event, close});
    d.counts = {1, 20, 3};
    d.model = {{1, root, {}}, {2, {{"recipeSheetId", XKind::Int32, recipe}}, {3}}, {3, {{"value", XKind::Int32, 3}}, {}}};
    return d;
}

TEST(CraftPanelRead, TheDetailPopupOverItsFacilityGivesPointerRecipeWindowAndCloseEvent) {
    CraftPanelKit k;
    k.screen.add(facility());
    const auto popup = k.screen.add(detail(30501, CLOSE_EVENT));
    const mes::PanelRead read = k.read();
    const mes::DetailPanel panel = read("native_craft");
    EXPECT_EQ(panel.pointer, popup.instance);
    EXPECT_EQ(panel.recipe, 30501);
    EXPECT_EQ(panel.window_id, 9);
    EXPECT_EQ(panel.event_id, CLOSE_EVENT);
    // A read inside an open session keeps its guards: nothing moved.
    EXPECT_NO_THROW(k.session->assert_stable());
}

TEST(CraftPanelRead, OnlyAnOpenCraftingDetailIsRead) {
    {
        CraftPanelKit k;
        k.screen.add(facility());
        k.screen.add(detail(30501, 0));
        EXPECT_EQ(k.read()("native_craft").event_id, nullptr);
    }
    {
        CraftPanelKit k;
        k.screen.add(facility());
        EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { k.read()("native_craft"); }), mes::MSG_DETAIL_CHANGED);
    }
    {
        CraftPanelKit k;
        k.screen.add(detail(30501, CLOSE_EVENT));
        EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { k.read()("native_alter"); }), mes::MSG_PANEL_READ_ABSENT);
    }
}

}  // namespace
}  // namespace torvek2
