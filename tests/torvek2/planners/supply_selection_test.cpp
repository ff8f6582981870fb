// Supply selection: which routes a hold node may take its item from, and
// what the run's selector answers after what it has observed of each route.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/craft_plan_states.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/planners/supply_selection.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::supply_selection_test {
namespace {

namespace ss = supply_selection;
namespace fq = fixtures::quest_core;
namespace fs = std::filesystem;
using nlohmann::json;

const json GATHER = {{"kind", "native_gather"}, {"route_id", "wheat-field"}};
const json CRAFT = {{"kind", "native_craft"}, {"route_id", "crafting:30501"}, {"recipe_id", 30501}};

// What an observer saw of `route`: eligible or not, and of which kind.
json seen(const json& route, bool eligible, const std::string& kind = "") {
    json row = fq::craft_plan_provenance(fq::craft_plan_at(2));
    row.update(route);
    row.update({{"eligible", eligible}, {"identity_binding", "current source route"}});
    if (!kind.empty()) row["eligibility_kind"] = kind;
    return row;
}

struct SupplySelectionTest : ::testing::Test {
    paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock;
    ss::SupplySelector selector{TORVEK_BIN_DIR, clock};
    json node = fq::craft_plan_node();
    json rows = json::array({GATHER, CRAFT});

    json tick(const json& evidence = json::array()) const {
        json s = fq::craft_plan_tick(2, fq::craft_plan_field());
        s["supply_evidence"] = evidence;
        return s;
    }
};

TEST_F(SupplySelectionTest, CandidatesAreDataRoutesThenRecipesEachRouteOnce) {
    // The shipped world: no data route for the snack, one recipe makes it.
    const json shipped = ss::collect_supply_candidates(TORVEK_BIN_DIR, fq::craft_plan_node(), nullptr, clock);
    ASSERT_EQ(shipped.size(), 1u);
    EXPECT_EQ(shipped[0].at("route_id"), "crafting:30501");
    EXPECT_EQ(shipped[0].at("recipe").at("id"), 30501);

    // A material child without its one validated request has none.
    json child = fq::craft_plan_node();
    child["params"]["material_requirement"] = {{"requirement_origin", "source_recipe_material"}};
    EXPECT_EQ(ss::collect_supply_candidates(TORVEK_BIN_DIR, child, fq::craft_plan_tick(2, fq::craft_plan_field()), clock), json::array());

    // Two data rows of one route (a root of this test's own): offered once, the first winning.
    fixtures::TempDir dir;
    fs::create_directories(dir.path() / "data/arbeit-craft");
    for (const char* f : {"recipes.json", "declarations.json", "ui-source.json", "result-shapes.json"}) {
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / "data/arbeit-craft" / f, dir.path() / "data/arbeit-craft" / f);
    }
    const json operations = {{"item_supply",
                              {{"여행자의 간식",
                                {{{"kind", "native_gather"}, {"route_id", "snack-bush"}, {"first", true}},
                                 {{"kind", "native_gather"}, {"route_id", "snack-bush"}, {"first", false}}}}}}};
    fixtures::write_text(dir.path() / "data/arbeit-operations.json", operations.dump());
    paths::RootSourceScope own{[&dir] { return dir.path(); }};  // the recipes' root
    const json deduped = ss::collect_supply_candidates(dir.path(), fq::craft_plan_node(), nullptr, clock);
    ASSERT_EQ(deduped.size(), 2u) << deduped.dump();
    EXPECT_EQ(deduped[0].at("first"), true);
    EXPECT_EQ(deduped[1].at("kind"), "native_craft");
}

