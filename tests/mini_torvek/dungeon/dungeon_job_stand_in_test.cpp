// Whole dungeon jobs on the reactive game: the shipped pool for a 1920 x
// 1080 client, the real entry route over the synthetic game process, the
// game tool answering the run's activity and the currency balance as the
// game moves on, and the game drawing the run, its result footer and the
// clear banner and answering the result's presses. Nothing of the job is
// scripted: the admission, both waits, the result actions and the re-entry
// run as they do for the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "fixtures/game_stand_in/dungeon_stand_in.hpp"
#include "fixtures/goddess_screen.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "run_destinations.hpp"
#include "stand_in_route.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using namespace runs;

const std::filesystem::path STAND_IN_MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

// The dungeon job's service with the game tool's answers following the
// game: each activity read first lets the game move on.
class StandInJob final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    std::function<void()> before_tool_read;
    // The run's port over the stand-in's route.
    EntryPort* port = nullptr;
    EntryPort& entry_port() override { return *port; }
    json dungeon_activity() override {
        if (before_tool_read) before_tool_read();
        return DungeonAutomation::dungeon_activity();
    }
};

using JobStandDesk = BasicPopupDesk<StandInJob>;
using JobScene = fixtures::DungeonScene<JobStandDesk>;

fixtures::PopupPoolOptions stand_in_1080p() {
    fixtures::PopupPoolOptions options;
    options.shipped_client = fixtures::CLIENT_1080P;
    return options;
}

struct JobStandIn {
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    JobStandDesk d{stand_in_1080p(), 0.5, &tool};
    StandInJob& s = d.service;
    testing::RouteKit k;
    SourceDungeon route{d.service, SourceDungeonOptions{.route_state_reader = [this](std::uint32_t, std::stop_token stop) {
                            return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop), ReaderFactory{},
                                                                       ReadSources{&k.fake, fixtures::shipped_resources(), nullptr});
                        }}};
    std::unique_ptr<EntryPort> port = make_dungeon_entry_port(d.service, route);
    std::unique_ptr<JobScene> scene;
    std::string scene_name;

    // `real_models`: the OCR models read every frame; else the desk's
    // engine, which answers from what each frame was drawn with.
    explicit JobStandIn(bool real_models) {
        if (real_models) s.set_ocr(FocusedOCR::create(STAND_IN_MODELS, d.g.clock));
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}, {{"Command", "get_currencies"}}}}});
        s.monitor_options.source_factory = [](std::uint32_t, StreamFactory, EventSink, StateSink) -> std::shared_ptr<CaptureSource> {
            throw std::runtime_error("no capture");
        };
        s.port = port.get();
        s.before_tool_read = [this] {
            cli.live("get_activity", scene->activity());
            cli.live("get_currencies", scene->currencies());
        };
        stand_in::show_abyss_menu(k);
        // A job that never ends fails here instead of running on.
        const base::MonoTime limit = d.g.clock.monotonic_now() + std::chrono::hours(2);
        s.set_check_bound([this, limit] {
            if (d.g.clock.monotonic_now() > limit) throw std::runtime_error("the job never ended");
        });
        // The user last touched the game a while ago.
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(30));
    }
    void start(JobScene::Screen screen, const std::string& name) {
        scene_name = name;
        scene = std::make_unique<JobScene>(d, screen, name, [this](std::string_view s) { return stand_in::scene_state(route, s, scene_name); });
    }
    long long count(const std::string& what) const { return std::count(scene->sent.begin(), scene->sent.end(), what); }
    json run() { return d.store.snapshot().value("run", json::object()); }
};

TEST(DungeonJobStandIn, APaidNormalDungeonOfTwoEntersOncePerRepetitionThroughRetryAndLeavesByExit) {
    JobStandIn t(true);
    t.k.goddess.add(fixtures::challenge_with_double_loot(false));
    t.start(JobScene::Screen::goddess_list, "바리");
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
}

TEST(DungeonJobStandIn, AnAbyssRunOfTwoFromTheFieldGoesOnByOtherDungeonAndEndsByExit) {
    // The field is told by the HUD's single-letter minimap key, which the
    // detection model does not find on a drawn frame: the desk's engine reads.
    JobStandIn t(false);
    t.start(JobScene::Screen::field, "광기의 동굴");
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
}

}  // namespace
}  // namespace mini_torvek::dungeon
