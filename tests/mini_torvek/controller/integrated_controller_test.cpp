// The engine controller's envelope, its engine operations and its entry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/ui_only_controller.hpp"
#include "base/clock.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/execution_rules.hpp"

namespace mini_torvek {
namespace {

EngineControllerOptions options_at(const std::filesystem::path& data) {
    EngineControllerOptions options;
    options.data_path = data;
    return options;
}

using nlohmann::json;

class ControllerTest : public ::testing::Test {
protected:
    fixtures::TempDir dir_;
    IntegratedController controller_{options_at(dir_ / "data")};
};

json refusal(std::string_view code, std::string_view message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

TEST_F(ControllerTest, AnswersTheEnvelopeUntilClosed) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data"));
    const json snapshot = controller_.request("snapshot", json::object());
    EXPECT_EQ(snapshot["ok"], true);
    EXPECT_EQ(snapshot["data"]["busy"], false);
    EXPECT_EQ(snapshot["data"]["job"], nullptr);
    EXPECT_EQ(controller_.request("bootstrap", json::object())["data"]["version"], "1.1.0");
    EXPECT_EQ(controller_.request("not_a_page_action", json::object()), refusal("invalid_request", MSG_UNSUPPORTED_REQUEST));

    // The collector's thread ends as soon as it sees the stop.
    EXPECT_EQ(controller_.close(base::Seconds{120.0}), (json{{"worker_stopped", true}, {"collector_stopped", true}}));
    EXPECT_TRUE(controller_.closed());
    EXPECT_EQ(controller_.request("snapshot", json::object()), refusal("invalid_request", MSG_CLOSING));
    EXPECT_EQ(controller_.request("bootstrap", json::object()), refusal("invalid_request", MSG_CLOSING));
}

// The refusals a handler means, a missing key and a value of the wrong JSON
// type answer invalid_request; everything else is a failure of the operation.
TEST(ControllerErrorCodes, RefusalsAndMalformedValuesAreInvalidRequests) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string_view code;
    };
    const std::vector<Case> cases = {
        {"MiniError", [] { throw MiniError("거절"); }, "invalid_request"},
        {"a MiniError kind", [] { throw Cancelled("중지"); }, "invalid_request"},
        {"invalid_argument", [] { throw std::invalid_argument("bad"); }, "invalid_request"},
        {"domain_error", [] { throw std::domain_error("bad"); }, "invalid_request"},
        {"out_of_range", [] { (void)std::vector<int>{}.at(1); }, "operation_failed"},
        {"JSON type error", [] { (void)json(1).get<std::string>(); }, "invalid_request"},
        {"JSON missing key", [] { (void)json::object().at("x"); }, "invalid_request"},
        {"JSON array index", [] { (void)json::array().at(2); }, "operation_failed"},
        {"JSON parse error", [] { const json parsed = json::parse("{"); }, "operation_failed"},
        {"runtime_error", [] { throw std::runtime_error("disk"); }, "operation_failed"},
        {"logic_error", [] { throw std::logic_error("bug"); }, "operation_failed"},
    };
    for (const Case& c : cases) {
        try {
            c.fail();
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const std::exception& ex) {
            EXPECT_EQ(request_error_code(ex), c.code) << c.name;
        }
    }
}

TEST_F(ControllerTest, UpdateOperationsRunInTheirOrder) {
    EXPECT_EQ(controller_.engine_initialize(), (json{{"ready", true}}));
    EXPECT_THROW(controller_.engine_reset_status(), MiniError);
    EXPECT_THROW(controller_.engine_apply_rules(json::object()), MiniError);  // before the update reset
    EXPECT_EQ(controller_.engine_stop_reset(), (json{{"ready", true}, {"reset", true}}));
    EXPECT_EQ(controller_.status(), STATUS_TASK_RESET_DONE);
    EXPECT_EQ(controller_.engine_finish_update(), (json{{"ready", true}, {"restarted", false}}));
    EXPECT_EQ(controller_.status(), STATUS_UPDATE_FINISHED);
    EXPECT_THROW(controller_.engine_reset_status(), MiniError);  // the lock-out is lifted
}

