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
// owned target rows. WorldTargetSession reads the observation from the
// client's replicated stage-object container; WorldTargetObservationProvider
// is the opt-in snapshot provider around it, and
// verify_current_spawned_target re-reads one selected target inside another
// reader's open session.
//
// Nothing here scans the heap, calls client code or writes memory, and no
// process is opened unless the provider was enabled.
//
// Threads: the session and the provider belong to the engine tick's thread;
// the source pins are read once per data root behind the root document
// cache's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/ui/map_memory.hpp"

namespace torvek2 {
// records/world_reads.hpp
struct OwnedTargetProgram;
struct WorldTargetRead;
struct WorldProjectionProof;
}  // namespace torvek2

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
inline constexpr std::string_view MSG_REFERENCE = "current world target reference unavailable:";
inline constexpr std::string_view MSG_BOOL = "world target bool is invalid";
inline constexpr std::string_view MSG_CLASS_CHANGED = "world target class changed:";
inline constexpr std::string_view MSG_FIELD_COUNT = "world target field count changed:";
inline constexpr std::string_view MSG_FIELD_CHANGED = "world target field changed:";
inline constexpr std::string_view MSG_VERSION = "world target source version mismatch";
inline constexpr std::string_view MSG_NATIVE = "world target native source changed:";
inline constexpr std::string_view MSG_CONTAINER_MISSING = "current replicated entity container missing";
inline constexpr std::string_view MSG_CONTAINER_TYPE = "current world entity container type changed";
inline constexpr std::string_view MSG_GENERIC_FIELD = "current world container generic field changed";
inline constexpr std::string_view MSG_CLOSED_GENERIC = "current world container closed generic unavailable";
inline constexpr std::string_view MSG_ARGUMENT_COUNT = "current world entity generic argument count changed";
inline constexpr std::string_view MSG_ARGUMENT = "current world entity generic argument changed";
inline constexpr std::string_view MSG_METHOD_CACHE = "current world generic method cache uninitialized or changed";
inline constexpr std::string_view MSG_RGCTX = "current world entity RGCTX unavailable";
inline constexpr std::string_view MSG_SOURCE_METHOD = "current world generic source method changed:";
inline constexpr std::string_view MSG_LAYOUT = "current closed entity container layout changed:";
inline constexpr std::string_view MSG_NOT_STAGE_OBJECT = "current replicated entity container is not StageObject";
inline constexpr std::string_view MSG_INDEX_DOMAIN = "current entity index exceeds native UInt16 domain";
inline constexpr std::string_view MSG_ELEMENT_CLASS = "current entity array element class changed";
inline constexpr std::string_view MSG_TRUNCATED = "current entity container arrays truncated";
inline constexpr std::string_view MSG_PRESENCE_SOURCE = "replicated presence source changed";
inline constexpr std::string_view MSG_KEY_DIFFERS = "current entity key/slot generation differs";
inline constexpr std::string_view MSG_DUPLICATE_KEY = "duplicate current replicated entity key";
inline constexpr std::string_view MSG_NONFINITE = "nonfinite current prop position";
inline constexpr std::string_view MSG_CHANNEL_CHANGING = "current channel is changing";
inline constexpr std::string_view MSG_ROOT_CHANGED = "current world target character root changed";
inline constexpr std::string_view MSG_CHANGED = "current world targets changed during read";
inline constexpr std::string_view MSG_MAP_UNAVAILABLE = "current_spawn_projection_map_unavailable:";
inline constexpr std::string_view MSG_SPACE_MISSING = "current_ChannelSheet_GameSpace_definition_missing";
inline constexpr std::string_view MSG_DISABLED = "process_read_not_explicitly_enabled";
inline constexpr std::string_view MSG_PID = "bound world target PID required";
inline constexpr std::string_view MSG_FRAME_OWNER = "bound world target frame owner differs";
inline constexpr std::string_view MSG_PROCESS_CHANGED = "world target process changed";
inline constexpr std::string_view MSG_NO_PRESENT = "current_owned_definition_has_no_present_spawned_entity";
inline constexpr std::string_view MSG_TARGET_DECLARATION = "current InstantProp target declaration required";
inline constexpr std::string_view MSG_TARGET_KEY = "current InstantProp generation key required";
inline constexpr std::string_view MSG_INTERACTION_CHANGING = "current interaction channel changing";
inline constexpr std::string_view MSG_INTERACTION_CHANNEL = "current interaction entity channel changed";
inline constexpr std::string_view MSG_INTERACTION_GONE = "current interaction entity removed/recycled or not present";
inline constexpr std::string_view MSG_PROJECTION_READER_MISSING = "world_projection_reader_unavailable";
inline constexpr std::uint32_t SLOT_LIMIT = 65536;

