#include "torvek2/observers/world_target_observer.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/kept_values.hpp"
#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/observers/observer_digests.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::world_targets {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

constexpr std::string_view INSTANT_PROP_DOMAIN = "InstantPropSheet";
constexpr std::string_view INSTANT_PROP_ID_TYPE = "Shared.Symbols.InstantPropSheetId";
constexpr std::string_view CHANNEL_ID_TYPE = "Shared.Symbols.ChannelSheetId";
constexpr std::string_view TARGET_MISSING[] = {"current_same_entity_interaction_target_and_callback",
                                               "source_world_to_current_map_projection_for_direct_movement"};

json version_of(const json& doc) {
    json out = json::object();
    for (const std::string_view key : VERSION) out[std::string(key)] = value_of(doc, key);
    return out;
}

// The channel id of a channel record ({table_domain, id}) or a bare id.
const json& channel_id_of(const json& channel) { return channel.is_object() ? value_of(channel, "id") : channel; }

}  // namespace

RootDocument checked_pin_document(const std::filesystem::path& data_root, std::string_view relative, std::string_view digest,
                                  std::string_view changed) {
    return root_document(data_root, relative, [&](const std::string& actual) {
        if (actual != digest) throw MemoryRefusal(std::string(changed));
    });
}

json checked_pins(const std::filesystem::path& data_root, std::string_view relative, std::string_view digest, std::string_view changed) {
    const RootDocument doc = checked_pin_document(data_root, relative, digest, changed);
    json pins = *doc.document;
    pins["source_hash"] = doc.source_hash;
    return pins;
}

json source_pins(const std::filesystem::path& data_root) { return checked_pins(data_root, SOURCE_REF, BUNDLED_WORLD_TARGET_PINS_SHA256, MSG_PINS_CHANGED); }

const json& one_current_program(const json& node, const json& snapshot, std::string_view refusal, base::Clock& clock) {
    const json* owned = nullptr;
    int count = 0;
    const json* current = objective_occurrence::current_quest(snapshot, clock);
    for (const json& program : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (current == nullptr || !objective_occurrence::occurrence_of(program, *current, snapshot, node, nullptr, clock)) continue;
        owned = &program;
        ++count;
    }
    if (count != 1) throw MemoryRefusal(std::string(refusal));
    return *owned;
}

std::string joined_missing(const json& normalized) {
    std::string reasons;
    for (const json& gap : array_or_empty(value_of(normalized, "missing"))) reasons += (reasons.empty() ? "" : ",") + value_text(gap);
    return reasons;
}

json owned_row(const json& node, const json& owned, const json& observation, std::string_view source, std::string_view source_ref,
               const json& target) {
    const json& program = value_of(owned, "program");
    json row = json::object();
    for (const std::string_view key : OWNER) row[std::string(key)] = value_of(program, key);
    row.update(json{{"node_id", value_of(node, "id")},
                    {"confirmed", true},
                    {"owner_verified", true},
                    {"source", source},
                    {"source_ref", source_ref},
                    {"source_hash", value_of(observation, "source_hash")},
                    {"source_version", value_of(observation, "source_version")},
                    {"observed_at", earlier_time(value_of(program, "observed_at"), value_of(observation, "observed_at"))},
                    {"target", target},
                    {"objective_source", value_of(program, "source")},
                    {"objective_observed_at", value_of(program, "observed_at")},
                    {"normalized_operands", value_of(owned, "operands")},
                    {"activation_confirmed", false},
                    {"interaction_ready", false},
                    {"movement_ready", false}});
    return row;
}

bool keyed_in_channel(const json& target, const json& channel) {
    return valid_entity_key(value_of(target, "entity_key")) && channel_id_of(value_of(target, "current_channel")) == channel_id_of(channel);
}

bool observation_owned(const json& observation, std::string_view source, const json& pins, const json& program, const json& snapshot,
                       base::Clock& clock) {
    const json probe = {{"source", value_of(observation, "source")},
                        {"observed_at", value_of(observation, "observed_at")},
                        {"session_id", value_of(program, "session_id")},
                        {"character_id", value_of(program, "character_id")}};
    const json& character = value_of(value_of(observation, "identity"), "character_id");
    return flag_is_true(observation, "stable") && text_is(observation, "source", source) &&
           value_of(observation, "source_hash") == value_of(pins, "source_hash") && value_of(observation, "source_version") == version_of(pins) &&
           has_text(observation, "process_started_at") && value_of(observation, "process_started_at") == value_of(program, "process_started_at") &&
           !is_blank(character) && value_text(character) == value_text(value_of(program, "character_id")) && evidence::fresh(probe, snapshot, clock);
}

const json* class_in(const json& pins, std::string_view name) {
    const json* found = nullptr;
    int count = 0;
    for (const json& row : array_or_empty(value_of(pins, "classes"))) {
        if (!text_is(row, "name", name)) continue;
        found = &row;
        ++count;
    }
    return count == 1 ? found : nullptr;
}

json pinned_class(const std::filesystem::path& data_root, std::string_view name) {
    const json pins = source_pins(data_root);
    const json* found = class_in(pins, name);
    if (found == nullptr) throw MemoryRefusal(std::string(MSG_SCHEMA_UNAVAILABLE) + std::string(name));
    return *found;
}

json entity_key(std::string_view raw) { return world_objects::key_record(raw); }

std::string slot_key_bytes(std::int32_t entity_type, std::uint32_t index, std::uint16_t generation) {
    return world_objects::key_bytes(entity_type, static_cast<std::int32_t>((index << 16) | generation));
}

bool valid_entity_key(const json& key) { return world_objects::key_identity(key).has_value(); }

json map_identity(const json& map) {
    json out = json::object();
    for (const char* key : {"pid", "process_started_at", "world_data_key", "geo_data_key", "viewing_channel", "pose"}) out[key] = value_of(map, key);
    return out;
}

