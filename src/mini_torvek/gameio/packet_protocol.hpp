#pragma once
// Server-message framing and stream reassembly. `TcpStream` restores the
// ordered byte stream of one captured server-to-client TCP connection from
// its segments, `FrameDecoder` cuts it into frames (a 9-byte little-endian
// header: opcode, body size, encoding) and hands the bodies a consumer cares
// about to that consumer's event decoder.
//
// Promises: no event comes from bytes whose frame boundaries were not proven
// by 8 consecutive valid frames; retransmitted bytes are compared with what
// was delivered, never trusted; memory per connection is bounded (framing
// buffer 16 MiB, held out-of-order data 8 MiB in at most 16,384 segments,
// history at most 8 MiB, 4,096 alignment candidates, decompressed body
// 16 MiB); the next held segment is found in logarithmic time. Failures are
// `PacketStreamError` whose text is a reason code; after one the stream is
// discarded.
//
// Threads: neither class locks anything; one stream belongs to one
// connection and is fed by one capture thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek {

inline constexpr std::size_t MAX_WIRE = 8388608;
inline constexpr std::size_t MAX_BUFFER = 16777216;
inline constexpr int ALIGNMENT_FRAMES = 8;
inline constexpr std::size_t ALIGNMENT_CANDIDATE_LIMIT = 4096;
inline constexpr double GAP_LIMIT_SECONDS = 3.0;
inline constexpr std::size_t HISTORY_MIN = 65536;
// Out-of-order segments held behind a gap, by count: one-byte segments would
// otherwise hold the byte bound's worth of bookkeeping.
inline constexpr std::size_t MAX_HELD_SEGMENTS = 16384;
inline constexpr std::size_t HEADER_SIZE = 9;
inline constexpr std::uint32_t OPCODE_MIN = 1000;
inline constexpr std::uint32_t OPCODE_MAX = 200000;

// A decoder's own fields of one event, typed, for a consumer that reads them
// on a latency-critical path. Immutable once the decoder made it; each
// decoder derives its own record.
struct TypedEventFields {
    virtual ~TypedEventFields() = default;
};

// A decoded server event (server_event.hpp): a JSON object, so only source
// files see its whole type.
class ServerEvent;

// Sets the event's `flow` as a capture delivers it, and its typed envelope
// from the object as it then is (none when the object has its own `epoch`).
void stamp_flow(ServerEvent& event, std::string flow);
using ServerEvents = std::vector<ServerEvent>;

// Turns one frame into an event. `body` is absent when it did not decode.
// Returns true and fills `event` when the frame is an event.
using EventDecoder = std::function<bool(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event)>;

// A reassembly or framing failure; what() is the reason code
// (tcp_gap, tcp_overlap_conflict, unverifiable_tcp_overlap,
// frame_buffer_limit, alignment_candidate_limit, bounded_brotli_decode).
class PacketStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The plain body, or the Brotli-decompressed one (at most 16 MiB, and the
// compressed data must end exactly one complete stream).
std::string unpack_body(std::string_view raw, std::uint8_t encoding);

// An unsigned little-endian field of `bytes` bytes (at most 8) at `at`; the
// caller has checked the body holds it.
inline std::uint64_t body_le(std::string_view body, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(body[at + static_cast<std::size_t>(i)]);
    return v;
}

namespace packet_protocol {
// The default event decoder: the gathering messages; nothing for the rest.
bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event);
}  // namespace packet_protocol

class FrameDecoder {
public:
    // `body_opcodes` absent: every opcode's body is read.
    explicit FrameDecoder(EventDecoder event_decoder = packet_protocol::decode,
                          std::optional<std::set<std::uint32_t>> body_opcodes = std::nullopt,
                          std::set<std::uint32_t> low_opcodes = {5});

    // Appends bytes captured at `at` and returns the newly decoded events.
    ServerEvents feed(std::string_view data, std::optional<double> at);

    EventDecoder event_decoder;
    // How many times an established alignment was lost.
    std::size_t breaks = 0;
    bool trusted() const { return trusted_; }
    std::size_t buffered() const { return buffer_.size() - head_; }

private:
    enum class Candidate { aligned, incomplete, invalid };
    struct TimeRange {
        std::uint64_t start, end;  // absolute stream offsets
        std::optional<double> at;
    };
    bool valid_header(std::uint32_t opcode, std::uint32_t size, std::uint8_t encoding) const;
    bool reads_body(std::uint32_t opcode) const;
    Candidate test(std::size_t offset) const;  // offset relative to head_
    void drop(std::size_t count);
    std::optional<double> time_at(std::uint64_t absolute) const;

    std::optional<std::set<std::uint32_t>> body_opcodes_;
    std::set<std::uint32_t> low_opcodes_;
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;       // first live byte of buffer_
    std::uint64_t base_ = 0;     // absolute offset of buffer_[head_]
    bool trusted_ = false;
    std::uint64_t examined_ = 0;                // next unexamined absolute offset
    std::vector<std::uint64_t> candidates_;     // absolute offsets waiting for data
    std::deque<TimeRange> ranges_;
};

// The last delivered bytes of a stream, at most `limit` of them.
class ByteHistory {
public:
    explicit ByteHistory(std::size_t limit) : limit_(limit) {}
    std::size_t size() const { return size_; }
    void append(const std::uint8_t* data, std::size_t n);
    // True when the `n` bytes starting `pos` bytes after the oldest kept one equal `data`.
    bool equals(std::size_t pos, const std::uint8_t* data, std::size_t n) const;

private:
    std::size_t limit_;
    std::vector<std::uint8_t> ring_;  // grows up to limit_
    std::size_t start_ = 0;           // index of the oldest byte in ring_
    std::size_t size_ = 0;
};

class TcpStream {
public:
    explicit TcpStream(EventDecoder event_decoder = packet_protocol::decode,
                       std::optional<std::set<std::uint32_t>> body_opcodes = std::nullopt,
                       std::size_t history_limit = MAX_WIRE, std::set<std::uint32_t> low_opcodes = {5});
    virtual ~TcpStream() = default;

    // `seq`: the TCP sequence number of the payload's first byte; `now`: the
    // caller's monotonic seconds (gap timer only); `at`: the capture time.
    // A consumer's stream may wrap it (the identity stream drops a feed that
    // broke the framing).
    virtual ServerEvents feed(std::uint32_t seq, std::string_view payload, double now, std::optional<double> at);

    // Starts the stream at `next` (the byte after a captured SYN, ISN + 1)
    // instead of at whichever payload comes first, so that the first data
    // segments may arrive in any order. No effect once the start is known.
    void start_at(std::uint32_t next);

    FrameDecoder decoder;
    // Monotonic time at which the open gap was first seen; unset without one.
    std::optional<double> gap_since;
    std::size_t history_limit() const { return history_limit_; }
    std::size_t held_bytes() const { return held_bytes_; }
    std::size_t held_segments() const { return held_.size(); }

private:
    struct Held {
        std::string payload;
        std::optional<double> at;
    };
    void deliver(std::uint32_t seq, std::string_view payload, std::optional<double> at, ServerEvents& out);

    std::optional<std::uint32_t> expected_;
    // The expected number as a stream offset that never wraps; held segments
    // are keyed by theirs, so the next one to deliver is the first.
    std::uint64_t expected_offset_ = 0;
    std::map<std::uint64_t, Held> held_;
    std::size_t held_bytes_ = 0;
    std::size_t history_limit_;
    ByteHistory history_;
};

}  // namespace mini_torvek
