#include "torvek2/ui/map_dynamic_targets.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/bundled_digests.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2 {
namespace map_dynamic_targets {

using nlohmann::json;
using mini_torvek::MemoryValueError;

namespace {

[[noreturn]] void refuse_scope(const std::string& reason) { throw MemoryRefusal(reason); }

// Runtime IL2CPP records the key's proof walks.
constexpr std::uint64_t CLASS_FIELD_TABLE = 128;
constexpr std::uint64_t FIELD_RECORD = 32;
constexpr std::uint64_t FIELD_TYPE = 8;
constexpr std::uint64_t GENERIC_INSTANTIATION = 8;
constexpr std::uint64_t GENERIC_CACHED_CLASS = 24;

const json& declaration(const json& document, std::string_view name) {
    static const json none = json::array();
    const auto classes = document.find("classes");
    const json* found = nullptr;
    for (const json& row : classes != document.end() && classes->is_array() ? *classes : none) {
        if (row.is_object() && row.value("name", "") == name) {
            if (found != nullptr) refuse_scope("Current dynamic marker declaration not unique: " + std::string(name));
            found = &row;
        }
    }
    if (found == nullptr) refuse_scope("Current dynamic marker declaration not unique: " + std::string(name));
    return *found;
}

std::int64_t signed_at(const std::string& bytes, std::size_t at, int width) {
    const std::uint64_t v = mini_torvek::little_endian(bytes, at, width);
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

std::uint64_t u64_of(MapMemorySession& session, std::uint64_t address) {
    return mini_torvek::little_endian(session.watch(address, 8), 0, 8);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    if (hex.size() % 2 != 0) return "\x01";  // never equal to an even-length probe
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The watched type record: its data word and its type code.
std::pair<std::uint64_t, std::uint8_t> type_of(MapMemorySession& session, std::uint64_t type) {
    const std::string record = session.watch(type, 12);
    return {mini_torvek::little_endian(record, 0, 8),
            static_cast<std::uint8_t>((mini_torvek::little_endian(record, 8, 4) >> 16) & 0xFF)};
}

// The typed-session view type_definition_index needs.
class IndexView final : public mini_torvek::WatchedSession {
public:
    explicit IndexView(MapMemorySession& session) : session_(session) {}
    const json& plan() const override { return session_.plan(); }
    std::uint64_t base() const override { return session_.base(); }
    std::string watch(std::uint64_t address, std::size_t size) override { return session_.watch(address, size); }

private:
    MapMemorySession& session_;
};

// Proves the marker key layout of quest data class `klass` against the
// document and returns the key's field offset.
std::int32_t prove_marker_key(MapMemorySession& session, const json& document, std::uint64_t klass) {
    for (const json& probe : document.value("native_probes", json::array())) {
        const std::string name = probe.value("name", std::string());
        const std::string expected = from_hex(probe.value("raw_hex", std::string()));
        const json rva = probe.value("rva", json());
        if (!rva.is_number_integer() || rva.get<std::int64_t>() < 0 || expected.empty() ||
            session.watch(session.base() + rva.get<std::uint64_t>(), expected.size()) != expected) {
            refuse_scope("Current quest marker producer source changed: " + name);
        }
    }

    // The declared key field: the generic ValueTuple of arity 3.
    const json& data_row = declaration(document, "LocationDetailQuestData");
    const mini_torvek::FieldOffsets& fields = session.fields(klass, data_row);
    const json* key_field = map_quest_actions::declared_field(data_row, "QuestMapMarkerKey");
    const json key_type = key_field ? key_field->value("type", json::object()) : json::object();
    if (key_type.value("name", "") != "ValueTuple`3" || key_type.value("type_code", -1) != mini_torvek::TYPE_GENERICINST ||
        !fields.contains("QuestMapMarkerKey")) {
        refuse_scope("Source quest marker key is not the selected tuple");
    }

    // Its runtime type through the class's field table.
    const std::uint64_t index = key_field->value("index", std::uint64_t{0});
    const std::uint64_t table = u64_of(session, klass + CLASS_FIELD_TABLE);
    const std::uint64_t type = u64_of(session, table + index * FIELD_RECORD + FIELD_TYPE);
    const auto [generic, code] = type_of(session, type);
    if (code != mini_torvek::TYPE_GENERICINST || generic == 0) refuse_scope("Current marker tuple generic type missing");
    const std::string generic_record = session.watch(generic, 32);
    const std::uint64_t instantiation = mini_torvek::little_endian(generic_record, GENERIC_INSTANTIATION, 8);
    const std::uint64_t closed = mini_torvek::little_endian(generic_record, GENERIC_CACHED_CLASS, 8);
    if (instantiation == 0 || closed == 0) refuse_scope("Current marker closed tuple class is not initialized");
    const std::string arguments = session.watch(instantiation, 16);
    const std::uint64_t argument_array = mini_torvek::little_endian(arguments, 8, 8);
    if (mini_torvek::little_endian(arguments, 0, 4) != 3 || argument_array == 0) {
        refuse_scope("Current marker tuple arguments unavailable");
    }
    const std::string argument_types = session.watch(argument_array, 24);
    const std::string arguments_differ = "Current marker tuple arguments differ from QuestInstanceId/int/int";
    const std::uint64_t first = mini_torvek::little_endian(argument_types, 0, 8);
    if (type_of(session, first).second != mini_torvek::TYPE_VALUETYPE) refuse_scope(arguments_differ);
    IndexView view(session);
    const json instance_index = declaration(document, "QuestInstanceId").value("type_index", json());
    if (!instance_index.is_number_integer() ||
        mini_torvek::type_definition_index(view, first) != instance_index.get<std::uint64_t>()) {
        refuse_scope(arguments_differ);
    }
    for (const std::size_t at : {std::size_t{8}, std::size_t{16}}) {
        if (type_of(session, mini_torvek::little_endian(argument_types, at, 8)).second != mini_torvek::TYPE_I4) {
            refuse_scope(arguments_differ);
        }
    }

    // The closed tuple and its pinned shape.
    if (session.class_name(closed) != std::make_pair(std::string("ValueTuple`3"), std::string("System"))) {
        refuse_scope("Current marker closed tuple class differs");
    }
    const mini_torvek::ClassLayout& tuple = session.reader().layout(closed);
    if (tuple.instance_size != 32 || tuple.field_names() != std::vector<std::string>{"Item1", "Item2", "Item3"} ||
        tuple.fields[0].type_code != mini_torvek::TYPE_VALUETYPE || tuple.fields[1].type_code != mini_torvek::TYPE_I4 ||
        tuple.fields[2].type_code != mini_torvek::TYPE_I4) {
        refuse_scope("Current marker tuple size or field types changed");
    }
    if (tuple.fields[0].offset != 16 || tuple.fields[1].offset != 24 || tuple.fields[2].offset != 28) {
        refuse_scope("Current marker tuple offsets differ from pinned constructor");
    }
    const auto rewards = fields.find("QuestRewardDatas");
    const std::int32_t key_at = fields.at("QuestMapMarkerKey");
    if (rewards == fields.end() || rewards->second != key_at + 16) refuse_scope("Current marker tuple inline span changed");

    return key_at;
}

}  // namespace

namespace {

void check_dynamic_source(const std::string& digest) {
    if (digest != BUNDLED_DYNAMIC_MAP_TARGETS_SHA256) throw MemoryRefusal(std::string(MSG_SOURCE_CHANGED));
}

}  // namespace

Rules rules(const std::filesystem::path& data_root) { return root_document(data_root, SOURCE_REF, check_dynamic_source); }

void to_json(json& out, const MarkerScope& scope) {
    // Members in key order, each put at the end.
    out = json::object();
    auto& o = out.get_ref<json::object_t&>();
    const auto put = [&o](const char* key, json value) { o.emplace_hint(o.end(), key, std::move(value)); };
    if (scope.missing) {
        put("available", false);
        put("missing", json::array({*scope.missing}));
        return;
    }
    put("accept_time_carried", false);
    put("action_scope", "quest_instance");
    put("available", true);
    put("coordinate_semantics", "current_presentation_marker");
    put("field_layout_verified", true);
    put("key_semantics_verified", true);
    put("objective_index", scope.objective_index);
    put("objective_index_parameter", false);
    put("quest_instance_id", scope.quest_instance_id);
    put("source", SOURCE);
    put("source_hash", scope.source_hash);
    put("source_ref", SOURCE_REF);
    put("spawned_target_position_verified", false);
    put("step_index", scope.step_index);
}

MarkerScope read_quest_marker_scope(MapMemorySession& session, std::uint64_t detail, const mini_torvek::FieldOffsets& detail_fields,
                                    std::optional<std::int64_t> builder_instance) {
    const Rules& doc = session.rule_document(SOURCE_REF, check_dynamic_source);
    const json& document = *doc.document;
    const std::pair<std::string_view, std::string_view> pinned{doc.source_hash, "dynamic_marker_version"};
    if (!session.layout_proofs().contains(pinned)) {
        for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
            if (document.value(pin, json()) != session.plan().value(pin, json())) {
                refuse_scope("Current dynamic marker source version mismatch");
            }
        }
        session.layout_proofs()[{std::string(pinned.first), std::string(pinned.second)}] = {};
    }
    const auto data_at = detail_fields.find("<QuestData>k__BackingField");
    if (data_at == detail_fields.end()) throw mini_torvek::MemoryFieldMissing("<QuestData>k__BackingField");
    const std::uint64_t data = u64_of(session, detail + static_cast<std::uint64_t>(data_at->second));
    MarkerScope out;
    if (data == 0) {
        out.missing = std::string(MSG_NO_QUEST_DETAIL);
        return out;
    }

    const std::uint64_t klass = session.reader().u64(data);
    auto& proven = session.proven_marker_keys();
    auto known = proven.find(klass);
    if (known == proven.end()) known = proven.emplace(klass, prove_marker_key(session, document, klass)).first;
    const std::int32_t key_at = known->second;
    const std::string key = session.watch(data + static_cast<std::uint64_t>(key_at), 16);
    out.quest_instance_id = signed_at(key, 0, 8);
    out.step_index = signed_at(key, 8, 4);
    out.objective_index = signed_at(key, 12, 4);
    if (out.quest_instance_id <= 0 || out.step_index < -1 || out.objective_index < -1) {
        refuse_scope("Current marker key contains invalid quest indices");
    }
    if (builder_instance && *builder_instance != 0 && *builder_instance != out.quest_instance_id) {
        refuse_scope("Current marker key and callback builder quest instances differ");
    }
    out.source_hash = doc.source_hash;
    return out;
}

}  // namespace map_dynamic_targets

bool current_objective_marker_matches(const std::filesystem::path& data_root, const nlohmann::json& marker, const nlohmann::json& expectation) {
    using nlohmann::json;
    // Read where the marker is: the planners ask this of every marker of a
    // map answer on each tick.
    if (!expectation.is_object()) return false;
    const json& detail = value_of(marker, "detail");
    if (!detail.is_object()) return false;
    const json& scope = value_of(detail, "quest_marker_scope");
    if (!scope.is_object()) return false;
    if (!flag_is_true(scope, "available") || !flag_is_true(scope, "field_layout_verified") || !flag_is_true(scope, "key_semantics_verified") ||
        value_of(scope, "source") != map_dynamic_targets::SOURCE) {
        return false;
    }
    if (value_of(scope, "source_hash") != map_dynamic_targets::rules(data_root).source_hash) return false;
    for (const auto& [have, want] : {std::pair{"quest_instance_id", "instance_id"}, std::pair{"step_index", "step_index"},
                                     std::pair{"objective_index", "objective_index"}}) {
        const json& a = value_of(scope, have);
        const json& b = value_of(expectation, want);
        if (!a.is_number_integer() || !b.is_number_integer() || a != b) return false;
    }
    return true;
}

}  // namespace torvek2
