// The material supply state machine: from a crafting detail the bag cannot
// serve, through the return to the field and one hold child per short
// material, to the parent handed back or a next pass; and every way a
// supply stops and waits. On the shipped recipe files, with the detail
// scene read by the crafting observer from the craft screen kit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/material_supply_states.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::material_supply_state_test {
namespace {

namespace ms = material_supply;
namespace fq = fixtures::quest_core;
using nlohmann::json;

constexpr const char* T1 = "2026-12-16T03:00:02Z";
constexpr const char* T2 = "2026-12-16T03:00:03Z";
constexpr const char* T3 = "2026-12-16T03:00:04Z";
constexpr const char* T4 = "2026-12-16T03:00:05Z";
constexpr const char* T5 = "2026-12-16T03:00:06Z";

struct MaterialSupplyStateTest : ::testing::Test {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock;

    json begin(const json& snapshot = fq::supply_snapshot(), const json& pending = fq::supply_parent_pending(),
               const json& ancestry = nullptr) {
        return ms::begin_material_supply(TORVEK_BIN_DIR, fq::supply_parent_node(), snapshot, pending, ancestry, clock);
    }
    // A begun supply whose field return is accepted: its first child.
    json first_child(std::int64_t committed = 4) {
        const json begun = begin(fq::supply_snapshot(4, committed));
        EXPECT_EQ(begun.at("status"), "ready") << begun.dump();
        return ms::advance_material_supply(TORVEK_BIN_DIR, begun.at("state"), fq::supply_snapshot(4, committed, T1), fq::supply_field_return(T1), nullptr, clock);
    }
    // `state` with the child's input sent at `sent`, as the executor stores it.
    static json sent(json state, const std::string& sent_at) {
        state["child_pending"] = {{"operation_id", "op-child"},
                                  {"status", "sent_unconfirmed"},
                                  {"planner_receipt", {{"phase", "craft.submit"}, {"observed_at", sent_at}}}};
        return state;
    }
};

TEST_F(MaterialSupplyStateTest, AShortRecipeReturnsToTheFieldThenAsksTheBagForTheRecipePlusOtherGoals) {
    // 3 usable 목재, the recipe takes 5, another goal holds 4.
    const json begun = begin();
    ASSERT_EQ(begun.at("status"), "ready") << begun.dump();
    EXPECT_EQ(begun.at("reason"), "current_source_recipe_material_shortage");
    EXPECT_EQ(begun.at("game_inputs"), 0);
    const json& state = begun.at("state");
    EXPECT_EQ(state.at("schema"), ms::SCHEMA);
    EXPECT_EQ(state.at("phase"), "return_to_field");
    EXPECT_EQ(state.at("created_at"), fq::SUPPLY_NOW);
    EXPECT_EQ(state.at("parent_pending"), fq::supply_parent_pending());
    EXPECT_EQ(state.at("source_recipe").at("kind"), "native_craft");
    EXPECT_EQ(state.at("source_recipe").at("recipe_id"), fq::SUPPLY_SWORD);
    ASSERT_EQ(state.at("goals").size(), 1u);
    EXPECT_EQ(state.at("goals")[0].at("initial_shortage"), 6);
    EXPECT_EQ(state.at("goals")[0].at("ui_inventory_count"), 3);
    EXPECT_EQ(state.at("navigation_resolution_evidence").at("operation_id"), "op-7");
    EXPECT_EQ(state.at("navigation_resolution_evidence").at("consumption_confirmed"), false);
    ASSERT_EQ(state.at("ancestry").size(), 1u);
    EXPECT_EQ(state.at("ancestry")[0].at("recipe_key"), "CraftingRecipeSheet:30503");

    // No field proof yet: back to the field, with the parent node.
    const json early = ms::advance_material_supply(TORVEK_BIN_DIR, state, fq::supply_snapshot(4, 4, T1), nullptr, nullptr, clock);
    EXPECT_EQ(early.at("status"), "return_to_field");
    EXPECT_EQ(early.at("reason"), ms::MSG_FIELD_RETURN);
    EXPECT_EQ(early.at("node"), fq::supply_parent_node());

    const json child = ms::advance_material_supply(TORVEK_BIN_DIR, state, fq::supply_snapshot(4, 4, T1), fq::supply_field_return(T1), nullptr, clock);
    ASSERT_EQ(child.at("status"), "child") << child.dump();
    EXPECT_EQ(child.at("state").at("phase"), "supplying");
    const json& node = child.at("node");
    EXPECT_EQ(node.at("op"), "inventory.hold");
    EXPECT_TRUE(node.at("objective_index").is_null());
    EXPECT_EQ(node.at("id").get<std::string>().rfind("craft-sword/material/", 0), 0u);
    EXPECT_EQ(node.at("id").get<std::string>().find("/pass/"), std::string::npos);
    const json& request = child.at("material_request");
    EXPECT_EQ(request.at("required_quantity"), 9);
    EXPECT_EQ(request.at("source_required_quantity"), 5);
    EXPECT_TRUE(ms::validate_material_request(TORVEK_BIN_DIR, node, fq::supply_snapshot(4, 4, T1), request, clock));
}

TEST_F(MaterialSupplyStateTest, BeginningWaitsOrNeedsNothingForTheseReasons) {
    const json sword_output_lineage = {{{"recipe_key", "CraftingRecipeSheet:30503"}, {"output_item_keys", json::array()}, {"parent_node_id", "p"}}};
    const json wood_lineage = {{{"recipe_key", "CraftingRecipeSheet:1"}, {"output_item_keys", {"ConsumableSheet:21"}}, {"parent_node_id", "p"}}};
    json sixteen = json::array();
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back({{"recipe_key", "CraftingRecipeSheet:" + std::to_string(100 + i)}, {"output_item_keys", json::array()}, {"parent_node_id", "p"}});
    }
    const struct {
        const char* what;
        json snapshot, pending, ancestry;
        std::string status, reason;
    } cases[] = {
        {"a recipe already in its lineage", fq::supply_snapshot(), fq::supply_parent_pending(), sword_output_lineage, "waiting",
         std::string(ms::MSG_RECIPE_CYCLE)},
        {"a lineage of 16 recipes", fq::supply_snapshot(), fq::supply_parent_pending(), sixteen, "waiting", std::string(ms::MSG_DEPTH)},
        {"a short material an ancestor recipe produces", fq::supply_snapshot(), fq::supply_parent_pending(), wood_lineage, "waiting",
         std::string(ms::MSG_ITEM_CYCLE)},
        {"a parent at its consuming submit", fq::supply_snapshot(), fq::supply_parent_pending("craft.submit"), nullptr, "waiting",
         std::string(ms::MSG_CONSUMING) + "craft.submit"},
        {"a parent at a tab press", fq::supply_snapshot(), fq::supply_parent_pending("craft.tab"), nullptr, "waiting",
         std::string(ms::MSG_NOT_NAVIGATION)},
        {"a recipe amount plus other goals past the quantity range", fq::supply_snapshot(4, 2147483643), fq::supply_parent_pending(), nullptr,
         "waiting", std::string(ms::MSG_QUANTITY)},
        {"a bag that covers the recipe and every other goal", fq::supply_snapshot(10, 4), fq::supply_parent_pending(), nullptr, "not_needed",
         std::string(ms::MSG_COVERED)},
    };
    for (const auto& c : cases) {
        const json out = begin(c.snapshot, c.pending, c.ancestry);
        EXPECT_EQ(out.at("status"), c.status) << c.what << out.dump();
        EXPECT_EQ(out.at("reason"), c.reason) << c.what;
        if (c.status == "waiting") {
            EXPECT_TRUE(out.at("state").is_null()) << c.what;
            EXPECT_EQ(out.at("missing"), json::array({c.reason})) << c.what;
        }
    }
    // The covered bag's records come back as the evidence.
    EXPECT_EQ(begin(fq::supply_snapshot(10, 4)).at("material_evidence").at(0).at("uncommitted_quantity"), 5);
}

