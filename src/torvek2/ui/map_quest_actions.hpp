#pragma once
// Readers that tie a map marker to one quest instance, over the quest engine's
// map memory session: the quest identity a marker's event builder carries,
// the quest target of the marker's move button (auto-play of a whole quest
// instance; it names no step or objective), and the character's active
// auto-play target. Their declarations come
// from data/arbeit-quest-autoplay.json, whose pins must be the session's.
// Every byte they rely on is read through the session's watched reads, so
// the snapshot's final stability check covers it; nothing calls client code.
//
// Refusals are mini_torvek::MemoryValueError with English snake_case
// reasons; the session stores them as the part's missing text. Threads: the
// document is loaded once per engine root under a lock; readers run on the
// session's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2 {

class MapMemorySession;

namespace map_quest_actions {

inline constexpr std::string_view AUTOPLAY_FILE = "data/arbeit-quest-autoplay.json";
inline constexpr std::string_view MOVE_TARGET_SOURCE = "current_map_MoveButtonEvent_StartAutoPlayRequested_AutoPlayTarget";
inline constexpr std::string_view AUTOPLAY_EVENT = "StartAutoPlayRequested";
inline constexpr std::string_view AUTOPLAY_EVENT_NAMESPACE = "MM.Client.Presentation.EventDefinitions.Integrations";
inline constexpr std::string_view ACTIVE_AUTOPLAY_SOURCE = "current_root_AutoPlayComponent_server_target_and_active_fields";

// The auto-play document below `data_root` and the SHA-256 of its bytes.
using Rules = RootDocument;
Rules rules(const std::filesystem::path& data_root);

// The field row `name` of a declaration row, or nullptr.
const nlohmann::json* declared_field(const nlohmann::json& row, std::string_view name);

// The quest identity an event builder carries; its record is
// {quest_instance_id, quest_world_prop_id}.
struct BuilderIdentity {
    std::int64_t quest_instance_id = 0;
    std::int64_t quest_world_prop_id = 0;
};
void to_json(nlohmann::json& out, const BuilderIdentity& identity);

// The identity of an event builder whose declared fields are `builder_fields`.
BuilderIdentity read_builder_identity(MapMemorySession& session, std::uint64_t builder,
                                      const mini_torvek::FieldOffsets& builder_fields);

// The quest target of a move button, as a marker detail records it
// (`quest_autoplay`): available with its quest instance, event and builder
// identity, or unavailable with why.
struct AutoplayTarget {
    // Unavailable: the reader's reason, or the text of a read that failed
    // (`failed`: its record says no more than the text and the scope).
    std::optional<std::string> missing;
    bool failed = false;
    std::optional<std::int64_t> target_type;  // unavailable: the target type that is not a quest
    std::int64_t quest_instance_id = 0;
    std::uint64_t event = 0;
    std::optional<BuilderIdentity> builder_identity;
    std::string source_hash;  // of the auto-play document
};
void to_json(nlohmann::json& out, const AutoplayTarget& target);

// The quest target of a move button's event (0: none). Unavailable targets
// are records, not errors; a changed layout is a value error.
// `builder_identity`: the marker's builder identity, if read.
AutoplayTarget read_current_autoplay(MapMemorySession& session, std::uint64_t event,
                                     const std::optional<BuilderIdentity>& builder_identity);

// The character's auto-play state: whether it runs and the target the server
// gave it, from the singular entity (fourth entry of the context's chain).
// Every refusal is a value error.
nlohmann::json read_active_autoplay(MapMemorySession& session, const mini_torvek::CharacterContext& context);

}  // namespace map_quest_actions

// True when the marker's move button targets exactly this quest instance
// with an available, layout-verified record of the current document below
// `data_root`.
bool native_callback_matches(const std::filesystem::path& data_root, const nlohmann::json& marker, const nlohmann::json& quest_instance);

}  // namespace torvek2
