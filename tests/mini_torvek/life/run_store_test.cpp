// The run store over the engine's Store: a run resumes only for its own kind
// and signature while unfinished, every change is on disk at once, and the
// copy a job reads is its own.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(LifeRunStore, ResumesItsOwnUnfinishedRunAndSavesEveryChange) {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    auto store = std::make_unique<Store>(dir.path(), clock);
    StoreRunStore runs(*store);
    EXPECT_EQ(runs.run(), json::object());

    runs.begin_run("gather", R"({"node":"mining-02"})", {{"actions_completed", 0}, {"state", "running"}});
    runs.set_run({{"actions_completed", 17}});
    json copy = runs.run();
    copy["actions_completed"] = 99;  // the caller's copy, not the record
    EXPECT_EQ(runs.run()["actions_completed"], 17);

    // A reopened store resumes the same job; another signature starts afresh.
    store = std::make_unique<Store>(dir.path(), clock);
    StoreRunStore reopened(*store);
    EXPECT_EQ(reopened.begin_run("gather", R"({"node":"mining-02"})", {{"actions_completed", 0}})["actions_completed"], 17);
    reopened.set_run({{"state", "complete"}});
    EXPECT_EQ(reopened.begin_run("gather", R"({"node":"mining-02"})", {{"actions_completed", 0}})["actions_completed"], 0);
    EXPECT_EQ(reopened.begin_run("gather", R"({"node":"wood-01"})", {{"actions_completed", 0}})["signature"],
              R"({"node":"wood-01"})");
    EXPECT_EQ(reopened.preference({"missing"}, json("fallback")), "fallback");
}

}  // namespace
}  // namespace mini_torvek::life
