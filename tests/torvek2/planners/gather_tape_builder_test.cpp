// The termination gate's tape builder recomputes the owned selection tape
// from the shipped resources and the rule values in force, so a cleanup-only
// stop over the tape the observer prepared goes on, and one over any other
// tape is refused.
#include "torvek2/planners/gather_tape_builder.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/life_goal_kit.hpp"
#include "torvek2/planners/arbeit_movement.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using testing::GatherStopWorld;
using testing::LifeGoalWorld;

TEST(GatherTapeBuilder, TheTerminationGateRecomputesTheShippedTape) {
    testing::LifeShippedRoot shipped;
    const mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    const GatherTapeBuilder builder = arbeit_movement::gather_tape_builder(shipped.path, fixtures::shipped_resources(), {}, [rules] {
        return std::shared_ptr<const json>(rules, &rules->values());
    });
    const json full = {0, 0, 1920, 1080};
    const auto prepared = [&](const json& safe) {
        return arbeit_movement::prepare_gather_tape(shipped.path, fixtures::shipped_documents(rules), LifeGoalWorld::ROUTE, 1920, 1080, 70, safe)["actions"];
    };
    const struct {
        const char* name;
        json owned_tape;
        bool passes;
    } cases[] = {
        {"the tape prepared over the whole client", prepared(full), true},
        {"a tape prepared for another safe area", prepared(json({60, 0, 1800, 1080})), false},
        {"the prepared tape less its last step", [&] {
             json t = prepared(full);
             t.erase(t.size() - 1);
             return t;
         }(),
         false},
    };
    const auto now = parse_zoned_time(GatherStopWorld::NOW);
    ASSERT_TRUE(now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The observer owned `owned_tape` and proposed the stop with the
        // evidence it computed over that tape; the gate recomputes it at
        // dispatch with the builder.
        GatherStopWorld w;
        w.receipt["child_receipt"]["life_ownership"]["selection_actions"] = c.owned_tape;
        w.tape = [&](const std::string&, const json&, const json&, double, const json&) { return GatherTape{c.owned_tape, nullptr}; };
        const json command = w.command();
        ASSERT_FALSE(command.at("goal_evidence").at(0).is_null());
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>(
                      [&] { validate_gather_termination_stop(w.shipped.path, command, GatherStopWorld::context(), *now, builder); }, ""),
                  c.passes ? "" : std::string(TERMINATION_STOP_REFUSED));
    }
}

}  // namespace
}  // namespace torvek2
