#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/observers/processing_input.hpp"
#include "torvek2/observers/processing_scene_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/clock.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/io/cli_readonly.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_map.hpp"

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
        ProcessingObserver observer(client, [this](const json&, const json&) { return list_entries(candidates); });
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
    fs::path root = TORVEK_BIN_DIR;  // the data root the readers are handed
    json current;
    json snapshot = {{"session_id", "s-1"}, {"character_id", "c-1"}, {"layout", {{"viewport", {1280, 720}}}}};

    CurrentRead() {
        current = {{"source", "current typed UIInstanceService -> Altering panels -> MMML model/layout"},
                   {"observed_at", "2026-12-16T03:00:00Z"},
                   {"metadata_sha256", processing_declarations(root)["metadata_sha256"]},
                   {"table_revision_sha256", processing_recipe_bindings(root)["client_revision_sha256"]},
                   {"mmml_revision_sha256", processing_current_sources(root)["mmml_revision_sha256"]},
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
    const fs::path root = TORVEK_BIN_DIR;
    const json md = processing_declarations(root)["metadata_sha256"];
    EXPECT_EQ(recipe_binding_for_selected_id(root, -2147479547, md)["route_id"], "medicine-fire");
    EXPECT_EQ(recipe_binding_for_selected_id(root, 2147487749LL, md)["route_id"], "medicine-fire");
    EXPECT_EQ(recipe_binding_for_selected_id(root, 4001 + (std::int64_t{1} << 32), md)["route_id"], "food-01");
    for (const json& id : {json("4001"), json(4001.5), json(true), json(9)}) {
        EXPECT_TRUE(recipe_binding_for_selected_id(root, id, md).is_null()) << id;
    }
    EXPECT_TRUE(recipe_binding_for_selected_id(root, 4001, std::string(64, '0')).is_null());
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
        for (const std::string_view file : {DECLARATIONS_FILE, RECIPE_BINDINGS_FILE}) {
            fixtures::write_text(dir / std::string(file), fixtures::read_text(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
        json bindings = json::parse(fixtures::read_text(dir / std::string(RECIPE_BINDINGS_FILE)));
        c.change(bindings);
        fixtures::write_text(dir / std::string(RECIPE_BINDINGS_FILE), bindings.dump());
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { processing_recipe_bindings(dir.path()); }), c.reason);
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { recipe_binding_for_selected_id(dir.path(), 4001, nullptr); }),
                  fixtures::NOTHING_THROWN);
    }
}

