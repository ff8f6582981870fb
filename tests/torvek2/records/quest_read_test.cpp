#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "torvek2/records/quest_read.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

json row(json objectives) {
    return {{"QuestTitle", "케이틴의 달걀 심부름"}, {"Source", "hud"}, {"Objectives", std::move(objectives)}};
}

json objective(json count = 2) {
    return {{"Description", "달걀 5개"}, {"IsCompleted", false}, {"Count", std::move(count)}, {"Goal", 5}};
}

json envelope(json body) {
    return {{"ok", true}, {"source", "official_cli"}, {"observed_at", "2026-05-01T00:00:00+00:00"}, {"body", std::move(body)}};
}

TEST(QuestRead, KnownRowsStayUnchangedAndEveryDropSaysWhy) {
    const struct {
        const char* name;
        json envelope;
        json quests;
        json uncertainty;
    } cases[] = {
        {"a bare list", envelope({row({objective()})}), {row({objective()})}, json::array()},
        {"a record with quests", envelope({{"quests", {row({objective()})}}}), {row({objective()})}, json::array()},
        {"a record without quests", envelope({{"items", json::array()}}), json::array(), {"unknown_quest_response_schema"}},
        {"a bare number", envelope(3), json::array(), {"unknown_quest_response_schema"}},
        {"a Boolean count", envelope({row({objective(true)}), row({objective()})}), {row({objective()})},
         {"invalid_objective_row"}},
        {"a fractional count", envelope({row({objective(2.5)})}), json::array(), {"invalid_objective_row"}},
        {"a row without a title", envelope({{{"Source", "hud"}, {"Objectives", json::array()}}}), json::array(),
         {"invalid_quest_row"}},
        {"a row without objectives", envelope({row(json::array())}), {row(json::array())}, json::array()},
        {"a failed read", {{"ok", false}, {"source", "official_cli"}, {"error", "connector_exit:3"}}, json::array(),
         {"connector_exit:3"}},
        {"a failed read without error", {{"ok", false}}, json::array(), {"read_failed"}},
        {"not an envelope", json::array(), json::array(), {"read_failed"}},
    };
    for (const auto& c : cases) {
        const json read = normalize_quest_read(c.envelope);
        EXPECT_EQ(read["quests"], c.quests) << c.name;
        EXPECT_EQ(read["uncertainty"], c.uncertainty) << c.name;
        EXPECT_EQ(read["scope"], "current_HUD_quests_only") << c.name;
    }
    const json read = normalize_quest_read(envelope(json::array()));
    EXPECT_EQ(read["source"], "official_cli");
    EXPECT_EQ(read["observed_at"], "2026-05-01T00:00:00+00:00");
}

}  // namespace
}  // namespace torvek2
