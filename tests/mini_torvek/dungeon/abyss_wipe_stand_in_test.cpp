// The Abyss party-wipe exit on the reactive game: the revive screen, the
// in-run HUD's exit button and the leave-the-dungeon question drawn where
// the shipped pool for a 1920 x 1080 client places them, read with the
// shipped detection file; the exit drive answering the game's screens; and
// a whole Abyss job that meets a wipe, leaves and enters again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/abyss_wipe.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "run_destinations.hpp"
#include "stand_in_route.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using namespace runs;
using fixtures::ReviveButton;
using stand_in::JobStandIn;
using JobScene = JobStandIn::Scene;
using Look = ReviveButton::Look;

// The game in a running Abyss run, the job's service told so.
struct WipeStandIn {
    JobStandIn t{false};
    WipeStandIn() {
        t.start(JobScene::Screen::abyss_entry, "광기의 동굴", "abyss");
        t.scene->resume_run(JobScene::Screen::abyss_entry);
    }
    void show(const fixtures::FrameBuilder& frame) { t.d.show(frame); }
    void show_revive(const std::string& title, const std::vector<ReviveButton>& buttons, bool edge = false) {
        show(fixtures::revive_frame(*t.d.runtime, title, buttons, edge));
    }
    bool observe() {
        const ObservationContext context = t.s.dungeon_observation_context();
        return t.s.observe_wipe(t.s.capture_frame(), context);
    }
    WipeEvidence evidence() { return t.s.wipe_evidence(t.s.capture_frame(), t.s.wipe_bundle()); }
};

const std::string TITLE = "파티원이 모두 전멸하였습니다";

TEST(AbyssWipeStandIn, OneFramesEvidenceComesFromTheHeaderAndTheFooterBodiesReadTogether) {
    WipeStandIn w;
    const struct {
        const char* name;
        std::string title;
        std::vector<ReviveButton> buttons;
        bool edge;
        const char* state;
        bool complete;
        std::vector<std::string> captions;  // in reading order
    } cases[] = {
        {"the header with the two buttons left", TITLE, {{"여신상에서 부활"}, {"성장 가이드"}}, false, "wipe", true,
         {"여신상에서 부활", "성장 가이드"}},
        // A personal death: the gold revive button counts as a body too.
        {"the header over a personal death", TITLE, {{"여기서 부활", Look::gold}, {"성장 가이드"}}, false, "unknown", true,
         {"여기서 부활", "성장 가이드"}},
        {"the header over a help request", TITLE, {{"도움 요청 그만두기"}, {"성장 가이드"}}, false, "unknown", true,
         {"도움 요청 그만두기", "성장 가이드"}},
        {"the growth guide alone, whole", "", {{"성장 가이드"}}, false, "wipe", true, {"성장 가이드"}},
        // A dark button has not passed its colour test yet: no body.
        {"a fading button", "", {{"여신상에서 부활", Look::dark}, {"성장 가이드"}}, false, "wipe", true, {"성장 가이드"}},
        {"the growth guide against the crop edge", "", {{"성장 가이드"}}, true, "unknown", false, {"성장 가이드"}},
        {"the header over an edge-touching footer", TITLE, {{"성장 가이드"}}, true, "wipe", false, {"성장 가이드"}},
        {"four bodies", "", {{"여신상에서 부활"}, {"성장 가이드"}, {"a"}, {"b"}}, false, "unknown", false, {}},
        {"no revive screen", "", {}, false, "unknown", false, {}},
    };
    for (const auto& c : cases) {
        w.show_revive(c.title, c.buttons, c.edge);
        const WipeEvidence e = w.evidence();
        EXPECT_EQ(wipe_state_text(e.state), c.state) << c.name;
        EXPECT_EQ(e.complete, c.complete) << c.name;
        EXPECT_EQ(e.captions, c.captions) << c.name;
        for (const auto& box : e.boxes) {
            EXPECT_TRUE(box[0] < box[2] && box[1] < box[3] && box[0] >= 0 && box[3] <= 1) << c.name;
        }
    }
}

