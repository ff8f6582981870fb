// The Abyss repair trip on the reactive game: the combat-power warning over
// the Abyss entry where the shipped pool for a 1920 x 1080 client places it,
// the quick navigator, the travel to the forge, the forge NPC's repair
// keyword, the repair shop and its confirmation answering the program's
// presses, the five repair panels of the game's UI model written into the
// synthetic game process and read through the program's repair session in
// each trip phase, and whole Abyss jobs
// that repair and enter again, resume a stored trip, or stop on short gold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/abyss_repair.hpp"
#include "run_destinations.hpp"
#include "stand_in_route.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using namespace runs;
using stand_in::JobStandIn;
using JobScene = JobStandIn::Scene;

// An Abyss job with repair on the game showing `screen`; the trip reads the
// repair panels the game keeps in its process.
// `missing_roles`: left out of the pool.
struct RepairStandIn {
    JobStandIn t;
    explicit RepairStandIn(JobScene::Screen screen = JobScene::Screen::field, std::set<std::string> missing_roles = {})
        : t(false, {}, {}, std::move(missing_roles)) {
        t.start(screen, "광기의 동굴", "abyss");
    }
    static DungeonJob job() {
        DungeonJob j = job_of("abyss", "count", 1, RUN_MADNESS);
        j.abyss_repair = true;
        return j;
    }
    json state() { return t.d.store.snapshot(); }
    long long lines(std::string_view text) const { return std::count(t.d.lines.begin(), t.d.lines.end(), text); }
};

// A trip record an earlier process left.
json stored_trip(const json& fields) { return merged_trip(new_repair_trip(), fields); }

TEST(AbyssRepairStandIn, AWarnedAbyssJobRepairsOnceAtTheForgeAndEntersAgainFromTheFieldWithTheCountKept) {
    RepairStandIn r;
    r.t.scene->repair_warnings = 1;
    EXPECT_EQ(r.t.s.dungeon(RepairStandIn::job()), 1);
    const std::vector<std::pair<std::string, long long>> presses = {
        {"repair.warning.cancel", 1},  {".", 1},          {"repair.navigator.forge", 1}, {"T", 1},
        {"repair.dialogue.open", 1},   {"repair.shop.all", 1}, {"repair.confirm", 1},  {"abyss.entry.confirm", 2},
    };
    for (const auto& [what, times] : presses) EXPECT_EQ(r.t.count(what), times) << what;
    EXPECT_TRUE(r.t.scene->stray.empty());
    // The game took the gold once; the run was entered once and counted once.
    EXPECT_EQ(r.t.scene->repairs, 1);
    EXPECT_EQ(r.t.scene->gold, 50000 - 1200);
    EXPECT_EQ(r.t.scene->entries, 1);
    for (const std::string_view line : {MSG_REPAIR_LEFT_ABYSS, MSG_REPAIR_FORGE_CHOSEN, MSG_REPAIR_WINGS, MSG_REPAIR_CONFIRM_SENT,
                                        MSG_REPAIR_COMPLETE}) {
        EXPECT_EQ(r.lines(line), 1) << line;
    }
    const json state = r.state();
    EXPECT_FALSE(state.contains("abyss_repair_checkpoint"));
    const json trip = state.at("run").at("abyss_repair_trip");
    EXPECT_EQ(trip.at("phase"), "complete");
    EXPECT_EQ(trip.at("payment"), "effect_observed");
    EXPECT_EQ(trip.at("wings_reserved"), true);
    EXPECT_EQ(trip.at("successes"), json::array({"equipment"}));
    EXPECT_EQ(state.at("run").at("completed"), 1);
    EXPECT_EQ(state.at("run").at("state"), "complete");
}

TEST(AbyssRepairStandIn, ARestartWithAPossiblySentPaymentSendsNothingUntilTheGameShowsANewSuccessNotice) {
    RepairStandIn r(JobScene::Screen::repair_shop);
    // The confirm went out just before the earlier process died; the notice
    // showing then is still on screen and the shop has not caught up yet.
    r.t.scene->show_notice("equipment");
    const json at_press = r.t.scene->notice;
    r.t.d.store.set_abyss_repair_trip(stored_trip({{"phase", "payment"},
                                                   {"payment", "possibly_sent"},
                                                   {"wings_reserved", true},
                                                   {"cost", 1200},
                                                   {"money", 50000},
                                                   {"notice", at_press},
                                                   {"successes", json::array()},
                                                   {"expected_successes", json::array({"equipment"})}}));
    int reads = 0;
    std::size_t sent_while_waiting = 0;
    r.t.s.before_tool_read = [&] {
        auto& scene = *r.t.scene;
        const json trip = r.state().value("abyss_repair_checkpoint", json::object());
        if (trip.value("phase", "") == "payment" && ++reads == 4) {
            // The game applies the repair now: the gold falls and a new
            // notice shows.
            sent_while_waiting = scene.sent.size();
            scene.gold -= scene.repair_cost;
            scene.repair_cost = 0;
            scene.show_notice("equipment");
        }
        r.t.cli.live("get_activity", scene.activity());
        r.t.cli.live("get_currencies", scene.currencies());
    };
    EXPECT_EQ(r.t.s.dungeon(RepairStandIn::job()), 1);
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(sent_while_waiting, 0u);
    EXPECT_EQ(r.t.count("repair.confirm"), 0);
    EXPECT_EQ(r.t.count("repair.shop.all"), 0);
    EXPECT_EQ(r.t.count("T"), 0);
    // The return closed the shop with ESC, then the run went on from the field.
    EXPECT_EQ(r.t.scene->sent.front(), "ESC");
    EXPECT_EQ(r.t.scene->gold, 50000 - 1200);
    EXPECT_EQ(r.state().at("run").at("abyss_repair_trip").at("payment"), "effect_observed");
    EXPECT_FALSE(r.state().contains("abyss_repair_checkpoint"));
}

