#include "mini_torvek/layout/source_fullscreen_popups.hpp"
#include "mini_torvek/layout/source_stella_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::expect_rect;
using fixtures::pc70;
using nlohmann::json;

json stella_rules() {
    const json centres = {{{"x", -384}, {"y", 0}}, {{"x", 0}, {"y", 0}}, {{"x", 384}, {"y", 0}}};
    return {{"schema", 1},
            {"revision", "fixture-stella-1"},
            {"provenance", "fixture stella"},
            {"landscape",
             {{"area_vcenter", 0}, {"area_width", 1200}, {"area_height", 560}, {"card_centers", centres}, {"prompt_gap", 24},
              {"prompt_width", 900}, {"prompt_width_fraction", 0.6}}},
            {"portrait",
             {{"area_vcenter", 40}, {"area_width", 960}, {"area_height", 520}, {"card_centers", centres}, {"prompt_gap", 24},
              {"prompt_width", 900}, {"prompt_width_fraction", 0.8}}},
            {"card", {{"width", 296}, {"height", 440}, {"click_inset", 24}, {"settled_after_seconds", 0.6},
                      {"click_interior_provenance", "fixture inset"}}},
            {"labels", {{"recommend_prompt", "선택하세요"}, {"confirm", "선택 완료"}}},
            {"confirm", {{"width", 320}, {"height", 80}, {"landscape_right", 48}, {"bottom", 32}, {"settled_after_seconds", 0.4}}}};
}

class StellaTest : public ::testing::Test {
protected:
    void SetUp() override {
        write(stella_rules());
        // The shipped font advances: the attendance caption is measured with them.
        resources.write_rule("source-text-metrics.json",
                             base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules" /
                                                         "source-text-metrics.json"));
    }
    void write(const json& rules) { resources.write_rule("stella-geometry.json", rules); }
    fixtures::ResourceFolder resources;
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
};

TEST_F(StellaTest, BothPhasesOfThePopup) {
    const RoleGeometries rows = stella_geometry(landscape, resources.documents());
    std::vector<std::string> roles;
    for (const auto& [role, _] : rows) roles.push_back(role);
    EXPECT_EQ(roles, (std::vector<std::string>{"popup.stella.card_area", "popup.stella.choice.1", "popup.stella.choice.2",
                                               "popup.stella.choice.3", "popup.stella.recommend_prompt", "popup.stella.confirm"}));
    EXPECT_EQ(rows.at("popup.stella.card_area").rect(), Rect(360, 260, 1200, 560));
    EXPECT_EQ(rows.at("popup.stella.choice.1").rect(), Rect(428, 320, 296, 440));
    EXPECT_EQ(rows.at("popup.stella.choice.3").rect(), Rect(1196, 320, 296, 440));
    const json& card = rows.at("popup.stella.choice.2").metadata();
    EXPECT_EQ(card["choice"], 2);
    EXPECT_EQ(card["selected_index"], 1);
    EXPECT_EQ(card["source_click_interior"], json({836, 344, 1084, 736}));
    EXPECT_EQ(card["settled_after_seconds"], 0.6);
    EXPECT_TRUE(rows.at("popup.stella.choice.2").enabled());
    EXPECT_EQ(rows.at("popup.stella.recommend_prompt").rect(), Rect(384, 0, 1152, 236));
    EXPECT_FALSE(rows.at("popup.stella.recommend_prompt").enabled());
    EXPECT_EQ(rows.at("popup.stella.confirm").rect(), Rect(1552, 968, 320, 80));
    for (const auto& [role, row] : rows) {
        EXPECT_EQ(row.metadata()["scene"], "popup.dismiss") << role;
        EXPECT_EQ(row.metadata()["kind"], "stella") << role;
        EXPECT_EQ(row.metadata()["source"], "fixture stella") << role;
        EXPECT_EQ(row.metadata()["rule_sha256"].get<std::string>().size(), 64u) << role;
    }

    // A bottom inset of 40 px lowers the area by half of it in landscape, never in portrait.
    const CanvasContext inset = fixtures::canvas_at(1920, 1080, 1, Rect(0, 0, 1920, 1040));
    EXPECT_EQ(stella_geometry(inset, resources.documents()).at("popup.stella.card_area").rect().center().y, 520 + 20);
    const CanvasContext upright = fixtures::canvas_at(1080, 1920, 1, Rect(0, 0, 1080, 1880));
    EXPECT_EQ(stella_geometry(upright, resources.documents()).at("popup.stella.card_area").rect().center().y, 940 + 40);
    EXPECT_EQ(stella_geometry(upright, resources.documents()).at("popup.stella.recommend_prompt").rect().width(), 900);
    EXPECT_EQ(stella_geometry(upright, resources.documents()).at("popup.stella.confirm").rect(), Rect(380, 1880 - 112, 320, 80));
}

