#include "torvek2/observers/group_npc_observer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/observers/observer_digests.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::group_npcs {

using mini_torvek::FieldOffsets;
using mini_torvek::little_endian;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using world_targets::WorldTargetSession;

json source_pins(const std::filesystem::path& data_root) { return world_targets::checked_pins(data_root, SOURCE_REF, BUNDLED_GROUP_NPC_PINS_SHA256, MSG_PINS_CHANGED); }

json pinned_class(const std::filesystem::path& data_root, std::string_view name) {
    const json pins = source_pins(data_root);
    if (const json* found = world_targets::class_in(pins, name)) return *found;
    return world_targets::pinned_class(data_root, name);
}

json owned_group_program(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    const json& program = world_targets::one_current_program(node, snapshot, MSG_ONE_PROGRAM, clock);
    json operands = normalize_objective_operands(data_root, program, node);
    const json& tag = value_of(value_of(operands, "operands"), "npc_group_tag");
    if (!flag_is_true(operands, "ready") || !(text_is(operands, "operation", "dialogue.talk") || text_is(operands, "operation", "objective.deliver")) ||
        !has_text(tag, "value")) {
        throw MemoryRefusal(std::string(MSG_GROUP_OBJECTIVE) + world_targets::joined_missing(operands));
    }
    const json& auto_play = value_of(program, "auto_play");
    const json& declared = value_of(value_of(auto_play, "values"), "NpcGroupTagName");
    if (!declared.is_null() && (!flag_is_true(auto_play, "available") || !flag_is_true(declared, "interpreted") ||
                                !text_is(declared, "declared_type", "System.String") || value_of(declared, "value") != value_of(tag, "value"))) {
        throw MemoryRefusal(std::string(MSG_AUTOPLAY_GROUP));
    }
    return {{"program", program}, {"operands", std::move(operands)}};
}

json bind_current_group_npc_targets(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& observation,
                                    base::Clock& clock) {
    const json owned = owned_group_program(data_root, node, snapshot, clock);
    const json& program = owned["program"];
    const json& operands = owned["operands"];
    const json& tag = value_of(value_of(operands, "operands"), "npc_group_tag");
    if (!world_targets::observation_owned(observation, SOURCE, source_pins(data_root), program, snapshot, clock) ||
        value_of(observation, "group_name") != value_of(tag, "value")) {
        throw MemoryRefusal(std::string(MSG_OBSERVATION_OWNER));
    }
    const json& channel = value_of(observation, "current_channel");
    json rows = json::array();
    for (const json& target : array_or_empty(value_of(observation, "targets"))) {
        const json& membership = value_of(target, "group_membership");
        if (!text_is(target, "domain", "NPC") || !text_is(target, "table_domain", "NPCSheet") || !flag_is_true(target, "replicated_present") ||
            !flag_is_true(target, "membership_verified") || !flag_is_true(membership, "verified") ||
            value_of(membership, "group_name") != value_of(tag, "value") || value_of(membership, "npc_id") != value_of(target, "definition_id") ||
            !world_targets::keyed_in_channel(target, channel)) {
            throw MemoryRefusal(std::string(MSG_CANDIDATE));
        }
        json row = world_targets::owned_row(node, owned, observation, SOURCE, SOURCE_REF, target);
        row.update(json{{"group_tag", tag}, {"npc_id", value_of(target, "definition_id")}, {"membership", membership}});
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- the session ----

namespace {

constexpr std::uint64_t CLASS_PARENT = 88, CLASS_FIELDS = 128, CLASS_STATICS = 184;
constexpr std::uint64_t ARRAY_HEADER = 32;

std::uint8_t type_code(const std::string& record) { return static_cast<std::uint8_t>((little_endian(record, 8, 4) >> 16) & 0xFF); }

const json& declared_field(const json& shape, std::string_view name) {
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(f, "name", name)) return f;
    }
    throw mini_torvek::MemoryFieldMissing(value_text(value_of(shape, "name")) + "." + std::string(name));
}

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_of(const std::string& units) {
    std::string out;
    const std::size_t n = units.size() / 2;
    const auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(little_endian(units, 2 * i, 2)); };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Code units of a UTF-8 text in UTF-16.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += width == 4 ? 2 : 1;
        i += width;
    }
    return units;
}