TEST_F(MaterialSupplyStateTest, BeginningRefusesTheseChangesToTheWorld) {
    const struct {
        const char* what;
        std::function<void(json& snapshot, json& pending)> change;
        std::string reason;
    } cases[] = {
        {"a bag row of the right id under another name", [](json& s, json&) { s["inventory"]["items"][0]["name"] = "나무"; },
         std::string(ms::MSG_IDENTITY_CONFLICT) + "목재"},
        {"목재 under two categories",
         [](json& s, json&) { s["inventory"]["items"].push_back({{"scope", "bag"}, {"name", "목재"}, {"category", "가구"}, {"quantity", 1}}); },
         std::string(ms::MSG_CATEGORY) + "목재"},
        {"a navigation sent at a time without its zone",
         [](json&, json& p) { p["planner_receipt"]["observed_at"] = "2026-12-16T03:00:00"; }, std::string(ms::MSG_TIME_ZONE)},
        {"a detail seen before the navigation was sent",
         [](json&, json& p) { p["planner_receipt"]["observed_at"] = "2026-12-16T03:00:01Z"; }, std::string(ms::MSG_NAV_EFFECT)},
        {"another node's navigation", [](json&, json& p) { p["planner_receipt"]["node_id"] = "craft-axe"; }, std::string(ms::MSG_NAV_EFFECT)},
        {"a navigation of another occurrence", [](json&, json& p) { p["planner_receipt"]["goal_scope"]["instance_id"] = 11; },
         std::string(ms::MSG_RECONCILE)},
        {"a navigation without its occurrence", [](json&, json& p) { p["planner_receipt"]["goal_scope"].erase("step_index"); },
         std::string(ms::MSG_NAV_UNBOUND)},
        {"no pending navigation", [](json&, json& p) { p = nullptr; }, std::string(ms::MSG_NAV_PENDING)},
        {"a navigation that never left", [](json&, json& p) { p["status"] = "prepared"; }, std::string(ms::MSG_NAV_DISPATCH)},
        {"an input owner that lost continuity", [](json& s, json&) { s["input_owner"]["continuous"] = false; }, std::string(ms::MSG_INPUT_OWNER)},
        {"a detail read under an older input owner", [](json& s, json&) { s["crafting"]["input_owner"]["epoch"] = 2; },
         std::string(ms::MSG_CRAFT_OWNER)},
        {"a navigation in another game window", [](json&, json& p) { p["planner_receipt"]["child_receipt"]["window_signature"] = "window-2"; },
         std::string(ms::MSG_CRAFT_OWNER)},
        {"a detail of two batches", [](json& s, json&) { s["crafting"]["quantity"]["value"] = 2; }, std::string(ms::MSG_CRAFT_BATCHES)},
        {"a detail asking another amount", [](json& s, json&) { s["crafting"]["materials"][0]["requiredCount"] = 4; },
         std::string(ms::MSG_CRAFT_AMOUNT)},
        {"a detail with an extra row", [](json& s, json&) { s["crafting"]["materials"].push_back(s["crafting"]["materials"][0]); },
         std::string(ms::MSG_CRAFT_ROWS)},
        {"a stale detail", [](json& s, json&) { s["crafting"]["observed_at"] = "2026-12-16T02:59:50Z"; }, std::string(ms::MSG_FRESH_DETAIL)},
        {"a processing detail beside the crafting one", [](json& s, json&) { s["native_processing"] = {{"stage", "recipe_detail"}}; },
         std::string(ms::MSG_UNIQUE_DETAIL)},
        {"the quest moved on", [](json& s, json&) { s["current_quest"]["step_id"] = 2; }, std::string(ms::MSG_RECONCILE)},
    };
    for (const auto& c : cases) {
        json s = fq::supply_snapshot(), p = fq::supply_parent_pending();
        c.change(s, p);
        const json out = begin(s, p);
        EXPECT_EQ(out.at("status"), "waiting") << c.what;
        EXPECT_EQ(out.at("reason"), c.reason) << c.what << out.dump();
    }
}

