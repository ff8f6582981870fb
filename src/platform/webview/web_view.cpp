#include "platform/webview/web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/thread_name.hpp"
#include "platform/fs.hpp"
#include "platform/webview/asset_origin.hpp"

namespace platform::webview {
namespace fs = std::filesystem;

namespace {

// The page's message channel (also named in the signal detail below and in
// the bridge script).
constexpr const char* MESSAGE_CHANNEL = "torvek";
// Files served from the mapped folder are read whole; the page's images and
// fonts are far smaller.
constexpr std::size_t MAX_SERVED_BYTES = 64u << 20;

// The page's only way to the program: NativeAPI.request(action, payload).
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.torvek;
  if (!channel) return;
  function request(action, payload) {
    var message = { action: action };
    if (payload !== undefined) message.payload = payload;
    var text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(error);
    }
    return channel.postMessage(text).then(function (reply) { return JSON.parse(reply); });
  }
  Object.defineProperty(window, "NativeAPI", {
    value: Object.freeze({ request: request }),
    enumerable: false, configurable: false, writable: false
  });
})();)JS";

std::mutex g_init_mutex;
std::atomic<bool> g_initialized{false};
std::thread::id g_gui_thread;

void report(std::string_view where, std::string_view what) {
    base::diagnostic("torvek web view: " + std::string(where) + ": " + std::string(what));
}

// Runs a program callback from a toolkit callback, where no exception may
// pass; a failure is reported and answered by the caller's safe default.
template <class Fn>
bool guarded(std::string_view where, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        report(where, e.what());
    } catch (...) {
        report(where, "unknown failure");
    }
    return false;
}

