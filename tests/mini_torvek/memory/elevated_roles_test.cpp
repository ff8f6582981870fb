// The elevated read roles, run as real torvek-app children reading the
// fixture game: the one-shot quest reader with its request and result files,
// and the map reader broker over its authenticated pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "fixtures/waits.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_readonly_broker.hpp"
#include "mini_torvek/memory/quest_readonly_helper.hpp"
#include "platform/folder_handle.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using fixtures::error_text;
using nlohmann::json;
using testing::MemoryKit;

const fs::path APP = fs::path(TORVEK_BIN_DIR) / "torvek-app";

fixtures::QuestDesc two_quests() {
    fixtures::QuestDesc q;
    q.active = {{.instance_id = 501, .static_id = 9001, .title = "약초 채집", .step_index = -1, .waits = {{true, 10}}},
                {.instance_id = 502, .static_id = 9002, .title = "광석 운반", .step_index = 0, .objectives = {{0, 3, 5}}}};
    return q;
}

double now_seconds() { return epoch_seconds(base::system_clock().utc_now()); }

// The fixture game holding the character, its quests and the open map, read
// by the children with the shipped layouts; a data root named user-data.
struct RoleWorld : MemoryKit {
    fixtures::CharacterScene character;
    fixtures::MapScene map;
    std::unique_ptr<fixtures::FixtureGame> game;
    fs::path runtime = dir / "user-data" / "runtime";
    platform::RunasStandIn shell{APP};

    explicit RoleWorld(const fixtures::MapDesc& desc = fixtures::open_map(3)) {
        character = fixtures::build_character_scene(b, client);
        fixtures::build_quest_scene(b, character, two_quests());
        map = fixtures::build_map_scene(b, character, desc);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
    ElevationSources elevation(platform::ShellExecutor* executor = nullptr, base::Clock* clock = nullptr) {
        ElevationSources s;
        s.shell = executor != nullptr ? executor : &shell;
        s.executable = APP;
        s.installed = false;
        s.clock = clock;
        s.reads.resources = fs::path(TORVEK_SOURCE_DIR) / "resources";
        return s;
    }
    std::uint32_t pid() const { return game->pid(); }
};

// Runs the role directly and returns its exit code.
int run_role(const std::vector<std::string>& arguments) {
    platform::SpawnOptions o;
    o.arguments = {APP.string()};
    o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
    o.environment = platform::current_environment();
    auto child = platform::ChildProcess::spawn(o);
    EXPECT_TRUE(child->wait_for(std::chrono::seconds(60)));
    return child->exit_code().value_or(-1);
}

// A shell that "starts" nothing and hands back a handle on a process that
// keeps running (the fixture game), recording what it was asked.
struct HoldingShell final : platform::ShellExecutor {
    std::uint32_t pid = 0;
    std::vector<ShellExecuteInfo> infos;
    std::function<void(const ShellExecuteInfo&)> on_start;
    std::uint32_t shell_execute_ex(ShellExecuteInfo& info) override {
        infos.push_back(info);
        if (on_start) on_start(info);
        info.hProcess = processes().open_process(pid, platform::SYNCHRONIZE).handle;
        return 0;
    }
    platform::ProcessMemoryApi& processes() override { return platform::system_process_memory(); }
    fs::path request() const { return platform::split_windows_parameters(infos.at(0).lpParameters).at(1); }
};

// A virtual clock that requests `stop` at its `after`-th sleep: a stop that
// arrives while the engine waits for the role.
struct CountdownClock final : base::Clock {
    base::VirtualClock time;
    std::stop_source stop;
    int left;
    explicit CountdownClock(int after) : left(after) {}
    base::WallTime utc_now() override { return time.utc_now(); }
    base::MonoTime monotonic_now() override { return time.monotonic_now(); }
    bool sleep_for(base::Duration d, std::stop_token token) override {
        if (--left == 0) stop.request_stop();
        return time.sleep_for(d, token);
    }
};

TEST(QuestRoleTest, TheStartedRoleReadsTheQuestsAndTheIdentity) {
    RoleWorld w;
    std::vector<std::string> progress;
    const json quests = elevated_read(w.pid(), w.runtime, {}, [&](const std::string& t) { progress.push_back(t); }, "quest",
                                      nullptr, w.elevation());
    EXPECT_EQ(quests["active"].size(), 2u);
    const json expected = "1234567890123";
    const json identity = elevated_read(w.pid(), w.runtime, {}, {}, "identity", &expected, w.elevation());
    EXPECT_EQ(identity["identity"]["character_id"], "1234567890123");
    EXPECT_EQ(progress, std::vector<std::string>{"Windows 관리자 승인 후 읽기 전용으로 불러옵니다. 게임 입력은 보내지 않습니다."});
    const auto calls = w.shell.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].verb, "runas");
        EXPECT_EQ(calls[i].show, 0);
        EXPECT_EQ(calls[i].mask, 0x440u);
        EXPECT_EQ(calls[i].directory, APP.parent_path().string());
        ASSERT_EQ(calls[i].arguments.size(), 2u);
        EXPECT_EQ(calls[i].arguments[0], "--quest-readonly-reader");
        EXPECT_EQ(fs::path(calls[i].arguments[1]).parent_path(), w.runtime / "quest-reader");
        EXPECT_EQ(w.shell.exit_code(i), 0);
    }
    // Request, result and marker are gone once the result was read.
    EXPECT_TRUE(fs::is_empty(w.runtime / "quest-reader"));
}

