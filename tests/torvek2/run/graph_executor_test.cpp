#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/graph_executor.hpp"

namespace torvek2 {
namespace executor_test {

using json = nlohmann::json;
using namespace fixtures::quest_core;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-05-01T00:00:00Z
const base::WallTime START{seconds(1'777'593'600)};
// How the journal writes a run record.
constexpr base::CanonicalStyle RECORD_FILE_STYLE{.compact = false, .ensure_ascii = false, .indent = 2};

// One run of a graph on a virtual clock with the scripted doubles.
struct QuestRun {
    explicit QuestRun(json g = small_graph(), ExecutorHooks hooks = {}) : graph(std::move(g)) {
        executor = std::make_unique<GraphExecutor>(graph, path(), MODE_LIVE, false, clock, std::move(hooks));
        executor->start(true);
    }

    fs::path path() const { return dir / "runs" / "run.json"; }
    // One second later, one tick; the file the tick saved is the record
    // written whole.
    json tick() {
        clock.advance(seconds(1));
        json report = executor->tick(observer, port, planner.planner());
        EXPECT_EQ(base::read_file(path()), base::dump_canonical(record(), RECORD_FILE_STYLE));
        return report;
    }
    const json& record() const { return executor->record(); }
    json saved() const { return json::parse(base::read_file(path())); }
    std::size_t count(const std::string& kind) const {
        std::size_t n = 0;
        for (const json& e : record()["events"]) n += e["kind"] == kind;
        return n;
    }
    // Moves the cursor to `op` by completing every node before it.
    void complete_until(const std::string& op) {
        const std::size_t target = node_index(graph, op);
        auto fallback = std::move(planner.fallback);
        planner.fallback = [](const json&, const json&, const json&) { return complete(json::array({{{"proof", "fixture"}}})); };
        while (record()["cursor"].get<std::size_t>() < target) ASSERT_EQ(tick()["reason"], "effect_confirmed");
        ASSERT_EQ(record()["cursor"], target);
        planner.fallback = std::move(fallback);
    }

    fixtures::TempDir dir;
    base::VirtualClock clock{START};
    json graph;
    ScriptedObserver observer{clock};
    RecordingPort port;
    ScriptedPlanner planner;
    std::unique_ptr<GraphExecutor> executor;
};

TEST(GraphExecutorLifecycle, StartsOnlyOnAnExplicitStartWithoutBlockers) {
    fixtures::TempDir dir;
    base::VirtualClock clock{START};
    GraphExecutor executor(small_graph(), dir / "run.json", MODE_LIVE, false, clock);
    const json fresh = executor.report();
    EXPECT_EQ(fresh["status"], "paused");
    EXPECT_EQ(fresh["reason"], "explicit_start_required");
    EXPECT_EQ(fresh["node"]["op"], "context.identify");
    EXPECT_EQ(fresh["node_count"], small_graph()["nodes"].size());
    EXPECT_EQ(executor.record()["run_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(executor.record()["schema"], "torvek.graph-run.v1");

    const struct {
        bool explicit_start;
        json blockers;
        const char* status;
        const char* reason;
    } cases[] = {{false, json::array(), "paused", "explicit_start_required"},
                 {true, json::array({"game_window_missing"}), "blocked", "preflight_incomplete"},
                 {true, json::array(), "running", "explicit_start"}};
    for (const auto& c : cases) {
        const json report = executor.start(c.explicit_start, c.blockers);
        EXPECT_EQ(report["status"], c.status) << c.reason;
        EXPECT_EQ(report["reason"], c.reason);
    }
    const json& events = executor.record()["events"];
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 3]["kind"], "preflight");
    EXPECT_EQ(events[events.size() - 3]["blockers"], json::array({"game_window_missing"}));
    EXPECT_EQ(fixtures::error_text([&] { GraphExecutor other(small_graph(), dir / "b.json", "dry", false, clock); }),
              "Unknown execution mode");
}

TEST(GraphExecutorLifecycle, ResumeRefusesAChangedDefinitionOrSourceLock) {
    json retitled = two_objective_quest();
    retitled["title"] = "Another title";
    json locked = small_graph();
    locked["runtime_source_lock"] = {{"revision", "r2"}};
    for (const json& changed : {compile_quest(retitled), locked}) {
        fixtures::TempDir dir;
        base::VirtualClock clock{START};
        const fs::path path = dir / "run.json";
        {
            GraphExecutor first(small_graph(), path, MODE_LIVE, false, clock);
            first.close();
        }
        const std::string before = base::read_file(path);
        EXPECT_EQ(fixtures::error_text([&] { GraphExecutor again(changed, path, MODE_LIVE, true, clock); }),
                  "Saved graph mode or sources changed; reconcile before resume");
        EXPECT_EQ(base::read_file(path), before);
        // The refusal released the run: the same graph resumes.
        GraphExecutor same(small_graph(), path, MODE_LIVE, true, clock);
        EXPECT_EQ(same.report()["reason"], "explicit_resume_required");
    }
}

TEST(GraphExecutorLifecycle, StopsAndBoundariesKeepTheirContracts) {
    QuestRun run;
    const json contract = {{"schema", "torvek.wait.v1"}, {"kind", "owned_input_effect"}};
    {
        QuestRun closing;
        closing.executor->close();
        const std::size_t closed_events = closing.record()["events"].size();
        closing.executor->close();
        EXPECT_EQ(closing.record()["events"].size(), closed_events);
        EXPECT_EQ(closing.saved()["reason"], "application_closed");
        // The run is free for the next owner.
        Journal next(closing.path(), true);
    }
    EXPECT_EQ(run.executor->boundary("pending_input_effect_unconfirmed", "waiting", contract)["wait_contract"], contract);
    EXPECT_TRUE(run.executor->boundary("operation_resumed", "running")["wait_contract"].is_null());
    EXPECT_EQ(run.saved()["wait_contract"], nullptr);

    // A complete run stays complete through start, stop and close, with no new event.
    QuestRun done(compile_quest(fixtures::quest_core::quest(7002, "Empty", {})));
    done.complete_until("quest.completed");
    done.planner.push(complete(json::array({{{"proof", "done"}}})));
    EXPECT_EQ(done.tick()["status"], "complete");
    EXPECT_TRUE(done.executor->report()["node"].is_null());
    const std::size_t events = done.record()["events"].size();
    EXPECT_EQ(done.executor->stop()["status"], "complete");
    EXPECT_EQ(done.executor->start(true)["status"], "complete");
    done.executor->close();
    done.executor->close();
    EXPECT_EQ(done.record()["events"].size(), events);
    EXPECT_EQ(done.saved()["status"], "complete");
    EXPECT_EQ(done.saved()["cursor"], done.graph["nodes"].size());
}

// Each case: one accepted tick, then a snapshot shaped by the case.
TEST(GraphExecutorTick, ObservationsAreAcceptedOnlyWhenNewCompleteOwnedAndCurrent) {
    const json clock_record = {{"source", "GameObserver.read:perf_counter"},
                               {"producer_id", "observer-1"},
                               {"session_id", SESSION},
                               {"character_id", CHARACTER},
                               {"process_started_at", PROCESS_STARTED},
                               {"started_ns", 100},
                               {"completed_ns", 200}};
    const auto with_clock = [&](json& s, std::int64_t started, std::int64_t completed) {
        json c = clock_record;
        c["sequence"] = s["sequence"];
        c["observation_id"] = s["observation_id"];
        c["started_ns"] = started;
        c["completed_ns"] = completed;
        s["observation_clock"] = c;
    };
    const struct {
        const char* name;
        std::function<void(json& snapshot, base::VirtualClock& clock)> shape;
        const char* status;
        const char* reason;
    } cases[] = {
        {"accepted", [](json&, base::VirtualClock&) {}, "waiting", "scripted_wait"},
        {"mode", [](json& s, base::VirtualClock&) { s["mode"] = "dry_run"; }, "waiting", "observation_mode_mismatch"},
        {"gap", [](json& s, base::VirtualClock&) { s["ok"] = false; s["reason"] = "hud_not_visible"; s["missing"] = {"hud"}; },
         "waiting", "hud_not_visible"},
        {"gap default", [](json& s, base::VirtualClock&) { s["ok"] = "yes"; }, "waiting", "observation_unavailable"},
        {"no session", [](json& s, base::VirtualClock&) { s["session_id"] = ""; }, "waiting",
         "observation_provenance_incomplete"},
        {"no sequence", [](json& s, base::VirtualClock&) { s.erase("sequence"); }, "waiting",
         "observation_provenance_incomplete"},
        {"a yes for a sequence", [](json& s, base::VirtualClock&) { s["sequence"] = true; }, "waiting",
         "observation_provenance_incomplete"},
        {"an owner that is a record", [](json& s, base::VirtualClock&) { s["character_id"] = {{"id", 42}}; }, "waiting",
         "observation_provenance_incomplete"},
        {"no source", [](json& s, base::VirtualClock&) { s.erase("observation_source"); }, "waiting",
         "observation_provenance_incomplete"},
        {"5 s old", [](json& s, base::VirtualClock& c) { s["observed_at"] = base::iso_utc(c.utc_now() - seconds(5)); },
         "waiting", "scripted_wait"},
        {"6 s old", [](json& s, base::VirtualClock& c) { s["observed_at"] = base::iso_utc(c.utc_now() - seconds(6)); },
         "waiting", "current_observation_stale_or_future"},
        {"0.5 s ahead",
         [](json& s, base::VirtualClock& c) { s["observed_at"] = base::iso_utc(c.utc_now() + milliseconds(500)); }, "waiting",
         "scripted_wait"},
        {"1 s ahead", [](json& s, base::VirtualClock& c) { s["observed_at"] = base::iso_utc(c.utc_now() + seconds(1)); },
         "waiting", "current_observation_stale_or_future"},
        {"same sequence", [](json& s, base::VirtualClock&) { s["sequence"] = 1; }, "waiting", "repeated_observation"},
        {"clock source",
         [&](json& s, base::VirtualClock&) {
             with_clock(s, 300, 400);
             s["observation_clock"]["source"] = "time.time";
         },
         "waiting", "observation_clock_source_invalid"},
        {"clock interval", [&](json& s, base::VirtualClock&) { with_clock(s, 500, 400); }, "waiting",
         "observation_clock_scope_or_interval_invalid"},
        {"clock scope",
         [&](json& s, base::VirtualClock&) {
             with_clock(s, 300, 400);
             s["observation_clock"]["session_id"] = "other";
         },
         "waiting", "observation_clock_scope_or_interval_invalid"},
        {"other character", [](json& s, base::VirtualClock&) { s["character_id"] = "character-2"; }, "paused",
         "character_or_session_changed"},
        {"other session", [](json& s, base::VirtualClock&) { s["session_id"] = "session-2"; }, "paused",
         "character_or_session_changed"},
    };
    for (const auto& c : cases) {
        QuestRun run;
        run.tick();
        ASSERT_EQ(run.record()["last_sequence"], 1) << c.name;
        run.clock.advance(seconds(10));
        json snapshot = run.observer.snapshot();
        c.shape(snapshot, run.clock);
        run.observer.push(snapshot);
        const json report = run.executor->tick(run.observer, run.port, run.planner.planner());
        EXPECT_EQ(report["status"], c.status) << c.name;
        EXPECT_EQ(report["reason"], c.reason) << c.name;
        const bool accepted = std::string(c.reason) == "scripted_wait";
        EXPECT_EQ(run.record()["last_sequence"], accepted ? 2 : 1) << c.name;
        EXPECT_EQ(run.planner.calls.size(), accepted ? 2u : 1u) << c.name;
        EXPECT_EQ(run.record()["character_id"], CHARACTER) << c.name;
    }

    QuestRun gap;
    gap.observer.push_error("capture_failed");
    EXPECT_EQ(gap.tick()["reason"], "observation_error:runtime_error:capture_failed");
    json gap_snapshot = gap.observer.snapshot();
    gap_snapshot["ok"] = false;
    gap_snapshot["missing"] = {"field_hud"};
    gap.observer.push(gap_snapshot);
    gap.tick();
    EXPECT_EQ(gap.record()["events"][gap.record()["events"].size() - 2]["missing"], json::array({"field_hud"}));

    // A time without a zone is an error the tick raises.
    QuestRun zoneless;
    json bad = zoneless.observer.snapshot();
    bad["observed_at"] = "2026-05-01T00:00:01";
    zoneless.observer.push(bad);
    EXPECT_EQ(fixtures::error_text([&] { zoneless.tick(); }), "Observation timestamp must include timezone");
}

TEST(GraphExecutorTick, SameWallTimeReadsAreOrderedByTheirClocks) {
    const auto clocked = [](json s, std::int64_t started, std::int64_t completed) {
        s["observation_clock"] = {{"source", "GameObserver.read:perf_counter"},
                                  {"producer_id", "observer-1"},
                                  {"sequence", s["sequence"]},
                                  {"observation_id", s["observation_id"]},
                                  {"session_id", SESSION},
                                  {"character_id", CHARACTER},
                                  {"process_started_at", PROCESS_STARTED},
                                  {"started_ns", started},
                                  {"completed_ns", completed}};
        return s;
    };
    const struct {
        std::int64_t started;
        std::int64_t completed;
        const char* reason;
    } cases[] = {{250, 300, "scripted_wait"},
                 {200, 200, "observation_clock_tick_unresolved"},
                 {150, 300, "repeated_observation"}};
    for (const auto& c : cases) {
        QuestRun run;
        run.clock.advance(seconds(1));
        json first = run.observer.snapshot();
        json second = first;
        second["sequence"] = 2;
        second["observation_id"] = "observation-2";
        run.observer.push(clocked(first, 100, 200));
        run.observer.push(clocked(second, c.started, c.completed));
        EXPECT_EQ(run.executor->tick(run.observer, run.port, run.planner.planner())["reason"], "scripted_wait");
        EXPECT_EQ(run.executor->tick(run.observer, run.port, run.planner.planner())["reason"], c.reason) << c.started;
    }
}

TEST(GraphExecutorTick, TheQuestOccurrenceIsAdoptedOnceAndChangesPause) {
    QuestRun run;
    run.observer.shape = [&](json& s) { s["state_proofs"] = {state_proof(run.clock, 7001, "accepted", 1000)}; };
    run.tick();
    EXPECT_EQ(run.record()["quest_accept_time"], 1000);

    const struct {
        std::vector<std::int64_t> times;
        const char* reason;
    } cases[] = {{{1000, 2000}, "current_quest_occurrence_ambiguous"}, {{3000}, "quest_occurrence_changed"}};
    for (const auto& c : cases) {
        QuestRun r;
        r.observer.shape = [&](json& s) { s["state_proofs"] = {state_proof(r.clock, 7001, "accepted", 1000)}; };
        r.tick();
        r.observer.shape = [&](json& s) {
            s["state_proofs"] = json::array();
            for (const auto t : c.times) s["state_proofs"].push_back(state_proof(r.clock, 7001, "accepted", t));
        };
        const json report = r.tick();
        EXPECT_EQ(report["status"], "paused") << c.reason;
        EXPECT_EQ(report["reason"], c.reason);
        EXPECT_EQ(r.record()["quest_accept_time"], 1000);
    }
    // Stale, unconfirmed or foreign proofs are no occurrence.
    QuestRun stale;
    stale.observer.shape = [&](json& s) {
        json old = state_proof(stale.clock, 7001, "accepted", 1000);
        old["observed_at"] = base::iso_utc(stale.clock.utc_now() - seconds(6));
        json unconfirmed = state_proof(stale.clock, 7001, "accepted", 2000);
        unconfirmed["confirmed"] = false;
        json foreign = state_proof(stale.clock, 7001, "accepted", 3000);
        foreign["session_id"] = "session-9";
        s["state_proofs"] = {old, unconfirmed, foreign, state_proof(stale.clock, 9999, "accepted", 4000)};
    };
    EXPECT_EQ(stale.tick()["status"], "waiting");
    EXPECT_TRUE(stale.record()["quest_accept_time"].is_null());
}

// The planner reads the goal reservations and their gaps merged: the run's
// own first, then each the observers found that is not already among them,
// once; only the run's own rows go into its record.
TEST(GraphExecutorTick, ThePlannerSeesTheRunsAndTheObservedReservationsEachOnce) {
    QuestRun run;
    const json row = {{"item_name", "Egg"}, {"node_id", "q7001/hold"}, {"required_quantity", 2}};
    const json other = {{"item_name", "Milk"}, {"node_id", "q7001/hold"}, {"required_quantity", 1}};
    const json gap = {{"item_name", "Egg"}, {"reason", "durable_objective_reservation_ambiguous"}};
    const json late = {{"item_name", "Milk"}, {"reason", "typed_hold_reservation_unverified"}};
    // The graph's egg hold is a gap of the run's own while nothing holds it.
    const json own = {{"item_name", "Egg"}, {"reason", "current_goal_quantity_not_observed"}};
    run.observer.shape = [&](json& s) {
        s["goal_reservations"] = {row, other, row};
        s["goal_reservation_gaps"] = {gap, own, gap, late};
    };
    run.planner.record_sections = true;
    run.tick();
    ASSERT_EQ(run.planner.calls.size(), 1u);
    const json& seen = run.planner.calls.back().snapshot;
    json rows = run.record()["goal_reservations"];
    for (const json& r : {row, other}) rows.push_back(r);
    EXPECT_EQ(seen["goal_reservations"], rows);
    EXPECT_EQ(seen["goal_reservation_gaps"], json::array({own, gap, late}));
    for (const json& kept : run.record()["goal_reservations"]) EXPECT_NE(kept["item_name"], "Milk");
    // The sections handed beside the snapshot hold the same merged lists.
    const auto& sections = run.planner.calls.back().sections;
    ASSERT_TRUE(sections.has_value());
    EXPECT_EQ(json(sections->goal_reservations), rows);
    EXPECT_EQ(json(sections->goal_reservation_gaps), json::array({own, gap, late}));
}

TEST(GraphExecutorTick, AProvenAcceptanceSettlesThePrefixInOneTick) {
    QuestRun run;
    const auto accepted_planner = [&](const json& node, const json&, const json&) {
        if (node["op"] == "quest.accepted") return complete(json::array({{{"state", "accepted"}}}));
        return waiting("scripted_wait");
    };
    run.planner.fallback = accepted_planner;
    // At context.identify nothing is skipped.
    EXPECT_EQ(run.tick()["reason"], "scripted_wait");
    EXPECT_EQ(run.record()["cursor"], 0);
    run.planner.push(complete(json::array({{{"identity", "fixture"}}})));
    run.tick();
    ASSERT_EQ(run.record()["cursor"], node_index(run.graph, "quest.offer"));

    run.tick();
    const json& nodes = run.record()["nodes"];
    for (const char* local : {"offer", "giver", "accept"}) {
        const json& entry = nodes["q7001/" + std::string(local)];
        EXPECT_EQ(entry["status"], "not_executed_already_accepted") << local;
        EXPECT_EQ(entry["accepted_evidence"], json::array({{{"state", "accepted"}}}));
        EXPECT_TRUE(entry["not_action_success"].get<bool>());
    }
    EXPECT_EQ(nodes["q7001/accepted"]["status"], "complete");
    EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "quest.accepted") + 1);
}

// With an acceptance input pending, the look-ahead to the accepted node is
// planned on the input's own proof as the only state proof; the node itself
// is then planned on the snapshot as it was read, its own proofs (or their
// absence) untouched.
TEST(GraphExecutorTick, TheAcceptanceLookAheadReadsTheInputsProofAndLeavesTheSnapshotAsRead) {
    const json proof = {{"state", "accepted"}, {"source", "acceptance-hook"}};
    const json own = {{"state", "observed"}, {"source", "scripted-observer"}};
    for (const bool read_proofs : {true, false}) {
        SCOPED_TRACE(read_proofs);
        ExecutorHooks hooks;
        hooks.acceptance_effect = [&](const PlanRequest&) { return std::optional<AcceptanceProof>(AcceptanceProof{proof}); };
        QuestRun run(small_graph(), hooks);
        run.observer.shape = [&](json& s) {
            if (read_proofs) {
                s["state_proofs"] = json::array({own});
            } else {
                s.erase("state_proofs");
            }
        };
        run.planner.fallback = [](const json& node, const json&, const json&) {
            if (node["op"] == "quest.accepted") return waiting("acceptance_not_proven");
            return action(click_proposal(node["id"].get<std::string>()));
        };
        run.planner.push(complete(json::array({{{"identity", "fixture"}}})));
        run.tick();
        ASSERT_EQ(run.record()["cursor"], node_index(run.graph, "quest.offer"));
        run.tick();
        ASSERT_FALSE(run.record()["pending"].is_null());
        run.planner.calls.clear();
        run.planner.push(waiting("acceptance_not_proven"));
        run.planner.push(waiting("offer_effect_pending"));
        EXPECT_EQ(run.tick()["reason"], "offer_effect_pending");
        ASSERT_EQ(run.planner.calls.size(), 2u);
        EXPECT_EQ(run.planner.calls[0].node["op"], "quest.accepted");
        EXPECT_EQ(run.planner.calls[0].snapshot["state_proofs"], json::array({proof}));
        EXPECT_EQ(run.planner.calls[1].node["op"], "quest.offer");
        EXPECT_EQ(run.planner.calls[1].snapshot.contains("state_proofs"), read_proofs);
        if (read_proofs) {
            EXPECT_EQ(run.planner.calls[1].snapshot["state_proofs"], json::array({own}));
        }
    }
}

TEST(GraphExecutorTick, TheActiveObjectiveBecomesCurrentAndTheGateClosesTheRest) {
    QuestRun run;
    run.complete_until("inventory.hold");
    // The game names the second objective (talk) active.
    run.observer.shape = [](json& s) {
        s["active_objectives"] = {{{"quest_id", 7001}, {"step_id", 1}, {"objective_index", 1}}};
    };
    const std::size_t planned = run.planner.calls.size();
    EXPECT_EQ(run.tick()["reason"], "current_active_objective_selected");
    EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "dialogue.talk"));
    // The talk is planned on a read of its own, not on the one taken for
    // the objective before it.
    EXPECT_EQ(run.planner.calls.size(), planned);
    run.tick();
    EXPECT_EQ(run.observer.last_node["op"], "dialogue.talk");
    EXPECT_EQ(run.planner.calls.back().node["op"], "dialogue.talk");
    EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "dialogue.talk"));

    // No objective active and the step shown complete: the gate is current.
    run.observer.shape = [](json& s) {
        s["step_effects"] = {{{"quest_id", 7001}, {"step_id", 1}, {"complete", true}, {"source", "typed"}}};
    };
    run.planner.push(complete(json::array({{{"step", "done"}}})));
    EXPECT_EQ(run.tick()["reason"], "effect_confirmed");
    EXPECT_EQ(run.planner.calls.back().node["op"], "quest.step_complete");
    for (const char* local : {"objective0", "objective1"}) {
        const json& entry = run.record()["nodes"]["q7001/step1/" + std::string(local)];
        EXPECT_EQ(entry["status"], "not_executed_branch_closed") << local;
        EXPECT_EQ(entry["step_effect_evidence"], json::array({{{"step", "done"}}}));
    }
    EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "reward.claim"));
}