TEST(ControllerUpdateReset, RunsTheStoresTaskResetOnceAndKeepsThePreferences) {
    fixtures::TempDir dir;
    const json before = {{"ui_settings", {{"appearance", {{"theme", "mint"}}}}},
                         {"map_movement_pending", {{"target", "x"}}},
                         {"quest_queue", {{"schema", 1}, {"running_id", "a"},
                                          {"items", {{{"id", "a"}, {"mission", json::object()}, {"status", "running"},
                                                      {"detail", ""}, {"progress", 3}}}}}}};
    fixtures::write_text(dir / "settings" / "state.json", before.dump());
    IntegratedController controller(options_at(dir.path()));
    EXPECT_EQ(controller.engine_stop_reset(), (json{{"ready", true}, {"reset", true}}));
    const json after = json::parse(fixtures::read_text(dir / "settings" / "state.json"));
    EXPECT_FALSE(after.contains("map_movement_pending")) << after;
    EXPECT_EQ(after["quest_queue"]["running_id"], nullptr);
    EXPECT_EQ(after["quest_queue"]["items"][0]["status"], "pending");
    EXPECT_EQ(after["ui_settings"], before["ui_settings"]);
    // Asked again, the reset is not repeated.
    fixtures::write_text(dir / "settings" / "state.json", before.dump());
    EXPECT_EQ(controller.engine_reset_status(), (json{{"ready", true}, {"reset", true}}));
    EXPECT_EQ(json::parse(fixtures::read_text(dir / "settings" / "state.json")), before);
}

TEST_F(ControllerTest, SettingsSaveMergesThePatchAndBootstrapReadsItBack) {
    const json first = controller_.request(
        "settings_save", {{"settings", {{"appearance", {{"scale_percent", 125}, {"theme", "light"}}}, {"list", {1, 2}}}}});
    ASSERT_EQ(first["ok"], true) << first;
    // Objects merge key by key; other values, arrays included, replace.
    const json second = controller_.request(
        "settings_save", {{"settings", {{"appearance", {{"scale_percent", 90}}}, {"list", {3}},
                                        {"chat", {{"x", 1}}}, {"acquisition", {{"identity", "a"}, {"keep", true}}}}}});
    const json expected = {{"appearance", {{"scale_percent", 90}, {"theme", "light"}}},
                           {"list", {3}},
                           {"acquisition", {{"keep", true}}}};
    EXPECT_EQ(second["data"]["settings"], expected);
    EXPECT_EQ(second["data"]["repeat_interval"], (json{{"minimum", 1.0}, {"maximum", 3.0}}));
    const json shown = controller_.request("bootstrap", json::object())["data"]["settings"];
    EXPECT_EQ(shown["appearance"], expected["appearance"]);
    EXPECT_EQ(shown["list"], expected["list"]);
    EXPECT_EQ(controller_.request("settings_save", json::object())["data"]["settings"], expected);

    // The preferences are kept in settings/state.json: the next engine on this data root reads them back.
    const json state = json::parse(fixtures::read_text(dir_ / "data" / "settings" / "state.json"));
    EXPECT_EQ(state["ui_settings"], expected);
    // Without a repeat in the patch the stored interval is left as it is.
    EXPECT_FALSE(state.contains("repeat_interval")) << state;
    IntegratedController next(options_at(dir_ / "data"));
    EXPECT_EQ(next.request("bootstrap", json::object())["data"]["settings"]["appearance"], expected["appearance"]);

    EXPECT_EQ(controller_.request("settings_save", {{"settings", json::array()}}),
              refusal("invalid_request", MSG_SETTINGS_NOT_OBJECT));
    controller_.close(base::Seconds{0.0});
    EXPECT_EQ(controller_.request("settings_save", {{"settings", json::object()}}), refusal("invalid_request", MSG_CLOSING));
}

