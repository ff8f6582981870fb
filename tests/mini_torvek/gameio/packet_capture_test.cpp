// The passive capture source on replayed captures with a scripted owner
// table, and once live on loopback when this machine permits capture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fixture_game.hpp"
#include "platform/desktop.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/server_messages.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t PID = 4242;
constexpr double T0 = 1800000000.0;

bool op_only_frame(std::uint32_t op, std::optional<std::string_view>, ServerEvent& event) {
    event = {{"kind", "op"}, {"op", op}};
    return true;
}


// Whether thread `tid` of this process is blocked: a thread that has
// started a wait sleeps in it, and nothing signals that it has got there.
bool capture_thread_asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

platform::TcpOwnerRow row(const sm::Endpoint& server, const sm::Endpoint& local, std::uint32_t pid = PID,
                          std::uint32_t state = platform::TCP_ESTABLISHED) {
    return sm::owner_row(server, local, pid, state);
}

class Capture : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    base::VirtualClock clock;
    platform::ScriptedCapture system{clock};
    const sm::Endpoint server{{10, 0, 0, 1}, 16000};
    const sm::Endpoint local{{10, 0, 0, 2}, 50001};
    std::mutex mutex;  // guards snapshots and delivered
    std::vector<CaptureSnapshot> snapshots;
    std::vector<json> delivered;

    platform::ScriptedCapture::Script script(const std::vector<sm::Captured>& packets, int link = 1) {
        const auto file = dir.path() / ("capture" + std::to_string(counter_++) + ".pcap");
        sm::write_pcap(file, link, packets);
        platform::ScriptedCapture::Script s;
        s.rows = {row(server, local)};
        s.replay = file;
        s.device_address = sm::address_word(local.address);
        s.end = platform::ScriptedCapture::End::end;
        return s;
    }

    // `states` replaces the recording state sink when given.
    std::unique_ptr<NpcapSource> source(bool sink, StreamFactory streams = {}, ImageNameReader name = {},
                                        StateSink states = {}) {
        CaptureEnvironment env;
        env.system = &system;
        env.clock = &clock;
        env.image_name = name ? name : ImageNameReader([](std::uint32_t) { return std::string("mabinogimobile.EXE"); });
        EventSink events;
        if (sink) {
            events = [this](const ServerEvent& e, const Provenance& p) {
                std::lock_guard lock(mutex);
                json copy = e;
                copy["provenance_epoch"] = p.epoch;
                copy["provenance_generation"] = p.generation;
                delivered.push_back(copy);
            };
        }
        if (!states) {
            states = [this](const CaptureSnapshot& s) {
                std::lock_guard lock(mutex);
                snapshots.push_back(s);
            };
        }
        return std::make_unique<NpcapSource>(PID, std::move(streams), std::move(events), std::move(states), env);
    }

    static std::vector<json> drain(CaptureSource& s) {
        std::vector<json> out;
        while (auto e = s.next_event()) out.push_back(*e);
        return out;
    }

    static std::set<std::string> flows_of(const std::vector<json>& events) {
        std::set<std::string> flows;
        for (const auto& e : events) flows.insert(e["flow"]);
        return flows;
    }

    // The run ended (ready set and no longer healthy) with this reason.
    static void ended_with(NpcapSource& s, const std::string& reason) {
        ASSERT_TRUE(s.wait_ready(20000ms));
        ASSERT_TRUE(fixtures::eventually([&] { return !s.snapshot().healthy && s.snapshot().reason != "ready"; }));
        EXPECT_EQ(s.snapshot().reason, reason);
    }

private:
    int counter_ = 0;
};

std::string gather_stream() {
    return sm::filler(8) + sm::frame(sm::GATHER_STARTED, sm::gather_body(1, 0, 10)) +
           sm::frame(sm::GATHER_PROGRESS, sm::gather_body(1, 1, 10));
}

