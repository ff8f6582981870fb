#include "mini_torvek/layout/source_common_observation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json hud_values() {
    const json magnets = {{"menu", {-24, -16, 96, 96}}, {"map", {-136, -16, 240, 240}}, {"shortcuts", {-24, -272, 560, 120}}};
    return {{"coordinates.observation.hud.magnets", {{"landscape", magnets}, {"portrait", magnets}}},
            {"coordinates.observation.hud.menu_button_size_ui", {72, 72}},
            {"coordinates.observation.hud.minimap_key_band_ui", {8, 28}},
            {"coordinates.observation.hud.shortcut_key_band_ui", {8, 36}},
            {"coordinates.observation.common.matching_parent",
             {{"width_ui", 720},
              {"padding_ui", {24, 24, 24, 24}},
              {"description_padding_ui", {8, 16, 8, 16}},
              {"landscape_right_ui", 32},
              {"description_height_ui", 64},
              {"ocr_padding_ui", 8},
              {"flow_gap_ui", 12},
              {"target_height_ui", 72},
              {"title_width_fraction", 0.5}}},
            {"coordinates.observation.common.modal_parent", {{"width_ui", 880}, {"landscape_wide_width_ui", 1120}}}};
}

json common_result_rules() {
    json constants = json::object();
    for (const char* name : {"content_padding_x", "group_width", "button_height", "button_gap", "exit_button_width",
                             "settled_bottom", "party_landscape_right", "ordinary_area_height", "party_landscape_area_height",
                             "party_portrait_area_height", "portrait_auto_equip_area_height", "auto_retry_height",
                             "auto_retry_gap", "common_area_height"}) {
        constants[name] = 16;
    }
    constants["group_width"] = 640;
    constants["button_height"] = 80;
    constants["exit_button_width"] = 200;
    constants["content_padding_x"] = 48;
    constants["party_landscape_right"] = 56;
    return {{"schema_version", 1}, {"revision", "fixture"}, {"compiled_source_sha256", std::string(64, 'c')}, {"constants", constants}};
}

class CommonObservationTest : public ::testing::Test {
protected:
    void SetUp() override { resources.write_rule("source-result-layouts.json", common_result_rules()); }
    fixtures::ResourceFolder resources;
    execution_rules::SnapshotScope rules = execution_rules::use_snapshot(fixtures::rule_snapshot(hud_values()));
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
};

void expect_common_rect(const Rect& got, double left, double top, double width, double height) {
    EXPECT_NEAR(got.left(), left, 1e-9);
    EXPECT_NEAR(got.top(), top, 1e-9);
    EXPECT_NEAR(got.width(), width, 1e-9);
    EXPECT_NEAR(got.height(), height, 1e-9);
}

CanvasContext common_pc70(std::string_view orientation) {
    return resolve_canvas(Viewport(1920, 1080), "pc", 70, orientation, CanvasProfile(1280, 720, 1280, "pc profile"));
}

TEST_F(CommonObservationTest, HudRegionsHangFromTheSafeTopRight) {
    const RoleGeometries hud = prepare_hud_records(landscape, resources.documents());
    EXPECT_EQ(hud.at("ocr.common.hud_menu").rect(), Rect(1812, 28, 72, 72));
    EXPECT_EQ(hud.at("ocr.common.hud_map").rect(), Rect(1544, 220, 240, 28));
    EXPECT_EQ(hud.at("ocr.common.hud_shortcuts").rect(), Rect(1336, 28, 560, 280));
    const json& meta = hud.at("ocr.common.hud_map").metadata();
    EXPECT_EQ(meta["actuator"], false);
    EXPECT_EQ(meta["observation_only"], true);
    EXPECT_EQ(meta["normalized_roi"], json({1544.0 / 1920, 220.0 / 1080, 1784.0 / 1920, 248.0 / 1080}));
    EXPECT_EQ(meta["assumptions"].size(), 2u);
    EXPECT_FALSE(hud.at("ocr.common.hud_map").enabled());

    json far = hud_values();
    far["coordinates.observation.hud.magnets"]["landscape"]["menu"] = {1000, -16, 96, 96};
    auto scope = execution_rules::use_snapshot(fixtures::rule_snapshot(far));
    EXPECT_EQ(error_text<LayoutError>([&] { prepare_hud_records(landscape, resources.documents()); }),
              "HUD observation parent outside the safe client: menu");
    EXPECT_EQ(error_text<LayoutError>([&] { enrich_common_ocr(landscape, resources.documents(), "common.observe", json::object(), {}); }),
              "HUD observation parent outside the safe client: menu");
}

