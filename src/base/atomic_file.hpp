#pragma once
// Whole-file replacement: the new content goes to a temporary sibling, which
// then replaces the target in one rename, so a reader (or a crash) sees either
// the old file or the new one, never a torn mix.

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

struct AtomicWriteOptions {
    // Sync the temporary file before the rename and the folder after it, so the
    // replacement survives a power loss. Costs one or two disk flushes.
    bool sync = false;
    // Name of the temporary sibling. Empty: a fresh unique name beside the target.
    std::string temp_name;
    // Permission bits of the new file.
    unsigned mode = 0644;
};

// Throws std::system_error when any step fails; the temporary file is removed
// and the target is left as it was.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       const AtomicWriteOptions& options = {});

// Syncs a folder's entries to disk (after a rename or removal inside it).
void sync_directory(const std::filesystem::path& folder);

// Reads a whole file; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace base
