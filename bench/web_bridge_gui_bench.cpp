// A page request through the real window host: page script -> bridge ->
// engine host -> engine child -> back to the page, timed inside the page,
// against the bare engine round trip of EngineClient to its child, for the
// page's own snapshot request; and the operating queue's status on a
// 200-item queue through the same road against the same request answered
// by the controller in this process, and against the bare page round trip
// of the same reply: the same page request whose answer, the very text the
// engine gave, the window's controller hands back at once. Needs a display
// (runs under Xvfb).
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_host.hpp"
#include "mini_torvek/shell/web/web_host.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "platform/process.hpp"

namespace {
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int BATCH = 50;  // requests per timed page script
constexpr int QUEUE_ITEMS = 200;
const json SNAPSHOT_PAYLOAD = {{"snapshot_protocol", 1}, {"known_sections", json::object()}};

// A data folder whose operating queue holds QUEUE_ITEMS pending items.
void write_queue(const fs::path& data) {
    mini_torvek::Store store(data);
    mini_torvek::OperationQueue queue(store);
    for (int i = 0; i < QUEUE_ITEMS; ++i) {
        queue.add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", i + 1},
                   {"_queue_end", {{"mode", "native"}}}},
                  "채집");
    }
}

// The engine host as the window's controller; while a reply is held, the
// operating queue's status is answered with it without asking the engine.
class HeldReplyController final : public mini_torvek::WindowController {
public:
    explicit HeldReplyController(std::unique_ptr<mini_torvek::WindowController> engine) : engine_(std::move(engine)) {}

    // The status text the engine gives now, held for the next requests.
    bool hold_status_reply() {
        std::optional<std::string> text = engine_->request_text("operation_status", json::object());
        if (!text) return false;
        std::lock_guard lock(mutex_);
        held_ = std::make_shared<const std::string>(std::move(*text));
        return true;
    }
    void release_status_reply() {
        std::lock_guard lock(mutex_);
        held_.reset();
    }

    json request(const std::string& action, const json& payload) override { return engine_->request(action, payload); }
    std::optional<std::string> request_text(const std::string& action, const json& payload) override {
        if (action == "operation_status") {
            std::shared_ptr<const std::string> held;
            {
                std::lock_guard lock(mutex_);
                held = held_;
            }
            if (held) return *held;
        }
        return engine_->request_text(action, payload);
    }
    json close(mini_torvek::Seconds timeout) override { return engine_->close(timeout); }
    std::optional<std::vector<std::string>> actions() const override { return engine_->actions(); }
    std::optional<std::filesystem::path> resources() const override { return engine_->resources(); }
    bool offers_ui_callbacks() const override { return engine_->offers_ui_callbacks(); }
    void set_ui_callbacks(mini_torvek::BeforePageSwap before, mini_torvek::AfterPageSwap after) override {
        engine_->set_ui_callbacks(std::move(before), std::move(after));
    }
    bool has_status_line() const override { return engine_->has_status_line(); }
    void set_status_line(const std::string& text) override { engine_->set_status_line(text); }

private:
    std::unique_ptr<mini_torvek::WindowController> engine_;
    std::mutex mutex_;
    std::shared_ptr<const std::string> held_;
};

mini_torvek::WebHost* g_host = nullptr;
HeldReplyController* g_controller = nullptr;
fs::path g_data;

void BM_EngineClientSnapshot(benchmark::State& state) {
    mini_torvek::EngineClientOptions o;
    o.install_root = TORVEK_BIN_DIR;
    o.location = g_data;
    mini_torvek::EngineClient client(o);
    client.call("__activate__");
    for (auto _ : state) benchmark::DoNotOptimize(client.call("snapshot", SNAPSHOT_PAYLOAD));
    client.close();
}

// The operating queue's status answered by the controller in this process.
void BM_ControllerOperationStatus(benchmark::State& state) {
    const fs::path data = g_data / "in-process";
    write_queue(data);
    mini_torvek::EngineControllerOptions o;
    o.data_path = data;
    mini_torvek::IntegratedController controller(o);
    for (auto _ : state) benchmark::DoNotOptimize(controller.request("operation_status", json::object()));
    controller.close(base::Seconds{1.0});
}

