// The dungeon job's run loop on a prepared game window with the game tool
// answering: what each repetition counts, where a resumed run starts, how
// each kind re-enters after a counted result, which outcomes count nothing,
// and the paid entry that may already have been sent (in the same job or by
// a job that ended in between), which is observed and never paid again.
// The screen steps (waits and result actions) are scripted here; the
// admission runs for real over a scripted port where the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "run_destinations.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using namespace runs;


using Journal = std::vector<std::string>;

// The entry route of the job's kind, journalled. Its entry press runs the
// admission hook first, as the real ports do, and may then be interrupted.
class ScriptedPort final : public EntryPort {
public:
    ScriptedPort(DungeonAutomation& service, Journal& journal) : service_(service), journal_(journal) {}
    void configure_initial(const std::string&, const json&, bool, bool) override { configured("configure_initial"); }
    void configure_options(const std::string&, const json&, bool, bool) override { configured("configure_options"); }
    void configure_abyss(const json&, bool, bool) override { configured("configure_abyss"); }
    void configure_vanguard() override { configured("configure_vanguard"); }
    std::optional<std::string> classify_entry_screen(const GameFrame&) override { return screen ? screen() : std::nullopt; }
    std::optional<std::string> abyss_start(const GameFrame&) override { return start ? start() : std::nullopt; }
    std::optional<CoordinateRef> entry_target(const GameFrame&) override { return free_entry ? free_entry() : std::nullopt; }
    void use_recovery_crops(bool widened) override { widened_crops.push_back(widened); }
    void enter(bool) override {
        service_.reserve_dungeon_admission();
        if (interrupted_presses > 0) {
            --interrupted_presses;
            journal_.push_back("press interrupted");
            throw InputInterrupted("입력 중 사용자 입력");
        }
        journal_.push_back("press");
        if (after_press) after_press();
    }
    int interrupted_presses = 0;
    // Configurations that cannot confirm their screen.
    int unconfirmed_configurations = 0;
    std::function<void()> after_press;
    std::function<void()> on_configure;
    std::function<std::optional<std::string>()> screen;
    std::function<std::optional<std::string>()> start;
    std::function<std::optional<CoordinateRef>()> free_entry;
    std::vector<bool> widened_crops;

private:
    void configured(const char* what) {
        journal_.push_back(what);
        if (on_configure) on_configure();
        if (unconfirmed_configurations > 0) {
            --unconfirmed_configurations;
            journal_.push_back("unconfirmed");
            throw DungeonObservationPending("화면 확인 대기");
        }
    }
    DungeonAutomation& service_;
    Journal& journal_;
};

class SnackStock final : public SnackPort {
public:
    explicit SnackStock(Journal& journal, std::int64_t total) : journal_(journal), total_(total) {}
    json reconcile_pending() override { return {{"total", total_}, {"locked", 0}}; }
    json craft(std::int64_t count) override {
        journal_.push_back("craft " + std::to_string(count));
        return {{"total", total_}, {"locked", 0}};
    }
    void remember_field() override { journal_.push_back("remember_field"); }

private:
    Journal& journal_;
    std::int64_t total_;
};

// The run loop with its screen steps scripted. The start wait sees the run
// (and so observes a paid admission); the result wait reads the result menu
// unless an outcome is queued.
class ScriptedRun final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    Journal journal;
    ScriptedPort port{*this, journal};
    bool real_admission = false;
    std::vector<AdmissionRequest> admissions;
    std::vector<std::int64_t> completed_at_admission;
    std::deque<WaitOutcome> start_outcomes;
    std::deque<WaitOutcome> result_outcomes;
    bool footer_has_other = true;
    std::optional<std::int64_t> snack_total;

    void prepare_dungeon_admission(const AdmissionRequest& request) override {
        admissions.push_back(request);
        completed_at_admission.push_back(store()->snapshot()["run"].value("completed", -1));
        journal.push_back("admit");
        if (real_admission) DungeonAutomation::prepare_dungeon_admission(request);
    }
    EntryPort& entry_port() override { return port; }
    WaitOutcome wait_dungeon_started() override {
        journal.push_back("start");
        observe_dungeon_admission();
        return next(start_outcomes);
    }
    WaitOutcome wait_dungeon_result() override {
        journal.push_back("result");
        return next(result_outcomes);
    }
    bool adaptive_result_action(std::string_view action) override {
        journal.push_back(std::string(action));
        return true;
    }
    bool send_result_retry() override {
        journal.push_back("retry");
        return true;
    }
    std::string open_abyss_list_from_result() override {
        journal.push_back("other");
        return "list";
    }
    void wait_owned_field() override { journal.push_back("field"); }
    bool result_has_other() override { return footer_has_other; }
    void recover_wipe() override { journal.push_back("wipe exit"); }
    void recover_repair() override { journal.push_back("repair trip"); }
    std::unique_ptr<SnackPort> make_snack_port() override {
        if (!snack_total) return nullptr;
        return std::make_unique<SnackStock>(journal, *snack_total);
    }

private:
    static WaitOutcome next(std::deque<WaitOutcome>& queue) {
        if (queue.empty()) return WaitOutcome::seen;
        const WaitOutcome outcome = queue.front();
        queue.pop_front();
        return outcome;
    }
};

// A dungeon job's service on a prepared window, with the game tool answering
// and no packet capture (the loop goes on without it).
template <class Service>
struct JobDesk {
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    BasicPopupDesk<Service> d;
    Service& s = d.service;

