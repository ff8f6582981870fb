#pragma once
// The page's four health lights as one object of the page controller: the
// game's tool, packet capture, the coordinate preparation and the client,
// each checked on request ("diagnose") as a blocking read of the controller
// and kept as its last light; and the read-only client check the other
// screens ask too, which at the aspect check also prepares the coordinate
// pool for the window it measured.
//
// Threads: any request thread. The lights are guarded by the controller's
// lock; a check runs without it, inside the controller's blocking read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class AutomationService;
class CaptureSource;
class Connector;
class ControllerGate;
class GameUiSettingsReader;
class SettingsActions;
class UiRouteRuntime;

class HealthActions {
public:
    using Provider = std::function<nlohmann::json()>;

    // What the lights read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        Connector& tool;
        base::Clock& clock;
        // The game's UI settings reader and the engine's coordinate pool.
        const std::shared_ptr<GameUiSettingsReader>& ui_settings_reader;
        const std::shared_ptr<UiRouteRuntime>& coordinate_runtime;
        // Told the window the pool was prepared for.
        SettingsActions& settings;
        // A fresh service for the capture check's waits.
        std::function<std::shared_ptr<AutomationService>(std::string_view kind)> automation;
        // Makes the capture check's packet source for a game process (empty:
        // the system's capture).
        std::function<std::shared_ptr<CaptureSource>(std::uint32_t pid)> capture_sources;
        // In place of a check of the given kind: its result.
        std::map<std::string, Provider, std::less<>> providers;
        // Runs a check as the controller's blocking read.
        std::function<nlohmann::json(const std::function<nlohmann::json()>& work)> read;
    };

    // Every light unchecked, the aspect's with the preparation note.
    explicit HealthActions(Links links);
    ~HealthActions();
    HealthActions(const HealthActions&) = delete;
    HealthActions& operator=(const HealthActions&) = delete;

    // The row of the health check.
    static const ActionTableOf<HealthActions>& table();

    // The read-only client check; with `runtime` it also prepares the pool
    // for this window. Never sends input nor brings the window to the front.
    nlohmann::json client_status(UiRouteRuntime* runtime);

    // ---- under the gate's lock ----
    const nlohmann::json& lights() const { return *lights_; }
    void set_light(const std::string& kind, nlohmann::json light);

private:
    nlohmann::json diagnose(const nlohmann::json& payload);
    nlohmann::json check(const std::string& kind);
    // The aspect check's fields and message over a client status.
    nlohmann::json aspect_result(nlohmann::json status);

    Links links_;
    std::unique_ptr<nlohmann::json> lights_;
};

}  // namespace mini_torvek
