#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/thread_name.hpp"
#include "platform/desktop.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

struct ChildProcess::State {
    pid_t pid = -1;
    // Becomes readable when the child ends, so a wait blocks on it instead
    // of asking again and again; -1 where the system has none.
    int pidfd = -1;
    std::mutex mutex;  // guards reaped and code
    bool reaped = false;
    int code = 0;

    // Piped children: one reader thread drains both streams until they
    // close or close_pipes wakes it through `wake`.
    int out_fd = -1;
    int err_fd = -1;
    int wake[2] = {-1, -1};
    std::size_t limit = 0;
    std::mutex pipe_mutex;  // guards piped
    std::condition_variable pipe_changed;
    PipedOutput piped;
    std::thread reader;

    void read_pipes() {
        base::set_current_thread_name("child-output");
        int fds[2] = {out_fd, err_fd};
        char buffer[65536];
        while (fds[0] >= 0 || fds[1] >= 0) {
            pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int r = ::poll(p, 3, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                std::lock_guard lock(pipe_mutex);
                piped.read_error = errno;
                break;
            }
            if (p[2].revents != 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0 || p[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(pipe_mutex);
                if (n < 0) piped.read_error = errno;
                if (n <= 0) {
                    fds[i] = -1;  // closed by close_pipes
                    continue;
                }
                std::string& into = i == 0 ? piped.output : piped.error;
                const std::size_t room = limit > into.size() ? limit - into.size() : 0;
                if (static_cast<std::size_t>(n) > room) piped.overflow = true;
                into.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            }
        }
        std::lock_guard lock(pipe_mutex);
        piped.complete = fds[0] < 0 && fds[1] < 0 && piped.read_error == 0;
        pipe_changed.notify_all();
    }

    void close_pipes() {
        if (reader.joinable()) {
            const char one = 1;
            while (::write(wake[1], &one, 1) < 0 && errno == EINTR) {
            }
            reader.join();
        }
        for (int* fd : {&out_fd, &err_fd, &wake[0], &wake[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Collects the exit status without blocking; true once the child ended.
    bool poll() {
        std::lock_guard lock(mutex);
        if (reaped) return true;
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno == ECHILD) {
            // Reaped elsewhere; it is gone either way.
            reaped = true;
            code = -1;
            return true;
        }
        return false;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::~ChildProcess() {
    if (!state_) return;
    state_->close_pipes();
    // Reap a child that already ended so it does not linger as a zombie.
    state_->poll();
    if (state_->pidfd >= 0) ::close(state_->pidfd);
}

namespace {

// A pipe whose ends are closed on exec; throws std::system_error.
void open_pipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot open a pipe");
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
    if (options.arguments.empty()) throw std::invalid_argument("no program to start");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        ~Cleanup() { posix_spawn_file_actions_destroy(a); }
    } cleanup{&actions};
    auto state = std::make_unique<State>();
    // The parent's ends are closed here on every path until the child runs.
    struct ParentEnds {
        int fds[2][2] = {{-1, -1}, {-1, -1}};
        ~ParentEnds() {
            for (auto& pair : fds)
                for (int fd : pair)
                    if (fd >= 0) ::close(fd);
        }
    } pipes;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipe_output) {
        open_pipe(pipes.fds[0]);
        open_pipe(pipes.fds[1]);
        posix_spawn_file_actions_adddup2(&actions, pipes.fds[0][1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipes.fds[1][1], 2);
    } else {
        const std::string out = options.output_file ? options.output_file->string() : "/dev/null";
        const std::string err = options.error_file ? options.error_file->string() : "/dev/null";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const std::string cwd = options.working_directory.string();
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever
    // this process blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&attr, 0);  // a group led by the child
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv, envp;
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + options.arguments[0]);
    state->pid = pid;
    // Opened (close-on-exec) before anything can reap the child, so it names
    // this child.
    state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::unique_ptr<ChildProcess> child(new ChildProcess(std::move(state)));
    if (options.pipe_output) {
        State& st = *child->state_;
        ::close(std::exchange(pipes.fds[0][1], -1));
        ::close(std::exchange(pipes.fds[1][1], -1));
        st.out_fd = std::exchange(pipes.fds[0][0], -1);
        st.err_fd = std::exchange(pipes.fds[1][0], -1);
        st.limit = options.pipe_limit;
        try {
            open_pipe(st.wake);
            st.reader = std::thread([&st] { st.read_pipes(); });
        } catch (...) {
            // The child runs without a reader; end it rather than leave it
            // blocked on a full pipe.
            ::kill(pid, SIGKILL);
            st.close_pipes();
            throw;
        }
    }
    return child;
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_->pid); }

bool ChildProcess::running() { return !state_->poll(); }

std::optional<int> ChildProcess::exit_code() {
    if (!state_->poll()) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->code;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    if (state_->pidfd >= 0) {
        // Blocks until the child ends or the time is up.
        for (;;) {
            if (state_->poll()) return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) return false;
            pollfd p{state_->pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
            if (r < 0 && errno != EINTR) break;  // fall back to asking below
        }
    }
    auto step = std::chrono::microseconds(200);
    for (;;) {
        if (state_->poll()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
        step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(10));
    }
}

void ChildProcess::terminate() {
    if (state_->poll()) return;
    ::kill(state_->pid, SIGKILL);
}

void ChildProcess::request_termination() {
    if (state_->poll()) return;
    ::kill(state_->pid, SIGTERM);
}

PipedOutput ChildProcess::output(std::chrono::milliseconds timeout) {
    State& st = *state_;
    std::unique_lock lock(st.pipe_mutex);
    if (st.reader.joinable() || st.out_fd >= 0) {
        st.pipe_changed.wait_for(lock, timeout, [&] { return st.piped.complete || st.piped.read_error != 0; });
    }
    return st.piped;
}

void ChildProcess::close_pipes() { state_->close_pipes(); }

namespace {

// The executable's file name: the image path when readable, else the first
// argument, else the kernel's short name.
std::string exe_name_of(const std::string& proc) {
    std::error_code ec;
    auto target = fs::read_symlink(proc + "/exe", ec);
    if (!ec) {
        std::string name = target.filename().string();
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        return name;
    }
    std::ifstream cmd(proc + "/cmdline", std::ios::binary);
    std::string first;
    if (cmd && std::getline(cmd, first, '\0') && !first.empty()) return fs::path(first).filename().string();
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::vector<ProcessEntry32W> process_snapshot() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) throw std::system_error(errno, std::generic_category(), "cannot list processes");
    std::vector<ProcessEntry32W> out;
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (*n == '\0' || !std::all_of(n, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string proc = std::string("/proc/") + n;
        std::ifstream stat(proc + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) continue;  // ended meanwhile
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long long ppid = 0;
        rest >> state >> ppid;
        ProcessEntry32W entry;
        entry.pid = static_cast<std::uint32_t>(std::stoul(n));
        entry.parent = static_cast<std::uint32_t>(ppid);
        std::u16string exe = base::utf8_to_utf16(exe_name_of(proc));
        const std::size_t len = std::min<std::size_t>(exe.size(), 259);
        std::copy_n(exe.begin(), len, entry.exe);
        entry.exe[len] = 0;
        out.push_back(entry);
    }
    ::closedir(dir);
    return out;
}

std::string entry_exe_name(const ProcessEntry32W& entry) { return base::utf16_to_utf8(entry.exe, 260); }

bool process_exists(std::uint32_t pid) {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string process_image_path(std::uint32_t pid) {
    auto& d = desktop();
    const HANDLE h = d.open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!h) return {};
    const auto path = d.query_full_process_image_name(h);
    d.close_handle(h);
    return path.value_or(std::string());
}

std::string process_image_name(std::uint32_t pid) {
    const std::string path = process_image_path(pid);
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool allow_foreground_process(std::uint32_t) { return false; }

}  // namespace platform

namespace platform {

namespace {
sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void block_termination_signals() {
    sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
    // Blocks up to 32 MiB (the most the allocator allows) come from the
    // heap rather than a mapping of their own, and the heap's top is given
    // back only past 256 MiB.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Small blocks freed join their neighbours at once instead of waiting in
    // fast bins: each observation frees tens of thousands of record nodes,
    // and every larger block asked for after that swept all of them again
    // (a third of a quest run's time went to that sweep).
    ::mallopt(M_MXFAST, 0);
#endif
}

void wait_for_termination_request() {
    sigset_t set = termination_set();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
}

struct TerminationWatch::Impl {
    std::function<void(int)> on_request;
    sigset_t previous;
    std::atomic<bool> ending{false};
    std::jthread watcher;
};

TerminationWatch::TerminationWatch(std::function<void(int)> on_request) : impl_(std::make_unique<Impl>()) {
    impl_->on_request = std::move(on_request);
    sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &impl_->previous);
    Impl* impl = impl_.get();
    impl_->watcher = std::jthread([impl] {
        base::set_current_thread_name("termination-watch");
        sigset_t wanted = termination_set();
        while (true) {
            int sig = 0;
            if (::sigwait(&wanted, &sig) != 0) continue;
            if (impl->ending.load()) return;
            if (impl->on_request) impl->on_request(sig);
        }
    });
}

TerminationWatch::~TerminationWatch() {
    impl_->ending.store(true);
    // Directed at the watcher alone, so no other thread sees it.
    ::pthread_kill(impl_->watcher.native_handle(), SIGTERM);
    impl_->watcher.join();
    ::pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace platform