gboolean run_posted(gpointer data) {
    guarded("posted work", [&] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The relative file path that an asset-origin URI names, or nothing when the
// URI is not a plain path under the origin.
std::optional<std::string> asset_relative_path(const std::string& uri) {
    std::string prefix;
    prefix.reserve(ASSET_ORIGIN.size() + 1);
    prefix.append(ASSET_ORIGIN);
    prefix.push_back('/');
    prefix = lower_ascii(std::move(prefix));
    if (lower_ascii(uri.substr(0, prefix.size())) != prefix) return std::nullopt;
    const std::string encoded = uri.substr(prefix.size());
    if (encoded.find_first_of("?#") != std::string::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && hex_digit(encoded[i + 1]) >= 0 &&
            hex_digit(encoded[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hex_digit(encoded[i + 1]) * 16 + hex_digit(encoded[i + 2])));
            i += 2;
        } else {
            path.push_back(encoded[i]);
        }
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const std::string segment = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return path;
}

std::string served_type(const fs::path& file) {
    const std::string suffix = lower_ascii(file.extension().string());
    if (suffix == ".png") return "image/png";
    if (suffix == ".jpg" || suffix == ".jpeg") return "image/jpeg";
    if (suffix == ".svg") return "image/svg+xml";
    if (suffix == ".ico") return "image/x-icon";
    if (suffix == ".woff2") return "font/woff2";
    if (suffix == ".woff") return "font/woff";
    if (suffix == ".ttf") return "font/ttf";
    return "application/octet-stream";
}

// Reads a regular file that is no link, or nothing.
std::optional<std::string> read_plain_file(const fs::path& file) {
    if (platform::path_or_ancestor_linked(file)) return std::nullopt;
    try {
        platform::ReadOnlyFile opened(file);
        const auto identity = opened.identity();
        if (!identity.is_regular || identity.size > MAX_SERVED_BYTES) return std::nullopt;
        return opened.read_at_most(MAX_SERVED_BYTES);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

WebResourceResponse blocked_response() { return {403, "Blocked", "text/plain", ""}; }

void finish_scheme_request(WebKitURISchemeRequest* request, const WebResourceResponse& answer) {
    GBytes* bytes = g_bytes_new(answer.content.data(), answer.content.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.content.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status_code),
                                          answer.reason_phrase.empty() ? nullptr : answer.reason_phrase.c_str());
    if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // The page document has an opaque origin; fonts and fetches from it are
    // cross-origin requests and need this to be readable at all.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    if (!answer.content_type.empty()) soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Page messages wait here for a free message thread; replies go back to the
// GUI thread, where the page's promise is settled.
class MessageThreads {
public:
    MessageThreads(std::size_t count) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
        }
    }
    ~MessageThreads() { stop(); }

    void set_handler(WebViewWindow::WebMessageHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::make_shared<const WebViewWindow::WebMessageHandler>(std::move(handler));
    }

    // Takes over one reference of `reply` and of `context`.
    void submit(std::string message, WebKitScriptMessageReply* reply, JSCContext* context) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({std::move(message), reply, context});
        }
        wake_.notify_one();
    }

    void stop() {
        for (auto& t : threads_) t.request_stop();
        wake_.notify_all();
        threads_.clear();  // joins
        std::lock_guard lock(mutex_);
        for (auto& job : queue_) answer(job, false, "web view closed");
        queue_.clear();
    }

private:
    struct Job {
        std::string message;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    // Guards the queue and the handler.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> queue_;
    std::shared_ptr<const WebViewWindow::WebMessageHandler> handler_;
    std::vector<std::jthread> threads_;

    static void answer(const Job& job, bool ok, std::string text) {
        auto* reply = job.reply;
        auto* context = job.context;
        post_to_gui([reply, context, ok, text = std::move(text)] {
            if (ok) {
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    void serve(std::stop_token stop) {
        base::set_current_thread_name("mini-web-bridge");
        for (;;) {
            Job job;
            std::shared_ptr<const WebViewWindow::WebMessageHandler> handler;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                handler = handler_;
            }
            try {
                if (!handler || !*handler) throw std::runtime_error("no page message handler");
                answer(job, true, (*handler)(job.message));
            } catch (const std::exception& e) {
                answer(job, false, e.what());
            } catch (...) {
                answer(job, false, "page message failed");
            }
        }
    }
};

}  // namespace

bool initialize_gui() {
    std::lock_guard lock(g_init_mutex);
    if (g_initialized) return true;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_gui_thread = std::this_thread::get_id();
    g_initialized = true;
    return true;
}

bool is_gui_thread() { return g_initialized && std::this_thread::get_id() == g_gui_thread; }

void run_message_loop() { gtk_main(); }

void quit_message_loop() {
    post_to_gui([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return done();
        // A timer makes the blocking iteration return in time.
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long>(left.count(), 20)));
        g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return true;
}

void post_to_gui(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

namespace {

std::mutex termination_mutex;  // guards `termination_handler` and the one-time registration
std::shared_ptr<std::function<void()>> termination_handler;

void run_termination_handler() {
    std::shared_ptr<std::function<void()>> run;
    {
        std::lock_guard lock(termination_mutex);
        run = termination_handler;
    }
    if (run && *run) guarded("termination request", [&] { (*run)(); });
}

// The terminal's interrupt reaches the whole process group, and with it the
// page's helper processes, which the toolkit starts as the page needs them:
// a helper killed before it has reported to the toolkit ends this whole
// process at once, so no close sequence would run. The program therefore
// ignores the interrupt, a disposition every helper inherits, and a small
// watcher process of its own in the group takes it in its place: the
// watcher ends on the interrupt, and its end is the request to close. The
// watcher holds no descriptor of the program's and ends with it.
void on_watcher_end(GPid pid, gint status, gpointer);

bool start_interrupt_watcher() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only async-signal-safe calls until the end: the program has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::close_range(0, ~0U, 0);
        ::prctl(PR_SET_NAME, "torvek-interrupt", 0, 0, 0);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (;;) ::pause();
    }
    g_child_watch_add(pid, on_watcher_end, nullptr);
    return true;
}

void on_watcher_end(GPid pid, gint status, gpointer) {
    g_spawn_close_pid(pid);
    const bool interrupted = WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
    // A close that is given up leaves the window open: the next Ctrl+C
    // closes it again.
    start_interrupt_watcher();
    if (interrupted) run_termination_handler();
}

}  // namespace

void set_termination_request_handler(std::function<void()> handler) {
    std::lock_guard lock(termination_mutex);
    termination_handler = std::make_shared<std::function<void()>>(std::move(handler));
    static bool registered = false;
    if (registered) return;
    registered = true;
    auto dispatch = [](gpointer) -> gboolean {
        run_termination_handler();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, dispatch, nullptr);
    if (!start_interrupt_watcher()) {
        g_unix_signal_add(SIGINT, dispatch, nullptr);
        return;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
}

struct WebViewWindow::Impl {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GCancellable* cancellable = nullptr;
    std::weak_ptr<Impl>* scheme_owner = nullptr;  // owned by the scheme registration
    bool destroyed = false;
    bool load_failed = false;
    std::string load_error;

    std::optional<fs::path> mapped_folder;
    std::function<void(ClosingEventArgs&)> on_closing;
    std::function<void()> on_destroyed;
    std::function<void(NavigationStartingEventArgs&)> on_navigation_starting;
    std::function<void(const NavigationCompletedEventArgs&)> on_navigation_completed;
    std::function<void(const NewWindowRequestedEventArgs&)> on_new_window;
    std::function<void(const DownloadStartingEventArgs&)> on_download;
    std::function<void(const PermissionRequestedEventArgs&)> on_permission;
    std::function<void(const ProcessFailedEventArgs&)> on_process_failed;
    std::function<void(WebResourceRequestedEventArgs&)> on_resource;
    std::unique_ptr<MessageThreads> messages;

    // --- toolkit callbacks ---

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        ClosingEventArgs args;
        if (self->on_closing && !guarded("closing", [&] { self->on_closing(args); })) args.cancel = true;
        return args.cancel ? TRUE : FALSE;
    }

    static void destroy_event(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->destroyed = true;
        self->window = nullptr;
        if (self->on_destroyed) guarded("destroyed", [&] { self->on_destroyed(); });
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        auto* self = static_cast<Impl*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                NavigationStartingEventArgs args;
                args.uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                args.is_user_initiated = webkit_navigation_action_is_user_gesture(action);
                if (self->destroyed) args.cancel = true;
                if (!args.cancel && self->on_navigation_starting &&
                    !guarded("navigation", [&] { self->on_navigation_starting(args); })) {
                    args.cancel = true;
                }
                if (args.cancel) {
                    webkit_policy_decision_ignore(decision);
                } else {
                    webkit_policy_decision_use(decision);
                }
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                NewWindowRequestedEventArgs args{webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))};
                webkit_policy_decision_ignore(decision);
                if (self->on_new_window) guarded("new window", [&] { self->on_new_window(args); });
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
                bool download = !webkit_response_policy_decision_is_mime_type_supported(response_decision);
                if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
                    char* disposition = nullptr;
                    if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
                        if (disposition && g_ascii_strcasecmp(disposition, "attachment") == 0) download = true;
                        g_free(disposition);
                    }
                }
                if (download) {
                    webkit_policy_decision_ignore(decision);
                    DownloadStartingEventArgs args{webkit_uri_response_get_uri(response)};
                    if (self->on_download) guarded("download", [&] { self->on_download(args); });
                } else {
                    webkit_policy_decision_use(decision);
                }
                return TRUE;
            }
            default:
                webkit_policy_decision_ignore(decision);
                return TRUE;
        }
    }

    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        NewWindowRequestedEventArgs args{webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))};
        if (self->on_new_window) guarded("new window", [&] { self->on_new_window(args); });
        return nullptr;
    }

    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        webkit_download_cancel(download);
        WebKitURIRequest* request = webkit_download_get_request(download);
        DownloadStartingEventArgs args{request ? webkit_uri_request_get_uri(request) : ""};
        if (self->on_download) guarded("download", [&] { self->on_download(args); });
    }

    static gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        webkit_permission_request_deny(request);
        std::string kind = G_OBJECT_TYPE_NAME(request);
        if (kind.starts_with("WebKit")) kind.erase(0, 6);
        if (kind.ends_with("PermissionRequest")) kind.erase(kind.size() - 17);
        PermissionRequestedEventArgs args{lower_ascii(kind)};
        if (self->on_permission) guarded("permission", [&] { self->on_permission(args); });
        return TRUE;
    }

    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        ProcessFailedEventArgs args{"render_process_exited", "crashed"};
        if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) args.reason = "memory_limit";
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) args.reason = "terminated";
        if (self->on_process_failed) guarded("process failed", [&] { self->on_process_failed(args); });
    }

    static gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;  // no menu
    }

    static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
        // Nothing is shown; leaving the page is never held up by it.
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        }
        return TRUE;
    }

    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            self->load_failed = false;
            self->load_error.clear();
        } else if (event == WEBKIT_LOAD_FINISHED) {
            const char* uri = webkit_web_view_get_uri(view);
            NavigationCompletedEventArgs args{uri ? uri : "", !self->load_failed, self->load_error};
            if (self->on_navigation_completed) guarded("navigation completed", [&] { self->on_navigation_completed(args); });
        }
    }

    static gboolean load_failed_event(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->load_failed = true;
        self->load_error = error ? error->message : "load failed";
        return TRUE;  // no error page
    }

    static gboolean message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string text;
        char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        if (raw) {
            text = raw;
            g_free(raw);
        }
        if (!self->messages || self->destroyed) {
            webkit_script_message_reply_return_error_message(reply, "web view closed");
            return TRUE;
        }
        webkit_script_message_reply_ref(reply);
        self->messages->submit(std::move(text), reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
        return TRUE;
    }

    static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        WebResourceRequestedEventArgs args;
        args.uri = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        args.method = method ? method : "GET";
        if (!self || self->destroyed || !self->on_resource ||
            !guarded("resource request", [&] { self->on_resource(args); })) {
            args.response = blocked_response();
        }
        if (!args.response) {
            const auto relative = asset_relative_path(args.uri);
            std::optional<std::string> content;
            if (relative && self->mapped_folder) content = read_plain_file(*self->mapped_folder / *relative);
            if (content) {
                args.response = WebResourceResponse{200, "OK", served_type(*relative), std::move(*content)};
            } else {
                args.response = WebResourceResponse{404, "Not Found", "text/plain", ""};
            }
        }
        finish_scheme_request(request, *args.response);
    }

    void disconnect() {
        if (window) g_signal_handlers_disconnect_by_data(window, this);
        if (view) g_signal_handlers_disconnect_by_data(view, this);
        if (context) g_signal_handlers_disconnect_by_data(context, this);
        if (content) g_signal_handlers_disconnect_by_data(content, this);
    }
};

