// Life jobs killed at their most delicate moments and started again.
// A gathering job killed right after the seventh gather of its second batch
// was saved (its messages replayed through the program's own capture, the
// game's state kept beside the data root): started again on the same game,
// the same job resumes at 17 with one link click
// for its third batch, stops that batch once at its count 3 and completes
// with 20; across both processes the journal holds one link click per
// batch. A bag cleanup killed around its confirming press: the restarted
// item only closes the bag and completes in resumed mode; the game never
// receives the sale twice, and a further restart sends nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

fixtures::FinishedChild drive(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{TORVEK_JOB_DRIVER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return fixtures::run_to_end(all);
}

// Program clicks of the journal (button down), as client points.
std::vector<std::pair<int, int>> journal_clicks(const std::filesystem::path& journal) {
    std::vector<std::pair<int, int>> out;
    std::ifstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("program mouse ", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string field;
        long flags = 0;
        int x = 0, y = 0;
        while (fields >> field) {
            if (field.rfind("flags=", 0) == 0) flags = std::stol(field.substr(6));
            if (field.rfind("x=", 0) == 0) x = std::stoi(field.substr(2));
            if (field.rfind("y=", 0) == 0) y = std::stoi(field.substr(2));
        }
        if (flags & 0x0002) out.emplace_back(x, y);  // MOUSEEVENTF_LEFTDOWN
    }
    return out;
}

TEST(GatherCrash, AKilledRunResumesAtItsSavedCountWithOneLinkClickPerBatch) {
    fixtures::TempDir state;
    // The game: batch 1 ends by itself at 10, batch 2 counts 10, batch 3
    // counts 3 before the stop lands; the tool reads auto-travel, idle,
    // auto-travel, then (after the restart) auto-travel, gathering, idle.
    const std::vector<std::string> game{state.path().string(), "20", "10r,10,3", "tittgii"};
    std::vector<std::string> killing = game;
    killing.emplace_back("17");  // the save of batch 2's seventh gather kills the job
    const fixtures::FinishedChild killed = drive(killing);
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    {
        base::VirtualClock clock;
        Store store(state.path() / "store", clock);
        const json run = store.snapshot()["run"];
        EXPECT_EQ(run["actions_completed"], 17);
        EXPECT_NE(run["state"], "complete");
    }
    // The game and the prepared pool were kept beside and below the data root.
    EXPECT_TRUE(std::filesystem::exists(state.path() / "game.json"));
    EXPECT_FALSE(std::filesystem::is_empty(state.path() / "store" / "runtime" / "prepared-coordinates"));

    // Started again on the same folder: the game goes on where it was.
    const fixtures::FinishedChild resumed = drive(game);
    ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0) << resumed.output;
    const json summary = json::parse(resumed.output);
    EXPECT_EQ(summary["result"], 20);
    EXPECT_EQ(summary["stop_actions"], 1);
    EXPECT_EQ(summary["run"]["state"], "complete");
    EXPECT_EQ(summary["run"]["actions_completed"], 20);

    // One link click per batch across both processes.
    const json travel{{"node_id", "mining-02"}, {"link_kind", "nearby"}, {"detail_confirmed", true},
                      {"requirement_met", true}, {"link_confirmed", true}, {"settled", true}, {"scroll_y", 0}};
    const PreparedRecord* link = find_prepared_role(fixtures::pool_1080p().bundle("gather.travel", travel), "gather.travel");
    ASSERT_TRUE(link && link->click_rect());
    const Rect r = *link->click_rect();
    int link_clicks = 0;
    for (const auto& [x, y] : journal_clicks(state.path() / "journal")) {
        link_clicks += x >= r.left() && x < r.right() && y >= r.top() && y < r.bottom();
    }
    EXPECT_EQ(link_clicks, 3);
}

// ---- bag cleanup ----

int sales(const fixtures::TempDir& state) {
    std::ifstream in(state.path() / "sales");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) n += !line.empty();
    return n;
}

int journal_lines(const fixtures::TempDir& state) {
    std::ifstream in(state.path() / "journal");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

json stored(const fixtures::TempDir& state, const char* key) {
    base::VirtualClock clock;
    Store store(state.path() / "store", clock);
    return store.snapshot().value(key, json(nullptr));
}

std::vector<std::string> bag_run(const fixtures::TempDir& state, int count, const char* screen, const char* kill = nullptr) {
    std::vector<std::string> args{"bag", state.path().string(), "달걀", std::to_string(count), "10", screen};
    if (kill) args.emplace_back(kill);
    return args;
}

// The restart after a kill: the bag left open with what the game holds now.
json resume_bag(const fixtures::TempDir& state) {
    const fixtures::FinishedChild resumed = drive(bag_run(state, 35 - 25 * sales(state), "open"));
    EXPECT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0) << resumed.output;
    return json::parse(resumed.output);
}

