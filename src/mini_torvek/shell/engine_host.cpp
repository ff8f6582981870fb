#include "mini_torvek/shell/engine_host.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

const std::set<std::string>& guarded_actions() {
    static const std::set<std::string> s = {"start",        "operation_run", "ondri_run", "map_atlas_move",
                                            "quick_dispatch", "music_action", "chat_send"};
    return s;
}

const std::set<std::string>& refused_while_pending_actions() {
    static const std::set<std::string> s = [] {
        auto out = guarded_actions();
        out.erase("map_atlas_move");
        return out;
    }();
    return s;
}

const std::set<std::string>& foreground_actions() {
    static const std::set<std::string> s = [] {
        auto out = refused_while_pending_actions();
        out.insert("acquisition_identify");
        return out;
    }();
    return s;
}

namespace {

// Where the host stands with updates; the text is what update_status shows.
enum class UpdatePhase { ready };

const char* phase_text(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::ready: return "ready";
    }
    return "ready";
}

}  // namespace

struct EngineHost::State {
    EngineHostOptions options;
    std::string revision;
    fs::path resources;

    // One condition over the host's lock guards everything below. The lock
    // is re-entered on one path: route() holds it while it answers a
    // snapshot from the cache during a swap, and update_status() takes it
    // again for the patch.
    mutable std::recursive_mutex mutex;
    std::condition_variable_any changed;
    std::shared_ptr<EngineClientApi> client;
    int in_flight = 0;
    bool changing = false;
    bool closed = false;
    json pending;  // null when no update is pending
    UpdatePhase phase = UpdatePhase::ready;
    std::string message = std::string(PHASE_READY_MESSAGE);
    std::string error;
    json packages = json::array();
    std::optional<json> cache;  // the merged last snapshot
    BeforePageSwap before_swap;
    AfterPageSwap after_swap;
};

EngineHost::EngineHost(EngineHostOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    if (!s.options.execution_guard) s.options.execution_guard = [] {};
    if (!s.options.client_factory) {
        const fs::path install = s.options.install_root;
        const fs::path location = s.options.location;
        s.options.client_factory = [install, location](const std::optional<fs::path>& root) {
            EngineClientOptions o;
            o.install_root = install;
            o.location = location;
            o.root = root;
            return std::unique_ptr<EngineClientApi>(std::make_unique<EngineClient>(o));
        };
    }
    // The program's own engine runs until an update is made active.
    s.revision = std::string(PACKAGE_REVISION);
    s.resources = s.options.install_root / "resources";
    std::shared_ptr<EngineClientApi> client = s.options.client_factory(std::nullopt);
    try {
        client->call("__activate__", json::object(), s.options.call_timeout);
    } catch (...) {
        try {
            client->close(Seconds{3.0});
        } catch (const std::exception&) {
            client->dispose();
        }
        throw;
    }
    s.client = std::move(client);
}

EngineHost::~EngineHost() = default;

std::vector<std::string> EngineHost::actions() const {
    std::lock_guard lock(state_->mutex);
    return state_->client ? state_->client->actions() : std::vector<std::string>{};
}

const fs::path& EngineHost::install_root() const { return state_->options.install_root; }

fs::path EngineHost::resources() const {
    std::lock_guard lock(state_->mutex);
    return state_->resources;
}

std::string EngineHost::revision() const {
    std::lock_guard lock(state_->mutex);
    return state_->revision;
}

json EngineHost::update_status() const {
    const State& s = *state_;
    std::lock_guard lock(s.mutex);
    return {{"revision", s.revision},
            {"pending", s.pending},
            {"phase", phase_text(s.phase)},
            {"message", s.message},
            {"boundary", ""},
            {"error", s.error},
            {"packages", s.packages},
            {"directory", (s.options.install_root / "updates").string()},
            {"engine_pid", s.client ? s.client->engine_pid() : 0},
            {"online", {{"enabled", false}, {"phase", "disabled"}, {"message", std::string(ONLINE_DISABLED_MESSAGE)}}}};
}

void EngineHost::set_swap_latch(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->changing = on;
    state_->changed.notify_all();
}

void EngineHost::set_pending(const json& pending) {
    std::lock_guard lock(state_->mutex);
    state_->pending = pending;
    state_->changed.notify_all();
}

void EngineHost::set_ui_callbacks(BeforePageSwap before, AfterPageSwap after) {
    std::lock_guard lock(state_->mutex);
    state_->before_swap = std::move(before);
    state_->after_swap = std::move(after);
}

