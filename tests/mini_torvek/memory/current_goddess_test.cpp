// The Goddess dungeon entry screen: the session's typed and collection reads
// over the synthetic client, and the pure scene calculation.
#include <gtest/gtest.h>

#include "fixtures/route_window.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/goddess_screen.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/current_goddess_geometry.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::GoddessMissionDesc;
using fixtures::GoddessScreenDesc;
using nlohmann::json;
namespace gd = fixtures::goddess;

struct GoddessKit : testing::MemoryKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::CurrentUiBuilder ui{b};
    fixtures::CraftScreenBuilder screen{ui, scene};
    fixtures::GoddessScreenBuilder goddess{screen};

    GoddessSessionFactory factory() {
        return [this](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<CurrentGoddessSession>(pid, std::move(stop), ReaderFactory{}, sources(), &ui.source);
        };
    }
    std::unique_ptr<CurrentGoddessSession> open() {
        return std::make_unique<CurrentGoddessSession>(image.pid, std::stop_token{}, ReaderFactory{}, sources(), &ui.source);
    }
};

std::string goddess_pending(const std::function<void()>& f) { return error_text<MapReadPending>(f); }
std::string goddess_refusal(const std::function<void()>& f) { return error_text<MemoryValueError>(f); }

constexpr std::array<std::int64_t, 2> CLIENT{1920, 1080};

GoddessMissionDesc mission(std::int32_t id, std::int32_t hierarchy, std::int32_t play, std::optional<std::array<float, 4>> control) {
    GoddessMissionDesc m;
    m.id = id;
    m.hierarchy = hierarchy;
    m.play_type = play;
    m.control = control;
    return m;
}

TEST(CurrentGoddessTest, TheEntryScreenIsReadWithMissionsControlsButtonsAndClip) {
    GoddessKit k;
    GoddessScreenDesc d;
    GoddessMissionDesc main = mission(11, gd::MAIN, 1, std::array<float, 4>{600, 150, 200, 60});
    main.expanded = true;
    main.subs = {mission(12, gd::SUB, gd::DOUBLE_LOOT, std::array<float, 4>{600, 250, 200, 60}), mission(13, gd::SUB, 1, std::nullopt)};
    main.subs[0].state = gd::SELECTED_AFFORDABLE;
    d.missions = {main, mission(21, gd::MAIN, gd::SPECIAL, std::nullopt)};
    d.toggle_on = true;
    d.toggle_interactable = false;
    d.back->at(0) = 20;
    k.goddess.add(d);
    auto s = k.open();
    const GoddessRead read = s->current_goddess(CLIENT);
    ASSERT_EQ(read.scene, "goddess.entry");
    std::vector<std::pair<std::int32_t, std::pair<std::int32_t, std::int32_t>>> missions;
    for (const auto& m : read.missions) missions.push_back({m.mission_id, m.order});
    EXPECT_EQ(missions, (std::vector<std::pair<std::int32_t, std::pair<std::int32_t, std::int32_t>>>{
                            {11, {0, -1}}, {12, {0, 0}}, {13, {0, 1}}, {21, {1, -1}}}));
    EXPECT_EQ(read.missions[1].play_type, gd::DOUBLE_LOOT);
    EXPECT_EQ(read.missions[1].state, gd::SELECTED_AFFORDABLE);
    EXPECT_EQ(read.missions[0].name, "여신의 시련");
    ASSERT_EQ(read.controls.size(), 2u);
    fixtures::expect_rect(read.controls.at(11).rect, 600, 150, 200, 60);
    fixtures::expect_rect(read.controls.at(12).rect, 600, 250, 200, 60);
    EXPECT_TRUE(read.controls.at(12).raycast_ready);
    ASSERT_EQ(read.buttons.size(), 3u);
    fixtures::expect_rect(read.buttons.at("dungeon.entry.confirm").rect, 1500, 950, 300, 80);
    EXPECT_EQ(read.buttons.at("dungeon.entry.match").selected, true);
    EXPECT_EQ(read.buttons.at("dungeon.entry.match").disabled, true);
    ASSERT_TRUE(read.clip);
    fixtures::expect_rect(*read.clip, 100, 100, 800, 600);
    EXPECT_EQ(read.enums.double_loot, gd::DOUBLE_LOOT);

    const json scene = calculate_current_goddess(fixtures::canvas_at(1920, 1080, 1), read);
    EXPECT_EQ(scene.at("mission_ids"), json({{"dungeon.mission.accept", 11}, {"dungeon.entry.double_loot", 12}}));
    const json& accept = scene.at("rows").at("dungeon.mission.accept");
    EXPECT_EQ(accept.at("enabled"), true);
    EXPECT_EQ(accept.at("click_rect"), accept.at("rect"));
    EXPECT_EQ(accept.at("metadata").at("ocr_purpose"), "options");
    EXPECT_EQ(accept.at("metadata").at("mission_id"), 11);
    EXPECT_EQ(accept.at("metadata").at("source"), "current Goddess collection data -> actual source AcceptButtonSlot");
    EXPECT_EQ(scene.at("states").at("dungeon.entry.double_loot"), json({{"selected", true}, {"disabled", false}}));
    EXPECT_EQ(scene.at("rows").at("dungeon.entry.back").at("metadata").at("ocr_purpose"), "footer");
    // The toggle is measured but not interactable.
    EXPECT_EQ(scene.at("rows").at("dungeon.entry.match").at("enabled"), false);
    EXPECT_EQ(scene.at("states").at("dungeon.entry.match"), json({{"selected", true}, {"disabled", true}}));
}

