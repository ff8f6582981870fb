#include "torvek2/observers/world_target_observer.hpp"

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/observers/observer_digests.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/root_documents.hpp"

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

json checked_pins(std::string_view relative, std::string_view digest, std::string_view changed) {
    const RootDocument doc = root_document(relative, [&](const std::string& actual) {
        if (actual != digest) throw MemoryValueError(std::string(changed));
    });
    json pins = *doc.document;
    pins["source_hash"] = doc.source_hash;
    return pins;
}

json source_pins() { return checked_pins(SOURCE_REF, BUNDLED_WORLD_TARGET_PINS_SHA256, MSG_PINS_CHANGED); }

const json& one_current_program(const json& node, const json& snapshot, std::string_view refusal, base::Clock& clock) {
    const json* owned = nullptr;
    int count = 0;
    for (const json& program : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (!objective_occurrence::current_objective_occurrence(program, snapshot, node, nullptr, clock)) continue;
        owned = &program;
        ++count;
    }
    if (count != 1) throw MemoryValueError(std::string(refusal));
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

json pinned_class(std::string_view name) {
    const json pins = source_pins();
    const json* found = class_in(pins, name);
    if (found == nullptr) throw MemoryValueError(std::string(MSG_SCHEMA_UNAVAILABLE) + std::string(name));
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
        throw MemoryValueError(std::string(MSG_MAP_UNCONFIRMED));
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
    if (!current_time) throw MemoryValueError(std::string(MSG_MAP_STALE));
    if (map_identity(expected) != map_identity(current) || value_of(expected, "identity") != value_of(current, "identity")) {
        throw MapReadPending(std::string(MSG_MAP_CHANGED));
    }
    if (!has_text(expected, "session_id")) throw MemoryValueError(std::string(MSG_MAP_SESSION));
}

json channel_space(std::int64_t channel_id) {
    const json definition = movement_definition();
    const json& domains = value_of(definition, "descriptor_domains");
    const json pins = source_pins();
    if (!flag_is_true(value_of(domains, "channel_game_space_join"), "verified") || version_of(domains) != version_of(pins)) {
        throw MemoryValueError(std::string(MSG_SPACE_JOIN));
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
            throw MemoryValueError(std::string(MSG_OPTIONAL_CHANNEL));
        }
        if (!value_of(value, "has_value").get<bool>()) return nullptr;
    }
    if (!flag_is_true(value, "interpreted") || !text_is(value, "table_domain", "ChannelSheet") || !text_is(value, "declared_type", CHANNEL_ID_TYPE) ||
        !flag_is_true(value, "domain_mapping_verified") || !base::is_integer(value_of(value, "value"))) {
        throw MemoryValueError(std::string(MSG_AUTOPLAY_CHANNEL));
    }
    return value_of(value, "value");
}

json owned_instant_prop_program(const json& node, const json& snapshot, base::Clock& clock) {
    const json* owned = &one_current_program(node, snapshot, MSG_ONE_PROGRAM, clock);
    json operands = normalize_objective_operands(*owned, node);
    const json& prop = value_of(value_of(operands, "operands"), "instant_prop");
    if (!flag_is_true(operands, "ready") || !text_is(operands, "operation", "objective.inspect") || !text_is(prop, "table_domain", INSTANT_PROP_DOMAIN)) {
        throw MemoryValueError(std::string(MSG_INSTANT_PROP_OBJECTIVE) + joined_missing(operands));
    }
    const json& auto_play = value_of(*owned, "auto_play");
    const json& declared = value_of(value_of(auto_play, "values"), "InstantPropName");
    if (!declared.is_null() &&
        (!flag_is_true(auto_play, "available") || !flag_is_true(declared, "interpreted") || !flag_is_true(declared, "domain_mapping_verified") ||
         !text_is(declared, "table_domain", INSTANT_PROP_DOMAIN) || !text_is(declared, "declared_type", INSTANT_PROP_ID_TYPE) ||
         value_of(declared, "value") != value_of(prop, "id"))) {
        throw MemoryValueError(std::string(MSG_AUTOPLAY_PROP));
    }
    descriptor_channel_value(auto_play);
    return {{"program", *owned}, {"operands", std::move(operands)}};
}

json bind_current_world_targets(const json& node, const json& snapshot, const json& observation, base::Clock& clock) {
    const json owned = owned_instant_prop_program(node, snapshot, clock);
    const json& program = owned["program"];
    const json& operands = owned["operands"];
    if (!observation_owned(observation, SOURCE, source_pins(), program, snapshot, clock)) throw MemoryValueError(std::string(MSG_OBSERVATION_OWNER));
    const json& channel = value_of(observation, "current_channel");
    const json destination = descriptor_channel_value(value_of(program, "auto_play"));
    if (!destination.is_null() && destination != channel_id_of(channel)) throw MapReadPending(std::string(MSG_CHANNEL_DIFFERS));
    const json& definition = value_of(value_of(value_of(operands, "operands"), "instant_prop"), "id");
    json rows = json::array();
    for (const json& target : array_or_empty(value_of(observation, "targets"))) {
        if (value_of(target, "definition_id") != definition) continue;
        if (!text_is(target, "domain", "InstantProp") || !flag_is_true(target, "membership_verified") || !flag_is_true(target, "replicated_present") ||
            !keyed_in_channel(target, channel)) {
            throw MemoryValueError(std::string(MSG_TARGET_UNVERIFIED));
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

}  // namespace torvek2::world_targets
