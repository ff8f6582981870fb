#pragma once
// The quest list the game's command-line tool answers to "get_quests",
// normalised for planners: only rows whose shape is known stay, each
// unchanged (no quest id or ownership is ever added), and every dropped row
// or failed read leaves its reason in `uncertainty`. Pure; never raises.

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// From a read-only query envelope (`ok`, `source`, `observed_at`, `body`,
// `error`): {source, observed_at, scope "current_HUD_quests_only",
// uncertainty, quests}.
nlohmann::json normalize_quest_read(const nlohmann::json& envelope) noexcept;

}  // namespace torvek2
