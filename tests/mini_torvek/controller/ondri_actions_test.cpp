// The assistant on the engine controller: proposals reviewed in the inbox,
// one feature moved into the assistant queue, its settings saved in the
// detail editor and the queue run through the same dispatch as the operating
// queue, each item with its own saved settings; the editor's gate, the single
// execution owner, and the local model's background run on the stand-in
// runtime.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/sqlite.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/map_bundle.hpp"
#include "fixtures/fake_jobs/fake_runner.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/assistant/ondri_ai.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/ondri_queue.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/map/map_module.hpp"
#include "torvek_map/contracts.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class OndriActionsTest : public ::testing::Test {
protected:
    OndriActionsTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_activity"}}})}});
        fixtures::write_text(dir_.path() / "data" / "settings" / "state.json",
                             json{{"cli_path", tool_.executable().string()}}.dump());
        UiRouteRuntimeOptions runtime_options;
        runtime_options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        runtime_options.require_prepared = true;
        runtime_options.cache = false;
        runtime_ = std::make_shared<UiRouteRuntime>(runtime_options);
        runtime_->prepare_all(window_, fixtures::TinyCompiler{});
        IntegratedOptions o;
        o.web.data_path = data();
        o.web.clock = &clock_;
        o.web.start_tracking = false;
        o.web.coordinate_runtime = runtime_;
        o.web.job_runner = [this](AutomationService& service, std::string_view body, const json& arguments) {
            return runner_.run(service, body, arguments);
        };
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }

    fs::path data() const { return dir_.path() / "data"; }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    json status() { return ask("ondri_status"); }
    json items() { return controller_->ondri_queue().snapshot()["items"]; }
    json item(const json& id) {
        for (const json& row : items()) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }
    // A proposal filed the way torvek-mcp files it, from another connection.
    std::string propose(const json& features, const std::string& request = "채집 부탁") {
        return ProposalInbox(data())
            .submit({{"request", request}, {"features", features}, {"reason", "외부 제안"}}, SOURCE_EXTERNAL_MCP)["id"];
    }
    // The item of `feature` of a new proposal, moved and opened in the editor.
    std::string editing(const std::string& feature) {
        const std::string proposal = propose({feature});
        const json moved = ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", feature}});
        const std::string id = moved.at("id");
        EXPECT_TRUE(ask("ondri_begin_edit", {{"id", id}}).is_object());
        return id;
    }
    bool queue_ended() { return controller_->ondri_queue().wait_stopped(fixtures::EVENT_WAIT); }

    // The catalog's version is read from the shipped product information.
    fixtures::ShippedResourceScope resources_scope_;
    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeRouteWindow window_;
    fixtures::FakeCli tool_{dir_.path() / "tool"};
    std::shared_ptr<UiRouteRuntime> runtime_;
    fixtures::FakeRunner runner_;
    std::unique_ptr<IntegratedController> controller_;
};

const json TWO_APPLES = {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 2}};