TEST_F(StellaTest, EdgesOfTheRules) {
    // An inset just below half the card height leaves a thin interior; exactly half is refused.
    json rules = stella_rules();
    rules["card"]["width"] = 500;
    rules["card"]["click_inset"] = 219.5;
    write(rules);
    EXPECT_EQ(stella_geometry(landscape, resources.documents()).at("popup.stella.choice.1").metadata()["source_click_interior"][1], 320 + 219.5);
    rules["card"]["click_inset"] = 220;
    write(rules);
    EXPECT_EQ(error_text<LayoutError>([&] { stella_geometry(landscape, resources.documents()); }), "Stella card interior/three-card layout required");

    // A card partly outside the safe area is neither visible nor enabled; the others stay usable.
    rules = stella_rules();
    rules["landscape"]["card_centers"][0]["x"] = -900;
    write(rules);
    const RoleGeometries shifted = stella_geometry(landscape, resources.documents());
    EXPECT_FALSE(shifted.at("popup.stella.choice.1").visible());
    EXPECT_FALSE(shifted.at("popup.stella.choice.1").enabled());
    EXPECT_TRUE(shifted.at("popup.stella.choice.2").enabled());

    // A gap of 0 makes the prompt touch the area; an area reaching the safe top fails.
    rules = stella_rules();
    rules["landscape"]["prompt_gap"] = 0;
    write(rules);
    EXPECT_EQ(stella_geometry(landscape, resources.documents()).at("popup.stella.recommend_prompt").rect().bottom(), 260);

    const struct {
        std::function<void(json&)> change;
        const char* message;
    } cases[] = {
        {[](json& r) { r["landscape"]["area_height"] = 1080; }, "no bounded Stella recommendation prompt parent"},
        {[](json& r) { r["landscape"]["card_centers"].erase(2); }, "Stella card interior/three-card layout required"},
        {[](json& r) { r["card"]["height"] = true; }, "invalid Stella rule: card.height"},
        {[](json& r) { r["card"]["click_inset"] = -1; }, "invalid Stella rule: card.click_inset"},
        {[](json& r) { r["landscape"]["area_width"] = 0; }, "invalid Stella rule: landscape.area_width"},
        {[](json& r) { r["landscape"]["card_centers"][1]["y"] = "0"; }, "invalid Stella rule: landscape.card_centers.1.y"},
        {[](json& r) { r["confirm"]["landscape_right"] = -4; }, "invalid Stella rule: confirm.landscape_right"},
        {[](json& r) { r["schema"] = 2; }, "Stella layout schema/revision required"},
        {[](json& r) { r["revision"] = "  "; }, "Stella layout schema/revision required"},
    };
    for (const auto& c : cases) {
        json broken = stella_rules();
        c.change(broken);
        write(broken);
        EXPECT_EQ(error_text<LayoutError>([&] { stella_geometry(landscape, resources.documents()); }), c.message);
    }
}

