#pragma once
// The client sources as the controller's coordinate runtime reads them: the
// verified client files of the game process behind a window (through the
// client source mapping), and, for a preparation that has no window, the
// game window itself, the only window the engine measures.
//
// Threads: used by the coordinate runtime only, one preparation at a time.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"

namespace mini_torvek {

class ClientSourceMapping;
class GameUiSettingsReader;

class ClientSources final : public ClientSourceReader {
public:
    ClientSources(std::shared_ptr<GameUiSettingsReader> settings_reader, base::Clock& clock);
    ~ClientSources() override;

    // The runtime whose windows this opens; held weakly, since it holds this.
    void attach(const std::shared_ptr<RouteRuntimePort>& runtime);

    nlohmann::json read(RouteWindow& window) override;
    std::unique_ptr<RouteWindow> open_window() override;

private:
    std::shared_ptr<GameUiSettingsReader> settings_reader_;
    base::Clock& clock_;
    std::weak_ptr<RouteRuntimePort> runtime_;
    std::unique_ptr<ClientSourceMapping> mapping_;
};

}  // namespace mini_torvek
