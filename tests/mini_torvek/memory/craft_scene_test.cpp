// The crafting scene over crafting reads built as values: stage selection,
// click targets, materials, and the recipe row observation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "craft_values.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/memory_session.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

const ClientSize VIEWPORT = {1920, 1080};

json craft_section() {
    return {{"declarations", {{"metadata_sha256", std::string(64, 'm')}}},
            {"ui-source", {{"source_sha256", std::string(64, 's')}}},
            {"recipes",
             {{"subcategories", {{{"parent_category_id", 40}, {"facility_type", 3}, {"recipe_display_group_type", 2}},
                                 {{"parent_category_id", 41}, {"facility_type", 9}, {"recipe_display_group_type", 2}}}},
              {"categories", {{{"id", 40}, {"title", "요리"}}, {{"id", 41}, {"title", "대장"}}}}}}};
}

json snack_recipe() {
    return {{"id", 501},
            {"is_basic_crafting", false},
            {"facility_type", 3},
            {"crafting_recipe_display_group_type", 2},
            {"display_name", "여행자의 간식"},
            {"source_ref", "recipe:501"},
            {"consumable_ingredients", {{{"name", "밀가루"}, {"amount", 2}, {"raw_id", 11}}}},
            {"fake_item_ingredients", {{{"display_name", "우유"}, {"amount", 1}, {"raw_id", 12}, {"source_ref", "fake:12"}}}}};
}

using testing::cand;

// Model rows: element id, values, children.
struct Row {
    int id;
    json values;
    std::vector<int> children;
};
json model(const std::vector<Row>& rows) {
    json out = {{"root_element_id", rows.front().id}, {"rows", json::array()}};
    for (const auto& r : rows) out["rows"].push_back({{"element_id", r.id}, {"values", r.values}, {"children", r.children}});
    return out;
}
json ref(int id) { return {{"element_id", id}}; }
json event(int id) { return {{"event_present", true}, {"event_id", id}}; }

json read_of(const std::string& panel_name, const json& candidates, const json& model_capture, const json& extra = json::object()) {
    json panel = {{"ui_type", panel_name},
                  {"layout", {{"window_id", 7}, {"scale", 2.0}, {"screen_ui", {960, 540}}, {"candidates", candidates}}},
                  {"model", model_capture}};
    panel.update(extra);
    return {{"stable", true}, {"metadata_sha256", std::string(64, 'm')}, {"mmml_sha256", std::string(64, 's')}, {"panels", {{panel_name, panel}}}};
}

json scene(const json& read, const json& recipe = snack_recipe()) {
    const json craft = craft_section();
    return scene_from_crafting(read, recipe, VIEWPORT, &craft);
}

// A detail screen: quantity `batches`, materials as (display name, required, inventory).
json detail_read(const json& batches, const std::vector<std::tuple<std::string, int, int>>& materials, const json& candidates = json::array()) {
    std::vector<Row> rows = {{1, {{"uiData", ref(2)}}, {}},
                             {2, {{"quantityData", ref(3)}, {"requiredIngredients", ref(5)}, {"confirmButton", ref(6)}, {"isFacilityLevelLow", false}}, {}},
                             {3, {{"spinnerData", ref(4)}}, {}},
                             {4, {{"value", batches}, {"isFocused", false}}, {}},
                             {6, {{"disabled", false}}, {}}};
    std::vector<int> items;
    int next = 100;
    for (const auto& [name, required, owned] : materials) {
        rows.push_back({next, {{"requiredCount", required}, {"inventoryCount", owned}, {"itemData", ref(next + 1)}}, {}});
        rows.push_back({next + 1, {{"displayName", name}}, {}});
        items.push_back(next);
        next += 2;
    }
    rows.push_back({5, json::object(), items});
    return read_of("CraftingPanelPopupUIInstance", candidates, model(rows), {{"recipe_id", 501}});
}