WebViewWindow::WebViewWindow(const WindowOptions& options) : impl_(std::make_shared<Impl>()) {
    if (!is_gui_thread()) throw std::logic_error("web view windows are made on the GUI thread");
    Impl& self = *impl_;
    self.cancellable = g_cancellable_new();

    WebKitWebsiteDataManager* data = nullptr;
    if (options.user_data_folder.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        const std::string base = options.user_data_folder.string();
        const std::string cache = (options.user_data_folder / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    }
    self.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(self.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(asset_scheme());
    self.scheme_owner = new std::weak_ptr<Impl>(impl_);
    webkit_web_context_register_uri_scheme(
        self.context, scheme.c_str(), &Impl::scheme_request, self.scheme_owner,
        [](gpointer owner) { delete static_cast<std::weak_ptr<Impl>*>(owner); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(self.context, "download-started", G_CALLBACK(&Impl::download_started), &self);

    self.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(self.content, MESSAGE_CHANNEL, nullptr);
    g_signal_connect(self.content, "script-message-with-reply-received::torvek",
                     G_CALLBACK(&Impl::message_with_reply), &self);
    WebKitUserScript* bridge = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self.content, bridge);
    webkit_user_script_unref(bridge);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout", FALSE,
        "zoom-text-only", FALSE, nullptr);
    self.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self.context, "user-content-manager",
                                             self.content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(self.view);
    self.messages = std::make_unique<MessageThreads>(options.message_threads);

    GdkRGBA background;
    if (gdk_rgba_parse(&background, options.background_color.c_str())) {
        webkit_web_view_set_background_color(self.view, &background);
    }
    g_signal_connect(self.view, "decide-policy", G_CALLBACK(&Impl::decide_policy), &self);
    g_signal_connect(self.view, "create", G_CALLBACK(&Impl::create_view), &self);
    g_signal_connect(self.view, "permission-request", G_CALLBACK(&Impl::permission_request), &self);
    g_signal_connect(self.view, "context-menu", G_CALLBACK(&Impl::context_menu), &self);
    g_signal_connect(self.view, "script-dialog", G_CALLBACK(&Impl::script_dialog), &self);
    g_signal_connect(self.view, "load-changed", G_CALLBACK(&Impl::load_changed), &self);
    g_signal_connect(self.view, "load-failed", G_CALLBACK(&Impl::load_failed_event), &self);
    g_signal_connect(self.view, "web-process-terminated", G_CALLBACK(&Impl::web_process_terminated), &self);

    self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self.window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self.window), options.width, options.height);
    if (!options.icon.empty()) {
        GError* error = nullptr;
        if (!gtk_window_set_icon_from_file(GTK_WINDOW(self.window), options.icon.c_str(), &error)) {
            const std::string message = error ? error->message : "unreadable icon";
            g_clear_error(&error);
            self.disconnect();
            gtk_widget_destroy(self.window);
            throw std::runtime_error("window icon " + options.icon.string() + ": " + message);
        }
    }
    gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.view));
    gtk_widget_show(GTK_WIDGET(self.view));
    g_signal_connect(self.window, "delete-event", G_CALLBACK(&Impl::delete_event), &self);
    g_signal_connect(self.window, "destroy", G_CALLBACK(&Impl::destroy_event), &self);
    if (options.hidden) {
        gtk_widget_realize(self.window);
    } else {
        show();
    }
}