TEST_F(Capture, DeliversDecodedEventsWithFlowIdsInFirstPayloadOrder) {
    const sm::Endpoint second{{10, 0, 0, 2}, 50002};
    std::vector<sm::Captured> packets = sm::packets_of(sm::chunks(gather_stream(), 500, 300, T0, 0.01), server, local);
    auto other = sm::packets_of(sm::chunks(gather_stream(), 9000, 300, T0 + 0.005, 0.01), server, second);
    // Interleave: the second connection's first payload comes after the first's.
    std::vector<sm::Captured> mixed;
    for (std::size_t i = 0; i < std::max(packets.size(), other.size()); ++i) {
        if (i < packets.size()) mixed.push_back(packets[i]);
        if (i < other.size()) mixed.push_back(other[i]);
    }
    auto s = script(mixed);
    s.rows.push_back(row(server, second));
    system.set(s);
    auto src = source(false);
    src->start();
    ended_with(*src, "npcap_reader_stopped");
    const auto events = drain(*src);
    ASSERT_EQ(events.size(), 4u);
    std::map<std::string, int> per_flow;
    for (const auto& e : events) per_flow[e["flow"]]++;
    EXPECT_EQ(per_flow, (std::map<std::string, int>{{"1:1", 2}, {"1:2", 2}}));
    EXPECT_EQ(events[0]["kind"], "gather_started");
    EXPECT_GE(events[0]["at"].get<double>(), T0);
    EXPECT_EQ(src->snapshot().epoch, 1);
    EXPECT_EQ(src->snapshot().connections.size(), 2u);
}

TEST_F(Capture, OnTheRealClockAWaitEndsWithTheQueuedEventOrAStop) {
    system.set(script(sm::packets_of(sm::chunks(gather_stream(), 500, 300, T0, 0.01), server, local)));
    auto src = source(false);
    src->start();
    // The bound is far beyond the test: the capture thread's queueing ends it.
    const std::optional<ServerEvent> first = src->wait_event(std::chrono::hours(1), base::system_clock());
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["kind"], "gather_started");
    ended_with(*src, "npcap_reader_stopped");
    EXPECT_EQ(src->wait_event(std::chrono::hours(1), base::system_clock())->value("kind", ""), "gather_progress");

    // A stop wakes a wait that already sleeps on the empty queue; a wait
    // begun after the stop ends at once.
    std::stop_source stop;
    std::atomic<pid_t> waiter{0};
    std::optional<ServerEvent> woke = ServerEvent(json{{"kind", "not_woken"}});
    std::jthread consumer([&] {
        waiter = gettid();
        woke = src->wait_event(std::chrono::hours(1), base::system_clock(), stop.get_token());
    });
    const bool asleep = fixtures::eventually([&] { return waiter != 0 && capture_thread_asleep(waiter); });
    stop.request_stop();
    consumer.join();
    EXPECT_TRUE(asleep);
    EXPECT_FALSE(woke);
    EXPECT_FALSE(src->wait_event(std::chrono::hours(1), base::system_clock(), stop.get_token()));
}

TEST_F(Capture, StreamResetComesBeforeTheSegmentsEventsWithASinkAndAfterWithTheQueue) {
    const std::string breaking = sm::filler(8) + sm::frame(sm::GATHER_STARTED, sm::gather_body(1, 0, 10)) +
                                 sm::raw_frame(999, 1, 0, "x");
    const auto packets = sm::packets_of(sm::chunks(breaking, 1, 4000, T0), server, local);
    for (bool sink : {true, false}) {
        system.set(script(packets));
        delivered.clear();
        auto src = source(sink);
        src->start();
        ended_with(*src, "npcap_reader_stopped");
        std::vector<json> events = sink ? delivered : drain(*src);
        ASSERT_EQ(events.size(), 2u) << sink;
        EXPECT_EQ(events[sink ? 0 : 1]["kind"], "stream_reset");
        EXPECT_EQ(events[sink ? 1 : 0]["kind"], "gather_started");
        EXPECT_EQ(events[0]["flow"], "1:1");
        if (sink) {
            EXPECT_EQ(events[0]["provenance_epoch"], 1);
        }
    }
}