TEST_F(ControllerTest, RepeatIntervalIsMirroredFromTheRepeatSectionAndChecked) {
    const auto save = [&](const json& repeat) {
        return controller_.request("settings_save", {{"settings", {{"repeat", repeat}}}});
    };
    const std::pair<json, json> accepted[] = {
        {{{"minimum", 2}, {"maximum", 5.5}}, {{"minimum", 2.0}, {"maximum", 5.5}}},
        {{{"minimum", "0"}, {"maximum", " 4 "}}, {{"minimum", 0.0}, {"maximum", 4.0}}},
        {{{"minimum", 3}, {"maximum", 3}}, {{"minimum", 3.0}, {"maximum", 3.0}}},
    };
    for (const auto& [repeat, interval] : accepted) {
        const json answer = save(repeat);
        EXPECT_EQ(answer["data"]["repeat_interval"], interval) << answer;
        EXPECT_EQ(json::parse(fixtures::read_text(dir_ / "data" / "settings" / "state.json"))["repeat_interval"], interval);
    }
    const std::string before = fixtures::read_text(dir_ / "data" / "settings" / "state.json");
    const std::pair<json, std::string_view> refused[] = {
        {{{"minimum", "soon"}, {"maximum", 3}}, MSG_REPEAT_NOT_NUMBER},
        {{{"minimum", 1}, {"maximum", true}}, MSG_REPEAT_NOT_NUMBER},
        {{{"minimum", -1}, {"maximum", 3}}, MSG_REPEAT_RANGE},
        {{{"minimum", 4}, {"maximum", 3}}, MSG_REPEAT_RANGE},
    };
    for (const auto& [repeat, message] : refused) EXPECT_EQ(save(repeat), refusal("invalid_request", message)) << repeat;
    // A refused save changes nothing on disk.
    EXPECT_EQ(fixtures::read_text(dir_ / "data" / "settings" / "state.json"), before);
}

TEST_F(ControllerTest, BootstrapReadsTheExpandedSettingsPreference) {
    EXPECT_EQ(controller_.request("bootstrap", json::object())["data"]["settings"]["automation"]["settings_expanded"],
              false);
    controller_.request("settings_save", {{"settings", {{"automation", {{"settings_expanded", true}}}}}});
    EXPECT_EQ(controller_.request("bootstrap", json::object())["data"]["settings"]["automation"]["settings_expanded"],
              true);
}

TEST(EngineEntryTest, OffersTheActionTableAndAllFiveOperations) {
    const EngineModule& module = engine_entry();
    EXPECT_EQ(module.actions, IntegratedController::ACTIONS());
    EXPECT_EQ(module.operations.size(), std::size(ENGINE_OPERATIONS));
    fixtures::TempDir dir;
    auto controller = module.create(options_at(dir.path()));
    EXPECT_EQ(controller->request("snapshot", json::object())["ok"], true);
    // The rows the composed objects registered are exactly the announced ones.
    EXPECT_EQ(dynamic_cast<IntegratedController&>(*controller).served_actions(), IntegratedController::ACTIONS());
}