TEST(QuestRoleTest, RefusedRequestsEndWithTwoAndWriteNothing) {
    RoleWorld w;
    const std::string nonce(32, 'a');
    const json valid = {{"schema", 1}, {"nonce", nonce}, {"pid", w.pid()}, {"created_at", 0}};
    struct Case {
        std::string what;
        fs::path folder;
        std::function<std::string(json)> text;
        int code;
    };
    const fs::path folder = w.runtime / "quest-reader";
    auto dump = [](json r) { return r.dump(); };
    const std::vector<Case> cases = {
        {"fresh quest request", folder, dump, 0},
        {"301 s old", folder, [](json r) { r["created_at"] = now_seconds() - 301; return r.dump(); }, 2},
        {"created in the future", folder, [](json r) { r["created_at"] = now_seconds() + 30; return r.dump(); }, 2},
        {"1,025 bytes", folder, [](json r) { std::string t = r.dump(); return t + std::string(1025 - t.size(), ' '); }, 2},
        {"the map reader's folder", w.runtime / "map-reader", dump, 2},
        {"grandparent not user-data", w.dir / "other" / "runtime" / "quest-reader", dump, 2},
        {"schema 1 with mode", folder, [](json r) { r["mode"] = "identity"; return r.dump(); }, 2},
        {"integer expected id", folder, [](json r) {
             r["schema"] = 2;
             r["mode"] = "identity";
             r["expected_id"] = 5;
             return r.dump();
         }, 2},
        {"pid as a Boolean", folder, [](json r) { r["pid"] = true; return r.dump(); }, 2},
    };
    for (const auto& c : cases) {
        fs::remove_all(c.folder);
        fs::create_directories(c.folder);
        json r = valid;
        r["created_at"] = now_seconds();
        const fs::path request = c.folder / ("request-" + nonce + ".json");
        fixtures::write_text(request, c.text(r));
        EXPECT_EQ(run_role({"--quest-readonly-reader", request.string()}), c.code) << c.what;
        EXPECT_EQ(fs::exists(c.folder / ("request-" + nonce + "-result.json")), c.code == 0) << c.what;
    }
    // A result already present is refused and left as it was.
    const fs::path request = folder / ("request-" + nonce + ".json");
    json r = valid;
    r["created_at"] = now_seconds();
    fixtures::write_text(request, r.dump());
    fixtures::write_text(folder / ("request-" + nonce + "-result.json"), "kept");
    EXPECT_EQ(run_role({"--quest-readonly-reader", request.string()}), 2);
    EXPECT_EQ(fixtures::read_text(folder / ("request-" + nonce + "-result.json")), "kept");
    // A result that cannot be written: exit 3.
    fs::remove(folder / ("request-" + nonce + "-result.json"));
    fs::create_directories(folder / ("request-" + nonce + "-result.tmp"));
    EXPECT_EQ(run_role({"--quest-readonly-reader", request.string()}), 3);
    EXPECT_EQ(run_role({"--quest-readonly-reader"}), 2);
}

