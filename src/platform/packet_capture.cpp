#include "platform/packet_capture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace platform {

// The library's records are laid out as the program's own.
static_assert(sizeof(PcapDevice) == sizeof(pcap_if_t) && offsetof(PcapDevice, addresses) == offsetof(pcap_if_t, addresses) &&
              offsetof(PcapDevice, flags) == offsetof(pcap_if_t, flags));
static_assert(sizeof(PcapAddress) == sizeof(pcap_addr_t) && offsetof(PcapAddress, addr) == offsetof(pcap_addr_t, addr));
static_assert(sizeof(PcapFilter) == sizeof(bpf_program) &&
              offsetof(PcapFilter, instructions) == offsetof(bpf_program, bf_insns));

namespace {

constexpr std::size_t ROW_SIZE = sizeof(TcpOwnerRow);
constexpr std::size_t TABLE_HEADER = offsetof(TcpOwnerTable, rows);

// /proc/net/tcp state numbers to the owner table's.
std::uint32_t windows_state(unsigned linux_state) {
    switch (linux_state) {
        case 0x01: return TCP_ESTABLISHED;
        case 0x02: return TCP_SYN_SENT;
        case 0x03: return TCP_SYN_RECEIVED;
        case 0x04: return TCP_FIN_WAIT1;
        case 0x05: return TCP_FIN_WAIT2;
        case 0x06: return TCP_TIME_WAIT;
        case 0x07: return TCP_CLOSED;
        case 0x08: return TCP_CLOSE_WAIT;
        case 0x09: return TCP_LAST_ACK;
        case 0x0A: return TCP_LISTEN;
        case 0x0B: return TCP_CLOSING;
        default: return TCP_CLOSED;
    }
}

// Socket inode -> owning process, from the descriptors of every process
// this one may read.
std::map<unsigned long, std::uint32_t> socket_owners() {
    std::map<unsigned long, std::uint32_t> owners;
    DIR* proc = opendir("/proc");
    if (!proc) return owners;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (*end != '\0' || pid == 0) continue;
        const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fd_dir + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) owners.emplace(inode, static_cast<std::uint32_t>(pid));
        }
        closedir(fds);
    }
    closedir(proc);
    return owners;
}

std::vector<TcpOwnerRow> linux_tcp_rows() {
    std::vector<TcpOwnerRow> rows;
    std::ifstream in("/proc/net/tcp");
    if (!in) return rows;
    const auto owners = socket_owners();
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        unsigned local = 0, local_port = 0, remote = 0, remote_port = 0, state = 0;
        unsigned long inode = 0;
        char rest[512];
        // "  0: 0100007F:3E80 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 0 12345 ..."
        if (std::sscanf(line.c_str(), " %*d: %X:%X %X:%X %X %*X:%*X %*X:%*X %*X %*u %*u %lu %511[^\n]", &local,
                        &local_port, &remote, &remote_port, &state, &inode, rest) < 6) {
            continue;
        }
        TcpOwnerRow row;
        row.state = windows_state(state);
        // The kernel prints the address as the in-memory network-order word
        // and the port in host order; the table holds both in network order.
        row.local = local;
        row.local_port = htons(static_cast<std::uint16_t>(local_port));
        row.remote = remote;
        row.remote_port = htons(static_cast<std::uint16_t>(remote_port));
        auto owner = owners.find(inode);
        row.pid = owner == owners.end() ? 0 : owner->second;
        rows.push_back(row);
    }
    return rows;
}

