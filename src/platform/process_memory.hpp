#pragma once
// Read-only access to another process's memory, in the vocabulary of the
// Windows calls the program makes there (OpenProcess, ReadProcessMemory,
// VirtualQueryEx, EnumProcessModulesEx, ...), so that a Windows build is a
// pass-through. Every call reports failure with the Windows error code
// (5 denied, 6 bad handle, 87 invalid parameter, 122 buffer too small,
// 299 partial copy).
//
// Readers receive a ProcessMemoryApi from their owner; the default is
// system_process_memory(). Tests pass an in-memory image instead.
//
// Threads: an implementation may be called from any thread; one handle is
// used by one thread at a time (the reader that opened it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "platform/win_records.hpp"

namespace platform {

// Access rights. The program asks for exactly QUERY_INFORMATION | VM_READ
// (0x410) to read, or SYNCHRONIZE alone to wait; nothing else is granted.
inline constexpr std::uint32_t PROCESS_VM_READ = 0x0010;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr std::uint32_t PROCESS_READ_RIGHTS = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;

// Error codes the calls report.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_PARTIAL_COPY = 299;

// Memory region states, types and protections.
inline constexpr std::uint32_t MEM_COMMIT = 0x1000;
inline constexpr std::uint32_t MEM_RESERVE = 0x2000;
inline constexpr std::uint32_t MEM_FREE = 0x10000;
inline constexpr std::uint32_t MEM_PRIVATE = 0x20000;
inline constexpr std::uint32_t MEM_MAPPED = 0x40000;
inline constexpr std::uint32_t MEM_IMAGE = 0x1000000;
inline constexpr std::uint32_t PAGE_NOACCESS = 0x01;
inline constexpr std::uint32_t PAGE_READONLY = 0x02;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;
inline constexpr std::uint32_t PAGE_WRITECOPY = 0x08;
inline constexpr std::uint32_t PAGE_EXECUTE = 0x10;
inline constexpr std::uint32_t PAGE_EXECUTE_READ = 0x20;
inline constexpr std::uint32_t PAGE_EXECUTE_READWRITE = 0x40;

// EnumProcessModulesEx filter: 32- and 64-bit modules.
inline constexpr std::uint32_t LIST_MODULES_ALL = 0x03;

// WaitForSingleObject.
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0x0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 0x102;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// The highest user address a region query answers for (the Windows
// lpMaximumApplicationAddress of a 64-bit process).
inline constexpr std::uint64_t MAXIMUM_APPLICATION_ADDRESS = 0x7FFFFFFEFFFFull;

// A process handle; 0 is none.
using ProcessHandle = std::uintptr_t;

struct OpenedProcess {
    ProcessHandle handle = 0;
    std::uint32_t error = ERROR_SUCCESS;
};

struct TextResult {
    std::string text;  // UTF-8
    std::uint32_t error = ERROR_SUCCESS;
};

struct ProcessTimes {
    std::uint64_t creation = 0;  // FILETIME: 100 ns ticks since 1601-01-01 UTC
    std::uint32_t error = ERROR_SUCCESS;
};

struct ReadResult {
    std::size_t copied = 0;  // bytes the system copied, also when it failed
    std::uint32_t error = ERROR_SUCCESS;
    bool complete(std::size_t wanted) const { return error == ERROR_SUCCESS && copied == wanted; }
};

// One range of a batched read: `size` bytes at `address` into `buffer`.
struct ReadRange {
    std::uint64_t address = 0;
    void* buffer = nullptr;
    std::size_t size = 0;
    std::size_t copied = 0;  // filled by the call
};

struct RegionQuery {
    std::optional<MemoryBasicInformation64> info;  // nothing at the end of the space
    std::uint32_t error = ERROR_SUCCESS;
};

struct ModuleList {
    // Bytes a table would need for every module (8 per handle); the table
    // given holds the first min(count, table size) handles.
    std::uint32_t bytes_needed = 0;
    std::uint32_t error = ERROR_SUCCESS;
};

struct WaitResult {
    std::uint32_t result = WAIT_FAILED;
    std::uint32_t error = ERROR_SUCCESS;
};

class ProcessMemoryApi {
public:
    virtual ~ProcessMemoryApi() = default;