// The inputs whose owner is the quest occurrence itself: the game's own
// request for the objective, and a delivery's submit (the game ends the step
// as it takes the items). A pick of a stack before the submit names the same
// occurrence but never closes the step's objective.
TEST(GraphExecutorTick, AQuestInstanceRequestOrADeliverySubmitThatClosedTheStepSettlesItsObjective) {
    const json occurrence = {{"instance_id", 11}, {"accept_time", 1000}};
    const struct {
        const char* name;
        json receipt;
        bool closes;
    } inputs[] = {
        {"the game's request", {{"phase", "quest_autoplay.request_sent"}, {"child_receipt", {{"action_scope", "quest_instance"}, {"requested_objective", occurrence}}}}, true},
        {"a delivery's submit", {{"phase", "delivery.submit"}, {"goal_scope", occurrence}}, true},
        {"a delivery's pick", {{"phase", "delivery.select"}, {"goal_scope", occurrence}}, false},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        QuestRun run;
        run.complete_until("inventory.hold");
        json receipt = input.receipt;
        receipt["observed_at"] = base::iso_utc(run.clock.utc_now());
        run.planner.push(action(click_proposal("q7001/step1/objective0"), receipt));
        run.tick();
        ASSERT_EQ(run.record()["pending"]["status"], "sent_unconfirmed");
        // A proof of the step observed before the input, then one after it.
        const struct {
            int age_s;
            bool closes;
        } cases[] = {{3, false}, {0, input.closes}};
        for (const auto& c : cases) {
            run.observer.shape = [&](json& s) {
                json proof = state_proof(run.clock, 7001, "step_complete");
                proof["observed_at"] = base::iso_utc(run.clock.utc_now() - seconds(c.age_s));
                s["state_proofs"] = {proof};
            };
            run.tick();
            EXPECT_EQ(run.record()["nodes"].contains("q7001/step1/objective0"), c.closes) << c.age_s;
        }
        if (!input.closes) {
            EXPECT_EQ(run.count("native_quest_scope_resolved"), 0u);
            continue;
        }
        const json& entry = run.record()["nodes"]["q7001/step1/objective0"];
        EXPECT_EQ(entry["status"], "not_executed_branch_closed");
        EXPECT_EQ(entry["pending"]["planner_receipt"], receipt);
        EXPECT_TRUE(run.record()["pending"].is_null());
        EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "quest.step_complete"));
        EXPECT_EQ(run.count("native_quest_scope_resolved"), 1u);
    }
}

