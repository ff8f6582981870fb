#pragma once
// Starting a program through the shell with the "runas" verb, which on
// Windows asks the user for consent and starts it elevated. Linux has no
// elevation: the stand-in here starts the file as an ordinary child, and only
// when the file is the running executable itself (the same file identity,
// reached through no link), with the parameters split back by the Windows
// command-line rules so the started role sees what "runas" would pass. It
// records every call and can be told to answer as a refused consent (1223)
// or with another failure.
//
// Threads: one executor may be called from several threads; its record and
// script are guarded by one lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_memory.hpp"

namespace platform {

class ChildProcess;

// SHELLEXECUTEINFOW, fields in the record's order (texts as UTF-8 here).
struct ShellExecuteInfoW {
    std::uint32_t cbSize = 112;
    std::uint32_t fMask = 0;
    std::uintptr_t hwnd = 0;
    std::string lpVerb;
    std::string lpFile;
    std::string lpParameters;
    std::string lpDirectory;
    std::int32_t nShow = 0;
    std::uintptr_t hInstApp = 0;
    std::uintptr_t lpIDList = 0;
    std::string lpClass;
    std::uintptr_t hkeyClass = 0;
    std::uint32_t dwHotKey = 0;
    std::uintptr_t hIconOrMonitor = 0;
    ProcessHandle hProcess = 0;  // filled when fMask asks to keep it
};

inline constexpr std::uint32_t SEE_MASK_NOCLOSEPROCESS = 0x00000040;
inline constexpr std::uint32_t SEE_MASK_FLAG_NO_UI = 0x00000400;
inline constexpr std::int32_t SW_HIDE = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;

// One argument quoted as the Windows command-line rules read it back.
std::string quote_windows_argument(std::string_view argument);
// Splits a parameter string by the Windows command-line rules.
std::vector<std::string> split_windows_parameters(std::string_view parameters);

class ShellExecutor {
public:
    virtual ~ShellExecutor() = default;
    // ShellExecuteExW. Returns 0, or the Windows error code (the call failed
    // and nothing was started). With SEE_MASK_NOCLOSEPROCESS, hProcess is a
    // handle of `processes()` opened with SYNCHRONIZE; the caller closes it.
    virtual std::uint32_t shell_execute_ex(ShellExecuteInfoW& info) = 0;
    // The process layer whose handles hProcess holds.
    virtual ProcessMemoryApi& processes() = 0;
};

class RunasStandIn final : public ShellExecutor {
public:
    struct Call {
        std::string verb, file, parameters, directory;
        std::int32_t show = 0;
        std::uint32_t mask = 0;
        std::vector<std::string> arguments;  // the parameters split back
        std::uint32_t pid = 0;               // 0 when nothing started
        std::uint32_t result = 0;
    };

    // `self` is the program this stand-in treats as the running executable
    // (the real one by default; tests name the program they start).
    explicit RunasStandIn(std::filesystem::path self = {});
    ~RunasStandIn() override;

    std::uint32_t shell_execute_ex(ShellExecuteInfoW& info) override;
    ProcessMemoryApi& processes() override { return system_process_memory(); }

    // The next calls answer `code` without starting anything (0: start again).
    void fail_with(std::uint32_t code);
    std::vector<Call> calls();
    // The exit code of the child of call `index` once it has ended.
    std::optional<int> exit_code(std::size_t index);

private:
    std::filesystem::path self_;
    std::mutex mutex_;  // guards everything below
    std::uint32_t fail_ = 0;
    std::vector<Call> calls_;
    std::vector<std::shared_ptr<ChildProcess>> children_;  // by call, null when nothing started
};

// The stand-in over the real running executable, shared by the process.
ShellExecutor& system_shell_executor();

}  // namespace platform