TEST_F(OndriActionsTest, AMovedFeatureIsSavedAndRunWithItsOwnSettings) {
    controller_->store().set_preference({"travel", "use_wings"}, true);
    const std::string proposal = propose({"gather", "field_boss"}, "<b>채집</b> 해줘");
    json listed = status()["proposals"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["source"], "external_mcp");
    EXPECT_EQ(listed[0]["request"], "<b>채집</b> 해줘");
    EXPECT_EQ(listed[0]["moved_features"], json::array());

    const json moved = ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "gather"}});
    ASSERT_TRUE(moved.is_object()) << moved;
    EXPECT_EQ(moved["queued"], true);
    EXPECT_EQ(moved["executed"], false);
    const json id = moved["id"];
    EXPECT_EQ(ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "gather"}})["id"], id) << "idempotent";
    const json boss = ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "field_boss"}})["id"];
    ASSERT_EQ(items().size(), 2u);
    const json fresh = item(id);
    EXPECT_EQ(fresh["title"], "채집");
    EXPECT_EQ(fresh["detail"], DETAIL_ONDRI_CONFIGURE);
    EXPECT_EQ(fresh["proposal_key"], proposal + ":gather");
    EXPECT_EQ(fresh["request"], "<b>채집</b> 해줘");
    EXPECT_EQ(fresh["source"], "external_mcp");
    EXPECT_EQ(fresh["configured"], false);
    EXPECT_EQ(fresh["payload"], (json{{"kind", "unconfigured"}, {"proposal_key", proposal + ":gather"}}));
    EXPECT_EQ(fresh["ui_settings"]["travel"]["use_wings"], true) << "a copy of the saved settings";
    EXPECT_EQ(item(boss)["executable"], false);
    EXPECT_EQ(item(boss)["detail"], DETAIL_ONDRI_REGISTRATION);
    EXPECT_EQ(status()["proposals"][0]["moved_features"], (json{"gather", "field_boss"}));

    EXPECT_EQ(ask("ondri_run"), MSG_ONDRI_UNCONFIGURED);
    EXPECT_EQ(ask("ondri_run", {{"id", id}}), MSG_ONDRI_RUNS_IN_ORDER);
    const json opened = ask("ondri_begin_edit", {{"id", id}});
    EXPECT_EQ(opened["row"]["id"], id);
    EXPECT_EQ(opened["feature"]["id"], "gather");
    EXPECT_EQ(status()["editing"], id);

    // While the editor is open nothing that inputs may start.
    for (const char* action : {"start", "operation_add", "operation_run", "ondri_run", "quick_dispatch", "music_action",
                               "chat_send", "acquisition_identify", "chat_configure", "quest_queue_remove",
                               "quest_queue_clear", "quest_queue_move"}) {
        const json answer = controller_->request(action, json::object());
        EXPECT_EQ(answer["error"]["code"], "ondri_edit_only") << action;
        EXPECT_EQ(answer["error"]["message"], MSG_ONDRI_EDIT_ONLY) << action;
    }
    EXPECT_EQ(controller_->request("snapshot", json::object())["ok"], true);
    EXPECT_EQ(ask("snapshot")["ondri_queue"]["editing"], id);
    EXPECT_THROW(controller_->claim_queue(controller_->operation_queue()), MiniError) << "no queue may claim";
    EXPECT_EQ(ask("ondri_save", {{"id", boss}, {"action", "start"}, {"payload", TWO_APPLES}}), MSG_ONDRI_NOT_EDITED);

    const json saved = ask("ondri_save", {{"id", id},
                                          {"action", "start"},
                                          {"payload", TWO_APPLES},
                                          {"ui_settings", {{"travel", {{"use_wings", false}}}, {"repeat", {{"minimum", 2}}}}},
                                          {"ui_context", {{"tab", "gather"}}}});
    EXPECT_EQ(saved, (json{{"saved", true}, {"queued", true}, {"executed", false}, {"message", MSG_ONDRI_SAVED}}));
    EXPECT_TRUE(status()["editing"].is_null());
    const json configured = item(id);
    EXPECT_EQ(configured["configured"], true);
    EXPECT_EQ(configured["detail"], DETAIL_ONDRI_SAVED);
    EXPECT_EQ(configured["payload"]["node_id"], "apple-tree");
    EXPECT_EQ(configured["payload"]["_queue_end"], (json{{"mode", "native"}}));
    EXPECT_EQ(configured["ui_context"], (json{{"tab", "gather"}}));

    // The user changes the global settings after saving; the item keeps its own.
    controller_->store().set_preference({"travel", "use_wings"}, true);
    json seen;
    std::pair<base::Seconds, base::Seconds> pacing;
    runner_.runs(
        [&](AutomationService& service) {
            seen = service.store()->preference({"travel", "use_wings"}, 7);
            pacing = service.repeat_range();
        },
        {{"state", "complete"}});
    EXPECT_EQ(ask("ondri_run"), (json{{"started", true}}));
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(seen, false);
    EXPECT_EQ(pacing.first, base::Seconds(2.0)) << "the item's own minimum";
    EXPECT_EQ(pacing.second, base::Seconds(3.0)) << "the current maximum where the item names none";
    EXPECT_EQ(controller_->store().preference({"travel", "use_wings"}, 7), true);
    ASSERT_EQ(runner_.calls().size(), 1u) << "the registration-only item never runs";
    EXPECT_EQ(runner_.calls()[0].arguments["goal"], 2);
    EXPECT_EQ(item(id)["state"], "complete");
    EXPECT_EQ(item(boss)["state"], "pending");
    EXPECT_TRUE(status()["execution_owner"].is_null()) << "released at the end";

    // Moving it again after it completed still adds nothing.
    EXPECT_EQ(ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "gather"}})["id"], id);
    EXPECT_EQ(items().size(), 2u);
    // Only registration-only items are left: nothing to run.
    EXPECT_EQ(ask("ondri_run"), MSG_QUEUE_EMPTY);
    EXPECT_EQ(ask("ondri_edit", {{"id", boss}, {"action", "remove"}})["items"].size(), 1u);
}

