// The quest engine's crafting data files as shipped, and which static
// recipes can produce what a node asks for.
#include "torvek2/observers/craft_observer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "fixtures/error_text.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> ids(const json& recipes) {
    std::vector<json> out;
    for (const json& r : recipes) out.push_back(r["id"]);
    return out;
}

// The four shipped files load together and are pinned to the same client
// build as the processing files the crafting read extends.
TEST(CraftSources, ShippedFilesAgreeWithTheProcessingFilesOfTheSameClient) {
    const json sources = craft::craft_sources(TORVEK_BIN_DIR);
    for (const char* key : {"declarations", "recipes", "ui-source", "result-shapes"}) {
        ASSERT_TRUE(sources.contains(key)) << key;
        EXPECT_TRUE(sources[key]["provenance"].is_string()) << key;
    }
    EXPECT_EQ(sources["declarations"]["metadata_sha256"], processing::processing_declarations(TORVEK_BIN_DIR)["metadata_sha256"]);
    EXPECT_EQ(sources["ui-source"]["source_sha256"], processing::processing_current_sources(TORVEK_BIN_DIR)["mmml_source_sha256"]);
    const json shapes = objective_inventory::inventory_sources(TORVEK_BIN_DIR);
    EXPECT_EQ(sources["result-shapes"]["metadata_sha256"], shapes["metadata_sha256"]);
    EXPECT_EQ(sources["result-shapes"]["game_assembly_sha256"], shapes["game_assembly_sha256"]);
    // The crafting hub is declared by both families alike.
    const auto row = [](const json& declarations, const char* name) {
        for (const json& t : declarations["types"]) {
            if (t["name"] == name) return t;
        }
        return json();
    };
    const json hub = row(sources["declarations"], "CraftingHubPopupUIInstance");
    const json processing_hub = row(processing::processing_declarations(TORVEK_BIN_DIR), "CraftingHubPopupUIInstance");
    ASSERT_TRUE(hub.is_object());
    EXPECT_EQ(hub["namespace"], processing_hub["namespace"]);
    EXPECT_EQ(hub["fields"], processing_hub["fields"]);
    // The crafting recipe table is checked against the client's package.
    EXPECT_FALSE(sources["recipes"]["client_revision_checks"].empty());
}

TEST(CraftSources, AFileThatFailsToLoadIsReadAgainNextTime) {
    fixtures::TempDir dir;
    for (const auto file : {craft::DECLARATIONS_FILE, craft::RECIPES_FILE, craft::UI_SOURCE_FILE, craft::RESULT_SHAPES_FILE}) {
        fs::create_directories((dir.path() / std::string(file)).parent_path());
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(file), dir.path() / std::string(file));
    }
    const fs::path recipes = dir.path() / std::string(craft::RECIPES_FILE);
    const std::string shipped = base::read_file(recipes);
    base::write_file_atomic(recipes, "{\"recipes\": [");
    EXPECT_ANY_THROW(craft::craft_sources(dir.path()));
    base::write_file_atomic(recipes, shipped);
    EXPECT_EQ(craft::craft_sources(dir.path())["recipes"], json::parse(shipped));
}

