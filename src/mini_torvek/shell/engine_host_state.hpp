#pragma once
// The engine host's state, shared by its two halves: the page routing and
// forwarding (engine_host.cpp) and the update side (engine_host_update.cpp).
// Private to the shell.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/shell/engine_host.hpp"
#include "mini_torvek/shell/online_updates.hpp"
#include "mini_torvek/shell/update_file_picker.hpp"
#include "mini_torvek/shell/update_packages.hpp"

namespace mini_torvek {

// Where the host stands with an update; phase_text is what update_status
// shows.
enum class UpdatePhase { ready, cancelling, validating, applying, applied, error };

constexpr std::string_view phase_text(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::ready: return "ready";
        case UpdatePhase::cancelling: return "cancelling";
        case UpdatePhase::validating: return "validating";
        case UpdatePhase::applying: return "applying";
        case UpdatePhase::applied: return "applied";
        case UpdatePhase::error: return "error";
    }
    return "ready";
}

struct EngineHost::State {
    EngineHostOptions options;
    std::shared_ptr<UpdatePackages> packages;
    std::filesystem::path program_resources;
    std::shared_ptr<const update_format::Document> trust;  // the program's own, validated; or none

    // One condition over the host's lock guards everything below. The lock
    // is re-entered on one path: route() holds it while it answers a
    // snapshot from the cache during a swap, and update_status() takes it
    // again for the patch.
    mutable std::recursive_mutex mutex;
    mutable std::condition_variable_any changed;
    nlohmann::json active;  // the verified active update record, or null
    std::string revision;
    std::filesystem::path resources;
    std::shared_ptr<EngineClientApi> client;
    // Clients of earlier replacements whose close was never confirmed.
    std::vector<std::shared_ptr<EngineClientApi>> retiring;
    int in_flight = 0;
    bool changing = false;
    bool closed = false;
    nlohmann::json pending;  // null when no update is pending
    UpdatePhase phase = UpdatePhase::ready;
    std::string message = std::string(PHASE_READY_MESSAGE);
    std::string error;
    nlohmann::json packages_list = nlohmann::json::array();
    nlohmann::json package_errors = nlohmann::json::array();  // [{name, error}] of the last listing
    std::optional<nlohmann::json> cache;  // the merged last snapshot
    BeforePageSwap before_swap;
    AfterPageSwap after_swap;

    std::unique_ptr<UpdateFilePicker> picker;
    std::unique_ptr<OnlineUpdates> online;
    std::string online_error;  // why online updates are off
    // The identity of the running engine for the online service, per
    // resource folder and revision.
    std::optional<std::pair<std::string, nlohmann::json>> online_identity;

    std::thread update_thread;  // mini-package-update
    bool update_running = false;

    nlohmann::json online_state() const;
    nlohmann::json update_status() const;
    void set_phase(UpdatePhase phase, std::string_view message, std::string error = {});
};

// The update side's parts of construction and routing.
void choose_active_update(EngineHost::State& s);
void set_up_online_updates(EngineHost::State& s);
// Answers an action of patch_actions().
nlohmann::json answer_patch_action(EngineHost::State& s, const std::string& action, const nlohmann::json& payload);
// Stops the online service and waits for the replacement thread (destructor).
void stop_update_side(EngineHost::State& s);

}  // namespace mini_torvek
