#include "mini_torvek/layout/screen_calculator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/rule_snapshot_parts.hpp"
#include "mini_torvek/core/rule_values.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// A snapshot holding just these values, as the rules manager would publish it.
RuleSnapshotPtr snapshot_of(const std::string& revision, json values) {
    RuleSnapshot::Parts parts;
    parts.revision = revision;
    parts.values = std::move(values);
    return std::make_shared<const RuleSnapshot>(std::move(parts));
}

// 1920 x 1080 client with a safe area that leaves out 100 px on the left, at scale 1.
CanvasContext context() {
    return resolve_canvas(Viewport(1920, 1080, {0, 0}, Rect(100, 0, 1820, 1080)), "pc", 100, "landscape",
                          CanvasProfile(1920, 1080, 1280, "test profile"), false);
}

// A calculator of the contract's shape: the canvas, explicit inputs, and named
// geometry from the execution rules in force.
RoleGeometries panel_calculator(const CanvasContext& ctx, double left_ui) {
    const RuleValue size = execution_rules::geometry("test.panel");
    const double s = ctx.scale();
    const Rect panel(ctx.safe_rect().left() + left_ui * s, 100, (*size)["width"].get<double>() * s,
                     (*size)["height"].get<double>() * s);
    RoleGeometries rows;
    rows.add("test.panel", common_record(ctx, panel, false, {{"source", "test"}}));
    rows.add("test.confirm", common_record(ctx, Rect(panel.left(), panel.bottom() - 40, 100, 40), true, {{"source", "test"}}));
    return rows;
}

TEST(ScreenCalculator, CommonRuleClipsToTheSafeAreaAndEnablesOnlyWholeActuators) {
    const CanvasContext ctx = context();
    struct Case {
        const char* name;
        Rect rect;
        bool actuator;
        std::optional<Rect> ocr;
        bool visible;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"button inside", Rect(200, 200, 100, 40), true, Rect(200, 200, 100, 40), true, true},
        {"button half outside", Rect(50, 200, 100, 40), true, Rect(100, 200, 50, 40), true, false},
        {"button wholly outside", Rect(0, 200, 80, 40), true, std::nullopt, false, false},
        {"observation region inside", Rect(200, 200, 100, 40), false, Rect(200, 200, 100, 40), true, false},
        {"button reaching past the client", Rect(1900, 200, 100, 40), true, Rect(1900, 200, 20, 40), true, false},
    };
    for (const Case& c : cases) {
        const RoleGeometry g = common_record(ctx, c.rect, c.actuator, json::object());
        EXPECT_EQ(g.rect(), c.rect) << c.name;
        EXPECT_EQ(g.ocr_rect(), c.ocr) << c.name;
        EXPECT_EQ(g.visible(), c.visible) << c.name;
        EXPECT_EQ(g.enabled(), c.enabled) << c.name;
        EXPECT_EQ(g.metadata()["actuator"], c.actuator) << c.name;
        EXPECT_EQ(g.metadata()["observation_only"], !c.actuator) << c.name;
        EXPECT_EQ(g.metadata()["runtime_click_approved"], false) << c.name;
        EXPECT_EQ(g.metadata()["coordinate_space"], "physical-client") << c.name;
        EXPECT_EQ(g.metadata()["normalized_roi"].is_null(), !c.ocr) << c.name;
    }
    const RoleGeometry half = common_record(ctx, Rect(50, 540, 100, 40), true, json::object());
    EXPECT_EQ(half.metadata()["normalized_roi"], json({100.0 / 1920, 0.5, 150.0 / 1920, 580.0 / 1080}));
}

TEST(ScreenCalculator, MetadataIsPlainDataAndRolesAreUnique) {
    const Rect r(0, 0, 10, 10);
    EXPECT_THROW(RoleGeometry(r, r, true, false, json{{"bad", NAN}}), std::invalid_argument);
    EXPECT_THROW(RoleGeometry(r, r, true, false, json::array()), std::invalid_argument);
    RoleGeometries rows;
    rows.add("quit", RoleGeometry(r, r, true, false));
    EXPECT_THROW(rows.add("quit", RoleGeometry(r, r, true, false)), LayoutError);
    EXPECT_THROW(rows.add("", RoleGeometry(r, r, true, false)), LayoutError);
}

class CalculatorRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        rules = snapshot_of("candidate", {{"coordinates.test.panel", {{"width", 400}, {"height", 200}}}});
    }
    RuleSnapshotPtr rules;
};

TEST_F(CalculatorRulesTest, LayoutErrorMarksOneVariantAndOtherFailuresStopThePreparation) {
    auto scope = execution_rules::use_snapshot(rules);
    const CanvasContext ctx = context();
    const VariantOutcome good = calculate_variant([&] { return panel_calculator(ctx, 20); });
    ASSERT_TRUE(good.available());
    EXPECT_EQ(good.rows->size(), 2u);
    EXPECT_TRUE(good.rows->at("test.confirm").enabled());

    // A control that leaves the client: this variant only.
    const VariantOutcome off = calculate_variant([&]() -> RoleGeometries {
        const RoleGeometries rows = panel_calculator(ctx, 20);
        ctx.viewport().rect_to_normalized(Rect(1900, 0, 100, 10));
        return rows;
    });
    EXPECT_FALSE(off.available());
    EXPECT_EQ(off.unavailable_reason, "rectangle is outside client");

    // A missing execution rule is not a LayoutError: the preparation stops.
    auto other = execution_rules::use_snapshot(snapshot_of("bare", json::object()));
    EXPECT_THROW(calculate_variant([&] { return panel_calculator(ctx, 20); }), ExecutionRuleError);
    EXPECT_THROW(calculate_variant([]() -> RoleGeometries { throw std::invalid_argument("rule file schema"); }),
                 std::invalid_argument);
}

TEST_F(CalculatorRulesTest, RecordsAreReproducibleThroughThePoolCache) {
    auto scope = execution_rules::use_snapshot(rules);
    const CanvasContext ctx = context();
    const RoleGeometries first = panel_calculator(ctx, 20);
    EXPECT_EQ(panel_calculator(ctx, 20), first);
    const json cached = json::parse(role_geometries_json(first).dump());
    const RoleGeometries back = role_geometries_from_json(cached);
    EXPECT_EQ(back, first);
    EXPECT_EQ(back.begin()->first, "test.panel");  // production order kept
    EXPECT_NE(panel_calculator(ctx, 21), first);
}

}  // namespace
}  // namespace mini_torvek
