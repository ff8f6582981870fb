#pragma once
// The quest engine's read-only view of two stocks of the current character,
// read from the game's memory only: quest fake items (with the game's
// use-target map) and identified equipment instances keyed by their
// NonStackableId, each equipment row with the attributes of its carved rune
// (objective_inventory_equipment).
//
// CurrentObjectiveInventorySession is the engine's map memory session (one
// read-only reader, pinned plans, validated fields, guarded reads and the
// final stability check) with the inventory source shapes, pinned to the
// same client build. A read follows only the current character's own root;
// a failure of one stock stays in that stock (unknown, with its reason),
// while a change of the character or of any guarded byte fails the whole
// read. ObjectiveInventoryProvider is the opt-in observer around it.
//
// A successful record may carry an unknown stock with an empty `missing`:
// read a stock only through `observed_domain`, which answers nothing unless
// that stock was observed in full.
//
// Threads: a session and a provider belong to the thread that made them
// (the engine tick); the data files are cached per data root behind the
// root document cache's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

#include "torvek2/ui/map_memory.hpp"

namespace torvek2 {

namespace objective_inventory {

inline constexpr std::string_view SOURCE_SHAPES_FILE = "data/objective-inventory/source-shapes.json";
inline constexpr std::string_view RUNE_SOURCE_SHAPES_FILE = "data/objective-inventory/rune-source-shapes.json";
inline constexpr std::string_view SEMANTIC_RULES_FILE = "data/objective-inventory/semantic-rules.json";
inline constexpr std::string_view RUNE_SEMANTIC_RULES_FILE = "data/objective-inventory/rune-semantic-rules.json";

inline constexpr std::string_view SOURCE = "current-root-typed-objective-inventory";
inline constexpr std::string_view MSG_NOT_READ = "objective_inventory_not_read";
inline constexpr std::string_view MSG_DISABLED = "read_only_objective_inventory_access_disabled";
inline constexpr std::string_view MSG_OWNER = "current_objective_inventory_process_character_owner";
inline constexpr std::string_view MSG_OWNER_OR_SOURCE = "objective_inventory_owner_or_source_mismatch";
inline constexpr std::string_view MSG_CHANGED = "objective_inventory_owner_or_collection_changed_during_read";
inline constexpr std::string_view MSG_REVISION = "objective_inventory_source_revision_changed";
inline constexpr std::string_view MSG_REFERENCE_MISSING = "objective_inventory_current_reference_missing:";

inline constexpr std::uint64_t DICTIONARY_LIMIT = 8192;
inline constexpr std::uint64_t FAKE_ITEM_LIMIT = 4096;

// The merged inventory source shapes: {metadata_sha256, game_assembly_sha256,
// classes, source_refs}. Value errors "inventory_rune_source_revision_changed"
// and "inventory_rune_source_declaration_conflict". Each reader takes the
// data root the shapes and rules are read below.
nlohmann::json inventory_sources(const std::filesystem::path& data_root);
// The equipment attribute rules (semantic-rules.json).
const nlohmann::json& inventory_rules(const std::filesystem::path& data_root);

// The unknown stock domain with its one reason.
nlohmann::json unknown_domain(std::string reason);
// The domain of an objective inventory record when the record is a
// confirmed read and that domain was observed in full; else null.
const nlohmann::json* observed_domain(const nlohmann::json& record, std::string_view domain);

// The domain of the snapshot's objective inventory record when that record
// is owned evidence of now: a confirmed read of the inventory source, fresh
// for the snapshot's session and character, of the same game process start
// (the snapshot's identity, else its current quest) and the current source
// shape digests (below `data_root`), with that domain observed in full; else
// null.
const nlohmann::json* owned_domain(const std::filesystem::path& data_root, const nlohmann::json& snapshot, std::string_view domain,
                                   base::Clock& clock = base::system_clock());

// What a join copies of the record it relied on: source, observed_at,
// process_started_at, session_id, character_id, source_version and
// source_refs (absent keys as null).
nlohmann::json observation_of(const nlohmann::json& record);

// The binding of one reported Equipment reward to the owned instance with
// its NonStackableId in a fresh, confirmed inventory of this process and
// character: {ready, ...} or {ready false, missing [reason]}.
nlohmann::json bind_equipment_reward(const std::filesystem::path& data_root, const nlohmann::json& reward, const nlohmann::json& snapshot,
                                     base::Clock& clock = base::system_clock());
// One binding per Equipment reward of a crafting result's reward
// collections, each labelled with its collection; a failed or expired
// collection stays labelled so.
nlohmann::json bind_crafting_equipment_rewards(const std::filesystem::path& data_root, const nlohmann::json& result,
                                               const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());

}  // namespace objective_inventory

class CurrentObjectiveInventorySession : public MapMemorySession {
public:
    // Opens the game process like the engine's map session and requires the
    // inventory source shapes of the same client build; the reader is
    // closed again on any failure.
    CurrentObjectiveInventorySession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                                     mini_torvek::ReadSources sources = {});

    // The one shape of that class name; value error
    // "objective_inventory_source_type_ambiguous:<name>" otherwise.
    const nlohmann::json& stock_shape(std::string_view name) const;
    // The verified field offsets of the object's class; MapReadPending
    // "objective_inventory_current_reference_missing:<name>" for address 0.
    const mini_torvek::FieldOffsets& stock_fields(std::uint64_t pointer, std::string_view name);
    // One typed member, read guarded.
    nlohmann::json value(std::uint64_t pointer, std::string_view name, std::string_view member);
    // The class a shape locates through its class slots, once per session.
    std::uint64_t located_class(const nlohmann::json& shape);
    // A guarded 64-bit word.
    std::uint64_t word(std::uint64_t address);

    struct DenseRow {
        std::int64_t key = 0;
        std::uint64_t value = 0;
    };
    // The entries of the game's manual dictionary, in array order.
    std::vector<DenseRow> dense_rows(std::uint64_t pointer, std::string_view key_name, std::string_view value_name, int key_width,
                                     int value_width, bool boolean);

    nlohmann::json fake_stock(std::uint64_t component);
    nlohmann::json equipment_stock(std::uint64_t component);
    // The attribute fields of one equipment instance (every failure but a
    // missing attribute rule file becomes unknown attributes).
    nlohmann::json equipment_attributes(std::int32_t rune_id, std::uint64_t equipment);
    // One complete read of both stocks.
    nlohmann::json read_inventory();

private:
    const nlohmann::json* declared(const nlohmann::json& shape, std::string_view member);

    std::shared_ptr<const nlohmann::json> shapes_;
    // Shapes by class name (null: more than one of that name), and declared
    // members by (shape, name): every typed read looks both up.
    std::map<std::string, const nlohmann::json*, std::less<>> shape_index_;
    std::map<std::pair<const nlohmann::json*, std::string>, const nlohmann::json*, std::less<>> member_index_;
    std::map<std::string, std::uint64_t> located_;
};

class ObjectiveInventoryProvider {
public:
    using SessionFactory = std::function<std::unique_ptr<CurrentObjectiveInventorySession>(std::uint32_t pid)>;

    explicit ObjectiveInventoryProvider(bool allow_process_read = false, SessionFactory session_factory = {});

    // The objective inventory record for the snapshot's owner; never raises
    // for a refused or failed read. `session` (kept open) is read instead of
    // a new one.
    nlohmann::json read(const nlohmann::json& snapshot, const nlohmann::json& node,
                        CurrentObjectiveInventorySession* session = nullptr) const;

private:
    bool allow_process_read_;
    SessionFactory session_factory_;
};

}  // namespace torvek2