    explicit JobDesk(const fixtures::PopupPoolOptions& options = {}) : d(options, 0.5, &tool) {
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}, {{"Command", "get_currencies"}}}}});
        s.monitor_options.source_factory = [](std::uint32_t, StreamFactory, EventSink, StateSink) -> std::shared_ptr<CaptureSource> {
            throw std::runtime_error("no capture");
        };
        d.show_field();
    }
    bool has_line(std::string_view text) const { return std::find(d.lines.begin(), d.lines.end(), text) != d.lines.end(); }
};

struct RunDesk : JobDesk<ScriptedRun> {
    json run() { return d.store.snapshot().value("run", json::object()); }
    // Stores a run record of the job's signature, as an earlier job left it.
    void stored_run(const DungeonJob& job, std::int64_t completed, const char* state, json more = json::object()) {
        const DungeonRunPlan plan = plan_dungeon_run(job);
        d.store.begin_run("dungeon", plan.signature, json::object());
        more["module"] = plan.module;
        more["mode"] = mode_text(plan.mode);
        more["goal"] = plan.repetitions;
        more["completed"] = completed;
        more["state"] = state;
        d.store.set_run(more);
    }
};

std::vector<bool> admitted_double_loot(const ScriptedRun& s) {
    std::vector<bool> out;
    for (const AdmissionRequest& a : s.admissions) out.push_back(a.double_loot);
    return out;
}

TEST(DungeonRunLoop, EachRepetitionCountsOnceOrTwiceWithDoubleLootUntilTheGoal) {
    const struct {
        std::int64_t goal;
        bool double_loot;
        std::vector<bool> doubled;
        std::vector<std::int64_t> counted_before;
    } cases[] = {
        {3, true, {true, false}, {0, 2}},
        {4, true, {true, true}, {0, 2}},
        {2, false, {false, false}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goal);
        RunDesk t;
        DungeonJob job = job_of("dungeon", "count", c.goal, RUN_BARI);
        job.double_loot = c.double_loot;
        EXPECT_EQ(t.s.dungeon(job), c.goal);
        EXPECT_EQ(admitted_double_loot(t.s), c.doubled);
        EXPECT_EQ(t.s.completed_at_admission, c.counted_before);
        EXPECT_EQ(t.run().value("state", ""), "complete");
        EXPECT_EQ(t.run().value("completed", 0), c.goal);
        // The last result is left by Exit, the earlier ones by Retry.
        EXPECT_EQ(std::count(t.s.journal.begin(), t.s.journal.end(), "exit"), 1);
        EXPECT_EQ(t.s.journal.back(), "exit");
        EXPECT_TRUE(t.has_line("던전 완료 " + std::to_string(c.goal) + "/" + std::to_string(c.goal)));
        EXPECT_FALSE(t.s.dungeon_monitor());
    }
}

