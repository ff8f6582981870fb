#include "mini_torvek/shell/web/ui_check.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "mini_torvek/shell/web/map_ui_check.hpp"
#include "mini_torvek/shell/web/web_host.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto SCRIPT_WAIT = std::chrono::seconds(10);

// The engine's controller run inside the window process.
class InProcessController final : public WindowController {
public:
    explicit InProcessController(std::unique_ptr<EngineController> controller) : controller_(std::move(controller)) {}
    json request(const std::string& action, const json& payload) override {
        return controller_->request(action, payload);
    }
    json close(Seconds timeout) override { return controller_->close(timeout); }
    EngineController& engine() { return *controller_; }

private:
    std::unique_ptr<EngineController> controller_;
};

void save(const fs::path& file, const json& result) {
    base::write_file_atomic(file, result.dump(2, ' ', false) + "\n");
}

// The map check on the shown page and the engine's own controller.
MapUiCheckPage page_of(WebHost& host, EngineController& engine) {
    MapUiCheckPage page;
    page.script = [&host](const std::string& body) {
        const auto answer = host.run_script(body, SCRIPT_WAIT);
        if (!answer.ok) throw std::runtime_error("page script failed: " + answer.error);
        return json::parse(answer.json);
    };
    page.request = [&host](const std::string& action, const json& payload) { return host.request(action, payload); };
    page.operation = [&engine](std::string_view name, const json& argument) {
        json answer;
        if (!engine.check_operation(std::string(name), argument, answer)) {
            throw std::runtime_error("the controller offers no " + std::string(name));
        }
        return answer;
    };
    page.capture = [&host](const fs::path& png, std::chrono::milliseconds wait) -> std::optional<std::string> {
        std::string failure = host.capture_page(png, wait);
        if (failure == CAPTURE_UNFINISHED) return std::nullopt;
        return failure;
    };
    return page;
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
        InProcessController* controller = nullptr;
        window.controller_factory = [&engine, &controller](const fs::path& location, ExecutionGuard guard) {
            EngineControllerOptions o;
            o.data_path = location;
            o.execution_guard = std::move(guard);
            o.ui_check = true;
            auto made = std::make_unique<InProcessController>(engine.create(o));
            controller = made.get();
            return std::unique_ptr<WindowController>(std::move(made));
        };
        window.ready_callback = [&](WebHost& host, WindowController&) {
            try {
                if (!controller) throw std::runtime_error("the UI check's controller was not made");
                run_map_ui_check(page_of(host, controller->engine()), folder, result);
            } catch (const std::exception& ex) {
                result["success"] = false;
                result["error"] = ex.what();
            }
            save(result_file, result);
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