// The shipped check lists prove the stand-in client's package, and their
// digests are the ones the data files carry.
TEST(ProcessingRecipeBindings, TheShippedChecksProveTheKitClient) {
    CurrentRead r;
    fixtures::TempDir dir;
    const fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::write_client_package(client.root);
    const json bindings = processing_recipe_bindings(r.root);
    const json sources = processing_current_sources(r.root);
    EXPECT_EQ(mini_torvek::verify_processing_sheet_revision(client.root, bindings["client_revision_checks"]), bindings["client_revision_sha256"]);
    EXPECT_EQ(mini_torvek::verify_processing_sheet_revision(client.root, sources["mmml_checks"]), sources["mmml_revision_sha256"]);
    EXPECT_EQ(sources["metadata_sha256"], processing_declarations(r.root)["metadata_sha256"]);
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
         json::array(), "AlteringPanelPopup.onclose"},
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
        const json ui = processing_return_ui(r.root, r.current);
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
        const json scene = processing_scene_from_current(r.root, r.current, r.snapshot);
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
        const json scene = processing_scene_from_current(r.root, r.current, r.snapshot);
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
        const json scene = processing_scene_from_current(r.root, r.current, r.snapshot);
        EXPECT_FALSE(scene.contains("recipe_id"));
        EXPECT_EQ(scene["missing"], with(expected));  // repeats dropped, the first kept
    }
    {
        CurrentRead r;  // a layout 3 px off the window, with the facility's facts
        json& f = r.panel(FACILITY_PANEL, {{"currentFacilityName", "약품 가공"}, {"isMoveToFacilityVisible", false}, {"isUpgradeVisible", true},
                                           {"processingQueue", {{"element_id", 3}}}},
                          {{{"element_id", 3}, {"values", json::object()}, {"children", {4, 5, 6}}}});
        f["layout"]["screen_ui"] = {641.5, 360};
        const json scene = processing_scene_from_current(r.root, r.current, r.snapshot);
        EXPECT_FALSE(scene.contains("stage"));
        EXPECT_EQ(scene["facility_name"], "약품 가공");
        EXPECT_EQ(scene["move_visible"], false);
        EXPECT_EQ(scene["upgrade_visible"], true);
        EXPECT_EQ(scene["observed_queue_model_child_count"], 3);
        EXPECT_FALSE(scene["source_bound"]);
        EXPECT_EQ(scene["missing"], with({"current_facility_recipe_list_or_collect_intent", "current_recipe_array_identity_order_and_scroll",
                                          "current_recipe_list_parent_and_flow_columns", "current_processing_mmml_viewport_matches_window"}));
        r.current["panels"][std::string(FACILITY_PANEL)]["layout"]["screen_ui"] = {641, 359};  // within 2 px
        EXPECT_TRUE(processing_scene_from_current(r.root, r.current, r.snapshot)["source_bound"]);
    }
    {
        CurrentRead r;  // only the hub: nothing to match the window with
        r.panel(HUB_PANEL, json::object());
        const json scene = processing_scene_from_current(r.root, r.current, r.snapshot);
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
    const fs::path shipped = TORVEK_BIN_DIR;
    const auto alter = [](const char* route) { return json{{"kind", "native_alter"}, {"route_id", route}}; };
    const json both = {alter("food-01"), alter("food-02"), {{"kind", "native_craft"}, {"route_id", "crafting:12"}}};
    json snapshot = owned_snapshot();
    EXPECT_EQ(processing_intent(shipped, json::object(), snapshot, json::array({alter("food-02")}))["altering_sheet_id"], 4002);
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_intent(shipped, json::object(), snapshot, both); }),
              "unique_or_explicit_current_processing_supply_route");
    EXPECT_EQ(processing_intent(shipped, {{"params", {{"recipe_id", "food-01"}}}}, snapshot, both)["route_id"], "food-01");
    // A probe's receipt stands for the journey through its before-probe record.
    snapshot["pending_input"] = {{"planner_receipt", {{"phase", "alter.pointer_probe"},
                                                      {"child_receipt", {{"before_probe_pending", {{"planner_receipt", {{"child_receipt", {{"recipe_id", "food-02"}}}}}}}}}}}};
    EXPECT_EQ(processing_prior_pending(snapshot)["planner_receipt"]["child_receipt"]["recipe_id"], "food-02");
    EXPECT_EQ(processing_intent(shipped, json::object(), snapshot, both)["route_id"], "food-02");
    snapshot.erase("pending_input");
    snapshot["supply_selection"] = {{"candidate", alter("food-01")}};
    EXPECT_EQ(processing_intent(shipped, json::object(), snapshot, both)["route_id"], "food-01");
    snapshot["processing_route_id"] = "food-09";  // the dispatch re-read asks for a route no candidate has
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_intent(shipped, json::object(), snapshot, both); }),
              "unique_or_explicit_current_processing_supply_route");
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>(
                  [&] { processing_intent(shipped, json::object(), snapshot, json::array({alter("food-09")})); }),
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
        return [this](ScreenScene scene, const json&, const json& w, const std::string& c, const std::string& r, const std::string& s) {
            ++calls;
            wanted = w;
            caption = c;
            role = r;
            stage = s;
            (*scene.record)["input_target_ready"] = true;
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
    json resolve() {
        return resolve_processing_current_scene(read.root, read.current, json::object(), snapshot, FRAME, candidates, bound.binder());
    }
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
        rig.read.root = dir.path();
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

namespace torvek2::processing {
namespace {

// ---- binding the stage's input ----

// A text the fake reader finds at a client box [left, top, right, bottom].
struct ScreenText {
    std::string text;
    std::array<double, 4> box;
    double score = 0.97;
};

// A reader that answers, for each crop, the scripted texts lying wholly
// inside it in the crop's coordinates, and counts its calls.
struct ScriptedReader {
    std::vector<ScreenText> texts;
    int calls = 0;
    CaptionReader reader() {
        return [this](const cv::Mat& crop) {
            ++calls;
            cv::Size whole;
            cv::Point at;
            crop.locateROI(whole, at);
            std::vector<OcrTextRow> rows;
            for (const ScreenText& t : texts) {
                if (t.box[0] >= at.x && t.box[1] >= at.y && t.box[2] <= at.x + crop.cols && t.box[3] <= at.y + crop.rows) {
                    rows.push_back({t.text, t.score, {t.box[0] - at.x, t.box[1] - at.y, t.box[2] - at.x, t.box[3] - at.y}});
                }
            }
            return rows;
        };
    }
};

// The recipe list of the food facility at layout scale 2 on a 1280 x 720
// client: six rows, the intended recipe at row `selected`, a vscroll
// container over rows 0 to 4, and a frame of the client's size.
struct ListRig {
    StageRig rig;
    ScriptedReader ocr;
    cv::Mat image = cv::Mat::zeros(720, 1280, CV_8UC3);
    json asked_occlusion;
    InputContext context;

    explicit ListRig(int selected) {
        std::vector<std::pair<const char*, const char*>> rows;
        for (int i = 0; i < 6; ++i) rows.emplace_back(i == selected ? "중급 요리 1" : OTHER_ROWS[i], nullptr);
        json& panel = facility_panel(rig.read, {{"isMoveToFacilityVisible", false}}, 4, 4, rows);
        panel["layout"]["candidates"].push_back({{"index", 90}, {"tag", "vscroll"}, {"rect_ui", {80, 80, 260, 250}}});
        context.snapshot = rig.snapshot;
        context.frame = FRAME;
        context.frame["observation_id"] = "frame-9";
        context.image = &image;
        context.ocr = ocr.reader();
        context.occlusion = [this](const json& window, const json& rect, const json& pointer) {
            asked_occlusion = {window, rect, pointer};
            return TargetOcclusion::of({{"occluded", false}, {"source", "raycast"}});
        };
    }
    // The caption of row `i` read where the row lies.
    void show(int i, const std::string& text) { ocr.texts.push_back({text, {220.0, 210.0 + 80 * i, 400.0, 260.0 + 80 * i}}); }
    std::string caption(int i, int selected) const { return i == selected ? "중급 요리 1" : OTHER_ROWS[i]; }
    json resolve() {
        return resolve_processing_current_scene(rig.read.root, rig.read.current, json::object(), rig.snapshot, context.frame, rig.candidates,
                                                processing_input_binder(context));
    }
    static constexpr const char* OTHER_ROWS[] = {"기타 요리 0", "기타 요리 1", "기타 요리 2", "기타 요리 3", "기타 요리 4", "기타 요리 5"};
};

// Checks that the scene kept its facts and carries exactly the input reason
// `reason` and no target; with no reason, that it has no input reason.
// Whether the caller has no target to check.
bool input_refused(const json& scene, const char* reason) {
    EXPECT_TRUE(scene["confirmed"]) << "input reasons never clear the facts";
    if (reason != nullptr) {
        EXPECT_EQ(scene["input_missing"], json::array({reason}));
        EXPECT_TRUE(scene["current_target"].is_null());
        return true;
    }
    EXPECT_TRUE(scene["input_missing"].empty()) << scene["input_missing"];
    return !scene["input_missing"].empty();
}

TEST(ProcessingInput, TheCaptionFallbackClicksTheReadRowOrScrollsTowardsIt) {
    const struct {
        const char* what;
        int selected;
        std::vector<int> visible;
        json delta;  // null: a click
        const char* reason;
    } cases[] = {
        {"the wanted row is read inside its rectangle", 2, {1, 2, 3}, nullptr, nullptr},
        {"a row below the visible ones scrolls down", 5, {1, 2, 3}, -120, nullptr},
        {"a row above the visible ones scrolls up", 0, {1, 2, 3}, 120, nullptr},
        {"a row between visible ones is not scrolled to", 2, {1, 3}, nullptr, "current_processing_caption_inside_unique_native_target"},
        {"no visible row at all", 2, {}, nullptr, "current_processing_caption_inside_unique_native_target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListRig k(c.selected);
        for (const int i : c.visible) k.show(i, k.caption(i, c.selected));
        const json scene = k.resolve();
        EXPECT_EQ(scene["stage"], c.reason == nullptr && !c.delta.is_null() ? "recipe_scroll" : "recipe_list");
        if (input_refused(scene, c.reason)) continue;
        const json& target = scene["current_target"];
        EXPECT_EQ(target["source"], CAPTION_TARGET_SOURCE);
        EXPECT_EQ(target["window_id"], 77);
        EXPECT_EQ(target["ui_pointer"], "0x7f0010002000");
        EXPECT_EQ(scene["frame_id"], "frame-9");
        if (c.delta.is_null()) {
            EXPECT_EQ(target["kind"], "click");
            EXPECT_EQ(target["role"], "processing.recipe.food-01");
            // Row 2 lies at (200, 360) to (600, 432) in client pixels.
            EXPECT_EQ(target["point"], json({400.0, 396.0}));
            EXPECT_EQ(target["source_rect"], json({200.0, 360.0, 600.0, 432.0}));
            EXPECT_EQ(target["caption_evidence"]["text"], "중급 요리 1");
            EXPECT_EQ(k.asked_occlusion, json({77, {100, 180, 200, 36}, "0x7f0010002000"}));
        } else {
            EXPECT_EQ(target["kind"], "scroll");
            EXPECT_EQ(target["delta"], c.delta);
            EXPECT_EQ(target["role"], SCROLL_ROLE);
            // The container narrowed to its observed rows' band: 20 UI units inside its edges.
            EXPECT_EQ(target["source_rect"], json({200.0, 200.0, 640.0, 620.0}));
            const json& seen = scene["scroll_observation"];
            EXPECT_EQ(seen["source"], SCROLL_OBSERVATION_SOURCE);
            EXPECT_EQ(seen["visible_indices"], json(c.visible));
            EXPECT_EQ(seen["digest"].get<std::string>().size(), 64u);
        }
    }
}

TEST(ProcessingInput, ReadRegionsAndProofsThatRefuseTheFallback) {
    const struct {
        const char* what;
        std::function<void(ListRig&)> change;
        std::string reason;
    } cases[] = {
        {"a frame of another size", [](ListRig& k) { k.image = cv::Mat::zeros(700, 1280, CV_8UC3); }, "current_processing_boundary_frame"},
        {"no frame image", [](ListRig& k) { k.context.image = nullptr; }, "current_processing_boundary_frame"},
        {"a container covering the whole viewport",
         [](ListRig& k) { k.rig.read.current["panels"][std::string(FACILITY_PANEL)]["layout"]["candidates"].back()["rect_ui"] = {0, 0, 640, 360}; },
         "current_processing_ocr_specific_native_region_required"},
        {"no occlusion supplier", [](ListRig& k) { k.context.occlusion = {}; }, "current_processing_target_raycast_occlusion_supplier"},
        {"an occluded row",
         [](ListRig& k) {
             k.context.occlusion = [](const json&, const json&, const json&) {
                 return TargetOcclusion::of({{"occluded", true}, {"source", "raycast"}, {"reason", "modal_above"}});
             };
         },
         "current_processing_target_not_proven_clear:modal_above"},
        {"a caption read with a low score",
         [](ListRig& k) {
             k.ocr.texts.clear();
             k.ocr.texts.push_back({"중급 요리 1", {220.0, 370.0, 400.0, 420.0}, 0.84});
         },
         "current_processing_caption_inside_unique_native_target"},
        {"the caption read twice inside the row",
         [](ListRig& k) { k.ocr.texts.push_back({"중급요리1", {420.0, 370.0, 590.0, 420.0}}); },
         "current_processing_caption_inside_unique_native_target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListRig k(2);
        k.show(2, "중급 요리 1");
        c.change(k);
        const json scene = k.resolve();
        EXPECT_EQ(scene["input_missing"], json::array({c.reason}));
        EXPECT_TRUE(scene["current_target"].is_null());
    }
}

TEST(ProcessingInput, RegionTextsAreClippedDedupedAndShiftedToTheClient) {
    ScriptedReader ocr;
    ocr.texts = {{"가공하기", {110, 20, 150, 40}}, {"반쯤", {95, 20, 130, 40}}};
    const cv::Mat image = cv::Mat::zeros(100, 200, CV_8UC1);
    // Two regions clipping to the same whole-pixel box are read once; the
    // safe rectangle cuts the left edge at 100.
    const json texts = processing_region_texts(&image, {200, 100}, {100, 0, 100, 100}, {{90.5, 10.2, 70.3, 40.1}, {90, 10.9, 70.8, 40}}, ocr.reader());
    EXPECT_EQ(ocr.calls, 1);
    EXPECT_EQ(texts, json::parse(R"([{"text": "가공하기", "score": 0.97, "box": [110.0, 20.0, 150.0, 40.0], "source_crop": [100, 11, 160, 50]}])"));
    // A region clipped to nothing reads nothing.
    EXPECT_TRUE(processing_region_texts(&image, {200, 100}, {100, 0, 100, 100}, {{0, 0, 50, 50}}, ocr.reader()).empty());
    EXPECT_EQ(ocr.calls, 1);
}

// The detail popup's register control: one layout element bound to the
// model's event goes to the geometry reader; two bound to it are refused.
TEST(ProcessingInput, TheNativePathTakesTheOneElementBoundToTheModelEvent) {
    const auto element = [](int index, json change = json::object()) {
        json c = {{"index", index},
                  {"name", "Area_ButtonCTA"},
                  {"rect_ui", {100, 200, 300, 50}},
                  {"callback_source", NATIVE_CALLBACK_SOURCE},
                  {"model_event_id", 901},
                  {"runtime_attributes", {{"onclick", EVENT}, {"disabled", false}}},
                  {"button_pointer", 5000 + index}};
        c.merge_patch(change);
        return c;
    };
    const struct {
        const char* what;
        json candidates;
        json chosen;  // index handed to the geometry reader, or the reason
    } cases[] = {
        {"one exact element among near misses",
         {element(1), element(2, {{"model_event_id", 902}}), element(3, {{"callback_source", "other"}}),
          element(4, {{"runtime_attributes", {{"disabled", true}}}}), element(5, {{"button_pointer", nullptr}}),
          element(6, {{"runtime_attributes", {{"onclick", {{"event_present", false}, {"event_id", 901}}}}}})},
         1},
        {"two elements on one model event", {element(1), element(2)}, "current_processing_unique_runtime_button_callback"},
        {"none", {element(2, {{"model_event_id", 902}})}, "current_processing_unique_runtime_button_callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageRig rig;
        json& detail = rig.read.panel(DETAIL_PANEL, {{"confirmButton", {{"element_id", 9}}}},
                                      {{{"element_id", 9}, {"values", {{"text", "가공하기"}, {"disabled", false}, {"onclick", EVENT}}}, {"children", json::array()}}});
        detail["altering_sheet_id"] = 4001;
        detail["layout"]["candidates"] = c.candidates;
        json handed;
        InputContext context;
        context.geometry = [&](ScreenScene scene, const json& candidate, const json&, const json&, const json&, const json&, const std::string& role) {
            handed = candidate;
            (*scene.record)["current_target"] = {{"role", role}};
            return scene;
        };
        const json scene = resolve_processing_current_scene(rig.read.root, rig.read.current, json::object(), rig.snapshot, FRAME, rig.candidates,
                                                            processing_input_binder(context));
        if (c.chosen.is_string()) {
            EXPECT_EQ(scene["input_missing"], json::array({c.chosen}));
            EXPECT_TRUE(handed.is_null());
        } else {
            EXPECT_EQ(handed["index"], c.chosen);
            EXPECT_EQ(scene["current_target"]["role"], "processing.register");
        }
    }
}

TEST(ProcessingInput, AClippedOrUnboundRecipeRowScrollsInstead) {
    const struct {
        const char* what;
        bool bound;        // the row carries the exact callback element
        bool clipped;      // the geometry reader finds it outside the safe rectangle
        bool with_scroll;  // a scroll reader is given
        const char* answer;
    } cases[] = {
        {"a reachable row is clicked", true, false, true, "click"},
        {"a row partly outside the safe rectangle", true, true, true, "scroll"},
        {"a row without its element", false, false, true, "scroll"},
        {"a clipped row and no scroll reader", true, true, false, "current_processing_native_button_clipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListRig k(1);
        json& layout = k.rig.read.current["panels"][std::string(FACILITY_PANEL)]["layout"];
        for (json& cand : layout["candidates"]) {
            if (c.bound && cand.value("name", "") == "1") {
                cand.update(json{{"callback_source", NATIVE_CALLBACK_SOURCE},
                                 {"model_event_id", 901},
                                 {"runtime_attributes", {{"onclick", EVENT}}},
                                 {"button_pointer", 7000}});
            }
        }
        k.context.geometry = [&](ScreenScene scene, const json&, const json&, const json&, const json&, const json&, const std::string&) {
            if (c.clipped) throw NativeButtonClipped();
            (*scene.record)["current_target"] = {{"kind", "click"}};
            return scene;
        };
        if (c.with_scroll) {
            k.context.scroll = [](ScreenScene scene, const json&, const json&, const json&, const json&) {
                (*scene.record)["current_target"] = {{"kind", "scroll"}};
                (*scene.record)["stage"] = "recipe_scroll";
                return scene;
            };
        }
        const json scene = k.resolve();
        if (std::string_view(c.answer) == "click" || std::string_view(c.answer) == "scroll") {
            EXPECT_EQ(scene["current_target"]["kind"], c.answer);
        } else {
            EXPECT_EQ(scene["input_missing"], json::array({c.answer}));
        }
    }
}

TEST(ProcessingInput, TheReturnDescriptorIsBoundToTheOwnerAndTheIntent) {
    StageRig rig;
    json& detail = rig.read.panel(DETAIL_PANEL, {{"closeEvent", EVENT}});
    detail["altering_sheet_id"] = 4001;
    const json bound = bind_processing_return_ui(rig.read.root, rig.read.current, json::object(), rig.snapshot, FRAME, rig.candidates);
    EXPECT_TRUE(bound["confirmed"]) << bound["missing"];
    EXPECT_EQ(bound["recipe_id"], "food-01");
    EXPECT_EQ(bound["input_epoch"], 7);
    EXPECT_EQ(bound["process_started_at"], "2026-12-16T01:00:00Z");
    EXPECT_EQ(bound["source_revision"], processing_current_sources(rig.read.root)["mmml_source_sha256"]);
    EXPECT_EQ(bound["frame"], FRAME);

    const struct {
        const char* what;
        std::function<void(StageRig&)> change;
        const char* reason;
    } cases[] = {
        {"the detail of another recipe", [](StageRig& r) { r.read.current["panels"][std::string(DETAIL_PANEL)]["altering_sheet_id"] = 4002; },
         "current_return_recipe_identity_mismatch"},
        {"a pending receipt of another epoch",
         [](StageRig& r) { r.snapshot["pending_input"] = {{"planner_receipt", {{"phase", "alter.recipe_list"}, {"child_receipt", {{"input_epoch", 6}}}}}}; },
         "pending_processing_epoch_changed"},
        {"no route the tick asks for", [](StageRig& r) { r.candidates = json::array(); }, "unique_or_explicit_current_processing_supply_route"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageRig r;
        json& d = r.read.panel(DETAIL_PANEL, {{"closeEvent", EVENT}});
        d["altering_sheet_id"] = 4001;
        c.change(r);
        const json failed = bind_processing_return_ui(r.read.root, r.read.current, json::object(), r.snapshot, FRAME, r.candidates);
        EXPECT_FALSE(failed["confirmed"]);
        EXPECT_EQ(failed["missing"], json::array({c.reason}));
        EXPECT_TRUE(failed.contains("close")) << "the callback facts stay";
    }
}

}  // namespace
}  // namespace torvek2::processing

namespace torvek2::processing {
namespace {

// The detail popup of food-01 with an enabled register button whose one
// layout element (index 5) is bound to the model's event; `root` adds to
// the model root's values.
json& bound_detail(CurrentRead& read, json root = json::object()) {
    root["confirmButton"] = {{"element_id", 9}};
    json& detail = read.panel(DETAIL_PANEL, root,
                              {{{"element_id", 9}, {"values", {{"text", "가공하기"}, {"disabled", false}, {"onclick", EVENT}}}, {"children", json::array()}}});
    detail["altering_sheet_id"] = 4001;
    detail["production_amount"] = 1;
    detail["layout"]["candidates"] = {{{"index", 5},
                                       {"name", "Area_ButtonCTA"},
                                       {"rect_ui", {100, 200, 300, 50}},
                                       {"callback_source", NATIVE_CALLBACK_SOURCE},
                                       {"model_event_id", 901},
                                       {"runtime_attributes", {{"onclick", EVENT}}},
                                       {"button_pointer", 5005}}};
    return detail;
}

// The guard's re-read before a register press: a new read of the detail
// popup, the scene resolved from the guard's frame alone.
TEST(ProcessingInput, TheDispatchReReadBindsTheSameElementOrRefuses) {
    StageRig rig;
    json& detail = bound_detail(rig.read);
    const json binding = {{"source_guard_kind", "processing-input"},
                          {"processing_request", {{"node", {{"id", "n-1"}}}, {"recipe_id", "food-01"}, {"before_probe_pending", json::object()}}}};
    json frame = FRAME;
    frame["physical_client_rect"] = {0, 0, 1280, 720};
    frame["current_context"] = {{"safe_rect", {0, 0, 1280, 720}}};
    frame["input_owner"] = rig.snapshot["input_owner"];
    int reads = 0;
    const CurrentReader read = [&] {
        ++reads;
        return ScreenRead{rig.read.current};
    };
    const PointerViewReader view = [](const json&, const json& candidate, const json&, const json&, const std::string& role) {
        return PointerScene{candidate, json{{"target_id", role}}};
    };
    const auto [candidate, pointer_view] = processing_pointer_scene(rig.read.root, read, view, binding, frame);
    EXPECT_EQ((*candidate)["index"], 5);
    EXPECT_EQ((*pointer_view)["target_id"], "processing.register");
    EXPECT_EQ(reads, 1);

    // Another recipe selected since the probe: the resolution fails, the guard refuses.
    detail["altering_sheet_id"] = 4002;
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_pointer_scene(rig.read.root, read, view, binding, frame); }),
              "current_selected_processing_recipe_differs_from_intent");
    detail["altering_sheet_id"] = 4001;
    // The register button turned off: an input reason, so no target.
    rig.read.current["panels"][std::string(DETAIL_PANEL)]["model"]["rows"][1]["values"]["disabled"] = true;
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_pointer_scene(rig.read.root, read, view, binding, frame); }),
              "current_processing_dispatch_target_changed:current_local_register_descriptor_enabled");

    json other = binding;
    other["source_guard_kind"] = "recipe-scroll";
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { processing_pointer_scene(rig.read.root, read, view, other, frame); }),
              "current processing pointer request identity required");
    frame.erase("current_context");
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing_pointer_scene(rig.read.root, read, view, binding, frame); }),
              "current_processing_dispatch_safe_area");
}

}  // namespace
}  // namespace torvek2::processing

