#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sqlite.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/gameio/acquisition.hpp"

namespace {

namespace fs = std::filesystem;

long long one(base::SqliteDatabase& db, const std::string& sql, const std::string& session = "") {
    auto& q = db.cached(sql);
    if (!session.empty()) q.bind(1, session);
    long long v = 0;
    if (q.step() && !q.is_null(0)) v = q.integer(0);
    q.reset();
    return v;
}

// A child recording changing samples with a running period is killed at
// random moments. Every reopening must restore the session without a warning,
// number events above every stored id, and find the whole-epoch totals equal
// to the sums of the epoch's events.
TEST(AcquisitionCrash, KilledRecorderLeavesEventsTotalsAndMetadataTogether) {
    fixtures::TempDir dir;
    const fs::path file = dir.path() / "acquisitions.sqlite3";
    std::mt19937 rng(4242);
    base::SystemClock clock;
    int checked = 0;
    for (int round = 0; round < 25; ++round) {
        const auto child = fixtures::spawn_with_output({ACQUISITION_CRASH_CHILD, file.string()});
        const pid_t pid = child.pid;
        ASSERT_EQ(fixtures::read_output(child.output, 6), "ready\n") << "the child did not start recording";
        close(child.output);
        // The child is recording now; the kill lands somewhere in its loop.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        mini_torvek::AcquisitionTracker tracker(file, clock, base::local_utc_offset, true);
        const auto view = tracker.view_state();
        EXPECT_TRUE(view["recovered"].get<bool>()) << "round " << round;
        EXPECT_TRUE(view["persistence_warning"].is_null()) << "round " << round;
        ASSERT_EQ(view["characters"].size(), 1u);
        EXPECT_EQ(view["characters"][0]["stop_reason"], "app_restart");

        base::SqliteDatabase db(file.string());
        auto& meta = db.cached("SELECT payload FROM acquisition_metadata WHERE key = 'current'");
        ASSERT_TRUE(meta.step());
        const auto payload = nlohmann::json::parse(meta.text(0));
        meta.reset();
        const std::string session = payload["session"];
        const long long epoch = payload["tracking_epoch"];
        EXPECT_GE(payload["event_serial"].get<long long>(), one(db, "SELECT MAX(id) FROM acquisition_events"));
        for (const char* sign : {">", "<"}) {
            const std::string table = std::string(sign) == ">" ? "acquisition_totals" : "acquisition_loss_totals";
            const long long mismatches = one(
                db,
                "SELECT COUNT(*) FROM (SELECT character, category, name, SUM(ABS(quantity)) AS q FROM acquisition_events "
                "WHERE session = ?1 AND tracking_epoch = " + std::to_string(epoch) + " AND quantity " + sign +
                    " 0 GROUP BY character, category, name) e FULL OUTER JOIN (SELECT * FROM " + table +
                    " WHERE session = ?1 AND scope = 0) t ON e.character = t.character AND e.category = t.category "
                    "AND e.name = t.name WHERE e.q IS NOT t.quantity",
                session);
            EXPECT_EQ(mismatches, 0) << table << " round " << round;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 25);
}

}  // namespace
