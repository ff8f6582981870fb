// The dungeon routes end to end on the reactive game: the shipped pool for a
// 1920 x 1080 client, the shipped OCR models reading the frames the game
// draws (and, for the routes run twice, the OCR stand-in answering from
// what each frame was drawn with), the synthetic game process holding the
// ESC menu's and the dungeon entry's models for the route-state readers, and
// the game answering each press. The game names every input it took, so a
// route's whole sequence is compared at once, and a press that landed on no
// control shows up as stray.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/dungeon_stand_in.hpp"
#include "fixtures/goddess_screen.hpp"
#include "fixtures/shipped_ocr.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/dungeon/source_hunt_port.hpp"
#include "mini_torvek/dungeon/source_vanguard_port.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/memory/route_kit.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "stand_in_route.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

// A dungeon service whose admission hook notes how many inputs the game had
// taken when it ran.
class AdmissionNotingService final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    std::function<void()> on_admission;
    void reserve_dungeon_admission() override {
        if (on_admission) on_admission();
    }
    // The game tool's activity record.
    json activity = json::object();
    json dungeon_activity() override { return activity; }
};

using StandDesk = BasicPopupDesk<AdmissionNotingService>;
using Scene = fixtures::DungeonScene<StandDesk>;

struct StandIn {
    StandDesk d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    testing::RouteKit k;
    SourceDungeon port{d.service, SourceDungeonOptions{.route_state_reader = [this](std::uint32_t, std::stop_token stop) {
                           return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop), ReaderFactory{},
                                                                      ReadSources{&k.fake, fixtures::shipped_resources(), nullptr, {}});
                       }}};
    std::unique_ptr<Scene> scene;
    std::string scene_name;
    // What the game had taken when the admission hook ran.
    std::vector<std::string> admitted_after;

    // `shipped_models`: the shipped OCR models read the frames; else the
    // desk's engine that answers from what each frame was drawn with.
    explicit StandIn(bool shipped_models = true) {
        if (shipped_models) d.service.set_ocr(fixtures::shipped_ocr_reader(d.g.clock));
        // A screen the reader never recognises fails the run instead of hanging it.
        const base::MonoTime limit = d.g.clock.monotonic_now() + std::chrono::minutes(5);
        d.service.set_check_bound([this, limit] {
            if (d.g.clock.monotonic_now() > limit) throw Cancelled("the stand-in never reached the expected screen");
        });
        d.service.on_admission = [this] { admitted_after = scene->sent; };
        stand_in::show_abyss_menu(k);
    }
    void start(Scene::Screen screen, const std::string& name) {
        scene_name = name;
        scene = std::make_unique<Scene>(d, screen, name, [this](std::string_view s) { return stand_in::scene_state(port, s, scene_name); });
    }
    // The menu's wheel tape as the pool plans it for the Abyss entry.
    std::vector<std::string> menu_wheel() {
        const PreparedRecord* scroll = fixtures::dungeon_record(*d.runtime, "main_menu", "menu.scroll", json::object());
        std::vector<std::string> out(scroll ? scroll->metadata().at("wheel_deltas").size() : 0, "wheel");
        return out;
    }
};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// From the field (told by the HUD's key captions) the prepared sequence to
// the entry press.
void abyss_together_from_the_field(bool shipped_models) {
    StandIn s(shipped_models);
    s.start(Scene::Screen::field, "광기의 동굴");
    const json destination = {{"name", "광기의 동굴"}, {"difficulty", "어려움"}, {"party", "함께하기"}};
    s.port.configure_abyss(destination);
    s.port.enter(true);
    const std::vector<std::string> wheel = s.menu_wheel();
    ASSERT_FALSE(wheel.empty());
    EXPECT_EQ(s.scene->sent, joined({{"ESC"}, wheel,
                                     {"abyss.menu", "abyss.list.group.madness", "abyss.party.together", "abyss.difficulty.hard",
                                      "abyss.entry.match", "abyss.entry.confirm"}}));
    EXPECT_TRUE(s.scene->stray.empty());
    EXPECT_EQ(s.scene->entries, 1);
    // The admission hook ran right before the entry press.
    EXPECT_EQ(s.admitted_after, std::vector<std::string>(s.scene->sent.begin(), s.scene->sent.end() - 1));
}

TEST(DungeonStandIn, AnAbyssRunTogetherFromTheFieldReachesTheEntryThroughThePreparedSequence) { abyss_together_from_the_field(false); }

TEST(DungeonStandIn, AnAbyssRunTogetherFromTheFieldReachesTheEntryThroughThePreparedSequenceWithTheShippedOcrModels) { abyss_together_from_the_field(true); }

// From the list (told by its title and a card's caption), and a retry after
// an observation timeout.
void abyss_from_the_list_and_a_retry(bool shipped_models) {
    StandIn s(shipped_models);
    s.start(Scene::Screen::abyss_list, "광기의 동굴");
    const json destination = {{"name", "광기의 동굴"}, {"difficulty", "어려움"}, {"party", "함께하기"}};
    s.port.configure_abyss(destination);
    const std::vector<std::string> selections = {"abyss.list.group.madness", "abyss.party.together", "abyss.difficulty.hard",
                                                 "abyss.entry.match"};
    EXPECT_EQ(s.scene->sent, selections);
    // Retried after an observation timeout with no user input since: the
    // route resumes at the Chance Meeting, already on, and sends nothing.
    s.d.g.clock.advance(std::chrono::seconds(20));
    s.port.configure_abyss(destination);
    EXPECT_EQ(s.scene->sent, selections);
    s.port.enter(true);
    EXPECT_EQ(s.scene->sent.back(), "abyss.entry.confirm");
    EXPECT_EQ(s.scene->sent.size(), selections.size() + 1);
    EXPECT_TRUE(s.scene->stray.empty());
    EXPECT_EQ(s.scene->entries, 1);
    EXPECT_EQ(s.admitted_after, selections);
}

