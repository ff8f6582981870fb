#pragma once
// Records whose layout Windows and the packet-capture library define. They
// are declared once here with the names the program uses; declaring them has
// no side effect. Field order and widths follow the platform's records so a
// Windows build can hand them to the system unchanged.

#include <cstddef>
#include <cstdint>

namespace platform {

// PROCESSENTRY32W: one entry of a process snapshot.
struct ProcessEntry32W {
    std::uint32_t size = sizeof(ProcessEntry32W);  // set before the first call
    std::uint32_t usage = 0;
    std::uint32_t pid = 0;
    std::uintptr_t heap = 0;
    std::uint32_t module = 0;
    std::uint32_t threads = 0;
    std::uint32_t parent = 0;
    std::int32_t priority = 0;
    std::uint32_t flags = 0;
    char16_t exe[260] = {};
};

// OPENFILENAMEW: the open-file dialog's request (pointers kept opaque here).
struct OpenFileNameW {
    std::uint32_t lStructSize = sizeof(OpenFileNameW);
    void* hwndOwner = nullptr;
    void* hInstance = nullptr;
    const char16_t* lpstrFilter = nullptr;
    char16_t* lpstrCustomFilter = nullptr;
    std::uint32_t nMaxCustFilter = 0;
    std::uint32_t nFilterIndex = 0;
    char16_t* lpstrFile = nullptr;
    std::uint32_t nMaxFile = 0;
    char16_t* lpstrFileTitle = nullptr;
    std::uint32_t nMaxFileTitle = 0;
    const char16_t* lpstrInitialDir = nullptr;
    const char16_t* lpstrTitle = nullptr;
    std::uint32_t Flags = 0;
    std::uint16_t nFileOffset = 0;
    std::uint16_t nFileExtension = 0;
    const char16_t* lpstrDefExt = nullptr;
    std::intptr_t lCustData = 0;
    void* lpfnHook = nullptr;
    const char16_t* lpTemplateName = nullptr;
    void* pvReserved = nullptr;
    std::uint32_t dwReserved = 0;
    std::uint32_t FlagsEx = 0;
};

// MIB_TCPROW_OWNER_PID: one TCP connection with its owning process.
struct TcpOwnerRow {
    std::uint32_t state = 0;
    std::uint32_t local = 0;
    std::uint32_t local_port = 0;
    std::uint32_t remote = 0;
    std::uint32_t remote_port = 0;
    std::uint32_t pid = 0;
};

// MIB_TCPTABLE_OWNER_PID: a count followed by that many rows in one buffer.
struct TcpOwnerTable {
    std::uint32_t count = 0;
    TcpOwnerRow rows[1];
};

struct SocketAddress;  // the system's socket address, never read here

// pcap_addr
struct PcapAddress {
    PcapAddress* next = nullptr;
    SocketAddress* addr = nullptr;
    SocketAddress* netmask = nullptr;
    SocketAddress* broadaddr = nullptr;
    SocketAddress* dstaddr = nullptr;
};

// pcap_if
struct PcapDevice {
    PcapDevice* next = nullptr;
    char* name = nullptr;
    char* description = nullptr;
    PcapAddress* addresses = nullptr;
    std::uint32_t flags = 0;
};

// pcap_pkthdr as the Windows capture library lays it out (32-bit seconds).
struct PcapHeader {
    std::int32_t seconds = 0;
    std::int32_t micros = 0;
    std::uint32_t captured = 0;
    std::uint32_t original = 0;
};

// bpf_program
struct PcapFilter {
    std::uint32_t length = 0;
    void* instructions = nullptr;
};

// pcap_stat as the Windows capture library lays it out.
struct PcapStats {
    std::uint32_t received = 0;
    std::uint32_t dropped = 0;
    std::uint32_t interface_dropped = 0;
    std::uint32_t captured = 0;
};

// MEMORY_BASIC_INFORMATION64: one region of a process's address space.
struct MemoryBasicInformation64 {
    std::uint64_t BaseAddress = 0;
    std::uint64_t AllocationBase = 0;
    std::uint32_t AllocationProtect = 0;
    std::uint32_t alignment1 = 0;
    std::uint64_t RegionSize = 0;
    std::uint32_t State = 0;
    std::uint32_t Protect = 0;
    std::uint32_t Type = 0;
    std::uint32_t alignment2 = 0;
};

// The byte sizes the 64-bit Windows system functions expect.
inline constexpr std::size_t PROCESSENTRY32W_SIZE_X64 = 568;
inline constexpr std::size_t OPENFILENAMEW_SIZE_X64 = 152;
inline constexpr std::size_t MEMORY_BASIC_INFORMATION64_SIZE = 48;

}  // namespace platform
