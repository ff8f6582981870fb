// The quest engine's crafting session over the fixture game process: the
// merged declarations, the one guarded read of the crafting panels, the
// result screen's rewards and button controls, and the result confirm
// target with its re-read before the pointer guard lets a click through.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "craft_screen_kit.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "torvek2/records/pointer_scene.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using fixtures::XElementDesc;
using fixtures::XKind;
using nlohmann::json;
using testing::CraftScreenKit;
using testing::ResultDesc;
using testing::CraftRewardDesc;

std::vector<XElementDesc> detail_model() {
    return {{1, {{"closeEvent", XKind::Event, 31}, {"uiData", XKind::Element, 2}}, {2}},
            {2, {{"isFacilityLevelLow", XKind::Boolean, 0}, {"confirmButton", XKind::Element, 3}}, {3}},
            {3, {{"disabled", XKind::Boolean, 0}, {"onclick", XKind::Event, 32}}, {}}};
}

TEST(CraftDeclarations, MergeKeepsOneRevisionAndRefusesAChangedRedeclaration) {
    const json base = {{"metadata_sha256", "aa"},
                       {"types", {{{"name", "Hub"}, {"namespace", "N"}, {"fields", {{{"name", "handle"}}}}, {"flags", 1}}}}};
    json own = {{"metadata_sha256", "aa"},
                {"model_attributes", {"x"}},
                {"types", {{{"name", "Hub"}, {"namespace", "N"}, {"fields", {{{"name", "handle"}}}}, {"flags", 2}},
                           {{"name", "Detail"}, {"namespace", "N"}, {"fields", json::array()}}}}};
    const json merged = craft::merge_craft_declarations(base, own);
    ASSERT_EQ(merged.at("types").size(), 2u);
    EXPECT_EQ(merged.at("types")[0].at("flags"), 2);  // the crafting row replaces the earlier one
    EXPECT_EQ(merged.at("model_attributes"), json::array({"x"}));

    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another metadata digest", [](json& d) { d["metadata_sha256"] = "bb"; }, "craft_metadata_revision_changed"},
        {"another namespace", [](json& d) { d["types"][0]["namespace"] = "M"; }, "conflicting_craft_type_declaration:Hub"},
        {"other fields", [](json& d) { d["types"][0]["fields"] = json::array(); }, "conflicting_craft_type_declaration:Hub"},
    };
    for (const Case& c : cases) {
        json changed = own;
        c.change(changed);
        EXPECT_EQ(error_text([&] { craft::merge_craft_declarations(base, changed); }), c.reason) << c.what;
    }
}

TEST(CurrentCraftSession, NoCraftingPanelOpenIsAnEmptyStableRead) {
    CraftScreenKit k;
    const json current = k.open_craft()->current_crafting();
    EXPECT_EQ(current.at("stable"), true);
    EXPECT_EQ(current.at("panels"), json::object());
    EXPECT_EQ(current.at("game_inputs"), 0);
    EXPECT_EQ(current.at("process_writes"), 0);
}

