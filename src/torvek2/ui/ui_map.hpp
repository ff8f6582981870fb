#pragma once
// The quest engine's map of the game's quest UI controls,
// data/arbeit-ui-map.json: per target its layout tags, evidence digests,
// screen and input mode, and the client sources the typed UI reads are
// pinned to. Read at every call, so an installed update is seen at once,
// and parsed again only when its bytes changed; a missing or invalid file
// raises to the caller.
//
// Threads: any (reads one file).

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view UI_MAP_FILE = "data/arbeit-ui-map.json";

// The parsed map file below `data_root` (strict JSON), shared rather than
// copied.
std::shared_ptr<const nlohmann::json> current_ui_map(const std::filesystem::path& data_root);

}  // namespace torvek2
