#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/fixture_game.hpp"
#include "platform/desktop.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/server_messages.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/gameio/dungeon_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path RESOURCES = fs::path(TORVEK_SOURCE_DIR) / "resources";
const json ABYSS = {{"name", "허상의 정박지"}, {"difficulty", "입문"}, {"party", "혼자하기"}};

json decoded(std::uint32_t op, const std::string& body, double at, const std::string& flow = "1:1") {
    ServerEvent e;
    EXPECT_TRUE(dungeon_packets::decode(op, body, e)) << op;
    e["at"] = at;
    e["flow"] = flow;
    return e;
}

json current(std::uint32_t sheet, double at, const std::string& flow = "1:1", std::uint32_t op = 160505) {
    return decoded(op, sm::sheet_body(sheet), at, flow);
}
json dungeon_state(std::uint32_t s, double at, const std::string& flow = "1:1") {
    return decoded(160506, sm::sheet_body(s), at, flow);
}
json region(std::uint32_t sheet, double at, const std::string& flow = "1:1") {
    return decoded(20334, sm::region_body(sheet, 77, 3), at, flow);
}

TEST(DungeonPackets, DecodesOnlyExactBodies) {
    struct Case {
        const char* what;
        std::uint32_t op;
        std::string body;
        bool event;
    };
    const std::vector<Case> cases = {
        {"server change, empty", 20191, "", true},
        {"region", 20334, sm::region_body(1, 2, -3), true},
        {"region short", 20334, sm::region_body(1, 2, 3).substr(1), false},
        {"abyss current", 160003, sm::sheet_body(5), true},
        {"current 5 bytes", 160003, sm::sheet_body(5) + "x", false},
        {"hunt departing", 160311, sm::hunt_current_body(9, 1, 1), true},
        {"hunt state 3", 160311, sm::hunt_current_body(9, 1, 3), false},
        {"state 3", 160506, sm::sheet_body(3), true},
        {"state 4", 160506, sm::sheet_body(4), false},
        {"abyss result", 160006, sm::result_body("abyss", 5), true},
        {"abyss result short", 160006, sm::result_body("abyss", 5).substr(0, 16), false},
        {"result sheet 0", 160512, sm::result_body("dungeon", 0), false},
        {"vanguard result", 160319, sm::result_body("vanguard", 5), true},
        {"hunt result", 160321, sm::result_body("hunt", 5), true},
        {"unused entry", 160371, "anything", false},
    };
    for (const auto& c : cases) {
        ServerEvent e;
        EXPECT_EQ(dungeon_packets::decode(c.op, c.body, e), c.event) << c.what;
    }
    ServerEvent hunt;
    dungeon_packets::decode(160311, sm::hunt_current_body(9, 1, 2), hunt);
    EXPECT_EQ(hunt["sheet"], 0);  // only state 1 names the sheet
    EXPECT_EQ(dungeon_packets::stream()->decoder.event_decoder ? 1 : 0, 1);
}

TEST(DungeonEvidence, ArmingResetsAndServerChangesBoundWhatCounts) {
    DungeonEvidence e("dungeon", std::nullopt, std::nullopt, 0.0);
    e.arm(100.0);
    e.accept(current(7, 100.0));
    EXPECT_FALSE(e.phase);
    e.accept(current(7, 100.5));
    EXPECT_EQ(e.phase, "InProgress");
    EXPECT_EQ(e.serial, 1);

    e.accept({{"kind", "stream_reset"}, {"flow", "1:1"}, {"at", 101.0}});
    EXPECT_FALSE(e.phase);
    e.accept(current(7, 100.9));  // captured before the reset, arriving late
    EXPECT_FALSE(e.phase);
    e.accept(current(7, 101.5));
    EXPECT_EQ(e.phase, "InProgress");

    e.accept(decoded(20191, "", 102.0, "1:2"));
    EXPECT_FALSE(e.phase);
    e.accept(current(7, 101.9, "1:3"));
    EXPECT_FALSE(e.phase);
    e.accept(current(7, 102.1, "1:3"));
    EXPECT_EQ(e.phase, "InProgress");
}

