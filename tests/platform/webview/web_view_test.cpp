#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "platform/webview/asset_origin.hpp"
#include "platform/webview/web_view.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace platform::webview;
using namespace std::chrono_literals;

constexpr auto WAIT = fixtures::EVENT_WAIT;
const std::string ORIGIN(ASSET_ORIGIN);

const char* const PLAIN_DOCUMENT = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p id="p">본문</p></body></html>)";

class WebView : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialize_gui()) << "GUI tests need a display (run them under xvfb-run)"; }

    fixtures::TempDir dir;
    std::unique_ptr<WebViewWindow> window;
    std::vector<std::string> completed;
    std::set<std::string> allowed_documents{"about:blank"};
    std::vector<std::string> cancelled;

    void SetUp() override {
        fs::create_directories(dir / "profile");
        WindowOptions options;
        options.title = "Torvek test";
        options.width = 800;
        options.height = 600;
        options.user_data_folder = dir / "profile";
        window = std::make_unique<WebViewWindow>(options);
        window->set_navigation_completed_handler([this](const NavigationCompletedEventArgs& e) {
            completed.push_back(e.is_success ? e.uri : "failed:" + e.uri);
        });
        window->set_navigation_starting_handler([this](NavigationStartingEventArgs& e) {
            if (!allowed_documents.contains(e.uri)) {
                e.cancel = true;
                cancelled.push_back(e.uri);
            }
        });
    }

    void TearDown() override {
        window.reset();
        pump_messages_until([] { return false; }, 50ms);
    }

    void load(const std::string& html) {
        const std::string uri = document_uri(html);
        allowed_documents.insert(uri);
        const auto before = completed.size();
        window->navigate_to_string(html);
        ASSERT_TRUE(pump_messages_until([&] { return completed.size() > before; }, WAIT));
        ASSERT_EQ(completed.back(), uri);
    }

    ScriptResult run(const std::string& body) {
        // Shared with the callback, which may come after a failed wait.
        auto result = std::make_shared<std::optional<ScriptResult>>();
        window->execute_script_async(body, [result](const ScriptResult& r) { *result = r; });
        EXPECT_TRUE(pump_messages_until([&] { return result->has_value(); }, WAIT)) << body;
        return result->value_or(ScriptResult{false, "", "no answer"});
    }

    // Runs what the GUI thread has queued so far.
    static void drain_posted() {
        auto reached = std::make_shared<bool>(false);
        post_to_gui([reached] { *reached = true; });
        EXPECT_TRUE(pump_messages_until([&] { return *reached; }, WAIT));
    }

    json run_json(const std::string& body) {
        const auto result = run(body);
        EXPECT_TRUE(result.ok) << result.error;
        return result.ok ? json::parse(result.json) : json();
    }
};

TEST_F(WebView, ShowsADocumentFromMemoryAndAwaitsScriptPromises) {
    load(PLAIN_DOCUMENT);
    EXPECT_EQ(window->source(), document_uri(PLAIN_DOCUMENT));
    EXPECT_EQ(run_json("return document.getElementById('p').textContent;"), "본문");
    EXPECT_EQ(run_json("await new Promise((r) => setTimeout(r, 20)); return {done: true, n: 1.5};"),
              (json{{"done", true}, {"n", 1.5}}));
    EXPECT_EQ(run_json("return undefined;"), nullptr);

    const auto failed = run("await Promise.resolve(); throw new Error('page said no');");
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("page said no"), std::string::npos) << failed.error;
}

TEST_F(WebView, ScriptsRunUnderAStrictPolicyWithoutEval) {
    load(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'nonce-abc'"></head><body><script nonce="abc">window.ready = 1;</script></body></html>)");
    EXPECT_EQ(run_json("return await Promise.resolve(window.ready);"), 1);
    // The page itself cannot evaluate text.
    EXPECT_EQ(run_json("try { eval('1'); return 'evaluated'; } catch (e) { return 'refused'; }"), "refused");
}