TEST(RecipeCandidates, MatchTheNodesTargetsAgainstTheShippedRecipes) {
    const auto node = [](json params) { return json{{"id", "n"}, {"params", std::move(params)}}; };
    const auto target = [](const char* kind, json arguments, json raw_id = nullptr) {
        json t = {{"kind", kind}, {"arguments", std::move(arguments)}};
        if (!raw_id.is_null()) t["table_data"] = {{"raw_id", raw_id}};
        return t;
    };
    const struct {
        const char* what;
        json node;
        std::vector<json> ids;
    } cases[] = {
        {"an explicit recipe wins over the targets",
         node({{"current_crafting_recipe_id", 30503}, {"targets", {target("item", json::array(), 205001)}}}), {30503}},
        {"an explicit boolean is no recipe id", node({{"current_crafting_recipe_id", true}}), {}},
        {"an equipment symbol", node({{"targets", {target("equipment", {"WoodSword"})}}}), {30503}},
        {"an equipment symbol among two arguments", node({{"targets", {target("equipment", {"WoodSword", "x"})}}}), {}},
        {"an equipment id", node({{"targets", {target("equipment_id", json::array(), 9001)}}}), {30503}},
        {"a consumable result", node({{"targets", {target("item", json::array(), 205002)}}}), {30502}},
        {"a consumable id as text", node({{"targets", {target("item", json::array(), "205002")}}}), {}},
        {"a fake item symbol", node({{"targets", {target("fakeitem", {"QuestFeather"})}}}), {30504}},
        {"a fake item id", node({{"objective", {{"targets", {target("fakeitem_id", json::array(), 7002)}}}}}), {30504}},
        {"each recipe once, in first-match order",
         node({{"targets",
                {target("item", json::array(), 205002), target("equipment_id", json::array(), 9001), target("equipment", {"WoodSword"})}}}),
         {30502, 30503}},
        {"a held consumable stands for the targets",
         node({{"item", {{"item_id", 205001}}}, {"targets", {target("equipment", {"WoodSword"})}}}), {30501}},
        {"a held equipment", node({{"item", {{"table_domain", "EquipmentSheet"}, {"item_id", 9001}}}}), {30503}},
        {"a held quest fake item", node({{"item", {{"table_domain", "QuestFakeItemSheet"}, {"item_id", 7002}}}}), {30504}},
        {"a held item of another table", node({{"item", {{"table_domain", "RuneSheet"}, {"item_id", 9001}}}}), {}},
        {"no targets", node(json::object()), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(craft::recipe_candidates(TORVEK_BIN_DIR, c.node)), c.ids) << c.what;
    EXPECT_EQ(craft::craft_route_id(30502), "crafting:30502");
}


// The detail of the shipped egg bread recipe for one batch: flour and eggs
// enough, an enabled priced confirm, no facility flag.
json bread_detail() {
    return {{"stage", "detail"},
            {"selected_recipe_id", 30502},
            {"quantity", {{"value", 1}}},
            {"confirm", {{"disabled", false}, {"onclick", {{"event_present", true}, {"event_id", 5}}}, {"price", 120}}},
            {"facility_level_low", false},
            {"decor_score_insufficient", false},
            {"materials",
             {{{"item", {{"displayName", "밀가루"}}}, {"inventoryCount", 9}, {"requiredCount", 2}},
              {{"item", {{"displayName", "달걀"}}}, {"inventoryCount", 3}, {"requiredCount", 2}}}}};
}

json shipped_recipe(int id) {
    const json sources = craft::craft_sources(TORVEK_BIN_DIR);
    for (const json& r : sources["recipes"]["recipes"]) {
        if (r["id"] == id) return r;
    }
    return nullptr;
}

TEST(SupplyEligibility, TheNotEligibleVerdictWinsAndMissingFactsGiveNoRecord) {
    const json bread = shipped_recipe(30502);
    ASSERT_TRUE(bread.is_object());
    const json constrained = {{"constraints", {{"Rarity", {{"has_value", true}, {"value", 3}}}, {"Season", {{"has_value", false}}}}}};
    const struct {
        const char* what;
        std::function<void(json& scene)> change;
        json hold;
        json eligible;  // null: no record
        bool shortage;
    } cases[] = {
        {"everything in place", [](json&) {}, nullptr, true, false},
        {"a constrained hold decides nothing alone", [](json&) {}, constrained, nullptr, false},
        {"disabled and short, even with a constrained hold",
         [](json& s) {
             s["confirm"]["disabled"] = true;
             s["materials"][1]["inventoryCount"] = 1;
         },
         constrained, false, true},
        {"a short material", [](json& s) { s["materials"][1]["inventoryCount"] = 1; }, nullptr, false, true},
        {"a low facility level", [](json& s) { s["facility_level_low"] = true; }, nullptr, false, false},
        {"an insufficient decoration score", [](json& s) { s["decor_score_insufficient"] = true; }, nullptr, false, false},
        {"missing material facts with an enabled button", [](json& s) { s["materials"].erase(1); }, nullptr, nullptr, false},
        {"no price on the confirm", [](json& s) { s["confirm"].erase("price"); }, nullptr, nullptr, false},
        {"a confirm without its click event", [](json& s) { s["confirm"]["onclick"]["event_present"] = false; }, nullptr, nullptr, false},
        {"an unread facility flag", [](json& s) { s.erase("decor_score_insufficient"); }, nullptr, nullptr, false},
        {"the detail of another recipe", [](json& s) { s["selected_recipe_id"] = 30501; }, nullptr, nullptr, false},
        {"a facility stage", [](json& s) { s["stage"] = "facility"; }, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        json scene = bread_detail();
        c.change(scene);
        const json out = craft::supply_eligibility(scene, bread, c.hold);
        if (c.eligible.is_null()) {
            EXPECT_TRUE(out.is_null()) << c.what << out.dump();
            continue;
        }
        ASSERT_TRUE(out.is_object()) << c.what;
        EXPECT_EQ(out["eligible"], c.eligible) << c.what;
        EXPECT_EQ(out["material_shortage"], c.shortage) << c.what;
        EXPECT_EQ(out["route_id"], "crafting:30502") << c.what;
        EXPECT_EQ(out["kind"], "native_craft") << c.what;
        EXPECT_EQ(out["source_refs"][0], bread["source_ref"]) << c.what;
    }
}

// A panel row of a current crafting read whose model root holds `root`.
json panel_row(const char* type, json root, json extra = json::object()) {
    json row = {{"ui_type", type},
                {"ui_pointer", "0x1000"},
                {"layout", {{"window_id", 7}, {"candidates", json::array()}}},
                {"model", {{"root_element_id", 1}, {"rows", {{{"element_id", 1}, {"values", std::move(root)}, {"children", json::array()}}}}}}};
    row.update(extra);
    return row;
}

TEST(CraftReturnUi, TheTopmostPanelsCallbackOrTheConfirmedFieldHud) {
    const json sources = craft::craft_sources(TORVEK_BIN_DIR);
    const json bread = shipped_recipe(30502);
    const auto code = [&](int index) {
        for (const json& f : sources["ui-source"]["functions"]) {
            if (f["index"] == index) return f["code_sha256"];
        }
        return json();
    };
    const json event = {{"event_present", true}, {"event_id", 41}};
    const json read = {{"stable", true}, {"mmml_sha256", sources["ui-source"]["source_sha256"]}, {"panels", json::object()}};
    const json scene = {{"observed_at", "2026-12-16T03:00:00Z"}, {"session_id", "s-1"}, {"character_id", 7}};
    const json snapshot = {{"input_owner", {{"epoch", 3}}}, {"process_started_at", "2026-12-16T02:00:00Z"},
                           {"current_context", {{"ok", true}, {"field_hud", true}}}};
    const json hub = panel_row("CraftingHubPopupUIInstance", {{"closeButtonEvent", event}});
    const json facility = panel_row("CraftingFacilityPopupUIInstance", {{"backButtonClick", event}, {"canGoBack", true}});
    const json detail = panel_row("CraftingPanelPopupUIInstance", {{"closeEvent", event}}, {{"recipe_id", 30502}});
    const struct {
        const char* what;
        std::function<void(json& current, json& snapshot)> change;
        json surface;
        std::string missing;  // empty: confirmed
        std::string control;
        int function;
    } cases[] = {
        {"the hub alone", [&](json& c, json&) { c["panels"]["CraftingHubPopupUIInstance"] = hub; }, "hub", "", "closeEvent", 937},
        {"a facility that can go back",
         [&](json& c, json&) {
             c["panels"]["CraftingHubPopupUIInstance"] = hub;
             c["panels"]["CraftingFacilityPopupUIInstance"] = facility;
         },
         "facility", "", "backEvent", 927},
        {"a facility that cannot",
         [&](json& c, json&) {
             c["panels"]["CraftingFacilityPopupUIInstance"] = facility;
             c["panels"]["CraftingFacilityPopupUIInstance"]["model"]["rows"][0]["values"]["canGoBack"] = false;
         },
         "facility", "", "closeEvent", 927},
        {"a facility whose canGoBack is no boolean",
         [&](json& c, json&) {
             c["panels"]["CraftingFacilityPopupUIInstance"] = facility;
             c["panels"]["CraftingFacilityPopupUIInstance"]["model"]["rows"][0]["values"]["canGoBack"] = 1;
         },
         "facility", std::string(craft::MSG_RETURN_CAN_GO_BACK), "", 0},
        {"the detail above the facility",
         [&](json& c, json&) {
             c["panels"]["CraftingFacilityPopupUIInstance"] = facility;
             c["panels"]["CraftingPanelPopupUIInstance"] = detail;
         },
         "detail", "", "onclose", 918},
        {"the detail of another recipe",
         [&](json& c, json&) {
             c["panels"]["CraftingPanelPopupUIInstance"] = detail;
             c["panels"]["CraftingPanelPopupUIInstance"]["recipe_id"] = 30501;
         },
         "detail", std::string(craft::MSG_RETURN_RECIPE), "", 0},
        {"a detail without its close event",
         [&](json& c, json&) {
             c["panels"]["CraftingPanelPopupUIInstance"] = detail;
             c["panels"]["CraftingPanelPopupUIInstance"]["model"]["rows"][0]["values"]["closeEvent"]["event_present"] = false;
         },
         "detail", std::string(craft::MSG_RETURN_CALLBACK), "", 0},
        {"an open result screen owns the surface",
         [&](json& c, json&) {
             c["panels"]["CraftingPanelPopupUIInstance"] = detail;
             c["panels"]["CraftResultUIInstance"] = {{"ui_pointer", 4096}};
         },
         nullptr, std::string(craft::MSG_RETURN_RESULT), "", 0},
        {"another MMML source",
         [&](json& c, json&) {
             c["panels"]["CraftingHubPopupUIInstance"] = hub;
             c["mmml_sha256"] = std::string(64, '0');
         },
         nullptr, std::string(craft::MSG_RETURN_REVISION), "", 0},
        {"an unstable read", [&](json& c, json&) { c["stable"] = false; }, nullptr, std::string(craft::MSG_RETURN_REVISION), "", 0},
        {"no panel at the field HUD", [](json&, json&) {}, "hud", "", "", 0},
        {"no panel and no field HUD", [](json&, json& s) { s["current_context"]["field_hud"] = false; }, nullptr,
         std::string(craft::MSG_RETURN_PANELS), "", 0},
    };
    for (const auto& c : cases) {
        json current = read;
        json snap = snapshot;
        c.change(current, snap);
        const json out = craft::craft_return_ui(TORVEK_BIN_DIR, current, bread, scene, snap, json::object());
        EXPECT_EQ(out.value("surface", json()), c.surface) << c.what;
        EXPECT_EQ(out["source_family"], "native_craft") << c.what;
        EXPECT_EQ(out["input_epoch"], 3) << c.what;
        EXPECT_EQ(out["observed_at"], scene["observed_at"]) << c.what;
        if (!c.missing.empty()) {
            EXPECT_EQ(out["missing"], json::array({c.missing})) << c.what;
            EXPECT_EQ(out["confirmed"], false) << c.what;
            continue;
        }
        EXPECT_EQ(out["missing"], json::array()) << c.what;
        EXPECT_EQ(out["confirmed"], true) << c.what;
        if (c.control.empty()) {
            EXPECT_EQ(out["panels_absent_confirmed"], true) << c.what;
            EXPECT_EQ(out["active_owned_panels"], json::array()) << c.what;
            continue;
        }
        const json& close = out["close"];
        EXPECT_EQ(close["control"], c.control) << c.what;
        EXPECT_EQ(close["callback_event"], event) << c.what;
        EXPECT_EQ(close["key"], "ESC") << c.what;
        EXPECT_EQ(close["closable"], c.function == 918 ? json(true) : json(nullptr)) << c.what;
        EXPECT_EQ(close["source_binding"]["function"], c.function) << c.what;
        EXPECT_EQ(close["source_binding"]["code_sha256"], code(c.function)) << c.what;
        EXPECT_EQ(out["window_id"], 7) << c.what;
    }
}

TEST(CraftRequestNode, ACraftingNodeTakesItsProgramsRecipeAndAHoldItsRequestsItem) {
    using testing::GoalWorld;
    GoalWorld world;
    const json craft_node = testing::GoalWorld::node(0, "life.craft");
    {
        // The sheet id's low 32 bits, unsigned.
        const json snapshot = GoalWorld::snapshot({GoalWorld::craft(0, (std::int64_t{1} << 32) + 30502), GoalWorld::craft(1, 30501)});
        EXPECT_EQ(craft::current_craft_program(world.dir.path(), craft_node, snapshot)["recipe_id"], 30502);
        const auto [bound, request] = craft::craft_request_node(world.dir.path(), craft_node, snapshot);
        EXPECT_EQ(bound["params"]["current_crafting_recipe_id"], 30502);
        EXPECT_TRUE(request.is_null());
        EXPECT_EQ(craft::craft_request_node(world.dir.path(), testing::GoalWorld::node(2, "life.craft"), snapshot).first, testing::GoalWorld::node(2, "life.craft"));
    }
    const auto changed = [](std::function<void(json&)> change) {
        json p = GoalWorld::craft(0, 30502);
        change(p);
        return GoalWorld::snapshot({p});
    };
    const struct {
        const char* what;
        json snapshot;
        std::string reason;
    } refusals[] = {
        {"two programs of the objective", GoalWorld::snapshot({GoalWorld::craft(0, 30502), GoalWorld::craft(0, 30501)}),
         std::string(craft::MSG_PROGRAM_AMBIGUOUS)},
        {"a stale program", changed([](json& p) { p["observed_at"] = "2026-12-16T02:59:50Z"; }), std::string(craft::MSG_PROGRAM_SCOPE)},
        {"another client build", changed([](json& p) { p["source_version"]["metadata_sha256"] = std::string(64, '3'); }),
         std::string(craft::MSG_PROGRAM_SCOPE)},
        {"another objective type", changed([](json& p) { p["data"]["discriminant"]["value"] = 21; }), std::string(craft::MSG_PROGRAM_SCOPE)},
        {"owner not verified", changed([](json& p) { p["owner_verified"] = false; }), std::string(craft::MSG_PROGRAM_SCOPE)},
        {"another occurrence", changed([](json& p) { p["instance_id"] = 12; }), std::string(craft::MSG_PROGRAM_OCCURRENCE)},
        {"a recipe id of another table",
         changed([](json& p) { p["data"]["values"]["CraftingRecipeName"]["table_domain"] = "AlteringSheet"; }),
         std::string(craft::MSG_PROGRAM_RECIPE)},
        {"an unmapped recipe id",
         changed([](json& p) { p["data"]["values"]["CraftingRecipeName"]["domain_mapping_verified"] = false; }),
         std::string(craft::MSG_PROGRAM_RECIPE)},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { craft::craft_request_node(world.dir.path(), craft_node, c.snapshot); }), c.reason) << c.what;
    }

    // An inventory hold: its one current request's item.
    json hold = testing::GoalWorld::node(0, "inventory.hold");
    const json sword = {{"table_domain", "EquipmentSheet"}, {"item_id", 9001}};
    const auto hold_request = [&](std::function<void(json&)> change = {}) {
        json r = GoalWorld::owned({{"node_id", hold["id"]}, {"objective_index", 0}, {"ready", true}, {"semantics", "inventory.hold"}, {"item", sword}});
        if (change) change(r);
        return r;
    };
    const auto with_requests = [](json requests) {
        json s = GoalWorld::snapshot(json::array());
        s["inventory_hold_requests"] = std::move(requests);
        return s;
    };
    {
        const auto [bound, request] = craft::craft_request_node(world.dir.path(), hold, with_requests({hold_request()}));
        EXPECT_EQ(bound["params"]["item"], sword);
        EXPECT_EQ(request["item"], sword);
        EXPECT_EQ(craft::craft_request_node(world.dir.path(), hold, with_requests(json::array())).first, hold);
    }
    const struct {
        const char* what;
        json requests;
        std::string reason;
    } holds[] = {
        {"two requests", {hold_request(), hold_request()}, std::string(craft::MSG_HOLD_AMBIGUOUS)},
        {"not ready", {hold_request([](json& r) { r["ready"] = false; })}, std::string(craft::MSG_HOLD_SCOPE)},
        {"stale", {hold_request([](json& r) { r["observed_at"] = "2026-12-16T02:59:50Z"; })}, std::string(craft::MSG_HOLD_SCOPE)},
        {"another objective", {hold_request([](json& r) { r["objective_index"] = 1; })}, std::string(craft::MSG_HOLD_SCOPE)},
        {"another meaning", {hold_request([](json& r) { r["semantics"] = "inventory.use"; })}, std::string(craft::MSG_HOLD_SCOPE)},
        {"another occurrence", {hold_request([](json& r) { r["accept_time"] = 1; })}, std::string(craft::MSG_HOLD_OCCURRENCE)},
    };
    for (const auto& c : holds) {
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { craft::craft_request_node(world.dir.path(), hold, with_requests(c.requests)); }), c.reason)
            << c.what;
    }

    // A material child: only a request the material supply accepts binds it.
    json material = {{"id", "material-1"}, {"op", "inventory.hold"}, {"params", {{"material_requirement", {{"recipe_id", 30502}}}}}};
    json s = GoalWorld::snapshot(json::array());
    s["material_hold_requests"] = {{{"node_id", "material-1"}, {"item", sword}}, {{"node_id", "material-2"}, {"item", sword}}};
    const craft::MaterialRequestCheck all = [](const json&, const json&, const json&) { return true; };
    EXPECT_EQ(craft::craft_request_node(world.dir.path(), material, s, all).first["params"]["item"], sword);
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { craft::craft_request_node(world.dir.path(), material, s); }), craft::MSG_MATERIAL_REQUEST);
    // Any other operation stays as it is.
    const json gather = testing::GoalWorld::node(0, "life.gather");
    EXPECT_EQ(craft::craft_request_node(world.dir.path(), gather, s).first, gather);
}