void validate_map_successor(const json& expected, const json& current, base::Clock& clock) {
    if (!text_is(expected, "certainty", "confirmed") || !has_text(expected, "observation_source")) {
        throw MemoryRefusal(std::string(MSG_MAP_UNCONFIRMED));
    }
    const auto captured = text_field(expected, "captured_at");
    bool current_time = false;
    if (captured) {
        try {
            current_time = evidence::within_window(clock.utc_now(), evidence::stamp(*captured));
        } catch (const std::invalid_argument&) {
            current_time = false;
        }
    }
    if (!current_time) throw MemoryRefusal(std::string(MSG_MAP_STALE));
    if (map_identity(expected) != map_identity(current) || value_of(expected, "identity") != value_of(current, "identity")) {
        throw MapReadPending(std::string(MSG_MAP_CHANGED));
    }
    if (!has_text(expected, "session_id")) throw MemoryRefusal(std::string(MSG_MAP_SESSION));
}

json channel_space(const std::filesystem::path& data_root, std::int64_t channel_id) {
    const std::shared_ptr<const json> definition = movement_document(data_root);
    const json& domains = value_of(*definition, "descriptor_domains");
    const json pins = source_pins(data_root);
    if (!flag_is_true(value_of(domains, "channel_game_space_join"), "verified") || version_of(domains) != version_of(pins)) {
        throw MemoryRefusal(std::string(MSG_SPACE_JOIN));
    }
    const auto wanted = static_cast<std::uint32_t>(channel_id);
    const json* space = nullptr;
    int matches = 0;
    for (const json& row : array_or_empty(value_of(value_of(value_of(domains, "domains"), "ChannelName"), "rows"))) {
        const auto id = base::integer_value(value_of(row, "id"));
        if (!id || *id < 0 || *id > UINT32_MAX || static_cast<std::uint32_t>(*id) != wanted) continue;
        space = &value_of(row, "game_space");
        ++matches;
    }
    return matches == 1 ? *space : json(nullptr);
}

json descriptor_channel_value(const json& auto_play) {
    const json& value = value_of(value_of(auto_play, "values"), "ChannelName");
    if (value.is_null()) return nullptr;
    if (flag_is_true(value, "optional")) {
        const json& argument = value_of(value, "optional_argument_type");
        if (!flag_is_true(value, "interpreted") || !value_of(value, "has_value").is_boolean() || value_of(argument, "type_code") != 17 ||
            !text_is(argument, "namespace", "Shared.Symbols") || !text_is(argument, "name", "ChannelSheetId")) {
            throw MemoryRefusal(std::string(MSG_OPTIONAL_CHANNEL));
        }
        if (!value_of(value, "has_value").get<bool>()) return nullptr;
    }
    if (!flag_is_true(value, "interpreted") || !text_is(value, "table_domain", "ChannelSheet") || !text_is(value, "declared_type", CHANNEL_ID_TYPE) ||
        !flag_is_true(value, "domain_mapping_verified") || !base::is_integer(value_of(value, "value"))) {
        throw MemoryRefusal(std::string(MSG_AUTOPLAY_CHANNEL));
    }
    return value_of(value, "value");
}

OwnedProgram owned_instant_prop(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    const json* owned = &one_current_program(node, snapshot, MSG_ONE_PROGRAM, clock);
    std::shared_ptr<const json> shared = shared_objective_operands(data_root, *owned, node);
    const json& operands = *shared;
    const json& prop = value_of(value_of(operands, "operands"), "instant_prop");
    if (!flag_is_true(operands, "ready") || !text_is(operands, "operation", "objective.inspect") || !text_is(prop, "table_domain", INSTANT_PROP_DOMAIN)) {
        throw MemoryRefusal(std::string(MSG_INSTANT_PROP_OBJECTIVE) + joined_missing(operands));
    }
    const json& auto_play = value_of(*owned, "auto_play");
    const json& declared = value_of(value_of(auto_play, "values"), "InstantPropName");
    if (!declared.is_null() &&
        (!flag_is_true(auto_play, "available") || !flag_is_true(declared, "interpreted") || !flag_is_true(declared, "domain_mapping_verified") ||
         !text_is(declared, "table_domain", INSTANT_PROP_DOMAIN) || !text_is(declared, "declared_type", INSTANT_PROP_ID_TYPE) ||
         value_of(declared, "value") != value_of(prop, "id"))) {
        throw MemoryRefusal(std::string(MSG_AUTOPLAY_PROP));
    }
    descriptor_channel_value(auto_play);
    return {owned, std::move(shared)};
}

json owned_instant_prop_program(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    const OwnedProgram owned = owned_instant_prop(data_root, node, snapshot, clock);
    return {{"program", *owned.program}, {"operands", *owned.operands}};
}

