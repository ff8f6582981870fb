#pragma once
// NPCs of a group the owned current objective names by tag (talk to, or
// deliver to, any NPC of the group): the members are the rows of the
// client's loaded NPC table whose NPCGroupId equals the tag exactly, and a
// candidate is a spawned NPC of a member id with an active local location
// under the same entity key. Candidates prove group membership and a
// present instance only: no UI selection, no permission to interact, no
// quest effect.
//
// This module holds the group source pins and the pure joins over an
// observation: the node's one owned group program and the owned group rows.
//
// Threads: pure functions; the pins are read once per data root behind the
// root document cache's lock.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::group_npcs {

inline constexpr std::string_view SOURCE = "current_owned_group_NPC_entity";
inline constexpr std::string_view SOURCE_REF = "data/arbeit-group-npc/source-pins.json";
inline constexpr std::size_t GROUP_NAME_LIMIT = 2048;

inline constexpr std::string_view MSG_PINS_CHANGED = "group NPC source pins changed";
inline constexpr std::string_view MSG_ONE_PROGRAM = "one fresh current owned group NPC objective required";
inline constexpr std::string_view MSG_GROUP_OBJECTIVE = "current typed NPC group string required:";
inline constexpr std::string_view MSG_AUTOPLAY_GROUP = "current objective Data/AutoPlay NPC group mismatch";
inline constexpr std::string_view MSG_OBSERVATION_OWNER = "current group NPC observation owner/time/source mismatch";
inline constexpr std::string_view MSG_CANDIDATE = "current group NPC candidate identity/membership invalid";

// The checked group pins, with `source_hash`.
nlohmann::json source_pins();
// The pinned class shape of that name: the group pins' one, else the world
// target pins' one.
nlohmann::json pinned_class(std::string_view name);

// The node's one current owned talk or delivery program naming an NPC
// group: {program, operands (its normalised operands)}.
nlohmann::json owned_group_program(const nlohmann::json& node, const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());
// The owned group rows of an observation for the node's program.
nlohmann::json bind_current_group_npc_targets(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& observation,
                                              base::Clock& clock = base::system_clock());

}  // namespace torvek2::group_npcs
