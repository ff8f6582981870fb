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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mini_torvek/controller/action_rows.hpp"
#include "mini_torvek/controller/settings_import.hpp"

namespace base {
class Clock;
}

namespace mini_torvek {

class AcquisitionCollector;
class ChatMessages;
class ControllerGate;
class QueueEditorActions;
class SettingsActions;
class Store;

class SettingsImportActions {
public:
    // What the import reads and puts in place of the controller it belongs to.
    struct Links {
        ControllerGate& gate;
        Store& store;
        base::Clock& clock;
        // The saved queues and lists, and the preferences' repeat interval.
        QueueEditorActions& editors;
        SettingsActions& settings;
        // Under the gate's lock: the chat sender now (an update's end
        // replaces it), and whether a job's worker is alive.
        std::function<std::shared_ptr<ChatMessages>()> chat;
        std::function<bool()> worker_alive;
        // The acquisition collector, told when the identity options change
        // (null: none runs).
        std::function<std::shared_ptr<AcquisitionCollector>()> collector;
    };

    explicit SettingsImportActions(Links links) : links_(std::move(links)) {}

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

    Links links_;
    // Guards the two below.
    std::mutex lock_;
    std::optional<Upload> upload_;
    std::optional<settings_import::Plan> plan_;
};

}  // namespace mini_torvek
