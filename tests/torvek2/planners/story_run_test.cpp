// A quest's story reading node run end to end through the graph executor's
// tick with the real operation planner, typed operation binding, quest
// autoplay planner and story handoff: the quest's autoplay is pressed once
// on the map, the game opens the story box, and the run pages it with one
// probe and one click per stage, taking the opened box as the autoplay's
// effect instead of pressing again. The story objective's pages are decoded
// from the synthetic client through the shipped program schema; the box
// shows them as the screen holds them (intervals as single floats). The
// node completes only on the quest's own typed objective proof.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/quest_core/autoplay_request.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/quest_core/story_records.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "story_binding_kit.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/planners/story_native_handoff.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/planners/story_ui_actions.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/run_state.hpp"

namespace torvek2::story_run_test {
namespace {

namespace fs = std::filesystem;
namespace fq = fixtures::quest_core;
namespace su = story_ui;
using nlohmann::json;

// The occurrence of the kit's autoplay request: quest 7658096, instance 55,
// step 1 (index 0), objective 1.
constexpr std::int64_t STORY_QUEST = 7658096;
constexpr std::int64_t STORY_INSTANCE = 55;
constexpr const char* STORY_EPOCH = "epoch-7";

struct StoryPage {
    const char* text;
    double stay;  // the definition's interval
};
constexpr StoryPage STORY_PAGES[] = {{"케이틴이 달걀을 부탁했다.", 2.5}, {"닭장은 마을 동쪽에 있다.", 1.1}, {"달걀은 깨지기 쉽다.", 2.5}, {"조심히 가져가자.", 0.0}};

// The story objective's typed data as the program reader decodes it from the
// synthetic client through the shipped schema: four timed literal pages, no
// action names.
json decoded_story_data() {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::MemoryImage image;
    fixtures::Il2cppBuilder b{image, client.game_assembly()};
    fixtures::FakeProcess fake{image};
    const fixtures::QuestProgramScene scene = fixtures::build_quest_programs(b);
    image.image_path = client.exe().string();
    std::vector<std::uint64_t> boxes;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t box = b.object(scene.story);
        b.i32(box + 16, 300 + i);
        b.u64(box + 24, b.string(STORY_PAGES[i].text));
        b.u64(box + 48, std::bit_cast<std::uint64_t>(STORY_PAGES[i].stay));
        b.u8(box + 56, 1);
        boxes.push_back(box);
    }
    const std::uint64_t story = b.object(scene.read_story_class);
    b.u64(story + 16, b.list(scene.story, boxes));
    mini_torvek::QuestReader reader(image.pid, {}, &fake);
    quest_program::QuestProgramReader program(reader, b.base(), quest_program::load_schema(TORVEK_BIN_DIR));
    json data = program.decode(story);
    program.finish();
    return data;
}

// The story box as the game shows it, changed only by the input meant for
// its current stage; its pointer cache moves to each probed pixel.
struct StoryGame {
    bool open = false;
    bool closed = false;
    int page = 0;
    bool revealed = false;  // the last page's buttons, shown after its text
    json cache_position = {5.0, 5.0};
    double cache_time = 10.0;
    bool achieved = false;  // the quest's objective, as the game counts it
    int autoplay_presses = 0;