std::int64_t pinned_argument(const json& pins, std::string_view key) {
    const auto value = integer_field(value_of(pins, "generic_arguments"), key);
    if (!value) throw MemoryRefusal(std::string(world_targets::MSG_SCHEMA_UNAVAILABLE) + std::string(key));
    return *value;
}

}  // namespace

GroupNPCSession::GroupNPCSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory, mini_torvek::ReadSources sources,
                                 world_targets::WorldProjection projection)
    : WorldTargetSession(pid, std::move(stop), std::move(factory), std::move(sources), std::move(projection)) {
    group_pins_ = held_pins(source_pins, true);
}

GroupNPCSession::GroupNPCSession(MapMemorySession& from, Share) : WorldTargetSession(from, Share{}) { group_pins_ = held_pins(source_pins, false); }

const json& GroupNPCSession::source(std::string_view name) const {
    if (const json* found = world_targets::class_in(group_pins(), name)) return *found;
    return WorldTargetSession::source(name);
}

void GroupNPCSession::verify_native() {
    WorldTargetSession::verify_native();
    verify_probes(value_of(group_pins(), "native_probes"), MSG_NATIVE);
}

std::string GroupNPCSession::string(std::uint64_t pointer) {
    if (pointer == 0) throw MapReadPending(std::string(MSG_STRING_MISSING));
    const std::uint64_t klass = u64(pointer);
    if (!class_is(klass, "String", "System")) throw MemoryRefusal(std::string(MSG_STRING_TYPE));
    const std::int32_t length = i32(pointer + 16);
    if (length < 0 || static_cast<std::size_t>(length) > GROUP_NAME_LIMIT) throw MemoryRefusal(std::string(MSG_STRING_BOUND));
    return utf8_of(length == 0 ? std::string() : watch(pointer + 20, 2 * static_cast<std::size_t>(length)));
}

std::uint64_t GroupNPCSession::closed_field_class(std::uint64_t pointer, std::string_view owner, std::string_view field, std::int64_t argument) {
    wfields(pointer, owner);
    const std::string label(field);
    const auto index = integer_field(declared_field(source(owner), field), "index");
    if (!index) throw MemoryRefusal(std::string(MSG_GENERIC_FIELD) + label);
    const std::uint64_t klass = u64(pointer);
    const std::uint64_t type_pointer = u64(u64(klass + CLASS_FIELDS) + 32 * static_cast<std::uint64_t>(*index) + 8);
    const std::string record = watch(type_pointer, 12);
    if (type_code(record) != mini_torvek::TYPE_GENERICINST) throw MemoryRefusal(std::string(MSG_GENERIC_FIELD) + label);
    const std::string generic = watch(little_endian(record, 0, 8), 32);
    const std::uint64_t instantiation = little_endian(generic, 8, 8);
    const std::uint64_t closed = little_endian(generic, 24, 8);
    if (instantiation == 0 || closed == 0) throw MapReadPending(std::string(MSG_CLOSED_GENERIC) + label);
    const std::string arguments = watch(instantiation, 16);
    if (little_endian(arguments, 0, 4) != 1 || little_endian(arguments, 8, 8) == 0) throw MemoryRefusal(std::string(MSG_ARITY) + label);
    const std::uint64_t type = u64(little_endian(arguments, 8, 8));
    bool ok = type != 0 && type_code(watch(type, 12)) == mini_torvek::TYPE_CLASS;
    if (ok) {
        try {
            ok = mini_torvek::type_definition_index(*this, type) == static_cast<std::uint64_t>(argument);
        } catch (const MemoryValueError&) {
            ok = false;
        }
    }
    if (!ok) throw MemoryRefusal(std::string(MSG_ARGUMENT) + label);
    return closed;
}