TEST(DungeonRunLoop, EachKindReentersAfterACountedResultInItsOwnWay) {
    const struct {
        const char* name;
        DungeonJob job;
        bool footer_has_other;
        Journal between;  // after the first result, before the second admission
        bool already_entered, first_entry;
        bool from_field;  // what the Abyss route starts from (the others ignore it)
    } cases[] = {
        {"normal dungeon: Retry, then the options again", job_of("dungeon", "count", 2, RUN_BARI), true, {"retry"}, false, false, true},
        {"Vanguard: Retry is the admission", job_of("vanguard", "count", 2, RUN_VANGUARD), true, {"retry"}, true, false, true},
        {"Abyss: Other Dungeon and the list", job_of("abyss", "count", 2, RUN_MADNESS), true, {"other"}, false, false, false},
        {"Abyss without Other Dungeon: Exit and the field", job_of("abyss", "count", 2, RUN_MADNESS), false, {"exit", "field"},
         false, false, true},
        {"Abyss by Retry", [] {
             DungeonJob j = job_of("abyss", "count", 2, RUN_MADNESS);
             j.abyss_reentry = AbyssReentry::retry;
             return j;
         }(), true, {"retry"}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDesk t;
        t.s.footer_has_other = c.footer_has_other;
        EXPECT_EQ(t.s.dungeon(c.job), 2);
        Journal expected = {"admit", "start", "result"};
        expected.insert(expected.end(), c.between.begin(), c.between.end());
        expected.insert(expected.end(), {"admit", "start", "result", "exit"});
        EXPECT_EQ(t.s.journal, expected);
        ASSERT_EQ(t.s.admissions.size(), 2u);
        EXPECT_TRUE(t.s.admissions[0].first_entry);
        EXPECT_EQ(t.s.admissions[1].already_entered, c.already_entered);
        EXPECT_EQ(t.s.admissions[1].first_entry, c.first_entry);
        EXPECT_EQ(t.s.admissions[1].from_field, c.from_field);
        EXPECT_EQ(t.s.entry_from_result(), c.already_entered);
    }
}

TEST(DungeonRunLoop, ARotationResumesAtItsDueEntryAndRunsOtherDungeonEvenWhenRetryWasAsked) {
    RunDesk t;
    DungeonJob job = job_of("abyss", "count", 6, json());
    job.abyss_rotation = {destination_of(RUN_HARBOR), destination_of(RUN_MADNESS), destination_of(RUN_WATERWAY)};
    job.abyss_reentry = AbyssReentry::retry;
    t.stored_run(job, 4, "result");
    const std::vector<DungeonDestination> rotation = plan_dungeon_run(job).rotation;
    EXPECT_EQ(t.s.dungeon(job), 6);
    ASSERT_EQ(t.s.admissions.size(), 2u);
    EXPECT_EQ(t.s.admissions[0].destination, rotation[1]);
    EXPECT_EQ(t.s.admissions[1].destination, rotation[2]);
    EXPECT_TRUE(t.has_line("던전 입장 · 완료 4/6 · 순환 2/3 · 광기의 동굴 · 어려움"));
    EXPECT_TRUE(t.has_line("던전 입장 · 완료 5/6 · 순환 3/3 · 흩어진 물길 · 입문"));
    EXPECT_EQ(t.s.abyss_reentry(), "other_dungeon");
    EXPECT_EQ(std::count(t.s.journal.begin(), t.s.journal.end(), "other"), 1);
    EXPECT_EQ(std::count(t.s.journal.begin(), t.s.journal.end(), "retry"), 0);
    EXPECT_NE(t.run().value("signature", "").find("\"abyss_reentry\": \"other_dungeon\""), std::string::npos);
    EXPECT_EQ(t.run().value("abyss_rotation_index", -1), 2);
    EXPECT_EQ(t.run().value("destination", json()), RUN_WATERWAY);
}

TEST(DungeonRunLoop, AStoppedRunResumesWithItsCountAndAFinishedOneStartsAfresh) {
    const struct {
        const char* state;
        std::size_t admissions;
    } cases[] = {{"result", 1}, {"running", 1}, {"stopped_snack_empty", 1}, {"complete", 2}, {"complete_currency_exhausted", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        RunDesk t;
        const DungeonJob job = job_of("dungeon", "count", 2, RUN_BARI);
        t.stored_run(job, 1, c.state);
        EXPECT_EQ(t.s.dungeon(job), 2);
        EXPECT_EQ(t.s.admissions.size(), c.admissions);
        EXPECT_EQ(t.run().value("state", ""), "complete");
    }
}

TEST(DungeonRunLoop, AResumedRecordAtItsGoalEndsCompleteWithoutInputAndTheNextStartBeginsAfresh) {
    RunDesk t;
    const DungeonJob job = job_of("dungeon", "count", 2, RUN_BARI);
    t.stored_run(job, 2, "result");
    EXPECT_EQ(t.s.dungeon(job), std::nullopt);
    EXPECT_TRUE(t.s.journal.empty());
    EXPECT_EQ(t.run().value("state", ""), "complete");
    EXPECT_EQ(t.d.pressed(), std::vector<std::string>{});

    RunDesk again;
    again.stored_run(job, 2, "result");
    again.d.store.set_run({{"state", "complete"}});
    EXPECT_EQ(again.s.dungeon(job), 2);
    EXPECT_EQ(again.s.admissions.size(), 2u);
}

TEST(DungeonRunLoop, OutcomesOtherThanAResultCountNothingAndStartOverFromTheFirstEntry) {
    const struct {
        const char* name;
        const char* module;
        json destination;
        std::deque<WaitOutcome> start, result;
        Journal first_pass;
    } cases[] = {
        {"a fresh entry screen instead of a result", "dungeon", RUN_BARI, {}, {WaitOutcome::entry_recovery},
         {"admit", "start", "result"}},
        {"an Abyss party wipe at the start", "abyss", RUN_MADNESS, {WaitOutcome::abyss_wipe}, {},
         {"admit", "start", "wipe exit"}},
        {"an Abyss repair warning in the result wait", "abyss", RUN_MADNESS, {}, {WaitOutcome::abyss_repair},
         {"admit", "start", "result", "repair trip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDesk t;
        t.s.start_outcomes = c.start;
        t.s.result_outcomes = c.result;
        EXPECT_EQ(t.s.dungeon(job_of(c.module, "count", 1, c.destination)), 1);
        Journal expected = c.first_pass;
        expected.insert(expected.end(), {"admit", "start", "result", "exit"});
        EXPECT_EQ(t.s.journal, expected);
        ASSERT_EQ(t.s.admissions.size(), 2u);
        EXPECT_EQ(t.s.completed_at_admission[1], 0);
        EXPECT_TRUE(t.s.admissions[1].first_entry);
        EXPECT_TRUE(t.s.admissions[1].from_field);
        EXPECT_FALSE(t.s.admissions[1].already_entered);
    }
}

TEST(DungeonRunLoop, ARestockWithNothingToCraftStopsOrGoesOnWithoutFoodAsTheUserChose) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        RunDesk t;
        DungeonJob job = job_of("abyss", "count", 5, RUN_MADNESS);
        job.abyss_food = true;
        job.travel_snack = true;
        job.snack_batch_count = 4;
        job.stop_on_snack_empty = stop;
        t.s.snack_total = 0;
        t.stored_run(job, 1, "result", {{"snack_restock_due", true}, {"abyss_food_presses", 7}});
        const auto ended = t.s.dungeon(job);
        EXPECT_EQ(t.s.abyss_food_presses(), 7);
        const Journal restock = {"admit", "start", "result", "exit", "field", "craft 4"};
        EXPECT_TRUE(std::equal(restock.begin(), restock.end(), t.s.journal.begin()));
        EXPECT_TRUE(t.has_line("던전 음식 2분 주기 · 최초 사용은 시작 2분 후 · 여행자 간식은 사용자가 기본 음식으로 등록 · B 입력/최대 4회 보충"));
        EXPECT_FALSE(t.run().value("snack_restock_due", true));
        EXPECT_EQ(t.run().value("snack_quantity", -1), 0);
        if (stop) {
            EXPECT_EQ(ended, 2);
            EXPECT_EQ(t.s.journal.size(), restock.size());
            EXPECT_EQ(t.run().value("state", ""), "stopped_snack_empty");
            EXPECT_FALSE(t.s.food_next_at());
            EXPECT_TRUE(t.has_line(MSG_SNACK_EMPTY_STOP));
        } else {
            EXPECT_EQ(ended, 5);
            ASSERT_GE(t.s.admissions.size(), 2u);
            EXPECT_TRUE(t.s.admissions[1].from_field);
            EXPECT_TRUE(t.s.food_next_at());
            EXPECT_TRUE(t.has_line(MSG_SNACK_EMPTY_GO_ON));
        }
    }
}

// ---- the paid entry ----

TEST(DungeonPaidEntry, APressInterruptedAfterItsHookIsObservedNeverConfiguredOrPressedAgain) {
    RunDesk t;
    t.s.real_admission = true;
    t.s.port.interrupted_presses = 1;
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "count", 2, RUN_BARI)), 2);
    EXPECT_EQ(t.s.journal, (Journal{"admit", "configure_initial", "press interrupted", "start", "start", "result", "retry",
                                    "admit", "configure_options", "press", "start", "result", "exit"}));
    EXPECT_TRUE(t.has_line(MSG_PAID_PARTLY_SENT));
    EXPECT_FALSE(t.d.store.snapshot().contains("dungeon_entry_pending"));
}

