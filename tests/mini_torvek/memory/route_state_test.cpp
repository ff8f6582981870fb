// The route-boundary state reader over the synthetic client: scenes and
// panels, the side menu and the recipe table read from their view models,
// model names checked before any model read, the Goddess missions, and the
// model bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "route_kit.hpp"

namespace mini_torvek {
namespace {

using fixtures::ScreenDesc;
using fixtures::XKind;
using nlohmann::json;

using testing::recipe_table;
using testing::RouteKit;
using testing::side_menu;
const json& route_rules() { return testing::small_route_rules(); }
std::string route_pending(const std::function<void()>& f) { return testing::pending_text(f); }
std::string route_refusal(const std::function<void()>& f) { return testing::refusal_text(f); }

TEST(RouteStateTest, TheRecipeTableIsReadFromTheViewModel) {
    // The small fixture rules and the shipped rule file both declare every
    // field the read touches.
    const json shipped = base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules" / "source-route-states.json");
    for (const json* rules : {&route_rules(), &shipped}) {
        RouteKit k;
        k.rules = *rules;
        k.screen.add(recipe_table({true, false}));
        const json state = k.read("snack.list");
        EXPECT_EQ(state, json::parse(R"({"tables":[{"groups":[[{"display_name":"여행자의 간식","event_present":true},
            {"display_name":null,"event_present":true}]],"move":false,"upgrade":true}]})"));
    }
}