// A processing detail of the shipped route "food-02" (감자 3 a batch) with
// `potatoes` 감자 in the bag, its shortage rows as the processing observer
// lists them, and the parent's recipe list navigation.
struct ProcessingDetail {
    json snapshot;
    json pending;
};
ProcessingDetail processing_detail(std::int64_t potatoes) {
    const json& bindings = processing::processing_recipe_bindings(TORVEK_BIN_DIR);
    json binding;
    for (const json& b : bindings.at("bindings")) {
        if (b.at("route_id") == "food-02") binding = b;
    }
    ProcessingDetail d{fq::supply_snapshot(), fq::supply_parent_pending("alter.recipe_list")};
    d.snapshot.erase("crafting");
    d.snapshot["inventory"]["items"].push_back({{"scope", "bag"}, {"name", "감자"}, {"item_id", 30102}, {"category", "재료"}, {"quantity", potatoes}});
    json shortages = json::array();
    if (potatoes < 3) {
        shortages.push_back({{"requirement", {{"name", "감자"}, {"required", 3}}}, {"identity_resolved", true}, {"shortage", 3 - potatoes},
                             {"available_quantity", potatoes}, {"inventory_observed_at", fq::SUPPLY_NOW}});
    }
    d.snapshot["native_processing"] = {{"stage", "recipe_detail"},        {"confirmed", true},
                                       {"source", "processing observer"}, {"observed_at", fq::SUPPLY_NOW},
                                       {"session_id", "s-1"},             {"character_id", "c-77"},
                                       {"recipe_id", "food-02"},          {"recipe_definition", binding},
                                       {"source_bound", true},            {"exact_recipe_confirmed", true},
                                       {"recipe_intent_bound", true},     {"recipe_source_refs", bindings.at("source_refs")},
                                       {"current_materials", {{{"name", "감자"}, {"required", 3}}}},
                                       {"input_epoch", 3},                {"material_shortages", shortages}};
    d.pending["planner_receipt"]["child_receipt"] = {{"recipe_id", "food-02"}, {"input_epoch", 3}};
    return d;
}

