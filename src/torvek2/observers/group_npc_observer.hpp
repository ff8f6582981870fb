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
// observation (the node's one owned group program and the owned group
// rows), GroupNPCSession, which reads the members of a group from the
// client's NPC table and the spawned NPCs among them, the opt-in provider
// around it and the re-validation of one NPC inside another reader's open
// session.
//
// Threads: the session and the provider belong to the engine tick's thread;
// the pins are read once per data root behind the root document cache's
// lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/observers/world_target_observer.hpp"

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
inline constexpr std::string_view MSG_NATIVE = "group NPC native source changed:";
inline constexpr std::string_view MSG_STRING_MISSING = "current group string missing";
inline constexpr std::string_view MSG_STRING_TYPE = "current group string type changed";
inline constexpr std::string_view MSG_STRING_BOUND = "current group string exceeds bound";
inline constexpr std::string_view MSG_GENERIC_FIELD = "current group generic field changed:";
inline constexpr std::string_view MSG_CLOSED_GENERIC = "current group closed generic uninitialized:";
inline constexpr std::string_view MSG_ARITY = "current group generic arity changed:";
inline constexpr std::string_view MSG_ARGUMENT = "current group generic argument changed:";
inline constexpr std::string_view MSG_GROUP_NAME = "current exact nonempty NPC group name required";
inline constexpr std::string_view MSG_HOLDER_CLASS = "current group static holder class changed";
inline constexpr std::string_view MSG_HOLDER_STATICS = "current group static holder uninitialized";
inline constexpr std::string_view MSG_LIST_MISSING = "current NPC list unavailable";
inline constexpr std::string_view MSG_LIST_BASE = "current NPC list base changed";
inline constexpr std::string_view MSG_LIST_CLASS = "current NPC list closed class changed";
inline constexpr std::string_view MSG_LIST_FIELDS = "current NPC list fields changed";
inline constexpr std::string_view MSG_LIST_OFFSETS = "current NPC list offsets invalid";
inline constexpr std::string_view MSG_LIST_SIZE = "current NPC list size outside bound";
inline constexpr std::string_view MSG_LIST_TRUNCATED = "current NPC list array truncated";
inline constexpr std::string_view MSG_DUPLICATE_IDS = "current NPC group has duplicate definition IDs";
inline constexpr std::string_view MSG_STAGE_MISSING = "current stage entity container missing";
inline constexpr std::string_view MSG_STAGE_TYPE = "current stage container type changed";
inline constexpr std::string_view MSG_STAGE_CACHE = "current stage method cache unavailable";
inline constexpr std::string_view MSG_STAGE_METHODS = "current stage generic methods unavailable";
inline constexpr std::string_view MSG_STAGE_METHOD = "current stage generic native method changed";
inline constexpr std::string_view MSG_STAGE_LAYOUT = "current stage container layout changed";
inline constexpr std::string_view MSG_STAGE_KIND = "current stage entity kind/index invalid";
inline constexpr std::string_view MSG_STAGE_TRUNCATED = "current stage arrays truncated";
inline constexpr std::string_view MSG_LOCATION_PARENT = "current NPC location parent changed";
inline constexpr std::string_view MSG_NONFINITE = "nonfinite current NPC position";
inline constexpr std::string_view MSG_KEY_DIFFERS = "current NPC identity generation differs";
inline constexpr std::string_view MSG_DUPLICATE_KEY = "duplicate current NPC generation key";
inline constexpr std::string_view MSG_NO_PRESENT = "current_group_has_no_present_NPC_with_current_local_position";
inline constexpr std::string_view MSG_PID = "bound group NPC PID required";
inline constexpr std::string_view MSG_FRAME_OWNER = "bound group NPC owner differs";
inline constexpr std::string_view MSG_PROCESS_CHANGED = "group NPC process changed";
inline constexpr std::string_view MSG_NPC_REQUIRED = "current exact NPC definition/key required";
inline constexpr std::string_view MSG_NPC_CHANNEL_CHANGING = "current NPC channel changing";
inline constexpr std::string_view MSG_NPC_GONE = "current NPC removed/recycled or membership changed";
inline constexpr std::string_view MSG_NPC_DOMAIN = "current NPC target domain required";
inline constexpr std::string_view MSG_NPC_CHANNEL = "current NPC channel changed";
inline constexpr std::string_view MSG_MEMBERSHIP = "current NPC group membership required";
inline constexpr std::int64_t NPC_TABLE_LIMIT = 16890;

