#pragma once
// Passive evidence of the dungeon phase (entering, in progress, result) from
// the game's server messages. `DungeonEvidence` is one run's state machine
// over the decoded dungeon messages; `DungeonMonitor` binds it to one capture
// source, one game process, one window and one run, and merges its phase into
// the `get_activity` record that the dungeon loop reads. The evidence is
// trusted only for the pinned client build; without it, without a capture or
// after a failure the monitor reports no phase and the loop decides from the
// command-line tool and the screen alone. Nothing here stops a dungeon run.
//
// Threads: the monitor's re-entrant lock guards the evidence, the kept
// snapshot, the connection, availability, reason, the last report and the
// restart mark. Its sinks run on the capture thread (the state sink also on
// the thread that closes the source); `arm`, `augment`, `retarget` and
// `close` run on the dungeon job's worker. The source is restarted and closed
// outside the monitor's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/packet_protocol.hpp"

namespace mini_torvek {

inline constexpr std::string_view DUNGEON_PACKET_SOURCE_FILE = "dungeon-packet-source.json";
inline constexpr std::string_view MSG_DUNGEON_NO_EVIDENCE = "던전 Npcap · 상태 근거 없음 · CLI/화면 판별 계속";

namespace dungeon_packets {

extern const std::set<std::uint32_t> BODY_OPCODES;

bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event);
// A new dungeon stream: this decoder, only these opcodes' bodies.
std::unique_ptr<TcpStream> stream();

// The SHA-256 digests of the supported client build's `GameAssembly.dll`
// and `MabinogiMobile_Data/il2cpp_data/Metadata/global-metadata.dat`.
struct ClientPins {
    std::string assembly;
    std::string metadata;
};
// The shipped pins: the synthetic client build the memory readers pin too
// (no measured build is pinned yet, so real clients report
// `client_protocol_revision_changed`).
ClientPins shipped_pins();

// The full path of a process's image file ("" when it cannot be read).
using ImagePathReader = std::function<std::string(std::uint32_t pid)>;
// The SHA-256 of a file as 64 lower-case hexadecimal digits; throws when the
// file cannot be read.
using FileDigest = std::function<std::string(const std::filesystem::path&)>;

// True when both client files beside the process image carry the pinned
// digests. Throws when the image path or a file cannot be read.
bool client_profile(std::uint32_t pid, const ClientPins& pins, const ImagePathReader& image_path,
                    const FileDigest& digest);
bool client_profile(std::uint32_t pid);

}  // namespace dungeon_packets

// One run's evidence of the dungeon phase.
class DungeonEvidence {
public:
    DungeonEvidence(std::string family, std::optional<std::uint32_t> expected_sheet,
                    std::optional<std::uint32_t> expected_channel, double after);

    void accept(const ServerEvent& event);
    // Every admission starts from fresh evidence: nothing captured at or
    // before `after` counts; the serial and the region are kept.
    void arm(double after);
    // Drops the current run, the phase, the region and its flow.
    void invalidate();

    struct Run {
        std::uint32_t sheet = 0;
        std::string flow;
        long long serial = 0;
        double started_at = 0;
    };
    struct Region {
        std::uint32_t sheet = 0;
        std::uint64_t instance = 0;
        std::int16_t server = 0;
        bool operator==(const Region&) const = default;
    };

    std::string family;
    std::optional<std::uint32_t> expected_sheet;
    std::optional<std::uint32_t> expected_channel;
    double after;
    std::map<std::string, double> reset_after;
    long long serial = 0;
    std::optional<Region> region;
    std::optional<std::string> channel_flow;
    std::optional<Run> current;
    std::optional<std::string> phase;  // "Entering", "InProgress" or "Result"
    std::optional<double> last_at;

private:
    void start_run(std::uint32_t sheet, const std::string& flow, double at);
};