json bind_current_world_targets(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& observation,
                                base::Clock& clock) {
    const json owned = owned_instant_prop_program(data_root, node, snapshot, clock);
    const json& program = owned["program"];
    const json& operands = owned["operands"];
    if (!observation_owned(observation, SOURCE, source_pins(data_root), program, snapshot, clock)) throw MemoryRefusal(std::string(MSG_OBSERVATION_OWNER));
    const json& channel = value_of(observation, "current_channel");
    const json destination = descriptor_channel_value(value_of(program, "auto_play"));
    if (!destination.is_null() && destination != channel_id_of(channel)) throw MapReadPending(std::string(MSG_CHANNEL_DIFFERS));
    const json& definition = value_of(value_of(value_of(operands, "operands"), "instant_prop"), "id");
    json rows = json::array();
    for (const json& target : array_or_empty(value_of(observation, "targets"))) {
        if (value_of(target, "definition_id") != definition) continue;
        if (!text_is(target, "domain", "InstantProp") || !flag_is_true(target, "membership_verified") || !flag_is_true(target, "replicated_present") ||
            !keyed_in_channel(target, channel)) {
            throw MemoryRefusal(std::string(MSG_TARGET_UNVERIFIED));
        }
        json row = owned_row(node, owned, observation, SOURCE, SOURCE_REF, target);
        json missing = json::array();
        for (const std::string_view reason : TARGET_MISSING) missing.push_back(reason);
        row.update(json{{"identity_pointer", value_of(target, "identity_pointer")},
                        {"location_pointer", value_of(target, "location_pointer")},
                        {"entity_pointer", value_of(target, "entity_pointer")},
                        {"auto_play", value_of(program, "auto_play")},
                        {"data", value_of(program, "data")},
                        {"identity_binding", "current owned typed objective data joined to a present replicated entity of the same definition and key generation"},
                        {"missing", std::move(missing)}});
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- the session ----

namespace {

using mini_torvek::FieldOffsets;
using mini_torvek::little_endian;

// Where the runtime keeps what the checks read.
constexpr std::uint64_t CLASS_NAME = 16, CLASS_NAMESPACE = 24, CLASS_ELEMENT = 64, CLASS_FIELDS = 128, CLASS_CONTEXT = 192;
constexpr std::uint64_t CLASS_FIELD_COUNT = 288;
constexpr std::uint64_t FIELD_ENTRY = 32;
constexpr std::uint64_t METHOD_CODE = 8, METHOD_CLASS = 32;
constexpr std::uint64_t CACHE_CLASS = 32;
constexpr std::uint64_t ARRAY_HEADER = 32;

std::uint8_t type_code(const std::string& record) { return static_cast<std::uint8_t>((little_endian(record, 8, 4) >> 16) & 0xFF); }

// The declared type code and definition index of a pinned field.
std::int64_t declared_code(const json& field) { return integer_field(value_of(field, "type"), "type_code").value_or(-1); }

const json& declared_field(const json& shape, std::string_view name) {
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(f, "name", name)) return f;
    }
    throw mini_torvek::MemoryFieldMissing(value_text(value_of(shape, "name")) + "." + std::string(name));
}

json version_pair(const json& doc) {
    return {{"game_assembly_sha256", value_of(doc, "game_assembly_sha256")}, {"metadata_sha256", value_of(doc, "metadata_sha256")}};
}

std::string now_text(mini_torvek::MemorySession& session) { return base::iso_utc(session.sources().time().utc_now()); }

// A class proof of one process, kept so that a later session of the same
// process need not prove it again: the offsets, what they were proven
// against (the pinned shape, the plan's build digests, the module base),
// every range the proof watched with its bytes and each field name text
// it compared (with its terminator).
struct KeptWorldClassProof {
    json shape;
    std::array<json, 2> versions;  // the plan's build digests
    std::uint64_t base = 0;
    FieldOffsets offsets;
    std::vector<mini_torvek::MemorySession::Guard> watched;
    std::vector<std::pair<std::uint64_t, std::string>> texts;
};

// Kept proofs live with the class facts the session's reader shares (see
// mini_torvek::Reader::kept_proof), by class and shape name.
std::string kept_proof_key(std::uint64_t klass, std::string_view name) {
    return "world_target_class:" + std::to_string(klass) + ":" + std::string(name);
}

std::shared_ptr<const KeptWorldClassProof> kept_world_class_proof(const mini_torvek::Reader& reader, std::uint64_t klass, std::string_view name) {
    return std::static_pointer_cast<const KeptWorldClassProof>(reader.kept_proof(kept_proof_key(klass, name)));
}

void keep_world_class_proof(mini_torvek::Reader& reader, std::uint64_t klass, std::string_view name,
                            std::shared_ptr<const KeptWorldClassProof> proof) {
    reader.keep_proof(kept_proof_key(klass, name), std::move(proof));
}

// Whether every byte a kept proof rests on is still as it was: ranges inside
// the reader's windows compared there, the rest in one batched read (which
// the read's planned batch answers where it holds them, as it would the
// proof's own reads).
bool kept_world_class_bytes_hold(mini_torvek::Reader& reader, const KeptWorldClassProof& proof) {
    std::vector<std::pair<std::uint64_t, const std::string*>> expected;
    expected.reserve(proof.watched.size() + proof.texts.size());
    for (const auto& guard : proof.watched) expected.emplace_back(guard.address, &guard.bytes);
    for (const auto& [address, bytes] : proof.texts) expected.emplace_back(address, &bytes);
    const mini_torvek::ReadWindows* windows = reader.windows();
    std::vector<platform::ReadRange> ranges;
    std::vector<const std::string*> wanted;
    std::string buffer;
    std::size_t total = 0;
    for (const auto& [address, bytes] : expected) {
        std::uint64_t start = 0;
        if (const auto window = windows != nullptr ? windows->find(address, bytes->size(), &start) : std::nullopt) {
            if (window->compare(address - start, bytes->size(), *bytes) != 0) return false;
            continue;
        }
        ranges.push_back({address, nullptr, bytes->size(), 0});
        wanted.push_back(bytes);
        total += bytes->size();
    }
    if (ranges.empty()) return true;
    buffer.resize(total);
    std::size_t at = 0;
    for (platform::ReadRange& range : ranges) {
        range.buffer = buffer.data() + at;
        at += range.size;
    }
    try {
        reader.read_ranges_ahead(ranges);
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const std::exception&) {
        return false;  // the full proof reads them again and says why
    }
    at = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (buffer.compare(at, wanted[i]->size(), *wanted[i]) != 0) return false;
        at += ranges[i].size;
    }
    return true;
}

}  // namespace

WorldTargetSession::WorldTargetSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory, mini_torvek::ReadSources sources,
                                       WorldProjection projection)
    : MapMemorySession(pid, std::move(stop), std::move(factory), std::move(sources)), projection_(std::move(projection)) {
    pins_ = held_pins(source_pins, true);
}

