#pragma once
// The quest engine's own read-only client of the game's command-line tool
// (MabinogiMobile_CLI.exe). It calls only a fixed set of read methods and
// the two discovery methods; it has no action call, sets up no
// authentication, never retries and never starts the game. Every call keeps
// its outcome, errors included, as a query envelope, and with an evidence
// folder writes that envelope to a JSON file of its own. It never takes the
// process-wide input lock.
//
// Threads: no shared state besides `commands`, which `connect` fills, and
// the kept digest of the tool; calls from several threads run one process
// each.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "platform/fs.hpp"

namespace torvek2 {

// The read methods and the discovery methods the client may call.
const std::vector<std::string>& cli_reads();
const std::vector<std::string>& cli_discovery();

inline constexpr auto CLI_TIMEOUT = std::chrono::seconds(20);

// One run of the tool: exit code, raw standard output and error, or a time-out.
struct CliRun {
    int returncode = 0;
    std::string output;
    std::string error;
    bool timed_out = false;
};
// Runs the tool with these arguments (no shell, standard input from the null
// device, output captured), ending it once `timeout` passed.
using CliRunner = std::function<CliRun(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout)>;
// The runner over platform::ChildProcess.
CliRunner child_process_runner();

class CliReadOnlyClient {
public:
    CliReadOnlyClient(std::filesystem::path cli_path, std::optional<std::filesystem::path> evidence_dir = std::nullopt,
                      CliRunner runner = {}, std::chrono::milliseconds timeout = CLI_TIMEOUT,
                      base::Clock& clock = base::system_clock(), base::Clock& file_clock = base::system_clock());

    // The query envelope. Raises std::invalid_argument only for a method
    // outside the two sets ("read_only_method_required: <method>") or a tool
    // path that is not absolute or not the tool ("official_cli_absolute_path_required");
    // a failure to write the evidence file propagates.
    nlohmann::json query(const std::string& method, const nlohmann::json* params = nullptr);
    // Queries "status" and "capabilities" and fills `commands`.
    nlohmann::json connect();
    // The tool's path as given.
    const std::filesystem::path& path() const { return cli_path_; }
    // Capability rows keyed by their `Command` text (empty until connected).
    nlohmann::json commands() const;
    // How often the tool's bytes were hashed: a call reuses the digest while
    // the file the path leads to keeps its identity.
    std::uint64_t tool_hashes() const;

private:
    std::string tool_digest();

    std::filesystem::path cli_path_;
    std::optional<std::filesystem::path> evidence_dir_;
    CliRunner runner_;
    std::chrono::milliseconds timeout_;
    base::Clock& clock_;
    // The clock the file system stamps files by: whether the tool's last
    // change has settled is judged on it, whatever clock stamps the answers.
    base::Clock& file_clock_;
    mutable std::mutex commands_mutex_;  // guards commands_
    std::shared_ptr<const nlohmann::json> commands_;
    mutable std::mutex digest_mutex_;  // guards the three below
    std::optional<platform::FileIdentity> digest_identity_;  // of the file hashed, when kept
    std::string digest_;
    std::uint64_t tool_hashes_ = 0;
};

}  // namespace torvek2