TEST(CraftSceneTest, TheReadMustBeStableCurrentAndSizedForTheWindow) {
    const json base = detail_read(1, {{"밀가루", 2, 5}, {"우유", 1, 1}});
    struct Case {
        std::string what;
        std::function<void(json&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"as read", [](json&) {}, fixtures::NOTHING_THROWN},
        {"not stable", [](json& r) { r["stable"] = false; }, "craft_current_not_stable"},
        {"another metadata", [](json& r) { r["metadata_sha256"] = std::string(64, 'x'); }, "craft_current_source_revision"},
        {"another layout asset", [](json& r) { r["mmml_sha256"] = std::string(64, 'x'); }, "craft_current_source_revision"},
        {"2 px wider", [](json& r) { r["panels"]["CraftingPanelPopupUIInstance"]["layout"]["screen_ui"][0] = 961; }, fixtures::NOTHING_THROWN},
        {"3 px wider", [](json& r) { r["panels"]["CraftingPanelPopupUIInstance"]["layout"]["screen_ui"][0] = 961.5; }, "craft_current_viewport_mismatch"},
        {"3 px taller", [](json& r) { r["panels"]["CraftingPanelPopupUIInstance"]["layout"]["screen_ui"][1] = 538.5; }, "craft_current_viewport_mismatch"},
    };
    for (const auto& c : cases) {
        json r = base;
        c.change(r);
        EXPECT_EQ(error_text<MemoryValueError>([&] { scene(r); }), c.error) << c.what;
    }
    const json none = scene(read_of("OtherUIInstance", json::array(), model({{1, json::object(), {}}})));
    EXPECT_EQ(none["stage"], "unavailable");
}

TEST(CraftSceneTest, ClickTargetsMustLieWhollyInsideTheClient) {
    const json layout = {{"window_id", 7}, {"scale", 2.0}};
    struct Case {
        std::string what;
        json candidate;
        bool present;
    };
    const std::vector<Case> cases = {
        {"touching the right edge", cand(3, "Button.Base", "x", {900, 10, 60, 20}), true},
        {"one pixel beyond the right edge", cand(3, "Button.Base", "x", {900.5, 10, 60, 20}), false},
        {"touching the bottom edge", cand(3, "Button.Base", "x", {10, 520, 60, 20}), true},
        {"above the top", cand(3, "Button.Base", "x", {10, -1, 60, 20}), false},
        {"zero width", cand(3, "Button.Base", "x", {10, 10, 0, 20}), false},
        {"without native proof", cand(3, "Button.Base", "x", {10, 10, 60, 20}, false), false},
        {"disabled", cand(3, "Button.Base", "x", {10, 10, 60, 20}, true, true), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!detail::rect_target(layout, c.candidate, "craft.submit", VIEWPORT).is_null(), c.present) << c.what;
    }
    EXPECT_EQ(detail::rect_target(layout, cand(3, "Button.Base", "x", {10.0001, 10, 60, 20}), "craft.submit", VIEWPORT),
              json({{"kind", "click"},
                    {"role", "craft.submit"},
                    {"point", {80.0, 40.0}},
                    {"source_rect", {20.0002, 20.0, 140.0002, 60.0}},
                    {"layout_index", 3},
                    {"window_id", 7},
                    {"source", "current MMML output + source ordered model"}}));
}

TEST(CraftSceneTest, DetailStageSubmitsThroughTheLastTooltipButton) {
    const json candidates = {cand(4, "Button.Base.Tooltip", "a", {100, 400, 80, 30}), cand(9, "Button.Base.Tooltip", "b", {700, 400, 80, 30}),
                             cand(6, "TextInput.IntegerNumber", "q", {400, 300, 60, 30})};
    const json s = scene(detail_read(1, {{"밀가루", 2, 5}, {"우유", 1, 1}}, candidates));
    EXPECT_EQ(s["stage"], "detail");
    EXPECT_EQ(s["actions"]["submit"]["layout_index"], 9);
    EXPECT_EQ(s["actions"]["quantity"]["role"], "craft.quantity");
    EXPECT_EQ(s["quantity"]["value"], 1);
    EXPECT_EQ(s["confirm"], json({{"disabled", false}}));
    EXPECT_EQ(s["material_missing"], json::array());
    EXPECT_EQ(s["material_requirements"].size(), 2u);

    json disabled = candidates;
    disabled[1]["runtime_attributes"]["disabled"] = true;
    EXPECT_TRUE(scene(detail_read(1, {{"밀가루", 2, 5}, {"우유", 1, 1}}, disabled))["actions"]["submit"].is_null());

    json other = detail_read(1, {});
    other["panels"]["CraftingPanelPopupUIInstance"]["recipe_id"] = 502;
    const json s2 = scene(other);
    EXPECT_EQ(s2["missing"], json({"selected native recipe ID differs"}));
    EXPECT_FALSE(s2.contains("material_requirements"));
}

