// Material child runs: a crafting node short of 목재 starts one supply,
// returns to the field, runs its material goal as a child run with its own
// journal beside the parent's, and is handed back and planned afresh while
// its materials stay protected until it completes. On the shipped recipe
// files, with the supply world of the quest core fixtures; the return
// planner is scripted here (it has its own tests), the rest is real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/material_run.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/material_execution.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/run_state.hpp"

namespace torvek2::material_execution_test {
namespace {

namespace fs = std::filesystem;
namespace fq = fixtures::quest_core;
namespace me = material_execution;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* SHORTAGE = "craft_material_bag_shortage:목재";

// One run of the short crafting node, ticked one virtual second apart.
struct MaterialRunRig {
    base::VirtualClock clock{fq::material_run_start(), false};
    fixtures::TempDir dir;
    fs::path path = dir / "arbeit-q7001.json";
    std::deque<json> returns;  // the return planner's answers; none: the field is proven now
    ExecutorHooks hooks;
    fq::ScriptedPlanner planner;
    fq::ScriptedObserver observer{clock};
    fq::RecordingPort port;
    std::unique_ptr<GraphExecutor> run;
    std::int64_t sequence = 1;
    std::int64_t wood = 4;
    std::function<void(json&)> shape;

    MaterialRunRig() {
        hooks.material = me::material_runs(TORVEK_BIN_DIR, [this](const json&, const json& snapshot, const json&, const json&, const json&) {
            if (!returns.empty()) {
                json answer = returns.front();
                returns.pop_front();
                return PlannerResult::from_json(std::move(answer));
            }
            return PlannerResult::from_json(fq::material_run_field_returned(snapshot));
        });
    }
    void open(bool resume) { run = std::make_unique<GraphExecutor>(fq::material_run_graph(), path, MODE_LIVE, resume, clock, hooks); }
    // The node's navigation pending, the run started.
    void seeded() {
        fq::seed_material_run(path, clock);
        open(true);
        run->start(true);
    }
    json tick() {
        clock.advance(seconds(1));
        json s = fq::material_run_snapshot(clock, sequence++, wood);
        if (shape) shape(s);
        observer.push(std::move(s));
        return run->tick(observer, port, planner.planner());
    }
    const json& supply() const { return run->record().at("material_supply"); }
    fs::path child_path() const {
        return me::child_journal(path, value_text(supply().at("id")), 0, 0);
    }
    // A child input's receipt, prepared now.
    json child_receipt() { return fq::material_run_child_receipt(utcnow(clock)); }
    int events(const std::string& kind) const {
        int n = 0;
        for (const json& e : run->record().at("events")) n += e.at("kind") == kind;
        return n;
    }
    // Started, back on the field, the first child due.
    void to_child() {
        seeded();
        planner.push(fq::waiting(SHORTAGE));
        ASSERT_EQ(tick().at("reason"), "material_supply_started");
        ASSERT_EQ(tick().at("reason"), "material_child_ready") << run->report().dump();
    }
};

struct MaterialExecutionTest : ::testing::Test {
    paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
};

TEST_F(MaterialExecutionTest, OnlyARecipeMaterialWaitStartsASupply) {
    struct Case {
        const char* reason;
        bool navigation_pending;
        const char* ends_with;
        bool supply;
    };
    const Case cases[] = {
        {SHORTAGE, true, "material_supply_started", true},
        {"current_craft_material_shortage_or_amount_changed", true, "material_supply_started", true},
        {"craft_material_goal_reserved_shortage:목재", true, "material_supply_started", true},
        {"craft_material_bag_shortage", true, "craft_material_bag_shortage", false},
        {"inventory_shortage", true, "inventory_shortage", false},
        // No pending navigation to suspend: the supply cannot begin and says why.
        {SHORTAGE, false, "material_owned_parent_navigation_pending_required", false},
    };
    for (const Case& c : cases) {
        MaterialRunRig rig;
        if (c.navigation_pending) {
            rig.seeded();
        } else {
            rig.open(false);
            rig.run->start(true);
        }
        rig.planner.push(fq::waiting(c.reason));
        const json report = rig.tick();
        EXPECT_EQ(report.at("reason"), c.ends_with) << c.reason;
        EXPECT_EQ(rig.supply().is_object(), c.supply) << c.reason;
        EXPECT_EQ(report.at("status"), c.supply ? "running" : "waiting") << c.reason;
        EXPECT_EQ(rig.events("material_goal_created"), c.supply ? 1 : 0) << c.reason;
        EXPECT_EQ(rig.events("material_goal_gap"), c.navigation_pending ? 0 : 1) << c.reason;
    }
    // With a supply active the node is not planned again and no second supply starts.
    MaterialRunRig rig;
    rig.seeded();
    rig.planner.fallback = [](const json&, const json&, const json&) { return fq::waiting(SHORTAGE); };
    rig.tick();
    const json first = rig.supply();
    rig.returns.push_back({{"status", "waiting"}, {"reason", "current_source_return_surface_required"}});
    EXPECT_EQ(rig.tick().at("reason"), "current_source_return_surface_required");
    EXPECT_EQ(rig.planner.calls.size(), 1u);
    EXPECT_EQ(rig.events("material_goal_created"), 1);
    EXPECT_EQ(rig.supply(), first);
}

TEST_F(MaterialExecutionTest, AChildRunSuppliesTheMaterialAndTheParentIsPlannedAfreshWhileItsMaterialsStayProtected) {
    MaterialRunRig rig;
    rig.to_child();
    const json graph = rig.supply().at("child_graph");
    EXPECT_EQ(graph.at("quest_id"), 7001);
    EXPECT_EQ(graph.at("title"), "나무 검 만들기 / recipe material");
    ASSERT_EQ(graph.at("nodes").size(), 1u);
    const json child_node = graph["nodes"][0];
    EXPECT_EQ(child_node.at("op"), "inventory.hold");
    const fs::path child_path = rig.child_path();
    EXPECT_EQ(child_path.filename().string(),
              "arbeit-q7001.material." + value_text(rig.supply()["id"]).substr(0, 16) + ".pass0.0.json");

    // The child observes, plans and sends on its own record.
    const json receipt = rig.child_receipt();
    rig.planner.push(fq::action(fq::click_proposal(child_node.at("id")), receipt));
    json report = rig.tick();
    EXPECT_EQ(report.at("reason"), "input_requires_effect_observation");
    EXPECT_EQ(rig.observer.last_node.at("id"), child_node.at("id"));
    EXPECT_EQ(rig.planner.calls.back().node.at("id"), child_node.at("id"));
    ASSERT_TRUE(fs::exists(child_path));
    const json child_record = base::read_json_file_strict(child_path);
    ASSERT_EQ(rig.port.sent_ids.size(), 1u);
    EXPECT_EQ(rig.port.sent_ids[0].rfind(value_text(child_record.at("run_id")) + ":", 0), 0u);
    EXPECT_EQ(child_record.at("material_ancestry"), rig.supply().at("ancestry"));
    EXPECT_EQ(rig.supply().at("child_pending").at("planner_receipt"), receipt);
    EXPECT_EQ(report.at("active_pending"), rig.supply().at("child_pending"));
    EXPECT_EQ(pending_json(rig.run->observation_pending()), rig.supply().at("child_pending"));

    // Complete, but the bag was read no later than the child's input: the
    // parent waits and the child stays open, asked again next tick.
    rig.wood = 10;
    rig.shape = [&receipt](json& s) { s["inventory"]["observed_at"] = receipt.at("observed_at"); };
    rig.planner.push(fq::complete(json::array({{{"source", "current bag"}, {"confirmed", true}}})));
    report = rig.tick();
    EXPECT_EQ(report.at("reason"), "material_child_inventory_not_after_owned_input");
    EXPECT_EQ(rig.supply().at("child_report").at("status"), "complete");
    EXPECT_EQ(fixtures::error_text([&] { Journal other(child_path, true); }), "run_already_owned");

    // A newer bag read: the completion is taken and the child closed.
    rig.shape = nullptr;
    const std::size_t planned = rig.planner.calls.size();
    rig.tick();
    EXPECT_EQ(rig.planner.calls.size(), planned);
    ASSERT_EQ(rig.supply().at("child_completions").size(), 1u);
    EXPECT_EQ(rig.supply().at("child_completions")[0].at("result").at("child_journal"), child_path.string());
    EXPECT_FALSE(rig.supply().contains("child_graph"));
    { Journal free(child_path, true); }

    // Back on the field with every material usable: the parent is handed back.
    report = rig.tick();
    EXPECT_EQ(report.at("reason"), "material_parent_replan_from_current_field");
    EXPECT_EQ(report.at("status"), "running");
    EXPECT_TRUE(rig.run->record().at("material_supply").is_null());
    EXPECT_TRUE(rig.run->record().at("pending").is_null());
    ASSERT_EQ(rig.run->record().at("material_commitments").size(), 1u);
    EXPECT_EQ(rig.events("material_parent_resumed"), 1);

    // Planned afresh, without the old receipt, with its 목재 protected until it completes.
    rig.planner.push(fq::complete(json::array({{{"source", "crafted"}, {"confirmed", true}}})));
    report = rig.tick();
    const auto& call = rig.planner.calls.back();
    EXPECT_EQ(call.node.at("id"), "craft-sword");
    EXPECT_TRUE(call.receipt.is_null());
    ASSERT_EQ(call.snapshot.at("material_protections").size(), 1u);
    const json& row = call.snapshot["material_protections"][0];
    EXPECT_EQ(row.at("item_name"), "목재");
    EXPECT_EQ(row.at("required_quantity"), 5);
    EXPECT_EQ(row.at("confirmed"), true);
    EXPECT_EQ(row.at("parent_node_id"), "craft-sword");
    EXPECT_EQ(row.at("quest_objective"), false);
    EXPECT_EQ(report.at("reason"), "effect_confirmed");
    EXPECT_TRUE(rig.run->record().at("material_commitments").empty());
    EXPECT_EQ(rig.events("material_protection_released"), 1);
}

TEST_F(MaterialExecutionTest, TheWayBackToTheFieldSendsOneCloseAtATimeEachOnlyAfterThePreviousWasSeen) {
    MaterialRunRig rig;
    rig.seeded();
    rig.planner.push(fq::waiting(SHORTAGE));
    rig.tick();
    const auto close = [&](bool seen) {
        json result = fq::action(fq::click_proposal("craft-sword"), {{"phase", "material_return.close"}, {"observed_at", utcnow(rig.clock)}});
        if (seen) result["effect_evidence"] = json::array({{{"source", "current surface"}, {"confirmed", true}}});
        return result;
    };
    struct Step {
        const char* what;
        json answer;
        std::function<void()> arrange;
        const char* reason;
        std::size_t sent;
        std::size_t holds;  // which sent input the stored intent is
    };
    const Step steps[] = {
        {"the first close", close(false), nullptr, "material_return_input_requires_effect_observation", 1, 0},
        {"another close before the first was seen", close(false), nullptr, "owned_close_effect_not_observed", 1, 0},
        {"a close the port cannot prepare", close(true), [&] { rig.port.prepare_error = "target_gone"; }, "material_return_preparation_failed:target_gone", 1, 0},
        {"a close refused before dispatch", close(true), [&] { rig.port.prepare_error.reset(); rig.port.outcome = fq::SendOutcome::blocked; },
         "material_return_blocked_before_dispatch", 2, 0},
        {"the next close once the first was seen", close(true), [&] { rig.port.outcome = fq::SendOutcome::sent; },
         "material_return_input_requires_effect_observation", 3, 2},
    };
    std::string first_id;
    for (const Step& step : steps) {
        if (step.arrange) step.arrange();
        rig.returns.push_back(step.answer);
        EXPECT_EQ(rig.tick().at("reason"), step.reason) << step.what;
        EXPECT_EQ(rig.port.sent_ids.size(), step.sent) << step.what;
        EXPECT_EQ(rig.supply().at("return_pending").at("operation_id"), rig.port.sent_ids.at(step.holds)) << step.what;
        if (first_id.empty()) first_id = rig.port.sent_ids.front();
    }
    EXPECT_NE(first_id.find(":craft-sword:material-return:"), std::string::npos) << first_id;
    // The refused close left the first intent in place; the next replaced it
    // and keeps it (only it) as the one it replaced.
    EXPECT_EQ(rig.events("material_return_not_attempted"), 1);
    const json intent = rig.supply().at("return_pending");
    EXPECT_EQ(intent.at("status"), "sent_unconfirmed");
    EXPECT_EQ(intent.at("previous").at("operation_id"), first_id);
    EXPECT_FALSE(intent.at("previous").contains("previous"));
    EXPECT_EQ(pending_json(rig.run->observation_pending()), intent);
    EXPECT_EQ(rig.run->report().at("active_pending"), intent);
    EXPECT_TRUE(rig.run->material_observation_context().material_return_requested);
    // The field proven: the first child is due and the return intent stays
    // until that child's goal is taken.
    EXPECT_EQ(rig.tick().at("reason"), "material_child_ready");
    EXPECT_EQ(rig.supply().at("return_pending"), intent);
}

TEST_F(MaterialExecutionTest, AReportAfterARestartNeverOpensTheChildAndAResumedChildNeverResends) {
    MaterialRunRig rig;
    rig.to_child();
    const json child_id = rig.supply().at("child_graph").at("nodes")[0].at("id");
    rig.planner.push(fq::action(fq::click_proposal(child_id), rig.child_receipt()));
    rig.tick();
    const fs::path named = rig.child_path();
    rig.run->close();

    // Resumed: the report shows the stored child pending and takes no child lock.
    rig.open(true);
    const json report = rig.run->report();
    EXPECT_EQ(report.at("active_pending"), rig.supply().at("child_pending"));
    { Journal free(named, true); }

    // The child's journal under the earlier pass-0 name is resumed under it,
    // and its unproven input is not sent again.
    rig.run->close();
    const fs::path earlier = named.parent_path() / ("arbeit-q7001.material." + value_text(rig.supply()["id"]).substr(0, 16) + ".0.json");
    fs::rename(named, earlier);
    rig.open(true);
    rig.run->start(true);
    rig.planner.push(fq::action(fq::click_proposal(child_id), rig.child_receipt()));
    const json after = rig.tick();
    EXPECT_EQ(after.at("reason"), "pending_input_requires_current_effect");
    EXPECT_EQ(rig.supply().at("child_report").at("journal"), earlier.string());
    EXPECT_EQ(rig.port.sent_ids.size(), 1u);

    // Both names present: refused, nothing of the parent changed on disk.
    rig.run->close();
    fs::copy_file(earlier, named);
    rig.open(true);
    rig.run->start(true);
    const std::string before = base::read_file(rig.path);
    EXPECT_EQ(fixtures::error_text([&] { rig.tick(); }), me::MSG_PASS_ZERO_AMBIGUOUS);
    EXPECT_EQ(base::read_file(rig.path), before);
}

TEST_F(MaterialExecutionTest, AChildJournalThatCannotBeOpenedRefusesTheTickAndLeavesTheParentOnDisk) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Journal>(const fs::path&)> spoil;
        const char* message_start;
    };
    const Case cases[] = {
        {"not JSON",
         [](const fs::path& p) {
             base::write_file_atomic(p, "{not json");
             return nullptr;
         },
         ""},
        {"owned elsewhere", [](const fs::path& p) { return std::make_unique<Journal>(p, false); }, "run_already_owned"},
    };
    for (const Case& c : cases) {
        MaterialRunRig rig;
        rig.to_child();
        const auto held = c.spoil(rig.child_path());
        const std::string before = base::read_file(rig.path);
        const json supply = rig.supply();
        const std::string message = fixtures::error_text([&] { rig.tick(); });
        EXPECT_NE(message, fixtures::NOTHING_THROWN) << c.name;
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
        EXPECT_EQ(base::read_file(rig.path), before) << c.name;
        EXPECT_EQ(rig.supply(), supply) << c.name;
        EXPECT_TRUE(rig.port.sent_ids.empty()) << c.name;
    }
}

