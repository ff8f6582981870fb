// The operating queue's dispatch as the shipped engine composes it (the
// program's own bridge into the quest engine, the job bodies and services of
// every area, the shipped catalogs and quest data): every kind the queue takes
// and every feature the assistant's catalog calls runnable reaches a body of
// its own. On this build's empty desktop each one stops with that body's own
// reason, never with the refusal of a kind the engine cannot run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "platform/desktop.hpp"
#include "torvek2/ui/paths.hpp"

namespace mini_torvek {
namespace dispatch_table_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// One operating item of each kind, added the way the page adds it.
const std::map<std::string, json, std::less<>>& payloads() {
    static const std::map<std::string, json, std::less<>> rows = {
        {"dungeon", {{"kind", "dungeon"}, {"module", "dungeon"}, {"destination", {{"name", "알비"}}}}},
        {"nightmare_drill", {{"kind", "nightmare_drill"}}},
        {"gather", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 2}}},
        {"processing",
         {{"kind", "processing"}, {"recipe_id", "wood-01"}, {"_queue_end", {{"mode", "count"}, {"value", 1}}}}},
        {"fishing", {{"kind", "fishing"}, {"_queue_end", {{"mode", "count"}, {"value", 1}}}}},
        {"life_queue", {{"kind", "life_queue"}}},
        {"bag_cleanup", {{"kind", "bag_cleanup"}}},
        {"music_queue", {{"kind", "music_queue"}}},
        {"map_move", {{"kind", "map_move"}, {"method", "spot"}, {"destination", "npc:aran"}}},
        {"quick", {{"kind", "quick"}, {"action", "collect"}, {"group", "wood"}}},
        {"music_action", {{"kind", "music_action"}, {"action", "instrument"}, {"name", "류트"}}},
        {"chat", {{"kind", "chat"}, {"text", "안녕하세요"}}},
        // Quest items come from the quest queue's missions.
        {"arbeit", {{"kind", "quest_queue"}}},
    };
    return rows;
}

struct Shipped {
    explicit Shipped(const std::string& kind) {
        tool.reply("status", {{"pipe", "connected"}});
        // A tool whose inventory is empty: the bag cleanup, which reads it
        // before it looks for the game, finds nothing to clear.
        tool.reply("capabilities", {{"commands", json::array({{{"Command", "get_items"}}})}});
        tool.reply("get_items", json::array());
        const json mission = {{"quest_id", 7658096},
                              {"quest_title", "케이틴의 달걀 심부름"},
                              {"character_id", "77"},
                              {"instance_id", 1},
                              {"source", "Arbeit"}};
        const json state = {
            {"cli_path", tool.executable().string()},
            {"quest_queue",
             {{"schema", 1},
              {"items",
               json::array(
                   {{{"id", std::string(32, 'a')}, {"mission", mission}, {"status", "pending"}, {"detail", ""}}})},
              {"running_id", nullptr}}}};
        fixtures::write_text(dir.path() / "data" / "settings" / "state.json", state.dump());
        UiRouteRuntimeOptions runtime_options;
        runtime_options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        runtime_options.require_prepared = true;
        runtime_options.cache = false;
        auto runtime = std::make_shared<UiRouteRuntime>(runtime_options);
        runtime->prepare_all(window, fixtures::TinyCompiler{});
        IntegratedOptions o;
        o.web.data_path = dir.path() / "data";
        o.web.clock = &clock;
        o.web.start_tracking = false;
        o.web.coordinate_runtime = runtime;
        ArbeitBridge::install(o);
        controller = std::make_unique<IntegratedController>(std::move(o));
        if (kind == "life_queue")
            controller->life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 1}});
        if (kind == "music_queue") controller->music_queue().add("첫째 곡", "류트");
        if (kind == "bag_cleanup") {
            const json added = controller->request(
                "bag_cleanup_add",
                {{"kind", "bag_cleanup"}, {"name", "사과"}, {"category", "Ingredient"}, {"keep", 5}});
            EXPECT_EQ(added["ok"], true) << added;
        }
    }
    // Whether a job was launched: the worker logs its start before its body runs.
    bool job_started() {
        for (const auto& row : controller->store().read_logs("", 0, 100, "basic").rows) {
            if (json(row).value("event", "") == "job_start") return true;
        }
        return false;
    }
    // The item's state and detail once the queue ran it.
    std::pair<std::string, std::string> run(const json& payload) {
        const json added = controller->request("operation_add", payload);
        if (added["ok"] != true) return {"refused", added["error"]["message"]};
        const json started = controller->request("operation_run", json::object());
        if (started["ok"] != true) return {"refused", started["error"]["message"]};
        EXPECT_TRUE(controller->operation_queue().wait_stopped(fixtures::EVENT_WAIT));
        const json item = controller->operation_queue().snapshot()["items"][0];
        return {item["state"], item["detail"]};
    }

    fixtures::TempDir dir;
    fixtures::RulesScope rules{json::object()};
    fixtures::ShippedResourceScope resources;
    // The quest engine's data root: the shipped data.
    torvek2::paths::RootSourceScope quest_root{[] { return fs::path(TORVEK_SOURCE_DIR); }};
    // This build's desktop: no game window.
    platform::DesktopScope desktop{std::make_shared<platform::VirtualDesktop>()};
    base::VirtualClock clock;
    fixtures::FakeRouteWindow window;
    fixtures::FakeCli tool{dir.path() / "tool"};
    std::unique_ptr<IntegratedController> controller;
};

TEST(DispatchTable, EveryShippedKindReachesABodyOfItsOwn) {
    // The assistant's runnable features are kinds of this table.
    std::set<std::string> runnable;
    for (const json& feature : feature_catalog()) {
        if (feature.value("executable", false) == true) runnable.insert(feature["kind"].get<std::string>());
    }
    for (const std::string& kind : runnable) EXPECT_TRUE(payloads().contains(kind)) << kind;
    ASSERT_TRUE(runnable.contains("arbeit"));

    for (const auto& [kind, payload] : payloads()) {
        Shipped engine(kind);
        const auto [state, detail] = engine.run(payload);
        EXPECT_NE(detail, MSG_JOB_BODY_MISSING) << kind;
        EXPECT_NE(state, "refused") << kind << ": " << detail;
        EXPECT_TRUE(engine.job_started()) << kind << ": " << detail;
    }
}

}  // namespace dispatch_table_test
}  // namespace mini_torvek
