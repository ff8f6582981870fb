#pragma once
// The quest engine's typed quest programs: the source schema that declares
// the client's generated quest classes (pinned to one client build by the
// digests of GameAssembly.dll and global-metadata.dat), the objective
// effect rules, the table from an objective's data type to its operation,
// and `build_program`, which turns one objective program row into the typed
// request `quest.objective.autoplay` once every check of the row holds.
//
// Nothing here opens the game process, calls game code or sends input:
// `build_program` is pure and reports its first failed check as a gap.
//
// Threads: the two documents are loaded once per data root behind one lock
// and never change afterwards; everything else is pure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/refusal.hpp"

namespace mini_torvek {
class QuestReader;
}

namespace torvek2 {

// The error of the typed program reader: a value error whose message is the
// reason, so callers that turn value errors into gaps catch it, while a
// cancellation (a runtime error) still ends the whole read.
class ProgramUnavailable : public RefusalAs<mini_torvek::MemoryValueError> {
public:
    using RefusalAs::RefusalAs;
};

namespace quest_program {

inline constexpr std::string_view SCHEMA_FILE = "data/arbeit-quest-program/source-schema.json";
inline constexpr std::string_view EFFECT_RULES_FILE = "data/arbeit-quest-program/objective-effect-rules.json";
inline constexpr std::string_view CODE_GENERATED_NAMESPACE = "MM.QDBL.CodeGenerated";
inline constexpr std::string_view OPTIONAL_NAMESPACE = "MM.QDBL.Definitions.ValueType";
inline constexpr std::string_view OPTIONAL_NAME = "Optional`1";
inline constexpr std::string_view DISCRIMINANT_BASIS = "pinned_get_Type_constant_bytes";
inline constexpr std::string_view NOT_SUPPORTED_AUTO_PLAY = "MM.QDBL.CodeGenerated.NotSupportedAutoPlayDescriptorData";
inline constexpr std::uint32_t STATIC_FIELD = 16;  // the field attribute bit of a static field

// The scope keys of a program row, in order.
inline constexpr std::string_view SCOPE[] = {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index"};

struct OperationRow {
    std::string_view operation;
    std::vector<std::string_view> data_types;  // without the CODE_GENERATED_NAMESPACE
};
// Objective data types by operation; a type not listed is "objective.native".
const std::vector<OperationRow>& operations();
std::string_view operation_of(std::string_view data_type);

// "namespace.name", or the name alone for an empty namespace.
std::string full_name(const nlohmann::json& row);
// A field's label: the text between a leading "<" and the first ">", else the name.
std::string field_label(std::string_view name);
bool is_static(const nlohmann::json& field);

// The source schema with its classes indexed by full name and definition index.
class SourceSchema {
public:
    explicit SourceSchema(std::shared_ptr<const nlohmann::json> document);
    const nlohmann::json& document() const { return *document_; }
    const nlohmann::json* class_named(std::string_view full) const;
    const nlohmann::json* class_at(std::int64_t definition_index) const;
    // The class's "get_Type" getter when it has a constant, else null.
    static const nlohmann::json* type_getter(const nlohmann::json& klass);
    // The non-static field of the class with this label, else null.
    static const nlohmann::json* field_labelled(const nlohmann::json& klass, std::string_view label);

private:
    std::shared_ptr<const nlohmann::json> document_;
    std::vector<std::pair<std::string, const nlohmann::json*>> by_name_;         // sorted by name
    std::vector<std::pair<std::int64_t, const nlohmann::json*>> by_definition_;  // sorted by index
};

// The documents below `data_root`, read once per root and kept.
std::shared_ptr<const SourceSchema> load_schema(const std::filesystem::path& data_root);
std::shared_ptr<const nlohmann::json> load_effect_rules(const std::filesystem::path& data_root);

// Bounds of one decoder.
inline constexpr int PROGRAM_DEPTH_LIMIT = 5;
inline constexpr std::size_t PROGRAM_OBJECT_LIMIT = 256;
inline constexpr std::size_t PROGRAM_COLLECTION_LIMIT = 128;
inline constexpr std::uint64_t PROGRAM_CAPACITY_LIMIT = 4096;

// One decoder of the client's generated quest objects over an open reader:
// every class it interprets is declared by the source schema, every byte a
// record depends on is watched, and finish() reads every watched range again
// in one batch. A field's own failure becomes a gap of its object; anything
// else raises ProgramUnavailable (or the reader's own error), and a
// cancellation always ends the read.
class QuestProgramReader {
public:
    // Decodes by `schema` (load_schema of the caller's data root).
    QuestProgramReader(mini_torvek::QuestReader& reader, std::uint64_t base, std::shared_ptr<const SourceSchema> schema);

    // Reads and remembers a range; the same range read differently refuses
    // the read.
    std::string watch(std::uint64_t address, std::size_t length);
    // Every watched range read again; any change refuses the read.
    void finish();
    // The inline width of a declared type.
    std::size_t width(const nlohmann::json& type) const;
    nlohmann::json atom(std::uint64_t address, const nlohmann::json& type, int depth);
    // The optional value of `field` (a declaration of the owning object's
    // schema class) in the object at `pointer` of runtime class `klass`.
    nlohmann::json optional(std::uint64_t pointer, std::uint64_t klass, const nlohmann::json& field,
                            const mini_torvek::ClassLayout& shape, int depth);
    nlohmann::json collection(std::uint64_t pointer, const nlohmann::json& element, int depth);
    // The object record; `selected` (null: all) names the field labels decoded.
    nlohmann::json decode(std::uint64_t pointer, int depth = 0, const std::set<std::string>* selected = nullptr);

    std::size_t objects() const { return objects_; }
    const SourceSchema& schema() const { return *schema_; }
    mini_torvek::QuestReader& reader() { return reader_; }
    std::uint64_t base() const { return base_; }

private:
    mini_torvek::QuestReader& reader_;
    std::uint64_t base_;
    std::shared_ptr<const SourceSchema> schema_;
    std::map<std::pair<std::uint64_t, std::size_t>, std::string> watched_;
    std::map<const nlohmann::json*, std::vector<std::string>> declared_names_;  // field names by schema class
    std::size_t objects_ = 0;
};

// Runtime classes the quest state session resolved ("ActiveQuest",
// "QuestObjective", ...): class address and layout.
using QuestClassMap = std::map<std::string, std::pair<std::uint64_t, mini_torvek::ClassLayout>>;

// One row per objective of the owned active quest at `active`, in the game's
// list order: its data, its autoplay descriptor and its typed effect. Any
// failure outside a field's own decoding refuses the whole read. The
// schema and the effect rules are those below `data_root`.
nlohmann::json read_owned_programs(const std::filesystem::path& data_root, mini_torvek::QuestReader& reader, std::uint64_t base,
                                   std::uint64_t active, const QuestClassMap& classes, const nlohmann::json& step_id);
// The offer definition of a quest waiting to be accepted, from its static
// data, decoded by the source schema below `data_root`.
nlohmann::json read_offer_definition(const std::filesystem::path& data_root, mini_torvek::QuestReader& reader, std::uint64_t base,
                                     std::uint64_t static_data);
// The game's own achievement test of the objective at `pointer`, read from
// data, by the effect rules below `data_root`; raises on any failed check.
nlohmann::json read_objective_effect(const std::filesystem::path& data_root, QuestProgramReader& program, std::uint64_t pointer,
                                     std::uint64_t active, const QuestClassMap& classes, const nlohmann::json& data);

// Whether a decoded record's discriminant is the verified constant of its
// schema class's "get_Type" getter.
bool discriminant_matches(const nlohmann::json& record, const nlohmann::json& klass);

// The typed request of one objective program row, or the first failed
// check as the one gap: {ready, classification, missing, semantics,
// action_request}. `expected` (null: none) must agree on every scope key it
// carries. The row's client build is checked against the source schema
// below `data_root`.
nlohmann::json build_program(const std::filesystem::path& data_root, const nlohmann::json& current, const nlohmann::json& expected);
nlohmann::json build_program(const std::filesystem::path& data_root, const nlohmann::json& current);

}  // namespace quest_program
}  // namespace torvek2
