#include "mini_torvek/layout/source_dungeon_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "dungeon_fixtures.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/layout/source_dungeon_ocr_geometry.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

class DungeonDispatchTest : public ::testing::Test {
protected:
    RoleGeometries list(const json& inputs, const std::vector<std::string>& enabled = {}) {
        return calculate_dungeon_geometry(landscape, rules.resources.documents(), "abyss.list", "abyss", enabled, SceneInputs(inputs));
    }
    dungeon_fixtures::DungeonRules rules;
    // Abyss cards here: 720 wide at x 1152, the list viewport from y 96.
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
};

TEST_F(DungeonDispatchTest, RecordsCarryRoleVisibilityAndRouteEnabling) {
    const json ids = {{"ordered_group_ids", {"a", "b", "c"}}, {"scroll_offset", 76}};
    const RoleGeometries observed = list(ids);
    for (const auto& [role, record] : observed) {
        EXPECT_EQ(record.carried_role(), role);
        EXPECT_FALSE(record.enabled()) << role;
        EXPECT_EQ(record.metadata()["candidate"], true);
        EXPECT_EQ(record.metadata()["runtime_click_approved"], false);
        EXPECT_EQ(record.metadata()["coordinate_space"], "physical-client");
        EXPECT_EQ(record.metadata()["scene"], "abyss.list");
        EXPECT_EQ(record.metadata()["module"], "abyss");
        EXPECT_EQ(record.metadata()["scale"], 1.0);
        EXPECT_EQ(record.metadata()["enabled_from_route"], false);
        EXPECT_EQ(record.metadata()["provenance"], "source-with-experimental-assumption");
    }
    // Card a reaches above the viewport: visible, not fully, never enabled even when listed.
    const RoleGeometries routed = list(ids, {"abyss.list.group.a", "abyss.list.group.b"});
    const RoleGeometry& a = routed.at("abyss.list.group.a");
    EXPECT_EQ(a.rect(), Rect(1152, 20, 720, 144));
    EXPECT_EQ(a.ocr_rect(), Rect(1152, 96, 720, 68));
    EXPECT_TRUE(a.visible());
    EXPECT_EQ(a.metadata()["fully_visible"], false);
    EXPECT_FALSE(a.enabled());
    EXPECT_EQ(a.metadata()["enabled_from_route"], true);
    EXPECT_TRUE(routed.at("abyss.list.group.b").enabled());
    EXPECT_EQ(routed.at("abyss.list.group.b").metadata()["fully_visible"], true);
    EXPECT_FALSE(routed.at("abyss.list.group.c").enabled());

    const RoleGeometry gone = list({{"ordered_group_ids", {"a", "b"}}, {"scroll_offset", 152}}).at("abyss.list.group.a");
    EXPECT_FALSE(gone.visible());
    EXPECT_FALSE(gone.ocr_rect().has_value());

    // The game's own disabled state wins over the route.
    const RoleGeometries party =
        calculate_dungeon_geometry(landscape, rules.resources.documents(), "abyss.entry", "abyss", {"abyss.party.solo", "abyss.party.together"},
                                   SceneInputs(json{{"selected_party", "solo"}}));
    EXPECT_FALSE(party.at("abyss.party.solo").enabled());
    EXPECT_TRUE(party.at("abyss.party.together").enabled());
}