TEST(DungeonPaidEntry, TheReceiptIsSavedBeforeThePressAndRemovedWhenTheRunShows) {
    RunDesk t;
    t.s.real_admission = true;
    const DungeonJob job = job_of("dungeon", "count", 1, RUN_BARI);
    json at_press;
    t.s.port.after_press = [&] { at_press = t.d.store.snapshot().value("dungeon_entry_pending", json()); };
    EXPECT_EQ(t.s.dungeon(job), 1);
    ASSERT_TRUE(at_press.is_object());
    EXPECT_EQ(at_press.value("signature", ""), plan_dungeon_run(job).signature);
    EXPECT_EQ(at_press.value("state", ""), "possibly_sent");
    EXPECT_EQ(at_press["context"], json({{"module", "dungeon"}, {"destination", RUN_BARI}, {"free", false}, {"double_loot", false}}));
    EXPECT_TRUE(at_press["at"].is_string());
    EXPECT_FALSE(t.d.store.snapshot().contains("dungeon_entry_pending"));

    // Free and Abyss entries carry no receipt.
    for (const DungeonJob& free : {job_of("dungeon", "free_count", 1, RUN_BARI), job_of("abyss", "count", 1, RUN_MADNESS)}) {
        RunDesk f;
        f.s.real_admission = true;
        json seen = "unset";
        f.s.port.after_press = [&] { seen = f.d.store.snapshot().value("dungeon_entry_pending", json()); };
        EXPECT_EQ(f.s.dungeon(free), 1);
        EXPECT_TRUE(seen.is_null());
    }
}

TEST(DungeonPaidEntry, AFailedSaveOfTheReceiptKeepsThePressFromGoingOut) {
    RunDesk t;
    t.s.real_admission = true;
    // Every save after the configuration fails: a folder stands where the temporary file goes.
    t.s.port.on_configure = [&] { std::filesystem::create_directories(t.d.store_dir.path() / "settings" / "state.tmp"); };
    EXPECT_THROW(t.s.dungeon(job_of("dungeon", "count", 1, RUN_BARI)), std::exception);
    EXPECT_EQ(t.s.journal, (Journal{"admit", "configure_initial"}));
    EXPECT_FALSE(t.s.dungeon_admission_pending());
    EXPECT_FALSE(t.d.store.snapshot().contains("dungeon_entry_pending"));
}

TEST(DungeonPaidEntry, ARestartedTaskFindingItsReceiptObservesInsteadOfPayingAgain) {
    RunDesk t;
    t.s.real_admission = true;
    const DungeonJob job = job_of("dungeon", "count", 2, RUN_BARI);
    t.stored_run(job, 0, "running");
    t.d.store.set_dungeon_entry_pending({{"signature", plan_dungeon_run(job).signature},
                                         {"context", {{"module", "dungeon"}, {"destination", RUN_BARI}, {"free", false}, {"double_loot", false}}},
                                         {"state", "possibly_sent"},
                                         {"at", "2026-12-16T12:00:00Z"}});
    EXPECT_EQ(t.s.dungeon(job), 2);
    // Repetition 1 only waits for the run; repetition 2 configures and pays once.
    EXPECT_EQ(t.s.journal, (Journal{"admit", "start", "start", "result", "retry", "admit", "configure_options", "press", "start",
                                    "result", "exit"}));
    EXPECT_TRUE(t.has_line(MSG_ADMISSION_UNCONFIRMED));
    EXPECT_FALSE(t.d.store.snapshot().contains("dungeon_entry_pending"));
}

TEST(DungeonPaidEntry, AnotherTaskIsRefusedWhileAReceiptWaitsAndNothingIsSent) {
    RunDesk t;
    t.s.real_admission = true;
    const json receipt = {{"signature", "{\"module\": \"deep\"}"}, {"state", "possibly_sent"}};
    t.d.store.set_dungeon_entry_pending(receipt);
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { t.s.dungeon(job_of("dungeon", "count", 2, RUN_BARI)); }),
              MSG_PENDING_DUNGEON_ENTRY);
    EXPECT_TRUE(t.s.journal.empty());
    EXPECT_EQ(t.d.pressed(), std::vector<std::string>{});
    EXPECT_EQ(t.d.store.snapshot()["dungeon_entry_pending"], receipt);
}


// ---- the waits and result presses on the shipped 1080p pool ----

