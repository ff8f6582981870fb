// The engine pipe end to end: the host's client against the real torvek-app
// in its engine-child role, and against a child that misbehaves on purpose.
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/engine_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/engine_child.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

class EngineClientTest : public ::testing::Test {
protected:
    EngineClientOptions options(std::optional<std::vector<std::string>> command = std::nullopt) {
        EngineClientOptions o;
        o.install_root = TORVEK_BIN_DIR;
        o.location = data_.path();
        o.command = std::move(command);
        o.connect_timeout = connect_timeout_;
        o.exit_wait = fixtures::EVENT_WAIT;
        return o;
    }

    // The real child running the test engine (tests/fixtures/test_engine),
    // activated, so that it answers the pipe tests' __test_*__ actions.
    std::unique_ptr<EngineClient> test_engine() {
        EngineClientOptions o = options(std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"});
        o.install_root = fixtures::test_engine_folder("A");
        auto client = std::make_unique<EngineClient>(o);
        client->call("__activate__");
        return client;
    }

    // Waits until the child has taken up `count` requests of `action` in all.
    // The count itself is asked for, so one request slot must be free.
    static bool child_took(EngineClient& client, const char* action, int count) {
        return fixtures::eventually([&] { return client.call("__test_counts__").value(action, 0) >= count; });
    }

    // A wait the child holds until the test lets it go, by making the file
    // `release(tag)`, or until the engine closes: never by itself, so a test
    // that a busy machine slows down still sees it held.
    json held(const json& tag) const { return {{"tag", tag}, {"release", release_file(tag).string()}}; }
    fs::path release_file(const json& tag) const {
        return releases_ / ("release-" + (tag.is_string() ? tag.get<std::string>() : tag.dump()));
    }
    void let_go(const json& tag) const { fixtures::write_text(release_file(tag), ""); }

    std::string start_failure(const std::string& mode) {
        const fs::path pid_file = data_ / "peer.pid";
        const std::string text = fixtures::error_text<std::runtime_error>(
            [&] { EngineClient client(options(std::vector<std::string>{TORVEK_ENGINE_PEER, mode, pid_file.string()})); },
            "started");
        if (text != "started") peer_pid_ = std::stoul(fixtures::read_text(pid_file));
        return text;
    }

    fixtures::TempDir data_;
    fixtures::TempDir releases_;
    std::uint32_t peer_pid_ = 0;
    Seconds connect_timeout_ = fixtures::EVENT_WAIT;
};

TEST_F(EngineClientTest, StartsActivatesServesAndShutsDownTheRealChild) {
    EngineClient client(options());
    EXPECT_EQ(client.hello()["api"], 2);
    EXPECT_EQ(client.engine_pid(), client.process_id());
    EXPECT_TRUE(managed_engine_pids().count(client.process_id()));
    EXPECT_EQ(client.actions(),
              (std::vector<std::string>{"acquisition_delete_character", "acquisition_delete_unconfirmed",
                                        "acquisition_export", "acquisition_identify", "acquisition_identify_fast", "acquisition_identity_configure", "acquisition_item_log", "acquisition_query",
                                        "acquisition_reset", "acquisition_start", "acquisition_stop",
                                        "bag_cleanup_add", "bag_cleanup_clear", "bag_cleanup_list_load",
                                        "bag_cleanup_list_remove", "bag_cleanup_list_save",
                                        "bag_cleanup_list_update", "bag_cleanup_move", "bag_cleanup_remove",
                                        "bag_cleanup_search", "bag_cleanup_to_life_queue", "bag_cleanup_update",
                                        "bootstrap", "character_identify", "chat_configure", "chat_send", "chat_state", "diagnose", "encyclopedia_detail",
                                        "encyclopedia_query", "history_export", "history_query", "history_reset",
                                        "inventory_pins", "inventory_query", "inventory_refresh", "life_queue_add",
                                        "life_queue_clear", "life_queue_list_load", "life_queue_list_remove",
                                        "life_queue_list_save", "life_queue_list_update", "life_queue_move",
                                        "life_queue_remove", "life_queue_reset_completed", "life_queue_update", "map_atlas_bundle", "map_atlas_bundles", "map_atlas_enqueue", "map_atlas_image",
                                        "map_atlas_move", "map_atlas_reload", "map_atlas_state", "map_atlas_stop",
                                        "map_catalog_query", "map_query", "map_read_close", "map_refresh",
                                        "music_action", "music_list", "music_queue_add", "music_queue_clear",
                                        "music_queue_move", "music_queue_remove", "music_queue_update", "ondri_begin_edit", "ondri_cancel_ai", "ondri_edit", "ondri_end_edit", "ondri_finish", "ondri_move", "ondri_propose", "ondri_run", "ondri_save", "ondri_status",
                                        "operation_add", "operation_edit", "operation_end", "operation_finish",
                                        "operation_recovery", "operation_run", "operation_status",
                                        "quest_catalog_detail", "quest_catalog_query", "quest_inspection_add", "quest_inspection_query", "quest_journal_cancel", "quest_journal_query", "quest_journal_refresh", "quest_queue_add", "quest_queue_clear", "quest_queue_confirm", "quest_queue_move", "quest_queue_remove", "quest_refresh", "quick_dispatch", "quick_list", "reset_progress",
                                        "reset_task", "rules_import", "rules_reload", "settings_import", "settings_import_preview", "settings_import_upload",
                                        "settings_save", "snapshot",
                                        "start", "stop", "ui_asset"}));

    // An inactive child refuses page actions and creates no controller for them.
    try {
        client.call("snapshot");
        FAIL() << "inactive engine served a page action";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_INACTIVE_ENGINE);
    }
    EXPECT_EQ(client.call("__activate__"), (json{{"ready", true}}));
    try {
        client.call("__activate__");
        FAIL() << "second activation accepted";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ALREADY_ACTIVE);
    }
    const json snapshot = client.call("snapshot");
    EXPECT_EQ(snapshot["ok"], true);
    EXPECT_EQ(snapshot["data"]["busy"], false);

    // An active child refuses to shut down until its controller has closed.
    try {
        client.call("__shutdown__");
        FAIL() << "active engine shut down without closing";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ACTIVE_SHUTDOWN);
    }
    const json report = client.close();
    EXPECT_EQ(report, (json{{"worker_stopped", true}, {"collector_stopped", true}}));
    EXPECT_FALSE(client.child_running());
    EXPECT_FALSE(managed_engine_pids().count(client.process_id()));
    // A closed client sends nothing and reports both stopped.
    EXPECT_EQ(client.close(), report);
    EXPECT_THROW(client.call("snapshot"), std::runtime_error);
}