    std::string stage() const {
        if (page < 3) return "next";
        return revealed ? "close" : "reveal";
    }
    void input(const json& row) {
        const std::string kind = row.value("kind", "");
        const std::string role = row.value("role", "");
        if (role == "quest.native_autoplay") {
            ++autoplay_presses;
            open = true;
            return;
        }
        if (!open || role != "story." + stage()) return;
        if (kind == "pointer_probe") {
            cache_position = row.at("probe_context").at("point_screen");
            cache_time += 1.0;
        } else if (kind == "pointer_click") {
            if (stage() == "next") ++page;
            else if (stage() == "reveal") revealed = true;
            else {
                open = false;
                closed = true;
            }
        }
    }
};

struct StoryRun {
    const std::filesystem::path root = TORVEK_BIN_DIR;
    // The quest UI pins the pointer reads stand on are still read below the
    // process-wide root.
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    mutable base::VirtualClock clock{*base::parse_iso_utc("2026-12-17T10:00:00Z"), false};
    fixtures::TempDir dir;
    fs::path path = dir / "story-run.json";
    StoryGame game;
    fq::ScriptedObserver observer{clock};
    fq::RecordingPort port;
    PlannerHooks hooks;
    NodePlanner planner;
    std::unique_ptr<GraphExecutor> run;
    json node = {{"id", "story-node"}, {"op", "objective.read_story"}, {"quest_id", STORY_QUEST}, {"step_id", 1}, {"objective_index", 1},
                 {"params", json::object()}};
    json data = decoded_story_data();
    json program_version;
    json autoplay_pins = {{"game_assembly_sha256", (*quest_autoplay::rules(root).document)["game_assembly_sha256"]},
                          {"metadata_sha256", (*quest_autoplay::rules(root).document)["metadata_sha256"]}};
    // Changes to the look before the story observer binds the box.
    std::function<void(json& snapshot)> edit_look;
    std::function<void(json& record)> edit_box;

