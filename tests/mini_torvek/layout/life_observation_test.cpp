// The life observation bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "life_fixtures.hpp"
#include "mini_torvek/layout/source_gather_detail.hpp"
#include "mini_torvek/layout/source_life_observation.hpp"

namespace mini_torvek {
namespace {

using life_fixtures::canvas;
using life_fixtures::layout_error;
using life_fixtures::snapshot_of;
using nlohmann::json;

class LifeObservation : public ::testing::Test {
protected:
    LifeObservation() {
        fixtures::write_text(dir / "detail.json", life_fixtures::detail_rules().dump());
        detail = GatherDetailSource::load(dir / "detail.json");
    }
    RoleGeometries compile(const CanvasContext& ctx, json extra_rules = json::object()) {
        json values = {{"coordinates.gather.requirement_thumbnail_ui", {104, 8, 128, 128}}};
        values.update(extra_rules);
        const auto scope = execution_rules::use_snapshot(snapshot_of(values));
        return compile_life_observation(ctx, fixtures::shipped_documents(), catalog, &pack, &results, detail.get());
    }
    fixtures::TempDir dir;
    std::shared_ptr<const GatherDetailSource> detail;
    RulePack pack = life_fixtures::load_pack(life_fixtures::collect_pack_document());
    ResultLayoutRules results = life_fixtures::result_rules();
    LifeObservationCatalog catalog{{"wood", "metal"}, "wood-01", "wood", "node-short"};
};

TEST_F(LifeObservation, RegionsFollowTheirActionableScenes) {
    const RoleGeometries rows = compile(canvas(1920, 1080));
    std::vector<std::string> roles;
    for (const auto& [role, g] : rows) roles.push_back(role);
    EXPECT_EQ(roles, (std::vector<std::string>{
                         "processing.menu.heading", "processing.facility.heading", "processing.facilities.cards",
                         "processing.collect", "processing.facility.travel", "processing.recipe.body",
                         "processing.register", "processing.slot.detail", "processing.travel.question",
                         "processing.travel.confirm", "processing.travel.cancel", "processing.result.confirm",
                         "processing.result.title",
                         "gather.detail.title", "gather.detail.requirements", "gather.detail.link"}));
    const struct {
        const char* role;
        Rect rect;
    } expected[] = {
        {"processing.menu.heading", Rect(32, 0, 1824, 96)},
        {"processing.facility.heading", Rect(96, 132, 488, 40)},
        {"processing.facilities.cards", Rect(160, 96, 1728, 984)},
        {"processing.collect", Rect(1024, 860, 864, 96)},  // the buttons for one to seven slots
        {"processing.facility.travel", Rect(96, 230, 572, 62)},  // 14 + 48 units between the button tops
        {"processing.recipe.body", Rect(1216, 96, 624, 872)},
        {"processing.register", Rect(1288, 968, 552, 80)},
        {"processing.slot.detail", Rect(1168, 96, 720, 952)},
        {"processing.travel.question", Rect(682, 302, 556, 696)},
        {"processing.travel.confirm", Rect(964, 918, 274, 80)},
        {"processing.travel.cancel", Rect(682, 918, 274, 80)},
        {"processing.result.confirm", Rect(640, 968, 640, 80)},
        {"processing.result.title", Rect(750, 160, 420, 130)},
        {"gather.detail.title", Rect(728, 348, 464, 159)},
        {"gather.detail.requirements", Rect(728, 379, 464, 190)},
        {"gather.detail.link", Rect(728, 570, 464, 34)},  // narrower than the travel scene's 480 x 50 link row
    };
    for (const auto& e : expected) {
        const RoleGeometry& g = rows.at(e.role);
        EXPECT_EQ(g.rect(), e.rect) << e.role;
        EXPECT_TRUE(g.visible()) << e.role;
        EXPECT_FALSE(g.enabled()) << e.role;
        EXPECT_EQ(g.metadata()["observation_only"], true) << e.role;
        EXPECT_EQ(g.metadata()["actuator"], false) << e.role;
        EXPECT_EQ(g.metadata()["coordinate_space"], "physical-client") << e.role;
    }
    // Default paddings: 24 units for the facility heading, 8 for the link.
    EXPECT_EQ(*rows.at("processing.facility.heading").ocr_rect(), Rect(72, 108, 536, 88));
    EXPECT_EQ(rows.at("processing.facility.heading").metadata()["ocr_padding_ui"], 24.0);
    EXPECT_EQ(*rows.at("gather.detail.link").ocr_rect(), Rect(720, 562, 480, 50));
    EXPECT_EQ(*rows.at("processing.menu.heading").ocr_rect(), Rect(32, 0, 1824, 96));
    EXPECT_EQ(rows.at("processing.menu.heading").metadata()["normalized_roi"],
              json({32.0 / 1920, 0.0, 1856.0 / 1920, 96.0 / 1080}));
    EXPECT_EQ(rows.at("gather.detail.requirements").metadata()["normalized_exclusions"][0][0], (960.0 + 104) / 1920);
    EXPECT_EQ(rows.at("gather.detail.title").metadata()["candidate_assumptions"].size(), 4u);
    EXPECT_EQ(rows.at("processing.recipe.body").metadata()["candidate_assumptions"].size(), 1u);
}

TEST_F(LifeObservation, PaddingRulesGrowTheReadRegionWithinTheSafeArea) {
    const auto heading = [&](json rules) { return *compile(canvas(1920, 1080), rules).at("processing.facility.heading").ocr_rect(); };
    EXPECT_EQ(heading({{"life.observation.processing.facility.heading.padding_ui", 0}}), Rect(96, 132, 488, 40));
    EXPECT_EQ(heading({{"life.observation.processing.facility.heading.padding_ui", 200}}), Rect(0, 0, 784, 372));
    EXPECT_EQ(*compile(canvas(1920, 1080), {{"life.observation.processing.menu.heading.padding_ui", 10}})
                   .at("processing.menu.heading")
                   .ocr_rect(),
              Rect(22, 0, 1844, 106));
    EXPECT_THROW(compile(canvas(1920, 1080), {{"life.observation.processing.facility.heading.padding_ui", "24"}}),
                 ExecutionRuleError);
    EXPECT_EQ(layout_error([&] { compile(canvas(1920, 1080), {{"life.observation.gather.detail.link.padding_ui", -1}}); }),
              "execution rule life.observation.gather.detail.link.padding_ui must be a non-negative number of UI units");
}

TEST_F(LifeObservation, PortraitCollectButtonsCoincide) {
    const RoleGeometries rows = compile(canvas(1080, 1920));
    EXPECT_EQ(rows.at("processing.collect").rect(), Rect(32, 341, 120, 46));
    EXPECT_EQ(rows.at("processing.facility.heading").rect(), Rect(32, 170, 1016, 40));
    EXPECT_EQ(rows.at("gather.detail.title").rect(), Rect(308, 768, 464, 159));
}

TEST_F(LifeObservation, OneFailingRegionFailsTheWholeBundle) {
    catalog.first_node_id = "node-tall";
    EXPECT_EQ(layout_error([&] { compile(canvas(1920, 1080)); }),
              "life observation parent outside game area: gather.detail.link");
    EXPECT_EQ(layout_error([&] { compile(canvas(1920, 1080, 1, Rect(10, 0, 1910, 1080))); }),
              "processing.collect: missing landscape queue with unchanged Screen left/right/bottom");
    catalog.first_node_id = "node-missing";
    EXPECT_EQ(layout_error([&] { compile(canvas(1920, 1080)); }), "gather detail source row unavailable: node-missing");
}

}  // namespace
}  // namespace mini_torvek