TEST(BagCleanupCrash, KilledAroundTheConfirmingPressTheSaleIsNeverSentTwice) {
    const struct {
        const char* kill;
        const char* phase;      // of the receipt the killed process left
        bool input_completed;   // of the resumed run
    } cases[] = {
        {"confirm", "sale_attempted", false},  // killed right after the press was journalled
        {"close", "close_pending", true},      // killed once the press was known sent
    };
    for (const auto& c : cases) {
        fixtures::TempDir state;
        const fixtures::FinishedChild killed = drive(bag_run(state, 35, "closed", c.kill));
        ASSERT_TRUE(WIFSIGNALED(killed.status)) << c.kill << ": " << killed.output;
        EXPECT_EQ(sales(state), 1) << c.kill;
        const json receipt = stored(state, "bag_cleanup_pending");
        EXPECT_EQ(receipt.value("phase", ""), c.phase) << c.kill;
        EXPECT_EQ(receipt.value("quantity", -1), 25);
        EXPECT_EQ(receipt.value("task_identity", ""), "bag-item-1");

        const json summary = resume_bag(state);
        EXPECT_EQ(summary["result"],
                  (json{{"state", "complete"}, {"requested_quantity", 25}, {"input_completed", c.input_completed}}))
            << c.kill;
        EXPECT_EQ(summary["sales"], 0) << c.kill;
        EXPECT_EQ(summary["screen"], 0) << c.kill;  // the resumed run closed the bag
        EXPECT_EQ(sales(state), 1) << c.kill;
        EXPECT_TRUE(stored(state, "bag_cleanup_pending").is_null()) << c.kill;
        EXPECT_EQ(stored(state, "run").value("reason", ""), "이전 처리 마무리 · 재전송 없음 · 실제 처리 수량 미확인");

        // Once more: the kept count is all that is left, nothing is pressed.
        const int journalled = journal_lines(state);
        const fixtures::FinishedChild again = drive(bag_run(state, 10, "closed"));
        ASSERT_TRUE(WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0) << again.output;
        EXPECT_EQ(json::parse(again.output)["result"].value("quantity", -1), 0) << c.kill;
        EXPECT_EQ(journal_lines(state), journalled) << c.kill;
        EXPECT_EQ(sales(state), 1);
    }
}

TEST(BagCleanupCrash, KilledOnceTheReceiptIsSavedTheSaleLandsAtMostOnce) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive(bag_run(state, 35, "closed", "receipt"));
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    const int landed = sales(state);
    EXPECT_LE(landed, 1);
    EXPECT_EQ(stored(state, "bag_cleanup_pending").value("phase", ""), "sale_attempted");

    const json summary = resume_bag(state);
    EXPECT_EQ(summary["result"], (json{{"state", "complete"}, {"requested_quantity", 25}, {"input_completed", false}}));
    EXPECT_EQ(sales(state), landed);  // zero or one, never two
    EXPECT_TRUE(stored(state, "bag_cleanup_pending").is_null());
}

// ---- a processing registration that drew on storage ----

int clicks_in(const fixtures::TempDir& state, std::string_view scene, std::string_view role, const json& view) {
    const PreparedRecord* record = find_prepared_role(fixtures::pool_1080p().bundle(scene, view), role);
    EXPECT_TRUE(record && record->click_rect());
    const Rect r = *record->click_rect();
    int n = 0;
    for (const auto& [x, y] : journal_clicks(state.path() / "journal")) {
        n += x >= r.left() && x < r.right() && y >= r.top() && y < r.bottom();
    }
    return n;
}

TEST(ProcessingCrash, KilledAfterTheStorageConfirmNothingIsSentTwice) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive({"processing", state.path().string(), "kill"});
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    // The receipt carries the storage tail with its attempted mark.
    const json receipt = stored(state, "processing_pending");
    EXPECT_EQ(receipt.value("kind", ""), "register_batch");
    EXPECT_EQ(receipt.value("storage_confirmation", json()),
              (json{{"recipe", "metal-01"}, {"group", "metal"}, {"before_named", 0}, {"confirm_attempted", true}}));

    const fixtures::FinishedChild resumed = drive({"processing", state.path().string()});
    ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0) << resumed.output;
    const json summary = json::parse(resumed.output);
    EXPECT_EQ(summary["outcome"], (json{{"resumed", true}}));
    EXPECT_EQ(summary["registers"], 0);
    EXPECT_EQ(summary["confirms"], 0);
    EXPECT_LE(summary["escapes"].get<int>(), 1);  // the unknown overlay: at most one
    EXPECT_TRUE(summary["pending"].is_null());

    // Across both processes: one Register and one Confirm for the batch.
    EXPECT_EQ(clicks_in(state, "processing.register", "processing.register",
                        {{"facility_id", "metal"}, {"recipe_id", "metal-01"}, {"local_detail", true},
                         {"register_enabled", true}, {"settled", true}, {"scroll_y", 0}}),
              1);
    EXPECT_EQ(clicks_in(state, "processing.storage_confirm", "processing.storage_confirm",
                        {{"facility_id", "metal"}, {"recipe_id", "metal-01"}, {"owned_registration", true},
                         {"storage_required", true}, {"popup_visible", true}, {"settled", true}}),
              1);
}