TEST(QuestRoleTest, RefusedConsentAndAnotherDataRootStartNothingAndLeaveNoRequest) {
    RoleWorld w;
    w.shell.fail_with(platform::ERROR_CANCELLED);
    try {
        elevated_read(w.pid(), w.runtime, {}, {}, "quest", nullptr, w.elevation());
        ADD_FAILURE() << "no failure";
    } catch (const MemoryOsError& e) {
        EXPECT_EQ(e.code(), 1223u);
        EXPECT_STREQ(e.what(), "관리자 읽기 승인이 취소되었거나 요청을 열지 못했습니다. 저장 목록은 유지됩니다.");
    }
    EXPECT_TRUE(fs::is_empty(w.runtime / "quest-reader"));
    w.shell.fail_with(0);
    const auto before = w.shell.calls().size();
    EXPECT_EQ(error_text<MemoryValueError>([&] {
                  elevated_read(w.pid(), w.dir / "other" / "runtime", {}, {}, "quest", nullptr, w.elevation());
              }),
              MSG_QUEST_REQUEST_FOLDER);
    EXPECT_EQ(w.shell.calls().size(), before);
    EXPECT_EQ(error_text<MemoryValueError>([&] { elevated_read(w.pid(), w.runtime, {}, {}, "map", nullptr, w.elevation()); }),
              "지원하지 않는 읽기 역할입니다.");
    // An installed build without a manifest is not supported.
    ElevationSources installed = w.elevation();
    installed.installed = true;
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { elevated_read(w.pid(), w.runtime, {}, {}, "quest", nullptr, installed); }),
              "관리자 읽기는 퀘스트 일지가 포함된 최신27 전체파일 ZIP의 실행본이 필요합니다.");
}

