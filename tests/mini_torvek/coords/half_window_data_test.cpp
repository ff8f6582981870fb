#include "mini_torvek/coords/half_window_data.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

const json& shipped() {
    static const json document =
        base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "half-window-life.json");
    return document;
}

std::string refusal(const json& document) {
    return error_text<std::invalid_argument>([&] { validate_half_window_document(document); });
}

TEST(HalfWindowData, TheShippedTableLoadsAndMatchesTheCatalogs) {
    HalfWindowData data(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "half-window-life.json");
    const json all = data.half_data();
    EXPECT_EQ(all["gather"].size(), 78u);
    EXPECT_EQ(all["processing"].size(), 91u);
    EXPECT_NE(all["provenance"].get<std::string>().find("NOT measured"), std::string::npos);
    const json catalog = base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" /
                                                     "gather_catalog.json");
    for (const json& group : catalog["groups"]) {
        for (const json& node : group["nodes"]) {
            EXPECT_EQ(data.gather_entry(node["id"].get<std::string>())["name"], node["name"]);
        }
    }
    const json local = data.processing_entry("wood-01");
    EXPECT_EQ(local["local"], true);
    EXPECT_EQ(local["group"], "wood");
    EXPECT_EQ(local["recipe_region"], all["processing"]["wood-01"]["local"]["recipe_region"]);
    EXPECT_EQ(data.processing_entry("wood-01", false)["recipe_region"], all["processing"]["wood-01"]["remote"]["recipe_region"]);
    EXPECT_EQ(error_text<MiniError>([&] { data.gather_entry("nowhere"); }), "수집된 창모드 채집 품목이 아닙니다.");
    EXPECT_EQ(error_text<MiniError>([&] { data.processing_entry("nowhere"); }), "수집된 창모드 가공 품목이 아닙니다.");
}

TEST(HalfWindowData, CopiesAreIndependent) {
    HalfWindowData data(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "half-window-life.json");
    json first = data.half_data();
    first["gather"].clear();
    json entry = data.gather_entry("spider-web");
    entry["name"] = "changed";
    EXPECT_EQ(data.half_data()["gather"].size(), 78u);
    EXPECT_EQ(data.gather_entry("spider-web")["name"], "거미줄");
}

TEST(HalfWindowData, AFailedLoadIsTriedAgain) {
    fixtures::TempDir dir;
    HalfWindowData data(dir / "half-window-life.json");
    EXPECT_EQ(error_text<MiniError>([&] { data.half_data(); }), MSG_HALF_WINDOW_DATA);
    fixtures::write_text(dir / "half-window-life.json", "{ not json");
    EXPECT_EQ(error_text<MiniError>([&] { data.gather_entry("spider-web"); }), MSG_HALF_WINDOW_DATA);
    fixtures::write_text(dir / "half-window-life.json", shipped().dump());
    EXPECT_EQ(data.half_data()["gather"].size(), 78u);
}

