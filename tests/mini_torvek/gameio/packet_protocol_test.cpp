#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/server_messages.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/packet_protocol.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
using json = nlohmann::json;

// A decoder that turns every frame into {"kind":"op","op":…,"body":…}.
bool every_frame(std::uint32_t op, std::optional<std::string_view> body, ServerEvent& event) {
    event = {{"kind", "op"}, {"op", op}, {"body", body ? json(std::string(*body).size()) : json(nullptr)}};
    return true;
}

std::vector<std::uint32_t> ops(const ServerEvents& events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e["op"].get<std::uint32_t>());
    return out;
}

std::string stream_failure(const std::function<void()>& f) { return fixtures::error_text<PacketStreamError>(f); }

// ---- framing ----

TEST(FrameDecoder, HeaderValidityDecidesWhetherTheFirstFrameCounts) {
    struct Case {
        const char* what;
        std::string first;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"opcode 5", sm::frame(5, "x"), true},
        {"opcode 999", sm::frame(999, "x"), false},
        {"opcode 1000", sm::frame(1000, "x"), true},
        {"opcode 200000", sm::frame(200000, "x"), true},
        {"opcode 200001", sm::frame(200001, "x"), false},
        {"body of 8 MiB", sm::frame(1000, std::string(MAX_WIRE, 'a')), true},
        {"body one byte over", sm::raw_frame(1000, MAX_WIRE + 1, 0, ""), false},
        {"encoding 2", sm::raw_frame(1000, 1, 2, "x"), false},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder(every_frame);
        const auto events = decoder.feed(c.first + sm::filler(8, 1001), 1.0);
        const bool first_seen = !events.empty() && events.front()["op"] != 1001;
        EXPECT_EQ(first_seen, c.valid) << c.what;
        EXPECT_EQ(events.size(), c.valid ? 9u : 8u) << c.what;
    }
}

TEST(FrameDecoder, AlignsFromMidFrameOnlyAfterEightValidFrames) {
    const std::string frames = sm::filler(10, 1000);
    const std::size_t one = sm::frame(1000, "filler0").size();
    FrameDecoder decoder(every_frame);
    // From the middle of frame 0 through frame 7: seven complete frames.
    EXPECT_TRUE(decoder.feed(frames.substr(5, one * 8 - 5), 1.0).empty());
    EXPECT_FALSE(decoder.trusted());
    // Frame 8 completes the proof: frames 1..8 come out in this call.
    const auto events = decoder.feed(frames.substr(one * 8, one), 2.0);
    EXPECT_EQ(events.size(), 8u);
    EXPECT_TRUE(decoder.trusted());
    EXPECT_EQ(decoder.feed(frames.substr(one * 9), 3.0).size(), 1u);
    EXPECT_EQ(decoder.buffered(), 0u);  // data ending at a frame boundary keeps nothing
}

TEST(FrameDecoder, SplitFrameIsStampedWithItsHeaderSegment) {
    FrameDecoder decoder(every_frame);
    ASSERT_EQ(decoder.feed(sm::filler(8), 1.0).size(), 8u);
    const std::string f = sm::frame(1500, "split body");
    EXPECT_TRUE(decoder.feed(f.substr(0, 4), 2.0).empty());
    EXPECT_TRUE(decoder.feed(f.substr(4, 8), 3.0).empty());
    const auto events = decoder.feed(f.substr(12), 4.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["at"], 2.0);
    // Without a capture time, no `at`.
    const auto bare = decoder.feed(sm::frame(1500, "b"), std::nullopt);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(bare[0].contains("at"));
}

TEST(FrameDecoder, OneBreakIsCountedOnceAndAlignmentIsProvenAgain) {
    FrameDecoder decoder(every_frame);
    ASSERT_EQ(decoder.feed(sm::filler(8), 1.0).size(), 8u);
    // An invalid header, then seven valid frames: nothing comes out.
    EXPECT_TRUE(decoder.feed(sm::raw_frame(999, 1, 0, "x") + sm::filler(7, 1002), 2.0).empty());
    EXPECT_EQ(decoder.breaks, 1u);
    EXPECT_TRUE(decoder.feed(sm::filler(1, 1003).substr(0, 3), 3.0).empty());
    EXPECT_EQ(decoder.breaks, 1u);
    const auto events = decoder.feed(sm::filler(1, 1003).substr(3), 4.0);
    EXPECT_EQ(ops(events), (std::vector<std::uint32_t>{1002, 1002, 1002, 1002, 1002, 1002, 1002, 1003}));
    EXPECT_EQ(decoder.breaks, 1u);
}