TEST(CurrentCraftSession, OneReadCarriesTheDetailPanelAndTheResultScreenOnTheShippedData) {
    CraftScreenKit k;
    const std::uint64_t detail = k.craft_detail(0xF0000001u, detail_model(), {1, 20, 3});
    ResultDesc d;
    d.success = {{1, 2, 1, 4101}, {5, 1, 2, -5}};
    d.critical = {{3, 1, 3, 700}, {2, 1, 4, 9000000001}};
    d.expired = {{6, 50, 1, 0}};
    const CraftScreenKit::Result screen = k.result(d);
    const json current = k.open_craft()->current_crafting();

    const json sources = craft::craft_sources(k.sources().data_root);
    EXPECT_EQ(current.at("source"), craft::CURRENT_CRAFT_SOURCE);
    EXPECT_EQ(current.at("metadata_sha256"), sources.at("declarations").at("metadata_sha256"));
    EXPECT_EQ(current.at("mmml_sha256"), sources.at("ui-source").at("source_sha256"));
    const json& panels = current.at("panels");
    ASSERT_EQ(panels.size(), 2u);

    const json& panel = panels.at(std::string(craft::DETAIL_PANEL));
    EXPECT_EQ(panel.at("recipe_id"), 0xF0000001u);  // unsigned 32 bits
    EXPECT_EQ(panel.at("maxProductCount"), 20);
    EXPECT_EQ(panel.at("initalProductCount"), 3);
    EXPECT_EQ(panel.at("ui_pointer"), mini_torvek::hex_address(detail));
    EXPECT_EQ(panel.at("model").at("root_element_id"), 1);

    const json& result = panels.at(std::string(craft::RESULT_PANEL));
    EXPECT_EQ(result.at("ui_pointer"), screen.instance);
    EXPECT_EQ(result.at("titled_ui_pointer"), screen.titled);
    EXPECT_EQ(result.at("is_active"), true);
    EXPECT_EQ(result.at("is_show_reserved"), false);
    EXPECT_EQ(result.at("missing"), json::array({craft::RESULT_MISSING}));
    const json& rewards = result.at("rewards");
    for (const char* name : {"successRewards", "criticalSuccessRewards", "additionalRewards", "failedRewards", "expiredRewards"}) {
        EXPECT_TRUE(rewards.contains(name)) << name;
    }
    EXPECT_EQ(rewards.at("additionalRewards"), json::array());
    const json& consumable = rewards.at("successRewards")[0];
    EXPECT_EQ(consumable.at("type"), "Consumable");
    EXPECT_EQ(consumable.at("amount"), 2);
    EXPECT_EQ(consumable.at("item_id"), 4101);
    EXPECT_EQ(consumable.at("table_domain"), "ConsumableSheet");
    EXPECT_EQ(consumable.at("identity_source"), "current CommonRewardResult.Consumable");
    EXPECT_EQ(consumable.at("collection"), "successRewards");
    const json& fake = rewards.at("successRewards")[1];
    EXPECT_EQ(fake.at("item_id"), 0xFFFFFFFBu);  // -5 read as unsigned 32 bits
    EXPECT_EQ(fake.at("table_domain"), "QuestFakeItemSheet");
    EXPECT_EQ(rewards.at("criticalSuccessRewards")[0].at("table_domain"), "EquipmentSheet");
    EXPECT_EQ(rewards.at("criticalSuccessRewards")[0].at("item_id"), 700);
    // A regular equipment reward names no sheet: only its instance id and why.
    const json& equipment = rewards.at("criticalSuccessRewards")[1];
    EXPECT_EQ(equipment.at("item_id"), nullptr);
    EXPECT_FALSE(equipment.contains("table_domain"));
    EXPECT_EQ(equipment.at("non_stackable_id"), 9000000001);
    EXPECT_EQ(equipment.at("missing"), craft::EQUIPMENT_JOIN_MISSING);
    // A constant without an identity keeps the common fields only.
    EXPECT_EQ(rewards.at("expiredRewards")[0].at("type"), "Gold");
    EXPECT_EQ(rewards.at("expiredRewards")[0].at("item_id"), nullptr);

    ASSERT_EQ(result.at("button_controls").size(), 2u);
    const json& shown = result.at("button_controls")[0];
    EXPECT_EQ(shown.at("shown"), true);
    EXPECT_EQ(shown.at("confirmButton").at("control_pointer"), screen.confirm);
    EXPECT_EQ(shown.at("confirmButton").at("enabled"), true);
    EXPECT_EQ(shown.at("toggleButton"), json({{"present", false}, {"control_pointer", 0}}));
    EXPECT_EQ(result.at("button_controls")[1].at("shown"), false);
}

// The sessions of one factory read ahead, in one batch, what the factory's
// last session of the process read: the next read makes a fraction of the
// process reads and answers the same, and a value changed in between is
// read as it now is.
TEST(CurrentCraftSession, ASessionOfTheFactoryReadsAheadWhatTheLastOneRead) {
    CraftScreenKit k;
    const std::uint64_t detail = k.craft_detail(0xF0000001u, detail_model(), {1, 20, 3});
    k.result(ResultDesc{});
    k.publish();
    const craft::CraftSessionFactory sessions = craft::craft_session_factory({}, k.sources());
    const auto read = [&] {
        const std::size_t before = k.fake.read_calls();
        json panels = sessions(k.image.pid)->current_crafting().at("panels");
        return std::make_pair(std::move(panels), k.fake.read_calls() - before);
    };
    const auto [first, first_calls] = read();
    const auto [second, second_calls] = read();
    EXPECT_EQ(second, first);
    EXPECT_LT(second_calls * 4, first_calls) << first_calls << " then " << second_calls;
    k.panels->fill_detail(detail, 0xF0000001u, {1, 30, 3});
    const auto [third, third_calls] = read();
    EXPECT_EQ(third.at(std::string(craft::DETAIL_PANEL)).at("maxProductCount"), 30);
    EXPECT_EQ(third.at(std::string(craft::RESULT_PANEL)), first.at(std::string(craft::RESULT_PANEL)));
}

