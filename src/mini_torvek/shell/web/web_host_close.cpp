// The window's close: the page's settings are saved first, then the
// controller is closed; a failure of either keeps the window open with a
// dialog and kills nothing. A page whose process has ended is not asked:
// what it had not saved is lost with it, the settings stay as last saved,
// and the close goes on.
#include "mini_torvek/shell/web/web_host_state.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"

namespace mini_torvek {

namespace fs = std::filesystem;
namespace wv = platform::webview;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace web_host_internal;

namespace {

// A page script that could not run at all (no answer of the page's own).
class PageUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A page's process that ends fails its pending scripts a moment before the
// web view tells of its end.
constexpr milliseconds PAGE_LOSS_WAIT{2000};

}  // namespace

void WebHost::State::close_controller_until_finished() {
    for (;;) {
        try {
            if (close_finished(controller->close(options.timings.close_attempt))) return;
        } catch (const std::exception& ex) {
            warn(std::string("controller close: ") + ex.what());
        }
        std::this_thread::sleep_for(options.timings.close_pause);
    }
}

void WebHost::State::flush_settings() {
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
    if (!result.ok) throw PageUnreachable(str(MSG_FLUSH_UNKNOWN));
    json answer;
    try {
        answer = json::parse(result.json);
    } catch (const json::exception&) {
        answer = nullptr;
    }
    if (answer.is_object() && answer.value("ok", json()) == json(true)) return;
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string() &&
        !answer["message"].get<std::string>().empty()) {
        throw std::runtime_error(answer["message"].get<std::string>());
    }
    throw std::runtime_error(str(MSG_FLUSH_UNKNOWN));
}

bool WebHost::State::set_page_closing(bool closing) {
    const auto result = script(std::string("if (window.TorvekUI) TorvekUI.setClosing(") + (closing ? "true" : "false") +
                                   "); return true;",
                               options.timings.load_step);
    if (!result.ok) warn("page did not take the closing state: " + result.error);
    return result.ok;
}

bool WebHost::State::page_lost_meanwhile() {
    std::unique_lock lock(sh->mutex);
    return sh->changed.wait_for(lock, PAGE_LOSS_WAIT, [&] { return sh->page_lost || sh->loop_ended(); }) && sh->page_lost;
}

void WebHost::State::show_close_dialog(std::string_view title, const std::string& message) {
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

void WebHost::State::on_closing(wv::ClosingEventArgs& e) {
    {
        std::lock_guard lock(sh->mutex);
        if (sh->close_allowed()) return;
        e.cancel = true;
        if (sh->close_thread_started()) return;
        sh->move(ClosePhase::closing);
    }
    sh->notify();
    close_threads.emplace_back([this] { close_sequence(); });
}

void WebHost::State::keep_open_after_save_failure(const std::string& failure) {
    {
        std::lock_guard lock(sh->mutex);
        sh->move(ClosePhase::open);
    }
    sh->notify();
    const std::string message = failure + "\n" + str(MSG_CLOSE_KEPT);
    set_page_closing(false);
    try {
        show_close_dialog(DIALOG_SAVE_TITLE, message);
    } catch (const std::exception& shown) {
        warn(shown.what());
        if (controller->has_status_line()) controller->set_status_line(str(STATUS_SAVE_HELD) + message);
    }
}

void WebHost::State::close_sequence() {
    base::set_current_thread_name("mini-web-close");
    try {
        bool page, flush;
        {
            std::lock_guard lock(sh->mutex);
            page = !sh->page_lost;
            flush = page && sh->ready && sh->document_ready;
        }
        // A page that ends as it is asked (an interrupt reaches it with the
        // program) is a page lost, not a failed save.
        if (page && !set_page_closing(true) && page_lost_meanwhile()) flush = false;
        if (flush) flush_settings();
    } catch (const PageUnreachable& ex) {
        if (!page_lost_meanwhile()) {
            keep_open_after_save_failure(ex.what());
            return;
        }
    } catch (const std::exception& ex) {
        keep_open_after_save_failure(ex.what());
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
            sh->move(ClosePhase::allowed);
        }
        auto* view = window.get();
        view->post([view] { view->destroy(); });
    } catch (const std::exception& ex) {
        {
            std::lock_guard lock(sh->mutex);
            sh->move(ClosePhase::closing);
        }
        const std::string message =
            std::string(ex.what()) + "\n" + str(MSG_CLOSE_RETRY) + "\n" + str(MSG_CLOSE_NOTHING_LOST);
        try {
            if (!flag(&Shared::page_lost)) show_close_dialog(DIALOG_SHUTDOWN_TITLE, message);
            else warn(message);
        } catch (const std::exception& shown) {
            warn(shown.what());
        }
        {
            std::lock_guard lock(sh->mutex);
            sh->move(ClosePhase::open);
        }
        sh->notify();
    }
}

}  // namespace mini_torvek