TEST_F(MaterialSupplyStateTest, AProcessingDetailSuppliesWhatItsShortageRowsAgreeWith) {
    const ProcessingDetail d = processing_detail(1);
    const json out = begin(d.snapshot, d.pending);
    ASSERT_EQ(out.at("status"), "ready") << out.dump();
    const json& state = out.at("state");
    EXPECT_EQ(state.at("source_recipe").at("kind"), "native_alter");
    EXPECT_EQ(state.at("source_recipe").at("table_id"), 4002);
    EXPECT_EQ(state.at("ancestry")[0].at("output_item_keys"), json::array({"ConsumableSheet:60102"}));
    ASSERT_EQ(state.at("goals").size(), 1u);
    EXPECT_EQ(state.at("goals")[0].at("item").at("name"), "감자");
    EXPECT_EQ(state.at("goals")[0].at("initial_shortage"), 2);

    // 감자 3 in the bag, but another goal holds 2: a goal no shortage row lists.
    ProcessingDetail committed = processing_detail(3);
    json potato_goal = fq::supply_wood_commitment(2);
    potato_goal["item_name"] = "감자";
    committed.snapshot["goal_reservations"] = {potato_goal};
    const json held = begin(committed.snapshot, committed.pending);
    ASSERT_EQ(held.at("status"), "ready") << held.dump();
    EXPECT_EQ(held.at("state").at("goals").size(), 1u);

    const struct {
        const char* what;
        std::function<void(ProcessingDetail&)> change;
        std::string reason;
    } refusals[] = {
        {"a shortage row that saw another bag", [](ProcessingDetail& p) { p.snapshot["native_processing"]["material_shortages"][0]["available_quantity"] = 0; },
         std::string(ms::MSG_SHORTAGE_DISAGREES)},
        {"no shortage rows", [](ProcessingDetail& p) { p.snapshot["native_processing"].erase("material_shortages"); },
         std::string(ms::MSG_SHORTAGE_ROWS)},
        {"a detail read under another input epoch", [](ProcessingDetail& p) { p.snapshot["native_processing"]["input_epoch"] = 4; },
         std::string(ms::MSG_ALTER_EPOCH)},
        {"a definition other than the shipped binding",
         [](ProcessingDetail& p) { p.snapshot["native_processing"]["recipe_definition"]["current"]["materials"][0]["required"] = 2; },
         std::string(ms::MSG_ALTER_BINDING)},
        {"materials shown otherwise than defined", [](ProcessingDetail& p) { p.snapshot["native_processing"]["current_materials"][0]["required"] = 2; },
         std::string(ms::MSG_ALTER_DEFINITION)},
        {"a parent at its consuming collect", [](ProcessingDetail& p) { p.pending["planner_receipt"]["phase"] = "alter.collect"; },
         std::string(ms::MSG_CONSUMING) + "alter.collect"},
    };
    for (const auto& c : refusals) {
        ProcessingDetail p = processing_detail(1);
        c.change(p);
        EXPECT_EQ(begin(p.snapshot, p.pending).at("reason"), c.reason) << c.what;
    }
}

