// Runs one map move ("npc:aran", from another region with the map closed)
// against the stand-in map on a virtual desktop, with the move's receipt in
// a Store in the test's state folder, every input journalled there one line
// each, and the game's state kept in a file there, so that the game outlives
// the job: a restarted job finds the map, the selection and the walk where
// the killed one left them. On request the job SIGKILLs itself right after
// the game took the marker click or the move press (both journalled).
//
//   torvek-map-driver <state-dir> [marker|move]
//
// Prints one JSON line at the end: the result (or the error), the inputs
// this process sent, the game's selection and move-press counts and the
// receipt.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "../map_stand_in.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/map/map_movement.hpp"

int main(int argc, char** argv) {
    using nlohmann::json;
    if (argc < 2) {
        std::fprintf(stderr, "usage: torvek-map-driver <state-dir> [marker|move]\n");
        return 2;
    }
    const std::filesystem::path state = argv[1];
    const std::string kill_after = argc > 2 ? argv[2] : "";
    const std::filesystem::path game_file = state / "game.json";
    try {
        fixtures::PopupPoolOptions pool;
        pool.shipped_client = fixtures::CLIENT_1080P;
        mini_torvek::PopupDesk desk(pool, 0.5, nullptr, state / "store");
        mini_torvek::StandInMap map(desk);
        map.sample_world();
        map.region = "sample_town_b";
        if (std::filesystem::exists(game_file)) {
            std::ifstream in(game_file);
            map.restore(json::parse(in));
        }
        const auto save = [&] {
            std::ofstream out(game_file, std::ios::trunc);
            out << map.state().dump() << std::endl;
        };
        map.after_play = save;
        desk.g.desktop->log_inputs(state / "journal");
        // The game takes each press as it ends, so a kill right after it
        // leaves the game's answer behind.
        desk.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
            if (in.source != platform::RecordedInput::Source::program || in.kind != platform::RecordedInput::Kind::mouse ||
                !(in.flags & platform::MOUSEEVENTF_LEFTUP)) {
                return;
            }
            const int selections = map.selections, presses = map.move_presses;
            map.play();
            if ((kill_after == "marker" && map.selections > selections) ||
                (kill_after == "move" && map.move_presses > presses)) {
                std::fflush(nullptr);
                std::raise(SIGKILL);
            }
        });

        mini_torvek::MapMovementOptions options;
        options.observer_factory = [&map](std::uint32_t, std::stop_token) {
            return std::make_unique<mini_torvek::StandInSession>(map);
        };
        mini_torvek::MapMovementEngine engine(desk.service, options);
        json out;
        try {
            out["result"] =
                engine.run(mini_torvek::normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
        } catch (const std::exception& e) {
            out["error"] = e.what();
        }
        out["inputs"] = desk.g.desktop->program_inputs().size();
        out["selections"] = map.selections;
        out["move_presses"] = map.move_presses;
        out["receipt"] = desk.store.snapshot().value("map_movement_pending", json());
        std::cout << out.dump() << std::endl;
        return out.contains("error") ? 1 : 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}
