// The engine host's update side: the update actions, the live replacement
// with scripted engines (each failure branch: which engine runs, the phase,
// the message and the state file), and one replacement of the real child
// A -> B through the test engines.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/engine_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/tls_server.hpp"
#include "fixtures/update_fixtures.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/engine_host.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;
using fixtures::Doc;

constexpr Seconds SETTLE_BOUND{120.0};

// An engine that answers from a script and records what reached it.
struct ScriptedEngine {
    std::string label;
    std::vector<std::string> names = {"bootstrap", "snapshot", "start", "stop", "echo"};
    std::int64_t pid = 0;
    bool confirm_close = true;
    std::function<json(const std::string&, const json&)> on_call;  // internal actions first
    mutable std::mutex mutex;
    std::vector<std::string> calls;

    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool saw(const std::string& action) const {
        const auto c = seen();
        return std::find(c.begin(), c.end(), action) != c.end();
    }
};

class ScriptedClient final : public EngineClientApi {
public:
    explicit ScriptedClient(std::shared_ptr<ScriptedEngine> e) : e_(std::move(e)) {}
    const std::vector<std::string>& actions() const override { return e_->names; }
    std::int64_t engine_pid() const override { return e_->pid; }
    bool child_running() override { return true; }
    json call(const std::string& action, const json& payload, Seconds) override {
        {
            std::lock_guard lock(e_->mutex);
            e_->calls.push_back(action);
        }
        if (e_->on_call) {
            json answer = e_->on_call(action, payload);
            if (!answer.is_null()) return answer;
        }
        if (action.starts_with("__")) {
            if (action == "__apply_rules__") return {{"changed", true}, {"pending", false}};
            return {{"ready", true}};
        }
        return {{"ok", true}, {"data", {{"label", e_->label}}}};
    }
    json close(Seconds) override {
        {
            std::lock_guard lock(e_->mutex);
            e_->calls.push_back("close");
        }
        return {{"worker_stopped", e_->confirm_close}, {"collector_stopped", e_->confirm_close}};
    }
    void dispose() override {}

private:
    std::shared_ptr<ScriptedEngine> e_;
};

class EngineUpdateTest : public ::testing::Test {
public:
    EngineUpdateTest() {
        fixtures::write_install(install());
        fixtures::write_text(install() / "resources" / std::string(update_signature::TRUST_FILE),
                             fixtures::trust_document({&key_}).dump(2));
        trust_ = std::make_shared<const update_format::Document>(
            update_format::read_json(fixtures::trust_document({&key_}).dump()));
    }

    fs::path install() const { return dir_ / "install"; }

    // The files an engine package must carry besides its own: everything the
    // installation has.
    fixtures::PackageDesc engine_desc(const std::string& revision) {
        fixtures::PackageDesc desc;
        desc.revision = revision;
        for (const std::string& name : {std::string(update_signature::TRUST_FILE), std::string("product-info.json")}) {
            const fs::path file = install() / "resources" / name;
            if (fs::exists(file)) desc.files["resources/" + name] = fixtures::read_text(file);
        }
        return desc;
    }

    // Writes the package into the inbox, signed unless told otherwise;
    // answers its inbox name.
    std::string put(const fixtures::PackageDesc& desc, bool sign = true) {
        const fs::path zip = install() / "updates" / (desc.revision + ".zip");
        fixtures::write_package(zip, desc);
        if (sign) {
            fixtures::sign_package(zip, key_, update_signature::PACKAGE_DOMAIN, desc.kind.value_or("engine"),
                                   desc.revision);
        }
        return zip.filename().string();
    }

    std::unique_ptr<EngineHost> make_host(Seconds close_wait = Seconds{15.0}) {
        EngineHostOptions o;
        o.location = dir_ / "data";
        o.install_root = install();
        o.close_wait = close_wait;
        o.close_pause = Seconds{0.01};
        o.reset_poll = Seconds{0.01};
        o.online_options = online_options_;
        o.client_factory = [this](const std::optional<fs::path>& root) -> std::unique_ptr<EngineClientApi> {
            auto engine = std::make_shared<ScriptedEngine>();
            engine->label = root ? root->filename().string() : "own";
            engine->pid = 100 + static_cast<std::int64_t>(started_.size());
            if (root && prepare_candidate_) prepare_candidate_(*engine);
            if (!root && prepare_own_ && !started_.empty()) prepare_own_(*engine);
            if (fail_start_) throw std::runtime_error("start refused");
            started_.push_back(engine);
            return std::make_unique<ScriptedClient>(engine);
        };
        return std::make_unique<EngineHost>(o);
    }

