// Reassembly and framing throughput on a capture of about 64 MB of frames
// in 1,400-byte segments, 5 % of them reordered: `TcpStream::feed` against a
// bare copy of the same payload bytes, and reading the capture file with
// parsing and feeding against a plain read loop, in the same run. A variant
// with Brotli bodies decoded is reported only. A window of one-byte segments
// held in reverse behind a gap (the most segments the stream holds) against
// placing the same bytes by offset into a buffer.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/server_messages.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/packet_protocol.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace {
namespace fs = std::filesystem;
namespace sm = fixtures::server_messages;
using mini_torvek::TcpStream;

constexpr std::size_t STREAM_BYTES = 64u << 20;
constexpr std::size_t SEGMENT = 1400;

struct Capture {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    std::vector<sm::Segment> segments;  // in capture order (5 % swapped with their neighbour)
    std::vector<sm::Segment> compressed;
    fs::path file;
    std::size_t payload_bytes = 0;

    Capture() {
        fs::create_directories(root);
        std::mt19937 rng(99);
        std::string stream;
        std::string packed;
        while (stream.size() < STREAM_BYTES) {
            std::string body(50 + rng() % 2950, '\0');
            for (auto& c : body) c = static_cast<char>('a' + rng() % 8);
            const std::uint32_t opcode = 1000 + rng() % 199000;
            stream += sm::frame(opcode, body);
            if (packed.size() < STREAM_BYTES / 16) packed += sm::frame(opcode, body, 1);
        }
        segments = disorder(sm::chunks(stream, 1000, SEGMENT, 1800000000.0, 0.0001), rng);
        compressed = disorder(sm::chunks(packed, 1000, SEGMENT, 1800000000.0, 0.0001), rng);
        for (const auto& s : segments) payload_bytes += s.payload.size();
        file = root / "capture.pcap";
        sm::write_pcap(file, 1, sm::packets_of(segments, {{10, 0, 0, 1}, 16000}, {{10, 0, 0, 2}, 50001}));
    }
    ~Capture() { fs::remove_all(root); }

    static std::vector<sm::Segment> disorder(std::vector<sm::Segment> s, std::mt19937& rng) {
        // The first segment stays first: it tells the stream where it begins.
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            if (rng() % 100 < 5) {
                std::swap(s[i], s[i + 1]);
                ++i;
            }
        }
        return s;
    }
};

Capture& capture() {
    static Capture instance;
    return instance;
}

void report(benchmark::State& state, std::size_t bytes, std::size_t packets) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * packets),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StreamFeed(benchmark::State& state) {
    auto& c = capture();
    std::size_t events = 0;
    for (auto _ : state) {
        TcpStream stream;
        for (const auto& s : c.segments) events += stream.feed(s.seq, s.payload, 0.0, s.at).size();
        benchmark::DoNotOptimize(events);
    }
    report(state, c.payload_bytes, c.segments.size());
}
BENCHMARK(BM_StreamFeed)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_CopyPayloads(benchmark::State& state) {
    auto& c = capture();
    std::vector<char> target(c.payload_bytes);
    for (auto _ : state) {
        std::size_t at = 0;
        for (const auto& s : c.segments) {
            std::memcpy(target.data() + at, s.payload.data(), s.payload.size());
            at += s.payload.size();
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    report(state, c.payload_bytes, c.segments.size());
}
BENCHMARK(BM_CopyPayloads)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReadParseFeed(benchmark::State& state) {
    auto& c = capture();
    for (auto _ : state) {
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(c.file.c_str(), error);
        TcpStream stream;
        pcap_pkthdr* h = nullptr;
        const u_char* d = nullptr;
        std::size_t events = 0;
        while (pcap_next_ex(p, &h, &d) == 1) {
            const auto segment = mini_torvek::tcp_packet({reinterpret_cast<const char*>(d), h->caplen}, 1);
            if (!segment) continue;
            const double at = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) / 1e6;
            events += stream.feed(segment->seq, segment->payload, 0.0, at).size();
        }
        pcap_close(p);
        benchmark::DoNotOptimize(events);
    }
    report(state, c.payload_bytes, c.segments.size());
}
BENCHMARK(BM_ReadParseFeed)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReadOnly(benchmark::State& state) {
    auto& c = capture();
    for (auto _ : state) {
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(c.file.c_str(), error);
        pcap_pkthdr* h = nullptr;
        const u_char* d = nullptr;
        std::size_t bytes = 0;
        while (pcap_next_ex(p, &h, &d) == 1) bytes += h->caplen;
        pcap_close(p);
        benchmark::DoNotOptimize(bytes);
    }
    report(state, c.payload_bytes, c.segments.size());
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_StreamFeedBrotliBodies(benchmark::State& state) {
    auto& c = capture();
    std::size_t bytes = 0;
    for (const auto& s : c.compressed) bytes += s.payload.size();
    for (auto _ : state) {
        TcpStream stream;
        std::size_t events = 0;
        for (const auto& s : c.compressed) events += stream.feed(s.seq, s.payload, 0.0, s.at).size();
        benchmark::DoNotOptimize(events);
    }
    report(state, bytes, c.compressed.size());
}
BENCHMARK(BM_StreamFeedBrotliBodies)->Unit(benchmark::kMillisecond);

// The most one-byte segments the stream holds, newest first behind a gap
// of one octet, then the gap: every held segment is delivered in order.
struct ReverseWindow {
    std::string data = sm::filler(8) + sm::frame(1500, std::string(mini_torvek::MAX_HELD_SEGMENTS - 8, 'x'));
    std::size_t head = sm::filler(8).size();
};

void BM_ReverseOneByteWindow(benchmark::State& state) {
    const ReverseWindow w;
    std::size_t events = 0;
    for (auto _ : state) {
        TcpStream stream;
        stream.feed(0, std::string_view(w.data).substr(0, w.head), 0.0, 1.0);
        for (std::size_t at = w.data.size() - 1; at > w.head; --at) {
            stream.feed(static_cast<std::uint32_t>(at), std::string_view(w.data).substr(at, 1), 0.0, 1.0);
        }
        events += stream.feed(static_cast<std::uint32_t>(w.head), std::string_view(w.data).substr(w.head, 1), 0.0, 1.0).size();
        benchmark::DoNotOptimize(events);
    }
    state.counters["segments"] = static_cast<double>(w.data.size() - w.head);
}
BENCHMARK(BM_ReverseOneByteWindow)->Unit(benchmark::kMillisecond);

// The bare path: each octet copied to its place in the stream by offset.
void BM_PlaceOneByteWindow(benchmark::State& state) {
    const ReverseWindow w;
    std::vector<char> target(w.data.size());
    for (auto _ : state) {
        std::memcpy(target.data(), w.data.data(), w.head);
        for (std::size_t at = w.data.size() - 1; at >= w.head; --at) target[at] = w.data[at];
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlaceOneByteWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
