#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "fixtures/page_script.hpp"
#include "fixtures/png_check.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/page/page_document.hpp"
#include "platform/webview/asset_origin.hpp"
#include "platform/webview/web_view.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace platform::webview;
using namespace std::chrono_literals;

constexpr auto WAIT = fixtures::EVENT_WAIT;
const fs::path RESOURCES = fs::path(TORVEK_SOURCE_DIR) / "resources";

// Stands where the window host and the engine stand: answers the page's
// requests and records them.
class FakeHost {
public:
    explicit FakeHost(WebViewWindow& window) : window_(window) {}

    std::string answer(const std::string& message) {
        const json request = json::parse(message);
        const std::string action = request.at("action");
        const json payload = request.value("payload", json::object());
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (action == "bootstrap") {
            return envelope({{"version", "1.1.0"},
                             {"product_identity", {{"product_name", "torvek-app"}, {"version", "1.1.0"}, {"revision", "release-main-20261023-022827"}}},
                             {"settings", {{"appearance", {{"scale_percent", 110}}}}},
                             {"patch", {{"message", ""}}},
                             {"host_snapshot_protocol", 1}});
        }
        if (action == "snapshot") {
            json data = {{"_snapshot_protocol", 1}, {"_snapshot_epoch", "e1"}, {"_section_revisions", {{"status", 1}, {"busy", 1}, {"logs", 1}}}};
            const bool knows = payload.value("snapshot_epoch", "") == "e1";
            if (!knows) {
                data["status"] = "<b>상태</b> 준비 & 대기";
                data["busy"] = false;
                data["logs"] = {"첫 줄", "<img src=x>둘째 줄"};
            }
            return envelope(data);
        }
        if (action == "ui_scale") {
            const int percent = payload.at("percent");
            auto applied = std::make_shared<std::promise<double>>();
            window_.post([this, applied, percent] {
                window_.set_zoom_factor(percent / 100.0);
                applied->set_value(window_.zoom_factor());
            });
            auto future = applied->get_future();
            if (future.wait_for(WAIT) != std::future_status::ready) throw std::runtime_error("zoom not applied");
            return envelope({{"percent", percent}, {"zoom_factor", future.get()}});
        }
        if (action == "settings_save") {
            if (fail_saves) return json{{"ok", false}, {"error", {{"code", "invalid_request"}, {"message", "저장 실패"}}}}.dump();
            return envelope({{"settings", payload.at("settings")}});
        }
        return json{{"ok", false}, {"error", {{"code", "host_rejected"}, {"message", "허용되지 않은 UI 요청"}}}}.dump();
    }

    std::vector<json> requests(const std::string& action) {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& r : requests_) {
            if (r.at("action") == action) out.push_back(r);
        }
        return out;
    }

    std::atomic<bool> fail_saves{false};

private:
    static std::string envelope(const json& data) { return json{{"ok", true}, {"data", data}}.dump(); }

    WebViewWindow& window_;
    std::mutex mutex_;  // guards requests_
    std::vector<json> requests_;
};

