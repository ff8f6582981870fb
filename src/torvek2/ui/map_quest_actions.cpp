#include "torvek2/ui/map_quest_actions.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2 {
namespace map_quest_actions {

using nlohmann::json;
using mini_torvek::MemoryValueError;

namespace {

[[noreturn]] void refuse(const std::string& reason) { throw MemoryRefusal(reason); }

std::int64_t signed_le(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~std::uint64_t{0} << (8 * width);
    return static_cast<std::int64_t>(v);
}

// The one declaration of `type` in a document of the session's client.
const json& shape(MapMemorySession& session, const json& document, const std::string& type) {
    for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
        if (document.value(pin, json()) != session.plan().value(pin, json())) {
            refuse("current_quest_map_action_source_version_mismatch");
        }
    }
    static const json none = json::array();
    const auto classes = document.find("classes");
    const json* found = nullptr;
    int count = 0;
    for (const json& row : classes != document.end() && classes->is_array() ? *classes : none) {
        if (row.value("name", "") == type) {
            found = &row;
            ++count;
        }
    }
    if (count != 1) refuse("quest_map_action_type_not_unique:" + type);
    return *found;
}

struct ValueFields {
    const json& row;
    const mini_torvek::FieldOffsets& offsets;
};

// A declared type's class, through its class slots, with its validated fields.
ValueFields value_fields(MapMemorySession& session, const json& document, const std::string& type) {
    const json& row = shape(session, document, type);
    const std::uint64_t klass = session.declared_class(row);
    return {row, session.fields(klass, row)};
}

std::int64_t offset_of(const mini_torvek::FieldOffsets& offsets, const std::string& name, const std::string& reason) {
    const auto it = offsets.find(name);
    if (it == offsets.end()) refuse(reason);
    return it->second;
}

std::int64_t value_size(const json& row) {
    const json sizes = row.value("type_definition_size_raw", json::array());
    return sizes.is_array() && sizes.size() == 2 && sizes[1].is_number_integer() ? sizes[1].get<std::int64_t>() : -1;
}

}  // namespace

const json* declared_field(const json& row, std::string_view name) {
    static const json none = json::array();
    const auto fields = row.find("fields");
    for (const json& field : fields != row.end() && fields->is_array() ? *fields : none) {
        if (field.value("name", "") == name) return &field;
    }
    return nullptr;
}

Rules rules(const std::filesystem::path& data_root) { return root_document(data_root, AUTOPLAY_FILE); }

void to_json(json& out, const BuilderIdentity& identity) {
    out = json::object();
    auto& o = out.get_ref<json::object_t&>();
    o.emplace_hint(o.end(), "quest_instance_id", identity.quest_instance_id);
    o.emplace_hint(o.end(), "quest_world_prop_id", identity.quest_world_prop_id);
}

BuilderIdentity read_builder_identity(MapMemorySession& session, std::uint64_t builder, const mini_torvek::FieldOffsets& builder_fields) {
    const Rules& doc = session.rule_document(AUTOPLAY_FILE);
    const struct {
        const char* field;
        const char* type;
        const char* member;
        std::size_t size;
        std::int64_t BuilderIdentity::*value;
    } values[] = {{"questInstanceId", "QuestInstanceId", "int64Value", 8, &BuilderIdentity::quest_instance_id},
                  {"questWorldPropSheetId", "QuestWorldPropSheetId", "Id", 4, &BuilderIdentity::quest_world_prop_id}};
    // The two inline values' declarations, proven once per session.
    auto& proofs = session.layout_proofs();
    const std::pair<std::string_view, std::string_view> proven{doc.source_hash, "builder_identity"};
    if (!proofs.contains(proven)) {
        for (const auto& v : values) {
            const std::string changed = std::string("quest_map_identity_inline_layout_changed:") + v.type;
            const ValueFields fields = value_fields(session, *doc.document, v.type);
            if (offset_of(fields.offsets, v.member, changed) != 16 || value_size(fields.row) != static_cast<std::int64_t>(v.size)) {
                refuse(changed);
            }
        }
        proofs[{std::string(proven.first), std::string(proven.second)}] = {};
    }
    BuilderIdentity out;
    for (const auto& v : values) {
        const auto at = builder_fields.find(v.field);
        if (at == builder_fields.end()) throw mini_torvek::MemoryFieldMissing(v.field);
        out.*v.value = signed_le(session.watch(builder + static_cast<std::uint64_t>(at->second), v.size), 0, v.size);
    }
    return out;
}

