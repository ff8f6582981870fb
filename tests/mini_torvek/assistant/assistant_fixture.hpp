#pragma once
// Shared set-up of the assistant tests: the catalog reads the product
// version of the built program's resources.

#include <filesystem>

#include "mini_torvek/core/paths.hpp"

namespace assistant_tests {

inline void use_built_resources() {
    static const bool done = [] {
        const std::filesystem::path bin = TORVEK_BIN_DIR;
        mini_torvek::set_engine_folders(bin, bin / "resources");
        return true;
    }();
    (void)done;
}

}  // namespace assistant_tests