namespace torvek2::processing {
namespace {

// A processing session standing in for the game's: the panels and the read
// it answers, the guarded check it fails, and what it was asked.
struct SessionScript {
    json panels = json::object();
    json current;
    std::string changed;  // the guarded check that finds a change
    int opened = 0, closed = 0, reads = 0;
    std::vector<std::string> checks;
};

class ScriptedSession : public ProcessingSessionReads {
public:
    explicit ScriptedSession(SessionScript& s) : s_(s) { ++s_.opened; }
    ~ScriptedSession() override { ++s_.closed; }
    void start_read() override {}
    json active_processing_panels(bool) override { return s_.panels; }
    void assert_unchanged(const std::string& reason) override {
        s_.checks.push_back(reason);
        if (reason == s_.changed) throw mini_torvek::MapReadPending(reason);
    }
    json current_processing() override {
        ++s_.reads;
        return s_.current;
    }
    json attach_close_geometry(json return_ui, const json&) override {
        return_ui["close_geometry"] = "kit";
        return return_ui;
    }
    OcclusionReader occlusion_reader() override { return {}; }
    GeometryReader geometry_reader() override {
        return [](ScreenScene scene, const json& candidate, const json&, const json&, const json&, const json&, const std::string& role) {
            (*scene.record)["current_target"] = {{"role", role}, {"layout_index", candidate["index"]}};
            return scene;
        };
    }
    ScrollReader scroll_reader() override { return {}; }

private:
    SessionScript& s_;
};

struct SceneReaderRig {
    StageRig stage;
    SessionScript script;
    json frame = FRAME;
    bool allowed = true;