TEST(QuestRoleTest, CancelAndTheWaitLimitLeaveTheMarkerAndTheRequest) {
    RoleWorld w;
    for (const bool by_time : {true, false}) {
        HoldingShell shell;
        shell.pid = w.pid();
        CountdownClock clock(by_time ? -1 : 20);
        const std::stop_token stop = by_time ? std::stop_token{} : clock.stop.get_token();
        EXPECT_EQ(error_text<QuestReadCancelled>([&] {
                      elevated_read(w.pid(), w.runtime, stop, {}, "quest", nullptr, w.elevation(&shell, &clock));
                  }),
                  "관리자 퀘스트 읽기를 취소했습니다. 저장 목록은 유지됩니다.");
        const fs::path request = shell.request();
        const std::string nonce = request.filename().string().substr(8, 32);
        EXPECT_TRUE(fs::exists(request));
        EXPECT_EQ(fixtures::read_text(request.parent_path() / ("request-" + nonce + "-cancel")), nonce);
        struct stat st {};
        ASSERT_EQ(::stat(request.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only
    }
}

TEST(QuestRoleTest, AFolderSwappedForALinkAfterOpeningDoesNotRedirectTheResult) {
    MemoryKit k;
    auto character = fixtures::build_character_scene(k.b, k.client);
    k.write_layout(CHARACTER_LAYOUT_FILE, character.plan);
    const fs::path runtime = k.dir / "user-data" / "runtime";
    const fs::path folder = runtime / "quest-reader";
    const fs::path elsewhere = k.dir / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    const std::string nonce(32, 'b');
    const json request = {{"schema", 2},       {"mode", "identity"},         {"nonce", nonce},
                          {"pid", k.image.pid}, {"created_at", now_seconds()}, {"expected_id", nullptr}};
    fixtures::write_text(folder / ("request-" + nonce + ".json"), request.dump());
    bool swapped = false;
    k.fake.on_read([&](std::size_t) {
        if (swapped) return;
        swapped = true;
        fs::rename(folder, runtime / "moved");
        fs::create_directory_symlink(elsewhere, folder);
    });
    ElevationSources sources;
    sources.reads = k.sources();
    EXPECT_EQ(quest_readonly_helper::main({"--quest-readonly-reader", (folder / ("request-" + nonce + ".json")).string()}, sources), 0);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const json result = json::parse(fixtures::read_text(runtime / "moved" / ("request-" + nonce + "-result.json")));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["snapshot"]["identity"]["character_id"], "1234567890123");
}

TEST(QuestRoleTest, TheMarkerStopsTheRoleAtItsNextRead) {
    MemoryKit k;
    auto character = fixtures::build_character_scene(k.b, k.client);
    k.write_layout(CHARACTER_LAYOUT_FILE, character.plan);
    const fs::path folder = k.dir / "user-data" / "runtime" / "quest-reader";
    fs::create_directories(folder);
    // A marker left before the role reads ends its first read, with nothing read.
    const std::string nonce(32, 'c');
    const json request = {{"schema", 2},       {"mode", "identity"},         {"nonce", nonce},
                          {"pid", k.image.pid}, {"created_at", now_seconds()}, {"expected_id", nullptr}};
    fixtures::write_text(folder / ("request-" + nonce + ".json"), request.dump());
    fixtures::write_text(folder / ("request-" + nonce + "-cancel"), nonce);
    ElevationSources sources;
    sources.reads = k.sources();
    const auto reads = k.fake.read_calls();
    EXPECT_EQ(quest_readonly_helper::main({"--quest-readonly-reader", (folder / ("request-" + nonce + ".json")).string()}, sources), 0);
    const json result = json::parse(fixtures::read_text(folder / ("request-" + nonce + "-result.json")));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], MSG_QUEST_READ_CANCELLED);
    EXPECT_EQ(k.fake.read_calls(), reads);
    // A marker that appears later requests stop on the token the reads ask.
    const MarkerStop later(std::make_shared<platform::FolderHandle>(folder), "later-cancel");
    EXPECT_FALSE(later.token().stop_requested());
    std::promise<void> stopped;
    const std::stop_callback on_stop(later.token(), [&] { stopped.set_value(); });
    fixtures::write_text(folder / "later-cancel", "x");
    EXPECT_EQ(stopped.get_future().wait_for(fixtures::EVENT_WAIT), std::future_status::ready);
}

// ---- the map reader broker ----

json without_time(json snapshot) {
    snapshot.erase("captured_at");
    return snapshot;
}