TEST(CurrentCraftSession, AResultScreenThatCannotBeTrustedFailsTheWholeRead) {
    struct Case {
        const char* what;
        std::function<void(ResultDesc&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a component over another titled UI", [](ResultDesc& d) { d.foreign_titled_ui = true; }, "craft_result_parent_changed"},
        {"a reward type the client does not list", [](ResultDesc& d) { d.failed = {{9, 1, 1, 1}}; }, "craft_reward_type_or_amount"},
        {"a negative amount", [](ResultDesc& d) { d.success = {{1, -1, 1, 4101}}; }, "craft_reward_type_or_amount"},
    };
    for (const Case& c : cases) {
        CraftScreenKit k;
        ResultDesc d;
        c.change(d);
        k.result(d);
        EXPECT_EQ(error_text([&] { k.open_craft()->current_crafting(); }), c.reason) << c.what;
    }
}

TEST(CurrentCraftSession, TwoOpenInstancesOfOnePanelAreAmbiguous) {
    CraftScreenKit k;
    k.result();
    k.result();
    EXPECT_EQ(error_text([&] { k.open_craft()->current_crafting(); }), "ambiguous_current_craft_panel:CraftResultUIInstance");
}

TEST(CraftResultTarget, TheOneShownConfirmButtonBecomesANativeClickTarget) {
    CraftScreenKit k;
    const CraftScreenKit::Result screen = k.result();
    auto session = k.open_craft();
    const json current = session->current_crafting();
    json scene = {{"result", current.at("panels").at(std::string(craft::RESULT_PANEL))}};
    const json target = craft::craft_result_target(*session, scene, k.frame());
    EXPECT_EQ(target.at("window_id"), screen.instance);
    EXPECT_EQ(target.at("window_kind"), "native-ui-root");
    EXPECT_EQ(target.at("button_pointer"), screen.confirm);
    EXPECT_EQ(target.at("event_kind"), "native-button-delegate");
    EXPECT_EQ(target.at("index"), 0);
    EXPECT_EQ(target.at("rect_client"), json({860, 900, 200, 60}));
    EXPECT_TRUE(target.at("native_geometry_proof").is_object());
    EXPECT_TRUE(target.at("pointer_state").is_object());
    EXPECT_EQ(scene.at("result_target"), target);
    EXPECT_EQ(scene.at("result_safe_rect"), json({0, 0, 1920, 1080}));
}

TEST(CraftResultTarget, AResultThatIsNotSettledOrHasNoSingleConfirmGivesNoTarget) {
    struct Case {
        const char* what;
        std::function<void(ResultDesc&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a show reserved", [](ResultDesc& d) { d.show_reserved = true; }, std::string(craft::MSG_NOT_STABLE)},
        {"dirty parts", [](ResultDesc& d) { d.parts_dirty = true; }, std::string(craft::MSG_NOT_STABLE)},
        {"an inactive component", [](ResultDesc& d) { d.active = false; }, std::string(craft::MSG_NOT_STABLE)},
        {"two shown button rows", [](ResultDesc& d) { d.shown_controls = 2; }, std::string(craft::MSG_UNIQUE_CONFIRM)},
        {"no shown button row", [](ResultDesc& d) { d.shown_controls = 0; }, std::string(craft::MSG_UNIQUE_CONFIRM)},
    };
    for (const Case& c : cases) {
        CraftScreenKit k;
        ResultDesc d;
        c.change(d);
        k.result(d);
        auto session = k.open_craft();
        json scene = {{"result", session->current_crafting().at("panels").at(std::string(craft::RESULT_PANEL))}};
        EXPECT_EQ(error_text([&] { craft::craft_result_target(*session, scene, k.frame()); }), c.reason) << c.what;
        EXPECT_FALSE(scene.contains("result_target")) << c.what;
    }
}

TEST(CraftResultTarget, TheGuardReReadRefusesATargetThatChangedSinceDispatch) {
    CraftScreenKit k;
    const CraftScreenKit::Result screen = k.result();
    json probe;
    {
        auto session = k.open_craft();
        json scene = {{"result", session->current_crafting().at("panels").at(std::string(craft::RESULT_PANEL))}};
        const json target = craft::craft_result_target(*session, scene, k.frame());
        probe = {{"target_ui_pointer", screen.instance},
                 {"control_pointer", target.at("control_pointer")},
                 {"root_object_pointer", target.at("root_object_pointer")},
                 {"model_event_id", target.at("model_event_id")},
                 {"window_id", target.at("window_id")}};
    }
    {
        const auto [target, view] = k.open_craft()->current_result_pointer_scene(probe, k.frame());
        EXPECT_EQ(target->at("control_pointer"), screen.confirm);
        EXPECT_EQ(view->at("target_id"), "craft.result.confirm");
        EXPECT_EQ(view->at("ui_type"), "CraftResultUIInstance");
        EXPECT_EQ(view->at("window_id"), screen.instance);
        EXPECT_EQ(view->at("source"), craft::RESULT_TARGET_SOURCE);
        EXPECT_EQ(view->at("source_hash"), craft::craft_sources(k.sources().data_root).at("result-shapes").at("game_assembly_sha256"));
        EXPECT_EQ(view->at("pointer_semantics").at("successRewards")[0].at("item_id"), 4101);
    }
    json other_root = probe;
    other_root["target_ui_pointer"] = screen.instance + 8;
    EXPECT_EQ(error_text([&] { k.open_craft()->current_result_pointer_scene(other_root, k.frame()); }), craft::MSG_RESULT_ROOT);

    // The shown row's confirm button was replaced after dispatch.
    k.b.u64(screen.controls[0] + 24, k.button({860, 900, 200, 60}));
    EXPECT_EQ(error_text([&] { k.open_craft()->current_result_pointer_scene(probe, k.frame()); }),
              "crafting result target changed: control_pointer");
}

}  // namespace
}  // namespace torvek2
