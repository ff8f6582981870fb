#include "platform/fs.hpp"
#include "platform/stat_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

const std::string_view EXECUTABLE_SUFFIX = "";
const std::string_view SHARED_LIBRARY_SUFFIX = ".so";

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode);
}

std::filesystem::path absolute_unresolved(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).lexically_normal();
}

bool lexically_within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // trailing separator
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

bool path_or_ancestor_linked(const std::filesystem::path& path) {
    // A path that leads somewhere is answered by one look-up in which the
    // system refuses to pass any link, the last step included.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return false;
    }
    if (errno == ELOOP) return true;
    // A missing step, a refused one or a system without the call: each step
    // is looked at in turn.
    // Walked as the system walks it, step by step from the root: a ".." after
    // a link leaves the link's target, not the folder the text names, so the
    // text is never folded before the link test.
    std::filesystem::path current;
    for (const auto& step : std::filesystem::absolute(path)) {
        if (step.empty()) continue;  // a trailing separator
        current /= step;
        if (is_link(current)) return true;
    }
    return false;
}

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    id.link_count = static_cast<std::uint64_t>(st.st_nlink);
    id.is_regular = S_ISREG(st.st_mode);
    id.is_directory = S_ISDIR(st.st_mode);
    id.is_link = S_ISLNK(st.st_mode);
    return id;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + path.string());
    }
    return identity_of(st);
}

std::optional<FileIdentity> target_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + path.string());
    }
    return identity_of(st);
}

std::optional<FileIdentity> target_identity_if_inspectable(const std::filesystem::path& path) {
    try {
        return target_identity(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) {
    // Without waiting: opening a FIFO for reading would otherwise block until
    // a writer comes. The caller tells a regular file by identity().
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

FileIdentity ReadOnlyFile::identity() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot inspect an open file");
    return identity_of(st);
}

std::string ReadOnlyFile::read_at_most(std::size_t max_bytes) {
    std::string out;
    // A regular file is read in one call sized by what it holds, one byte
    // more to see that it did not grow, instead of zeroing and offering
    // 64 KiB twice; anything more comes in 64 KiB chunks.
    constexpr std::size_t CHUNK = 1 << 16;
    std::size_t chunk = CHUNK;
    std::size_t held = 0;  // a regular file's size, else 0
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        held = static_cast<std::size_t>(st.st_size);
        chunk = held + 1;
    }
    constexpr std::size_t MAX_ONE_READ = 0x7ffff000;
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(chunk, max_bytes - out.size());
        const std::size_t at = out.size();
        out.resize(at + want);
        const ssize_t got = ::read(fd_, out.data() + at, want);
        if (got < 0) {
            if (errno == EINTR) {
                out.resize(at);
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read an open file");
        }
        out.resize(at + static_cast<std::size_t>(got));
        if (got == 0) break;
        // A regular file answers short only at its end (or past what one
        // call may move, about 2 GiB).
        if (held != 0 && static_cast<std::size_t>(got) < want && want < MAX_ONE_READ) break;
        chunk = CHUNK;
    }
    return out;
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read an open file");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

AppendFile::AppendFile(const std::filesystem::path& path) {
    // Read and write, so the last byte can be checked; without waiting, so a
    // FIFO is never opened for I/O.
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
    }
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<char> AppendFile::last_byte() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot inspect an open file");
    if (st.st_size == 0) return std::nullopt;
    char c = 0;
    for (;;) {
        const ssize_t got = ::pread(fd_, &c, 1, st.st_size - 1);
        if (got == 1) return c;
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return std::nullopt;  // cut short meanwhile
        throw std::system_error(errno, std::generic_category(), "cannot read an open file");
    }
}

void AppendFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write an open file");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AppendFile::truncate(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot truncate an open file");
    }
}

void AppendFile::sync() {
    if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "cannot sync an open file");
}

NewFile::NewFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

void NewFile::write(std::string_view bytes) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "cannot write closed " + path_.string());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void NewFile::sync() {
    if (fd_ < 0 || ::fsync(fd_) != 0) {
        throw std::system_error(fd_ < 0 ? EBADF : errno, std::generic_category(), "cannot sync " + path_.string());
    }
}

void NewFile::close() {
    if (fd_ < 0) return;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path_.string());
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot rename " + from.string() + " to " + to.string());
    }
}

std::uint64_t available_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read free space of " + path.string());
    }
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "cannot find the running executable");
    return p;
}

}  // namespace platform