    StoryRun() {
        const auto schema = quest_program::load_schema(TORVEK_BIN_DIR);
        program_version = {{"game_assembly_sha256", schema->document().at("game_assembly_sha256")},
                           {"metadata_sha256", schema->document().at("metadata_sha256")}};
        port.rows_clock = &clock;
        port.on_send = [this](const std::string&) { game.input(fq::proposal_rows(port.prepared.back()).at(0)); };
        observer.pending = [this] { return pending_json(run->observation_pending()); };
        HoldHooks hold;
        hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
        install_queries(hooks, hold, clock);
        install_travel(hooks, TORVEK_BIN_DIR, {}, clock);
        operation_binding::install(hooks, TORVEK_BIN_DIR, {}, clock);
        hooks.story_adoption = [](const json& n, const json& snapshot, const json& receipt, const json& proposal) {
            return story_native_handoff::current_story_adoption(TORVEK_BIN_DIR, n, snapshot, receipt, proposal);
        };
        planner = [this](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, clock)); };
        const json graph = {{"quest_id", STORY_QUEST},
                            {"title", "케이틴의 달걀 심부름"},
                            {"source_fingerprint", "story-run-fixture"},
                            {"nodes",
                             {node,
                              {{"id", "gate"}, {"op", "quest.step_complete"}, {"quest_id", STORY_QUEST}, {"step_id", 1}, {"objective_index", nullptr},
                               {"params", json::object()}}}}};
        run = std::make_unique<GraphExecutor>(graph, path, MODE_LIVE, false, clock, ExecutorHooks{});
        run->start(true);
    }

    // The occurrence's scope and the owner of every record at `at`.
    static json owned(json record, const std::string& at) {
        record.update({{"quest_id", STORY_QUEST}, {"instance_id", STORY_INSTANCE}, {"accept_time", 1000}, {"step_id", 1}, {"step_index", 0},
                       {"process_started_at", fq::PROCESS_STARTED}, {"source", fq::TYPED_SOURCE}, {"observed_at", at},
                       {"session_id", fq::SESSION}, {"character_id", fq::CHARACTER}});
        return record;
    }
    json program(const std::string& now) const {
        return owned({{"confirmed", true}, {"owner_verified", true}, {"objective_index", 1}, {"source_hash", "program-hash"},
                          {"source_version", program_version}, {"data", data}, {"typed_effect", {{"confirmed", true}, {"count", 0}, {"goal", 1},
                                                                                                {"complete", game.achieved}}}},
                         now);
    }
    // The map with the quest's autoplay marker selected and its move panel
    // up; once pressed, hidden, with the game's autoplay on the objective.
    json map() const {
        json detail = fq::location_detail(json::object());
        detail["quest_autoplay"] = fq::autoplay_callback(STORY_INSTANCE, quest_autoplay::rules(root).source_hash);
        detail["quest_marker_scope"] = fq::marker_scope(STORY_INSTANCE, 0, 1, map_dynamic_targets::rules(root).source_hash);
        json m = fq::map_observation(clock, autoplay_pins);
        m["markers"].push_back(fq::map_marker("quest-55", 100, -40, detail));
        m["markers"][0]["selected"] = true;
        m["selected"] = m["markers"][0];
        m["panel"] = fq::move_panel(m);
        if (game.autoplay_presses > 0) {
            m["map_visible"] = false;
            m["current_autoplay"] = autoplay();
        }
        return m;
    }
    // The game's autoplay on the objective, seen just before this look.
    json autoplay() const {
        const map_quest_actions::Rules rules = map_quest_actions::rules(root);
        return {{"confirmed", true},
                {"owner_verified", true},
                {"active", true},
                {"source", map_quest_actions::ACTIVE_AUTOPLAY_SOURCE},
                {"source_hash", rules.source_hash},
                {"source_version", {{"metadata_sha256", (*rules.document)["metadata_sha256"]}, {"game_assembly_sha256", (*rules.document)["game_assembly_sha256"]}}},
                {"target", {{"kind", "quest_instance"}, {"instance_id", STORY_INSTANCE}}},
                {"target_quest_step_index", 0},
                {"target_quest_objective_index", 1},
                {"session_id", fq::SESSION},
                {"character_id", fq::CHARACTER},
                {"process_started_at", fq::PROCESS_STARTED},
                {"observed_at", base::iso_utc(clock.utc_now() - std::chrono::milliseconds(200))}};
    }
    // The box's record at its stage, its control reachable and its pointer
    // cache where the game left it.
    json box(const std::string& now) const {
        json pages = json::array();
        for (const StoryPage& p : STORY_PAGES) pages.push_back({{"content", p.text}, {"stay_interval", static_cast<double>(static_cast<float>(p.stay))}});
        json record = fq::story_record(pages, game.stage(), now);
        record["pointer_semantics"]["page_index"] = game.page;
        record.update({{"source", su::RECORD_SOURCE}, {"session_id", fq::SESSION}, {"character_id", fq::CHARACTER},
                       {"process_started_at", fq::PROCESS_STARTED}, {"frame_id", "f-4"}, {"window_signature", "window-1"}, {"stable", true},
                       {"source_hash", "story-ui-synthetic-1"}, {"source_refs", {"data/arbeit-story-ui.json#story-ui-synthetic-1"}}});
        testing::story_control(record, now);
        record["pointer_state"]["caches"][0]["position"] = game.cache_position;
        record["pointer_state"]["caches"][0]["update_time"] = game.cache_time;
        return record;
    }

    // The look at now, with what the story observer adds for the node.
    json snapshot() {
        const std::string now = utcnow(clock);
        json s = observer.snapshot();
        ++observer.next_sequence;
        s.update({{"now", now}, {"captured_at", now}, {"frame_id", "f-4"}, {"window_signature", "window-1"}, {"pid", fq::MAP_PID},
                  {"safe_rect", {0, 0, 1920, 1080}}});
        json quest = owned({{"confirmed", true}}, now);
        s["current_quest"] = quest;
        s["objective_programs"] = {program(now)};
        s["objective_evidence"] = {owned({{"objective_index", 1}, {"semantics", "current_quest_objective_native_IsAchieved"}, {"confirmed", true},
                                          {"complete", game.achieved}, {"count", game.achieved ? 1 : 0}, {"goal", 1}},
                                         now)};
        s["input_owner"] = {{"continuous", true}, {"epoch", STORY_EPOCH}, {"source", "guarded_input_adapter"}, {"observed_at", now},
                            {"owner", {{"session_id", fq::SESSION}, {"character_id", fq::CHARACTER}}}};
        s["action_requests"] = {fq::objective_autoplay_request(autoplay_pins, now)};
        s["map"] = {{"ok", true}, {"planner_ready", true}, {"snapshot", map()}};
        if (game.autoplay_presses > 0) {
            s["current_autoplay"] = autoplay();
            s["identity"] = {{"current_autoplay", s["current_autoplay"]}};
        }
        s["pending_input"] = pending_json(run->observation_pending());
        if (edit_look) edit_look(s);
        if (game.open) {
            json record = box(now);
            if (edit_box) edit_box(record);
            // A box the binding refuses leaves nothing in the look, as the
            // story observer does.
            try {
                const json made = su::build_story_proposal(TORVEK_BIN_DIR, record, s, node);
                s["current_story_ui"] = record;
                s["story_read"] = {{"current_story_ui", record}};
                s["action_proposals"] = made.at("action_proposals");
                s["ui_effect_proofs"] = made.at("ui_effect_proofs");
                s["interaction_adoptions"] = made.value("interaction_adoptions", json::array());
            } catch (const mini_torvek::MapReadPending&) {
            } catch (const mini_torvek::MemoryValueError&) {
            }
        } else if (game.closed) {
            json absent = {{"present", false}, {"absence_confirmed", true}, {"missing", json::array()}, {"source", su::RECORD_SOURCE},
                           {"observed_at", now}, {"session_id", fq::SESSION}, {"character_id", fq::CHARACTER},
                           {"process_started_at", fq::PROCESS_STARTED}, {"frame_id", "f-4"}, {"window_signature", "window-1"}, {"stable", true},
                           {"source_hash", "story-ui-synthetic-1"}};
            s["ui_effect_proofs"] = su::absent_story_effect(TORVEK_BIN_DIR, absent, s, node);
        }
        return s;
    }
    json tick() {
        clock.advance(std::chrono::seconds(1));
        observer.push(snapshot());
        return run->tick(observer, port, planner);
    }
    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        for (const json& p : port.prepared) {
            const json row = fq::proposal_rows(p).at(0);
            out.push_back(row.value("kind", "") + " " + row.value("role", ""));
        }
        return out;
    }
};

