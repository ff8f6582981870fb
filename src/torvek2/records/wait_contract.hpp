#pragma once
// Wait contracts: a structured promise, stored with a `waiting` boundary,
// that binds a wait to the exact planner receipt of the input it waits for.
// A contract only lets a driver keep observing while that same input is the
// one pending; it never allows a resend and never counts as an effect.
//
// Threads: pure functions.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view WAIT_SCHEMA = "torvek.wait.v1";
inline constexpr std::string_view WAIT_KIND = "owned_input_effect";

// Whether `receipt` is a receipt the planners of `family` own
// (group_npc_navigation, quest_item_acquisition, direct_dialogue_request,
// map_quest_card); any other family never is.
bool receipt_owned_for_family(const nlohmann::json& receipt, std::string_view family);

// The contract for `receipt`, or null when it is not a record or not owned
// for the family.
nlohmann::json effect_wait_contract(const nlohmann::json& receipt, std::string_view family);

// Whether the stored contract still names the input pending now. Any
// malformed value answers false.
bool can_observe_owned_effect(const nlohmann::json& contract, const nlohmann::json& pending);

// Movement phases that show the map view and that point at a target.
bool view_phase(std::string_view phase);
bool point_phase(std::string_view phase);

}  // namespace torvek2
