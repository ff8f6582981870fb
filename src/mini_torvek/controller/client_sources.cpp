#include "mini_torvek/controller/client_sources.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/client_source_mapping.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {

ClientSources::ClientSources(std::shared_ptr<GameUiSettingsReader> settings_reader, base::Clock& clock)
    : settings_reader_(std::move(settings_reader)), clock_(clock), mapping_(std::make_unique<ClientSourceMapping>()) {}

ClientSources::~ClientSources() = default;

void ClientSources::attach(const std::shared_ptr<RouteRuntimePort>& runtime) { runtime_ = runtime; }

nlohmann::json ClientSources::read(RouteWindow& window) {
    const auto pid = static_cast<std::uint32_t>(window.window_facts().pid);
    return *mapping_->read(pid);
}

std::unique_ptr<RouteWindow> ClientSources::open_window() {
    return std::make_unique<GameWindow>(runtime_.lock(), clock_, settings_reader_);
}

}  // namespace mini_torvek