// The checked group pins below `data_root`, with `source_hash`.
nlohmann::json source_pins(const std::filesystem::path& data_root);
// The pinned class shape of that name: the group pins' one, else the world
// target pins' one (both below `data_root`).
nlohmann::json pinned_class(const std::filesystem::path& data_root, std::string_view name);

// The node's one current owned talk or delivery program naming an NPC
// group: {program, operands (its normalised operands, against the source
// schema below `data_root`)}.
nlohmann::json owned_group_program(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                   base::Clock& clock = base::system_clock());
// The owned group rows of an observation for the node's program.
nlohmann::json bind_current_group_npc_targets(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                              const nlohmann::json& observation, base::Clock& clock = base::system_clock());


// The world target session with the group pins: the members of a group
// from the client's static NPC table, the local positions of stage objects
// and the spawned NPCs among the members.
class GroupNPCSession : public world_targets::WorldTargetSession {
public:
    explicit GroupNPCSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                             mini_torvek::ReadSources sources = {}, world_targets::WorldProjection projection = {});
    // A reading view over another open session (see WorldTargetSession).
    GroupNPCSession(MapMemorySession& from, Share);

    const nlohmann::json& group_pins() const { return *group_pins_; }
    // The group shape of that name, else the world target shape.
    const nlohmann::json& source(std::string_view name) const override;
    // The world target checks, then every group probe.
    void verify_native() override;
    // A game string of at most GROUP_NAME_LIMIT code units, read guarded.
    std::string string(std::uint64_t pointer);
    // The member rows of the group: the NPC table's rows whose NPCGroupId
    // is exactly `group_name`.
    nlohmann::json members(const std::string& group_name);
    // Slot key bytes to {location_pointer, stage_entity_pointer, position}
    // of every stage object with an active local location.
    std::map<std::string, nlohmann::json> stage_positions(std::uint64_t system);
    // The spawned NPCs of the member ids (all NPCs for null) that have a
    // local position, in slot order.
    nlohmann::json spawned_npcs(std::uint64_t replicated, std::uint64_t system, std::int32_t channel, const nlohmann::json& members);
    // The members of the group being read, then their spawned NPCs.
    nlohmann::json spawned(std::uint64_t replicated, std::int32_t channel, std::optional<std::int32_t> definition_id) override;
    nlohmann::json read_group_targets(const std::string& group_name, const nlohmann::json& current_map_snapshot);

    // The class a closed generic field of an object declares, after its
    // instantiation names the pinned argument.
    std::uint64_t closed_field_class(std::uint64_t pointer, std::string_view owner, std::string_view field, std::int64_t argument);
    // The group being read (set by read_group_targets, or by a re-reading
    // caller); empty for no group.
    void set_group(std::string group_name) { group_name_ = std::move(group_name); }

protected:
    std::string_view observation_source() const override { return SOURCE; }
    std::string_view observation_ref() const override { return SOURCE_REF; }
    const nlohmann::json& observation_pins() const override { return group_pins(); }
    void finish_observation(nlohmann::json& observation) override;

private:
    std::shared_ptr<const nlohmann::json> group_pins_;
    std::string group_name_;
    std::shared_ptr<nlohmann::json> members_;  // of the group being read
};

// The provider's answer for a node naming an NPC group: {ok,
// current_group_npc_targets, current_group_npc_observation, missing,
// read_attempted and the zero counters}. Never raises.
class GroupNPCObservationProvider {
public:
    using SessionFactory = std::function<std::unique_ptr<GroupNPCSession>(std::uint32_t pid)>;
    // Enabled only when `allow_process_read` is true; the owned programs'
    // operands are checked against the source schema below `data_root`.
    explicit GroupNPCObservationProvider(std::filesystem::path data_root, bool allow_process_read = false, SessionFactory session_factory = {});
    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const nlohmann::json& snapshot,
                              const nlohmann::json& frame, base::Clock& clock = base::system_clock()) const;

private:
    std::filesystem::path data_root_;
    bool enabled_;
    SessionFactory session_factory_;
};

// Re-reads one NPC by its entity key and definition id inside the caller's
// open session (members of `group_name` when not empty); the caller still
// runs its own final root and guard check.
nlohmann::json read_current_npc_target(MapMemorySession& session, const nlohmann::json& key, const nlohmann::json& npc_id,
                                       const mini_torvek::CharacterContext* context = nullptr, const std::string& group_name = {});
nlohmann::json verify_current_npc_target(MapMemorySession& session, const nlohmann::json& target,
                                         const mini_torvek::CharacterContext* context = nullptr);
nlohmann::json verify_current_group_npc_target(MapMemorySession& session, const nlohmann::json& target,
                                               const mini_torvek::CharacterContext* context = nullptr);

}  // namespace torvek2::group_npcs