TEST_F(OndriActionsTest, SavesThatDoNotMatchTheFeatureAreRefusedAndChangeNothing) {
    struct Case {
        const char* feature;
        json request;  // beside the item's id
        std::string_view message;
    };
    const Case cases[] = {
        {"abyss", {{"action", "start"}, {"payload", {{"kind", "dungeon"}, {"module", "deep"}}}}, MSG_ONDRI_DUNGEON_MODULE},
        {"quick_gather", {{"action", "quick_dispatch"}, {"payload", {{"kind", "fishing"}}}}, MSG_ONDRI_FEATURE_ACTION},
        {"gather", {{"action", "chat_send"}, {"payload", {{"text", "안녕"}}}}, MSG_ONDRI_FEATURE_FORM},
        {"gather", {{"action", "operation_add"}, {"payload", TWO_APPLES}}, MSG_ONDRI_SAVE_ACTION},
        {"gather", {{"action", "start"}, {"payload", TWO_APPLES}, {"ui_settings", json::array()}}, MSG_ONDRI_UI_SETTINGS},
        {"life_queue", {{"action", "start"}, {"payload", {{"kind", "life_queue"}}}}, MSG_ONDRI_SOURCE_LIST},
        {"map_move", {{"action", "start"}, {"payload", {{"kind", "map_move"}, {"map_module", 1}}}}, MSG_MAP_BUNDLE_GONE},
        {"arbeit", {{"action", "start"}, {"payload", json::object()}, {"mission_id", "nope"}}, MSG_ONDRI_MISSION},
    };
    for (const Case& c : cases) {
        const std::string id = editing(c.feature);
        const json before = controller_->ondri_queue().snapshot();
        json request = c.request;
        request["id"] = id;
        EXPECT_EQ(ask("ondri_save", request), c.message) << c.feature << " " << c.request;
        EXPECT_EQ(controller_->ondri_queue().snapshot(), before) << c.feature;
        EXPECT_EQ(status()["editing"], id) << "the editor stays open";
        EXPECT_EQ(ask("ondri_end_edit"), (json{{"closed", true}}));
    }
    // A life queue with an endless inner task needs a time or user end, as
    // the operating queue's own add asks.
    controller_->life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"mode", "infinite"}});
    const std::string life = editing("life_queue");
    EXPECT_EQ(ask("ondri_save", {{"id", life}, {"action", "start"}, {"payload", {{"kind", "life_queue"}}}}),
              MSG_ONDRI_LIFE_INFINITE);
    const json timed = ask("ondri_save", {{"id", life},
                                          {"action", "start"},
                                          {"payload", {{"kind", "life_queue"}, {"_queue_end", {{"mode", "seconds"}, {"value", 60}}}}}});
    ASSERT_TRUE(timed.is_object()) << timed;
    EXPECT_EQ(item(life)["payload"]["_queued_definitions"].size(), 1u);
    ask("ondri_end_edit");

    // A registration-only feature can be opened but not saved.
    const std::string boss = editing("field_boss");
    EXPECT_EQ(ask("ondri_save", {{"id", boss}, {"action", "start"}, {"payload", json::object()}}),
              MSG_ONDRI_REGISTRATION_ONLY);
    EXPECT_EQ(ask("ondri_begin_edit", {{"id", "nope"}}), MSG_ONDRI_NO_ITEM);
    EXPECT_EQ(ask("ondri_move", {{"proposal_id", "nope"}, {"feature_id", "gather"}}), MSG_ONDRI_PICK_FEATURE);
    const std::string other = propose({"fishing"});
    EXPECT_EQ(ask("ondri_move", {{"proposal_id", other}, {"feature_id", "gather"}}), MSG_ONDRI_PICK_FEATURE)
        << "the proposal does not list it";

    // A chat feature's line is normalised and carries the current settings.
    ask("ondri_end_edit");
    const std::string chat = editing("chat");
    ASSERT_TRUE(ask("ondri_save", {{"id", chat}, {"action", "chat_send"}, {"payload", {{"expected_text", "  안녕  "}}}})
                    .is_object());
    const json line = item(chat)["payload"];
    EXPECT_EQ(line["kind"], "chat");
    EXPECT_EQ(line["text"], "안녕");
    EXPECT_TRUE(line["settings"].is_object());
}

