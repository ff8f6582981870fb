#include "base/atomic_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.hpp"

namespace base {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void sync_directory(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) fail("cannot sync folder", folder, err);
}

void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       const AtomicWriteOptions& options) {
    write_file_atomic(target, std::span<const std::string_view>(&content, 1), options);
}

void write_file_atomic(const std::filesystem::path& target, std::span<const std::string_view> parts,
                       const AtomicWriteOptions& options) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string temp_name = options.temp_name.empty()
                                      ? "." + target.filename().string() + "." + random_hex(12) + ".tmp"
                                      : options.temp_name;
    const std::filesystem::path temp = folder / temp_name;

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(options.mode));
    if (fd < 0) fail("cannot create", temp, errno);
    try {
        for (const std::string_view part : parts) write_all(fd, part, temp);
        if (options.sync && ::fsync(fd) != 0) fail("cannot sync", temp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail("cannot close", temp, err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail("cannot replace", target, err);
    }
    if (options.sync) sync_directory(folder);
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Opened without waiting: a FIFO or a device in a file's place is refused
    // below instead of blocking the caller until someone writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail("cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot inspect", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("not a regular file:", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    std::string out;
    char buffer[65536];
    while (out.size() <= max_bytes) {
        // One byte past the limit, so a caller can tell a file over it.
        const std::size_t left = max_bytes - out.size();
        const std::size_t want = left >= sizeof buffer ? sizeof buffer : left + 1;
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail("cannot read", path, err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace base