TEST_F(EngineClientTest, InactiveChildShutsDownAtOnceWithExitCodeZero) {
    EngineClient client(options());
    EXPECT_EQ(client.call("__close__"), (json{{"worker_stopped", true}, {"collector_stopped", true}}));
    EXPECT_EQ(client.call("__shutdown__"), true);
    // The closed child is noticed at once by the next call.
    EXPECT_TRUE(fixtures::eventually([&] { return !client.child_running(); }));
    try {
        client.call("snapshot");
        FAIL();
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ENGINE_ENDED);
    }
}

TEST_F(EngineClientTest, ChildKeepsThePipeKeyFromProcessesItStarts) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    const json env = client.call("__test_env__");
    EXPECT_EQ(env["auth"], false);
    EXPECT_EQ(env["pipe"], false);
    // Its folders are still those of an engine child: the install root its host named.
    EXPECT_EQ(fs::path(env["install_dir"].get<std::string>()), fs::canonical(fixtures::test_engine_folder("A")));
    client.close();
}

TEST_F(EngineClientTest, RepliesInReverseOrderReachTheirOwnCalls) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    // The child holds a wait until the test lets it go: the later call's
    // reply comes first on any machine.
    auto slow = std::async(std::launch::async, [&] { return client.call("__test_wait__", held("slow")); });
    ASSERT_TRUE(child_took(client, "__test_wait__", 1));
    const json fast = client.call("__test_echo__", {{"tag", "fast"}});
    EXPECT_EQ(fast["tag"], "fast");
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    let_go("slow");
    EXPECT_EQ(slow.get()["tag"], "slow");
    client.close();
}