TEST(DungeonEvidence, NormalDungeonStatesMoveThePhase) {
    DungeonEvidence e("dungeon", std::nullopt, std::nullopt, 0.0);
    e.accept(current(7, 1.0));
    struct Step {
        std::uint32_t state;
        std::optional<std::string> phase;
    };
    const std::vector<Step> steps = {{1, "Entering"}, {2, "InProgress"}, {3, "Result"}, {1, "Result"},
                                     {2, "Result"},   {0, std::nullopt}};
    double at = 2.0;
    for (const auto& s : steps) {
        e.accept(dungeon_state(s.state, at++));
        EXPECT_EQ(e.phase, s.phase) << s.state;
    }
    // Another family's messages and other flows' are ignored while a run is current.
    e.accept(current(7, at++));
    e.accept(decoded(160006, sm::result_body("abyss", 7), at++));
    e.accept(decoded(160512, sm::result_body("dungeon", 7), at++, "1:2"));
    EXPECT_EQ(e.phase, "InProgress");
    e.accept(decoded(160512, sm::result_body("dungeon", 7), at++));
    EXPECT_EQ(e.phase, "Result");
}

TEST(DungeonEvidence, AbyssChannelRegionStartsTheExpectedRun) {
    DungeonEvidence e = destination_evidence("abyss", ABYSS, 0.0, RESOURCES);
    ASSERT_EQ(e.expected_sheet, 310101u);
    ASSERT_EQ(e.expected_channel, 410101u);
    e.accept(region(999, 1.0));
    EXPECT_FALSE(e.phase);
    e.accept(region(410101, 2.0));
    EXPECT_EQ(e.phase, "InProgress");
    EXPECT_EQ(e.current->sheet, 310101u);
    e.accept(current(310199, 3.0, "1:1", 160003));  // not the expected content
    EXPECT_FALSE(e.phase);

    EXPECT_FALSE(destination_evidence("abyss", json{{"name", "없음"}}, 0.0, RESOURCES).expected_sheet);
    EXPECT_EQ(destination_evidence("vanguard", json::object(), 0.0, RESOURCES).expected_channel, 420001u);
    EXPECT_EQ(destination_evidence("deep", json::object(), 0.0, RESOURCES).family, "dungeon");
    EXPECT_THROW(destination_evidence("abyss", ABYSS, 0.0, RESOURCES / "missing"), std::exception);
}

TEST(DungeonPackets, ClientProfileComparesBothPinnedDigests) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "GameAssembly.dll", "assembly");
    fixtures::write_text(dir.path() / "MabinogiMobile_Data" / "il2cpp_data" / "Metadata" / "global-metadata.dat",
                         "metadata");
    const auto image = [&](std::uint32_t) { return (dir.path() / "MabinogiMobile.exe").string(); };
    const auto digest = [](const fs::path& p) { return base::sha256_hex(fixtures::read_text(p)); };
    const dungeon_packets::ClientPins pins{base::sha256_hex("assembly"), base::sha256_hex("metadata")};
    EXPECT_TRUE(dungeon_packets::client_profile(1, pins, image, digest));
    EXPECT_FALSE(dungeon_packets::client_profile(1, {pins.assembly, base::sha256_hex("other")}, image, digest));
    EXPECT_FALSE(dungeon_packets::client_profile(1, dungeon_packets::shipped_pins(), image, digest));
    EXPECT_THROW(dungeon_packets::client_profile(1, pins, [](std::uint32_t) { return std::string(); }, digest),
                 std::exception);
}

TEST(DungeonPackets, ClientProfileReadsTheFilesBesideARunningClient) {
    fixtures::TempDir dir;
    const fs::path client = dir.path() / "client";
    fixtures::write_text(client / "GameAssembly.dll", "assembly");
    fixtures::write_text(client / "MabinogiMobile_Data" / "il2cpp_data" / "Metadata" / "global-metadata.dat",
                         "metadata");
    fixtures::FixtureGame game(fixtures::MemoryImage{}, client);
    // The desktop names the running client by its image, as the system would.
    auto desktop = std::make_shared<platform::VirtualDesktop>();
    desktop->add_process(game.pid(), (client / "MabinogiMobile.exe").string());
    const platform::DesktopScope scope(desktop);
    const dungeon_packets::ClientPins pins{base::sha256_hex("assembly"), base::sha256_hex("metadata")};
    const auto digest = [](const fs::path& file) { return base::file_sha256(file); };
    EXPECT_TRUE(dungeon_packets::client_profile(game.pid(), pins, platform::process_image_path, digest));
    // Files of another build are not the shipped pins.
    EXPECT_FALSE(dungeon_packets::client_profile(game.pid()));
}

// ---- the monitor ----