    SceneReaderRig() { bound_detail(stage.read, {{"closeEvent", EVENT}}); }
    // The field HUD seen now on a confirmed visual profile.
    void on_field() {
        stage.snapshot["field_hud"] = {{"confirmed", true}, {"source", "hud"}, {"observed_at", "2026-12-16T03:00:00.500Z"},
                                       {"session_id", "s-1"}, {"character_id", "c-1"}};
        frame["current_context"] = {{"field_hud", true}, {"profile", {{"visual_confirmed", true}}}};
    }
    json read() {
        script.current = stage.read.current;
        const CurrentProcessingSceneReader reader(
            allowed, stage.read.root, [this](std::uint32_t pid) {
                EXPECT_EQ(pid, 4242u);
                return std::make_unique<ScriptedSession>(script);
            },
            [this](const json&, const json&) { return list_entries(stage.candidates); });
        return reader.read(json::object(), stage.snapshot, nullptr, nullptr, frame);
    }
};

TEST(ProcessingSceneReader, TheDetailIsReadOnOneSessionAndBoundThroughItsReaders) {
    SceneReaderRig rig;
    const json scene = rig.read();
    EXPECT_EQ(scene["stage"], "recipe_detail");
    EXPECT_TRUE(scene["confirmed"]);
    EXPECT_EQ(scene["current_target"], json({{"role", "processing.register"}, {"layout_index", 5}}));
    EXPECT_TRUE(scene["return_ui"]["confirmed"]) << scene["return_ui"]["missing"];
    EXPECT_EQ(scene["return_ui"]["close_geometry"], "kit");
    EXPECT_EQ(rig.script.checks, std::vector<std::string>{"current_processing_ui_changed_during_boundary_read"});
    EXPECT_EQ(rig.script.opened, 1);
    EXPECT_EQ(rig.script.closed, 1);

    // Without a frame: the frame-free scene of the same read.
    rig.frame = json::object();
    const json frame_free = rig.read();
    EXPECT_EQ(frame_free["stage"], "recipe_detail");
    EXPECT_EQ(frame_free["recipe_id"], "food-01");
    EXPECT_FALSE(frame_free["confirmed"]);
    EXPECT_EQ(rig.script.closed, 2);
}

TEST(ProcessingSceneReader, EveryRefusalIsASceneWithItsReason) {
    const struct {
        const char* what;
        std::function<void(SceneReaderRig&)> change;
        const char* reason;
        const char* stage;  // the frame-free scene's stage, or null for the empty scene
    } cases[] = {
        {"reads not allowed", [](SceneReaderRig& r) { r.allowed = false; }, "read_only_processing_process_access_disabled", nullptr},
        {"no selected window", [](SceneReaderRig& r) { r.stage.snapshot["window_preflight"]["selected"].erase("pid"); },
         "current_processing_window_and_character_owner", nullptr},
        {"a pending receipt of another epoch",
         [](SceneReaderRig& r) { r.stage.snapshot["pending_input"] = {{"planner_receipt", {{"phase", "alter.recipe_list"}, {"child_receipt", {{"input_epoch", 6}}}}}}; },
         "pending_processing_epoch_changed", nullptr},
        {"the panels changed during the boundary read", [](SceneReaderRig& r) { r.script.changed = "current_processing_ui_changed_during_boundary_read"; },
         "current_processing_ui_changed_during_boundary_read", nullptr},
        {"the detail of another recipe",
         [](SceneReaderRig& r) { r.stage.read.current["panels"][std::string(DETAIL_PANEL)]["altering_sheet_id"] = 4002; },
         "current_selected_processing_recipe_differs_from_intent", "recipe_detail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SceneReaderRig rig;
        c.change(rig);
        const json scene = rig.read();
        EXPECT_FALSE(scene["confirmed"]);
        EXPECT_TRUE(scene.value("current_target", json()).is_null());
        if (c.stage == nullptr) {
            EXPECT_EQ(scene["missing"], json::array({c.reason}));
            EXPECT_EQ(scene["source"], SCENE_READER_SOURCE);
        } else {
            // The frame-free scene still names the open recipe.
            EXPECT_EQ(scene["stage"], c.stage);
            EXPECT_EQ(scene["selected_altering_sheet_id"], 4002);
            EXPECT_EQ(scene["missing"].back(), c.reason);
            EXPECT_EQ(scene["return_ui"]["missing"], json::array({"current_return_recipe_identity_mismatch"}));
        }
        EXPECT_EQ(rig.script.opened, rig.script.closed);
    }
}

TEST(ProcessingSceneReader, OnTheFieldTheMenuKeyAndDuringAReturnTheClosedPanels) {
    SceneReaderRig rig;
    rig.on_field();
    const json field = rig.read();
    EXPECT_EQ(field["stage"], "field");
    EXPECT_TRUE(field["confirmed"]);
    EXPECT_TRUE(field["input_target_ready"]);
    EXPECT_EQ(field["current_target"], json({{"kind", "key"}, {"key", "K"}, {"role", "processing.menu"}}));
    EXPECT_EQ(field["recipe_id"], "food-01");
    EXPECT_EQ(field["input_epoch"], 7);
    // The HUD shows beside the processing popups too: the panel table is
    // read to know none is open, and nothing more.
    EXPECT_EQ(rig.script.opened, 1);
    EXPECT_EQ(rig.script.reads, 0);
    EXPECT_EQ(rig.script.checks.back(), "processing_active_panels_changed_during_read");

    rig.stage.snapshot["material_return_requested"] = true;
    const json returning = rig.read();
    EXPECT_EQ(returning["stage"], "field");
    EXPECT_TRUE(returning["current_target"].is_null());
    EXPECT_FALSE(returning["native_target"]);
    EXPECT_FALSE(returning["input_target_ready"]);
    EXPECT_EQ(returning["return_ui"]["surface"], "hud");
    EXPECT_TRUE(returning["return_ui"]["panels_absent_confirmed"]);
    EXPECT_EQ(rig.script.checks.back(), "processing_active_panels_changed_during_read");

    const struct {
        const char* what;
        bool returning;
        std::function<void(SessionScript&)> change;
        const char* reason;  // the scene's one reason, or null for the open panels' own scene
    } cases[] = {
        {"a panel open beside the HUD", false, [](SessionScript& s) { s.panels[std::string(FACILITY_PANEL)] = 4096; }, nullptr},
        {"a panel still open during a return", true, [](SessionScript& s) { s.panels[std::string(FACILITY_PANEL)] = 4096; }, nullptr},
        {"the panel table changed during the check", true,
         [](SessionScript& s) { s.changed = "processing_active_panels_changed_during_read"; }, "processing_active_panels_changed_during_read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SceneReaderRig r;
        r.on_field();
        if (c.returning) r.stage.snapshot["processing_cleanup_requested"] = true;
        c.change(r.script);
        const json scene = r.read();
        if (c.reason != nullptr) {
            EXPECT_EQ(scene["missing"], json::array({c.reason}));
            EXPECT_FALSE(scene["confirmed"]);
            EXPECT_EQ(r.script.reads, 0);
        } else {
            // Not the field: the current read of the panels, their return surface its own.
            EXPECT_NE(scene["stage"], "field");
            EXPECT_EQ(r.script.reads, 1);
            EXPECT_NE(scene["return_ui"]["surface"], "hud");
        }
        EXPECT_EQ(r.script.opened, 1);
        EXPECT_EQ(r.script.closed, 1);
    }
}

}  // namespace
}  // namespace torvek2::processing

namespace torvek2::processing {
namespace {

// The guard's typed session for one element: its native rectangle in client
// pixels and the game's one pointer cache, proven on the frame given.
class GeometrySession : public quest_ui_actions::PointerSceneSession {
public:
    json client = {344, 400, 456, 100};
    const char* rect_source = "current-native-output";
    std::uint32_t process_id() const override { return 4242; }
    std::string process_started_at() const override { return "2026-12-16T01:00:00Z"; }
    std::filesystem::path data_root() const override { return TORVEK_BIN_DIR; }
    json current_layout(const std::string&) override { return json::object(); }
    json attach_current_geometry(json view, const json& frame) override {
        json& c = view["candidates"][0];
        c["rect_source"] = rect_source;
        c["rect_client"] = client;
        c["control_pointer"] = 6001;
        c["root_object_pointer"] = 6002;
        c["target_native_game_object"] = 6003;
        c["native_geometry_proof"] = {{"confirmed", true},
                                      {"transform_verified", true},
                                      {"active_hierarchy_verified", true},
                                      {"source_revision_verified", true},
                                      {"frame_id", frame["frame_id"]},
                                      {"window_signature", frame["window_signature"]}};
        view["pointer_state"] = {{"source", "pointer caches"},
                                 {"observed_at", "2026-12-16T03:00:00.400Z"},
                                 {"source_hashes", {"h-pointer"}},
                                 {"caches", {{{"position", {10, 10}}, {"handle", 1}, {"cache_pointer", 77}, {"update_time", 5}}}}};
        return view;
    }
    void assert_stable() override {}
};

TEST(ProcessingInput, ThePointerActionProbesTheExactButtonForTheNodesQuest) {
    const struct {
        const char* what;
        std::function<void(GeometrySession&, json& snapshot)> change;
        const char* reason;  // null: a probe target
    } cases[] = {
        {"the register button of the node's quest", [](GeometrySession&, json&) {}, nullptr},
        {"a quest occurrence no longer confirmed", [](GeometrySession&, json& s) { s["current_quest"]["confirmed"] = false; },
         "current_processing_pointer_effect_quest_occurrence"},
        {"another quest", [](GeometrySession&, json& s) { s["current_quest"]["quest_id"] = 56; },
         "current_processing_pointer_effect_quest_occurrence"},
        {"no native geometry", [](GeometrySession& g, json&) { g.rect_source = "current-mmml-output"; },
         "current_processing_exact_native_button_geometry"},
        {"a button reaching past the safe area", [](GeometrySession& g, json&) { g.client = {1200, 400, 100, 100}; },
         "current_processing_native_button_clipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageRig rig;
        bound_detail(rig.read);
        rig.snapshot["current_quest"] = {{"confirmed", true}, {"quest_id", 55}, {"source", "quest state"}, {"observed_at", "2026-12-16T03:00:00Z"},
                                         {"session_id", "s-1"}, {"character_id", "c-1"}};
        GeometrySession session;
        c.change(session, rig.snapshot);
        const json node = {{"id", "n-1"}, {"quest_id", 55}};
        json frame = FRAME;
        frame["frame_id"] = "f-1";
        frame["window_signature"] = "w-1";
        InputContext context;
        context.node = node;
        context.snapshot = rig.snapshot;
        context.frame = frame;
        context.geometry = [&](ScreenScene scene, const json& candidate, const json& panel, const json& n, const json& s, const json& f,
                               const std::string& role) {
            return ScreenScene{processing_pointer_action(rig.read.root, session, std::move(scene.record), candidate, panel, n, s, f, role)};
        };
        const json scene =
            resolve_processing_current_scene(rig.read.root, rig.read.current, node, rig.snapshot, frame, rig.candidates, processing_input_binder(context));
        if (input_refused(scene, c.reason)) continue;
        const json& target = scene["current_target"];
        EXPECT_EQ(target["kind"], "pointer_probe");
        EXPECT_EQ(target["role"], "processing.register");
        EXPECT_EQ(target["source_rect"], json({344, 400, 800, 500}));
        EXPECT_EQ(target["layout_index"], 5);
        EXPECT_EQ(target["ui_pointer"], 0x7f0010002000ULL);
        EXPECT_EQ(target["source_guard_kind"], "processing-input");
        EXPECT_EQ(target["source"], POINTER_TARGET_SOURCE);
        EXPECT_EQ(target["caption_evidence"], json({{"ocr_used", false}, {"basis", EXACT_CALLBACK_BASIS}}));
        const json& request = target["probe_context"]["processing_request"];
        EXPECT_EQ(request["recipe_id"], "food-01");
        EXPECT_EQ(request["node"], node);
        EXPECT_EQ(target["probe_context"]["source_guard_kind"], "processing-input");
        EXPECT_TRUE(scene["native_target"]);
        EXPECT_TRUE(scene["pointer_effect"].contains("expected_effect"));
        EXPECT_EQ(scene["source_revision"], target["probe_context"]["source_revision"]);
        EXPECT_EQ(target["probe_context"]["target_id"], "processing.register");
    }
}

}  // namespace
}  // namespace torvek2::processing

namespace torvek2::processing {
namespace {

TEST(ProcessingDeclarations, TheShippedSetsMergeAndAChangedRepeatIsRefused) {
    CurrentRead r;
    const json base = (*current_ui_map(TORVEK_BIN_DIR))["memory_declarations"];
    const json declarations = processing_declarations(r.root);
    const json sources = processing_current_sources(r.root);
    const json merged = merge_processing_declarations(base, declarations, sources);
    EXPECT_EQ(merged["metadata_sha256"], declarations["metadata_sha256"]);
    std::set<std::string> names;
    for (const json& t : merged["types"]) {
        EXPECT_TRUE(names.insert(t["name"].get<std::string>() + "." + t["namespace"].get<std::string>()).second) << "each type once";
    }
    for (const std::string_view panel : PANEL_NAMES) {
        EXPECT_TRUE(std::any_of(merged["types"].begin(), merged["types"].end(), [&](const json& t) { return t["name"] == panel; })) << panel;
    }

    const json first = declarations["types"][0];
    const std::string key = first["name"].get<std::string>() + "." + first["namespace"].get<std::string>();
    const struct {
        const char* what;
        std::function<void(json& base, json& sources)> change;
        std::string reason;  // empty: merged
    } cases[] = {
        {"the UI map of another client", [](json& b, json&) { b["metadata_sha256"] = std::string(64, 'a'); }, "processing_metadata_revision_changed"},
        {"a source map of another client", [](json&, json& s) { s["metadata_sha256"] = std::string(64, 'b'); },
         "r3_processing_metadata_revision_changed"},
        {"the same declaration again", [&](json&, json& s) { s["types"].push_back(first); }, ""},
        {"a repeat with other flags",
         [&](json&, json& s) {
             json changed = first;
             changed["flags"] = first.value("flags", 0) ^ 0x08;
             s["types"].push_back(changed);
         },
         "conflicting_processing_runtime_declaration:" + key},
        {"a repeat with another field",
         [&](json&, json& s) {
             json changed = first;
             changed["fields"].push_back({{"name", "extra"}});
             s["types"].push_back(changed);
         },
         "conflicting_processing_runtime_declaration:" + key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json b = base, s = sources;
        c.change(b, s);
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { merge_processing_declarations(b, declarations, s); }),
                  c.reason.empty() ? fixtures::NOTHING_THROWN : c.reason);
    }
}

}  // namespace
}  // namespace torvek2::processing
