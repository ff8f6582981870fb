// The timers of the dungeon waits as the shipped rules give them, and the
// forms the entry gate's settle range may take; the re-entry test on the
// tool's activity record; the one-shot entry notice.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/rule_lookup.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/dungeon_waits.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

TEST(DungeonWaitTimings, TheShippedRulesGiveTheWaitsTheirIntervals) {
    const DungeonWaitTimings t = dungeon_wait_timings(*fixtures::shipped_rules());
    EXPECT_EQ(t.reveal_settle.count(), 3.0);
    EXPECT_EQ(t.reveal_retry.count(), 8.0);
    EXPECT_EQ(t.retry.count(), 15.0);
    EXPECT_EQ(t.button_settle_low.count(), 2.5);
    EXPECT_EQ(t.button_settle_high.count(), 3.5);
    base::SeededRandom random(7);
    for (int i = 0; i < 50; ++i) {
        const double settle = draw_button_settle(t, &random).count();
        EXPECT_GE(settle, 2.5);
        EXPECT_LE(settle, 3.5);
    }
}

TEST(DungeonWaitTimings, TheSettleRangeIsOneNumberOrTwoAscendingOnes) {
    const std::string refused = std::string(MSG_NUMBER_RULE) + "dungeon.result.button_settle_seconds";
    const struct {
        const char* name;
        json value;
        double low, high;  // negative: refused
    } cases[] = {
        {"absent", nullptr, 2.5, 3.5},
        {"one number", 3.0, 3.0, 3.0},
        {"a range", json::array({2.0, 4.0}), 2.0, 4.0},
        {"an empty range", json::array({2.0, 2.0}), 2.0, 2.0},
        {"descending", json::array({4.0, 2.0}), -1, -1},
        {"below zero", json::array({-1.0, 2.0}), -1, -1},
        {"one member", json::array({2.0}), -1, -1},
        {"text", "3", -1, -1},
        {"a flag", true, -1, -1},
    };
    for (const auto& c : cases) {
        const json values = c.value.is_null() ? json::object() : json{{"dungeon.result.button_settle_seconds", c.value}};
        const RuleSnapshotPtr rules = fixtures::rule_snapshot(values);
        if (c.low < 0) {
            EXPECT_EQ(fixtures::error_text<ExecutionRuleError>([&] { dungeon_wait_timings(*rules); }), refused) << c.name;
            continue;
        }
        const DungeonWaitTimings t = dungeon_wait_timings(*rules);
        EXPECT_EQ(t.button_settle_low.count(), c.low) << c.name;
        EXPECT_EQ(t.button_settle_high.count(), c.high) << c.name;
    }
    EXPECT_EQ(fixtures::error_text<ExecutionRuleError>(
                  [] { dungeon_wait_timings(*fixtures::rule_snapshot(json{{"dungeon.result.retry_seconds", -1.0}})); }),
              std::string(MSG_NUMBER_RULE) + "dungeon.result.retry_seconds");
}

TEST(DungeonReentry, OnlyAnIdleCharacterOutsideARunningDungeonIsInactive) {
    struct Case {
        json activity;
        bool result_visible;
        bool inactive;
    };
    const auto in = [](const char* state) { return json{{"Dungeon", {{"State", state}}}}; };
    const auto with = [](json activity, const char* group, const char* name) {
        activity[group][name] = true;
        return activity;
    };
    const std::vector<Case> cases = {
        {in("NotInDungeon"), false, true},
        {in("Cleared"), false, true},
        {in("Result"), false, true},
        {in("InProgress"), false, false},
        {in("Matching"), false, false},
        {json::object(), false, false},  // no state: not proven outside
        {with(in("NotInDungeon"), "combatState", "IsDead"), false, false},
        {with(in("NotInDungeon"), "dialogue", "IsDialoguePlaying"), false, false},
        {with(in("Completed"), "dialogue", "IsWaitingForSelection"), true, false},
        {with(in("Completed"), "combatState", "IsInCombat"), false, false},
        {with(in("Completed"), "combatState", "IsInCombat"), true, true},  // fighting on while the result shows
        {json{{"Dungeon", {{"State", "NotInDungeon"}}}, {"IsInCombat", true}}, false, false},  // the top level first
        {json{{"Dungeon", {{"State", "NotInDungeon"}}}, {"IsInCombat", false}, {"combatState", {{"IsInCombat", true}}}}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reentry_inactive(c.activity, c.result_visible), c.inactive) << c.activity.dump() << " result " << c.result_visible;
    }
}

TEST(DungeonEntryNotice, GoesOutOncePerAdmissionWhenTheRunShowsAsStarted) {
    DungeonAutomation service;
    std::vector<std::string> sent;
    service.on_dungeon_entered = [&sent](const std::string& id, AutomationService&) { sent.push_back(id); };
    const json running = {{"Dungeon", {{"State", "InProgress"}}}};
    const json fighting = {{"Dungeon", {{"State", "Entering"}}}, {"combatState", {{"IsInCombat", true}}}};

    struct Case {
        const char* name;
        json activity;
        bool hud;
        const char* signal;
        bool sends;
    };
    const std::vector<Case> cases = {
        {"in progress", running, false, "unknown", true},
        {"fighting with the HUD up", fighting, true, "unknown", true},
        {"fighting without the HUD", fighting, false, "unknown", false},
        {"fighting while matching", json{{"Dungeon", {{"State", "Matching"}}}, {"IsInCombat", true}}, true, "unknown", false},
        {"fighting after the end", json{{"Dungeon", {{"State", "Cleared"}}}, {"IsInCombat", true}}, true, "unknown", false},
        {"not started", json{{"Dungeon", {{"State", "Entering"}}}}, true, "unknown", false},
        {"matching panel", running, true, "matching", false},
        {"entry screen", running, true, "entry", false},
        {"clear banner", running, true, "clear_intro", false},
        {"loot reveal", running, true, "loot_intro", false},
        {"result menu", running, true, "result", false},
        {"Abyss result sequence", json{{"Dungeon", {{"State", "InProgress"}}}, {"IsAbyssResultSequencePlaying", true}}, true, "unknown", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        EntryNotice notice{false, "entry-7"};
        EXPECT_EQ(notify_chat_entry(service, notice, c.activity, c.hud, c.signal), c.sends);
        EXPECT_EQ(sent, c.sends ? std::vector<std::string>{"entry-7"} : std::vector<std::string>{});
        EXPECT_EQ(notice.notified, std::optional<bool>(c.sends));
        if (c.sends) {
            // Sent once for this admission: a later pass sends nothing.
            EXPECT_FALSE(notify_chat_entry(service, notice, running, true, "unknown"));
            EXPECT_EQ(sent.size(), 1u);
        }
    }

    // A notice the loop never cleared counts as sent.
    sent.clear();
    EntryNotice never;
    EXPECT_FALSE(notify_chat_entry(service, never, running, true, "unknown"));
    EXPECT_TRUE(sent.empty());

    // The next admission's notice goes out again; a failing message changes
    // nothing in the run, and a service without one still marks it sent.
    service.on_dungeon_entered = [](const std::string&, AutomationService&) { throw std::runtime_error("chat closed"); };
    EntryNotice next{false, "entry-8"};
    EXPECT_TRUE(notify_chat_entry(service, next, running, false, "unknown"));
    EXPECT_EQ(next.notified, std::optional<bool>(true));
    service.on_dungeon_entered = nullptr;
    EntryNotice quiet{false, "entry-9"};
    EXPECT_TRUE(notify_chat_entry(service, quiet, running, false, "unknown"));
}

}  // namespace
}  // namespace mini_torvek::dungeon