TEST(CurrentGoddessTest, UnmeasurableButtonsOnlyLeaveTheirRolesOut) {
    GoddessKit k;
    GoddessScreenDesc d;
    d.missions = {mission(11, gd::MAIN, 1, std::array<float, 4>{600, 150, 200, 60})};
    d.back = std::array<float, 4>{1900, 20, 80, 80};  // beyond the client's right edge
    d.toggle.reset();
    k.goddess.add(d);
    auto s = k.open();
    const GoddessRead read = s->current_goddess(CLIENT);
    EXPECT_TRUE(read.buttons.contains("dungeon.entry.confirm"));
    EXPECT_FALSE(read.buttons.contains("dungeon.entry.back"));
    EXPECT_FALSE(read.buttons.contains("dungeon.entry.match"));
}

TEST(CurrentGoddessTest, ReadRefusals) {
    struct Case {
        std::string what;
        std::function<void(GoddessKit&, GoddessScreenDesc&)> change;
        std::string error;
        bool is_pending = false;
    };
    const std::vector<Case> cases = {
        {"nothing measurable",
         [](GoddessKit&, GoddessScreenDesc& d) {
             d.missions[0].control.reset();
             d.entry.reset();
             d.back.reset();
             d.toggle.reset();
         },
         "Current Goddess native canvas unavailable", true},
        {"no mission", [](GoddessKit&, GoddessScreenDesc& d) { d.missions.clear(); }, "Current Goddess mission list not yet populated", true},
    };
    for (const auto& c : cases) {
        GoddessKit k;
        GoddessScreenDesc d;
        d.missions = {mission(11, gd::MAIN, 1, std::array<float, 4>{600, 150, 200, 60})};
        c.change(k, d);
        k.goddess.add(d);
        auto s = k.open();
        const auto run = [&] { s->current_goddess(CLIENT); };
        EXPECT_EQ(c.is_pending ? goddess_pending(run) : goddess_refusal(run), c.error) << c.what;
    }
    // An entry panel whose ui is of another class.
    GoddessKit k;
    GoddessScreenDesc d;
    d.missions = {mission(11, gd::MAIN, 1, std::nullopt)};
    const auto p = k.goddess.add(d);
    k.b.u64(p.instance + 16, p.list);
    auto s = k.open();
    EXPECT_EQ(goddess_refusal([&] { s->current_goddess(CLIENT); }), "UI class identity changed");
    // Without the entry panel the read is empty.
    GoddessKit none;
    auto t = none.open();
    EXPECT_FALSE(t->current_goddess(CLIENT).scene);
}

TEST(CurrentGoddessTest, WrapperSetsCountTheirSlotsInUse) {
    struct Case {
        std::string what;
        int in_use;
        int unused;
        std::int32_t count;  // written over the set's own
        std::string error;
        bool is_pending = false;
    };
    const std::vector<Case> cases = {
        {"count 3 with last index 2", 2, 0, 3, "Current wrapper set count/used mismatch"},
        {"three in use of five with count 2", 3, 2, 2, "Current wrapper set changed", true},
        {"three in use of five", 3, 2, 3, fixtures::NOTHING_THROWN},
    };
    for (const auto& c : cases) {
        GoddessKit k;
        std::vector<std::uint64_t> values;
        for (int i = 0; i < c.in_use; ++i) values.push_back(k.b.object(k.goddess.wrapper_class()));
        const std::uint64_t set = k.goddess.wrapper_set(values, c.unused);
        k.b.i32(set + 32, c.count);
        auto s = k.open();
        const auto run = [&] { EXPECT_EQ(s->wrapper_set(set), values); };
        EXPECT_EQ(c.is_pending ? goddess_pending(run) : goddess_refusal(run), c.error) << c.what;
    }
}

// ---- the scene ----

GoddessRead goddess_read(std::vector<GoddessMission> missions, std::map<std::int32_t, GoddessControl> controls) {
    GoddessRead r;
    r.scene = "goddess.entry";
    r.missions = std::move(missions);
    r.controls = std::move(controls);
    r.clip = Rect(100, 100, 800, 600);
    r.observed_at = "2026-12-15T06:00:00+00:00";
    r.enums = {gd::MAIN, gd::DOUBLE_LOOT, gd::SELECTED, gd::UNSELECTED_AFFORDABLE, gd::SELECTED_AFFORDABLE};
    return r;
}