TEST_F(SupplySelectionTest, TheSelectorAnswersFromWhatTheRunObserved) {
    const struct {
        const char* what;
        json evidence;
        json pending;
        json candidates;
        std::string status;
        std::string missing;
    } cases[] = {
        {"nothing seen yet: the first route is inspected", json::array(), nullptr, rows, "inspect", std::string(ss::MSG_INSPECT)},
        {"an eligible route is chosen before one to inspect", json::array({seen(CRAFT, true)}), nullptr, rows, "eligible", ""},
        {"every route locked", json::array({seen(GATHER, false, "current_recipe_condition_unavailable"), seen(CRAFT, false, "current_recipe_condition_unavailable")}),
         nullptr, rows, "blocked", std::string(ss::MSG_ALL_LOCKED)},
        {"no route at all", json::array(), nullptr, json::array(), "blocked", std::string(ss::MSG_NONE)},
        {"a supply input of another character pending", json::array(),
         json{{"planner_receipt", {{"session_id", "s-1"}, {"character_id", "c-78"}, {"child_receipt", {{"route_id", "crafting:30501"}}}}}}, rows,
         "blocked", std::string(ss::MSG_PENDING_OWNER)},
        {"this run's supply input pending on a route seen locked", json::array({seen(CRAFT, false, "current_recipe_condition_unavailable")}),
         json{{"planner_receipt", {{"session_id", "s-1"}, {"character_id", "c-77"}, {"child_receipt", {{"recipe_id", 30501}}}}}}, rows, "owned",
         std::string(ss::MSG_PENDING_UNRESOLVED)},
    };
    for (const auto& c : cases) {
        selector.invalidate();
        const json out = selector.choose(node, tick(c.evidence), c.candidates, nullptr, c.pending);
        EXPECT_EQ(out.at("status"), c.status) << c.what << out.dump();
        EXPECT_EQ(out.at("missing"), c.missing.empty() ? json::array() : json::array({c.missing})) << c.what;
    }
}

TEST_F(SupplySelectionTest, AShortageIsInspectedAgainButALockHoldsUntilTheGoalSessionChanges) {
    const json only_craft = json::array({CRAFT});
    const json first = selector.choose(node, tick(json::array({seen(CRAFT, false, "material_shortage")})), only_craft);
    EXPECT_EQ(first.at("status"), "inspect") << first.dump();
    const json again = selector.choose(node, tick(), only_craft);
    EXPECT_EQ(again.at("missing"), json::array({ss::MSG_RECOVERY}));

    const json locked = selector.choose(node, tick(json::array({seen(CRAFT, false, "current_recipe_condition_unavailable")})), only_craft);
    EXPECT_EQ(locked.at("missing"), json::array({ss::MSG_ALL_LOCKED}));
    EXPECT_EQ(selector.choose(node, tick(), only_craft).at("status"), "blocked");  // still excluded without new evidence

    json next_epoch = tick();
    next_epoch["input_owner"]["epoch"] = 4;
    EXPECT_EQ(selector.choose(node, next_epoch, only_craft).at("status"), "inspect");
    selector.choose(node, tick(json::array({seen(CRAFT, false, "current_recipe_condition_unavailable")})), only_craft);
    selector.invalidate();
    EXPECT_EQ(selector.choose(node, tick(), only_craft).at("status"), "inspect");

    // Untrusted feedback is refused.
    json other_node = seen(CRAFT, true);
    other_node["node_id"] = "craft-other";
    EXPECT_THROW(selector.observe(node, tick(), CRAFT, true, other_node), std::invalid_argument);
    EXPECT_THROW(selector.observe(node, tick(), CRAFT, "yes", seen(CRAFT, true)), std::invalid_argument);
    EXPECT_THROW(selector.observe(node, tick(), GATHER, true, seen(CRAFT, true)), std::invalid_argument);
}

TEST_F(SupplySelectionTest, ACraftingUIThisRunOpenedStaysOwnedUntilItsPanelsAndTheFieldHudAreSeenTogether) {
    const json only_craft = json::array({CRAFT});
    json open = tick();
    open["crafting"]["recipe_id"] = 30501;
    open["craft_read"] = {{"typed_current", {{"stable", true}, {"panels", {{"CraftingPanelPopupUIInstance", json::object()}}}}}};
    selector.observe_context(node, open, CRAFT);
    EXPECT_EQ(selector.choose(node, open, only_craft).at("missing"), json::array({ss::MSG_UI_CLEANUP}));

    json vanished = open;
    vanished["craft_read"]["typed_current"]["panels"] = json::object();
    vanished["current_context"] = {{"ok", true}, {"field_hud", false}};
    selector.observe_context(node, vanished, CRAFT);
    EXPECT_EQ(selector.choose(node, vanished, only_craft).at("missing"), json::array({ss::MSG_UI_CLEANUP}));

    vanished["current_context"] = {{"ok", true}, {"field_hud", true}, {"profile", {{"visual_confirmed", true}}}};
    selector.observe_context(node, vanished, CRAFT);
    EXPECT_EQ(selector.choose(node, vanished, only_craft).at("status"), "inspect");
}

}  // namespace
}  // namespace torvek2::supply_selection_test
