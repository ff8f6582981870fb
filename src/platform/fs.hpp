#pragma once
// File-system facts the program checks before it trusts a path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The executable name suffix of this platform ("" here, ".exe" on Windows).
extern const std::string_view EXECUTABLE_SUFFIX;
// The file name suffix of a shared library (".so" here, ".dll" on Windows).
extern const std::string_view SHARED_LIBRARY_SUFFIX;

// True when the path itself is a symbolic link or a directory junction
// (the path is not followed).
bool is_link(const std::filesystem::path& path);

// Makes `path` absolute and lexically normal without resolving links.
std::filesystem::path absolute_unresolved(const std::filesystem::path& path);

// True when `candidate` equals `root` or lies below it, compared by path
// elements (both should be resolved first).
bool lexically_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

// True when the absolute form of `path`, or any of its ancestors, is a link.
// The path is walked as the system walks it: "a/link/../b" passes through
// "a/link" and so counts as linked.
bool path_or_ancestor_linked(const std::filesystem::path& path);

// Identity of a file: equal identities mean the same, unchanged file.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t link_count = 0;
    bool is_regular = false;
    bool is_directory = false;
    bool is_link = false;

    bool same_file(const FileIdentity& other) const { return volume == other.volume && file == other.file; }
    bool operator==(const FileIdentity&) const = default;
};

// Identity of the entry at `path` (links are not followed);
// nothing when it does not exist.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Identity of what `path` leads to, links followed at every step;
// nothing when it leads nowhere.
std::optional<FileIdentity> target_identity(const std::filesystem::path& path);
// The same, with nothing also when the path cannot be inspected at all (no
// permission, an I/O error): for keepers to whom such a file never holds.
std::optional<FileIdentity> target_identity_if_inspectable(const std::filesystem::path& path);

// A file opened for reading without following a link at its last step, so
// that what was checked by identity is exactly what is read. Opening never
// waits: a FIFO opens at once and shows in identity() as not regular.
class ReadOnlyFile {
public:
    // Throws std::system_error (ELOOP when the path itself is a link).
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Identity of the open file itself.
    FileIdentity identity() const;
    // Reads from the current position until the end or `max_bytes`.
    std::string read_at_most(std::size_t max_bytes);
    // Reads up to `size` bytes at `offset` without moving the current
    // position; answers fewer only at the end of the file. Safe to call from
    // one thread at a time per file.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t size) const;
    // The descriptor, for other platform calls on the same open file.
    int native_handle() const { return fd_; }

private:
    int fd_ = -1;
};

// A regular file opened for appending (created when missing) without
// following a link at its last step. Anything else in its place (a FIFO, a
// device) is refused at once, never waited on.
class AppendFile {
public:
    // Throws std::system_error (ELOOP for a link, EINVAL for a file that is not regular).
    explicit AppendFile(const std::filesystem::path& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // The file's last byte, nothing when it is empty.
    std::optional<char> last_byte();
    // Writes all of `bytes` at the end; throws std::system_error.
    void append(std::string_view bytes);
    // Cuts the file to its first `size` bytes; throws std::system_error.
    void truncate(std::uint64_t size);
    // Flushes the file's content and size to the disk; throws std::system_error.
    void sync();

private:
    int fd_ = -1;
};

// A file that did not exist before: created exclusively (an existing entry,
// a link included, fails with EEXIST), written from the start, optionally
// synced to disk. The destructor closes it; it never removes it.
class NewFile {
public:
    // Throws std::system_error.
    explicit NewFile(const std::filesystem::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(std::string_view bytes);
    // Flushes the file's content and size to the disk.
    void sync();
    // Closes the file, reporting a failed close; later calls do nothing.
    void close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Renames `from` to `to` in one step, failing with EEXIST instead of
// replacing an existing `to` (a file or a folder). Throws std::system_error.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Bytes that this program may still write on the volume that holds the
// existing `path`. Throws std::system_error.
std::uint64_t available_bytes(const std::filesystem::path& path);

// The full path of the running executable.
std::filesystem::path executable_path();

}  // namespace platform