TEST_F(WebView, PageMessagesAreAnsweredOffTheGuiThreadWithoutBlockingIt) {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::atomic<bool> on_gui_thread{false};
    std::atomic<bool> release{false};
    window->set_web_message_received_handler([&](const std::string& message) -> std::string {
        if (is_gui_thread()) on_gui_thread = true;
        const json request = json::parse(message);
        if (request["action"] == "slow") {
            while (!release) std::this_thread::yield();
        }
        if (request["action"] == "fail") throw std::runtime_error("handler failed");
        std::lock_guard lock(mutex);
        messages.push_back(message);
        return json{{"ok", true}, {"data", {{"seen", request}}}}.dump();
    });
    load(PLAIN_DOCUMENT);

    EXPECT_EQ(run_json("return await NativeAPI.request('snapshot', {since: {status: 3}, 이름: '값'});"),
              (json{{"ok", true}, {"data", {{"seen", {{"action", "snapshot"}, {"payload", {{"since", {{"status", 3}}}, {"이름", "값"}}}}}}}}));
    EXPECT_EQ(run_json("return await NativeAPI.request('bootstrap');"),
              (json{{"ok", true}, {"data", {{"seen", {{"action", "bootstrap"}}}}}}))
        << "an absent payload is left out";
    EXPECT_EQ(run_json("return (await NativeAPI.request(5, [1, 2])).data.seen;"), (json{{"action", 5}, {"payload", {1, 2}}}));
    EXPECT_EQ(run_json("try { await NativeAPI.request('fail', {}); return 'resolved'; } catch (e) { return String(e.message); }"),
              "handler failed");
    EXPECT_FALSE(on_gui_thread);

    // While one request is held by its handler, the GUI keeps serving scripts.
    auto slow = std::make_shared<std::optional<ScriptResult>>();
    window->execute_script_async("return (await NativeAPI.request('slow', {})).ok;", [slow](const ScriptResult& r) { *slow = r; });
    EXPECT_EQ(run_json("return 1 + 1;"), 2);
    EXPECT_FALSE(slow->has_value());
    release = true;
    ASSERT_TRUE(pump_messages_until([&] { return slow->has_value(); }, WAIT));
    EXPECT_EQ((*slow)->json, "true");
}

TEST_F(WebView, NavigationOutsideTheAllowedDocumentsIsCancelled) {
    load(PLAIN_DOCUMENT);
    const std::string page = document_uri(PLAIN_DOCUMENT);
    // One at a time: a load started while the page's own navigation still
    // waits for its decision would supersede it before the guard sees it.
    run("location.href = 'https://example.com/'; return 0;");
    ASSERT_TRUE(pump_messages_until([&] { return cancelled.size() >= 1; }, WAIT));
    window->navigate("file:///etc/hostname");
    ASSERT_TRUE(pump_messages_until([&] { return cancelled.size() >= 2; }, WAIT));
    window->navigate(ORIGIN + "/index.html");
    ASSERT_TRUE(pump_messages_until([&] { return cancelled.size() >= 3; }, WAIT));
    EXPECT_EQ(cancelled, (std::vector<std::string>{"https://example.com/", "file:///etc/hostname", ORIGIN + "/index.html"}));
    // A round trip to the page comes after anything the navigations set off.
    EXPECT_EQ(run_json("return document.getElementById('p').textContent;"), "본문");
    EXPECT_EQ(window->source(), page);
}

TEST_F(WebView, NewWindowsDownloadsDialogsAndMenusAreRefused) {
    std::vector<std::string> new_windows, downloads;
    window->set_new_window_requested_handler([&](const NewWindowRequestedEventArgs& e) { new_windows.push_back(e.uri); });
    window->set_download_starting_handler([&](const DownloadStartingEventArgs& e) { downloads.push_back(e.uri); });
    fixtures::write_text(dir / "web/file.bin", "binary");
    window->set_virtual_host_name_to_folder_mapping(dir / "web");
    window->set_web_resource_requested_handler([](WebResourceRequestedEventArgs&) {});
    load(PLAIN_DOCUMENT);

    EXPECT_EQ(run_json("return window.open('https://example.com/popup') === null;"), true);
    ASSERT_TRUE(pump_messages_until([&] { return !new_windows.empty(); }, WAIT));
    EXPECT_EQ(new_windows.front(), "https://example.com/popup");

    // A response the view cannot show would be saved; it never is.
    allowed_documents.insert(ORIGIN + "/file.bin");
    window->navigate(ORIGIN + "/file.bin");
    ASSERT_TRUE(pump_messages_until([&] { return !downloads.empty(); }, WAIT));
    EXPECT_EQ(downloads.front(), ORIGIN + "/file.bin");
    // A link that asks to be saved: cancelled by the navigation guard, and
    // cancelled as a download even when the guard lets it pass.
    const std::string save_link = "const a = document.createElement('a'); a.href = 'data:text/plain,x'; a.download = 'x.txt';"
                                  "document.body.appendChild(a); a.click(); return 0;";
    run(save_link);
    ASSERT_TRUE(pump_messages_until([&] { return !cancelled.empty(); }, WAIT));
    EXPECT_EQ(cancelled.back(), "data:text/plain,x");
    allowed_documents.insert("data:text/plain,x");
    run(save_link);
    ASSERT_TRUE(pump_messages_until([&] { return downloads.size() >= 2; }, WAIT));
    EXPECT_EQ(downloads.back(), "data:text/plain,x");

    EXPECT_EQ(run_json("return await Notification.requestPermission();"), "denied");

    // Script dialogs return at once with their refusing answers.
    EXPECT_EQ(run_json("alert('x'); return [confirm('y'), prompt('z')];"), (json{false, nullptr}));
    EXPECT_EQ(window->source(), document_uri(PLAIN_DOCUMENT));
}

