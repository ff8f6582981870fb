// MMML layout with bound callbacks, native control geometry and the
// crafting read over whole synthetic crafting screens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/detail_card.hpp"
#include "fixtures/goddess_screen.hpp"
#include "fixtures/route_screens.hpp"
#include "fixtures/error_text.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "mini_torvek/memory/mmml_source.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::ScreenDesc;
using fixtures::ScreenElement;
using fixtures::XAttr;
using fixtures::XElementDesc;
using fixtures::XKind;
using nlohmann::json;
using Kind = ScreenElement::Kind;

struct ScreenKit : testing::MemoryKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::CurrentUiBuilder ui{b};
    fixtures::CraftScreenBuilder screen{ui, scene};
    fixtures::GoddessScreenBuilder goddess{screen};
    fixtures::RouteScreensBuilder routes{screen};
    fixtures::DetailCardBuilder cards{screen};

    ScreenKit() {
        fixtures::write_client_package(client.root);
        ui.source["craft"]["ui-source"]["source_sha256"] = source_contract().at("canonical_sha256");
        ui.source["craft"]["declarations"]["model_attributes"] = crafting_model_attributes();
        ui.source["craft"]["recipes"]["client_revision_checks"] = {
            fixtures::CraftScreenBuilder::sheet_check(client.root, "ResourcesPackage/Starter/index", 0, 8, "CraftingRecipeSheet")};
    }
    std::unique_ptr<CurrentCraftSession> open(std::stop_token stop = {}) {
        return std::make_unique<CurrentCraftSession>(image.pid, std::move(stop), ReaderFactory{}, sources(), &ui.source);
    }
};

std::string screen_pending(const std::function<void()>& f) { return error_text<MapReadPending>(f); }
std::string screen_refusal(const std::function<void()>& f) { return error_text<MemoryValueError>(f); }

ScreenElement button(std::array<float, 4> rect, std::vector<XAttr> attributes = {}) {
    ScreenElement e;
    e.tag = "Button.Base";
    e.name = "0";
    e.rect_ui = rect;
    e.attributes = std::move(attributes);
    return e;
}

ScreenElement plain(std::string tag, std::string name, std::array<float, 4> rect, Kind kind) {
    ScreenElement e;
    e.tag = std::move(tag);
    e.name = std::move(name);
    e.rect_ui = rect;
    e.kind = kind;
    return e;
}

const json* candidate(const json& layout, std::int64_t index) {
    for (const json& c : layout.at("candidates")) {
        if (c.at("index") == index) return &c;
    }
    return nullptr;
}

TEST(ProcessingLayoutTest, CandidatesKeepTheirElementIndexesAndTheirBoundCallbacks) {
    ScreenKit k;
    ScreenDesc d;
    d.scale = 2.0f;
    d.screen_ui = {960, 540};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    d.elements = {button({10, 20, 100, 50}, {{"onclick", XKind::Event, 41}, {"disabled", XKind::Boolean, 0}}),
                  button({nan, 20, 100, 50}),
                  button({10, 20, 0, 50}),
                  plain("text", "title", {200, 300, 50, 20}, Kind::Root),
                  button({300, 20, 100, 50}, {{"onclick", XKind::Event, 42}}),
                  plain("vscroll", "list", {0, 100, 400, 200}, Kind::Scroll)};
    d.elements[4].layout_dirty = true;
    const auto p = k.screen.add(d);
    auto s = k.open();
    const json layout = s->processing_layout(p.handle);
    EXPECT_EQ(layout.at("window_id"), 7);
    EXPECT_EQ(layout.at("scale"), 2.0);
    EXPECT_EQ(layout.at("screen_ui"), json({960.0, 540.0}));
    EXPECT_EQ(layout.at("rect_source"), "current-mmml-output");
    std::vector<std::int64_t> indexes;
    for (const json& c : layout.at("candidates")) indexes.push_back(c.at("index").get<std::int64_t>());
    EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 3, 4, 5}));

    const json& first = *candidate(layout, 0);
    EXPECT_EQ(first.at("tag"), "Button.Base");
    EXPECT_EQ(first.at("rect_ui"), json({10.0, 20.0, 100.0, 50.0}));
    EXPECT_EQ(first.at("element_id"), 1000);
    EXPECT_EQ(first.at("runtime_attributes"), json({{"onclick", {{"event_present", true}, {"event_id", 41}}}, {"disabled", false}}));
    EXPECT_EQ(first.at("model_event_id"), 41);
    EXPECT_EQ(first.at("callback_source"), "current LayoutVM.elementIdFromElementIndex/runtimeForest");
    EXPECT_EQ(first.at("control_pointer"), p.elements[0]);
    EXPECT_TRUE(first.contains("button_pointer"));
    const json& text = *candidate(layout, 3);
    EXPECT_EQ(text.at("name"), "title");
    EXPECT_TRUE(text.contains("root_object_pointer"));
    EXPECT_FALSE(text.contains("button_pointer"));
    // A layout-dirty element keeps its attributes but no pointers.
    const json& dirty = *candidate(layout, 4);
    EXPECT_EQ(dirty.at("model_event_id"), 42);
    EXPECT_FALSE(dirty.contains("control_pointer"));
    EXPECT_FALSE(dirty.contains("button_pointer"));
    EXPECT_NO_THROW(s->assert_stable());
}

