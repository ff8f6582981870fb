// A waiting quest accepted through its map card, end to end through the
// graph executor's tick with the real operation planner, the travel steps and
// the executor's acceptance effect. The first runs take a scripted stand-in
// card flow that proposes its next stage once per new card observation; the
// last runs the real card flow over a scripted card panel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/quest_core/map_card_accept.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/acceptance_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/map_quest_accept.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace kit = fixtures::quest_core;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* CARD_STAGES[] = {"category", "unfold", "autoplay"};

// The run of quest 7001 over the scripted card panel and the real planners.
struct CardRun {
    const std::filesystem::path root = TORVEK_BIN_DIR;
    // The quest UI pins the pointer reads stand on are still read below the
    // process-wide root.
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    fixtures::TempDir dir;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds(1'777'593'600)}};
    json pins = {{"game_assembly_sha256", (*quest_autoplay::rules(root).document)["game_assembly_sha256"]},
                 {"metadata_sha256", (*quest_autoplay::rules(root).document)["metadata_sha256"]}};
    json graph = kit::small_graph(7001);
    kit::ScriptedObserver observer{clock};
    kit::RecordingPort port;
    // What the card panel shows: a new observation bumps `card_frame`.
    int card_frame = 1;
    std::string accepted_at;  // an accepted state proof, once observed
    json scope = {{"quest_id", 7001}, {"instance_id", 55}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                  {"process_started_at", kit::PROCESS_STARTED}};
    ExecutorHooks executor_hooks;
    PlannerHooks hooks;
    NodePlanner planner;
    std::unique_ptr<GraphExecutor> run;  // last: closed before what it uses

    CardRun() {
        executor_hooks.acceptance_effect = [root = root](const PlanRequest& r) {
            return acceptance_movement::acceptance_effect(root, r.node, r.snapshot, r.receipt);
        };
        observer.shape = [this](json& s) {
            const std::string now = s["observed_at"];
            const json owned = {{"confirmed", true}, {"source", "fixture"}, {"observed_at", now}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER}};
            s["now"] = now;
            s["identity"] = owned;
            s["field_hud"] = owned;
            json offer = scope;
            offer.update(json{{"confirmed", true}, {"available_candidate", true}, {"eligible", true}, {"eligibility_verified", true},
                              {"conditions_met", true}, {"source", "current-root-typed-quest-collections"},
                              {"basis", "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender"},
                              {"giver_source", "current_QuestStaticData.Sender"}, {"giver", {{"npc_id", 10101}}},
                              {"giver_definition", {{"npc_id", 10101}, {"declared_type", "Shared.Symbols.NPCSheetId"}, {"source", "current_QuestStaticData.Sender"}}},
                              {"observed_at", now}, {"source_version", pins}});
            s["offers"] = json::array({offer});
            s["map"] = {{"ok", true}, {"planner_ready", true}, {"snapshot", kit::map_observation(clock, pins)}};
            s["map_quest_card_frame"] = {{"card_frame", card_frame}};
            if (!accepted_at.empty()) {
                json proof = scope;
                proof.update(json{{"confirmed", true}, {"state", "accepted"}, {"source", "current-root-typed-quest-collections"},
                                  {"basis", acceptance_movement::ACCEPTED_BASIS}, {"accept_time", 1777593700}, {"step_index", 0},
                                  {"observed_at", accepted_at}, {"source_version", pins}});
                s["state_proofs"] = json::array({proof});
            }
        };

        // The stand-in card flow: its next stage on a newer card frame, else an
        // owned wait.
        TravelHooks travel;
        travel.map_quest_accept = [this](const json&, const json& snapshot, const json&, const json& frame, const json& receipt,
                                         base::WallTime) -> json {
            std::size_t next = 0;
            if (!receipt.is_null()) {
                if (frame["card_frame"].get<int>() <= receipt["card_frame"].get<int>()) {
                    return {{"status", "waiting"}, {"wait_reason", "map_card_input_effect_pending"}, {"wait_kind", "owned_input_effect"},
                            {"wait_family", "map_quest_card"}, {"evidence", json::object()}};
                }
                const std::string stage = receipt["stage"];
                while (next < 3 && CARD_STAGES[next] != stage) ++next;
                ++next;
            }
            if (next >= 3) return {{"status", "waiting"}, {"wait_reason", "native_autoplay_effect_pending"}, {"evidence", json::object()}};
            return {{"status", "action"},
                    {"action", {{"kind", "click"}, {"role", std::string("map_quest_card.") + CARD_STAGES[next]}, {"point", {10, 20}}}},
                    {"next_receipt",
                     {{"flow", acceptance_movement::FLOW}, {"stage", CARD_STAGES[next]}, {"offer_scope", scope}, {"card_frame", frame["card_frame"]},
                      {"source_revision", map_quest_accept_observer::source_hash(root)}, {"observed_at", snapshot["observed_at"]},
                      {"owner", "card-panel"}}},
                    {"evidence", {{"stage", CARD_STAGES[next]}}}};
        };
        install_travel(hooks, TORVEK_BIN_DIR, travel, clock);
        planner = [this](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, clock)); };
        open(false);
        run->start(true);
    }
    // Opens the run file anew (`resume`) or first.
    void open(bool resume) { run = std::make_unique<GraphExecutor>(graph, dir / "runs" / "run.json", MODE_LIVE, resume, clock, executor_hooks); }
    json tick() {
        clock.advance(1s);
        return run->tick(observer, port, planner);
    }
    // Quest 7001 waiting at its acceptance move.
    void to_giver() {
        ASSERT_EQ(tick()["reason"], "effect_confirmed");  // context.identify
        ASSERT_EQ(tick()["reason"], "effect_confirmed");  // quest.offer
        ASSERT_EQ(run->record()["cursor"], kit::node_index(graph, "move.target"));
    }
};

