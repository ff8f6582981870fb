#pragma once
// A top-level window holding one embedded web view, described in the terms of
// the Windows WebView2 control that the window host drives (navigation and
// resource events, virtual host mapping, script execution, zoom factor), so a
// Windows build is a thin pass-through. Here a WebKitGTK view in a GTK window
// does the work.
//
// Threads: everything below runs on the GUI thread (the thread that called
// initialize_gui and runs the message loop) unless it says otherwise. Page
// messages are answered off the GUI thread; their replies go back on it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::webview {

// Prepares the GUI toolkit for this process and makes the calling thread the
// GUI thread. False when no display can be opened. Safe to call again.
bool initialize_gui();
// True on the GUI thread.
bool is_gui_thread();
// Runs the window loop until quit_message_loop. GUI thread.
void run_message_loop();
// Ends run_message_loop. Any thread.
void quit_message_loop();
// Runs pending GUI events until `done` is true or `timeout` has passed;
// returns the last value of `done`. GUI thread (for tests and short waits).
bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Queues `work` to run once on the GUI thread. Any thread.
void post_to_gui(std::function<void()> work);
// Runs `handler` on the GUI thread whenever the process is asked to end
// (interrupt or termination signal), in place of ending at once. First called
// on the GUI thread before the first window: the page's processes, which
// that thread starts, then begin with both signals blocked.
void set_termination_request_handler(std::function<void()> handler);

struct WindowOptions {
    std::string title;
    int width = 1400;
    int height = 940;
    std::string background_color = "#fff8f0";
    std::filesystem::path icon;              // none when empty
    bool hidden = false;                     // shown and focused unless set
    std::filesystem::path user_data_folder;  // website data (the browser profile); in memory when empty
    std::size_t message_threads = 8;         // threads that answer page messages
};

struct ClosingEventArgs {
    bool cancel = false;
};

struct NavigationStartingEventArgs {
    std::string uri;
    bool is_user_initiated = false;
    bool cancel = false;
};

struct NavigationCompletedEventArgs {
    std::string uri;
    bool is_success = false;
    std::string error;  // why it failed, when it did
};

// New windows are never opened, downloads are always cancelled and
// permission requests are always denied; these events only report them.
struct NewWindowRequestedEventArgs {
    std::string uri;
};
struct DownloadStartingEventArgs {
    std::string uri;
};
struct PermissionRequestedEventArgs {
    std::string kind;  // "geolocation", "notification", "media", ...
};

// The page's own process ended (ProcessFailed): it crashed, was killed, or
// ran out of memory. The document is gone until another one is loaded.
struct ProcessFailedEventArgs {
    std::string kind;    // "render_process_exited"
    std::string reason;  // "crashed", "memory_limit", "terminated"
};

struct WebResourceResponse {
    int status_code = 200;
    std::string reason_phrase;
    std::string content_type;
    std::string content;
};

// A request for the asset origin (ASSET_ORIGIN). Leaving `response` empty
// lets the mapped folder serve the file; setting it answers with it.
struct WebResourceRequestedEventArgs {
    std::string uri;
    std::string method;
    std::optional<WebResourceResponse> response;
};

struct ScriptResult {
    bool ok = false;
    std::string json;   // JSON text of the awaited result ("null" for undefined)
    std::string error;  // the exception's message when !ok
};

// An open-file dialog of one filter, opened in one folder.
struct OpenFileDialog {
    std::string title;
    std::string filter_name;
    std::string pattern;
    std::filesystem::path folder;
};

class WebViewWindow {
public:
    // Receives the JSON text the page posted; returns the JSON text that the
    // page's promise resolves to. Runs on one of the message threads, several
    // at once; a throw rejects the page's promise with the exception's text.
    using WebMessageHandler = std::function<std::string(const std::string& message)>;

    // Creates the window and its web view showing about:blank. GUI thread,
    // after initialize_gui.
    explicit WebViewWindow(const WindowOptions& options);
    // Destroys the window if it still exists and waits for the message
    // threads (a handler still running is waited for).
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // --- window ---
    void show();  // shows and focuses
    void hide();
    bool is_visible() const;
    void set_title(const std::string& title);
    std::string title() const;
    // Asks the window to close as the user's close button does: the closing
    // handler may cancel it.
    void close();
    // Destroys the window at once, without the closing handler.
    void destroy();
    bool is_destroyed() const;
    void set_closing_handler(std::function<void(ClosingEventArgs&)> handler);
    void set_destroyed_handler(std::function<void()> handler);
    // Runs `work` on the GUI thread while the window still exists; dropped
    // otherwise. Any thread.
    void post(std::function<void()> work);
    // Opens a modal open-file dialog owned by this window and returns at
    // once; `done` gets the chosen file, or nothing when the dialog was
    // closed without one. It is never called when the window goes first.
    // GUI thread.
    void choose_open_file(const OpenFileDialog& dialog, std::function<void(std::optional<std::filesystem::path>)> done);

    // --- web view control ---
    std::string browser_version() const;
    std::string source() const;  // URI of the current document
    void navigate(const std::string& uri);
    // Shows a document held in memory; its URI is document_uri(html).
    void navigate_to_string(const std::string& html);
    void set_navigation_starting_handler(std::function<void(NavigationStartingEventArgs&)> handler);
    void set_navigation_completed_handler(std::function<void(const NavigationCompletedEventArgs&)> handler);
    void set_new_window_requested_handler(std::function<void(const NewWindowRequestedEventArgs&)> handler);
    void set_download_starting_handler(std::function<void(const DownloadStartingEventArgs&)> handler);
    void set_permission_requested_handler(std::function<void(const PermissionRequestedEventArgs&)> handler);
    void set_process_failed_handler(std::function<void(const ProcessFailedEventArgs&)> handler);

    // Serves files of `folder` under ASSET_ORIGIN. Nothing is served without a
    // resource handler: every request is answered 403 "Blocked" unless the
    // handler is installed and leaves the response empty.
    void set_virtual_host_name_to_folder_mapping(const std::filesystem::path& folder);
    void clear_virtual_host_name_to_folder_mapping();
    void set_web_resource_requested_handler(std::function<void(WebResourceRequestedEventArgs&)> handler);

    // The page reaches the program only through NativeAPI.request(action,
    // payload), which posts {"action", "payload"} (payload left out when
    // undefined) and resolves to the parsed reply. Any thread may set it.
    void set_web_message_received_handler(WebMessageHandler handler);

    double zoom_factor() const;
    void set_zoom_factor(double factor);

    // Runs `body` as the body of an async function in the page's own world
    // (so it may `await` and `return`), then calls `done` with the awaited
    // result on the GUI thread.
    void execute_script_async(const std::string& body, std::function<void(const ScriptResult&)> done);

    // Writes what the view shows as a PNG file; `done(ok, error)` on the GUI thread.
    void capture_preview_async(const std::filesystem::path& png,
                               std::function<void(bool ok, const std::string& error)> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::webview
