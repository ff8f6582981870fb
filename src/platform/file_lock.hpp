#pragma once
// Byte-range locks on lock files, and deletion that never follows a link.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace platform {

// The entry at the path is a link where a plain file was required.
class LinkedPathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open lock file. The lock on its first byte belongs to this open file,
// not to the process, so two owners inside one process exclude each other as
// two processes do.
class LockFile {
public:
    // Opens (creating) the file for reading and appending without following a
    // link; writes `fill` into an empty file. Throws LinkedPathError when the
    // path is a link, std::system_error on other failures.
    explicit LockFile(const std::filesystem::path& path, char fill = '1');
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Tries once, without waiting, to lock the first byte.
    bool try_lock();
    // Waits up to `limit` for the first byte; false when another owner still
    // holds it then. For locks that every owner holds only briefly.
    bool lock_within(std::chrono::milliseconds limit);
    void unlock();

private:
    int fd_ = -1;
    bool locked_ = false;
};

// True when some owner holds the first byte of the file (probed without
// waiting and released at once). Throws as LockFile's constructor does.
bool lock_file_busy(const std::filesystem::path& path);

// True when the tree under `folder` (the folder itself included) holds a
// symbolic link or junction anywhere. Links are never followed.
bool tree_has_link(const std::filesystem::path& folder);

// Deletes the folder and everything in it without following any link: each
// entry is opened relative to its parent with no-follow flags and checked
// again at the moment it is removed. Stops with LinkedPathError at the first
// link found, std::system_error on other failures.
void remove_tree_no_follow(const std::filesystem::path& folder);

}  // namespace platform
