#pragma once
// Whole-file replacement: the new content goes to a temporary sibling, which
// then replaces the target in one rename, so a reader (or a crash) sees either
// the old file or the new one, never a torn mix.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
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
// The same for content given in parts, written one after another: a long
// text its owner keeps in pieces is saved without being joined first.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::string_view> parts,
                       const AtomicWriteOptions& options = {});

// Syncs a folder's entries to disk (after a rename or removal inside it).
void sync_directory(const std::filesystem::path& folder);

// Reads a whole regular file; throws std::system_error when it cannot be
// read. Anything else in the file's place (a FIFO, a device, a folder) is
// refused at once, never waited on. Stops after `max_bytes` + 1 bytes, so a
// caller with a size limit can tell a file over it without reading it all.
std::string read_file(const std::filesystem::path& path,
                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace base
