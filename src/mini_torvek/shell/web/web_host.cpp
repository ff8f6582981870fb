#include "mini_torvek/shell/web/web_host.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/shell/page_document.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "platform/env.hpp"
#include "platform/webview/asset_origin.hpp"

namespace mini_torvek {

bool close_finished(const nlohmann::json& report) {
    auto flag = [&](const char* name) {
        return report.is_object() && report.contains(name) && report[name].is_boolean() && report[name].get<bool>();
    };
    return flag("worker_stopped") && flag("collector_stopped");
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
namespace fs = std::filesystem;
namespace wv = platform::webview;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The first document: an empty page, shown until the view is verified.
constexpr std::string_view BOOTSTRAP_DOCUMENT =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body></body></html>";
// Messages larger than this cannot hold an admissible payload; they are
// refused before they are parsed.
constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = MAX_BRIDGE_PAYLOAD_BYTES + 64 * 1024;
constexpr std::size_t MAX_BRIDGE_DEPTH = 256;

json rejected(const std::string& message) {
    return {{"ok", false}, {"error", {{"code", "host_rejected"}, {"message", message}}}};
}

std::string str(std::string_view text) { return std::string(text); }

// A JavaScript literal for a text (JSON is one).
std::string js_text(const std::string& text) {
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

void warn(std::string_view what) { std::cerr << "torvek window host: " << what << std::endl; }

// The percent of a page-size request, or the zoom message.
int scale_percent(const json& value) {
    if (!value.is_number_integer()) throw std::invalid_argument(str(MSG_ZOOM_RANGE));
    const auto percent = value.get<long long>();
    if (percent < 75 || percent > 150 || percent % 5 != 0) throw std::invalid_argument(str(MSG_ZOOM_RANGE));
    return static_cast<int>(percent);
}

// Decodes one UTF-8 character at `i`; nothing for a malformed one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) >> 6) != 0x2) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return cp;
}

}  // namespace

// --- exports ---

bool valid_export_name(std::string_view name) {
    constexpr std::string_view suffix = ".txt";
    if (!name.ends_with(suffix) || name.find("..") != std::string_view::npos) return false;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < stem.size();) {
        const auto cp = next_code_point(stem, i);
        if (!cp) return false;
        const char32_t c = *cp;
        const bool allowed = (c >= 0xAC00 && c <= 0xD7A3) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '-';
        if (!allowed) return false;
        ++count;
    }
    return count >= 1 && count <= 120;
}

fs::path save_export(const fs::path& location, const json& filename, const json& text) {
    if (!filename.is_string() || !valid_export_name(filename.get_ref<const std::string&>())) {
        throw std::invalid_argument(str(MSG_EXPORT_NAME));
    }
    if (!text.is_string()) throw std::invalid_argument(str(MSG_EXPORT_TEXT));
    const std::string& name = filename.get_ref<const std::string&>();
    const fs::path folder = exports_dir(location);
    fs::path target = plain_data_file(folder / name);
    if (fs::exists(fs::symlink_status(target))) {
        const std::string stem = name.substr(0, name.size() - 4);
        target = plain_data_file(folder / (stem + "-" + base::random_hex(8) + ".txt"));
    }
    // "x": created here or not at all, so an existing file (or a link put in
    // its place) is never written through.
    std::FILE* file = std::fopen(target.c_str(), "wbx");
    if (file == nullptr) {
        throw fs::filesystem_error("export", target, std::error_code(errno, std::generic_category()));
    }
    const std::string& body = text.get_ref<const std::string&>();
    const bool written = std::fwrite("\xEF\xBB\xBF", 1, 3, file) == 3 &&
                         (body.empty() || std::fwrite(body.data(), 1, body.size(), file) == body.size());
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        throw fs::filesystem_error("export", target, std::error_code(EIO, std::generic_category()));
    }
    return target;
}

// --- the engine host as controller ---

EngineHostController::EngineHostController(std::unique_ptr<EngineHost> host) : host_(std::move(host)) {}
EngineHostController::~EngineHostController() = default;

json EngineHostController::request(const std::string& action, const json& payload) {
    return host_->request(action, payload);
}
json EngineHostController::close(Seconds timeout) { return host_->close(timeout); }
std::optional<std::vector<std::string>> EngineHostController::actions() const { return host_->actions(); }
std::optional<fs::path> EngineHostController::resources() const { return host_->resources(); }
void EngineHostController::set_ui_callbacks(BeforePageSwap before, AfterPageSwap after) {
    host_->set_ui_callbacks(std::move(before), std::move(after));
}

