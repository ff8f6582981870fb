// External coordinate patches applied to the pool of the shipped data.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/coords/execution_geometry.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"
#include "mini_torvek/layout/ui_rule_expression.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

RuleSnapshotPtr with_patches(json rows) {
    fixtures::RuleParts parts;
    parts.revision = "patched-1";
    parts.values = fixtures::shipped_rules()->values();
    parts.coordinates = std::move(rows);
    return fixtures::rule_snapshot(std::move(parts));
}

const json CRAFTING_TABS = {"QuickCrafting", "Altering", "SkillCrafting", "Alchemy"};

// A few scenes of the shipped data compiled by the real calculators: the
// crafting tabs, collect-all for two slot counts, a gathering detail card
// (with its observation-only rows) and the free-entry warning (with its
// derived dungeon readings).
PreparedRouteGeometryPtr small_pool(const CanvasContext& ctx) {
    const auto scope = execution_rules::use_snapshot(fixtures::shipped_rules());
    RouteCompiler c(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), shared_catalog());
    c.set_result_rules(load_result_layout_rules(fixtures::shipped_documents()));
    c.declare("processing.tabs", json::object(), {{"ordered_ids", CRAFTING_TABS}});
    c.life("processing.tabs", {{"ordered_ids", CRAFTING_TABS}});
    c.declare("processing.collect", {{"queue_count", 1}, {"upgrade_visible", false}}, {{"move_visible", false}});
    for (const int count : {2, 3}) {
        for (const bool upgrade : {false, true}) {
            c.life("processing.collect", {{"queue_count", count}, {"upgrade_visible", upgrade}, {"facility_ready", true},
                                          {"full_safe_area", true}, {"collect_enabled", true}, {"move_visible", false}});
        }
    }
    c.declare("gather.travel", {{"node_id", nullptr}, {"link_kind", "nearby"}}, {{"scroll_y", 0}});
    c.life("gather.travel", {{"node_id", "spider-web"}, {"link_kind", "nearby"}, {"detail_confirmed", true},
                             {"requirement_met", true}, {"link_confirmed", true}, {"settled", true}, {"scroll_y", 0}});
    c.declare("goddess.warning", {{"module", "dungeon"}}, json::object());
    c.dungeon("goddess.warning", {{"module", "dungeon"}}, false);
    auto pool = std::make_shared<const PreparedRouteGeometry>(c.plan());
    EXPECT_TRUE(pool->unavailable().empty());
    return pool;
}

class Patches : public ::testing::Test {
protected:
    const fixtures::ShippedResourceScope resources;
    CanvasContext ctx = fixtures::canvas_1080p();
    PreparedRouteGeometryPtr pool = small_pool(ctx);

    PreparedRouteGeometryPtr apply(const json& rows) {
        const RuleSnapshotPtr rules = with_patches(rows);
        const auto scope = execution_rules::use_snapshot(rules);
        return override_prepared(pool, ctx, *rules);
    }
    static const PreparedRecord& record(const PreparedRouteGeometry& p, const std::string& scene, const json& state,
                                        const std::string& role) {
        const PreparedRecord* r = find_prepared_role(p.bundle(scene, state), role);
        EXPECT_TRUE(r) << role;
        return *r;
    }
};

const char* const TAB = "processing.tab.Altering";

TEST_F(Patches, WithoutRowsTheSamePoolComesBack) { EXPECT_EQ(apply(json::array()), pool); }

TEST_F(Patches, MovingResizingAndListOrder) {
    const PreparedRecord& before = record(*pool, "processing.tabs", {}, TAB);
    const double s = ctx.scale();
    struct Case {
        const char* what;
        json rows;
        Rect rect;
    };
    const Rect r = before.rect();
    const Case cases[] = {
        {"offset", json::array({{{"scene", "processing.tabs"}, {"role", TAB}, {"offset_ui", {10, 0}}}}),
         Rect(r.left() + 10 * s, r.top(), r.width(), r.height())},
        {"size", json::array({{{"scene", "processing.tabs"}, {"role", TAB}, {"size_ui", {r.width() * 2 / s, r.height() / s}}}}),
         Rect(r.left(), r.top(), r.width() * 2, r.height())},
        {"rows compose in list order",
         json::array({{{"scene", "processing.*"}, {"role", "processing.tab.*"}, {"offset_ui", {10, 0}}},
                      {{"scene", "processing.tabs"}, {"role", TAB}, {"rect", {"Original.left", 100, "20px", 30}}}}),
         Rect(r.left() + 10 * s, 100, 20 * s, 30)},
    };
    for (const Case& c : cases) {
        const PreparedRouteGeometryPtr patched = apply(c.rows);
        const PreparedRecord& after = record(*patched, "processing.tabs", {}, TAB);
        EXPECT_EQ(after.rect(), c.rect) << c.what;
        // The click area is again the centre of the moved control.
        EXPECT_EQ(after.click_rect(), central_click_rect(fixtures::scoped_rules(), c.rect)) << c.what;
        EXPECT_EQ(after.metadata()["execution_rule_revision"], "patched-1") << c.what;
        ASSERT_TRUE(after.ocr_rect() && before.ocr_rect()) << c.what;
        // The reading area moves and scales with the control.
        const double sx = c.rect.width() / r.width();
        EXPECT_DOUBLE_EQ(after.ocr_rect()->left() - c.rect.left(), (before.ocr_rect()->left() - r.left()) * sx) << c.what;
        EXPECT_DOUBLE_EQ(after.ocr_rect()->width(), before.ocr_rect()->width() * sx) << c.what;
        // Everything else stays as it was.
        EXPECT_EQ(record(*patched, "processing.tabs", {}, "processing.tab.Alchemy") ==
                      record(*pool, "processing.tabs", {}, "processing.tab.Alchemy"),
                  c.what != std::string("rows compose in list order"));
    }
}