// A new evidence for the run's module ("deep", "dungeon", "abyss",
// "vanguard", "hunt") and destination, with the Abyss and Vanguard
// expectations read from the resource file. Throws when the module is
// unknown or the file cannot be read.
DungeonEvidence destination_evidence(const std::string& module, const nlohmann::json& destination, double after,
                                     const std::filesystem::path& resources);
DungeonEvidence destination_evidence(const std::string& module, const nlohmann::json& destination, double after);

// What the monitor was made for: the job's game window object, its window
// handle and process, the job's cancel signal and the stored run record's
// signature. Any difference means the job's world changed.
struct DungeonOwner {
    const void* window_object = nullptr;
    std::uintptr_t window_handle = 0;
    std::uint32_t pid = 0;
    const void* cancel_signal = nullptr;
    std::string run_signature;
    bool operator==(const DungeonOwner&) const = default;
};

class DungeonMonitor;

// The narrow view of the automation service that the dungeon evidence uses.
class DungeonService {
public:
    virtual ~DungeonService() = default;
    virtual DungeonOwner dungeon_owner() = 0;
    // Sends one status line to the job's status.
    virtual void dungeon_status(const std::string& line) = 0;
    // The service's one monitor slot.
    virtual std::shared_ptr<DungeonMonitor>& dungeon_monitor() = 0;
};

using ProfileCheck = std::function<bool(std::uint32_t pid)>;

struct DungeonMonitorOptions {
    CaptureSourceFactory source_factory;  // default: an NpcapSource on the real system
    ProfileCheck profile_check;           // default: client_profile
    base::Clock* clock = nullptr;         // wall-clock seconds; default: the system clock
    std::optional<std::filesystem::path> resources;  // default: the resource folder
};

class DungeonMonitor {
public:
    DungeonMonitor(DungeonService& service, const std::string& module, const nlohmann::json& destination,
                   DungeonMonitorOptions options = {});
    ~DungeonMonitor();
    DungeonMonitor(const DungeonMonitor&) = delete;
    DungeonMonitor& operator=(const DungeonMonitor&) = delete;

    void retarget(const std::string& module, const nlohmann::json& destination);
    void arm();
    // A copy of the activity record with `DungeonPacket` and, with a phase,
    // `DungeonCLIState` and the phase as `Dungeon.State`.
    nlohmann::json augment(const nlohmann::json& activity);
    void close();

    std::string reason();
    bool available();

private:
    void on_state(const CaptureSnapshot& snapshot);
    void on_event(const ServerEvent& event, const Provenance& provenance);
    double now();

    DungeonService& service_;
    DungeonMonitorOptions options_;
    base::Clock& clock_;
    const DungeonOwner owner_;
    std::mutex lock_;  // guards everything below
    std::shared_ptr<CaptureSource> source_;
    std::optional<CaptureSnapshot> kept_;
    std::optional<Flow> connection_;
    bool closed_ = false;
    std::optional<std::string> reported_;
    bool restart_pending_ = false;
    bool available_ = false;
    std::string reason_;
    DungeonEvidence evidence_;
};

namespace dungeon_evidence {

// A tool `Dungeon.State` that means the run is over: "Completed",
// "Complete", "Result", "Cleared" or "Finished".
bool completed_state(std::string_view state);

// Creates the service's monitor; on any failure the service has none and the
// status line says the run goes on without packet evidence.
void begin(DungeonService& service, const std::string& module, const nlohmann::json& destination,
           DungeonMonitorOptions options = {});
void retarget(DungeonService& service, const std::string& module, const nlohmann::json& destination);
void arm(DungeonService& service);
nlohmann::json augment(DungeonService& service, const nlohmann::json& activity);

// Runs a dungeon job with the capture released on every exit.
template <typename Job>
auto observed_dungeon(DungeonService& service, Job&& job) {
    service.dungeon_monitor().reset();
    struct Release {
        DungeonService& service;
        ~Release() {
            if (auto monitor = std::move(service.dungeon_monitor())) monitor->close();
        }
    } release{service};
    return job();
}

}  // namespace dungeon_evidence

}  // namespace mini_torvek