json GroupNPCSession::members(const std::string& group_name) {
    if (group_name.empty() || utf16_length(group_name) > GROUP_NAME_LIMIT) throw MemoryRefusal(std::string(MSG_GROUP_NAME));
    // The static holder, through its class slots.
    const json& holder_shape = source("ClientStaticDataHolder");
    const std::uint64_t holder_class = mini_torvek::detail::class_of(reader(), base(), holder_shape);
    bool slotted = false;
    for (const json& rva : array_or_empty(value_of(holder_shape, "class_slot_rvas"))) {
        if (const auto at = base::integer_value(rva); at && *at >= 0 && u64(base() + static_cast<std::uint64_t>(*at)) == holder_class) slotted = true;
    }
    if (!slotted) throw MapReadPending(std::string(MSG_HOLDER_CLASS));
    const FieldOffsets& statics = class_fields(holder_class, "ClientStaticDataHolder");
    const std::uint64_t block = u64(holder_class + CLASS_STATICS);
    if (block == 0) throw MapReadPending(std::string(MSG_HOLDER_STATICS));
    const std::uint64_t holder = u64(at(block, statics, "<NPCs>k__BackingField"));
    const FieldOffsets& holder_fields = wfields(holder, "NPCSheetDataHolder");
    const std::uint64_t list = u64(at(holder, holder_fields, "npcs"));
    if (list == 0) throw MapReadPending(std::string(MSG_LIST_MISSING));
    const std::uint64_t declared = closed_field_class(holder, "NPCSheetDataHolder", "npcs", pinned_argument(group_pins(), "NPCSheetDataHolder.npcs"));
    if (!class_is(declared, "MMReadOnlyList`1", "Silvervine.ManualMemory")) throw MemoryRefusal(std::string(MSG_LIST_BASE));
    const std::uint64_t list_class = u64(list);
    if (list_class != declared && !(class_is(list_class, "MMList`1", "Silvervine.ManualMemory") && u64(list_class + CLASS_PARENT) == declared)) {
        throw MemoryRefusal(std::string(MSG_LIST_CLASS));
    }
    const mini_torvek::ClassLayout& layout = reader().layout(declared);
    const struct {
        const char* name;
        std::uint8_t code;
    } wanted[] = {{"size", mini_torvek::TYPE_I4}, {"array", mini_torvek::TYPE_SZARRAY}, {"version", mini_torvek::TYPE_I4}};
    if (layout.fields.size() != 3) throw MemoryRefusal(std::string(MSG_LIST_FIELDS));
    std::int32_t offsets[3] = {};
    for (int i = 0; i < 3; ++i) {
        const mini_torvek::FieldLayout* f = layout.field(wanted[i].name);
        if (f == nullptr || f->type_code != wanted[i].code) throw MemoryRefusal(std::string(MSG_LIST_FIELDS));
        if (f->offset < 16 || f->offset > 128) throw MemoryRefusal(std::string(MSG_LIST_OFFSETS));
        offsets[i] = f->offset;
    }
    const std::int32_t size = i32(list + static_cast<std::uint64_t>(offsets[0]));
    if (size < 0 || size > NPC_TABLE_LIMIT) throw MemoryRefusal(std::string(MSG_LIST_SIZE));
    i32(list + static_cast<std::uint64_t>(offsets[2]));
    const std::uint64_t rows = u64(list + static_cast<std::uint64_t>(offsets[1]));
    const auto shape = array(rows, "NPCSheetData[]", 8, NPC_TABLE_LIMIT);
    watch(rows, ARRAY_HEADER);
    if (shape.length < static_cast<std::uint64_t>(size)) throw MemoryRefusal(std::string(MSG_LIST_TRUNCATED));
    json out = json::array();
    if (size == 0) return out;
    const std::string pointers = watch(rows + ARRAY_HEADER, 8 * static_cast<std::size_t>(size));
    std::set<std::int32_t> ids;
    for (std::int32_t i = 0; i < size; ++i) {
        const std::uint64_t row = little_endian(pointers, 8 * static_cast<std::size_t>(i), 8);
        const FieldOffsets& row_fields = wfields(row, "NPCSheetData");
        const std::int32_t id = i32(at(row, row_fields, "Id"));
        const std::uint64_t group = u64(at(row, row_fields, "NPCGroupId"));
        if (group == 0 || string(group) != group_name) continue;
        if (!ids.insert(id).second) throw MemoryRefusal(std::string(MSG_DUPLICATE_IDS));
        out.push_back({{"group_name", group_name},
                       {"npc_id", id},
                       {"verified", true},
                       {"source_ref", SOURCE_REF},
                       {"row_pointer", row},
                       {"group_string_pointer", group},
                       {"holder_pointer", holder},
                       {"basis", "the exact NPCGroupId identifier string of the current NPC table row; no display text and no synthetic hash"}});
    }
    return out;
}