TEST_F(MaterialSupplyStateTest, AMaterialCoveredOnlyBeforeOtherGoalsCommitmentsStillMakesAGoal) {
    // 5 usable, the recipe takes 5, but another goal holds 4: 1 is free.
    const json out = begin(fq::supply_snapshot(6, 4));
    ASSERT_EQ(out.at("status"), "ready") << out.dump();
    const json& goal = out.at("state").at("goals").at(0);
    EXPECT_EQ(goal.at("initial_inventory").at("available_quantity"), 5);
    EXPECT_EQ(goal.at("initial_inventory").at("uncommitted_quantity"), 1);
    EXPECT_EQ(goal.at("initial_shortage"), 4);
}

TEST_F(MaterialSupplyStateTest, AFinishedChildCountsOnlyOnAUsableBagReadAfterItsInput) {
    const json child = first_child();
    ASSERT_EQ(child.at("status"), "child") << child.dump();
    const json stored = sent(child.at("state"), T2);
    const json before = stored;

    // The bag shows 9 only in a read taken when the input was sent.
    const json same_instant = ms::advance_material_supply(TORVEK_BIN_DIR, stored, fq::supply_snapshot(10, 4, T2), nullptr, fq::supply_child_done(), clock);
    EXPECT_EQ(same_instant.at("status"), "waiting");
    EXPECT_EQ(same_instant.at("reason"), ms::MSG_CHILD_AFTER_INPUT);
    EXPECT_EQ(same_instant.at("state").at("index"), 0);
    EXPECT_EQ(same_instant.at("state").at("child_pending"), stored.at("child_pending"));
    EXPECT_EQ(stored, before);  // never edited in place

    const json still_short = ms::advance_material_supply(TORVEK_BIN_DIR, stored, fq::supply_snapshot(9, 4, T3), nullptr, fq::supply_child_done(), clock);
    EXPECT_EQ(still_short.at("reason"), ms::MSG_CHILD_BAG);
    json unproven = fq::supply_child_done();
    unproven["effect_evidence"] = json::array();
    EXPECT_EQ(ms::advance_material_supply(TORVEK_BIN_DIR, stored, fq::supply_snapshot(10, 4, T3), nullptr, unproven, clock).at("reason"), ms::MSG_CHILD_EFFECT);

    // A later read with 9 usable: recorded, then the parent needs the field again.
    const json done = ms::advance_material_supply(TORVEK_BIN_DIR, stored, fq::supply_snapshot(10, 4, T3), nullptr, fq::supply_child_done(), clock);
    EXPECT_EQ(done.at("status"), "return_to_field") << done.dump();
    EXPECT_EQ(done.at("reason"), ms::MSG_PARENT_FIELD);
    EXPECT_EQ(done.at("state").at("phase"), "return_to_parent");
    ASSERT_EQ(done.at("state").at("child_completions").size(), 1u);
    EXPECT_TRUE(done.at("state").at("child_pending").is_null());

    const json resumed = ms::advance_material_supply(TORVEK_BIN_DIR, done.at("state"), fq::supply_snapshot(10, 4, T4), fq::supply_field_return(T4), nullptr, clock);
    ASSERT_EQ(resumed.at("status"), "resume_parent") << resumed.dump();
    EXPECT_EQ(resumed.at("reason"), "materials_observed_replan_parent_from_field");
    const json& resume = resumed.at("resume");
    EXPECT_EQ(resume.at("parent_node"), fq::supply_parent_node());
    EXPECT_EQ(resume.at("clear_navigation_pending"), true);
    EXPECT_EQ(resume.at("restore_parent_pending"), false);
    EXPECT_EQ(resume.at("preserved_parent_pending"), fq::supply_parent_pending());
    EXPECT_EQ(resume.at("replan_from_current_field"), true);
    EXPECT_EQ(resumed.at("state").at("phase"), "resume_parent");
}

