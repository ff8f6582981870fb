#pragma once
// Runs the window host in this process, with the real page and the real
// engine child, and drives its page by script from a second thread once the
// page is ready.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/page_script.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_host.hpp"
#include "mini_torvek/shell/web/web_host.hpp"

namespace host_harness {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto WAIT = fixtures::EVENT_WAIT;
constexpr auto WAIT_MS = std::chrono::duration_cast<std::chrono::milliseconds>(WAIT);

// The engine host over the built program, with a few switches for tests.
class TestController final : public mini_torvek::WindowController {
public:
    // `install` is the program's folder (the built program unless given);
    // `command` starts the engine child (the folder's own program unless
    // given).
    TestController(const fs::path& location, mini_torvek::ExecutionGuard guard,
                   const fs::path& install = TORVEK_BIN_DIR,
                   std::optional<std::vector<std::string>> command = std::nullopt) {
        mini_torvek::EngineHostOptions o;
        o.location = location;
        o.install_root = install;
        o.execution_guard = std::move(guard);
        // The engine child under the tests' own bounds, not the program's.
        o.client_factory = [location, install, command](const std::optional<fs::path>& root) {
            mini_torvek::EngineClientOptions c;
            c.install_root = install;
            c.location = location;
            c.root = root;
            if (command) c.command = *command;
            c.connect_timeout = WAIT;
            c.exit_wait = WAIT;
            return std::unique_ptr<mini_torvek::EngineClientApi>(std::make_unique<mini_torvek::EngineClient>(c));
        };
        host_ = std::make_unique<mini_torvek::EngineHostController>(std::make_unique<mini_torvek::EngineHost>(o));
    }

    json request(const std::string& action, const json& payload) override {
        if (action == "history_export") {
            return {{"ok", true}, {"data", {{"filename", export_name}, {"text", export_text}, {"total", 2}}}};
        }
        if (action == "settings_save" && fail_saves) {
            return {{"ok", false}, {"error", {{"code", "invalid_request"}, {"message", "저장 실패"}}}};
        }
        return host_->request(action, payload);
    }
    json close(mini_torvek::Seconds timeout) override {
        if (hold_close) return {{"worker_stopped", false}, {"collector_stopped", true}};
        return host_->close(timeout);
    }
    std::optional<std::vector<std::string>> actions() const override {
        auto list = *host_->actions();
        list.push_back("history_export");
        return list;
    }
    std::optional<fs::path> resources() const override {
        if (resources_override) return resources_override;
        return host_->resources();
    }
    bool offers_ui_callbacks() const override { return true; }
    void set_ui_callbacks(mini_torvek::BeforePageSwap before, mini_torvek::AfterPageSwap after) override {
        host_->set_ui_callbacks(std::move(before), std::move(after));
    }
    mini_torvek::EngineHost& engine_host() { return host_->host(); }

    std::atomic<bool> fail_saves{false};
    std::atomic<bool> hold_close{false};
    std::string export_name = "기록 2026.txt";
    std::string export_text = "첫 줄\r\n둘째 줄\n";
    std::optional<fs::path> resources_override;
    // The program's folder and the engine child's command line.
    fs::path install_root = TORVEK_BIN_DIR;
    std::optional<std::vector<std::string>> engine_command;

private:
    std::unique_ptr<mini_torvek::EngineHostController> host_;
};

// Closes the window when the page's driver ends, also after a failed ASSERT.
struct CloseWhenDone {
    mini_torvek::WebHost& host;
    ~CloseWhenDone() { host.request_close(); }
};

class Harness {
public:
    Harness() {
        options.location = data;
        // The page and the engine get the tests' bound for every step; a test
        // that checks what a step's limit does sets its own.
        options.timings.load_step = WAIT_MS;
        options.timings.settings_flush = WAIT_MS;
        options.timings.gui_answer = WAIT_MS;
        options.timings.engine_close = WAIT_MS;
        options.timings.close_attempt = WAIT;
        options.program_resources = fs::path(TORVEK_BIN_DIR) / "resources";
        options.controller_factory = [this](const fs::path& location, mini_torvek::ExecutionGuard guard) {
            auto c = std::make_unique<TestController>(location, std::move(guard), install_root, engine_command);
            c->resources_override = resources_override;
            controller = c.get();
            return std::unique_ptr<mini_torvek::WindowController>(std::move(c));
        };
        options.guard_observer = [this](const std::string& kind, const std::string& uri) {
            std::lock_guard lock(mutex_);
            blocked_.emplace_back(kind, uri);
        };
    }

    // Runs the host on this thread; `drive` runs on its own thread once the
    // page reports itself ready, and must end by letting the window close.
    // Answers the start-up failure's text, or nothing.
    std::optional<std::string> run(std::function<void(mini_torvek::WebHost&)> drive) {
        options.ready_callback = [this](mini_torvek::WebHost& host, mini_torvek::WindowController&) {
            std::lock_guard lock(mutex_);
            ready_host_ = &host;
            changed_.notify_all();
        };
        mini_torvek::WebHost host(options);
        std::thread driver([&] {
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait_for(lock, WAIT, [&] { return ready_host_ || ended_; }) || ended_) return;
            }
            if (wait_for_script(host, "return !!(window.TorvekUI && TorvekUI.state.ready);")) {
                drive(host);
            } else {
                ADD_FAILURE() << "the page never became ready";
                host.request_close();
            }
        });
        std::optional<std::string> failure;
        try {
            host.run();
        } catch (const mini_torvek::StartupFailure& ex) {
            failure = ex.what();
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        driver.join();
        return failure;
    }

    static json script(mini_torvek::WebHost& host, const std::string& body) {
        return fixtures::page_script_json(runner(host), body);
    }

    // Asks the page again and again until the script answers true.
    static bool wait_for_script(mini_torvek::WebHost& host, const std::string& body) {
        return fixtures::page_script_until_true(runner(host), body);
    }

    static fixtures::PageScriptRunner runner(mini_torvek::WebHost& host) {
        return [&host](const std::string& body) { return host.run_script(body, WAIT_MS); };
    }

    std::vector<std::pair<std::string, std::string>> blocked() {
        std::lock_guard lock(mutex_);
        return blocked_;
    }

    fixtures::TempDir dir;
    fs::path data = dir / "data";
    mini_torvek::LaunchOptions options;
    TestController* controller = nullptr;
    std::optional<fs::path> resources_override;
    // The program's folder and the engine child's command line.
    fs::path install_root = TORVEK_BIN_DIR;
    std::optional<std::vector<std::string>> engine_command;

private:
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    mini_torvek::WebHost* ready_host_ = nullptr;
    bool ended_ = false;
    std::vector<std::pair<std::string, std::string>> blocked_;
};

}  // namespace host_harness
