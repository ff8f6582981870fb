// The process-memory calls on Linux: /proc for regions, modules, the image
// path and the start time, process_vm_readv for reads and a process
// descriptor for waits.
#include "platform/process_memory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

base::WallTime filetime_to_utc(std::uint64_t filetime) {
    // 100 ns ticks since 1601 to microseconds since 1970, halves to even.
    const std::int64_t ticks = static_cast<std::int64_t>(filetime) - static_cast<std::int64_t>(FILETIME_UNIX_EPOCH);
    std::int64_t micros = ticks / 10;
    std::int64_t rest = ticks % 10;
    if (rest < 0) {
        rest += 10;
        --micros;
    }
    if (rest > 5 || (rest == 5 && (micros & 1) != 0)) ++micros;
    return base::WallTime{std::chrono::microseconds(micros)};
}

std::uint32_t ProcessMemoryApi::read_process_memory_batch(ProcessHandle process, std::span<ReadRange> ranges) {
    for (auto& r : ranges) r.copied = 0;
    for (auto& r : ranges) {
        const ReadResult one = read_process_memory(process, r.address, r.buffer, r.size);
        r.copied = one.copied;
        if (!one.complete(r.size)) return one.error == ERROR_SUCCESS ? ERROR_PARTIAL_COPY : one.error;
    }
    return ERROR_SUCCESS;
}

std::uint32_t ProcessMemoryApi::get_process_id(ProcessHandle) { return 0; }

namespace {

constexpr std::size_t MAX_PATH_CHARS = 32'768;

std::uint32_t error_from_errno(int e) {
    switch (e) {
        case EPERM:
        case EACCES: return ERROR_ACCESS_DENIED;
        case EFAULT: return ERROR_PARTIAL_COPY;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;  // ESRCH, ENOENT, EINVAL: no such process
    }
}

// One line of /proc/<pid>/maps.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string perms;
    std::uint64_t offset = 0;
    std::string device;
    std::uint64_t inode = 0;
    std::string path;
};

// The text of a map table line up to its next space; `line` moves past it
// and the spaces after it.
std::string_view next_field(std::string_view& line) {
    const auto space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    const auto rest = space == std::string_view::npos ? std::string_view::npos : line.find_first_not_of(' ', space);
    line = rest == std::string_view::npos ? std::string_view() : line.substr(rest);
    return field;
}

bool number_field(std::string_view text, std::uint64_t& out, int base) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The map table, read in one go and parsed in place: a region walk or a
// module enumeration reads it whole, and a session opening reads it more
// than once.
bool read_maps(pid_t pid, std::vector<Mapping>& out, std::uint32_t& error) {
    out.clear();
    const std::string file = "/proc/" + std::to_string(pid) + "/maps";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = error_from_errno(errno == 0 ? ESRCH : errno);
        return false;
    }
    std::string text;
    std::array<char, 16384> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        Mapping m;
        const std::string_view range = next_field(line);
        const auto dash = range.find('-');
        if (dash == std::string_view::npos || !number_field(range.substr(0, dash), m.start, 16) ||
            !number_field(range.substr(dash + 1), m.end, 16)) {
            continue;
        }
        m.perms = next_field(line);
        if (!number_field(next_field(line), m.offset, 16)) continue;
        m.device = next_field(line);
        if (!number_field(next_field(line), m.inode, 10)) m.inode = 0;
        m.path = line;
        constexpr std::string_view deleted = " (deleted)";
        if (m.path.size() > deleted.size() && m.path.ends_with(deleted)) m.path.resize(m.path.size() - deleted.size());
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
    error = ERROR_SUCCESS;
    return true;
}

bool is_file(const Mapping& m) { return !m.path.empty() && m.path.front() == '/'; }

