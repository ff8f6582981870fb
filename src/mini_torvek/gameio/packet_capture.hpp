#pragma once
// Passive capture of the game's server messages. `NpcapSource` watches, read
// only, the server-to-client TCP traffic of one game process's own IPv4
// connections to server port 16000, reassembles each connection with its own
// stream and delivers the decoded events to one consumer, through a queue
// (4,096 events, never blocking the capture) or an event sink called on the
// capture thread. It opens no connection, injects nothing and records no raw
// packets; connection addresses never leave it except as ownership facts.
//
// Life: `start` runs one reader (an epoch) on the thread
// `torvek-passive-state`; any failure ends the run with a reason and the
// source stays failed until the consumer calls `restart`; `close` ends it for
// good. `ready` is set when a run has opened, failed or ended, so a waiting
// consumer always learns the outcome.
//
// Threads: the capture thread alone reads packets, owns the streams and calls
// the event sink; the state lock (re-entrant) guards health, reason, epoch,
// the owned connections and their generation, the version and the closed
// flag; `close` and `restart` wait at most 3 s for the old thread outside the
// lock. The state sink runs on the capture thread, after `close` on the
// closing thread.
//
// Its system calls go through platform/packet_capture, named after it.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "mini_torvek/gameio/packet_protocol.hpp"
#include "platform/packet_capture.hpp"

namespace mini_torvek {

inline constexpr std::uint16_t GAME_SERVER_PORT = 16000;
inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 4096;
inline constexpr std::size_t FLOW_LIMIT = 32;
inline constexpr std::size_t OWNER_TABLE_LIMIT = 16777216;
inline constexpr std::string_view GAME_IMAGE_NAME = "MabinogiMobile.exe";

// One connection: server address, local address (4 network-order bytes
// each, packed in memory order), server port, local port.
struct Flow {
    std::uint32_t server = 0;
    std::uint32_t local = 0;
    std::uint16_t server_port = GAME_SERVER_PORT;
    std::uint16_t local_port = 0;
    auto operator<=>(const Flow&) const = default;
};

struct CaptureSnapshot {
    std::uint32_t pid = 0;
    long long epoch = 0;
    long long generation = 0;
    long long version = 0;
    std::set<Flow> connections;
    bool healthy = false;
    std::string reason = "starting";
    bool closed = false;
};

// Where an event came from, as the event sink receives it.
struct Provenance {
    std::uint32_t pid = 0;
    long long epoch = 0;
    long long generation = 0;
    Flow connection;
};

using EventSink = std::function<void(const ServerEvent& event, const Provenance& provenance)>;
using StateSink = std::function<void(const CaptureSnapshot& snapshot)>;
using StreamFactory = std::function<std::unique_ptr<TcpStream>()>;

// Two counts that only grow, read without a snapshot: the events ever put on
// the queue and the state's version (the snapshot's `version`). Equal marks
// mean nothing was queued and the state did not change in between; a
// consumer that read the marks and then found the queue empty has taken
// every event their count includes.
struct CaptureMarks {
    std::uint64_t queued = 0;
    long long version = 0;
    bool operator==(const CaptureMarks&) const = default;
};

// A capture source as its consumers use it; `NpcapSource` is the real one and
// tests may script another.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual void start() = 0;
    virtual bool restart() = 0;
    virtual void close() = 0;
    virtual CaptureSnapshot snapshot() = 0;
    // The next queued event, or nothing (never blocks).
    virtual std::optional<ServerEvent> next_event() = 0;
    // Waits up to `timeout` on `clock` for the next queued event, looking
    // every few milliseconds; nothing when none came in time or a stop was
    // requested. The caller's clock, so a job on a virtual clock never waits
    // real seconds.
    virtual std::optional<ServerEvent> wait_event(base::Duration timeout, base::Clock& clock,
                                                  std::stop_token stop = {});
    // Waits up to `timeout` for the readiness signal; true when it is set.
    virtual bool wait_ready(std::chrono::milliseconds timeout) = 0;
    // The marks now; nothing from a source that keeps none (its consumer
    // then looks at the queue and the snapshot every time).
    virtual std::optional<CaptureMarks> marks() { return std::nullopt; }
};

using CaptureSourceFactory = std::function<std::shared_ptr<CaptureSource>(
    std::uint32_t pid, StreamFactory streams, EventSink events, StateSink states)>;

