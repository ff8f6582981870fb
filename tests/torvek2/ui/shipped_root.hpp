#pragma once
// Points the quest engine's data root at the data the build ships beside
// the program for as long as it lives.

#include <filesystem>

#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

struct ShippedRoot {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
};

}  // namespace torvek2::testing