// A game that answers the entry press: the run shows for two activity reads,
// then its result with a readable footer at the prepared places. A Retry
// pressed on a Vanguard result is ignored `ignored_retries` times.
class ScreenRun final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    Journal journal;
    ScriptedPort port{*this, journal};
    std::string phase = "entry";  // entry, running, result, list, field
    int running_reads = 0;
    int ignored_retries = 0;
    std::function<std::vector<base::MonoTime>()> clicks;
    std::size_t clicks_seen = 0;
    adaptive_ui::ResultButtons footer;
    // Called with each new click on a result (the game's answer to it).
    std::function<void()> on_result_click;
    std::function<void()> after_other;
    std::function<void()> on_entry_click;
    bool talking = false;  // a dialogue plays outside the dungeon
    std::string run_ends_on = "result";  // the screen the next run ends on
    bool sequence = false;                // the Abyss result sequence plays on the result
    std::optional<std::string> blocker;   // what covers the result menu

    void start_run() {
        phase = "running";
        running_reads = 2;
    }
    EntryPort& entry_port() override { return port; }
    // Lets the game answer the clicks sent since the last read.
    void follow_clicks() {
        const std::size_t taken = clicks().size();
        for (; clicks_seen < taken; ++clicks_seen) {
            if (phase == "entry" && on_entry_click) on_entry_click();
            if (!(phase == "result" || intro())) continue;
            if (on_result_click) {
                on_result_click();
            } else if (dungeon().module == "vanguard") {
                if (ignored_retries > 0) {
                    --ignored_retries;
                } else {
                    start_run();
                }
            }
        }
    }
    std::string open_abyss_list_from_result() override {
        const std::string where = DungeonAutomation::open_abyss_list_from_result();
        if (after_other) after_other();
        return where;
    }
    json dungeon_activity() override {
        follow_clicks();
        if (phase == "running") {
            if (running_reads-- > 0) return {{"Dungeon", {{"State", "InProgress"}}}, {"IsInCombat", true}};
            phase = run_ends_on;
            run_ends_on = "result";
        }
        if (phase == "result" || intro()) {
            return {{"Dungeon", {{"State", "Completed"}}}, {"IsInCombat", false}, {"IsAbyssResultSequencePlaying", sequence}};
        }
        if (talking) return {{"Dungeon", {{"State", "NotInDungeon"}}}, {"dialogue", {{"IsDialoguePlaying", true}}}};
        return {{"Dungeon", {{"State", "NotInDungeon"}}}, {"IsInCombat", false}};
    }
    std::optional<adaptive_ui::ResultButtons> frame_result_buttons(const GameFrame&) override {
        follow_clicks();
        if (phase == "result") return footer;
        return std::nullopt;
    }
    std::string dungeon_signal(const GameFrame&) override {
        follow_clicks();
        return phase == "result" || phase == "entry" || intro() ? phase : "unknown";
    }
    std::optional<std::string> reveal_blocker(const GameFrame&) override { return blocker; }
    // The rows of the modal the game shows (a refused entry's message).
    std::vector<adaptive_ui::TextBox> modal_rows;
    std::vector<adaptive_ui::TextBox> currency_modal_rows(const GameFrame&) override { return modal_rows; }
    bool intro() const { return phase == "clear_intro" || phase == "loot_intro"; }
    bool field_ready(const GameFrame&) override {
        follow_clicks();
        return phase == "running" || phase == "field";
    }
};

fixtures::PopupPoolOptions shipped_1080p() {
    fixtures::PopupPoolOptions options;
    options.shipped_client = fixtures::CLIENT_1080P;
    return options;
}

struct ScreenDesk : JobDesk<ScreenRun> {
    ScreenDesk() : JobDesk<ScreenRun>(shipped_1080p()) {
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(30));
        s.clicks = [this] { return clicks(); };
        s.port.after_press = [this] { s.start_run(); };
        use_footer({"exit", "retry"});
    }
    // The footer of these roles where the pool places it.
    void use_footer(const std::vector<std::string>& roles) {
        s.footer.clear();
        const json state = {{"ordered_roles", roles}, {"party_info_present", nullptr}, {"auto_equip", false},
                            {"auto_retry_toggle", false}, {"show_buttons", true}};
        for (const auto& [key, record] : d.runtime->prepared_bundle("dungeon.result", state)) {
            for (const std::string& role : roles) {
                if (key != "dungeon.result." + role) continue;
                const Rect& r = record.rect();
                const NormalizedRegion box{r.left() / 1920, r.top() / 1080, r.right() / 1920, r.bottom() / 1080};
                s.footer.emplace(role, adaptive_ui::ObservedTarget(box, {1920, 1080}, role, std::nullopt, std::nullopt,
                                                                   static_cast<int>(roles.size())));
            }
        }
    }
    std::vector<base::MonoTime> clicks() {
        std::vector<base::MonoTime> out;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) out.push_back(in.at);
        }
        return out;
    }
};

TEST(DungeonRunWaits, APaidDungeonOfTwoPaysOncePerRepetitionAndLeavesByExit) {
    ScreenDesk t;
    ASSERT_EQ(t.s.footer.size(), 2u);
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "count", 2, RUN_BARI)), 2);
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press", "configure_options", "press"}));
    // Retry after the first result, Exit after the second.
    EXPECT_EQ(t.clicks().size(), 2u);
    EXPECT_TRUE(t.has_line("던전 입장 시작 확인 · 던전상태=InProgress · 새 진행 화면"));
    EXPECT_TRUE(t.has_line("던전 완료 · 던전상태=Completed · 결과 메뉴 확인 · 추가 안정 대기 없이 다음 좌표 묶음"));
    EXPECT_EQ(t.d.store.snapshot()["run"].value("state", ""), "complete");
    EXPECT_FALSE(t.d.store.snapshot().contains("dungeon_entry_pending"));
    // The result wait's periodic account of the footer it has not read yet.
    EXPECT_TRUE(t.has_line("결과 버튼 확인 · 후보=미확인 · 버튼문구=없음 · 하단문구=미판독 · CLI연출=없음 · 보조판독차단=없음 · "
                           "공개입력보류=없음 · 경과=0초"));
}