WorldTargetSession::WorldTargetSession(MapMemorySession& from, Share) : MapMemorySession(from, Share{}) { pins_ = held_pins(source_pins, false); }

std::shared_ptr<const json> WorldTargetSession::held_pins(json (*load)(const std::filesystem::path& data_root), bool opened) {
    try {
        return std::make_shared<const json>(load(sources().data_root));
    } catch (...) {
        if (opened) close();
        throw;
    }
}

const json& WorldTargetSession::source(std::string_view name) const {
    const json* found = class_in(pins(), name);
    if (found == nullptr) throw MemoryRefusal(std::string(MSG_SCHEMA_UNAVAILABLE) + std::string(name));
    return *found;
}

std::uint64_t WorldTargetSession::u64(std::uint64_t address) { return little_endian(watch(address, 8), 0, 8); }

std::int32_t WorldTargetSession::i32(std::uint64_t address) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(watch(address, 4), 0, 4)));
}

bool WorldTargetSession::bit(std::uint64_t address) {
    const auto b = static_cast<unsigned char>(watch(address, 1)[0]);
    if (b > 1) throw MemoryRefusal(std::string(MSG_BOOL));
    return b == 1;
}

std::uint64_t WorldTargetSession::at(std::uint64_t pointer, const FieldOffsets& fields, std::string_view field) {
    const auto it = fields.find(field);
    if (it == fields.end()) throw mini_torvek::MemoryFieldMissing(std::string(field));
    return pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second));
}

const FieldOffsets& WorldTargetSession::wfields(std::uint64_t pointer, std::string_view name) {
    if (pointer == 0) throw MapReadPending(std::string(MSG_REFERENCE) + std::string(name));
    return class_fields(u64(pointer), name);
}

const FieldOffsets& WorldTargetSession::class_fields(std::uint64_t klass, std::string_view name) {
    if (const auto it = proofs_.find(std::pair<std::uint64_t, std::string_view>(klass, name)); it != proofs_.end()) return it->second;
    const json& shape = source(name);
    // A proof an earlier session of this process made against the same shape
    // stands while every byte it rests on holds; anything else (or any doubt)
    // proves it again below, which also says why it fails.
    const auto recalled = [&]() -> std::shared_ptr<const KeptWorldClassProof> {
        try {
            auto kept = kept_world_class_proof(reader(), klass, name);
            if (kept == nullptr || kept->base != base() || kept->shape != shape ||
                value_of(plan(), VERSION[0]) != kept->versions[0] || value_of(plan(), VERSION[1]) != kept->versions[1]) {
                return nullptr;
            }
            if (!class_is(klass, text_field(shape, "name").value_or(""), text_field(shape, "namespace").value_or(""))) return nullptr;
            return kept_world_class_bytes_hold(reader(), *kept) ? kept : nullptr;
        } catch (const mini_torvek::QuestReadCancelled&) {
            throw;
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    if (const auto kept = recalled()) {
        // Its ranges join this read's final check as the proof's own watches would.
        adopt_guards(kept->watched);
        return proofs_.emplace(std::make_pair(klass, std::string(name)), kept->offsets).first->second;
    }
    const std::size_t first_guard = guards().size();
    auto proof = std::make_shared<KeptWorldClassProof>();
    const std::string class_label(name);
    // The name and namespace texts are the runtime's own; their pointers are
    // guarded so a class record that changes fails the read.
    u64(klass + CLASS_NAME);
    u64(klass + CLASS_NAMESPACE);
    if (!class_is(klass, text_field(shape, "name").value_or(""), text_field(shape, "namespace").value_or(""))) {
        throw MemoryRefusal(std::string(MSG_CLASS_CHANGED) + class_label);
    }
    const auto count = static_cast<std::int64_t>(little_endian(watch(klass + CLASS_FIELD_COUNT, 2), 0, 2));
    if (integer_field(shape, "field_count") != count) throw MemoryRefusal(std::string(MSG_FIELD_COUNT) + class_label);
    const std::uint64_t table = u64(klass + CLASS_FIELDS);
    FieldOffsets offsets;
    for (const json& field : array_or_empty(value_of(shape, "fields"))) {
        const std::string field_name = text_field(field, "name").value_or("");
        const auto changed = [&] { return MemoryRefusal(std::string(MSG_FIELD_CHANGED) + class_label + "." + field_name); };
        const auto index = integer_field(field, "index");
        if (!index || *index < 0 || *index >= count) throw changed();
        const std::string entry = watch(table + FIELD_ENTRY * static_cast<std::uint64_t>(*index), FIELD_ENTRY);
        const std::uint64_t name_pointer = little_endian(entry, 0, 8);
        const std::uint64_t type_pointer = little_endian(entry, 8, 8);
        const std::uint64_t owner = little_endian(entry, 16, 8);
        const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(entry, 24, 4)));
        auto text = field_names_.find(name_pointer);
        if (text == field_names_.end()) text = field_names_.emplace(name_pointer, reader().ascii(name_pointer, true)).first;
        if (text->second != field_name || owner != klass || integer_field(field, "offset") != offset || type_pointer == 0) throw changed();
        proof->texts.emplace_back(name_pointer, text->second + '\0');
        const std::string record = watch(type_pointer, 12);
        const std::int64_t code = declared_code(field);
        if (type_code(record) != code) throw changed();
        if (code == mini_torvek::TYPE_VALUETYPE || code == mini_torvek::TYPE_CLASS) {
            const auto wanted = integer_field(value_of(field, "type"), "definition_index");
            std::uint64_t actual = 0;
            try {
                actual = mini_torvek::type_definition_index(*this, type_pointer);
            } catch (const MemoryValueError&) {
                throw changed();
            }
            if (!wanted || static_cast<std::uint64_t>(*wanted) != actual) throw changed();
        }
        offsets[field_name] = offset;
    }
    proof->shape = shape;
    proof->versions = {value_of(plan(), VERSION[0]), value_of(plan(), VERSION[1])};
    proof->base = base();
    proof->offsets = offsets;
    proof->watched.assign(guards().begin() + static_cast<std::ptrdiff_t>(first_guard), guards().end());
    keep_world_class_proof(reader(), klass, name, std::move(proof));
    return proofs_.emplace(std::make_pair(klass, std::string(name)), std::move(offsets)).first->second;
}