TEST_F(MaterialSupplyStateTest, PassesRunUnderNewNodesUntilTheStockRepeats) {
    const json route = {{"phase", "craft.submit"}, {"child_receipt", {{"recipe_id", 30503}, {"route_id", "crafting:30503"}}}};
    // Each pass's child ends with 9 usable, but then other goals hold 8
    // more: the bag is short again on the same stock. `route` is the saved
    // selection each child reports (none when null).
    struct TwoPasses {
        std::string first_id;
        json pass1;  // the answer that started pass 1
        json ended;  // the state once pass 1's child has ended
    };
    const auto two_passes = [&](const json& receipt) {
        TwoPasses out;
        const json child = first_child(4);
        EXPECT_EQ(child.at("status"), "child") << child.dump();
        out.first_id = child.at("node").at("id");
        const json s = ms::advance_material_supply(TORVEK_BIN_DIR, sent(child.at("state"), T1), fq::supply_snapshot(10, 4, T2), nullptr,
                                                   fq::supply_child_done(receipt), clock)
                           .at("state");
        out.pass1 = ms::advance_material_supply(TORVEK_BIN_DIR, s, fq::supply_snapshot(10, 12, T3), fq::supply_field_return(T3), nullptr, clock);
        out.ended = ms::advance_material_supply(TORVEK_BIN_DIR, sent(out.pass1.at("state"), T3), fq::supply_snapshot(21, 4, T4), nullptr,
                                                fq::supply_child_done(receipt), clock)
                        .at("state");
        return out;
    };

    const TwoPasses routed = two_passes(route);
    const json& pass1 = routed.pass1;
    ASSERT_EQ(pass1.at("status"), "child") << pass1.dump();
    EXPECT_EQ(pass1.at("reason"), "source_recipe_material_replenishment_pass");
    EXPECT_TRUE(pass1.at("pending").is_null());
    EXPECT_EQ(pass1.at("node").at("id"), routed.first_id + "/pass/1");
    EXPECT_EQ(pass1.at("material_request").at("required_quantity"), 17);  // 5 + the 12 others hold
    ASSERT_EQ(pass1.at("state").at("pass_history").size(), 1u);
    EXPECT_EQ(pass1.at("state").at("pass_history")[0].at("supply_paths")[0].at("selected_source_verified"), true);

    const json cycle = ms::advance_material_supply(TORVEK_BIN_DIR, routed.ended, fq::supply_snapshot(10, 12, T5), fq::supply_field_return(T5), nullptr, clock);
    EXPECT_EQ(cycle.at("status"), "waiting");
    EXPECT_EQ(cycle.at("reason"), ms::MSG_CONSUMPTION_CYCLE);
    EXPECT_EQ(cycle.at("state").at("pass_index"), 1);

    const TwoPasses unrouted = two_passes(nullptr);
    const json repeated = ms::reconcile_material_pass(TORVEK_BIN_DIR, unrouted.ended, fq::supply_snapshot(10, 12, T5), fq::supply_field_return(T5), clock);
    EXPECT_EQ(repeated.at("reason"), ms::MSG_REPEATED_STOCK);

    // Another stock instead: pass 2 under its own node.
    const json pass2 = ms::advance_material_supply(TORVEK_BIN_DIR, routed.ended, fq::supply_snapshot(10, 11, T5), fq::supply_field_return(T5), nullptr, clock);
    ASSERT_EQ(pass2.at("status"), "child") << pass2.dump();
    EXPECT_EQ(pass2.at("node").at("id"), routed.first_id + "/pass/2");
}

