// What the page reads: the snapshot's sections, the delta protocol that sends
// only what changed, and the bootstrap's view of the preferences.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/store/life_queue.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

class SnapshotTest : public ::testing::Test {
protected:
    WebControllerOptions options() {
        WebControllerOptions o;
        o.start_tracking = false;
        o.data_path = dir_ / "data";
        return o;
    }
    json poll(const json& payload) {
        const json answer = controller_.request("snapshot", payload);
        EXPECT_EQ(answer["ok"], true) << answer;
        return answer["data"];
    }
    // The delta request of a page that holds what `last` told it.
    static json again(const json& last) {
        return {{"snapshot_protocol", 1},
                {"snapshot_epoch", last["_snapshot_epoch"]},
                {"known_sections", last["_section_revisions"]}};
    }
    static std::vector<std::string> sent(const json& answer) {
        std::vector<std::string> out;
        for (auto it = answer.begin(); it != answer.end(); ++it) {
            if (it.key()[0] != '_') out.push_back(it.key());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    fixtures::TempDir dir_;
    WebController controller_{options()};
};

TEST_F(SnapshotTest, TheDeltaProtocolSendsOnlyWhatChanged) {
    // Without the protocol: every section, and no epoch.
    const json full = poll(json::object());
    EXPECT_FALSE(full.contains("_snapshot_epoch"));
    EXPECT_EQ(full["busy"], false);
    EXPECT_EQ(full["status"], STATUS_IDLE);
    EXPECT_EQ(full["health"]["aspect"]["message"], COORDINATE_PREPARATION_NOTE);
    EXPECT_EQ(full["run"], json::object());
    EXPECT_EQ(full.size(), 24u);

    const json first = poll({{"snapshot_protocol", 1}});
    EXPECT_EQ(first["_snapshot_protocol"], 1);
    EXPECT_EQ(first["_snapshot_epoch"].get<std::string>().size(), 32u);
    EXPECT_EQ(sent(first).size(), 24u);
    for (const auto& [name, revision] : first["_section_revisions"].items()) EXPECT_EQ(revision, 1) << name;
    for (const auto& [name, content] : full.items()) {
        if (name != "logs") {
            EXPECT_EQ(first[name], content) << name;
        }
    }

    const json repeat = poll(again(first));
    EXPECT_TRUE(sent(repeat).empty()) << repeat.dump();
    EXPECT_EQ(repeat["_section_revisions"], first["_section_revisions"]);

    controller_.set_status("채집 준비");
    const json changed = poll(again(repeat));
    EXPECT_EQ(sent(changed), (std::vector<std::string>{"logs", "status"}));
    EXPECT_EQ(changed["status"], "채집 준비");
    EXPECT_EQ(changed["_section_revisions"]["status"], 2);
    EXPECT_EQ(changed["_section_revisions"]["logs"], 2);
    EXPECT_EQ(changed["_section_revisions"]["busy"], 1);

    // One saved queue changes: that queue's section alone is sent again.
    controller_.life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}});
    const json saved = poll(again(changed));
    EXPECT_EQ(sent(saved), (std::vector<std::string>{"life_queue"}));
    EXPECT_EQ(saved["life_queue"]["items"].size(), 1u);

    // Another epoch: the page knows nothing, and the revisions go on.
    json stranger = again(saved);
    stranger["snapshot_epoch"] = "0123456789abcdef0123456789abcdef";
    const json everything = poll(stranger);
    EXPECT_EQ(sent(everything).size(), 24u);
    EXPECT_EQ(everything["_snapshot_epoch"], first["_snapshot_epoch"]);
    EXPECT_EQ(everything["_section_revisions"]["status"], 2);
    EXPECT_EQ(everything["_section_revisions"]["life_queue"], 2);
    // Known sections that are not an object count as nothing too.
    json odd = again(saved);
    odd["known_sections"] = json::array();
    EXPECT_EQ(sent(poll(odd)).size(), 24u);
}

// The quest queue's section says whether its own mission runner runs (the
// only time an item can be confirmed done by hand), also when the runner
// starts or ends without saving anything.
TEST_F(SnapshotTest, TheQuestQueueSaysWhetherItsMissionRunnerRuns) {
    const json first = poll({{"snapshot_protocol", 1}});
    EXPECT_EQ(first["quest_queue"]["runner_active"], false);
    controller_.quest_queue().set_executing(true);
    const json running = poll(again(first));
    EXPECT_EQ(sent(running), (std::vector<std::string>{"quest_queue"}));
    EXPECT_EQ(running["quest_queue"]["runner_active"], true);
    controller_.quest_queue().set_executing(false);
    EXPECT_EQ(poll(again(running))["quest_queue"]["runner_active"], false);
}

