// The engine host's update side: the active update chosen at construction,
// the online service's set-up, the page's update actions and the live
// replacement of the engine child.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/engine_host_state.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/update_signature.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;
using update_format::Document;

namespace {

[[noreturn]] void refuse_update(std::string_view message) { throw std::runtime_error(std::string(message)); }

// The host was closed: the replacement stops where it stands.
struct SwapStopped : std::runtime_error {
    SwapStopped() : std::runtime_error(std::string(MSG_SWAP_STOPPED_BY_CLOSE)) {}
};

bool confirmed_flag(const json& report, const char* name) {
    return report.is_object() && report.contains(name) && report[name].is_boolean() && report[name].get<bool>();
}

std::optional<fs::path> update_root_of(const json& record) {
    if (!record.is_object() || !record.contains("root") || !record["root"].is_string()) return std::nullopt;
    return fs::path(record["root"].get<std::string>());
}

// Product identity documents are read with the update system's strict reader.
json read_identity_file(const fs::path& file) {
    const Document doc = update_format::read_json(base::read_file(update_format::no_links(file)));
    return validate_identity(update_format::sorted(doc));
}

// One replacement, on the thread mini-package-update.
class Replacement {
public:
    Replacement(EngineHost::State& s, std::string name, std::optional<Document> target)
        : s_(s), name_(std::move(name)), target_(std::move(target)) {
        std::lock_guard lock(s_.mutex);
        previous_record_ = s_.active;
        previous_revision_ = s_.revision;
        previous_resources_ = s_.resources;
        old_client_ = s_.client;
    }

    void run() {
        try {
            steps();
        } catch (const std::exception& ex) {
            recover(ex.what());
        }
        finish();
    }

private:
    bool closed() const {
        std::lock_guard lock(s_.mutex);
        return s_.closed;
    }
    void checkpoint() const {
        if (closed()) throw SwapStopped();
    }

    json call(EngineClientApi& client, const std::string& action, const json& payload = json::object()) {
        return client.call(action, payload, s_.options.call_timeout);
    }

    void latch(bool on) {
        std::lock_guard lock(s_.mutex);
        s_.changing = on;
        s_.changed.notify_all();
    }

    // Sets the swap latch and waits until no forwarded call is in flight.
    void latch_and_drain() {
        std::unique_lock lock(s_.mutex);
        s_.changing = true;
        s_.changed.notify_all();
        while (s_.in_flight > 0 && !s_.closed) s_.changed.wait(lock);
        if (s_.closed) throw SwapStopped();
    }

    // Pauses `d` unless the host closes first.
    void pause(Seconds d, bool ignore_close) {
        std::unique_lock lock(s_.mutex);
        s_.changed.wait_for(lock, d, [&] { return !ignore_close && s_.closed; });
    }

    // Asks the engine to close until it confirms, within close_wait.
    void bounded_close(EngineClientApi& client, bool ignore_close) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(s_.options.close_wait);
        for (;;) {
            if (!ignore_close && closed()) throw SwapStopped();
            json report;
            try {
                report = client.close(s_.options.close_attempt);
            } catch (const std::exception&) {
                report = json::object();  // not confirmed; asked again
            }
            if (!ignore_close && closed()) throw SwapStopped();
            if (confirmed_flag(report, "worker_stopped") && confirmed_flag(report, "collector_stopped")) return;
            if (std::chrono::steady_clock::now() >= deadline) refuse_update(MSG_SWAP_CLOSE_DELAYED);
            pause(s_.options.close_pause, ignore_close);
        }
    }

