// A second program writing display-log rows into a logs folder that another
// process writes too.
//   store_log_writer <logs-folder> <state-file> <rows> <tag> [max-count] [padding]
// Row i reads "<tag> <i>", every even one "중단: <tag> <i>" (an attention
// row), each followed by `padding` bytes (default 0) so that one append spans
// several pages of the file. `max-count` (default 100) is the display-log
// limit the writer compacts by. Exits 0 when every row was appended, 1 at
// the first failed append (its message on standard error).
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/store.hpp"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: store_log_writer <logs-folder> <state-file> <rows> <tag> [max-count padding]\n");
        return 2;
    }
    try {
        mini_torvek::Store store{std::filesystem::path(argv[2]), std::filesystem::path(argv[1])};
        store.set_preference({"history", "max_count"}, argc == 7 ? std::stoll(argv[5]) : 100);
        const std::string padding(argc == 7 ? std::stoul(argv[6]) : 0, 'x');
        const int rows = std::stoi(argv[3]);
        for (int i = 0; i < rows; ++i) {
            const std::string text = std::string(argv[4]) + " " + std::to_string(i);
            store.log((i % 2 == 0 ? "중단: " + text : text) + (padding.empty() ? "" : " " + padding));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