TEST_F(OndriActionsTest, AMapItemKeepsTheBundlesCheckedCopyAndRunsAsTheMapMoveJob) {
    const json pick = fixtures::deian_pick(torvek_map::Atlas(fixtures::shipped_map_bundle()));
    // A pick naming an owner while no live map shows one is refused.
    const std::string id = editing("map_move");
    json stale = pick;
    stale["destination"]["expected_owner"] = {4242, "2026-12-16T00:00:00+00:00", "1001"};
    EXPECT_EQ(ask("ondri_save", {{"id", id}, {"action", "start"}, {"payload", stale}}), MSG_MAP_OWNER_SINCE_PICK);
    const json saved = ask("ondri_save", {{"id", id}, {"action", "start"}, {"payload", pick}});
    ASSERT_TRUE(saved.is_object()) << saved;
    json stored = item(id)["payload"];
    EXPECT_TRUE(stored.contains("_queue_end"));
    stored.erase("_queue_end");
    EXPECT_EQ(stored, pick);
    EXPECT_EQ(item(id)["configured"], true);

    // The queue's dispatch hands it to the map module, which starts the
    // map_move job (here without a game, so it ends needing attention).
    ASSERT_EQ(ask("ondri_run"), (json{{"started", true}}));
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(controller_->job()["kind"], "map_move");
    EXPECT_EQ(controller_->job()["payload"]["bundle_id"], "synthetic-erinn-1");
    EXPECT_NE(item(id)["state"], "pending");
}

TEST_F(OndriActionsTest, OneQueueOwnsExecutionAtATime) {
    const std::string id = editing("gather");
    ASSERT_TRUE(ask("ondri_save", {{"id", id}, {"action", "start"}, {"payload", TWO_APPLES}}).is_object());
    EXPECT_EQ(ask("ondri_finish"), MSG_ONDRI_NOT_RUNNING);

    runner_.waits_for_stop();
    ASSERT_EQ(ask("start", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 9}}), (json{{"started", true}}));
    ASSERT_TRUE(runner_.wait_calls(1));
    EXPECT_EQ(ask("ondri_run"), MSG_QUEUE_RUNNING);
    EXPECT_EQ(status()["execution_owner"], OWNER_OTHER);
    EXPECT_THROW(controller_->claim_queue(controller_->ondri_queue()), MiniError);
    EXPECT_EQ(ask("ondri_finish"), MSG_ONDRI_NOT_RUNNING);
    ask("stop");
    ASSERT_TRUE(controller_->operation_queue().wait_stopped(fixtures::EVENT_WAIT));

    runner_.reset();
    runner_.waits_for_stop();
    ASSERT_EQ(ask("ondri_run"), (json{{"started", true}}));
    ASSERT_TRUE(runner_.wait_calls(1));
    EXPECT_EQ(status()["execution_owner"], OWNER_ONDRI);
    EXPECT_EQ(&controller_->execution_queue(), &controller_->ondri_queue());
    EXPECT_EQ(ask("operation_run"), MSG_QUEUE_RUNNING);
    EXPECT_EQ(ask("ondri_finish"), MSG_FINISH_NOT_BOUNDED) << "the common finish of the running item";
    ask("stop");
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(item(id)["state"], "paused");
    EXPECT_EQ(&controller_->execution_queue(), &controller_->operation_queue());
}