TEST_F(DungeonDispatchTest, RequestsAreCheckedBeforeAndAfterTheScene) {
    std::vector<std::string> too_many;
    for (int i = 0; i < 65; ++i) too_many.push_back("role." + std::to_string(i));
    const std::string roles = "enabled_roles must be a bounded sequence of unique role IDs";
    const json group = {{"ordered_group_ids", {"a"}}};
    struct Case {
        std::string scene;
        std::string module;
        std::vector<std::string> enabled;
        json inputs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"abyss.list", "raid", {}, group, "resolved canvas and named dungeon module required"},
        // Bad role lists are refused before any calculation, even of an unknown scene.
        {"nightmare", "abyss", {"a.b", "a.b"}, group, roles},
        {"nightmare", "abyss", too_many, group, roles},
        {"nightmare", "abyss", {""}, group, roles},
        {"abyss.list", "deep", {}, group, "Abyss list requires the Abyss module"},
        {"abyss.entry", "deep", {}, json::object(), "Abyss entry requires the Abyss module"},
        {"goddess.list", "abyss", {}, json::object(), "Goddess source scenes require normal/deep module"},
        {"goddess.warning", "vanguard", {}, json::object(), "Goddess source scenes require normal/deep module"},
        {"nightmare", "abyss", {}, group, "unsupported dungeon menu scene"},
        {"abyss.list", "abyss", {}, {{"ordered_group_ids", {"a"}}, {"mission_index", 0}},
         "unknown source dungeon inputs: mission_index"},
        {"goddess.warning", "deep", {}, {{"z_extra", 1}, {"a_extra", 2}}, "unknown source dungeon inputs: a_extra, z_extra"},
        {"abyss.list", "abyss", {"abyss.list.group.b"}, group, "enabled role is absent from the current calculated scene"},
        {"abyss.entry", "abyss", {"abyss.entry.title"}, json::object(), "non-actuator source parent cannot be enabled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] {
                      calculate_dungeon_geometry(landscape, rules.resources.documents(), c.scene, c.module, c.enabled, SceneInputs(c.inputs));
                  }),
                  c.message)
            << c.scene << " " << c.module;
    }
    // The limit itself passes: 64 groups, every card listed as interactive.
    json ids = json::array();
    std::vector<std::string> all;
    for (int i = 0; i < 64; ++i) {
        ids.push_back("g" + std::to_string(i));
        all.push_back("abyss.list.group.g" + std::to_string(i));
    }
    EXPECT_EQ(list({{"ordered_group_ids", ids}}, all).size(), 64u);
}

TEST(DungeonGeometryRecord, MetadataIsCopiedWhenMade) {
    json meta = {{"actuator", true}, {"assumptions", json::array()}};
    const DungeonGeometry record("abyss.entry.confirm", Rect(0, 0, 10, 10), Rect(0, 0, 10, 10), true, false, meta);
    meta["actuator"] = false;
    EXPECT_EQ(record.metadata()["actuator"], true);
    EXPECT_EQ(record.role(), "abyss.entry.confirm");
    const RoleGeometry copy = record.with_metadata({{"actuator", false}});
    EXPECT_EQ(copy.carried_role(), "abyss.entry.confirm");
    EXPECT_EQ(record.metadata()["actuator"], true);
    // The typed record survives the pool cache's JSON round trip.
    RoleGeometries rows;
    rows.add("abyss.entry.confirm", record);
    EXPECT_EQ(role_geometries_from_json(json::parse(role_geometries_json(rows).dump())), rows);
}

// Members set on a record change no other record sharing its metadata, and
// are checked as plain data like the rest.
TEST(DungeonGeometryRecord, MembersSetLeaveSharersAlone) {
    const DungeonGeometry record("dungeon.entry.mission", Rect(0, 0, 10, 10), Rect(0, 0, 10, 10), true, false,
                                 {{"actuator", true}, {"assumptions", {"a"}}});
    RoleGeometry sharer = record;
    const RoleGeometry changed = std::move(sharer).with_members({{"assumptions", json::array()}, {"mission_id", 11}});
    EXPECT_EQ(changed.metadata(), json({{"actuator", true}, {"assumptions", json::array()}, {"mission_id", 11}}));
    EXPECT_EQ(changed.carried_role(), "dungeon.entry.mission");
    EXPECT_EQ(changed.rect(), record.rect());
    EXPECT_EQ(record.metadata(), json({{"actuator", true}, {"assumptions", {"a"}}}));

    // Held by no one else, the same object is changed where it is.
    RoleGeometry alone = DungeonGeometry("dungeon.entry.mission", Rect(0, 0, 10, 10), std::nullopt, true, false, {{"actuator", true}});
    const json* object = &alone.metadata();
    const RoleGeometry moved = std::move(alone).with_members({{"state_bound", true}});
    EXPECT_EQ(&moved.metadata(), object);
    EXPECT_EQ(moved.metadata(), json({{"actuator", true}, {"state_bound", true}}));

    EXPECT_THROW(RoleGeometry(record).with_members({{"bad", std::nan("")}}), std::invalid_argument);
    EXPECT_THROW(RoleGeometry(record).with_members(json::array()), std::invalid_argument);
    EXPECT_EQ(record.metadata(), json({{"actuator", true}, {"assumptions", {"a"}}}));
}

