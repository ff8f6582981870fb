// The shipped engine module (bin/mini_torvek/web_controller.so), loaded as
// the engine child loads it, with its own copy of every area and of the
// desktop layer, which on this build shows no game: a quest item of the
// operating queue reaches the quest engine's preparation session through the
// module's own bridge, in the item's own folder under `quests`, and the
// session's window preflight stops it with its own reason; the queue does
// not go on to the next item. (The engine child itself would refuse every job
// while other copies of the program run, as the tests around it do, so its
// guard here is the test's.)
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/core/engine_api.hpp"
#include "mini_torvek/shell/engine_loader.hpp"

namespace mini_torvek {
namespace shipped_module_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(ShippedModule, AQuestItemEndsWithTheSessionsOwnReadinessReasonAndTheQueueStops) {
    EngineLoadOptions load;
    load.install_root = TORVEK_BIN_DIR;
    load.resources = fs::path(TORVEK_BIN_DIR) / "resources";
    const auto modules = load_engine_modules(load);

    fixtures::TempDir dir;
    fixtures::FakeCli tool(dir / "tool");
    tool.reply("status", {{"pipe", "connected"}});
    const auto mission = [](std::int64_t instance) {
        return json{{"quest_id", 7658096},
                    {"quest_title", "케이틴의 달걀 심부름"},
                    {"character_id", "77"},
                    {"instance_id", instance},
                    {"source", "Arbeit"}};
    };
    const json quests = {
        {"schema", 1},
        {"items",
         json::array({{{"id", std::string(32, 'a')}, {"mission", mission(1)}, {"status", "pending"}, {"detail", ""}},
                      {{"id", std::string(32, 'b')}, {"mission", mission(2)}, {"status", "pending"}, {"detail", ""}}})},
        {"running_id", nullptr}};
    fixtures::write_text(dir / "data" / "settings" / "state.json",
                         json{{"cli_path", tool.executable().string()}, {"quest_queue", quests}}.dump());

    EngineControllerOptions options;
    options.data_path = dir / "data";
    options.execution_guard = [] {};
    const auto controller = modules->module().create(options);
    ASSERT_EQ(controller->request("operation_add", {{"kind", "quest_queue"}})["ok"], true);
    ASSERT_EQ(controller->request("operation_run", json::object()),
              (json{{"ok", true}, {"data", {{"started", true}}}}));
    json status;
    ASSERT_TRUE(fixtures::eventually([&] {
        status = controller->request("operation_status", json::object())["data"];
        return status.value("active", true) == false;
    })) << status;

    const json items = status["items"];
    ASSERT_EQ(items.size(), 2u) << status;
    EXPECT_EQ(items[0]["state"], "attention") << items[0];
    EXPECT_EQ(items[0]["detail"],
              std::string(MSG_ARBEIT_STOPPED_PREFIX) + "preflight_incomplete" + std::string(MSG_ARBEIT_STOPPED_SUFFIX));
    EXPECT_EQ(items[0]["progress"]["status"], "blocked");
    EXPECT_EQ(items[1]["state"], "pending") << "the queue does not go on";
    // The run the session kept in the item's own folder, paused once the
    // item ended, with the blockers its window preflight found.
    const fs::path folder = dir / "data" / "quests" / items[0]["id"].get<std::string>();
    const std::string pointer = fixtures::read_text(folder / "arbeit-q7658096-last.txt");
    ASSERT_FALSE(pointer.empty());
    const json journal = json::parse(fixtures::read_text(folder / pointer));
    EXPECT_EQ(journal["status"], "paused");
    json blockers;
    for (const json& event : journal["events"]) {
        if (event.value("kind", "") == "preflight") blockers = event["blockers"];
    }
    EXPECT_EQ(blockers, json::array({"game_identity_missing_or_ambiguous"})) << journal["events"];
    EXPECT_TRUE(fs::exists(folder / "input-ledger.sqlite"));
    EXPECT_EQ(controller->close(base::Seconds{30.0}).value("worker_stopped", false), true);
}

}  // namespace shipped_module_test
}  // namespace mini_torvek