class ShippedPageInView : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialize_gui()) << "GUI tests need a display (run them under xvfb-run)"; }

    fixtures::TempDir dir;
    std::unique_ptr<WebViewWindow> window;
    std::unique_ptr<FakeHost> host;

    void SetUp() override {
        WindowOptions options;
        options.title = "torvek-app 1.1.0";
        options.icon = RESOURCES / "torvek-character.ico";
        options.user_data_folder = dir.path();
        window = std::make_unique<WebViewWindow>(options);
        host = std::make_unique<FakeHost>(*window);
        window->set_web_message_received_handler([this](const std::string& m) { return host->answer(m); });

        const std::string html = mini_torvek::page_html(RESOURCES);
        const auto manifest = mini_torvek::asset_paths(RESOURCES / "web-ui");
        const std::string uri = document_uri(html);
        window->set_navigation_starting_handler([uri](NavigationStartingEventArgs& e) { e.cancel = e.uri != uri; });
        window->set_virtual_host_name_to_folder_mapping(RESOURCES / "web-ui");
        window->set_web_resource_requested_handler([manifest](WebResourceRequestedEventArgs& e) {
            if (e.method != "GET" || !mini_torvek::allowed_asset_uri(e.uri, manifest)) {
                e.response = WebResourceResponse{403, "Blocked", "text/plain", ""};
            }
        });
        bool loaded = false;
        window->set_navigation_completed_handler([&](const NavigationCompletedEventArgs& e) { loaded = e.is_success && e.uri == uri; });
        window->navigate_to_string(html);
        const bool load_seen = pump_messages_until([&] { return loaded; }, WAIT);
        window->set_navigation_completed_handler({});
        ASSERT_TRUE(load_seen);
        ASSERT_TRUE(wait_for_script("return TorvekUI.state.ready === true;"));
    }

    void TearDown() override {
        window.reset();
        pump_messages_until([] { return false; }, 50ms);
    }

    ScriptResult run(const std::string& body) {
        // Shared with the callback, which may come after a failed wait.
        auto result = std::make_shared<std::optional<ScriptResult>>();
        window->execute_script_async(body, [result](const ScriptResult& r) { *result = r; });
        EXPECT_TRUE(pump_messages_until([&] { return result->has_value(); }, WAIT)) << body;
        return result->value_or(ScriptResult{false, "", "no answer"});
    }

    json run_json(const std::string& body) { return fixtures::page_script_json(runner(), body); }

    // Asks the page again and again until the script answers true.
    bool wait_for_script(const std::string& body) { return fixtures::page_script_until_true(runner(), body); }

    fixtures::PageScriptRunner runner() {
        return [this](const std::string& body) { return run(body); };
    }

    bool wait_for_requests(const std::string& action, std::size_t count) {
        return pump_messages_until([&] { return host->requests(action).size() >= count; }, WAIT);
    }
};

TEST_F(ShippedPageInView, StartsFromBootstrapPollsSnapshotsAndShowsOutsideTextAsText) {
    EXPECT_EQ(run_json("return document.getElementById('product-name').textContent;"), "torvek-app");
    EXPECT_EQ(run_json("return document.getElementById('product-version').textContent;"), "버전 1.1.0 · release-main-20261023-022827");
    ASSERT_TRUE(wait_for_script("return document.getElementById('engine-status').textContent !== '실행 엔진 상태를 확인하고 있습니다.';"));
    EXPECT_EQ(run_json("const s = document.getElementById('engine-status'); return [s.textContent, s.children.length];"),
              (json{"<b>상태</b> 준비 & 대기", 0}));
    EXPECT_EQ(run_json("const l = document.getElementById('status-log'); return [l.textContent, l.querySelectorAll('img').length];"),
              (json{"<img src=x>둘째 줄첫 줄", 0}));
    EXPECT_EQ(run_json("return document.getElementById('engine-badge').dataset.state;"), "ready");

    // The saved page size is applied at start.
    ASSERT_EQ(host->requests("ui_scale").size(), 1u);
    EXPECT_EQ(host->requests("ui_scale")[0]["payload"], (json{{"percent", 110}}));
    EXPECT_DOUBLE_EQ(window->zoom_factor(), 1.1);

    // Later polls ask only for what changed since the epoch they hold.
    ASSERT_TRUE(wait_for_requests("snapshot", 2));
    const auto polls = host->requests("snapshot");
    EXPECT_EQ(polls[0]["payload"], (json{{"snapshot_protocol", 1}, {"known_sections", json::object()}}));
    EXPECT_EQ(polls[1]["payload"], (json{{"snapshot_protocol", 1}, {"snapshot_epoch", "e1"},
                                         {"known_sections", {{"status", 1}, {"busy", 1}, {"logs", 1}}}}));
    EXPECT_EQ(run_json("return document.getElementById('engine-status').textContent;"), "<b>상태</b> 준비 & 대기")
        << "sections the page holds are kept";

    // The page's own image comes through the asset origin under the policy.
    EXPECT_GT(run_json("return document.querySelector('.app-mark').naturalWidth;").get<int>(), 0);
}