    json import(EngineHost& host, const std::string& name) {
        const json answer = host.request("patch_import", {{"name", name}});
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_TRUE(host.wait_update_settled(SETTLE_BOUND));
        return host.update_status();
    }

    json state_file() const {
        const fs::path file = install() / "runtime" / "update-state.json";
        if (!fs::exists(file)) return nullptr;
        return json::parse(fixtures::read_text(file));
    }

    static std::string failure(const json& envelope) {
        EXPECT_EQ(envelope["ok"], false) << envelope.dump();
        return envelope["error"]["message"];
    }

    fixtures::TempDir dir_;
    fixtures::Ed25519Key key_;
    std::shared_ptr<const update_format::Document> trust_;
    std::vector<std::shared_ptr<ScriptedEngine>> started_;
    std::function<void(ScriptedEngine&)> prepare_candidate_;
    std::function<void(ScriptedEngine&)> prepare_own_;
    bool fail_start_ = false;
    std::function<void(OnlineUpdatesOptions&)> online_options_;
};

TEST_F(EngineUpdateTest, ActionsAddTheUpdateActionsAndCheckTheirArguments) {
    auto host = make_host();
    const auto actions = host->actions();
    for (const auto& name : patch_actions()) {
        EXPECT_NE(std::find(actions.begin(), actions.end(), name), actions.end()) << name;
    }
    EXPECT_EQ(failure(host->request("patch_choose_file", {{"x", 1}})), MSG_PICKER_PAYLOAD);
    EXPECT_EQ(failure(host->request("patch_file_status", {{"x", 1}})), MSG_PICKER_PAYLOAD);
    EXPECT_EQ(failure(host->request("online_update_status", {{"x", 1}})), MSG_ONLINE_STATUS_ARGS);
    EXPECT_EQ(failure(host->request("patch_import", {{"name", 3}})), MSG_IMPORT_NAME);
    EXPECT_EQ(failure(host->request("patch_import", {{"name", "a.zip"}, {"more", 1}})), MSG_IMPORT_NAME);
    // This installation has no product-info.json: online updates stay off
    // and say why.
    const json online = host->request("online_update_status", json::object())["data"];
    EXPECT_EQ(online["enabled"], false);
    EXPECT_EQ(online["phase"], "disabled");
    EXPECT_TRUE(online["message"].get<std::string>().starts_with(MSG_ONLINE_SETUP)) << online.dump();
    EXPECT_EQ(failure(host->request("online_update_check", json::object())), online["message"]);
    host->close();
    EXPECT_EQ(failure(host->request("online_update_check", json::object())), MSG_HOST_CLOSING);
    EXPECT_EQ(failure(host->request("patch_import", {{"name", "a.zip"}})), MSG_IMPORT_BUSY);
}

TEST_F(EngineUpdateTest, OnlineArgumentsAreCheckedWhenTheServiceIsOn) {
    fixtures::write_text(install() / "resources" / "product-info.json",
                         fixtures::read_text(fs::path(TORVEK_SOURCE_DIR) / "resources" / "product-info.json"));
    auto host = make_host();
    const json online = host->request("online_update_status", json::object())["data"];
    ASSERT_EQ(online["enabled"], true) << online.dump();
    EXPECT_EQ(online["phase"], "idle");
    EXPECT_EQ(online["download_page"], "https://updates.test/");
    for (const json& payload : {json{{"manual", true}}, json{{"automatic", 1}}, json{{"automatic", "yes"}}}) {
        EXPECT_EQ(failure(host->request("online_update_check", payload)), MSG_ONLINE_CHECK_ARGS) << payload.dump();
    }
    for (const json& payload :
         {json::object(), json{{"revision", 5}}, json{{"revision", "r"}, {"x", 1}}, json{{"version", "r"}}}) {
        EXPECT_EQ(failure(host->request("online_update_apply", payload)), MSG_ONLINE_APPLY_ARGS) << payload.dump();
    }
    // Nothing was checked yet: there is no release to apply.
    EXPECT_EQ(failure(host->request("online_update_apply", {{"revision", "r"}})), MSG_ONLINE_CHOOSE);
}

