// The real torvek-app engine child driven from outside over the real pipe:
// replies it cannot send whole, data roots it cannot read, and preferences
// that would outgrow its answers. In every case the child answers with a
// message and goes on serving, and nothing is written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "fixtures/engine_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/shell/engine_child.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/store/store.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds WAIT{20};

// A child started by hand on a pipe of the test's own, so the test can send
// what the host's client never would.
class RawChild {
public:
    explicit RawChild(const fs::path& data) {
        const auto bytes = base::random_bytes(ENGINE_KEY_BYTES);
        const std::string key(bytes.begin(), bytes.end());
        platform::SpawnOptions spawn;
        spawn.arguments = {std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
        spawn.environment = {"TORVEK_ENGINE_PIPE=" + listener_.name(), "TORVEK_ENGINE_AUTH=" + base::to_hex(key),
                             "TORVEK_ENGINE_PARENT=" + std::to_string(platform::current_process_id()),
                             "TORVEK_ENGINE_DATA=" + data.string(), "TORVEK_INSTALL_ROOT=" TORVEK_BIN_DIR};
        process_ = platform::ChildProcess::spawn(spawn);
        connection_ = listener_.accept(WAIT);
        if (!connection_) throw std::runtime_error("the child did not connect");
        authenticate_as_host(*connection_, key, WAIT);
        receive();  // the hello
    }

    void send(const json& message) { connection_->send(encode(message)); }
    void send_text(const std::string& text) { connection_->send(text); }

    json receive() {
        const auto reply = connection_->receive(MAX_MESSAGE, WAIT);
        if (!reply) throw std::runtime_error("the child closed the pipe");
        return decode(*reply);
    }

    platform::ChildProcess& process() { return *process_; }

private:
    platform::PipeListener listener_{ENGINE_PIPE_STEM};
    std::unique_ptr<platform::ChildProcess> process_;
    std::unique_ptr<platform::PipeConnection> connection_;
};

TEST(EngineChildReplies, AReplyTooLargeToEchoItsIdIsAnsweredWithoutItAndTheChildGoesOn) {
    fixtures::TempDir data;
    RawChild child(data.path());
    // The request fits in one message; no reply that repeats its id does,
    // not even the short error that says so.
    const std::string id(MAX_MESSAGE - 40, 'i');
    for (const char* action : {"__close__", "snapshot"}) {  // a result, and an error of the inactive child
        child.send({{"id", id}, {"action", action}});
        EXPECT_EQ(child.receive(), (json{{"id", nullptr}, {"error", MSG_ENCODED_TOO_LARGE}})) << action;
    }
    EXPECT_TRUE(child.process().running());
    child.send({{"id", 7}, {"action", "__shutdown__"}});
    EXPECT_EQ(child.receive(), (json{{"id", 7}, {"result", true}}));
    ASSERT_TRUE(child.process().wait_for(WAIT));
    EXPECT_EQ(child.process().exit_code(), 0);
}

// Requests in the host's shape keep their payload as text until it is read:
// by the child for its own actions, by the engine module for page actions.
// A payload that is no JSON fails that one request and the child goes on;
// so does a member after the payload, which the host never writes.
TEST(EngineChildReplies, APayloadThatIsNoJsonFailsItsRequestAndTheChildGoesOn) {
    fixtures::TempDir data;
    RawChild child(data.path());
    const auto answer = [&](const std::string& text) {
        child.send_text(text);
        return child.receive();
    };
    const json closed = {{"collector_stopped", true}, {"worker_stopped", true}};
    EXPECT_EQ(answer(R"({"action":"__close__","id":2,"payload":null})"), (json{{"id", 2}, {"result", closed}}));
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"the child's own action", R"({"action":"__close__","id":3,"payload":{"timeout":}})"},
        {"a member after the payload", R"({"action":"__close__","id":3,"payload":{},"more":1})"},
    };
    for (const Case& c : cases) {
        const json reply = answer(c.text);
        EXPECT_EQ(reply.value("id", json()), 3) << c.what;
        EXPECT_TRUE(reply.contains("error") && !reply.contains("result")) << c.what << ": " << reply;
    }
    EXPECT_TRUE(answer(R"({"action":"__activate__","id":4,"payload":{}})").contains("result"));
    const json page = answer(R"({"action":"snapshot","id":5,"payload":[1,})");
    EXPECT_EQ(page.value("id", json()), 5);
    EXPECT_TRUE(page.contains("error") && !page.contains("result")) << page;
    EXPECT_EQ(answer(R"({"action":"__close__","id":6,"payload":{}})"), (json{{"id", 6}, {"result", closed}}));
    EXPECT_EQ(answer(R"({"action":"__shutdown__","id":7,"payload":{}})"), (json{{"id", 7}, {"result", true}}));
    ASSERT_TRUE(child.process().wait_for(WAIT));
    EXPECT_EQ(child.process().exit_code(), 0);
}

