// The engine host's routing and snapshot cache, against a scripted client,
// and one start of the real engine child through it.
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "mini_torvek/shell/engine_host.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;

// Answers calls from a script and records what reached it.
class FakeClient final : public EngineClientApi {
public:
    std::vector<std::string> names = {"bootstrap", "snapshot", "start", "stop", "map_atlas_move", "acquisition_identify"};
    std::vector<std::string> calls;
    std::function<json(const std::string&, const json&)> answer = [](const std::string&, const json&) {
        return json{{"ok", true}, {"data", json::object()}};
    };
    // The engine's text for every text call, when set.
    std::optional<std::string> text;
    bool fail_activation = false;
    int closes = 0;

    const std::vector<std::string>& actions() const override { return names; }
    std::int64_t engine_pid() const override { return 4242; }
    bool child_running() override { return true; }
    json call(const std::string& action, const json& payload, Seconds) override {
        calls.push_back(action);
        if (action == "__activate__") {
            if (fail_activation) throw std::runtime_error("activation refused");
            return {{"ready", true}};
        }
        return answer(action, payload);
    }
    std::string call_text(const std::string& action, const json& payload, Seconds timeout) override {
        if (!text) return EngineClientApi::call_text(action, payload, timeout);
        calls.push_back("text:" + action);
        return *text;
    }
    json close(Seconds) override {
        ++closes;
        return {{"worker_stopped", true}, {"collector_stopped", true}};
    }
    void dispose() override {}
};

class EngineHostTest : public ::testing::Test {
protected:
    std::unique_ptr<EngineHost> make_host() {
        EngineHostOptions o;
        o.location = data_.path();
        o.install_root = data_.path();
        o.execution_guard = [this] {
            ++guard_runs_;
            if (!guard_error_.empty()) throw std::runtime_error(guard_error_);
        };
        o.client_factory = [this](const std::optional<std::filesystem::path>&) {
            return std::unique_ptr<EngineClientApi>(std::make_unique<Forwarder>(fake_));
        };
        return std::make_unique<EngineHost>(o);
    }

    // The host owns its client; the test keeps the script.
    struct Forwarder final : EngineClientApi {
        explicit Forwarder(FakeClient& f) : f(f) {}
        FakeClient& f;
        const std::vector<std::string>& actions() const override { return f.actions(); }
        std::int64_t engine_pid() const override { return f.engine_pid(); }
        bool child_running() override { return true; }
        json call(const std::string& a, const json& p, Seconds t) override { return f.call(a, p, t); }
        std::string call_text(const std::string& a, const json& p, Seconds t) override { return f.call_text(a, p, t); }
        json close(Seconds t) override { return f.close(t); }
        void dispose() override {}
    };

    static std::string error_of(const json& envelope) {
        EXPECT_EQ(envelope["ok"], false);
        EXPECT_EQ(envelope["error"]["code"], "engine_request_failed");
        return envelope["error"]["message"];
    }

    fixtures::TempDir data_;
    FakeClient fake_;
    int guard_runs_ = 0;
    std::string guard_error_;
};

TEST_F(EngineHostTest, ActivatesAtStartAndRefusesWhatTheEngineDoesNotOffer) {
    auto host = make_host();
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"__activate__"}));
    std::vector<std::string> expected = fake_.names;
    expected.insert(expected.end(), patch_actions().begin(), patch_actions().end());
    EXPECT_EQ(host->actions(), expected);
    EXPECT_EQ(error_of(host->request("history_query", json())), MSG_HOST_UNSUPPORTED);
    EXPECT_EQ(error_of(host->request("__shutdown__", json())), MSG_HOST_UNSUPPORTED);
    EXPECT_EQ(fake_.calls.size(), 1u);  // neither reached the engine
}

TEST_F(EngineHostTest, FailedActivationFailsTheStartAndClosesTheEngine) {
    fake_.fail_activation = true;
    EXPECT_THROW(make_host(), std::runtime_error);
    EXPECT_EQ(fake_.closes, 1);
}

TEST_F(EngineHostTest, GuardedActionsRunTheGuardAndAreRefusedWhileAnUpdateIsPending) {
    auto host = make_host();
    guard_error_ = "다른 인스턴스";
    EXPECT_EQ(error_of(host->request("start", {{"kind", "x"}})), "다른 인스턴스");
    guard_error_.clear();
    EXPECT_EQ(host->request("start", {{"kind", "x"}})["ok"], true);
    host->set_pending({{"name", "u.zip"}});
    EXPECT_EQ(error_of(host->request("start", json())), MSG_UPDATE_PENDING);
    EXPECT_EQ(error_of(host->request("map_atlas_move", json())), MSG_UPDATE_PENDING);
    // The identity probe queues and sends a chat line: guarded like chat_send.
    EXPECT_EQ(error_of(host->request("acquisition_identify", json())), MSG_UPDATE_PENDING);
    EXPECT_EQ(guard_runs_, 5);
    EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "start"), 1);
}

TEST_F(EngineHostTest, EngineEnvelopesPassUnchangedAndFailuresAreWrapped) {
    auto host = make_host();
    fake_.answer = [](const std::string& action, const json&) -> json {
        if (action == "stop") throw std::runtime_error("실행 엔진이 종료되었습니다. 자동 재전송하지 않습니다.");
        return {{"ok", false}, {"error", {{"code", "invalid_request"}, {"message", "엔진 거절"}}}};
    };
    EXPECT_EQ(host->request("start", json())["error"]["code"], "invalid_request");
    EXPECT_EQ(error_of(host->request("stop", json())), "실행 엔진이 종료되었습니다. 자동 재전송하지 않습니다.");
}

