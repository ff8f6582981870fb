#pragma once
// Pressing the game's own quest autoplay: the map's quest markers carry, in
// their location panel, a button that raises the game's start-autoplay
// request for one whole quest instance, after which the game walks the
// character to the quest's current target. The planner opens the map, finds
// a marker carrying the wanted instance's native callback, zooms and pans
// until it can be touched, selects it and presses the panel's button once.
//
// The action scope is always the whole quest instance: the request names no
// step or objective, so the objective in a request is context for the
// journal and the effect checks only. Pressing the button never counts as
// progress; the quest planners observe effects from typed quest state. The
// result record and receipt are those of the map movement planner, whose
// pose, projection, touch-area, control and result helpers are reused; this
// planner never reports arrival.
//
// Threads: pure apart from the auto-play rules, read once per data root.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/ui/map_quest_actions.hpp"

namespace torvek2::quest_autoplay {

inline constexpr std::string_view OBJECTIVE_REQUEST = "quest.objective.autoplay";
inline constexpr std::string_view OFFER_REQUEST = "quest.offer.autoplay";
inline constexpr std::string_view EVIDENCE_UNAVAILABLE = "quest_autoplay_evidence_unavailable:";
inline constexpr std::string_view OFFER_SOURCE = "current-root-typed-quest-collections";
inline constexpr std::string_view OFFER_BASIS = "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender";

// `request`: an objective or offer autoplay request; `receipt` null or the
// receipt the previous call returned. Status "waiting" or "action". The
// rules and the markers' documents are those below `data_root`.
nlohmann::json plan_quest_autoplay(const std::filesystem::path& data_root, const nlohmann::json& snapshot, const nlohmann::json& request,
                                   const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);
// Checks a waiting quest's offer row, builds its request and plans it.
nlohmann::json plan_offer_autoplay(const std::filesystem::path& data_root, const nlohmann::json& snapshot, const nlohmann::json& offer,
                                   const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);

// The map quest action rules (data/arbeit-quest-autoplay.json) below
// `data_root`.
map_quest_actions::Rules rules(const std::filesystem::path& data_root);

}  // namespace torvek2::quest_autoplay