TEST_F(MaterialSupplyStateTest, AStoredStateThatNoLongerHoldsMakesEveryLaterCallWait) {
    const json child = first_child();
    ASSERT_EQ(child.at("status"), "child") << child.dump();
    json ended = ms::advance_material_supply(TORVEK_BIN_DIR, sent(child.at("state"), T1), fq::supply_snapshot(10, 4, T2), nullptr, fq::supply_child_done(), clock)
                     .at("state");
    ASSERT_EQ(ended.at("phase"), "return_to_parent");
    const struct {
        const char* what;
        std::function<void(json& state, json& snapshot)> change;
        std::string reason;
    } cases[] = {
        {"an edited parent pending record", [](json& st, json&) { st["parent_pending"]["planner_receipt"]["phase"] = "craft.open"; },
         std::string(ms::MSG_STATE_CHANGED)},
        {"another schema", [](json& st, json&) { st["schema"] = "torvek.material-supply.v2"; }, std::string(ms::MSG_STATE_CHANGED)},
        {"an edited requirement", [](json& st, json&) { st["requirements"][0]["required_quantity"] = 4; }, std::string(ms::MSG_STATE_CHANGED)},
        {"a goal that no longer matches its requirement", [](json& st, json&) { st["goals"][0]["required_quantity"] = 4; },
         std::string(ms::MSG_CHILD_REQUIREMENT)},
        {"the parent quest's next step", [](json&, json& s) { s["current_quest"]["step_index"] = 1; }, std::string(ms::MSG_RECONCILE)},
        {"a recipe defined otherwise than when the supply began (state sealed again)",
         [](json& st, json&) {
             st["source_recipe"]["definition_digest"] = std::string(64, '0');
             json fixed = json::object();
             for (const char* f : {"schema", "id", "parent_node", "parent_pending", "parent_scope", "source_recipe", "requirements", "ancestry"}) {
                 fixed[f] = st[f];
             }
             st["immutable_digest"] = ms::digest(fixed);
         },
         std::string(ms::MSG_RECIPE_UPDATED)},
    };
    for (const auto& c : cases) {
        json st = ended, s = fq::supply_snapshot(10, 4, T3);
        c.change(st, s);
        const json advanced = ms::advance_material_supply(TORVEK_BIN_DIR, st, s, fq::supply_field_return(T3), nullptr, clock);
        EXPECT_EQ(advanced.at("status"), "waiting") << c.what;
        EXPECT_EQ(advanced.at("reason"), c.reason) << c.what << advanced.dump();
        EXPECT_EQ(advanced.at("state"), st) << c.what;
        EXPECT_EQ(ms::reconcile_material_pass(TORVEK_BIN_DIR, st, s, fq::supply_field_return(T3), clock).at("reason"), c.reason) << c.what;
    }
    json unknown = ended;
    unknown["phase"] = "collecting";
    EXPECT_EQ(ms::advance_material_supply(TORVEK_BIN_DIR, unknown, fq::supply_snapshot(10, 4, T3), nullptr, nullptr, clock).at("reason"), ms::MSG_PHASE_UNKNOWN);
    json supplying = ended;
    supplying["phase"] = "supplying";
    supplying["index"] = 0;
    supplying["child_completions"] = json::array();
    EXPECT_EQ(ms::reconcile_material_pass(TORVEK_BIN_DIR, supplying, fq::supply_snapshot(10, 4, T3), nullptr, clock).at("reason"), ms::MSG_PASS_PHASE);
}