// The point of a world position (x, z) on the current local map, read
// inside the open session for its map observation `map` and character
// context: the projection proof, or an exception whose text is the reason.
// `expected_world` and `expected_geo` (null: none) are keys the map must
// show. The planners provide it; the sessions here only call it.
using WorldProjection = std::function<WorldProjectionProof(MapMemorySession& session, const nlohmann::json& map, const nlohmann::json& world_position,
                                                          const mini_torvek::CharacterContext& context, const nlohmann::json& expected_world,
                                                          const nlohmann::json& expected_geo)>;

// A pins document below `data_root` whose bytes must have `digest` (else a
// value error `changed`), with `source_hash` added.
nlohmann::json checked_pins(const std::filesystem::path& data_root, std::string_view relative, std::string_view digest, std::string_view changed);
// The same document where it is kept, its `source_hash` beside it, for
// readers that only look at it.
RootDocument checked_pin_document(const std::filesystem::path& data_root, std::string_view relative, std::string_view digest,
                                  std::string_view changed);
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

// The checked source pins below `data_root`, with `source_hash` (the
// SHA-256 of the file's bytes, which must be the digest this program was
// built with).
nlohmann::json source_pins(const std::filesystem::path& data_root);
// The one class shape of that name in a pins document, or null.
const nlohmann::json* class_in(const nlohmann::json& pins, std::string_view name);
// The one pinned class shape of that name in the pins below `data_root`.
nlohmann::json pinned_class(const std::filesystem::path& data_root, std::string_view name);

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
// The game space of a channel from the movement definition below
// `data_root`, or null.
nlohmann::json channel_space(const std::filesystem::path& data_root, std::int64_t channel_id);
// The destination channel an objective's AutoPlay descriptor declares, or
// null.
nlohmann::json descriptor_channel_value(const nlohmann::json& auto_play);

// The node's one current owned InstantProp objective program, where it
// lies in the snapshot it was found in, and its normalised operands
// shared rather than copied (against the source schema below
// `data_root`).
struct OwnedProgram {
    const nlohmann::json* program = nullptr;
    std::shared_ptr<const nlohmann::json> operands;
};
OwnedProgram owned_instant_prop(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                base::Clock& clock = base::system_clock());
// The same as a record: {program, operands}.
nlohmann::json owned_instant_prop_program(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                          base::Clock& clock = base::system_clock());
// The owned target rows of an observation for the node's program.
nlohmann::json bind_current_world_targets(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                          const nlohmann::json& observation,
                                          base::Clock& clock = base::system_clock());


// One occupied slot of the replicated stage-object container.
struct Slot {
    std::uint32_t index = 0;
    std::uint16_t age = 0;      // the slot's generation
    std::uint64_t pointer = 0;  // the entity
    std::string key;            // the slot key's 8 bytes
};

