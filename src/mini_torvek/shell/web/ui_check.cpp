#include "mini_torvek/shell/web/ui_check.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "mini_torvek/shell/web/web_host.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto STEP_WAIT = std::chrono::seconds(30);

// The engine's controller run inside the window process.
class InProcessController final : public WindowController {
public:
    explicit InProcessController(std::unique_ptr<EngineController> controller) : controller_(std::move(controller)) {}
    json request(const std::string& action, const json& payload) override {
        return controller_->request(action, payload);
    }
    json close(Seconds timeout) override { return controller_->close(timeout); }

private:
    std::unique_ptr<EngineController> controller_;
};

void save(const fs::path& file, const json& result) {
    base::write_file_atomic(file, result.dump(2, ' ', false) + "\n");
}

json answered(WebHost& host, const char* action) {
    const json answer = host.request(action, json::object());
    if (!answer.is_object() || answer.value("ok", false) != true) {
        throw std::runtime_error(std::string(action) + " was not answered: " + answer.dump());
    }
    return answer["data"];
}

// What the page offers now: a loaded page whose bootstrap and snapshot are
// answered by the UI-check controller, with its status line.
void check_page(WebHost& host, const fs::path& folder, json& result) {
    if (!host.ready() || !host.document_ready()) throw std::runtime_error("page not ready");
    answered(host, "bootstrap");
    const json snapshot = answered(host, "snapshot");
    if (snapshot.value("status", std::string()) != "UI 기동 확인 모드 · 게임 입출력 차단 · 실제 게임 상태 없음") {
        throw std::runtime_error("UI check status line missing: " + snapshot.dump());
    }
    const std::string captured = host.capture_page(folder / std::string(UI_CHECK_CAPTURE), STEP_WAIT);
    if (!captured.empty()) throw std::runtime_error(captured);
    result["success"] = true;
}

}  // namespace

int ui_check_main(const UiCheckOptions& options) {
    const fs::path folder = contained_directory(options.install_root, {std::string(DATA_FOLDER_NAME), "ui-check"});
    const fs::path result_file = folder / "result.json";
    json result = {{"mode", UI_CHECK_MODE}, {"success", false}, {"game_inputs", 0}, {"game_reads", 0},
                   {"fixture", true}};
    save(result_file, result);
    try {
        EngineLoadOptions load;
        load.install_root = options.install_root;
        load.resources = options.resources;
        const EngineModule& engine = load_engine(load);

        LaunchOptions window;
        window.location = folder / "isolated-data";
        window.hidden = true;
        window.program_resources = options.resources;
        window.default_actions = engine.actions;
        window.controller_factory = [&engine](const fs::path& location, ExecutionGuard guard) {
            EngineControllerOptions o;
            o.data_path = location;
            o.execution_guard = std::move(guard);
            o.ui_check = true;
            return std::unique_ptr<WindowController>(std::make_unique<InProcessController>(engine.create(o)));
        };
        window.ready_callback = [&](WebHost& host, WindowController&) {
            try {
                check_page(host, folder, result);
            } catch (const std::exception& ex) {
                result["success"] = false;
                result["error"] = ex.what();
            }
            host.request_close();
        };
        launch(std::move(window));
        result["closed"] = true;
    } catch (const std::exception& ex) {
        result["success"] = false;
        result["error"] = ex.what();
    }
    save(result_file, result);
    return result.value("success", false) && result.value("closed", false) ? 0 : 1;
}

int ui_check_main() { return ui_check_main({install_dir(), resource_dir()}); }

}  // namespace mini_torvek