TEST(FrameDecoder, LimitsOfCandidatesAndBuffer) {
    // Headers whose bodies never arrive; a body size of 210,000 makes no
    // other offset of them a valid header.
    std::string headers;
    for (int i = 0; i < 4097; ++i) headers += sm::raw_frame(1000, 210000, 0, "");
    FrameDecoder many(every_frame);
    EXPECT_EQ(stream_failure([&] { many.feed(headers, 1.0); }), "alignment_candidate_limit");
    FrameDecoder fewer(every_frame);
    EXPECT_EQ(stream_failure([&] { fewer.feed(headers.substr(9), 1.0); }), fixtures::NOTHING_THROWN);

    FrameDecoder full(every_frame);
    EXPECT_EQ(stream_failure([&] { full.feed(std::string(MAX_BUFFER + 1, '\0'), 1.0); }), "frame_buffer_limit");
    FrameDecoder exact(every_frame);
    EXPECT_EQ(stream_failure([&] { exact.feed(std::string(MAX_BUFFER, '\0'), 1.0); }), fixtures::NOTHING_THROWN);
}

TEST(FrameDecoder, BodyThatInflatesTooFarReachesTheDecoderAsAbsent) {
    FrameDecoder decoder(every_frame);
    ASSERT_EQ(decoder.feed(sm::filler(8), 1.0).size(), 8u);
    const auto events = decoder.feed(sm::frame(1500, std::string(MAX_BUFFER + 1, '\0'), 1) +
                                         sm::frame(1501, std::string(MAX_BUFFER, '\0'), 1),
                                     2.0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0]["body"].is_null());
    EXPECT_EQ(events[1]["body"], MAX_BUFFER);
}

TEST(FrameDecoder, UnpackRefusesIncompleteOrTrailingBrotli) {
    const std::string packed = sm::brotli("hello hello hello");
    EXPECT_EQ(unpack_body(packed, 1), "hello hello hello");
    EXPECT_EQ(unpack_body("plain", 0), "plain");
    EXPECT_EQ(stream_failure([&] { unpack_body(packed.substr(0, packed.size() - 1), 1); }), "bounded_brotli_decode");
    EXPECT_EQ(stream_failure([&] { unpack_body(packed + "x", 1); }), "bounded_brotli_decode");
    EXPECT_EQ(stream_failure([&] { unpack_body("not brotli at all", 1); }), "bounded_brotli_decode");
}

TEST(FrameDecoder, OnlyBodyOpcodesAreDecodedAndTestedDuringAlignment) {
    // A compressed frame that does not decompress breaks a candidate only
    // when its opcode's body is read.
    const std::string broken = sm::raw_frame(1500, 3, 1, "bad");
    FrameDecoder reading(every_frame, std::set<std::uint32_t>{1000, 1500});
    EXPECT_EQ(ops(reading.feed(broken + sm::filler(8), 1.0)).size(), 8u);
    FrameDecoder skipping(every_frame, std::set<std::uint32_t>{1000});
    const auto events = skipping.feed(broken + sm::filler(8), 1.0);
    EXPECT_EQ(events.size(), 8u);  // 1500 aligned with the rest but is not handed over
    EXPECT_TRUE(skipping.trusted());
}

// ---- reassembly ----

TEST(TcpStream, GapIsHeldForThreeSecondsThenFails) {
    const std::string data = sm::filler(12);
    const auto segments = sm::chunks(data, 100, 40);
    TcpStream stream(every_frame);
    stream.feed(segments[0].seq, segments[0].payload, 0.0, 1.0);
    EXPECT_TRUE(stream.feed(segments[2].seq, segments[2].payload, 10.0, 3.0).empty());
    EXPECT_EQ(stream.gap_since, 10.0);
    EXPECT_NO_THROW(stream.feed(segments[3].seq, segments[3].payload, 11.0, 4.0));
    EXPECT_EQ(stream_failure([&] { stream.feed(segments[4].seq, segments[4].payload, 13.01, 5.0); }), "tcp_gap");

    TcpStream exact(every_frame);
    exact.feed(segments[0].seq, segments[0].payload, 0.0, 1.0);
    exact.feed(segments[2].seq, segments[2].payload, 10.0, 3.0);
    EXPECT_NO_THROW(exact.feed(segments[3].seq, segments[3].payload, 13.0, 4.0));
}