std::map<std::string, json> GroupNPCSession::stage_positions(std::uint64_t system) {
    const FieldOffsets& system_fields = wfields(system, "SystemContainers");
    const std::uint64_t container = u64(at(system, system_fields, "StageObjectEntityContainer"));
    if (container == 0) throw MapReadPending(std::string(MSG_STAGE_MISSING));
    const std::uint64_t declared =
        closed_field_class(system, "SystemContainers", "StageObjectEntityContainer", pinned_argument(group_pins(), "SystemContainers.StageObjectEntityContainer"));
    const std::uint64_t klass = u64(container);
    if (klass != declared || !class_is(klass, "EntityContainer`1", "MM.Client.Framework.ComponentProcessing.Containers")) {
        throw MemoryRefusal(std::string(MSG_STAGE_TYPE));
    }
    const auto cache_rva = integer_field(value_of(group_pins(), "stage_container"), "method_cache_rva");
    if (!cache_rva || *cache_rva < 0) throw MemoryRefusal(std::string(world_targets::MSG_SCHEMA_UNAVAILABLE) + "stage_container");
    static const ContainerChecks stage_checks{MSG_STAGE_CACHE, MSG_STAGE_METHODS, MSG_STAGE_METHOD, false, MSG_STAGE_LAYOUT, false,
                                              MSG_STAGE_KIND,  MSG_STAGE_KIND,    MSG_STAGE_TRUNCATED, "StageObjectEntity[]", false};
    const json& active = source("ActiveStageObjectLocationComponent");
    const json& parent = source("IStageObjectLocationComponent");
    std::map<std::string, json> out;
    for (const world_targets::Slot& slot : entity_slots(stage_checks, container, klass, static_cast<std::uint64_t>(*cache_rva))) {
        const std::uint64_t component = wref(slot.pointer, "StageObjectEntity", "IStageObjectLocationComponent");
        if (component == 0) continue;
        const std::uint64_t component_class = u64(component);
        if (!class_is(component_class, text_field(active, "name").value_or(""), text_field(active, "namespace").value_or(""))) continue;
        class_fields(component_class, "ActiveStageObjectLocationComponent");
        const std::uint64_t parent_class = u64(component_class + CLASS_PARENT);
        if (!class_is(parent_class, text_field(parent, "name").value_or(""), text_field(parent, "namespace").value_or(""))) {
            throw MemoryRefusal(std::string(MSG_LOCATION_PARENT));
        }
        const std::string bytes = watch(at(component, class_fields(parent_class, "IStageObjectLocationComponent"), "position"), 8);
        float x = 0, y = 0;
        std::memcpy(&x, bytes.data(), 4);
        std::memcpy(&y, bytes.data() + 4, 4);
        if (!std::isfinite(x) || !std::isfinite(y)) throw MemoryRefusal(std::string(MSG_NONFINITE));
        out[slot.key] = {{"location_pointer", component},
                         {"stage_entity_pointer", slot.pointer},
                         {"position", {{"coordinate_space", "System.Numerics.Vector2/current channel"}, {"x", x}, {"y", y}}}};
    }
    return out;
}