TEST(StoryRun, TheAutoplayOpensTheBoxWhichIsPagedOneProbeAndOneClickPerStageAndTheObjectiveCompletesIt) {
    StoryRun r;
    const std::string sent = "input_requires_effect_observation";
    const struct {
        const char* what;
        std::string reason;
        const char* input;  // "kind role" of the one input sent, or none
    } ticks[] = {
        {"the map with the quest's marker: the autoplay pressed", sent, "click quest.native_autoplay"},
        {"the box the autoplay opened, page 1: its next probed", sent, "pointer_probe story.next"},
        {"the probe seen: next clicked", sent, "pointer_click story.next"},
        {"page 2: next probed", sent, "pointer_probe story.next"},
        {"the probe seen: next clicked", sent, "pointer_click story.next"},
        {"page 3: next probed", sent, "pointer_probe story.next"},
        {"the probe seen: next clicked", sent, "pointer_click story.next"},
        {"page 4, its buttons hidden: reveal probed", sent, "pointer_probe story.reveal"},
        {"the probe seen: reveal clicked", sent, "pointer_click story.reveal"},
        {"the buttons shown: close probed", sent, "pointer_probe story.close"},
        {"the probe seen: close clicked", sent, "pointer_click story.close"},
        {"the box gone, the objective not yet counted", "pending_input_effect_unconfirmed", nullptr},
        {"the objective achieved", "effect_confirmed", nullptr},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.what);
        if (std::string(t.what) == "the objective achieved") r.game.achieved = true;
        const std::size_t before = r.port.sent_ids.size();
        const json report = r.tick();
        EXPECT_EQ(report.at("reason"), t.reason) << report.dump().substr(0, 3000);
        ASSERT_EQ(r.port.sent_ids.size(), before + (t.input ? 1 : 0));
        if (t.input) {
            EXPECT_EQ(r.inputs().back(), t.input);
        }
    }
    EXPECT_EQ(r.game.autoplay_presses, 1);
    EXPECT_TRUE(r.game.closed);
    EXPECT_EQ(r.run->record().at("cursor"), 1);
    EXPECT_TRUE(r.run->record().at("pending").is_null());
    // Each click carries the proof that the game saw the probe sent just
    // before it: what the port asks for before it lets a click out.
    for (std::size_t i = 1; i < r.port.prepared.size(); ++i) {
        const json row = fq::proposal_rows(r.port.prepared[i]).at(0);
        if (row.value("kind", "") != "pointer_click") continue;
        SCOPED_TRACE(r.inputs()[i]);
        ASSERT_TRUE(row.at("pointer_verified").is_object()) << row.dump().substr(0, 600);
        EXPECT_EQ(row["pointer_verified"]["confirmed"], true);
        EXPECT_EQ(row["pointer_verified"]["probe_operation_id"], r.port.sent_ids[i - 1] + ":0");
    }

    // The first probe went on from the autoplay press on the opened box,
    // taken as intermediate evidence only.
    const json* first_probe = nullptr;
    for (const json& event : r.run->record().at("events")) {
        const json& action = event.value("result", json::object()).value("proposal", json::object()).value("action", json::object());
        if (action.value("kind", "") == "pointer_probe") {
            first_probe = &event;
            break;
        }
    }
    ASSERT_NE(first_probe, nullptr);
    const json& adopted = first_probe->at("result").at("intermediate_effect_evidence");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].at("kind"), story_read::ADOPTION);
    EXPECT_EQ(adopted[0].at("intermediate_only"), true);
    EXPECT_EQ(adopted[0].at("objective_completion_inferred"), false);
    EXPECT_EQ(adopted[0].at("story_ui").at("ui_pointer"), 7000);
}

