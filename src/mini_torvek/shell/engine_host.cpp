#include "mini_torvek/shell/engine_host.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "mini_torvek/core/engine_api.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/engine_host_state.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

const std::set<std::string>& guarded_actions() {
    static const std::set<std::string> s = {"start",        "operation_run", "ondri_run", "map_atlas_move",
                                            "quick_dispatch", "music_action", "chat_send", "acquisition_identify"};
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

// The program's own trust document, validated; none when it has none or it
// is broken (the online set-up reports a broken one).
std::shared_ptr<const update_format::Document> program_trust(const fs::path& resources) {
    const fs::path file = resources / std::string(update_signature::TRUST_FILE);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return nullptr;
    try {
        return std::make_shared<const update_format::Document>(update_signature::validate_trust(
            update_format::read_json(base::read_file(update_format::no_links(file)))));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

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
    s.program_resources = s.options.program_resources ? *s.options.program_resources
                                                      : s.options.install_root / "resources";
    s.trust = program_trust(s.program_resources);
    s.packages = s.options.packages ? s.options.packages
                                    : std::make_shared<UpdatePackages>(s.options.install_root,
                                                                       s.options.install_root, s.trust);
    choose_active_update(s);
    std::optional<fs::path> root;
    if (s.active.is_object()) root = fs::path(s.active["root"].get<std::string>());
    std::shared_ptr<EngineClientApi> client = s.options.client_factory(root);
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
    set_up_online_updates(s);
}

EngineHost::~EngineHost() { stop_update_side(*state_); }

std::vector<std::string> EngineHost::actions() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->client) out = state_->client->actions();
    }
    out.insert(out.end(), patch_actions().begin(), patch_actions().end());
    return out;
}

json EngineHost::active_record() const {
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

bool EngineHost::wait_update_settled(Seconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->pending.is_null() && !state_->update_running; });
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

json EngineHost::update_status() const { return state_->update_status(); }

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

namespace {

json request_failed(const std::exception& ex) {
    return {{"ok", false}, {"error", {{"code", "engine_request_failed"}, {"message", ex.what()}}}};
}

// The host's own answers in the engine's text style; a message that is not
// UTF-8 has its bad bytes replaced.
std::string engine_text(const json& answer) {
    try {
        return base::dump_canonical(answer, ENGINE_TEXT_STYLE);
    } catch (const base::JsonError&) {
        return answer.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

json EngineHost::request(const std::string& action, const json& payload) {
    try {
        return route(action, payload.is_null() ? json::object() : payload);
    } catch (const std::exception& ex) {
        return request_failed(ex);
    }
}

std::string EngineHost::request_text(const std::string& action, const json& payload) {
    try {
        const json& given = payload.is_null() ? json::object() : payload;
        // The snapshot and the bootstrap carry the host's own sections.
        if (action == "snapshot" || action == "bootstrap") return engine_text(route(action, given));
        if (std::optional<json> answer = admit(action, given)) return engine_text(*answer);
        std::string text;
        forward(action, given, [&](EngineClientApi& client) { text = client.call_text(action, given, state_->options.call_timeout); });
        return text;
    } catch (const std::exception& ex) {
        return engine_text(request_failed(ex));
    }
}

std::optional<json> EngineHost::admit(const std::string& action, const json& payload) {
    State& s = *state_;
    if (patch_actions().count(action)) return json{{"ok", true}, {"data", answer_patch_action(s, action, payload)}};
    const auto admitted = actions();
    if (std::find(admitted.begin(), admitted.end(), action) == admitted.end()) {
        throw std::runtime_error(std::string(MSG_HOST_UNSUPPORTED));
    }
    {
        std::lock_guard lock(s.mutex);
        if (action == "stop" && s.changing) return json{{"ok", true}, {"data", {{"cancel_requested", true}}}};
    }
    if (guarded_actions().count(action)) {
        s.options.execution_guard();
        std::lock_guard lock(s.mutex);
        if (!s.pending.is_null()) throw std::runtime_error(std::string(MSG_UPDATE_PENDING));
    }
    return std::nullopt;
}

json EngineHost::route(const std::string& action, const json& payload) {
    State& s = *state_;
    if (std::optional<json> answer = admit(action, payload)) return std::move(*answer);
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
    json answer;
    forward(action, payload, [&](EngineClientApi& client) { answer = client.call(action, payload, s.options.call_timeout); });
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

void EngineHost::forward(const std::string& action, const json& payload, const std::function<void(EngineClientApi&)>& call) {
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
    call(*client);
}

json EngineHost::close(Seconds timeout) {
    State& s = *state_;
    if (s.online) s.online->close();
    std::vector<std::shared_ptr<EngineClientApi>> clients;
    std::shared_ptr<EngineClientApi> active;
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        s.changed.notify_all();
        const bool updating = s.update_running && s.update_thread.get_id() != std::this_thread::get_id();
        if (s.changing || updating) return {{"worker_stopped", false}, {"collector_stopped", false}};
        active = s.client;
        if (active) clients.push_back(active);
        clients.insert(clients.end(), s.retiring.begin(), s.retiring.end());
    }
    bool worker = true;
    bool collector = true;
    std::optional<std::string> first_failure;
    for (const auto& client : clients) {
        auto flag = [](const json& report, const char* name) {
            return report.is_object() && report.contains(name) && report[name].is_boolean() &&
                   report[name].get<bool>();
        };
        try {
            const json report = client->close(timeout);
            const bool w = flag(report, "worker_stopped");
            const bool c = flag(report, "collector_stopped");
            worker = worker && w;
            collector = collector && c;
            if (w && c && client != active) {
                std::lock_guard lock(s.mutex);
                std::erase(s.retiring, client);
            }
        } catch (const std::exception& ex) {
            worker = collector = false;
            if (!first_failure) first_failure = ex.what();
        }
    }
    if (first_failure) throw std::runtime_error(*first_failure);
    return {{"worker_stopped", worker}, {"collector_stopped", collector}};
}

}  // namespace mini_torvek