// A capture source whose sinks the test drives.
class FakeSource : public CaptureSource {
public:
    EventSink events;
    StateSink states;
    int starts = 0, restarts = 0, closes = 0;
    bool restart_result = true;
    void start() override { ++starts; }
    bool restart() override {
        ++restarts;
        return restart_result;
    }
    void close() override { ++closes; }
    CaptureSnapshot snapshot() override { return {}; }
    std::optional<ServerEvent> next_event() override { return std::nullopt; }
    bool wait_ready(std::chrono::milliseconds) override { return true; }
};

class Service : public DungeonService {
public:
    DungeonOwner owner{reinterpret_cast<const void*>(0x10), 0x20, 77, reinterpret_cast<const void*>(0x30), "run-1"};
    std::vector<std::string> lines;
    std::shared_ptr<DungeonMonitor> monitor;
    DungeonOwner dungeon_owner() override { return owner; }
    void dungeon_status(const std::string& line) override { lines.push_back(line); }
    std::shared_ptr<DungeonMonitor>& dungeon_monitor() override { return monitor; }
};

class Monitor : public ::testing::Test {
protected:
    base::VirtualClock clock;
    Service service;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    bool pinned = true;
    const Flow connection{1, 2, 16000, 50001};

    DungeonMonitorOptions options() {
        DungeonMonitorOptions o;
        o.clock = &clock;
        o.resources = RESOURCES;
        o.profile_check = [this](std::uint32_t) { return pinned; };
        o.source_factory = [this](std::uint32_t, StreamFactory, EventSink events, StateSink states) {
            source->events = std::move(events);
            source->states = std::move(states);
            return source;
        };
        return o;
    }

    double now() { return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count(); }

    CaptureSnapshot healthy(long long epoch = 1) {
        CaptureSnapshot s;
        s.pid = 77;
        s.epoch = epoch;
        s.generation = 1;
        s.healthy = true;
        s.reason = "ready";
        s.connections = {connection};
        return s;
    }

    void deliver(const json& e, long long epoch = 1) { source->events(e, Provenance{77, epoch, 1, connection}); }

    static json activity(const char* tool_state) { return {{"Dungeon", {{"State", tool_state}}}, {"Other", 1}}; }
};

TEST_F(Monitor, PhaseReachesTheActivityRecordByTheOverrideRule) {
    dungeon_evidence::begin(service, "dungeon", json::object(), options());
    ASSERT_TRUE(service.monitor);
    EXPECT_EQ(source->starts, 1);
    source->states(healthy());
    clock.advance(1s);
    deliver(current(7, now()));
    auto out = dungeon_evidence::augment(service, activity("Completed"));
    EXPECT_EQ(out["Dungeon"]["State"], "Completed");  // a completed tool state is never overwritten by an earlier phase
    EXPECT_EQ(out["DungeonCLIState"], "Completed");
    EXPECT_EQ(out["DungeonPacket"], (json{{"state", "InProgress"}, {"reason", "ready"}, {"source", "Npcap"}, {"content_session", 1}}));
    EXPECT_EQ(out["Other"], 1);
    clock.advance(1s);
    deliver(decoded(160512, sm::result_body("dungeon", 7), now()));
    out = dungeon_evidence::augment(service, activity("Completed"));
    EXPECT_EQ(out["Dungeon"]["State"], "Result");
    out = dungeon_evidence::augment(service, json{{"Other", 2}});
    EXPECT_EQ(out["Dungeon"]["State"], "Result");
    EXPECT_FALSE(out.contains("DungeonCLIState"));
    EXPECT_EQ(service.lines, (std::vector<std::string>{"던전 Npcap · InProgress", "던전 Npcap · Result"}));
}

TEST_F(Monitor, EventsOfAnotherEpochGenerationOrConnectionAreIgnored) {
    dungeon_evidence::begin(service, "dungeon", json::object(), options());
    source->states(healthy());
    clock.advance(1s);
    deliver(current(7, now()), 2);
    source->events(current(7, now()), Provenance{77, 1, 1, Flow{9, 9, 16000, 1}});
    source->events(current(7, now()), Provenance{78, 1, 1, connection});
    EXPECT_TRUE(dungeon_evidence::augment(service, activity("Idle"))["DungeonPacket"]["state"].is_null());
    // A restarted reader drops what the run had learnt.
    deliver(current(7, now()));
    EXPECT_EQ(dungeon_evidence::augment(service, activity("Idle"))["DungeonPacket"]["state"], "InProgress");
    source->states(healthy(2));
    EXPECT_TRUE(dungeon_evidence::augment(service, activity("Idle"))["DungeonPacket"]["state"].is_null());
}

