#include "platform/message_pipe.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/digest.hpp"

namespace platform {

namespace {

// The private folders live directly under /tmp so the socket path stays far
// below the system's limit even when TMPDIR points deep into a data folder.
constexpr const char* PIPE_FOLDER_TEMPLATE = "/tmp/tvk-XXXXXX";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int remaining_ms(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// Waits for the descriptor to become readable; false when the deadline passed.
bool poll_in(int fd, std::optional<std::chrono::steady_clock::time_point> end) {
    if (!end) return true;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(*end));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw PipeError(errno_text("pipe wait failed"));
    }
}

// Reads exactly `size` bytes. Returns the number read before a clean end.
std::size_t read_full(int fd, char* data, std::size_t size,
                      std::optional<std::chrono::steady_clock::time_point> end) {
    std::size_t done = 0;
    while (done < size) {
        if (!poll_in(fd, end)) throw PipeError("pipe read timed out");
        ssize_t r = ::recv(fd, data + done, size - done, 0);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r == 0) {
            return done;
        } else if (errno != EINTR) {
            throw PipeError(errno_text("pipe read failed"));
        }
    }
    return done;
}

// This user's folder of named pipes, made private on first use and checked
// on every use.
std::string private_pipe_folder() {
    const std::string folder = "/tmp/tvk-u" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw PipeError(errno_text("cannot create the pipe folder"));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) throw PipeError(errno_text("cannot check the pipe folder"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        throw PipeError("the pipe folder is not private to this user");
    }
    return folder;
}

// The socket path of a chosen pipe name.
std::string named_pipe_path(std::string_view name) {
    constexpr std::string_view WINDOWS_PREFIX = "\\\\.\\pipe\\";
    if (name.starts_with(WINDOWS_PREFIX)) name.remove_prefix(WINDOWS_PREFIX.size());
    const bool plain = !name.empty() && name.size() <= 80 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    }) && name != "." && name != "..";
    if (!plain) throw PipeError("invalid pipe name");
    return private_pipe_folder() + "/" + std::string(name);
}

void set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

PipeConnection::PipeConnection(int fd) : fd_(fd) {}

PipeConnection::~PipeConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void PipeConnection::send(std::string_view message) { send(std::span<const std::string_view>(&message, 1)); }

void PipeConnection::send(std::span<const std::string_view> parts) {
    std::size_t total = 0;
    for (const auto part : parts) total += part.size();
    if (total > 0xffffffffu) throw PipeError("message too large for the pipe");
    const std::uint32_t n = static_cast<std::uint32_t>(total);
    unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    // The header, then each part; a message is a handful of parts.
    constexpr std::size_t MAX_PARTS = 8;
    if (parts.size() + 1 > MAX_PARTS) throw PipeError("message has too many parts for the pipe");
    iovec iov[MAX_PARTS];
    std::size_t count = 0;
    iov[count++] = {header, 4};
    for (const auto part : parts) {
        if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    std::size_t first = 0;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = count - first;
        ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw PipeError(errno_text("pipe write failed"));
        }
        std::size_t left = static_cast<std::size_t>(r);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

std::optional<std::string> PipeConnection::receive(std::size_t max_size,
                                                   std::optional<std::chrono::milliseconds> timeout) {
    std::optional<std::chrono::steady_clock::time_point> end;
    if (timeout) end = std::chrono::steady_clock::now() + *timeout;
    unsigned char header[4];
    const std::size_t got = read_full(fd_, reinterpret_cast<char*>(header), 4, end);
    if (got == 0) return std::nullopt;
    if (got < 4) throw PipeError("pipe ended inside a message");
    const std::size_t n = static_cast<std::size_t>(header[0]) | (static_cast<std::size_t>(header[1]) << 8) |
                          (static_cast<std::size_t>(header[2]) << 16) | (static_cast<std::size_t>(header[3]) << 24);
    // The limit is checked before anything is allocated for the body.
    if (n > max_size) throw PipeError("pipe message over the limit");
    std::string body(n, '\0');
    if (read_full(fd_, body.data(), n, end) < n) throw PipeError("pipe ended inside a message");
    return body;
}

bool PipeConnection::wait_readable(std::chrono::milliseconds timeout) {
    return poll_in(fd_, std::chrono::steady_clock::now() + timeout);
}

void PipeConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool PipeConnection::peer_is_same_user() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

std::optional<std::uint32_t> PipeConnection::peer_process_id() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(cred.pid);
}

PipeListener::PipeListener(std::string_view stem) {
    std::string folder = PIPE_FOLDER_TEMPLATE;
    // mkdtemp creates the folder with mode 0700: only this user can reach the socket.
    if (::mkdtemp(folder.data()) == nullptr) throw PipeError(errno_text("cannot create the pipe folder"));
    folder_ = folder;
    listen_at(folder_ + "/" + std::string(stem) + base::random_hex(36));
}

std::unique_ptr<PipeListener> PipeListener::at_name(std::string_view name) {
    std::unique_ptr<PipeListener> listener(new PipeListener());
    listener->listen_at(named_pipe_path(name));
    return listener;
}

void PipeListener::listen_at(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close();
        throw PipeError("pipe path too long");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A name already bound belongs to another listener: it is left alone.
        const std::string text = errno == EADDRINUSE ? std::string("pipe name in use") : errno_text("cannot create the pipe");
        close();
        throw PipeError(text);
    }
    name_ = path;
    if (::listen(fd_, 1) != 0) {
        const std::string text = errno_text("cannot create the pipe");
        close();
        throw PipeError(text);
    }
}

PipeListener::~PipeListener() { close(); }

std::unique_ptr<PipeConnection> PipeListener::accept(std::chrono::milliseconds timeout, std::stop_token stop) {
    if (fd_ < 0) return nullptr;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Once stopped, a peer already waiting is still taken, without waiting.
        const bool stopping = stop.stop_requested();
        const int wait = stopping ? 0 : std::min(remaining_ms(end), 50);
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) throw PipeError(errno_text("pipe wait failed"));
        if (r > 0) {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                set_blocking(fd);
                return std::unique_ptr<PipeConnection>(new PipeConnection(fd));
            }
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                throw PipeError(errno_text("pipe accept failed"));
            }
        }
        if (stopping || std::chrono::steady_clock::now() >= end) return nullptr;
    }
}

void PipeListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!name_.empty()) {
        ::unlink(name_.c_str());
    }
    if (!folder_.empty()) {
        ::rmdir(folder_.c_str());
        folder_.clear();
    }
}

std::unique_ptr<PipeConnection> connect_pipe(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An empty or over-long name would land in the abstract namespace or be cut.
    if (name.empty() || name[0] != '/' || name.size() >= sizeof addr.sun_path) throw PipeError("invalid pipe name");
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PipeError(errno_text("cannot open the pipe"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const std::string text = errno_text("cannot join the pipe");
        ::close(fd);
        throw PipeError(text);
    }
    return std::unique_ptr<PipeConnection>(new PipeConnection(fd));
}

std::unique_ptr<PipeConnection> connect_named_pipe(std::string_view name) { return connect_pipe(named_pipe_path(name)); }

std::pair<std::unique_ptr<PipeConnection>, std::unique_ptr<PipeConnection>> pipe_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw PipeError(errno_text("socketpair"));
    return {std::unique_ptr<PipeConnection>(new PipeConnection(fds[0])),
            std::unique_ptr<PipeConnection>(new PipeConnection(fds[1]))};
}

}  // namespace platform