TEST(CraftSceneTest, MaterialsJoinTheRecipesIngredientsByNameAndAmount) {
    struct Case {
        std::string what;
        json batches;
        std::vector<std::tuple<std::string, int, int>> materials;
        std::string reason;  // empty: rows
        bool shortage;       // some row short of what the batches need
    };
    const std::vector<Case> cases = {
        {"amount times batches", 3, {{"밀가루", 6, 1}, {"우유", 3, 9}}, "", true},
        {"enough of each", 2, {{"밀가루", 4, 4}, {"우유", 2, 9}}, "", false},
        {"batch count 4", 4, {{"밀가루", 6, 1}, {"우유", 4, 9}}, "current material/source amount mismatch", false},
        {"Boolean quantity", true, {{"밀가루", 2, 1}, {"우유", 1, 9}}, "current positive crafting batch count", false},
        {"zero batches", 0, {{"밀가루", 0, 1}, {"우유", 0, 9}}, "current positive crafting batch count", false},
        {"duplicate names", 1, {{"밀가루", 2, 1}, {"밀가루", 1, 9}}, "current material/source unique identity", false},
        {"a row too many", 1, {{"밀가루", 2, 1}, {"우유", 1, 9}, {"소금", 1, 1}}, "current material/source row count mismatch", false},
        {"negative inventory", 1, {{"밀가루", 2, -1}, {"우유", 1, 9}}, "current material/source amount mismatch", false},
        {"a short row before a refused one", 1, {{"밀가루", 2, 1}, {"우유", 2, 9}}, "current material/source amount mismatch", false},
    };
    for (const auto& c : cases) {
        const json s = scene(detail_read(c.batches, c.materials));
        if (c.reason.empty()) {
            EXPECT_EQ(s["material_missing"], json::array()) << c.what;
        } else {
            EXPECT_EQ(s["material_missing"], json({c.reason})) << c.what;
            EXPECT_EQ(s["material_requirements"], json::array()) << c.what;
        }
        // What the rows decide, without making them, is what the rows say.
        const MaterialFacts facts = material_facts(s, snack_recipe());
        EXPECT_EQ(facts.complete, c.reason.empty()) << c.what;
        EXPECT_EQ(facts.shortage, c.shortage) << c.what;
        bool short_row = false;
        for (const json& row : s["material_requirements"]) short_row = short_row || row["shortage"].get<std::int64_t>() > 0;
        EXPECT_EQ(facts.shortage, short_row) << c.what;
    }
    const json rows = scene(detail_read(3, {{"밀가루", 6, 1}, {"우유", 3, 9}}))["material_requirements"];
    EXPECT_EQ(rows[0]["shortage"], 5);
    EXPECT_EQ(rows[0]["table_domain"], "ConsumableSheet");
    EXPECT_EQ(rows[0]["source_ref"], "recipe:501");
    EXPECT_EQ(rows[1]["shortage"], 0);
    EXPECT_EQ(rows[1]["table_domain"], "QuestFakeItemSheet");
    EXPECT_EQ(rows[1]["source_ref"], "fake:12");
    EXPECT_EQ(rows[1]["item_id"], 12);
    const auto [none, reason] = material_requirements(json{{"stage", "hub"}}, snack_recipe());
    EXPECT_EQ(reason, json({"current selected recipe material parent"}));
}