TEST(TcpStream, HeldSegmentsAreDeliveredInOrderWithTheirOwnTimes) {
    const std::string data = sm::filler(8) + sm::frame(1500, "late") + sm::frame(1501, "later");
    const std::size_t late = sm::filler(8).size();
    const std::size_t later = late + sm::frame(1500, "late").size();
    const auto segments = sm::cut(data, 7, {late, later}, 100.0, 1.0);
    TcpStream stream(every_frame);
    EXPECT_EQ(stream.feed(segments[0].seq, segments[0].payload, 0.0, segments[0].at).size(), 8u);
    EXPECT_TRUE(stream.feed(segments[2].seq, segments[2].payload, 0.1, segments[2].at).empty());
    const auto events = stream.feed(segments[1].seq, segments[1].payload, 0.2, segments[1].at);
    ASSERT_EQ(ops(events), (std::vector<std::uint32_t>{1500, 1501}));
    EXPECT_EQ(events[0]["at"], 101.0);
    EXPECT_EQ(events[1]["at"], 102.0);
    EXPECT_FALSE(stream.gap_since.has_value());
}

TEST(TcpStream, RetransmissionsAreComparedNeverTrusted) {
    const std::string data = sm::filler(10);
    const auto segments = sm::chunks(data, 1000, 50);
    TcpStream stream(every_frame);
    for (const auto& s : segments) stream.feed(s.seq, s.payload, 0.0, s.at);
    // The same bytes again, and a partial overlap reaching no new data.
    EXPECT_TRUE(stream.feed(segments[1].seq, segments[1].payload, 0.0, 9.0).empty());
    EXPECT_TRUE(stream.feed(segments[1].seq + 5, segments[1].payload.substr(5, 10), 0.0, 9.0).empty());
    std::string changed = segments[2].payload;
    changed[3] ^= 1;
    EXPECT_EQ(stream_failure([&] { stream.feed(segments[2].seq, changed, 0.0, 9.0); }), "tcp_overlap_conflict");

    // Two copies held at one sequence number: compared on the common bytes,
    // the longer kept; different bytes fail.
    TcpStream held(every_frame);
    held.feed(segments[0].seq, segments[0].payload, 0.0, 1.0);
    held.feed(segments[2].seq, segments[2].payload.substr(0, 20), 0.0, 1.0);
    held.feed(segments[2].seq, segments[2].payload, 0.0, 1.0);
    EXPECT_EQ(held.held_bytes(), segments[2].payload.size());
    EXPECT_EQ(stream_failure([&] { held.feed(segments[2].seq, changed, 0.0, 1.0); }), "tcp_overlap_conflict");
}

TEST(TcpStream, OverlapOlderThanTheHistoryCannotBeVerified) {
    const std::string data = sm::filler(8) + std::string(300000, '\0');
    TcpStream stream(every_frame, std::nullopt, 262144);
    EXPECT_EQ(stream.history_limit(), 262144u);
    stream.feed(0, data, 0.0, 1.0);
    EXPECT_EQ(stream_failure([&] { stream.feed(0, data.substr(0, 10), 0.0, 1.0); }), "unverifiable_tcp_overlap");
    TcpStream inside(every_frame, std::nullopt, 262144);
    inside.feed(0, data, 0.0, 1.0);
    const std::uint32_t recent = static_cast<std::uint32_t>(data.size() - 262144);
    EXPECT_NO_THROW(inside.feed(recent, data.substr(recent, 10), 0.0, 1.0));
    EXPECT_EQ(TcpStream(every_frame, std::nullopt, 10).history_limit(), HISTORY_MIN);
    EXPECT_EQ(TcpStream(every_frame, std::nullopt, MAX_WIRE * 2).history_limit(), MAX_WIRE);
}