WebViewWindow::~WebViewWindow() {
    Impl& self = *impl_;
    if (self.messages) self.messages->stop();
    g_cancellable_cancel(self.cancellable);
    self.disconnect();
    if (self.window) gtk_widget_destroy(self.window);
    self.window = nullptr;
    self.destroyed = true;
    if (self.view) g_object_unref(self.view);
    if (self.content) g_object_unref(self.content);
    if (self.context) g_object_unref(self.context);
    g_object_unref(self.cancellable);
}

void WebViewWindow::show() {
    if (impl_->destroyed) return;
    gtk_widget_show(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
}

void WebViewWindow::hide() {
    if (!impl_->destroyed) gtk_widget_hide(impl_->window);
}

bool WebViewWindow::is_visible() const { return !impl_->destroyed && gtk_widget_get_visible(impl_->window); }

void WebViewWindow::set_title(const std::string& title) {
    if (!impl_->destroyed) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

std::string WebViewWindow::title() const {
    if (impl_->destroyed) return {};
    const char* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
    return title ? title : "";
}

void WebViewWindow::close() {
    if (!impl_->destroyed) gtk_window_close(GTK_WINDOW(impl_->window));
}

void WebViewWindow::destroy() {
    if (!impl_->destroyed) gtk_widget_destroy(impl_->window);
}

bool WebViewWindow::is_destroyed() const { return impl_->destroyed; }

void WebViewWindow::set_closing_handler(std::function<void(ClosingEventArgs&)> handler) {
    impl_->on_closing = std::move(handler);
}

void WebViewWindow::set_destroyed_handler(std::function<void()> handler) { impl_->on_destroyed = std::move(handler); }

void WebViewWindow::choose_open_file(const OpenFileDialog& options,
                                     std::function<void(std::optional<std::filesystem::path>)> done) {
    Impl& self = *impl_;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), self.window ? GTK_WINDOW(self.window) : nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, options.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_filter(chooser, filter);
    if (!options.folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
            Done finish = std::move(*static_cast<Done*>(data));
            *static_cast<Done*>(data) = nullptr;
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(shown))) {
                    chosen = std::filesystem::path(name);
                    g_free(name);
                }
            }
            gtk_widget_destroy(GTK_WIDGET(shown));
            if (finish) guarded("file dialog", [&] { finish(chosen); });
        }),
        new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void WebViewWindow::post(std::function<void()> work) {
    post_to_gui([owner = std::weak_ptr<Impl>(impl_), work = std::move(work)] {
        if (auto self = owner.lock(); self && !self->destroyed) work();
    });
}