// Sends the first card input and reopens the run as a process that ended
// inside that send would find it: the record and its events as they were
// when the input left, the intent saved but not settled.
template <class Run>
void resume_as_if_ended_at_first_send(Run& c) {
    c.to_giver();
    const fs::path record = c.dir / "runs" / "run.json";
    const fs::path events = record.string() + ".events";
    std::string saved_record, saved_events;
    c.port.on_send = [&](const std::string&) {
        saved_record = base::read_file(record);
        if (fs::exists(events)) saved_events = base::read_file(events);
    };
    c.tick();
    ASSERT_EQ(c.port.sent_ids.size(), 1u);
    c.port.on_send = nullptr;
    c.run.reset();
    fixtures::write_text(record, saved_record);
    if (!saved_events.empty()) fixtures::write_text(events, saved_events);
    c.open(true);
    EXPECT_EQ(c.run->report()["pending"]["status"], "intent_persisted");
    c.run->start(true);
}

TEST(AcceptanceRun, TheCardFlowRunsUntilTheTypedAcceptanceSkipsThePrefix) {
    CardRun c;
    c.to_giver();
    auto& port = c.port;
    auto& card_frame = c.card_frame;
    const auto& graph = c.graph;
    const auto tick = [&c] { return c.tick(); };

    // One input per new card observation, none on a repeated one.
    std::vector<std::string> roles;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        tick();
        ASSERT_EQ(port.sent_ids.size(), static_cast<std::size_t>(i + 1)) << c.run->record()["events"].back().dump();
        roles.push_back(port.prepared.back()["proposal"]["actions"][0]["role"]);
        tick();  // the same card frame: nothing more
        EXPECT_EQ(port.sent_ids.size(), static_cast<std::size_t>(i + 1));
        ++card_frame;
    }
    EXPECT_EQ(roles, std::vector<std::string>({"map_quest_card.category", "map_quest_card.unfold", "map_quest_card.autoplay"}));

    // The first snapshot with a strictly newer accepted proof moves the run
    // past the acceptance prefix.
    c.accepted_at = base::iso_utc(c.clock.utc_now() + 1s);
    tick();
    EXPECT_EQ(c.run->record()["nodes"]["q7001/giver"]["status"], "not_executed_already_accepted") << c.run->record()["nodes"].dump();
    EXPECT_EQ(c.run->record()["nodes"]["q7001/accepted"]["status"], "complete");
    EXPECT_EQ(c.run->record()["cursor"], kit::node_index(graph, "quest.accepted") + 1);
    EXPECT_EQ(port.sent_ids.size(), 3u);
}