// A delivery's submit that the game answered by ending the step completes
// the objective on its own effect only when the bag, read after the submit,
// shows the delivered items gone and the step held no other open objective.
TEST(GraphExecutorTick, ADeliverySubmitCompletesItsObjectiveWhenTheItemsLeftTheBag) {
    const struct {
        const char* name;
        bool sibling_settled;
        int bag_after;
        int bag_read_age_s;
        const char* status;
    } cases[] = {
        {"the items left the bag", true, 0, 0, "complete"},
        {"some stayed behind", true, 3, 0, "not_executed_branch_closed"},
        {"the bag still holds them", true, 5, 0, "not_executed_branch_closed"},
        {"the bag read is older than the submit", true, 0, 3, "not_executed_branch_closed"},
        {"another objective of the step is open", false, 0, 0, "not_executed_branch_closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestRun run;
        run.complete_until(c.sibling_settled ? "dialogue.talk" : "inventory.hold");
        const std::string id = c.sibling_settled ? "q7001/step1/objective1" : "q7001/step1/objective0";
        json receipt = {{"phase", "delivery.submit"},
                        {"goal_scope", {{"instance_id", 11}, {"accept_time", 1000}}},
                        {"delivery_bag", {{"item", "Egg"}, {"delivered", 5}, {"bag_before", 5}}},
                        {"observed_at", base::iso_utc(run.clock.utc_now())}};
        run.planner.push(action(click_proposal(id), receipt));
        run.tick();
        ASSERT_EQ(run.record()["pending"]["status"], "sent_unconfirmed");
        run.observer.shape = [&](json& s) {
            s["state_proofs"] = {state_proof(run.clock, 7001, "step_complete")};
            s["inventory"] = {{"source", "get_items"},
                              {"complete", true},
                              {"observed_at", base::iso_utc(run.clock.utc_now() - seconds(c.bag_read_age_s))},
                              {"items", {{{"name", "Egg"}, {"quantity", c.bag_after}, {"scope", "bag"}},
                                         {{"name", "Milk"}, {"quantity", 9}, {"scope", "bag"}}}}};
        };
        run.tick();
        const json& entry = run.record()["nodes"][id];
        EXPECT_EQ(entry["status"], c.status) << entry.dump();
        EXPECT_EQ(entry["pending"]["planner_receipt"], receipt);
        EXPECT_EQ(entry.contains("not_objective_success"), std::string(c.status) != "complete");
        if (std::string(c.status) == "complete") {
            EXPECT_EQ(entry["effect_evidence"][0]["state"], "step_complete");
            EXPECT_EQ(entry["effect_evidence"][1]["state"], "delivered_items_left_bag");
            EXPECT_EQ(entry["effect_evidence"][1]["bag_after"], c.bag_after);
        }
        EXPECT_TRUE(run.record()["pending"].is_null());
        EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "quest.step_complete"));
    }
}

