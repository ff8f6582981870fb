#include "torvek2/observers/processing_observer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/liveio/cli_readonly.hpp"
#include "torvek2/ui/paths.hpp"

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

namespace torvek2::processing {
namespace {

namespace fs = std::filesystem;

// A current processing read of the shipped data's client: the panels given,
// every digest current, stable.
struct CurrentRead {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    json current;
    json snapshot = {{"session_id", "s-1"}, {"character_id", "c-1"}, {"layout", {{"viewport", {1280, 720}}}}};

    CurrentRead() {
        current = {{"source", "current typed UIInstanceService -> Altering panels -> MMML model/layout"},
                   {"observed_at", "2026-12-16T03:00:00Z"},
                   {"metadata_sha256", processing_declarations()["metadata_sha256"]},
                   {"table_revision_sha256", processing_recipe_bindings()["client_revision_sha256"]},
                   {"mmml_revision_sha256", processing_current_sources()["mmml_revision_sha256"]},
                   {"stable", true},
                   {"panels", json::object()},
                   {"missing", json::array()}};
    }
    // A panel whose layout is 640 x 360 UI units at scale 2 and whose model
    // root (element 1) holds `root`, with further rows.
    json& panel(std::string_view type, json root, json rows = json::array()) {
        rows.insert(rows.begin(), json{{"element_id", 1}, {"values", std::move(root)}, {"children", json::array()}});
        json& p = current["panels"][std::string(type)];
        p = {{"ui_type", type},
             {"ui_pointer", "0x7f0010002000"},
             {"handle_pointer", "0x7f0010003000"},
             {"layout", {{"window_id", 77}, {"scale", 2.0}, {"screen_ui", {640, 360}}, {"candidates", json::array()}}},
             {"model", {{"root_element_id", 1}, {"rows", std::move(rows)}}}};
        return p;
    }
};

const json EVENT = {{"event_present", true}, {"event_id", 901}};

TEST(ProcessingRecipeBindings, TheSelectedSheetIdIsTakenAsUnsigned32Bits) {
    CurrentRead r;
    const json md = processing_declarations()["metadata_sha256"];
    EXPECT_EQ(recipe_binding_for_selected_id(-2147479547, md)["route_id"], "medicine-fire");
    EXPECT_EQ(recipe_binding_for_selected_id(2147487749LL, md)["route_id"], "medicine-fire");
    EXPECT_EQ(recipe_binding_for_selected_id(4001 + (std::int64_t{1} << 32), md)["route_id"], "food-01");
    for (const json& id : {json("4001"), json(4001.5), json(true), json(9)}) EXPECT_TRUE(recipe_binding_for_selected_id(id, md).is_null()) << id;
    EXPECT_TRUE(recipe_binding_for_selected_id(4001, std::string(64, '0')).is_null());
}

// Bindings of another client build, or with a repeated sheet id or route,
// fail every use.
TEST(ProcessingRecipeBindings, LoadChecks) {
    const struct {
        std::function<void(json&)> change;
        const char* reason;
    } cases[] = {
        {[](json& b) { b["metadata_sha256"] = std::string(64, '1'); }, "processing_recipe_metadata_revision_changed"},
        {[](json& b) { b["bindings"][1]["altering_sheet_id"] = 4001; }, "processing_recipe_binding_not_unique"},
        {[](json& b) { b["bindings"][1]["route_id"] = "food-01"; }, "processing_recipe_binding_not_unique"},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        paths::RootSourceScope root{[path = dir.path()] { return path; }};
        for (const std::string_view file : {DECLARATIONS_FILE, RECIPE_BINDINGS_FILE}) {
            fixtures::write_text(dir / std::string(file), fixtures::read_text(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
        json bindings = json::parse(fixtures::read_text(dir / std::string(RECIPE_BINDINGS_FILE)));
        c.change(bindings);
        fixtures::write_text(dir / std::string(RECIPE_BINDINGS_FILE), bindings.dump());
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([] { processing_recipe_bindings(); }), c.reason);
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([] { recipe_binding_for_selected_id(4001, nullptr); }), fixtures::NOTHING_THROWN);
    }
}

// The shipped check lists prove the stand-in client's package, and their
// digests are the ones the data files carry.
TEST(ProcessingRecipeBindings, TheShippedChecksProveTheKitClient) {
    CurrentRead r;
    fixtures::TempDir dir;
    const fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::write_client_package(client.root);
    const json bindings = processing_recipe_bindings();
    const json sources = processing_current_sources();
    EXPECT_EQ(mini_torvek::verify_processing_sheet_revision(client.root, bindings["client_revision_checks"]), bindings["client_revision_sha256"]);
    EXPECT_EQ(mini_torvek::verify_processing_sheet_revision(client.root, sources["mmml_checks"]), sources["mmml_revision_sha256"]);
    EXPECT_EQ(sources["metadata_sha256"], processing_declarations()["metadata_sha256"]);
}

TEST(ProcessingModel, ValuesChildrenAndBodyFollowReferences) {
    CurrentRead r;
    json& p = r.panel(FACILITY_PANEL, {{"uiData", {{"element_id", 2}}}, {"canGoBack", true}},
                      {{{"element_id", 2}, {"values", {{"currentFacilityName", "약품 가공"}, {"processingQueue", {{"element_id", 3}}}}}, {"children", json::array()}},
                       {{"element_id", 3}, {"values", json::object()}, {"children", {4, 5}}},
                       {{"element_id", 4}, {"values", {{"slot", 0}}}, {"children", json::array()}},
                       {{"element_id", 5}, {"values", {{"slot", 1}}}, {"children", {3}}}});
    const ProcessingModel model(p);
    EXPECT_EQ(model.root()["canGoBack"], true);
    EXPECT_EQ(model.body()["currentFacilityName"], "약품 가공");
    const auto slots = model.children(model.body()["processingQueue"]);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[1].first, 5);
    EXPECT_EQ(slots[1].second, json({{"slot", 1}}));
    EXPECT_EQ(model.values(EVENT), json::object());  // an event names no element
    EXPECT_EQ(model.values({{"element_id", 99}}), json::object());
    EXPECT_TRUE(model.children(json(3)).empty());
    json no_body = p;
    no_body["model"]["rows"][0]["values"].erase("uiData");
    EXPECT_EQ(ProcessingModel(no_body).body()["canGoBack"], true);
    EXPECT_EQ(ProcessingModel(json::object()).root(), json::object());
}

TEST(ProcessingReturnUi, TheTopmostPanelsCallbackAndBranch) {
    const struct {
        const char* what;
        std::function<void(CurrentRead&)> build;
        json missing;
        json branch;
    } cases[] = {
        {"no panel", [](CurrentRead&) {}, {"current_processing_return_surface"}, nullptr},
        {"detail over facility", [](CurrentRead& r) { r.panel(FACILITY_PANEL, {{"canGoBack", "yes"}}); r.panel(DETAIL_PANEL, {{"closeEvent", EVENT}}); },
         json::array(), "AlteringPanelPopup.closeEvent"},
        {"facility that can go back", [](CurrentRead& r) { r.panel(FACILITY_PANEL, {{"canGoBack", true}, {"closeEvent", EVENT}}); }, json::array(),
         "AlteringFacilityPopup.backEvent"},
        {"facility that cannot", [](CurrentRead& r) { r.panel(FACILITY_PANEL, {{"canGoBack", false}, {"closeEvent", EVENT}}); }, json::array(),
         "AlteringFacilityPopup.closeEvent"},
        {"canGoBack not a boolean", [](CurrentRead& r) { r.panel(FACILITY_PANEL, {{"canGoBack", 1}, {"closeEvent", EVENT}}); },
         {"current_facility_canGoBack"}, nullptr},
        {"hub without its event", [](CurrentRead& r) { r.panel(HUB_PANEL, {{"closeEvent", {{"event_present", false}}}}); },
         {"current_processing_return_callback_event"}, nullptr},
        {"an unstable read", [](CurrentRead& r) { r.panel(HUB_PANEL, {{"closeEvent", EVENT}}); r.current["stable"] = false; },
         {"current_processing_return_source_revision"}, nullptr},
        {"another MMML revision", [](CurrentRead& r) { r.panel(HUB_PANEL, {{"closeEvent", EVENT}}); r.current["mmml_revision_sha256"] = std::string(64, 'a'); },
         {"current_processing_return_source_revision"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CurrentRead r;
        c.build(r);
        const json ui = processing_return_ui(r.current);
        EXPECT_EQ(ui["missing"], c.missing);
        EXPECT_EQ(ui["source_family"], "native_alter");
        // The surface's panel is named by its pointer, as the close binder
        // and the surface revision read it.
        if (ui.contains("surface")) {
            EXPECT_EQ(ui["panel_id"], ui["ui_pointer"]);
            EXPECT_TRUE(ui["panel_id"].is_string());
        }
        EXPECT_FALSE(ui["key_receiver_confirmed"]);
        if (c.branch.is_null()) {
            EXPECT_FALSE(ui.contains("close"));
            continue;
        }
        EXPECT_EQ(ui["close"]["branch"], c.branch);
        EXPECT_EQ(ui["close"]["control"], c.branch.get<std::string>().substr(c.branch.get<std::string>().rfind('.') + 1));
        EXPECT_EQ(ui["close"]["callback_event"], EVENT);
        EXPECT_EQ(ui["close"]["key"], "ESC");
        EXPECT_EQ(ui["window_id"], 77);
    }
}

// The frame-free scene names the open recipe when its sheet id binds, and
// every fact it cannot prove.
TEST(ProcessingSceneFromCurrent, TheOpenRecipeAndEveryUnprovenFact) {
    const json generic = {"current_generated_slot_capacity", "current_processing_action_owner_and_input_epoch",
                          "current_processing_target_enabled_and_unoccluded"};
    const auto with = [&](json first) {
        for (const json& g : generic) first.push_back(g);
        return first;
    };
    {
        CurrentRead r;
        json& detail = r.panel(DETAIL_PANEL, json::object());
        detail["altering_sheet_id"] = -2147479547;  // the row 2147487749, read as signed
        detail["production_amount"] = 2;
        const json scene = processing_scene_from_current(r.current, r.snapshot);
        EXPECT_EQ(scene["stage"], "recipe_detail");
        EXPECT_EQ(scene["recipe_id"], "medicine-fire");
        EXPECT_EQ(scene["facility_id"], "medicine");
        EXPECT_EQ(scene["current_materials"], json::parse(R"([{"name": "석양나비", "required": 2}])"));
        EXPECT_EQ(scene["recipe_definition_basis"], RECIPE_DEFINITION_BASIS);
        EXPECT_EQ(scene["production_amount"], 2);
        EXPECT_TRUE(scene["source_bound"]);
        EXPECT_FALSE(scene["confirmed"]);
        EXPECT_EQ(scene["missing"], with({"current_detail_local_register_enabled", "current_recipe_content_bottom_and_scroll"}));
    }
    const json unbound = {"current_altering_sheet_id_to_source_recipe_join", "current_recipe_materials_identity_and_quantity",
                          "current_detail_local_register_enabled", "current_recipe_content_bottom_and_scroll"};
    {
        CurrentRead r;
        r.panel(DETAIL_PANEL, json::object())["altering_sheet_id"] = 4999;
        const json scene = processing_scene_from_current(r.current, r.snapshot);
        EXPECT_EQ(scene["stage"], "recipe_detail");
        EXPECT_FALSE(scene.contains("recipe_id"));
        EXPECT_EQ(scene["missing"], with(unbound));
    }
    {
        CurrentRead r;
        r.panel(DETAIL_PANEL, json::object())["altering_sheet_id"] = 4001;
        r.current["table_revision_sha256"] = std::string(64, 'b');
        r.current["missing"] = {"current_recipe_content_bottom_and_scroll"};
        json expected = json::array({"current_recipe_content_bottom_and_scroll", "current_processing_client_sheet_revision"});
        for (const json& u : unbound) {
            if (std::find(expected.begin(), expected.end(), u) == expected.end()) expected.push_back(u);
        }
        const json scene = processing_scene_from_current(r.current, r.snapshot);
        EXPECT_FALSE(scene.contains("recipe_id"));
        EXPECT_EQ(scene["missing"], with(expected));  // repeats dropped, the first kept
    }
    {
        CurrentRead r;  // a layout 3 px off the window, with the facility's facts
        json& f = r.panel(FACILITY_PANEL, {{"currentFacilityName", "약품 가공"}, {"isMoveToFacilityVisible", false}, {"isUpgradeVisible", true},
                                           {"processingQueue", {{"element_id", 3}}}},
                          {{{"element_id", 3}, {"values", json::object()}, {"children", {4, 5, 6}}}});
        f["layout"]["screen_ui"] = {641.5, 360};
        const json scene = processing_scene_from_current(r.current, r.snapshot);
        EXPECT_FALSE(scene.contains("stage"));
        EXPECT_EQ(scene["facility_name"], "약품 가공");
        EXPECT_EQ(scene["move_visible"], false);
        EXPECT_EQ(scene["upgrade_visible"], true);
        EXPECT_EQ(scene["observed_queue_model_child_count"], 3);
        EXPECT_FALSE(scene["source_bound"]);
        EXPECT_EQ(scene["missing"], with({"current_facility_recipe_list_or_collect_intent", "current_recipe_array_identity_order_and_scroll",
                                          "current_recipe_list_parent_and_flow_columns", "current_processing_mmml_viewport_matches_window"}));
        r.current["panels"][std::string(FACILITY_PANEL)]["layout"]["screen_ui"] = {641, 359};  // within 2 px
        EXPECT_TRUE(processing_scene_from_current(r.current, r.snapshot)["source_bound"]);
    }
    {
        CurrentRead r;  // only the hub: nothing to match the window with
        r.panel(HUB_PANEL, json::object());
        const json scene = processing_scene_from_current(r.current, r.snapshot);
        EXPECT_FALSE(scene.contains("stage"));
        EXPECT_FALSE(scene["source_bound"]);
        EXPECT_EQ(scene["missing"], with({"current_facility_recipe_list_or_collect_intent", "current_recipe_array_identity_order_and_scroll",
                                          "current_recipe_list_parent_and_flow_columns", "current_processing_mmml_viewport_matches_window"}));
    }
}

}  // namespace
}  // namespace torvek2::processing

namespace torvek2::processing {
namespace {

// A tick of one continuous input epoch on the game process 4242.
json owned_snapshot() {
    const json owner = {{"pid", 4242}, {"process_started_at", "2026-12-16T01:00:00Z"}, {"session_id", "s-1"}, {"character_id", "c-1"}};
    return {{"now", "2026-12-16T03:00:01Z"},
            {"session_id", "s-1"},
            {"character_id", "c-1"},
            {"window_preflight", {{"selected", {{"pid", 4242}, {"process_started_at", "2026-12-16T01:00:00Z"}}}}},
            {"input_owner", {{"epoch", 7}, {"continuous", true}, {"observed_at", "2026-12-16T03:00:00Z"}, {"source", "input adapter"},
                             {"session_id", "s-1"}, {"character_id", "c-1"}, {"owner", owner}}}};
}
const json FRAME = {{"captured_at", "2026-12-16T03:00:00.500Z"}, {"session_id", "s-1"}, {"character_id", "c-1"}, {"source", "capture"}};

TEST(ProcessingOwner, TheInputEpochMustStillBeThisTicksOwn) {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    EXPECT_EQ(processing_owner(owned_snapshot(), FRAME)["epoch"], 7);
    const struct {
        const char* reason;
        std::function<void(json& snapshot, json& frame)> change;
    } cases[] = {
        {"current_continuous_processing_input_epoch", [](json& s, json&) { s["input_owner"]["continuous"] = false; }},
        {"current_continuous_processing_input_epoch", [](json& s, json&) { s["input_owner"]["observed_at"] = "2026-12-16T02:59:50Z"; }},
        {"current_processing_input_owner_changed", [](json&, json& f) { f["character_id"] = "c-2"; }},
        {"current_processing_process_owner_changed", [](json& s, json&) { s["window_preflight"]["selected"]["pid"] = 4243; }},
        {"fresh_processing_frame_owner", [](json&, json& f) { f["captured_at"] = "2026-12-16T02:59:00Z"; }},
        {"pending_processing_epoch_changed",
         [](json& s, json&) { s["pending_input"] = {{"planner_receipt", {{"phase", "alter.recipe_list"}, {"child_receipt", {{"input_epoch", 6}}}}}}; }},
    };
    for (const auto& c : cases) {
        json s = owned_snapshot(), f = FRAME;
        c.change(s, f);
        EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_owner(s, f); }), c.reason);
    }
}

TEST(ProcessingIntent, TheOneRouteTheTickAsksFor) {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    const auto alter = [](const char* route) { return json{{"kind", "native_alter"}, {"route_id", route}}; };
    const json both = {alter("food-01"), alter("food-02"), {{"kind", "native_craft"}, {"route_id", "crafting:12"}}};
    json snapshot = owned_snapshot();
    EXPECT_EQ(processing_intent(json::object(), snapshot, json::array({alter("food-02")}))["altering_sheet_id"], 4002);
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_intent(json::object(), snapshot, both); }),
              "unique_or_explicit_current_processing_supply_route");
    EXPECT_EQ(processing_intent({{"params", {{"recipe_id", "food-01"}}}}, snapshot, both)["route_id"], "food-01");
    // A probe's receipt stands for the journey through its before-probe record.
    snapshot["pending_input"] = {{"planner_receipt", {{"phase", "alter.pointer_probe"},
                                                      {"child_receipt", {{"before_probe_pending", {{"planner_receipt", {{"child_receipt", {{"recipe_id", "food-02"}}}}}}}}}}}};
    EXPECT_EQ(processing_prior_pending(snapshot)["planner_receipt"]["child_receipt"]["recipe_id"], "food-02");
    EXPECT_EQ(processing_intent(json::object(), snapshot, both)["route_id"], "food-02");
    snapshot.erase("pending_input");
    snapshot["supply_selection"] = {{"candidate", alter("food-01")}};
    EXPECT_EQ(processing_intent(json::object(), snapshot, both)["route_id"], "food-01");
    snapshot["processing_route_id"] = "food-09";  // the dispatch re-read asks for a route no candidate has
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_intent(json::object(), snapshot, both); }),
              "unique_or_explicit_current_processing_supply_route");
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>(
                  [&] { processing_intent(json::object(), snapshot, json::array({alter("food-09")})); }),
              "source_processing_route_definition");
    EXPECT_TRUE(processing_prior_pending(json::object()).empty());
}

}  // namespace
}  // namespace torvek2::processing

