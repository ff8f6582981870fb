#pragma once
// The elevated quest reader role and what the two elevated read roles share.
//
// When the engine's own rights do not open the game process, the user may
// ask for an elevated read: elevated_read writes one request file into the
// `quest-reader` folder of the runtime section, starts this executable once
// more through the shell's "runas" verb in the role --quest-readonly-reader,
// and waits for its result file. The role (main) checks the request, reads
// the quests or the character identity read-only, writes one result file and
// ends. The two sides are joined only by files named after a fresh nonce; a
// cancel marker asks a running helper to stop at its next memory read.
//
// Every access to the request folder after it was first opened goes through
// one folder handle opened without following links, so a folder swapped for
// a link meanwhile redirects nothing. Request files are created owner-only.
//
// Threads: elevated_read runs on the requesting worker and blocks it for the
// whole wait; its stop is requested from another thread. The role reads on
// its main thread; MarkerStop's watcher thread only looks for the marker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "platform/shell_execute.hpp"

namespace platform {
class FolderHandle;
}

namespace mini_torvek {

using ShellExecuteInfo = platform::ShellExecuteInfoW;
using RoleProgress = std::function<void(const std::string&)>;

inline constexpr const char* QUEST_READER_FOLDER = "quest-reader";
inline constexpr const char* QUEST_READER_ROLE = "--quest-readonly-reader";
inline constexpr std::uint64_t MAX_ROLE_REQUEST_BYTES = 1024;
inline constexpr std::uint64_t MAX_QUEST_RESULT_BYTES = 33'554'432;
inline constexpr double MAX_REQUEST_AGE_SECONDS = 300.0;

inline constexpr std::string_view MSG_QUEST_REQUEST_FOLDER = "관리자 읽기 요청은 이 버전의 퀘스트 임시 폴더에서만 받습니다.";

// The helper roles' stop: the engine asks a role to stop by leaving a marker
// file beside its request, so a watcher thread requests stop on token() once
// a file exists at `name` inside the open folder (looked up without following
// a link). The first look happens before the constructor returns, then one
// every MARKER_LOOK_INTERVAL: a read asks only the token, which keeps the
// look out of its thousands of small reads while a marker still stops it well
// within the engine's 100 ms wait step. A folder that cannot be looked in
// stops the role as the marker would.
class MarkerStop {
public:
    static constexpr std::chrono::milliseconds MARKER_LOOK_INTERVAL{20};

    MarkerStop(std::shared_ptr<const platform::FolderHandle> folder, std::string name);
    ~MarkerStop();
    MarkerStop(const MarkerStop&) = delete;
    MarkerStop& operator=(const MarkerStop&) = delete;

    std::stop_token token() const { return stop_.get_token(); }

private:
    bool marker_present() const;

    std::shared_ptr<const platform::FolderHandle> folder_;
    std::string name_;
    std::stop_source stop_;
    std::jthread watcher_;
};

// Where the roles are started from and how; tests replace each part.
struct ElevationSources {
    platform::ShellExecutor* shell = nullptr;  // the system's stand-in when null
    std::filesystem::path executable;          // the running executable when empty
    std::optional<bool> installed;             // this build's own answer when empty
    base::Clock* clock = nullptr;              // the system's when null
    ReadSources reads;                         // what the in-process readers use

    platform::ShellExecutor& executor() const;
    std::filesystem::path program() const;
    bool installed_build() const;
    base::Clock& time() const { return clock != nullptr ? *clock : base::system_clock(); }
};

// True when this is the packaged executable (a build made for installation).
bool packaged_build();

// True when MANIFEST.json beside `executable` (no link, at most 1 MiB)
// parses, holds each of `apis` with its integer value and `exe_sha256` equal
// to the executable's digest. Any failure counts as false.
bool manifest_supports(const std::filesystem::path& executable, const std::vector<std::pair<std::string, int>>& apis);

// Starts `program` through the shell with "runas", hidden, keeping the
// process handle; the parameters are quoted by the Windows rules.
std::uint32_t start_elevated(platform::ShellExecutor& shell, const std::filesystem::path& program,
                             const std::vector<std::string>& parameters, platform::ProcessHandle& handle);

// The running role's environment loses the engine child's variables, so the
// resource and install folders are those of the executable itself.
void drop_engine_environment();

// A request's name, nonce and the three chain folder names checked: the
// name is "request-" + 32 lower-case hexadecimal digits + ".json" in
// `folder`, whose parent is `runtime`, whose parent is `user-data`. Returns
// the nonce, or nothing.
std::optional<std::string> request_nonce(const std::filesystem::path& request, const std::string& folder);

// True when `value` is a JSON number (not a Boolean) with 0 <= now - value <= 300.
bool fresh_created_at(const nlohmann::json& value, base::WallTime now);
// True when `value` is a JSON integer (not a Boolean) from 1 to 4,294,967,295.
bool process_id_value(const nlohmann::json& value);
// Seconds since the Unix epoch, with a fraction.
double epoch_seconds(base::WallTime t);

struct QuestRequestPaths {
    std::filesystem::path request, result, marker;
    std::string nonce;
};

// The request, result and cancel-marker paths after the shape checks (value
// error MSG_QUEST_REQUEST_FOLDER; a link on the path is refused too).
namespace detail {
QuestRequestPaths request_paths(const std::filesystem::path& request);
}  // namespace detail

// The engine side: the snapshot of one elevated read of `mode` ("quest" or
// "identity"), or the failures of its steps.
nlohmann::json elevated_read(std::uint32_t pid, const std::filesystem::path& runtime, std::stop_token stop,
                             const RoleProgress& progress = {}, const std::string& mode = "quest",
                             const nlohmann::json* expected_id = nullptr, const ElevationSources& sources = {});

namespace quest_readonly_helper {
// The role: exit 0 result written, 2 request refused, 3 result not written.
int main(const std::vector<std::string>& arguments, const ElevationSources& sources = {});
}  // namespace quest_readonly_helper

}  // namespace mini_torvek