std::uint64_t WorldTargetSession::wref(std::uint64_t pointer, std::string_view name, std::string_view field) {
    return u64(at(pointer, wfields(pointer, name), field));
}

std::int32_t WorldTargetSession::constant(std::string_view shape, std::string_view name) const {
    const auto value = integer_field(value_of(source(shape), "enum_constants"), name);
    if (!value) throw MemoryRefusal(std::string(MSG_SCHEMA_UNAVAILABLE) + std::string(shape) + "." + std::string(name));
    return static_cast<std::int32_t>(*value);
}

void WorldTargetSession::verify_native() {
    if (version_pair(plan()) != version_pair(pins())) throw MemoryRefusal(std::string(MSG_VERSION));
    verify_probes(value_of(pins(), "native_probes"), MSG_NATIVE);
}

void WorldTargetSession::verify_probes(const json& probes, std::string_view changed) {
    for (const json& probe : array_or_empty(probes)) {
        const std::string name = text_field(probe, "name").value_or("");
        const auto rva = integer_field(probe, "rva");
        std::string expected;
        try {
            expected = base::from_hex(text_field(probe, "raw_hex").value_or(""));
        } catch (const std::exception&) {
            throw MemoryRefusal(std::string(changed) + name);
        }
        if (!rva || *rva < 0 || expected.empty() || watch(base() + static_cast<std::uint64_t>(*rva), expected.size()) != expected) {
            throw MemoryRefusal(std::string(changed) + name);
        }
    }
}

std::vector<Slot> WorldTargetSession::container(std::uint64_t replicated) {
    const json& system_shape = source("ReplicatedSystem");
    const FieldOffsets& system = wfields(replicated, "ReplicatedSystem");
    const json& first = declared_field(system_shape, "multipleReplicatedEntityContainer");
    if (integer_field(first, "index") != 0) throw MemoryRefusal(std::string(MSG_GENERIC_FIELD));
    const std::uint64_t container = u64(at(replicated, system, "multipleReplicatedEntityContainer"));
    if (container == 0) throw MapReadPending(std::string(MSG_CONTAINER_MISSING));
    const std::uint64_t klass = u64(container);
    u64(klass + CLASS_NAME);
    u64(klass + CLASS_NAMESPACE);
    const json& container_shape = source("EntityContainer`1");
    if (!class_is(klass, "EntityContainer`1", text_field(container_shape, "namespace").value_or(""))) {
        throw MemoryRefusal(std::string(MSG_CONTAINER_TYPE));
    }

    // The closed generic the replicated system's first field declares.
    const std::uint64_t system_class = u64(replicated);
    const std::uint64_t type_pointer = u64(u64(system_class + CLASS_FIELDS) + 8);
    const std::string type_record = watch(type_pointer, 12);
    if (type_code(type_record) != mini_torvek::TYPE_GENERICINST) throw MemoryRefusal(std::string(MSG_GENERIC_FIELD));
    const std::string generic = watch(little_endian(type_record, 0, 8), 32);
    const std::uint64_t instantiation = little_endian(generic, 8, 8);
    if (instantiation == 0 || little_endian(generic, 24, 8) != klass) throw MapReadPending(std::string(MSG_CLOSED_GENERIC));
    const std::string arguments = watch(instantiation, 16);
    if (little_endian(arguments, 0, 4) != 1) throw MemoryRefusal(std::string(MSG_ARGUMENT_COUNT));
    const std::uint64_t argument = u64(little_endian(arguments, 8, 8));
    const json& pinned = value_of(value_of(pins(), "container"), "current_instantiation");
    const auto entity_index = integer_field(pinned, "entity_type_index");
    bool argument_ok = argument != 0 && type_code(watch(argument, 12)) == mini_torvek::TYPE_CLASS && entity_index;
    if (argument_ok) {
        try {
            argument_ok = mini_torvek::type_definition_index(*this, argument) == static_cast<std::uint64_t>(*entity_index);
        } catch (const MemoryValueError&) {
            argument_ok = false;
        }
    }
    if (!argument_ok) throw MemoryRefusal(std::string(MSG_ARGUMENT));

    const auto cache_rva = integer_field(pinned, "cache_rva");
    if (!cache_rva || *cache_rva < 0) throw MemoryRefusal(std::string(MSG_SCHEMA_UNAVAILABLE) + "container.current_instantiation");
    static const ContainerChecks replicated_checks{MSG_METHOD_CACHE, MSG_RGCTX,        MSG_SOURCE_METHOD, true, MSG_LAYOUT, true,
                                                   MSG_NOT_STAGE_OBJECT, MSG_INDEX_DOMAIN, MSG_TRUNCATED, "MultipleReplicatedEntity[]", true};
    return entity_slots(replicated_checks, container, klass, static_cast<std::uint64_t>(*cache_rva));
}

