#pragma once
// The window host's inner state, shared by its parts (web_host.cpp: start-up,
// guards, bridge and the window's life; web_host_close.cpp: the close
// sequence; web_host_swap.cpp: the page swap). Not for use outside them.

#include <chrono>
#include <exception>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/shell/page/page_document.hpp"
#include "mini_torvek/shell/web/web_host.hpp"
#include "platform/webview/web_view.hpp"

namespace mini_torvek {
namespace web_host_internal {

// The window's life. It only moves forward: the loop quits only when the
// window is destroyed, and the host skips the loop when that came first.
enum class WindowPhase { none, created, shown, destroyed, loop_ended };

// The close sequence.
//   open        nothing is closing
//   stopping    the host is ending without a close sequence (a start-up
//               failure, or the loop has ended)
//   closing     the close sequence runs on its thread (the window's close
//               was asked for); it goes back to open when the close is kept
//   allowed     the engine has confirmed its close: the window may go
enum class ClosePhase { open, stopping, closing, allowed };

// What the host's threads share with work handed to the GUI thread. Work
// posted to the GUI thread holds it by shared pointer, so work that runs (or
// is dropped) after the host has gone touches nothing freed.
struct Shared {
    // Guards every field below.
    std::mutex mutex;
    std::condition_variable changed;
    WindowPhase window = WindowPhase::none;
    ClosePhase close = ClosePhase::open;
    // Two conditions of the page rather than phases: each is cleared on its
    // own (a page swap clears document_ready, a close clears ready) and set
    // again as the page comes back.
    bool ready = false;           // the page's bridge is verified
    bool document_ready = false;  // the current page document has loaded
    bool close_pending = false;   // asked to close before the window was shown
    bool page_lost = false;       // the page's process ended; no document answers until one loads again
    std::set<std::string> allowed_documents;
    AssetManifest manifest;
    std::string last_loaded;           // URI of the last document that loaded
    unsigned long loads = 0;           // documents loaded so far
    std::function<void(const std::string&, const std::string&)> observer;

    bool window_shown() const { return window >= WindowPhase::shown; }
    bool window_destroyed() const { return window >= WindowPhase::destroyed; }
    bool loop_ended() const { return window == WindowPhase::loop_ended; }
    bool closing_started() const { return close != ClosePhase::open; }
    bool close_thread_started() const { return close >= ClosePhase::closing; }
    bool close_allowed() const { return close == ClosePhase::allowed; }

    // The window moves on to `next`; a phase already passed stays passed.
    void advance(WindowPhase next) {
        if (next > window) window = next;
    }
    // The close sequence moves to `next` when the table allows it from where
    // it stands; answers whether it moved.
    bool move(ClosePhase next) {
        if (!close_move_allowed(close, next)) return false;
        close = next;
        return true;
    }
    static constexpr bool close_move_allowed(ClosePhase from, ClosePhase to) {
        switch (to) {
            case ClosePhase::stopping: return from == ClosePhase::open;
            case ClosePhase::closing:
                return from == ClosePhase::open || from == ClosePhase::stopping || from == ClosePhase::allowed;
            case ClosePhase::allowed: return from == ClosePhase::closing;
            case ClosePhase::open: return from == ClosePhase::closing;
        }
        return false;
    }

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

// A refusal envelope of the host's own.
nlohmann::json rejected(const std::string& message);
std::string str(std::string_view text);
// A JavaScript literal for a text (JSON is one).
std::string js_text(const std::string& text);
void warn(std::string_view what);
// The percent of a page-size request, or the zoom message.
int scale_percent(const nlohmann::json& value);

}  // namespace web_host_internal

struct WebHost::State {
    LaunchOptions options;
    std::shared_ptr<web_host_internal::Shared> sh = std::make_shared<web_host_internal::Shared>();
    std::filesystem::path location;
    std::filesystem::path runtime;
    std::filesystem::path program_resources;
    std::filesystem::path page_resources;
    std::string bootstrap_uri;
    std::optional<std::string> page_document;
    std::unique_ptr<WindowController> controller;
    std::unique_ptr<platform::webview::WebViewWindow> window;
    WebHost* self = nullptr;

    // The first start-up failure; its own lock so only the first counts.
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    std::jthread failure_thread;

    std::jthread start_thread;
    std::jthread document_thread;
    std::vector<std::jthread> close_threads;  // GUI thread only

    bool flag(bool web_host_internal::Shared::*member) const {
        std::lock_guard lock(sh->mutex);
        return (*sh).*member;
    }
    bool flag(bool (web_host_internal::Shared::*test)() const) const {
        std::lock_guard lock(sh->mutex);
        return ((*sh).*test)();
    }