TEST_F(StellaTest, DismissalControlsOfTheWorkedClient) {
    const CanvasContext ctx = pc70();
    expect_rect(popup_records(ctx, resources.documents(), "stella").at("popup.stella.dismiss").rect(), 1836, 16.8, 67.2, 67.2);
    expect_rect(popup_records(ctx, resources.documents(), "attendance_intro").at("popup.attendance_intro.dismiss").rect(), 67.2, 531.6, 25.2, 16.8);
    expect_rect(popup_records(ctx, resources.documents(), "cooperative").at("popup.cooperative.dismiss").rect(), 632.4, 962.4, 655.2, 84);
    const RoleGeometry weekly = popup_records(ctx, resources.documents(), "cooperative_weekly").at("popup.cooperative_weekly.dismiss");
    expect_rect(weekly.rect(), 632.4, 962.4, 255.36, 84);
    EXPECT_TRUE(weekly.enabled());
    EXPECT_EQ(weekly.metadata()["caption"], "닫기");
    EXPECT_EQ(weekly.metadata()["revision"], "fullscreen-dismiss-layout-20261012-r3");
    EXPECT_EQ(weekly.metadata()["source_functions"], json({574, 205, 163}));
    EXPECT_EQ(popup_records(ctx, resources.documents(), "stella").size(), 7u);  // the X and the six Stella rows
    EXPECT_EQ(popup_records(ctx, resources.documents(), "attendance").at("popup.attendance.dismiss").metadata()["caption"], "출석부 건너뛰기");
    EXPECT_EQ(error_text<LayoutError>([&] { popup_records(ctx, resources.documents(), "event"); }), "unmapped fullscreen-popup kind: event");

    // A control sticking out of a narrow client stays, neither visible nor enabled.
    const RoleGeometry narrow = popup_records(fixtures::canvas_at(600, 1080, 1), resources.documents(), "cooperative").at("popup.cooperative.dismiss");
    EXPECT_FALSE(narrow.visible());
    EXPECT_FALSE(narrow.enabled());
}

TEST_F(StellaTest, SkipButtonWidthIsClamped) {
    // The caption has seven syllables and one space; give them advances that measure 40 and 250 units at size 20.
    json metrics = base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules" /
                                               "source-text-metrics.json");
    metrics["advances"][" "] = 250;
    for (const auto& [syllable, width] : {std::pair{250, 108.0}, std::pair{1750, 228.0}}) {
        metrics["ranges"] = json::array({{44032, 55203, syllable}});
        resources.write_rule("source-text-metrics.json", metrics);
        EXPECT_EQ(popup_records(landscape, resources.documents(), "attendance").at("popup.attendance.dismiss").rect(),
                  Rect(1920 - 16 - width, 31, width, 34));
    }
}

TEST_F(StellaTest, ObservationBandsOfTheWorkedClient) {
    const CanvasContext ctx = pc70();
    const PopupBands bands = popup_bands(ctx, resources.documents());
    EXPECT_EQ(bands.size(), 15u);
    const auto band = [&](const std::string& name) {
        for (const auto& [n, r] : bands) {
            if (n == name) return Rect(r[0] * 1920, r[1] * 1080, (r[2] - r[0]) * 1920, (r[3] - r[1]) * 1080);
        }
        throw std::out_of_range(name);
    };
    const auto near = [](const Rect& got, double l, double t, double w, double h) {
        EXPECT_NEAR(got.left(), l, 1e-6);
        EXPECT_NEAR(got.top(), t, 1e-6);
        EXPECT_NEAR(got.width(), w, 1e-6);
        EXPECT_NEAR(got.height(), h, 1e-6);
    };
    near(band("stella_title"), 0, 0, 945, 100.8);
    near(band("cooperative_title"), 42, 73.5, 1836, 340.2);
    near(band("cooperative_body"), 42, 252, 1836, 483);
    near(band("event_footer"), 296.4, 909.6, 1327.2, 46.2);
    near(band("cooperative_weekly_body"), 960, 0, 876, 962.4);
    near(band("cooperative_weekly_join"), 904.56, 962.4, 383.04, 84);
    near(band("close"), 1836, 16.8, 67.2, 67.2);
    EXPECT_EQ(bands.back().first, "stella_confirm");

    // A safe area no taller than 368 units leaves no cooperative body.
    EXPECT_EQ(error_text<LayoutError>([&] { popup_bands(fixtures::canvas_at(1920, 1080, 1, Rect(0, 0, 1920, 368)), resources.documents()); }),
              "no bounded cooperative body observation region");
}

}  // namespace
}  // namespace mini_torvek
