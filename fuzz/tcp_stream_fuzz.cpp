// libFuzzer target for stream reassembly. The input scripts a frame stream
// and its delivery: cuts, reordering, duplicates, copies with a flipped
// byte, drops and clock steps. Every run must end without a crash, undefined
// behaviour or leak, with the memory bounds held; and when every byte
// arrived without a failure, the events must equal those of the same bytes
// fed in order.
//
// The generated frames cannot contain a false header anywhere (opcodes
// 0x8181..0x8FFF, bodies of 4..127 bytes drawn from 0x81..0xFF, inserted
// breaks made of the same high bytes), so the frame boundaries that
// alignment finds do not depend on how the bytes were cut.
//
// An input that begins with WIDE scripts a wide window instead: bodies of up
// to about a kilobyte (their bytes drawn from one seed, not from the input),
// segments of one to four bytes, and runs of up to 32,768 segments delivered
// newest first, so that the stream holds thousands of segments at once. No
// input may take long (the run's per-input time bound fails it), however
// many segments it holds. Its stream is started at its first sequence
// number, as after a captured handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/gameio/packet_protocol.hpp"
#include "mini_torvek/gameio/server_event.hpp"

using namespace mini_torvek;

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool empty() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool every_frame(std::uint32_t op, std::optional<std::string_view> body, ServerEvent& event) {
    std::uint32_t sum = 0;
    if (body) {
        for (unsigned char c : *body) sum = sum * 31 + c;
    }
    event = {{"op", op}, {"size", body ? body->size() : 0}, {"sum", sum}};
    return true;
}

void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Events without their capture times, after the decoder has searched once
// more for frames that a final framing break left behind.
ServerEvents settled(FrameDecoder& decoder, ServerEvents events) {
    for (int i = 0; i < 64; ++i) {
        auto more = decoder.feed({}, std::nullopt);
        if (more.empty() && decoder.trusted()) break;
        for (auto& e : more) events.push_back(std::move(e));
        if (more.empty()) break;
    }
    for (auto& e : events) e.erase("at");
    return events;
}

void check_bounds(const TcpStream& stream) {
    if (stream.decoder.buffered() > MAX_BUFFER || stream.held_bytes() > MAX_WIRE ||
        stream.held_segments() > MAX_HELD_SEGMENTS) {
        std::abort();
    }
}

constexpr std::uint8_t WIDE = 0xFA;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool wide = size > 0 && data[0] == WIDE;
    Input in(data + (wide ? 1 : 0), size - (wide ? 1 : 0));
    // The stream.
    std::string stream;
    const int frames = 8 + in.byte() % 40;
    for (int f = 0; f < frames; ++f) {
        const std::uint8_t shape = in.byte();
        if (shape % 17 == 0) {
            // A framing break: a run of high bytes where a header belongs.
            stream.append(1 + shape % 11, static_cast<char>(0x81 + in.byte() % 0x7F));
        }
        const std::uint32_t opcode = 0x8181 + (static_cast<std::uint32_t>(in.byte()) << 8 | in.byte()) % (0x8FFF - 0x8181);
        if ((opcode & 0xFF) < 0x81) continue;
        std::uint32_t length = wide ? 4 + (in.byte() % 124) * 8 : 4 + in.byte() % 124;
        if (length == 5) length = 6;
        le32(stream, opcode);
        le32(stream, length);
        stream += '\0';
        const std::uint8_t seed = wide ? in.byte() : 0;
        for (std::uint32_t i = 0; i < length; ++i) {
            const std::uint32_t value = wide ? (seed * 31u + i * 7u) : in.byte();
            stream += static_cast<char>(0x81 + value % 0x7F);
        }
    }
    // The segments.
    struct Segment {
        std::uint32_t seq;
        std::string payload;
    };
    const std::uint32_t first = static_cast<std::uint32_t>(in.byte()) << 24 | 0xFFFFF000u >> (in.byte() % 8);
    std::vector<Segment> segments;
    const std::uint8_t tiny = wide ? in.byte() : 0;
    for (std::size_t at = 0; at < stream.size();) {
        // Wide cuts: one to four bytes, or one byte each when `tiny` says so.
        const std::size_t cut = wide ? 1 + (tiny & 0x80 ? 0 : (tiny + at) % 4) : 1 + (in.byte() * 7) % 1600;
        const std::size_t n = std::min<std::size_t>(stream.size() - at, cut);
        segments.push_back({first + static_cast<std::uint32_t>(at), stream.substr(at, n)});
        at += n;
    }

    TcpStream reference(every_frame, std::nullopt, HISTORY_MIN);
    ServerEvents expected;
    for (const auto& s : segments) {
        for (auto& e : reference.feed(s.seq, s.payload, 0.0, 1.0)) expected.push_back(std::move(e));
    }
    expected = settled(reference.decoder, std::move(expected));

    TcpStream subject(every_frame, std::nullopt, HISTORY_MIN);
    // A wide script may deliver its first segments newest first: its stream
    // starts where the handshake said, as a capture that saw the SYN does.
    if (wide) subject.start_at(first);
    ServerEvents got;
    bool dropped = false;
    double now = 0;
    auto feed = [&](const Segment& s) {
        for (auto& e : subject.feed(s.seq, s.payload, now, 2.0)) got.push_back(std::move(e));
        check_bounds(subject);
    };
    try {
        std::vector<Segment> late;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const std::uint8_t op = in.empty() ? 0 : in.byte();
            switch (op % 8) {
                case 1:  // held back until the next segment has gone
                    late.push_back(segments[i]);
                    continue;
                case 2:  // twice
                    feed(segments[i]);
                    feed(segments[i]);
                    break;
                case 3: {  // a copy with a flipped byte, then the original
                    Segment flipped = segments[i];
                    flipped.payload[in.byte() % flipped.payload.size()] ^= 1;
                    // A one-byte copy that differs is a keep-alive probe's
                    // shape: it comes after the original, as a probe does.
                    if (flipped.payload.size() == 1) {
                        feed(segments[i]);
                        feed(flipped);
                        break;
                    }
                    feed(flipped);
                    feed(segments[i]);
                    break;
                }
                case 4:
                    dropped = true;
                    break;
                case 5:
                    now += (in.byte() % 40) * 0.1;
                    feed(segments[i]);
                    break;
                case 6:
                    if (wide) {  // a window of segments, newest first
                        const std::size_t window =
                            1 + (static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % 32768;
                        const std::size_t end = std::min(segments.size(), i + window);
                        for (std::size_t j = end; j > i; --j) feed(segments[j - 1]);
                        i = end - 1;
                        break;
                    }
                    feed(segments[i]);
                    break;
                default:
                    feed(segments[i]);
            }
            for (const auto& s : late) feed(s);
            late.clear();
        }
        for (const auto& s : late) feed(s);
    } catch (const PacketStreamError&) {
        return 0;
    }
    if (dropped) return 0;
    got = settled(subject.decoder, std::move(got));
    if (got != expected) std::abort();
    return 0;
}