MemoryBasicInformation64 describe(const Mapping& m) {
    MemoryBasicInformation64 info;
    info.BaseAddress = m.start;
    info.AllocationBase = m.start;
    info.RegionSize = m.end - m.start;
    const bool r = m.perms.size() > 0 && m.perms[0] == 'r';
    const bool w = m.perms.size() > 1 && m.perms[1] == 'w';
    const bool x = m.perms.size() > 2 && m.perms[2] == 'x';
    const bool shared = m.perms.size() > 3 && m.perms[3] == 's';
    const bool file = is_file(m) || m.path == "[vdso]" || m.path == "[vvar]" || m.path == "[vsyscall]";
    info.Type = file ? MEM_IMAGE : (shared ? MEM_MAPPED : MEM_PRIVATE);
    if (!r && !w && !x) {
        // An anonymous mapping without access is address space held back,
        // which Windows calls reserved.
        info.State = file ? MEM_COMMIT : MEM_RESERVE;
        info.Protect = file ? PAGE_NOACCESS : 0;
    } else {
        info.State = MEM_COMMIT;
        const bool copy_on_write = w && file && !shared;
        if (x) info.Protect = w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
        else if (w) info.Protect = copy_on_write ? PAGE_WRITECOPY : PAGE_READWRITE;
        else info.Protect = PAGE_READONLY;
    }
    info.AllocationProtect = info.Protect;
    return info;
}

// Modules: the files mapped from offset 0, once each, in address order.
std::vector<const Mapping*> modules_of(const std::vector<Mapping>& maps) {
    std::vector<const Mapping*> out;
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& m : maps) {
        if (!is_file(m) || m.offset != 0) continue;
        if (seen.insert({m.device, m.inode}).second) out.push_back(&m);
    }
    return out;
}

std::optional<std::uint64_t> start_ticks(pid_t pid, char* state = nullptr) {
    // Asked at every process open: read with plain calls, not streams.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The command name in parentheses may hold spaces; fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 2);
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view field;
    // Field 3 (state) is the first after the name; start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        std::size_t at = 0;
        while (at < rest.size() && blank(rest[at])) ++at;
        if (at == rest.size()) return std::nullopt;
        std::size_t end = at;
        while (end < rest.size() && !blank(rest[end])) ++end;
        field = rest.substr(at, end - at);
        rest.remove_prefix(end);
        if (i == 3 && state != nullptr) *state = field.front();
    }
    std::uint64_t v = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), v).ec != std::errc{}) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> boot_time_seconds() {
    static const std::optional<std::uint64_t> btime = [] () -> std::optional<std::uint64_t> {
        std::ifstream in("/proc/stat");
        std::string key;
        std::uint64_t value = 0;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            if ((fields >> key) && key == "btime" && (fields >> value)) return value;
        }
        return std::nullopt;
    }();
    return btime;
}

class LinuxProcessMemory final : public ProcessMemoryApi {
public:
    OpenedProcess open_process(std::uint32_t pid, std::uint32_t rights) override {
        if ((rights != PROCESS_READ_RIGHTS && rights != SYNCHRONIZE) || pid == 0 || pid > INT_MAX) {
            return {0, ERROR_INVALID_PARAMETER};
        }
        const auto p = static_cast<pid_t>(pid);
        // Opening the same pid again while its process runs finds the same
        // process: its descriptor and start time are taken over, not asked
        // for again. It must still run after the access check, so that check
        // and every answer belong to that one process; otherwise the pid is
        // opened afresh.
        std::shared_ptr<const ProcessFd> process = last_process(p);
        if (process && (!memory_readable(p, rights).second || !still_running(process->fd))) process.reset();
        std::shared_ptr<ProcessFd> fresh;
        if (!process) {
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
            if (pidfd < 0) return {0, error_from_errno(errno)};
            fresh = std::make_shared<ProcessFd>();
            fresh->fd = pidfd;
            fresh->pid = p;
            if (const auto [error, readable] = memory_readable(p, rights); !readable) return {0, error};
            const auto ticks = start_ticks(p);
            if (!ticks) return {0, ERROR_INVALID_PARAMETER};
            fresh->start = *ticks;
            process = fresh;
        }
        auto entry = std::make_shared<Entry>();
        entry->pid = p;
        entry->process = process;
        entry->pidfd = process->fd;
        entry->rights = rights;
        entry->start = process->start;
        std::lock_guard lock(mutex_);
        if (fresh) last_process_ = std::move(fresh);
        const ProcessHandle h = next_;
        next_ += 4;
        handles_[h] = std::move(entry);
        return {h, ERROR_SUCCESS};
    }

