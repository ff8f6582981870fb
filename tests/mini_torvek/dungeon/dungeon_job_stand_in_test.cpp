// Whole dungeon jobs on the reactive game: the shipped pool for a 1920 x
// 1080 client, the real entry route over the synthetic game process, the
// game tool answering the run's activity and the currency balance as the
// game moves on, the run's server messages replayed from `.pcap` files to
// the job's packet monitor, and the game drawing the run, its result footer
// and the clear banner and answering the result's presses. Nothing of the job is
// scripted: the admission, both waits, the result actions and the re-entry
// run as they do for the user.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixtures/goddess_screen.hpp"
#include "mini_torvek/dungeon/dungeon_currency.hpp"
#include "run_destinations.hpp"
#include "stand_in_route.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using namespace runs;

using stand_in::JobStandIn;
using JobScene = JobStandIn::Scene;

TEST(DungeonJobStandIn, APaidNormalDungeonOfTwoEntersOncePerRepetitionThroughRetryAndLeavesByExit) {
    JobStandIn t(true);
    t.k.goddess.add(fixtures::challenge_with_double_loot(false));
    t.start(JobScene::Screen::goddess_list, "바리", "dungeon");
    // The first result is behind the clear banner.
    t.scene->banner = true;
    EXPECT_EQ(t.s.dungeon(job_of("dungeon", "count", 2, RUN_BARI)), 2);
    EXPECT_EQ(t.scene->entries, 2);
    EXPECT_EQ(t.count("dungeon.entry.confirm"), 2);
    EXPECT_EQ(t.scene->balance, 80);
    // Retry after the first result, Exit after the second; the banner was touched away.
    EXPECT_EQ(t.count("dungeon.result.retry"), 1);
    EXPECT_EQ(t.count("dungeon.result.exit"), 1);
    EXPECT_GE(t.count("touch"), 1);
    EXPECT_EQ(t.scene->screen, JobScene::Screen::field);
    EXPECT_TRUE(t.scene->stray.empty());
    EXPECT_EQ(t.run().value("state", ""), "complete");
    EXPECT_EQ(t.run().value("completed", 0), 2);
    EXPECT_FALSE(t.d.store.snapshot().contains("dungeon_entry_pending"));
    // The run's server messages reached the job through the program's own capture.
    EXPECT_TRUE(t.has_line("던전 Npcap · InProgress"));
    EXPECT_TRUE(t.has_line("던전 Npcap · Result"));
}

TEST(DungeonJobStandIn, APaidRunUntilTheCoinsAreGoneEntersWhileTheyLastAndEndsOnTheEntryScreen) {
    // 25 coins pay two entries of 10; the 5 left is no zero balance at the
    // second result, so Retry opens the entry screen again and the proof
    // comes from there: the price on the entry button before the press, or,
    // where the button shows none, the game's shortage message after it.
    struct Case {
        bool price_shown;
        int presses;
        std::string_view basis;
    };
    for (const Case& c : {Case{true, 2, dungeon_currency::BASIS_PRICE}, Case{false, 3, dungeon_currency::BASIS_REFUSAL}}) {
        SCOPED_TRACE(c.price_shown ? "price on the button" : "no price shown");
        JobStandIn t(true);
        t.k.goddess.add(fixtures::challenge_with_double_loot(false));
        t.start(JobScene::Screen::goddess_list, "바리", "dungeon");
        t.scene->balance = 25;
        t.scene->price_shown = c.price_shown;
        EXPECT_EQ(t.s.dungeon(job_of("dungeon", "currency_exhausted", 3, RUN_BARI)), 2);
        EXPECT_EQ(t.scene->entries, 2);
        EXPECT_EQ(t.scene->balance, 5);
        EXPECT_EQ(t.count("dungeon.entry.confirm"), c.presses);
        EXPECT_EQ(t.scene->refusals, c.presses - 2);
        EXPECT_EQ(t.count("dungeon.result.retry"), 2);
        EXPECT_EQ(t.count("dungeon.result.exit"), 0);
        EXPECT_EQ(t.run().value("state", ""), "complete_currency_exhausted");
        EXPECT_EQ(t.run()["currency_exhausted"].value("basis", ""), c.basis);
        EXPECT_EQ(t.run()["currency_exhausted"].value("balance", 0), 5);
        EXPECT_TRUE(t.has_line("은동전 소진 확인 · 완료 2 · 무료 입장/재전송 없이 종료"));
        EXPECT_EQ(t.scene->screen, JobScene::Screen::goddess_entry);
        EXPECT_TRUE(t.scene->stray.empty());
    }
}

TEST(DungeonJobStandIn, AnAbyssRunOfTwoFromTheFieldGoesOnByOtherDungeonAndEndsByExit) {
    // The field is told by the HUD's single-letter minimap key, which the
    // detection model does not find on a drawn frame: the desk's engine reads.
    JobStandIn t(false);
    t.start(JobScene::Screen::field, "광기의 동굴", "abyss");
    t.scene->result_roles = {"exit", "retry", "other"};
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 2, RUN_MADNESS)), 2);
    EXPECT_EQ(t.scene->entries, 2);
    EXPECT_EQ(t.count("abyss.entry.confirm"), 2);
    EXPECT_EQ(t.count("dungeon.result.other"), 1);
    EXPECT_EQ(t.count("dungeon.result.exit"), 1);
    EXPECT_EQ(t.count("dungeon.result.retry"), 0);
    EXPECT_EQ(t.scene->screen, JobScene::Screen::field);
    EXPECT_TRUE(t.scene->stray.empty());
    EXPECT_EQ(t.run().value("state", ""), "complete");
    EXPECT_EQ(t.run().value("completed", 0), 2);
    // Free entries take nothing from the balance.
    EXPECT_EQ(t.scene->balance, 100);
    EXPECT_TRUE(t.has_line("던전 Npcap · InProgress"));
    EXPECT_TRUE(t.has_line("던전 Npcap · Result"));
}

TEST(DungeonJobStandIn, TheEntryPriceAndTheShortageModalAreReadFromTheGamesOwnScreen) {
    // The models read the price beside "입장하기" on the entry button; with 5
    // coins the game refuses the entry press under its shortage modal, which
    // the models read too, and nothing is paid.
    JobStandIn t(true);
    t.k.goddess.add(fixtures::challenge_with_double_loot(false));
    t.start(JobScene::Screen::goddess_list, "바리", "dungeon");
    t.scene->price_shown = true;
    t.scene->balance = 5;
    t.route->configure_initial("dungeon", {{"name", "바리"}, {"difficulty", "어려움"}, {"party", "혼자하기"}, {"section", "1-2"}},
                               false, true);
    ASSERT_EQ(t.scene->screen, JobScene::Screen::goddess_entry);
    EXPECT_EQ(dungeon_currency::current_entry_cost(t.s.currency_footer_rows(t.s.capture_frame())), std::optional<std::int64_t>(10));
    EXPECT_FALSE(dungeon_currency::explicit_shortage(t.s.currency_modal_rows(t.s.capture_frame()), "은동전"));

    t.route->enter(false);
    EXPECT_EQ(t.scene->refusals, 1);
    EXPECT_EQ(t.scene->entries, 0);
    EXPECT_EQ(t.scene->balance, 5);
    EXPECT_TRUE(dungeon_currency::explicit_shortage(t.s.currency_modal_rows(t.s.capture_frame()), "은동전"));
}

}  // namespace
}  // namespace mini_torvek::dungeon