// A report's keyword press that the game answered by ending the step: the
// game credits the report and ends the step at once, so the step's end
// observed after the run's own press is the report's effect. A talk's press
// (the game's credit shows on its own program) and a report's press the run
// never sent close nothing on a step's end.
TEST(GraphExecutorTick, AReportPressThatEndedTheStepCompletesTheReport) {
    const json report_quest = fixtures::quest_core::quest(7001, "Fixture_Report", {{fixtures::quest_core::objective("talk"), fixtures::quest_core::objective("report_to_npc")}});
    const struct {
        const char* name;
        const char* op;
        fixtures::quest_core::SendOutcome outcome;
        const char* status;  // null: nothing settled
    } cases[] = {
        {"the report's press, sent", "dialogue.report", SendOutcome::sent, "complete"},
        {"the report's press, blocked before the game", "dialogue.report", SendOutcome::blocked, nullptr},
        {"a talk's press", "dialogue.talk", SendOutcome::sent, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestRun run(torvek2::compile_quest(report_quest));
        run.complete_until(c.op);
        const std::string id = c.op == std::string("dialogue.talk") ? "q7001/step1/objective0" : "q7001/step1/objective1";
        const json receipt = {{"phase", "dialogue_selection_progress"},
                              {"goal_scope", {{"instance_id", 11}, {"accept_time", 1000}}},
                              {"observed_at", base::iso_utc(run.clock.utc_now())}};
        run.port.outcome = c.outcome;
        run.planner.push(action(click_proposal(id), receipt));
        run.tick();
        run.observer.shape = [&](json& s) { s["state_proofs"] = {state_proof(run.clock, 7001, "step_complete")}; };
        run.tick();
        if (c.status == nullptr) {
            EXPECT_FALSE(run.record()["nodes"].contains(id)) << run.record()["nodes"].dump();
            EXPECT_EQ(run.count("native_quest_scope_resolved"), 0u);
            continue;
        }
        const json& entry = run.record()["nodes"][id];
        EXPECT_EQ(entry["status"], c.status) << entry.dump();
        EXPECT_FALSE(entry.contains("not_objective_success"));
        EXPECT_EQ(entry["effect_evidence"], json::array({state_proof(run.clock, 7001, "step_complete")}));
        EXPECT_EQ(entry["pending"]["planner_receipt"], receipt);
        EXPECT_TRUE(run.record()["pending"].is_null());
        EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "quest.step_complete"));
    }
}

