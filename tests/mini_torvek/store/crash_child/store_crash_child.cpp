// Saves state.json in a loop until it is killed. The crash test kills it at
// random moments and checks that the file is always one whole document.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/store.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_crash_child <data-root>\n");
        return 2;
    }
    mini_torvek::Store store{std::filesystem::path(argv[1])};
    long long counter = store.preference({"counter"}, 0).get<long long>();
    // About 100 KB, so that a kill often lands inside a write.
    store.set_preference({"pad"}, std::string(100000, 'x'));
    // The test kills only after this line, so every kill lands in the loop.
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) store.set_preference({"counter"}, ++counter);
}