std::unique_ptr<WindowController> engine_host_controller(const fs::path& location, ExecutionGuard guard,
                                                        FileChooser chooser) {
    EngineHostOptions options;
    options.file_chooser = std::move(chooser);
    options.location = location;
    options.install_root = install_dir();
    options.execution_guard = std::move(guard);
    return std::make_unique<EngineHostController>(std::make_unique<EngineHost>(std::move(options)));
}

// --- the host ---

namespace {

// What the host's threads share with work handed to the GUI thread. Work
// posted to the GUI thread holds it by shared pointer, so work that runs (or
// is dropped) after the host has gone touches nothing freed.
struct Shared {
    // Guards every field below.
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool document_ready = false;
    bool closing_started = false;
    bool close_thread_started = false;
    bool close_allowed = false;
    bool window_created = false;
    bool window_shown = false;
    bool window_destroyed = false;
    bool loop_ended = false;
    bool close_pending = false;  // asked to close before the window existed
    std::set<std::string> allowed_documents;
    AssetManifest manifest;
    std::string last_loaded;           // URI of the last document that loaded
    unsigned long loads = 0;           // documents loaded so far
    std::function<void(const std::string&, const std::string&)> observer;

    void notify() { changed.notify_all(); }
    void observe(const std::string& kind, const std::string& uri) {
        if (observer) observer(kind, uri);
    }
};

template <class T>
struct Slot {
    std::optional<T> value;
    bool dropped = false;
};

}  // namespace

struct WebHost::State {
    LaunchOptions options;
    std::shared_ptr<Shared> sh = std::make_shared<Shared>();
    fs::path location;
    fs::path runtime;
    fs::path program_resources;
    fs::path page_resources;
    std::string bootstrap_uri;
    std::optional<std::string> page_document;
    std::unique_ptr<WindowController> controller;
    std::unique_ptr<wv::WebViewWindow> window;
    WebHost* self = nullptr;

    // The first start-up failure; its own lock so only the first counts.
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    std::jthread failure_thread;

    std::jthread start_thread;
    std::jthread document_thread;
    std::vector<std::jthread> close_threads;  // GUI thread only

    // --- helpers ---

    bool flag(bool Shared::*member) const {
        std::lock_guard lock(sh->mutex);
        return (*sh).*member;
    }

    // Hands `start` to the GUI thread and waits for it to call its finish
    // callback; nothing when the window is gone, the loop has ended or the
    // time is up.
    template <class T>
    std::optional<T> await_gui(std::function<void(std::function<void(T)>)> start, milliseconds timeout) {
        auto slot = std::make_shared<Slot<T>>();
        auto shared = sh;
        // Released with the last copy of the work and its finish callback:
        // work that never ran or never finished counts as dropped.
        std::shared_ptr<void> marker(nullptr, [shared, slot](void*) {
            {
                std::lock_guard lock(shared->mutex);
                if (!slot->value) slot->dropped = true;
            }
            shared->notify();
        });
        std::function<void(T)> finish = [shared, slot, marker](T value) {
            {
                std::lock_guard lock(shared->mutex);
                slot->value = std::move(value);
            }
            shared->notify();
        };
        {
            // Posting under the lock: the window object is released only
            // after loop_ended is set.
            std::lock_guard lock(sh->mutex);
            if (sh->window_destroyed || sh->loop_ended || !window) return std::nullopt;
            window->post([start = std::move(start), finish = std::move(finish)]() mutable { start(std::move(finish)); });
        }
        marker.reset();
        finish = nullptr;
        std::unique_lock lock(sh->mutex);
        sh->changed.wait_for(lock, timeout, [&] { return slot->value || slot->dropped || sh->loop_ended; });
        return slot->value;
    }

    wv::ScriptResult script(const std::string& body, milliseconds timeout) {
        auto* view = window.get();
        auto result = await_gui<wv::ScriptResult>(
            [view, body](std::function<void(wv::ScriptResult)> finish) {
                view->execute_script_async(body, [finish](const wv::ScriptResult& r) { finish(r); });
            },
            timeout);
        return result.value_or(wv::ScriptResult{false, "", "no answer from the page"});
    }

    // Waits until `done` holds, or `stop` holds, or the deadline passes.
    // Answers 1 for done, 0 for stopped, -1 for timed out.
    int wait(const std::function<bool()>& done, const std::function<bool()>& stop, Clock::time_point deadline) {
        std::unique_lock lock(sh->mutex);
        const bool ended = sh->changed.wait_until(lock, deadline, [&] { return done() || stop(); });
        if (!ended) return -1;
        return done() ? 1 : 0;
    }

    // --- start-up failure ---