namespace {

// Where a move event of class `event_class` keeps its auto-play target and
// how the target's bytes decode, proven once per session and event class:
// {target field offset, value size, type offset, instance offset, the Quest
// constant or none}.
const std::vector<std::int64_t>& autoplay_target_layout(MapMemorySession& session, const Rules& doc, std::uint64_t event_class) {
    auto& proofs = session.layout_proofs();
    char what[64] = "autoplay_target:";
    constexpr std::size_t prefix = sizeof "autoplay_target:" - 1;
    const auto end = std::to_chars(what + prefix, what + sizeof what, event_class).ptr;
    const std::pair<std::string_view, std::string_view> proof_key{doc.source_hash, std::string_view(what, static_cast<std::size_t>(end - what))};
    if (const auto it = proofs.find(proof_key); it != proofs.end()) return it->second;
    const std::pair<std::string, std::string> proven{proof_key.first, proof_key.second};
    const json& event_row = shape(session, *doc.document, std::string(AUTOPLAY_EVENT));
    const mini_torvek::FieldOffsets& event_fields = session.fields(event_class, event_row);
    const json* target_field = declared_field(event_row, "<AutoPlayTarget>k__BackingField");
    if (target_field == nullptr || !event_fields.contains("<AutoPlayTarget>k__BackingField") ||
        target_field->value("type", json::object()).value("type_code", -1) != 17 ||
        target_field->value("type", json::object()).value("name", "") != "AutoPlayTarget") {
        refuse("current_autoplay_event_target_type_changed");
    }

    const ValueFields target = value_fields(session, *doc.document, "AutoPlayTarget");
    const ValueFields kind = value_fields(session, *doc.document, "AutoPlayTargetType");
    const ValueFields instance = value_fields(session, *doc.document, "QuestInstanceId");
    const std::string nested = "current_autoplay_target_nested_value_layout_changed";
    if (offset_of(kind.offsets, "value__", nested) != 16 || offset_of(instance.offsets, "int64Value", nested) != 16 ||
        value_size(instance.row) != 8) {
        refuse(nested);
    }
    const std::int64_t size = value_size(target.row);
    if (size < 16 || size > 128) refuse("current_autoplay_target_size_invalid");
    const std::string outside = "current_autoplay_target_field_exceeds_inline_value";
    const std::int64_t type_at = offset_of(target.offsets, "targetType", outside) - 16;
    const std::int64_t instance_at = offset_of(target.offsets, "questInstanceId", outside) - 16;
    if (type_at < 0 || type_at + 4 > size || instance_at < 0 || instance_at + 8 > size) refuse(outside);
    const json quest = kind.row.value("enum_constants", json::object()).value("Quest", json());
    std::vector<std::int64_t> layout{event_fields.at("<AutoPlayTarget>k__BackingField"), size, type_at, instance_at};
    if (quest.is_number_integer()) layout.push_back(quest.get<std::int64_t>());
    return proofs[proven] = std::move(layout);
}

}  // namespace

void to_json(json& out, const AutoplayTarget& target) {
    // Members in key order, each put at the end.
    out = json::object();
    auto& o = out.get_ref<json::object_t&>();
    const auto put = [&o](const char* key, json value) { o.emplace_hint(o.end(), key, std::move(value)); };
    put("action_scope", "quest_instance");
    if (target.missing) {
        put("available", false);
        put("missing", json::array({*target.missing}));
        if (target.failed) return;
        put("objective_index_parameter", false);
        if (target.target_type) put("target_type", *target.target_type);
        return;
    }
    put("available", true);
    put("builder_identity", target.builder_identity ? json(*target.builder_identity) : json());
    put("event_pointer", mini_torvek::hex_address(target.event));
    put("event_type", AUTOPLAY_EVENT);
    put("field_layout_verified", true);
    put("game_inputs", 0);
    put("objective_index_parameter", false);
    put("quest_instance_id", target.quest_instance_id);
    put("source", MOVE_TARGET_SOURCE);
    put("source_hash", target.source_hash);
    put("target_type", "Quest");
}