TEST_F(OndriActionsTest, TheStatusStillAnswersWithADamagedOrLockedInbox) {
    propose({"gather"});
    {
        base::SqliteDatabase db((data() / std::string(PROPOSALS_FILE_NAME)).string());
        db.cached("INSERT INTO proposals (id, at, source, body) VALUES ('bad', '9999', 'external_mcp', '{broken')").run();
    }
    json answer = ask("snapshot")["ondri_queue"];
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["proposals"].size(), 1u);
    EXPECT_EQ(answer["proposals_skipped"], 1);
    EXPECT_TRUE(answer["proposals_error"].is_null());

    // Another process holds the file locked while a new row arrives: the
    // last good list is answered with the failure's text.
    base::SqliteDatabase locker((data() / std::string(PROPOSALS_FILE_NAME)).string());
    locker.exec("BEGIN EXCLUSIVE");
    locker.cached("INSERT INTO proposals (id, at, source, body) VALUES ('new', '9998', 'external_mcp', '{}')").run();
    answer = ask("ondri_status");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["proposals"].size(), 1u);
    EXPECT_TRUE(answer["proposals_error"].is_string());
    locker.exec("COMMIT");
    answer = ask("ondri_status");
    EXPECT_EQ(answer["proposals"].size(), 2u);
    EXPECT_TRUE(answer["proposals_error"].is_null());
    EXPECT_EQ(answer["mcp"], (json{{"transport", "stdio"}, {"registered", nullptr}, {"status", MCP_STATUS}}));
    EXPECT_EQ(answer["features"].size(), 26u);
    // No local model ships: the idle line says so.
    EXPECT_EQ(answer["ai"], (json{{"state", "idle"}, {"message", AI_STATE_NOT_INSTALLED}}));
}

// Without a local model a request for proposals ends in a Korean message
// that says so and what the user can do: no path, no English.
TEST_F(OndriActionsTest, WithoutALocalModelAProposalRequestSaysSoInKorean) {
    EXPECT_EQ(ask("ondri_propose", {{"text", "채집하고 낚시"}})["started"], true);
    json ai;
    ASSERT_TRUE(fixtures::eventually([&] {
        ai = ask("ondri_status")["ai"];
        return ai["state"] != "running";
    }));
    EXPECT_EQ(ai, (json{{"state", "error"}, {"message", MSG_AI_NOT_INSTALLED}}));
    const std::string message = ai["message"];
    EXPECT_EQ(message.find('/'), std::string::npos);
    for (const char* word : {"cannot", "open", "json", "local-ai", "resources", "No such"}) {
        EXPECT_EQ(message.find(word), std::string::npos) << word;
    }
    EXPECT_TRUE(ask("ondri_status")["proposals"].empty());
}

// The local model's run on the runtime stand-in: the request answers at
// once, the run files its proposal, a second run is refused while one goes
// on and a cancel ends the runtime.
class OndriLocalModelTest : public OndriActionsTest {
protected:
    void SetUp() override {
        (void)feature_catalog();  // the version is read from the shipped resources once
        fs::create_directories(folder() / "bin");
        fs::copy_file(TORVEK_FAKE_LLM, folder() / "bin/llama-cli");
        fixtures::write_text(folder() / "models/qwen.gguf", "GGUF synthetic weights");
        const json files = {{"bin/llama-cli", {{"sha256", base::file_sha256(folder() / "bin/llama-cli")}}},
                            {"models/qwen.gguf", {{"sha256", base::file_sha256(folder() / "models/qwen.gguf")}}}};
        fixtures::write_text(folder() / std::string(AI_MANIFEST_NAME),
                             json{{"files", files},
                                  {"runtime", "bin/llama-cli"},
                                  {"model", "models/qwen.gguf"},
                                  {"model_repo", "Qwen/Qwen-synthetic"},
                                  {"model_revision", "r1"}}
                                 .dump());
    }
    fs::path folder() const { return resources_.path() / std::string(AI_FOLDER_NAME); }
    void scenario(const std::string& text) { fixtures::write_text(folder() / "scenario.txt", text); }
    // Starts a run with the model folder as the program's resources.
    json propose_text(const std::string& text) {
        const fixtures::ResourceRootScope scope(resources_.path());
        return ask("ondri_propose", {{"text", text}});
    }
    json finished_ai() {
        json ai;
        EXPECT_TRUE(fixtures::eventually([&] {
            ai = status()["ai"];
            return ai["state"] != "running";
        }));
        return ai;
    }