TEST(AbyssRepairStandIn, TheTravelWingIsPressedAtMostOncePerTripAlsoAcrossARestart) {
    RepairStandIn r(JobScene::Screen::forge_travel);
    r.t.d.store.set_abyss_repair_trip(stored_trip({{"phase", "travel"}, {"wings_reserved", true}}));
    EXPECT_EQ(r.t.s.dungeon(RepairStandIn::job()), 1);
    EXPECT_EQ(r.t.count("T"), 0);
    EXPECT_EQ(r.t.count("repair.confirm"), 1);
    EXPECT_EQ(r.t.scene->repairs, 1);
}

TEST(AbyssRepairStandIn, GoldBelowTheCostStopsTheJobAtTheShopWithTheShortageRecordedAndNoRepairPress) {
    RepairStandIn r;
    r.t.scene->repair_warnings = 1;
    r.t.scene->gold = 1000;
    const std::string message = fixtures::error_text<RepairGoldShortage>([&] { r.t.s.dungeon(RepairStandIn::job()); });
    EXPECT_EQ(message, "장비 수리 골드 부족 · 보유 1,000 / 필요 1,200 · 대장간 현재 위치에서 중단 · 어비스 완료 횟수 유지");
    EXPECT_EQ(r.t.count("repair.shop.all"), 0);
    EXPECT_EQ(r.t.count("repair.confirm"), 0);
    const json state = r.state();
    EXPECT_EQ(state.at("run").at("state"), "stopped_repair_gold");
    const json trip = state.at("abyss_repair_checkpoint");
    EXPECT_EQ(trip.at("phase"), "gold_shortage");
    EXPECT_EQ(trip.at("payment"), "refused");
    EXPECT_EQ(trip.at("money"), 1000);
    EXPECT_EQ(trip.at("cost"), 1200);
    EXPECT_EQ(trip.at("refusal_message"), false);
    EXPECT_EQ(state.at("run").at("completed"), 0);
}

TEST(AbyssRepairStandIn, AWarningAfterACompletedTripIdlesWithItsOneLineAndNoSecondTrip) {
    RepairStandIn r;
    r.t.scene->repair_warnings = 2;
    // The user stops the job once it has idled on the warning for 20 s.
    std::optional<base::MonoTime> first_idle;
    r.t.s.before_tool_read = [&] {
        auto& scene = *r.t.scene;
        if (r.lines(MSG_REPAIR_WARNING_REMAINS) > 0 && !first_idle) first_idle = r.t.d.g.clock.monotonic_now();
        if (first_idle && r.t.d.g.clock.monotonic_now() - *first_idle > std::chrono::seconds(20)) r.t.s.stop();
        r.t.cli.live("get_activity", scene.activity());
        r.t.cli.live("get_currencies", scene.currencies());
    };
    EXPECT_THROW(r.t.s.dungeon(RepairStandIn::job()), Cancelled);
    EXPECT_EQ(r.lines(MSG_REPAIR_WARNING_REMAINS), 1);
    EXPECT_EQ(r.t.count("repair.warning.cancel"), 1);
    EXPECT_EQ(r.t.count("repair.confirm"), 1);
    EXPECT_EQ(r.t.scene->screen, JobScene::Screen::repair_warning);
    EXPECT_TRUE(r.t.s.repair_satisfied());
}

TEST(AbyssRepairStandIn, APoolWithoutARoleOfTheTripEndsTheJobWithItsMessageBeforeTheTripSendsAnythingAndKeepsTheRecord) {
    // A stored trip resumes at the top of the job, before any input; a warned
    // job meets the warning after its entry presses.
    const json resumed = stored_trip({{"phase", "exit"}});
    const struct {
        const char* name;
        const char* role;
        bool stored;
        const char* message;
    } cases[] = {
        {"resumed trip without the warning region", "repair.party_warning.observe", true,
         "준비된 어비스 전멸 화면 좌표가 없습니다: repair.party_warning.observe"},
        {"warned job without the warning's Cancel", "repair.warning.cancel", false,
         "준비된 좌표에 해당 경로가 없습니다: abyss.repair/repair.warning.cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairStandIn r(JobScene::Screen::field, {c.role});
        if (c.stored) {
            r.t.d.store.set_abyss_repair_trip(resumed);
        } else {
            r.t.scene->repair_warnings = 1;
        }
        EXPECT_EQ(fixtures::error_text<CoordinatePreparationRequired>([&] { r.t.s.dungeon(RepairStandIn::job()); }), c.message);
        if (c.stored) {
            EXPECT_TRUE(r.t.d.g.desktop->program_inputs().empty());
        } else {
            EXPECT_EQ(r.t.scene->screen, JobScene::Screen::repair_warning);
        }
        EXPECT_EQ(r.t.count("repair.warning.cancel"), 0);
        EXPECT_TRUE(r.t.scene->stray.empty());
        // The record stays for a resumed job, in the phase it had.
        EXPECT_EQ(r.state().at("abyss_repair_checkpoint").at("phase"), "exit");
        EXPECT_EQ(r.t.scene->entries, 0);
    }
}

TEST(AbyssRepairStandIn, TheTripRefusesOutsideARepairingAbyssJobAndWithoutAWarningOrStoredTrip) {
    RepairStandIn r;
    EXPECT_EQ(fixtures::error_text([&] { r.t.s.recover_repair(); }), MSG_REPAIR_ABYSS_JOB_ONLY);
    EXPECT_TRUE(r.t.scene->sent.empty());
    EXPECT_FALSE(r.t.s.unfinished_trip());
}

}  // namespace
}  // namespace mini_torvek::dungeon