// A hub screen on tab `current` with quick items (recipe id, has event) and skill slots (title).
json hub_read(const std::string& current, const std::vector<std::pair<json, bool>>& quick, const std::vector<std::string>& slots,
              const json& candidates) {
    std::vector<Row> rows = {{1, {{"uiData", ref(2)}}, {}},
                             {2, {{"topCategoryGroup", ref(3)}, {"quickCraftingTabData", ref(10)}, {"skillCraftingTabData", ref(20)}}, {}},
                             {3, {{"currentButton", current}, {"buttons", ref(4)}}, {}},
                             {4, json::object(), {5, 6}},
                             {5, {{"name", "QuickCrafting"}, {"onclick", event(50)}}, {}},
                             {6, {{"name", "SkillCrafting"}, {"onclick", event(51)}}, {}},
                             {10, {{"items", ref(11)}}, {}},
                             {20, {{"slots", ref(21)}}, {}}};
    std::vector<int> items;
    for (std::size_t i = 0; i < quick.size(); ++i) {
        const int id = 200 + static_cast<int>(i);
        json v = {{"recipeSheetId", quick[i].first}};
        if (quick[i].second) v["onclick"] = event(id);
        rows.push_back({id, v, {}});
        items.push_back(id);
    }
    rows.push_back({11, json::object(), items});
    std::vector<int> slot_ids;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const int id = 300 + static_cast<int>(i);
        rows.push_back({id, {{"displayName", slots[i]}, {"onclick", event(id)}}, {}});
        slot_ids.push_back(id);
    }
    rows.push_back({21, json::object(), slot_ids});
    return read_of("CraftingHubPopupUIInstance", candidates, model(rows));
}

TEST(CraftSceneTest, HubStageBindsTabsCategoriesAndQuickItemsByOrder) {
    const json tabs = {cand(1, "t-MainTabButtonBar", "bar", {0, 0, 400, 40}), cand(2, "Button.Base", "t0", {10, 5, 100, 30}),
                       cand(3, "Button.Base", "t1", {120, 5, 100, 30}), cand(8, "Button.Base", "out", {500, 5, 100, 30})};
    // Another tab current: the wanted tab's button by position inside the bar.
    const json on_quick = scene(hub_read("QuickCrafting", {}, {}, tabs));
    EXPECT_EQ(on_quick["stage"], "hub");
    EXPECT_EQ(on_quick["actions"]["tab"]["role"], "craft.tab.SkillCrafting");
    EXPECT_EQ(on_quick["actions"]["tab"]["layout_index"], 3);

    // Skill crafting: the slot whose title is the recipe's category.
    const json slots = {cand(11, "Button.Base.Big", "0", {10, 100, 100, 40}), cand(12, "Button.Base.Big", "1", {10, 150, 100, 40})};
    const json on_skill = scene(hub_read("SkillCrafting", {}, {"대장", "요리"}, slots));
    EXPECT_EQ(on_skill["actions"]["category"]["layout_index"], 12);
    EXPECT_EQ(on_skill["actions"]["category"]["role"], "craft.category.501");
    const json uneven = scene(hub_read("SkillCrafting", {}, {"대장", "요리", "기타"}, slots));
    EXPECT_TRUE(uneven["actions"]["category"].is_null());
    EXPECT_EQ(uneven["missing"], json({"source category/current ordered slot join absent or ambiguous"}));

    // Quick crafting: the item with the recipe's id; none matching adds no reason.
    json basic = snack_recipe();
    basic["is_basic_crafting"] = true;
    const json items = {cand(21, "t-QuickCraftingItem", "0", {10, 100, 100, 40}), cand(22, "t-QuickCraftingItem", "1", {10, 150, 100, 40})};
    const json hit = scene(hub_read("QuickCrafting", {{7, true}, {501, true}}, {}, items), basic);
    EXPECT_EQ(hit["actions"]["recipe"]["layout_index"], 22);
    EXPECT_EQ(hit["recipe_list"]["target_index"], 1);
    EXPECT_EQ(hit["recipe_list"]["source_function"], 933);
    const json miss = scene(hub_read("QuickCrafting", {{7, true}, {501, false}}, {}, items), basic);
    EXPECT_EQ(miss["stage"], "hub");
    EXPECT_TRUE(miss["actions"]["recipe"].is_null());
    EXPECT_EQ(miss["missing"], json::array());
    // A recipe id of -1 read as an unsigned id.
    json large = basic;
    large["id"] = 4294967295u;
    EXPECT_EQ(scene(hub_read("QuickCrafting", {{-1, true}}, {}, items), large)["recipe_list"]["target_index"], 0);
}