json GroupNPCSession::spawned_npcs(std::uint64_t replicated, std::uint64_t system, std::int32_t channel, const json& members) {
    const std::map<std::string, json> positions = stage_positions(system);
    std::map<std::int64_t, const json*> member_ids;
    for (const json& m : array_or_empty(members)) {
        if (const auto id = base::integer_value(value_of(m, "npc_id"))) member_ids[*id] = &m;
    }
    const std::int32_t npc = constant("ActorType", "NPC");
    json out = json::array();
    std::set<std::string> keys;
    for (const world_targets::Slot& slot : container(replicated)) {
        const std::uint64_t klass = u64(slot.pointer);
        const FieldOffsets& entity = class_fields(klass, "MultipleReplicatedEntity");
        object_window(slot.pointer, klass);
        if (!bit(at(slot.pointer, entity, "AutomatonIdentityReplicatedUpdateState"))) continue;
        const std::uint64_t identity = u64(at(slot.pointer, entity, "AutomatonIdentityReplicated"));
        const FieldOffsets& identity_fields = wfields(identity, "AutomatonIdentityReplicated");
        if (watch(at(identity, identity_fields, "<EntityKey>k__BackingField"), 8) != slot.key) throw MapReadPending(std::string(MSG_KEY_DIFFERS));
        if (i32(at(identity, identity_fields, "<ActorType>k__BackingField")) != npc) continue;
        const std::int32_t id = i32(at(identity, identity_fields, "<NPCSheetId>k__BackingField"));
        const auto member = member_ids.find(id);
        if (!members.is_null() && member == member_ids.end()) continue;
        const auto position = positions.find(slot.key);
        if (position == positions.end()) continue;
        if (!keys.insert(slot.key).second) throw MemoryRefusal(std::string(MSG_DUPLICATE_KEY));
        json target = {{"domain", "NPC"},
                       {"definition_id", id},
                       {"table_domain", "NPCSheet"},
                       {"entity_key", world_targets::entity_key(slot.key)},
                       {"current_channel", {{"table_domain", "ChannelSheet"}, {"id", channel}}},
                       {"identity_pointer", identity},
                       {"entity_pointer", slot.pointer},
                       {"collection_index", slot.index},
                       {"collection_age", slot.age},
                       {"replicated_present", true},
                       {"membership_verified", true},
                       {"activation_confirmed", false},
                       {"movement_ready", false}};
        target.update(position->second);
        if (member != member_ids.end()) target["group_membership"] = *member->second;
        out.push_back(std::move(target));
    }
    return out;
}

json GroupNPCSession::spawned(std::uint64_t replicated, std::int32_t channel, std::optional<std::int32_t> /*definition_id*/) {
    const auto [context, identity] = character_root();
    json members = group_name_.empty() ? json(nullptr) : this->members(group_name_);
    if (!members.is_null()) members_ = std::make_shared<json>(members);
    return spawned_npcs(replicated, context.chain[2], channel, members);
}

json GroupNPCSession::read_group_targets(const std::string& group_name, const json& current_map_snapshot) {
    if (group_name.empty() || utf16_length(group_name) > GROUP_NAME_LIMIT) throw MemoryRefusal(std::string(MSG_GROUP_NAME));
    group_name_ = group_name;
    members_ = std::make_shared<json>(json::array());
    return read_targets(current_map_snapshot, std::nullopt);
}

void GroupNPCSession::finish_observation(json& observation) {
    observation["group_name"] = group_name_;
    observation["members"] = members_ ? *members_ : json::array();
}

// ---- the provider ----

GroupNPCObservationProvider::GroupNPCObservationProvider(std::filesystem::path data_root, bool allow_process_read, SessionFactory session_factory)
    : data_root_(std::move(data_root)), enabled_(allow_process_read), session_factory_(std::move(session_factory)) {}