// A box the run cannot take as the press's effect is neither paged nor
// answered with a second press: the run waits on the pending autoplay.
TEST(StoryRun, ABoxNotProvenTheAutoplaysEffectIsLeftAloneAndTheAutoplayIsNotPressedAgain) {
    // A bound box whose opening is not proven waits on the press's effect; a
    // box the binding refuses leaves the autoplay planner waiting on it.
    const std::string unproven = "pending_input_effect_unconfirmed";
    const std::string no_resend = "quest_native_autoplay_dispatched_wait_for_typed_effect_no_resend";
    const struct {
        const char* what;
        std::function<void(StoryRun&)> fault;
        const std::string& reason;
    } cases[] = {
        {"no autoplay of the game seen", [](StoryRun& r) {
             r.edit_look = [](json& s) {
                 s.erase("current_autoplay");
                 s.erase("identity");
                 s["map"]["snapshot"]["current_autoplay"] = nullptr;
             };
         },
         unproven},
        {"the game's autoplay on another objective", [](StoryRun& r) {
             r.edit_look = [](json& s) {
                 for (json* a : {&s["current_autoplay"], &s["identity"]["current_autoplay"], &s["map"]["snapshot"]["current_autoplay"]}) {
                     (*a)["target_quest_objective_index"] = 2;
                 }
             };
         },
         unproven},
        {"a box showing other pages", [](StoryRun& r) {
             r.edit_box = [](json& record) { record["pages"][1]["content"] = "닭장은 마을 서쪽에 있다."; };
         },
         no_resend},
        {"a box whose second interval is not the definition's", [](StoryRun& r) {
             r.edit_box = [](json& record) { record["pages"][1]["stay_interval"] = 1.1; };  // the double, not the screen's single
         },
         no_resend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoryRun r;
        ASSERT_EQ(r.tick().at("reason"), "input_requires_effect_observation");
        c.fault(r);
        for (int i = 0; i < 3; ++i) {
            const json report = r.tick();
            EXPECT_EQ(report.at("reason"), c.reason) << report.dump().substr(0, 2000);
        }
        EXPECT_EQ(r.inputs(), std::vector<std::string>{"click quest.native_autoplay"});
        EXPECT_EQ(r.game.autoplay_presses, 1);
    }
}

}  // namespace
}  // namespace torvek2::story_run_test
