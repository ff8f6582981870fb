#include "platform/web_runtime.hpp"

namespace platform {

WebRuntimeLayout web_runtime_layout(const std::filesystem::path&) {
    WebRuntimeLayout layout;
    layout.runtime_folder = TORVEK_WEBKIT_HELPERS;
    layout.runtime_files = {"WebKitWebProcess", "WebKitNetworkProcess"};
    return layout;
}

// Files here carry no alternate data streams, so no download mark either.
std::optional<std::string> zone_identifier(const std::filesystem::path&) { return std::nullopt; }

std::optional<DotnetRelease> dotnet_framework_release() { return std::nullopt; }

bool is_windows() { return false; }

}  // namespace platform
