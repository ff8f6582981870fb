#pragma once
// Checks of the window host's runtime before any window exists, the
// single-window lock, the private browser profile of each launch, and the
// check that refuses game input while another instance of the product family
// runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mini_torvek/core/engine_export.hpp"
#include "mini_torvek/core/errors.hpp"
#include "platform/web_runtime.hpp"
#include "platform/win_records.hpp"
#include "platform/window_list.hpp"

namespace platform {
class LockFile;
}

namespace mini_torvek {

inline constexpr std::string_view INSTANCE_LOCK_NAME = "html-ui.lock";
inline constexpr std::string_view PROFILE_MARKER = "torvek-mini-web-profile-v1";
inline constexpr std::uint64_t DOTNET_RELEASE_MINIMUM = 394802;

inline constexpr std::string_view MSG_RUNTIME_LINKED = "내장 화면 엔진은 링크 경로를 사용할 수 없습니다.";
inline constexpr std::string_view MSG_RUNTIME_FILE_MISSING = "동봉 화면 엔진 파일이 없습니다: ";
inline constexpr std::string_view MSG_RUNTIME_FILE_MISSING_TAIL = " · 시스템 브라우저로 대체하지 않습니다.";
inline constexpr std::string_view MSG_TOOLKIT_FILE_MISSING = "내장 화면 DLL 누락: ";
inline constexpr std::string_view MSG_ZONE_MARKED = "Windows 인터넷 출처 차단 표시가 남은 화면 구성요소: ";
inline constexpr std::string_view MSG_ZONE_MARKED_TAIL =
    "배포 ZIP의 출처와 보안 검사를 먼저 확인해 주세요. 자동 차단 해제는 하지 않습니다.";
inline constexpr std::string_view MSG_WINDOWS_ONLY = "내장 UI는 Windows에서만 실행됩니다.";
inline constexpr std::string_view MSG_DOTNET_UNREADABLE = "Windows .NET Framework 4.6.2 이상이 필요합니다. 자동 설치하지 않습니다.";
inline constexpr std::string_view MSG_DOTNET_OLD = "Windows .NET Framework 4.6.2 이상이 필요합니다.";
inline constexpr std::string_view MSG_LOCK_LINKED = "미니 잠금 파일이 링크입니다.";
inline constexpr std::string_view MSG_WINDOW_ALREADY_OPEN = "이 미니 데이터 폴더를 사용하는 창이 이미 열려 있습니다.";
inline constexpr std::string_view MSG_SNAPSHOT_FAILED = "다른 미니 실행 여부를 확인하지 못했습니다.";
inline constexpr std::string_view MSG_SNAPSHOT_EMPTY = "미니 프로세스 목록을 읽지 못했습니다.";
inline constexpr std::string_view MSG_WINDOWS_FAILED = "미니 창 목록을 확인하지 못했습니다.";

// What the preflight reads from the system; tests and other systems replace
// the readers.
struct PreflightSystem {
    platform::WebRuntimeLayout layout;
    std::filesystem::path program_folder;
    std::function<std::optional<std::string>(const std::filesystem::path&)> zone_identifier;
    std::function<std::optional<platform::DotnetRelease>()> dotnet_release;
    bool windows = false;
};

// The system as this build sees it, for a program in `program_folder`.
PreflightSystem preflight_system(const std::filesystem::path& program_folder);

// True when a download mark names zone 3 or 4.
bool zone_mark_blocks(std::string_view text);

// Verifies the browser runtime, the toolkit files and (where required) .NET;
// returns the resolved runtime folder. Throws std::runtime_error.
std::filesystem::path runtime_preflight(const PreflightSystem& system);
std::filesystem::path runtime_preflight();

// Holds the lock file at `path` for its life: a file holding the byte "1"
// whose first byte is locked without waiting. The file is never deleted.
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    std::unique_ptr<platform::LockFile> file_;
};

// True for "profile-" followed by 32 lowercase hexadecimal digits.
bool profile_folder_name(std::string_view name);

// Removes one inactive, marked profile folder directly inside `root`, never
// following a link; answers whether it did.
bool remove_profile(const std::filesystem::path& folder, const std::filesystem::path& root);

// This launch's private browser profile, from creation to removal.
class BrowserEnvironment {
public:
    // `runtime_section` is the data root's runtime section; `runtime` the
    // verified browser runtime folder.
    BrowserEnvironment(const std::filesystem::path& runtime_section, const std::filesystem::path& runtime);
    ~BrowserEnvironment();
    BrowserEnvironment(const BrowserEnvironment&) = delete;
    BrowserEnvironment& operator=(const BrowserEnvironment&) = delete;

    const std::filesystem::path& profile() const { return profile_; }

private:
    std::filesystem::path root_;
    std::filesystem::path profile_;
    std::unique_ptr<InstanceLock> lease_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The product-family identity of a process by its executable name alone.
bool identified_by_name(std::string_view executable_name);
// The identity through one of the process's top-level windows (only for the
// script interpreter under which earlier editions ran).
bool identified_by_window(std::string_view executable_name, std::string_view title, std::string_view class_name);

// Adds or removes a process id in the set of this program's own engine
// processes, which the other-instance check ignores.
void managed_engine_pid(std::uint32_t pid, bool present);
std::set<std::uint32_t> managed_engine_pids();

// What the other-instance check reads from the system.
struct InstanceSources {
    std::function<std::vector<platform::ProcessEntry32W>()> processes;
    std::function<std::vector<platform::TopLevelWindow>()> windows;
    std::uint32_t own_pid = 0;
};
InstanceSources system_instance_sources();

// The sorted ids of other running instances of the product family.
std::vector<std::uint32_t> other_mini_processes(const InstanceSources& sources);
std::vector<std::uint32_t> other_mini_processes();
// Throws MiniError when any other instance runs.
void assert_no_other_mini();

}  // namespace mini_torvek
