// Saves state.json in a loop until it is killed. Around each save of the
// counter it writes one line to standard output, "begin N" before and
// "saved N" after, N being the counter that save writes, so the crash test
// knows that it saves and which save a kill cut short.
#include <cstdio>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/store.hpp"

namespace {

// One write per line: a line this short reaches the pipe whole or not at all.
void report(const char* what, long long counter) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", what, counter);
    if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_crash_child <data-root>\n");
        return 2;
    }
    mini_torvek::Store store{std::filesystem::path(argv[1])};
    long long counter = store.preference({"counter"}, 0).get<long long>();
    // About 100 KB, so that a save takes long enough for kills to land inside it.
    store.set_preference({"pad"}, std::string(100000, 'x'));
    for (;;) {
        report("begin", counter + 1);
        store.set_preference({"counter"}, ++counter);
        report("saved", counter);
    }
}