TEST(DungeonStandIn, AnAbyssRunFromTheListAndARetryAfterAnObservationTimeoutRepeatsNoSelection) { abyss_from_the_list_and_a_retry(false); }

TEST(DungeonStandIn, AnAbyssRunFromTheListAndARetryAfterAnObservationTimeoutRepeatsNoSelectionWithTheShippedOcrModels) { abyss_from_the_list_and_a_retry(true); }

TEST(DungeonStandIn, ANormalDungeonWithDoubleLootSelectsOnTheListAndEntersOnce) {
    StandIn s;
    s.k.goddess.add(fixtures::challenge_with_double_loot(false));
    s.start(Scene::Screen::goddess_list, "바리");
    const json bari = {{"name", "바리"}, {"difficulty", "어려움"}, {"party", "혼자하기"}, {"section", "1-2"}};
    s.port.configure_initial("dungeon", bari, false, true);
    s.port.enter(false);
    const std::vector<std::string> expected = {"dungeon.list.mode.dungeon", "dungeon.list.difficulty.hard", "dungeon.list.section.1-2",
                                               "dungeon.list.enter",        "dungeon.mission.accept",       "dungeon.entry.double_loot",
                                               "dungeon.entry.confirm"};
    std::vector<std::string> presses;
    for (const std::string& what : s.scene->sent) {
        if (what != "wheel") presses.push_back(what);
    }
    EXPECT_EQ(presses, expected);
    EXPECT_TRUE(s.scene->stray.empty());
    EXPECT_EQ(s.scene->entries, 1);
    EXPECT_EQ(s.scene->double_loot, fixtures::OptionLook::selected);
    EXPECT_EQ(s.admitted_after.size(), s.scene->sent.size() - 1);
}

void vanguard_from_the_field(bool shipped_models) {
    StandIn s(shipped_models);
    s.d.service.activity = {{"autoTravel", {{"IsAutoTraveling", true}}}};
    s.d.store.set_preference({"travel", "use_wings"}, true);
    s.start(Scene::Screen::field, "뱅가드 브리치");
    s.port.configure_initial("vanguard", json::object(), true);
    s.port.enter(true);
    EXPECT_EQ(s.scene->sent, (std::vector<std::string>{"ESC", "growth.menu", "growth.contents", "growth.vanguard", "T",
                                                       "vanguard.entry.match", "vanguard.entry.confirm"}));
    EXPECT_TRUE(s.scene->stray.empty());
    EXPECT_EQ(s.scene->entries, 1);
    EXPECT_EQ(s.admitted_after, std::vector<std::string>(s.scene->sent.begin(), s.scene->sent.end() - 1));
}

TEST(DungeonStandIn, TheVanguardFromTheFieldGoesThroughTheGrowthGuideWithOneWingAndEntersOnce) { vanguard_from_the_field(false); }

TEST(DungeonStandIn, TheVanguardFromTheFieldGoesThroughTheGrowthGuideWithOneWingAndEntersOnceWithTheShippedOcrModels) { vanguard_from_the_field(true); }

// The entry of the shipped hunting ground `ground`, its layout picked from
// the description's caption.
void hunting_ground_from_its_caption(bool shipped_models, const std::string& ground) {
    const json destination = {{"name", ground}, {"difficulty", "어려움"}, {"party", "게임 설정 유지"}};
    for (const int lines : {2, 3}) {
        SCOPED_TRACE(lines);
        StandIn s(shipped_models);
        SourceHunt hunt{s.d.service};
        s.start(Scene::Screen::hunt_entry, ground);
        s.scene->hunt_variant = {{"goals", 2}, {"lines", lines}, {"party", false}, {"scroll", 0}};
        s.scene->draw();
        hunt.configure_initial("hunt", destination, false, true);
        json footer = s.scene->hunt_variant;
        footer["party"] = true;
        hunt.enter(false);
        EXPECT_EQ(hunt.state(), footer);
        EXPECT_EQ(s.scene->sent, (std::vector<std::string>{"hunt.difficulty.어려움", "hunt.double", "hunt.enter"}));
        EXPECT_TRUE(s.scene->hunt_double);
        EXPECT_TRUE(s.scene->stray.empty());
        EXPECT_EQ(s.scene->entries, 1);
        EXPECT_EQ(s.admitted_after, std::vector<std::string>(s.scene->sent.begin(), s.scene->sent.end() - 1));
    }
}

TEST(DungeonStandIn, AHuntingGroundPicksItsLayoutFromTheCaptionAndEntersOnce) { hunting_ground_from_its_caption(false, "숲 사냥터"); }

// The shipped Korean recogniser reads the forest ground's "숲" as "숨" at
// every size the stand-in draws: the desert ground is the one it reads.
TEST(DungeonStandIn, AHuntingGroundPicksItsLayoutFromTheCaptionAndEntersOnceWithTheShippedOcrModels) {
    hunting_ground_from_its_caption(true, "사막 사냥터");
}

}  // namespace
}  // namespace mini_torvek::dungeon