TEST(DungeonRunWaits, APaidEntryTheGameRefusesForShortageEndsTheJobFromTheStartWait) {
    ScreenDesk t;
    t.cli.live("get_currencies", json::array({{{"DisplayName", "은동전"}, {"Amount", 5}}}));
    // The entry press is refused: the entry screen stays under the shortage message.
    t.s.port.after_press = [&] { t.s.modal_rows = {{"은동전이 부족합니다", {0.3, 0.45, 0.7, 0.5}, 0.9}}; };
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "currency_exhausted", 1, RUN_BARI)), 0);
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press"}));
    const json run = t.d.store.snapshot()["run"];
    EXPECT_EQ(run.value("state", ""), "complete_currency_exhausted");
    EXPECT_EQ(run["currency_exhausted"].value("basis", ""), "current_refusal_and_official_balance");
}

TEST(DungeonRunWaits, AVanguardRetryTheGameIgnoredIsPressedAgainOnlyAfterFifteenSeconds) {
    ScreenDesk t;
    t.s.ignored_retries = 1;
    EXPECT_EQ(t.s.dungeon(job_of("vanguard", "count", 2, RUN_VANGUARD)), 2);
    // One entry: the second run is entered by the Retry itself.
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press"}));
    const auto clicks = t.clicks();
    ASSERT_EQ(clicks.size(), 3u);  // Retry, Retry again, Exit
    EXPECT_GE(clicks[1] - clicks[0], std::chrono::seconds(15));
    EXPECT_TRUE(t.has_line("다시 하기 재시도 1 · 현재 결과 버튼 확인 · 최소 15초 간격"));
}

// ---- re-entry from the result, the owned field wait and the entry recovery ----

TEST(DungeonAbyssReentry, AnAbyssOfTwoGoesToOtherDungeonThenLeavesByExit) {
    ScreenDesk t;
    t.use_footer({"exit", "retry", "other"});
    ASSERT_EQ(t.s.footer.size(), 3u);
    // Other Dungeon opens the Abyss list.
    t.s.on_result_click = [&] { t.s.phase = "list"; };
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 2, RUN_MADNESS)), 2);
    // The second entry goes from the list, with no whole route again.
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press", "configure_abyss", "press"}));
    EXPECT_EQ(t.clicks().size(), 2u);  // Other Dungeon, then Exit
    EXPECT_TRUE(t.has_line(MSG_OTHER_PRESSED));
    EXPECT_EQ(t.d.store.snapshot()["run"].value("state", ""), "complete");
    EXPECT_EQ(t.d.store.snapshot()["run"].value("completed", 0), 2);
}

TEST(DungeonAbyssReentry, UserInputAfterOtherDungeonSendsTheRouteThroughRecoveryFromTheStart) {
    ScreenDesk t;
    t.use_footer({"exit", "retry", "other"});
    t.s.on_result_click = [&] { t.s.phase = "list"; };
    t.s.port.screen = [&]() -> std::optional<std::string> {
        if (t.s.phase == "list") return std::string("list");
        return std::nullopt;
    };
    t.s.after_other = [&] { t.d.g.desktop->user_move(t.d.g.now(), 40, 40); };
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 2, RUN_MADNESS)), 2);
    // The list the recovery found takes the whole route again; Other is not pressed twice.
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press", "configure_initial", "press"}));
    EXPECT_EQ(t.clicks().size(), 2u);
    EXPECT_TRUE(t.has_line("던전 복구 1 · list 확인 · 조건 재적용 후 계속"));
}

TEST(DungeonAbyssReentry, AResultWithoutOtherDungeonLeavesAndWaitsForTwoPlainFieldFrames) {
    ScreenDesk t;
    // The game ignores the first Exit; the second one leads to the field.
    int exits = 0;
    t.s.on_result_click = [&] {
        if (++exits == 2) t.s.phase = "field";
    };
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 2, RUN_MADNESS)), 2);
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press", "configure_abyss", "press"}));
    const auto clicks = t.clicks();
    ASSERT_EQ(clicks.size(), 3u);  // Exit, Exit again, the last Exit
    EXPECT_GE(clicks[1] - clicks[0], std::chrono::seconds(15));
    EXPECT_TRUE(t.has_line(MSG_EXIT_RETRIED));
    EXPECT_TRUE(t.has_line("어비스 퇴장 후 기본화면 확인 · ESC=true · M=true · 연속 2/2 · 진행 차단=없음"));
}

TEST(DungeonAbyssReentry, TheFieldWaitCountsOnlyFramesWithoutABlocker) {
    ScreenDesk t;
    t.s.dungeon().module = "abyss";
    t.s.phase = "field";
    Journal snack;
    t.s.install_snack_port(std::make_unique<SnackStock>(snack, 5));
    EXPECT_NO_THROW(t.s.wait_owned_field());
    EXPECT_TRUE(t.clicks().empty());
    // The snack crafting is told of the field once, when it was confirmed.
    EXPECT_EQ(snack, Journal{"remember_field"});
    EXPECT_TRUE(t.has_line("어비스 퇴장 후 기본화면 확인 · ESC=true · M=true · 연속 1/2 · 진행 차단=없음"));
    EXPECT_TRUE(t.has_line("어비스 퇴장 후 기본화면 확인 · ESC=true · M=true · 연속 2/2 · 진행 차단=없음"));
}

