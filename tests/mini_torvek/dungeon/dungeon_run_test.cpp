// The dungeon job's start on the shipped catalog: the signature as stored, the rotation's effects on it, the queue
// item's identity, the older Abyss record brought forward, and what each
// repetition counts with double loot.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_run.hpp"
#include "mini_torvek/store/store.hpp"
#include "run_destinations.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using namespace runs;


DungeonRunRequest abyss_request(std::int64_t repetitions = 2) {
    DungeonRunRequest r;
    r.module = "abyss";
    r.mode = DungeonMode::count;
    r.repetitions = repetitions;
    r.destination = destination_of(RUN_MADNESS);
    return r;
}

DungeonRunRequest bari_request(const char* mode, std::int64_t repetitions, bool double_loot) {
    DungeonRunRequest r;
    r.module = "dungeon";
    r.mode = mode_of(mode).value();
    r.repetitions = repetitions;
    r.destination = destination_of(RUN_BARI);
    r.double_loot = double_loot;
    return r;
}

TEST(DungeonRunStart, EachModeKeepsItsWrittenForm) {
    const struct {
        DungeonMode mode;
        const char* text;
    } cases[] = {
        {DungeonMode::count, "count"},
        {DungeonMode::until_stopped, "until_stopped"},
        {DungeonMode::free_count, "free_count"},
        {DungeonMode::free_infinite, "free_infinite"},
        {DungeonMode::currency_exhausted, "currency_exhausted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_text(c.mode), c.text);
        EXPECT_EQ(mode_of(c.text), c.mode) << c.text;
    }
    for (const char* other : {"", "Count", "infinite", "count "}) EXPECT_EQ(mode_of(other), std::nullopt) << other;
}

TEST(DungeonRunStart, TheSignatureIsTheSortedRecordWithItsTextKept) {
    DungeonRunRequest r = abyss_request();
    r.abyss_reentry = AbyssReentry::retry;
    r.double_loot = true;  // no double loot in the Abyss
    const DungeonRunPlan plan = plan_dungeon_run(r);
    EXPECT_EQ(plan.mode, DungeonMode::count);
    EXPECT_FALSE(plan.double_loot);
    EXPECT_EQ(plan.signature,
              "{\"abyss_reentry\": \"retry\", \"destination\": {\"difficulty\": \"어려움\", \"name\": \"광기의 동굴\", "
              "\"party\": \"함께하기\"}, \"double_loot\": false, \"mode\": \"count\", \"module\": \"abyss\", \"repetitions\": 2}");

    // A rotation: "retry" turns into "other_dungeon", the first entry is the
    // destination and the frozen list is part of the identity.
    r.abyss_rotation = {destination_of(RUN_HARBOR), destination_of(RUN_MADNESS)};
    const DungeonRunPlan rotating = plan_dungeon_run(r);
    EXPECT_EQ(rotating.abyss_reentry, AbyssReentry::other_dungeon);
    EXPECT_EQ(rotating.destination, rotating.rotation.front());
    EXPECT_EQ(rotating.destination.name, "허상의 정박지");
    const json stored = json::parse(rotating.signature);
    EXPECT_EQ(stored.at("abyss_reentry"), "other_dungeon");
    EXPECT_EQ(stored.at("abyss_rotation"), (json::array({RUN_HARBOR, RUN_MADNESS})));
    EXPECT_EQ(stored.at("destination"), RUN_HARBOR);

    // Other kinds carry neither re-entry way nor rotation, and keep double loot.
    const DungeonRunPlan dungeon = plan_dungeon_run(bari_request("count", 3, true));
    const json plain = json::parse(dungeon.signature);
    EXPECT_FALSE(plain.contains("abyss_reentry"));
    EXPECT_EQ(plain.at("double_loot"), true);
    EXPECT_FALSE(plain.contains("queue_task_id"));
}

TEST(DungeonRunStart, AQueueItemWithEqualOptionsStartsAFreshRecord) {
    fixtures::TempDir dir;
    Store store(dir.path());
    const DungeonRunPlan first = plan_dungeon_run(bari_request("count", 3, false), "queue-item-1");
    const DungeonRunPlan second = plan_dungeon_run(bari_request("count", 3, false), "queue-item-2");
    EXPECT_EQ(json::parse(first.signature).at("queue_task_id"), "queue-item-1");
    EXPECT_NE(first.signature, second.signature);
    store.begin_run("dungeon", first.signature, {{"completed", 0}});
    store.set_run({{"completed", 2}, {"state", "result"}});
    EXPECT_EQ(store.begin_run("dungeon", first.signature, {{"completed", 0}}).at("completed"), 2);  // the same item resumes
    EXPECT_EQ(store.begin_run("dungeon", second.signature, {{"completed", 0}}).at("completed"), 0);
}

TEST(DungeonRunStart, AnOlderAbyssRecordIsBroughtToTheNewSignatureAndResumes) {
    const auto older = [](const char* module, const json& destination, const char* mode) {
        return base::dump_canonical({{"module", module}, {"mode", mode}, {"repetitions", 2}, {"destination", destination}, {"double_loot", false}},
                                    {.compact = false, .ensure_ascii = false});
    };
    struct Case {
        const char* name;
        DungeonRunRequest request;
        std::string stored_signature;
        bool migrated;
    };
    const std::vector<Case> cases = {
        {"an Abyss record of free_count without its re-entry way", abyss_request(), older("abyss", RUN_MADNESS, "free_count"), true},
        {"another destination", abyss_request(), older("abyss", RUN_HARBOR, "free_count"), false},
        {"a mode the kind does not offer", abyss_request(), older("abyss", RUN_MADNESS, "sometimes"), false},
        {"a signature that does not parse", abyss_request(), "{\"module\": \"abyss\"", false},
        {"a normal dungeon", bari_request("count", 2, false), older("dungeon", RUN_BARI, "free_count"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        Store store(dir.path());
        store.set_run({{"kind", "dungeon"}, {"signature", c.stored_signature}, {"mode", "free_count"}, {"completed", 1}, {"state", "result"}});
        const DungeonRunPlan plan = plan_dungeon_run(c.request);
        EXPECT_EQ(migrate_older_record(store, plan), c.migrated);
        const json run = store.begin_run("dungeon", plan.signature, {{"completed", 0}});
        EXPECT_EQ(run.at("completed"), c.migrated ? 1 : 0);
        if (c.migrated) {
            EXPECT_EQ(run.at("mode"), "count");
        }
    }
}

TEST(DungeonRunStart, ADoubleLootRepetitionCountsTwoWhileTwoOrMoreRemain) {
    // The counts a whole run adds, repetition by repetition.
    const auto counts = [](const DungeonRunPlan& plan, int limit) {
        std::vector<int> out;
        std::int64_t completed = 0;
        while ((plan.unbounded || completed < plan.repetitions) && static_cast<int>(out.size()) < limit) {
            const int step = repetition_double_loot(plan, completed) ? 2 : 1;
            out.push_back(step);
            completed += step;
        }
        return out;
    };
    EXPECT_EQ(counts(plan_dungeon_run(bari_request("count", 3, true)), 10), (std::vector<int>{2, 1}));
    EXPECT_EQ(counts(plan_dungeon_run(bari_request("count", 4, true)), 10), (std::vector<int>{2, 2}));
    EXPECT_EQ(counts(plan_dungeon_run(bari_request("count", 2, false)), 10), (std::vector<int>{1, 1}));
    // A free entry never uses it; an open-ended paid run always does.
    EXPECT_EQ(counts(plan_dungeon_run(bari_request("free_count", 3, true)), 10), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(counts(plan_dungeon_run(bari_request("currency_exhausted", 1, true)), 3), (std::vector<int>{2, 2, 2}));
    const DungeonRunPlan exhausting = plan_dungeon_run(bari_request("currency_exhausted", 1, true));
    EXPECT_TRUE(exhausting.stop_on_currency);
    EXPECT_TRUE(plan_dungeon_run(bari_request("free_infinite", 1, false)).free_entry);
}

}  // namespace
}  // namespace mini_torvek::dungeon
