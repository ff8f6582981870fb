// The shipped quest engine on the quest world: a preparation session with
// the live wiring (the real observers, planners, action port and guards)
// playing the world's game process, frame and tool on the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_process.hpp"
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/logged_process.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t QUEST = 7658096;

// The world, and a session on it as the operating queue's bridge makes one.
struct WorldRun {
    fixtures::ShippedResourceScope resources;
    fixtures::RulesScope rules{fixtures::shipped_rules()};
    paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::QuestWorld> world;
    std::unique_ptr<PreparationSession> session;
    json report;

    // `memory`: what the session reads the game's memory through (null: the system's reads).
    explicit WorldRun(const fixtures::QuestWorldOptions& options = {}, platform::ProcessMemoryApi* memory = nullptr)
        : world(fixtures::QuestWorld::create(dir / "world", options)) {
        PreparationOptions o;
        o.process_memory = memory;
        o.engine_root = TORVEK_BIN_DIR;
        o.storage = world->data_root() / "quests" / "item-1";
        o.game_path = world->game_path().string();
        o.cli_path = world->cli_path().string();
        o.clock = &world->clock();
        o.selected_quest = {{"quest_id", QUEST}, {"quest_title", "케이틴의 달걀 심부름"}, {"character_id", world->character_id()}};
        session = std::make_unique<PreparationSession>(std::move(o));
        report = session->request_start(QUEST, true);
    }
    ~WorldRun() {
        if (session) session->close();
    }
    const json& execution() const { return report.at("execution"); }
    // Advances once a second until `done` holds or the run cannot go on.
    void advance_until(const std::function<bool(const json& execution)>& done, int limit = 120) {
        for (int i = 0; i < limit && !done(execution()) && observation_can_progress(report); ++i) {
            world->clock().sleep_for(std::chrono::seconds(1));
            report = session->advance();
        }
    }
    json journal() const { return json::parse(std::ifstream(execution().at("journal").get<std::string>())); }
};

// Every press and wheel notch of the world's input log, with the cursor
// moves that came before it.
struct Press {
    json row;
    bool probed = false;  // the cursor stood still at the press's point before it
};
std::vector<Press> presses(const std::vector<json>& log) {
    std::vector<Press> out;
    json last_move;
    for (const json& row : log) {
        if (row["kind"] != "mouse" && row["kind"] != "cursor") continue;
        const int flags = row["flags"].get<int>();
        const bool press = (flags & platform::MOUSEEVENTF_LEFTUP) || (flags & platform::MOUSEEVENTF_WHEEL);
        if (!press) {
            if (!(flags & platform::MOUSEEVENTF_LEFTDOWN)) last_move = row;
            continue;
        }
        out.push_back({row, last_move.is_object() && last_move["point"] == row["point"] && last_move["at_us"] < row["at_us"]});
    }
    return out;
}

// The waiting quest is accepted through its map card: the map opens from
// the minimap, the panel switches to the part-time job category, the list
// scrolls a notch at a time until the card is shown, the card unfolds and
// its button starts the game's own approach to the giver, each card input
// probed first; the acceptance the game then shows settles the acceptance
// nodes, and nothing was pressed outside a control.
TEST(QuestWorldRun, AWaitingQuestIsAcceptedThroughItsMapCard) {
    WorldRun r;
    r.advance_until([](const json& e) { return e.value("cursor", 0) >= 5; });
    ASSERT_EQ(r.execution()["cursor"], 5) << r.execution().dump().substr(0, 600);
    const json nodes = r.journal()["nodes"];
    EXPECT_EQ(nodes["q7658096/context"]["status"], "complete");
    EXPECT_EQ(nodes["q7658096/offer"]["status"], "complete");
    for (const char* id : {"q7658096/giver", "q7658096/accept"}) EXPECT_EQ(nodes[id]["status"], "not_executed_already_accepted") << id;
    EXPECT_EQ(nodes["q7658096/accepted"]["status"], "complete");
    EXPECT_EQ(r.world->state()["quests"][0]["state"], "accepted");

    std::vector<std::string> controls;
    for (const Press& p : presses(r.world->input_log())) {
        ASSERT_FALSE(p.row["control"].is_null()) << p.row.dump();
        const std::string control = p.row["control"];
        controls.push_back(control);
        // The card panel's inputs are probed; the minimap opens the map at once.
        if (control != "hud.minimap") {
            EXPECT_TRUE(p.probed) << p.row.dump();
        }
    }
    EXPECT_EQ(controls, (std::vector<std::string>{"hud.minimap", "map_quest_card.category.2", "map_quest_card.list", "map_quest_card.list",
                                                  "map_quest_card.card", "map_quest_card.progress"}));
}

// The session's memory reads go where its options say: through a reader
// that logs them the acceptance runs as on the system's reads, every advance
// reading through it; through reads that cannot open the game, nothing is
// observed and nothing is pressed.
TEST(QuestWorldRun, TheSessionReadsTheGameThroughTheProcessReadsItIsGiven) {
    {
        fixtures::LoggedProcess logged;
        WorldRun r({}, &logged);
        std::size_t calls = 0;
        std::size_t pressed = 0;
        for (int i = 0; i < 120 && r.execution().value("cursor", 0) < 5 && observation_can_progress(r.report); ++i) {
            r.world->clock().sleep_for(std::chrono::seconds(1));
            const std::size_t before = logged.read_calls();
            r.report = r.session->advance();
            // Each advance reads the game through the given reads.
            EXPECT_GT(logged.read_calls(), before) << r.execution().dump().substr(0, 400);
            calls = logged.read_calls();
            pressed = presses(r.world->input_log()).size();
        }
        EXPECT_EQ(r.execution()["cursor"], 5) << r.execution().dump().substr(0, 600);
        EXPECT_EQ(pressed, 6u);
        EXPECT_GT(calls, 0u);
    }
    {
        fixtures::MemoryImage nothing;
        fixtures::FakeProcess elsewhere(nothing);
        WorldRun r({}, &elsewhere);
        for (int i = 0; i < 10 && observation_can_progress(r.report); ++i) {
            r.world->clock().sleep_for(std::chrono::seconds(1));
            r.report = r.session->advance();
        }
        EXPECT_TRUE(presses(r.world->input_log()).empty());
        EXPECT_EQ(r.execution().value("cursor", 0), 0) << r.execution().dump().substr(0, 600);
    }
}

}  // namespace
}  // namespace torvek2