TEST(DungeonStartRecovery, AFreeEntryTheGameIgnoredIsFoundAgainAfterFifteenSecondsAndEnteredOnce) {
    ScreenDesk t;
    int presses = 0;
    base::MonoTime first_press{};
    // The first press is lost; the entry screen stays.
    t.s.port.after_press = [&] {
        if (++presses == 1) {
            first_press = t.d.g.now();
            return;
        }
        EXPECT_GE(t.d.g.now() - first_press, std::chrono::seconds(15));
        t.s.start_run();
    };
    t.s.port.screen = [&] { return std::optional<std::string>(t.s.phase == "entry" ? "entry" : "unknown"); };
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "free_count", 1, RUN_BARI)), 1);
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press", "configure_options", "press"}));
    EXPECT_TRUE(t.has_line(MSG_START_UNSEEN));
    EXPECT_TRUE(t.has_line("던전 복구 1 · entry 확인 · 조건 재적용 후 계속"));
}

TEST(DungeonStartRecovery, AFreshEntryScreenWhereAResultWasAwaitedCountsNothingAndStartsOver) {
    ScreenDesk t;
    // The first run ends on the entry screen instead of its result.
    t.s.run_ends_on = "entry";
    t.s.port.screen = [&] { return std::optional<std::string>(t.s.phase == "entry" ? "entry" : "unknown"); };
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "free_count", 1, RUN_BARI)), 1);
    EXPECT_TRUE(t.has_line(MSG_RESULT_ENTRY_CHECKPOINT));
    // The checkpoint sends the next admission through the whole route.
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press", "configure_initial", "press"}));
    EXPECT_EQ(t.d.store.snapshot()["run"].value("completed", 0), 1);
}

TEST(DungeonStartRecovery, AnIgnoredFreeAbyssEntryIsPressedAgainOnceItsButtonStoodStillAndFifteenSecondsPassed) {
    ScreenDesk t;
    base::MonoTime pressed_at{};
    // The entry press is lost; the entry screen and its button stay.
    t.s.port.after_press = [&] { pressed_at = t.d.g.now(); };
    t.s.port.free_entry = [&]() -> std::optional<CoordinateRef> {
        if (t.s.phase != "entry") return std::nullopt;
        return t.s.source_neutral_target("dungeon.result.reveal");  // any clickable prepared point
    };
    t.s.on_entry_click = [&] { t.s.start_run(); };
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 1, RUN_MADNESS)), 1);
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "press"}));
    const auto clicks = t.clicks();
    ASSERT_EQ(clicks.size(), 2u);  // the free entry again, then Exit
    EXPECT_GE(clicks[0] - pressed_at, std::chrono::seconds(15));
    EXPECT_TRUE(t.has_line(MSG_FREE_ENTRY_AGAIN));
}

// ---- the result reveal ----

// Where the pool puts the neutral reveal point.
Rect reveal_point(ScreenDesk& t) {
    for (const auto& [key, record] : t.d.runtime->prepared_bundle("ui.neutral", json::object())) {
        if (key == "dungeon.result.reveal") return record.click_rect().value_or(record.rect());
    }
    ADD_FAILURE() << "no reveal point";
    return Rect(0, 0, 1, 1);
}

bool on_spot(const Rect& spot, const Point& p) {
    return p.x >= spot.left() - 1 && p.x <= spot.right() + 1 && p.y >= spot.top() - 1 && p.y <= spot.bottom() + 1;
}

std::vector<std::pair<base::MonoTime, Point>> timed_clicks(ScreenDesk& t) {
    std::vector<std::pair<base::MonoTime, Point>> out;
    for (const platform::RecordedInput& in : t.d.g.desktop->program_inputs()) {
        if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
            out.push_back({in.at, {static_cast<double>(in.pointer.x), static_cast<double>(in.pointer.y)}});
        }
    }
    return out;
}

TEST(DungeonResultReveal, AClearBannerHeldForItsSettleTimeIsTouchedOnTheNeutralPointAndRetriedAfterEightSeconds) {
    ScreenDesk t;
    t.s.run_ends_on = "clear_intro";
    // The game ignores the first touch; the second brings the menu up.
    int touches = 0;
    t.s.on_result_click = [&] {
        if (t.s.intro() && ++touches == 2) t.s.phase = "result";
    };
    base::MonoTime banner_at{};
    t.s.port.after_press = [&] {
        t.s.start_run();
        banner_at = t.d.g.now();
    };
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "free_count", 1, RUN_BARI)), 1);
    const auto clicks = timed_clicks(t);
    ASSERT_EQ(clicks.size(), 3u);  // two touches, then Exit
    const Rect spot = reveal_point(t);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(on_spot(spot, clicks[i].second)) << i;
    EXPECT_GE(clicks[0].first - banner_at, std::chrono::seconds(3));
    EXPECT_GE(clicks[1].first - clicks[0].first, std::chrono::seconds(8));
    EXPECT_TRUE(t.has_line("클리어 연출 터치 · 메뉴 펼치기 1회 · 미표시 시 8초 후 재시도"));
    EXPECT_TRUE(t.has_line("클리어 연출 터치 · 메뉴 펼치기 2회 · 미표시 시 8초 후 재시도"));
}