namespace torvek2::processing {
namespace {

// What the binder was asked to bind.
struct Bound {
    int calls = 0;
    json wanted;
    std::string caption, role, stage;
    ProcessingInputBinder binder() {
        return [this](json scene, const json&, const json& w, const std::string& c, const std::string& r, const std::string& s) {
            ++calls;
            wanted = w;
            caption = c;
            role = r;
            stage = s;
            scene["input_target_ready"] = true;
            return scene;
        };
    }
};

// The facility popup of the food facility: `slots` queue slots, `rings`
// rendered rings and the recipe rows given as (display name, level text).
json& facility_panel(CurrentRead& r, json root, int slots, int rings, const std::vector<std::pair<const char*, const char*>>& recipes) {
    json rows = json::array();
    json queue_children = json::array();
    for (int i = 0; i < slots; ++i) {
        rows.push_back({{"element_id", 100 + i}, {"values", json::object()}, {"children", json::array()}});
        queue_children.push_back(100 + i);
    }
    rows.push_back({{"element_id", 3}, {"values", json::object()}, {"children", queue_children}});
    json list_children = json::array();
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const int row = 200 + static_cast<int>(i), item = 300 + static_cast<int>(i);
        json values = {{"itemData", {{"element_id", item}}}, {"isFacilityLevelValid", true}, {"isSkillLevelValid", true}, {"onclick", EVENT}};
        if (recipes[i].second != nullptr) values["requiredFacilityLevelText"] = recipes[i].second;
        rows.push_back({{"element_id", row}, {"values", values}, {"children", json::array()}});
        rows.push_back({{"element_id", item}, {"values", {{"displayName", recipes[i].first}}}, {"children", json::array()}});
        list_children.push_back(row);
    }
    rows.push_back({{"element_id", 4}, {"values", json::object()}, {"children", list_children}});
    root["currentFacilityName"] = "식재료 가공";
    root["processingQueue"] = {{"element_id", 3}};
    root["itemRecipeList"] = {{"element_id", 4}};
    json& panel = r.panel(FACILITY_PANEL, root, rows);
    for (int i = 0; i < rings; ++i) panel["layout"]["candidates"].push_back({{"index", i}, {"tag", "t-ProgressRing"}, {"rect_ui", {10, 10, 5, 5}}});
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        panel["layout"]["candidates"].push_back(
            {{"index", 50 + i}, {"tag", "__placeholder"}, {"name", std::to_string(i)}, {"rect_ui", {100, 100 + 40 * i, 200, 36}}});
    }
    return panel;
}

