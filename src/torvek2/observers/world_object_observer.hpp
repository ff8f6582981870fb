#pragma once
// The game's nullable entity keys (a Nullable`1 of the client's EntityKey
// stored inline in an object field), read inside any open engine memory
// session under that session's watch list, and the identity entity keys are
// compared by: two keys name one entity exactly when both have an identity
// and the identities are equal, never by position.
//
// Threads: the caller's (the read runs inside the caller's session).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
class MemorySession;
}

namespace torvek2::world_objects {

inline constexpr std::string_view KEY_TYPE = "MM.Client.Framework.ComponentProcessing.EntityKey";
// The client's type definition index of the entity key.
inline constexpr std::uint64_t ENTITY_KEY_DEFINITION = 55869;
inline constexpr std::size_t NULLABLE_KEY_SPAN = 12;

inline constexpr std::string_view MSG_SOURCE_TYPE = "source Nullable<EntityKey> type required";
inline constexpr std::string_view MSG_TYPE_CHANGED = "current EntityKey nullable type changed";
inline constexpr std::string_view MSG_CLOSED_UNINITIALIZED = "current Nullable<EntityKey> closed layout not initialized";
inline constexpr std::string_view MSG_CLASS_CHANGED = "current EntityKey nullable class changed";
inline constexpr std::string_view MSG_ARGUMENT_COUNT = "current EntityKey nullable generic argument count changed";
inline constexpr std::string_view MSG_ARGUMENT_DOMAIN = "current EntityKey nullable generic argument domain changed";
inline constexpr std::string_view MSG_FIELD_TYPES = "current EntityKey nullable field type changed";
inline constexpr std::string_view MSG_SPAN = "current EntityKey nullable layout exceeds source span";
inline constexpr std::string_view MSG_PRESENCE = "current EntityKey nullable presence invalid";

using KeyIdentity = std::pair<std::int32_t, std::int32_t>;

// The 8 bytes of a key: Type then InnerKey, little-endian.
std::string key_bytes(std::int32_t type, std::int32_t inner);
// The entity key record of 8 inline bytes: Type then InnerKey, each a
// little-endian signed 32-bit integer, with the bytes as `raw_hex`.
nlohmann::json key_record(std::string_view raw);
// The identity (Type, InnerKey) of an entity key record: a record of the key
// type with exact integer parts (no booleans) whose `raw_hex` encodes them;
// else none.
std::optional<KeyIdentity> key_identity(const nlohmann::json& value);
// Whether two keys name one entity.
bool same_entity(const nlohmann::json& a, const nlohmann::json& b);

// The nullable entity key in field `field_name` of `object` (its class
// described by `shape`): the key record, or null when it has no value.
// Every read is watched by `session`; raises with the reasons above.
nlohmann::json read_nullable_entity_key(mini_torvek::MemorySession& session, std::uint64_t object, const nlohmann::json& shape,
                                        std::string_view field_name);

}  // namespace torvek2::world_objects