// A consumer skips its look at the queue while the marks stand still, so
// every queued event, a stream reset too, must move them, and every state
// change the snapshot shows must move their version with it.
TEST_F(Capture, MarksCountEveryQueuedEventAndFollowTheSnapshotsVersion) {
    const std::string breaking = sm::filler(8) + sm::frame(sm::GATHER_STARTED, sm::gather_body(1, 0, 10)) +
                                 sm::raw_frame(999, 1, 0, "x");
    system.set(script(sm::packets_of(sm::chunks(breaking, 1, 4000, T0), server, local)));
    auto src = source(false);
    EXPECT_EQ(src->marks(), (CaptureMarks{0, src->snapshot().version}));
    src->start();
    ended_with(*src, "npcap_reader_stopped");
    const CaptureMarks ended = *src->marks();
    EXPECT_EQ(ended.queued, 2u);  // the event and the reset
    EXPECT_GT(ended.version, 0);
    EXPECT_EQ(drain(*src).size(), 2u);
    EXPECT_EQ(src->marks()->queued, 2u);  // taking events leaves the count
    // Closed, the capture thread is over: nothing moves the state any more.
    src->close();
    EXPECT_GT(src->marks()->version, ended.version);
    EXPECT_EQ(src->marks()->version, src->snapshot().version);
    EXPECT_EQ(src->marks()->queued, 2u);
}

TEST_F(Capture, SynPayloadStartsOneAfterItsSequenceNumber) {
    const std::string data = gather_stream();
    const std::size_t first = 100;
    std::vector<sm::Segment> segments = sm::cut(data, 1000, {first}, T0);
    segments[0].seq -= 1;  // the SYN's own number
    segments[0].flags = 0x12;
    system.set(script(sm::packets_of(segments, server, local)));
    auto src = source(false);
    src->start();
    ended_with(*src, "npcap_reader_stopped");
    EXPECT_EQ(drain(*src).size(), 2u);
}

// The handshake's SYN-ACK carries the sequence number the data starts after:
// the first two data segments reordered are reassembled, not refused.
TEST_F(Capture, AConnectionWhoseHandshakeWasSeenTakesItsFirstSegmentsInAnyOrder) {
    const std::string data = gather_stream();
    std::vector<sm::Segment> segments = sm::cut(data, 7001, {100}, T0 + 0.01);
    std::swap(segments[0], segments[1]);
    sm::Segment handshake{7000, "", T0, 0x12};  // SYN|ACK, no payload
    segments.insert(segments.begin(), handshake);
    system.set(script(sm::packets_of(segments, server, local)));
    auto src = source(false);
    src->start();
    ended_with(*src, "npcap_reader_stopped");
    const auto events = drain(*src);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "gather_started");
    EXPECT_EQ(events[1]["kind"], "gather_progress");
}

// Frames behind one or two VLAN tags pass the capture filter and reach the
// parser like untagged ones; other destinations stay filtered out.
TEST_F(Capture, VlanTaggedFramesAreCapturedLikeUntaggedOnes) {
    const sm::Endpoint elsewhere{{10, 0, 0, 9}, 50001};
    for (int tags : {0, 1, 2}) {
        SCOPED_TRACE(tags);
        std::vector<sm::Captured> packets = sm::packets_of(sm::chunks(gather_stream(), 500, 300, T0, 0.01), server, local, tags);
        for (const auto& p : sm::packets_of(sm::chunks(gather_stream(), 900, 300, T0 + 0.005, 0.01), server, elsewhere, tags)) {
            packets.push_back(p);
        }
        system.set(script(packets));
        const std::size_t before = system.delivered();
        auto src = source(false);
        src->start();
        ended_with(*src, "npcap_reader_stopped");
        EXPECT_EQ(system.delivered() - before, sm::chunks(gather_stream(), 500, 300).size()) << "only the local address's packets";
        const auto events = drain(*src);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["kind"], "gather_started");
    }
}

