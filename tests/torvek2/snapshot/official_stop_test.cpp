// The guarded official stop on an armed adapter and the fake game tool: the
// answers of the tool, the refusals before the intent, a user stop before
// and after the intent, a hang, a dry run and a repeated operation id.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "fixtures/quest_input/quest_input.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/io/cli_readonly.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/io/live_io.hpp"
#include "torvek2/snapshot/official_stop.hpp"

namespace torvek2 {
namespace official_stop_test {

using json = nlohmann::json;
using std::chrono::milliseconds;

// An armed adapter, the fake tool offering the stop, and gates that accept
// an activity whose state is "Stop".
struct StopRig {
    explicit StopRig(fixtures::QuestInputOptions options = {}) : desk(options) {
        cli.reply("capabilities", {{"commands", json::array({{{"Command", "get_activity"}}, {{"Command", "stop_action"}}})}});
        gates.activity_stoppable = [](const json& activity) { return text_is(value_of(activity, "body"), "state", "Stop"); };
    }
    fixtures::QuestInputDesk desk;
    fixtures::FakeCli cli{desk.dir / "tool"};
    CliRunner runner;  // the client's runner (the real one when empty)
    StopGates gates;
    StopLauncher launcher;  // the real one when empty

    json command() {
        return {{"kind", "official_stop"},
                {"method", "stop_action"},
                {"params", nullptr},
                {"role", "gather.owned.stop"},
                {"observed_at", utc_now(desk.clock)},
                {"session_id", "s-1"},
                {"character_id", "77"},
                {"input_epoch", desk.input().input_epoch()},
                {"owned_operation_id", "run:gather:3:0"},
                {"current_activity", {{"ok", true}, {"observed_at", utc_now(desk.clock)}, {"body", {{"state", "Stop"}}}}},
                {"goal_evidence", {{{"kind", "gathered"}, {"count", 10}}}},
                {"source_refs", {"gather.route"}},
                {"source", "gather planner"}};
    }
    InputContext context() {
        InputContext context;
        context.session_id = "s-1";
        context.character_id = "77";
        if (const auto window = desk.input().bound_window()) context.window = *window;
        return context;
    }
    json send(const json& command, const std::string& id = "run:gather:4:0") {
        CliReadOnlyClient client(cli.executable(), std::nullopt, runner, CLI_TIMEOUT, desk.clock);
        GuardedOfficialStop stop(desk.input(), client, gates, launcher, StopTimeouts{milliseconds(30'000), milliseconds(5'000)});
        return stop.send(command, id, context());
    }
    json stored(const std::string& id = "run:gather:4:0") {
        std::string fingerprint;
        json receipt;
        return desk.input().ledger().get(id, &fingerprint, &receipt) ? receipt : json();
    }
};

TEST(OfficialStop, TheToolsAnswerDecidesTheReceipt) {
    struct Case {
        const char* what;
        json answer;
        const char* status;
        const char* reason;
        bool no_effect;
    };
    const std::vector<Case> cases = {
        {"accepted with a message", {{"stdout", R"({"status":"accepted","body":{"message":"stopped"}})"}}, "sent_unconfirmed",
         "stop_accepted_current_idle_effect_required", false},
        {"the state was not stoppable", {{"stdout", R"({"error":"invalid_state"})"}}, "no_effect", "official_explicit_invalid_state", true},
        {"a blank message", {{"stdout", R"({"status":"accepted","body":{"message":"  "}})"}}, "unknown", "stop_response_does_not_confirm_effect",
         false},
        {"a non-zero exit", {{"stdout", R"({"message":"stopped"})"}, {"exit", 3}}, "unknown", "stop_response_does_not_confirm_effect", false},
        {"no JSON", {{"stdout", "stopped"}}, "unknown", "stop_dispatch_outcome_unknown:parse_error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopRig rig;
        rig.cli.answer("stop_action", c.answer);
        const json receipt = rig.send(rig.command());
        EXPECT_EQ(receipt["status"], c.status) << receipt;
        EXPECT_EQ(receipt["reason"], c.reason);
        EXPECT_EQ(receipt["attempted"], true);
        EXPECT_EQ(receipt["explicit_no_effect"], c.no_effect);
        EXPECT_EQ(receipt["process_created"], true);
        EXPECT_EQ(receipt["dispatch_boundary"], "owned_process_created");
        EXPECT_EQ(receipt["effect_confirmed"], false);
        EXPECT_EQ(receipt["cli_sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(rig.stored(), receipt);
        ASSERT_EQ(rig.cli.starts("stop_action").size(), 1u);

        // The same id and command again: the stored receipt, nothing started.
        const json again = rig.send(receipt["command"]);
        EXPECT_EQ(again["duplicate_prevented"], true);
        EXPECT_EQ(again["status"], c.status);
        EXPECT_EQ(rig.cli.starts("stop_action").size(), 1u);
        json other = receipt["command"];
        other["owned_operation_id"] = "run:gather:9:0";
        EXPECT_EQ(rig.send(other)["reason"], "operation_id_reused_with_different_stop");
    }
}

TEST(OfficialStop, RefusalsBeforeTheIntentRecordNothing) {
    struct Case {
        const char* what;
        std::function<void(StopRig&, json&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"another method", [](StopRig&, json& c) { c["method"] = "get_activity"; }, "only_source_owned_stop_action_without_arguments"},
        {"arguments", [](StopRig&, json& c) { c["params"] = {{"force", true}}; }, "only_source_owned_stop_action_without_arguments"},
        {"no goal evidence", [](StopRig&, json& c) { c.erase("goal_evidence"); }, "owned_native_action_goal_and_source_required"},
        {"another character", [](StopRig&, json& c) { c["character_id"] = "78"; }, "stop_owner_changed"},
        {"an activity that is not a Stop", [](StopRig&, json& c) { c["current_activity"]["body"]["state"] = "Idle"; },
         "current_free_Stop_eligibility_required"},
        {"an activity 5.1 s old",
         [](StopRig& r, json& c) { c["current_activity"]["observed_at"] = utc_now(r.desk.clock); r.desk.clock.advance(milliseconds(5100)); },
         "current_Stop_activity_stale"},
        {"a zoneless activity time", [](StopRig&, json& c) { c["current_activity"]["observed_at"] = "2026-05-01T00:00:00"; },
         "current_Stop_activity_stale"},
        {"another lease", [](StopRig&, json& c) { c["input_epoch"] = "old-epoch"; }, "same_armed_input_epoch_required"},
        {"a tool without the stop",
         [](StopRig& r, json&) { r.cli.live("capabilities", {{"commands", json::array({{{"Command", "get_activity"}}})}}); },
         "current_official_stop_capability_unavailable"},
        {"a user stop while capabilities are read",
         [](StopRig& r, json&) {
             r.runner = [&r](const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
                 r.desk.input().stop("user_stop");
                 return child_process_runner()(arguments, timeout);
             };
         },
         "user_stop"},
        {"a cleanup stop the termination gate refuses",
         [](StopRig& r, json& c) {
             c["cleanup_only"] = true;
             r.gates.validate_gather_termination_stop = [](const json&, const InputContext&) { return std::string("gather_step_not_terminated"); };
         },
         "gather_step_not_terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopRig rig;
        json command = rig.command();
        c.change(rig, command);
        const json receipt = rig.send(command);
        EXPECT_EQ(receipt["status"], "blocked");
        EXPECT_EQ(receipt["reason"], c.reason);
        EXPECT_EQ(receipt["attempted"], false);
        EXPECT_TRUE(rig.stored().is_null());
        EXPECT_TRUE(rig.cli.starts("stop_action").empty());
    }
}

TEST(OfficialStop, AStopAfterTheIntentOrAHangNeverReplays) {
    // A user stop once the intent is recorded: the tool is never started.
    {
        StopRig rig;
        int gate_calls = 0;
        rig.gates.validate_gather_termination_stop = [&](const json&, const InputContext&) {
            if (++gate_calls == 3) rig.desk.input().stop("user_stop");
            return std::string();
        };
        json command = rig.command();
        command["cleanup_only"] = true;
        const json receipt = rig.send(command);
        EXPECT_EQ(receipt["status"], "blocked");
        EXPECT_EQ(receipt["reason"], "stop_cancelled_before_process_creation");
        EXPECT_EQ(receipt["explicit_no_effect"], true);
        EXPECT_EQ(rig.stored(), receipt);
        EXPECT_TRUE(rig.cli.starts("stop_action").empty());
    }
    // A tool that never answers is killed; the row stays unknown.
    struct Hung : StopProcess {
        explicit Hung(int& kills) : kills(kills) {}
        bool wait_for(std::chrono::milliseconds) override { return false; }
        void kill() override { ++kills; }
        std::string output() override { return {}; }
        std::optional<int> exit_code() override { return std::nullopt; }
        int& kills;
    };
    StopRig rig;
    int kills = 0;
    std::vector<std::vector<std::string>> launched;
    rig.launcher = [&](const std::vector<std::string>& arguments) -> std::unique_ptr<StopProcess> {
        launched.push_back(arguments);
        return std::make_unique<Hung>(kills);
    };
    const json receipt = rig.send(rig.command());
    EXPECT_EQ(receipt["status"], "unknown");
    EXPECT_EQ(receipt["reason"], "stop_dispatch_outcome_unknown:timeout");
    EXPECT_EQ(kills, 1);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], (std::vector<std::string>{rig.cli.executable().string(), "stop_action"}));
    EXPECT_EQ(rig.stored()["status"], "unknown");
    // Never again for that id.
    EXPECT_EQ(rig.send(receipt["command"])["duplicate_prevented"], true);
    EXPECT_EQ(launched.size(), 1u);
}

TEST(OfficialStop, ADryRunStartsNothing) {
    fixtures::QuestInputOptions options;
    options.dry_run = true;
    StopRig rig(options);
    const json receipt = rig.send(rig.command());
    EXPECT_EQ(receipt["status"], "dry_run");
    EXPECT_EQ(receipt["reason"], "game_input_disabled");
    EXPECT_EQ(receipt["attempted"], false);
    EXPECT_TRUE(rig.stored().is_null());
    EXPECT_TRUE(rig.cli.starts().empty());
}

}  // namespace official_stop_test
}  // namespace torvek2
