// The page swap of an update: the next page is built and the page's state
// captured before anything changes; afterwards the new assets and document
// are loaded and the captured state restored.
#include "mini_torvek/shell/web/web_host_state.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/product.hpp"
#include "platform/webview/asset_origin.hpp"

namespace mini_torvek {

namespace fs = std::filesystem;
namespace wv = platform::webview;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace web_host_internal;

void WebHost::State::asset_swap(const fs::path& resources, const std::string& document) {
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

json WebHost::State::before_swap(const fs::path& next_resources) {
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

void WebHost::State::after_swap(const fs::path& resources, const json& saved) {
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
    if (load_and_wait(document, Clock::now() + options.timings.load_step) == WaitEnd::stopped) return;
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
        sh->changed.wait_for(lock, milliseconds(100), [&] { return sh->closing_started(); });
    }
    throw std::runtime_error(str(MSG_SWAP_NOT_READY));
}

}  // namespace mini_torvek