TEST_F(EngineUpdateTest, ASignedUpdateReplacesTheEngineAndBecomesActive) {
    const std::string name = put(engine_desc("r2"));
    auto host = make_host();
    const json status = import(*host, name);
    EXPECT_EQ(status["phase"], "applied");
    EXPECT_EQ(status["message"], PHASE_APP_APPLIED_MESSAGE);
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(status["revision"], "r2");
    EXPECT_EQ(status["pending"], nullptr);
    ASSERT_EQ(started_.size(), 2u);
    EXPECT_EQ(status["engine_pid"], started_[1]->pid);
    EXPECT_TRUE(started_[0]->saw("__stop_reset__"));
    EXPECT_TRUE(started_[0]->saw("close"));
    EXPECT_TRUE(started_[1]->saw("__activate__"));
    EXPECT_EQ(host->request("echo", json::object())["data"]["label"], started_[1]->label);
    EXPECT_EQ(state_file()["active"]["revision"], "r2");
    EXPECT_EQ(host->resources(), fs::path(state_file()["active"]["root"].get<std::string>()) / "resources");
    host->close();

    // The next start takes the active update; a staged folder damaged on
    // disk makes the start after it fall back to the program's own engine.
    auto again = make_host();
    EXPECT_EQ(again->revision(), "r2");
    EXPECT_EQ(started_.back()->label, fs::path(state_file()["active"]["root"].get<std::string>()).filename().string());
    again->close();
    fixtures::write_text(fs::path(state_file()["active"]["root"].get<std::string>()) / "resources" / "web-ui" / "extra.js",
                         "x");
    auto fallback = make_host();
    EXPECT_EQ(fallback->revision(), std::string(PACKAGE_REVISION));
    EXPECT_EQ(started_.back()->label, "own");
    EXPECT_TRUE(fallback->update_status()["error"].get<std::string>().starts_with(MSG_ACTIVE_UPDATE_FALLBACK));
    EXPECT_EQ(state_file()["active"], nullptr);
}

TEST_F(EngineUpdateTest, ARulesPackageIsAppliedToTheRunningEngine) {
    const std::string name = put(fixtures::rules_package("rules1"));
    auto host = make_host();
    json document;
    prepare_own_ = nullptr;
    started_.front()->on_call = [&](const std::string& action, const json& payload) -> json {
        if (action == "__apply_rules__") document = payload["document"];
        return nullptr;
    };
    const json status = import(*host, name);
    EXPECT_EQ(status["phase"], "applied");
    EXPECT_EQ(status["message"], PHASE_RULES_APPLIED_MESSAGE);
    EXPECT_EQ(status["revision"], std::string(PACKAGE_REVISION));
    EXPECT_EQ(status["engine_pid"], started_.front()->pid);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(document, json::parse(fixtures::rules_document()));
    EXPECT_TRUE(started_.front()->saw("__finish_update__"));
    EXPECT_EQ(state_file(), nullptr);

    // An engine that refuses the document keeps its rules; the page says so.
    started_.front()->on_call = [](const std::string& action, const json&) -> json {
        if (action == "__apply_rules__") return {{"error", "규칙 문서가 올바르지 않습니다."}};
        return nullptr;
    };
    const json refused = import(*host, name);
    EXPECT_EQ(refused["phase"], "error");
    EXPECT_EQ(refused["message"], PHASE_FAILED_AFTER_RESET);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("규칙 문서가 올바르지 않습니다.")) << refused.dump();
}