TEST(TcpStream, SequenceNumbersWrapWithoutAGap) {
    const std::string data = sm::filler(20);
    const auto segments = sm::chunks(data, 0xFFFFFF00u, 60);
    TcpStream stream(every_frame);
    std::size_t events = 0;
    for (const auto& s : segments) events += stream.feed(s.seq, s.payload, 0.0, s.at).size();
    EXPECT_EQ(events, 20u);
    EXPECT_FALSE(stream.gap_since.has_value());
}

// One-byte segments behind a gap, newest first: held up to the count bound,
// then delivered in order once the gap is filled; one segment more than the
// bound ends the stream as a gap that holds too much.
TEST(TcpStream, HeldSegmentsAreBoundedByCountAndDrainInOrder) {
    const std::string head = sm::filler(8);
    const std::string data = head + sm::frame(1500, std::string(MAX_HELD_SEGMENTS, 'x')) + sm::frame(1501, "end");
    const auto seq = [](std::size_t offset) { return 1000 + static_cast<std::uint32_t>(offset); };
    TcpStream stream(every_frame);
    ASSERT_EQ(stream.feed(seq(0), head, 0.0, 1.0).size(), 8u);
    // The gap is the octet at head.size(); behind it the rest from the back:
    // one segment for the tail, then single octets.
    const std::size_t tail = head.size() + MAX_HELD_SEGMENTS;
    EXPECT_TRUE(stream.feed(seq(tail), data.substr(tail), 0.1, 2.0).empty());
    for (std::size_t at = tail - 1; at > head.size(); --at) {
        EXPECT_TRUE(stream.feed(seq(at), data.substr(at, 1), 0.1, 2.0).empty());
    }
    EXPECT_EQ(stream.held_segments(), MAX_HELD_SEGMENTS);
    TcpStream over = stream;
    EXPECT_EQ(stream_failure([&] { over.feed(seq(data.size() + 10), "z", 0.1, 2.0); }), "tcp_gap");
    const auto events = stream.feed(seq(head.size()), data.substr(head.size(), 1), 0.2, 3.0);
    EXPECT_EQ(ops(events), (std::vector<std::uint32_t>{1500, 1501}));
    EXPECT_EQ(stream.held_segments(), 0u);
    EXPECT_EQ(stream.held_bytes(), 0u);
    EXPECT_FALSE(stream.gap_since.has_value());
}

// A keep-alive probe repeats the octet just behind the expected number with
// any value: on an idle stream (nothing held, between frames) it changes
// nothing. Every other differing repetition still fails.
TEST(TcpStream, AKeepAliveOctetOnAnIdleStreamIsNoConflict) {
    const std::string data = sm::filler(10);
    const std::uint32_t end = 1000 + static_cast<std::uint32_t>(data.size());
    const std::string garbage(1, static_cast<char>(data.back() ^ 0x5A));
    {
        TcpStream stream(every_frame);
        ASSERT_EQ(stream.feed(1000, data, 0.0, 1.0).size(), 10u);
        EXPECT_TRUE(stream.feed(end - 1, garbage, 7200.0, 2.0).empty());
        EXPECT_TRUE(stream.feed(end - 1, data.substr(data.size() - 1), 7200.0, 2.0).empty());
        EXPECT_EQ(ops(stream.feed(end, sm::frame(1500, "after"), 7201.0, 3.0)), (std::vector<std::uint32_t>{1500}));
    }
    struct Case {
        const char* what;
        std::uint32_t seq;
        std::string payload;
        std::string more;  // delivered before it: the stream is then between frames no more
        bool hold_first;   // a segment waits behind a gap: the stream is not idle
    };
    const std::string half = sm::frame(1500, "partial").substr(0, 6);
    const std::uint32_t after_half = end + static_cast<std::uint32_t>(half.size());
    const std::vector<Case> refused = {
        {"two differing octets", end - 2, std::string(2, '\x7f'), "", false},
        {"an octet further back", end - 2, garbage, "", false},
        {"an octet while a segment is held", end - 1, garbage, "", true},
        {"an octet inside a frame", after_half - 1, std::string(1, static_cast<char>(half.back() ^ 0x5A)), half, false},
    };
    for (const auto& c : refused) {
        TcpStream stream(every_frame);
        stream.feed(1000, data, 0.0, 1.0);
        if (!c.more.empty()) stream.feed(end, c.more, 0.0, 1.0);
        if (c.hold_first) stream.feed(end + 5, "later", 0.0, 1.0);
        EXPECT_EQ(stream_failure([&] { stream.feed(c.seq, c.payload, 0.0, 2.0); }), "tcp_overlap_conflict") << c.what;
    }
}

