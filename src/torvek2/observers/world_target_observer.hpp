#pragma once
// Spawned world props the owned current objective asks the character to
// inspect, as the running client replicates them: candidates for that one
// objective, each proven present, of the objective's InstantProp definition
// and in the character's current channel. A candidate never proves that an
// interaction is possible, was started or succeeded, and a world position
// never becomes a screen point here.
//
// This module holds the pinned sources and the pure joins over an
// observation: the entity key of a replicated slot (the only way entities
// are compared, never by position), the map identity and successor check
// a projection relies on, the channel's game space, the AutoPlay
// destination channel, the one owned InstantProp program of a node and the
// owned target rows.
//
// Threads: pure functions; the source pins are read once per data root
// behind the root document cache's lock.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/observers/world_object_observer.hpp"

namespace torvek2::world_targets {

inline constexpr std::string_view SOURCE = "current_owned_replicated_InstantProp_entity";
inline constexpr std::string_view SOURCE_REF = "data/arbeit-world-targets/source-pins.json";
using world_objects::KEY_TYPE;
inline constexpr std::string_view VERSION[] = {"game_assembly_sha256", "metadata_sha256"};
inline constexpr std::string_view OWNER[] = {"quest_id",   "instance_id", "accept_time",  "step_id",           "step_index",
                                             "objective_index", "session_id", "character_id", "process_started_at"};

inline constexpr std::string_view MSG_PINS_CHANGED = "world target source pins changed";
inline constexpr std::string_view MSG_SCHEMA_UNAVAILABLE = "world target schema unavailable:";
inline constexpr std::string_view MSG_MAP_UNCONFIRMED = "current spawn projection map source unconfirmed";
inline constexpr std::string_view MSG_MAP_STALE = "current spawn projection map is stale";
inline constexpr std::string_view MSG_MAP_CHANGED = "current spawn projection map pose/world/owner changed";
inline constexpr std::string_view MSG_MAP_SESSION = "current spawn projection session missing";
inline constexpr std::string_view MSG_SPACE_JOIN = "Channel_GameSpace_source_join_required";
inline constexpr std::string_view MSG_OPTIONAL_CHANNEL = "current objective Optional ChannelSheetId unverified";
inline constexpr std::string_view MSG_AUTOPLAY_CHANNEL = "current objective AutoPlay ChannelSheetId unverified";
inline constexpr std::string_view MSG_ONE_PROGRAM = "one fresh current owned world objective program required";
inline constexpr std::string_view MSG_INSTANT_PROP_OBJECTIVE = "current typed InstantProp objective required:";
inline constexpr std::string_view MSG_AUTOPLAY_PROP = "current objective Data/AutoPlay InstantProp mismatch";
inline constexpr std::string_view MSG_OBSERVATION_OWNER = "current replicated target observation owner/time/version unverified";
inline constexpr std::string_view MSG_CHANNEL_DIFFERS = "current objective destination channel differs from current channel";
inline constexpr std::string_view MSG_TARGET_UNVERIFIED = "current spawned target membership/key/channel unverified";

// A pins document of the data root whose bytes must have `digest` (else a
// value error `changed`), with `source_hash` added.
nlohmann::json checked_pins(std::string_view relative, std::string_view digest, std::string_view changed);
// The one objective program of the snapshot that is the node's current
// owned occurrence; a value error `refusal` otherwise.
const nlohmann::json& one_current_program(const nlohmann::json& node, const nlohmann::json& snapshot, std::string_view refusal,
                                          base::Clock& clock);
// The normaliser's missing reasons joined by commas.
std::string joined_missing(const nlohmann::json& normalized);
// The fields an owned row of a target shares with every owned row: the
// program's OWNER fields, the node, the observation's source and versions,
// the earlier of the two times, the target and the normalised operands,
// nothing ready.
nlohmann::json owned_row(const nlohmann::json& node, const nlohmann::json& owned, const nlohmann::json& observation, std::string_view source,
                         std::string_view source_ref, const nlohmann::json& target);
using evidence::earlier_time;
// The EntityKey of a target against the observation's channel: whether the
// key is valid and the target is in that channel.
bool keyed_in_channel(const nlohmann::json& target, const nlohmann::json& channel);
// Whether `observation` is a stable read of `source` under `pins` (source
// hash and build digests) owned by the program's process start and
// character, and fresh for the program's session and character.
bool observation_owned(const nlohmann::json& observation, std::string_view source, const nlohmann::json& pins, const nlohmann::json& program,
                       const nlohmann::json& snapshot, base::Clock& clock);

// The checked source pins, with `source_hash` (the SHA-256 of the file's
// bytes, which must be the digest this program was built with).
nlohmann::json source_pins();
// The one class shape of that name in a pins document, or null.
const nlohmann::json* class_in(const nlohmann::json& pins, std::string_view name);
// The one pinned class shape of that name.
nlohmann::json pinned_class(std::string_view name);

// The EntityKey record of 8 raw bytes: Type then InnerKey, little-endian.
nlohmann::json entity_key(std::string_view raw);
// The 8 bytes of a container slot's key: the entity type, then the slot
// index shifted left by 16 bits with the slot's 16-bit generation.
std::string slot_key_bytes(std::int32_t entity_type, std::uint32_t index, std::uint16_t generation);
// Whether `key` is an EntityKey record whose raw bytes encode its parts.
bool valid_entity_key(const nlohmann::json& key);

// pid, process_started_at, world_data_key, geo_data_key, viewing_channel
// and pose of a map observation (absent keys as null).
nlohmann::json map_identity(const nlohmann::json& map);
// Whether `current` (a map read of this session) may stand for `expected`
// (the tick's map observation); raises otherwise.
void validate_map_successor(const nlohmann::json& expected, const nlohmann::json& current, base::Clock& clock = base::system_clock());
// The game space of a channel from the movement definition, or null.
nlohmann::json channel_space(std::int64_t channel_id);
// The destination channel an objective's AutoPlay descriptor declares, or
// null.
nlohmann::json descriptor_channel_value(const nlohmann::json& auto_play);

// The node's one current owned InstantProp objective program:
// {program, operands (its normalised operands)}.
nlohmann::json owned_instant_prop_program(const nlohmann::json& node, const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());
// The owned target rows of an observation for the node's program.
nlohmann::json bind_current_world_targets(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& observation,
                                          base::Clock& clock = base::system_clock());

}  // namespace torvek2::world_targets
