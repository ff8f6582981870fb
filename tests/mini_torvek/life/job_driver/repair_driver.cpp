// The repair mode of the job driver: an Abyss job with the repair trip
// ("광기의 동굴", hard, together, one run) on the reactive game, which
// warns at the first entry press and applies a confirmed repair a few reads
// of the game tool later; its records in a Store beside the test's state
// folder and every input journalled there, killed (on request) right after
// the repair confirm press went out:
//
//   torvek-job-driver repair <state-dir> [kill]
//
// The game outlives the program: its screen, gold, repair cost, notice and
// pending repair are kept in <state-dir>/game.json. Each input the game
// took appends its name to <state-dir>/presses, and the line "(repaired)"
// marks the moment the game applied the repair; each status line of the job
// goes to <state-dir>/lines. Prints one JSON line: the result, the game's
// repairs, gold and entries, the run record and the trip checkpoint left.
#include <string>

#include <nlohmann/json.hpp>

#include "driver_files.hpp"
#include "mini_torvek/dungeon/run_destinations.hpp"
#include "mini_torvek/dungeon/stand_in_route.hpp"

int repair_main(int argc, char** argv) {
    using nlohmann::json;
    using mini_torvek::dungeon::stand_in::JobStandIn;
    using Screen = JobStandIn::Scene::Screen;
    const bool kill = argc > 3 && std::string(argv[3]) == "kill";
    return job_driver::run_mode(argc, argv, 3, "torvek-job-driver repair <state-dir> [kill]", [&](const std::filesystem::path& state) {
        job_driver::GameFile game(state, {{"screen", static_cast<int>(Screen::field)}, {"warnings", 1},  {"gold", 50000}, {"cost", 1200},
                                          {"notice", nullptr},                        {"notice_frame", 100}, {"repairs", 0}, {"pending_reads", -1},
                                          {"keyword_open", false},                    {"travel_reads", 3},   {"entries", 0}});
        // The desk's engine reads the frames: the field is told by the HUD's
        // single-letter minimap key, which the detection model does not find
        // on a drawn frame.
        JobStandIn t(false, state / "store", state / "store" / "runtime" / "prepared-coordinates");
        t.start(static_cast<Screen>(game.state["screen"].get<int>()), "광기의 동굴", "abyss");
        auto& scene = *t.scene;
        scene.repair_warnings = game.state["warnings"].get<int>();
        scene.gold = game.state["gold"].get<long long>();
        scene.repair_cost = game.state["cost"].get<long long>();
        scene.notice = game.state["notice"];
        scene.notice_frame = game.state["notice_frame"].get<int>();
        scene.repairs = game.state["repairs"].get<int>();
        scene.repair_pending_reads = game.state["pending_reads"].get<int>();
        scene.keyword_open = game.state["keyword_open"].get<bool>();
        scene.travel_reads = game.state["travel_reads"].get<int>();
        scene.entries = game.state["entries"].get<int>();
        scene.repair_delay_reads = 3;

        const auto save_game = [&] {
            game.save({{"screen", static_cast<int>(scene.screen)}, {"warnings", scene.repair_warnings}, {"gold", scene.gold},
                       {"cost", scene.repair_cost}, {"notice", scene.notice}, {"notice_frame", scene.notice_frame},
                       {"repairs", scene.repairs}, {"pending_reads", scene.repair_pending_reads}, {"keyword_open", scene.keyword_open},
                       {"travel_reads", scene.travel_reads}, {"entries", scene.entries}});
        };
        mini_torvek::dungeon::stand_in::JobRecord files(t, state, [&](const platform::RecordedInput& in) {
            save_game();
            const bool up = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTUP);
            if (kill && up && !scene.sent.empty() && scene.sent.back() == "repair.confirm") job_driver::crash_now();
        });
        scene.on_repaired = [&] {
            files.presses << "(repaired)" << std::endl;
            save_game();
        };
        save_game();
        mini_torvek::dungeon::DungeonJob job =
            mini_torvek::dungeon::runs::job_of("abyss", "count", 1, mini_torvek::dungeon::runs::RUN_MADNESS);
        job.abyss_repair = true;
        const auto result = t.s.dungeon(job);
        save_game();
        const json snapshot = t.d.store.snapshot();
        return json{{"result", result ? json(*result) : json(nullptr)},
                    {"repairs", scene.repairs},
                    {"gold", scene.gold},
                    {"entries", scene.entries},
                    {"run", snapshot.value("run", json(nullptr))},
                    {"checkpoint", snapshot.value("abyss_repair_checkpoint", json(nullptr))}};
    });
}