TEST_F(EngineClientTest, TimedOutCallIsNeverResentAndItsLateReplyIsDropped) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    // The child holds both waits until the test lets each go, so the first
    // call's limit passes long before its reply, and that reply comes while
    // the next call waits.
    try {
        client.call("__test_wait__", held("late"), Seconds{0.05});
        FAIL() << "no time-out";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ENGINE_WAITING);
    }
    auto next = std::async(std::launch::async, [&] { return client.call("__test_wait__", held("next")); });
    ASSERT_TRUE(child_took(client, "__test_wait__", 2));
    let_go("late");
    ASSERT_TRUE(fixtures::eventually([&] { return client.call("__test_counts__").value("__test_wait__ ended", 0) == 1; }));
    let_go("next");
    // The next call gets its own answer, not the late one.
    EXPECT_EQ(next.get()["tag"], "next");
    EXPECT_EQ(client.call("__test_counts__")["__test_wait__"], 2);
    client.close();
}

TEST_F(EngineClientTest, KilledChildFailsTheWaitingCallWithTheTransportMessage) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    auto waiting = std::async(std::launch::async, [&] { return client.call("__test_wait__", {{"ms", 20'000}}); });
    ASSERT_TRUE(child_took(client, "__test_wait__", 1));
    ::kill(static_cast<pid_t>(client.process_id()), SIGKILL);
    try {
        waiting.get();
        FAIL() << "the call survived its engine";
    } catch (const std::runtime_error& ex) {
        const std::string text = ex.what();
        EXPECT_EQ(text.rfind(std::string(MSG_ENGINE_TRANSPORT) + " ", 0), 0u) << text;
        EXPECT_GT(text.size(), MSG_ENGINE_TRANSPORT.size() + 1);  // the cause follows
    }
    EXPECT_EQ(client.close(), (json{{"worker_stopped", true}, {"collector_stopped", true}}));
}

TEST_F(EngineClientTest, ThirtyThirdConcurrentRequestIsRefusedAndTheChildGoesOn) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    // Each call holds its slot until the test lets them all go (one file).
    auto hold = [&](int tag) {
        return std::async(std::launch::async, [&, tag] {
            json wait = held("all");
            wait["tag"] = tag;
            return client.call("__test_wait__", wait);
        });
    };
    std::vector<std::future<json>> running;
    for (int i = 0; i < 31; ++i) running.push_back(hold(i));
    // Asking for the count takes the 32nd slot for a moment (and proves it is
    // there); two more calls then race for it: whichever comes second is
    // refused, and the first too if the count's slot is not free again yet.
    ASSERT_TRUE(child_took(client, "__test_wait__", 31));
    running.push_back(hold(31));
    running.push_back(hold(32));
    // The refusal comes while every slot is still held.
    ASSERT_TRUE(fixtures::eventually([&] {
        return running[31].wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ||
               running[32].wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    let_go("all");
    int refused = 0;
    for (int i = 0; i < 33; ++i) {
        try {
            EXPECT_EQ(running[i].get()["tag"], i);
        } catch (const std::runtime_error& ex) {
            EXPECT_EQ(std::string(ex.what()), MSG_TOO_MANY_REQUESTS) << i;
            EXPECT_GE(i, 31) << "a call that had its slot was refused";
            ++refused;
        }
    }
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 2);
    EXPECT_EQ(client.call("__test_echo__", {{"n", 34}}), (json{{"n", 34}}));
    client.close();
}

TEST_F(EngineClientTest, UnencodableRepliesAnswerWithTheEncodingFailure) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    try {
        client.call("__test_reply__", {{"kind", "huge"}}, Seconds{20.0});
        FAIL() << "huge";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ENCODED_TOO_LARGE);
    }
    EXPECT_EQ(client.call("__test_echo__", {{"still", "serving"}}), (json{{"still", "serving"}}));
    client.close();
}

// A result reaches a text call as the child wrote it (sorted keys, UTF-8 as
// it is); the value call reads the same text, and errors stay errors.
TEST_F(EngineClientTest, AResultReachesATextCallAsTheChildWroteIt) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    const json payload = {{"이름", "채집 😀"}, {"a", {1, 2.5, nullptr, "\u007f"}}};
    EXPECT_EQ(client.call_text("__test_echo__", payload), "{\"a\":[1,2.5,null,\"\x7f\"],\"이름\":\"채집 😀\"}");
    EXPECT_EQ(client.call("__test_echo__", payload), payload);
    try {
        client.call_text("__test_reply__", {{"kind", "huge"}}, Seconds{20.0});
        FAIL() << "huge";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ENCODED_TOO_LARGE);
    }
    client.close();
}

TEST_F(EngineClientTest, MessageOfExactlyTheLimitPasses) {
    const auto engine = test_engine();
    EngineClient& client = *engine;
    // The first request carries id 1; size the text so the whole message is MAX_MESSAGE.
    const json shape = {{"id", 1}, {"action", "__test_echo__"}, {"payload", {{"s", ""}}}};
    const std::size_t overhead = encode(shape).size();
    const std::string text(MAX_MESSAGE - overhead, 'a');
    ASSERT_EQ(encode({{"id", 1}, {"action", "__test_echo__"}, {"payload", {{"s", text}}}}).size(), MAX_MESSAGE);
    EXPECT_EQ(client.call("__test_echo__", {{"s", text}}, Seconds{60.0})["s"].get<std::string>().size(), text.size());
    // One byte more is refused before it leaves, and the child goes on serving.
    ASSERT_EQ(encode({{"id", 2}, {"action", "__test_echo__"}, {"payload", {{"s", ""}}}}).size(), overhead);
    try {
        client.call("__test_echo__", {{"s", text + "a"}});
        FAIL() << "a message one byte over the limit was sent";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_ENCODED_TOO_LARGE);
    }
    EXPECT_EQ(client.call("__test_echo__", {{"n", 1}}), (json{{"n", 1}}));
    client.close();
}