TEST_F(Capture, ForeignFlowsNeverReachAStreamAndNewOwnedFlowsAreFound) {
    base::VirtualClock manual(base::WallTime{std::chrono::seconds{1'800'000'000}}, false);
    platform::ScriptedCapture scripted(manual);
    const sm::Endpoint later{{10, 0, 0, 2}, 50003};
    const sm::Endpoint foreign{{10, 0, 0, 2}, 50004};
    std::vector<sm::Captured> packets = sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local);
    for (const auto& p : sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0 + 0.1), server, foreign)) packets.push_back(p);
    for (const auto& p : sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0 + 0.2), server, later)) packets.push_back(p);
    auto s = script(packets);
    s.rows.push_back(row(server, foreign, PID + 1));
    s.end = platform::ScriptedCapture::End::idle;
    scripted.set(s);
    CaptureEnvironment env{&scripted, &manual, [](std::uint32_t) { return std::string("MabinogiMobile.exe"); }};
    NpcapSource src(PID, {}, {}, {}, env);
    src.start();
    ASSERT_TRUE(src.wait_ready(20000ms));
    ASSERT_TRUE(src.snapshot().healthy);
    // The connection opened later is in the table before its packets arrive,
    // between two periodic refreshes: its first packet refreshes the table.
    ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
    auto grown = scripted.script();
    grown.rows.push_back(row(server, later));
    scripted.set(grown);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
        manual.advance(15ms);
    }
    ASSERT_TRUE(fixtures::eventually([&] { return scripted.delivered() == 3; }));
    ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
    const auto events = drain(src);
    const auto flows = flows_of(events);
    EXPECT_EQ(flows, (std::set<std::string>{"1:1", "1:2"}));
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(src.snapshot().connections.size(), 2u);
    src.close();
    EXPECT_EQ(src.snapshot().reason, "stopped");
}

TEST_F(Capture, AFileHandedOverWhileOpenPlaysAfterTheFirstTimedFromItsHandOver) {
    base::VirtualClock manual(base::WallTime{std::chrono::seconds{1'800'000'000}}, false);
    platform::ScriptedCapture scripted(manual);
    const sm::Endpoint later{{10, 0, 0, 2}, 50003};
    auto s = script(sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local));
    s.rows.push_back(row(server, later));
    s.end = platform::ScriptedCapture::End::idle;
    scripted.set(s);
    // The handed file holds one stream of the second connection in two
    // packets 0.3 s apart, recorded long after the first file.
    const std::string stream = gather_stream();
    const auto handed = dir.path() / "handed.pcap";
    sm::write_pcap(handed, 1, sm::packets_of(sm::chunks(stream, 1, stream.size() / 2 + 1, T0 + 50.0, 0.3), server, later));
    CaptureEnvironment env{&scripted, &manual, [](std::uint32_t) { return std::string("MabinogiMobile.exe"); }};
    NpcapSource src(PID, {}, {}, {}, env);
    src.start();
    ASSERT_TRUE(src.wait_ready(20000ms));
    ASSERT_TRUE(fixtures::eventually([&] { return scripted.delivered() == 1; }));
    // Ten seconds pass with the first file played out; the handed file is
    // timed from its hand-over, not from the device's opening.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
        manual.advance(1s);
    }
    ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
    scripted.hand_over(handed);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
        manual.advance(15ms);
    }
    ASSERT_TRUE(fixtures::eventually([&] { return scripted.delivered() == 2; }));
    ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
    EXPECT_EQ(scripted.delivered(), 2u) << "the second packet is due 0.3 s after the hand-over";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
        manual.advance(15ms);
    }
    ASSERT_TRUE(fixtures::eventually([&] { return scripted.delivered() == 3; }));
    ASSERT_TRUE(fixtures::eventually([&] { return manual.sleepers() == 1; }));
    const auto events = drain(src);
    const auto flows = flows_of(events);
    EXPECT_EQ(flows.size(), 2u);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(src.snapshot().healthy);
    src.close();
}

TEST_F(Capture, RestartRunsANewEpochOnlyForAFailedSource) {
    auto s = script(sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local));
    auto empty = s;
    empty.rows.clear();
    system.set(empty);
    auto src = source(false);
    src->start();
    ended_with(*src, "game_tcp_unavailable");
    s.end = platform::ScriptedCapture::End::idle;
    system.set(s);
    EXPECT_TRUE(src->restart());
    ASSERT_TRUE(fixtures::eventually([&] { return src->snapshot().healthy; }));
    EXPECT_EQ(src->snapshot().epoch, 2);
    ASSERT_TRUE(fixtures::eventually([&] { return system.delivered() == 1; }));
    ASSERT_TRUE(fixtures::eventually([&] {
        auto e = src->next_event();
        return e && (*e)["flow"] == "2:1";
    }));
    const long long version = src->snapshot().version;
    EXPECT_TRUE(src->restart());  // healthy: nothing changes
    EXPECT_EQ(src->snapshot().epoch, 2);
    EXPECT_GE(src->snapshot().version, version);
    src->close();
    EXPECT_FALSE(src->restart());
    EXPECT_EQ(src->snapshot().reason, "stopped");
    EXPECT_TRUE(src->snapshot().closed);
}