AutoplayTarget read_current_autoplay(MapMemorySession& session, std::uint64_t event, const std::optional<BuilderIdentity>& builder_identity) {
    const auto unavailable = [](std::string reason) {
        AutoplayTarget out;
        out.missing = std::move(reason);
        return out;
    };
    if (event == 0) return unavailable("current_map_move_event_missing");
    mini_torvek::Reader& r = session.reader();
    const std::uint64_t event_class = r.u64(event);
    if (!session.class_is(event_class, AUTOPLAY_EVENT, AUTOPLAY_EVENT_NAMESPACE)) {
        return unavailable("current_map_move_event_is_not_StartAutoPlayRequested");
    }
    const Rules& doc = session.rule_document(AUTOPLAY_FILE);
    const std::vector<std::int64_t>& layout = autoplay_target_layout(session, doc, event_class);
    const std::int64_t size = layout[1];
    const std::int64_t instance_at = layout[3];
    const std::string bytes = session.watch(event + static_cast<std::uint64_t>(layout[0]), static_cast<std::size_t>(size));
    const std::int64_t type = signed_le(bytes, static_cast<std::size_t>(layout[2]), 4);
    if (layout.size() < 5 || type != layout[4]) {
        AutoplayTarget record = unavailable("current_autoplay_target_is_not_Quest");
        record.target_type = type;
        return record;
    }
    const std::int64_t quest_instance = signed_le(bytes, static_cast<std::size_t>(instance_at), 8);
    if (quest_instance <= 0) return unavailable("current_autoplay_quest_instance_invalid");
    if (builder_identity && builder_identity->quest_instance_id != 0 && builder_identity->quest_instance_id != quest_instance) {
        return unavailable("current_builder_and_callback_quest_instances_differ");
    }
    AutoplayTarget out;
    out.quest_instance_id = quest_instance;
    out.event = event;
    out.builder_identity = builder_identity;
    out.source_hash = doc.source_hash;
    return out;
}