TEST_F(EngineClientTest, ChildThatExitsBeforeConnectingFailsTheStartAtOnce) {
    // The start would wait out a connect limit of an hour; it ends long before.
    connect_timeout_ = Seconds{3600.0};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(start_failure("exit"), MSG_ENGINE_CONNECT_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, fixtures::EVENT_WAIT);
}

TEST_F(EngineClientTest, BadHellosFailTheStartAndLeaveNoChild) {
    const std::pair<const char*, std::string> cases[] = {
        {"api1", std::string(MSG_ENGINE_MISMATCH)},
        {"foreign-pid", std::string(MSG_ENGINE_MISMATCH)},
        {"error-hello", "엔진 시작 실패 (시험)"},
    };
    for (const auto& [mode, message] : cases) {
        EXPECT_EQ(start_failure(mode), message) << mode;
        EXPECT_FALSE(platform::process_exists(peer_pid_)) << mode;
        EXPECT_FALSE(managed_engine_pids().count(peer_pid_)) << mode;
    }
}

TEST_F(EngineClientTest, PeerWithoutTheKeyIsDroppedBeforeAnyHello) {
    for (const char* mode : {"wrong-key", "no-key"}) {
        const std::string message = start_failure(mode);
        EXPECT_EQ(message.rfind(std::string(MSG_ENGINE_CONNECT_ERROR), 0), 0u) << mode << ": " << message;
        EXPECT_FALSE(platform::process_exists(peer_pid_)) << mode;
    }
}