TEST_F(Capture, RestartWhileStartingAndCloseDuringOpening) {
    system.set(script(sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local)));
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open_gate = false;
    bool reading = false;
    auto blocking_name = [&](std::uint32_t) {
        std::unique_lock lock(gate_lock);
        reading = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open_gate; });
        return std::string("MabinogiMobile.exe");
    };
    auto src = source(false, {}, blocking_name);
    src->start();
    {
        std::unique_lock lock(gate_lock);
        gate.wait(lock, [&] { return reading; });
    }
    EXPECT_TRUE(src->restart());  // still starting: nothing changes
    EXPECT_EQ(src->snapshot().epoch, 1);
    std::thread closer([&] { src->close(); });
    ASSERT_TRUE(fixtures::eventually([&] { return src->snapshot().closed; }));
    {
        std::lock_guard lock(gate_lock);
        open_gate = true;
    }
    gate.notify_all();
    closer.join();
    ASSERT_TRUE(src->wait_ready(20000ms));
    std::lock_guard lock(mutex);
    for (const auto& snap : snapshots) EXPECT_FALSE(snap.healthy);
    EXPECT_EQ(src->snapshot().reason, "stopped");
}

TEST_F(Capture, EachFailureEndsTheRunWithItsReason) {
    using Script = platform::ScriptedCapture::Script;
    const auto normal = sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local);
    std::vector<sm::Captured> truncated = normal;
    truncated[0].original = static_cast<std::uint32_t>(truncated[0].frame.size() + 1);
    std::vector<sm::Captured> many_flows;
    for (std::uint16_t i = 0; i < 33; ++i) {
        for (const auto& p : sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0 + i * 0.001), server,
                                            sm::Endpoint{{10, 0, 0, 2}, static_cast<std::uint16_t>(40000 + i)})) {
            many_flows.push_back(p);
        }
    }
    std::vector<sm::Captured> gapped = sm::packets_of(sm::cut(gather_stream(), 1, {50, 100}, T0), server, local);
    gapped.erase(gapped.begin() + 1);
    std::string flood = sm::filler(4200);
    struct Case {
        const char* reason;
        std::function<void(Script&)> edit;
        std::vector<sm::Captured> packets;
        StreamFactory streams;
        ImageNameReader name;
        int link = 1;
    };
    auto long_code = [] {
        return std::make_unique<TcpStream>([](std::uint32_t, std::optional<std::string_view>, ServerEvent&) -> bool {
            throw CodedCaptureError(std::string(80, 'x'));
        });
    };
    auto short_code = [] {
        return std::make_unique<TcpStream>([](std::uint32_t, std::optional<std::string_view>, ServerEvent&) -> bool {
            throw CodedCaptureError("consumer_specific_reason");
        });
    };
    const std::vector<Case> cases = {
        {"npcap_windows_only", [](Script& s) { s.library_present = false; }, normal, {}, {}},
        {"game_identity_unverified", [](Script&) {}, normal, {}, [](std::uint32_t) { return std::string("other.exe"); }},
        {"game_identity_unverified", [](Script&) {}, normal, {}, [](std::uint32_t) { return std::string(); }},
        {"tcp_owner_table_unavailable", [](Script& s) { s.table_status = 5; }, normal, {}, {}},
        {"tcp_owner_table_limit", [](Script& s) { s.oversize = true; }, normal, {}, {}},
        {"tcp_owner_table_size", [](Script& s) { s.short_count = true; }, normal, {}, {}},
        {"tcp_owner_table_changed", [](Script& s) { s.grow_calls = 3; }, normal, {}, {}},
        {"ready", [](Script& s) { s.grow_calls = 2; s.end = platform::ScriptedCapture::End::idle; }, normal, {}, {}},
        {"game_tcp_unavailable", [](Script& s) { s.rows[0].pid = PID + 1; }, normal, {}, {}},
        {"game_tcp_unavailable", [](Script& s) { s.rows[0].state = platform::TCP_TIME_WAIT; }, normal, {}, {}},
        {"system_directory_unavailable", [](Script& s) { s.system_directory.reset(); }, normal, {}, {}},
        {"OSError", [](Script& s) { s.library_loads = false; }, normal, {}, {}},
        {"game_adapter_unavailable", [](Script& s) { s.device_address = 0x01010101; }, normal, {}, {}},
        {"npcap_open_unavailable", [](Script& s) { s.open_fails = true; }, normal, {}, {}},
        {"npcap_link_unsupported", [](Script&) {}, normal, {}, {}, 113},
        {"npcap_reader_stopped", [](Script&) {}, normal, {}, {}},
        {"npcap_truncated_packet", [](Script&) {}, truncated, {}, {}},
        {"npcap_packet_loss", [](Script& s) { s.dropped_after = 1; s.end = platform::ScriptedCapture::End::idle; }, normal, {}, {}},
        {"game_flow_limit", [](Script& s) {
             for (std::uint16_t i = 0; i < 33; ++i) {
                 s.rows.push_back(row(sm::Endpoint{{10, 0, 0, 1}, 16000}, sm::Endpoint{{10, 0, 0, 2}, static_cast<std::uint16_t>(40000 + i)}));
             }
         }, many_flows, {}, {}},
        {"tcp_gap", [](Script& s) { s.end = platform::ScriptedCapture::End::idle; }, gapped, {}, {}},
        {"Full", [](Script&) {}, sm::packets_of(sm::chunks(flood, 1, 1400, T0, 0.0), server, local),
         [] { return std::make_unique<TcpStream>(op_only_frame); }, {}},
        {"passive_capture_failed", [](Script&) {}, normal, long_code, {}},
        {"consumer_specific_reason", [](Script&) {}, normal, short_code, {}},
    };
    for (const auto& c : cases) {
        auto s = script(c.packets, c.link);
        c.edit(s);
        system.set(s);
        auto src = source(false, c.streams, c.name);
        src->start();
        if (std::string(c.reason) == "ready") {
            ASSERT_TRUE(src->wait_ready(20000ms));
            EXPECT_TRUE(src->snapshot().healthy) << "three attempts allow two grown tables";
        } else {
            ended_with(*src, c.reason);
        }
        src->close();
    }
}