TEST(ProcessingLayoutTest, LayoutsOutsideTheirBoundsAreRefused) {
    const auto elements = [](int n) {
        std::vector<ScreenElement> out;
        for (int i = 0; i < n; ++i) out.push_back(plain("Button.Base", std::to_string(i), {1, 1, 5, 5}, Kind::None));
        return out;
    };
    struct Case {
        std::string what;
        std::function<void(ScreenDesc&)> change;
        std::string error;
        bool is_pending = false;
    };
    const std::string ok = fixtures::NOTHING_THROWN;
    const std::vector<Case> cases = {
        {"100 elements with 800 floats", [&](ScreenDesc& d) { d.elements = elements(100); d.value_floats = 800; }, ok},
        {"100 elements with 799 floats", [&](ScreenDesc& d) { d.elements = elements(100); d.value_floats = 799; },
         "current_processing_layout_values_truncated"},
        {"scale 0", [](ScreenDesc& d) { d.scale = 0; }, "current_processing_mmml_scale"},
        {"screen of 2e9", [](ScreenDesc& d) { d.screen_ui = {2e9f, 1080}; }, "현재 지도 좌표 값 오류"},
        {"two windows of one id", [](ScreenDesc& d) { d.duplicate_window = true; }, "current_processing_mmml_window_ambiguous", true},
        {"candidate index equal to the index count", [&](ScreenDesc& d) { d.elements = elements(3); d.index_count = 2; },
         "Current candidate outside element index list"},
    };
    for (const auto& c : cases) {
        ScreenKit k;
        ScreenDesc d;
        d.elements = elements(2);
        c.change(d);
        const auto p = k.screen.add(d);
        auto s = k.open();
        const auto run = [&] { s->processing_layout(p.handle); };
        EXPECT_EQ(c.is_pending ? screen_pending(run) : screen_refusal(run), c.error) << c.what;
    }
}