json GroupNPCObservationProvider::operator()(const json& window, const json& node, const json& snapshot, const json& frame, base::Clock& clock) const {
    static const world_targets::ProviderWords words{"current_group_npc_targets", "current_group_npc_observation", MSG_PID, MSG_FRAME_OWNER,
                                                    MSG_PROCESS_CHANGED, MSG_NO_PRESENT};
    json answer = world_targets::provider_answer(words.rows_key, words.observation_key);
    if (!enabled_) {
        answer["missing"] = json::array({world_targets::MSG_DISABLED});
        return answer;
    }
    return world_targets::provider_read(
        words, std::move(answer), window, snapshot, frame, [&] { return OwnedTargetProgram::of(owned_group_program(data_root_, node, snapshot, clock)); },
        [&](std::uint32_t pid, const OwnedTargetProgram& owned, const json& map) {
            const std::string tag = value_text(value_of(value_of(value_of(owned.operands, "operands"), "npc_group_tag"), "value"));
            std::unique_ptr<GroupNPCSession> session = session_factory_ ? session_factory_(pid) : std::make_unique<GroupNPCSession>(pid);
            return WorldTargetRead{session->read_group_targets(tag, map)};
        },
        [&](const WorldTargetRead& read) { return list_entries(bind_current_group_npc_targets(data_root_, node, snapshot, read.observation, clock)); });
}

// ---- re-validation ----

json read_current_npc_target(MapMemorySession& session, const json& key, const json& npc_id, const mini_torvek::CharacterContext* context,
                             const std::string& group_name) {
    if (!base::is_integer(npc_id) || !world_targets::valid_entity_key(key)) throw MemoryRefusal(std::string(MSG_NPC_REQUIRED));
    GroupNPCSession view(session, MapMemorySession::Share{});
    const world_targets::GuardsHandback handback{view, session};
    view.verify_native();
    const mini_torvek::CharacterContext current = context != nullptr ? *context : view.character_root().first;
    const auto [replicated, channel] = view.replicated_and_channel(current, MSG_NPC_CHANNEL_CHANGING);
    const json members = group_name.empty() ? json(nullptr) : view.members(group_name);
    const json* found = nullptr;
    int matches = 0;
    const json fresh = view.spawned_npcs(replicated, current.chain[2], channel, members);
    for (const json& candidate : fresh) {
        if (value_of(candidate, "definition_id") != npc_id || value_of(candidate, "entity_key") != key) continue;
        found = &candidate;
        ++matches;
    }
    if (matches != 1) throw MapReadPending(std::string(MSG_NPC_GONE));
    const json& plan = view.plan();
    return {{"confirmed", true},
            {"source", SOURCE},
            {"source_ref", SOURCE_REF},
            {"source_hash", value_of(view.group_pins(), "source_hash")},
            {"source_version", {{"game_assembly_sha256", value_of(plan, "game_assembly_sha256")}, {"metadata_sha256", value_of(plan, "metadata_sha256")}}},
            {"observed_at", base::iso_utc(view.sources().time().utc_now())},
            {"target", *found},
            {"caller_final_stability_check_required", true}};
}

json verify_current_npc_target(MapMemorySession& session, const json& target, const mini_torvek::CharacterContext* context) {
    if (!text_is(target, "domain", "NPC")) throw MemoryRefusal(std::string(MSG_NPC_DOMAIN));
    const std::string group = value_text(value_of(value_of(target, "group_membership"), "group_name"));
    json fresh = read_current_npc_target(session, value_of(target, "entity_key"), value_of(target, "definition_id"), context, group);
    if (value_of(value_of(fresh, "target"), "current_channel") != value_of(target, "current_channel")) throw MapReadPending(std::string(MSG_NPC_CHANNEL));
    return fresh;
}

json verify_current_group_npc_target(MapMemorySession& session, const json& target, const mini_torvek::CharacterContext* context) {
    if (!has_text(value_of(target, "group_membership"), "group_name")) throw MemoryRefusal(std::string(MSG_MEMBERSHIP));
    return verify_current_npc_target(session, target, context);
}

}  // namespace torvek2::group_npcs