// The state sink is the consumer's code. Whatever it throws, on the capture
// thread or on the closing one, fails the source at most and never ends the
// process.
TEST_F(Capture, AThrowingStateSinkFailsTheSourceButNeverLeavesTheThreadOrTheDestructor) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"coded", [] { throw CodedCaptureError("consumer_state_lost"); }, "consumer_state_lost"},
        {"long code", [] { throw CodedCaptureError(std::string(80, 'x')); }, "passive_capture_failed"},
        {"standard", [] { throw std::runtime_error("sink broke"); }, "passive_capture_failed"},
        {"not an exception class", [] { throw 7; }, "passive_capture_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Throwing from the very first state change, while opening.
        system.set(script(sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local)));
        auto always = source(false, {}, {}, [&c](const CaptureSnapshot&) { c.raise(); });
        always->start();
        ended_with(*always, c.reason);
        EXPECT_EQ(always->state_sink_failure(), std::make_optional<std::string>(c.reason));
        EXPECT_TRUE(always->restart());  // a failed source may be started again
        always.reset();                  // the destructor closes it: the sink throws there too

        // Throwing only once the source is closing: close() and the
        // destructor both call it.
        auto s = script(sm::packets_of(sm::chunks(gather_stream(), 1, 4000, T0), server, local));
        s.end = platform::ScriptedCapture::End::idle;
        system.set(s);
        std::atomic<bool> closing{false};
        auto late = source(false, {}, {}, [&](const CaptureSnapshot& state) {
            if (closing || state.closed) c.raise();
        });
        late->start();
        ASSERT_TRUE(late->wait_ready(20000ms));
        ASSERT_TRUE(late->snapshot().healthy);
        closing = true;
        late->close();
        EXPECT_EQ(late->snapshot().reason, "stopped");
        EXPECT_TRUE(late->state_sink_failure().has_value());
        late.reset();
    }
}