// Each failure of a replacement: where it stops, what the page reads, which
// engine runs afterwards and what the state file says.
TEST_F(EngineUpdateTest, FailuresLeaveAWorkingEngineAndSayWhy) {
    struct Row {
        const char* what;
        std::function<std::string(EngineUpdateTest&)> package;
        std::function<void(ScriptedEngine&)> candidate;
        std::string message;
        std::string error_start;
        std::string error_end;
        bool reset;            // the old engine was asked to reset
        bool old_runs;         // the old engine is still the active one
        bool candidate_closed;
    };
    const std::vector<Row> rows = {
        {"unsigned package",
         [](EngineUpdateTest& t) { return t.put(t.engine_desc("r3"), false); }, nullptr,
         std::string(PHASE_FAILED_BEFORE_RESET), std::string(update_signature::MSG_NO_SIDECAR), "", false, true, false},
        {"program-delta package",
         [](EngineUpdateTest& t) {
             const fs::path zip = t.install() / "updates" / "prog.zip";
             fixtures::write_zip(zip, fixtures::program_members(fixtures::program_delta("prog1")));
             return std::string("prog.zip");
         },
         nullptr, std::string(PHASE_FAILED_BEFORE_RESET), std::string(MSG_PROGRAM_PACKAGE), "", false, true, false},
        {"candidate lacking an action",
         [](EngineUpdateTest& t) { return t.put(t.engine_desc("r4")); },
         [](ScriptedEngine& e) { e.names = {"bootstrap", "snapshot", "start", "stop"}; },
         std::string(PHASE_FAILED_AFTER_RESET), std::string(MSG_ACTION_DROPPED), "", true, true, true},
        {"old engine never confirms its close",
         [](EngineUpdateTest& t) { return t.put(t.engine_desc("r5")); }, nullptr,
         std::string(PHASE_FAILED_AFTER_RESET), std::string(MSG_SWAP_CLOSE_DELAYED), "", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        started_.clear();
        prepare_candidate_ = row.candidate;
        auto host = make_host(Seconds{0.2});
        auto old = started_.front();
        if (std::string(row.what) == "old engine never confirms its close") old->confirm_close = false;
        std::vector<fs::path> pages;
        host->set_ui_callbacks([](const fs::path&) { return json{{"saved", true}}; },
                               [&](const fs::path& resources, const json& saved) {
                                   EXPECT_EQ(saved, json({{"saved", true}}));
                                   pages.push_back(resources);
                               });
        const json status = import(*host, row.package(*this));
        EXPECT_EQ(status["phase"], "error");
        EXPECT_EQ(status["message"], row.message);
        const std::string error = status["error"];
        EXPECT_TRUE(error.starts_with(row.error_start)) << error;
        EXPECT_EQ(old->saw("__stop_reset__"), row.reset);
        EXPECT_EQ(old->saw("__finish_update__"), row.reset);
        EXPECT_EQ(status["engine_pid"] == old->pid, row.old_runs);
        if (row.candidate_closed) {
            ASSERT_EQ(started_.size(), 2u);
            EXPECT_TRUE(started_[1]->saw("close"));
            EXPECT_FALSE(started_[1]->saw("__activate__"));
        } else {
            EXPECT_EQ(started_.size(), 1u);
        }
        // A page that was saved is rebuilt from the resources in force.
        if (std::string(row.what) == "old engine never confirms its close") {
            EXPECT_EQ(pages, std::vector<fs::path>{install() / "resources"});
        }
        EXPECT_EQ(status["revision"], std::string(PACKAGE_REVISION));
        EXPECT_EQ(state_file(), nullptr);
        old->confirm_close = true;
        host->close();
    }
}

TEST_F(EngineUpdateTest, AFailingNewPageRestoresThePreviousEngineAndPage) {
    const std::string name = put(engine_desc("r6"));
    auto host = make_host();
    std::vector<fs::path> pages;
    host->set_ui_callbacks([](const fs::path&) { return json::object(); },
                           [&](const fs::path& resources, const json&) {
                               pages.push_back(resources);
                               if (pages.size() == 1) throw std::runtime_error("새 화면이 준비되지 않았습니다.");
                           });
    const json status = import(*host, name);
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["message"], PHASE_FAILED_AFTER_RESET);
    EXPECT_EQ(status["error"], "새 화면이 준비되지 않았습니다." + std::string(MSG_RESTORED_PREVIOUS));
    ASSERT_EQ(started_.size(), 3u);  // own, candidate, own again
    EXPECT_TRUE(started_[1]->saw("close"));
    EXPECT_EQ(started_[2]->label, "own");
    EXPECT_TRUE(started_[2]->saw("__activate__"));
    EXPECT_EQ(status["engine_pid"], started_[2]->pid);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1], install() / "resources");
    EXPECT_EQ(host->resources(), install() / "resources");
    EXPECT_EQ(status["revision"], std::string(PACKAGE_REVISION));
    EXPECT_EQ(state_file(), nullptr);
}