TEST_F(Patches, PatternsWhenValuesAndCounting) {
    // Matches the two upgrade states of queue count 2 and nothing else.
    const json rows = json::array({{{"scene", "processing.col*"},
                                    {"role", "processing.[c]ollect_?ll"},
                                    {"when", {{"queue_count", 2.0}}},
                                    {"visible", false}}});
    const PreparedRouteGeometryPtr patched = apply(rows);
    for (const bool upgrade : {false, true}) {
        const PreparedRecord& r = record(*patched, "processing.collect", {{"queue_count", 2}, {"upgrade_visible", upgrade}},
                                         "processing.collect_all");
        EXPECT_FALSE(r.visible());
        EXPECT_FALSE(r.click_rect());
    }
    EXPECT_TRUE(record(*patched, "processing.collect", {{"queue_count", 3}}, "processing.collect_all").visible());
    EXPECT_TRUE(shell_pattern_match("a[!b-d]?*", "axyz"));
    EXPECT_FALSE(shell_pattern_match("a[!b-d]?*", "acyz"));
    EXPECT_FALSE(shell_pattern_match("Processing.*", "processing.tabs"));
}

TEST_F(Patches, RefusalsAndTheActuatorRule) {
    const json tab = {{"scene", "processing.tabs"}, {"role", TAB}};
    const auto row = [&](const json& extra) {
        json r = tab;
        for (const auto& [k, v] : extra.items()) r[k] = v;
        return json::array({r});
    };
    struct Case {
        json rows;
        std::string message;
    };
    const Case cases[] = {
        {json::array({tab, {{"scene", "nope.*"}, {"role", "x"}}, {{"scene", "processing.tabs"}, {"role", "y?"}}}),
         "현재 준비 경로에 없는 외부 좌표 규칙: nope.*/x, processing.tabs/y?"},
        {row({{"offset_ui", {5000, 0}}}), "외부 좌표가 게임 영역 밖입니다: processing.tab.Altering"},
        {row({{"click_rect", {"Button.left - 10px", "Button.top", 4, 4}}}),
         "입력 영역은 버튼 내부여야 합니다: processing.tab.Altering"},
        {row({{"ocr_rect", {2000, 10, 10, 10}}}), "판독 영역이 게임 화면 밖입니다: processing.tab.Altering"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<ExecutionRuleError>([&] { apply(c.rows); }), c.message) << c.rows;
    }
    // `Button` is known to click and reading formulas only.
    EXPECT_NE(error_text<ExpressionError>([&] { apply(row({{"rect", {"Button.left", 0, 10, 10}}})); }),
              fixtures::NOTHING_THROWN);
    const PreparedRouteGeometryPtr clicked = apply(row({{"click_rect", {"Button.left", "Button.top", 4, 4}}}));
    const PreparedRecord& tab_after = record(*clicked, "processing.tabs", {}, TAB);
    EXPECT_EQ(tab_after.click_rect(), Rect(tab_after.rect().left(), tab_after.rect().top(), 4, 4));
    EXPECT_EQ(error_text<LayoutError>([&] { apply(row({{"rect", {0, 0, 0, 10}}})); }).empty(), false);

    // A reading region stays disabled whatever a row says.
    const json card = {{"node_id", "spider-web"}};
    const PreparedRouteGeometryPtr observed =
        apply(json::array({{{"scene", "gather.travel"}, {"role", "gather.detail.title"}, {"enabled", true}}}));
    EXPECT_FALSE(record(*observed, "gather.travel", card, "gather.detail.title").enabled());
    EXPECT_TRUE(record(*observed, "gather.travel", card, "gather.travel").enabled());
}

TEST_F(Patches, DerivedDungeonReadingsFollowTheirMovedParents) {
    const json state = {{"module", "dungeon"}};
    const PreparedBundle& before = pool->bundle("goddess.warning", state);
    std::string parent;
    int derived = 0;
    for (const auto& [role, r] : before) {
        if (role.rfind("ocr.dungeon.", 0) == 0) ++derived;
        else if (parent.empty() && r.visible()) parent = role;
    }
    ASSERT_GT(derived, 0);
    ASSERT_FALSE(parent.empty());
    const PreparedRouteGeometryPtr patched =
        apply(json::array({{{"scene", "goddess.warning"}, {"role", "*"}, {"offset_ui", {0, 10}}}}));
    const PreparedBundle& after = patched->bundle("goddess.warning", state);
    ASSERT_EQ(after.size(), before.size());
    int moved = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i].first.rfind("ocr.dungeon.", 0) == 0 && !(after[i].second.rect() == before[i].second.rect())) ++moved;
    }
    EXPECT_GT(moved, 0);
}

}  // namespace
}  // namespace mini_torvek