TEST(AbyssWipeStandIn, AFooterOnlyWipeHoldsOnlyAfterTheEntranceTimeWithoutInputAndTheHeaderAtOnce) {
    WipeStandIn w;
    const double entrance = fixtures::dungeon_record(*w.t.d.runtime, "abyss.wipe", "abyss.wipe.footer", fixtures::ABYSS_WIPE_STATE)
                                ->metadata()
                                .at("footer_entrance_seconds")
                                .get<double>();
    const auto advance = [&](WipeStandIn& on, double fraction) {
        on.t.d.g.clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(entrance * fraction * 1e9)));
    };
    w.show_revive("", {{"여신상에서 부활"}, {"성장 가이드"}});
    EXPECT_FALSE(w.observe());
    advance(w, 0.5);
    EXPECT_FALSE(w.observe());
    advance(w, 0.6);
    EXPECT_TRUE(w.observe());
    EXPECT_TRUE(w.t.s.wipe_pending());
    EXPECT_TRUE(w.t.has_line(MSG_WIPE_SEEN));

    // The user's input alters the context: the wait starts over.
    WipeStandIn u;
    u.show_revive("", {{"성장 가이드"}});
    EXPECT_FALSE(u.observe());
    advance(u, 0.6);
    u.t.d.g.desktop->user_move(u.t.d.g.now(), 40, 40);
    EXPECT_FALSE(u.observe());
    advance(u, 0.6);
    EXPECT_FALSE(u.observe());
    advance(u, 0.6);
    EXPECT_TRUE(u.observe());

    // The header's message proves the wipe on its first frame.
    WipeStandIn h;
    h.show_revive(TITLE, {{"성장 가이드"}});
    EXPECT_TRUE(h.observe());

    // A personal death under the header never does.
    WipeStandIn p;
    p.show_revive(TITLE, {{"여기서 부활", Look::gold}, {"성장 가이드"}});
    EXPECT_FALSE(p.observe());
    advance(p, 2.0);
    EXPECT_FALSE(p.observe());
    EXPECT_FALSE(p.t.s.wipe_pending());
}