TEST(MapBrokerTest, PrepareThenReadAsTheInProcessSessionDoes) {
    RoleWorld w;
    MapReaderBroker broker(w.elevation());
    std::vector<std::string> progress;
    broker.prepare(w.pid(), w.runtime, {}, [&](const std::string& t) { progress.push_back(t); });
    EXPECT_TRUE(broker.active());
    EXPECT_EQ(progress, std::vector<std::string>{"Windows 승인 후 지도 전용 읽기 연결 · 게임 입력 없음"});
    // The broker deleted the request (it holds the key) once it had read it.
    EXPECT_TRUE(fs::is_empty(w.runtime / "map-reader"));
    auto session = broker.open_session(w.pid(), {});
    ASSERT_NE(dynamic_cast<BrokerSession*>(session.get()), nullptr);
    const json over_pipe = session->read();
    MapMemorySession local(w.pid(), {}, ReaderFactory{}, w.elevation().reads);
    EXPECT_EQ(without_time(over_pipe), without_time(local.read()));
    EXPECT_EQ(session->read(false).contains("pose"), false);

    // Preparing for the same game does nothing; another game is refused here.
    broker.prepare(w.pid(), w.runtime, {});
    EXPECT_EQ(w.shell.calls().size(), 1u);
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { broker.open_session(w.pid() + 1, {}); }),
              "지도 관리자 읽기는 새 게임 프로세스에 다시 연결해 주세요.");

    // An error reply is pending and the connection stays.
    const std::uint64_t meta_class = w.image.read_u64(w.map.meta);
    w.game->write(w.map.meta, std::string(8, '\0'));
    EXPECT_NE(error_text<MapReadPending>([&] { session->read(); }), fixtures::NOTHING_THROWN);
    w.game->write(w.map.meta, std::string(reinterpret_cast<const char*>(&meta_class), 8));
    EXPECT_EQ(session->read()["markers"].size(), 3u);

    // Closing ends the broker; the next session is in process.
    broker.close();
    EXPECT_FALSE(broker.active());
    EXPECT_EQ(w.shell.exit_code(0), 0);
    EXPECT_NE(dynamic_cast<MapMemorySession*>(broker.open_session(w.pid(), {}).get()), nullptr);
    EXPECT_TRUE(fs::is_empty(w.runtime / "map-reader"));
}

TEST(MapBrokerTest, PreparingForAnotherGameClosesTheOldBrokerFirst) {
    RoleWorld w;
    MapReaderBroker broker(w.elevation());
    broker.prepare(w.pid(), w.runtime, {});
    const std::uint32_t first = broker.broker_pid();
    RoleWorld other(fixtures::open_map(2));
    broker.prepare(other.pid(), w.runtime, {});
    EXPECT_EQ(w.shell.exit_code(0), 0);
    EXPECT_NE(broker.broker_pid(), first);
    EXPECT_EQ(broker.open_session(other.pid(), {})->read()["markers"].size(), 2u);
}

TEST(MapBrokerTest, ASnapshotOverTheReplyBoundArrivesAsPending) {
    // 200 location details whose two texts hold 8,000 Hangul syllables each:
    // about 9.6 MB of reply.
    fixtures::MapDesc desc = fixtures::open_map(400);
    std::string title;
    for (int i = 0; i < 8000; ++i) title += "가";
    for (auto& m : desc.markers) m.title = title;
    RoleWorld w(desc);
    MapReaderBroker broker(w.elevation());
    broker.prepare(w.pid(), w.runtime, {});
    EXPECT_EQ(error_text<MapReadPending>([&] { broker.read(true, {}); }), "map reply too large");
    EXPECT_TRUE(broker.active());
    EXPECT_FALSE(broker.read(false, {})["map_ready"].get<bool>());
}

// Plays the engine by hand: writes a request and connects with `key`.
struct HandBroker {
    fs::path folder;
    std::string nonce = base::random_hex(32);
    std::string key_hex = base::random_hex(64);
    std::unique_ptr<platform::ChildProcess> child;

    HandBroker(RoleWorld& w, std::uint32_t parent) : folder(w.runtime / "map-reader") {
        fs::create_directories(folder);
        const json request = {{"schema", 1},        {"nonce", nonce},          {"pid", w.pid()}, {"parent_pid", parent},
                              {"created_at", now_seconds()}, {"auth", key_hex}};
        fixtures::write_text(request_path(), request.dump());
        platform::SpawnOptions o;
        o.arguments = {APP.string(), "--map-readonly-broker", request_path().string()};
        o.environment = platform::current_environment();
        child = platform::ChildProcess::spawn(o);
    }
    fs::path request_path() const { return folder / ("request-" + nonce + ".json"); }
    // Connects and proves `key` (the request's own when empty).
    std::unique_ptr<platform::PipeConnection> connect(std::string key = {}) {
        if (key.empty()) key = base::from_hex(key_hex);
        // The broker's endpoint gives no signal before it listens: retry under the tests' one bound.
        std::unique_ptr<platform::PipeConnection> c;
        fixtures::eventually([&] {
            try {
                c = platform::connect_named_pipe(map_readonly_broker::endpoint(nonce));
                prove_key_second(*c, key, BROKER_PIPE_ROLES, fixtures::EVENT_WAIT);
                return true;
            } catch (const platform::PipeError&) {
                c.reset();
                return false;
            }
        });
        if (!c) throw std::runtime_error("broker did not listen");
        return c;
    }
    int exit_code() {
        EXPECT_TRUE(child->wait_for(std::chrono::seconds(60)));
        return child->exit_code().value_or(-1);
    }
};

