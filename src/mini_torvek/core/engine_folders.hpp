#pragma once
// The folders named by set_engine_folders (core/paths.hpp), read and put back:
// a caller that names the program's folders for a while (a test pointing the
// resource folder at a folder of its own) restores what it found.

#include <filesystem>
#include <optional>
#include <utility>

namespace mini_torvek {

using EngineFolders = std::optional<std::pair<std::filesystem::path, std::filesystem::path>>;

// Install and resource folder named so far; nothing when none were.
EngineFolders named_engine_folders();
void restore_engine_folders(EngineFolders folders);

}  // namespace mini_torvek