std::vector<Slot> WorldTargetSession::entity_slots(const ContainerChecks& checks, std::uint64_t container, std::uint64_t klass, std::uint64_t cache_rva) {
    const json& pinned = value_of(value_of(pins(), "container"), "current_instantiation");
    // The method cache of the current instantiation and the class's generic
    // context: the container's own methods, at their pinned code.
    const std::uint64_t cache = u64(base() + cache_rva);
    if (cache == 0 || u64(cache + CACHE_CLASS) != klass) throw MapReadPending(std::string(checks.cache));
    const std::uint64_t context = u64(klass + CLASS_CONTEXT);
    if (context == 0) throw MapReadPending(std::string(checks.context));
    for (const std::uint64_t entry : {24u, 32u, 48u, 56u}) {
        const auto offset = integer_field(value_of(pinned, "context_method_offsets"), std::to_string(entry));
        const std::uint64_t method = u64(context + entry);
        if (!offset || method == 0 || u64(method + METHOD_CODE) != base() + static_cast<std::uint64_t>(*offset) || u64(method + METHOD_CLASS) != klass) {
            throw MemoryRefusal(std::string(checks.method) + (checks.method_position ? std::to_string(entry) : std::string()));
        }
    }

    // The closed container's runtime layout.
    static const std::vector<std::string> expected = {"EntityType", "<LastIndex>k__BackingField", "<Entities>k__BackingField", "ages"};
    const mini_torvek::ClassLayout& layout = reader().layout(klass, &expected);
    const struct {
        const char* name;
        std::int32_t offset;
        std::uint8_t code;
    } wanted[] = {{"EntityType", 16, mini_torvek::TYPE_VALUETYPE},
                  {"<LastIndex>k__BackingField", 20, mini_torvek::TYPE_I4},
                  {"<Entities>k__BackingField", 24, mini_torvek::TYPE_SZARRAY},
                  {"ages", 32, mini_torvek::TYPE_SZARRAY}};
    for (const auto& w : wanted) {
        const mini_torvek::FieldLayout* f = layout.field(w.name);
        if (f == nullptr || f->offset != w.offset || f->type_code != w.code) {
            throw MemoryRefusal(std::string(checks.layout) + (checks.layout_field ? std::string(w.name) : std::string()));
        }
    }

    const std::int32_t entity_type = constant("MultipleEntityType", "StageObject");
    if (i32(container + 16) != entity_type) throw MemoryRefusal(std::string(checks.kind));
    const std::int32_t last = i32(container + 20);
    if (last < -1 || last > 65535) throw MemoryRefusal(std::string(checks.index));
    const std::uint64_t entities = u64(container + 24);
    const std::uint64_t ages = u64(container + 32);
    const auto entity_shape = array(entities, checks.element_array, 8, SLOT_LIMIT);
    const auto age_shape = array(ages, "UInt16[]", 2, SLOT_LIMIT);
    watch(entities, ARRAY_HEADER);
    watch(ages, ARRAY_HEADER);
    if (checks.element_class) {
        const std::uint64_t element = u64(u64(entities) + CLASS_ELEMENT);
        u64(element + CLASS_NAME);
        u64(element + CLASS_NAMESPACE);
        if (!class_is(element, "MultipleReplicatedEntity", text_field(source("MultipleReplicatedEntity"), "namespace").value_or(""))) {
            throw MemoryRefusal(std::string(MSG_ELEMENT_CLASS));
        }
    }
    const auto used = static_cast<std::uint64_t>(last + 1);
    if (entity_shape.length < used || age_shape.length < used) throw MemoryRefusal(std::string(checks.truncated));
    std::vector<Slot> slots;
    if (used == 0) return slots;
    const std::string pointers = watch(entities + ARRAY_HEADER, used * 8);
    const std::string generations = watch(ages + ARRAY_HEADER, used * 2);
    for (std::uint64_t i = 0; i < used; ++i) {
        const std::uint64_t pointer = little_endian(pointers, i * 8, 8);
        if (pointer == 0) continue;
        const auto age = static_cast<std::uint16_t>(little_endian(generations, i * 2, 2));
        slots.push_back({static_cast<std::uint32_t>(i), age, pointer, slot_key_bytes(entity_type, static_cast<std::uint32_t>(i), age)});
    }
    return slots;
}

json WorldTargetSession::spawned(std::uint64_t replicated, std::int32_t channel, std::optional<std::int32_t> definition_id) {
    const json& state = declared_field(source("ReplicatedUpdateState"), "hasValue");
    if (integer_field(state, "offset") != 16 || declared_code(state) != mini_torvek::TYPE_BOOLEAN) throw MemoryRefusal(std::string(MSG_PRESENCE_SOURCE));
    const std::int32_t instant_prop = constant("InteractablePropType", "InstantProp");
    json targets = json::array();
    std::set<std::string> keys;
    for (const Slot& slot : container(replicated)) {
        // The entity's class proven first, then one read of the whole entity
        // answers its flags and references.
        const std::uint64_t klass = u64(slot.pointer);
        const FieldOffsets& entity = class_fields(klass, "MultipleReplicatedEntity");
        object_window(slot.pointer, klass);
        // The inline update state's first byte is its presence flag.
        if (!bit(at(slot.pointer, entity, "InteractablePropIdentityReplicatedUpdateState")) ||
            !bit(at(slot.pointer, entity, "PropLocationReplicatedUpdateState"))) {
            continue;
        }
        const std::uint64_t identity = u64(at(slot.pointer, entity, "InteractablePropIdentityReplicated"));
        const std::uint64_t location = u64(at(slot.pointer, entity, "PropLocationReplicated"));
        const FieldOffsets& identity_fields = wfields(identity, "InteractablePropIdentityReplicated");
        const FieldOffsets& location_fields = wfields(location, "PropLocationReplicated");
        if (watch(at(identity, identity_fields, "<EntityKey>k__BackingField"), 8) != slot.key ||
            watch(at(location, location_fields, "<EntityKey>k__BackingField"), 8) != slot.key) {
            throw MapReadPending(std::string(MSG_KEY_DIFFERS));
        }
        if (!keys.insert(slot.key).second) throw MemoryRefusal(std::string(MSG_DUPLICATE_KEY));
        if (i32(at(identity, identity_fields, "<InteractablePropType>k__BackingField")) != instant_prop) continue;
        const std::int32_t sheet = i32(at(identity, identity_fields, "<InstantPropSheetId>k__BackingField"));
        if (definition_id && sheet != *definition_id) continue;
        const std::string position = watch(at(location, location_fields, "<Position>k__BackingField"), 8);
        float x = 0, y = 0;
        std::memcpy(&x, position.data(), 4);
        std::memcpy(&y, position.data() + 4, 4);
        if (!std::isfinite(x) || !std::isfinite(y)) throw MemoryRefusal(std::string(MSG_NONFINITE));
        targets.push_back({{"domain", "InstantProp"},
                           {"definition_id", sheet},
                           {"table_domain", INSTANT_PROP_DOMAIN},
                           {"entity_key", entity_key(slot.key)},
                           {"current_channel", {{"table_domain", "ChannelSheet"}, {"id", channel}}},
                           {"position", {{"coordinate_space", "System.Numerics.Vector2/current channel"}, {"x", x}, {"y", y}}},
                           {"identity_pointer", identity},
                           {"location_pointer", location},
                           {"entity_pointer", slot.pointer},
                           {"collection_index", slot.index},
                           {"collection_age", slot.age},
                           {"replicated_present", true},
                           {"membership_verified", true},
                           {"activation_confirmed", false},
                           {"movement_ready", false}});
    }
    return targets;
}

