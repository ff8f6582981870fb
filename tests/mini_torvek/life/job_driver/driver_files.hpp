#pragma once
// What every mode of the job driver shares: the game's state file that
// outlives the program, the kill at a chosen input, and the one JSON line a
// mode answers with.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

namespace job_driver {

// <state-dir>/game.json: what a killed driver left there, else `fresh`.
struct GameFile {
    std::filesystem::path path;
    nlohmann::json state;
    GameFile(const std::filesystem::path& dir, nlohmann::json fresh) : path(dir / "game.json"), state(std::move(fresh)) {
        if (std::filesystem::exists(path)) {
            std::ifstream in(path);
            state = nlohmann::json::parse(in);
        }
    }
    void save(nlohmann::json now) {
        state = std::move(now);
        std::ofstream out(path, std::ios::trunc);
        out << state.dump() << std::endl;
    }
};

// Ends the process at once, as a crash would, with what it wrote flushed.
[[noreturn]] inline void crash_now() {
    std::fflush(nullptr);
    std::raise(SIGKILL);
    std::abort();
}

// Runs one mode: the usage line when fewer than `needed` arguments were
// given, else `body` on the state folder (argv[2]); its answer, or the
// failure as {"error"}, is printed as one JSON line.
inline int run_mode(int argc, char** argv, int needed, const char* usage,
                    const std::function<nlohmann::json(const std::filesystem::path&)>& body) {
    if (argc < needed) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    try {
        const nlohmann::json answer = body(argv[2]);
        std::cout << answer.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}

}  // namespace job_driver
