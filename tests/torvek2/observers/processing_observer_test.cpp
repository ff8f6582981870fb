#include "torvek2/observers/processing_observer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/liveio/cli_readonly.hpp"

namespace torvek2::processing {
namespace {

using json = nlohmann::json;

const json MATERIALS = json::parse(R"([{"name": "석양나비", "required": 2}, {"name": "약초", "required": 1}])");

json fire_candidate() {
    return {{"kind", "native_alter"},
            {"route_id", "medicine-fire"},
            {"group", "medicine"},
            {"source_refs", {"data/arbeit-processing-observer/recipe-bindings.json"}},
            {"recipe", {{"id", "medicine-fire"}, {"name", "불꽃의 결정"}, {"group", "medicine"}, {"materials", MATERIALS}, {"output_per_batch", 1}}}};
}

json work(const char* name, const char* facility, const char* state, bool complete, json remaining) {
    return {{"DisplayName", name}, {"FacilityName", facility}, {"State", state}, {"IsCompleted", complete}, {"RemainingSeconds", remaining}};
}

json item(const char* name, const char* category, std::int64_t count, bool locked = false, const char* location = "inventory") {
    return {{"DisplayName", name}, {"Category", category}, {"Location", location}, {"Count", count}, {"IsLocked", locked}};
}

// One game as the tool reports it, the screen the scene names and the node's
// candidates; each case changes what it shows.
struct Rig {
    fixtures::TempDir dir;
    fixtures::FakeCli cli{dir / "tool"};
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{1'800'000'000}}, false};
    CliReadOnlyClient client{cli.executable(), std::nullopt, {}, CLI_TIMEOUT, clock};
    json recipes = {{"items", {{{"DisplayName", "불꽃의 결정(석양나비)"}, {"ProducedPerWork", 1}},
                               {{"DisplayName", "얼음의 결정(흰얼음풍뎅이)"}, {"ProducedPerWork", 1}}}}};
    json works = {{"works", {work("불꽃의 결정(석양나비)", "약품 가공", "InProgress", false, 40.5),
                             work("불꽃의 결정(석양나비)", "약품 가공", "Completed", true, 0),
                             work("얼음의 결정(흰얼음풍뎅이)", "약품 가공", "NotStarted", false, 120)}},
                  {"completedCount", 1}};
    json items = {{"items", {item("석양나비", "재료", 3), item("석양나비", "재료", 5, true), item("약초", "재료", 1),
                             item("약초", "재료", 9, false, "account_storage")}}};
    json candidates = json::array({fire_candidate()});
    json scene;

    json snapshot() {
        return {{"now", base::iso_utc(clock.utc_now())}, {"session_id", "s-1"}, {"character_id", "c-1"}};
    }
    json detail_scene() {
        return {{"source", "current typed processing UI"},
                {"observed_at", base::iso_utc(clock.utc_now())},
                {"session_id", "s-1"},
                {"character_id", "c-1"},
                {"stage", "recipe_detail"},
                {"confirmed", true},
                {"source_bound", true},
                {"recipe_id", "medicine-fire"},
                {"exact_recipe_confirmed", true},
                {"current_materials", MATERIALS},
                {"facility_name", "약품 가공"},
                {"queue_count", 4},
                {"missing", json::array()}};
    }
    json read() {
        cli.reply("get_alterable_items", recipes);
        cli.reply("get_altering_works", works);
        cli.reply("get_items", items);
        cli.reply("get_activity", {{"activity", "idle"}});
        ProcessingObserver observer(client, [this](const json&, const json&) { return candidates; });
        return observer.read(json::object(), snapshot(), nullptr, scene.is_null() ? detail_scene() : scene, nullptr, json::object());
    }
};

TEST(ProcessingObserver, ADetailSceneWithFreshReadsConfirmsTheRecipeSlotAndBag) {
    Rig rig;
    const json result = rig.read();
    ASSERT_EQ(result["missing"], json::array()) << result["missing"];
    EXPECT_TRUE(result["ok"]);
    EXPECT_FALSE(result["game_input_sent"]);
    const json& p = result["native_processing"];
    EXPECT_TRUE(p["confirmed"]);
    EXPECT_EQ(p["recipe_id"], "medicine-fire");
    EXPECT_EQ(p["facility_id"], "medicine");
    EXPECT_EQ(p["current_recipe"]["DisplayName"], "불꽃의 결정(석양나비)");
    EXPECT_EQ(p["recipe_identity_binding"], RECIPE_IDENTITY_BINDING);
    // Two works of one recipe in one facility are one entry counted twice.
    const json counted = json::parse(R"J([{"name": "불꽃의 결정(석양나비)", "facility": "약품 가공", "count": 2},
                                          {"name": "얼음의 결정(흰얼음풍뎅이)", "facility": "약품 가공", "count": 1}])J");
    EXPECT_EQ(p["work_multiset"], counted);
    EXPECT_EQ(p["registration_baseline"]["same_recipe_count"], 2);
    EXPECT_EQ(p["registration_baseline"]["basis"], BASELINE_BASIS);
    EXPECT_EQ(p["registration_baseline"]["source"], "get_altering_works");
    EXPECT_FALSE(p["stable_work_ids_available"]);
    EXPECT_TRUE(p["free_slot_confirmed"]);  // 3 works, 4 slots
    EXPECT_EQ(p["current_facility_works"].size(), 3u);
    EXPECT_EQ(p["current_recipe_works"].size(), 2u);
    // The locked stack and the storage rows count nothing.
    EXPECT_TRUE(p["materials_confirmed"]);
    EXPECT_EQ(p["material_observations"][0]["available_quantity"], 3);
    EXPECT_EQ(p["material_observations"][1]["available_quantity"], 1);
    EXPECT_EQ(p["material_observations"][1]["observed_items"].size(), 1u);
    EXPECT_EQ(p["material_shortages"], json::array());
    EXPECT_EQ(p["uses_storage"], false);
    EXPECT_EQ(p["materials_scope_basis"], BAG_SCOPE_BASIS);
    EXPECT_EQ(result["reads"].size(), 4u);
    EXPECT_EQ(result["inventory"]["source"], "get_items");
    std::vector<std::string> order;
    for (const json& start : rig.cli.starts()) order.push_back(start.value("command", ""));
    EXPECT_EQ(order, (std::vector<std::string>{"get_alterable_items", "get_altering_works", "get_items", "get_activity"}));
}

// A works answer whose rows, states, times or counts disagree ends the read
// with that one reason and no record.
TEST(ProcessingObserver, WorkAnswersThatDisagreeEndTheRead) {
    const struct {
        const char* reason;
        std::function<void(json&)> change;
    } cases[] = {
        {"official_work_completion_disagrees", [](json& w) { w["works"][1]["IsCompleted"] = false; w["completedCount"] = 0; }},
        {"official_work_completion_disagrees", [](json& w) { w["works"][0]["State"] = "Paused"; }},
        {"official_work_remaining_time_invalid", [](json& w) { w["works"][1]["RemainingSeconds"] = 0.5; }},
        {"official_work_remaining_time_invalid", [](json& w) { w["works"][0]["RemainingSeconds"] = -1; }},
        {"official_work_remaining_time_invalid", [](json& w) { w["works"][0]["RemainingSeconds"] = true; }},
        {"official_work_completed_count_disagrees", [](json& w) { w["completedCount"] = true; }},
        {"official_work_completed_count_disagrees", [](json& w) { w["completedCount"] = 2; }},
        {"official_work_name_or_facility", [](json& w) { w["works"][2]["FacilityName"] = ""; }},
        {"official_altering_works_schema", [](json& w) { w["works"] = json::object(); }},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.change(rig.works);
        const json result = rig.read();
        EXPECT_EQ(result["missing"], json::array({c.reason})) << c.reason;
        EXPECT_FALSE(result["ok"]);
        EXPECT_TRUE(result["native_processing"].is_null());
        EXPECT_EQ(result["reads"].size(), 4u);
    }
    Rig rig;
    rig.recipes["items"][0].erase("DisplayName");
    EXPECT_EQ(rig.read()["missing"], json::array({"official_alterable_items_schema"}));
}

// Facts that are missing or ambiguous leave the record unconfirmed or the
// specific flag false, each with its reason.
TEST(ProcessingObserver, JoinsThatCannotBeProvenNameTheirGap) {
    const struct {
        const char* what;
        std::function<void(Rig&)> change;
        json missing;
        std::function<void(const json& p)> check;
    } cases[] = {
        {"two official rows of one name", [](Rig& r) { r.recipes["items"].push_back({{"DisplayName", "불꽃의 결정(석양나비)"}, {"ProducedPerWork", 2}}); },
         {"current_exact_recipe_variant_and_output_join"}, [](const json& p) { EXPECT_FALSE(p.contains("recipe_intent_bound")); }},
        {"another output per work", [](Rig& r) { r.recipes["items"][0]["ProducedPerWork"] = 2; },
         {"current_exact_recipe_variant_and_output_join"}, nullptr},
        {"a material in two categories",
         [](Rig& r) { r.items["items"].push_back(item("석양나비", "퀘스트", 4)); }, json::array(),
         [](const json& p) {
             EXPECT_FALSE(p["materials_confirmed"]);
             EXPECT_TRUE(p["material_observations"][0]["available_quantity"].is_null());
             EXPECT_TRUE(p["material_observations"][0]["shortage"].is_null());
             EXPECT_TRUE(p["material_observations"][0]["item"]["category"].is_null());
             EXPECT_EQ(p["material_shortages"].size(), 1u);
             EXPECT_FALSE(p.contains("uses_storage"));
         }},
        {"capacity 4 with 4 works", [](Rig& r) { r.works["works"].push_back(work("x", "약품 가공", "InProgress", false, 3)); }, json::array(),
         [](const json& p) { EXPECT_FALSE(p["free_slot_confirmed"]); }},
        {"two candidates of the route", [](Rig& r) { r.candidates.push_back(fire_candidate()); }, {"current_exact_recipe_ui_binding"},
         [](const json& p) { EXPECT_FALSE(p.contains("free_slot_confirmed")); }},
        {"another screen's materials", [](Rig& r) { r.scene = r.detail_scene(); r.scene["current_materials"][0]["required"] = 3; },
         {"current_recipe_materials_definition"}, nullptr},
        {"queue of eight, no facility name",
         [](Rig& r) { r.scene = r.detail_scene(); r.scene["queue_count"] = 8; r.scene.erase("facility_name"); }, json::array(),
         [](const json& p) {
             EXPECT_EQ(p["slot_missing"], json::array({"current_generated_slot_capacity", "current_exact_facility_name"}));
             EXPECT_FALSE(p["free_slot_confirmed"]);
         }},
        {"a stale scene of an unknown stage",
         [](Rig& r) { r.scene = r.detail_scene(); r.scene["observed_at"] = "2020-01-01T00:00:00+00:00"; r.scene["stage"] = "somewhere"; },
         {"current_processing_ui_scene", "current_processing_ui_stage"}, nullptr},
        {"a failed item read",
         [](Rig& r) { r.items = {{"items", {{{"DisplayName", "약초"}}}}}; },
         {"current_complete_consumable_inventory"}, [](const json& p) { EXPECT_FALSE(p["materials_confirmed"]); }},
        {"the scene's own gaps", [](Rig& r) { r.scene = r.detail_scene(); r.scene["missing"] = {"current_processing_panel"}; },
         {"current_processing_panel"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.change(rig);
        const json result = rig.read();
        EXPECT_EQ(result["missing"], c.missing);
        EXPECT_EQ(result["ok"], c.missing.empty());
        EXPECT_EQ(result["native_processing"]["confirmed"], c.missing.empty());
        if (c.check) c.check(result["native_processing"]);
    }
}

// At the field stage nothing is known of the facility: the record still
// confirms, with no free slot.
TEST(ProcessingObserver, AFieldSceneConfirmsWithoutAFacility) {
    Rig rig;
    rig.scene = rig.detail_scene();
    rig.scene["stage"] = "field";
    for (const char* key : {"facility_name", "queue_count", "current_materials", "exact_recipe_confirmed"}) rig.scene.erase(key);
    rig.scene["recipe_definition"] = {{"current", {{"display_name", "불꽃의 결정(석양나비)"}}}};
    const json result = rig.read();
    EXPECT_EQ(result["missing"], json::array());
    const json& p = result["native_processing"];
    EXPECT_TRUE(p["confirmed"]);
    EXPECT_FALSE(p["free_slot_confirmed"]);
    EXPECT_FALSE(p["exact_recipe_confirmed"]);
    EXPECT_EQ(p["slot_missing"], json::array());
    EXPECT_EQ(p["current_facility_works"], json::array());
    EXPECT_FALSE(p.contains("uses_storage"));
}

TEST(ProcessingObserver, WithoutASceneTheRecordSaysTheScreenIsUnavailable) {
    Rig rig;
    rig.scene = json::array();  // not a scene: no reader either
    const json result = rig.read();
    EXPECT_EQ(result["native_processing"]["source"], UNAVAILABLE_SOURCE);
    EXPECT_EQ(result["missing"], json::parse(R"(["current_exact_recipe_ui_binding", "current_processing_ui_scene", "current_processing_ui_stage"])"));
    fixtures::TempDir dir;
    fixtures::FakeCli cli(dir / "tool");
    CliReadOnlyClient client(cli.executable());
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { ProcessingObserver observer(client, {}); }),
              "processing_supply_candidates_required");
}

}  // namespace
}  // namespace torvek2::processing
