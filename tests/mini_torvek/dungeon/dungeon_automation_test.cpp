// The dungeon job's observation context: taken before a capture, it stays
// the same until any input, a new layout generation, another admission or
// the game leaving the front.
#include <gtest/gtest.h>

#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/window/idleness.hpp"
#include "mini_torvek/window/service_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using Desk = BasicServiceDesk<DungeonAutomation>;

TEST(DungeonObservationContext, AnyInputLayoutOrAdmissionChangeMakesItStale) {
    const struct {
        const char* name;
        std::function<void(Desk&)> change;
    } cases[] = {
        {"the user's mouse", [](Desk& d) { d.user_moves_now(); }},
        {"the program's own press", [](Desk& d) { ASSERT_TRUE(d.s.input("click", d.ref())); }},
        {"a new layout generation",
         [](Desk& d) {
             d.g.desktop->resize_window(d.g.game.hwnd, 1600, 900);
             d.s.sync_geometry();
             d.g.desktop->resize_window(d.g.game.hwnd, 1920, 1080);
             d.s.sync_geometry();
         }},
        {"an admission", [](Desk& d) { d.s.dungeon().admission_context = AdmissionContext{"deep", {}, false, true}; }},
        {"another kind", [](Desk& d) { d.s.dungeon().module = "abyss"; }},
        {"the game in the background", [](Desk& d) { d.g.cover({0, 0, 100, 100}, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        d.s.sync_geometry();
        ASSERT_TRUE(d.s.input("click", d.ref()));  // a known input stamp
        const ObservationContext context = d.s.dungeon_observation_context();
        EXPECT_TRUE(d.s.same_dungeon_observation(context));
        EXPECT_FALSE(d.s.same_dungeon_observation(std::nullopt));
        c.change(d);
        EXPECT_FALSE(d.s.same_dungeon_observation(context));
    }
}

TEST(DungeonObservationContext, ItLeavesTheResumeGenerationOutAndNeedsAKnownStamp) {
    Desk d;
    d.s.sync_geometry();
    ASSERT_TRUE(d.s.input("click", d.ref()));
    ObservationContext context = d.s.dungeon_observation_context();
    EXPECT_FALSE(context.run.input_resume_generation);
    EXPECT_EQ(context.result.module, "dungeon");
    EXPECT_EQ(context.input_stamp, last_input_stamp());
    context.input_stamp.reset();
    EXPECT_FALSE(d.s.same_dungeon_observation(context));
}

}  // namespace
}  // namespace mini_torvek::dungeon