// The engine's map memory session with the world target pins: guarded
// reads that join the session's guard list, pinned class checks, the
// native probes, the replicated stage-object container and its present
// InstantProps, and one observation read that ends with the character
// root and every guarded range read again.
class WorldTargetSession : public MapMemorySession {
public:
    // Opens the game process like the engine's map session; the reader is
    // closed again on any failure.
    // Without a projection, targets read with a map carry
    // MSG_PROJECTION_READER_MISSING as their missing projection.
    explicit WorldTargetSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                                mini_torvek::ReadSources sources = {}, WorldProjection projection = {});
    // A reading view over another open session of the same process: its
    // reader, plans and (through adopt_guards_into) its guard list; it opens
    // nothing.
    WorldTargetSession(MapMemorySession& from, Share);

    // The world target pins this session checks against.
    const nlohmann::json& pins() const { return *pins_; }
    // The pinned class shape of that name.
    virtual const nlohmann::json& source(std::string_view name) const;

    std::uint64_t u64(std::uint64_t address);
    std::int32_t i32(std::uint64_t address);
    // One byte that must be 0 or 1.
    bool bit(std::uint64_t address);
    // The verified field offsets of the object's class against its pinned
    // shape; proven once per read for each (class, shape).
    const mini_torvek::FieldOffsets& wfields(std::uint64_t pointer, std::string_view name);
    // The same check of a class record.
    const mini_torvek::FieldOffsets& class_fields(std::uint64_t klass, std::string_view name);
    // The reference field `field` of an object of the pinned class `name`.
    std::uint64_t wref(std::uint64_t pointer, std::string_view name, std::string_view field);
    // The offset of a verified field (a missing-field error otherwise).
    static std::uint64_t at(std::uint64_t pointer, const mini_torvek::FieldOffsets& fields, std::string_view field);
    // An enum constant of a pinned enum shape.
    std::int32_t constant(std::string_view shape, std::string_view name) const;

    // The client build pins of the map plan, then every native probe.
    virtual void verify_native();
    // Each probe's bytes at its module offset, read guarded; a value error
    // `changed` followed by the probe's name otherwise.
    void verify_probes(const nlohmann::json& probes, std::string_view changed);
    // The occupied slots of the replicated stage-object container.
    std::vector<Slot> container(std::uint64_t replicated);
    // What a stage-object container's checks say when they fail.
    struct ContainerChecks {
        std::string_view cache, context, method;
        bool method_position;  // the method's byte position follows `method`
        std::string_view layout;
        bool layout_field;     // the field's name follows `layout`
        std::string_view kind, index, truncated;
        std::string element_array;
        bool element_class;    // the entity array's element class is checked too
    };
    // The occupied slots of a closed stage-object container of class
    // `klass`: its method cache at `cache_rva`, generic context, layout,
    // entity kind, last index and arrays checked first.
    std::vector<Slot> entity_slots(const ContainerChecks& checks, std::uint64_t container, std::uint64_t klass, std::uint64_t cache_rva);
    // The present spawned targets in the current channel.
    virtual nlohmann::json spawned(std::uint64_t replicated, std::int32_t channel, std::optional<std::int32_t> definition_id);
    // One observation; `current_map_snapshot` (null: none) is the tick's map
    // observation the targets are projected on.
    nlohmann::json read_targets(const nlohmann::json& current_map_snapshot, std::optional<std::int32_t> definition_id);

    // The replicated system and the current channel (MapReadPending
    // `changing` while the channel changes) of a character context.
    std::pair<std::uint64_t, std::int32_t> replicated_and_channel(const mini_torvek::CharacterContext& context, std::string_view changing);
    // The current character context and identity.
    std::pair<mini_torvek::CharacterContext, nlohmann::json> character_root();
    // Hands the ranges this view guarded to the session it reads over.
    void adopt_guards_into(MapMemorySession& owner) const { owner.adopt_guards(guards()); }