    void steps() {
        candidate_record_ = s_.packages->stage(name_, target_ ? &*target_ : nullptr);
        if (target_) {
            if (candidate_record_.value("digest", "") != (*target_)["artifact"]["sha256"].get<std::string>() ||
                candidate_record_.value("revision", "") != (*target_)["revision"].get<std::string>()) {
                refuse_update(MSG_SIGNED_ZIP_CHANGED);
            }
            if (!s_.online || !s_.online->eligible(*target_)) refuse_update(MSG_NOT_NEWER);
        }
        const std::string kind = candidate_record_.value("kind", "engine");
        if (kind == "program") refuse_update(MSG_PROGRAM_PACKAGE);

        json answer = call(*old_client_, "__stop_reset__");
        while (!confirmed_flag(answer, "ready")) {
            checkpoint();
            s_.set_phase(UpdatePhase::cancelling, PHASE_CANCEL_WAIT_MESSAGE);
            pause(s_.options.reset_poll, false);
            answer = call(*old_client_, "__reset_status__");
        }
        reset_done_ = true;
        checkpoint();
        {
            std::lock_guard lock(s_.mutex);
            s_.cache.reset();
            s_.pending["revision"] = candidate_record_.value("revision", "");
        }
        s_.set_phase(UpdatePhase::validating, PHASE_VALIDATING_MESSAGE);

        const fs::path root = candidate_record_.at("root").get<std::string>();
        if (kind == "rules") {
            latch_and_drain();
            const Document document = update_format::read_json(
                base::read_file(update_format::no_links(root / std::string(update_format::RULES_FILE))));
            const json applied = call(*old_client_, "__apply_rules__", {{"document", update_format::sorted(document)}});
            if (applied.is_object() && applied.contains("error") && !applied["error"].is_null()) {
                refuse_update(applied["error"].is_string() ? applied["error"].get<std::string>() : applied["error"].dump());
            }
            if (confirmed_flag(applied, "pending")) refuse_update(MSG_RULES_NOT_DONE);
            call(*old_client_, "__finish_update__");
            s_.set_phase(UpdatePhase::applied, PHASE_RULES_APPLIED_MESSAGE);
            return;
        }

        candidate_ = s_.options.client_factory(root);
        const auto& offered = candidate_->actions();
        for (const std::string& action : old_client_->actions()) {
            if (std::find(offered.begin(), offered.end(), action) == offered.end()) refuse_update(MSG_ACTION_DROPPED);
        }
        checkpoint();
        const fs::path next_resources = root / "resources";
        BeforePageSwap before;
        {
            std::lock_guard lock(s_.mutex);
            before = s_.before_swap;
            after_ = s_.after_swap;
        }
        if (before) {
            saved_ = before(next_resources);
            page_saved_ = true;
        }
        latch_and_drain();
        s_.set_phase(UpdatePhase::applying, PHASE_APPLYING_MESSAGE);
        bounded_close(*old_client_, false);
        old_closed_ = true;
        checkpoint();
        call(*candidate_, "__activate__");
        {
            std::lock_guard lock(s_.mutex);
            if (s_.closed) throw SwapStopped();  // the candidate is closed below
            s_.client = candidate_;
            s_.resources = next_resources;
            published_ = candidate_;
            candidate_.reset();
        }
        latch(false);
        if (page_saved_ && after_) after_(next_resources, saved_);
        {
            std::lock_guard lock(s_.mutex);
            if (s_.closed) throw SwapStopped();
            s_.packages->activate(candidate_record_);
            s_.active = candidate_record_;
            s_.revision = candidate_record_.value("revision", "");
        }
        s_.set_phase(UpdatePhase::applied, PHASE_APP_APPLIED_MESSAGE);
        applied_ = true;
    }

    void restore_previous() {
        latch_and_drain();
        if (published_) {
            bounded_close(*published_, false);
            published_.reset();
        } else if (candidate_) {
            bounded_close(*candidate_, false);
            candidate_.reset();
        }
        checkpoint();
        s_.packages->restore_active(previous_record_.is_null() ? std::nullopt : std::optional<json>(previous_record_));
        checkpoint();
        restoring_ = s_.options.client_factory(update_root_of(previous_record_));
        checkpoint();
        call(*restoring_, "__activate__");
        std::lock_guard lock(s_.mutex);
        if (s_.closed) throw SwapStopped();  // the restoring client is closed below
        s_.client = restoring_;
        s_.active = previous_record_;
        s_.revision = previous_revision_;
        s_.resources = previous_resources_;
        restoring_.reset();
    }

    void recover(std::string error) {
        if (old_closed_ && !closed()) {
            try {
                restore_previous();
                error += MSG_RESTORED_PREVIOUS;
            } catch (const std::exception& ex) {
                error += std::string(MSG_RESTORE_FAILED) + ex.what();
            }
        } else if (reset_done_ && !closed()) {
            try {
                call(*old_client_, "__finish_update__");
            } catch (const std::exception& ex) {
                error += std::string(MSG_FINISH_FAILED) + ex.what();
            }
        }
        latch(false);
        if (page_saved_ && after_ && !closed()) {
            try {
                after_(previous_resources_, saved_);
            } catch (const std::exception& ex) {
                error += std::string(MSG_PAGE_RESTORE_FAILED) + ex.what();
            }
        }
        error_ = error;
        s_.set_phase(UpdatePhase::error, reset_done_ || old_closed_ ? PHASE_FAILED_AFTER_RESET : PHASE_FAILED_BEFORE_RESET, error);
    }

