// The material hold request: what a material child of a crafting or
// processing recipe asks the bag for, the refusals on the way, and the
// check every reader of a request makes; all on the shipped recipe files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::material_supply_test {
namespace {

namespace ms = material_supply;
using nlohmann::json;

constexpr const char* NOW = "2026-12-16T03:00:01Z";
constexpr const char* STARTED = "2026-12-16T01:00:00Z";
const json WOOD = {{"table_domain", "ConsumableSheet"}, {"item_id", 21}, {"name", "목재"}};

json shipped(const char* file) { return base::read_json_file_strict(std::filesystem::path(TORVEK_BIN_DIR) / "data" / file); }

const json& recipe_row(std::int64_t id) {
    static const json recipes = shipped("arbeit-craft/recipes.json");
    for (const json& r : recipes["recipes"]) {
        if (r["id"] == id) return r;
    }
    throw std::runtime_error("no shipped recipe " + std::to_string(id));
}

json occurrence() {
    return {{"quest_id", 7001},   {"instance_id", 12},     {"accept_time", 1765846900}, {"step_id", 1},
            {"step_index", 0},    {"process_started_at", STARTED}};
}

json parent_scope() {
    json s = occurrence();
    s.update({{"session_id", "s-1"}, {"character_id", "c-77"}, {"objective_index", nullptr},
              {"source", "current-root-typed-quest-collections"}, {"observed_at", NOW}});
    return s;
}

// Another quest's goal holding `quantity` 목재, as the goal reservations list it.
json wood_commitment(std::int64_t quantity) {
    const json owner = {{"quest_id", 502}, {"instance_id", 3}, {"accept_time", 1765846000}, {"process_started_at", STARTED},
                        {"character_id", "c-77"}, {"session_id", "s-1"}};
    json proof = owner;
    proof.update({{"source", "current-root-typed-quest-collections"}, {"state", "accepted"}, {"confirmed", true}, {"observed_at", NOW}});
    json row = owner;
    row.update({{"active", true}, {"node_id", "q502.s1.o0"}, {"reservation_kind", "quest_list"}, {"item_name", "목재"},
                {"validated_by_current_occurrence", true}, {"current_occurrence_proof", proof}, {"current_owned_at", NOW},
                {"source", "get_quests"}, {"identity_binding", "quest list objective item name"}, {"required_quantity", quantity}});
    return row;
}

// A tick with 목재 5 in the bag (one locked, one reserved: 3 usable) and
// another goal committing 4 of it.
json snapshot() {
    json quest = occurrence();
    quest.update({{"confirmed", true}, {"source", "current-root-typed-quest-collections"}, {"observed_at", NOW},
                  {"session_id", "s-1"}, {"character_id", "c-77"}});
    return {{"now", NOW},
            {"session_id", "s-1"},
            {"character_id", "c-77"},
            {"identity", {{"process_started_at", STARTED}}},
            {"current_quest", quest},
            {"inventory",
             {{"source", "get_items"},
              {"scope", "official_consumable_items_only"},
              {"complete", true},
              {"observed_at", NOW},
              {"session_id", "s-1"},
              {"character_id", "c-77"},
              {"response_sha256", std::string(64, 'a')},
              {"items",
               {{{"scope", "bag"}, {"name", "목재"}, {"item_id", 21}, {"category", "재료"}, {"quantity", 5}, {"locked_quantity", 1},
                 {"reserved_quantity", 1}},
                {{"scope", "bag"}, {"name", "밀가루"}, {"item_id", 11}, {"category", "재료"}, {"quantity", 9}},
                {{"scope", "storage"}, {"name", "목재"}, {"item_id", 21}, {"category", "재료"}, {"quantity", 40}}}}}},
            {"goal_reservations", {wood_commitment(4)}}};
}

// The material child of the wooden sword (recipe 30503, 목재 5 a craft).
json wood_child() {
    const json& sword = recipe_row(30503);
    json item = WOOD;
    item["source_ref"] = sword["source_ref"];
    const json recipe = {{"kind", "native_craft"},
                         {"recipe_id", 30503},
                         {"table_domain", "CraftingRecipeSheet"},
                         {"table_id", 30503},
                         {"name", sword["display_name"]},
                         {"batches", 1},
                         {"definition_digest", ms::digest(sword)},
                         {"source_refs", {sword["source_ref"]}},
                         {"source_ref", sword["source_ref"]},
                         {"source_revision", shipped("arbeit-craft/declarations.json")["metadata_sha256"]}};
    const json requirement = {{"item", item},
                              {"required_quantity", 5},
                              {"quantity_unit", "consumable_item_count"},
                              {"batches", 1},
                              {"per_batch", 5},
                              {"ui_inventory_count", 3},
                              {"ui_inventory_count_scope", "not_assumed_to_be_unlocked_bag"},
                              {"initial_inventory", nullptr},
                              {"initial_shortage", 2},
                              {"parent_scope", parent_scope()},
                              {"source_recipe", recipe},
                              {"material_state_id", "state-1"},
                              {"parent_node_id", "craft-sword"},
                              {"material_pass_index", 0},
                              {"source_required_at", "2026-12-16T02:59:00Z"},
                              {"ancestry", json::array()},
                              {"requirement_origin", "source_recipe_material"},
                              {"quest_objective", false}};
    return {{"id", "craft-sword/material/0123456789abcdef"},
            {"op", "inventory.hold"},
            {"quest_id", 7001},
            {"step_id", 1},
            {"objective_index", nullptr},
            {"params", {{"item", item}, {"material_requirement", requirement}}}};
}

struct MaterialSupplyTest : ::testing::Test {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock;
};

TEST_F(MaterialSupplyTest, AMaterialChildAsksForTheRecipeAmountPlusWhatOtherGoalsHold) {
    // 3 usable, the recipe takes 5, another goal holds 4: the bag must show 9.
    const json node = wood_child();
    const json request = ms::make_material_hold_request(TORVEK_BIN_DIR, node, snapshot(), clock);
    ASSERT_EQ(request.at("ready"), true) << request.dump();
    EXPECT_EQ(request.at("required_quantity"), 9);
    EXPECT_EQ(request.at("source_required_quantity"), 5);
    EXPECT_EQ(request.at("other_goal_commitment").at("required_quantity"), 4);
    const json& bag = request.at("current_inventory_evidence");
    EXPECT_EQ(bag.at("available_quantity"), 3);  // the storage row is no bag
    EXPECT_EQ(bag.at("uncommitted_quantity"), 0);
    EXPECT_EQ(bag.at("inventory_quantity_modified"), false);
    EXPECT_EQ(request.at("item").at("category"), "재료");
    EXPECT_EQ(request.at("item_name"), "목재");
    EXPECT_EQ(request.at("node_id"), node["id"]);
    EXPECT_EQ(request.at("instance_id"), 12);
    EXPECT_EQ(request.at("session_id"), "s-1");
    EXPECT_EQ(request.at("missing"), json::array());
    EXPECT_TRUE(ms::validate_material_request(TORVEK_BIN_DIR, node, snapshot(), request, clock));
}

TEST_F(MaterialSupplyTest, AProcessingMaterialTakesItsAmountFromTheShippedBindings) {
    const json bindings = shipped("arbeit-processing-observer/recipe-bindings.json");
    json binding;
    for (const json& b : bindings["bindings"]) {
        if (b["route_id"] == "food-02") binding = b;
    }
    ASSERT_TRUE(binding.is_object());
    json node = wood_child();
    json& requirement = node["params"]["material_requirement"];
    requirement["item"] = {{"table_domain", "ConsumableSheet"}, {"item_id", 30102}, {"name", "감자"}, {"source_ref", binding["current"]["source_ref"]}};
    requirement["required_quantity"] = 3;
    requirement["source_recipe"] = {{"kind", "native_alter"}, {"recipe_id", "food-02"}, {"definition_digest", ms::digest(binding)}};
    json s = snapshot();
    s["inventory"]["items"].push_back({{"scope", "bag"}, {"name", "감자"}, {"item_id", 30102}, {"category", "재료"}, {"quantity", 1}});
    const json request = ms::make_material_hold_request(TORVEK_BIN_DIR, node, s, clock);
    ASSERT_EQ(request.at("ready"), true) << request.dump();
    EXPECT_EQ(request.at("required_quantity"), 3);
    EXPECT_EQ(request.at("current_inventory_evidence").at("available_quantity"), 1);
}

TEST_F(MaterialSupplyTest, ARequestThatCannotBeMadeSaysWhy) {
    const auto requirement = [](json& n) -> json& { return n["params"]["material_requirement"]; };
    const auto wood_row = [](json& s) -> json& { return s["inventory"]["items"][0]; };
    const struct {
        const char* what;
        std::function<void(json& node, json& snapshot)> change;
        std::string reason;
    } cases[] = {
        {"other goals' commitments push the request past the quantity range",
         [](json&, json& s) { s["goal_reservations"] = {wood_commitment(2147483643)}; }, std::string(ms::MSG_QUANTITY)},
        {"batches push the recipe amount past the quantity range",
         [&](json& n, json&) { requirement(n)["source_recipe"]["batches"] = 2147483647; }, std::string(ms::MSG_QUANTITY)},
        {"a boolean batch count", [&](json& n, json&) { requirement(n)["source_recipe"]["batches"] = true; }, std::string(ms::MSG_QUANTITY)},
        {"a requirement the recipe no longer asks", [&](json& n, json&) { requirement(n)["required_quantity"] = 4; },
         std::string(ms::MSG_RECIPE_UPDATED)},
        {"a recipe whose definition changed", [&](json& n, json&) { requirement(n)["source_recipe"]["definition_digest"] = std::string(64, '0'); },
         std::string(ms::MSG_RECIPE_UPDATED)},
        {"a material the recipe does not use", [&](json& n, json&) { requirement(n)["item"]["name"] = "나무"; }, std::string(ms::MSG_RECIPE_UPDATED)},
        {"a recipe of another kind", [&](json& n, json&) { requirement(n)["source_recipe"]["kind"] = "native_cook"; },
         std::string(ms::MSG_RECIPE_KIND)},
        {"a requirement time without its zone", [&](json& n, json&) { requirement(n)["source_required_at"] = "2026-12-16T02:59:00"; },
         std::string(ms::MSG_TIME_ZONE)},
        {"the quest moved to its next step", [](json&, json& s) { s["current_quest"]["step_id"] = 2; }, std::string(ms::MSG_RECONCILE)},
        {"a new occurrence of the quest", [](json&, json& s) { s["current_quest"]["instance_id"] = 13; }, std::string(ms::MSG_RECONCILE)},
        {"another character's parent", [&](json& n, json&) { requirement(n)["parent_scope"]["character_id"] = "c-78"; },
         std::string(ms::MSG_RECONCILE)},
        {"a child bound to an objective", [](json& n, json&) { n["objective_index"] = 0; }, std::string(ms::MSG_RECONCILE)},
        {"a quest objective in disguise", [&](json& n, json&) { requirement(n)["quest_objective"] = true; }, std::string(ms::MSG_RECONCILE)},
        {"a quest read that is not the typed one", [](json&, json& s) { s["current_quest"]["source"] = "get_quests"; },
         std::string(ms::MSG_OCCURRENCE_REQUIRED)},
        {"an occurrence never accepted", [](json&, json& s) { s["current_quest"]["accept_time"] = 0; },
         std::string(ms::MSG_ACCEPTED)},
        {"a restarted game process", [](json&, json& s) { s["identity"]["process_started_at"] = "2026-12-16T02:00:00Z"; },
         std::string(ms::MSG_PROCESS)},
        {"a stale bag", [](json&, json& s) { s["inventory"]["observed_at"] = "2026-12-16T02:59:50Z"; }, std::string(ms::MSG_BAG)},
        {"a partial bag", [](json&, json& s) { s["inventory"]["complete"] = false; }, std::string(ms::MSG_BAG)},
        {"a bag row of the same id under another name", [&](json&, json& s) { wood_row(s)["name"] = "나무"; },
         std::string(ms::MSG_IDENTITY_CONFLICT) + "목재"},
        {"a bag row of the same name under another id", [&](json&, json& s) { wood_row(s)["item_id"] = 22; },
         std::string(ms::MSG_IDENTITY_CONFLICT) + "목재"},
        {"two categories", [](json&, json& s) {
             s["inventory"]["items"].push_back({{"scope", "bag"}, {"name", "목재"}, {"category", "가구"}, {"quantity", 1}});
         },
         std::string(ms::MSG_CATEGORY) + "목재"},
        {"locks and reservations beyond the stack", [&](json&, json& s) { wood_row(s)["reserved_quantity"] = 5; },
         std::string(ms::MSG_PROTECTION)},
        {"a negative stack", [&](json&, json& s) { wood_row(s)["quantity"] = -1; }, std::string(ms::MSG_QUANTITY)},
        {"a stack written as a float", [&](json&, json& s) { wood_row(s)["quantity"] = 5.0; }, std::string(ms::MSG_QUANTITY)},
        {"a lock written as a text", [&](json&, json& s) { wood_row(s)["locked_quantity"] = "1"; }, std::string(ms::MSG_QUANTITY)},
        {"a quest read without its process start", [](json&, json& s) { s["current_quest"].erase("process_started_at"); },
         std::string(ms::MSG_OCCURRENCE_REQUIRED)},
        {"the quest read held by the state read alone, unconfirmed",
         [](json&, json& s) {
             s["quest_state_read"] = {{"ok", true}, {"current_quest", s["current_quest"]}};
             s["quest_state_read"]["current_quest"]["confirmed"] = false;
             s.erase("current_quest");
         },
         std::string(ms::MSG_OCCURRENCE_REQUIRED)},
        {"an equipment item", [&](json& n, json&) { requirement(n)["item"]["table_domain"] = "EquipmentSheet"; },
         std::string(ms::MSG_ITEM_IDENTITY)},
    };
    for (const auto& c : cases) {
        json node = wood_child(), s = snapshot();
        c.change(node, s);
        const json request = ms::make_material_hold_request(TORVEK_BIN_DIR, node, s, clock);
        EXPECT_EQ(request.at("ready"), false) << c.what;
        EXPECT_EQ(request.at("confirmed"), false) << c.what;
        EXPECT_EQ(request.at("missing"), json::array({c.reason})) << c.what;
        // The sections the executor reads from the same snapshot refuse alike.
        const SnapshotSections sections = SnapshotSections::from_json(s);
        EXPECT_EQ(ms::make_material_hold_request(TORVEK_BIN_DIR, node, PlanSnapshot(s, &sections), clock), request) << c.what;
    }
}

// A snapshot the executor accepted is read through its sections: the same
// request as its JSON makes for the same sections, and where the sections
// hold what the JSON lacks (the executor's merged reservation rows, say),
// the request follows the sections.
TEST_F(MaterialSupplyTest, TheRequestFollowsTheAcceptedSections) {
    const json node = wood_child();
    json bare = snapshot();
    bare["goal_reservations"] = json::array();
    const auto sections = [](const json& s, const std::function<void(SnapshotSections&)>& change) {
        SnapshotSections read = SnapshotSections::from_json(s);
        change(read);
        return read;
    };
    const struct {
        const char* what;
        SnapshotSections sections;
        json ready;
        json required;  // the request's quantity, when ready; else its one missing reason
    } cases[] = {
        {"as read", sections(bare, [](SnapshotSections&) {}), true, 5},
        {"the executor's own row of another goal", sections(bare, [](SnapshotSections& s) { s.goal_reservations.push_back(wood_commitment(4)); }),
         true, 9},
        {"a bag of more 목재", sections(bare, [](SnapshotSections& s) { (*s.inventory.items)[0].quantity = 8; }), true, 5},
        {"a partial bag", sections(bare, [](SnapshotSections& s) { s.inventory.complete = false; }), false, ms::MSG_BAG},
        {"the quest on its next step", sections(bare, [](SnapshotSections& s) { s.current_quest.step_id = json(2); }), false,
         ms::MSG_RECONCILE},
        {"a restarted game process", sections(bare, [](SnapshotSections& s) { s.process_started_at = json("2026-12-16T02:00:00Z"); }), false,
         ms::MSG_PROCESS},
    };
    for (const auto& c : cases) {
        const json request = ms::make_material_hold_request(TORVEK_BIN_DIR, node, PlanSnapshot(bare, &c.sections), clock);
        EXPECT_EQ(request.at("ready"), c.ready) << c.what << request.dump();
        EXPECT_EQ(c.ready == true ? request.at("required_quantity") : request.at("missing").at(0), c.required) << c.what;
    }
    const SnapshotSections more = cases[2].sections;
    const json request = ms::make_material_hold_request(TORVEK_BIN_DIR, node, PlanSnapshot(bare, &more), clock);
    EXPECT_EQ(request.at("current_inventory_evidence").at("available_quantity"), 6);
    EXPECT_EQ(ms::make_material_hold_request(TORVEK_BIN_DIR, node, bare, clock).at("current_inventory_evidence").at("available_quantity"), 3);
}

TEST_F(MaterialSupplyTest, OnlyTheRequestTheSupplyWouldMakeNowIsAccepted) {
    const json node = wood_child();
    const json ready = ms::make_material_hold_request(TORVEK_BIN_DIR, node, snapshot(), clock);
    ASSERT_EQ(ready.at("ready"), true) << ready.dump();
    const struct {
        const char* what;
        std::function<void(json& node, json& snapshot, json& request)> change;
    } refusals[] = {
        {"a raised quantity", [](json&, json&, json& r) { r["required_quantity"] = 10; }},
        {"another node's request", [](json&, json&, json& r) { r["node_id"] = "craft-sword/material/ffffffffffffffff"; }},
        {"a request grown stale", [](json&, json& s, json&) { s["now"] = "2026-12-16T03:00:09Z"; }},
        {"a bag that changed since", [](json&, json& s, json&) { s["inventory"]["items"][0]["quantity"] = 6; }},
        {"a commitment that changed since", [](json&, json& s, json&) { s["goal_reservations"] = {wood_commitment(5)}; }},
        {"a request claiming to be a quest objective", [](json&, json&, json& r) { r["quest_objective"] = true; }},
        {"a request that supplies a quest effect", [](json&, json&, json& r) { r["native_quest_effect_supplied"] = true; }},
        {"a request that is not ready", [](json&, json&, json& r) { r["ready"] = false; }},
        {"another parent scope", [](json&, json&, json& r) { r["parent_scope"]["instance_id"] = 13; }},
        {"another item", [](json&, json&, json& r) { r["item"]["item_id"] = 22; }},
        {"a node that is no material child", [](json& n, json&, json&) { n["op"] = "life.craft"; }},
        {"a node without its requirement", [](json& n, json&, json&) { n["params"].erase("material_requirement"); }},
        {"no request at all", [](json&, json&, json& r) { r = nullptr; }},
    };
    for (const auto& c : refusals) {
        json n = node, s = snapshot(), r = ready;
        c.change(n, s, r);
        EXPECT_FALSE(ms::validate_material_request(TORVEK_BIN_DIR, n, s, r, clock)) << c.what;
    }
}

TEST_F(MaterialSupplyTest, TheCraftProviderBindsAMaterialChildOnlyThroughAValidatedRequest) {
    const json node = wood_child();
    json s = snapshot();
    const json ready = ms::make_material_hold_request(TORVEK_BIN_DIR, node, s, clock);
    json forged = ready;
    forged["required_quantity"] = 1;
    const craft::MaterialRequestCheck accepts = [this](const json& request, const json& n, const json& snap) {
        return ms::validate_material_request(TORVEK_BIN_DIR, n, snap, request, clock);
    };
    s["material_hold_requests"] = {ready};
    const auto [bound, request] = craft::craft_request_node(TORVEK_BIN_DIR, node, s, accepts, clock);
    EXPECT_EQ(bound["params"]["item"], ready["item"]);
    EXPECT_EQ(request, ready);
    s["material_hold_requests"] = {forged};
    EXPECT_THROW(craft::craft_request_node(TORVEK_BIN_DIR, node, s, accepts, clock), std::invalid_argument);
}

}  // namespace
}  // namespace torvek2::material_supply_test