TEST_F(DungeonDispatchTest, RuleDataOfTheWrongFormMarksOnlyTheVariant) {
    const auto with = [](const std::function<void(json&)>& change) {
        json values = dungeon_fixtures::geometry_values();
        change(values);
        return fixtures::rule_snapshot(values);
    };
    struct Case {
        RuleSnapshotPtr rules;
        std::string scene;
        std::string message;
    };
    const std::vector<Case> cases = {
        {with([](json& v) { v["coordinates.dungeon.stage.layout"]["cell"] = "wide"; }), "goddess.list",
         "geometry dungeon.stage.layout.cell must be 2 finite numbers"},
        {with([](json& v) { v["coordinates.dungeon.stage.layout"].erase("boss_scale"); }), "goddess.list",
         "missing source dungeon input: boss_scale"},
        {with([](json& v) { v["coordinates.dungeon.stage.layout"]["groups"][0]["stage_types"] = std::vector<int>(11, 0); }),
         "goddess.list", "stage graph group 1 has more than 10 cells"},
        {with([](json& v) { v["coordinates.dungeon.stage.symbols"] = json::array(); }), "goddess.list",
         "geometry dungeon.stage.symbols must be a mapping"},
        {with([](json& v) { v["coordinates.dungeon.abyss.footer"]["left_fraction"] = 1.5; }), "abyss.entry",
         "geometry dungeon.abyss.footer.left_fraction must be a fraction between 0 and 1"},
        {with([](json& v) { v["coordinates.dungeon.goddess.entry_back"]["rect_ui"] = {0, 0, 0, 10}; }), "goddess.entry",
         "geometry dungeon.goddess.entry_back.rect_ui must be x, y, width and height with a positive size"},
    };
    for (const Case& c : cases) {
        auto scope = execution_rules::use_snapshot(c.rules);
        const std::string module = c.scene.rfind("abyss", 0) == 0 ? "abyss" : "dungeon";
        const VariantOutcome outcome =
            calculate_variant([&] { return calculate_dungeon_geometry(landscape, rules.resources.documents(), c.scene, module); });
        EXPECT_FALSE(outcome.available());
        EXPECT_EQ(outcome.unavailable_reason, c.message);
    }
    // A geometry missing altogether is the rules' own failure: the preparation stops.
    auto scope = execution_rules::use_snapshot(with([](json& v) { v.erase("coordinates.dungeon.abyss.footer"); }));
    EXPECT_THROW(calculate_variant([&] { return calculate_dungeon_geometry(landscape, rules.resources.documents(), "abyss.entry", "abyss"); }),
                 ExecutionRuleError);
}

class DungeonOcrTest : public DungeonDispatchTest {};

std::vector<std::string> crop_roles(const RoleGeometries& rows) {
    std::vector<std::string> out;
    for (const auto& [role, _] : rows) {
        if (role.rfind("ocr.dungeon.", 0) == 0) out.push_back(role);
    }
    return out;
}