TEST_F(Monitor, PinMismatchNeverYieldsAPhase) {
    pinned = false;
    dungeon_evidence::begin(service, "dungeon", json::object(), options());
    ASSERT_TRUE(service.monitor);
    EXPECT_EQ(source->starts, 0);
    const auto out = dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(out["DungeonPacket"]["reason"], "client_protocol_revision_changed");
    EXPECT_TRUE(out["DungeonPacket"]["state"].is_null());
    EXPECT_EQ(out["Dungeon"]["State"], "Idle");
}

TEST_F(Monitor, ReplacedWindowObjectStopsArmingAndReportsTheChange) {
    dungeon_evidence::begin(service, "dungeon", json::object(), options());
    source->states(healthy());
    clock.advance(1s);
    deliver(current(7, now()));
    service.owner.window_object = reinterpret_cast<const void*>(0x11);
    dungeon_evidence::arm(service);  // does nothing
    const auto out = dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(out["DungeonPacket"]["reason"], "run_or_window_changed");
    EXPECT_TRUE(out["DungeonPacket"]["state"].is_null());
    service.owner.window_object = reinterpret_cast<const void*>(0x10);
    // The evidence was invalidated: the old run does not come back.
    EXPECT_TRUE(dungeon_evidence::augment(service, activity("Idle"))["DungeonPacket"]["state"].is_null());
}

TEST_F(Monitor, ArmAsksForARestartThatTheNextAugmentPerforms) {
    dungeon_evidence::begin(service, "dungeon", json::object(), options());
    auto failed = healthy();
    failed.healthy = false;
    failed.reason = "tcp_gap";
    source->states(failed);
    dungeon_evidence::arm(service);
    EXPECT_EQ(source->restarts, 0);
    dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(source->restarts, 1);
    dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(source->restarts, 1);
    // A failing restart leaves the monitor without evidence.
    source->restart_result = false;
    dungeon_evidence::arm(service);
    const auto out = dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(out["DungeonPacket"]["reason"], "passive_capture_unavailable");
    // Reasons that a restart cannot help ask for none.
    failed.reason = "game_identity_unverified";
    source->states(failed);
    dungeon_evidence::arm(service);
    dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(source->restarts, 2);
}

TEST_F(Monitor, FailedBeginLeavesNoMonitorAndSaysSo) {
    auto o = options();
    o.resources = RESOURCES / "missing";
    dungeon_evidence::begin(service, "abyss", ABYSS, o);
    EXPECT_FALSE(service.monitor);
    EXPECT_EQ(service.lines, (std::vector<std::string>{"던전 Npcap · 상태 근거 없음 · CLI/화면 판별 계속"}));
    EXPECT_EQ(dungeon_evidence::augment(service, activity("Idle")), activity("Idle"));
    dungeon_evidence::arm(service);
    dungeon_evidence::retarget(service, "abyss", ABYSS);
}

TEST_F(Monitor, StatusLinesAreSentOncePerChange) {
    dungeon_evidence::begin(service, "dungeon", json::object(), options());
    for (int i = 0; i < 3; ++i) dungeon_evidence::augment(service, activity("Idle"));
    source->states(healthy());
    for (int i = 0; i < 3; ++i) dungeon_evidence::augment(service, activity("Idle"));
    clock.advance(1s);
    deliver(current(7, now()));
    for (int i = 0; i < 3; ++i) dungeon_evidence::augment(service, activity("Idle"));
    EXPECT_EQ(service.lines, (std::vector<std::string>{"던전 Npcap · 상태 근거 없음 · CLI/화면 판별 계속",
                                                       "던전 Npcap · 상태 근거 없음 · CLI/화면 판별 계속",
                                                       "던전 Npcap · InProgress"}));
}

TEST_F(Monitor, ObservedDungeonReleasesTheCaptureOnEveryExit) {
    EXPECT_THROW(dungeon_evidence::observed_dungeon(service,
                                                    [&]() -> int {
                                                        dungeon_evidence::begin(service, "dungeon", json::object(), options());
                                                        throw std::runtime_error("job failed");
                                                    }),
                 std::runtime_error);
    EXPECT_FALSE(service.monitor);
    EXPECT_EQ(source->closes, 1);
    const int result = dungeon_evidence::observed_dungeon(service, [&] {
        dungeon_evidence::begin(service, "dungeon", json::object(), options());
        return 5;
    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(source->closes, 2);
}

}  // namespace
}  // namespace mini_torvek