TEST_F(CommonObservationTest, ResultParentsOfTheWorkedClient) {
    const RoleGeometries rows = enrich_common_ocr(common_pc70("landscape"), resources.documents(), "common.observe", json::object(), {});
    expect_common_rect(rows.at("ocr.common.result_title").rect(), 42, 73.5, 1836, 222.6);
    expect_common_rect(rows.at("ocr.common.footer").rect(), 42, 888.9, 1836, 191.1);
    expect_common_rect(rows.at("ocr.common.rewards").rect(), 42, 352.8, 1836, 727.2);
    const RoleGeometries upright = enrich_common_ocr(common_pc70("portrait"), resources.documents(), "common.observe", json::object(), {});
    EXPECT_NEAR(upright.at("ocr.common.result_title").rect().top(), 98.7, 1e-9);
    expect_common_rect(upright.at("ocr.common.footer").rect(), 42, 771.3, 1836, 308.7);
    EXPECT_NEAR(upright.at("ocr.common.rewards").rect().top(), 388.5, 1e-9);

    const Rect park = result_pointer_park_rect(common_pc70("landscape"), resources.documents(), 40, 40);
    expect_common_rect(park, 1, 520, 40, 40);
    EXPECT_EQ(error_text<LayoutError>([&] { result_pointer_park_rect(common_pc70("landscape"), resources.documents(), 42, 40); }),
              "result pointer has no prepared OCR-free gutter");
}

TEST_F(CommonObservationTest, MatchingSheetAndModal) {
    const RoleGeometries rows = enrich_common_ocr(landscape, resources.documents(), "common.observe", json::object(), {});
    EXPECT_EQ(rows.at("ocr.common.matching_footer").rect(), Rect(1208, 1000, 640, 48));
    EXPECT_EQ(rows.at("ocr.common.matching_footer").ocr_rect(), Rect(1200, 992, 656, 64));
    EXPECT_EQ(rows.at("ocr.common.matching_footer").metadata()["ocr_padding_ui"], 8.0);
    EXPECT_EQ(rows.at("ocr.common.matching_title").rect(), Rect(1192, 0, 336, 884));
    EXPECT_EQ(rows.at("ocr.common.matching_title").ocr_rect(), Rect(1184, 0, 352, 892));
    EXPECT_EQ(rows.at("ocr.common.modal").rect(), Rect(400, 0, 1120, 1080));
    // In portrait the sheet is centred: its right margin is half the width left over.
    const CanvasContext upright = fixtures::canvas_at(1080, 1920, 1);
    const RoleGeometries portrait = enrich_common_ocr(upright, resources.documents(), "common.observe", json::object(), {});
    EXPECT_EQ(portrait.at("ocr.common.matching_footer").rect().left(), 180 + 40);
    EXPECT_EQ(portrait.at("ocr.common.modal").rect(), Rect(100, 0, 880, 1920));
    // Every HUD row is there too, in its place among the common rows.
    EXPECT_EQ(rows.begin()->first, "ocr.common.hud_menu");
}

TEST_F(CommonObservationTest, FooterActionCentresAreDistinctAndSorted) {
    const auto centres = [](const RoleGeometries& rows) {
        return rows.at("ocr.common.footer").metadata()["footer_action_centers"].get<std::vector<std::vector<double>>>();
    };
    // Landscape: the exit of two and of three buttons coincide; the party placement differs: 2 x 5.
    const auto wide = centres(enrich_common_ocr(landscape, resources.documents(), "common.observe", json::object(), {}));
    EXPECT_EQ(wide.size(), 10u);
    EXPECT_TRUE(std::is_sorted(wide.begin(), wide.end()));
    // Portrait: with and without party information the buttons coincide; each centre is kept once.
    const auto upright = centres(enrich_common_ocr(fixtures::canvas_at(1080, 1920, 1), resources.documents(), "common.observe", json::object(), {}));
    EXPECT_EQ(upright.size(), 5u);
    EXPECT_EQ(upright.front(), (std::vector<double>{(220 + 100) / 1080.0, (1920 - 16 - 40) / 1920.0}));
}

TEST_F(CommonObservationTest, SnackScenesGainRegionsAndAHeader) {
    RoleGeometries records;
    records.add("snack.craft", common_record(landscape, Rect(100, 100, 200, 50), true, json::object()));
    records.add("snack.away", RoleGeometry(Rect(-300, 0, 100, 50), std::nullopt, false, false));
    const RoleGeometries detail = enrich_common_ocr(landscape, resources.documents(), "snack.detail", json::object(), records);
    EXPECT_FALSE(detail.find("ocr.common.craft_header"));
    EXPECT_EQ(detail.at("snack.craft").metadata()["normalized_roi"], json({100.0 / 1920, 100.0 / 1080, 300.0 / 1920, 150.0 / 1080}));
    EXPECT_EQ(detail.at("snack.away"), records.at("snack.away"));
    const RoleGeometries menu = enrich_common_ocr(landscape, resources.documents(), "snack.menu", json::object(), records);
    EXPECT_EQ(menu.at("ocr.common.craft_header").rect(), Rect(160, 16, 1744, 64));
    EXPECT_EQ(enrich_common_ocr(fixtures::canvas_at(1080, 1920, 1), resources.documents(), "snack.list", json::object(), records)
                  .at("ocr.common.craft_header")
                  .rect(),
              Rect(16, 16, 1048, 64));
    EXPECT_EQ(enrich_common_ocr(landscape, resources.documents(), "hunt.entry", json::object(), records), records);
}

}  // namespace
}  // namespace mini_torvek
