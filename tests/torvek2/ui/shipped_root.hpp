#pragma once
// Points the quest engine's data root at the data the build ships beside
// the program for as long as it lives.

#include <filesystem>

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

struct ShippedRoot {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
};

// What a session on the fixture game process opens with under the shipped
// documents: the system's process calls and the shipped data root.
inline mini_torvek::ReadSources shipped_sources() {
    mini_torvek::ReadSources sources;
    sources.data_root = TORVEK_BIN_DIR;
    return sources;
}

}  // namespace torvek2::testing