TEST(GraphExecutorTick, PlannerResultsSettleWaitOrFailClosed) {
    const json evidence = json::array({{{"proof", "seen"}}});
    const struct {
        json result;
        const char* status;
        const char* reason;
        bool settled;
    } cases[] = {
        {complete(evidence), "running", "effect_confirmed", true},
        {{{"status", "complete"}, {"reason", "done"}}, "waiting", "operation_completion_has_no_evidence", false},
        {{{"status", "waiting"}, {"wait_reason", "hud_hidden"}}, "waiting", "hud_hidden", false},
        {{{"status", "waiting"}}, "waiting", "operation_effect_pending", false},
        {{{"status", "transition"}, {"effect_evidence", evidence}}, "waiting",
         "intermediate_transition_has_no_effect_evidence", false},
        {{{"status", "restore_pending"}, {"effect_evidence", evidence}, {"prior_effect_confirmed", true}}, "waiting",
         "processing_probe_restore_evidence_required", false},
        {{{"status", "supply_retry"}, {"effect_evidence", evidence}}, "waiting",
         "supply_retry_current_cleanup_evidence_required", false},
        {{{"status", "action"}}, "waiting", "source_proposal_missing", false},
    };
    for (const auto& c : cases) {
        QuestRun run;
        run.planner.push(c.result);
        const json report = run.tick();
        EXPECT_EQ(report["status"], c.status) << c.reason;
        EXPECT_EQ(report["reason"], c.reason);
        EXPECT_EQ(run.record()["nodes"].contains("q7001/context"), c.settled) << c.reason;
        EXPECT_TRUE(run.port.sent_ids.empty());
        const json& events = run.record()["events"];
        EXPECT_EQ(events[events.size() - 2]["kind"], "operation");
        EXPECT_EQ(events[events.size() - 2]["result"], c.result);
    }

    // A completion flagged as not the objective's own success closes the branch.
    QuestRun run;
    run.complete_until("inventory.hold");
    json flagged = complete(evidence);
    flagged["not_objective_success"] = true;
    run.planner.push(flagged);
    run.tick();
    const json& entry = run.record()["nodes"]["q7001/step1/objective0"];
    EXPECT_EQ(entry["status"], "not_executed_branch_closed");
    EXPECT_EQ(entry["completion_basis"], "native step ended after owned cleanup");
    EXPECT_TRUE(entry["owned_cleanup_complete"].get<bool>());
    EXPECT_EQ(run.record()["cursor"], node_index(run.graph, "dialogue.talk"));

    // A transition keeps the resolved input and the successor receipt.
    QuestRun moved;
    moved.planner.push(action(click_proposal("q7001/context"), {{"phase", "ui.open"}, {"node_id", "q7001/context"}}));
    moved.tick();
    const json sent = moved.record()["pending"];
    moved.planner.push({{"status", "transition"},
                        {"reason", "panel_opened"},
                        {"effect_evidence", evidence},
                        {"next_receipt", {{"phase", "ui.select"}}}});
    EXPECT_EQ(moved.tick()["reason"], "panel_opened");
    EXPECT_EQ(moved.record()["pending"]["status"], "effect_confirmed");
    EXPECT_EQ(moved.record()["pending"]["resolved_input"], sent);
    EXPECT_EQ(moved.record()["pending"]["planner_receipt"], json({{"phase", "ui.select"}}));

    // A finished pointer probe puts the input from before it back, on fresh proof only.
    QuestRun probe;
    const json before = {{"node_id", "q7001/context"}, {"operation_id", "earlier"}, {"status", "sent_unconfirmed"}};
    probe.planner.push(action(click_proposal("q7001/context"),
                              {{"phase", "alter.pointer_probe"}, {"child_receipt", {{"before_probe_pending", before}}}}));
    probe.tick();
    const auto restore = [&](const json& original, const json& proof) {
        return json{{"status", "restore_pending"},
                    {"reason", "probe_hit_confirmed"},
                    {"original_pending", original},
                    {"effect_evidence", json::array({proof})},
                    {"prior_effect_confirmed", true}};
    };
    json stale_proof = state_proof(probe.clock, 7001, "accepted");
    stale_proof["observed_at"] = base::iso_utc(probe.clock.utc_now() - seconds(9));
    probe.planner.push(restore(before, stale_proof));
    EXPECT_EQ(probe.tick()["reason"], "processing_probe_restore_evidence_required");
    probe.planner.push(restore({{"operation_id", "other"}}, state_proof(probe.clock, 7001, "accepted")));
    EXPECT_EQ(probe.tick()["reason"], "processing_probe_restore_evidence_required");
    probe.planner.fallback = [&](const json&, const json&, const json&) {
        return restore(before, state_proof(probe.clock, 7001, "accepted"));
    };
    EXPECT_EQ(probe.tick()["reason"], "probe_hit_confirmed");
    EXPECT_EQ(probe.record()["pending"], before);
    EXPECT_EQ(probe.count("processing_probe_resolved"), 1u);
}

TEST(GraphExecutorTick, AnInputIsPersistedBeforeItIsSentAndNeverReplayed) {
    QuestRun run;
    json saved_at_send;
    run.port.on_send = [&](const std::string&) { saved_at_send = run.saved()["pending"]; };
    run.planner.push(action(click_proposal("q7001/context")));
    const json report = run.tick();
    EXPECT_EQ(report["reason"], "input_requires_effect_observation");
    ASSERT_EQ(run.port.sent_ids.size(), 1u);
    // run id, node id and the number of events ever appended when it was formed
    const std::string run_id = run.record()["run_id"];
    EXPECT_EQ(run.port.sent_ids[0], run_id + ":q7001/context:" + std::to_string(run.executor->event_count() - 1));
    EXPECT_EQ(saved_at_send["status"], "intent_persisted");
    EXPECT_EQ(saved_at_send["operation_id"], run.port.sent_ids[0]);
    EXPECT_EQ(saved_at_send["planner_receipt"],
              json({{"phase", "input_sent"}, {"node_id", "q7001/context"}, {"observation_id", "observation-1"}}));
    EXPECT_EQ(run.record()["pending"]["status"], "sent_unconfirmed");
    EXPECT_EQ(run.record()["pending"]["after_sequence"], 1);

    // The same input again without proof of the first one's effect: nothing goes out.
    run.planner.push(action(click_proposal("q7001/context")));
    EXPECT_EQ(run.tick()["reason"], "pending_input_requires_current_effect");
    EXPECT_EQ(run.port.sent_ids.size(), 1u);
    // With the proof, the next input goes out under a new id.
    run.planner.push(action(click_proposal("q7001/context"), nullptr, true));
    run.tick();
    ASSERT_EQ(run.port.sent_ids.size(), 2u);
    EXPECT_NE(run.port.sent_ids[1], run.port.sent_ids[0]);
}