std::uint32_t copy_table(const std::vector<TcpOwnerRow>& rows, void* buffer, std::uint32_t* size, bool short_count) {
    const std::size_t needed = TABLE_HEADER + std::max<std::size_t>(rows.size(), 1) * ROW_SIZE;
    if (!buffer || *size < needed) {
        *size = static_cast<std::uint32_t>(needed);
        return ERROR_INSUFFICIENT_BUFFER_STATUS;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t count = static_cast<std::uint32_t>(rows.size()) + (short_count ? 1000u : 0u);
    std::memcpy(bytes, &count, sizeof count);
    if (!rows.empty()) std::memcpy(bytes + TABLE_HEADER, rows.data(), rows.size() * ROW_SIZE);
    return NO_ERROR_STATUS;
}

class LibpcapHandle final : public PcapHandle {
public:
    explicit LibpcapHandle(pcap_t* p) : p_(p) {}
    ~LibpcapHandle() override { pcap_close(p_); }
    int compile(PcapFilter* program, const char* filter, int optimize, std::uint32_t netmask) override {
        return pcap_compile(p_, reinterpret_cast<bpf_program*>(program), filter, optimize, netmask);
    }
    int setfilter(PcapFilter* program) override { return pcap_setfilter(p_, reinterpret_cast<bpf_program*>(program)); }
    void freecode(PcapFilter* program) override { pcap_freecode(reinterpret_cast<bpf_program*>(program)); }
    int setnonblock(int nonblock, char* errbuf) override { return pcap_setnonblock(p_, nonblock, errbuf); }
    int datalink() override { return pcap_datalink(p_); }
    int next_ex(PcapHeader** header, const std::uint8_t** data) override {
        pcap_pkthdr* h = nullptr;
        const u_char* d = nullptr;
        const int rc = pcap_next_ex(p_, &h, &d);
        if (rc == 1) {
            header_.seconds = static_cast<std::int32_t>(h->ts.tv_sec);
            header_.micros = static_cast<std::int32_t>(h->ts.tv_usec);
            header_.captured = h->caplen;
            header_.original = h->len;
            *header = &header_;
            *data = d;
        }
        return rc;
    }
    int stats(PcapStats* out) override {
        pcap_stat s{};
        const int rc = pcap_stats(p_, &s);
        if (rc == 0) {
            out->received = s.ps_recv;
            out->dropped = s.ps_drop;
            out->interface_dropped = s.ps_ifdrop;
            out->captured = 0;
        }
        return rc;
    }

private:
    pcap_t* p_;
    PcapHeader header_;
};

class Libpcap final : public PcapLibrary {
public:
    int findalldevs(PcapDevice** devices, char* errbuf) override {
        return pcap_findalldevs(reinterpret_cast<pcap_if_t**>(devices), errbuf);
    }
    void freealldevs(PcapDevice* devices) override { pcap_freealldevs(reinterpret_cast<pcap_if_t*>(devices)); }
    std::unique_ptr<PcapHandle> open_live(const char* device, int snaplen, int promisc, int timeout_ms,
                                          char* errbuf) override {
        pcap_t* p = pcap_open_live(device, snaplen, promisc, timeout_ms, errbuf);
        if (!p) return nullptr;
        return std::make_unique<LibpcapHandle>(p);
    }
};

class LinuxCapture final : public CaptureSystem {
public:
    bool capture_library_present() override { return true; }
    std::uint32_t extended_tcp_table(void* buffer, std::uint32_t* size) override {
        return copy_table(linux_tcp_rows(), buffer, size, false);
    }
    std::optional<std::filesystem::path> system_directory() override { return std::filesystem::path("/usr/lib"); }
    // libpcap is linked into the program; there is no library file to load.
    std::shared_ptr<PcapLibrary> load_capture_library(const std::filesystem::path&) override {
        return std::make_shared<Libpcap>();
    }
};

}  // namespace

CaptureSystem& system_capture() {
    static LinuxCapture instance;
    return instance;
}

std::optional<std::uint32_t> ipv4_address(const SocketAddress* address) {
    if (!address) return std::nullopt;
    sockaddr_in in{};
    std::memcpy(&in.sin_family, address, sizeof in.sin_family);
    if (in.sin_family != AF_INET) return std::nullopt;
    std::memcpy(&in, address, sizeof in);
    std::uint32_t value = 0;
    std::memcpy(&value, &in.sin_addr, sizeof value);
    return value;
}

// ---- the scripted stand-in ---------------------------------------------------------