// A run stopped while its first card input was being sent resumes with the
// intent on disk and sends nothing until a new card observation settles it.
TEST(AcceptanceRun, AResumedCardIntentWaitsForANewObservation) {
    CardRun c;
    resume_as_if_ended_at_first_send(c);
    if (HasFatalFailure()) return;

    c.tick();
    c.tick();
    EXPECT_EQ(c.port.sent_ids.size(), 1u);
    EXPECT_EQ(c.run->record()["pending"]["planner_receipt"]["phase"], "map_quest_card.category");
    // The panel moved on: the next stage, under a new id.
    ++c.card_frame;
    c.tick();
    ASSERT_EQ(c.port.sent_ids.size(), 2u);
    EXPECT_EQ(c.port.prepared.back()["proposal"]["actions"][0]["role"], "map_quest_card.unfold");
    EXPECT_NE(c.port.sent_ids[1], c.port.sent_ids[0]);
}

// The card panel of quest 7001's waiting instance as the game shows it: on
// another category first; a sent probe is shown, and a click takes effect,
// only when the game moves on (`game_step`).
struct CardPanelRun {
    const std::filesystem::path root = TORVEK_BIN_DIR;
    // The quest UI pins the pointer reads stand on are still read below the
    // process-wide root.
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    fixtures::TempDir dir;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds(1'777'593'600)}};
    kit::MapCardAcceptWorld world{clock, map_quest_accept_observer::source_hash(root),
                                  {{"game_assembly_sha256", map_quest_accept_observer::source_definition(root)["game_assembly_sha256"]},
                                   {"metadata_sha256", map_quest_accept_observer::source_definition(root)["metadata_sha256"]}}};
    json graph = kit::small_graph(kit::CARD_QUEST);
    kit::ScriptedObserver observer{clock};
    kit::RecordingPort port;
    std::string panel = "category";  // then "offscreen" (when `scrolled`), "folded", "unfolded"
    bool scrolled = false;           // the card starts below the list's visible rows
    json probe;                      // the sent probe's input row, until its click
    bool probe_shown = false;
    std::string probe_finished_at;
    std::size_t seen_inputs = 0;
    std::string accepted_at;
    ExecutorHooks executor_hooks;
    PlannerHooks hooks;
    NodePlanner planner;
    std::unique_ptr<GraphExecutor> run;

    CardPanelRun() {
        executor_hooks.acceptance_effect = [root = root](const PlanRequest& r) {
            return acceptance_movement::acceptance_effect(root, r.node, r.snapshot, r.receipt);
        };
        observer.shape = [this](json& s) { shape(s); };
        TravelHooks travel;
        travel.map_quest_accept = [root = root](const json& node, const json& snapshot, const json& map, const json& frame, const json& receipt,
                                                base::WallTime now) { return map_quest_accept::plan_map_quest_step(root, node, snapshot, map, frame, receipt, now); };
        install_travel(hooks, TORVEK_BIN_DIR, travel, clock);
        planner = [this](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, clock)); };
        open(false);
        run->start(true);
    }
    void open(bool resume) { run = std::make_unique<GraphExecutor>(graph, dir / "runs" / "run.json", MODE_LIVE, resume, clock, executor_hooks); }
    void to_giver() {
        ASSERT_EQ(tick()["reason"], "effect_confirmed");  // context.identify
        ASSERT_EQ(tick()["reason"], "effect_confirmed");  // quest.offer
        ASSERT_EQ(run->record()["cursor"], kit::node_index(graph, "move.target"));
    }

    void shape(json& s) {
        const json card = [&] {
            json current = world.observation();
            if (panel == "category") kit::card_category_other(world, current);
            if (panel == "offscreen") kit::card_off_screen(world, current);
            if (panel == "unfolded") kit::card_unfolded(world, current);
            return current;
        }();
        const json base = world.snapshot(card);
        for (const char* key : {"now", "session_id", "character_id", "process_started_at", "offers", "current_map_accept"}) s[key] = base[key];
        const json owned = {{"confirmed", true}, {"source", "fixture"}, {"observed_at", s["now"]}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER}};
        s["identity"] = owned;
        s["field_hud"] = owned;
        s["map"] = {{"ok", true}, {"planner_ready", true}, {"snapshot", base["map"]}};
        json frame = world.frame();
        if (!probe.is_null()) {
            json& current = s["current_map_accept"];
            if (probe_shown) {
                world.probe_seen(frame, current, probe, probe_finished_at);
            } else {
                // The probe went out; the game's pointer cache has not shown it.
                frame["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                                  {"operation_id", "probe"},
                                                  {"dispatch_finished_at", probe_finished_at},
                                                  {"command", {{"kind", "pointer_probe"}, {"probe_context", probe["probe_context"]}}}};
                current["pointer_progress"] = {{{"kind", "pointer_probe_cache_pending"},
                                                {"stage", probe["receipt_phase"].get<std::string>().substr(0, probe["receipt_phase"].get<std::string>().find('_'))},
                                                {"offer_scope", world.scope},
                                                {"scene_signature", probe["probe_context"]["scene_signature"]},
                                                {"input_epoch", probe["probe_context"]["input_epoch"]}}};
            }
        }
        s["map_quest_card_frame"] = frame;
        if (!accepted_at.empty()) s["state_proofs"] = {world.accepted_proof(accepted_at)};
    }
    json tick() {
        clock.advance(1s);
        const json out = run->tick(observer, port, planner);
        if (port.sent_ids.size() > seen_inputs) {
            seen_inputs = port.sent_ids.size();
            const json& action = port.prepared.back()["proposal"]["actions"][0];
            if (action["kind"] == "pointer_probe") {
                probe = action;
                probe_shown = false;
                probe_finished_at = base::iso_utc(clock.utc_now());
            } else {
                probe = nullptr;
            }
        }
        return out;
    }
    // The game moves on: it shows the sent probe, or the sent click's effect.
    void game_step() {
        ++world.frame_number;
        if (!probe.is_null()) {
            probe_shown = true;
            return;
        }
        const std::string role = port.prepared.back()["proposal"]["actions"][0]["role"];
        if (role == "map_quest_card.category.arbeit") panel = scrolled ? "offscreen" : "folded";
        if (role == "map_quest_card.scroll") panel = "folded";
        if (role == "map_quest_card.unfold") panel = "unfolded";
    }
};