TEST(GraphExecutorTick, SendOutcomesLeaveTheRightPendingRecord) {
    const struct {
        SendOutcome outcome;
        const char* reason;
        const char* pending_status;  // nullptr: the previous pending (none) is back
    } cases[] = {
        {SendOutcome::raising, "input_requires_effect_observation", "unknown"},
        {SendOutcome::unknown, "input_requires_effect_observation", "unknown"},
        {SendOutcome::dry_run, "input_requires_effect_observation", "dry_run"},
        {SendOutcome::blocked, "input_blocked_before_dispatch_requires_fresh_prepare", nullptr},
    };
    for (const auto& c : cases) {
        QuestRun run;
        run.port.outcome = c.outcome;
        run.planner.push(action(click_proposal("q7001/context")));
        EXPECT_EQ(run.tick()["reason"], c.reason);
        const json& pending = run.record()["pending"];
        if (c.pending_status) {
            EXPECT_EQ(pending["status"], c.pending_status) << c.reason;
        } else {
            EXPECT_TRUE(pending.is_null());
            const json& events = run.record()["events"];
            const json& not_attempted = events[events.size() - 2];
            EXPECT_EQ(not_attempted["kind"], "input_not_attempted");
            EXPECT_EQ(not_attempted["reason"], "game_window_not_foreground");
            EXPECT_EQ(not_attempted["intent"]["status"], "blocked");
        }
        if (c.outcome == SendOutcome::raising) {
            EXPECT_EQ(pending["input_receipt"]["reason"], "runtime_error:transport_lost");
            run.planner.push(action(click_proposal("q7001/context")));
            EXPECT_EQ(run.tick()["reason"], "pending_input_requires_current_effect");
            EXPECT_EQ(run.port.sent_ids.size(), 1u);
        }
    }

    // A refused preparation persists no intent.
    QuestRun refused;
    refused.port.prepare_error = "target_not_visible";
    refused.planner.push(action(click_proposal("q7001/context")));
    EXPECT_EQ(refused.tick()["reason"], "source_target_preparation_failed:target_not_visible");
    EXPECT_TRUE(refused.record()["pending"].is_null());
    EXPECT_TRUE(refused.port.sent_ids.empty());
}

// An input refused before it reached the game leaves pending again the
// record it replaced exactly as it stood, the record that one replaced
// included, also where the intent kept a probe's record cut short.
TEST(GraphExecutorTick, AnInputBlockedBeforeDispatchPutsBackTheRecordItReplacedWhole) {
    json probe_proposal = click_proposal("q7001/context");
    probe_proposal["action"]["kind"] = "pointer_probe";
    const struct {
        const char* name;
        json second_proposal;
    } cases[] = {
        {"after a click", click_proposal("q7001/context")},
        {"after a pointer probe", probe_proposal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestRun run;
        run.port.rows_clock = &run.clock;
        for (const char* phase : {"first", "second", "third"}) {
            run.planner.push(action(phase == std::string("second") ? c.second_proposal : click_proposal("q7001/context"),
                                    {{"phase", phase}, {"node_id", "q7001/context"}}, true));
            run.tick();
        }
        const json replaced = run.record()["pending"];
        ASSERT_TRUE(replaced["previous"].is_object());
        ASSERT_EQ(replaced["previous"].contains("previous"), c.second_proposal != click_proposal("q7001/context"));
        run.port.outcome = SendOutcome::blocked;
        run.planner.push(action(click_proposal("q7001/context"), {{"phase", "fourth"}, {"node_id", "q7001/context"}}, true));
        EXPECT_EQ(run.tick()["reason"], "input_blocked_before_dispatch_requires_fresh_prepare");
        EXPECT_EQ(run.record()["pending"], replaced);
        EXPECT_EQ(run.saved()["pending"], replaced);
    }
}

TEST(GraphExecutorTick, AnOwnedProcessingCleanupAsksForItsReturnSurfaces) {
    QuestRun run;
    EXPECT_EQ(run.executor->material_observation_context().to_json(), json::object());
    const json cleanup = {{"phase", "alter.cleanup"}, {"node_id", "q7001/context"}, {"child_receipt", {{"recipe_id", "food-01"}}}};
    run.planner.push(action(click_proposal("q7001/context"), cleanup));
    run.tick();
    const json context = run.executor->material_observation_context().to_json();
    EXPECT_EQ(context["processing_cleanup_requested"], true);
    EXPECT_EQ(context["processing_route_id"], "food-01");
    EXPECT_EQ(context["material_return_requested"], true);
    EXPECT_EQ(context["material_return_kind"], "native_alter");
    EXPECT_EQ(context["material_return_recipe_id"], "food-01");
    EXPECT_EQ(context["material_return_parent_pending"], run.record()["pending"]);
    // Any other pending input asks for nothing more.
    QuestRun other;
    other.planner.push(action(click_proposal("q7001/context"), {{"phase", "alter.recipe_list"}, {"child_receipt", {{"recipe_id", "food-01"}}}}));
    other.tick();
    EXPECT_EQ(other.executor->material_observation_context().to_json(), json::object());
}

TEST(GraphExecutorTick, TheBagObstructionIsClearedBeforeTheNode) {
    json recovery_result;
    ExecutorHooks hooks;
    hooks.bag_recovery = [&](const PlanRequest&) { return PlannerResult::from_json(recovery_result); };
    QuestRun run(small_graph(), hooks);
    run.observer.shape = [](json& s) { s["bag_blocked"] = true; };
    recovery_result = waiting("bag_cleanup_target_not_visible");
    EXPECT_EQ(run.tick()["reason"], "bag_cleanup_target_not_visible");
    EXPECT_EQ(run.record()["recovery"]["kind"], "bag_obstruction");
    EXPECT_TRUE(run.planner.calls.empty());

    recovery_result = action(click_proposal("bag"), {{"phase", "bag.discard"}});
    EXPECT_EQ(run.tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(run.port.sent_ids.size(), 1u);
    EXPECT_NE(run.port.sent_ids[0].find(":q7001/context:recovery:"), std::string::npos);
    EXPECT_EQ(run.record()["recovery"]["child_pending"]["status"], "sent_unconfirmed");
    EXPECT_EQ(run.tick()["reason"], "pending_recovery_input_requires_current_effect");
    EXPECT_EQ(run.port.sent_ids.size(), 1u);

    // Cleared: the node is planned on the same snapshot.
    recovery_result = {{"status", "recovered"}, {"reason", "bag_space_free"}, {"effect_evidence", {{"free", 3}}}};
    run.tick();
    EXPECT_TRUE(run.record()["recovery"].is_null());
    EXPECT_EQ(run.planner.calls.size(), 1u);
    EXPECT_EQ(run.count("recovery"), 1u);
}

TEST(GraphExecutorGrowth, TheRecordKeepsAWindowAndTheHistoryKeepsTheRest) {
    QuestRun run;
    // Reasons whose text holds what the file's layout is made of.
    const char* const reasons[] = {"scripted_wait", "대기 중: \"줄\"\n\t끝", "a \\ \"b\": [1, 2]", "{ \"x\": \"y\" }"};
    int tick = 0;
    run.planner.fallback = [&](const json&, const json&, const json&) { return waiting(reasons[tick++ % 4]); };
    for (int i = 0; i < 2000; ++i) run.tick();
    const json saved = run.saved();
    EXPECT_LE(saved["events"].size(), RUN_RECORD_EVENT_WINDOW);
    const fs::path history = run.path().string() + ".events";
    EXPECT_EQ(fixtures::line_count(history), saved["events_archived"].get<std::size_t>());
    {
        // Each archived event is its compact canonical text.
        std::ifstream in(history);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            ASSERT_EQ(line, base::dump_canonical(json::parse(line), base::CanonicalStyle{.compact = true, .ensure_ascii = false})) << lines;
        }
        EXPECT_GT(lines, 1000u);
    }
    // The saves reuse each event's text; the file is still the record written whole.
    EXPECT_EQ(base::read_file(run.path()), base::dump_canonical(run.record(), RECORD_FILE_STYLE));
    // Each wait tick appends an operation and a boundary event: two per tick, one start.
    EXPECT_EQ(run.executor->event_count(), 1 + 2 * 2000);
    {
        std::ifstream in(history);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(json::parse(first)["reason"], "explicit_start");
    }
    // Operation ids continue the count of every event ever appended.
    run.planner.push(action(click_proposal("q7001/context")));
    run.tick();
    EXPECT_EQ(run.port.sent_ids.at(0),
              run.record()["run_id"].get<std::string>() + ":q7001/context:" + std::to_string(1 + 2 * 2000 + 1));
}

TEST(GraphExecutorGrowth, ACrashBetweenTheHistoryAppendAndTheSaveLosesAndDoublesNothing) {
    QuestRun run;
    const fs::path history = run.path().string() + ".events";
    std::string before;
    for (int i = 0; i < 400 && !fs::exists(history); ++i) {
        before = base::read_file(run.path());
        run.tick();
    }
    ASSERT_TRUE(fs::exists(history));
    const std::size_t appended = fixtures::line_count(history);
    run.executor.reset();
    // The record as it was before the archiving save; the history already appended.
    base::write_file_atomic(run.path(), before);
    const json restored = json::parse(before);
    ASSERT_EQ(restored["events_archived"], 0);
    ASSERT_GT(restored["events"].size(), appended - 1);

    GraphExecutor resumed(run.graph, run.path(), MODE_LIVE, true, run.clock);
    EXPECT_EQ(fixtures::line_count(history), 0u);
    resumed.start(true);
    for (int i = 0; i < 300; ++i) {
        run.clock.advance(seconds(1));
        resumed.tick(run.observer, run.port, run.planner.planner());
    }
    // History then record: every boundary once, in order.
    std::vector<json> all;
    std::ifstream in(history);
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    for (const json& e : resumed.record()["events"]) all.push_back(e);
    EXPECT_EQ(static_cast<std::int64_t>(all.size()), resumed.event_count());
    std::size_t starts = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_LE(all[i - 1]["at"].get<std::string>(), all[i]["at"].get<std::string>()) << i;
        starts += all[i]["reason"] == "explicit_start";
    }
    EXPECT_EQ(starts, 1u);  // the one after the resume; the first is event 0
    EXPECT_EQ(all[0]["reason"], "explicit_start");
    resumed.save();
    EXPECT_EQ(base::read_file(run.path()), base::dump_canonical(resumed.record(), RECORD_FILE_STYLE));
}

