#pragma once
// The elevated map reader broker. Map reads come often, so an elevated map
// read is one long-lived helper: MapReaderBroker::prepare writes a request
// file into the `map-reader` folder of the runtime section (owner-only,
// holding the pipe key), starts this executable through the shell's "runas"
// verb in the role --map-readonly-broker, and connects to the broker's pipe.
// The broker (main) keeps one map memory session and answers read requests
// until the engine closes it, the engine ends, or it has been idle for 300
// seconds. While connected, open_session hands out BrokerSessions that
// forward reads over the pipe; otherwise an in-process MapMemorySession.
//
// Both ends check the peer before the key proof: the broker accepts only the
// engine that wrote the request, the engine only the broker it started; the
// broker deletes the request file as soon as it has checked it.
//
// Threads: MapReaderBroker's recursive lock serialises read and the
// connection part of close; close may come from any thread. On the broker
// side the main thread serves the pipe and the watchdog thread
// "map-reader-lifetime" only ends the process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/pipe_proof.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/quest_readonly_helper.hpp"

namespace platform {
class FolderHandle;
class PipeConnection;
}  // namespace platform

namespace mini_torvek {

inline constexpr const char* MAP_READER_FOLDER = "map-reader";
inline constexpr const char* MAP_READER_ROLE = "--map-readonly-broker";
inline constexpr std::size_t MAX_BROKER_REQUEST_BYTES = 1024;
inline constexpr std::size_t MAX_BROKER_REPLY_BYTES = 8'388'608;
inline constexpr std::string_view MSG_MAP_REQUEST_FOLDER = "지도 읽기는 이 버전의 전용 임시 폴더에서만 실행합니다.";
inline constexpr std::string_view MSG_BROKER_CLOSED = "지도 관리자 읽기 연결이 종료되었습니다.";
inline constexpr std::string_view MSG_BROKER_OTHER_GAME = "지도 관리자 읽기는 새 게임 프로세스에 다시 연결해 주세요.";
// The broker speaks first on its pipe; its labels are its own, so a proof
// given on the engine's pipe never stands in here.
inline constexpr PipeRoles BROKER_PIPE_ROLES{"torvek-map-reader-auth/broker", "torvek-map-reader-auth/engine",
                                             "map reader authentication"};
inline constexpr const char* BROKER_TOO_LARGE_REPLY = R"({"ok":false,"error":"map reply too large"})";

class MapReaderBroker;

// A map session served by the broker.
class BrokerSession final : public MapSnapshotSession {
public:
    BrokerSession(MapReaderBroker& broker, std::stop_token stop) : broker_(broker), stop_(std::move(stop)) {}
    nlohmann::json read(bool include_map = true) override;

private:
    MapReaderBroker& broker_;
    std::stop_token stop_;
};

class MapReaderBroker {
public:
    explicit MapReaderBroker(ElevationSources sources = {});
    ~MapReaderBroker();
    MapReaderBroker(const MapReaderBroker&) = delete;
    MapReaderBroker& operator=(const MapReaderBroker&) = delete;

    // Connected and the broker process still running.
    bool active();
    // Starts and connects a broker for the game process `pid`.
    void prepare(std::uint32_t pid, const std::filesystem::path& runtime, std::stop_token stop, const RoleProgress& progress = {});
    // A BrokerSession while connected, else an in-process session.
    std::unique_ptr<MapSnapshotSession> open_session(std::uint32_t pid, std::stop_token stop);
    // One snapshot over the pipe; an error reply is MapReadPending.
    nlohmann::json read(bool include_map, std::stop_token stop);
    // Ends the broker and forgets it; safe at any time, repeatedly.
    void close();

    // The broker process's id while one is on record (0 otherwise).
    std::uint32_t broker_pid();

private:
    struct Scratch {
        std::shared_ptr<platform::FolderHandle> folder;
        std::string request, marker;
    };
    ElevationSources sources_;
    // Guards connection_, pid_, handle_ and scratch_. Re-entered by prepare(),
    // open_session() and read(), which hold it while active() and close()
    // take it again (active() itself closes an ended broker under it).
    std::recursive_mutex lock_;
    std::unique_ptr<platform::PipeConnection> connection_;
    std::optional<std::uint32_t> pid_;
    std::optional<Scratch> scratch_;
    platform::ProcessHandle handle_ = 0;
};

namespace map_readonly_broker {

struct RequestPaths {
    std::filesystem::path request, marker;
    std::string nonce;
};

// The request and marker paths after the shape checks (value error
// MSG_MAP_REQUEST_FOLDER; a link on the path is refused too).
RequestPaths request_paths(const std::filesystem::path& path);
// Refuses a request with its value error text; the checks' order is fixed.
void validate_request(const nlohmann::json& value, const std::filesystem::path& path, base::WallTime now);
// The pipe's name for a nonce.
std::string endpoint(const std::string& nonce);
// The install check (a development build is always supported).
bool host_supported(const ElevationSources& sources = {});

// Decides when the broker ends by itself: the marker exists, the engine
// ended, or no request came for 300 seconds.
class Lifetime {
public:
    Lifetime(base::Clock& clock) : clock_(clock), last_(clock.monotonic_now()) {}
    void request_arrived();
    bool expired(bool marker_present, bool engine_ended);

private:
    base::Clock& clock_;
    std::mutex mutex_;  // guards last_
    base::MonoTime last_;
};

// The role: exit 0 (close request, marker, watchdog), 2 (request refused,
// engine not openable), 3 (pipe failure or disconnection).
int main(const std::vector<std::string>& arguments, const ElevationSources& sources = {});

}  // namespace map_readonly_broker

}  // namespace mini_torvek