TEST(ControlGeometryTest, ButtonsAreMeasuredOnlyWhenRaycastableVisibleAndInsideTheClient) {
    struct Case {
        std::string what;
        std::function<void(ScreenElement&)> change;
        std::string error;  // empty: measured
        bool is_pending = false;
    };
    const std::vector<Case> cases = {
        {"measured", [](ScreenElement&) {}, ""},
        {"touching the right edge", [](ScreenElement& e) { e.rect_ui = {1820, 20, 100, 50}; }, ""},
        {"one pixel beyond the right edge", [](ScreenElement& e) { e.rect_ui = {1821, 20, 100, 50}; },
         "Current native overlay target is clipped by client viewport"},
        {"not raycastable", [](ScreenElement& e) { e.raycast = false; }, "Current graphic is not raycastable", true},
        {"culled", [](ScreenElement& e) { e.cull = 1; }, "Current target graphic is culled", true},
        {"RectTransform of another game object", [](ScreenElement& e) { e.foreign_rect = true; }, "Current graphic/rect GameObject differs"},
    };
    for (const auto& c : cases) {
        ScreenKit k;
        ScreenDesc d;
        d.elements = {button({10, 20, 100, 50})};
        c.change(d.elements[0]);
        const auto p = k.screen.add(d);
        auto s = k.open();
        const json layout = s->processing_layout(p.handle);
        const auto control = candidate(layout, 0)->at("button_pointer").get<std::uint64_t>();
        const json frame = fixtures::CraftScreenBuilder::frame(d);
        const auto run = [&] { return s->read_control_geometry(control, 0x1234, frame); };
        if (!c.error.empty()) {
            EXPECT_EQ(c.is_pending ? screen_pending(run) : screen_refusal(run), c.error) << c.what;
            continue;
        }
        const json record = run();
        EXPECT_EQ(record.at("rect_client"), json({d.elements[0].rect_ui[0], 20.0, 100.0, 50.0})) << c.what;
        EXPECT_EQ(record.at("graphic_pointer"), p.graphics[0]);
        EXPECT_EQ(record.at("control_pointer"), control);
        EXPECT_EQ(record.at("native_geometry_proof").at("confirmed"), true);
        EXPECT_EQ(record.at("native_geometry_proof").at("frame_id"), "frame-1");
        EXPECT_EQ(record.at("native_geometry_proof").at("ui_pointer"), 0x1234);
        EXPECT_EQ(record.at("profile"), "current-native-overlay");
    }
}

TEST(ControlGeometryTest, PanelRowsMeasureEachCandidateAndFailOnlyWhenNothingIsMeasured) {
    ScreenKit k;
    ScreenDesc d;
    d.scale = 2.0f;
    d.screen_ui = {960, 540};
    d.elements = {button({10, 20, 100, 50}),
                  button({900, 20, 100, 50}),  // half outside the client
                  plain("vscroll", "list", {900, 100, 100, 200}, Kind::Scroll),
                  plain("text", "title", {200, 300, 50, 20}, Kind::Root)};
    const auto p = k.screen.add(d);
    auto s = k.open();
    json panel = {{"ui_pointer", hex_address(p.instance)}, {"ui_type", d.panel}, {"layout", s->processing_layout(p.handle)}};
    detail::native_rows(*s, panel, fixtures::CraftScreenBuilder::viewport(d), fixtures::CraftScreenBuilder::frame(d));
    const json& layout = panel.at("layout");
    EXPECT_EQ(candidate(layout, 0)->at("rect_client"), json({20.0, 40.0, 200.0, 100.0}));
    EXPECT_EQ(candidate(layout, 0)->at("rect_ui"), json({10.0, 20.0, 100.0, 50.0}));
    const json& outside = *candidate(layout, 1);
    EXPECT_EQ(outside.at("native_unavailable"), true);
    EXPECT_EQ(outside.at("native_error"), "Current native overlay target is clipped by client viewport");
    EXPECT_FALSE(outside.contains("control_pointer"));
    EXPECT_FALSE(outside.contains("native_geometry_proof"));
    // A scroll viewport may reach beyond the client.
    EXPECT_EQ(candidate(layout, 2)->at("rect_client"), json({1800.0, 200.0, 200.0, 400.0}));
    EXPECT_EQ(candidate(layout, 2)->at("native_geometry_proof").at("confirmed"), true);
    EXPECT_EQ(candidate(layout, 3)->at("rect_ui"), json({200.0, 300.0, 50.0, 20.0}));

    // Buttons that all fail and no other root objects: pending with every reason once.
    ScreenKit f;
    ScreenDesc all;
    all.elements = {button({10, 20, 100, 50}), button({200, 20, 100, 50}), button({400, 20, 100, 50})};
    all.elements[0].raycast = false;
    all.elements[1].cull = 1;
    all.elements[2].raycast = false;
    const auto q = f.screen.add(all);
    auto t = f.open();
    json failing = {{"ui_pointer", hex_address(q.instance)}, {"ui_type", all.panel}, {"layout", t->processing_layout(q.handle)}};
    EXPECT_EQ(screen_pending([&] {
                  detail::native_rows(*t, failing, fixtures::CraftScreenBuilder::viewport(all), fixtures::CraftScreenBuilder::frame(all));
              }),
              "Current UI native geometry unavailable (CraftingFacilityPopupUIInstance): Current graphic is not raycastable; Current target "
              "graphic is culled");
}