std::string WebViewWindow::browser_version() const {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

std::string WebViewWindow::source() const {
    const char* uri = webkit_web_view_get_uri(impl_->view);
    return uri ? uri : "";
}

void WebViewWindow::navigate(const std::string& uri) {
    if (!impl_->destroyed) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void WebViewWindow::navigate_to_string(const std::string& html) {
    // Loaded as a document of its own under its data: URI: navigating to
    // the data: URI itself would make the new document inherit the security
    // policy of the one it replaces, which blocks the new page's scripts.
    if (!impl_->destroyed) webkit_web_view_load_html(impl_->view, html.c_str(), document_uri(html).c_str());
}

void WebViewWindow::set_navigation_starting_handler(std::function<void(NavigationStartingEventArgs&)> handler) {
    impl_->on_navigation_starting = std::move(handler);
}

void WebViewWindow::set_navigation_completed_handler(std::function<void(const NavigationCompletedEventArgs&)> handler) {
    impl_->on_navigation_completed = std::move(handler);
}

void WebViewWindow::set_new_window_requested_handler(std::function<void(const NewWindowRequestedEventArgs&)> handler) {
    impl_->on_new_window = std::move(handler);
}

void WebViewWindow::set_download_starting_handler(std::function<void(const DownloadStartingEventArgs&)> handler) {
    impl_->on_download = std::move(handler);
}

void WebViewWindow::set_permission_requested_handler(std::function<void(const PermissionRequestedEventArgs&)> handler) {
    impl_->on_permission = std::move(handler);
}

void WebViewWindow::set_process_failed_handler(std::function<void(const ProcessFailedEventArgs&)> handler) {
    impl_->on_process_failed = std::move(handler);
}

void WebViewWindow::set_virtual_host_name_to_folder_mapping(const fs::path& folder) {
    impl_->mapped_folder = platform::absolute_unresolved(folder);
}

void WebViewWindow::clear_virtual_host_name_to_folder_mapping() { impl_->mapped_folder.reset(); }

void WebViewWindow::set_web_resource_requested_handler(std::function<void(WebResourceRequestedEventArgs&)> handler) {
    impl_->on_resource = std::move(handler);
}

void WebViewWindow::set_web_message_received_handler(WebMessageHandler handler) {
    impl_->messages->set_handler(std::move(handler));
}

double WebViewWindow::zoom_factor() const { return webkit_web_view_get_zoom_level(impl_->view); }

void WebViewWindow::set_zoom_factor(double factor) { webkit_web_view_set_zoom_level(impl_->view, factor); }

void WebViewWindow::execute_script_async(const std::string& body, std::function<void(const ScriptResult&)> done) {
    using Done = std::function<void(const ScriptResult&)>;
    if (impl_->destroyed) {
        done(ScriptResult{false, "", "web view closed"});
        return;
    }
    webkit_web_view_call_async_javascript_function(
        impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, impl_->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> call(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            ScriptResult outcome;
            if (value) {
                outcome.ok = true;
                char* json = jsc_value_to_json(value, 0);
                outcome.json = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            } else {
                outcome.error = error ? error->message : "script failed";
                g_clear_error(&error);
            }
            guarded("script result", [&] { (*call)(outcome); });
        },
        new Done(std::move(done)));
}

void WebViewWindow::capture_preview_async(const fs::path& png,
                                          std::function<void(bool ok, const std::string& error)> done) {
    struct Capture {
        fs::path png;
        std::function<void(bool, const std::string&)> done;
    };
    if (impl_->destroyed) {
        done(false, "web view closed");
        return;
    }
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, impl_->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Capture> capture(static_cast<Capture*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            bool ok = false;
            std::string message;
            if (!surface) {
                message = error ? error->message : "snapshot failed";
                g_clear_error(&error);
            } else {
                const cairo_status_t status = cairo_surface_write_to_png(surface, capture->png.c_str());
                ok = status == CAIRO_STATUS_SUCCESS;
                if (!ok) message = cairo_status_to_string(status);
                cairo_surface_destroy(surface);
            }
            guarded("capture result", [&] { capture->done(ok, message); });
        },
        new Capture{png, std::move(done)});
}

}  // namespace platform::webview
