#include "platform/folder_handle.hpp"
#include "platform/stat_identity.hpp"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void fail(int e, const std::string& what) { throw std::system_error(e, std::generic_category(), what); }

// One plain name: no separator, not empty, not "." or "..".
std::string plain(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        fail(EINVAL, "not a plain name: " + std::string(name));
    }
    return std::string(name);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

FolderHandle::FolderHandle(const std::filesystem::path& path) : path_(absolute_unresolved(path)) {
    int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) fail(errno, "cannot open /");
    for (const auto& part : path_.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        // O_NOFOLLOW with O_DIRECTORY refuses a link at this step.
        const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(current);
        if (next < 0) fail(error, "cannot open folder " + path_.string());
        current = next;
    }
    fd_ = current;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileIdentity FolderHandle::identity() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno, "cannot query folder " + path_.string());
    return identity_of(st);
}

bool FolderHandle::owned_by_current_user() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid();
}

std::optional<FileIdentity> FolderHandle::entry(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_, plain(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "cannot query " + std::string(name));
    }
    return identity_of(st);
}

std::vector<std::string> FolderHandle::names() const {
    // The listing reads its own descriptor of the open folder, from the start.
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) fail(errno, "cannot list folder " + path_.string());
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const int error = errno;
        ::close(copy);
        fail(error, "cannot list folder " + path_.string());
    }
    std::vector<std::string> out;
    errno = 0;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) fail(error, "cannot list folder " + path_.string());
    return out;
}

std::string FolderHandle::read(std::string_view name, std::size_t max_bytes, FileIdentity* opened) const {
    Fd file(::openat(fd_, plain(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) fail(errno, "cannot open " + std::string(name));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(errno, "cannot query " + std::string(name));
    if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file: " + std::string(name));
    if (opened != nullptr) *opened = identity_of(st);
    std::string out;
    char buffer[65536];
    while (out.size() <= max_bytes) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot read " + std::string(name));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > max_bytes + 1) out.resize(max_bytes + 1);
    return out;
}

void FolderHandle::create(std::string_view name, std::string_view bytes, unsigned mode) const {
    Fd file(::openat(fd_, plain(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (file.get() < 0) fail(errno, "cannot create " + std::string(name));
    // The mask of the process does not widen or narrow what was asked.
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) fail(errno, "cannot set the mode of " + std::string(name));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write " + std::string(name));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) fail(errno, "cannot sync " + std::string(name));
    if (::close(file.release()) != 0) fail(errno, "cannot close " + std::string(name));
}

void FolderHandle::rename(std::string_view from, std::string_view to) const {
    if (::renameat(fd_, plain(from).c_str(), fd_, plain(to).c_str()) != 0) fail(errno, "cannot rename " + std::string(from));
}

bool FolderHandle::remove(std::string_view name) const {
    if (::unlinkat(fd_, plain(name).c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    fail(errno, "cannot remove " + std::string(name));
}

}  // namespace platform