GoddessMission scene_mission(std::int32_t id, std::int32_t hierarchy, std::int32_t play, std::pair<std::int32_t, std::int32_t> order,
                             std::int32_t state = gd::UNSELECTED_AFFORDABLE, bool locked = false) {
    GoddessMission m;
    m.mission_id = id;
    m.hierarchy = hierarchy;
    m.play_type = play;
    m.order = order;
    m.state = state;
    m.locked = locked;
    return m;
}

TEST(CurrentGoddessSceneTest, ChoicesStatesAndScrollDecisions) {
    const auto context = fixtures::canvas_at(1920, 1080, 1);
    const GoddessControl inside{Rect(200, 200, 100, 50), 1, true};
    const GoddessControl below{Rect(200, 680, 100, 50), 1, true};
    struct Case {
        std::string what;
        GoddessRead read;
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {"a main mission of a special play type is ignored",
         goddess_read({scene_mission(1, gd::MAIN, gd::SPECIAL, {0, -1}), scene_mission(2, gd::MAIN, 2, {1, -1})}, {{1, inside}, {2, inside}}),
         [](const json& s) { EXPECT_EQ(s.at("mission_ids"), json({{"dungeon.mission.accept", 2}})); }},
        {"the Selected bit without an affordable value is selected and disabled",
         goddess_read({scene_mission(1, gd::MAIN, 1, {0, -1}, gd::SELECTED)}, {{1, inside}}),
         [](const json& s) {
             EXPECT_EQ(s.at("states").at("dungeon.mission.accept"), json({{"selected", true}, {"disabled", true}}));
             EXPECT_EQ(s.at("rows").at("dungeon.mission.accept").at("enabled"), false);
         }},
        {"a locked mission's row is not enabled",
         goddess_read({scene_mission(1, gd::MAIN, 1, {0, -1}, gd::UNSELECTED_AFFORDABLE, true)}, {{1, inside}}),
         [](const json& s) {
             const json& row = s.at("rows").at("dungeon.mission.accept");
             EXPECT_EQ(row.at("enabled"), false);
             EXPECT_FALSE(row.contains("click_rect"));
             EXPECT_EQ(s.at("states").at("dungeon.mission.accept").at("disabled"), true);
         }},
        {"a double-loot control below the clip scrolls down",
         goddess_read({scene_mission(1, gd::SUB, gd::DOUBLE_LOOT, {0, 0})}, {{1, below}}),
         [](const json& s) {
             EXPECT_FALSE(s.at("rows").contains("dungeon.entry.double_loot"));
             EXPECT_EQ(s.at("scroll").at("dungeon.entry.double_loot"), json({{"role", "dungeon.entry.scroll"}, {"wheel_delta", -120}}));
             EXPECT_EQ(s.at("rows").at("dungeon.entry.scroll").at("metadata").at("input_kind"), "scroll-only");
         }},
        {"a mission without control ordered before the visible ones scrolls up",
         goddess_read({scene_mission(1, gd::MAIN, 1, {0, -1}), scene_mission(2, gd::SUB, gd::SPECIAL, {1, -1}), scene_mission(3, gd::SUB, gd::SPECIAL, {1, 0})},
                      {{2, inside}, {3, inside}}),
         [](const json& s) { EXPECT_EQ(s.at("scroll").at("dungeon.mission.accept").at("wheel_delta"), 120); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(calculate_current_goddess(context, c.read));
    }
    const GoddessRead twice = goddess_read({scene_mission(1, gd::MAIN, 1, {0, -1}), scene_mission(2, gd::MAIN, 1, {1, -1})}, {});
    EXPECT_EQ(goddess_pending([&] { calculate_current_goddess(context, twice); }), "Current entry has multiple applicable mission choices");
    GoddessRead outside = goddess_read({}, {});
    outside.clip = Rect(2000, 100, 100, 100);
    EXPECT_EQ(goddess_pending([&] { calculate_current_goddess(context, outside); }), "Current mission viewport is outside client safe area");
    EXPECT_EQ(calculate_current_goddess(context, GoddessRead{}).at("rows"), json::object());
}

TEST(CurrentGoddessTest, CollectedForTheWindowsProcessAtTheSnapshotsClientSize) {
    GoddessKit k;
    GoddessScreenDesc d;
    d.missions = {mission(11, gd::MAIN, 1, std::array<float, 4>{600, 150, 200, 60})};
    k.goddess.add(d);
    fixtures::FakeRouteWindow window;
    window.facts.pid = k.image.pid;
    UiRouteSnapshot snapshot;
    snapshot.width = CLIENT[0];
    snapshot.height = CLIENT[1];
    const GoddessRead read = collect_current_goddess(window, snapshot, {}, k.factory());
    const GoddessRead direct = k.open()->current_goddess(CLIENT);
    EXPECT_EQ(read.scene, "goddess.entry");
    EXPECT_EQ(read.missions.size(), direct.missions.size());
    EXPECT_EQ(read.controls.size(), direct.controls.size());
    EXPECT_EQ(read.clip, direct.clip);
    // A stopped job ends the read; its session is closed either way.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_ANY_THROW(collect_current_goddess(window, snapshot, stop.get_token(), k.factory()));
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

}  // namespace
}  // namespace mini_torvek