TEST_F(DungeonOcrTest, EntryScreenCropsInTheirOrder) {
    const RoleGeometries records = calculate_dungeon_geometry(landscape, rules.resources.documents(), "goddess.entry", "dungeon");
    const RoleGeometries rows = enrich_dungeon_ocr(landscape, "goddess.entry", json::object(), records);
    EXPECT_EQ(crop_roles(rows), (std::vector<std::string>{"ocr.dungeon.title.0", "ocr.dungeon.toggle.0",
                                                          "ocr.dungeon.matching.0", "ocr.dungeon.options.0",
                                                          "ocr.dungeon.options.1", "ocr.dungeon.options.2",
                                                          "ocr.dungeon.options.3", "ocr.dungeon.footer.0",
                                                          "ocr.dungeon.options.4"}));
    for (const auto& [role, record] : records) EXPECT_EQ(rows.at(role), record) << role;

    // The title band reaches past the safe top: cut, not fully visible, its recovery crop cut too.
    const RoleGeometry& title = rows.at("ocr.dungeon.title.0");
    EXPECT_EQ(title.rect(), Rect(-24, -24, 1968, 148));
    EXPECT_EQ(title.ocr_rect(), Rect(0, 0, 1920, 124));
    EXPECT_TRUE(title.visible());
    EXPECT_FALSE(title.enabled());
    EXPECT_EQ(title.metadata()["fully_visible"], false);
    EXPECT_EQ(title.metadata()["normalized_recovery_roi"], json({0.0, 0.0, 1.0, 172.0 / 1080}));
    EXPECT_EQ(title.metadata()["text_allocation_bounds"], json({0, 0, 1920, 100}));
    EXPECT_EQ(title.metadata()["ocr_padding_ui"], 24.0);
    EXPECT_EQ(title.metadata()["ocr_only"], true);
    EXPECT_EQ(title.metadata()["scene"], "goddess.entry");

    // The footer crop is the union of both footer buttons' visible parts, grown by 8.
    EXPECT_EQ(rows.at("ocr.dungeon.footer.0").rect(), Rect(1016, 960, 640, 96));
    // The double-loot sub-card and, last, the recovered reward/list parent.
    EXPECT_EQ(rows.at("ocr.dungeon.options.3").rect(), Rect(64, 438, 632, 262));
    EXPECT_EQ(rows.at("ocr.dungeon.options.4").rect(), Rect(976, 100, 720, 868));
    EXPECT_EQ(rows.at("ocr.dungeon.options.0").metadata()["source"],
              records.at("dungeon.mission.accept").metadata()["source"]);

    // Crops rebuilt from the parent rows of their own output come out the same.
    RoleGeometries parents;
    for (const auto& [role, record] : rows) {
        if (role.rfind("ocr.dungeon.", 0) != 0) parents.add(role, record);
    }
    EXPECT_EQ(enrich_dungeon_ocr(landscape, "goddess.entry", json::object(), parents), rows);
}

// Crops kept for the next variant come out exactly as freshly made ones,
// whatever was made before: a crop is shared only for the same scene,
// purpose, rectangle, source and assumptions.
TEST_F(DungeonOcrTest, SharedCropsEqualFreshOnesAcrossVariants) {
    const auto titled = [](Rect r, const char* source, json assumptions) {
        RoleGeometries rows;
        rows.add("goddess.entry.title",
                 RoleGeometry(r, r, true, true, json{{"source", source}, {"assumptions", std::move(assumptions)}}));
        return rows;
    };
    const RoleGeometries entry =
        calculate_dungeon_geometry(landscape, rules.resources.documents(), "goddess.entry", "dungeon");
    const std::vector<std::pair<const char*, RoleGeometries>> variants = {
        {"a title", titled(Rect(100, 200, 300, 40), "s", json::array({"x"}))},
        {"other assumptions", titled(Rect(100, 200, 300, 40), "s", json::array({"y"}))},
        {"another source", titled(Rect(100, 200, 300, 40), "t", json::array({"y"}))},
        {"moved", titled(Rect(100, 240, 300, 40), "s", json::array({"x"}))},
        {"the first again", titled(Rect(100, 200, 300, 40), "s", json::array({"x"}))},
        {"the whole screen", entry},
        {"the whole screen again", entry},
    };
    DungeonOcrCrops crops;
    for (const auto& [what, records] : variants) {
        EXPECT_EQ(enrich_dungeon_ocr(landscape, "goddess.entry", json::object(), records, &crops),
                  enrich_dungeon_ocr(landscape, "goddess.entry", json::object(), records))
            << what;
    }
}