// The page's text road: an engine answer goes on as the engine wrote it,
// unread; the host's own answers, refusals and snapshot sections are the
// value road's envelopes written in the engine's style.
TEST_F(EngineHostTest, TextRequestsPassTheEnginesTextOnAndWriteTheHostsOwnAnswers) {
    auto host = make_host();
    fake_.text = R"({"data":{"항목":[1,2.5,null]},"ok":true})";
    EXPECT_EQ(host->request_text("start", json()), *fake_.text);
    EXPECT_EQ(fake_.calls.back(), "text:start");
    guard_error_ = "다른 인스턴스";
    const auto calls = fake_.calls.size();
    EXPECT_EQ(host->request_text("start", json()),
              R"({"error":{"code":"engine_request_failed","message":"다른 인스턴스"},"ok":false})");
    EXPECT_EQ(json::parse(host->request_text("history_query", json())), host->request("history_query", json()));
    EXPECT_EQ(fake_.calls.size(), calls);  // neither reached the engine
    fake_.text.reset();
    const json bootstrap = json::parse(host->request_text("bootstrap", json()));
    EXPECT_EQ(bootstrap["data"]["host_snapshot_protocol"], 1);
    EXPECT_EQ(bootstrap, host->request("bootstrap", json()));
}

TEST_F(EngineHostTest, SnapshotCacheMergesSectionsOfOneEpochAndServesTheSwap) {
    auto host = make_host();
    json next;
    fake_.answer = [&](const std::string&, const json&) { return json{{"ok", true}, {"data", next}}; };
    next = {{"_snapshot_protocol", 1}, {"_snapshot_epoch", "e1"}, {"logs", {1}}, {"queue", "a"}, {"busy", true}};
    host->request("snapshot", json());
    next = {{"_snapshot_protocol", 1}, {"_snapshot_epoch", "e1"}, {"queue", "b"}};
    const json merged_answer = host->request("snapshot", json());
    EXPECT_EQ(merged_answer["data"]["patch"]["phase"], "ready");

    host->set_swap_latch(true);
    const json during = host->request("snapshot", json());
    EXPECT_EQ(during["data"]["logs"], json({1}));
    EXPECT_EQ(during["data"]["queue"], "b");
    EXPECT_EQ(during["data"]["busy"], false);
    EXPECT_EQ(during["data"]["job"], nullptr);
    EXPECT_EQ(during["data"]["run"], json::object());
    EXPECT_EQ(during["data"]["status"], STATUS_SWAP_SNAPSHOT);
    // stop is answered by the host while the swap holds calls back.
    EXPECT_EQ(host->request("stop", json())["data"], (json{{"cancel_requested", true}}));
    const auto reached = fake_.calls.size();
    EXPECT_EQ(reached, 3u);
    host->set_swap_latch(false);

    // A new epoch starts a new cache instead of merging.
    next = {{"_snapshot_protocol", 1}, {"_snapshot_epoch", "e2"}, {"queue", "c"}};
    host->request("snapshot", json());
    host->set_swap_latch(true);
    const json fresh = host->request("snapshot", json());
    EXPECT_FALSE(fresh["data"].contains("logs"));
    EXPECT_EQ(fresh["data"]["queue"], "c");
    host->set_swap_latch(false);
}

TEST_F(EngineHostTest, BootstrapCarriesTheUpdateStatusAndSnapshotProtocol) {
    auto host = make_host();
    const json answer = host->request("bootstrap", json());
    EXPECT_EQ(answer["data"]["host_snapshot_protocol"], 1);
    EXPECT_EQ(answer["data"]["patch"]["engine_pid"], 4242);
    EXPECT_EQ(answer["data"]["patch"]["boundary"], "");
}

TEST_F(EngineHostTest, CloseDuringASwapReportsNotStoppedAndIsFinal) {
    auto host = make_host();
    host->set_swap_latch(true);
    EXPECT_EQ(host->close(), (json{{"worker_stopped", false}, {"collector_stopped", false}}));
    host->set_swap_latch(false);
    EXPECT_EQ(host->close(), (json{{"worker_stopped", true}, {"collector_stopped", true}}));
    EXPECT_EQ(error_of(host->request("snapshot", json())), MSG_HOST_CLOSING);
}

TEST(EngineHostRealChild, StartsTheProgramsOwnEngineAndClosesIt) {
    fixtures::TempDir data;
    EngineHostOptions o;
    o.location = data.path();
    o.install_root = TORVEK_BIN_DIR;
    EngineHost host(o);
    const json boot = host.request("bootstrap", json());
    EXPECT_EQ(boot["ok"], true) << boot.dump();
    EXPECT_EQ(boot["data"]["settings"]["automation"]["settings_expanded"], false);
    EXPECT_GT(boot["data"]["patch"]["engine_pid"].get<std::int64_t>(), 0);
    EXPECT_EQ(host.close(), (json{{"worker_stopped", true}, {"collector_stopped", true}}));
}

}  // namespace
}  // namespace mini_torvek