// A caller that keeps the last agreement of a state with its digest is
// spared hashing the same state again, never a changed one: any change to
// the sealed part, down to how a number is written, is found as before.
TEST_F(MaterialSupplyStateTest, AKeptAgreementNeverHidesAChangedSealedPart) {
    const json child = first_child();
    ASSERT_EQ(child.at("status"), "child") << child.dump();
    const json ended = ms::advance_material_supply(TORVEK_BIN_DIR, sent(child.at("state"), T1), fq::supply_snapshot(10, 4, T2), nullptr,
                                                   fq::supply_child_done(), clock)
                           .at("state");
    const json s = fq::supply_snapshot(10, 4, T3);
    const auto check = [&](const json& state, ms::detail::ImmutableAgreement& kept) {
        return fixtures::error_text([&] { ms::detail::state_scope(TORVEK_BIN_DIR, state, s, clock, &kept); });
    };
    const struct {
        const char* what;
        std::function<void(json& state)> change;
    } cases[] = {
        {"an edited parent pending record", [](json& st) { st["parent_pending"]["planner_receipt"]["phase"] = "craft.open"; }},
        {"a whole quantity written as a float", [](json& st) { st["requirements"][0]["required_quantity"] = st["requirements"][0]["required_quantity"].get<double>(); }},
        {"another id", [](json& st) { st["id"] = "another"; }},
        {"a member added to the recipe", [](json& st) { st["source_recipe"]["note"] = nullptr; }},
        {"another recorded digest", [](json& st) { st["immutable_digest"] = std::string(64, '0'); }},
    };
    for (const auto& c : cases) {
        ms::detail::ImmutableAgreement kept;
        ASSERT_EQ(check(ended, kept), fixtures::NOTHING_THROWN) << c.what;
        ASSERT_EQ(check(ended, kept), fixtures::NOTHING_THROWN) << c.what;
        json st = ended;
        c.change(st);
        EXPECT_EQ(check(st, kept), ms::MSG_STATE_CHANGED) << c.what;
        EXPECT_EQ(check(ended, kept), fixtures::NOTHING_THROWN) << c.what;
    }
    // Nor a recipe definition other than the one it last agreed with: the
    // same state on a data root whose recipe row reads otherwise.
    fixtures::TempDir other;
    const std::filesystem::path shipped = std::filesystem::path(TORVEK_BIN_DIR) / "data/arbeit-craft";
    std::filesystem::create_directories(other.path() / "data/arbeit-craft");
    for (const char* file : {"declarations.json", "ui-source.json", "result-shapes.json"}) {
        std::filesystem::copy_file(shipped / file, other.path() / "data/arbeit-craft" / file);
    }
    json recipes = base::read_json_file_strict(shipped / "recipes.json");
    for (json& r : recipes["recipes"]) {
        if (r["id"] == ended["source_recipe"]["recipe_id"]) r["display_name"] = "다른 이름";
    }
    fixtures::write_text(other.path() / "data/arbeit-craft/recipes.json", recipes.dump());
    ms::detail::ImmutableAgreement kept;
    ASSERT_EQ(check(ended, kept), fixtures::NOTHING_THROWN);
    ASSERT_EQ(check(ended, kept), fixtures::NOTHING_THROWN);
    EXPECT_EQ(fixtures::error_text([&] { ms::detail::state_scope(other.path(), ended, s, clock, &kept); }), ms::MSG_RECIPE_UPDATED);
    EXPECT_EQ(check(ended, kept), fixtures::NOTHING_THROWN);
}

}  // namespace
}  // namespace torvek2::material_supply_state_test