// Times BATCH page requests of `action` inside the page; each benchmark
// iteration is one request.
void page_requests(benchmark::State& state, const std::string& action, bool expect_ok,
                   const json& payload = SNAPSHOT_PAYLOAD) {
    const std::string body = "const payload = " + payload.dump() + ";\nconst started = performance.now();\nfor (let i = 0; i < " +
                             std::to_string(BATCH) + "; ++i) {\n  const answer = await NativeAPI.request('" + action +
                             "', payload);\n  if (answer.ok !== " + (expect_ok ? "true" : "false") +
                             ") throw new Error(JSON.stringify(answer));\n}\nreturn performance.now() - started;";
    for (auto _ : state) {
        const auto result = g_host->run_script(body, 60s);
        if (!result.ok) {
            state.SkipWithError(result.error.c_str());
            break;
        }
        state.SetIterationTime(std::stod(result.json) / 1000.0 / BATCH);
    }
}

void BM_PageBridgeSnapshot(benchmark::State& state) { page_requests(state, "snapshot", true); }
// The bridge alone: an action the host refuses without reaching the engine.
void BM_PageBridgeRefused(benchmark::State& state) { page_requests(state, "not_an_action", false); }
// The 200-item queue's status from the page, through bridge, host and child.
void BM_PageOperationStatus(benchmark::State& state) {
    page_requests(state, "operation_status", true, json::object());
}
// The bare page round trip of the same reply: the page's same request,
// answered by the window's controller with the status text the engine gave
// just before, so the same bytes take the same road back to the page.
void BM_PageHeldStatusReply(benchmark::State& state) {
    if (!g_controller->hold_status_reply()) {
        state.SkipWithError("the engine host gave no status text");
        return;
    }
    page_requests(state, "operation_status", true, json::object());
    g_controller->release_status_reply();
}

BENCHMARK(BM_EngineClientSnapshot)->UseRealTime();
BENCHMARK(BM_PageBridgeSnapshot)->UseManualTime()->Iterations(40);
BENCHMARK(BM_PageBridgeRefused)->UseManualTime()->Iterations(40);
BENCHMARK(BM_ControllerOperationStatus)->UseRealTime();
BENCHMARK(BM_PageOperationStatus)->UseManualTime()->Iterations(40);
BENCHMARK(BM_PageHeldStatusReply)->UseManualTime()->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_data = fs::temp_directory_path() / ("torvek-bench-web-" + std::to_string(platform::current_process_id()));
    fs::create_directories(g_data);
    write_queue(g_data / "host");
    mini_torvek::LaunchOptions options;
    options.location = g_data / "host";
    options.program_resources = fs::path(TORVEK_BIN_DIR) / "resources";
    options.controller_factory = [](const fs::path& location, mini_torvek::ExecutionGuard guard) {
        mini_torvek::EngineHostOptions o;
        o.location = location;
        o.install_root = TORVEK_BIN_DIR;
        o.execution_guard = std::move(guard);
        auto controller = std::make_unique<HeldReplyController>(std::make_unique<mini_torvek::EngineHostController>(
            std::make_unique<mini_torvek::EngineHost>(std::move(o))));
        g_controller = controller.get();
        return std::unique_ptr<mini_torvek::WindowController>(std::move(controller));
    };
    std::jthread driver;
    options.ready_callback = [&](mini_torvek::WebHost& host, mini_torvek::WindowController&) {
        driver = std::jthread([&host] {
            for (int i = 0; i < 500; ++i) {  // until the page has started
                const auto r = host.run_script("return !!(window.TorvekUI && TorvekUI.state.ready);", 5s);
                if (r.ok && r.json == "true") break;
                std::this_thread::sleep_for(20ms);
            }
            g_host = &host;
            benchmark::RunSpecifiedBenchmarks();
            host.request_close();
        });
    };
    int code = 0;
    {
        mini_torvek::WebHost host(std::move(options));
        try {
            host.run();
        } catch (const std::exception& ex) {
            std::cerr << "window host failed: " << ex.what() << "\n";
            code = 1;
        }
        if (driver.joinable()) driver.join();
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_data, ec);
    return code;
}