struct StageRig {
    CurrentRead read;
    json snapshot = owned_snapshot();
    json candidates = json::array({{{"kind", "native_alter"}, {"route_id", "food-01"}}});
    Bound bound;
    StageRig() {
        snapshot["layout"] = {{"viewport", {1280, 720}}, {"safe_rect", {0, 0, 1280, 720}}, {"orientation", "landscape"}, {"canvas_scale", 1}};
    }
    json resolve() { return resolve_processing_current_scene(read.current, json::object(), snapshot, FRAME, candidates, bound.binder()); }
    std::string pending() { return fixtures::error_text<mini_torvek::MapReadPending>([&] { resolve(); }); }
};

TEST(ProcessingStage, TheDetailOfTheIntendedRecipeBindsItsRegisterButton) {
    StageRig rig;
    json& detail = rig.read.panel(DETAIL_PANEL, {{"confirmButton", {{"element_id", 9}}}},
                                  {{{"element_id", 9}, {"values", {{"text", "가공하기"}, {"disabled", false}, {"onclick", EVENT}}}, {"children", json::array()}}});
    detail["altering_sheet_id"] = 4001;
    detail["production_amount"] = 1;
    detail["layout"]["candidates"] = {{{"index", 5}, {"name", "Area_ButtonCTA"}, {"rect_ui", {100, 200, 300, 50}}}};
    const json scene = rig.resolve();
    EXPECT_EQ(scene["stage"], "recipe_detail");
    EXPECT_TRUE(scene["confirmed"]);
    EXPECT_TRUE(scene["exact_recipe_confirmed"]);
    EXPECT_TRUE(scene["register_enabled"]);
    EXPECT_EQ(scene["recipe_id"], "food-01");
    EXPECT_EQ(scene["input_epoch"], 7);
    EXPECT_EQ(rig.bound.role, "processing.register");
    EXPECT_EQ(rig.bound.caption, "가공하기");
    EXPECT_EQ(rig.bound.wanted, json::parse(R"([{"index": 5, "name": "Area_ButtonCTA", "rect_ui": [172.0, 200, 228.0, 50]}])"));
    EXPECT_TRUE(scene["input_target_ready"]);

    // Another caption keeps the facts but binds nothing.
    rig.read.current["panels"][std::string(DETAIL_PANEL)]["model"]["rows"][1]["values"]["text"] = "취소";
    const json disabled = rig.resolve();
    EXPECT_TRUE(disabled["confirmed"]);
    EXPECT_EQ(disabled["input_missing"], json::array({"current_local_register_descriptor_enabled"}));
    EXPECT_EQ(rig.bound.calls, 1);

    // The detail of another recipe than the intent.
    rig.read.current["panels"][std::string(DETAIL_PANEL)]["altering_sheet_id"] = 4002;
    EXPECT_EQ(rig.pending(), "current_selected_processing_recipe_differs_from_intent");
}