// ---- the crafting read ----

ScreenDesc detail_panel(std::int32_t recipe) {
    ScreenDesc d;
    d.panel = "CraftingPanelPopupUIInstance";
    d.window_id = 9;
    d.recipe_id = recipe;
    d.counts = {1, 20, 3};
    d.elements = {button({10, 20, 100, 50}, {{"onclick", XKind::Event, 5}})};
    d.model = {{1, {{"uiData", XKind::Element, 2}}, {}}, {2, {{"recipeSheetId", XKind::Int32, recipe}}, {3}}, {3, {{"value", XKind::Int32, 3}}, {}}};
    return d;
}

TEST(CraftReadTest, ActivePanelsAreReadWithLayoutModelAndRecipe) {
    ScreenKit k;
    ScreenDesc facility;
    facility.elements = {button({10, 20, 100, 50})};
    k.screen.add(facility);
    const auto detail = k.screen.add(detail_panel(-1));
    ScreenDesc closed = detail_panel(5);
    closed.panel = "CraftingHubPopupUIInstance";
    closed.window_id = 11;
    closed.status = 1;  // not active
    k.screen.add(closed);
    auto s = k.open();
    const json read = s->current_crafting();
    EXPECT_EQ(read.at("stable"), true);
    EXPECT_EQ(read.at("process_writes"), 0);
    EXPECT_EQ(read.at("game_inputs"), 0);
    EXPECT_EQ(read.at("mmml_sha256"), source_contract().at("canonical_sha256"));
    EXPECT_EQ(read.at("current_mmml_sha256"), source_contract().at("canonical_sha256"));
    EXPECT_EQ(read.at("table_revision_sha256"), detail::digest(k.ui.source["craft"]["recipes"]["client_revision_checks"]));
    EXPECT_EQ(read.at("metadata_sha256"), k.ui.source["plan"]["metadata_sha256"]);
    std::vector<std::string> names;
    for (const auto& [name, row] : read.at("panels").items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"CraftingFacilityPopupUIInstance", "CraftingPanelPopupUIInstance"}));
    const json& panel = read.at("panels").at("CraftingPanelPopupUIInstance");
    EXPECT_EQ(panel.at("ui_pointer"), hex_address(detail.instance));
    EXPECT_EQ(panel.at("recipe_id"), 4294967295u);
    EXPECT_EQ(panel.at("maxProductCount"), 20);
    EXPECT_EQ(panel.at("initalProductCount"), 3);
    EXPECT_EQ(panel.at("layout").at("window_id"), 9);
    const Model model(panel.at("model"));
    EXPECT_EQ(model.data(), 2);
    EXPECT_EQ(model.values(3).at("value"), 3);
    EXPECT_EQ(model.values(2).at("recipeSheetId"), -1);
}

TEST(CraftReadTest, PanelLookupAndWrapperRefusals) {
    ScreenKit k;
    k.screen.add(detail_panel(1));
    k.screen.add(detail_panel(2));
    auto s = k.open();
    EXPECT_EQ(screen_pending([&] { s->active_crafting_panels(); }), "ambiguous_current_craft_panel:CraftingPanelPopupUIInstance");

    ScreenKit w;
    const auto p = w.screen.add(detail_panel(1));
    w.ui.source["craft"]["declarations"]["types"][0]["flags"] = 0;
    auto t = w.open();
    EXPECT_EQ(screen_refusal([&] { t->selected_craft_id(p.instance); }), "craft_recipe_wrapper_changed");
    w.ui.source["craft"]["declarations"]["types"][0]["flags"] = 8;
    w.ui.source["craft"]["declarations"]["types"][0]["definition_index"] = 1;
    EXPECT_EQ(screen_pending([&] { t->selected_craft_id(p.instance); }), "current_craft_recipe_runtime_definition");
}

