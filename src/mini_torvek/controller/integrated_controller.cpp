#include "mini_torvek/controller/integrated_controller.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <system_error>

#include "base/atomic_file.hpp"
#include "platform/fs.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/controller/ui_assets.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/controller/service_factory.hpp"
#include "mini_torvek/controller/ui_only_controller.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

json failure(std::string_view code, const std::string& message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

std::string_view request_error_code(const std::exception& error) {
    const bool refusal = dynamic_cast<const MiniError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error) ||
                         dynamic_cast<const std::domain_error*>(&error);
    return refusal ? "invalid_request" : "operation_failed";
}

const std::map<std::string, IntegratedController::Handler, std::less<>>& IntegratedController::handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"bootstrap", &IntegratedController::bootstrap},
        {"settings_save", &IntegratedController::settings_save},
        {"snapshot", &IntegratedController::snapshot},
        {"ui_asset", &IntegratedController::ui_asset},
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
      store_(std::make_unique<Store>(data_path_)),
      clock_(options.clock ? options.clock : &base::system_clock()),
      rules_(execution_rules::configure(settings_dir(data_path_) / "ui-rules" / "execution.json")) {
    if (!execution_guard_) execution_guard_ = [] {};
    ServiceFactory::Options services;
    services.store = store_.get();
    services.execution_guard = execution_guard_;
    services.clock = clock_;
    services_ = std::make_unique<ServiceFactory>(std::move(services));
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
    } catch (const std::exception& ex) {
        return failure(request_error_code(ex), ex.what());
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
        // No job, reader or queue runs in this engine, so the full task reset
        // runs at once: the receipts go and unfinished queue items wait again.
        try {
            store_->reset_task();
        } catch (const std::exception& ex) {
            const std::string text = ex.what();
            throw MiniError(text.empty() ? std::string(MSG_RESET_FAILED) : text);
        }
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

namespace {

namespace fs = std::filesystem;

// Keeps the user's rules file as a new, synced sibling
// `execution.before-update-<UTC>.json` (a taken name gets -2, -3, ...;
// nothing is ever overwritten); answers its path.
fs::path keep_user_rules(const fs::path& user, const std::string& bytes, base::WallTime now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string stem = std::string("execution.before-update-") + stamp;
    for (int n = 1;; ++n) {
        const fs::path candidate = user.parent_path() / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
        try {
            platform::NewFile file(plain_data_file(candidate));
            file.write(bytes);
            file.sync();
            file.close();
        } catch (const std::system_error& ex) {
            if (ex.code() == std::errc::file_exists) continue;
            throw;
        }
        base::sync_directory(user.parent_path());
        return candidate;
    }
}

}  // namespace

json IntegratedController::engine_apply_rules(const json& document) {
    std::lock_guard lock(lock_);
    if (!engine_update_locked_ || !reset_done_) throw MiniError(std::string(MSG_RULES_NEED_RESET));
    const fs::path user = plain_data_file(rules_->path());
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(user, ec));
    std::string previous;
    fs::path backup;
    if (existed) {
        // A package never silently replaces the user's own rules: without a
        // kept copy nothing changes.
        try {
            previous = base::read_file(user);
            backup = keep_user_rules(user, previous, clock_->utc_now());
        } catch (const std::exception& ex) {
            throw MiniError(std::string(MSG_RULES_BACKUP_FAILED) + ex.what());
        }
    }
    ReloadResult result;
    std::string failure;
    try {
        result = rules_->install(document);
        // No job runs while the update holds the controller: adopt now.
        if (result.error.empty() && result.pending) result = rules_->refresh(true, true);
        if (!result.error.empty()) failure = result.error;
        else if (result.pending) failure = std::string(MSG_RULES_NOT_APPLIED);
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    if (!failure.empty()) {
        if (existed) {
            base::write_file_atomic(user, previous);
        } else {
            fs::remove(user, ec);
        }
        rules_->refresh(true, true);
        throw MiniError(failure);
    }
    if (existed) {
        store_->log(std::string(LOG_RULES_BACKUP) + backup.string(),
                    nlohmann::ordered_json{{"event", "rules_backup"}, {"path", backup.string()}});
    }
    return {{"changed", result.changed},
            {"revision", result.revision},
            {"geometry_changed", result.geometry_changed},
            {"pending", false},
            {"backup", existed ? json(backup.string()) : json()}};
}

json IntegratedController::close(base::Seconds) {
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
    const json settings = store_->preference({}, json::object());
    const json expanded = store_->preference({"automation", "settings_expanded"}, false);
    return {{"version", std::string(PACKAGE_VERSION)},
            {"revision", std::string(PACKAGE_REVISION)},
            {"status", status()},
            {"catalogs", json::object()},
            {"settings", settings},
            {"preferences", {{"automation", {{"settings_expanded", expanded.is_boolean() && expanded.get<bool>()}}}}}};
}

namespace {

// Object values are merged key by key; anything else replaces the old value.
// The stored preferences keep their order; new keys follow them.
void merge_patch(StateDocument& target, const json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value().is_object()) {
            StateDocument& slot = target[it.key()];
            if (!slot.is_object()) slot = StateDocument::object();
            merge_patch(slot, it.value());
        } else {
            target[it.key()] = it.value();
        }
    }
}