TEST_F(WebView, AssetsAreServedOnlyWhenTheResourceCheckAllowsThem) {
    fixtures::write_text(dir / "web/assets/ok.png", "PNGBYTES");
    fixtures::write_text(dir / "web/assets/secret.png", "SECRET");
    std::vector<std::string> seen;
    auto fetch_status = [&](const std::string& uri, const std::string& method = "GET") {
        return run_json("const r = await fetch('" + uri + "', {method: '" + method +
                        "'}); return [r.status, r.statusText, await r.text()];");
    };
    load(PLAIN_DOCUMENT);

    // Without a check nothing is served, even from a mapped folder.
    window->set_virtual_host_name_to_folder_mapping(dir / "web");
    EXPECT_EQ(fetch_status(ORIGIN + "/assets/ok.png"), (json{403, "Blocked", ""}));

    window->set_web_resource_requested_handler([&](WebResourceRequestedEventArgs& e) {
        seen.push_back(e.method + " " + e.uri);
        if (e.method != "GET" || e.uri != ORIGIN + "/assets/ok.png") {
            e.response = WebResourceResponse{403, "Blocked", "text/plain", ""};
        }
    });
    EXPECT_EQ(fetch_status(ORIGIN + "/assets/ok.png"), (json{200, "OK", "PNGBYTES"}));
    EXPECT_EQ(fetch_status(ORIGIN + "/assets/secret.png"), (json{403, "Blocked", ""}));
    EXPECT_EQ(fetch_status(ORIGIN + "/assets/ok.png", "POST"), (json{403, "Blocked", ""}));
    EXPECT_EQ(seen, (std::vector<std::string>{"GET " + ORIGIN + "/assets/ok.png", "GET " + ORIGIN + "/assets/secret.png",
                                              "POST " + ORIGIN + "/assets/ok.png"}));

    // An allowed name that is a link in the folder is not followed.
    fs::remove(dir / "web/assets/ok.png");
    fs::create_symlink(dir / "web/assets/secret.png", dir / "web/assets/ok.png");
    EXPECT_EQ(fetch_status(ORIGIN + "/assets/ok.png")[0], 404);
}

TEST_F(WebView, ImagesLoadFromTheAssetOriginUnderThePagePolicy) {
    // A 1x1 PNG.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
                                        "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42`\x82",
                                        70);
    fs::create_directories(dir / "web");
    std::ofstream(dir / "web/dot.png", std::ios::binary) << png;
    window->set_virtual_host_name_to_folder_mapping(dir / "web");
    window->set_web_resource_requested_handler([](WebResourceRequestedEventArgs&) {});
    load("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src " +
         ORIGIN + "; script-src 'none'\"></head><body><img id=\"i\" src=\"" + ORIGIN + "/dot.png\"></body></html>");
    EXPECT_EQ(run_json("const i = document.getElementById('i'); if (!i.complete) await new Promise((r) => { i.addEventListener('load', r); i.addEventListener('error', r); });"
                       "return i.naturalWidth;"),
              1);
}

TEST_F(WebView, ZoomFactorIsReadBack) {
    load(PLAIN_DOCUMENT);
    for (double factor : {1.0, 0.75, 1.25, 1.5}) {
        window->set_zoom_factor(factor);
        EXPECT_DOUBLE_EQ(window->zoom_factor(), factor);
    }
}

TEST_F(WebView, ClosingCanBeHeldAndTheWindowDestroyedLater) {
    int asked = 0;
    bool destroyed = false;
    window->set_closing_handler([&](ClosingEventArgs& e) {
        ++asked;
        e.cancel = asked == 1;
    });
    window->set_destroyed_handler([&] { destroyed = true; });
    window->close();
    ASSERT_TRUE(pump_messages_until([&] { return asked == 1; }, WAIT));
    drain_posted();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(window->is_destroyed());
    window->close();
    ASSERT_TRUE(pump_messages_until([&] { return destroyed; }, WAIT));
    EXPECT_TRUE(window->is_destroyed());
    bool called = false;
    window->post([&] { called = true; });
    drain_posted();
    EXPECT_FALSE(called) << "work for a destroyed window is dropped";
}

TEST_F(WebView, ACaptureOfThePageIsWrittenAsPng) {
    load(R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="background:#204080"><h1 style="color:white">캡처</h1></body></html>)");
    const fs::path png = dir / "page.png";
    auto outcome = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    window->capture_preview_async(png, [outcome](bool ok, const std::string& error) { outcome->emplace(ok, error); });
    ASSERT_TRUE(pump_messages_until([&] { return outcome->has_value(); }, WAIT));
    ASSERT_TRUE((*outcome)->first) << (*outcome)->second;
    std::ifstream in(png, std::ios::binary);
    std::string header(8, '\0');
    in.read(header.data(), 8);
    EXPECT_EQ(header, "\x89PNG\r\n\x1a\n");
}

}  // namespace