    TextResult query_full_process_image_name(ProcessHandle process) override {
        auto e = find(process);
        if (!e) return {{}, ERROR_INVALID_HANDLE};
        if (e->rights != PROCESS_READ_RIGHTS) return {{}, ERROR_ACCESS_DENIED};
        std::string buffer(MAX_PATH_CHARS, '\0');
        const auto n = ::readlink(("/proc/" + std::to_string(e->pid) + "/exe").c_str(), buffer.data(), buffer.size());
        if (n < 0) return {{}, error_from_errno(errno)};
        if (static_cast<std::size_t>(n) >= buffer.size()) return {{}, ERROR_INSUFFICIENT_BUFFER};
        buffer.resize(static_cast<std::size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
        return {buffer, ERROR_SUCCESS};
    }

    ProcessTimes get_process_times(ProcessHandle process) override {
        auto e = find(process);
        if (!e) return {0, ERROR_INVALID_HANDLE};
        if (e->rights != PROCESS_READ_RIGHTS) return {0, ERROR_ACCESS_DENIED};
        // While the handle's process has not ended its pid cannot pass to
        // another process, so the start time read at opening still holds.
        // An ended one is looked up again: still there only as an ended
        // process (not yet reaped); a running process at its pid is
        // another one, even when it started within the same clock tick.
        bool same = true;
        if (!still_running(e->pidfd)) {
            char state = 'R';
            const auto ticks = start_ticks(e->pid, &state);
            same = ticks && *ticks == e->start && (state == 'Z' || state == 'X');
        }
        const auto boot = boot_time_seconds();
        if (!same || !boot) return {0, ERROR_INVALID_PARAMETER};
        const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
        const std::uint64_t since_epoch = *boot * 10'000'000ull + (e->start * 10'000'000ull) / hz;
        return {FILETIME_UNIX_EPOCH + since_epoch, ERROR_SUCCESS};
    }

    ReadResult read_process_memory(ProcessHandle process, std::uint64_t address, void* buffer,
                                   std::size_t size) override {
        auto e = find(process);
        if (!e) return {0, ERROR_INVALID_HANDLE};
        if (e->rights != PROCESS_READ_RIGHTS) return {0, ERROR_ACCESS_DENIED};
        if (size == 0) return {0, ERROR_SUCCESS};
        iovec local{buffer, size};
        iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
        const ssize_t n = ::process_vm_readv(e->pid, &local, 1, &remote, 1, 0);
        if (n < 0) return {0, error_from_errno(errno)};
        if (static_cast<std::size_t>(n) < size) return {static_cast<std::size_t>(n), ERROR_PARTIAL_COPY};
        return {size, ERROR_SUCCESS};
    }

    std::uint32_t read_process_memory_batch(ProcessHandle process, std::span<ReadRange> ranges) override {
        for (auto& r : ranges) r.copied = 0;
        auto e = find(process);
        if (!e) return ERROR_INVALID_HANDLE;
        if (e->rights != PROCESS_READ_RIGHTS) return ERROR_ACCESS_DENIED;
        constexpr std::size_t MAX_IOV = IOV_MAX;
        // A guarded read checks a few hundred ranges in one batch, over and
        // over: the thread's vectors are reused rather than grown from empty
        // on every call (every element is written before the call).
        thread_local std::vector<iovec> local;
        thread_local std::vector<iovec> remote;
        for (std::size_t first = 0; first < ranges.size(); first += MAX_IOV) {
            const std::size_t count = std::min(MAX_IOV, ranges.size() - first);
            local.clear();
            remote.clear();
            local.reserve(count);
            remote.reserve(count);
            std::size_t wanted = 0;
            for (std::size_t i = first; i < first + count; ++i) {
                local.push_back({ranges[i].buffer, ranges[i].size});
                remote.push_back({reinterpret_cast<void*>(static_cast<std::uintptr_t>(ranges[i].address)), ranges[i].size});
                wanted += ranges[i].size;
            }
            const ssize_t n = ::process_vm_readv(e->pid, local.data(), count, remote.data(), count, 0);
            if (n < 0) return error_from_errno(errno);
            // The system stops at the first range it cannot finish.
            std::size_t left = static_cast<std::size_t>(n);
            for (std::size_t i = first; i < first + count; ++i) {
                ranges[i].copied = std::min(left, ranges[i].size);
                left -= ranges[i].copied;
                if (ranges[i].copied < ranges[i].size) return ERROR_PARTIAL_COPY;
            }
            if (static_cast<std::size_t>(n) < wanted) return ERROR_PARTIAL_COPY;
        }
        return ERROR_SUCCESS;
    }

    RegionQuery virtual_query_ex(ProcessHandle process, std::uint64_t address) override {
        auto e = find(process);
        if (!e) return {std::nullopt, ERROR_INVALID_HANDLE};
        if (e->rights != PROCESS_READ_RIGHTS) return {std::nullopt, ERROR_ACCESS_DENIED};
        if (address > MAXIMUM_APPLICATION_ADDRESS) return {std::nullopt, ERROR_INVALID_PARAMETER};
        // A walk goes up the address space; one reading of the map table
        // serves it until a query goes back down, which starts a new walk.
        if (!e->maps_read || address <= e->last_query) {
            std::uint32_t error = ERROR_SUCCESS;
            if (!read_maps(e->pid, e->maps, error)) return {std::nullopt, error};
            e->maps_read = true;
        }
        e->last_query = address;
        const auto& maps = e->maps;
        auto it = std::upper_bound(maps.begin(), maps.end(), address,
                                   [](std::uint64_t a, const Mapping& m) { return a < m.start; });
        if (it != maps.begin() && address < std::prev(it)->end) return {describe(*std::prev(it)), ERROR_SUCCESS};
        MemoryBasicInformation64 free;
        free.BaseAddress = it == maps.begin() ? 0 : std::prev(it)->end;
        const std::uint64_t limit = MAXIMUM_APPLICATION_ADDRESS + 1;
        const std::uint64_t next = it == maps.end() ? limit : std::min(it->start, limit);
        if (free.BaseAddress >= limit) return {std::nullopt, ERROR_INVALID_PARAMETER};
        free.RegionSize = next - free.BaseAddress;
        free.State = MEM_FREE;
        free.Protect = PAGE_NOACCESS;
        free.AllocationProtect = 0;
        return {free, ERROR_SUCCESS};
    }

    ModuleList enum_process_modules_ex(ProcessHandle process, std::span<std::uint64_t> table,
                                       std::uint32_t filter) override {
        auto e = find(process);
        if (!e) return {0, ERROR_INVALID_HANDLE};
        if (e->rights != PROCESS_READ_RIGHTS) return {0, ERROR_ACCESS_DENIED};
        if (filter > LIST_MODULES_ALL) return {0, ERROR_INVALID_PARAMETER};
        std::uint32_t error = ERROR_SUCCESS;
        if (!read_maps(e->pid, e->module_maps, error)) {
            e->module_maps_read = false;
            return {0, error};
        }
        e->module_maps_read = true;
        e->last_module = 0;
        e->modules = modules_of(e->module_maps);
        const auto& modules = e->modules;
        for (std::size_t i = 0; i < modules.size() && i < table.size(); ++i) table[i] = modules[i]->start;
        return {static_cast<std::uint32_t>(modules.size() * sizeof(std::uint64_t)), ERROR_SUCCESS};
    }

    TextResult get_module_file_name_ex(ProcessHandle process, std::uint64_t module) override {
        auto e = find(process);
        if (!e) return {{}, ERROR_INVALID_HANDLE};
        if (e->rights != PROCESS_READ_RIGHTS) return {{}, ERROR_ACCESS_DENIED};
        // Naming the modules of an enumeration in its (ascending) order is one
        // walk: the map table the enumeration read serves it until a name is
        // asked at or below the last one, which reads the table again.
        if (!e->module_maps_read || module <= e->last_module) {
            std::uint32_t error = ERROR_SUCCESS;
            if (!read_maps(e->pid, e->module_maps, error)) {
                e->module_maps_read = false;
                return {{}, error};
            }
            e->module_maps_read = true;
            e->modules = modules_of(e->module_maps);
        }
        e->last_module = module;
        for (const auto* m : e->modules) {
            if (m->start != module) continue;
            if (m->path.size() >= MAX_PATH_CHARS) return {{}, ERROR_INSUFFICIENT_BUFFER};
            return {m->path, ERROR_SUCCESS};
        }
        return {{}, ERROR_INVALID_HANDLE};
    }

    WaitResult wait_for_single_object(ProcessHandle process, std::uint32_t milliseconds) override {
        auto e = find(process);
        if (!e) return {WAIT_FAILED, ERROR_INVALID_HANDLE};
        if (e->rights != SYNCHRONIZE) return {WAIT_FAILED, ERROR_ACCESS_DENIED};
        pollfd p{e->pidfd, POLLIN, 0};
        const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<std::uint32_t>(milliseconds, INT_MAX));
        for (;;) {
            const int r = ::poll(&p, 1, timeout);
            if (r > 0) return {WAIT_OBJECT_0, ERROR_SUCCESS};
            if (r == 0) return {WAIT_TIMEOUT, ERROR_SUCCESS};
            if (errno != EINTR) return {WAIT_FAILED, error_from_errno(errno)};
        }
    }