    void startup_failure(const std::string& text) {
        std::lock_guard failure_lock(failure_mutex);
        {
            std::lock_guard lock(sh->mutex);
            if (failure || sh->closing_started) return;
            failure = text;
            sh->closing_started = true;
            sh->ready = false;
        }
        sh->notify();
        failure_thread = std::jthread([this] {
            base::set_current_thread_name("mini-web-startup-failure");
            try {
                controller->close(Seconds{0.0});
            } catch (const std::exception& ex) {
                warn(std::string("controller close after a failed start: ") + ex.what());
            }
            auto* view = window.get();
            if (view) view->post([view] { view->destroy(); });
        });
    }

    void close_controller_until_finished() {
        for (;;) {
            try {
                if (close_finished(controller->close(options.timings.close_attempt))) return;
            } catch (const std::exception& ex) {
                warn(std::string("controller close: ") + ex.what());
            }
            std::this_thread::sleep_for(options.timings.close_pause);
        }
    }

    // --- guards ---

    void on_navigation(wv::NavigationStartingEventArgs& e) {
        bool allowed;
        {
            std::lock_guard lock(sh->mutex);
            allowed = !sh->closing_started && sh->allowed_documents.count(e.uri) > 0;
        }
        if (!allowed) {
            e.cancel = true;
            sh->observe("navigation", e.uri);
        }
    }

    void on_resource(wv::WebResourceRequestedEventArgs& e) {
        bool allowed;
        {
            std::lock_guard lock(sh->mutex);
            allowed = sh->allowed_documents.count(e.uri) > 0 || e.uri.rfind("data:", 0) == 0 ||
                      (e.method == "GET" && allowed_asset_uri(e.uri, sh->manifest));
        }
        if (!allowed) {
            e.response = wv::WebResourceResponse{403, "Blocked", "text/plain", ""};
            sh->observe("resource", e.uri);
        }
    }

    // The stand-in view runs its helpers only from the folder it was built
    // with, which the preflight verified; what is left to check is that the
    // launch named that folder, and the version.
    std::string assert_fixed_engine() {
        const auto named = platform::get_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
        std::error_code ec;
        if (!named || named->empty() || fs::weakly_canonical(*named, ec) != fs::weakly_canonical(runtime, ec) || ec) {
            throw std::runtime_error(str(MSG_FIXED_RUNTIME_PATH));
        }
        return window->browser_version();
    }

    void install_guards() {
        if (!window) throw std::runtime_error(str(MSG_NO_CONTROL));
        {
            std::lock_guard lock(sh->mutex);
            sh->allowed_documents = {"about:blank", bootstrap_uri};
            if (page_document) sh->allowed_documents.insert(wv::document_uri(*page_document));
            sh->manifest = asset_paths(page_resources / "web-ui");
        }
        window->set_navigation_starting_handler([this](wv::NavigationStartingEventArgs& e) { on_navigation(e); });
        // The view is initialized together with its window, so its
        // initialization is handled at once as a success.
        initialized(true, "");
    }

    void initialized(bool success, const std::string& error) {
        if (flag(&Shared::closing_started)) return;
        try {
            if (!success) throw std::runtime_error(str(MSG_CONTROL_INIT_FAILED) + error);
            assert_fixed_engine();
            window->set_virtual_host_name_to_folder_mapping(page_resources / "web-ui");
            // Developer tools, menus, accelerators, script dialogs and zoom
            // gestures are off in this view from its creation.
            auto shared = sh;
            window->set_new_window_requested_handler(
                [shared](const wv::NewWindowRequestedEventArgs& e) { shared->observe("new_window", e.uri); });
            window->set_download_starting_handler(
                [shared](const wv::DownloadStartingEventArgs& e) { shared->observe("download", e.uri); });
            window->set_permission_requested_handler(
                [shared](const wv::PermissionRequestedEventArgs& e) { shared->observe("permission", e.kind); });
            window->set_web_resource_requested_handler([this](wv::WebResourceRequestedEventArgs& e) { on_resource(e); });
            {
                std::lock_guard lock(sh->mutex);
                if (!sh->closing_started) sh->ready = true;
            }
            sh->notify();
            if (page_document) {
                document_thread = std::jthread([this] { load_document(); });
            } else {
                {
                    std::lock_guard lock(sh->mutex);
                    sh->document_ready = true;
                }
                sh->notify();
            }
        } catch (const std::exception& ex) {
            {
                std::lock_guard lock(sh->mutex);
                sh->ready = false;
            }
            if (!flag(&Shared::closing_started)) startup_failure(ex.what());
        }
    }