// A facility list: one vscroll parent (or two) and recipe rows at the given UI tops.
json facility_panel(const std::vector<std::array<double, 4>>& scrolls, const std::vector<std::pair<int, double>>& rows) {
    json candidates = json::array();
    int index = 0;
    for (const auto& s : scrolls) candidates.push_back(cand(index++, "vscroll", "list", s));
    for (const auto& [name, top] : rows) candidates.push_back(cand(index++, "__placeholder", std::to_string(name), {100, top, 200, 40}));
    return {{"layout", {{"window_id", 7}, {"scale", 2.0}, {"screen_ui", {960, 540}}, {"candidates", candidates}}}};
}

TEST(CraftSceneTest, RecipeRowsAreObservedInsideTheOneScrollClip) {
    const json frame = {{"captured_at", "2026-12-15T03:00:00+00:00"}, {"session_id", "4242"}, {"character_id", "current-active-craft"},
                        {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}}};
    // Clip 200..600 px vertically; rows 40 UI units (80 px) tall.
    const json panel = facility_panel({{50, 100, 400, 200}}, {{0, 60}, {1, 101.5}, {2, 150}, {3, 298.5}, {4, 320}});
    json s = json::object();
    const auto [parent, observation, clip] = observe_recipe_rows(s, panel, frame, 2, {"__placeholder"}, 927);
    EXPECT_EQ(parent["index"], 0);
    EXPECT_EQ(clip, json({100.0, 200.0, 800.0, 400.0}));
    // Row 0 only touches the clip, row 3 meets it by 3 pixels, row 4 not at all.
    EXPECT_EQ(observation["visible_indices"], json({1, 2}));
    EXPECT_EQ(s["scroll_observation"], observation);
    EXPECT_EQ(observation["session_id"], "4242");

    // The digest does not depend on the order the rows' members were written in.
    const json a = json::parse(R"([{"index":1,"rect_ui":[1,2,3,4],"element_id":5,"intersection":[1,1,1,1]}])");
    const json b = json::parse(R"([{"intersection":[1,1,1,1],"element_id":5,"rect_ui":[1,2,3,4],"index":1}])");
    EXPECT_EQ(detail::digest(a), detail::digest(b));
    EXPECT_EQ(detail::digest(json("간식")), detail::digest(json::parse(R"("\uac04\uc2dd")")));

    const std::string join = "current unique native recipe vscroll/visible row source join unavailable";
    json t = json::object();
    EXPECT_EQ(error_text<MapReadPending>([&] {
                  observe_recipe_rows(t, facility_panel({{50, 100, 400, 200}, {50, 100, 400, 100}}, {{0, 110}}), frame, 0, {"__placeholder"}, 927);
              }),
              join);
    EXPECT_EQ(error_text<MapReadPending>([&] { observe_recipe_rows(t, panel, frame, true, {"__placeholder"}, 927); }),
              "current source indexed recipe/safe rect required");
    EXPECT_EQ(detail::intersection(json({0, 0, 10, 10}), json({10, 0, 5, 5})), json(nullptr));
}

TEST(CraftSceneTest, ModelViewFollowsReferencesAndLists) {
    const json capture = model({{1, {{"uiData", ref(2)}}, {}}, {2, {{"a", ref(3)}, {"list", ref(4)}}, {}}, {3, {{"b", ref(99)}}, {}}, {4, json::object(), {5, 6}}});
    const Model m(capture);
    EXPECT_EQ(m.data(), 2);
    EXPECT_EQ(m.path(2, {"a"}), 3);
    EXPECT_EQ(m.path(2, {"a", "c", "b"}), std::nullopt);
    EXPECT_EQ(m.path(2, {"a", "b"}), 99);
    EXPECT_TRUE(m.children(99).empty());
    EXPECT_EQ(m.list(2, "list"), (std::vector<std::int32_t>{5, 6}));
    EXPECT_EQ(m.values(99), json::object());
    json twice = capture;
    twice["rows"].push_back(twice["rows"][0]);
    EXPECT_EQ(error_text<MemoryValueError>([&] { Model{twice}; }), "duplicate_craft_model_element");
    EXPECT_TRUE(detail::event(json{{"onclick", event(3)}}));
    EXPECT_FALSE(detail::event(json{{"onclick", 3}}));
}

}  // namespace
}  // namespace mini_torvek