TEST(AcceptanceRun, TheRealCardFlowProbesAndPressesEachControlOncePerNewObservation) {
    CardPanelRun c;
    c.to_giver();

    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) c.game_step();
        c.tick();
        ASSERT_EQ(c.port.sent_ids.size(), static_cast<std::size_t>(i + 1)) << c.run->record()["events"].back().dump();
        const json& action = c.port.prepared.back()["proposal"]["actions"][0];
        inputs.push_back(action["kind"].get<std::string>() + " " + action["role"].get<std::string>());
        // The game has not moved: nothing more is sent.
        c.tick();
        EXPECT_EQ(c.port.sent_ids.size(), static_cast<std::size_t>(i + 1)) << c.run->record()["events"].back().dump();
    }
    EXPECT_EQ(inputs, std::vector<std::string>({"pointer_probe map_quest_card.category.arbeit", "pointer_click map_quest_card.category.arbeit",
                                                "pointer_probe map_quest_card.unfold", "pointer_click map_quest_card.unfold",
                                                "pointer_probe map_quest_card.native_autoplay", "pointer_click map_quest_card.native_autoplay"}));
    EXPECT_EQ(c.run->record()["pending"]["planner_receipt"]["phase"], "map_quest_card.autoplay_sent");

    // The typed acceptance, strictly after the last receipt, moves the run on.
    c.accepted_at = base::iso_utc(c.clock.utc_now() + 1s);
    c.tick();
    EXPECT_EQ(c.run->record()["nodes"]["q7001/accepted"]["status"], "complete") << c.run->record()["nodes"].dump();
    EXPECT_EQ(c.run->record()["cursor"], kit::node_index(c.graph, "quest.accepted") + 1);
    EXPECT_EQ(c.port.sent_ids.size(), 6u);
}