    fixtures::TempDir resources_;
};

TEST_F(OndriLocalModelTest, AnAnswerIsFiledAsAProposalForReview) {
    {
        const fixtures::ResourceRootScope scope(resources_.path());
        EXPECT_EQ(status()["ai"], (json{{"state", "idle"}, {"message", AI_STATE_IDLE}})) << "a model is installed";
    }
    scenario("answer\n{\"features\": [\"gather\", \"fishing\"]}\n");
    EXPECT_EQ(propose_text("   "), MSG_ONDRI_REQUEST_LENGTH);
    EXPECT_EQ(propose_text(std::string(4001, 'a')), MSG_ONDRI_REQUEST_LENGTH);
    EXPECT_EQ(propose_text("채집하고 낚시"), (json{{"started", true}, {"queued", false}, {"executed", false}}));
    const json ai = finished_ai();
    EXPECT_EQ(ai["state"], "complete");
    EXPECT_EQ(ai["message"], AI_STATE_FILED);
    EXPECT_EQ(ai["evidence"]["model"], "Qwen/Qwen-synthetic");
    const json listed = status()["proposals"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], ai["proposal_id"]);
    EXPECT_EQ(listed[0]["source"], SOURCE_LOCAL_MODEL);
    EXPECT_EQ(listed[0]["request"], "채집하고 낚시");
    EXPECT_EQ(listed[0]["features"], (json{"gather", "fishing"}));
    EXPECT_EQ(listed[0]["reason"], AI_PROPOSAL_REASON);
    EXPECT_TRUE(items().empty()) << "a proposal is never queued by itself";

    scenario("answer\n{\"features\": []}\n");
    propose_text("없는 기능");
    const json none = finished_ai();
    EXPECT_EQ(none["state"], "complete");
    EXPECT_EQ(none["message"], AI_STATE_NO_FEATURE);
    EXPECT_FALSE(none.contains("proposal_id"));
    EXPECT_EQ(status()["proposals"].size(), 1u) << "nothing written";

    scenario("answer\n{\"features\": [\"teleport\"]}\n");
    propose_text("순간이동");
    const json refused = finished_ai();
    EXPECT_EQ(refused["state"], "error");
    EXPECT_EQ(refused["message"], std::string(MSG_UNKNOWN_FEATURE) + "teleport");
    EXPECT_EQ(status()["proposals"].size(), 1u);
}

TEST_F(OndriLocalModelTest, ACancelEndsTheRunningRuntimeAndASecondRunIsRefusedMeanwhile) {
    EXPECT_EQ(ask("ondri_cancel_ai"), (json{{"requested", true}})) << "nothing runs: still answered";
    const fs::path fifo = resources_.path() / "started.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    scenario("hang\n" + fifo.string() + "\n");
    ASSERT_EQ(propose_text("채집")["started"], true);
    {
        std::ifstream started(fifo);
        std::string line;
        ASSERT_TRUE(std::getline(started, line));
    }
    EXPECT_EQ(status()["ai"]["state"], "running");
    EXPECT_EQ(propose_text("낚시"), MSG_ONDRI_AI_BUSY);
    EXPECT_EQ(ask("ondri_cancel_ai"), (json{{"requested", true}}));
    const json ai = finished_ai();
    EXPECT_EQ(ai, (json{{"state", "error"}, {"message", MSG_AI_CANCELLED}}));
    EXPECT_TRUE(status()["proposals"].empty());
}

}  // namespace
}  // namespace mini_torvek