TEST(HalfWindowData, EachRefusalOfTheDocument) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string reason;
    };
    const auto step = [](json& d) -> json& { return d["gather"]["spider-web"]["steps"][1]; };
    const auto scroll = [](json& d) -> json& { return d["processing"]["wood-08"]["local"]["scroll_steps"][0]; };
    const std::vector<Case> cases = {
        {"profile", [](json& d) { d["game_ui_percent"] = 80; }, "unsupported half-window profile"},
        {"77 gathering entries", [](json& d) { d["gather"].erase("spider-web"); }, "incomplete gathering data"},
        {"90 processing entries", [](json& d) { d["processing"].erase("wood-01"); }, "incomplete processing data"},
        {"identity", [](json& d) { d["gather"]["spider-web"]["id"] = "x"; }, "invalid gathering identity"},
        {"alias", [](json& d) { d["gather"]["spider-web"]["title_aliases"].push_back("거미 줄"); },
         "unregistered gathering title alias"},
        {"zero-width region", [](json& d) { d["gather"]["spider-web"]["panel_region"] = {0.2, 0.1, 0.2, 0.3}; },
         "invalid gathering region: spider-web:panel_region"},
        {"short tape", [](json& d) { d["gather"]["spider-web"]["steps"].erase(1); }, "missing gathering tape"},
        {"not an object", [&](json& d) { step(d) = "click"; }, "invalid step"},
        {"another key", [&](json& d) { d["gather"]["spider-web"]["steps"][0]["key"] = "V"; }, "unregistered life key"},
        {"click region", [&](json& d) { step(d)["region"] = {0.5, 0.5, 0.4, 0.6}; }, "invalid click region"},
        {"kind", [&](json& d) { step(d)["kind"] = "drag"; }, "unregistered step"},
        {"delay", [&](json& d) { step(d)["delay_after_seconds"] = 3.5; }, "invalid step delay"},
        {"scroll point", [&](json& d) { scroll(d)["point"] = {0.5, 1.5}; }, "invalid scroll point"},
        {"delta 120", [&](json& d) { scroll(d)["delta"] = 120; }, "invalid scroll delta"},
        {"delta as a float", [&](json& d) { scroll(d)["delta"] = 600.0; }, "invalid scroll delta"},
        {"repeat 31", [&](json& d) { scroll(d)["repeat"] = 31; }, "invalid scroll repeat"},
        {"unbound tape", [](json& d) { d["gather"]["spider-web"]["steps"].back()["region"] = {0, 0, 1, 1}; },
         "unbound gathering tape"},
        {"unconfirmed row", [](json& d) { d["gather"]["spider-web"]["evidence"]["row_open_confirmed"] = false; },
         "unconfirmed gathering row"},
        {"processing identity", [](json& d) { d["processing"]["wood-01"]["facility_region"] = {0, 0}; },
         "invalid processing identity"},
        {"recipe region", [](json& d) { d["processing"]["wood-01"]["remote"].erase("recipe_region"); },
         "invalid recipe region: wood-01"},
        {"viewport", [](json& d) { d["processing"]["wood-01"]["local"]["viewport"] = "middle"; },
         "unregistered recipe viewport"},
        {"control region", [](json& d) { d["processing_controls"]["register"] = {0, 0, 2, 1}; },
         "invalid processing control: register"},
        {"storage confirmation", [](json& d) { d["processing_controls"]["storage_confirm"] = {0.1, 0.1, 0.2, 0.2}; },
         "unmeasured storage confirmation must stay absent"},
        {"facility region", [](json& d) { d["processing_controls"]["facilities"]["wood"] = nullptr; },
         "invalid facility region"},
        {"scroll to top", [](json& d) { d["processing_controls"]["scroll_top"]["delta"] = 5; }, "invalid scroll delta"},
    };
    ASSERT_EQ(refusal(shipped()), fixtures::NOTHING_THROWN);
    for (const Case& c : cases) {
        json d = shipped();
        c.change(d);
        EXPECT_EQ(refusal(d), c.reason) << c.what;
    }
}

TEST(HalfWindowData, AcceptedEdgesAndTheOneAliasNode) {
    json d = shipped();
    d["gather"]["spider-web"]["panel_region"] = {0, 0, 1, 1};
    d["processing"]["wood-08"]["local"]["scroll_steps"][0].erase("repeat");
    d["processing_controls"]["storage_confirm"] = nullptr;
    EXPECT_EQ(refusal(d), fixtures::NOTHING_THROWN);

    // The only title alias the table may carry, with its reviewed evidence.
    json node = d["gather"]["spider-web"];
    d["gather"].erase("spider-web");
    node["id"] = "insect-009";
    node["name"] = "일렁이는 빛 무리";
    node["title_aliases"] = {"일렁이는 빛 무리", "일렇이는 빛 무리"};
    node["title_alias_evidence"] = {{"source_sha256", HALF_WINDOW_ALIAS_EVIDENCE_SHA256},
                                    {"ocr_text", "일렇이는 빛 무리"},
                                    {"visually_reviewed_title", "일렁이는 빛 무리"},
                                    {"decision", "accepted_visual_identity_only"}};
    d["gather"]["insect-009"] = node;
    EXPECT_EQ(refusal(d), fixtures::NOTHING_THROWN);
    d["gather"]["insect-009"]["title_alias_evidence"]["source_sha256"] = std::string(64, '0');
    EXPECT_EQ(refusal(d), "unverified gathering OCR alias");
}

}  // namespace
}  // namespace mini_torvek
