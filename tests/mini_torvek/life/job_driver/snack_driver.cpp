// The snack mode of the job driver: a travel-snack restock of 10 on the
// crafting menu of the reactive game (3 unlocked of 5 eggs, 8 meat, one
// snack), read with the real OCR models, its records in a Store beside the
// test's state folder:
//
//   torvek-job-driver snack <state-dir> [<kill-at>]
//   kill-at: "craft" right after the craft press is journalled (its button
//            came up), "receipt" at the craft press's button-down once the
//            receipt is saved, before the game or the journal took it
//
// The job first settles a stored receipt, as a dungeon job does when it
// starts, and crafts only when there was none. A job that only observes
// is stopped after three minutes of its clock.
//
// The game outlives the program: its item rows, screen and typed count are
// kept in <state-dir>/game.json. Every program input the game took goes to
// <state-dir>/journal as one line ("program mouse flags=… x=… y=…"), and
// each craft that landed appends a line to <state-dir>/crafts, each status
// line of the job goes to <state-dir>/lines. Prints one
// JSON line: what the job answered (or "cancelled"), the program inputs of
// this process, the game's screen and the receipts left.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_files.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/snack_stand_in.hpp"

int snack_main(int argc, char** argv) {
    using nlohmann::json;
    using mini_torvek::dungeon::stand_in::SnackStandIn;
    using Screen = SnackStandIn::Scene::Screen;
    const std::string kill_at = argc > 3 ? argv[3] : "";
    return job_driver::run_mode(argc, argv, 3, "torvek-job-driver snack <state-dir> [<kill-at>]", [&](const std::filesystem::path& state) {
        job_driver::GameFile game(
            state, {{"rows", mini_torvek::dungeon::stand_in::snack_bag()}, {"screen", static_cast<int>(Screen::field)}, {"count", ""}});
        SnackStandIn t(state / "store", state / "store" / "runtime" / "prepared-coordinates");
        std::ofstream journal(state / "journal", std::ios::app);
        std::ofstream crafts(state / "crafts", std::ios::app);
        // The job's status lines, for a failing test to show.
        std::ofstream lines(state / "lines", std::ios::app);
        t.d.on_line = [&lines](const std::string& line) { lines << line << std::endl; };
        int inputs = 0;
        const auto save_game = [&] {
            game.save({{"rows", t.scene->rows}, {"screen", static_cast<int>(t.scene->screen)}, {"count", t.scene->count_text}});
        };
        const auto die = [&] {
            save_game();
            job_driver::crash_now();
        };
        // Registered before the scene: it sees each input before the game takes it.
        bool craft_down = false;
        t.d.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
            if (in.source != platform::RecordedInput::Source::program) return;
            const bool down = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN);
            const bool up = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTUP);
            if (kill_at == "receipt" && down && !t.stored("snack_pending").is_null()) die();
            static constexpr const char* KINDS[] = {"cursor", "mouse", "key", "unicode"};
            journal << "program " << KINDS[static_cast<int>(in.kind)] << " flags=" << in.flags << " data=" << in.data
                    << " vk=" << in.vk << " x=" << in.pointer.x << " y=" << in.pointer.y << std::endl;
            ++inputs;
            if (kill_at == "craft" && up && craft_down) die();
        });
        t.start(game.state["rows"], static_cast<Screen>(game.state["screen"].get<int>()));
        t.scene->count_text = game.state["count"].get<std::string>();
        int crafted = 0;
        t.scene->changed = [&] {
            for (; crafted < t.scene->crafts; ++crafted) {
                crafts << "craft " << t.scene->made << std::endl;
                craft_down = true;
            }
            save_game();
        };
        save_game();
        // A job that only observes is stopped once its clock ran three minutes.
        const base::MonoTime limit = t.d.g.clock.monotonic_now() + std::chrono::minutes(3);
        t.d.service.set_check_bound([&] {
            if (t.d.g.clock.monotonic_now() > limit) t.d.service.stop();
        });
        json answer;
        try {
            answer = t.snack.reconcile_pending();
            answer = answer.is_null() ? json{{"crafted", t.snack.craft(10)}} : json{{"settled", answer}};
        } catch (const mini_torvek::Cancelled&) {
            answer = "cancelled";
        }
        save_game();
        return json{{"answer", answer},
                    {"inputs", inputs},
                    {"screen", static_cast<int>(t.scene->screen)},
                    {"pending", t.stored("snack_pending")},
                    {"cleanup", t.stored("snack_cleanup")}};
    });
}