TEST_F(EngineUpdateTest, ClosingTheWindowStopsTheReplacementAndClosesTheCandidate) {
    const std::string name = put(engine_desc("r7"));
    auto host = make_host();
    std::promise<void> reached;
    std::promise<void> release;
    auto released = release.get_future().share();
    host->set_ui_callbacks(
        [&](const fs::path&) {
            reached.set_value();
            released.wait();
            return json::object();
        },
        [](const fs::path&, const json&) { FAIL() << "the page is not rebuilt after a close"; });
    ASSERT_EQ(host->request("patch_import", {{"name", name}})["ok"], true);
    ASSERT_EQ(reached.get_future().wait_for(SETTLE_BOUND), std::future_status::ready);
    // While an update is pending, a second import and new work are refused.
    EXPECT_EQ(failure(host->request("patch_import", {{"name", name}})), MSG_IMPORT_BUSY);
    EXPECT_EQ(failure(host->request("start", json::object())), MSG_UPDATE_PENDING);
    // The first close finds the replacement running; a later one completes.
    EXPECT_EQ(host->close(), json({{"worker_stopped", false}, {"collector_stopped", false}}));
    release.set_value();
    ASSERT_TRUE(host->wait_update_settled(SETTLE_BOUND));
    EXPECT_EQ(host->close(), json({{"worker_stopped", true}, {"collector_stopped", true}}));
    ASSERT_EQ(started_.size(), 2u);
    EXPECT_TRUE(started_[1]->saw("close"));
    EXPECT_FALSE(started_[1]->saw("__activate__"));
    EXPECT_EQ(host->update_status()["error"], MSG_SWAP_STOPPED_BY_CLOSE);
    EXPECT_EQ(state_file(), nullptr);
}

TEST_F(EngineUpdateTest, ACandidateThatNeverConfirmsItsCloseIsKeptAndBlocksTheNextImport) {
    const std::string name = put(engine_desc("r8"));
    prepare_candidate_ = [](ScriptedEngine& e) {
        e.confirm_close = false;
        e.names = {"bootstrap"};
    };
    auto host = make_host(Seconds{0.1});
    const json status = import(*host, name);
    EXPECT_EQ(status["phase"], "error");
    EXPECT_NE(status["error"].get<std::string>().find(MSG_RETIRING_CLOSE_FAILED), std::string::npos);
    EXPECT_EQ(failure(host->request("patch_import", {{"name", name}})), MSG_RETIRING_LEFT);
    EXPECT_EQ(host->close(), json({{"worker_stopped", false}, {"collector_stopped", false}}));
}

// The online path through the host: a download is checked and applied by
// replacing the engine; a local import waits while a download runs.
TEST_F(EngineUpdateTest, AnOnlineUpdateIsAppliedThroughTheHost) {
    const std::string revision = "release-main-20270115-093000";
    fixtures::write_text(install() / "resources" / "product-info.json",
                         fixtures::read_text(fs::path(TORVEK_SOURCE_DIR) / "resources" / "product-info.json"));
    const std::string local = put(engine_desc("local1"));
    fixtures::PackageDesc desc = engine_desc(revision);
    desc.kind = "engine";
    json identity = {{"product", "main"},     {"version", "2.2.0"},      {"version_epoch", 2},
                     {"shared_core_version", "1.4.0"}, {"revision", revision}, {"release_id", revision},
                     {"update_id", revision}};
    desc.files["resources/product-info.json"] = identity.dump(2);
    identity["minimum_online_host_version"] = "1.0.0";
    desc.files["resources/engine-release.json"] = identity.dump(2);
    const std::string zip = fixtures::build_zip(fixtures::package_members(desc));
    const long long now = 1'800'000'000;
    fixtures::TlsServer server(dir_.path());
    const auto payload = fixtures::catalog_payload(revision, fixtures::sha256_hex(zip), zip.size(), now);
    server.route("/stable/main/latest.json",
                 {200, {}, fixtures::dump(fixtures::signed_envelope(key_, update_signature::DOMAIN, payload.dump()))});
    const std::string artifact = "/packages/main/" + revision + "/torvek-" + revision + "-app-update.zip";
    server.route(artifact, {200, {}, zip, false, std::nullopt, zip.size() / 2});  // stalls first
    base::VirtualClock clock(base::WallTime{std::chrono::seconds{now}});
    online_options_ = [&](OnlineUpdatesOptions& o) {
        o.https.ca_file = server.ca_file();
        o.https.connect_to = {server.connect_to()};
        // Never reached: the stalled download ends when the server cuts it.
        o.https.read_timeout = std::chrono::seconds(120);
        o.clock = &clock;
    };
    auto host = make_host();
    auto online_phase = [&] { return host->request("online_update_status", json::object())["data"]["phase"]; };
    ASSERT_EQ(host->request("online_update_check", json::object())["ok"], true);
    ASSERT_TRUE(fixtures::eventually([&] { return online_phase() != "checking"; }));
    ASSERT_EQ(online_phase(), "available") << host->update_status().dump();

    ASSERT_EQ(host->request("online_update_apply", {{"revision", revision}})["ok"], true);
    ASSERT_TRUE(server.wait_stalled(1, std::chrono::duration_cast<std::chrono::milliseconds>(SETTLE_BOUND)));
    EXPECT_EQ(failure(host->request("patch_import", {{"name", local}})), MSG_ONLINE_BUSY);
    server.end_stalls();
    ASSERT_TRUE(fixtures::eventually([&] { return online_phase() == "error"; }));
    EXPECT_EQ(started_.size(), 1u);

    server.route(artifact, {200, {}, zip});
    ASSERT_EQ(host->request("online_update_apply", {{"revision", revision}})["ok"], true);
    ASSERT_TRUE(fixtures::eventually([&] { return online_phase() == "applied" || online_phase() == "error"; }));
    ASSERT_TRUE(host->wait_update_settled(SETTLE_BOUND));
    const json status = host->update_status();
    EXPECT_EQ(status["online"]["phase"], "applied") << status.dump();
    EXPECT_EQ(status["online"]["available"], nullptr);
    EXPECT_EQ(status["phase"], "applied");
    EXPECT_EQ(status["revision"], revision);
    EXPECT_EQ(status["engine_pid"], started_.back()->pid);
    EXPECT_EQ(state_file()["active"]["revision"], revision);
}