    // OpenProcess(rights, FALSE, pid). `rights` must be PROCESS_READ_RIGHTS or
    // SYNCHRONIZE (87 otherwise); the handle is never inheritable.
    virtual OpenedProcess open_process(std::uint32_t pid, std::uint32_t rights) = 0;
    // QueryFullProcessImageNameW with a buffer of 32,768 characters.
    virtual TextResult query_full_process_image_name(ProcessHandle process) = 0;
    // GetProcessTimes: the creation time.
    virtual ProcessTimes get_process_times(ProcessHandle process) = 0;
    // ReadProcessMemory. A short copy reports the bytes copied and 299; the
    // rest of the buffer is left as it was, never padded.
    virtual ReadResult read_process_memory(ProcessHandle process, std::uint64_t address, void* buffer,
                                           std::size_t size) = 0;
    // Several ranges in as few system calls as the platform allows. Ranges
    // are read in order; the first one not copied in full stops the batch and
    // its error is returned (later ranges report 0 copied).
    virtual std::uint32_t read_process_memory_batch(ProcessHandle process, std::span<ReadRange> ranges);
    // VirtualQueryEx: the region holding `address`, or nothing past the last
    // region (error 87).
    virtual RegionQuery virtual_query_ex(ProcessHandle process, std::uint64_t address) = 0;
    // EnumProcessModulesEx(process, table, sizeof table, &needed, filter).
    virtual ModuleList enum_process_modules_ex(ProcessHandle process, std::span<std::uint64_t> table,
                                               std::uint32_t filter = LIST_MODULES_ALL) = 0;
    // GetModuleFileNameExW with a buffer of 32,768 characters.
    virtual TextResult get_module_file_name_ex(ProcessHandle process, std::uint64_t module) = 0;
    // WaitForSingleObject on a handle opened with SYNCHRONIZE.
    virtual WaitResult wait_for_single_object(ProcessHandle process, std::uint32_t milliseconds) = 0;
    // CloseHandle; false for an unknown handle.
    virtual bool close_handle(ProcessHandle process) = 0;
    // GetProcessId: the id of the process a handle stands for; 0 for an
    // unknown handle.
    virtual std::uint32_t get_process_id(ProcessHandle process);
};

// The operating system's implementation, shared by the whole process.
ProcessMemoryApi& system_process_memory();

// Conversions between FILETIME ticks and Unix time in microseconds.
inline constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116'444'736'000'000'000ull;

// A process creation FILETIME as a UTC time, rounded to whole microseconds
// with halves to even. The window records and every memory reader form a
// process's start from this one conversion, so the same process always
// yields the same text (base::iso_utc of the result).
base::WallTime filetime_to_utc(std::uint64_t filetime);

// Closes a handle when it goes out of scope.
class ScopedProcessHandle {
public:
    ScopedProcessHandle() = default;
    ScopedProcessHandle(ProcessMemoryApi& api, ProcessHandle handle) : api_(&api), handle_(handle) {}
    ~ScopedProcessHandle() { reset(); }
    ScopedProcessHandle(ScopedProcessHandle&& other) noexcept : api_(other.api_), handle_(other.handle_) {
        other.handle_ = 0;
    }
    ScopedProcessHandle& operator=(ScopedProcessHandle&& other) noexcept {
        if (this != &other) {
            reset();
            api_ = other.api_;
            handle_ = other.handle_;
            other.handle_ = 0;
        }
        return *this;
    }
    ProcessHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }
    void reset() {
        if (handle_ != 0 && api_ != nullptr) api_->close_handle(handle_);
        handle_ = 0;
    }

private:
    ProcessMemoryApi* api_ = nullptr;
    ProcessHandle handle_ = 0;
};

}  // namespace platform