    // Loads a document from memory and waits for it: 1 once loaded, 0 when a
    // close started or `ready` was cleared, -1 when the deadline passed.
    int load_and_wait(const std::string& html, Clock::time_point deadline) {
        const std::string uri = wv::document_uri(html);
        unsigned long before;
        {
            std::lock_guard lock(sh->mutex);
            before = sh->loads;
        }
        auto* view = window.get();
        view->post([view, html] { view->navigate_to_string(html); });
        return wait([&] { return sh->loads > before && sh->last_loaded == uri; },
                    [&] { return sh->closing_started || !sh->ready; }, deadline);
    }

    void load_document() {
        base::set_current_thread_name("mini-web-document");
        try {
            const auto deadline = Clock::now() + options.timings.load_step;
            const int shown = wait([&] { return sh->loads > 0 && sh->last_loaded == bootstrap_uri && sh->window_shown; },
                                   [&] { return sh->closing_started || !sh->ready; }, deadline);
            if (shown < 0) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
            if (shown == 0) return;
            const int loaded = load_and_wait(*page_document, deadline);
            if (loaded < 0) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
            if (loaded == 0) return;
            {
                std::lock_guard lock(sh->mutex);
                sh->document_ready = true;
            }
            sh->notify();
        } catch (const std::exception& ex) {
            {
                std::lock_guard lock(sh->mutex);
                sh->ready = false;
            }
            if (!flag(&Shared::closing_started)) startup_failure(ex.what());
        }
    }

    void start_callback() {
        base::set_current_thread_name("mini-web-start");
        try {
            auto deadline = Clock::now() + options.timings.load_step;
            int outcome = wait([&] { return sh->ready; }, [&] { return sh->closing_started; }, deadline);
            if (outcome < 0) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
            if (outcome == 0) return;
            deadline = Clock::now() + options.timings.load_step;
            outcome = wait([&] { return sh->document_ready; }, [&] { return sh->closing_started || !sh->ready; },
                           deadline);
            if (outcome < 0) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
            if (outcome == 0) return;
            if (options.ready_callback) options.ready_callback(*self, *controller);
        } catch (const std::exception& ex) {
            startup_failure(ex.what());
        }
    }

    // --- page bridge ---

    std::vector<std::string> admitted() const {
        std::vector<std::string> out = {"ui_scale"};
        const auto named = controller->actions();
        const auto& list = named ? *named : options.default_actions;
        out.insert(out.end(), list.begin(), list.end());
        return out;
    }

    json bridge(const json& action, const json& given) {
        if (!flag(&Shared::ready)) return rejected(str(MSG_BRIDGE_NOT_VERIFIED));
        const auto allowed = admitted();
        if (!action.is_string() ||
            std::find(allowed.begin(), allowed.end(), action.get_ref<const std::string&>()) == allowed.end()) {
            return rejected(str(MSG_BRIDGE_NOT_ALLOWED));
        }
        const std::string& name = action.get_ref<const std::string&>();
        const json payload = given.is_null() ? json::object() : given;
        if (!payload.is_object()) return rejected(str(MSG_BRIDGE_NOT_OBJECT));
        if (payload.dump(-1, ' ', false, json::error_handler_t::strict).size() > MAX_BRIDGE_PAYLOAD_BYTES) {
            return rejected(str(MSG_BRIDGE_TOO_LARGE));
        }
        if (name == "ui_scale") {
            if (payload.size() != 1 || !payload.contains("percent")) return rejected(str(MSG_SCALE_PERCENT_ONLY));
            const int percent = scale_percent(payload["percent"]);
            const double factor = zoom(percent);
            return {{"ok", true}, {"data", {{"percent", percent}, {"zoom_factor", factor}}}};
        }
        json answer = controller->request(name, payload);
        if ((name == "acquisition_export" || name == "history_export") && answer.is_object() &&
            answer.value("ok", false) == true && answer.contains("data") && answer["data"].is_object()) {
            json& data = answer["data"];
            const fs::path saved = save_export(location, data.value("filename", json()), data.value("text", json()));
            data["saved_path"] = saved.string();
        }
        return answer;
    }

    json bridge_message(const std::string& message) {
        try {
            if (!flag(&Shared::ready)) return rejected(str(MSG_BRIDGE_NOT_VERIFIED));
            if (message.size() > MAX_BRIDGE_MESSAGE_BYTES) return rejected(str(MSG_BRIDGE_TOO_LARGE));
            const json parsed = base::parse_strict(message, {MAX_BRIDGE_MESSAGE_BYTES, MAX_BRIDGE_DEPTH, false});
            if (!parsed.is_object()) return rejected(str(MSG_BRIDGE_NOT_ALLOWED));
            return bridge(parsed.value("action", json()), parsed.value("payload", json()));
        } catch (const std::exception& ex) {
            return rejected(ex.what());
        }
    }