json read_active_autoplay(MapMemorySession& session, const mini_torvek::CharacterContext& context) {
    mini_torvek::Reader& r = session.reader();
    const Rules& doc = session.rule_document(AUTOPLAY_FILE);
    const json& component_row = shape(session, *doc.document, "AutoPlayComponent");
    const json root = doc.document->value("active_root", json::object());
    if (root.value("presence_verified", json()) != json(true)) refuse("active_autoplay_presence_source_missing");

    // The two component fields of the singular entity, validated as references.
    const json singular = root.value("singular", json::object());
    const std::uint64_t entity = context.chain[3];
    const std::uint64_t entity_class = r.u64(entity);
    if (r.class_name(entity_class) != std::make_pair(singular.value("name", std::string()), singular.value("namespace", std::string()))) {
        refuse("current_autoplay_singular_class_changed");
    }
    const auto references = mini_torvek::detail::fields(r, entity_class, singular);
    const auto component_at = [&](const char* name) {
        const auto it = references.find(name);
        if (it == references.end()) throw mini_torvek::MemoryFieldMissing(name);
        return mini_torvek::little_endian(session.watch(entity + static_cast<std::uint64_t>(it->second), 8), 0, 8);
    };
    const std::uint64_t component = component_at("IAutoPlayComponent");
    if (component == 0) refuse("current_autoplay_component_absent");
    if (component_at("AutoPlayComponent") != component) refuse("current_autoplay_component_aliases_differ");

    const mini_torvek::FieldOffsets& fields = session.fields(r.u64(component), component_row);
    const json probes = root.value("native_getter_probes", json::array());
    const json prefixes = root.value("guarded_getter_prefixes", json::object());
    for (const auto& [name, prefix] : prefixes.items()) {
        const std::string changed = "current_autoplay_native_getter_changed:" + name;
        const json* probe = nullptr;
        for (const json& p : probes) {
            if (p.value("name", "") == name) probe = &p;
        }
        if (probe == nullptr || !prefix.is_string() || prefix.get_ref<const std::string&>().size() % 2 != 0) refuse(changed);
        const std::uint64_t rva = std::stoull(probe->value("rva", std::string("0")), nullptr, 16);
        const std::string& hex = prefix.get_ref<const std::string&>();
        std::string expected;
        for (std::size_t i = 0; i < hex.size(); i += 2) expected.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (session.watch(session.base() + rva, expected.size()) != expected) refuse(changed);
    }

    const auto field_at = [&](const char* name) {
        const auto it = fields.find(name);
        if (it == fields.end()) throw mini_torvek::MemoryFieldMissing(name);
        return component + static_cast<std::uint64_t>(it->second);
    };
    const auto active = static_cast<unsigned char>(session.watch(field_at("<IsActive>k__BackingField"), 1)[0]);
    if (active > 1) refuse("current_autoplay_active_bool_invalid");
    const std::int64_t step = signed_le(session.watch(field_at("<TargetQuestStepIndex>k__BackingField"), 4), 0, 4);
    const std::int64_t objective = signed_le(session.watch(field_at("<TargetQuestObjectiveIndex>k__BackingField"), 4), 0, 4);

    const std::string nested = "current_active_autoplay_nested_value_layout_changed";
    const ValueFields target = value_fields(session, *doc.document, "AutoPlayTarget");
    const ValueFields kind = value_fields(session, *doc.document, "AutoPlayTargetType");
    const ValueFields instance = value_fields(session, *doc.document, "QuestInstanceId");
    if (offset_of(kind.offsets, "value__", nested) != 16 || offset_of(instance.offsets, "int64Value", nested) != 16 ||
        value_size(instance.row) != 8) {
        refuse(nested);
    }
    const json* server = declared_field(component_row, "autoplayTargetFromServer");
    if (server == nullptr || server->value("type", json::object()).value("type_code", -1) != 17 ||
        server->value("type", json::object()).value("name", "") != "AutoPlayTarget") {
        refuse("current_autoplay_server_target_type_changed");
    }
    // The target type and quest instance must lie inside the value's declared
    // bytes before they are decoded from them.
    const std::int64_t size = value_size(target.row);
    const std::int64_t type_at = offset_of(target.offsets, "targetType", nested) - 16;
    const std::int64_t instance_at = offset_of(target.offsets, "questInstanceId", nested) - 16;
    if (type_at < 0 || type_at + 4 > size || instance_at < 0 || instance_at + 8 > size) refuse(nested);
    const std::string bytes = session.watch(field_at("autoplayTargetFromServer"), static_cast<std::size_t>(size));
    const std::int64_t type = signed_le(bytes, static_cast<std::size_t>(type_at), 4);
    const std::int64_t quest_instance = signed_le(bytes, static_cast<std::size_t>(instance_at), 8);

    std::string constant;
    int named = 0;
    const json constants = kind.row.value("enum_constants", json::object());
    for (const auto& [name, value] : constants.items()) {
        if (value.is_number_integer() && value.get<std::int64_t>() == type) {
            constant = name;
            ++named;
        }
    }
    if (named != 1) refuse("current_autoplay_target_kind_unknown");
    const bool quest = constant == "Quest";
    if (quest && active == 1 && quest_instance <= 0) refuse("current_active_quest_instance_invalid");
    return {{"confirmed", true},
            {"owner_verified", true},
            {"active", active == 1},
            {"source", ACTIVE_AUTOPLAY_SOURCE},
            {"source_hash", doc.source_hash},
            {"target", {{"kind", quest ? std::string("quest_instance") : constant}, {"instance_id", quest ? json(quest_instance) : json()}}},
            {"target_quest_step_index", step},
            {"target_quest_objective_index", objective},
            {"basis", root.value("target_basis", json())},
            {"desired_ui_callback_is_not_active_evidence", true},
            {"source_version",
             {{"game_assembly_sha256", doc.document->value("game_assembly_sha256", json())},
              {"metadata_sha256", doc.document->value("metadata_sha256", json())}}},
            {"component_pointer", mini_torvek::hex_address(component)},
            {"game_inputs", 0}};
}

}  // namespace map_quest_actions

bool native_callback_matches(const std::filesystem::path& data_root, const json& marker, const json& quest_instance) {
    // Read where the marker is: the planners ask this of every marker of a
    // map answer on each tick.
    const json& detail = value_of(marker, "detail");
    if (!detail.is_object()) return false;
    const json& target = value_of(detail, "quest_autoplay");
    if (!target.is_object()) return false;
    return flag_is_true(target, "available") && flag_is_true(target, "field_layout_verified") &&
           value_of(target, "action_scope") == "quest_instance" && value_of(target, "objective_index_parameter") == json(false) &&
           quest_instance.is_number_integer() && value_of(target, "quest_instance_id") == quest_instance &&
           value_of(target, "target_type") == "Quest" && value_of(target, "event_type") == map_quest_actions::AUTOPLAY_EVENT &&
           value_of(target, "source") == map_quest_actions::MOVE_TARGET_SOURCE &&
           value_of(target, "source_hash") == map_quest_actions::rules(data_root).source_hash;
}

}  // namespace torvek2