// ---- live capture on loopback ------------------------------------------------------------

TEST(LiveCapture, FixtureGameOnLoopbackIsCapturedWhenPermitted) {
    // A loopback address of its own keeps the fixed server port private to this test.
    std::mt19937 rng(std::random_device{}());
    const std::array<std::uint8_t, 4> address{127, static_cast<std::uint8_t>(1 + rng() % 250),
                                              static_cast<std::uint8_t>(1 + rng() % 250),
                                              static_cast<std::uint8_t>(1 + rng() % 250)};
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(16000);
    std::memcpy(&bind_to.sin_addr, address.data(), 4);
    if (bind(listener, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
        close(listener);
        GTEST_SKIP() << "cannot listen on a loopback address at port 16000";
    }
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string dotted = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                               std::to_string(address[2]) + "." + std::to_string(address[3]);
    // The shared fixture game, named as the client, opens the connection.
    fixtures::TempDir client;
    fixtures::FixtureGame game(fixtures::MemoryImage{}, client.path() / "client");
    game.connect(dotted, 16000);
    const int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const pid_t pid = static_cast<pid_t>(game.pid());
    // The desktop names the fixture game by its image, as the system would.
    auto desktop = std::make_shared<platform::VirtualDesktop>();
    desktop->add_process(game.pid(), "C:\\Games\\MabinogiMobile.exe");
    const platform::DesktopScope desktop_scope(desktop);
    const int one = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    NpcapSource source(static_cast<std::uint32_t>(pid));
    source.start();
    ASSERT_TRUE(source.wait_ready(20000ms));
    const auto state = source.snapshot();
    bool captured = false;
    if (state.healthy) {
        const std::string data = gather_stream();
        // Small writes, so that no loopback frame exceeds the snapshot length.
        for (std::size_t at = 0; at < data.size(); at += 1400) {
            const std::string piece = data.substr(at, 1400);
            ASSERT_EQ(write(connection, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        captured = fixtures::eventually([&] {
            auto e = source.next_event();
            return e && (*e)["kind"] == "gather_progress";
        });
    }
    source.close();
    close(connection);
    close(listener);
    game.exit(0);
    if (!state.healthy) GTEST_SKIP() << "live capture is not permitted here: " << state.reason;
    EXPECT_TRUE(captured);
}

// A source whose queue the test fills; only the bounded wait is real.
class QueuedEventSource final : public CaptureSource {
public:
    std::deque<ServerEvent> queued;
    int polls = 0;
    void start() override {}
    bool restart() override { return false; }
    void close() override {}
    CaptureSnapshot snapshot() override { return {}; }
    std::optional<ServerEvent> next_event() override {
        ++polls;
        if (queued.empty()) return std::nullopt;
        ServerEvent e = queued.front();
        queued.pop_front();
        return e;
    }
    bool wait_ready(std::chrono::milliseconds) override { return true; }
};

TEST(CaptureEventWait, BoundedOnTheCallersClock) {
    base::VirtualClock clock;
    QueuedEventSource source;
    source.queued.push_back(json{{"kind", "gather_count"}});
    const base::MonoTime start = clock.monotonic_now();
    EXPECT_EQ(source.wait_event(250ms, clock), (json{{"kind", "gather_count"}}));
    EXPECT_EQ(clock.monotonic_now(), start);  // a queued event is taken at once

    EXPECT_FALSE(source.wait_event(250ms, clock));
    EXPECT_EQ(clock.monotonic_now() - start, 250ms);  // exactly the bound, never past it
    EXPECT_GE(source.polls, 25);

    std::stop_source stop;
    stop.request_stop();
    const base::MonoTime before = clock.monotonic_now();
    EXPECT_FALSE(source.wait_event(250ms, clock, stop.get_token()));
    EXPECT_EQ(clock.monotonic_now(), before);
}

}  // namespace
}  // namespace mini_torvek