TEST(AbyssWipeStandIn, TheExitGlyphIsFoundOnlyInItsButtonAndItsAbsenceAloneIsNotOutside) {
    WipeStandIn w;
    const PreparedBundle& records = w.t.s.wipe_bundle();
    const PreparedRecord& icon = *find_prepared_role(records, "abyss.wipe.exit_icon");
    const WipeDetection detection = w.t.s.wipe_detection();
    const json overrides = json();
    const auto visible = [&] { return exit_icon_visible(w.t.s.capture_frame(), icon, detection, overrides); };
    const json field_activity = {{"Dungeon", {{"State", "NotInDungeon"}}}, {"IsInCombat", false}, {"IsDead", false}};

    // In the run: the HUD shows the button with its glyph.
    EXPECT_TRUE(visible());
    EXPECT_FALSE(w.t.s.outside(w.t.s.capture_frame(), records, field_activity));

    // Shifted by two pixels the glyph is still found.
    fixtures::FrameBuilder shifted = fixtures::hud_field_frame(w.t.d.runtime->prepared_hud_regions(), 1920, 1080);
    fixtures::draw_exit_glyph(shifted, *w.t.d.runtime, fixtures::shipped_exit_glyph());
    cv::Mat moved = shifted.image().clone();
    shifted.image()(cv::Rect(0, 0, 1918, 1078)).copyTo(moved(cv::Rect(2, 2, 1918, 1078)));
    const GameFrame moved_frame(moved, json::object());
    EXPECT_TRUE(exit_icon_visible(moved_frame, icon, detection, overrides));

    // A plain white button is no glyph.
    fixtures::FrameBuilder white = fixtures::hud_field_frame(w.t.d.runtime->prepared_hud_regions(), 1920, 1080);
    white.rect(fixtures::wipe_crop(*w.t.d.runtime, "abyss.wipe.exit_icon"), {250, 250, 250});
    EXPECT_FALSE(exit_icon_visible(GameFrame(white.image(), json::object()), icon, detection, overrides));

    // On the field the glyph is gone; the activity flags still decide.
    w.show(fixtures::hud_field_frame(w.t.d.runtime->prepared_hud_regions(), 1920, 1080));
    EXPECT_FALSE(visible());
    const struct {
        const char* name;
        json activity;
        bool outside;
    } cases[] = {
        {"alive, calm, on the field", field_activity, true},
        {"flags in their groups", {{"combatState", {{"IsDead", false}, {"IsInCombat", false}}}}, true},
        {"a dialogue plays", {{"IsInCombat", false}, {"IsDead", false}, {"dialogue", {{"IsDialoguePlaying", true}}}}, false},
        {"a selection waits", {{"IsInCombat", false}, {"IsDead", false}, {"IsWaitingForSelection", true}}, false},
        {"auto-travel", {{"IsInCombat", false}, {"IsDead", false}, {"autoTravel", {{"IsAutoTraveling", true}}}}, false},
        {"the result sequence plays", {{"IsInCombat", false}, {"IsDead", false}, {"IsAbyssResultSequencePlaying", true}}, false},
        {"death unknown", {{"IsInCombat", false}}, false},
        {"dead", {{"IsInCombat", false}, {"IsDead", true}}, false},
        {"fighting", {{"IsInCombat", true}, {"IsDead", false}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(w.t.s.outside(w.t.s.capture_frame(), records, c.activity), c.outside) << c.name;
    // A dialogue screen hides the HUD: no glyph, and still not outside.
    w.show(fixtures::FrameBuilder(1920, 1080, {20, 20, 30}));
    EXPECT_FALSE(w.t.s.outside(w.t.s.capture_frame(), records, field_activity));
}

TEST(AbyssWipeStandIn, TheExitDriveRefusesOutsideTheAbyssAndWithoutAConfirmedWipe) {
    WipeStandIn w;
    EXPECT_EQ(fixtures::error_text([&] { w.t.s.recover_wipe(); }), MSG_WIPE_NONE_PENDING);
    w.t.s.dungeon().module = "dungeon";
    EXPECT_EQ(fixtures::error_text([&] { w.t.s.recover_wipe(); }), MSG_WIPE_ABYSS_ONLY);
    EXPECT_TRUE(w.t.scene->sent.empty());
}

TEST(AbyssWipeStandIn, AnOpenExitQuestionGetsTheConfirmAlone) {
    WipeStandIn w;
    w.t.scene->screen = JobScene::Screen::exit_question;
    w.t.scene->draw();
    ASSERT_TRUE(w.observe());
    w.t.s.recover_wipe();
    EXPECT_EQ(w.t.scene->sent, std::vector<std::string>{"abyss.wipe.confirm"});
    EXPECT_TRUE(w.t.scene->stray.empty());
    EXPECT_EQ(w.t.scene->screen, JobScene::Screen::field);
    EXPECT_TRUE(w.t.has_line(MSG_WIPE_OUTSIDE));
    EXPECT_FALSE(w.t.s.wipe_pending());
}

TEST(AbyssWipeStandIn, OneOutsideFrameThenADeathScreenStartsTheCountAgain) {
    WipeStandIn w;
    w.t.scene->screen = JobScene::Screen::revive;
    w.t.scene->draw();
    ASSERT_TRUE(w.observe());
    // After the exit, the game shows the field, then once a death screen
    // (a revive-on-the-spot footer), then the field for good.
    int field_reads = 0;
    bool death_shown = false;
    w.t.s.before_tool_read = [&] {
        auto& scene = *w.t.scene;
        if (scene.screen == JobScene::Screen::field && !death_shown && ++field_reads == 1) {
            death_shown = true;
            w.show_revive("", {{"여기서 부활", Look::gold}, {"성장 가이드"}});
            w.t.cli.live("get_activity", json{{"IsInCombat", false}, {"IsDead", true}});
            return;
        }
        if (death_shown && field_reads == 1) {
            ++field_reads;
            scene.draw();
        }
        w.t.cli.live("get_activity", scene.activity());
    };
    w.t.s.recover_wipe();
    EXPECT_EQ(w.t.scene->sent, (std::vector<std::string>{"abyss.wipe.exit", "abyss.wipe.confirm"}));
    EXPECT_TRUE(death_shown);
    // Outside, death, outside, outside: the first outside pass did not count.
    EXPECT_EQ(field_reads, 2);
    EXPECT_TRUE(w.t.has_line(MSG_WIPE_OUTSIDE));
    EXPECT_EQ(w.t.run().value("state", ""), "running");
}

TEST(AbyssWipeStandIn, AnAbyssJobMeetsAWipeLeavesAndEntersAgainFromTheFieldWithTheCountKept) {
    // The field is told by the HUD's single-letter minimap key, which the
    // detection model does not find on a drawn frame: the desk's engine reads.
    JobStandIn t(false);
    t.start(JobScene::Screen::field, "광기의 동굴", "abyss");
    t.scene->wipe_after_reads = 1;
    EXPECT_EQ(t.s.dungeon(job_of("abyss", "count", 1, RUN_MADNESS)), 1);
    EXPECT_EQ(t.scene->entries, 2);
    EXPECT_EQ(t.count("abyss.wipe.exit"), 1);
    EXPECT_EQ(t.count("abyss.wipe.confirm"), 1);
    EXPECT_EQ(t.count("abyss.entry.confirm"), 2);
    // The second entry went the whole way from the field again.
    EXPECT_EQ(t.count("ESC"), 2);
    EXPECT_TRUE(t.scene->stray.empty());
    EXPECT_TRUE(t.has_line(MSG_WIPE_SEEN));
    EXPECT_TRUE(t.has_line(MSG_WIPE_OUTSIDE));
    EXPECT_TRUE(t.has_line(MSG_WIPE_EXIT));
    EXPECT_EQ(t.run().value("state", ""), "complete");
    EXPECT_EQ(t.run().value("completed", 0), 1);
}

TEST(AbyssWipeStandIn, AWindowPreparedWithoutTheWipeSceneStopsTheCheckAsAPreparationFaultWithNoInput) {
    // The popup drain's small pool: no "abyss.wipe" records at all.
    BasicPopupDesk<DungeonAutomation> d;
    d.service.dungeon().module = "abyss";
    d.show_hud_field();
    const ObservationContext context = d.service.dungeon_observation_context();
    EXPECT_THROW(d.service.observe_wipe(d.service.capture_frame(), context), CoordinatePreparationRequired);
    EXPECT_TRUE(d.pressed().empty());
}

TEST(AbyssWipeStandIn, ADetectionFileMissingAKeyEndsTheJobWithItsMessageBeforeAnyExitInput) {
    const json shipped = json::parse(std::ifstream(fixtures::shipped_resources() / "ui-rules" / "abyss-wipe-detection.json"));
    json broken = shipped;
    broken["footer"].erase("minimum_fill");
    JobStandIn t(false);
    std::filesystem::create_directories(t.dir.path() / "resources" / "ui-rules");
    std::ofstream(t.dir.path() / "resources" / "ui-rules" / "abyss-wipe-detection.json") << broken.dump();
    t.s.wipe_resources = t.dir.path() / "resources";
    t.start(JobScene::Screen::field, "광기의 동굴", "abyss");
    t.scene->wipe_after_reads = 1;
    const std::string message = fixtures::error_text([&] { t.s.dungeon(job_of("abyss", "count", 1, RUN_MADNESS)); });
    EXPECT_TRUE(message.starts_with(MSG_WIPE_DETECTION)) << message;
    EXPECT_NE(message.find("footer.minimum_fill"), std::string::npos) << message;
    EXPECT_EQ(t.count("abyss.wipe.exit"), 0);
    EXPECT_EQ(t.count("abyss.wipe.confirm"), 0);
}

}  // namespace
}  // namespace mini_torvek::dungeon
