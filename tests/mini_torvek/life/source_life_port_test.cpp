// The step rules that open the processing tab and the life-skill list: the
// shipped ones pass, malformed ones are refused with their message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/life/source_life_port.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

RuleSnapshotPtr with_route(const char* key, json steps) {
    fixtures::RuleParts parts;
    parts.routes[key] = std::move(steps);
    return fixtures::rule_snapshot(parts);
}

TEST(LifePortSteps, ShippedAndDefaultRoutesPass) {
    EXPECT_EQ(visit_steps(*fixtures::shipped_rules()), (std::vector<std::string>{"menu", "tab"}));
    EXPECT_EQ(gather_open_steps(*fixtures::shipped_rules()), (std::vector<std::string>{"profile", "tab", "category"}));
    const RuleSnapshotPtr empty = fixtures::rule_snapshot(json::object());
    EXPECT_EQ(visit_steps(*empty).size(), 2u);
    EXPECT_EQ(gather_open_steps(*empty).size(), 3u);
}

TEST(LifePortSteps, VisitStepsOrder) {
    const struct {
        json steps;
        bool valid;
    } cases[] = {
        {{"menu", "tab", "tab"}, true},
        {{"menu", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab"}, true},  // 12
        {{"menu", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab", "tab"}, false},  // 13
        {{"tab", "menu"}, false},
        {{"menu", "menu", "tab"}, false},
        {{"menu"}, false},
        {{"menu", "wait", "tab"}, false},
        {json::array(), false},
        {"menu,tab", false},
    };
    for (const auto& c : cases) {
        const RuleSnapshotPtr rules = with_route("processing.visit.prepared", c.steps);
        EXPECT_EQ(fixtures::error_text([&] { visit_steps(*rules); }),
                  c.valid ? "<nothing thrown>" : "가공 준비 선택 규칙의 단계가 잘못되었습니다.")
            << c.steps.dump();
    }
}

TEST(LifePortSteps, GatherOpenStepsOrder) {
    const struct {
        json steps;
        bool valid;
    } cases[] = {
        {{"profile", "tab", "tab", "category"}, true},
        {{"profile", "category", "tab", "category"}, true},
        {{"profile", "category", "category"}, false},  // no tab
        {{"profile", "tab"}, false},
        {{"tab", "profile", "category"}, false},
        {{"profile", "profile", "tab", "category"}, false},
        {{"profile", "tab", "category", "tab"}, false},
    };
    for (const auto& c : cases) {
        const RuleSnapshotPtr rules = with_route("life.gather.open.prepared", c.steps);
        EXPECT_EQ(fixtures::error_text([&] { gather_open_steps(*rules); }),
                  c.valid ? "<nothing thrown>" : "채집 준비 선택 규칙의 단계가 잘못되었습니다.")
            << c.steps.dump();
    }
}

}  // namespace
}  // namespace mini_torvek::life