    void finish() {
        for (std::shared_ptr<EngineClientApi>* left : {&candidate_, &restoring_}) {
            if (!*left) continue;
            try {
                bounded_close(**left, true);
            } catch (const std::exception& ex) {
                std::lock_guard lock(s_.mutex);
                s_.retiring.push_back(*left);
                s_.error += std::string(MSG_RETIRING_CLOSE_FAILED) + ex.what();
                error_ = s_.error;
            }
            left->reset();
        }
        if (target_ && s_.online) {
            std::string revision;
            {
                std::lock_guard lock(s_.mutex);
                revision = s_.revision;
            }
            s_.online->application_result(revision, applied_ ? std::string() : error_);
        }
        std::lock_guard lock(s_.mutex);
        s_.changing = false;
        s_.pending = nullptr;
        s_.update_running = false;
        s_.changed.notify_all();
    }

    EngineHost::State& s_;
    std::string name_;
    std::optional<Document> target_;
    json previous_record_;
    std::string previous_revision_;
    fs::path previous_resources_;
    std::shared_ptr<EngineClientApi> old_client_;
    json candidate_record_;
    std::shared_ptr<EngineClientApi> candidate_;   // started, not published
    std::shared_ptr<EngineClientApi> published_;   // the candidate once published
    std::shared_ptr<EngineClientApi> restoring_;   // started, not published
    AfterPageSwap after_;
    json saved_;
    bool page_saved_ = false;
    bool reset_done_ = false;
    bool old_closed_ = false;
    bool applied_ = false;
    std::string error_;
};

// Starts the replacement for the inbox package `name`; answers the status.
json start_import(EngineHost::State& s, const json& payload, std::optional<Document> target) {
    if (!payload.is_object() || payload.size() != 1 || !payload.contains("name") || !payload["name"].is_string()) {
        refuse_update(MSG_IMPORT_NAME);
    }
    std::unique_lock lock(s.mutex);
    if (s.closed || !s.pending.is_null()) refuse_update(MSG_IMPORT_BUSY);
    if (!target && s.online) {
        const std::string phase = s.online->status().value("phase", "");
        if (phase == "downloading" || phase == "verifying" || phase == "applying") refuse_update(MSG_ONLINE_BUSY);
    }
    if (!s.retiring.empty()) refuse_update(MSG_RETIRING_LEFT);
    const std::string name = payload["name"].get<std::string>();
    s.pending = {{"name", name}};
    s.set_phase(UpdatePhase::cancelling, PHASE_CANCELLING_MESSAGE);
    if (s.update_thread.joinable()) s.update_thread.join();  // it has ended: nothing was pending
    s.update_running = true;
    auto replacement = std::make_shared<Replacement>(s, name, std::move(target));
    s.update_thread = std::thread([replacement] {
        base::set_current_thread_name("mini-package-update");
        replacement->run();
    });
    return s.update_status();
}

bool empty_payload(const json& payload) { return payload.is_object() && payload.empty(); }

}  // namespace

const std::set<std::string>& patch_actions() {
    static const std::set<std::string> s = {"patch_status",         "patch_import",        "patch_choose_file",
                                            "patch_file_status",    "online_update_check", "online_update_apply",
                                            "online_update_status"};
    return s;
}

void EngineHost::State::set_phase(UpdatePhase next, std::string_view text, std::string detail) {
    std::lock_guard lock(mutex);
    phase = next;
    message = text;
    error = std::move(detail);
    changed.notify_all();
}

json EngineHost::State::online_state() const {
    if (online) return online->status();
    return {{"enabled", false},
            {"phase", "disabled"},
            {"message", online_error.empty() ? std::string(ONLINE_DISABLED_MESSAGE) : online_error}};
}

json EngineHost::State::update_status() const {
    std::lock_guard lock(mutex);
    return {{"revision", revision},
            {"pending", pending},
            {"phase", phase_text(phase)},
            {"message", message},
            {"boundary", ""},
            {"error", error},
            {"packages", packages_list},
            {"package_errors", package_errors},
            {"directory", (options.install_root / "updates").string()},
            {"engine_pid", client ? client->engine_pid() : 0},
            {"online", online_state()}};
}

void choose_active_update(EngineHost::State& s) {
    try {
        const auto active = s.packages->validate_active();
        s.active = active ? *active : json();
    } catch (const std::exception& failed) {
        std::optional<json> previous;
        try {
            const json status = s.packages->status();
            if (status.contains("previous") && status["previous"].is_object()) {
                previous = s.packages->validate(status["previous"]);
            }
        } catch (const std::exception&) {
            previous.reset();  // a previous update that fails counts as none
        }
        try {
            s.packages->restore_active(previous);
        } catch (const std::exception&) {
            previous.reset();
        }
        s.active = previous ? *previous : json();
        s.error = std::string(MSG_ACTIVE_UPDATE_FALLBACK) + failed.what();
    }
    if (s.active.is_object()) {
        s.revision = s.active.value("revision", std::string(PACKAGE_REVISION));
        s.resources = fs::path(s.active["root"].get<std::string>()) / "resources";
    } else {
        s.revision = std::string(PACKAGE_REVISION);
        s.resources = s.program_resources;
    }
}