// The crops alone are what the enricher adds, in its order; a given record
// already holding a crop's name is refused by both forms alike.
TEST_F(DungeonOcrTest, CropRowsAloneAreWhatTheEnricherAdds) {
    const RoleGeometries entry = calculate_dungeon_geometry(landscape, rules.resources.documents(), "goddess.entry", "dungeon");
    const RoleGeometries cards = list({{"ordered_group_ids", {"a", "b"}}, {"scroll_offset", 152}});
    for (const auto& [scene, records] : std::vector<std::pair<const char*, RoleGeometries>>{
             {"goddess.entry", entry}, {"abyss.list", cards}, {"nightmare", cards}}) {
        RoleGeometries expected;
        for (const auto& [role, record] : enrich_dungeon_ocr(landscape, scene, json::object(), records)) {
            if (!records.find(role)) expected.add(role, record);
        }
        DungeonOcrCrops crops;
        EXPECT_EQ(dungeon_ocr_rows(landscape, scene, records), expected) << scene;
        EXPECT_EQ(dungeon_ocr_rows(landscape, scene, records, &crops), expected) << scene;
        EXPECT_EQ(dungeon_ocr_rows(landscape, scene, records, &crops), expected) << scene << " from kept crops";
    }

    RoleGeometries named = entry;
    named.add("ocr.dungeon.title.0", entry.at("dungeon.entry.scroll"));
    for (const bool alone : {false, true}) {
        EXPECT_EQ(error_text<LayoutError>([&] {
                      if (alone) {
                          dungeon_ocr_rows(landscape, "goddess.entry", named);
                      } else {
                          enrich_dungeon_ocr(landscape, "goddess.entry", json::object(), named);
                      }
                  }),
                  "role appears twice in one scene variant: ocr.dungeon.title.0")
            << alone;
    }
}

TEST_F(DungeonOcrTest, HiddenRecordsAndOtherScenes) {
    const RoleGeometries cards = list({{"ordered_group_ids", {"a", "b"}}, {"scroll_offset", 152}});
    const RoleGeometries rows = enrich_dungeon_ocr(landscape, "abyss.list", json::object(), cards);
    EXPECT_EQ(crop_roles(rows), (std::vector<std::string>{"ocr.dungeon.title.0", "ocr.dungeon.cards.0"}));
    EXPECT_EQ(rows.at("ocr.dungeon.cards.0").rect(), *cards.at("abyss.list.group.b").ocr_rect());
    EXPECT_EQ(enrich_dungeon_ocr(landscape, "nightmare", json::object(), cards), cards);

    const RoleGeometries warning = calculate_dungeon_geometry(landscape, rules.resources.documents(), "goddess.warning", "deep");
    const RoleGeometries popup = enrich_dungeon_ocr(landscape, "goddess.warning", json::object(), warning);
    EXPECT_EQ(crop_roles(popup), std::vector<std::string>{"ocr.dungeon.warning.0"});
    EXPECT_EQ(popup.at("ocr.dungeon.warning.0").rect(), Rect(640, 678, 640, 320));

    // A landscape entry screen whose safe area is shorter than 212 units has no reward/list parent.
    const CanvasContext short_safe = fixtures::canvas_at(1920, 1080, 1, Rect(0, 0, 1920, 200));
    EXPECT_THROW(enrich_dungeon_ocr(short_safe, "goddess.entry", json::object(), RoleGeometries()), LayoutError);
}

}  // namespace
}  // namespace mini_torvek
