#include "mini_torvek/shell/host_session.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "mini_torvek/shell/engine_host.hpp"
#include "mini_torvek/shell/paths.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"

namespace mini_torvek {

bool close_finished(const nlohmann::json& report) {
    auto flag = [&](const char* name) {
        return report.is_object() && report.contains(name) && report[name].is_boolean() && report[name].get<bool>();
    };
    return flag("worker_stopped") && flag("collector_stopped");
}

HostSession::HostSession(std::function<void()> execution_guard) {
    data_root_ = data_dir();
    const auto runtime_section = runtime_dir(data_root_);
    runtime_ = runtime_preflight();
    lock_ = std::make_unique<InstanceLock>(runtime_section / std::string(INSTANCE_LOCK_NAME));
    browser_ = std::make_unique<BrowserEnvironment>(runtime_section, runtime_);
    EngineHostOptions options;
    options.location = data_root_;
    options.install_root = install_dir();
    options.execution_guard = std::move(execution_guard);
    host_ = std::make_unique<EngineHost>(std::move(options));
}

HostSession::~HostSession() {
    host_.reset();
    browser_.reset();
    lock_.reset();
}

void HostSession::close_engine() {
    // An engine that can still confirm its close is never abandoned.
    while (!close_finished(host_->close(Seconds{1.0}))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string startup_failure_text(const std::string& failure) {
    std::string text;
    text.append(STARTUP_FAILURE_HEAD);
    text.push_back('\n');
    text.append(failure);
    text.append("\n\n");
    text.append(STARTUP_FAILURE_TAIL);
    return text;
}

}  // namespace mini_torvek