std::pair<BeforePageSwap, AfterPageSwap> EngineHost::ui_callbacks() const {
    std::lock_guard lock(state_->mutex);
    return {state_->before_swap, state_->after_swap};
}

json EngineHost::request(const std::string& action, const json& payload) {
    try {
        return route(action, payload.is_null() ? json::object() : payload);
    } catch (const std::exception& ex) {
        return {{"ok", false}, {"error", {{"code", "engine_request_failed"}, {"message", ex.what()}}}};
    }
}

json EngineHost::route(const std::string& action, const json& payload) {
    State& s = *state_;
    const auto admitted = actions();
    if (std::find(admitted.begin(), admitted.end(), action) == admitted.end()) {
        throw std::runtime_error(std::string(MSG_HOST_UNSUPPORTED));
    }
    {
        std::lock_guard lock(s.mutex);
        if (action == "stop" && s.changing) return {{"ok", true}, {"data", {{"cancel_requested", true}}}};
    }
    if (guarded_actions().count(action)) {
        s.options.execution_guard();
        std::lock_guard lock(s.mutex);
        if (!s.pending.is_null()) throw std::runtime_error(std::string(MSG_UPDATE_PENDING));
    }
    if (action == "snapshot") {
        std::lock_guard lock(s.mutex);
        if (s.changing && s.cache) {
            json answer = *s.cache;
            answer["patch"] = update_status();
            answer["job"] = nullptr;
            answer["run"] = json::object();
            answer["busy"] = false;
            answer["status"] = std::string(STATUS_SWAP_SNAPSHOT);
            return {{"ok", true}, {"data", answer}};
        }
    }
    json answer = forward(action, payload);
    if ((action == "snapshot" || action == "bootstrap") && answer.is_object() && answer.value("ok", false) == true &&
        answer.contains("data") && answer["data"].is_object()) {
        json& data = answer["data"];
        data["patch"] = update_status();
        if (action == "bootstrap") data["host_snapshot_protocol"] = 1;
        if (action == "snapshot") {
            std::lock_guard lock(s.mutex);
            const bool sections = data.contains("_snapshot_protocol") && data["_snapshot_protocol"] == 1;
            if (sections && s.cache && s.cache->contains("_snapshot_epoch") && data.contains("_snapshot_epoch") &&
                (*s.cache)["_snapshot_epoch"] == data["_snapshot_epoch"]) {
                for (auto it = data.begin(); it != data.end(); ++it) (*s.cache)[it.key()] = it.value();
            } else {
                s.cache = data;
            }
        }
    }
    return answer;
}

json EngineHost::forward(const std::string& action, const json& payload) {
    State& s = *state_;
    std::shared_ptr<EngineClientApi> client;
    {
        std::unique_lock lock(s.mutex);
        while (s.changing && !s.closed) s.changed.wait_for(lock, std::chrono::milliseconds(100));
        if (s.closed) throw std::runtime_error(std::string(MSG_HOST_CLOSING));
        if (!s.pending.is_null() && refused_while_pending_actions().count(action)) {
            throw std::runtime_error(std::string(MSG_UPDATE_PENDING));
        }
        ++s.in_flight;
        client = s.client;
    }
    struct Uncount {
        State& s;
        ~Uncount() {
            std::lock_guard lock(s.mutex);
            --s.in_flight;
            s.changed.notify_all();
        }
    } uncount{s};
    if (foreground_actions().count(action)) {
        const bool queue_only = payload.is_object() && payload.contains("_queue_only") &&
                                payload["_queue_only"].is_boolean() && payload["_queue_only"].get<bool>();
        const auto pid = client->engine_pid();
        if (!queue_only && pid > 0 && pid < 4294967295LL && client->child_running()) {
            platform::allow_foreground_process(static_cast<std::uint32_t>(pid));  // a refusal changes nothing
        }
    }
    return client->call(action, payload, s.options.call_timeout);
}

json EngineHost::close(Seconds timeout) {
    State& s = *state_;
    std::shared_ptr<EngineClientApi> client;
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        s.changed.notify_all();
        if (s.changing) return {{"worker_stopped", false}, {"collector_stopped", false}};
        client = s.client;
    }
    if (!client) return {{"worker_stopped", true}, {"collector_stopped", true}};
    json report = client->close(timeout);
    auto flag = [&](const char* name) {
        return report.is_object() && report.contains(name) && report[name].is_boolean() && report[name].get<bool>();
    };
    return {{"worker_stopped", flag("worker_stopped")}, {"collector_stopped", flag("collector_stopped")}};
}

}  // namespace mini_torvek