TEST_F(MaterialExecutionTest, ChildJournalNames) {
    fixtures::TempDir dir;
    const fs::path parent = dir / "arbeit-q7001.json";
    const std::string id = "0123456789abcdefXYZ";
    EXPECT_EQ(me::child_journal(parent, id, 0, 1).filename(), "arbeit-q7001.material.0123456789abcdef.pass0.1.json");
    EXPECT_EQ(me::child_journal(parent, id, 2, 0).filename(), "arbeit-q7001.material.0123456789abcdef.pass2.0.json");
    base::write_file_atomic(dir / "arbeit-q7001.material.0123456789abcdef.1.json", "{}");
    EXPECT_EQ(me::child_journal(parent, id, 0, 1).filename(), "arbeit-q7001.material.0123456789abcdef.1.json");
    EXPECT_EQ(me::child_journal(parent, id, 1, 1).filename(), "arbeit-q7001.material.0123456789abcdef.pass1.1.json");
    base::write_file_atomic(dir / "arbeit-q7001.material.0123456789abcdef.pass0.1.json", "{}");
    EXPECT_EQ(fixtures::error_text([&] { me::child_journal(parent, id, 0, 1); }), me::MSG_PASS_ZERO_AMBIGUOUS);
}

// A driver that ended inside a child's send before any of it went out left
// the child's journal ahead of the parent's: the child saved the intent
// with the observation it accepted, the parent's record holds the one
// before. The next driver numbers its observations on from the child's, and
// the observer reads the child's pending input as the port's record
// settles it (the input the intent replaced), never the unsent intent.
TEST_F(MaterialExecutionTest, AChildSendThatNeverWentOutIsSettledBeforeTheNextDriverObserves) {
    MaterialRunRig rig;
    rig.to_child();
    const json child_id = rig.supply().at("child_graph").at("nodes")[0].at("id");
    rig.planner.push(fq::action(fq::click_proposal(child_id), rig.child_receipt()));
    rig.tick();
    const std::string parent_before = base::read_file(rig.path);
    rig.planner.push(fq::action(fq::click_proposal(child_id), rig.child_receipt(), true));
    rig.tick();
    ASSERT_EQ(rig.port.sent_ids.size(), 2u);
    const fs::path child_path = rig.child_path();
    rig.run->close();
    base::write_file_atomic(rig.path, parent_before);
    json child = base::read_json_file_strict(child_path);
    const json first = child.at("pending").at("previous");
    child["pending"]["status"] = "intent_persisted";
    child["pending"].erase("input_receipt");
    base::write_file_atomic(child_path, child.dump(2));
    const std::string unsent = child.at("pending").at("operation_id");

    rig.open(true);
    const std::int64_t child_sequence = child.at("last_sequence");
    EXPECT_LT(rig.run->state().last_sequence, child_sequence);
    EXPECT_EQ(rig.run->last_sequence(), child_sequence);
    rig.run->start(true);
    rig.port.recorded[unsent] = InputReceipt::from_json({{"status", "blocked"}, {"attempted", false}, {"receipts", json::array()}});
    rig.observer.pending = [&] { return pending_json(rig.run->observation_pending()); };
    rig.sequence = child_sequence + 1;
    rig.planner.push(fq::waiting("child_effect_pending"));
    const std::size_t planned = rig.planner.calls.size();
    EXPECT_EQ(rig.tick().at("reason"), "child_effect_pending");
    ASSERT_EQ(rig.planner.calls.size(), planned + 1);
    EXPECT_EQ(rig.planner.calls.back().snapshot.at("pending_input"), first);
    EXPECT_EQ(rig.planner.calls.back().receipt, first.at("planner_receipt"));
    EXPECT_EQ(rig.port.sent_ids.size(), 2u);
}