TEST(RouteStateTest, ScenesPanelsAndDeclaredNames) {
    RouteKit k;
    EXPECT_EQ(route_refusal([&] { k.read("shop"); }), "unknown route source state scene: shop");
    EXPECT_EQ(route_pending([&] { k.read("snack.list"); }), "route source panel unavailable: CraftingFacilityPopupUIInstance");
    k.screen.add(recipe_table({true}));
    k.rules["recipe"]["model_names"].erase(0);
    EXPECT_EQ(route_refusal([&] { k.read("snack.list"); }), "recipe state field lacks current source declaration");
    k.rules = route_rules();
    EXPECT_NO_THROW(k.read("snack.list"));
    // A job's stop ends the read with the job's own exception; a running job reads.
    struct JobStopped {};
    const auto raise = [] { throw JobStopped{}; };
    std::stop_source job;
    EXPECT_NO_THROW(read_route_state_for_job(k.image.pid, "snack.list", job.get_token(), raise, k.factory()));
    job.request_stop();
    EXPECT_THROW(read_route_state_for_job(k.image.pid, "snack.list", job.get_token(), raise, k.factory()), JobStopped);
    // The session is closed on every path.
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(RouteStateTest, AWatchedByteChangedBeforeTheStabilityCheckMakesTheReadPending) {
    RouteKit k;
    k.screen.add(recipe_table({true}));
    k.read("snack.list");
    const std::vector<fixtures::ReadLogEntry> log = k.fake.read_log();
    const std::size_t calls = k.fake.read_calls();
    // The stability check re-reads the watched ranges last; the same read
    // again changes one of them right after the call that last took it.
    const fixtures::ReadLogEntry watched = log.back();
    std::size_t taken = 0;
    for (const auto& e : log) {
        if (e.call < watched.call && e.address == watched.address) taken = e.call;
    }
    ASSERT_NE(taken, 0u);
    std::string bytes = k.image.read(watched.address, 1);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    k.fake.change_after_read(calls + taken, watched.address, bytes);
    EXPECT_EQ(route_pending([&] { k.read("snack.list"); }), "Current UI changed during read");
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(RouteStateTest, APlannedReadBatchesItsRangesAndStillSeesAChangeBeforeItsCheck) {
    RouteKit k;
    k.screen.add(recipe_table({true, false}));
    const json first = k.planned_read("snack.list");
    const std::size_t before = k.fake.read_calls();
    // The plan in one batch, then the final check: nothing read as met.
    EXPECT_EQ(k.planned_read("snack.list"), first);
    EXPECT_EQ(k.fake.read_calls() - before, 2u);
    // A watched byte that changes after the batch took it fails the check.
    const std::vector<fixtures::ReadLogEntry> log = k.fake.read_log();
    const fixtures::ReadLogEntry watched = log.back();
    std::string bytes = k.image.read(watched.address, 1);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    k.fake.change_after_read(k.fake.read_calls() + 1, watched.address, bytes);
    EXPECT_EQ(route_pending([&] { k.planned_read("snack.list"); }), "Current UI changed during read");
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(RouteStateTest, SkillRequirementsKeepTheDictionaryOrder) {
    RouteKit k;
    fixtures::ClassDesc key;
    key.name = "LivingSkillSheetId";
    key.namespace_ = "MM.Data";
    key.value_type = true;
    key.fields = {{"Id", fixtures::T_I4, 16}};
    key.instance_size = 20;
    const std::uint64_t key_class = k.b.klass(key);
    const std::uint64_t level_class = k.b.value_class("Int32");
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const std::vector<std::pair<Pairs, json>> cases = {
        {{}, json::array()},
        {{{7, 3}, {2, 10}, {5, 1}}, json::parse("[[7,3],[2,10],[5,1]]")},
    };
    auto s = k.open();
    EXPECT_EQ(s->skill_requirements(0), json::array());
    for (const auto& [pairs, expected] : cases) {
        EXPECT_EQ(s->skill_requirements(k.b.mm_dictionary(key_class, 4, level_class, pairs)), expected) << expected;
    }
    // Keys of another sheet are refused rather than read as skills.
    key.name = "QuestSheetId";
    const std::uint64_t other = k.b.mm_dictionary(k.b.klass(key), 4, level_class, {{7, 3}});
    EXPECT_EQ(route_refusal([&] { s->skill_requirements(other); }), "source living skill requirement element type changed");
}

TEST(RouteStateTest, TheSideMenuIsReadFromItsViewModel) {
    const json hidden = {{"visible", false}, {"enabled", false}};
    {
        RouteKit k;
        EXPECT_EQ(route_pending([&] { k.read("main_menu"); }), "route source panel unavailable: SideNavigationUIInstance");
        k.routes.side_menu(side_menu({{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}}));
        EXPECT_EQ(k.read("main_menu"), (json{{"items", {{"menu_mail", {{"visible", true}, {"enabled", true}}}, {"menu_bag", hidden}, {"menu_quest", hidden}}},
                                             {"banner", true},
                                             {"weca", true},
                                             {"coupon", false}}));
        // The shipped rules read the same screen: every item it has no element for is hidden.
        k.rules = route_state_rules();
        const json shipped = k.read("main_menu");
        EXPECT_EQ(shipped.at("items").at("menu_mail"), (json{{"visible", true}, {"enabled", true}}));
        EXPECT_EQ(shipped.at("items").at("menu_inventory"), hidden);
        EXPECT_EQ(shipped.at("items").size(), 24u);
    }
    // A visibility that is not a Boolean names its item; an enable flag that
    // is not exactly true leaves the item disabled.
    const std::vector<std::pair<std::vector<fixtures::XAttr>, std::string>> cases = {
        {{{"isVisible", XKind::Int32, 1}, {"enable", XKind::Boolean, 1}}, "route menu visibility source type changed: menu_mail"},
        {{{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Int32, 1}}, fixtures::NOTHING_THROWN},
    };
    for (const auto& [mail, expected] : cases) {
        RouteKit k;
        k.routes.side_menu(side_menu(mail));
        json state;
        EXPECT_EQ(route_refusal([&] { state = k.read("main_menu"); }), expected);
        if (expected == fixtures::NOTHING_THROWN) {
            EXPECT_EQ(state.at("items").at("menu_mail"), (json{{"visible", true}, {"enabled", false}}));
        }
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
    // A name the reviewed client does not declare stops the read before the model.
    RouteKit k;
    k.routes.side_menu(side_menu({}));
    k.rules["menu"]["groups"][1].push_back("menu_unknown");
    EXPECT_EQ(route_refusal([&] { k.read("main_menu"); }), "menu state field lacks current source declaration");
}

TEST(RouteStateTest, GoddessMissionsAreReadWithTheirSubMissions) {
    RouteKit k;
    fixtures::GoddessScreenDesc d;
    fixtures::GoddessMissionDesc main;
    main.id = 11;
    main.quest_type = 7;
    main.description = "보스를 처치하세요";
    main.progress = true;
    main.expanded = true;
    main.goals = {"첫 번째 목표", "두 번째 목표"};
    main.rewards = 2;
    main.skills = {{{30, 5}, {31, 2}}};
    fixtures::GoddessMissionDesc sub;
    sub.id = 12;
    sub.hierarchy = fixtures::goddess::SUB;
    sub.locked = true;
    sub.rewards = 0;
    sub.skills = std::vector<std::pair<std::uint32_t, std::int32_t>>{};
    main.subs = {sub};
    fixtures::GoddessMissionDesc plain;
    plain.id = 21;
    d.missions = {main, plain};
    d.rewards_active = true;
    k.goddess.add(d);
    const json state = k.read("goddess.entry");
    EXPECT_EQ(state, json::parse(R"({"rewards":true,"missions":[
        {"mission_id":11,"dungeon_id":100,"hierarchy":0,"play_type":1,"state":1,"locked":false,"name":"여신의 시련",
         "quest_type":7,"description":"보스를 처치하세요","progress":true,"expanded":true,"goals":["첫 번째 목표","두 번째 목표"],
         "rewards":true,"skills":[[30,5],[31,2]],"subs":[
           {"mission_id":12,"dungeon_id":100,"hierarchy":1,"play_type":1,"state":1,"locked":true,"name":"여신의 시련",
            "quest_type":0,"description":"","progress":false,"expanded":false,"goals":[],"rewards":false,"skills":[],"subs":[]}]},
        {"mission_id":21,"dungeon_id":100,"hierarchy":0,"play_type":1,"state":1,"locked":false,"name":"여신의 시련",
         "quest_type":0,"description":"","progress":false,"expanded":false,"goals":[],"rewards":false,"skills":[],"subs":[]}]})"));
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(RouteStateTest, GoddessMissionListsThatCannotBeReadAsAState) {
    {
        // The panel is open but its list has not been filled yet.
        RouteKit k;
        k.goddess.add({});
        EXPECT_EQ(route_pending([&] { k.read("goddess.entry"); }), "route goddess source missions unavailable");
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
    {
        // A sub-mission whose own sub-mission list points back at its parent.
        RouteKit k;
        fixtures::GoddessScreenDesc d;
        d.missions.resize(1);
        d.missions[0].subs.resize(1);
        const auto p = k.goddess.add(d);
        const std::uint64_t klass = k.goddess.mission_class();
        k.b.u64(p.missions[1] + static_cast<std::uint64_t>(k.b.offset_of(klass, "SubMissions")), k.b.list(klass, {p.missions[0]}));
        EXPECT_EQ(route_refusal([&] { k.read("goddess.entry"); }), "route mission model cycle");
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
}

TEST(RouteStateTest, TheModelWalkIsBounded) {
    for (const int count : {4096, 4097}) {
        RouteKit k;
        ScreenDesc d;
        d.model = fixtures::wide_model(count);
        const auto p = k.screen.add(d);
        auto s = k.open();
        const auto run = [&] { EXPECT_EQ(s->model(p.handle, {"items"}).at("rows").size(), 4096u); };
        EXPECT_EQ(route_pending(run), count == 4096 ? fixtures::NOTHING_THROWN : "route_source_model_bound_exceeded") << count;
    }
}

}  // namespace
}  // namespace mini_torvek
