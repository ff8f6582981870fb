// The objective inventory policies: when a craft toward an equipment hold
// may start, what a fake item acquisition binds, and the static resolution
// of the catalog's fake item tokens.
#include "torvek2/observers/objective_inventory_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/paths.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace oi = objective_inventory;
using nlohmann::json;
using testing::GoalWorld;

constexpr const char* NOW = "2026-12-16T03:00:01Z";

json hold_node() { return {{"id", "hold-0"}, {"quest_id", 501}, {"step_id", 3}, {"objective_index", 0}}; }
json sword_recipe() {
    return {{"id", 9001}, {"source_ref", "data/arbeit-craft/recipes.json#9001"}, {"equipment_result_id", 30001},
            {"carving_rune_group_id", 4},  {"item_override_sheet_id", nullptr},          {"carving_rune_probability", 0.25},
            {"critical_carving_rune_probability", 0.05}};
}
json constraint(bool has_value, json value = nullptr) {
    json c = {{"interpreted", true}, {"has_value", has_value}};
    if (has_value) c["value"] = std::move(value);
    return c;
}
json hold_request() {
    return {{"ready", true},
            {"confirmed", true},
            {"source", "typed quest objective"},
            {"observed_at", NOW},
            {"session_id", "s-1"},
            {"character_id", "c-1"},
            {"quest_id", 501},
            {"step_id", 3},
            {"objective_index", 0},
            {"semantics", "inventory.hold"},
            {"item", {{"table_domain", "EquipmentSheet"}, {"item_id", 30001}}},
            {"constraints", {{"Rarity", constraint(false)}, {"Season", constraint(false)}}},
            {"native_effect", {{"kind", "hold"}}}};
}
json owner_snapshot() { return {{"now", NOW}, {"session_id", "s-1"}, {"character_id", "c-1"}}; }

TEST(EquipmentCraftingPolicy, OnlyTheExactOutputWithoutValuedConstraintsMayStartANewCraft) {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    const struct {
        const char* name;
        std::function<void(json& request)> change;
        const char* reason;
        json missing;
    } cases[] = {
        {"both constraints present without values", [](json&) {}, "exact_equipment_output_without_optional_constraints", json::array()},
        {"a valued rarity, even when the preview shows it", [](json& r) { r["constraints"]["Rarity"] = constraint(true, 3); },
         "current_equipment_craft_output_constraints_unbound", {"current recipe output Rarity -> native Rarity predicate"}},
        {"a valued season of a named argument type",
         [](json& r) {
             r["constraints"]["Season"] = constraint(true, 1);
             r["constraints"]["Season"]["optional_argument_type"] = {{"name", "RuneSeasonType"}};
         },
         "current_equipment_craft_output_constraints_unbound", {"current recipe output Season -> native RuneSeasonType predicate"}},
        {"a rarity outside the enum", [](json& r) { r["constraints"]["Rarity"] = constraint(true, 9); },
         "current_equipment_hold_constraint_enum_unverified", {"Rarity"}},
        {"a request 6 s old", [](json& r) { r["observed_at"] = "2026-12-16T02:59:55Z"; }, "current_equipment_hold_constraints_required",
         json::array()},
        {"another objective's request", [](json& r) { r["objective_index"] = 1; }, "current_equipment_hold_constraints_required", json::array()},
        {"another output", [](json& r) { r["item"]["item_id"] = 30002; }, "current_equipment_hold_recipe_output_mismatch", json::array()},
        {"a third constraint", [](json& r) { r["constraints"]["Grade"] = constraint(false); }, "current_equipment_hold_constraints_unverified",
         json::array()},
        {"a constraint not interpreted", [](json& r) { r["constraints"]["Season"]["interpreted"] = false; },
         "current_equipment_hold_constraints_unverified", json::array()},
    };
    base::VirtualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json request = hold_request();
        c.change(request);
        const json policy = oi::equipment_crafting_policy(TORVEK_BIN_DIR, hold_node(), sword_recipe(), request, owner_snapshot(), clock);
        EXPECT_EQ(policy["reason"], c.reason);
        EXPECT_EQ(policy["missing"], c.missing);
        const bool eligible = std::string_view(c.reason) == "exact_equipment_output_without_optional_constraints";
        EXPECT_EQ(policy["input_eligible"], eligible);
        EXPECT_EQ(policy["status"], eligible ? "eligible" : "waiting");
        EXPECT_EQ(policy["max_new_attempts"], eligible ? json() : json(0));
        EXPECT_EQ(policy["automatic_retry_allowed"], false);
        EXPECT_EQ(policy["already_sent_receipt_must_be_reconciled"], true);
        EXPECT_EQ(policy["required_result_checks"].size(), 4u);
    }
    // Past the output checks the record carries the recipe's generation facts.
    const json eligible = oi::equipment_crafting_policy(TORVEK_BIN_DIR, hold_node(), sword_recipe(), hold_request(), owner_snapshot(), clock);
    EXPECT_EQ(eligible["source_generation_facts"]["carving_rune_probability"], 0.25);
    EXPECT_EQ(eligible["source_refs"], json({"data/arbeit-craft/recipes.json#9001"}));
    EXPECT_EQ(eligible["current_native_effect"], json({{"kind", "hold"}}));
}