TEST_F(MaterialExecutionTest, AChildKilledInsideItsSendIsSettledByObservationNotSentAgain) {
    fixtures::TempDir dir;
    const fs::path path = dir / "arbeit-q7001.json";
    const auto crashed = fixtures::spawn_with_output({QUEST_JOURNAL_CRASH_CHILD, path.string(), "material"});
    const std::string line = fixtures::read_line(crashed.output);
    ASSERT_EQ(line.rfind("sending:", 0), 0u) << line;
    ::kill(crashed.pid, SIGKILL);
    int status = 0;
    ::waitpid(crashed.pid, &status, 0);
    ::close(crashed.output);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The parent resumes with the child due; the child's journal kept its intent.
    MaterialRunRig rig;
    rig.path = path;
    rig.clock.advance(seconds(3));
    rig.sequence = 4;
    rig.open(true);
    const fs::path child_path = rig.child_path();
    const json saved = base::read_json_file_strict(child_path).at("pending");
    EXPECT_EQ(saved.at("status"), "intent_persisted");
    EXPECT_EQ(saved.at("operation_id"), line.substr(8));
    rig.run->start(true);

    // A planner that would act again without proof sends nothing.
    const json child_id = rig.supply().at("child_graph").at("nodes")[0].at("id");
    rig.planner.push(fq::action(fq::click_proposal(child_id), rig.child_receipt()));
    EXPECT_EQ(rig.tick().at("reason"), "pending_input_requires_current_effect");
    EXPECT_EQ(rig.planner.calls.back().receipt, saved.at("planner_receipt"));
    EXPECT_TRUE(rig.port.sent_ids.empty());

    // A new observation proves the effect: the child settles with the saved
    // intent, still without any input.
    rig.wood = 10;
    rig.planner.push(fq::complete(json::array({{{"source", "current bag"}, {"confirmed", true}}})));
    rig.tick();
    EXPECT_TRUE(rig.port.sent_ids.empty());
    ASSERT_EQ(rig.supply().at("child_completions").size(), 1u) << rig.run->report().dump();
    EXPECT_EQ(rig.supply().at("child_completions")[0].at("result").at("preserved_input").at("operation_id"), line.substr(8));
}

}  // namespace
}  // namespace torvek2::material_execution_test