TEST(CraftRecipeChoice, APendingCraftKeepsItsRecipeAndASelectionMustNameItsOwnRoute) {
    const json one = {{"kind", "item"}, {"table_data", {{"raw_id", 205002}}}};
    const json two = {{"kind", "item"}, {"table_data", {{"raw_id", 205001}}}};
    const auto node = [](json targets) { return json{{"id", "craft-1"}, {"op", "life.craft"}, {"params", {{"targets", std::move(targets)}}}}; };
    const json base = {{"now", "2026-12-16T03:00:01Z"}, {"session_id", "s-1"}, {"character_id", 7}};
    const json submit = {{"planner_receipt",
                          {{"phase", "craft.submit"}, {"node_id", "craft-1"}, {"session_id", "s-1"}, {"character_id", 7},
                           {"child_receipt", {{"recipe_id", 30503}}}}}};
    const auto selection = [](const char* status, json id, const char* route) {
        return json{{"status", status}, {"candidate", {{"kind", "native_craft"}, {"recipe_id", std::move(id)}, {"route_id", route}}}};
    };
    const struct {
        const char* what;
        json node;
        std::function<void(json& snapshot)> change;
        json recipe;         // the chosen id
        std::string reason;  // or the refusal
    } cases[] = {
        {"the one candidate", node({one}), [](json&) {}, 30502, ""},
        {"a pending submit keeps its recipe, whatever the targets bind to", node({one}), [&](json& s) { s["pending_input"] = submit; }, 30503, ""},
        {"a pending submit of another session", node({one}),
         [&](json& s) {
             s["pending_input"] = submit;
             s["pending_input"]["planner_receipt"]["session_id"] = "s-0";
         },
         30502, ""},
        {"a pending scroll is no crafting receipt", node({one}),
         [&](json& s) {
             s["pending_input"] = submit;
             s["pending_input"]["planner_receipt"]["phase"] = "craft.scroll";
         },
         30502, ""},
        {"two candidates and no selection", node({one, two}), [](json&) {}, nullptr, std::string(craft::MSG_UNIQUE_RECIPE)},
        {"two candidates and an eligible selection", node({one, two}),
         [&](json& s) { s["supply_selection"] = selection("eligible", 30501, "crafting:30501"); }, 30501, ""},
        {"a selection whose route names another recipe", node({one, two}),
         [&](json& s) { s["supply_selection"] = selection("eligible", 13, "crafting:12"); }, nullptr, std::string(craft::MSG_SUPPLY_IDENTITY)},
        {"a selection of a recipe that is no candidate", node({one}),
         [&](json& s) { s["supply_selection"] = selection("owned", 30503, "crafting:30503"); }, nullptr, std::string(craft::MSG_UNIQUE_RECIPE)},
        {"a rejected selection is no choice", node({one, two}),
         [&](json& s) { s["supply_selection"] = selection("rejected", 30501, "crafting:30501"); }, nullptr, std::string(craft::MSG_UNIQUE_RECIPE)},
    };
    for (const auto& c : cases) {
        json snapshot = base;
        c.change(snapshot);
        if (!c.reason.empty()) {
            EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { craft::craft_recipe_choice(TORVEK_BIN_DIR, c.node, snapshot); }), c.reason) << c.what;
            continue;
        }
        const json out = craft::craft_recipe_choice(TORVEK_BIN_DIR, c.node, snapshot);
        EXPECT_EQ(out["recipe"]["id"], c.recipe) << c.what;
        EXPECT_TRUE(out["hold_request"].is_null()) << c.what;
    }
}

}  // namespace
}  // namespace torvek2