std::pair<mini_torvek::CharacterContext, json> WorldTargetSession::character_root() {
    mini_torvek::Reader& r = reader();
    auto context = mini_torvek::active_context(r, base(), *character_plan_);
    json identity = mini_torvek::detail::identity_value(r, context.identity_pointer, identity_class_, identity_shape_);
    return {context, std::move(identity)};
}

std::pair<std::uint64_t, std::int32_t> WorldTargetSession::replicated_and_channel(const mini_torvek::CharacterContext& context, std::string_view changing) {
    const std::uint64_t replicated = wref(context.chain[1], "IntegrationSingleton", "<Replicated>k__BackingField");
    const std::uint64_t component = wref(context.chain[3], "SingularEntity", "IChannelIdentifierComponent");
    const FieldOffsets& channel = wfields(component, "ChannelIdentifierComponent");
    if (bit(at(component, channel, "<IsChangingChannel>k__BackingField"))) throw MapReadPending(std::string(changing));
    return {replicated, i32(at(component, channel, "<ChannelSheetId>k__BackingField"))};
}

void WorldTargetSession::project_target(json& target, const json& map, const mini_torvek::CharacterContext& context, const json& space) {
    if (!projection_) {
        target["projection_missing"] = MSG_PROJECTION_READER_MISSING;
        return;
    }
    const auto failed = [&](const std::exception& e) { target["projection_missing"] = e.what(); };
    try {
        const json& position = value_of(target, "position");
        WorldProjectionProof projected = projection_(*this, map, json::array({value_of(position, "x"), value_of(position, "y")}), context,
                                                     value_of(space, "world_data_key"), value_of(space, "geo_data_key"));
        target["projection"] = std::move(projected.proof);
        target["projection_map_identity"] = map_identity(map);
        target["world_definition"] = space;
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const mini_torvek::MemoryError& e) {
        failed(e);
    } catch (const json::exception& e) {
        failed(e);
    } catch (const std::runtime_error& e) {
        failed(e);
    } catch (const std::logic_error& e) {
        failed(e);
    }
}

json WorldTargetSession::read_targets(const json& current_map_snapshot, std::optional<std::int32_t> definition_id) {
    clear_guards();
    proofs_.clear();
    json projection_map;
    std::optional<std::string> map_reason;
    if (current_map_snapshot.is_object()) {
        try {
            json fresh = read(true);
            validate_map_successor(current_map_snapshot, fresh, sources().time());
            fresh["session_id"] = value_of(current_map_snapshot, "session_id");
            projection_map = std::move(fresh);
        } catch (const mini_torvek::QuestReadCancelled&) {
            throw;
        } catch (const mini_torvek::MemoryError& e) {
            map_reason = e.what();
        } catch (const json::exception& e) {
            map_reason = e.what();
        } catch (const std::runtime_error& e) {
            map_reason = e.what();
        } catch (const std::logic_error& e) {
            map_reason = e.what();
        }
        if (map_reason) {
            clear_guards();
            proofs_.clear();
        }
    }
    verify_native();
    const auto [context, identity] = character_root();
    const auto [replicated, channel] = replicated_and_channel(context, MSG_CHANNEL_CHANGING);
    json targets = spawned(replicated, channel, definition_id);
    if (!projection_map.is_null()) {
        const json space = channel_space(sources().data_root, channel);
        for (json& target : targets) {
            if (space.is_null()) {
                target["projection_missing"] = MSG_SPACE_MISSING;
                continue;
            }
            project_target(target, projection_map, context, space);
        }
    } else if (map_reason) {
        for (json& target : targets) target["projection_missing"] = std::string(MSG_MAP_UNAVAILABLE) + *map_reason;
    }
    const auto [context_after, identity_after] = character_root();
    if (!(context_after == context) || identity_after != identity) throw MapReadPending(std::string(MSG_ROOT_CHANGED));
    if (!guards_unchanged()) throw MapReadPending(std::string(MSG_CHANGED));
    mini_torvek::Reader& r = reader();
    json observation = {{"pid", r.pid()},
                        {"process_started_at", r.started_at_text()},
                        {"identity", identity},
                        {"targets", std::move(targets)},
                        {"current_channel", {{"table_domain", "ChannelSheet"}, {"id", channel}}},
                        {"observed_at", now_text(*this)},
                        {"source", observation_source()},
                        {"source_ref", observation_ref()},
                        {"source_hash", value_of(observation_pins(), "source_hash")},
                        {"source_version", version_pair(plan())},
                        {"stable", true}};
    finish_observation(observation);
    return observation;
}

// ---- the provider ----

std::uint32_t bound_pid(const json& window, const json& frame, std::string_view refusal) {
    json pid = value_of(window, "pid");
    if (pid.is_null()) pid = value_of(frame, "pid");
    if (pid.is_null()) pid = value_of(value_of(frame, "window"), "pid");
    if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0 || pid.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw MemoryRefusal(std::string(refusal));
    }
    return static_cast<std::uint32_t>(pid.get<std::int64_t>());
}