    // --- page size ---

    struct ZoomOutcome {
        double factor = 0;
        std::string error;
    };

    double zoom(int percent) {
        try {
            return apply_zoom(percent);
        } catch (const std::exception& ex) {
            throw std::runtime_error(str(MSG_ZOOM_FAILED) + ex.what());
        }
    }

    double apply_zoom(int percent) {
        scale_percent(json(percent));
        {
            std::lock_guard lock(sh->mutex);
            if (!sh->ready || sh->closing_started) throw std::runtime_error(str(MSG_ZOOM_NOT_READY));
        }
        if (!window) throw std::runtime_error(str(MSG_ZOOM_NO_VIEW));
        auto* view = window.get();
        auto shared = sh;
        std::optional<ZoomOutcome> outcome;
        try {
            outcome = await_gui<ZoomOutcome>(
                [view, shared, percent](std::function<void(ZoomOutcome)> finish) {
                    {
                        std::lock_guard lock(shared->mutex);
                        if (shared->closing_started || !shared->ready) return finish({0, str(MSG_ZOOM_CLOSING)});
                        if (shared->window_destroyed) return finish({0, str(MSG_ZOOM_VIEW_GONE)});
                    }
                    const double wanted = percent / 100.0;
                    view->set_zoom_factor(wanted);
                    const double read = view->zoom_factor();
                    if (std::fabs(read - wanted) >= 0.000001) return finish({read, str(MSG_ZOOM_READBACK)});
                    finish({read, ""});
                },
                options.timings.gui_answer);
        } catch (const std::exception& ex) {
            throw std::runtime_error(str(MSG_ZOOM_HANDOFF) + ex.what());
        }
        if (!outcome) throw std::runtime_error(str(MSG_ZOOM_NO_RESULT));
        if (!outcome->error.empty()) throw std::runtime_error(outcome->error);
        return outcome->factor;
    }

    // --- settings flush and close dialog ---