TEST(MapBrokerTest, RequestsOnThePipeAndTheWaysTheBrokerEnds) {
    RoleWorld w;
    {
        HandBroker h(w, platform::current_process_id());
        auto c = h.connect();
        c->send(R"({"operation": "read", "include_map": 1})");
        const json reply = json::parse(*c->receive(MAX_BROKER_REPLY_BYTES));
        EXPECT_EQ(reply, (json{{"ok", false}, {"error", "허용되지 않은 지도 판독 요청"}}));
        c->send(R"({"operation": "read", "include_map": true})");
        EXPECT_EQ(json::parse(*c->receive(MAX_BROKER_REPLY_BYTES))["ok"], true);
        c->send(std::string(1025, ' '));
        EXPECT_EQ(h.exit_code(), 3);
    }
    {
        HandBroker h(w, platform::current_process_id());
        auto c = h.connect();
        c->send(R"({"operation": "close"})");
        EXPECT_EQ(h.exit_code(), 0);
    }
    {
        HandBroker h(w, platform::current_process_id());
        auto c = h.connect();
        fixtures::write_text(h.folder / ("request-" + h.nonce + ".cancel"), "close");
        EXPECT_EQ(h.exit_code(), 0);
    }
    {
        // The engine's end ends the broker.
        fixtures::FixtureGame engine(fixtures::MemoryImage{}, w.dir / "engine");
        HandBroker h(w, engine.pid());
        EXPECT_THROW(h.connect(), PipeAuthError);  // listening (and holding the engine) by now
        engine.exit();
        EXPECT_EQ(h.exit_code(), 0);
    }
}

TEST(MapBrokerTest, AStrangerOrAWrongKeyIsRefusedBeforeAnyRequest) {
    RoleWorld w;
    {
        // The request names another process as its engine: this one is dropped.
        HandBroker h(w, w.pid());
        EXPECT_THROW(h.connect(), PipeAuthError);
        fixtures::write_text(h.folder / ("request-" + h.nonce + ".cancel"), "close");
        EXPECT_EQ(h.exit_code(), 0);
    }
    {
        HandBroker h(w, platform::current_process_id());
        EXPECT_THROW(h.connect(std::string(32, 'x')), PipeAuthError);
        fixtures::write_text(h.folder / ("request-" + h.nonce + ".cancel"), "close");
        EXPECT_EQ(h.exit_code(), 0);
    }
    {
        // A server that is not the started broker: the engine refuses it.
        HoldingShell shell;
        shell.pid = w.pid();
        std::unique_ptr<platform::PipeListener> impostor;
        std::jthread answer;
        shell.on_start = [&](const ShellExecuteInfo& info) {
            const fs::path request = platform::split_windows_parameters(info.lpParameters).at(1);
            const std::string nonce = request.filename().string().substr(8, 32);
            impostor = platform::PipeListener::at_name(map_readonly_broker::endpoint(nonce));
            answer = std::jthread([&] {
                if (auto c = impostor->accept(std::chrono::seconds(30))) c->receive(1024, std::chrono::seconds(30));
            });
        };
        MapReaderBroker broker(w.elevation(&shell));
        const std::string error = error_text<MemoryRuntimeError>([&] { broker.prepare(w.pid(), w.runtime, {}); });
        EXPECT_NE(error.find("not the started broker"), std::string::npos) << error;
        EXPECT_FALSE(broker.active());
    }
}