// A coded failure of a consumer's decoder or sink: the capture reports its
// code as the reason.
class CodedCaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file name of a process's image ("" when it cannot be read).
using ImageNameReader = std::function<std::string(std::uint32_t pid)>;

// One parsed server-to-client segment of port 16000.
struct TcpSegment {
    Flow flow;
    std::uint32_t seq = 0;
    std::string_view payload;
    std::uint8_t flags = 0;
};

// Parses one captured frame of link type 0 (loopback), 1 (Ethernet, up to
// two VLAN tags), 12 or 101 (raw IP); nothing for anything else.
std::optional<TcpSegment> tcp_packet(std::string_view frame, int link_type);

// The capture filter for the game's local addresses (network order words,
// sorted by their bytes): server-to-client segments of port 16000 towards
// them, on Ethernet also behind one or two VLAN tags.
std::string capture_filter(const std::vector<std::uint32_t>& locals, int link_type);

// The flows of `pid` to port 16000 in states 3, 4, 5 and 8. Throws
// CodedCaptureError with the owner-table reasons.
std::set<Flow> owned_connections(std::uint32_t pid, platform::CaptureSystem& system);

// What a capture source needs of its surroundings; every member has a default.
struct CaptureEnvironment {
    platform::CaptureSystem* system = nullptr;  // default: the real system
    base::Clock* clock = nullptr;               // default: the system clock
    ImageNameReader image_name;                 // default: process_image_name
};

class NpcapSource final : public CaptureSource {
public:
    NpcapSource(std::uint32_t pid, StreamFactory streams = {}, EventSink events = {}, StateSink states = {},
                CaptureEnvironment environment = {});
    ~NpcapSource() override;

    void start() override;
    bool restart() override;
    void close() override;
    CaptureSnapshot snapshot() override;
    std::optional<ServerEvent> next_event() override;
    // On the real clock the wait wakes as soon as the capture thread queues
    // an event; on any other clock it is the base's.
    std::optional<ServerEvent> wait_event(base::Duration timeout, base::Clock& clock,
                                          std::stop_token stop = {}) override;
    bool wait_ready(std::chrono::milliseconds timeout) override;
    // Two atomic reads, no lock.
    std::optional<CaptureMarks> marks() override;
    // Records a failure: not healthy, the reason (80 characters or more
    // become `passive_capture_failed`), ready set, state sink called.
    void fail(const std::string& reason);
    // The reason of the state sink's last failure, if it ever threw. A sink
    // that throws while the source runs fails the source with that reason
    // (its code, or `passive_capture_failed`); its failure never leaves the
    // capture thread, close() or the destructor.
    std::optional<std::string> state_sink_failure();

private:
    // One reader run of the capture thread (packet_capture.cpp).
    class Run;
    void run(std::stop_token stop, long long epoch);
    // Waits up to `timeout` for the capture thread to end; true when none runs.
    bool wait_ended(std::chrono::milliseconds timeout);
    void publish(const std::set<Flow>& flows);
    // Calls the state sink with a snapshot; never throws.
    void notify() noexcept;
    void state_sink_failed(const std::string& reason);
    void set_ready();

    const std::uint32_t pid_;
    StreamFactory streams_;
    EventSink events_;
    StateSink states_;
    platform::CaptureSystem& system_;
    base::Clock& clock_;
    ImageNameReader image_name_;

    // The state lock: everything below. Re-entered by restart(), which
    // holds it while start() takes it again to begin the next reader.
    std::recursive_mutex lock_;
    std::condition_variable_any ready_changed_;
    bool ready_ = false;
    bool healthy_ = false;
    std::string reason_ = "starting";
    long long epoch_ = 0;
    std::set<Flow> connections_;
    long long generation_ = 0;
    // Changed under the state lock only; atomic so `marks` reads it without.
    std::atomic<long long> version_ = 0;
    bool closed_ = false;
    bool alive_ = false;  // a capture thread runs (set by start, cleared as its last act)
    std::optional<std::string> sink_failure_;
    std::jthread thread_;

    std::mutex queue_lock_;  // guards queue_ only
    std::condition_variable queue_filled_;
    // Held apart so that this header needs no whole event type.
    std::unique_ptr<std::deque<ServerEvent>> queue_;
    // Events ever queued: raised under the queue lock, with the push.
    std::atomic<std::uint64_t> queued_ = 0;
};

}  // namespace mini_torvek
