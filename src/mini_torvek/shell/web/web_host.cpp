#include "mini_torvek/shell/web/web_host.hpp"
#include "mini_torvek/shell/web/web_host_state.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/diagnostics.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/shell/page/page_document.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/shell/update_file_picker.hpp"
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

// The answer as the page's script receives it: written by the strict writer,
// which takes about half the time of the library's dump on a 200-item queue
// status, and ASCII-escaped, so the page holds it as a one-byte string. A
// value that writer refuses (a non-finite number, a text that is not UTF-8)
// goes through the library's dump, which replaces bad bytes.
std::string page_reply_text(const json& answer) {
    try {
        return base::dump_canonical(answer, base::CanonicalStyle{true, true, -1});
    } catch (const base::JsonError&) {
        return answer.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

// An answer the controller gave as text, in the same form without reading
// it again: the escapes are the only change.
std::string page_text(std::string_view answer) {
    try {
        return base::ascii_escaped(answer);
    } catch (const base::JsonError& ex) {
        return page_reply_text({{"ok", false}, {"error", {{"code", "engine_request_failed"}, {"message", ex.what()}}}});
    }
}

}  // namespace

namespace web_host_internal {

json rejected(const std::string& message) {
    return {{"ok", false}, {"error", {{"code", "host_rejected"}, {"message", message}}}};
}

std::string str(std::string_view text) { return std::string(text); }

std::string js_text(const std::string& text) {
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

void warn(std::string_view what) { base::diagnostic("torvek window host: " + std::string(what)); }

int scale_percent(const json& value) {
    if (!value.is_number_integer()) throw std::invalid_argument(str(MSG_ZOOM_RANGE));
    const auto percent = value.get<long long>();
    if (percent < 75 || percent > 150 || percent % 5 != 0) throw std::invalid_argument(str(MSG_ZOOM_RANGE));
    return static_cast<int>(percent);
}

}  // namespace web_host_internal

using namespace web_host_internal;

// --- the engine host as controller ---

EngineHostController::EngineHostController(std::unique_ptr<EngineHost> host) : host_(std::move(host)) {}
EngineHostController::~EngineHostController() = default;

json EngineHostController::request(const std::string& action, const json& payload) {
    return host_->request(action, payload);
}
std::optional<std::string> EngineHostController::request_text(const std::string& action, const json& payload) {
    return host_->request_text(action, payload);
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

void WebHost::State::failed_start(const std::exception& ex) {
    {
        std::lock_guard lock(sh->mutex);
        sh->ready = false;
    }
    if (!flag(&Shared::closing_started)) startup_failure(ex.what());
}

void WebHost::State::startup_failure(const std::string& text) {
    std::lock_guard failure_lock(failure_mutex);
    {
        std::lock_guard lock(sh->mutex);
        if (failure || sh->closing_started()) return;
        failure = text;
        sh->move(ClosePhase::stopping);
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

void WebHost::State::on_navigation(wv::NavigationStartingEventArgs& e) {
    bool allowed;
    {
        std::lock_guard lock(sh->mutex);
        allowed = !sh->closing_started() && sh->allowed_documents.count(e.uri) > 0;
    }
    if (!allowed) {
        e.cancel = true;
        sh->observe("navigation", e.uri);
    }
}

void WebHost::State::on_resource(wv::WebResourceRequestedEventArgs& e) {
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

std::string WebHost::State::assert_fixed_engine() {
    const auto named = platform::get_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    std::error_code ec;
    if (!named || named->empty() || fs::weakly_canonical(*named, ec) != fs::weakly_canonical(runtime, ec) || ec) {
        throw std::runtime_error(str(MSG_FIXED_RUNTIME_PATH));
    }
    return window->browser_version();
}

void WebHost::State::install_guards() {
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

void WebHost::State::initialized(bool success, const std::string& error) {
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
            if (!sh->closing_started()) sh->ready = true;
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
        failed_start(ex);
    }
}

WebHost::State::WaitEnd WebHost::State::load_and_wait(const std::string& html, Clock::time_point deadline) {
    const std::string uri = wv::document_uri(html);
    unsigned long before;
    {
        std::lock_guard lock(sh->mutex);
        before = sh->loads;
    }
    auto* view = window.get();
    view->post([view, html] { view->navigate_to_string(html); });
    return wait([&] { return sh->loads > before && sh->last_loaded == uri; },
                [&] { return sh->closing_started() || !sh->ready; }, deadline);
}

void WebHost::State::load_document() {
    base::set_current_thread_name("mini-web-document");
    try {
        const auto deadline = Clock::now() + options.timings.load_step;
        const WaitEnd shown = wait([&] { return sh->loads > 0 && sh->last_loaded == bootstrap_uri && sh->window_shown(); },
                               [&] { return sh->closing_started() || !sh->ready; }, deadline);
        if (shown == WaitEnd::timed_out) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
        if (shown == WaitEnd::stopped) return;
        const WaitEnd loaded = load_and_wait(*page_document, deadline);
        if (loaded == WaitEnd::timed_out) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
        if (loaded == WaitEnd::stopped) return;
        {
            std::lock_guard lock(sh->mutex);
            sh->document_ready = true;
        }
        sh->notify();
    } catch (const std::exception& ex) {
        failed_start(ex);
    }
}

void WebHost::State::start_callback() {
    base::set_current_thread_name("mini-web-start");
    try {
        auto deadline = Clock::now() + options.timings.load_step;
        WaitEnd outcome = wait([&] { return sh->ready; }, [&] { return sh->closing_started(); }, deadline);
        if (outcome == WaitEnd::timed_out) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
        if (outcome == WaitEnd::stopped) return;
        deadline = Clock::now() + options.timings.load_step;
        outcome = wait([&] { return sh->document_ready; }, [&] { return sh->closing_started() || !sh->ready; },
                       deadline);
        if (outcome == WaitEnd::timed_out) throw std::runtime_error(str(MSG_CONNECT_TIMEOUT));
        if (outcome == WaitEnd::stopped) return;
        if (options.ready_callback) options.ready_callback(*self, *controller);
    } catch (const std::exception& ex) {
        startup_failure(ex.what());
    }
}

std::vector<std::string> WebHost::State::admitted() const {
    std::vector<std::string> out = {"ui_scale"};
    const auto named = controller->actions();
    const auto& list = named ? *named : options.default_actions;
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

json WebHost::State::bridge(const json& action, const json& given, std::string* text) {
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
    const bool export_action = name == "acquisition_export" || name == "history_export";
    if (text && !export_action) {
        if (std::optional<std::string> answered = controller->request_text(name, payload)) {
            *text = std::move(*answered);
            return nullptr;
        }
    }
    json answer = controller->request(name, payload);
    if (export_action && answer.is_object() &&
        answer.value("ok", false) == true && answer.contains("data") && answer["data"].is_object()) {
        json& data = answer["data"];
        const fs::path saved = save_export(location, data.value("filename", json()), data.value("text", json()));
        data["saved_path"] = saved.string();
    }
    return answer;
}

json WebHost::State::bridge_message(const std::string& message, std::string* text) {
    try {
        if (!flag(&Shared::ready)) return rejected(str(MSG_BRIDGE_NOT_VERIFIED));
        if (message.size() > MAX_BRIDGE_MESSAGE_BYTES) return rejected(str(MSG_BRIDGE_TOO_LARGE));
        const json parsed = base::parse_strict(message, {MAX_BRIDGE_MESSAGE_BYTES, MAX_BRIDGE_DEPTH, false});
        if (!parsed.is_object()) return rejected(str(MSG_BRIDGE_NOT_ALLOWED));
        return bridge(parsed.value("action", json()), parsed.value("payload", json()), text);
    } catch (const std::exception& ex) {
        return rejected(ex.what());
    }
}

double WebHost::State::zoom(int percent) {
    try {
        return apply_zoom(percent);
    } catch (const std::exception& ex) {
        throw std::runtime_error(str(MSG_ZOOM_FAILED) + ex.what());
    }
}

// Runs the update file dialog on the GUI thread, owned by this window; waits
// as long as the user keeps it open (the window's end ends the wait).
std::optional<fs::path> WebHost::State::choose_update_file() {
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

double WebHost::State::apply_zoom(int percent) {
    scale_percent(json(percent));
    {
        std::lock_guard lock(sh->mutex);
        if (!sh->ready || sh->closing_started()) throw std::runtime_error(str(MSG_ZOOM_NOT_READY));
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
                    if (shared->closing_started() || !shared->ready) return finish({0, str(MSG_ZOOM_CLOSING)});
                    if (shared->window_destroyed()) return finish({0, str(MSG_ZOOM_VIEW_GONE)});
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

void WebHost::State::run() {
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
        // Unbounded on purpose (see the function): the failed start is
        // reported only once the engine has confirmed its close.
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
        sh->advance(WindowPhase::shown);
        close_pending = sh->close_pending;
    }
    sh->notify();
    if (close_pending) window->post([view = window.get()] { view->close(); });
    start_thread = std::jthread([this] { start_callback(); });
    if (!flag(&Shared::window_destroyed)) wv::run_message_loop();

    {
        std::lock_guard guard_lock(sh->mutex);
        sh->move(ClosePhase::stopping);
        sh->ready = false;
        sh->advance(WindowPhase::loop_ended);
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
    // Unbounded on purpose (see the function): the window is gone, and
    // the program ends only once the engine has confirmed its close.
    close_controller_until_finished();
    if (controller->offers_ui_callbacks()) controller->set_ui_callbacks({}, {});
    window.reset();
    wv::pump_messages_until([] { return false; }, milliseconds(0));
    std::lock_guard failure_lock(failure_mutex);
    if (failure) throw StartupFailure(*failure);
}

void WebHost::State::create_window(const fs::path& profile) {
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
        std::string text;
        const json answer = bridge_message(message, &text);
        return text.empty() ? page_reply_text(answer) : page_text(text);
    });
    auto shared = sh;
    window->set_navigation_completed_handler([shared](const wv::NavigationCompletedEventArgs& e) {
        if (!e.is_success) return;
        {
            std::lock_guard lock(shared->mutex);
            shared->last_loaded = e.uri;
            ++shared->loads;
            shared->page_lost = false;
        }
        shared->notify();
    });
    // A page whose process has ended (killed, or crashed) can neither save
    // nor show anything: the close goes on without it.
    window->set_process_failed_handler([shared](const wv::ProcessFailedEventArgs& e) {
        {
            std::lock_guard lock(shared->mutex);
            shared->page_lost = true;
            shared->document_ready = false;
        }
        shared->notify();
        warn("the page's process ended (" + e.reason + ")");
    });
    window->set_destroyed_handler([shared] {
        {
            std::lock_guard lock(shared->mutex);
            shared->advance(WindowPhase::destroyed);
        }
        shared->notify();
        wv::quit_message_loop();
    });
    bootstrap_uri = wv::document_uri(BOOTSTRAP_DOCUMENT);
    window->navigate_to_string(std::string(BOOTSTRAP_DOCUMENT));
    {
        std::lock_guard lock(sh->mutex);
        sh->advance(WindowPhase::created);
    }
}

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
    if (!s.sh->window_shown()) {
        s.sh->close_pending = true;
        return;
    }
    if (s.sh->window_destroyed() || s.sh->loop_ended()) return;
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
    return outcome.value_or(std::string(CAPTURE_UNFINISHED));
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