TEST(BootstrapSettings, ShowsThePreferencesAsThePageUsesThem) {
    struct Case {
        const char* name;
        json saved;
        const char* section;
        const char* key;
        json shown;
    };
    const std::vector<Case> cases = {
        {"stella 7", {{"popup", {{"stella_choice", 7}}}}, "popup", "stella_choice", 0},
        {"stella 3", {{"popup", {{"stella_choice", 3}}}}, "popup", "stella_choice", 3},
        {"stella true", {{"popup", {{"stella_choice", true}}}}, "popup", "stella_choice", 0},
        {"popup not an object", {{"popup", 5}}, "popup", "stella_choice", 0},
        {"interval 0.05", {{"input", {{"coordinate_interval_seconds", 0.05}}}}, "input", "coordinate_interval_seconds",
         0.8},
        {"interval 2.5", {{"input", {{"coordinate_interval_seconds", 2.5}}}}, "input", "coordinate_interval_seconds",
         2.5},
        {"randomised unset", json::object(), "input", "coordinate_interval_randomized", true},
        {"expanded unset", json::object(), "automation", "settings_expanded", false},
        {"expanded", {{"automation", {{"settings_expanded", true}}}}, "automation", "settings_expanded", true},
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        fixtures::write_text(dir / "data" / "settings" / "state.json",
                             json{{"ui_settings", c.saved}, {"repeat_interval", {{"minimum", 1}, {"maximum", 2}}}}.dump());
        WebControllerOptions o;
        o.start_tracking = false;
        o.data_path = dir / "data";
        WebController controller(o);
        const json answer = controller.request("bootstrap", json::object());
        ASSERT_EQ(answer["ok"], true) << c.name << answer;
        EXPECT_EQ(answer["data"]["settings"][c.section][c.key], c.shown) << c.name;
        EXPECT_EQ(answer["data"]["repeat_interval"], (json{{"minimum", 1.0}, {"maximum", 2.0}})) << c.name;
    }
    // A saved input section that is not an object is refused.
    fixtures::TempDir dir;
    fixtures::write_text(dir / "data" / "settings" / "state.json", R"({"ui_settings": {"input": 3}})");
    WebControllerOptions o;
    o.start_tracking = false;
    o.data_path = dir / "data";
    WebController controller(o);
    EXPECT_EQ(controller.request("bootstrap", json::object())["error"]["code"], "invalid_request");
}

TEST_F(SnapshotTest, BootstrapCarriesTheCatalogsQueuesAndFolders) {
    const json boot = controller_.request("bootstrap", json::object())["data"];
    EXPECT_EQ(boot["version"], "1.1.0");
    EXPECT_EQ(boot["product_identity"]["product_name"], "torvek-app");
    const json& catalog = boot["catalog"];
    EXPECT_TRUE(catalog["dungeons"].contains("abyss"));
    EXPECT_EQ(catalog["dungeon_modes"]["abyss"],
              (json{{"설정 횟수 반복", "count"}, {"사용자 중지까지 반복", "until_stopped"}}));
    EXPECT_TRUE(catalog["start_notes"].contains("vanguard"));
    // Every dungeon kind the page may offer carries its Korean name.
    EXPECT_EQ(catalog["dungeon_names"], (json{{"abyss", "어비스"}, {"deep", "심층"}, {"dungeon", "일반던전"},
                                              {"hunt", "사냥터"}, {"vanguard", "뱅가드"}}));
    const json& node = catalog["gather_groups"][0]["nodes"][0];
    EXPECT_EQ(node["skill"], catalog["gather_groups"][0]["name"]);
    EXPECT_TRUE(node["outputs"].is_array());
    EXPECT_FALSE(catalog["processing_groups"].empty());
    EXPECT_EQ(boot["data_storage"], controller_.data_storage());
    EXPECT_EQ(boot["life_queue"]["items"], json::array());
    EXPECT_EQ(boot["repeat_interval"], (json{{"minimum", 1.0}, {"maximum", 3.0}}));
    EXPECT_FALSE(boot["settings"].contains("multi_processing"));
}

}  // namespace
}  // namespace mini_torvek