TEST_F(ControllerTest, UiAssetAnswersTheAssetOrTheReadersRefusal) {
    fixtures::TempDir res;
    fixtures::write_text(res / "web-ui/assets/mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    const fixtures::ResourceRootScope resources(res.path());
    const json served = controller_.request("ui_asset", {{"path", "assets/mark.svg"}});
    ASSERT_EQ(served["ok"], true) << served.dump();
    EXPECT_EQ(served["data"]["data_url"].get<std::string>().rfind("data:image/svg+xml", 0), 0u);
    EXPECT_EQ(controller_.request("ui_asset", {{"path", "assets/../x.svg"}})["error"]["code"], "invalid_request");
    EXPECT_EQ(controller_.request("ui_asset", {{"path", "assets/missing.svg"}})["error"]["code"], "operation_failed");
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

TEST(UIOnlyController, AnswersThePageAndRefusesGameIo) {
    fixtures::TempDir dir;
    bool host_guard_ran = false;
    EngineControllerOptions options = options_at(dir.path());
    options.execution_guard = [&] { host_guard_ran = true; };
    options.ui_check = true;
    const auto controller = engine_entry().create(options);
    const nlohmann::json refusal = {
        {"ok", false}, {"error", {{"code", "ui_check_no_game_io"}, {"message", std::string(MSG_UI_CHECK_REFUSED)}}}};
    for (const char* action : {"start", "operation_run", "ondri_run", "chat_send", "music_action", "ui_asset",
                               "map_atlas_move", "map_atlas_stop", "no_such_action"}) {
        EXPECT_EQ(controller->request(action, nlohmann::json("not even an object")), refusal) << action;
    }
    const auto snapshot = controller->request("snapshot", nlohmann::json::object());
    EXPECT_EQ(snapshot["data"]["status"], std::string(STATUS_UI_CHECK));
    EXPECT_EQ(controller->request("bootstrap", nlohmann::json::object())["ok"], true);
    // Admitted map actions reach the controller's own handling.
    for (const char* action : {"map_atlas_state", "map_catalog_query"}) {
        EXPECT_NE(controller->request(action, nlohmann::json::object())["error"]["code"], "ui_check_no_game_io");
    }
    EXPECT_EQ(UIOnlyController::ADMITTED().size(), 15u);
    EXPECT_FALSE(host_guard_ran);
    EXPECT_FALSE(UIOnlyController::tracking());
    EXPECT_EQ(NoGameConnector::path(), "UI-CHECK-NO-CLI.exe");
    try {
        NoGameConnector().run("quest list");
        ADD_FAILURE();
    } catch (const MiniError& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_UI_CHECK_DENIED);
    }
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

nlohmann::json rules_doc(const std::string& revision) {
    return {{"schema", 1}, {"revision", revision}, {"values", nlohmann::json::object()}};
}

// A document the rules refuse (an unknown schema).
const nlohmann::json REFUSED_RULES = {{"schema", 99}, {"revision", "bad"}, {"values", nlohmann::json::object()}};

// A rules package replaces the user's rules only after keeping a copy of
// them; a refused document puts the previous file back (or removes one that
// did not exist).
TEST(ControllerApplyRules, KeepsTheUsersRulesAndRestoresThemOnARefusal) {
    fixtures::TempDir dir;
    base::VirtualClock clock(base::WallTime{std::chrono::seconds{1'800'000'000}});  // 2027-01-15T08:00:00Z
    EngineControllerOptions options = options_at(dir.path());
    options.clock = &clock;
    IntegratedOptions integrated;
    integrated.web = controller_options(options);
    // The collector's thread would move the virtual clock on its own.
    integrated.web.start_tracking = false;
    IntegratedController controller(std::move(integrated));
    const std::filesystem::path user = dir.path() / "settings" / "ui-rules" / "execution.json";
    const auto refusal = [&](const nlohmann::json& document) {
        try {
            controller.engine_apply_rules(document);
        } catch (const MiniError& ex) {
            return std::string(ex.what());
        }
        return std::string("applied");
    };
    EXPECT_EQ(refusal(rules_doc("early")), MSG_RULES_NEED_RESET);
    controller.engine_stop_reset();
    controller.engine_reset_status();

    // A refused document when the user had no rules file leaves none.
    EXPECT_NE(refusal(REFUSED_RULES), "applied");
    EXPECT_FALSE(std::filesystem::exists(user));

    const auto first = controller.engine_apply_rules(rules_doc("pkg-1"));
    EXPECT_EQ(first["revision"], "pkg-1");
    EXPECT_EQ(first["backup"], nullptr);
    const std::string user_bytes = fixtures::read_text(user);

    const std::filesystem::path folder = user.parent_path();
    const auto second = controller.engine_apply_rules(rules_doc("pkg-2"));
    EXPECT_EQ(second["backup"], (folder / "execution.before-update-20270115T080000Z.json").string());
    EXPECT_EQ(fixtures::read_text(folder / "execution.before-update-20270115T080000Z.json"), user_bytes);
    const auto third = controller.engine_apply_rules(rules_doc("pkg-3"));
    EXPECT_EQ(third["backup"], (folder / "execution.before-update-20270115T080000Z-2.json").string());

    // A refused document puts the user's file back byte for byte.
    const std::string before = fixtures::read_text(user);
    EXPECT_NE(refusal(REFUSED_RULES), "applied");
    EXPECT_EQ(fixtures::read_text(user), before);
    EXPECT_EQ(execution_rules::manager()->active()->revision(), "pkg-3");

    // The kept copies are in the display log.
    const std::string log = fixtures::read_text(dir.path() / "logs" / "execution-log.jsonl");
    EXPECT_NE(log.find("execution.before-update-20270115T080000Z-2.json"), std::string::npos);
}

}  // namespace
}  // namespace mini_torvek