// The child's side of the proof: a host that cannot prove the key gets no hello.
TEST_F(EngineClientTest, ChildDropsAHostThatCannotProveTheKey) {
    platform::PipeListener listener(ENGINE_PIPE_STEM);
    platform::SpawnOptions spawn;
    spawn.arguments = {std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
    spawn.environment = {"TORVEK_ENGINE_PIPE=" + listener.name(), "TORVEK_ENGINE_AUTH=" + std::string(64, 'a'),
                         "TORVEK_ENGINE_PARENT=" + std::to_string(platform::current_process_id()),
                         "TORVEK_ENGINE_DATA=" + data_.path().string(), "TORVEK_INSTALL_ROOT=" TORVEK_BIN_DIR};
    auto child = platform::ChildProcess::spawn(spawn);
    auto connection = listener.accept(fixtures::EVENT_WAIT);
    ASSERT_TRUE(connection);
    connection->send(std::string(32, 'c'));
    ASSERT_EQ(connection->receive(64, fixtures::EVENT_WAIT)->size(), 64u);
    connection->send(std::string(32, 'p'));  // not the keyed answer
    std::optional<std::string> after;
    try {
        after = connection->receive(MAX_MESSAGE, fixtures::EVENT_WAIT);
    } catch (const platform::PipeError&) {
    }
    EXPECT_FALSE(after.has_value());
    ASSERT_TRUE(child->wait_for(fixtures::EVENT_WAIT));
    EXPECT_EQ(child->exit_code(), 1);
}

// The child as the host sees it on the wire: an inactive child answers
// __close__ with both flags, __shutdown__ with true, and then ends with 0.
TEST_F(EngineClientTest, InactiveChildAnswersCloseAndShutdownThenExitsWithZero) {
    platform::PipeListener listener(ENGINE_PIPE_STEM);
    const auto bytes = base::random_bytes(ENGINE_KEY_BYTES);
    const std::string key(bytes.begin(), bytes.end());
    platform::SpawnOptions spawn;
    spawn.arguments = {std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
    spawn.environment = {"TORVEK_ENGINE_PIPE=" + listener.name(), "TORVEK_ENGINE_AUTH=" + base::to_hex(key),
                         "TORVEK_ENGINE_PARENT=" + std::to_string(platform::current_process_id()),
                         "TORVEK_ENGINE_DATA=" + data_.path().string(), "TORVEK_INSTALL_ROOT=" TORVEK_BIN_DIR};
    auto child = platform::ChildProcess::spawn(spawn);
    auto connection = listener.accept(fixtures::EVENT_WAIT);
    ASSERT_TRUE(connection);
    authenticate_as_host(*connection, key, fixtures::EVENT_WAIT);
    const auto hello = connection->receive(MAX_MESSAGE, fixtures::EVENT_WAIT);
    ASSERT_TRUE(hello);
    EXPECT_EQ(decode(*hello)["pid"], child->pid());
    const struct {
        const char* action;
        json result;
    } steps[] = {
        {"__close__", {{"worker_stopped", true}, {"collector_stopped", true}}},
        {"__shutdown__", true},
    };
    int id = 0;
    for (const auto& step : steps) {
        connection->send(encode({{"id", ++id}, {"action", step.action}}));
        const auto reply = connection->receive(MAX_MESSAGE, fixtures::EVENT_WAIT);
        ASSERT_TRUE(reply) << step.action;
        EXPECT_EQ(decode(*reply), (json{{"id", id}, {"result", step.result}})) << step.action;
    }
    ASSERT_TRUE(child->wait_for(fixtures::EVENT_WAIT));
    EXPECT_EQ(child->exit_code(), 0);
}

// The child's start in this process, against engines of our own making: the
// hello tells the host what it serves or why it could not start.
const EngineModule& engine_lacking_apply_rules() {
    static const EngineModule m{{"snapshot"},
                                {"engine_initialize", "engine_stop_reset", "engine_reset_status",
                                 "engine_finish_update"},
                                [](const EngineControllerOptions&) -> std::unique_ptr<EngineController> {
                                    return nullptr;
                                },
                                {}};
    return m;
}
const EngineModule& engine_that_cannot_load() { throw std::runtime_error("엔진 구성 파일을 읽지 못했습니다."); }
const EngineModule& complete_engine() {
    static const EngineModule m{{"zeta", "alpha", "mid"},
                                {std::begin(ENGINE_OPERATIONS), std::end(ENGINE_OPERATIONS)},
                                [](const EngineControllerOptions&) -> std::unique_ptr<EngineController> {
                                    return nullptr;
                                },
                                {}};
    return m;
}

TEST(EngineChildStart, HelloNamesTheSortedActionsOrWhyTheEngineCouldNotStart) {
    constexpr std::uint32_t host_pid = 4'000'000'001u;  // no real process has it
    const struct {
        EngineEntry entry;
        json hello_tail;
        int exit_code;
        bool host_registered;
    } cases[] = {
        {&engine_lacking_apply_rules, {{"error", MSG_ENGINE_API_REQUIRED}}, 1, true},
        {&engine_that_cannot_load, {{"error", "엔진 구성 파일을 읽지 못했습니다."}}, 1, false},
        {&complete_engine, {{"actions", {"alpha", "mid", "zeta"}}}, 0, true},
    };
    fixtures::TempDir data;
    for (const auto& c : cases) {
        platform::PipeListener listener(ENGINE_PIPE_STEM);
        const auto bytes = base::random_bytes(ENGINE_KEY_BYTES);
        const std::string key(bytes.begin(), bytes.end());
        EngineChildOptions o;
        o.pipe = listener.name();
        o.key_hex = base::to_hex(key);
        o.parent = std::to_string(host_pid);
        o.data = data.path();
        o.auth_timeout = fixtures::EVENT_WAIT;
        auto child = std::async(std::launch::async, [&] { return run_engine_child(c.entry, o); });
        auto connection = listener.accept(fixtures::EVENT_WAIT);
        ASSERT_TRUE(connection);
        authenticate_as_host(*connection, key, fixtures::EVENT_WAIT);
        const auto message = connection->receive(MAX_MESSAGE, fixtures::EVENT_WAIT);
        ASSERT_TRUE(message);
        json expected = {{"api", 2}, {"pid", platform::current_process_id()}};
        expected.update(c.hello_tail);
        EXPECT_EQ(decode(*message), expected);
        // The host's end closing ends a child that did start, without failure.
        connection->shutdown();
        EXPECT_EQ(child.get(), c.exit_code) << expected;
        // The host was registered so that its child never counts it as another instance.
        EXPECT_EQ(managed_engine_pids().count(host_pid) == 1, c.host_registered) << expected;
        managed_engine_pid(host_pid, false);
    }
}

// A controller held in process answers a NaN, which no module can hand over
// (its text boundary writes null); the child's own reply encoding refuses it.
class NonFiniteController final : public EngineController {
public:
    json request(const std::string& action, const json& payload) override {
        if (action == "__test_reply__") return {{"value", std::nan("")}};
        return payload;
    }
    json engine_initialize() override { return {{"ready", true}}; }
    json engine_stop_reset() override { return {{"ready", true}}; }
    json engine_reset_status() override { return {{"ready", true}}; }
    json engine_finish_update() override { return {{"ready", true}}; }
    json engine_apply_rules(const json&) override { return {{"applied", true}}; }
    json close(base::Seconds) override {
        closed_ = true;
        return {{"worker_stopped", true}, {"collector_stopped", true}};
    }
    bool closed() const override { return closed_; }

private:
    std::atomic<bool> closed_{false};
};
const EngineModule& non_finite_engine() {
    static const EngineModule m{{"echo"},
                                {std::begin(ENGINE_OPERATIONS), std::end(ENGINE_OPERATIONS)},
                                [](const EngineControllerOptions&) -> std::unique_ptr<EngineController> {
                                    return std::make_unique<NonFiniteController>();
                                },
                                {}};
    return m;
}

TEST(EngineChildReplies, ANonFiniteResultIsAnsweredWithTheEncodingFailureAndTheChildGoesOn) {
    fixtures::TempDir data;
    platform::PipeListener listener(ENGINE_PIPE_STEM);
    const auto bytes = base::random_bytes(ENGINE_KEY_BYTES);
    const std::string key(bytes.begin(), bytes.end());
    EngineChildOptions o;
    o.pipe = listener.name();
    o.key_hex = base::to_hex(key);
    constexpr std::uint32_t host_pid = 4'000'000'002u;  // no real process has it
    o.parent = std::to_string(host_pid);
    o.data = data.path();
    o.auth_timeout = fixtures::EVENT_WAIT;
    auto child = std::async(std::launch::async, [&] { return run_engine_child(&non_finite_engine, o); });
    auto connection = listener.accept(fixtures::EVENT_WAIT);
    ASSERT_TRUE(connection);
    authenticate_as_host(*connection, key, fixtures::EVENT_WAIT);
    ASSERT_TRUE(connection->receive(MAX_MESSAGE, fixtures::EVENT_WAIT));  // the hello
    const auto call = [&](int id, const char* action, const json& payload) {
        connection->send(encode({{"id", id}, {"action", action}, {"payload", payload}}));
        const auto reply = connection->receive(MAX_MESSAGE, fixtures::EVENT_WAIT);
        return reply ? decode(*reply) : json();
    };
    EXPECT_EQ(call(1, "__activate__", json::object()), (json{{"id", 1}, {"result", {{"ready", true}}}}));
    EXPECT_EQ(call(2, "__test_reply__", {{"kind", "nan"}}), (json{{"id", 2}, {"error", MSG_NON_FINITE}}));
    EXPECT_EQ(call(3, "echo", {{"still", "serving"}}), (json{{"id", 3}, {"result", {{"still", "serving"}}}}));
    connection->shutdown();
    EXPECT_EQ(child.get(), 0);
    managed_engine_pid(host_pid, false);
}

}  // namespace
}  // namespace mini_torvek
