#include "platform/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool set_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        fail("cannot lock");
    }
}

// Scans an open folder; closes it. `dir_fd` is consumed.
bool scan_for_link(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        fail("cannot read folder");
    }
    bool found = false;
    while (!found) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                ::closedir(dir);
                fail("cannot read folder");
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ::closedir(dir);
            fail("cannot inspect entry");
        }
        if (S_ISLNK(st.st_mode)) {
            found = true;
        } else if (S_ISDIR(st.st_mode)) {
            int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (errno == ELOOP || errno == ENOTDIR) {
                    found = true;  // replaced by a link meanwhile
                    break;
                }
                ::closedir(dir);
                fail("cannot open folder");
            }
            found = scan_for_link(child);
        }
    }
    ::closedir(dir);
    return found;
}

// Empties the open folder; closes it. `dir_fd` is consumed.
void empty_folder(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        fail("cannot read folder");
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) fail("cannot read folder");
            return;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot inspect entry");
        if (S_ISLNK(st.st_mode)) throw LinkedPathError(std::string("link inside the tree: ") + e->d_name);
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (errno == ELOOP || errno == ENOTDIR) {
                    throw LinkedPathError(std::string("link inside the tree: ") + e->d_name);
                }
                fail("cannot open folder");
            }
            // The opened folder must be the one just inspected, not a swap.
            struct stat opened {};
            if (::fstat(child, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
                ::close(child);
                throw LinkedPathError(std::string("folder changed while removed: ") + e->d_name);
            }
            empty_folder(child);
            if (::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) fail("cannot remove folder");
        } else {
            // unlinkat removes the entry itself, never what a link points to.
            if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) fail("cannot remove file");
        }
    }
}

int open_folder_no_follow(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat st {};
            if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                throw LinkedPathError("the folder is a link: " + folder.string());
            }
        }
        fail("cannot open " + folder.string());
    }
    return fd;
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path, char fill) {
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        if (errno == ELOOP) throw LinkedPathError("the lock file is a link: " + path.string());
        fail("cannot open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
        fail("cannot inspect " + path.string());
    }
    if (st.st_size == 0) {
        if (::write(fd_, &fill, 1) != 1) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
            fail("cannot write " + path.string());
        }
    }
}

LockFile::~LockFile() {
    if (fd_ >= 0) {
        if (locked_) set_lock(fd_, F_UNLCK);
        ::close(fd_);
    }
}

bool LockFile::try_lock() {
    if (locked_) return true;
    locked_ = set_lock(fd_, F_WRLCK);
    return locked_;
}

bool LockFile::lock_within(std::chrono::milliseconds limit) {
    // No timed form of the blocking lock exists: short waits that grow,
    // since a holder keeps it for one file operation.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(50);
    while (!try_lock()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return true;
}

void LockFile::unlock() {
    if (!locked_) return;
    set_lock(fd_, F_UNLCK);
    locked_ = false;
}

bool lock_file_busy(const std::filesystem::path& path) {
    LockFile probe(path);
    if (!probe.try_lock()) return true;
    probe.unlock();
    return false;
}

bool tree_has_link(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) fail("cannot inspect " + folder.string());
    if (S_ISLNK(st.st_mode)) return true;
    return scan_for_link(open_folder_no_follow(folder));
}

void remove_tree_no_follow(const std::filesystem::path& folder) {
    const int fd = open_folder_no_follow(folder);
    empty_folder(fd);
    // The folder's name is checked once more just before it goes.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) fail("cannot inspect " + folder.string());
    if (S_ISLNK(st.st_mode)) throw LinkedPathError("the folder is a link: " + folder.string());
    if (::rmdir(folder.c_str()) != 0) fail("cannot remove " + folder.string());
}

}  // namespace platform
