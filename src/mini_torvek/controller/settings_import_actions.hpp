// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The page's settings import as one object of the page controller: a file
// sent in chunks, a preview that checks the whole file and holds its plan,
// and the confirmation that applies exactly that plan when the current
// settings have not changed since. Upload, preview and plan live only in
// memory; a restart forgets them.
//
// Threads: any request thread. The upload and the plan are under this
// object's own lock, taken after the controller's (the gate and the apply
// hold the controller, so that no job, reset or chat line runs beside them)
// and before the chat sender's and the Store's.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mini_torvek/controller/action_rows.hpp"
#include "mini_torvek/controller/settings_import.hpp"

namespace mini_torvek {

class WebController;

class SettingsImportActions {
public:
    explicit SettingsImportActions(WebController& owner) : owner_(owner) {}

    // The rows of the settings import's actions.
    static const ActionTableOf<SettingsImportActions>& table();

private:
    struct Upload {
        std::string id;
        std::int64_t index = 0;
        std::vector<std::string> parts;
        std::size_t size = 0;
        std::string filename;
    };

    nlohmann::json upload(const nlohmann::json& payload);
    nlohmann::json preview(const nlohmann::json& payload);
    // The action "settings_import": the confirmed plan applied.
    nlohmann::json apply(const nlohmann::json& payload);
    // The preview of a whole text; under both locks.
    nlohmann::json preview_locked(const std::string& text, const std::string& filename);
    // The next chunk of an upload; under both locks.
    nlohmann::json upload_chunk(const nlohmann::json& payload);
    // Raises the refusal unless settings may be imported now; under the
    // controller's lock.
    void import_idle();

    WebController& owner_;
    // Guards the two below.
    std::mutex lock_;
    std::optional<Upload> upload_;
    std::optional<settings_import::Plan> plan_;
};

}  // namespace mini_torvek