// A repeat-interval bound in seconds: a number, or a text that is one.
double interval_seconds(const json& value) {
    double out = 0;
    if (value.is_number()) {
        out = value.get<double>();
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        const auto b = text.find_first_not_of(" \t\r\n");
        const auto e = text.find_last_not_of(" \t\r\n");
        text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            throw MiniError(std::string(MSG_REPEAT_NOT_NUMBER));
        }
    } else {
        throw MiniError(std::string(MSG_REPEAT_NOT_NUMBER));
    }
    if (!std::isfinite(out)) throw MiniError(std::string(MSG_REPEAT_NOT_NUMBER));
    return out;
}

// The interval between repeated runs that the saved preferences hold: the
// `repeat` section, else the stored interval, else 1 to 3 seconds.
json repeat_interval(const json& settings, const json& stored) {
    json interval = {{"minimum", 1.0}, {"maximum", 3.0}};
    if (stored.is_object()) {
        for (const char* key : {"minimum", "maximum"}) {
            if (stored.contains(key) && stored[key].is_number()) interval[key] = stored[key];
        }
    }
    if (settings.contains("repeat") && settings["repeat"].is_object()) {
        const json& repeat = settings["repeat"];
        for (const char* key : {"minimum", "maximum"}) {
            if (repeat.contains(key)) interval[key] = repeat[key];
        }
    }
    const double minimum = interval_seconds(interval["minimum"]);
    const double maximum = interval_seconds(interval["maximum"]);
    if (minimum < 0 || minimum > maximum) throw MiniError(std::string(MSG_REPEAT_RANGE));
    return {{"minimum", minimum}, {"maximum", maximum}};
}

}  // namespace

// Page images and fonts: refusals are MiniErrors (invalid_request), a missing
// file a file-system failure (operation_failed).
json IntegratedController::ui_asset(const json& payload) { return read_ui_asset(payload); }

json IntegratedController::settings_save(const json& payload) {
    json patch = payload.contains("settings") ? payload["settings"] : json::object();
    if (!patch.is_object()) throw MiniError(std::string(MSG_SETTINGS_NOT_OBJECT));
    // These belong to actions of their own.
    patch.erase("chat");
    if (patch.contains("acquisition") && patch["acquisition"].is_object()) patch["acquisition"].erase("identity");
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(std::string(MSG_CLOSING));
    const StoreHold held(*store_);
    const StateDocument& doc = held.document();
    StateDocument next = doc.contains("ui_settings") && doc["ui_settings"].is_object() ? doc["ui_settings"]
                                                                                      : StateDocument::object();
    merge_patch(next, patch);
    const json settings(next);
    // The preferences go back to the page with every bootstrap; kept within
    // what one page request may carry, they always fit in the engine's reply.
    const std::string text = settings.dump(-1, ' ', false, json::error_handler_t::replace);
    if (base::utf8_length(text) > MAX_PAYLOAD_CHARACTERS) throw MiniError(std::string(MSG_SETTINGS_TOO_LARGE));
    const json stored = doc.contains("repeat_interval") ? json(doc["repeat_interval"]) : json();
    const json interval = repeat_interval(settings, stored);
    // Both keys change in one save; a failed save keeps the previous document.
    store_->update([&](StateDocument& state) {
        state["ui_settings"] = std::move(next);
        state["repeat_interval"] = interval;
    });
    return {{"settings", settings}, {"repeat_interval", interval}};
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
            if (options.ui_check) return std::make_unique<UIOnlyController>(options);
            return std::make_unique<IntegratedController>(options);
        };
        return m;
    }();
    return module;
}

}  // namespace mini_torvek