    void flush_settings() {
        static const std::string body = R"JS(
const ui = window.TorvekUI;
if (!ui || !ui.state || ui.state.ready !== true) return { ok: true };
const shell = document.querySelector(".app-shell");
if (shell) shell.inert = true;
try {
  await ui.flushSave();
  return { ok: true };
} catch (error) {
  return { ok: false, message: error && error.message ? String(error.message) : String(error) };
})JS";
        const auto result = script(body, options.timings.settings_flush);
        if (!result.ok && result.error == "no answer from the page") throw std::runtime_error(str(MSG_FLUSH_NO_ANSWER));
        json answer;
        if (result.ok) {
            try {
                answer = json::parse(result.json);
            } catch (const json::exception&) {
                answer = nullptr;
            }
        }
        if (answer.is_object() && answer.value("ok", json()) == json(true)) return;
        if (answer.is_object() && answer.contains("message") && answer["message"].is_string() &&
            !answer["message"].get<std::string>().empty()) {
            throw std::runtime_error(answer["message"].get<std::string>());
        }
        throw std::runtime_error(str(MSG_FLUSH_UNKNOWN));
    }

    void set_page_closing(bool closing) {
        const auto result = script(std::string("if (window.TorvekUI) TorvekUI.setClosing(") + (closing ? "true" : "false") +
                                       "); return true;",
                                   options.timings.load_step);
        if (!result.ok) warn("page did not take the closing state: " + result.error);
    }

    void show_close_dialog(std::string_view title, const std::string& message) {
        const std::string body = "const title = " + js_text(str(title)) + ";\nconst message = " + js_text(message) +
                                 ";\n" + R"JS(
document.body.inert = false;
const shell = document.querySelector(".app-shell");
if (shell) shell.inert = false;
const dialog = document.getElementById("app-dialog");
dialog.inert = false;
document.getElementById("dialog-title").textContent = title;
document.getElementById("dialog-content").textContent = message;
const actions = document.getElementById("dialog-actions");
actions.replaceChildren();
const confirm = document.createElement("button");
confirm.type = "button";
confirm.textContent = "확인";
confirm.addEventListener("click", function () { dialog.close(); });
actions.appendChild(confirm);
if (!dialog.open) dialog.showModal();
return true;)JS";
        const auto result = script(body, options.timings.load_step);
        if (!result.ok || result.json != "true") {
            throw std::runtime_error("close dialog: " + (result.ok ? result.json : result.error));
        }
    }

    // --- close sequence ---

    void on_closing(wv::ClosingEventArgs& e) {
        {
            std::lock_guard lock(sh->mutex);
            if (sh->close_allowed) return;
            e.cancel = true;
            if (sh->close_thread_started) return;
            sh->closing_started = true;
            sh->close_thread_started = true;
        }
        sh->notify();
        close_threads.emplace_back([this] { close_sequence(); });
    }

    void close_sequence() {
        base::set_current_thread_name("mini-web-close");
        try {
            set_page_closing(true);
            bool flush;
            {
                std::lock_guard lock(sh->mutex);
                flush = sh->ready && sh->document_ready;
            }
            if (flush) flush_settings();
        } catch (const std::exception& ex) {
            {
                std::lock_guard lock(sh->mutex);
                sh->closing_started = false;
                sh->close_thread_started = false;
            }
            sh->notify();
            const std::string message = std::string(ex.what()) + "\n" + str(MSG_CLOSE_KEPT);
            set_page_closing(false);
            try {
                show_close_dialog(DIALOG_SAVE_TITLE, message);
            } catch (const std::exception& shown) {
                warn(shown.what());
                if (controller->has_status_line()) controller->set_status_line(str(STATUS_SAVE_HELD) + message);
            }
            return;
        }
        try {
            {
                std::lock_guard lock(sh->mutex);
                sh->ready = false;
            }
            sh->notify();
            const auto deadline = Clock::now() + options.timings.engine_close;
            while (!close_finished(controller->close(options.timings.close_attempt))) {
                if (Clock::now() >= deadline) throw std::runtime_error(str(MSG_CLOSE_DELAYED));
                std::this_thread::sleep_for(options.timings.close_pause);
            }
            {
                std::lock_guard lock(sh->mutex);
                sh->close_allowed = true;
            }
            auto* view = window.get();
            view->post([view] { view->destroy(); });
        } catch (const std::exception& ex) {
            {
                std::lock_guard lock(sh->mutex);
                sh->close_allowed = false;
            }
            const std::string message =
                std::string(ex.what()) + "\n" + str(MSG_CLOSE_RETRY) + "\n" + str(MSG_CLOSE_NOTHING_LOST);
            try {
                show_close_dialog(DIALOG_SHUTDOWN_TITLE, message);
            } catch (const std::exception& shown) {
                warn(shown.what());
            }
            {
                std::lock_guard lock(sh->mutex);
                sh->closing_started = false;
                sh->close_thread_started = false;
            }
            sh->notify();
        }
    }

    // --- the update file dialog ---

    // Runs the dialog on the GUI thread, owned by this window; waits as long
    // as the user keeps it open (the window's end ends the wait).
    std::optional<fs::path> choose_update_file() {
        auto* view = window.get();
        const wv::OpenFileDialog dialog{str(PICKER_TITLE), str(PICKER_FILTER_NAME), str(PICKER_FILTER_PATTERN),
                                        install_dir()};
        const auto chosen = await_gui<std::optional<fs::path>>(
            [view, dialog](std::function<void(std::optional<fs::path>)> finish) {
                view->choose_open_file(dialog, std::move(finish));
            },
            std::chrono::hours(24 * 365));
        return chosen ? *chosen : std::nullopt;
    }

    // --- page swap ---

    void asset_swap(const fs::path& resources, const std::string& document) {
        auto* view = window.get();
        auto shared = sh;
        const fs::path folder = resources / "web-ui";
        const std::string uri = wv::document_uri(document);
        const auto error = await_gui<std::string>(
            [view, shared, folder, uri](std::function<void(std::string)> finish) {
                try {
                    AssetManifest manifest = asset_paths(folder);
                    view->set_virtual_host_name_to_folder_mapping(folder);
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->manifest = std::move(manifest);
                        shared->allowed_documents.insert(uri);
                    }
                    finish("");
                } catch (const std::exception& ex) {
                    finish(ex.what());
                }
            },
            options.timings.gui_answer);
        if (!error) throw std::runtime_error(str(MSG_SWAP_NOT_READY));
        if (!error->empty()) throw std::runtime_error(*error);
    }

    json before_swap(const fs::path& next_resources) {
        page_html(next_resources);  // the next page must build before anything changes
        const auto captured = script(R"JS(
document.body.inert = true;
for (const dialog of document.querySelectorAll("dialog")) dialog.inert = true;
return window.TorvekUI.capturePatchState();)JS",
                                     options.timings.load_step);
        std::optional<json> saved;
        try {
            if (!captured.ok) throw std::runtime_error(captured.error);
            saved = json::parse(captured.json);
            flush_settings();
        } catch (const std::exception&) {
            std::string restore = R"JS(
document.body.inert = false;
for (const dialog of document.querySelectorAll("dialog")) dialog.inert = false;
const shell = document.querySelector(".app-shell");
if (shell) shell.inert = false;
)JS";
            if (saved) restore += "return window.TorvekUI.restorePatchState(" + saved->dump() + ");";
            const auto restored = script(restore, options.timings.load_step);
            if (!restored.ok) warn("page state not restored: " + restored.error);
            throw;
        }
        return *saved;
    }

    void after_swap(const fs::path& resources, const json& saved) {
        if (flag(&Shared::closing_started)) return;
        {
            std::lock_guard lock(sh->mutex);
            sh->document_ready = false;
        }
        const std::string document = page_html(resources);
        asset_swap(resources, document);
        // A load that has not finished in time is not a failure of its own:
        // the page may still come up within the readiness wait below, and if
        // it does not, that wait reports the swap's failure. Until the new
        // document has loaded, the old page may still answer, so it is not asked.
        const std::string uri = wv::document_uri(document);
        if (load_and_wait(document, Clock::now() + options.timings.load_step) == 0) return;
        const std::string check = saved.is_null()
                                      ? std::string("return !!(window.TorvekUI && TorvekUI.state.ready === true);")
                                      : "return !!(window.TorvekUI && TorvekUI.restorePatchState(" + saved.dump() + "));";
        const auto deadline = Clock::now() + options.timings.load_step;
        while (Clock::now() < deadline) {
            if (flag(&Shared::closing_started)) return;
            bool loaded;
            {
                std::lock_guard lock(sh->mutex);
                loaded = sh->last_loaded == uri;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            const auto answer = loaded ? script(check, std::max(left, milliseconds(1))) : wv::ScriptResult{};
            if (answer.ok && answer.json == "true") {
                const std::string title = mini_torvek::window_title(resources);
                auto* view = window.get();
                view->post([view, title] { view->set_title(title); });
                {
                    std::lock_guard lock(sh->mutex);
                    page_resources = resources;
                    sh->document_ready = true;
                }
                sh->notify();
                return;
            }
            std::unique_lock lock(sh->mutex);
            sh->changed.wait_for(lock, milliseconds(100), [&] { return sh->closing_started; });
        }
        throw std::runtime_error(str(MSG_SWAP_NOT_READY));
    }

    // --- the window's life ---

    void run() {
        // Per-monitor DPI awareness is a Windows setting; the toolkit here
        // scales by itself.
        location = contained_directory(options.location ? *options.location : data_dir());
        const fs::path runtime_section = runtime_dir(location);
        runtime = runtime_preflight();
        InstanceLock lock(runtime_section / str(INSTANCE_LOCK_NAME));
        BrowserEnvironment browser(runtime_section, runtime);
        if (!wv::initialize_gui()) throw std::runtime_error(str(MSG_TOOLKIT_UNAVAILABLE));

        auto shared = sh;
        ExecutionGuard guard = [shared] {
            {
                std::lock_guard lock(shared->mutex);
                if (!shared->ready) throw std::runtime_error(str(MSG_GUARD_NOT_READY));
            }
            assert_no_other_mini();
        };
        controller = options.controller_factory
                         ? options.controller_factory(location, guard)
                         : engine_host_controller(location, guard, [this] { return choose_update_file(); });
        try {
            create_window(browser.profile());
        } catch (...) {
            window.reset();
            close_controller_until_finished();
            throw;
        }
        if (options.before_verified) options.before_verified(*window);
        try {
            install_guards();
        } catch (const std::exception& ex) {
            startup_failure(ex.what());
        }
        if (controller->offers_ui_callbacks()) {
            controller->set_ui_callbacks([this](const fs::path& next) { return before_swap(next); },
                                         [this](const fs::path& r, const json& saved) { after_swap(r, saved); });
        }
        window->set_closing_handler([this](wv::ClosingEventArgs& e) { on_closing(e); });
        if (!options.hidden) window->show();
        bool close_pending;
        {
            std::lock_guard guard_lock(sh->mutex);
            sh->window_shown = true;
            close_pending = sh->close_pending;
        }
        sh->notify();
        if (close_pending) window->post([view = window.get()] { view->close(); });
        start_thread = std::jthread([this] { start_callback(); });
        if (!flag(&Shared::window_destroyed)) wv::run_message_loop();

        {
            std::lock_guard guard_lock(sh->mutex);
            sh->closing_started = true;
            sh->ready = false;
            sh->loop_ended = true;
        }
        sh->notify();
        // Every thread of the host watches closing_started or loop_ended and
        // ends promptly; none waits on the GUI thread any more.
        for (auto& t : close_threads) t.join();
        if (start_thread.joinable()) start_thread.join();
        if (document_thread.joinable()) document_thread.join();
        {
            std::lock_guard failure_lock(failure_mutex);
            if (failure_thread.joinable()) failure_thread.join();
        }
        close_controller_until_finished();
        if (controller->offers_ui_callbacks()) controller->set_ui_callbacks({}, {});
        window.reset();
        wv::pump_messages_until([] { return false; }, milliseconds(0));
        std::lock_guard failure_lock(failure_mutex);
        if (failure) throw StartupFailure(*failure);
    }

    void create_window(const fs::path& profile) {
        const auto named = controller->resources();
        page_resources = named ? *named : program_resources;
        page_document = page_html(page_resources);
        const std::string title = mini_torvek::window_title(page_resources);
        wv::WindowOptions o;
        o.title = title;
        o.icon = program_resources / "torvek-character.ico";
        o.hidden = true;  // shown once the guards are in place
        o.user_data_folder = profile;
        window = std::make_unique<wv::WebViewWindow>(o);
        window->set_web_message_received_handler([this](const std::string& message) {
            return bridge_message(message).dump(-1, ' ', false, json::error_handler_t::replace);
        });
        auto shared = sh;
        window->set_navigation_completed_handler([shared](const wv::NavigationCompletedEventArgs& e) {
            if (!e.is_success) return;
            {
                std::lock_guard lock(shared->mutex);
                shared->last_loaded = e.uri;
                ++shared->loads;
            }
            shared->notify();
        });
        window->set_destroyed_handler([shared] {
            {
                std::lock_guard lock(shared->mutex);
                shared->window_destroyed = true;
            }
            shared->notify();
            wv::quit_message_loop();
        });
        bootstrap_uri = wv::document_uri(BOOTSTRAP_DOCUMENT);
        window->navigate_to_string(std::string(BOOTSTRAP_DOCUMENT));
        {
            std::lock_guard lock(sh->mutex);
            sh->window_created = true;
        }
    }
};

