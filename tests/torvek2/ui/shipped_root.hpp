#pragma once
// The data the build ships beside the program, as the data root the quest
// engine's readers are handed.

#include <filesystem>

#include "mini_torvek/memory/native_readonly.hpp"

namespace torvek2::testing {

struct ShippedRoot {
    std::filesystem::path path{TORVEK_BIN_DIR};
};

// What a session on the fixture game process opens with under the shipped
// documents: the system's process calls and the shipped data root.
inline mini_torvek::ReadSources shipped_sources() {
    mini_torvek::ReadSources sources;
    sources.data_root = TORVEK_BIN_DIR;
    return sources;
}

}  // namespace torvek2::testing