class EngineChildData : public ::testing::Test {
protected:
    EngineClientOptions options(const fs::path& location) {
        EngineClientOptions o;
        o.install_root = TORVEK_BIN_DIR;
        o.location = location;
        o.connect_timeout = Seconds{20.0};
        return o;
    }

    // The activation's refusal, or "(activated)".
    std::string activation_error(const fs::path& location) {
        EngineClient client(options(location));
        std::string error = "(activated)";
        try {
            client.call("__activate__", json::object(), Seconds{20.0});
        } catch (const std::runtime_error& ex) {
            error = ex.what();
        }
        // The child still serves after the refusal.
        EXPECT_EQ(client.call("__close__"), (json{{"worker_stopped", true}, {"collector_stopped", true}}));
        client.close();
        return error;
    }

    fixtures::TempDir dir_;
};

// A job that a request starts in the engine child ends its preparation with
// the popup drain that its module's controller installed where it builds
// the jobs' services. The scripted game window has no saved UI settings to
// read, so the window leaves its prepared coordinates unusable and the drain,
// the one step of preparation that reads them, stops the job with that
// reason; without a drain in that module the preparation would end quietly.
TEST_F(EngineChildData, AJobStartedThroughARequestRunsThePopupDrainItsModuleInstalled) {
    EngineClientOptions o = options(dir_.path());
    o.install_root = fixtures::test_engine_folder("jobs");
    o.command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
    EngineClient client(o);
    client.call("__activate__", json::object(), Seconds{20.0});
    const json failed = {
        {"ok", false},
        {"error", {{"code", "operation_failed"}, {"message", "게임 UI 설정을 확인할 수 없습니다. 화면비 확인을 다시 눌러 주세요."}}}};
    EXPECT_EQ(client.call("job", json::object(), Seconds{60.0}), failed);
    client.close();
}

TEST_F(EngineChildData, DataRootsThatCannotBeReadAreRefusedAtActivationWithTheirMessages) {
    const fs::path root = fs::canonical(dir_.path());
    // A FIFO in a file's place would block the first read for ever.
    const fs::path fifo_state = root / "fifo-state";
    fs::create_directories(fifo_state / "settings");
    ASSERT_EQ(::mkfifo((fifo_state / "settings" / "state.json").c_str(), 0600), 0);
    const fs::path fifo_log = root / "fifo-log";
    fs::create_directories(fifo_log / "logs");
    ASSERT_EQ(::mkfifo((fifo_log / "logs" / "execution-log.jsonl").c_str(), 0600), 0);
    // Folder names that are not UTF-8 reach the page as U+FFFD.
    const fs::path odd = root / "data-\xff";
    fixtures::write_text(odd / "settings" / "state.json", "{");
    // A file larger than the Store reads has a message of its own.
    const fs::path large = root / "large";
    fixtures::write_text(large / "settings" / "state.json", "");
    fs::resize_file(large / "settings" / "state.json", MAX_STATE_BYTES + 1);

    const std::pair<fs::path, std::string> cases[] = {
        {fifo_state, std::string(MSG_STATE_UNREADABLE) + (fifo_state / "settings" / "state.json").string()},
        // The logs are only read and written later, so the start goes on.
        {fifo_log, "(activated)"},
        {odd, std::string(MSG_STATE_UNREADABLE) + (root / "data-\xEF\xBF\xBD" / "settings" / "state.json").string()},
        {large, std::string(MSG_STATE_FILE_TOO_LARGE) + "67,108,865바이트): " +
                    (large / "settings" / "state.json").string()},
    };
    for (const auto& [location, message] : cases) EXPECT_EQ(activation_error(location), message) << location;
    EXPECT_EQ(fs::file_size(large / "settings" / "state.json"), MAX_STATE_BYTES + 1);
    EXPECT_EQ(fixtures::read_text(odd / "settings" / "state.json"), "{");
}

TEST_F(EngineChildData, PreferencesThatWouldOutgrowTheirAnswersAreRefusedBeforeAnythingIsWritten) {
    EngineClient client(options(dir_.path()));
    client.call("__activate__", json::object(), Seconds{20.0});
    const std::string half(600'000, 'x');
    auto save = [&](const char* key) {
        return client.call("settings_save", {{"settings", {{key, half}}}}, Seconds{60.0});
    };
    ASSERT_EQ(save("first")["ok"], true);
    const fs::path state = dir_ / "settings" / "state.json";
    const std::string before = fixtures::read_text(state);
    EXPECT_EQ(save("second"),
              (json{{"ok", false}, {"error", {{"code", "invalid_request"}, {"message", MSG_SETTINGS_TOO_LARGE}}}}));
    EXPECT_EQ(fixtures::read_text(state), before);
    // Every later start can still be answered.
    const json boot = client.call("bootstrap", json::object(), Seconds{60.0});
    ASSERT_EQ(boot["ok"], true);
    EXPECT_EQ(boot["data"]["settings"]["first"], half);
    EXPECT_FALSE(boot["data"]["settings"].contains("second"));
    client.close();
}

}  // namespace
}  // namespace mini_torvek