// Every shipped quest runs to its end on evidence alone; the egg quest's
// hold objective commits its eggs from the quest list while it runs.
TEST(GraphExecutorShipped, EveryShippedQuestRunsToItsEndOnEvidence) {
    const json bundle = compile_all(load_catalog(TORVEK_BIN_DIR));
    ASSERT_FALSE(bundle["graphs"].empty());
    for (const json& graph : bundle["graphs"]) {
        QuestRun run(graph);
        const json quest_id = graph["quest_id"];
        run.observer.shape = [&](json& s) {
            json proof = state_proof(run.clock, quest_id.get<std::int64_t>(), "accepted");
            s["state_proofs"] = {proof};
            s["objective_evidence"] = json::array();
            for (const json& node : graph["nodes"]) {
                if (node["op"] != "inventory.hold") continue;
                json row = {{"semantics", "inventory.hold"},
                            {"source", "get_quests"},
                            {"identity_binding", {{"row", node["objective_index"]}}},
                            {"item_name", node["params"]["targets"][0]["table_data"]["display_name"]},
                            {"required_quantity", 2},
                            {"step_id", node["step_id"]},
                            {"objective_index", node["objective_index"]},
                            {"observed_at", s["observed_at"]}};
                for (const char* k : {"quest_id", "instance_id", "accept_time", "process_started_at", "character_id", "session_id"}) {
                    row[k] = proof[k];
                }
                s["objective_evidence"].push_back(row);
            }
        };
        run.planner.fallback = [](const json& node, const json&, const json&) {
            return complete(json::array({{{"settled", node["id"]}}}));
        };
        for (std::size_t i = 0; i < graph["nodes"].size() && run.record()["status"] != "complete"; ++i) run.tick();
        EXPECT_EQ(run.record()["status"], "complete") << quest_id;
        EXPECT_EQ(run.record()["nodes"].size(), graph["nodes"].size()) << quest_id;
        EXPECT_EQ(run.record()["quest_accept_time"], 1000);
        if (quest_id == 7658096) {
            ASSERT_FALSE(run.record()["goal_reservations"].empty());
            EXPECT_EQ(run.record()["goal_reservations"][0]["item_name"], "Egg");
            EXPECT_EQ(run.record()["goal_reservations"][0]["reservation_kind"], "owned_HUD_hold");
        }
    }
}

TEST(GraphExecutorCrash, AKilledSendIsResumedPausedAndNeverReplayed) {
    fixtures::TempDir dir;
    const fs::path path = dir / "runs" / "run.json";
    const auto child = fixtures::spawn_with_output({QUEST_JOURNAL_CRASH_CHILD, path.string()});
    const std::string line = fixtures::read_line(child.output);
    ASSERT_EQ(line.rfind("sending:", 0), 0u) << line;
    // While the child holds the run, no other owner gets it.
    EXPECT_EQ(fixtures::error_text([&] { Journal second(path, true); }), "run_already_owned");
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The resumed run: paused, the intent kept as it was saved before the send.
    base::VirtualClock clock{std::chrono::time_point_cast<std::chrono::microseconds>(base::system_clock().utc_now()) +
                             seconds(1)};
    GraphExecutor resumed(small_graph(), path, MODE_LIVE, true, clock);
    const json report = resumed.report();
    EXPECT_EQ(report["status"], "paused");
    EXPECT_EQ(report["reason"], "explicit_resume_required");
    EXPECT_EQ(report["pending"]["status"], "intent_persisted");
    EXPECT_EQ(report["pending"]["operation_id"], line.substr(8));

    resumed.start(true);
    ScriptedObserver observer(clock);
    observer.next_sequence = 2;
    RecordingPort port;
    ScriptedPlanner planner;
    planner.push(action(click_proposal("q7001/context")));
    const json after = resumed.tick(observer, port, planner.planner());
    EXPECT_EQ(after["reason"], "pending_input_requires_current_effect");
    EXPECT_TRUE(port.prepared.empty());
    EXPECT_TRUE(port.sent_ids.empty());
    EXPECT_EQ(planner.calls.at(0).receipt, report["pending"]["planner_receipt"]);
}