// ---- the processing job ----

int presses(const fixtures::TempDir& state, const std::string& what) {
    std::ifstream in(state.path() / "presses");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == what;
    return n;
}

const json REGISTER_VIEW{{"facility_id", "metal"}, {"recipe_id", "metal-01"}, {"local_detail", true},
                         {"register_enabled", true}, {"settled", true}, {"scroll_y", 0}};
const json COLLECT_VIEW{{"queue_count", 5}, {"facility_ready", true}, {"full_safe_area", true}, {"collect_enabled", true},
                        {"move_visible", false}, {"upgrade_visible", false}};

json finished(const fixtures::FinishedChild& child) {
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    return json::parse(child.output);
}

// Three Registers of one batch sent, killed right after the third press is
// journalled: the restart settles the receipt from the list read twice,
// never presses Register for it again, and the facility holds exactly the
// three works, which the job then collects.
TEST(ProcessingJobCrash, KilledAfterTheThirdRegisterTheBatchIsSettledFromTheList) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive({"run", state.path().string(), "3", "6", "0", "register3"});
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    const json receipt = stored(state, "processing_pending");
    EXPECT_EQ(receipt.value("kind", ""), "register_batch");
    EXPECT_EQ(receipt.value("expected_count", -1), 3);
    EXPECT_EQ(receipt.value("task_identity", ""), "processing-item-1");

    const json summary = finished(drive({"run", state.path().string(), "3", "6", "0"}));
    EXPECT_EQ(summary["result"].value("state", ""), "complete") << summary;
    EXPECT_EQ(summary["result"].value("collected", -1), 3);
    EXPECT_FALSE(summary["presses"].contains("register")) << summary["presses"];
    EXPECT_EQ(summary["run"].value("registered", -1), 3);
    EXPECT_TRUE(summary["pending"].is_null());
    EXPECT_EQ(presses(state, "register"), 3);
    EXPECT_EQ(presses(state, "collect"), 1);
    EXPECT_EQ(clicks_in(state, "processing.register", "processing.register", REGISTER_VIEW), 3);
}

// Killed right after collect-all is journalled: the restart confirms the
// completion window first, settles the receipt, and collect-all is pressed
// once over both processes.
TEST(ProcessingJobCrash, KilledAfterCollectAllTheWindowIsConfirmedAndNothingCollectedTwice) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive({"run", state.path().string(), "2", "4", "0", "collect"});
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(stored(state, "processing_pending").value("kind", ""), "collect_batch");

    const json summary = finished(drive({"run", state.path().string(), "2", "4", "0"}));
    EXPECT_EQ(summary["result"].value("state", ""), "complete") << summary;
    EXPECT_EQ(summary["result"].value("collected", -1), 2);
    EXPECT_EQ(summary["presses"], (json{{"result_confirm", 1}})) << "only the completion window";
    EXPECT_EQ(summary["run"].value("collected", -1), 2);
    EXPECT_TRUE(summary["pending"].is_null());
    EXPECT_TRUE(summary["cleanup"].is_null());
    EXPECT_EQ(presses(state, "collect"), 1);
    EXPECT_EQ(clicks_in(state, "processing.collect", "processing.collect_all", COLLECT_VIEW), 1);
}

// Killed during the supply's gathering, once its first batch was
// confirmed: the restart resumes the same operation, whose confirmed
// quantity only rises, then registers and completes.
TEST(ProcessingJobCrash, KilledDuringTheSupplyGatheringTheSameOperationResumes) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive({"run", state.path().string(), "2", "2", "1", "gather"});
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    const json before = stored(state, "multi_processing_gather_operations");
    ASSERT_EQ(before.size(), 1u) << before;
    const std::string id = before.begin().key();
    EXPECT_EQ(before[id].value("confirmed", -1), 1);
    EXPECT_EQ(before[id].value("quantity", -1), 2);
    EXPECT_EQ(stored(state, "run")["processing_supply"][0].value("operation_id", ""), id);

    const json summary = finished(drive({"run", state.path().string(), "2", "2", "1"}));
    EXPECT_EQ(summary["result"].value("state", ""), "complete") << summary;
    ASSERT_EQ(summary["operations"].size(), 1u) << summary["operations"];
    EXPECT_EQ(summary["operations"][id].value("confirmed", -1), 2);
    EXPECT_EQ(summary["operations"][id]["child"].value("baseline_quantity", -1), before[id]["child"].value("baseline_quantity", -2));
    EXPECT_EQ(presses(state, "register"), 2);
}

}  // namespace
}  // namespace mini_torvek::life
