// The operating queue's bridge into the quest engine over a fake controller
// view and a copy of the shipped data: the item folder, the stop message of
// a run that cannot go on, progress written once per change, cancellation,
// and the supported quests of the shipped catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_session/quest_session.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/window/automation.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/io/input_ledger.hpp"

namespace mini_torvek {
namespace arbeit_bridge_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

class FakeView final : public ArbeitControllerView {
public:
    explicit FakeView(fs::path root) : root_(std::move(root)) {}
    fs::path data_root() override { return root_; }
    fs::path cli_path() override { return cli.empty() ? root_ / "tool" / "MabinogiMobile_CLI.exe" : cli; }
    void update_item(const std::string& id, ItemStatus state, const std::string& detail, const json& progress) override {
        updates.push_back({{"id", id}, {"running", state == ItemStatus::running}, {"detail", detail}, {"progress", progress}});
    }
    bool queue_cancelled() override { return cancelled; }
    double coordinate_interval_seconds() override { return 0.5; }
    double input_resume_delay_seconds() override { return 2; }
    void set_quest_session(torvek2::PreparationSession* session) override { published.push_back(session != nullptr); }

    std::vector<json> updates;
    std::vector<bool> published;
    bool cancelled = false;
    fs::path cli;  // the connector's tool; empty: one under the data root

private:
    fs::path root_;
};

// An F8 monitor that is available and never sees F8.
class QuietMonitor final : public torvek2::SessionStopMonitor {
public:
    bool available() const override { return true; }
    bool f8_pressed() override { return false; }
    void close() override {}
};

struct BridgeRig {
    BridgeRig() {
        fs::create_directories(dir.path() / "engine");
        fs::copy(fs::path(TORVEK_SOURCE_DIR) / "data", dir.path() / "engine" / "data", fs::copy_options::recursive);
        quest_id = supported_arbeit_quests(dir.path() / "engine").front();
    }
    json row(const std::string& id) const {
        return {{"id", id}, {"payload", {{"mission", {{"quest_id", quest_id}, {"quest_title", "배달 의뢰"}, {"character_id", "77"}}}}}};
    }
    json run(const json& item) {
        return run_arbeit(view, service, item, [this](torvek2::PreparationOptions& o) {
            o.engine_root = dir.path() / "engine";
            // No game runs on this desktop: the window preflight stops the run.
            o.stop_monitor_factory = [](torvek2::StopCallback) { return std::make_unique<QuietMonitor>(); };
        });
    }
    fixtures::TempDir dir;
    FakeView view{dir.path() / "user"};
    base::VirtualClock clock;
    AutomationService service{[this] {
        AutomationOptions o;
        o.clock = &clock;
        return o;
    }()};
    std::int64_t quest_id = 0;
};

TEST(ArbeitBridge, ARunThatCannotGoOnEndsTheItemWithItsReasonAndKeepsItsJournal) {
    BridgeRig rig;
    const std::string error = fixtures::error_text<MiniError>([&] { rig.run(rig.row("item-1")); });
    EXPECT_EQ(error, std::string(MSG_ARBEIT_STOPPED_PREFIX) + "preflight_incomplete" + std::string(MSG_ARBEIT_STOPPED_SUFFIX));
    ASSERT_EQ(rig.view.updates.size(), 1u);
    EXPECT_EQ(rig.view.updates[0]["detail"], "preflight_incomplete");
    EXPECT_EQ(rig.view.updates[0]["progress"]["status"], "blocked");
    EXPECT_EQ(rig.view.updates[0]["progress"]["cursor"], 0);
    EXPECT_EQ(rig.view.published, (std::vector<bool>{true, false}));
    // The item's own folder holds the pointer and the journal, closed paused.
    const fs::path folder = rig.dir.path() / "user" / "quests" / "item-1";
    const fs::path pointer = folder / torvek2::checkpoint_pointer_name(rig.quest_id);
    ASSERT_TRUE(fs::exists(pointer));
    const json journal = json::parse(std::ifstream(folder / torvek2::read_checkpoint_pointer(pointer)));
    EXPECT_EQ(journal["status"], "paused");
    EXPECT_EQ(journal["reason"], "application_closed");
}

// An item whose run stopped before any input (no game) holds no input
// record the queue must keep: its ledger exists but has no entry. One entry
// keeps it, as does anything but the item's own plain folder.
TEST(ArbeitBridge, AnItemHoldsInputRecordsOnlyWithAnEntryInItsLedger) {
    BridgeRig rig;
    const std::string id = "0123456789abcdef0123456789abcdef";
    const fs::path root = rig.dir.path() / "user";
    EXPECT_FALSE(arbeit_inputs_recorded(root, rig.row(id))) << "never run";
    EXPECT_THROW(rig.run(rig.row(id)), MiniError);
    const fs::path ledger = root / "quests" / id / torvek2::INPUT_LEDGER_FILE;
    ASSERT_TRUE(fs::exists(ledger)) << "the run prepared its input";
    EXPECT_FALSE(arbeit_inputs_recorded(root, rig.row(id))) << "nothing was sent";
    torvek2::InputLedger(ledger).reserve("op-1", "fingerprint", json::object());
    EXPECT_TRUE(arbeit_inputs_recorded(root, rig.row(id)));

    const std::string other = "fedcba9876543210fedcba9876543210";
    fs::create_directories(root / "quests");
    fixtures::write_text(root / "quests" / other, "not a folder");
    EXPECT_TRUE(arbeit_inputs_recorded(root, rig.row(other)));
    EXPECT_TRUE(arbeit_inputs_recorded(root, rig.row("item-1"))) << "no item's folder has that name";
}

TEST(ArbeitBridge, AnItemIdThatIsNotOnePlainNameIsRefusedWithNoFolder) {
    for (const char* id : {"../x", "a/b", "..", ""}) {
        BridgeRig rig;
        EXPECT_EQ(fixtures::error_text([&] { rig.run(rig.row(id)); }), MSG_BAD_PART) << id;
        EXPECT_FALSE(fs::exists(rig.dir.path() / "user" / "x")) << id;
        EXPECT_TRUE(fs::is_empty(rig.dir.path() / "user" / "quests")) << id;
        EXPECT_TRUE(rig.view.published.empty()) << id;
    }
}

TEST(ArbeitBridge, ACancelledQueueStopsTheItemAsCancelled) {
    BridgeRig rig;
    rig.view.cancelled = true;
    EXPECT_EQ(fixtures::error_text<Cancelled>([&] { rig.run(rig.row("item-2")); }), MSG_ARBEIT_CANCELLED);
    EXPECT_TRUE(rig.view.updates.empty());
    EXPECT_EQ(rig.view.published, (std::vector<bool>{true, false}));
}

// The bridge over a whole live session on the virtual desktop: the run waits
// on an effect tick after tick, and a user's own mouse move ends the item.
TEST(ArbeitBridge, EqualProgressIsWrittenOnceAndAUserMouseMoveEndsTheItem) {
    fixtures::QuestSession live;
    fixtures::TempDir dir;
    FakeView view{dir.path() / "user"};
    view.cli = live.cli->executable();
    AutomationOptions service_options;
    service_options.clock = &live.desk.clock;  // each one-second wait moves the desk's clock
    AutomationService service{service_options};
    const json row = {{"id", "item-3"},
                      {"payload", {{"mission", {{"quest_id", live.quest_id}, {"quest_title", "배달 의뢰"}, {"character_id", fixtures::SESSION_CHARACTER}}}}}};
    // The user takes the mouse once the run has waited three times.
    live.planner.fallback = [&live](const json&, const json&, const json&) {
        if (live.planner.calls.size() == 3) live.desk.desktop->user_move(live.desk.clock.monotonic_now(), 50, 50);
        return fixtures::quest_core::waiting(fixtures::SESSION_WAIT);
    };
    const std::string error = fixtures::error_text<MiniError>(
        [&] { run_arbeit(view, service, row, [&live](torvek2::PreparationOptions& o) { live.into_bridge(o); }); });
    EXPECT_EQ(error, std::string(MSG_ARBEIT_STOPPED_PREFIX) + "input_owner_cancelled" + std::string(MSG_ARBEIT_STOPPED_SUFFIX));
    ASSERT_GE(live.planner.calls.size(), 3u);
    // One update while the run waited however many ticks it took, one for the pause.
    ASSERT_EQ(view.updates.size(), 2u);
    EXPECT_EQ(view.updates[0]["detail"], fixtures::SESSION_WAIT);
    EXPECT_EQ(view.updates[0]["progress"]["status"], "waiting");
    EXPECT_EQ(view.updates[1]["detail"], "input_owner_cancelled");
    EXPECT_EQ(view.updates[1]["progress"]["status"], "paused");
    EXPECT_TRUE(live.desk.take_program_events().empty());
    // The journal kept the run where it stood, paused by the close.
    const fs::path folder = dir.path() / "user" / "quests" / "item-3";
    const json journal = json::parse(std::ifstream(folder / torvek2::read_checkpoint_pointer(folder / torvek2::checkpoint_pointer_name(live.quest_id))));
    EXPECT_EQ(journal["status"], "paused");
    EXPECT_EQ(journal["cursor"], 0);
    EXPECT_EQ(journal["pending"], nullptr);
}

// A run found complete on resume is the job's result at once: no tick plans
// anything and no input goes to the game.
TEST(ArbeitBridge, AResumedCompleteRunEndsTheItemAtOnceWithoutInput) {
    fixtures::QuestSession live;
    fixtures::TempDir dir;
    FakeView view{dir.path() / "user"};
    view.cli = live.cli->executable();
    const fs::path folder = dir.path() / "user" / "quests" / "item-4";
    fs::path journal;
    {
        // The item's run as an earlier session left it, then marked complete.
        torvek2::PreparationOptions options = live.options();
        options.storage = folder;
        options.allow_native_observation = false;
        torvek2::PreparationSession earlier(options);
        journal = earlier.request_start(live.quest_id, false)["journal"].get<std::string>();
    }
    json record = json::parse(std::ifstream(journal));
    record["status"] = "complete";
    record["reason"] = "quest_completed";
    std::ofstream(journal) << record.dump();

    AutomationOptions service_options;
    service_options.clock = &live.desk.clock;
    AutomationService service{service_options};
    const json row = {{"id", "item-4"},
                      {"payload", {{"mission", {{"quest_id", live.quest_id}, {"quest_title", "배달 의뢰"}, {"character_id", fixtures::SESSION_CHARACTER}}}}}};
    const json result =
        run_arbeit(view, service, row, [&live](torvek2::PreparationOptions& o) { live.into_bridge(o); });
    EXPECT_EQ(result, json({{"state", "complete"},
                            {"quest_id", live.quest_id},
                            {"completion_basis", "current_owned_quest_effect"},
                            {"journal", journal.string()}}));
    EXPECT_TRUE(live.planner.calls.empty());
    EXPECT_TRUE(live.desk.take_program_events().empty());
    ASSERT_EQ(view.updates.size(), 1u);
    EXPECT_EQ(view.updates[0]["progress"]["status"], "complete");
}

TEST(ArbeitBridge, TheSupportedQuestsAreTheShippedCatalogs) {
    const json catalog = json::parse(std::ifstream(fs::path(TORVEK_SOURCE_DIR) / "data" / "arbeit-catalog.json"));
    std::vector<std::int64_t> ids;
    for (const json& q : catalog["quests"]) ids.push_back(q["id"].get<std::int64_t>());
    EXPECT_EQ(supported_arbeit_quests(TORVEK_SOURCE_DIR), ids);
    EXPECT_FALSE(ids.empty());
}

TEST(ArbeitBridge, TheSupportedQuestLookupAnswersForTheCatalogsIntegerIdsOnly) {
    const std::vector<std::int64_t> ids = supported_arbeit_quests(TORVEK_SOURCE_DIR);
    ASSERT_FALSE(ids.empty());
    const auto supported = supported_quest_lookup(TORVEK_SOURCE_DIR);
    for (const std::int64_t id : ids) EXPECT_TRUE(supported(id)) << id;
    const std::int64_t first = ids.front();
    for (const json& other : {json(std::to_string(first)), json(static_cast<double>(first) + 0.5), json(first + 1000000007),
                              json(nullptr), json(true)}) {
        EXPECT_FALSE(supported(other)) << other;
    }
    // Made where no catalog can be read: the failure reaches the question,
    // and once the catalog is there the next question reads it.
    fixtures::TempDir empty;
    const auto later = supported_quest_lookup(empty.path());
    EXPECT_THROW(later(first), std::exception);
    fs::create_directories(empty / "data");
    fs::copy_file(fs::path(TORVEK_SOURCE_DIR) / "data" / "arbeit-catalog.json", empty / "data" / "arbeit-catalog.json");
    EXPECT_TRUE(later(first));
}

}  // namespace arbeit_bridge_test
}  // namespace mini_torvek