TEST(FakeItemTokens, ATokenResolvesOnlyToExactlyOneDefinitionOfItsTrimmedSymbol) {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    const struct {
        const char* name;
        json token;
        json missing;
        json quest_symbol;
    } cases[] = {
        {"an item symbol", {{"kind", "fakeitem"}, {"arguments", {"QuestEgg"}}}, {"current_owned_typed_objective_action_and_target", "current_native_objective_effect"}, nullptr},
        {"quest and item symbols in blanks", {{"kind", "fakeitem"}, {"arguments", {" Q55 ", "\tQuestEgg "}}},
         {"current_owned_typed_objective_action_and_target", "current_native_objective_effect"}, "Q55"},
        {"three arguments", {{"kind", "fakeitem"}, {"arguments", {"Q55", "QuestEgg", "x"}}}, {"fakeitem_token_symbol_arity"}, nullptr},
        {"a blank symbol", {{"kind", "fakeitem"}, {"arguments", {"  "}}}, {"fakeitem_token_symbol_arity"}, nullptr},
        {"an unknown symbol", {{"kind", "fakeitem"}, {"arguments", {"QuestNothing"}}}, {"fakeitem_symbol_not_unique_in_current_QuestFakeItemSheet"}, nullptr},
        {"an item token", {{"kind", "item"}, {"arguments", {"Egg"}}}, {"not_a_fakeitem_token"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json r = oi::resolve_fakeitem_token(TORVEK_BIN_DIR, c.token);
        EXPECT_EQ(r["missing"], c.missing);
        EXPECT_EQ(r["static_only"], true);
        EXPECT_TRUE(r["acquisition_method"].is_null() && r["required_quantity"].is_null() && r["current_stock"].is_null());
        const bool resolved = c.missing.size() == 2;
        EXPECT_EQ(r["resolved"], resolved);
        if (resolved) {
            EXPECT_EQ(r["identity"], json({{"table_domain", "QuestFakeItemSheet"}, {"item_id", 7001}, {"name", "달걀"}, {"symbol", "QuestEgg"}}));
            EXPECT_EQ(r["quest_symbol"], c.quest_symbol);
            EXPECT_EQ(r["definition_sha256"], base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(oi::FAKE_ITEMS_FILE))));
        }
    }
}

