#include "mini_torvek/controller/integrated_controller.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/shell/errors.hpp"
#include "mini_torvek/shell/paths.hpp"
#include "mini_torvek/shell/product.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

json failure(std::string_view code, const std::string& message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

const std::map<std::string, IntegratedController::Handler, std::less<>>& IntegratedController::handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"bootstrap", &IntegratedController::bootstrap},
        {"settings_save", &IntegratedController::settings_save},
        {"snapshot", &IntegratedController::snapshot},
    };
    return table;
}

const std::vector<std::string>& IntegratedController::ACTIONS() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, handler] : handlers()) out.push_back(name);
        return out;
    }();
    return names;
}

IntegratedController::IntegratedController(const EngineControllerOptions& options)
    : data_path_(contained_directory(options.data_path)),
      execution_guard_(options.execution_guard),
      ui_settings_(std::make_unique<json>(json::object())) {
    if (!execution_guard_) execution_guard_ = [] {};
}

IntegratedController::~IntegratedController() = default;

json IntegratedController::request(const std::string& action, const json& payload) {
    const auto& table = handlers();
    const auto it = table.find(action);
    try {
        {
            std::lock_guard lock(lock_);
            if (closed_) return failure("invalid_request", std::string(MSG_CLOSING));
        }
        if (it == table.end()) return failure("invalid_request", std::string(MSG_UNSUPPORTED_REQUEST));
        if (!payload.is_object()) return failure("invalid_request", std::string(MSG_PAYLOAD_NOT_OBJECT));
        if (payload.dump(-1, ' ', false, json::error_handler_t::replace).size() > MAX_PAYLOAD_CHARACTERS) {
            return failure("invalid_request", std::string(MSG_PAYLOAD_TOO_LARGE));
        }
        return {{"ok", true}, {"data", (this->*(it->second))(payload)}};
    } catch (const MiniError& ex) {
        return failure("invalid_request", ex.what());
    } catch (const std::invalid_argument& ex) {
        return failure("invalid_request", ex.what());
    } catch (const std::domain_error& ex) {
        return failure("invalid_request", ex.what());
    } catch (const std::out_of_range& ex) {
        return failure("invalid_request", ex.what());
    } catch (const json::type_error& ex) {
        return failure("invalid_request", ex.what());
    } catch (const json::out_of_range& ex) {
        return failure("invalid_request", ex.what());
    } catch (const std::exception& ex) {
        return failure("operation_failed", ex.what());
    }
}

json IntegratedController::engine_initialize() { return {{"ready", true}}; }

json IntegratedController::engine_stop_reset() {
    std::lock_guard lock(lock_);
    // No job, reader or queue runs in this engine, so there is nothing to stop.
    engine_update_locked_ = true;
    return engine_reset_status();
}

json IntegratedController::engine_reset_status() {
    std::lock_guard lock(lock_);
    if (!engine_update_locked_) throw MiniError(std::string(MSG_RESET_FIRST));
    if (!reset_done_) {
        reset_done_ = true;
        set_status(std::string(STATUS_RECHECK_ASPECT));
    }
    return {{"ready", true}, {"reset", true}};
}

json IntegratedController::engine_finish_update() {
    std::lock_guard lock(lock_);
    if (engine_update_locked_) {
        if (!reset_done_) throw MiniError(std::string(MSG_RESET_PENDING));
        engine_update_locked_ = false;
        reset_done_ = false;
    }
    set_status(std::string(STATUS_UPDATE_FINISHED));
    return {{"ready", true}, {"restarted", false}};
}

json IntegratedController::engine_apply_rules(const json&) {
    std::lock_guard lock(lock_);
    if (!engine_update_locked_ || !reset_done_) throw MiniError(std::string(MSG_RULES_NEED_RESET));
    // The execution rules manager that imports a rules document is not part
    // of this engine yet; refusing keeps the previous rules in force.
    throw MiniError(std::string(MSG_RULES_IMPORT_UNAVAILABLE));
}

json IntegratedController::close(double) {
    std::lock_guard lock(lock_);
    closed_ = true;
    // Nothing of this engine runs on a thread of its own yet.
    return {{"worker_stopped", true}, {"collector_stopped", true}};
}

bool IntegratedController::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

std::string IntegratedController::status() const {
    std::lock_guard lock(lock_);
    return status_;
}

bool IntegratedController::busy() const { return false; }

void IntegratedController::set_status(std::string text) {
    std::lock_guard lock(lock_);
    status_ = std::move(text);
}

json IntegratedController::bootstrap(const json&) {
    json settings;
    {
        std::lock_guard lock(lock_);
        settings = *ui_settings_;
    }
    return {{"version", std::string(PACKAGE_VERSION)},
            {"revision", std::string(PACKAGE_REVISION)},
            {"status", status()},
            {"catalogs", json::object()},
            {"settings", settings},
            {"preferences", {{"automation", {{"settings_expanded", false}}}}}};
}

namespace {

// Object values are merged key by key; anything else replaces the old value.
void merge_patch(json& target, const json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value().is_object()) {
            json& slot = target[it.key()];
            if (!slot.is_object()) slot = json::object();
            merge_patch(slot, it.value());
        } else {
            target[it.key()] = it.value();
        }
    }
}

}  // namespace

json IntegratedController::settings_save(const json& payload) {
    json patch = payload.contains("settings") ? payload["settings"] : json::object();
    if (!patch.is_object()) throw MiniError(std::string(MSG_SETTINGS_NOT_OBJECT));
    // These belong to actions of their own.
    patch.erase("chat");
    if (patch.contains("acquisition") && patch["acquisition"].is_object()) patch["acquisition"].erase("identity");
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(std::string(MSG_CLOSING));
    json next = *ui_settings_;
    merge_patch(next, patch);
    *ui_settings_ = std::move(next);
    return {{"settings", *ui_settings_}, {"repeat_interval", {{"minimum", 1.0}, {"maximum", 3.0}}}};
}

json IntegratedController::snapshot(const json&) {
    return {{"status", status()}, {"busy", busy()}, {"job", nullptr}, {"run", json::object()}};
}

const EngineModule& engine_entry() {
    static const EngineModule module = [] {
        EngineModule m;
        m.actions = IntegratedController::ACTIONS();
        m.operations.assign(std::begin(ENGINE_OPERATIONS), std::end(ENGINE_OPERATIONS));
        m.create = [](const EngineControllerOptions& options) -> std::unique_ptr<EngineController> {
            return std::make_unique<IntegratedController>(options);
        };
        return m;
    }();
    return module;
}

}  // namespace mini_torvek