    bool close_handle(ProcessHandle process) override {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            auto it = handles_.find(process);
            if (it == handles_.end()) return false;
            entry = std::move(it->second);
            handles_.erase(it);
        }
        return true;
    }

    std::uint32_t get_process_id(ProcessHandle process) override {
        const auto e = find(process);
        return e ? static_cast<std::uint32_t>(e->pid) : 0;
    }

private:
    // A process descriptor and the start time read when it was opened,
    // shared by every handle of that process.
    struct ProcessFd {
        int fd = -1;
        pid_t pid = 0;
        std::uint64_t start = 0;
        ProcessFd() = default;
        ProcessFd(const ProcessFd&) = delete;
        ProcessFd& operator=(const ProcessFd&) = delete;
        ~ProcessFd() {
            if (fd >= 0) ::close(fd);
        }
    };

    struct Entry {
        pid_t pid = 0;
        std::shared_ptr<const ProcessFd> process;
        int pidfd = -1;  // process->fd
        std::uint32_t rights = 0;
        std::uint64_t start = 0;
        // The region walk's reading of the map table (used by one thread).
        std::vector<Mapping> maps;
        bool maps_read = false;
        std::uint64_t last_query = 0;
        // The module walk's reading of the map table (used by one thread).
        std::vector<Mapping> module_maps;
        std::vector<const Mapping*> modules;  // the modules of module_maps
        bool module_maps_read = false;
        std::uint64_t last_module = 0;
    };

    // Opening the memory file runs the same access check as the reads will,
    // so a denial shows at once, as it does on Windows.
    static std::pair<std::uint32_t, bool> memory_readable(pid_t pid, std::uint32_t rights) {
        if (rights != PROCESS_READ_RIGHTS) return {ERROR_SUCCESS, true};
        const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (mem < 0) return {error_from_errno(errno), false};
        ::close(mem);
        return {ERROR_SUCCESS, true};
    }

    // The last opened process when it was opened at `pid` (it may have
    // ended since).
    std::shared_ptr<const ProcessFd> last_process(pid_t pid) {
        std::lock_guard lock(mutex_);
        return last_process_ != nullptr && last_process_->pid == pid ? last_process_ : nullptr;
    }

    // True only when the process descriptor says, without waiting, that its
    // process has not ended; an error counts as ended.
    static bool still_running(int pidfd) {
        pollfd p{pidfd, POLLIN, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        return r == 0;
    }

    std::shared_ptr<Entry> find(ProcessHandle h) {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(h);
        return it == handles_.end() ? nullptr : it->second;
    }

    std::mutex mutex_;  // guards handles_, next_ and last_process_
    std::shared_ptr<const ProcessFd> last_process_;
    std::map<ProcessHandle, std::shared_ptr<Entry>> handles_;
    ProcessHandle next_ = 0x104;
};

}  // namespace

ProcessMemoryApi& system_process_memory() {
    // Never destroyed, as the system's own calls are not: a reader held in
    // static storage may close its handle while the program's statics end,
    // after this one would have gone. The system closes what is left open.
    static LinuxProcessMemory* const api = new LinuxProcessMemory;
    return *api;
}

}  // namespace platform
