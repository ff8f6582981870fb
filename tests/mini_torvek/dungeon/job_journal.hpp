#pragma once
// What the crash tests read back from a job driver's state folder: the
// lines of its files, and the program's button-down presses in the input
// journal.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mini_torvek::dungeon {

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The program's button-down presses in the input journal.
inline std::size_t journal_presses(const std::filesystem::path& journal) {
    std::size_t out = 0;
    for (const std::string& line : lines_of(journal)) {
        if (line.rfind("program mouse ", 0) == 0 && line.find(" flags=2 ") != std::string::npos) ++out;
    }
    return out;
}

}  // namespace mini_torvek::dungeon