// The run record as it stands on disk when each card input leaves (the
// intent saved before the send; the card is scrolled into view first), and
// once the acceptance moved the run on: byte for byte the record this flow
// has always written, its random run id aside. The table holds the digests of
// those texts; a differing text is left beside the test program to compare.
TEST(AcceptanceRun, TheRealCardFlowWritesTheSameRunRecord) {
    struct Saved {
        const char* when;
        const char* sha256;
    };
    const Saved expected[] = {
        {"category probe", "2c6b1fee5ce382d1f6d1ccf9a0e74d0b50bb060944cc1291441caec7e56394cb"},
        {"category click", "1e78da98cf8be96a686c09bbb1d5e92dd6ebf5ad508f909457994f8d4ab26b48"},
        {"scroll probe", "324b0d5a73d2a078745d1e902e7ca511004a11c358d22ab13a6d79df493f205e"},
        {"scroll notch", "8531e0c14666c65ea9c27415c6c2aca3cafb0f4d6339ae0ec846bc4de98f4723"},
        {"unfold probe", "533d42ed8a423f5d912ebf28a8b6acd72d040a9f663edb7f0f6a7d038a6e1a3f"},
        {"unfold click", "90c2cfd20d8f144b723982472f3f08aab810b66100a80f05f89395c9d11584b9"},
        {"autoplay probe", "fc7db27414b75e59cd42368527851ac8f07fa98266bf17b1b37b5160bceebabe"},
        {"autoplay click", "de6463ce350ce97af47ef2428ca44d81b017d595ea7f7490d452bacb9ef35361"},
        {"accepted", "12deff86d68cf0b671db2be620d8cd89ebf2ba77f4e9156728596a9fd49584ba"},
    };
    CardPanelRun c;
    c.scrolled = true;
    c.to_giver();
    const fs::path record = c.dir / "runs" / "run.json";
    std::vector<std::string> saved;
    const auto save = [&] {
        std::string text = base::read_file(record);
        const std::string id = c.run->record()["run_id"];
        for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) text.replace(at, id.size(), "RUN");
        saved.push_back(std::move(text));
    };
    c.port.on_send = [&](const std::string&) { save(); };
    for (int i = 0; i < 8; ++i) {
        if (i > 0) c.game_step();
        c.tick();
        ASSERT_EQ(c.port.sent_ids.size(), static_cast<std::size_t>(i + 1)) << c.run->record()["events"].back().dump();
    }
    c.accepted_at = base::iso_utc(c.clock.utc_now() + 1s);
    c.tick();
    ASSERT_EQ(c.run->record()["nodes"]["q7001/accepted"]["status"], "complete");
    save();

    ASSERT_EQ(saved.size(), std::size(expected));
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (base::sha256_hex(saved[i]) == expected[i].sha256) continue;
        const fs::path kept = fs::path(TORVEK_BIN_DIR) / ("card-run-record-" + std::to_string(i) + ".json");
        fixtures::write_text(kept, saved[i]);
        ADD_FAILURE() << "the run record at the " << expected[i].when << " differs; it is in " << kept;
    }
}

// Stopped while the category probe was being sent: the resumed run holds the
// card intent and sends nothing until the game shows the probe.
TEST(AcceptanceRun, AResumedRealCardIntentWaitsForTheGame) {
    CardPanelRun c;
    resume_as_if_ended_at_first_send(c);
    if (HasFatalFailure()) return;

    c.tick();
    c.tick();
    EXPECT_EQ(c.port.sent_ids.size(), 1u);
    EXPECT_EQ(c.run->record()["pending"]["planner_receipt"]["phase"], "map_quest_card.category_probe_sent");
    c.game_step();
    c.tick();
    ASSERT_EQ(c.port.sent_ids.size(), 2u);
    EXPECT_EQ(c.port.prepared.back()["proposal"]["actions"][0]["kind"], "pointer_click");
}

}  // namespace
}  // namespace torvek2