namespace {

// A file handed to the replay device and the moment its first packet is due.
struct ReplayFile {
    std::filesystem::path file;
    base::MonoTime at;
};
using ReplayFiles = std::function<std::optional<ReplayFile>(std::size_t index)>;

class ReplayHandle final : public PcapHandle {
public:
    ReplayHandle(pcap_t* p, base::Clock& clock, std::function<ScriptedCapture::Script()> script,
                 std::function<void()> count, ReplayFiles files, std::size_t next_file)
        : p_(p), clock_(clock), script_(std::move(script)), count_(std::move(count)), files_(std::move(files)),
          next_file_(next_file), opened_(clock.monotonic_now()), link_(pcap_datalink(p)) {}
    ~ReplayHandle() override { pcap_close(p_); }
    int compile(PcapFilter* program, const char* filter, int optimize, std::uint32_t netmask) override {
        filter_ = Filter{filter ? filter : "", optimize, netmask};
        return pcap_compile(p_, reinterpret_cast<bpf_program*>(program), filter, optimize, netmask);
    }
    int setfilter(PcapFilter* program) override {
        filtered_ = true;
        return pcap_setfilter(p_, reinterpret_cast<bpf_program*>(program));
    }
    void freecode(PcapFilter* program) override { pcap_freecode(reinterpret_cast<bpf_program*>(program)); }
    int setnonblock(int, char*) override { return 0; }
    int datalink() override { return pcap_datalink(p_); }
    int next_ex(PcapHeader** header, const std::uint8_t** data) override {
        while (!pending_) {
            if (ended_) {
                const int next = open_next_file();
                if (next < 0) return next;
                if (next == 0) return script_().end == ScriptedCapture::End::end ? -2 : 0;
            }
            pcap_pkthdr* h = nullptr;
            const u_char* d = nullptr;
            const int rc = pcap_next_ex(p_, &h, &d);
            if (rc == -2) {
                ended_ = true;
                continue;
            }
            if (rc != 1) return rc;
            header_.seconds = static_cast<std::int32_t>(h->ts.tv_sec);
            header_.micros = static_cast<std::int32_t>(h->ts.tv_usec);
            header_.captured = h->caplen;
            header_.original = h->len;
            bytes_.assign(d, d + h->caplen);
            const double t = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) / 1e6;
            if (!first_) first_ = t;
            pending_ = t - *first_;
        }
        const double elapsed = std::chrono::duration<double>(clock_.monotonic_now() - opened_).count();
        if (elapsed < *pending_) return 0;
        pending_.reset();
        ++delivered_;
        count_();
        *header = &header_;
        *data = bytes_.data();
        return 1;
    }
    int stats(PcapStats* out) override {
        const auto s = script_();
        *out = PcapStats{};
        out->received = static_cast<std::uint32_t>(delivered_);
        if (s.dropped_after > 0 && delivered_ >= s.dropped_after) out->dropped = 1;
        return 0;
    }

private:
    struct Filter {
        std::string text;
        int optimize = 0;
        std::uint32_t netmask = 0;
    };

    // Moves on to the next handed-over file: 1 when one is open, 0 when none
    // is waiting, -1 when it cannot be played (unreadable, another link type,
    // or the program's filter does not compile for it).
    int open_next_file() {
        const auto next = files_(next_file_);
        if (!next) return 0;
        ++next_file_;
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = pcap_open_offline(next->file.c_str(), errbuf);
        if (!p) return -1;
        if (pcap_datalink(p) != link_) {
            pcap_close(p);
            return -1;
        }
        if (filtered_) {
            bpf_program program{};
            const int rc = pcap_compile(p, &program, filter_.text.c_str(), filter_.optimize, filter_.netmask);
            const bool applied = rc == 0 && pcap_setfilter(p, &program) == 0;
            if (rc == 0) pcap_freecode(&program);
            if (!applied) {
                pcap_close(p);
                return -1;
            }
        }
        pcap_close(p_);
        p_ = p;
        opened_ = next->at;
        first_.reset();
        ended_ = false;
        return 1;
    }

    pcap_t* p_;
    base::Clock& clock_;
    std::function<ScriptedCapture::Script()> script_;
    std::function<void()> count_;
    ReplayFiles files_;
    std::size_t next_file_;
    base::MonoTime opened_;
    int link_;
    Filter filter_;
    bool filtered_ = false;
    std::optional<double> first_;
    std::optional<double> pending_;
    bool ended_ = false;
    std::size_t delivered_ = 0;
    PcapHeader header_;
    std::vector<std::uint8_t> bytes_;
};

// One device carrying the configured address, as the library lists it.
struct ReplayDeviceList {
    PcapDevice device;  // first, so the list pointer is the record's
    PcapAddress address;
    sockaddr_in in{};
    char name[64] = {};
};