TEST(FakeItemTokens, TheStaticIndexListsEveryFakeItemTokenOfTheCatalogInOrder) {
    {
        // The shipped catalog names no fake item token.
        paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
        const json index = oi::static_fake_identity_index(TORVEK_BIN_DIR);
        EXPECT_EQ(index["count"], 0);
        EXPECT_EQ(index["source_catalog_sha256"], base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(oi::CATALOG_FILE))));
    }
    fixtures::TempDir dir;
    paths::RootSourceScope root{[&dir] { return dir.path(); }};
    fixtures::write_text(dir / std::string(oi::FAKE_ITEMS_FILE), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(oi::FAKE_ITEMS_FILE)));
    const json catalog = {
        {"quests",
         {{{"id", 55},
           {"steps",
            {{{"id", 1},
              {"objectives",
               {{{"source_ref", "o-0"}, {"targets", {{{"kind", "item"}, {"arguments", {"Egg"}}}}}},
                {{"source_ref", "o-1"},
                 {"targets", {{{"kind", "fakeitem"}, {"arguments", {"QuestFeather"}}}, {{"kind", "fakeitem"}, {"arguments", {"Nope"}}}}}}}}}}}}}}};
    fixtures::write_text(dir / std::string(oi::CATALOG_FILE), catalog.dump());
    const json index = oi::static_fake_identity_index(dir.path());
    EXPECT_EQ(index["schema"], "torvek.static-fakeitem-identities.v1");
    EXPECT_EQ(index["count"], 2);
    EXPECT_EQ(index["resolved_count"], 1);
    EXPECT_EQ(index["rows"][0]["objective_index"], 1);
    EXPECT_EQ(index["rows"][0]["objective_source_ref"], "o-1");
    EXPECT_EQ(index["rows"][0]["resolution"]["identity"]["item_id"], 7002);
    EXPECT_EQ(index["rows"][1]["resolution"]["resolved"], false);
    EXPECT_EQ(index["game_inputs"], 0);
}

TEST(FakeAcquisition, OnlyAFakeItemGainBindsItsExactOutputAndTheStaticRowsOfItsObjective) {
    GoalWorld w;
    for (const std::string_view file : {world_targets::SOURCE_REF, oi::FAKE_ITEMS_FILE}) {
        fixtures::write_text(w.dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
    }
    const json rows = {{"fake",
                        {{"rows",
                          {{{"scope", {{"quest_id", 501}, {"step_id", 3}, {"objective_index", 0}}}, {"identity", {{"item_id", 7001}}}},
                           {{"scope", {{"quest_id", 501}, {"step_id", 3}, {"objective_index", 1}}}, {"identity", {{"item_id", 7002}}}}}}}}};
    fixtures::write_text(w.dir / std::string(oi::REQUIREMENT_SCOPE_FILE), rows.dump());
    const json node = GoalWorld::node(0);

    const json binding = oi::bind_fake_acquisition(w.dir.path(), node, GoalWorld::snapshot({GoalWorld::gain(0, 7001)}));
    EXPECT_EQ(binding["output_item"], json({{"table_domain", "QuestFakeItemSheet"}, {"item_id", 7001}, {"name", "달걀"}, {"symbol", "QuestEgg"}}));
    ASSERT_EQ(binding["static_descriptor_references"].size(), 1u);
    EXPECT_EQ(binding["static_descriptor_output_agrees"], true);
    EXPECT_EQ(binding["stock_is_acquisition_effect"], false);
    EXPECT_EQ(binding["new_action_inferred"], false);
    EXPECT_EQ(binding["current_stock"]["status"], "unknown");

    // A plain interaction binds nothing; an output no definition has is refused.
    EXPECT_TRUE(oi::bind_fake_acquisition(w.dir.path(), node, GoalWorld::snapshot({GoalWorld::inspect(0, 60)})).is_null());
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>(
                  [&] { oi::bind_fake_acquisition(w.dir.path(), node, GoalWorld::snapshot({GoalWorld::gain(0, 7999)})); }),
              oi::MSG_ACQUISITION_OUTPUT);
}

TEST(FakeAcquisition, TheShippedRequirementScopeLoads) {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    const json scope = oi::requirement_scope(TORVEK_BIN_DIR);
    ASSERT_FALSE(scope["fake"]["rows"].empty());
    for (const json& row : scope["fake"]["rows"]) {
        const json& id = row["identity"]["item_id"];
        EXPECT_EQ(oi::resolve_fakeitem_token(TORVEK_BIN_DIR, {{"kind", "fakeitem"}, {"arguments", {row["identity"]["symbol"]}}})["identity"]["item_id"], id);
    }
}

}  // namespace
}  // namespace torvek2
