// The native processing planner and processing completion: the facility
// screens' click geometry, the owned registration proven by the works
// multiset, collect-all only for the owned work and a collection proven by
// the work's removal and one batch more in the bag. The world is the
// shipped one: the hold of "중급 요리 1" supplied by recipe food-01 of the
// shipped operations file and processing recipe bindings.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/quest_core/processing_plan_states.hpp"
#include "fixtures/quest_core/return_surfaces.hpp"
#include "mini_torvek/layout/source_list_layouts.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/native_processing.hpp"
#include "torvek2/planners/processing_completion.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::native_processing_test {
namespace {

namespace np = native_processing;
namespace pc = processing_completion;
namespace fq = fixtures::quest_core;
using nlohmann::json;

constexpr double S = 1.25;

// A settled, source-bound landscape screen of 1920 x 1080 at scale S.
json screen(std::string stage, json fields) {
    json state = {{"input_target_ready", true},
                  {"confirmed", true},
                  {"source_bound", true},
                  {"settled", true},
                  {"stage", stage},
                  {"recipe_id", "food-01"},
                  {"canvas_scale", S},
                  {"orientation", "landscape"},
                  {"viewport", {{"width", 1920}, {"height", 1080}}},
                  {"safe_rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}};
    state.update(fields);
    return state;
}

json recipe_list(double parent_width, int columns, json ids = {"a", "b", "food-01"}) {
    return screen("recipe_list", {{"family", "FacilityUI911/RecipeItem906"},
                                  {"ordered_ids", std::move(ids)},
                                  {"current_flow_columns", columns},
                                  {"parent_rect", {{"x", 100}, {"y", 100}, {"width", parent_width}, {"height", 600 * S}}},
                                  {"scroll_x", 0},
                                  {"scroll_y", 0}});
}

json collect_screen(json queue) {
    return screen("collect", {{"family", "FacilityUI911/ProgressRing912"},
                              {"facility_ready", true},
                              {"collect_enabled", true},
                              {"full_safe_area", true},
                              {"queue_count", std::move(queue)}});
}

json remote_screen(bool upgrade) {
    return screen("remote_facility", {{"family", "FacilityUI911/FacilityMainButton908"},
                                      {"remote", true},
                                      {"move_visible", true},
                                      {"source_default_flow_origin_confirmed", true},
                                      {"upgrade_visible", upgrade},
                                      {"safe_rect", {{"x", 40}, {"y", 20}, {"width", 1840}, {"height", 1060}}}});
}

std::string target_error(const std::string& stage, const json& state) {
    try {
        np::processing_target(stage, state);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<accepted>";
}

json rect_of(const json& target) { return target.at("source_rect"); }

TEST(ProcessingTarget, RecipeGridColumnsMustBeOneOfTheSourcesTwoPaddingForms) {
    const struct {
        int columns;
        const char* error;
    } cases[] = {{5, "<accepted>"}, {6, "<accepted>"}, {7, "current_columns_disagree_with_source"}, {4, "current_columns_disagree_with_source"}};
    for (const auto& c : cases) {
        json state = recipe_list(1040 * S, c.columns);
        EXPECT_EQ(target_error("recipe_list", state), c.error) << c.columns;
    }
}

TEST(ProcessingTarget, SeventhRecipeOfFourColumnsLiesInRowOneColumnTwo) {
    json state = recipe_list(700 * S, 4, {"a", "b", "c", "d", "e", "f", "food-01"});
    state["scroll_y"] = 10;
    const json target = np::processing_target("recipe_list", state);
    EXPECT_EQ(target.at("role"), "processing.recipe.food-01");
    EXPECT_EQ(target.at("kind"), "click");
    EXPECT_EQ(target.at("game_tested"), false);
    EXPECT_EQ(target.at("geometry_source"), np::GEOMETRY_SOURCE);
    const json r = rect_of(target);
    EXPECT_DOUBLE_EQ(r[0].get<double>(), 100 + 364 * S);
    EXPECT_DOUBLE_EQ(r[1].get<double>(), 100 + 244 * S - 10);
    EXPECT_DOUBLE_EQ(r[2].get<double>() - r[0].get<double>(), 164 * S);
    EXPECT_DOUBLE_EQ(r[3].get<double>() - r[1].get<double>(), 232 * S);

    // The layout module's recipe card gives the same card on the same parent.
    const mini_torvek::CanvasContext ctx = fixtures::canvas_at(1920, 1080, S, std::nullopt);
    const mini_torvek::ListCardLayout card =
        mini_torvek::recipe_card(ctx, 6, 7, std::nullopt, true, 0, 10, false, std::nullopt, mini_torvek::Rect(100, 100, 700 * S, 600 * S));
    EXPECT_EQ(card.columns, 4);
    EXPECT_EQ(json::array({card.rect.left(), card.rect.top(), card.rect.right(), card.rect.bottom()}), r);

    // Scrolled out of the parent: no click until the list is scrolled.
    state["scroll_y"] = 400 * S;
    EXPECT_EQ(target_error("recipe_list", state), "recipe_card_clipped_requires_current_scroll");
    state["ordered_ids"] = {"a", "food-01", "a"};
    EXPECT_EQ(target_error("recipe_list", state), "current_exact_recipe_array");
}

TEST(ProcessingTarget, CollectAllSitsAboveTheQueueHolder) {
    const json target = np::processing_target("collect", collect_screen(5));
    const json r = rect_of(target);
    EXPECT_EQ(target.at("role"), "processing.collect_all");
    EXPECT_DOUBLE_EQ(r[0].get<double>(), 96 * S);
    EXPECT_DOUBLE_EQ(r[1].get<double>(), 1080 - 45 * S - 272 * S);  // two rows
    EXPECT_DOUBLE_EQ(r[2].get<double>() - r[0].get<double>(), 120 * S);
    EXPECT_DOUBLE_EQ(r[3].get<double>() - r[1].get<double>(), 46 * S);
    EXPECT_DOUBLE_EQ(rect_of(np::processing_target("collect", collect_screen(4)))[1].get<double>(), 1080 - 45 * S - 162 * S);
    for (const json& queue : {json(8), json(0), json(2.5), json("5")}) {
        EXPECT_EQ(target_error("collect", collect_screen(queue)), "current_generated_slot_capacity_not_work_count") << queue;
    }
    json moved = collect_screen(5);
    moved["safe_rect"]["x"] = 10;
    moved["safe_rect"]["width"] = 1910;
    EXPECT_EQ(target_error("collect", moved), "collect_source_requires_unchanged_screen_left_right_bottom");
}

TEST(ProcessingTarget, RemoteTravelButtonIsTheBandEveryPossibleTopShares) {
    const json r = rect_of(np::processing_target("remote_facility", remote_screen(false)));
    EXPECT_DOUBLE_EQ(r[0].get<double>(), 40 + 96 * S);
    EXPECT_DOUBLE_EQ(r[2].get<double>() - r[0].get<double>(), 180 * S);
    EXPECT_DOUBLE_EQ(r[1].get<double>(), 20 + 244 * S);
    EXPECT_DOUBLE_EQ(r[3].get<double>() - r[1].get<double>(), 34 * S);
    // With the upgrade button beside it the travel button moves right.
    const json u = rect_of(np::processing_target("remote_facility", remote_screen(true)));
    EXPECT_DOUBLE_EQ(u[0].get<double>(), 40 + 96 * S + 292 * S);
    EXPECT_DOUBLE_EQ(u[2].get<double>(), 40 + 96 * S + 372 * S);
    EXPECT_DOUBLE_EQ(u[3].get<double>() - u[1].get<double>(), (230 + 48 * 490.0 / 572 - 244) * S);
}

TEST(ProcessingTarget, RefusalsNameWhatIsMissing) {
    json not_ready = collect_screen(5);
    not_ready["input_target_ready"] = false;
    not_ready["input_missing"] = {"a", "b"};
    json native = collect_screen(5);
    native["native_target"] = true;
    native["current_target"] = {{"kind", "click"}, {"source_rect", {1900, 10, 1930, 40}}};
    json key = screen("field", {{"native_target", true}, {"current_target", {{"kind", "key"}, {"key", "K"}}}});
    json portrait = collect_screen(5);
    portrait["orientation"] = "portrait";
    json scale = collect_screen(5);
    scale["canvas_scale"] = 0;
    const struct {
        std::string stage;
        json state;
        std::string error;
    } cases[] = {
        {"collect", not_ready, "current_processing_input_target_not_ready:a,b"},
        {"collect", native, "current_native_processing_target_clipped"},
        {"field", key, "<accepted>"},
        {"field", collect_screen(5), "processing_stage_requires_additional_source_binding:field"},
        {"collect", portrait, "current_landscape_facility_queue_family"},
        {"collect", scale, "current_canvas_scale"},
    };
    for (const auto& c : cases) EXPECT_EQ(target_error(c.stage, c.state), c.error) << c.state.dump();
}

// ---- registration and collection ----

std::string at(int second) { return fq::processing_plan_at(second); }

const std::string& RECIPE = fq::PROCESSING_PLAN_RECIPE;

json work(const std::string& name, int count) { return fq::processing_plan_work(name, count); }
json row(const std::string& name, bool complete) { return fq::processing_plan_row(name, complete); }

struct ProcessingWorld : ::testing::Test {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const std::filesystem::path shipped = TORVEK_BIN_DIR;  // the root the planners are handed
    base::VirtualClock clock;
    json node = fq::processing_plan_node();

    json provenance(int second) const { return fq::processing_plan_provenance(second); }
    json scope() const { return fq::processing_plan_scope(); }
    json registration(json multiset = json::array({work("다른 요리", 1)}), int same = 0) const {
        return fq::processing_plan_registration(std::move(multiset), same);
    }
    json tick(int second, const json& receipt, json multiset, json facility_works, int output = 0, const std::string& stage = "collect",
              const std::string& category = "요리") const {
        return fq::processing_plan_tick(second, collect_screen(5), receipt, std::move(multiset), std::move(facility_works), output, stage,
                                        category);
    }
};

TEST_F(ProcessingWorld, TheOwnedWorkAloneCompleteIsCollectedWithItsBaseline) {
    const json receipt = registration();
    const json s = tick(5, receipt, {work("다른 요리", 1), work(RECIPE, 1)}, {row("다른 요리", false), row(RECIPE, true)});
    const json plan = np::plan_native_alter(shipped, node, s, receipt, clock);
    ASSERT_EQ(plan.at("status"), "action") << plan.dump();
    EXPECT_EQ(plan.at("next_receipt").at("phase"), "alter.collect");
    EXPECT_EQ(plan.at("proposal").at("actions")[0].at("role"), "processing.collect_all");
    const json& baseline = plan.at("next_receipt").at("child_receipt").at("collection_baseline");
    EXPECT_EQ(baseline.at("owned_work"), row(RECIPE, true));
    EXPECT_EQ(baseline.at("output_inventory").at("total_quantity"), 0);
    EXPECT_EQ(baseline.at("stable_work_ids_available"), false);
    // The shipped geometry sources follow the candidate's own.
    const json& refs = plan.at("proposal").at("source_refs");
    EXPECT_NE(std::find(refs.begin(), refs.end(), "resources/processing-coordinates.json"), refs.end());
}

TEST_F(ProcessingWorld, RegistrationAndCollectionRefusals) {
    const json receipt = registration();
    const struct {
        const char* what;
        json multiset;
        json facility_works;
        const char* reason;
    } cases[] = {
        {"grew by the owned recipe and another", {work("다른 요리", 2), work(RECIPE, 1)}, {row(RECIPE, true)}, "owned_processing_work_receipt_required"},
        {"unchanged", {work("다른 요리", 1)}, json::array(), "owned_processing_work_receipt_pending"},
        {"owned work still running", {work("다른 요리", 1), work(RECIPE, 1)}, {row(RECIPE, false)}, "owned_processing_work_in_progress"},
        {"two complete works", {work("다른 요리", 1), work(RECIPE, 1)}, {row("다른 요리", true), row(RECIPE, true)},
         "owned_processing_collection_scope_unconfirmed"},
        {"a pair listed twice", {work("다른 요리", 1), work(RECIPE, 1), work(RECIPE, 1)}, {row(RECIPE, true)},
         "owned_processing_work_receipt_required"},
    };
    for (const auto& c : cases) {
        const json plan = np::plan_native_alter(shipped, node, tick(5, receipt, c.multiset, c.facility_works), receipt, clock);
        EXPECT_EQ(plan.at("reason"), c.reason) << c.what;
        EXPECT_EQ(plan.at("status"), "waiting") << c.what;
    }
    // Collect-all with another finished work beside the owned one.
    const json both = tick(5, receipt, {work("다른 요리", 1), work(RECIPE, 1)}, {row("다른 요리", true), row(RECIPE, true)});
    EXPECT_EQ(pc::prepare_processing_collection(shipped, node, both, receipt, clock).at("reason"), pc::R_COLLECT_SCOPE);
    // A baseline that already held a work of the recipe at the facility.
    const json held = registration({work("다른 요리", 1), work(RECIPE, 1)}, 1);
    const json again = tick(5, held, {work("다른 요리", 1), work(RECIPE, 2)}, {row(RECIPE, true), row(RECIPE, true)});
    EXPECT_EQ(pc::prepare_processing_collection(shipped, node, again, held, clock).at("reason"), pc::R_BASELINE);
    // The input owner changed since the registration.
    json moved = tick(5, receipt, {work("다른 요리", 1), work(RECIPE, 1)}, {row(RECIPE, true)});
    moved["input_owner"]["epoch"] = "e2";
    moved["native_processing"]["input_epoch"] = "e2";
    EXPECT_EQ(pc::prepare_processing_collection(shipped, node, moved, receipt, clock).at("reason"), pc::R_EPOCH);
}

// A goal reached while only navigation was pending: the owned UI is closed
// back to the field and the node completes without a production effect.
TEST_F(ProcessingWorld, AGoalReachedDuringNavigationClosesTheOwnedUIFirst) {
    json navigation = registration();
    navigation["phase"] = "alter.recipe_list";
    const auto reached = [&](int second, const json& receipt, const std::string& surface, const std::string& stage) {
        json s = tick(second, receipt, {work("다른 요리", 1)}, json::array(), 0, stage);
        json objective = provenance(second);
        objective.update(scope());
        objective.update({{"objective_index", 0}, {"complete", true}, {"confirmed", true},
                          {"semantics", "current_quest_objective_native_IsAchieved"}});
        s["objective_evidence"] = json::array({objective});
        s["material_return_ui"] = fq::return_surface(surface, at(second), {fq::PROCESSING_PLAN_STARTED, "food-01", "e1"});
        s["material_return_ui"]["source_family"] = "native_alter";
        s["field_hud"] = provenance(second);
        s["field_hud"]["confirmed"] = true;
        return s;
    };
    // The recipe list's successor is not shown yet: nothing is resolved.
    EXPECT_EQ(pc::plan_processing_navigation_cleanup(shipped, node, reached(5, navigation, "hub", "recipe_list"), navigation, nullptr, clock).at("reason"),
              pc::R_NAV_SUCCESSOR);
    // A registration intent is never resolved by navigation cleanup.
    EXPECT_EQ(pc::plan_processing_navigation_cleanup(shipped, node, reached(5, registration(), "hub", "recipe_detail"), registration(), nullptr, clock)
                  .at("reason"),
              pc::R_NAV_PRODUCTION);

    const json close = pc::plan_processing_navigation_cleanup(shipped, node, reached(5, navigation, "hub", "recipe_detail"), navigation, nullptr, clock);
    ASSERT_EQ(close.at("status"), "action") << close.dump();
    const json& child = close.at("next_receipt").at("child_receipt");
    EXPECT_EQ(child.at("cleanup_mode"), "navigation_only");
    EXPECT_EQ(child.at("navigation_evidence").at("current_stage"), "recipe_detail");
    EXPECT_EQ(child.at("navigation_evidence").at("production_effect_confirmed"), false);

    json cleanup = close.at("next_receipt");
    cleanup["observed_at"] = at(6);
    // The goal row is gone by now: the stored native goal carries on.
    json s = reached(8, cleanup, "hud", "field");
    s["objective_evidence"] = json::array();
    // A cleanup receipt goes to processing completion, which hands a
    // navigation-only cleanup on.
    const json done = pc::plan_processing_completion(shipped, node, s, cleanup, nullptr, clock);
    ASSERT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("production_effect_confirmed"), false);
    EXPECT_EQ(done.at("individual_objective_success_verified"), true);
    EXPECT_EQ(done.at("completion_basis"), "owned processing goal and cleanup");
}

TEST(ProcessingWorkCounts, AggregatedRowsOnly) {
    EXPECT_EQ(pc::work_counts(json::array({work("a", 2), work("b", 1)})).size(), 2u);
    const struct {
        json multiset;
        std::string_view error;
    } cases[] = {
        {json::object(), pc::R_MULTISET_REQUIRED},
        {{work("a", 1), work("a", 1)}, pc::R_MULTISET_INVALID},
        {{work("a", 0)}, pc::R_MULTISET_INVALID},
        {{work("", 1)}, pc::R_MULTISET_INVALID},
        {{{{"name", "a"}, {"count", 1}}}, pc::R_MULTISET_INVALID},
    };
    for (const auto& c : cases) {
        try {
            pc::work_counts(c.multiset);
            ADD_FAILURE() << c.multiset.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error) << c.multiset.dump();
        }
    }
}

// A collect sent at 6 over the baseline the planner prepared at 5.
struct CollectionTest : ProcessingWorld {
    json collect;

    CollectionTest() {
        const json receipt = registration();
        const json plan = np::plan_native_alter(shipped, node, tick(5, receipt, {work("다른 요리", 1), work(RECIPE, 1)}, {row(RECIPE, true)}, 3), receipt, clock);
        collect = plan.at("next_receipt");
        collect["observed_at"] = at(6);
    }
    // The objective's native row says whether the goal is reached.
    json after(int second, json multiset, int output, const std::string& category = "요리", bool goal = false) const {
        json s = tick(second, collect, std::move(multiset), json::array(), output, "facility_list", category);
        json objective = provenance(second);
        objective.update(scope());
        objective.update({{"objective_index", 0}, {"complete", goal}, {"confirmed", true},
                          {"semantics", "current_quest_objective_native_IsAchieved"}});
        s["objective_evidence"] = json::array({objective});
        return s;
    }
};

TEST_F(CollectionTest, RemovalAndOneBatchMoreProveTheCollection) {
    // The goal is still short: production goes on from the facility list.
    const json s = after(8, {work("다른 요리", 1)}, 4);
    const json plan = pc::plan_processing_completion(shipped, node, s, collect, nullptr, clock);
    EXPECT_EQ(plan.at("status"), "transition") << plan.dump();
    EXPECT_EQ(plan.at("reason"), pc::R_STILL_SHORT);
    EXPECT_EQ(plan.at("next_receipt").at("phase"), pc::PHASE_RECEIVED);
    const json& evidence = plan.at("next_receipt").at("child_receipt").at("collection_evidence");
    EXPECT_EQ(evidence.at("observed_output_delta"), 1);
    EXPECT_EQ(evidence.at("bonus_output_inferred"), false);
}

TEST_F(CollectionTest, AReachedGoalCarriesTheCollectionIntoTheCleanup) {
    // No return surface of this recipe is read yet: the proven collection
    // is kept in the cleanup receipt rather than asked again.
    const json plan = pc::plan_processing_completion(shipped, node, after(8, {work("다른 요리", 1)}, 4, "요리", true), collect, nullptr, clock);
    EXPECT_EQ(plan.at("status"), "transition") << plan.dump();
    EXPECT_EQ(plan.at("reason"), pc::R_OWN_UI);
    const json& next = plan.at("next_receipt");
    EXPECT_EQ(next.at("phase"), pc::PHASE_CLEANUP);
    EXPECT_EQ(next.at("child_receipt").at("cleanup_mode"), "collection");
    EXPECT_EQ(next.at("child_receipt").at("collection_evidence").at("confirmed"), true);
    EXPECT_TRUE(next.at("child_receipt").at("goal_native").is_object());
}

TEST_F(CollectionTest, AStepTheGameEndedCompletesOnlyAfterTheFieldIsBack) {
    // The step ended with the collection: its program is gone, the quest is
    // on step 3, and the one termination proof names step 2.
    // The binding's typed class is checked against the shipped schema again;
    // it has no processing objective class, so the binding names its crafting
    // one (the check is of whatever class the binding names).
    const json& schema = quest_program::load_schema(TORVEK_BIN_DIR)->document();
    const json version = {{"metadata_sha256", schema.at("metadata_sha256")}, {"game_assembly_sha256", schema.at("game_assembly_sha256")}};
    json ended = collect;
    ended["operation_binding"] = scope();
    ended["operation_binding"].update({{"confirmed", true}, {"dispatch_op", "life.alter"}, {"source", "current-root-typed-quest-collections"},
                                       {"objective_index", 0}, {"session_id", "s-1"}, {"character_id", "c-77"}, {"observed_at", at(3)},
                                       {"data_type", "MM.QDBL.CodeGenerated.CraftingSuccessQuestObjectiveData"},
                                       {"discriminant", {{"verified", true}, {"value", 24}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"},
                                                         {"basis", quest_program::DISCRIMINANT_BASIS}}},
                                       {"source_version", version}});
    const auto at_step_three = [&](int second, const std::string& surface) {
        json s = after(second, {work("다른 요리", 1)}, 4);
        s["objective_evidence"] = json::array();
        s["pending_input"]["planner_receipt"] = ended;
        s["current_quest"]["step_id"] = 3;
        json proof = provenance(second);
        proof.update(scope());
        proof.update({{"source", "current-root-typed-quest-collections"}, {"confirmed", true}, {"state", "step_complete"},
                      {"basis", "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"}, {"source_version", version}});
        s["state_proofs"] = json::array({proof});
        s["material_return_ui"] = fq::return_surface(surface, at(second), {fq::PROCESSING_PLAN_STARTED, "food-01", "e1"});
        s["material_return_ui"]["source_family"] = "native_alter";
        s["field_hud"] = provenance(second);
        s["field_hud"]["confirmed"] = true;
        return s;
    };
    // The hub is still open: one close, never a completion.
    const json close = pc::plan_processing_completion(shipped, node, at_step_three(8, "hub"), ended, nullptr, clock);
    ASSERT_EQ(close.at("status"), "action") << close.dump();
    EXPECT_EQ(close.at("next_receipt").at("phase"), pc::PHASE_CLEANUP);
    EXPECT_EQ(close.at("proposal").at("current_binding").at("phase"), pc::PHASE_CLEANUP);
    EXPECT_EQ(close.at("next_receipt").at("child_receipt").at("goal_termination").at("semantics"), "owned_native_step_termination");
    // The field is back (and no other proof is at hand by then).
    json cleanup = close.at("next_receipt");
    cleanup["observed_at"] = at(9);
    json s = at_step_three(10, "hud");
    s["pending_input"]["planner_receipt"] = cleanup;
    const json done = pc::plan_processing_completion(shipped, node, s, cleanup, nullptr, clock);
    ASSERT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("reason"), pc::R_COMPLETE);
    EXPECT_EQ(done.at("individual_objective_success_verified"), false);
    EXPECT_EQ(done.at("production_effect_confirmed"), true);
    EXPECT_EQ(done.at("completion_basis"), "native step terminated after owned processing cleanup");
    // Without the termination proof the changed step stops the cleanup.
    json unproven = at_step_three(8, "hub");
    unproven["state_proofs"] = json::array();
    EXPECT_EQ(pc::plan_processing_completion(shipped, node, unproven, ended, nullptr, clock).at("reason"), pc::R_GOAL_STATUS);
    // Nor does a termination whose binding or proof no longer matches the schema.
    const struct {
        const char* what;
        std::function<void(json& binding, json& proof)> change;
    } stale[] = {
        {"another discriminant", [](json& b, json&) { b["discriminant"]["value"] = 5; }},
        {"an unverified discriminant", [](json& b, json&) { b["discriminant"]["verified"] = false; }},
        {"a class the schema lacks", [](json& b, json&) { b["data_type"] = "MM.QDBL.CodeGenerated.AlteringSuccessQuestObjectiveData"; }},
        {"a binding of another client build", [](json& b, json&) { b["source_version"]["metadata_sha256"] = std::string(64, '0'); }},
        {"a proof of another client build", [](json&, json& p) { p["source_version"]["game_assembly_sha256"] = std::string(64, '0'); }},
    };
    ASSERT_FALSE(pc::processing_termination_evidence(shipped, node, at_step_three(8, "hub"), ended, clock).is_null());
    for (const auto& c : stale) {
        json receipt = ended;
        json s8 = at_step_three(8, "hub");
        c.change(receipt["operation_binding"], s8["state_proofs"][0]);
        s8["pending_input"]["planner_receipt"] = receipt;
        EXPECT_TRUE(pc::processing_termination_evidence(shipped, node, s8, receipt, clock).is_null()) << c.what;
        EXPECT_EQ(pc::plan_processing_completion(shipped, node, s8, receipt, nullptr, clock).at("reason"), pc::R_GOAL_STATUS) << c.what;
    }
}

TEST_F(CollectionTest, NotYetACollection) {
    const struct {
        const char* what;
        json s;
        std::string_view reason;
    } cases[] = {
        {"works read at the collect's instant", after(6, {work("다른 요리", 1)}, 4), pc::R_REMOVAL},
        {"owned work still listed", after(8, {work("다른 요리", 1), work(RECIPE, 1)}, 4), pc::R_REMOVAL},
        {"another work removed too", after(8, json::array(), 4), pc::R_REMOVAL},
        {"output rose by less than a batch", after(8, {work("다른 요리", 1)}, 3), pc::R_DELTA},
        {"output category changed", after(8, {work("다른 요리", 1)}, 4, "재료"), pc::R_CATEGORY_CHANGED},
    };
    for (const auto& c : cases) {
        const json plan = pc::plan_processing_completion(shipped, node, c.s, collect, nullptr, clock);
        EXPECT_EQ(plan.at("status"), "waiting") << c.what;
        EXPECT_EQ(plan.at("reason"), c.reason) << c.what;
    }
}


// The works read after an action is checked row by row against the read
// before it: each pair once, every other pair unchanged, the owned one
// moved by exactly one.
TEST_F(CollectionTest, EachWorksRowIsMatchedOnceAgainstTheEarlierRead) {
    const json third = work("세 번째 요리", 2);
    const json before = json::array({work("다른 요리", 1), third});
    const json receipt = registration(before);
    const json grown = json::array({work("다른 요리", 1), third, work(RECIPE, 1)});
    const json ready = tick(5, receipt, grown, {row(RECIPE, true)}, 3);
    ASSERT_EQ(pc::prepare_processing_collection(shipped, node, ready, receipt, clock).at("status"), "ready");
    const struct {
        const char* what;
        json multiset;
        std::string_view reason;
    } registered[] = {
        {"a pair listed twice in place of another", {work("다른 요리", 1), work("다른 요리", 1), work(RECIPE, 1)}, pc::R_MULTISET_INVALID},
        {"the owned pair listed twice", {work("다른 요리", 1), third, work(RECIPE, 1), work(RECIPE, 1)}, pc::R_MULTISET_INVALID},
        {"the owned pair twice over", {work("다른 요리", 1), third, work(RECIPE, 2)}, pc::R_ONE_WORK},
        {"another pair grew too", {work("다른 요리", 2), third, work(RECIPE, 1)}, pc::R_ONE_WORK},
    };
    for (const auto& c : registered) {
        const json answer = pc::prepare_processing_collection(shipped, node, tick(5, receipt, c.multiset, {row(RECIPE, true)}, 3), receipt, clock);
        EXPECT_EQ(answer.value("reason", "(ready)"), c.reason) << c.what;
    }

    const json plan = np::plan_native_alter(shipped, node, ready, receipt, clock);
    ASSERT_EQ(plan.at("status"), "action") << plan.dump();
    collect = plan.at("next_receipt");
    collect["observed_at"] = at(6);
    const json reordered = pc::plan_processing_completion(shipped, node, after(8, {third, work("다른 요리", 1)}, 4), collect, nullptr, clock);
    ASSERT_EQ(reordered.at("reason"), pc::R_STILL_SHORT) << reordered.dump();
    const json& proof = reordered.at("next_receipt").at("child_receipt").at("collection_evidence");
    EXPECT_EQ(proof.at("after_works"), json({{"rows", 2}, {"works", 3}}));
    EXPECT_EQ(proof.at("before_works").at("rows"), 3);
    EXPECT_EQ(proof.at("before_works").at("works"), 4);
    const struct {
        const char* what;
        json multiset;
        std::string_view reason;
    } collected[] = {
        {"a pair listed twice in place of another", {work("다른 요리", 1), work("다른 요리", 1)}, pc::R_MULTISET_INVALID},
        {"another pair's count changed", {work("다른 요리", 1), work("세 번째 요리", 1)}, pc::R_REMOVAL},
        {"a new pair appeared", {work("다른 요리", 1), third, work("새 요리", 1)}, pc::R_REMOVAL},
        {"a row without its facility", {work("다른 요리", 1), {{"name", "세 번째 요리"}, {"count", 2}}}, pc::R_MULTISET_INVALID},
        {"not a list", json::object(), pc::R_MULTISET_REQUIRED},
    };
    for (const auto& c : collected) {
        const json waiting = pc::plan_processing_completion(shipped, node, after(8, c.multiset, 4), collect, nullptr, clock);
        EXPECT_EQ(waiting.at("status"), "waiting") << c.what;
        EXPECT_EQ(waiting.at("reason"), c.reason) << c.what;
    }
}

// How many works lists (arrays of name/facility/count rows) a record holds.
int processing_work_lists(const json& value) {
    int found = 0;
    if (value.is_array() && !value.empty()) {
        bool rows = true;
        for (const json& r : value) rows = rows && r.is_object() && r.contains("name") && r.contains("facility") && r.contains("count");
        if (rows) return 1;
    }
    if (value.is_structured()) {
        for (const json& inner : value) found += processing_work_lists(inner);
    }
    return found;
}

TEST_F(CollectionTest, EachWorksListIsKeptOnceAndEarlierReceiptsPlanTheSame) {
    // The collect receipt holds the collect-time list once (the collection
    // baseline's); only the collect reads it, so the receipts after it name
    // it by its digest, as the proof does.
    EXPECT_EQ(processing_work_lists(collect), 1) << collect.dump();
    const json short_goal = after(8, {work("다른 요리", 1)}, 4);
    const json received = pc::plan_processing_completion(shipped, node, short_goal, collect, nullptr, clock);
    ASSERT_EQ(received.at("reason"), pc::R_STILL_SHORT) << received.dump();
    EXPECT_EQ(processing_work_lists(received.at("next_receipt")), 0);
    EXPECT_EQ(processing_work_lists(received.at("effect_evidence")), 0);
    const json& proof = received.at("next_receipt").at("child_receipt").at("collection_evidence");
    const json collect_list = pc::work_list_summary(collect.at("child_receipt").at("collection_baseline").at("work_multiset"));
    EXPECT_EQ(proof.at("before_works"), collect_list);
    EXPECT_EQ(proof.at("after_works").at("works"), 1);
    EXPECT_EQ(received.at("next_receipt").at("child_receipt").at("collection_baseline").at("work_multiset_sha256"), collect_list.at("sha256"));
    // The recipe binding likewise: once in the collect receipt, then by its
    // route id and digest.
    const json& bound = collect.at("child_receipt").at("collection_baseline");
    EXPECT_FALSE(bound.contains("output_definition"));
    const json& received_baseline = received.at("next_receipt").at("child_receipt").at("collection_baseline");
    EXPECT_FALSE(received_baseline.contains("recipe_definition"));
    EXPECT_EQ(received_baseline.at("recipe_id"), bound.at("recipe_id"));
    EXPECT_EQ(received_baseline.at("recipe_definition_sha256"), bound.at("recipe_definition_sha256"));

    // A collect receipt as journals held it before: every list in full, the
    // binding's output beside the binding, and no digest of either.
    json earlier = collect;
    json& child = earlier["child_receipt"];
    child["collection_baseline"]["output_definition"] = child["collection_baseline"]["recipe_definition"]["current"];
    child["collection_baseline"].erase("recipe_definition_sha256");
    if (child["registration_baseline"].is_object()) {
        child["registration_baseline"].erase("multiset_summary");
        child["registration_baseline"]["multiset"] = child["collection_baseline"]["work_multiset"];
    }
    child["collection_baseline"].erase("work_multiset_sha256");
    json& registered = child["collection_baseline"]["registration_receipt"]["child_receipt"]["registration_baseline"];
    registered.erase("multiset_summary");
    registered["multiset"] = json::array({work("다른 요리", 1)});
    const struct {
        const char* what;
        json s;
    } cases[] = {
        {"goal still short", short_goal},
        {"goal reached", after(8, {work("다른 요리", 1)}, 4, "요리", true)},
        {"owned work still listed", after(8, {work("다른 요리", 1), work(RECIPE, 1)}, 4)},
        {"output rose by less than a batch", after(8, {work("다른 요리", 1)}, 3)},
    };
    for (const auto& c : cases) {
        json s = c.s;
        s["pending_input"]["planner_receipt"] = earlier;
        const json now = pc::plan_processing_completion(shipped, node, c.s, collect, nullptr, clock);
        const json then = pc::plan_processing_completion(shipped, node, s, earlier, nullptr, clock);
        EXPECT_EQ(then.at("status"), now.at("status")) << c.what << then.dump();
        EXPECT_EQ(then.at("reason"), now.at("reason")) << c.what;
        EXPECT_EQ(then.at("effect_evidence"), now.at("effect_evidence")) << c.what;
        if (now.at("status") == "transition") {
            EXPECT_EQ(then.at("next_receipt").at("phase"), now.at("next_receipt").at("phase")) << c.what;
            EXPECT_EQ(then.at("next_receipt").at("child_receipt").at("collection_evidence"),
                      now.at("next_receipt").at("child_receipt").at("collection_evidence"))
                << c.what;
            // The earlier baseline had no digests: the next receipt names
            // its list and binding by the same ones and holds neither.
            const json& then_baseline = then.at("next_receipt").at("child_receipt").at("collection_baseline");
            const json& now_baseline = now.at("next_receipt").at("child_receipt").at("collection_baseline");
            for (const char* held : {"work_multiset", "recipe_definition", "output_definition"}) {
                EXPECT_FALSE(then_baseline.contains(held)) << c.what << held;
            }
            for (const char* named : {"work_multiset_sha256", "recipe_definition_sha256"}) {
                EXPECT_EQ(then_baseline.at(named), now_baseline.at(named)) << c.what << named;
            }
        }
    }

    // A received receipt whose baseline still holds its list and binding and
    // whose proof carries both lists goes on to the cleanup the same way, and
    // its list and binding are named by digest from there on.
    json received_earlier = received.at("next_receipt");
    json& whole = received_earlier["child_receipt"]["collection_baseline"];
    whole["work_multiset"] = bound.at("work_multiset");
    whole["recipe_definition"] = bound.at("recipe_definition");
    whole["output_definition"] = bound.at("recipe_definition").at("current");
    whole.erase("work_multiset_sha256");
    whole.erase("recipe_definition_sha256");
    json& kept = received_earlier["child_receipt"]["collection_evidence"];
    kept.erase("before_works");
    kept.erase("after_works");
    kept["before_multiset"] = collect.at("child_receipt").at("collection_baseline").at("work_multiset");
    kept["after_multiset"] = json::array({work("다른 요리", 1)});
    const json reached = after(9, {work("다른 요리", 1)}, 4, "요리", true);
    const json now = pc::plan_processing_completion(shipped, node, reached, received.at("next_receipt"), nullptr, clock);
    const json then = pc::plan_processing_completion(shipped, node, reached, received_earlier, nullptr, clock);
    EXPECT_EQ(now.at("reason"), pc::R_OWN_UI) << now.dump();
    EXPECT_EQ(then.at("status"), now.at("status")) << then.dump();
    EXPECT_EQ(then.at("reason"), now.at("reason"));
    EXPECT_EQ(then.at("next_receipt").at("phase"), pc::PHASE_CLEANUP);
    const json& cleanup_baseline = then.at("next_receipt").at("child_receipt").at("collection_baseline");
    EXPECT_EQ(processing_work_lists(cleanup_baseline), 0);
    EXPECT_EQ(cleanup_baseline.at("work_multiset_sha256"), collect_list.at("sha256"));
    EXPECT_EQ(now.at("next_receipt").at("child_receipt").at("collection_baseline"), cleanup_baseline);
}


// A pointer probe on the register control at 4, planned from the recipe
// list's receipt at 3; the probe's hit is seen at 5.
struct ProbeTest : ProcessingWorld {
    PlannerHooks hooks;
    json earlier, before, probe;

