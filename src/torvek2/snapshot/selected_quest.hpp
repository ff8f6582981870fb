#pragma once
// The host's selected mission (the operating queue item's quest) must still
// be the current occurrence in the game before a tick may act for it.
//
// Threads: pure function.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// Why the selection is no longer current in the snapshot, or nothing.
// `selection`: {character_id, quest_id, instance_id, accepted_at}.
std::optional<std::string> selection_error(const nlohmann::json& selection, const nlohmann::json& snapshot);

}  // namespace torvek2
