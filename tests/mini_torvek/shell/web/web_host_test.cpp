// The window host with the shipped page and the real engine child, driven by
// page scripts: the bridge and its refusals, the page size, exports, the
// guards, a capture, the close sequence and the page swap.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "fixtures/engine_fixtures.hpp"
#include "fixtures/png_check.hpp"
#include "fixtures/update_fixtures.hpp"
#include "host_harness.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "platform/process.hpp"
#include "platform/webview/asset_origin.hpp"
#include "platform/webview/web_view.hpp"

namespace {
using namespace host_harness;
using namespace mini_torvek;

json refused(std::string_view message) {
    return {{"ok", false}, {"error", {{"code", "host_rejected"}, {"message", message}}}};
}

// A page request as the page makes it.
std::string ask(const std::string& action_js, const std::string& payload_js) {
    return "return await NativeAPI.request(" + action_js + ", " + payload_js + ");";
}

// A payload {"p":"…"} whose JSON text is exactly `bytes` long, made of `unit`
// (a character of `unit_bytes` UTF-8 bytes) and ASCII filler.
std::string payload_of(std::size_t bytes, const std::string& unit, std::size_t unit_bytes) {
    const std::size_t body = bytes - 8;  // {"p":""}
    const std::size_t units = body / unit_bytes;
    return "{p: '" + unit + "'.repeat(" + std::to_string(units) + ") + 'a'.repeat(" +
           std::to_string(body - units * unit_bytes) + ")}";
}

void expect_released(const fs::path& data) {
    EXPECT_NO_THROW(InstanceLock(data / "runtime" / "html-ui.lock")) << "the single-window lock is free again";
    std::size_t profiles = 0;
    for (auto& e : fs::directory_iterator(data / "runtime" / "browser-scratch")) profiles += e.is_directory();
    EXPECT_EQ(profiles, 0u) << "this launch's browser profile is removed";
}

class WebHostTest : public ::testing::Test {
protected:
    Harness h;
};

TEST_F(WebHostTest, BridgeServesThePageWithinItsRules) {
    // Before the view is verified the bootstrap document can already reach
    // the bridge; it is refused.
    std::optional<std::string> early;
    h.options.before_verified = [&](platform::webview::WebViewWindow& window) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            // Shared with the callback, which may come after a failed wait.
            auto answer = std::make_shared<std::optional<std::string>>();
            window.execute_script_async(
                "if (typeof NativeAPI !== 'object') return null; return await NativeAPI.request('snapshot', {});",
                [answer](const platform::webview::ScriptResult& r) { *answer = r.ok ? r.json : r.error; });
            platform::webview::pump_messages_until([&] { return answer->has_value(); }, WAIT);
            if (*answer && **answer != "null") {
                early = *answer;
                return;
            }
            platform::webview::pump_messages_until([] { return false; }, 10ms);  // the empty page is still loading
        }
    };
    const auto failure = h.run([&](WebHost& host) {
        EXPECT_EQ(Harness::script(host, ask("'snapshot'", "{}"))["ok"], true);
        EXPECT_EQ(Harness::script(host, ask("'snapshot'", "undefined"))["ok"], true) << "no payload is an empty one";

        // The payload limit counts UTF-8 bytes of the JSON text.
        const std::pair<std::string, json> sizes[] = {
            {payload_of(131'072, "a", 1), json(true)},
            {payload_of(131'073, "a", 1), refused(MSG_BRIDGE_TOO_LARGE)},
            {payload_of(131'072, "가", 3), json(true)},
            {payload_of(131'073, "가", 3), refused(MSG_BRIDGE_TOO_LARGE)},
        };
        for (const auto& [payload, expected] : sizes) {
            const json answer = Harness::script(host, ask("'snapshot'", payload));
            if (expected == json(true)) {
                EXPECT_EQ(answer["ok"], true) << answer.dump().substr(0, 200);
            } else {
                EXPECT_EQ(answer, expected);
            }
        }

        const std::pair<std::string, json> refusals[] = {
            {ask("'not_a_page_action'", "{}"), refused(MSG_BRIDGE_NOT_ALLOWED)},
            {ask("'__activate__'", "{}"), refused(MSG_BRIDGE_NOT_ALLOWED)},
            {ask("5", "{}"), refused(MSG_BRIDGE_NOT_ALLOWED)},
            {ask("'snapshot'", "[1]"), refused(MSG_BRIDGE_NOT_OBJECT)},
            {ask("'snapshot'", "'x'"), refused(MSG_BRIDGE_NOT_OBJECT)},
            {ask("'ui_scale'", "{percent: 77}"), refused(MSG_ZOOM_RANGE)},
            {ask("'ui_scale'", "{percent: 70}"), refused(MSG_ZOOM_RANGE)},
            {ask("'ui_scale'", "{percent: 155}"), refused(MSG_ZOOM_RANGE)},
            {ask("'ui_scale'", "{percent: true}"), refused(MSG_ZOOM_RANGE)},
            {ask("'ui_scale'", "{percent: '100'}"), refused(MSG_ZOOM_RANGE)},
            {ask("'ui_scale'", "{percent: 100.5}"), refused(MSG_ZOOM_RANGE)},
            {ask("'ui_scale'", "{percent: 100, extra: 1}"), refused(MSG_SCALE_PERCENT_ONLY)},
            {ask("'ui_scale'", "{}"), refused(MSG_SCALE_PERCENT_ONLY)},
        };
        for (const auto& [body, expected] : refusals) EXPECT_EQ(Harness::script(host, body), expected) << body;

        for (const int percent : {125, 100}) {
            const json answer = Harness::script(host, ask("'ui_scale'", "{percent: " + std::to_string(percent) + "}"));
            EXPECT_EQ(answer, (json{{"ok", true}, {"data", {{"percent", percent}, {"zoom_factor", percent / 100.0}}}}));
            EXPECT_DOUBLE_EQ(host.zoom_factor(), percent / 100.0);
        }
        EXPECT_EQ(host.window_title(), mini_torvek::window_title(fs::path(TORVEK_BIN_DIR) / "resources"))
            << "the title comes from the page's resources";
        host.request_close();
    });
    EXPECT_FALSE(failure) << *failure;
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(json::parse(*early), refused(MSG_BRIDGE_NOT_VERIFIED));
    expect_released(h.data);
}

TEST_F(WebHostTest, ExportsGuardsAndCapture) {
    // A folder of this run's own, so concurrent runs never share the capture.
    fixtures::TempDir shots;
    const fs::path png = shots / "web-host-page.png";
    const auto failure = h.run([&](WebHost& host) {
        // Two exports of one name: two files, neither overwritten.
        const json first = Harness::script(host, ask("'history_export'", "{}"));
        h.controller->export_text = "다른 내용\n";
        const json second = Harness::script(host, ask("'history_export'", "{}"));
        ASSERT_EQ(first["ok"], true) << first;
        ASSERT_EQ(second["ok"], true) << second;
        const fs::path a = first["data"]["saved_path"].get<std::string>();
        const fs::path b = second["data"]["saved_path"].get<std::string>();
        EXPECT_EQ(a, fs::canonical(h.data) / "exports" / "기록 2026.txt");
        EXPECT_EQ(b.parent_path(), a.parent_path());
        EXPECT_TRUE(std::regex_match(b.filename().string(), std::regex("기록 2026-[0-9a-f]{8}\\.txt"))) << b;
        EXPECT_EQ(fixtures::read_text(a), "\xEF\xBB\xBF첫 줄\r\n둘째 줄\n");
        EXPECT_EQ(fixtures::read_text(b), "\xEF\xBB\xBF다른 내용\n");
        h.controller->export_name = "../escape.txt";
        EXPECT_EQ(Harness::script(host, ask("'history_export'", "{}")), refused(MSG_EXPORT_NAME));

        // Leaving the page, new windows, downloads and assets outside the
        // manifest are all blocked; the page stays.
        // The page's own navigation is refused before the download link
        // starts another one, which could otherwise supersede it unseen.
        Harness::script(host, "location.href = 'https://example.com/'; return 0;");
        ASSERT_TRUE(fixtures::eventually([&] {
            for (const auto& [kind, uri] : h.blocked()) {
                if (kind == "navigation" && uri == "https://example.com/") return true;
            }
            return false;
        })) << ::testing::PrintToString(h.blocked());
        EXPECT_EQ(Harness::script(host, "return window.open('https://example.com/popup') === null;"), true);
        Harness::script(host,
                        "const a = document.createElement('a'); a.href = 'data:text/plain,x'; a.download = 'x.txt';"
                        "document.body.appendChild(a); a.click(); return 0;");
        const std::string origin(platform::webview::ASSET_ORIGIN);
        const std::string image_probe =
            "const probe = (src) => new Promise((done) => { const i = new Image();"
            "i.addEventListener('load', () => done(true)); i.addEventListener('error', () => done(false)); i.src = src; });";
        EXPECT_EQ(Harness::script(host, image_probe + "return [await probe('" + origin + "/assets/torvek-mark.svg'), await probe('" +
                                            origin + "/app.js'), await probe('" + origin + "/assets/none.png')];"),
                  (json{true, false, false}));
        ASSERT_TRUE(fixtures::eventually([&] {
            bool nav = false, popup = false, save = false, asset = false;
            for (const auto& [kind, uri] : h.blocked()) {
                nav |= kind == "navigation" && uri == "https://example.com/";
                popup |= kind == "new_window" && uri == "https://example.com/popup";
                save |= kind == "navigation" && uri == "data:text/plain,x";
                asset |= kind == "resource" && uri == origin + "/app.js";
            }
            return nav && popup && save && asset;
        })) << ::testing::PrintToString(h.blocked());
        for (const auto& [kind, uri] : h.blocked()) {
            EXPECT_NE(kind, "download") << "nothing got as far as a download: " << uri;
            EXPECT_NE(uri, origin + "/assets/torvek-mark.svg");
        }
        EXPECT_EQ(Harness::script(host, "return typeof TorvekUI;"), "object");
        EXPECT_TRUE(Harness::wait_for_script(host, "return document.getElementById('engine-badge').dataset.state === 'ready';"));

        // The capture shows the page at the window's size.
        EXPECT_EQ(host.capture_page(png, WAIT_MS), "");
        host.request_close();
    });
    EXPECT_FALSE(failure) << *failure;
    fixtures::expect_page_capture(png, 1400, 940);
}

const std::string DIALOG_STATE =
    "const d = document.getElementById('app-dialog'); return [d.open, document.getElementById('dialog-title').textContent,"
    "document.getElementById('dialog-content').textContent, document.querySelector('.app-shell').inert,"
    "document.getElementById('closing-line').hidden];";

TEST_F(WebHostTest, FailingSettingsSaveKeepsTheWindowOpenWithTheSaveDialog) {
    const auto failure = h.run([&](WebHost& host) {
        h.controller->fail_saves = true;
        Harness::script(host, "const s = document.getElementById('ui-scale'); s.value = '90'; s.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('ui-scale-note').dataset.state === 'error';"));

        host.request_close();
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('app-dialog').open;"));
        const json state = Harness::script(host, DIALOG_STATE);
        EXPECT_EQ(state[0], true);
        EXPECT_EQ(state[1], DIALOG_SAVE_TITLE);
        EXPECT_EQ(state[2], "화면 설정을 저장하지 못했습니다: 저장 실패\n" + std::string(MSG_CLOSE_KEPT));
        EXPECT_EQ(state[3], false) << "the page is usable again";
        EXPECT_EQ(state[4], true) << "the page left its closing state";
        EXPECT_FALSE(host.window_closed());
        EXPECT_TRUE(host.ready());
        EXPECT_EQ(Harness::script(host, ask("'snapshot'", "{}"))["ok"], true) << "the bridge still serves";

        // A second close starts again from the settings flush, which now passes.
        Harness::script(host, "document.querySelector('#dialog-actions button').click(); return 0;");
        h.controller->fail_saves = false;
        host.request_close();
    });
    EXPECT_FALSE(failure) << *failure;
    expect_released(h.data);
}

TEST_F(WebHostTest, ControllerThatDoesNotFinishClosingLeavesTheShutdownDialogAndTheBridgeClosed) {
    h.options.timings.engine_close = 300ms;
    h.options.timings.close_pause = 20ms;
    const auto failure = h.run([&](WebHost& host) {
        h.controller->hold_close = true;
        host.request_close();
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('app-dialog').open;"));
        const json state = Harness::script(host, DIALOG_STATE);
        EXPECT_EQ(state[1], DIALOG_SHUTDOWN_TITLE);
        EXPECT_EQ(state[2], std::string(MSG_CLOSE_DELAYED) + "\n" + std::string(MSG_CLOSE_RETRY) + "\n" +
                                std::string(MSG_CLOSE_NOTHING_LOST));
        EXPECT_FALSE(host.window_closed());
        EXPECT_EQ(Harness::script(host, ask("'snapshot'", "{}")), refused(MSG_BRIDGE_NOT_VERIFIED));
        // The next attempt skips the settings flush and completes.
        h.controller->fail_saves = true;
        h.controller->hold_close = false;
        host.request_close();
    });
    EXPECT_FALSE(failure) << *failure;
    expect_released(h.data);
}

// The children of this process whose program name holds `name`.
std::vector<std::uint32_t> children_named(const std::string& name) {
    std::vector<std::uint32_t> out;
    for (const auto& entry : platform::process_snapshot()) {
        if (entry.parent == platform::current_process_id() && platform::entry_exe_name(entry).find(name) != std::string::npos) {
            out.push_back(entry.pid);
        }
    }
    return out;
}

// Once the page's own process has ended (a crash, or the interrupt of the
// terminal that started the program, which reaches the whole process
// group), neither the close button nor termination requests can wait for
// the page: the close goes on, the settings stay as last saved, the engine
// child closes in order, and the lock and the profile are given back. Also
// when the request comes with the page's end, before the host has heard of it.
TEST(WebHostPageLost, TheWindowStillClosesByItsButtonOrByTerminationRequests) {
    enum class Ask { button, signals, signals_at_once };
    for (const Ask ask : {Ask::button, Ask::signals, Ask::signals_at_once}) {
        SCOPED_TRACE(ask == Ask::button ? "close button" : ask == Ask::signals ? "termination requests" : "at once");
        Harness h;
        std::string saved_state;
        std::vector<std::uint32_t> engines;
        const auto failure = h.run([&](WebHost& host) {
            saved_state = fixtures::read_text(h.data / "settings" / "state.json");
            engines = children_named("torvek-app");
            const auto pages = children_named("WebKitWebProcess");
            ASSERT_FALSE(pages.empty()) << "the page runs in a process of its own";
            platform::webview::set_termination_request_handler([&host] { host.request_close(); });
            for (const auto pid : pages) ::kill(static_cast<pid_t>(pid), SIGKILL);
            if (ask != Ask::signals_at_once) {
                ASSERT_TRUE(fixtures::eventually([&] { return !host.document_ready(); })) << "the host saw its page go";
            }
            if (ask == Ask::button) {
                host.request_close();
            } else {
                // As the program answers an interrupt or termination signal, twice.
                ::kill(static_cast<pid_t>(platform::current_process_id()), SIGTERM);
                ::kill(static_cast<pid_t>(platform::current_process_id()), SIGTERM);
            }
            EXPECT_TRUE(fixtures::eventually([&] { return host.window_closed(); })) << "the window closed";
        });
        platform::webview::set_termination_request_handler({});
        EXPECT_FALSE(failure) << *failure;
        expect_released(h.data);
        EXPECT_EQ(fixtures::read_text(h.data / "settings" / "state.json"), saved_state) << "kept as last saved";
        ASSERT_FALSE(engines.empty());
        for (const auto pid : engines) {
            EXPECT_TRUE(fixtures::eventually([&] { return !platform::process_exists(pid); })) << "the engine child closed";
        }
    }
}

TEST_F(WebHostTest, PageSwapRebuildsThePageAndRestoresItsState) {
    const auto failure = h.run([&](WebHost& host) {
        auto [before, after] = h.controller->engine_host().ui_callbacks();
        ASSERT_TRUE(before && after);
        Harness::script(host, "const s = document.getElementById('ui-scale'); s.value = '120'; s.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return TorvekUI.capturePatchState().scale_percent === 120;"));
        const fs::path resources = fs::path(TORVEK_BIN_DIR) / "resources";
        const json saved = before(resources);
        EXPECT_EQ(saved["scale_percent"], 120);
        EXPECT_EQ(Harness::script(host, "return document.body.inert;"), true) << "the page is held while it is swapped";
        after(resources, saved);
        EXPECT_TRUE(host.document_ready());
        EXPECT_EQ(Harness::script(host, "return [document.body.inert, TorvekUI.capturePatchState().scale_percent];"),
                  (json{false, 120}));

        // A page folder that does not build vetoes the swap and leaves the page as it was.
        const fs::path broken = h.dir / "broken";
        fixtures::write_text(broken / "web-ui" / "index.html", "<!DOCTYPE html><p onclick=\"x()\">x</p>");
        EXPECT_THROW(before(broken), std::invalid_argument);
        EXPECT_EQ(Harness::script(host, "return document.body.inert;"), false);
        host.request_close();
    });
    EXPECT_FALSE(failure) << *failure;
}

TEST_F(WebHostTest, InvalidProductInfoIsAStartupFailureThatReleasesLockAndProfile) {
    const fs::path resources = h.dir / "resources";
    fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", resources, fs::copy_options::recursive);
    fixtures::write_text(resources / "product-info.json", "{\"product\": \"main\", \"product\": \"main\"}");
    h.resources_override = resources;
    bool driven = false;
    const auto failure = h.run([&](WebHost&) { driven = true; });
    ASSERT_TRUE(failure.has_value());
    // The failure carries the reader's own refusal of the file.
    std::string refusal;
    try {
        mini_torvek::window_title(resources);
    } catch (const std::exception& ex) {
        refusal = ex.what();
    }
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(*failure, refusal);
    EXPECT_FALSE(driven);
    expect_released(h.data);
}

TEST(SaveExport, NamesAndContents) {
    fixtures::TempDir dir;
    const std::pair<std::string, bool> names[] = {
        {"a.txt", true},
        {"로그 기록_2026-01.02.txt", true},
        {std::string(120, 'x') + ".txt", true},
        {std::string(121, 'x') + ".txt", false},
        {std::string(40, 'x') + std::string("가").append("가").append(std::string(78, 'y')) + ".txt", true},
        {".txt", false},
        {"a.TXT", false},
        {"a.csv", false},
        {"a..b.txt", false},
        {"../a.txt", false},
        {"a/b.txt", false},
        {"a\\b.txt", false},
        {"ㄱ.txt", false},  // a jamo, not a syllable
        {"a\n.txt", false},
        {"a\xff.txt", false},
    };
    for (const auto& [name, ok] : names) EXPECT_EQ(valid_export_name(name), ok) << name;

    EXPECT_THROW(save_export(dir.path(), json(5), json("x")), std::invalid_argument);
    try {
        save_export(dir.path(), json("a.txt"), json(5));
        ADD_FAILURE() << "a text that is not a string is refused";
    } catch (const std::invalid_argument& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_EXPORT_TEXT);
    }
    EXPECT_FALSE(fs::exists(dir / "exports" / "a.txt"));
    const fs::path empty = save_export(dir.path(), json("a.txt"), json(""));
    EXPECT_EQ(fixtures::read_text(empty), "\xEF\xBB\xBF");
    // A link in the name's place is refused, never written through.
    fs::create_symlink(dir / "target.txt", dir / "exports" / "b.txt");
    EXPECT_THROW(save_export(dir.path(), json("b.txt"), json("x")), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "target.txt"));
}

}  // namespace

// A signed update applied from the page while the window is open: the engine
// is replaced by B, the page is rebuilt from B's resources and the page's
// saved state comes back.
TEST(WebHostUpdate, ASignedUpdateRebuildsThePageFromTheNewResourcesAndKeepsItsState) {
    Harness h;
    fixtures::Ed25519Key key;
    const fs::path install = h.dir / "install";
    fixtures::install_test_engine(install, "A");
    fs::remove_all(install / "resources");
    fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", install / "resources", fs::copy_options::recursive);
    const std::string trust_file = "resources/" + std::string(update_signature::TRUST_FILE);
    fixtures::write_text(install / trust_file, fixtures::trust_document({&key}).dump(2));

    // B carries the installation's resources, its page marked as its own.
    auto desc = fixtures::engine_package("B", "rB");
    for (const auto& entry : fs::recursive_directory_iterator(install / "resources")) {
        if (!entry.is_regular_file()) continue;
        const std::string name = "resources/" + fs::relative(entry.path(), install / "resources").generic_string();
        // The package's own engine files stay; the rest is the installation's.
        if (name.rfind("resources/integrated-engine/", 0) == 0 || name == "resources/engine-release.json") continue;
        desc.files[name] = fixtures::read_text(entry.path());
    }
    std::string& page = desc.files["resources/web-ui/index.html"];
    const auto body = page.find("<body>");
    ASSERT_NE(body, std::string::npos);
    page.insert(body + 6, "<span id=\"update-b-marker\" hidden></span>");
    fixtures::write_package(install / "updates" / "rB.zip", desc);
    fixtures::sign_package(install / "updates" / "rB.zip", key, update_signature::PACKAGE_DOMAIN, "engine", "rB");

    h.install_root = install;
    h.engine_command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
    h.options.program_resources = install / "resources";
    const auto failure = h.run([&](WebHost& host) {
        EXPECT_EQ(Harness::script(host, ask("'build_label'", "{}"))["data"]["label"], "A");
        Harness::script(host, "const s = document.getElementById('ui-scale'); s.value = '120'; s.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return TorvekUI.capturePatchState().scale_percent === 120;"));
        EXPECT_EQ(Harness::script(host, "return !!document.getElementById('update-b-marker');"), false);

        EXPECT_EQ(Harness::script(host, ask("'patch_import'", "{name: 'rB.zip'}"))["ok"], true);
        EngineHost& engine = h.controller->engine_host();
        ASSERT_TRUE(engine.wait_update_settled(WAIT));
        const json status = engine.update_status();
        EXPECT_EQ(status["phase"], "applied") << status.dump();
        EXPECT_EQ(status["revision"], "rB");
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return !!document.getElementById('update-b-marker') && TorvekUI.state.ready && "
                  "TorvekUI.capturePatchState().scale_percent === 120 && !document.body.inert;"))
            << "the page is rebuilt from B's resources with its state restored";
        EXPECT_EQ(Harness::script(host, ask("'build_label'", "{}"))["data"]["label"], "B");
        host.request_close();
    });
    EXPECT_FALSE(failure) << *failure;
    const json state = json::parse(fixtures::read_text(install / "runtime" / "update-state.json"));
    EXPECT_EQ(state["active"]["revision"], "rB");
}