TEST(CraftReadTest, TheModelIsCapturedOnceWithinItsBound) {
    // An element reached as a child and through an attribute is captured once.
    {
        ScreenKit k;
        ScreenDesc d = detail_panel(1);
        d.model = {{1, {{"uiData", XKind::Element, 2}}, {2}}, {2, {{"data", XKind::Element, 1}}, {}}};
        const auto p = k.screen.add(d);
        auto s = k.open();
        const json capture = s->crafting_model(p.handle);
        EXPECT_EQ(capture, json::parse(R"({"root_element_id":1,"rows":[
            {"element_id":1,"values":{"uiData":{"element_id":2}},"children":[2]},
            {"element_id":2,"values":{"data":{"element_id":1}},"children":[]}]})"));
    }
    // 4,096 elements pass; a 4,097th is pending. Each element has at most 128 children.
    for (const int count : {4096, 4097}) {
        ScreenKit k;
        ScreenDesc d = detail_panel(1);
        d.model = fixtures::wide_model(count);
        const auto p = k.screen.add(d);
        auto s = k.open();
        const auto run = [&] {
            const json capture = s->crafting_model(p.handle);
            EXPECT_EQ(capture.at("rows").size(), 4096u);
        };
        EXPECT_EQ(screen_pending(run), count == 4096 ? fixtures::NOTHING_THROWN : "craft_current_model_bound_exceeded") << count;
    }
    // Attribute names must all have a source.
    ScreenKit k;
    const auto p = k.screen.add(detail_panel(1));
    json& names = k.ui.source["craft"]["declarations"]["model_attributes"];
    names.erase(std::find(names.begin(), names.end(), "value"));
    names.erase(std::find(names.begin(), names.end(), "isMax"));
    auto s = k.open();
    EXPECT_EQ(screen_refusal([&] { s->crafting_model(p.handle); }), "craft_model_attribute_without_source:isMax,value");
}

TEST(CraftReadTest, AByteChangedBeforeTheFinalComparisonMakesTheReadPending) {
    ScreenKit k;
    const auto p = k.screen.add(detail_panel(1));
    std::size_t reads = 0;
    std::size_t check_calls = 0;
    {
        auto s = k.open();
        const std::size_t before = k.fake.read_calls();
        s->current_crafting();
        reads = k.fake.read_calls() - before;
        check_calls = s->last_check_calls();
    }
    ASSERT_GT(check_calls, 0u);
    auto s = k.open();
    const std::size_t last_before_check = k.fake.read_calls() + reads - check_calls;
    k.fake.on_read([&](std::size_t call) {
        if (call == last_before_check) k.b.i32(p.instance + 32, 21);  // maxProductCount
    });
    EXPECT_EQ(screen_pending([&] { s->current_crafting(); }), "craft_ui_changed_during_read");
}

TEST(CraftReadTest, TheShippedSourceReadsTheKitsCraftingScreens) {
    ScreenKit k;
    const json& shipped = current_ui_source();
    for (const char* section : {"plan", "key_classes", "shapes", "declarations", "craft", "goddess_declarations", "menu_declarations",
                                "abyss_declarations", "life_declarations", "life_bindings",
                                "xvalue_boolean_payloads"}) {
        EXPECT_EQ(shipped.at(section), k.ui.source.at(section)) << section;
    }
    EXPECT_TRUE(shipped.contains("provenance"));
    ScreenDesc facility;
    facility.elements = {button({10, 20, 100, 50})};
    k.screen.add(facility);
    k.screen.add(detail_panel(12));
    CurrentCraftSession s(k.image.pid, {}, ReaderFactory{}, k.sources());
    const json read = s.current_crafting();
    EXPECT_EQ(read.at("panels").at("CraftingPanelPopupUIInstance").at("recipe_id"), 12);
}

}  // namespace
}  // namespace mini_torvek