TEST_F(ShippedPageInView, PageSizeSettingZoomsTheViewAndSavesIt) {
    run("const s = document.getElementById('ui-scale'); s.value = '125'; s.dispatchEvent(new Event('change')); return 0;");
    ASSERT_TRUE(wait_for_requests("settings_save", 1));
    EXPECT_EQ(host->requests("ui_scale").back()["payload"], (json{{"percent", 125}}));
    EXPECT_DOUBLE_EQ(window->zoom_factor(), 1.25);
    EXPECT_EQ(host->requests("settings_save")[0]["payload"], (json{{"settings", {{"appearance", {{"scale_percent", 125}}}}}}));
    EXPECT_EQ(run_json("return Array.from(document.getElementById('ui-scale').options, (o) => Number(o.value));"),
              (json{75, 80, 85, 90, 95, 100, 105, 110, 115, 120, 125, 130, 135, 140, 145, 150}));
}

TEST_F(ShippedPageInView, FlushSaveFailsWithAMessageUntilTheSettingsAreSaved) {
    EXPECT_EQ(run_json("return await TorvekUI.flushSave();"), true) << "nothing to save";
    EXPECT_TRUE(host->requests("settings_save").empty());

    host->fail_saves = true;
    run("const s = document.getElementById('ui-scale'); s.value = '90'; s.dispatchEvent(new Event('change')); return 0;");
    ASSERT_TRUE(wait_for_requests("settings_save", 1));
    const auto failed = run("return await TorvekUI.flushSave();");
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("저장 실패"), std::string::npos) << failed.error;

    host->fail_saves = false;
    EXPECT_EQ(run_json("return await TorvekUI.flushSave();"), true);
    EXPECT_EQ(host->requests("settings_save").back()["payload"], (json{{"settings", {{"appearance", {{"scale_percent", 90}}}}}}));
}

TEST_F(ShippedPageInView, ClosingAndPageSwapStateAreOffered) {
    EXPECT_EQ(run_json("TorvekUI.setClosing(true); return [document.getElementById('closing-line').hidden, document.getElementById('ui-scale').disabled];"),
              (json{false, true}));
    EXPECT_EQ(run_json("TorvekUI.setClosing(false); return document.getElementById('closing-line').hidden;"), true);

    const json saved = run_json("return TorvekUI.capturePatchState();");
    EXPECT_EQ(saved["scale_percent"], 110);
    EXPECT_EQ(run_json("return TorvekUI.restorePatchState({scale_percent: 130, unsaved: null, dialog: {title: '제목', message: '<b>본문</b>'}});"), true);
    EXPECT_EQ(run_json("const d = document.getElementById('app-dialog'); return [d.open, document.getElementById('dialog-title').textContent,"
                       "document.getElementById('dialog-content').textContent, document.getElementById('dialog-content').children.length,"
                       "document.getElementById('dialog-actions').textContent];"),
              (json{true, "제목", "<b>본문</b>", 0, "확인"}));
    run("document.querySelector('#dialog-actions button').click(); return 0;");
    EXPECT_EQ(run_json("return document.getElementById('app-dialog').open;"), false);
}

TEST_F(ShippedPageInView, ACaptureShowsThePageAtTheWindowSize) {
    ASSERT_TRUE(wait_for_script("return document.getElementById('engine-badge').dataset.state === 'ready';"));
    window->set_zoom_factor(1.0);
    fixtures::TempDir shots;
    const fs::path png = shots / "web-ui-page.png";
    auto outcome = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    window->capture_preview_async(png, [outcome](bool ok, const std::string& error) { outcome->emplace(ok, error); });
    ASSERT_TRUE(pump_messages_until([&] { return outcome->has_value(); }, WAIT));
    ASSERT_TRUE((*outcome)->first) << (*outcome)->second;
    fixtures::expect_page_capture(png, 1400, 940);
}

}  // namespace
