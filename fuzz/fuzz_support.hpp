// Small helpers the fuzz targets share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fuzz_support {

// A broken promise of the code under test: report it and stop the run.
[[noreturn]] inline void bug(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A scratch path of this fuzzing process in the temporary folder.
inline std::filesystem::path scratch_path(std::string_view stem) {
    return std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(getpid()));
}

}  // namespace fuzz_support
