// The dungeon mode of the job driver: a paid normal dungeon job ("바리",
// hard, solo, section 1-2, a "count" goal) on the reactive game with the
// real OCR models, the game tool answering its activity and balance, its
// records in a Store beside the test's state folder and every input
// journalled there, killed (on request) right after the paid entry press
// of its first repetition went out:
//
//   torvek-job-driver dungeon <state-dir> <goal> [kill]
//
// The game outlives the program: its screen, balance and entries are kept
// in <state-dir>/game.json, so a driver started again on the same folder
// finds the run the killed one entered still going. Each input the game
// took appends its name to <state-dir>/presses, each status line of the
// job goes to <state-dir>/lines. Prints one JSON line: the
// result, the game's entries and balance, the run record and the paid
// entry's receipt left.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_files.hpp"
#include "fixtures/goddess_screen.hpp"
#include "mini_torvek/dungeon/run_destinations.hpp"
#include "mini_torvek/dungeon/stand_in_route.hpp"

int dungeon_main(int argc, char** argv) {
    using nlohmann::json;
    using mini_torvek::dungeon::stand_in::JobStandIn;
    using Screen = JobStandIn::Scene::Screen;
    const long long goal = argc > 3 ? std::atoll(argv[3]) : 0;
    const bool kill = argc > 4 && std::string(argv[4]) == "kill";
    return job_driver::run_mode(argc, argv, 4, "torvek-job-driver dungeon <state-dir> <goal> [kill]", [&](const std::filesystem::path& state) {
        job_driver::GameFile game(state, {{"screen", static_cast<int>(Screen::goddess_list)}, {"balance", 100}, {"entries", 0}});
        JobStandIn t(true, state / "store", state / "store" / "runtime" / "prepared-coordinates");
        t.k.goddess.add(fixtures::challenge_with_double_loot(false));
        const auto screen = static_cast<Screen>(game.state["screen"].get<int>());
        t.start(screen, "바리", "dungeon");
        // The job's own port starts from the run record, as the service seeds it.
        const json record = t.d.store.snapshot().value("run", json::object());
        if (record.contains("destination")) t.route->seed(record["destination"], false, false);
        t.scene->balance = game.state["balance"].get<long long>();
        t.scene->entries = game.state["entries"].get<int>();
        if (screen == Screen::entered) t.scene->resume_run(Screen::goddess_entry);

        const auto save_game = [&] {
            game.save({{"screen", static_cast<int>(t.scene->screen)}, {"balance", t.scene->balance}, {"entries", t.scene->entries}});
        };
        const mini_torvek::dungeon::stand_in::JobRecord files(t, state, [&](const platform::RecordedInput& in) {
            save_game();
            const bool up = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTUP);
            if (kill && up && !t.scene->sent.empty() && t.scene->sent.back() == "dungeon.entry.confirm") job_driver::crash_now();
        });
        save_game();
        const auto result = t.s.dungeon(mini_torvek::dungeon::runs::job_of("dungeon", "count", goal, mini_torvek::dungeon::runs::RUN_BARI));
        save_game();
        const json snapshot = t.d.store.snapshot();
        return json{{"result", result ? json(*result) : json(nullptr)},
                    {"entries", t.scene->entries},
                    {"balance", t.scene->balance},
                    {"run", snapshot.value("run", json(nullptr))},
                    {"pending", snapshot.value("dungeon_entry_pending", json(nullptr))}};
    });
}