    // Hands `start` to the GUI thread and waits for it to call its finish
    // callback; nothing when the window is gone, the loop has ended or the
    // time is up.
    template <class T>
    std::optional<T> await_gui(std::function<void(std::function<void(T)>)> start, std::chrono::milliseconds timeout) {
        auto slot = std::make_shared<web_host_internal::Slot<T>>();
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
            if (sh->window_destroyed() || sh->loop_ended() || !window) return std::nullopt;
            window->post([start = std::move(start), finish = std::move(finish)]() mutable { start(std::move(finish)); });
        }
        marker.reset();
        finish = nullptr;
        std::unique_lock lock(sh->mutex);
        sh->changed.wait_for(lock, timeout, [&] { return slot->value || slot->dropped || sh->loop_ended(); });
        return slot->value;
    }

    platform::webview::ScriptResult script(const std::string& body, std::chrono::milliseconds timeout) {
        auto* view = window.get();
        auto result = await_gui<platform::webview::ScriptResult>(
            [view, body](std::function<void(platform::webview::ScriptResult)> finish) {
                view->execute_script_async(body, [finish](const platform::webview::ScriptResult& r) { finish(r); });
            },
            timeout);
        return result.value_or(platform::webview::ScriptResult{false, "", "no answer from the page"});
    }

    // How a wait of the start ended.
    enum class WaitEnd { done, stopped, timed_out };

    // Waits until `done` holds, or `stop` holds, or the deadline passes.
    WaitEnd wait(const std::function<bool()>& done, const std::function<bool()>& stop,
                 std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(sh->mutex);
        const bool ended = sh->changed.wait_until(lock, deadline, [&] { return done() || stop(); });
        if (!ended) return WaitEnd::timed_out;
        return done() ? WaitEnd::done : WaitEnd::stopped;
    }

    // --- start-up and guards (web_host.cpp) ---

    void run();

    void create_window(const std::filesystem::path& profile);


    void install_guards();

    void initialized(bool success, const std::string& error);

    // The stand-in view runs its helpers only from the folder it was built
    // with, which the preflight verified; what is left to check is that the
    // launch named that folder, and the version.
    std::string assert_fixed_engine();

    // Loads a document from memory and waits for it: done once loaded,
    // stopped when a close started or `ready` was cleared.
    WaitEnd load_and_wait(const std::string& html, std::chrono::steady_clock::time_point deadline);

    void load_document();

    void start_callback();

    void startup_failure(const std::string& text);

    // A step of the start failed: the view is no longer ready, and unless a
    // close already started, the start fails with the step's message.
    void failed_start(const std::exception& ex);

    void on_navigation(platform::webview::NavigationStartingEventArgs& e);

    void on_resource(platform::webview::WebResourceRequestedEventArgs& e);

    // --- page bridge and page size (web_host.cpp) ---

    std::vector<std::string> admitted() const;

    // With `text`, an answer the controller gives as text (never empty) goes
    // there instead of into the value answered.
    nlohmann::json bridge(const nlohmann::json& action, const nlohmann::json& given, std::string* text = nullptr);

    nlohmann::json bridge_message(const std::string& message, std::string* text = nullptr);

    struct ZoomOutcome {
        double factor = 0;
        std::string error;
    };

    double zoom(int percent);

    double apply_zoom(int percent);

    // --- settings flush, close dialog and close sequence (web_host_close.cpp) ---

    void flush_settings();

    // Tells the page it is closing; false when the script could not run.
    bool set_page_closing(bool closing);

    // After a page script could not run: whether the page's process has
    // ended, waiting a short while for its end to be told.
    bool page_lost_meanwhile();

    void show_close_dialog(std::string_view title, const std::string& message);

    void on_closing(platform::webview::ClosingEventArgs& e);

    void close_sequence();
    // The first stage failed: the window stays open with the save dialog.
    void keep_open_after_save_failure(const std::string& failure);

    // Repeats the controller's close (each attempt bounded by close_attempt)
    // until it reports finished. It has no deadline, and cannot have one: an
    // engine that has not confirmed its close is never left behind, since it
    // may still be writing the receipt of an input it sent to the game.
    void close_controller_until_finished();

    // The update file dialog (the engine host's file chooser).
    std::optional<std::filesystem::path> choose_update_file();

    // --- page swap (web_host_swap.cpp) ---

    void asset_swap(const std::filesystem::path& resources, const std::string& document);

    nlohmann::json before_swap(const std::filesystem::path& next_resources);

    void after_swap(const std::filesystem::path& resources, const nlohmann::json& saved);
};

}  // namespace mini_torvek