WorldTargetObservationProvider::WorldTargetObservationProvider(std::filesystem::path data_root, bool allow_process_read,
                                                               SessionFactory session_factory)
    : data_root_(std::move(data_root)), enabled_(allow_process_read), session_factory_(std::move(session_factory)) {}

json provider_answer(std::string_view rows_key, std::string_view observation_key) {
    return {{"ok", false},
            {rows_key, json::array()},
            {observation_key, json::object()},
            {"read_attempted", false},
            {"game_inputs", 0},
            {"memory_writes", 0},
            {"client_functions_called", 0},
            {"heap_scans", 0},
            {"live_tested", false}};
}

json provider_read(const ProviderWords& words, json answer, const json& window, const json& snapshot, const json& frame,
                   const std::function<OwnedTargetProgram()>& own,
                   const std::function<WorldTargetRead(std::uint32_t pid, const OwnedTargetProgram& owned, const json& map)>& read,
                   const std::function<std::vector<json>(const WorldTargetRead& read)>& bind) {
    const auto fail = [&](const std::exception& e) {
        answer["ok"] = false;
        answer["missing"] = json::array({e.what()});
        return answer;
    };
    try {
        const OwnedTargetProgram owned = own();
        const json& program = owned.program;
        const std::uint32_t pid = bound_pid(window, frame, words.pid_refusal);
        for (const char* key : {"process_started_at", "character_id", "session_id"}) {
            if (is_blank(value_of(frame, key)) || value_text(value_of(frame, key)) != value_text(value_of(program, key))) {
                throw MemoryRefusal(std::string(words.owner_refusal));
            }
        }
        answer["read_attempted"] = true;
        const json& map = value_of(snapshot, "map");
        WorldTargetRead observed = read(pid, owned, flag_is_true(map, "ok") ? value_of(map, "snapshot") : json(nullptr));
        if (value_of(observed.observation, "pid") != json(pid)) throw MemoryRefusal(std::string(words.process_changed));
        std::vector<json> rows = bind(observed);
        if (rows.empty()) answer["missing"] = json::array({words.no_present});
        answer[std::string(words.rows_key)] = std::move(rows);
        answer[std::string(words.observation_key)] = std::move(observed.observation);
        answer["ok"] = true;
        return answer;
    } catch (const mini_torvek::MemoryError& e) {
        return fail(e);
    } catch (const json::exception& e) {
        return fail(e);
    } catch (const std::runtime_error& e) {
        return fail(e);
    } catch (const std::logic_error& e) {
        return fail(e);
    }
}

json WorldTargetObservationProvider::operator()(const json& window, const json& node, const json& snapshot, const json& frame,
                                                base::Clock& clock) const {
    static const ProviderWords words{"current_world_targets", "current_world_target_observation", MSG_PID, MSG_FRAME_OWNER, MSG_PROCESS_CHANGED,
                                     MSG_NO_PRESENT};
    json answer = provider_answer(words.rows_key, words.observation_key);
    if (!text_is(node, "op", "objective.inspect")) return answer;
    if (!enabled_) {
        answer["missing"] = json::array({MSG_DISABLED});
        return answer;
    }
    return provider_read(
        words, std::move(answer), window, snapshot, frame, [&] { return OwnedTargetProgram::of(owned_instant_prop_program(data_root_, node, snapshot, clock)); },
        [&](std::uint32_t pid, const OwnedTargetProgram& owned, const json& map) {
            const auto definition = base::integer_value(value_of(value_of(value_of(owned.operands, "operands"), "instant_prop"), "id"));
            std::unique_ptr<WorldTargetSession> session = session_factory_ ? session_factory_(pid) : std::make_unique<WorldTargetSession>(pid);
            return WorldTargetRead{
                session->read_targets(map, definition ? std::optional<std::int32_t>(static_cast<std::int32_t>(*definition)) : std::nullopt)};
        },
        [&](const WorldTargetRead& read) { return list_entries(bind_current_world_targets(data_root_, node, snapshot, read.observation, clock)); });
}

// ---- re-validation ----

json verify_current_spawned_target(MapMemorySession& session, const json& target, const mini_torvek::CharacterContext* context) {
    const auto definition = base::integer_value(value_of(target, "definition_id"));
    if (!text_is(target, "domain", "InstantProp") || !definition) throw MemoryRefusal(std::string(MSG_TARGET_DECLARATION));
    if (!valid_entity_key(value_of(target, "entity_key"))) throw MemoryRefusal(std::string(MSG_TARGET_KEY));
    WorldTargetSession view(session, MapMemorySession::Share{});
    const GuardsHandback handback{view, session};
    view.verify_native();
    const mini_torvek::CharacterContext current = context != nullptr ? *context : view.character_root().first;
    const auto [replicated, channel] = view.replicated_and_channel(current, MSG_INTERACTION_CHANGING);
    if (json(channel) != channel_id_of(value_of(target, "current_channel"))) throw MapReadPending(std::string(MSG_INTERACTION_CHANNEL));
    const json* found = nullptr;
    int matches = 0;
    const json fresh = view.spawned(replicated, channel, static_cast<std::int32_t>(*definition));
    for (const json& candidate : fresh) {
        if (value_of(candidate, "entity_key") != value_of(target, "entity_key")) continue;
        found = &candidate;
        ++matches;
    }
    if (matches != 1) throw MapReadPending(std::string(MSG_INTERACTION_GONE));
    return {{"confirmed", true},
            {"source", SOURCE},
            {"source_hash", value_of(view.pins(), "source_hash")},
            {"target", *found},
            {"observed_at", now_text(view)},
            {"caller_final_stability_check_required", true}};
}

}  // namespace torvek2::world_targets
