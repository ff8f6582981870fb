// A second program writing display-log rows into a logs folder that another
// process writes too, with a small maximum so that both compact often.
//   store_log_writer <logs-folder> <state-file> <rows> <tag>
// Exits 0 when every row was appended, 1 at the first failed append (its
// message on standard error).
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/store.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: store_log_writer <logs-folder> <state-file> <rows> <tag>\n");
        return 2;
    }
    try {
        mini_torvek::Store store{std::filesystem::path(argv[2]), std::filesystem::path(argv[1])};
        store.set_preference({"history", "max_count"}, 100);
        const int rows = std::stoi(argv[3]);
        for (int i = 0; i < rows; ++i) store.log(std::string(argv[4]) + " " + std::to_string(i));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
