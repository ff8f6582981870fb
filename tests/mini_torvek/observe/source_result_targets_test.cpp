// Result footer compositions from observed boxes, and the prepared result
// reference that is read only once the owned result checkpoint holds.
#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/source_result_targets.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using Roles = std::vector<std::string>;

const NormalizedRegion LEFT{0.30, 0.9, 0.40, 0.95};
const NormalizedRegion MIDDLE{0.45, 0.9, 0.55, 0.95};
const NormalizedRegion RIGHT{0.60, 0.9, 0.70, 0.95};

TEST(ResultFooterComposition, RolesAreOrderedByTheirBoxesAndCountedByTheBranch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        FooterBoxes buttons;
        std::optional<FooterDiagnostics> diagnostics;
        std::optional<int> count;
        bool include_other;
        Roles ordered, actionable;  // empty: refused with `error`
        std::string_view error;
    } cases[] = {
        {"exit+retry of three", {{"exit", LEFT}, {"retry", MIDDLE}}, {}, 3, false,
         {"exit", "retry", "other"}, {"exit", "retry"}, ""},
        {"other asked, not read", {{"exit", LEFT}, {"retry", MIDDLE}}, {}, 3, true, {}, {}, MSG_OTHER_NEEDS_THREE},
        {"other read", {{"exit", LEFT}, {"retry", MIDDLE}, {"other", RIGHT}}, {}, 3, true,
         {"exit", "retry", "other"}, {"exit", "retry", "other"}, ""},
        {"boxes order the roles", {{"retry", LEFT}, {"exit", RIGHT}}, {}, 2, false,
         {"retry", "exit"}, {"retry", "exit"}, ""},
        {"three-button basis needs no count", {{"exit", LEFT}, {"retry", MIDDLE}},
         FooterDiagnostics{"three_buttons_one_caption", {}}, {}, false,
         {"exit", "retry", "other"}, {"exit", "retry"}, ""},
        {"half basis counts two", {{"exit", LEFT}, {"retry", MIDDLE}},
         FooterDiagnostics{"half_two_buttons_one_caption", {}}, 3, false, {"exit", "retry"}, {"exit", "retry"}, ""},
        {"diagnostic capsules", {{"exit", LEFT}, {"retry", MIDDLE}}, FooterDiagnostics{"caption", 2}, {}, false,
         {"exit", "retry"}, {"exit", "retry"}, ""},
        {"caption basis, no count", {{"exit", LEFT}, {"retry", MIDDLE}}, FooterDiagnostics{"caption", {}}, {}, false,
         {}, {}, MSG_FULL_COUNT},
        {"no diagnostics, no count", {{"exit", LEFT}}, {}, {}, false, {}, {}, MSG_FULL_COUNT},
        {"count 4", {{"exit", LEFT}}, {}, 4, false, {}, {}, MSG_FULL_COUNT},
        {"count below the buttons", {{"exit", LEFT}, {"retry", MIDDLE}}, {}, 1, false, {}, {}, MSG_FULL_COUNT},
        {"exit+other", {{"exit", LEFT}, {"other", RIGHT}}, {}, 2, false, {}, {}, MSG_INCOMPLETE_MAPPING},
        {"exit alone of two", {{"exit", LEFT}}, {}, 2, false, {}, {}, MSG_INCOMPLETE_MAPPING},
        {"single exit", {{"exit", LEFT}}, {}, 1, false, {"exit"}, {"exit"}, ""},
        {"single exit, other asked", {{"exit", LEFT}}, {}, 1, true, {}, {}, MSG_OTHER_NEEDS_THREE},
        {"no exit", {{"retry", LEFT}}, {}, 1, false, {}, {}, MSG_FOOTER_REQUIRED},
        {"nothing", {}, {}, 1, false, {}, {}, MSG_FOOTER_REQUIRED},
        {"unknown role", {{"exit", LEFT}, {"next", MIDDLE}}, {}, 2, false, {}, {}, MSG_UNKNOWN_FOOTER_ROLE},
        {"box not finite", {{"exit", {nan, 0.9, 0.4, 0.95}}}, {}, 1, false, {}, {}, MSG_FINITE_BOXES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compose = [&] { return footer_composition(c.buttons, c.diagnostics, c.count, c.include_other); };
        if (!c.error.empty()) {
            EXPECT_EQ(error_text<LayoutError>(compose), c.error);
            continue;
        }
        const ResultFooterComposition composition = compose();
        EXPECT_EQ(composition.ordered_roles(), c.ordered);
        EXPECT_EQ(composition.actionable_roles(), c.actionable);
    }
    EXPECT_EQ(footer_composition({{"exit", LEFT}}, {}, 1).basis(), "caption");
}

TEST(ResultFooterComposition, OnlyAWholeValidCompositionExists) {
    const struct {
        Roles ordered, actionable;
        bool valid;
    } cases[] = {
        {{"exit"}, {"exit"}, true},
        {{"exit", "retry", "other"}, {"other"}, true},
        {{"exit", "retry"}, {"other"}, false},  // not ordered
        {{"exit", "other"}, {"other"}, false},   // other needs three ordered
        {{"exit", "exit"}, {"exit"}, false},
        {{"exit"}, {}, false},
        {{}, {}, false},
        {{"exit", "retry", "other", "exit"}, {"exit"}, false},
        {{"exit", "next"}, {"exit"}, false},
    };
    for (const auto& c : cases) {
        const auto make = [&] { return ResultFooterComposition(c.ordered, c.actionable, "caption"); };
        if (c.valid) {
            EXPECT_NO_THROW(make());
        } else {
            EXPECT_EQ(error_text<LayoutError>(make), MSG_INVALID_COMPOSITION);
        }
    }
}

TEST(PreparedResultTarget, TheCheckpointHoldsBeforeAnyCoordinateIsRead) {
    UiRouteRuntime unprepared;  // any coordinate read would fail with a preparation error
    const ResultFooterComposition composition = footer_composition({{"exit", LEFT}, {"retry", MIDDLE}}, {}, 3);
    int guards = 0;
    EXPECT_EQ(error_text<LayoutError>([&] {
                  prepared_result_target(unprepared, composition, "other", [&] { return ++guards, true; }, true, false,
                                         false);
              }),
              MSG_ACTION_ABSENT);
    EXPECT_EQ(guards, 0);
    for (const auto& guard : {std::function<bool()>{}, std::function<bool()>([] { return false; })}) {
        EXPECT_EQ(error_text<InputInterrupted>([&] {
                      prepared_result_target(unprepared, composition, "retry", guard, std::nullopt, false, false);
                  }),
                  MSG_CHECKPOINT_UNMET);
    }
    // With the checkpoint held, a missing variant is the runtime's preparation
    // error: nothing is calculated instead.
    EXPECT_THROW(prepared_result_target(unprepared, composition, "retry", [] { return true; }, false, false, false),
                 CoordinatePreparationRequired);
}

}  // namespace
}  // namespace mini_torvek