// Started after the handshake, the stream takes its first two data
// segments in either order; started from its first payload, the earlier
// one arriving second can only be refused.
TEST(TcpStream, AStreamStartedAfterItsSynTakesReorderedFirstSegments) {
    const std::string data = sm::filler(10);
    const auto segments = sm::cut(data, 5001, {100}, 1.0);
    TcpStream stream(every_frame);
    stream.start_at(5001);
    EXPECT_TRUE(stream.feed(segments[1].seq, segments[1].payload, 0.0, 2.0).empty());
    EXPECT_EQ(stream.feed(segments[0].seq, segments[0].payload, 0.1, 1.0).size(), 10u);
    // A later start changes nothing once the stream knows where it begins.
    stream.start_at(1);
    EXPECT_EQ(ops(stream.feed(5001 + static_cast<std::uint32_t>(data.size()), sm::frame(1500, "next"), 0.2, 3.0)),
              (std::vector<std::uint32_t>{1500}));

    TcpStream unstarted(every_frame);
    unstarted.feed(segments[1].seq, segments[1].payload, 0.0, 2.0);
    EXPECT_EQ(stream_failure([&] { unstarted.feed(segments[0].seq, segments[0].payload, 0.1, 1.0); }),
              "unverifiable_tcp_overlap");
}

// ---- link layer ----

TEST(TcpPacket, ParsesOnlyWholeServerSegmentsOfIpv4) {
    const sm::Endpoint server{{10, 0, 0, 1}, 16000};
    const sm::Endpoint local{{10, 0, 0, 2}, 50123};
    const std::string ip = sm::ipv4_tcp(server, local, 77, "payload");
    struct Case {
        const char* what;
        std::string frame;
        int link;
        bool parses;
    };
    sm::IpOptions more;
    more.more_fragments = true;
    sm::IpOptions offset;
    offset.fragment_offset = 3;
    std::string short_tcp = ip;
    short_tcp[20 + 12] = static_cast<char>(0x40);  // data offset 16 bytes
    std::string not_tcp = ip;
    not_tcp[9] = 17;
    const std::vector<Case> cases = {
        {"ethernet", sm::ethernet(ip), 1, true},
        {"one vlan tag", sm::ethernet(ip, 1), 1, true},
        {"two vlan tags", sm::ethernet(ip, 2), 1, true},
        {"padding", sm::ethernet(ip, 0, 12), 1, true},
        {"loopback", sm::loopback(ip), 0, true},
        {"raw 12", ip, 12, true},
        {"raw 101", ip, 101, true},
        {"other link", ip, 113, false},
        {"loopback family 24", sm::le32(24) + ip, 0, false},
        {"more fragments", sm::ethernet(sm::ipv4_tcp(server, local, 77, "payload", 0x18, more)), 1, false},
        {"fragment offset", sm::ethernet(sm::ipv4_tcp(server, local, 77, "payload", 0x18, offset)), 1, false},
        {"client to server", sm::ethernet(sm::ipv4_tcp(local, server, 77, "payload")), 1, false},
        {"short ethernet", sm::ethernet(ip).substr(0, 13), 1, false},
        {"short ip", sm::ethernet(ip).substr(0, 14 + 39), 1, false},
        {"truncated total", sm::ethernet(ip).substr(0, 14 + 45), 1, false},
        {"short tcp header", sm::ethernet(short_tcp), 1, false},
        {"udp", sm::ethernet(not_tcp), 1, false},
    };
    for (const auto& c : cases) {
        const auto segment = tcp_packet(c.frame, c.link);
        EXPECT_EQ(segment.has_value(), c.parses) << c.what;
        if (segment && c.parses) {
            EXPECT_EQ(segment->payload, "payload") << c.what;
            EXPECT_EQ(segment->seq, 77u);
            EXPECT_EQ(segment->flow.local_port, 50123);
            EXPECT_EQ(segment->flow.server, sm::address_word(server.address));
            EXPECT_EQ(segment->flags, 0x18);
        }
    }
}

}  // namespace
}  // namespace mini_torvek