class ReplayLibrary final : public PcapLibrary {
public:
    ReplayLibrary(base::Clock& clock, std::function<ScriptedCapture::Script()> script, std::function<void()> count,
                  ReplayFiles files, std::function<std::size_t()> files_handed)
        : clock_(clock), script_(std::move(script)), count_(std::move(count)), files_(std::move(files)),
          files_handed_(std::move(files_handed)) {}
    int findalldevs(PcapDevice** devices, char*) override {
        const auto s = script_();
        auto* list = new ReplayDeviceList;
        std::snprintf(list->name, sizeof list->name, "%s", s.device.c_str());
        list->in.sin_family = AF_INET;
        std::memcpy(&list->in.sin_addr, &s.device_address, sizeof s.device_address);
        list->address.addr = reinterpret_cast<SocketAddress*>(&list->in);
        list->device.name = list->name;
        list->device.addresses = &list->address;
        *devices = &list->device;
        return 0;
    }
    void freealldevs(PcapDevice* devices) override {
        delete reinterpret_cast<ReplayDeviceList*>(devices);
    }
    std::unique_ptr<PcapHandle> open_live(const char* device, int, int, int, char* errbuf) override {
        const auto s = script_();
        if (s.open_fails || s.device != device) {
            std::snprintf(errbuf, CAPTURE_ERROR_BUFFER_SIZE, "replay device unavailable");
            return nullptr;
        }
        pcap_t* p = pcap_open_offline(s.replay.c_str(), errbuf);
        if (!p) return nullptr;
        // Files handed over before the device opened are not its own.
        return std::make_unique<ReplayHandle>(p, clock_, script_, count_, files_, files_handed_());
    }

private:
    base::Clock& clock_;
    std::function<ScriptedCapture::Script()> script_;
    std::function<void()> count_;
    ReplayFiles files_;
    std::function<std::size_t()> files_handed_;
};

}  // namespace

ScriptedCapture::ScriptedCapture(base::Clock& clock) : clock_(clock) {}
ScriptedCapture::~ScriptedCapture() = default;

void ScriptedCapture::set(const Script& script) {
    std::lock_guard lock(mutex_);
    script_ = script;
    grows_left_ = script.grow_calls;
}

ScriptedCapture::Script ScriptedCapture::script() {
    std::lock_guard lock(mutex_);
    return script_;
}

std::size_t ScriptedCapture::delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void ScriptedCapture::hand_over(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    handovers_.push_back(HandOver{file, clock_.monotonic_now()});
}

std::optional<ScriptedCapture::HandOver> ScriptedCapture::handed_over(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= handovers_.size()) return std::nullopt;
    return handovers_[index];
}

bool ScriptedCapture::capture_library_present() { return script().library_present; }

std::uint32_t ScriptedCapture::extended_tcp_table(void* buffer, std::uint32_t* size) {
    std::lock_guard lock(mutex_);
    if (script_.table_status != 0) return script_.table_status;
    if (script_.oversize) {
        *size = 16777216u + 1024u;
        return ERROR_INSUFFICIENT_BUFFER_STATUS;
    }
    if (buffer && grows_left_ > 0) {
        --grows_left_;
        *size += static_cast<std::uint32_t>(ROW_SIZE);
        return ERROR_INSUFFICIENT_BUFFER_STATUS;
    }
    return copy_table(script_.rows, buffer, size, script_.short_count);
}

std::optional<std::filesystem::path> ScriptedCapture::system_directory() { return script().system_directory; }

std::shared_ptr<PcapLibrary> ScriptedCapture::load_capture_library(const std::filesystem::path&) {
    if (!script().library_loads) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::make_shared<ReplayLibrary>(
        clock_, [this] { return script(); },
        [this] {
            std::lock_guard lock(mutex_);
            ++delivered_;
        },
        [this](std::size_t index) -> std::optional<ReplayFile> {
            auto handed = handed_over(index);
            if (!handed) return std::nullopt;
            return ReplayFile{std::move(handed->file), handed->at};
        },
        [this] {
            std::lock_guard lock(mutex_);
            return handovers_.size();
        });
}

}  // namespace platform
