// The preparation session on a copy of the shipped data: starts that a stop
// overtook, the input choice, the checkpoint pointer file, a resume under a
// changed lock, F8 at the start, and an explicit input start that brings a
// background game to the front once and arms, and the run state of the
// observers dropped first whenever the session drops them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_input/quest_input.hpp"
#include "fixtures/quest_session/quest_session.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/io/input_adapter.hpp"

namespace torvek2 {
namespace preparation_session_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A monitor that is available and reports F8 as it is told.
class ScriptedMonitor final : public SessionStopMonitor {
public:
    explicit ScriptedMonitor(bool f8) : f8_(f8) {}
    bool available() const override { return true; }
    bool f8_pressed() override { return f8_; }
    void close() override {}

private:
    bool f8_;
};

// A copy of the shipped data under an engine root of the test's own, and a
// storage folder beside it.
struct Root {
    Root() {
        fs::create_directories(dir.path() / "engine");
        fs::copy(fs::path(TORVEK_SOURCE_DIR) / "data", dir.path() / "engine" / "data", fs::copy_options::recursive);
        const json catalog = json::parse(std::ifstream(engine() / "data" / "arbeit-catalog.json"));
        quest_id = catalog["quests"][0]["id"].get<std::int64_t>();
    }
    fs::path engine() const { return dir.path() / "engine"; }
    fs::path storage() const { return dir.path() / "storage"; }
    PreparationOptions options(bool native = false, bool f8 = false) const {
        PreparationOptions o;
        o.engine_root = engine();
        o.storage = storage();
        o.allow_native_observation = native;
        o.game_path = fixtures::GAME_IMAGE_PATH;
        o.stop_monitor_factory = [f8](StopCallback) { return std::make_unique<ScriptedMonitor>(f8); };
        return o;
    }
    std::size_t journals() const {
        std::size_t n = 0;
        if (!fs::exists(storage())) return 0;
        for (const auto& e : fs::directory_iterator(storage())) {
            const std::string name = e.path().filename().string();
            n += name.starts_with("arbeit-") && name.ends_with(".json");
        }
        return n;
    }
    fs::path pointer() const { return storage() / checkpoint_pointer_name(quest_id); }
    fixtures::TempDir dir;
    std::int64_t quest_id = 0;
};

TEST(PreparationSession, AStopBeforeTheChecksCancelsTheQueuedStartWithoutAJournal) {
    Root root;
    PreparationSession session(root.options());
    const std::int64_t seen = session.stop_generation();
    session.signal_stop();
    const json report = session.request_start(root.quest_id, true, seen);
    EXPECT_EQ(report["execution"], json({{"status", "paused"}, {"reason", "queued_start_cancelled_by_user_stop"}}));
    EXPECT_EQ(report["input_enabled"], false);
    EXPECT_EQ(root.journals(), 0u);
    EXPECT_FALSE(fs::exists(root.pointer()));
    // A closed session never starts again.
    session.signal_close();
    EXPECT_EQ(session.request_start(root.quest_id, false)["execution"]["reason"], "queued_start_cancelled_by_user_stop");
}

TEST(PreparationSession, TheInputChoiceAndTheQuestIdMustBeExact) {
    Root root;
    PreparationSession session(root.options());
    for (const json& choice : {json(1), json("true"), json(nullptr)}) {
        EXPECT_EQ(fixtures::error_text([&] { session.request_start(root.quest_id, choice); }), MSG_INPUT_CHOICE_BOOLEAN) << choice;
    }
    EXPECT_EQ(fixtures::error_text([&] { session.request_start(999'999'999, false); }), MSG_EXACT_QUEST_ID);
    EXPECT_EQ(root.journals(), 0u);
    EXPECT_EQ(session.advance()["execution"], json({{"status", "paused"}, {"reason", "explicit_start_required"}}));
    EXPECT_EQ(session.finish_pause()["execution"]["reason"], "no_run_started");
}

TEST(PreparationSession, AStartOpensOneRunAndAResumeFindsItThroughThePointerFile) {
    Root root;
    std::string journal;
    {
        PreparationSession session(root.options());
        // No quest id: the catalog's first quest.
        const json report = session.request_start(std::nullopt, false);
        EXPECT_EQ(report["execution"]["status"], "blocked");
        EXPECT_EQ(report["execution"]["reason"], "preflight_incomplete");
        EXPECT_EQ(report["process_read_enabled"], false);
        EXPECT_EQ(report["source_integrity"]["status"], "passed");
        journal = fs::path(report["journal"].get<std::string>()).filename().string();
        EXPECT_EQ(base::read_file(root.pointer()), journal);  // the name alone, no line end
        EXPECT_EQ(journal.size(), std::string("arbeit-.json").size() + 32);
        EXPECT_EQ(session.advance()["execution"]["status"], "blocked");
    }
    PreparationSession again(root.options());
    const json report = again.request_start(root.quest_id, false);
    EXPECT_EQ(fs::path(report["journal"].get<std::string>()).filename().string(), journal);
    EXPECT_EQ(root.journals(), 1u);
}

TEST(PreparationSession, ABadPointerFileOrAChangedLockRefusesTheResume) {
    for (const char* content : {"arbeit-0123.json\n", "sub/arbeit-0123.json", "other-0123.json", "arbeit-0123.txt", ""}) {
        Root root;
        fs::create_directories(root.storage());
        base::write_file_atomic(root.pointer(), content);
        PreparationSession session(root.options());
        EXPECT_EQ(fixtures::error_text([&] { session.request_start(root.quest_id, false); }), MSG_INVALID_POINTER) << content;
        EXPECT_EQ(root.journals(), 0u) << content;
    }
    Root root;
    { PreparationSession(root.options()).request_start(root.quest_id, false); }
    // One byte more in the lock (no digest in it changes) changes the graph.
    const fs::path lock = root.engine() / "data" / "arbeit-source-lock.json";
    base::write_file_atomic(lock, base::read_file(lock) + " ");
    PreparationSession session(root.options());
    EXPECT_EQ(fixtures::error_text([&] { session.request_start(root.quest_id, false); }), MSG_RESUME_CHANGED);
}

TEST(PreparationSession, F8HeldAtTheStartRefusesItAndMovesTheGeneration) {
    Root root;
    PreparationSession session(root.options(true, true));
    const json report = session.request_start(root.quest_id, true);
    EXPECT_EQ(report["execution"], json({{"status", "blocked"}, {"reason", "F8_pressed"}}));
    EXPECT_EQ(session.stop_generation(), 1);
    EXPECT_EQ(root.journals(), 0u);
}

TEST(PreparationSession, AnExplicitStartBringsABackgroundGameToTheFrontOnceArmsAndTicksOnTheLiveObserver) {
    fixtures::QuestSession live;
    live.desk.desktop->set_foreground(0);
    PreparationSession& session = live.session();
    const json report = session.request_start(live.quest_id, true);
    EXPECT_EQ(report["actual_window_preflight"]["ok"], true) << report["actual_window_preflight"].dump();
    EXPECT_EQ(report["actual_window_preflight"]["user_test_start"], true);
    EXPECT_EQ(report["process_read_enabled"], true);
    EXPECT_EQ(live.desk.desktop->get_foreground_window(), live.desk.game.hwnd);
    ASSERT_NE(session.input_adapter(), nullptr);
    // The start ran one tick at once: the observer's snapshot reached the planner.
    ASSERT_EQ(live.planner.calls.size(), 1u) << report["execution"].dump();
    EXPECT_EQ(report["execution"]["status"], "waiting");
    EXPECT_EQ(report["execution"]["reason"], fixtures::SESSION_WAIT);
    EXPECT_EQ(report["input_enabled"], true);
    const json seen = live.planner.calls[0].snapshot;
    EXPECT_EQ(seen["character_id"], fixtures::SESSION_CHARACTER);
    EXPECT_EQ(seen["input_context"]["window"]["pid"], live.desk.game.pid);
    EXPECT_EQ(seen["field_hud"]["confirmed"], true);  // the HUD on the capture
    // The official reads went to the fake tool, their evidence into the storage folder.
    EXPECT_EQ(seen["quest_read"]["ok"], true) << seen["quest_read"].dump();
    std::size_t evidence = 0;
    for (const auto& e : fs::directory_iterator(live.storage / READONLY_EVIDENCE_FOLDER)) {
        evidence += e.path().filename().string().ends_with("-get_quests.json");
    }
    EXPECT_EQ(evidence, 1u);

    live.desk.clock.advance(std::chrono::seconds(1));
    const json next = session.advance();
    EXPECT_EQ(next["execution"]["reason"], fixtures::SESSION_WAIT);
    EXPECT_EQ(next["input_enabled"], true) << next["execution"].dump();
    EXPECT_EQ(live.planner.calls.size(), 2u);
    // The observer's sequence goes on from the run's.
    EXPECT_GT(live.planner.calls[1].snapshot["observation_clock"]["sequence"], seen["observation_clock"]["sequence"]);
    EXPECT_TRUE(live.desk.take_program_events().empty());
}

TEST(PreparationSession, AStopSignalWhileArmedPausesTheRunAtTheNextAdvance) {
    fixtures::QuestSession live;
    PreparationSession& session = live.session();
    const json started = session.request_start(live.quest_id, true);
    ASSERT_EQ(started["input_enabled"], true) << started["execution"].dump();
    const json before = session.engine()->report();
    // What the adapter's monitor reports for a user's own mouse move.
    session.signal_stop("external_input");
    EXPECT_FALSE(session.input_adapter()->armed());
    const json paused = session.advance();
    EXPECT_EQ(paused["execution"]["status"], "paused");
    EXPECT_EQ(paused["execution"]["reason"], "input_owner_cancelled");
    EXPECT_EQ(paused["input_enabled"], false);
    EXPECT_EQ(paused["execution"]["pending"], before["pending"]);
    EXPECT_EQ(paused["execution"]["cursor"], before["cursor"]);
    // No failure re-arms input: only a new explicit start would.
    EXPECT_EQ(session.advance()["input_enabled"], false);
    EXPECT_TRUE(live.desk.take_program_events().empty());
}

// Whenever the session drops its observers (a failed preflight, a start that
// replaces the input adapter, a stop, the close) it first drops the run state
// they keep across ticks, then stops the port; a start after a drop wires
// afresh.
TEST(PreparationSession, DroppingTheObserversFirstDropsTheirRunState) {
    fixtures::QuestSession live;
    auto events = std::make_shared<std::vector<std::string>>();
    PreparationOptions options = live.options();
    options.wiring = [inner = options.wiring, events](PreparationSession& s, GraphExecutor& run, WindowsInputAdapter& adapter) {
        SessionWiring w = inner(s, run, adapter);
        // The live wiring hands over its gathering provider's invalidation.
        EXPECT_TRUE(w.invalidate);
        w.invalidate = [events, drop = std::move(w.invalidate)] {
            events->push_back("invalidate");
            if (drop) drop();
        };
        w.stop_port = [events, stop = std::move(w.stop_port)] {
            events->push_back("stop_port");
            if (stop) stop();
        };
        events->push_back("wired");
        return w;
    };
    PreparationSession session(options);
    const std::vector<std::string> wired = {"wired"};
    const std::vector<std::string> dropped = {"invalidate", "stop_port"};
    const std::vector<std::string> rewired = {"invalidate", "stop_port", "wired"};
    const struct {
        const char* name;
        std::function<void()> step;
        std::vector<std::string> events;
        bool wiring_after;
    } steps[] = {
        {"a dry start", [&] { session.request_start(live.quest_id, false); }, wired, true},
        {"a failed preflight",
         [&] {
             live.desk.desktop->set_foreground(0);
             session.request_start(live.quest_id, false);
             live.desk.desktop->set_foreground(live.desk.game.hwnd);
         },
         dropped, false},
        {"a dry start again", [&] { session.request_start(live.quest_id, false); }, wired, true},
        {"an input start replacing the adapter", [&] { session.request_start(live.quest_id, true); }, rewired, true},
        {"a stop", [&] { session.stop(); }, dropped, false},
        {"a start after the stop", [&] { session.request_start(live.quest_id, true); }, wired, true},
        {"the close", [&] { session.close(); }, dropped, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        events->clear();
        s.step();
        EXPECT_EQ(*events, s.events);
        EXPECT_EQ(session.wiring().observer != nullptr, s.wiring_after);
    }
}

}  // namespace preparation_session_test
}  // namespace torvek2