// Rewrites the run's journal as it stood when its last send began (the
// intent only persisted), for a new executor to reopen as a restarted
// process would; the interrupted intent's operation id.
std::string as_interrupted_at_last_send(QuestRun& run) {
    json killed = run.saved();
    killed["pending"]["status"] = "intent_persisted";
    killed["pending"].erase("input_receipt");
    run.observer.next_sequence = killed["last_sequence"].get<std::int64_t>() + 1;
    run.executor.reset();
    base::write_file_atomic(run.path(), base::dump_canonical(killed, RECORD_FILE_STYLE));
    return killed["pending"]["operation_id"];
}

// A process that ended during a send leaves its intent only persisted. The
// next process asks the port what it recorded: nothing went out — the input
// the intent replaced is pending again and the node is planned afresh; some
// of it may have — the intent's outcome is unknown, with the rows recorded;
// the port cannot tell — the intent stays as it is. Either of the last two
// keeps the node waiting until the planner observes the effect.
TEST(GraphExecutorCrash, AnInterruptedSendIsSettledByWhatThePortRecorded) {
    enum class Recorded { nothing_sent, rows_sent, cannot_tell };
    for (const Recorded recorded : {Recorded::nothing_sent, Recorded::rows_sent, Recorded::cannot_tell}) {
        SCOPED_TRACE(static_cast<int>(recorded));
        QuestRun run;
        run.planner.push(action(click_proposal("q7001/context"), {{"phase", "first"}, {"node_id", "q7001/context"}}));
        run.tick();
        const json first = run.record()["pending"];
        run.planner.push(action(click_proposal("q7001/context"), {{"phase", "second"}, {"node_id", "q7001/context"}}, true));
        run.tick();
        ASSERT_EQ(run.port.sent_ids.size(), 2u);
        const json killed = run.saved();
        EXPECT_EQ(killed["pending"]["previous"], first) << "the intent keeps the record it replaced";
        EXPECT_FALSE(killed["pending"]["previous"].contains("previous"));
        const std::string second_id = as_interrupted_at_last_send(run);

        GraphExecutor resumed(run.graph, run.path(), MODE_LIVE, true, run.clock);
        resumed.start(true);
        RecordingPort port;
        const json row = {{"operation_id", second_id + ":0"}, {"status", "unknown"}, {"reason", "dispatch_started"}};
        if (recorded == Recorded::nothing_sent) {
            port.recorded[second_id] = InputReceipt::from_json({{"status", "blocked"}, {"attempted", false}, {"receipts", json::array()}});
        } else if (recorded == Recorded::rows_sent) {
            port.recorded[second_id] = InputReceipt::from_json({{"status", "unknown"}, {"attempted", true}, {"receipts", {row}}});
        }
        ScriptedPlanner planner;
        // The planner proves the effect of the input it is shown, once the
        // input it sees is the one the unsent intent replaced.
        planner.push(action(click_proposal("q7001/context"), {{"phase", "third"}, {"node_id", "q7001/context"}},
                            recorded == Recorded::nothing_sent));
        run.clock.advance(seconds(1));
        const json report = resumed.tick(run.observer, port, planner.planner());
        EXPECT_EQ(base::read_file(run.path()), base::dump_canonical(resumed.record(), RECORD_FILE_STYLE));
        ASSERT_EQ(planner.calls.size(), 1u);
        const auto count = [&](const char* kind) {
            std::size_t n = 0;
            for (const json& e : resumed.record()["events"]) n += e["kind"] == kind;
            return n;
        };
        const json& pending = resumed.record()["pending"];
        switch (recorded) {
            case Recorded::nothing_sent:
                EXPECT_EQ(count("input_not_dispatched"), 1u);
                EXPECT_EQ(planner.calls[0].receipt, first["planner_receipt"]);
                EXPECT_EQ(report["reason"], "input_requires_effect_observation");
                ASSERT_EQ(port.sent_ids.size(), 1u);
                EXPECT_NE(port.sent_ids[0], second_id);
                EXPECT_EQ(pending["previous"], first);
                break;
            case Recorded::rows_sent:
                EXPECT_EQ(count("input_outcome_recorded"), 1u);
                EXPECT_EQ(pending["status"], "unknown");
                EXPECT_EQ(pending["input_receipt"]["receipts"], json::array({row}));
                EXPECT_EQ(planner.calls[0].receipt, killed["pending"]["planner_receipt"]);
                EXPECT_EQ(report["reason"], "pending_input_requires_current_effect");
                EXPECT_TRUE(port.sent_ids.empty());
                break;
            case Recorded::cannot_tell:
                EXPECT_EQ(count("input_not_dispatched") + count("input_outcome_recorded"), 0u);
                EXPECT_EQ(pending["status"], "intent_persisted");
                EXPECT_EQ(report["reason"], "pending_input_requires_current_effect");
                EXPECT_TRUE(port.sent_ids.empty());
                break;
        }
    }
}

// The intent interrupted before it went out came after a pointer probe,
// whose proof belonged to the ended process's input lease: what stands
// pending again is the record the probe stood in for where that holds the
// effect of a consuming input the node still owns (the processing
// registration or collection, the craft's submit), else nothing, and the
// node is planned afresh from the screen.
TEST(GraphExecutorCrash, AnInputNeverSentAfterAProbeLeavesPendingOnlyTheOwnedEffectTheProbeStoodFor) {
    const json probe_proposal = [] {
        json p = click_proposal("q7001/context");
        p["action"]["kind"] = "pointer_probe";
        return p;
    }();
    for (const auto& [phase, kept] : std::vector<std::pair<const char*, bool>>{
             {"alter.recipe_detail", true}, {"alter.collect", true}, {"craft.submit", true}, {"alter.recipe_list", false}}) {
        SCOPED_TRACE(phase);
        QuestRun run;
        run.port.rows_clock = &run.clock;
        run.planner.push(action(click_proposal("q7001/context"), {{"phase", phase}, {"node_id", "q7001/context"}}));
        run.tick();
        const json owned = run.record()["pending"];
        run.planner.push(action(probe_proposal, {{"phase", "probe"}, {"node_id", "q7001/context"}}, true));
        run.tick();
        run.planner.push(action(click_proposal("q7001/context"), {{"phase", "after_probe"}, {"node_id", "q7001/context"}}, true));
        run.tick();
        ASSERT_EQ(run.port.sent_ids.size(), 3u);
        EXPECT_EQ(run.saved()["pending"]["previous"]["previous"], owned) << "the probe's record keeps the one it stood in for";
        const std::string third_id = as_interrupted_at_last_send(run);

        GraphExecutor resumed(run.graph, run.path(), MODE_LIVE, true, run.clock);
        resumed.start(true);
        RecordingPort port;
        port.recorded[third_id] = InputReceipt::from_json({{"status", "blocked"}, {"attempted", false}, {"receipts", json::array()}});
        ScriptedPlanner planner;
        run.clock.advance(seconds(1));
        resumed.tick(run.observer, port, planner.planner());
        ASSERT_EQ(planner.calls.size(), 1u);
        EXPECT_EQ(planner.calls[0].receipt, kept ? owned["planner_receipt"] : json()) << planner.calls[0].receipt.dump();
        EXPECT_EQ(resumed.record()["pending"], kept ? owned : json()) << resumed.record()["pending"].dump();
    }
}

}  // namespace executor_test
}  // namespace torvek2