// The real children: the installed test engine A replaced by a signed
// update carrying B.
TEST(EngineUpdateRealChild, ASignedUpdateReplacesEngineAByB) {
    fixtures::TempDir dir;
    fixtures::Ed25519Key key;
    const fs::path install = dir.path() / "install";
    fixtures::install_test_engine(install, "A");
    const std::string trust_file = "resources/" + std::string(update_signature::TRUST_FILE);
    fixtures::write_text(install / trust_file, fixtures::trust_document({&key}).dump(2));
    auto desc = fixtures::engine_package("B", "rB");
    desc.files[trust_file] = fixtures::read_text(install / trust_file);
    const fs::path zip = install / "updates" / "rB.zip";
    fixtures::write_package(zip, desc);
    fixtures::sign_package(zip, key, update_signature::PACKAGE_DOMAIN, "engine", "rB");

    EngineHostOptions o;
    o.location = dir.path() / "data";
    o.install_root = install;
    o.client_factory = [&](const std::optional<fs::path>& root) -> std::unique_ptr<EngineClientApi> {
        EngineClientOptions c;
        c.install_root = install;
        c.location = dir.path() / "data";
        c.root = root;
        c.command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
        return std::make_unique<EngineClient>(c);
    };
    {
        EngineHost host(o);
        EXPECT_EQ(host.request("build_label", json::object())["data"]["label"], "A");
        const auto pid_a = host.update_status()["engine_pid"];
        ASSERT_EQ(host.request("patch_import", {{"name", "rB.zip"}})["ok"], true);
        ASSERT_TRUE(host.wait_update_settled(SETTLE_BOUND));
        const json status = host.update_status();
        EXPECT_EQ(status["phase"], "applied") << status.dump();
        EXPECT_EQ(status["message"], PHASE_APP_APPLIED_MESSAGE);
        EXPECT_EQ(status["revision"], "rB");
        EXPECT_NE(status["engine_pid"], pid_a);
        EXPECT_EQ(host.request("build_label", json::object())["data"]["label"], "B");
        EXPECT_EQ(host.close(), json({{"worker_stopped", true}, {"collector_stopped", true}}));
    }
    const json state = json::parse(fixtures::read_text(install / "runtime" / "update-state.json"));
    EXPECT_EQ(state["active"]["revision"], "rB");
    EngineHost next(o);
    EXPECT_EQ(next.request("build_label", json::object())["data"]["label"], "B");
    EXPECT_EQ(next.close(), json({{"worker_stopped", true}, {"collector_stopped", true}}));
}

}  // namespace
}  // namespace mini_torvek