TEST(ProcessingStage, TheFacilityPopupByPriorPhaseQueueAndRows) {
    const struct {
        const char* what;
        int slots, rings;
        const char* phase;
        json get_all;
        const char* stage;
        json slot_missing;
    } cases[] = {
        {"a fresh facility lists recipes", 4, 4, nullptr, true, "recipe_list", json::array()},
        {"after a registration it collects", 4, 4, "alter.recipe_detail", true, "collect", json::array()},
        {"after a collection that took everything", 4, 4, "alter.collect", false, "recipe_list", json::array()},
        {"eight slots", 8, 8, nullptr, true, "recipe_list", {"current_generated_processing_queue_and_rendered_rings"}},
        {"three slots, two rings", 3, 2, nullptr, true, "recipe_list", {"current_generated_processing_queue_and_rendered_rings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageRig rig;
        facility_panel(rig.read, {{"isMoveToFacilityVisible", false}, {"isGetAll", c.get_all}, {"getAllButton", {{"text", "모두 받기"}, {"onclick", EVENT}}}},
                       c.slots, c.rings, {{"상급 요리 2", nullptr}, {"중급 요리 1", nullptr}});
        if (c.phase != nullptr) rig.snapshot["pending_input"] = {{"planner_receipt", {{"phase", c.phase}}}};
        const json scene = rig.resolve();
        EXPECT_EQ(scene["stage"], c.stage);
        EXPECT_EQ(scene["slot_missing"], c.slot_missing);
        EXPECT_EQ(scene.contains("queue_count"), c.slot_missing.empty());
        EXPECT_EQ(scene["facility_name"], "식재료 가공");
        if (std::string_view(c.stage) == "recipe_list") {
            EXPECT_EQ(scene["selected_array_index"], 1);
            EXPECT_EQ(scene["ordered_ids"], json::parse(R"(["food-02", "food-01"])"));
            EXPECT_EQ(rig.bound.role, "processing.recipe.food-01");
            EXPECT_EQ(rig.bound.caption, "중급 요리 1");
            ASSERT_EQ(rig.bound.wanted.size(), 1u);
            EXPECT_EQ(rig.bound.wanted[0]["name"], "1");
        } else {
            EXPECT_EQ(rig.bound.role, "processing.collect_all");
            EXPECT_TRUE(scene["collect_enabled"]);
        }
    }
}

// Two recipes of a group sharing a name: each row is told apart by its level
// text; a row without one stays ambiguous.
TEST(ProcessingStage, RecipesSharingANameAreToldApartByLevel) {
    fixtures::TempDir dir;
    for (const std::string_view file : {DECLARATIONS_FILE, RECIPE_BINDINGS_FILE, SOURCE_MAP_FILE}) {
        fixtures::write_text(dir / std::string(file), fixtures::read_text(fs::path(TORVEK_BIN_DIR) / std::string(file)));
    }
    json bindings = json::parse(fixtures::read_text(dir / std::string(RECIPE_BINDINGS_FILE)));
    bindings["bindings"][1]["current"]["display_name"] = "중급 요리 1";  // food-02 now shares food-01's name
    bindings["bindings"][1]["current"]["required_facility_level"] = 5;
    fixtures::write_text(dir / std::string(RECIPE_BINDINGS_FILE), bindings.dump());
    const auto resolve = [&](const std::vector<std::pair<const char*, const char*>>& rows) {
        StageRig rig;
        paths::RootSourceScope root{[path = dir.path()] { return path; }};
        facility_panel(rig.read, {{"isMoveToFacilityVisible", false}}, 4, 4, rows);
        return rig.resolve();
    };
    for (const char* text : {"Lv 1", "lv.1", "  레벨1 ", "LV. 1"}) {
        const json scene = resolve({{"중급 요리 1", "Lv.5"}, {"중급 요리 1", text}, {"중급 요리 1", nullptr}});
        EXPECT_EQ(scene["selected_array_index"], 1) << text;
        EXPECT_EQ(scene["ordered_ids"], json::parse(R"(["food-02", "food-01", null])")) << text;
    }
    // Without a level the intended recipe has no row of its own.
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { resolve({{"중급 요리 1", "Lv 5"}, {"중급 요리 1", "Level 1"}}); }),
              "current_recipe_array_exact_identity");
}

}  // namespace
}  // namespace torvek2::processing