TEST(MapBrokerTest, ABrokerThatNeverAnswersIsClosedWithItsMarkerLeft) {
    RoleWorld w;
    HoldingShell shell;
    shell.pid = w.pid();
    base::VirtualClock clock;
    MapReaderBroker broker(w.elevation(&shell, &clock));
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { broker.prepare(w.pid(), w.runtime, {}); }), "지도 읽기 연결 응답이 없습니다.");
    const fs::path request = shell.request();
    EXPECT_FALSE(fs::exists(request));
    const std::string nonce = request.filename().string().substr(8, 32);
    EXPECT_EQ(fixtures::read_text(request.parent_path() / ("request-" + nonce + ".cancel")), "close");
    w.shell.fail_with(platform::ERROR_CANCELLED);
    MapReaderBroker refused(w.elevation());
    try {
        refused.prepare(w.pid(), w.runtime, {});
        ADD_FAILURE() << "no failure";
    } catch (const MemoryOsError& e) {
        EXPECT_EQ(e.code(), 1223u);
        EXPECT_STREQ(e.what(), "지도 읽기 승인이 취소되었거나 열지 못했습니다.");
    }
    EXPECT_EQ(error_text<MemoryValueError>([&] { refused.prepare(w.pid(), w.dir / "other" / "runtime", {}); }),
              MSG_MAP_REQUEST_FOLDER);
}

TEST(MapBrokerTest, RequestChecksInTheirOrderAndTheIdleLifetime) {
    const fs::path path = fs::path("/data/user-data/runtime/map-reader") / ("request-" + std::string(32, 'c') + ".json");
    const auto now = base::system_clock().utc_now();
    const json valid = {{"schema", 1},   {"nonce", std::string(32, 'c')}, {"pid", 4},
                        {"parent_pid", 5}, {"created_at", epoch_seconds(now)}, {"auth", std::string(64, 'd')}};
    struct Case {
        std::function<void(json&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](json&) {}, fixtures::NOTHING_THROWN},
        {[](json& r) { r["extra"] = 1; }, "지도 읽기 요청 형식 오류"},
        {[](json& r) { r["schema"] = 2; r["nonce"] = "x"; }, "지도 읽기 요청 형식 오류"},
        {[](json& r) { r["nonce"] = std::string(32, 'e'); r["pid"] = 0; }, "지도 읽기 인증 오류"},
        {[](json& r) { r["auth"] = std::string(64, 'D'); }, "지도 읽기 인증 오류"},
        {[](json& r) { r["parent_pid"] = true; r["created_at"] = 0; }, "지도 읽기 프로세스 오류"},
        {[](json& r) { r["pid"] = 4294967296ull; }, "지도 읽기 프로세스 오류"},
        {[&](json& r) { r["created_at"] = epoch_seconds(now) - 301; }, "지도 읽기 요청 만료"},
    };
    for (const auto& c : cases) {
        json r = valid;
        c.change(r);
        EXPECT_EQ(error_text([&] { map_readonly_broker::validate_request(r, path, now); }), c.error) << r.dump();
    }
    base::VirtualClock clock;
    map_readonly_broker::Lifetime lifetime(clock);
    clock.advance(std::chrono::seconds(300));
    EXPECT_FALSE(lifetime.expired(false, false));
    EXPECT_TRUE(lifetime.expired(true, false));
    EXPECT_TRUE(lifetime.expired(false, true));
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(lifetime.expired(false, false));
    lifetime.request_arrived();
    EXPECT_FALSE(lifetime.expired(false, false));
    EXPECT_EQ(map_readonly_broker::endpoint("ab"), "\\\\.\\pipe\\torvek-map-readonly-ab");
}

}  // namespace
}  // namespace mini_torvek