    ProbeTest() {
        HoldHooks hold;
        hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
        install_queries(hooks, hold, clock);
        np::install_native_processing(hooks, shipped, clock);
        earlier = registration();
        earlier["phase"] = "alter.recipe_list";
        before = {{"node_id", "hold-food"}, {"operation_id", "op-list"}, {"status", "sent_unconfirmed"}, {"planner_receipt", earlier},
                  {"input_receipt", {{"status", "sent_unconfirmed"}}}};
        probe = registration();
        probe["phase"] = "alter.pointer_probe";
        probe["observed_at"] = at(4);
        probe["expected_effect"] = {{"kind", "ui_state"}, {"fields", {{"hit", "processing.register"}}}, {"changed_fields", json::object()}};
        probe["child_receipt"]["processing_stage"] = "recipe_detail";
        probe["child_receipt"]["before_probe_pending"] = before;
    }
    // The detail shown at 5 with the probe's hit proven, `ready` whether
    // materials and a free slot are confirmed.
    json detail(bool ready) const {
        json s = tick(5, probe, {work("다른 요리", 1)}, json::array(), 0, "recipe_detail");
        json& scene = s["native_processing"];
        scene["current_target"] = {{"kind", "pointer_click"}, {"source_rect", {100, 100, 200, 140}}};
        scene["materials_confirmed"] = ready;
        scene["free_slot_confirmed"] = ready;
        scene["uses_storage"] = false;
        scene["family"] = "AlteringPanelUI889";
        scene["local_detail"] = true;
        scene["register_enabled"] = true;
        scene["content_bottom"] = 900;
        scene["scroll_y"] = 0;
        // The detail's materials as the observer reads them from the shipped binding.
        scene["current_materials"] = json::array();
        const json binding = fq::processing_plan_binding();
        for (const json& m : binding.at("current").at("materials")) {
            scene["current_materials"].push_back({{"name", m.at("name")}, {"required", m.at("required")}});
        }
        scene["registration_baseline"] = scene["works_observation"];
        scene["registration_baseline"].update({{"multiset", {work("다른 요리", 1)}}, {"same_recipe_count", 0}});
        json hit = provenance(5);
        hit.update({{"kind", "ui_state"}, {"node_id", "hold-food"}, {"quest_id", 7}, {"fields", {{"hit", "processing.register"}}}});
        s["ui_effect_proofs"] = json::array({hit});
        s["pending_input"]["planner_receipt"] = probe;
        s["inventory"] = provenance(5);
        s["inventory"].update({{"source", "get_items"},
                               {"complete", true},
                               {"items", {{{"name", "밀"}, {"category", "재료"}, {"quantity", 5}, {"locked_quantity", 1}}}}});
        return s;
    }
};

TEST_F(ProbeTest, AShortageAfterTheProbeHandsThePreProbePendingBack) {
    const json result = plan_operation(node, detail(false), probe, hooks, clock);
    ASSERT_EQ(result.at("status"), "restore_pending") << result.dump();
    EXPECT_EQ(result.at("reason"), "processing_probe_resolved_restore_material_navigation");
    EXPECT_EQ(result.at("original_pending"), before);
    EXPECT_EQ(result.at("blocked_successor").at("reason"), np::W_MATERIAL_OR_SLOT);
    EXPECT_EQ(result.at("sent_to_game"), false);
    EXPECT_FALSE(result.contains("next_receipt"));
}

TEST_F(ProbeTest, ProbeResumeWaitsForItsHitAndRefusesAProbeOfAProbe) {
    json unseen = detail(false);
    unseen["ui_effect_proofs"] = json::array();
    EXPECT_EQ(plan_operation(node, unseen, probe, hooks, clock).at("reason"), "processing_pointer_probe_effect_pending");
    json twice = probe;
    twice["child_receipt"]["before_probe_pending"]["planner_receipt"]["phase"] = "alter.pointer_probe";
    json s = detail(false);
    s["pending_input"]["planner_receipt"] = twice;
    EXPECT_EQ(plan_operation(node, s, twice, hooks, clock).at("reason"), "processing_pointer_probe_original_intent_invalid");
}

// The shipped operations file's recipe and the shipped binding agree on the
// materials, so the registration goes ahead on the shipped world.
TEST_F(ProbeTest, TheBagDecidesBeforeTheRegisterClick) {
    const json wheat = {{"name", "밀"}, {"category", "재료"}, {"quantity", 3}, {"locked_quantity", 1}};
    const auto with = [](json row, const json& changes) {
        row.update(changes);
        return row;
    };
    const struct {
        const char* what;
        json items;
        std::string reason;
    } cases[] = {
        {"two free of three, one locked", {wheat}, "<action>"},
        {"one reserved as well", {with(wheat, {{"reserved_quantity", 1}})}, "processing_material_shortage"},
        {"no protection read", {with(wheat, {{"locked_quantity", nullptr}})}, "processing_material_protection_unknown"},
        {"locked above the count", {with(wheat, {{"locked_quantity", 4}})}, "processing_material_protection_unknown"},
        {"two categories", {wheat, with(wheat, {{"category", "음식"}})}, "processing_material_identity_unresolved"},
        {"not in the bag", json::array(), "processing_material_identity_unresolved"},
    };
    for (const auto& c : cases) {
        json s = detail(true);
        s["inventory"]["items"] = c.items;
        const json result = plan_operation(node, s, probe, hooks, clock);
        // A shortage hands the pre-probe pending back; its plan says why.
        const json& plan = text_is(result, "status", "restore_pending") ? result.at("blocked_successor") : result;
        EXPECT_EQ(text_is(plan, "status", "action") ? std::string("<action>") : plan.at("reason").get<std::string>(), c.reason) << c.what;
    }
}

// Another objective's current commitment of the material holds its units:
// read from the sections the executor accepted when the plan has them, from
// the snapshot's JSON otherwise.
TEST_F(ProbeTest, OtherGoalsCommitmentsHoldTheirMaterialFromTheAcceptedSections) {
    json owner = provenance(5);
    owner.update({{"quest_id", 9}, {"instance_id", 3}, {"accept_time", 100}, {"process_started_at", fq::PROCESSING_PLAN_STARTED}});
    json proof = owner;
    proof.update({{"source", TYPED_QUEST_SOURCE}, {"state", "accepted"}, {"confirmed", true}});
    json committed = owner;
    committed.update({{"source", "get_quests"},
                      {"identity_binding", {{"row", 0}}},
                      {"node_id", "other-hold"},
                      {"step_id", 1},
                      {"objective_index", 0},
                      {"item_name", "밀"},
                      {"required_quantity", 3},
                      {"active", true},
                      {"validated_by_current_occurrence", true},
                      {"current_occurrence_proof", proof},
                      {"current_owned_at", proof.at("observed_at")}});
    json bag = detail(true);
    bag["inventory"]["items"] = {{{"name", "밀"}, {"category", "재료"}, {"quantity", 3}, {"locked_quantity", 1}}};
    json held = bag;
    held["goal_reservations"] = {committed};
    SnapshotSections merged = SnapshotSections::from_json(bag);
    merged.goal_reservations.push_back(committed);
    SnapshotSections unproven = merged;
    unproven.quest_state_read_failed = true;
    const std::string reserved = std::string(np::W_RESERVED_SHORTAGE) + "밀";
    const struct {
        const char* what;
        const json& snapshot;
        const SnapshotSections* sections;
        std::string reason;
    } cases[] = {
        {"nothing committed", bag, nullptr, "<action>"},
        {"committed in the JSON", held, nullptr, reserved},
        {"committed in the sections the executor merged", bag, &merged, reserved},
        {"a commitment whose occurrence the state read lost", bag, &unproven, "processing_material_protection_unknown"},
    };
    for (const auto& c : cases) {
        const json result = plan_operation(node, PlanSnapshot(c.snapshot, c.sections), probe, hooks, clock);
        const json& plan = text_is(result, "status", "restore_pending") ? result.at("blocked_successor") : result;
        EXPECT_EQ(text_is(plan, "status", "action") ? std::string("<action>") : plan.at("reason").get<std::string>(), c.reason) << c.what;
    }
}

TEST_F(ProbeTest, AResolvedProbeContinuesTheEarlierPlanWithItsProof) {
    const json result = plan_operation(node, detail(true), probe, hooks, clock);
    ASSERT_EQ(result.at("status"), "action") << result.dump();
    EXPECT_EQ(result.at("next_receipt").at("phase"), "alter.recipe_detail");
    EXPECT_EQ(result.at("prior_effect_confirmed"), true);
    EXPECT_EQ(result.at("effect_evidence").back().at("fields").at("hit"), "processing.register");
    EXPECT_EQ(result.at("proposal").at("actions")[0].at("role"), "processing.register");
}

}  // namespace
}  // namespace torvek2::native_processing_test