WebHost::WebHost(LaunchOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->self = this;
    state_->sh->observer = state_->options.guard_observer;
    state_->program_resources =
        state_->options.program_resources ? *state_->options.program_resources : resource_dir();
}

WebHost::~WebHost() = default;

void WebHost::run() {
    try {
        state_->run();
    } catch (const StartupFailure&) {
        throw;
    } catch (const std::exception& ex) {
        throw StartupFailure(ex.what());
    }
}

json WebHost::request(const json& action, const json& payload) {
    try {
        return state_->bridge(action, payload);
    } catch (const std::exception& ex) {
        return rejected(ex.what());
    }
}

void WebHost::request_close() {
    State& s = *state_;
    std::lock_guard lock(s.sh->mutex);
    if (!s.sh->window_shown) {
        s.sh->close_pending = true;
        return;
    }
    if (s.sh->window_destroyed || s.sh->loop_ended) return;
    auto* view = s.window.get();
    view->post([view] { view->close(); });
}

wv::ScriptResult WebHost::run_script(const std::string& body, milliseconds timeout) {
    return state_->script(body, timeout);
}

std::string WebHost::capture_page(const fs::path& png, milliseconds timeout) {
    auto* view = state_->window.get();
    if (!view) return "no window";
    const auto outcome = state_->await_gui<std::string>(
        [view, png](std::function<void(std::string)> finish) {
            view->capture_preview_async(png, [finish](bool ok, const std::string& error) {
                finish(ok ? std::string() : (error.empty() ? std::string("capture failed") : error));
            });
        },
        timeout);
    return outcome.value_or("no capture");
}

bool WebHost::ready() const { return state_->flag(&Shared::ready); }
bool WebHost::document_ready() const { return state_->flag(&Shared::document_ready); }
bool WebHost::window_closed() const { return state_->flag(&Shared::window_destroyed); }

std::string WebHost::window_title() const {
    auto* view = state_->window.get();
    if (!view) return {};
    auto title = state_->await_gui<std::string>(
        [view](std::function<void(std::string)> finish) { finish(view->title()); }, state_->options.timings.gui_answer);
    return title.value_or("");
}

double WebHost::zoom_factor() const {
    auto* view = state_->window.get();
    if (!view) return 0;
    auto factor = state_->await_gui<double>(
        [view](std::function<void(double)> finish) { finish(view->zoom_factor()); }, state_->options.timings.gui_answer);
    return factor.value_or(0);
}

void launch(LaunchOptions options) { WebHost(std::move(options)).run(); }

}  // namespace mini_torvek