void set_up_online_updates(EngineHost::State& s) {
    const fs::path trust_file = s.program_resources / std::string(update_signature::TRUST_FILE);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(trust_file, ec))) return;
    try {
        const json identity = read_identity_file(s.program_resources / "product-info.json");
        if (!s.trust) {
            // The trust file was found broken when the update store was made.
            update_signature::validate_trust(update_format::read_json(base::read_file(update_format::no_links(trust_file))));
        }
        if (!update_format::text_equals(*s.trust, "product", identity.value("product", ""))) {
            refuse_update(MSG_ONLINE_PRODUCT_DIFFERS);
        }
        OnlineUpdatesOptions o;
        o.install_root = s.options.install_root;
        o.trust = s.trust;
        o.host_version = identity.value("version", "");
        o.import_file = [packages = s.packages](const fs::path& path) { return packages->import_file(path); };
        EngineHost::State* state = &s;
        o.current_info = [state] {
            std::string key;
            fs::path resources;
            std::string revision;
            {
                std::lock_guard lock(state->mutex);
                resources = state->resources;
                revision = state->revision;
                key = resources.string() + '\n' + revision;
                if (state->online_identity && state->online_identity->first == key) return state->online_identity->second;
            }
            const json info = read_identity_file(resources / "product-info.json");
            if (info.value("revision", "") != revision) refuse_update(MSG_CURRENT_IDENTITY_DIFFERS);
            std::lock_guard lock(state->mutex);
            state->online_identity = std::make_pair(key, info);
            return info;
        };
        o.apply = [state](const std::string& name, const Document& catalog) {
            start_import(*state, json{{"name", name}}, catalog);
        };
        if (s.options.online_options) s.options.online_options(o);
        s.online = std::make_unique<OnlineUpdates>(std::move(o));
    } catch (const std::exception& ex) {
        s.online.reset();
        s.online_error = std::string(MSG_ONLINE_SETUP) + ex.what();
    }
}

void stop_update_side(EngineHost::State& s) {
    if (s.online) s.online->close();
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        s.changed.notify_all();
    }
    if (s.update_thread.joinable()) s.update_thread.join();
    s.online.reset();
    s.picker.reset();
}

json answer_patch_action(EngineHost::State& s, const std::string& action, const json& payload) {
    if (action == "patch_choose_file" || action == "patch_file_status") {
        if (!empty_payload(payload)) refuse_update(MSG_PICKER_PAYLOAD);
        UpdateFilePicker* picker;
        {
            std::lock_guard lock(s.mutex);
            if (!s.picker) {
                EngineHost::State* state = &s;
                s.picker = std::make_unique<UpdateFilePicker>(
                    [packages = s.packages](const fs::path& path) { return packages->import_file(path); },
                    s.options.file_chooser, [state] {
                        std::lock_guard inner(state->mutex);
                        return !state->closed && state->pending.is_null();
                    });
            }
            picker = s.picker.get();
        }
        return action == "patch_choose_file" ? picker->start() : picker->status();
    }
    if (action == "online_update_status") {
        if (!empty_payload(payload)) refuse_update(MSG_ONLINE_STATUS_ARGS);
        return s.online_state();
    }
    if (action == "online_update_check" || action == "online_update_apply") {
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) refuse_update(MSG_HOST_CLOSING);
        }
        if (!s.online) refuse_update(s.online_state()["message"].get<std::string>());
        if (action == "online_update_check") {
            bool automatic = false;
            for (const auto& [key, value] : payload.items()) {
                if (key != "automatic" || !value.is_boolean()) refuse_update(MSG_ONLINE_CHECK_ARGS);
                automatic = value.get<bool>();
            }
            return s.online->check(automatic);
        }
        if (!payload.is_object() || payload.size() != 1 || !payload.contains("revision") ||
            !payload["revision"].is_string()) {
            refuse_update(MSG_ONLINE_APPLY_ARGS);
        }
        {
            std::lock_guard lock(s.mutex);
            if (!s.pending.is_null()) refuse_update(MSG_ALREADY_APPLYING);
        }
        return s.online->download_and_apply(payload["revision"].get<std::string>());
    }
    if (action == "patch_status") {
        const json rows = s.packages->list_packages();
        const json errors = s.packages->errors();
        {
            std::lock_guard lock(s.mutex);
            s.packages_list = {{"items", rows}, {"errors", errors}};
        }
        return s.update_status();
    }
    return start_import(s, payload, std::nullopt);  // patch_import
}

}  // namespace mini_torvek
