#pragma once
// What the passive capture of the game's server messages needs of the
// system, in the vocabulary of the Windows calls it makes: the TCP owner
// table (GetExtendedTcpTable, IPv4, all connections with their owning
// process), the system folder (GetSystemDirectoryW), and the packet-capture
// library loaded from it (Npcap's wpcap.dll: pcap_findalldevs, pcap_open_live,
// pcap_compile, pcap_setfilter, pcap_freecode, pcap_setnonblock,
// pcap_datalink, pcap_next_ex, pcap_stats, pcap_close).
//
// Here the capture library is libpcap, linked in, with live capture where the
// system permits it; the owner table is read from /proc/net/tcp with owners
// found through the socket inodes of /proc/<pid>/fd, states translated to the
// Windows numbers and fields put in network order. `ScriptedCapture` stands
// in for the whole system in tests: a scripted owner table and a replay
// device that plays a real `.pcap` file through the real filter.
//
// Threads: a CaptureSystem may be called from any thread; a PcapHandle is
// used by the one capture thread that opened it.
//
// Named as gameio/packet_capture, its one caller: the capture itself lives
// there, this is only what it needs of the system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/win_records.hpp"

namespace platform {

inline constexpr std::uint32_t NO_ERROR_STATUS = 0;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER_STATUS = 122;
inline constexpr std::size_t CAPTURE_ERROR_BUFFER_SIZE = 256;  // PCAP_ERRBUF_SIZE

// The TCP states of the owner table (MIB_TCP_STATE).
enum TcpState : std::uint32_t {
    TCP_CLOSED = 1,
    TCP_LISTEN = 2,
    TCP_SYN_SENT = 3,
    TCP_SYN_RECEIVED = 4,
    TCP_ESTABLISHED = 5,
    TCP_FIN_WAIT1 = 6,
    TCP_FIN_WAIT2 = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_CLOSING = 9,
    TCP_LAST_ACK = 10,
    TCP_TIME_WAIT = 11,
};

// An open capture handle (pcap_t); destroying it is pcap_close.
class PcapHandle {
public:
    virtual ~PcapHandle() = default;
    virtual int compile(PcapFilter* program, const char* filter, int optimize, std::uint32_t netmask) = 0;
    virtual int setfilter(PcapFilter* program) = 0;
    virtual void freecode(PcapFilter* program) = 0;
    virtual int setnonblock(int nonblock, char* errbuf) = 0;
    virtual int datalink() = 0;
    // 1: a packet; 0: none yet; negative: error (-1) or end (-2). The packet
    // stays valid until the next call.
    virtual int next_ex(PcapHeader** header, const std::uint8_t** data) = 0;
    virtual int stats(PcapStats* stats) = 0;
};

// The loaded capture library (wpcap.dll).
class PcapLibrary {
public:
    virtual ~PcapLibrary() = default;
    virtual int findalldevs(PcapDevice** devices, char* errbuf) = 0;
    virtual void freealldevs(PcapDevice* devices) = 0;
    // Nothing (with errbuf filled) when the device cannot be opened.
    virtual std::unique_ptr<PcapHandle> open_live(const char* device, int snaplen, int promisc, int timeout_ms,
                                                  char* errbuf) = 0;
};

class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // False on a system that has no packet-capture library at all.
    virtual bool capture_library_present() = 0;
    // GetExtendedTcpTable: with `*size` too small (or `buffer` null) answers
    // 122 and sets `*size` to the size needed; 0 when the table was copied.
    virtual std::uint32_t extended_tcp_table(void* buffer, std::uint32_t* size) = 0;
    virtual std::optional<std::filesystem::path> system_directory() = 0;
    // Loads the capture library from this full path, its own dependencies
    // searched only beside it and in the default folders. Throws
    // std::system_error when it cannot be loaded.
    virtual std::shared_ptr<PcapLibrary> load_capture_library(const std::filesystem::path& library) = 0;
};

// The real system.
CaptureSystem& system_capture();

// The IPv4 address (network order bytes packed in memory order) of a device
// address of family 2, or nothing for any other family.
std::optional<std::uint32_t> ipv4_address(const SocketAddress* address);

// A scripted stand-in for the whole capture system. Its replay device plays
// a real `.pcap` file: the device carries one configured IPv4 address, the
// real filter is compiled and applied, and each packet is delivered once the
// clock has moved by its capture-time offset from the first packet since the
// device was opened. More files can be handed over while a device is open:
// each plays after the ones before it, its packets timed from the moment it
// was handed over.
class ScriptedCapture final : public CaptureSystem {
public:
    explicit ScriptedCapture(base::Clock& clock);
    ~ScriptedCapture() override;

    // What happens after the file's last packet.
    enum class End { idle, end };

    struct Script {
        bool library_present = true;
        std::optional<std::filesystem::path> system_directory = std::filesystem::path("C:/Windows/System32");
        bool library_loads = true;
        std::vector<TcpOwnerRow> rows;  // the owner table (fields in network order)
        int grow_calls = 0;             // that many table reads find it grown (status 122)
        bool oversize = false;          // the needed size exceeds 16 MiB
        bool short_count = false;       // the count claims more rows than the buffer holds
        std::uint32_t table_status = 0; // a fixed failure status of the first call
        std::filesystem::path replay;   // the .pcap file
        std::string device = "replay0";
        std::uint32_t device_address = 0;  // network order in memory
        End end = End::idle;
        std::uint32_t dropped_after = 0;   // report one drop once this many packets were delivered (0: never)
        bool open_fails = false;
    };

    // Changes take effect on the next call that reads them.
    void set(const Script& script);
    Script script();
    // How many packets the replay device has delivered.
    std::size_t delivered();
    // Queues another `.pcap` file (same link type) for every device open now.
    void hand_over(const std::filesystem::path& file);

    bool capture_library_present() override;
    std::uint32_t extended_tcp_table(void* buffer, std::uint32_t* size) override;
    std::optional<std::filesystem::path> system_directory() override;
    std::shared_ptr<PcapLibrary> load_capture_library(const std::filesystem::path& library) override;

private:
    base::Clock& clock_;
    struct HandOver {
        std::filesystem::path file;
        base::MonoTime at;
    };
    std::optional<HandOver> handed_over(std::size_t index);

    std::mutex mutex_;  // guards script_, delivered_, grows_left_ and handovers_
    Script script_;
    std::size_t delivered_ = 0;
    int grows_left_ = 0;
    std::vector<HandOver> handovers_;
};

}  // namespace platform
