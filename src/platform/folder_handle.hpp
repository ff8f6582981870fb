#pragma once
// A folder opened once, without following a link at any step of its path,
// and every later access to names inside it made relative to that handle
// without following a link at the last step either. A folder swapped for a
// link after it was opened therefore cannot redirect those accesses. On
// Windows this is a directory handle opened with reparse points refused.
//
// Threads: one handle may be used by several threads; each call is one
// system call on the open folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace platform {

class FolderHandle {
public:
    // Opens every element of the absolute form of `path` in turn, refusing
    // a link at any of them. Throws std::system_error (ELOOP or ENOTDIR for
    // a link).
    explicit FolderHandle(const std::filesystem::path& path);
    ~FolderHandle();
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Identity of the open folder itself.
    FileIdentity identity() const;
    // True when the folder belongs to the user this process runs as.
    bool owned_by_current_user() const;

    // Entry `name` (one plain name) inside the folder; nothing when absent.
    // Links are reported, not followed.
    std::optional<FileIdentity> entry(std::string_view name) const;
    bool exists(std::string_view name) const { return entry(name).has_value(); }
    // The names of the entries in the folder ("." and ".." left out), in no
    // particular order. Throws std::system_error.
    std::vector<std::string> names() const;
    // Reads at most `max_bytes` of the regular file `name` (a link refused);
    // a result longer than the limit means the file is longer. `opened`, when
    // given, receives the identity of the file that was opened, so a caller
    // can tell it is the one it tested before. Throws std::system_error.
    std::string read(std::string_view name, std::size_t max_bytes, FileIdentity* opened = nullptr) const;
    // Creates `name` exclusively with the given permission bits and writes
    // `bytes`; an existing entry (a link included) fails with EEXIST.
    void create(std::string_view name, std::string_view bytes, unsigned mode = 0600) const;
    // Renames `from` to `to` inside the folder, replacing a file at `to`.
    void rename(std::string_view from, std::string_view to) const;
    // Removes the file `name`; false when it was not there.
    bool remove(std::string_view name) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace platform