TEST(DungeonResultReveal, NothingIsTouchedWhileAnOverlayCoversTheResult) {
    ScreenDesk t;
    t.s.run_ends_on = "loot_intro";
    t.s.blocker = "modal";
    base::MonoTime banner_at{};
    t.s.port.after_press = [&] {
        t.s.start_run();
        banner_at = t.d.g.now();
        t.d.g.desktop->at(banner_at + std::chrono::seconds(20), [&](platform::VirtualDesktop&) { t.s.blocker.reset(); });
    };
    t.s.on_result_click = [&] { t.s.phase = "result"; };
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "free_count", 1, RUN_BARI)), 1);
    const auto clicks = timed_clicks(t);
    ASSERT_EQ(clicks.size(), 2u);  // the touch, then Exit
    EXPECT_GE(clicks[0].first - banner_at, std::chrono::seconds(20));
    EXPECT_TRUE(t.has_line("전리품 일괄 공개 배경 클릭 · 메뉴 펼치기 1회 · 미표시 시 8초 후 재시도"));
}

TEST(DungeonResultReveal, TheAbyssTouchPairGoesOutOncePerAdmission) {
    ScreenDesk t;
    t.use_footer({"exit", "retry", "other"});
    t.s.run_ends_on = "loot_intro";
    t.s.sequence = true;
    // The pair does not bring the menu up; the later single reveal does.
    int touches = 0;
    t.s.on_result_click = [&] {
        if (++touches == 3) t.s.phase = "result";
    };
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 1, RUN_MADNESS)), 1);
    EXPECT_TRUE(t.has_line(MSG_ABYSS_PAIR_SENT));
    EXPECT_TRUE(t.s.abyss_pair_sent());
    const auto clicks = timed_clicks(t);
    ASSERT_EQ(clicks.size(), 4u);  // the pair, one reveal, then Exit
    const Rect spot = reveal_point(t);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(on_spot(spot, clicks[i].second)) << i;
}

TEST(DungeonResultPointer, APointerRestingOnTheResultTextsIsMovedAwayAndNeverClicks) {
    ScreenDesk t;
    t.s.dungeon().module = "dungeon";
    const std::vector<NormalizedRegion> regions = common_observation::common_result_text_regions(t.s, *t.s.rules());
    ASSERT_FALSE(regions.empty());
    const auto covered = [&regions](const std::pair<double, double>& p) {
        return std::any_of(regions.begin(), regions.end(), [&p](const NormalizedRegion& r) {
            return p.first >= r[0] && p.first <= r[2] && p.second >= r[1] && p.second <= r[3];
        });
    };
    // The pointer off the texts: nothing moves.
    EXPECT_FALSE(t.s.park_result_pointer());
    const NormalizedRegion& rewards = regions.back();
    t.d.g.desktop->user_move(t.d.g.now(), static_cast<int>((rewards[0] + rewards[2]) / 2 * 1920),
                             static_cast<int>((rewards[1] + rewards[3]) / 2 * 1080));
    t.d.g.clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(covered(*t.s.game_window()->pointer_position()));
    EXPECT_TRUE(t.s.park_result_pointer());
    EXPECT_FALSE(covered(*t.s.game_window()->pointer_position()));
    EXPECT_TRUE(t.clicks().empty());
    EXPECT_TRUE(t.has_line(MSG_POINTER_PARKED));
}

TEST(DungeonEntryRecovery, AnUnconfirmedScreenIsFoundAgainByObservationWithWidenedCropsOnOddAttempts) {
    ScreenDesk t;
    t.s.port.unconfirmed_configurations = 1;
    int looks = 0;
    // Two unreadable frames, then the entry screen.
    t.s.port.screen = [&]() -> std::optional<std::string> {
        if (++looks < 3) return std::nullopt;
        return std::string("entry");
    };
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "free_count", 1, RUN_BARI)), 1);
    // The entry screen found takes only the entry options; one entry press.
    EXPECT_EQ(t.s.journal, (Journal{"configure_initial", "unconfirmed", "configure_options", "press"}));
    EXPECT_EQ(t.s.port.widened_crops, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(t.has_line(std::string(MSG_RECOGNITION_RETRY) + "화면 확인 대기"));
    EXPECT_TRUE(t.has_line("던전 복구 1 · 판독 문맥 교체/가림 해소 후 재확인 · 화면 확인 대기"));
    EXPECT_TRUE(t.has_line("던전 복구 3 · entry 확인 · 조건 재적용 후 계속"));
    // The unknown-screen recovery only moved the pointer.
    EXPECT_EQ(t.clicks().size(), 1u);  // the Exit at the end

}

TEST(DungeonEntryRecovery, ARunAlreadyGoingEndsTheRecoveryWithoutAnotherEntry) {
    ScreenDesk t;
    t.s.dungeon().module = "dungeon";
    t.s.phase = "running";
    t.s.running_reads = 5;
    EXPECT_EQ(t.s.recover_dungeon_entry("dungeon", "test"), "started");
    // A busy character on an entry screen proves nothing; a frame that shows nothing
    // known parks the pointer and looks again.
    ScreenDesk busy;
    busy.s.dungeon().module = "dungeon";
    busy.s.phase = "entry";
    busy.s.talking = true;
    int looks = 0;
    busy.s.port.screen = [&]() -> std::optional<std::string> {
        if (++looks == 2) busy.s.talking = false;
        return std::string("entry");
    };
    EXPECT_EQ(busy.s.recover_dungeon_entry("dungeon", "test"), "entry");
    // The dialogue ended after the second look: the third attempt takes the entry screen.
    EXPECT_EQ(looks, 3);
    EXPECT_TRUE(busy.has_line("던전 복구 2 · 판독 문맥 교체/가림 해소 후 재확인 · test"));
    EXPECT_TRUE(busy.clicks().empty());
}

}  // namespace
}  // namespace mini_torvek::dungeon