protected:
    // What the observation record names as its source.
    virtual std::string_view observation_source() const { return SOURCE; }
    virtual std::string_view observation_ref() const { return SOURCE_REF; }
    virtual const nlohmann::json& observation_pins() const { return pins(); }
    // Adds what a deriving session records about its read.
    virtual void finish_observation(nlohmann::json& /*observation*/) {}
    // Adds a target's projection (or why there is none).
    void project_target(nlohmann::json& target, const nlohmann::json& map, const mini_torvek::CharacterContext& context,
                        const nlohmann::json& space);
    // The pins `load` gives below the session's data root, kept for the
    // session's life; a session that opened its own reader (`opened`)
    // closes it when they cannot be had.
    std::shared_ptr<const nlohmann::json> held_pins(nlohmann::json (*load)(const std::filesystem::path& data_root), bool opened);
    // Forgets the field proofs of the last read.
    void forget_proofs() { proofs_.clear(); }

private:
    WorldProjection projection_;
    std::shared_ptr<const nlohmann::json> pins_;
    // (class, shape name), looked up by any pair of address and text.
    struct ProofOrder {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.first < b.first || (a.first == b.first && std::string_view(a.second) < std::string_view(b.second));
        }
    };
    std::map<std::pair<std::uint64_t, std::string>, mini_torvek::FieldOffsets, ProofOrder> proofs_;  // of the current read
    std::map<std::uint64_t, std::string> field_names_;  // field name texts by address
};

// The provider's answer for a node: {ok, current_world_targets,
// current_world_target_observation, missing, read_attempted and the zero
// counters}. Never raises.
class WorldTargetObservationProvider {
public:
    using SessionFactory = std::function<std::unique_ptr<WorldTargetSession>(std::uint32_t pid)>;
    // Enabled only when `allow_process_read` is true; the owned programs'
    // operands are checked against the source schema below `data_root`.
    explicit WorldTargetObservationProvider(std::filesystem::path data_root, bool allow_process_read = false,
                                            SessionFactory session_factory = {});
    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const nlohmann::json& snapshot,
                              const nlohmann::json& frame, base::Clock& clock = base::system_clock()) const;

private:
    std::filesystem::path data_root_;
    bool enabled_;
    SessionFactory session_factory_;
};

// The process id a provider reads: the window's, else the frame's, else the
// frame window's; a positive integer or `refusal`.
std::uint32_t bound_pid(const nlohmann::json& window, const nlohmann::json& frame, std::string_view refusal);

// What a target provider's answer and refusals are called.
struct ProviderWords {
    std::string_view rows_key, observation_key, pid_refusal, owner_refusal, process_changed, no_present;
};
// A provider's answer before any read: not ok, no rows, the zero counters.
nlohmann::json provider_answer(std::string_view rows_key, std::string_view observation_key);
// The read both target providers make: the node's owned program (`own`),
// the process id and the frame's owner checked before any process is
// opened, one session's read (`read`, given the tick's map observation or
// null) and the binding of its observation (`bind`). Never raises: a
// failure leaves `answer` not ok with its text as the one missing reason.
nlohmann::json provider_read(const ProviderWords& words, nlohmann::json answer, const nlohmann::json& window, const nlohmann::json& snapshot,
                             const nlohmann::json& frame, const std::function<OwnedTargetProgram()>& own,
                             const std::function<WorldTargetRead(std::uint32_t pid, const OwnedTargetProgram& owned, const nlohmann::json& map)>& read,
                             const std::function<std::vector<nlohmann::json>(const WorldTargetRead& read)>& bind);

// Hands a reading view's guarded ranges to the session it reads over when
// the view's read ends, however it ends.
struct GuardsHandback {
    WorldTargetSession& view;
    MapMemorySession& owner;
    GuardsHandback(WorldTargetSession& v, MapMemorySession& o) : view(v), owner(o) {}
    GuardsHandback(const GuardsHandback&) = delete;
    GuardsHandback& operator=(const GuardsHandback&) = delete;
    ~GuardsHandback() { view.adopt_guards_into(owner); }
};

// Re-reads one selected InstantProp target inside the caller's open session
// (its guards join the caller's list); the caller still runs its own final
// root and guard check.
nlohmann::json verify_current_spawned_target(MapMemorySession& session, const nlohmann::json& target,
                                             const mini_torvek::CharacterContext* context = nullptr);

}  // namespace torvek2::world_targets
