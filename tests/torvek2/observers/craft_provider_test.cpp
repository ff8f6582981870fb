// The craft observer's provider: which recipe a node's crafting read is
// about, the field HUD's menu key without any memory read, the frame checks,
// and one read of the crafting detail screen on the fixture game process
// with its eligibility, return UI and result history.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "craft_screen_kit.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/quest_core/craft_scenes.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_session.hpp"

namespace torvek2 {
namespace {

using fixtures::XElementDesc;
using nlohmann::json;
using testing::CraftScreenKit;

constexpr std::uint32_t BREAD = 30502;  // 달걀빵: 밀가루 2 and 달걀 2 per craft

json bread_node() { return fixtures::quest_core::craft_node(BREAD, "craft-bread"); }

json snapshot_at_field() { return fixtures::quest_core::craft_snapshot(); }

json frame_of(const json& snapshot, std::int64_t pid = 1) { return fixtures::quest_core::craft_frame(snapshot, pid); }

json window(std::int64_t pid = 1) { return fixtures::quest_core::craft_window(pid); }

const cv::Mat& client_image() {
    static const cv::Mat image(1620, 2880, CV_8UC3, cv::Scalar(0, 0, 0));
    return image;
}

TEST(CraftObservationProvider, TheFieldHudOffersTheMenuKeyEvenWithReadsDisabled) {
    craft::CraftObservationProvider provider(TORVEK_BIN_DIR);  // process reads disabled
    const json snapshot = snapshot_at_field();
    const json out = provider(window(), bread_node(), client_image(), frame_of(snapshot), snapshot);
    ASSERT_EQ(out.at("ok"), true) << out.dump();
    EXPECT_EQ(out.at("source"), craft::PROVIDER_SOURCE);
    EXPECT_EQ(out.at("game_inputs"), 0);
    const json& scene = out.at("crafting");
    EXPECT_EQ(scene.at("stage"), "field_hud");
    EXPECT_EQ(scene.at("actions").at("open"), json({{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}));
    EXPECT_EQ(scene.at("recipe_id"), BREAD);
    EXPECT_EQ(scene.at("source"), craft::SCENE_SOURCE);
    EXPECT_EQ(scene.at("viewport"), json({2880, 1620}));
    EXPECT_EQ(scene.at("current_binding_kind"), "source selection candidate");
    EXPECT_FALSE(out.contains("typed_current"));
    EXPECT_EQ(out.at("supply_evidence"), json::array());
}

TEST(CraftObservationProvider, ACallThatCannotBeTrustedEndsWithOneReason) {
    struct Case {
        const char* what;
        std::function<void(json& window, json& node, json& frame, json& snapshot)> change;
        std::string reason;
        cv::Mat image = client_image();
    };
    std::vector<Case> cases = {
        {"a frame of another character", [](json&, json&, json& f, json&) { f["character_id"] = 78; }, "craft_current_frame_owner"},
        {"a snapshot without a session", [](json&, json&, json& f, json& s) { s.erase("session_id"); f.erase("session_id"); },
         "craft_current_frame_owner"},
        {"a frame without its capture time", [](json&, json&, json& f, json&) { f.erase("captured_at"); }, "craft_current_frame_identity"},
        {"a client of another size", [](json& w, json&, json&, json&) { w["client_rect"] = {0, 0, 2880, 1621}; }, "craft_frame_size"},
        {"two recipes and no selection",
         [](json&, json& n, json&, json&) { n["params"] = {{"targets", {{{"kind", "item"}, {"table_data", {{"raw_id", 205002}}}}, {{"kind", "item"}, {"table_data", {{"raw_id", 205001}}}}}}}; },
         "unique_or_explicit_source_crafting_recipe"},
        {"a selection naming another route",
         [](json&, json&, json&, json& s) {
             s["supply_selection"] = {{"status", "eligible"}, {"candidate", {{"kind", "native_craft"}, {"route_id", "crafting:12"}, {"recipe_id", 13}}}};
         },
         "craft_supply_candidate_identity"},
        {"a pending input with reads disabled",
         [](json&, json&, json&, json& s) { s["pending_input"] = {{"operation_id", "op-1"}}; }, "read_only_craft_process_access_disabled"},
    };
    cases.push_back({"an image of another size", [](json&, json&, json&, json&) {}, "craft_frame_size", cv::Mat(1620, 2879, CV_8UC3)});
    for (const Case& c : cases) {
        craft::CraftObservationProvider provider(TORVEK_BIN_DIR);
        json w = window(), node = bread_node(), snapshot = snapshot_at_field();
        json frame = frame_of(snapshot);
        c.change(w, node, frame, snapshot);
        const json out = provider(w, node, c.image, frame, snapshot);
        EXPECT_EQ(out.at("ok"), false) << c.what;
        EXPECT_EQ(out.at("missing"), json::array({c.reason})) << c.what;
    }
}

TEST(CraftObservationProvider, APendingCraftOfThisNodeKeepsItsReceiptsRecipe) {
    craft::CraftObservationProvider provider(TORVEK_BIN_DIR);
    json snapshot = snapshot_at_field();
    snapshot["pending_input"] = nullptr;
    // The node's targets now name another recipe's output.
    json node = {{"id", "craft-bread"}, {"op", "life.craft"}, {"params", {{"targets", {{{"kind", "item"}, {"table_data", {{"raw_id", 205001}}}}}}}}};
    const json at_field = provider(window(), node, client_image(), frame_of(snapshot), snapshot);
    ASSERT_EQ(at_field.at("ok"), true) << at_field.dump();
    EXPECT_EQ(at_field.at("crafting").at("recipe_id"), 30501);
    snapshot["supply_ui_cleanup_required"] = true;  // no field shortcut: the read itself is refused
    snapshot["pending_input"] = {{"operation_id", "op-1"},
                                 {"planner_receipt",
                                  {{"phase", "craft.submit"}, {"node_id", "craft-bread"}, {"session_id", "s-1"}, {"character_id", 77},
                                   {"child_receipt", {{"recipe_id", BREAD}}}}}};
    craft::CraftObservationProvider reading(TORVEK_BIN_DIR, true, [](std::uint32_t) -> std::unique_ptr<craft::CurrentCraftSession> { return nullptr; });
    const json pending = reading(window(), node, client_image(), frame_of(snapshot), snapshot);
    EXPECT_EQ(pending.at("missing"), json::array({"craft_window_pid"}));  // past the choice: the receipt's recipe was unique
}

// The bread's detail popup: confirm enabled with its price, one batch,
// 밀가루 5 of 2 owned and 달걀 `eggs` of 2.
std::vector<XElementDesc> bread_detail(std::int32_t eggs) {
    return fixtures::quest_core::craft_detail_model("달걀빵", {{"밀가루", 5, 2}, {"달걀", eggs, 2}});
}

TEST(CraftObservationProvider, OneDetailReadOnTheGameProcessJudgesTheRecipeAndItsWayBack) {
    fixtures::quest_core::CraftSceneBuilder screens;
    screens.show_detail(BREAD, bread_detail(1));
    auto provider = screens.reader();
    const json out = screens.observe(provider, bread_node(), fixtures::quest_core::craft_snapshot("op-1"));
    ASSERT_EQ(out.at("ok"), true) << out.at("missing").dump();
    const json& scene = out.at("crafting");
    EXPECT_EQ(scene.at("stage"), "detail");
    EXPECT_EQ(scene.at("selected_recipe_id"), BREAD);
    EXPECT_EQ(scene.at("current_binding_kind"), "typed current native recipe");
    ASSERT_EQ(scene.at("material_requirements").size(), 2u);
    for (const json& row : scene.at("material_requirements")) {
        EXPECT_EQ(row.at("node_id"), "craft-bread");
        EXPECT_EQ(row.at("confirmed"), true);
        EXPECT_EQ(row.at("session_id"), "s-1");
    }
    // 달걀 is short by one: not eligible, and said so.
    ASSERT_EQ(out.at("supply_evidence").size(), 1u);
    const json& evidence = out.at("supply_evidence")[0];
    EXPECT_EQ(evidence.at("eligible"), false);
    EXPECT_EQ(evidence.at("material_shortage"), true);
    EXPECT_EQ(evidence.at("route_id"), "crafting:30502");
    EXPECT_EQ(evidence.at("node_id"), "craft-bread");
    EXPECT_EQ(out.at("typed_current").at("stable"), true);
    const json& back = out.at("material_return_ui");
    EXPECT_EQ(back.at("surface"), "detail");
    EXPECT_EQ(back.at("confirmed"), true);
    EXPECT_EQ(back.at("close").at("callback_name"), "closeEvent");
    // No close geometry reader was given: recorded, not fatal.
    EXPECT_EQ(back.at("close_missing"), json::array({"no close geometry reader"}));
}

TEST(CraftObservationProvider, OneDetailReadRunsOnTheFixtureGameThroughTheRealProcessInterface) {
    fixtures::quest_core::CraftSceneBuilder screens;
    screens.show_detail(BREAD, bread_detail(4));
    fixtures::FixtureGame game(screens.kit.image, screens.kit.client.root);
    const mini_torvek::ReadSources live{nullptr, screens.kit.dir / "resources", nullptr, screens.kit.dir.path()};
    craft::CraftObservationProvider provider(live.data_root, true, craft::craft_session_factory({}, live));
    const json out = screens.observe(provider, bread_node(), fixtures::quest_core::craft_snapshot("op-1"), false, game.pid());
    ASSERT_EQ(out.at("ok"), true) << out.at("missing").dump();
    EXPECT_EQ(out.at("crafting").at("stage"), "detail");
    // Every material is there, the confirm is live and priced: eligible.
    ASSERT_EQ(out.at("supply_evidence").size(), 1u);
    EXPECT_EQ(out.at("supply_evidence")[0].at("eligible"), true);
    EXPECT_EQ(out.at("supply_evidence")[0].at("material_shortage"), false);
}

// The sessions of one factory learn the process's classes once: a later
// tick's session reads none of their metadata again and judges the same.
TEST(CraftObservationProvider, ALaterSessionOfTheFactoryReadsOnlyTheScreens) {
    fixtures::quest_core::CraftSceneBuilder screens;
    screens.show_detail(BREAD, bread_detail(4));
    craft::CraftObservationProvider provider(screens.kit.dir.path(), true, craft::craft_session_factory({}, screens.kit.sources()));
    const auto tick = [&] {
        const std::size_t before = screens.kit.fake.read_calls();
        const json out = screens.observe(provider, bread_node(), fixtures::quest_core::craft_snapshot("op-1"), false);
        return std::pair{out, screens.kit.fake.read_calls() - before};
    };
    const auto [first, first_calls] = tick();
    const auto [later, later_calls] = tick();
    ASSERT_EQ(first.at("ok"), true) << first.at("missing").dump();
    ASSERT_EQ(later.at("ok"), true) << later.at("missing").dump();
    EXPECT_EQ(later.at("crafting").at("stage"), "detail");
    EXPECT_EQ(later.at("supply_evidence"), first.at("supply_evidence"));
    EXPECT_EQ(later.at("crafting").at("material_requirements"), first.at("crafting").at("material_requirements"));
    EXPECT_LT(later_calls, first_calls);
}

TEST(CraftObservationProvider, TheResultHistoryKeepsOnlyTheLatestOperation) {
    fixtures::quest_core::CraftSceneBuilder screens;
    const CraftScreenKit::Result screen = screens.show_result();
    auto provider = screens.reader();
    const auto call = [&](const json& snapshot) { return screens.observe(provider, bread_node(), snapshot, true); };
    const json first = call(fixtures::quest_core::craft_snapshot("op-1"));
    ASSERT_EQ(first.at("ok"), true) << first.at("missing").dump();
    EXPECT_EQ(first.at("crafting").at("stage"), "result");
    EXPECT_TRUE(first.at("crafting").at("result_target").is_object());
    EXPECT_EQ(first.at("material_return_ui").at("missing"), json::array({craft::MSG_RETURN_RESULT}));
    ASSERT_EQ(provider.history().size(), 1u);
    EXPECT_EQ(provider.history().begin().value().at("ui_pointer"), screen.instance);
    const std::string first_key = provider.history().begin().key();

    const json second = call(fixtures::quest_core::craft_snapshot("op-2"));
    ASSERT_EQ(second.at("ok"), true);
    ASSERT_EQ(provider.history().size(), 1u);
    EXPECT_NE(provider.history().begin().key(), first_key);
}

}  // namespace
}  // namespace torvek2
