#include "torvek2/observers/quest_state_observer.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "torvek2/observers/kept_ranges.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using mini_torvek::ClassLayout;
using mini_torvek::FieldLayout;
using mini_torvek::Reader;
using nlohmann::json;

namespace {


[[noreturn]] void unavailable(std::string reason) { throw QuestStateUnavailable(std::move(reason)); }

// The quest payload classes the session resolves, by name and namespace.
struct PayloadClass {
    const char* name;
    const char* namespace_;
};
constexpr PayloadClass PAYLOAD_CLASSES[] = {
    {"QuestComponent", "MM.Client.Game.Logic.Components"},
    {"ActiveQuest", "MM.Client.PresentationContracts.ComponentInterfaces.Types"},
    {"CompletedQuest", "MM.Client.PresentationContracts.ComponentInterfaces.Types"},
    {"QuestObjective", "MM.Client.PresentationContracts.ComponentInterfaces.Types"},
    {"QuestStaticData", "Shared.QDBLs.QDBLXData"},
};
constexpr const char* QDBL_NAMESPACE = "Shared.QDBLs.QDBLXData";
constexpr const char* MANUAL_MEMORY = "Silvervine.ManualMemory";
constexpr const char* GENERIC_COLLECTIONS = "System.Collections.Generic";

// The gap text of a row's own failure (OS, value, decoding and missing-field
// errors); a cancellation and anything else propagates.
template <class Part>
std::optional<std::string> row_failure(Part&& part) {
    try {
        part();
        return std::nullopt;
    } catch (const mini_torvek::MemoryOsError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryValueError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return e.what();
    }
}

std::uint64_t offset_in(const ClassLayout& shape, const std::string& name) {
    const FieldLayout* f = shape.field(name);
    if (f == nullptr) throw mini_torvek::MemoryFieldMissing(name);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset));
}

const FieldLayout* stripped(const ClassLayout& shape, std::string_view name) {
    for (const auto& f : shape.fields) {
        if (mini_torvek::strip_underscores(f.name) == name) return &f;
    }
    return nullptr;
}

std::string full_type(const std::pair<std::string, std::string>& name) { return name.second + "." + name.first; }

// The runtime spelling of a generic name written with a slash.
std::string runtime_name(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '/', '`');
    return out;
}

const json& doc_member(const json& document, const char* key) {
    static const json none;
    if (!document.is_object()) return none;
    const auto it = document.find(key);
    return it == document.end() ? none : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Typed reads of the plans' declaration rows, which never throw for a row's
// own form. A descriptive member absent or of another kind reads as nothing
// (a name that is no text names no class, a code that is no whole number
// is no code); a member a decoder cannot go on without is refused by name
// (the declaration's gap, never the whole read's).
constexpr std::string_view MSG_DECLARATION_INVALID = "quest_reader_declaration_invalid:";

std::string row_text(const json& row, const char* key) { return text_of(doc_member(row, key)); }
std::int64_t row_code(const json& row, const char* key) { return base::integer_value(doc_member(row, key)).value_or(-1); }

[[noreturn]] void declaration_invalid(const char* key) { unavailable(std::string(MSG_DECLARATION_INVALID) + key); }

std::string required_text(const json& row, const char* key) {
    const json& v = doc_member(row, key);
    if (!v.is_string()) declaration_invalid(key);
    return v.get<std::string>();
}

// A whole member in [0, limit].
std::uint64_t required_count(const json& row, const char* key, std::uint64_t limit = std::numeric_limits<std::uint32_t>::max()) {
    const auto v = base::integer_value(doc_member(row, key));
    if (!v || *v < 0 || static_cast<std::uint64_t>(*v) > limit) declaration_invalid(key);
    return static_cast<std::uint64_t>(*v);
}

std::vector<std::string> field_names(const json& row) {
    const json& names = doc_member(row, "fields");
    if (!names.is_array()) declaration_invalid("fields");
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const json& n : names) {
        if (!n.is_string()) declaration_invalid("fields");
        out.push_back(n.get<std::string>());
    }
    return out;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the module bytes at each check's offset are the pinned ones; the
// name of the first check that differs.
// A check without its bytes, its address or its name pins nothing, and
// counts as changed code.
std::optional<std::string> changed_code(Reader& reader, std::uint64_t base, const json& checks) {
    for (const auto& check : checks) {
        const std::optional<std::string> hex = text_field(check, "bytes_hex");
        const std::optional<std::int64_t> rva = integer_field(check, "rva");
        const std::optional<std::string> name = text_field(check, "name");
        if (!hex || !rva || *rva < 0 || !name) return name.value_or("");
        const std::string expected = lower(*hex);
        const std::string bytes = reader.read(base + static_cast<std::uint64_t>(*rva), expected.size() / 2);
        if (base::to_hex(bytes) != expected) return *name;
    }
    return std::nullopt;
}

// A list's (array, count, version) fields on the class or its first three
// ancestors.
struct ListFields {
    const FieldLayout* array = nullptr;
    const FieldLayout* size = nullptr;
    const FieldLayout* version = nullptr;
};
std::optional<ListFields> list_fields(Reader& reader, std::uint64_t klass, std::initializer_list<std::string_view> array_names) {
    std::uint64_t current = klass;
    for (int level = 0; level < 4 && current != 0; ++level) {
        const ClassLayout& shape = reader.layout(current);
        ListFields f;
        for (const auto name : array_names) {
            if (f.array == nullptr) f.array = stripped(shape, name);
        }
        f.size = stripped(shape, "size");
        f.version = stripped(shape, "version");
        if (f.array != nullptr && f.size != nullptr && f.version != nullptr) return f;
        current = shape.parent_class;
    }
    return std::nullopt;
}

std::uint64_t at_offset(std::uint64_t object, const FieldLayout* f) {
    return object + static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset));
}

}  // namespace

// ---- the payload reader ----

json QuestPayloadReader::decode_quests(const mini_torvek::QuestRoot& root, const mini_torvek::QuestClasses& classes,
                                       const std::map<std::uint64_t, json>& catalog,
                                       const std::optional<mini_torvek::QuestStatusRule>& status,
                                       const std::map<std::uint64_t, bool>& visibility) {
    return QuestReader::decode_quests(root, classes, catalog, status, visibility, CatalogStep::Unbound);
}

// ---- runtime step ids ----

std::vector<std::int64_t> runtime_step_ids(Reader& reader, std::uint64_t address) {
    if (address == 0) unavailable("current_StepIds_collection_missing");
    const std::uint64_t klass = reader.u64(address);
    const auto [name, ns] = reader.class_name(klass);
    std::uint64_t array = address;
    std::int64_t count = 0;
    std::optional<std::pair<std::uint64_t, std::int32_t>> version;  // (address, value)
    if (name.ends_with("[]")) {
        count = static_cast<std::int64_t>(std::min<std::uint64_t>(reader.u64(address + 24), 1ull << 40));
    } else {
        std::optional<ListFields> f;
        if (name == "List`1" && ns == GENERIC_COLLECTIONS) {
            const ClassLayout& shape = reader.layout(klass);
            ListFields own{stripped(shape, "items"), stripped(shape, "size"), stripped(shape, "version")};
            if (own.array != nullptr && own.size != nullptr && own.version != nullptr) f = own;
        } else if (ns == MANUAL_MEMORY && (name.starts_with("MMList") || name.starts_with("MMReadOnlyList"))) {
            f = list_fields(reader, klass, {"array"});
        } else {
            unavailable("current_StepIds_container_unresolved:" + ns + "." + name);
        }
        if (!f) unavailable("current_StepIds_list_layout_unresolved");
        count = reader.i32(at_offset(address, f->size));
        array = reader.u64(at_offset(address, f->array));
        version = std::make_pair(at_offset(address, f->version), 0);
    }
    if (count < 0 || count > static_cast<std::int64_t>(quest_state::STEP_ID_LIMIT)) unavailable("current_StepIds_count_out_of_bounds");
    if (array == 0) {
        if (count == 0) return {};
        unavailable("current_StepIds_element_unresolved:.");
    }
    const std::uint64_t array_class = reader.u64(array);
    const auto [array_name, array_ns] = reader.class_name(array_class);
    const bool is_signed = array_name == "Int32[]";
    if (array_ns != "System" || !(is_signed || array_name == "UInt32[]") || reader.layout(array_class).element_size != 4) {
        unavailable("current_StepIds_element_unresolved:" + array_ns + "." + array_name);
    }
    const std::uint64_t capacity = reader.u64(array + 24);
    if (capacity < static_cast<std::uint64_t>(count) || capacity > quest_state::ARRAY_CAPACITY_LIMIT) unavailable("current_StepIds_capacity_invalid");
    if (version) version->second = reader.i32(version->first);
    std::vector<std::int64_t> out;
    if (count > 0) {
        const std::string bytes = reader.read(array + 32, 4 * static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            const auto raw = static_cast<std::uint32_t>(mini_torvek::little_endian(bytes, 4 * static_cast<std::size_t>(i), 4));
            out.push_back(is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw)) : static_cast<std::int64_t>(raw));
        }
    }
    if (std::set<std::int64_t>(out.begin(), out.end()).size() != out.size()) unavailable("current_StepIds_not_unique");
    if (reader.u64(array + 24) != capacity || (version && reader.i32(version->first) != version->second)) {
        unavailable("current_StepIds_changed_during_read");
    }
    return out;
}

// ---- code guards ----

json step_predicate_guard(Reader& reader, std::uint64_t base, const json& plan) {
    try {
        if (const auto changed = changed_code(reader, base, doc_member(plan, "code_checks"))) {
            return {{"verified", false}, {"missing", "current_step_predicate_code_changed:" + *changed}};
        }
        const json& slots = doc_member(plan, "patch_slots");
        const std::optional<std::int64_t> wrapper_slot = integer_field(plan, "wrapper_slot_rva");
        if (!wrapper_slot || *wrapper_slot < 0) {
            return {{"verified", false}, {"missing", "current_step_predicate_guard_unavailable:wrapper_slot_rva"}};
        }
        switch (mini_torvek::patch_guard_state(reader, base, static_cast<std::uint64_t>(*wrapper_slot), slots)) {
            case mini_torvek::PatchGuardState::WrapperChanged:
                return {{"verified", false}, {"missing", "current_step_predicate_IFix_wrapper_changed"}};
            case mini_torvek::PatchGuardState::TableMissing:
            case mini_torvek::PatchGuardState::TableTooLong:
            case mini_torvek::PatchGuardState::PatchPresent:
                return {{"verified", false}, {"missing", "current_step_predicate_IFix_patch_present_or_unresolved"}};
            case mini_torvek::PatchGuardState::Clean: break;
        }
        return {{"verified", true},
                {"source", "native_IsQuestStepCompletedBefore_current_active_branch"},
                {"wrapper_slot_rva", doc_member(plan, "wrapper_slot_rva")},
                {"patch_slots", slots}};
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const mini_torvek::MemoryOsError& e) {
        return {{"verified", false}, {"missing", std::string("current_step_predicate_guard_unavailable:") + e.what()}};
    } catch (const mini_torvek::MemoryValueError& e) {
        return {{"verified", false}, {"missing", std::string("current_step_predicate_guard_unavailable:") + e.what()}};
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return {{"verified", false}, {"missing", std::string("current_step_predicate_guard_unavailable:") + e.what()}};
    }
}

void descriptor_code_guard(Reader& reader, std::uint64_t base, const json& plan) {
    if (const auto changed = changed_code(reader, base, doc_member(plan, "code_checks"))) {
        unavailable("current_descriptor_getter_changed:" + *changed);
    }
}

// ---- descriptors ----

std::vector<std::uint64_t> typed_reference_collection(Reader& reader, std::uint64_t address, std::string_view array_name,
                                                      std::string_view array_namespace, std::size_t limit) {
    if (address == 0) return {};
    const std::uint64_t klass = reader.u64(address);
    const auto [name, ns] = reader.class_name(klass);
    std::uint64_t array = address;
    std::int64_t count = 0;
    std::optional<std::pair<std::uint64_t, std::int32_t>> version;
    if (name == array_name) {
        count = static_cast<std::int64_t>(std::min<std::uint64_t>(reader.u64(address + 24), 1ull << 40));
    } else if ((name == "List`1" && ns == GENERIC_COLLECTIONS) ||
               (ns == MANUAL_MEMORY && (name.starts_with("MMList") || name.starts_with("MMReadOnlyList")))) {
        const auto f = list_fields(reader, klass, {"items", "array"});
        if (!f) unavailable("descriptor_reference_list_layout_unresolved");
        count = reader.i32(at_offset(address, f->size));
        array = reader.u64(at_offset(address, f->array));
        version = std::make_pair(at_offset(address, f->version), 0);
    } else {
        unavailable("descriptor_reference_collection_unsupported:" + ns + "." + name);
    }
    if (count < 0 || count > static_cast<std::int64_t>(limit)) unavailable("descriptor_reference_collection_bounds");
    if (array == 0) {
        if (count == 0) return {};
        unavailable("descriptor_reference_array_type_changed");
    }
    const std::uint64_t array_class = reader.u64(array);
    if (reader.class_name(array_class) != std::make_pair(std::string(array_name), std::string(array_namespace)) ||
        reader.layout(array_class).element_size != 8) {
        unavailable("descriptor_reference_array_type_changed");
    }
    const std::uint64_t capacity = reader.u64(array + 24);
    if (capacity < static_cast<std::uint64_t>(count) || capacity > quest_state::ARRAY_CAPACITY_LIMIT) unavailable("descriptor_reference_array_capacity");
    if (version) version->second = reader.i32(version->first);
    std::vector<std::uint64_t> out;
    if (count > 0) {
        const std::string bytes = reader.read(array + 32, 8 * static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) out.push_back(mini_torvek::little_endian(bytes, 8 * static_cast<std::size_t>(i), 8));
    }
    if (reader.u64(array + 24) != capacity || (version && reader.i32(version->first) != version->second)) {
        unavailable("descriptor_reference_collection_changed");
    }
    return out;
}

namespace {

// The optional value types a descriptor may carry: (argument type code,
// payload bytes, underlying type).
struct OptionalKind {
    std::uint8_t code;
    std::size_t payload;
    const char* underlying;
    std::string value_type;
    std::optional<std::string> table_domain;
};

std::optional<OptionalKind> optional_kind(const json& argument) {
    const auto code = row_code(argument, "type_code");
    const std::string ns = row_text(argument, "namespace");
    const std::string name = row_text(argument, "name");
    if (code == mini_torvek::TYPE_STRING) return OptionalKind{mini_torvek::TYPE_STRING, 8, "System.String", "System.String", std::nullopt};
    if (code == mini_torvek::TYPE_I8) return OptionalKind{mini_torvek::TYPE_I8, 8, "System.Int64", "System.Int64", std::nullopt};
    if (code == mini_torvek::TYPE_VALUETYPE && ns == "Shared.Symbols" &&
        (name == "ConsumableSheetId" || name == "QuestFakeItemSheetId" || name == "ChannelSheetId")) {
        return OptionalKind{mini_torvek::TYPE_VALUETYPE, 4, "System.Int32", ns + "." + name, name.substr(0, name.size() - 2)};
    }
    return std::nullopt;
}

std::uint8_t type_code_of(Reader& reader, std::uint64_t type_record) {
    return static_cast<std::uint8_t>((reader.u32(type_record + 8) >> 16) & 0xFF);
}

json failed_descriptor(std::string text) { return {{"available", false}, {"missing", json::array({std::move(text)})}}; }

}  // namespace

json read_qdbl_optional(Reader& reader, std::uint64_t object, std::uint64_t klass, const json& class_row, const json& value_row) {
    const json& declared = doc_member(value_row, "declared_type_metadata");
    const json& arguments = doc_member(declared, "arguments");
    if (row_code(declared, "type_code") != mini_torvek::TYPE_GENERICINST || runtime_name(row_text(declared, "name")) != "Optional`1" ||
        row_text(declared, "namespace") != "MM.QDBL.Definitions.ValueType" || !arguments.is_array() || arguments.size() != 1) {
        unavailable("current_optional_source_declaration_mismatch");
    }
    const auto kind = optional_kind(arguments[0]);
    if (!kind) unavailable("current_optional_source_argument_unsupported");
    const std::string field = required_text(value_row, "field");
    const std::vector<std::string> names = field_names(class_row);
    std::size_t position = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == field) position = i;
    }
    if (position == names.size()) throw mini_torvek::MemoryFieldMissing(field);
    const std::uint64_t entry = reader.u64(klass + 128) + 32 * position;
    const std::uint64_t type_record = reader.u64(entry + 8);
    if (type_record == 0 || type_code_of(reader, type_record) != mini_torvek::TYPE_GENERICINST) unavailable("current_optional_field_type_changed");
    const std::uint64_t generic = reader.u64(type_record);
    if (generic == 0) unavailable("current_optional_generic_missing");
    const std::uint64_t closed = reader.u64(generic + 24);
    if (closed == 0) unavailable("current_optional_closed_class_not_initialized");
    if (reader.class_name(closed) != std::make_pair(std::string("Optional`1"), std::string("MM.QDBL.Definitions.ValueType"))) {
        unavailable("current_optional_closed_class_mismatch");
    }
    const std::vector<std::string> expected = {"value", "<HasValue>k__BackingField"};
    const ClassLayout& shape = reader.layout(closed, &expected);
    if (shape.parent_class == 0 || reader.class_name(shape.parent_class) != std::make_pair(std::string("ValueType"), std::string("System"))) {
        unavailable("current_optional_boxed_value_type_parent_unverified");
    }
    const FieldLayout* value = shape.field("value");
    const FieldLayout* presence = shape.field("<HasValue>k__BackingField");
    if (value->type_code != kind->code || presence->type_code != mini_torvek::TYPE_BOOLEAN) unavailable("current_optional_closed_field_types_changed");
    const auto width = static_cast<std::size_t>(required_count(value_row, "width"));
    if (shape.instance_size != 16 + width) unavailable("current_optional_boxed_size_differs_from_source_getter_span");
    const std::int64_t vo = value->offset - 16;
    const std::int64_t ho = presence->offset - 16;
    const auto w = static_cast<std::int64_t>(width);
    const auto pw = static_cast<std::int64_t>(kind->payload);
    if (vo < 0 || vo > w - pw || ho < 0 || ho >= w || (vo <= ho && ho < vo + pw)) unavailable("current_optional_named_offsets_outside_source_span");
    const std::uint64_t field_at = object + required_count(value_row, "offset");
    const std::string bytes = reader.read(field_at, width);
    const auto tag = static_cast<unsigned char>(bytes[static_cast<std::size_t>(ho)]);
    if (tag > 1) unavailable("current_optional_presence_tag_invalid");
    json out_value = nullptr;
    if (tag == 1) {
        const auto at = static_cast<std::size_t>(vo);
        if (kind->code == mini_torvek::TYPE_STRING) {
            const auto text = reader.string(mini_torvek::little_endian(bytes, at, 8));
            out_value = text ? json(*text) : json(nullptr);
        } else if (kind->code == mini_torvek::TYPE_I8) {
            out_value = static_cast<std::int64_t>(mini_torvek::little_endian(bytes, at, 8));
        } else {
            out_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(mini_torvek::little_endian(bytes, at, 4)));
        }
    }
    if (reader.read(field_at, width) != bytes || reader.u64(generic + 24) != closed || reader.u64(entry + 8) != type_record ||
        reader.u64(type_record) != generic) {
        unavailable("current_optional_value_or_layout_changed_during_read");
    }
    json out = {{"has_value", tag == 1},
                {"value", out_value},
                {"storage", "QDBL.Optional"},
                {"interpreted", true},
                {"declared_type", "MM.QDBL.Definitions.ValueType.Optional<" + kind->value_type + ">"},
                {"value_type", kind->value_type},
                {"underlying_type", kind->underlying},
                {"layout_basis", "current_cached_closed_class_named_value_and_HasValue_fields"},
                {"source_inline_width", width},
                {"value_offset", vo},
                {"has_value_offset", ho}};
    if (kind->table_domain) {
        out["table_domain"] = *kind->table_domain;
        out["id_field"] = "Id";
        out["domain_mapping_verified"] = true;
        out["symbol_name"] = nullptr;
        out["symbol_name_resolved"] = false;
    }
    return out;
}

json read_descriptor(Reader& reader, std::uint64_t address, const json& plan) {
    if (address == 0) return failed_descriptor("current_descriptor_reference_null");
    const std::uint64_t klass = reader.u64(address);
    const auto class_name = reader.class_name(klass);
    const std::string type = full_type(class_name);
    const json* row = nullptr;
    for (const auto& candidate : doc_member(plan, "classes")) {
        if (runtime_name(row_text(candidate, "name")) == class_name.first && row_text(candidate, "namespace") == class_name.second) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        json out = failed_descriptor("current_descriptor_type_not_supported:" + type);
        out["type"] = type;
        return out;
    }
    const std::vector<std::string> fields = field_names(*row);
    const ClassLayout& shape = reader.layout(klass, &fields);
    json values = json::object();
    json missing = json::array();
    for (const auto& v : doc_member(*row, "values")) {
        const std::string name = required_text(v, "name");
        const FieldLayout* f = shape.field(required_text(v, "field"));
        const auto width = required_count(v, "width");
        if (f == nullptr || static_cast<std::uint64_t>(f->offset) != required_count(v, "offset", std::numeric_limits<std::int32_t>::max()) ||
            static_cast<std::uint64_t>(f->offset) + width > shape.instance_size) {
            unavailable("current_descriptor_field_layout_changed:" + name);
        }
        const std::uint64_t at = address + static_cast<std::uint64_t>(f->offset);
        const std::string codec = required_text(v, "codec");
        json decoded;
        if (codec == "string_reference") {
            if (f->type_code != mini_torvek::TYPE_STRING) unavailable("current_descriptor_string_type_changed");
            const auto text = reader.string(reader.u64(at));
            decoded = {{"value", text ? json(*text) : json(nullptr)}, {"storage", "System.String"}, {"interpreted", true}};
        } else if (codec == "native_i32_identifier") {
            if (f->type_code != mini_torvek::TYPE_VALUETYPE) unavailable("current_descriptor_identifier_type_changed");
            const json& declared = doc_member(v, "declared_type_metadata");
            const std::string declared_name = row_text(declared, "name");
            if (row_code(declared, "type_code") != mini_torvek::TYPE_VALUETYPE || row_text(declared, "namespace") != "Shared.Symbols" ||
                (declared_name != "InstantPropSheetId" && declared_name != "ChannelSheetId") || row_text(v, "id_field") != "Id" ||
                row_text(v, "underlying_type") != "System.Int32") {
                unavailable("descriptor_sheet_id_declaration_unverified");
            }
            decoded = {{"value", reader.i32(at)},
                       {"storage", "native_32bit_identifier"},
                       {"interpreted", true},
                       {"declared_type", doc_member(v, "declared_type")},
                       {"table_domain", doc_member(v, "table_domain")},
                       {"id_field", "Id"},
                       {"underlying_type", "System.Int32"},
                       {"symbol_name", nullptr},
                       {"symbol_name_resolved", false},
                       {"domain_mapping_verified", true}};
        } else if (codec == "qdbl_optional") {
            if (f->type_code != mini_torvek::TYPE_GENERICINST) unavailable("current_descriptor_wrapper_type_changed");
            const auto failure = row_failure([&] { decoded = read_qdbl_optional(reader, address, klass, *row, v); });
            if (failure) {
                const std::string reason = "current_optional_layout_unavailable:" + name + ":" + *failure;
                decoded = {{"bytes_hex", base::to_hex(reader.read(at, width))},
                           {"storage", "unresolved_QDBL.Optional"},
                           {"interpreted", false},
                           {"reason", reason},
                           {"declared_type_metadata", doc_member(v, "declared_type_metadata")}};
                missing.push_back(reason);
            }
        } else {
            unavailable("current_descriptor_codec_not_supported:" + codec);
        }
        decoded["metadata_type_index"] = doc_member(v, "metadata_type_index");
        values[name] = std::move(decoded);
    }
    if (reader.u64(address) != klass) unavailable("current_descriptor_class_changed_during_read");
    return {{"type", type},
            {"values", std::move(values)},
            {"missing", std::move(missing)},
            {"is_current_reference", true},
            {"activation_confirmed", false},
            {"executable_target_confirmed", false},
            {"available", true},
            {"field_layout_verified", true}};
}

namespace {

const json* traversal_row(const json& plan, std::string_view name) {
    for (const auto& row : doc_member(plan, "traversal_classes")) {
        if (row_text(row, "name") == name && row_text(row, "namespace") == QDBL_NAMESPACE) return &row;
    }
    return nullptr;
}

// The traits of one owner object: entries appended before a failure stay.
void read_traits(Reader& reader, std::uint64_t owner, const ClassLayout& owner_shape, const json& plan, const char* scope, json& traits) {
    const json* trait_row = traversal_row(plan, "QuestTraitStaticData");
    if (trait_row == nullptr) throw mini_torvek::MemoryFieldMissing("QuestTraitStaticData");
    const std::uint64_t list_at = owner + offset_in(owner_shape, "<Traits>k__BackingField");
    const std::uint64_t list = reader.u64(list_at);
    const auto fields = field_names(*trait_row);
    for (const std::uint64_t trait : typed_reference_collection(reader, list, "QuestTraitStaticData[]", QDBL_NAMESPACE)) {
        const std::uint64_t klass = trait == 0 ? 0 : reader.u64(trait);
        if (klass == 0 || reader.class_name(klass) != std::make_pair(std::string("QuestTraitStaticData"), std::string(QDBL_NAMESPACE))) {
            unavailable("quest_trait_class_changed");
        }
        const ClassLayout& shape = reader.layout(klass, &fields);
        json descriptor;
        if (const auto failure = row_failure([&] {
                descriptor = read_descriptor(reader, reader.u64(trait + offset_in(shape, "<Trait>k__BackingField")), plan);
            })) {
            descriptor = failed_descriptor(*failure);
        }
        traits.push_back({{"scope", scope}, {"descriptor", std::move(descriptor)}, {"activation_conditions_verified", false}});
    }
    if (reader.u64(list_at) != list) unavailable("quest_trait_list_changed");
}

}  // namespace

json read_current_quest_descriptors(mini_torvek::QuestReader& reader, std::uint64_t active, std::uint64_t static_data, const mini_torvek::QuestClasses& classes,
                                    const json& plan, std::optional<std::int64_t> step_id) {
    const auto& active_class = classes.at("ActiveQuest");
    const auto& static_class = classes.at("QuestStaticData");
    const auto& objective_class = classes.at("QuestObjective");
    if (reader.u64(active) != active_class.klass || reader.u64(static_data) != static_class.klass) {
        unavailable("descriptor_current_quest_owner_class_changed");
    }
    for (const auto& accessor : doc_member(plan, "objective_accessors")) {
        const std::string field = required_text(accessor, "field");
        const FieldLayout* f = objective_class.layout.field(field);
        if (f == nullptr || static_cast<std::uint64_t>(f->offset) != required_count(accessor, "offset", std::numeric_limits<std::int32_t>::max())) unavailable("descriptor_objective_accessor_layout_changed:" + field);
    }
    const ClassLayout& objective = objective_class.layout;
    const std::uint64_t list_at = active + offset_in(active_class.layout, "<Objectives>k__BackingField");
    const std::uint64_t list = reader.u64(list_at);
    json objectives = json::array();
    std::set<std::int32_t> seen;
    for (const std::uint64_t o : reader.quest_list(list)) {
        if (reader.u64(o) != objective_class.klass || reader.u64(o + offset_in(objective, "<OwnerActiveQuest>k__BackingField")) != active) {
            unavailable("descriptor_objective_belongs_to_other_quest");
        }
        const std::int32_t index = reader.i32(o + offset_in(objective, "<Index>k__BackingField"));
        if (index < 0 || index > 1023 || !seen.insert(index).second) unavailable("descriptor_objective_index_ambiguous");
        json entry = {{"objective_index", index}};
        for (const auto& [key, field] : {std::pair{"data", "<Data>k__BackingField"}, std::pair{"auto_play", "<AutoPlayDescriptor>k__BackingField"}}) {
            const std::uint64_t at = o + offset_in(objective, field);
            const std::uint64_t reference = reader.u64(at);
            json descriptor;
            if (const auto failure = row_failure([&] { descriptor = read_descriptor(reader, reference, plan); })) {
                descriptor = failed_descriptor(*failure);
            }
            if (reader.u64(at) != reference) unavailable("descriptor_reference_changed_during_read");
            entry[key] = std::move(descriptor);
        }
        objectives.push_back(std::move(entry));
    }
    if (reader.u64(list_at) != list) unavailable("descriptor_objectives_reference_changed");

    json traits = json::array();
    json missing = json::array();
    if (const auto failure = row_failure([&] { read_traits(reader, static_data, static_class.layout, plan, "quest", traits); })) {
        missing.push_back("current_quest_traits:" + *failure);
    }
    if (step_id) {
        const auto failure = row_failure([&] {
            const json* step_row = traversal_row(plan, "QuestStepStaticData");
            if (step_row == nullptr) throw mini_torvek::MemoryFieldMissing("QuestStepStaticData");
            const auto fields = field_names(*step_row);
            const std::uint64_t steps = reader.u64(static_data + offset_in(static_class.layout, "<QuestSteps>k__BackingField"));
            std::vector<std::pair<std::uint64_t, const ClassLayout*>> owners;
            for (const std::uint64_t step : typed_reference_collection(reader, steps, "QuestStepStaticData[]", QDBL_NAMESPACE)) {
                const std::uint64_t klass = step == 0 ? 0 : reader.u64(step);
                if (klass == 0 || reader.class_name(klass) != std::make_pair(std::string("QuestStepStaticData"), std::string(QDBL_NAMESPACE))) {
                    unavailable("quest_step_static_class_changed");
                }
                const ClassLayout& shape = reader.layout(klass, &fields);
                if (reader.i32(step + offset_in(shape, "<StepId>k__BackingField")) == *step_id) owners.emplace_back(step, &shape);
            }
            if (owners.size() != 1) unavailable("current_step_trait_owner_not_unique");
            read_traits(reader, owners[0].first, *owners[0].second, plan, "current_step", traits);
        });
        if (failure) missing.push_back("current_step_traits:" + *failure);
    }
    missing.push_back(quest_state::MSG_TRAITS_NOT_EVALUATED);
    return {{"objectives", std::move(objectives)}, {"traits", std::move(traits)}, {"missing", std::move(missing)}};
}

// ---- the session ----

struct QuestStateMemorySession::Impl {
    std::unique_ptr<QuestPayloadReader> reader;
    mini_torvek::SessionReadAhead ahead;  // ends before the reader
    base::Clock* clock = nullptr;
    std::filesystem::path data_root;
    std::uint64_t base = 0;
    std::string module_path;
    std::shared_ptr<const json> layout, step_plan, descriptor_plan, catalog_document;
    json character_plan;
    mini_torvek::QuestClasses classes;
    quest_program::QuestClassMap program_classes;
    std::uint64_t identity_class = 0;
    ClassLayout identity_layout;
    std::map<std::uint64_t, json> catalog;
    std::optional<std::string> descriptor_guard_error;

    void open();
    mini_torvek::QuestClass resolve(const json& row);
    json identity(const mini_torvek::CharacterContext& context);
    std::optional<std::string> descriptor_guard();
    json decode(const mini_torvek::CharacterContext& context, const json& identity, const std::optional<mini_torvek::QuestStatusRule>& status);
    void enrich(json& row, std::size_t position, const mini_torvek::QuestRoot& root);
};

mini_torvek::QuestClass QuestStateMemorySession::Impl::resolve(const json& row) {
    const std::uint64_t klass = mini_torvek::detail::class_of(*reader, base, row);
    const auto fields = field_names(row);
    return {klass, reader->layout(klass, &fields)};
}

void QuestStateMemorySession::Impl::open() {
    const auto [module_base, module] = reader->module_base();
    base = module_base;
    module_path = module;
    layout = root_document(data_root, quest_state::LAYOUT_FILE).document;
    step_plan = root_document(data_root, quest_state::STEP_PREDICATE_FILE).document;
    descriptor_plan = root_document(data_root, quest_state::DESCRIPTOR_FILE).document;
    const auto schema = quest_program::load_schema(data_root);
    character_plan = load_rule(data_root, "character-memory-layout");

    const json* others[] = {&character_plan, step_plan.get(), descriptor_plan.get(), &schema->document()};
    const std::pair<std::string, const char*> pins[] = {{module_path, "game_assembly_sha256"},
                                                        {mini_torvek::metadata_path_for(reader->image()).string(), "metadata_sha256"}};
    for (const auto& [path, key] : pins) {
        const std::string pinned = text_of(doc_member(*layout, key));
        if (pinned.empty() || mini_torvek::file_sha256(path) != pinned) unavailable(std::string(quest_state::MSG_FINGERPRINT));
        for (const json* other : others) {
            if (text_of(doc_member(*other, key)) != pinned) unavailable(std::string(quest_state::MSG_FINGERPRINT));
        }
    }

    for (const auto& wanted : PAYLOAD_CLASSES) {
        for (const auto& row : doc_member(*layout, "classes")) {
            if (row_text(row, "name") != wanted.name || row_text(row, "namespace") != wanted.namespace_) continue;
            try {
                classes[wanted.name] = resolve(row);
                break;
            } catch (const mini_torvek::QuestReadCancelled&) {
                throw;
            } catch (const mini_torvek::MemoryRuntimeError&) {
            } catch (const mini_torvek::MemoryValueError&) {
            } catch (const mini_torvek::MemoryOsError&) {
            }
        }
        if (!classes.contains(wanted.name)) unavailable(std::string(quest_state::MSG_CLASSES_MISSING));
    }
    for (const auto& [name, c] : classes) program_classes[name] = {c.klass, c.layout};

    const json* identity_row = mini_torvek::layout_entry(character_plan, "ControlObjectIdentityComponent");
    if (identity_row == nullptr) throw mini_torvek::MemoryFieldMissing("ControlObjectIdentityComponent");
    const auto identity_class_record = resolve(*identity_row);
    identity_class = identity_class_record.klass;
    identity_layout = identity_class_record.layout;

    catalog_document = root_document(data_root, quest_state::CATALOG_FILE).document;
    for (const auto& quest : doc_member(*catalog_document, "quests")) {
        const auto id = base::integer_value(doc_member(quest, "id"));
        if (id && *id >= 0) catalog[static_cast<std::uint64_t>(*id)] = quest;
    }
}

json QuestStateMemorySession::Impl::identity(const mini_torvek::CharacterContext& context) {
    if (context.identity_pointer == 0 || reader->u64(context.identity_pointer) != identity_class) unavailable(std::string(quest_state::MSG_IDENTITY_CLASS));
    return mini_torvek::detail::identity_value(*reader, context.identity_pointer, identity_class, identity_layout);
}

std::optional<std::string> QuestStateMemorySession::Impl::descriptor_guard() {
    return row_failure([&] { descriptor_code_guard(*reader, base, *descriptor_plan); });
}

void QuestStateMemorySession::Impl::enrich(json& row, std::size_t position, const mini_torvek::QuestRoot& root) {
    QuestPayloadReader& r = *reader;
    const ClassLayout& active_shape = classes.at("ActiveQuest").layout;
    const mini_torvek::QuestClass& static_class = classes.at("QuestStaticData");
    const auto failure = row_failure([&] {
        const std::uint64_t object = r.u64(root.active.values.pointer + 32 + 8 * position);
        if (json(r.u64(object + offset_in(active_shape, "<InstanceId>k__BackingField"))) != value_of(row, "instance_id")) {
            unavailable("current_quest_instance_changed_before_StepIds");
        }
        const std::uint64_t static_data = r.u64(object + offset_in(active_shape, "<QuestStaticData>k__BackingField"));
        if (static_data == 0 || r.u64(static_data) != static_class.klass) unavailable("current_quest_static_class_changed");

        json offer;
        if (const auto gap = row_failure([&] { offer = quest_program::read_offer_definition(data_root, r, base, static_data); })) {
            offer = {{"missing", json::array({*gap})}};
        }
        row["offer_definition"] = std::move(offer);

        const auto ids = runtime_step_ids(r, r.u64(static_data + offset_in(static_class.layout, "StepIds")));
        row["runtime_step_ids"] = ids;

        std::optional<std::int64_t> step_id;
        const json& index = row["step_index"];
        if (index.is_number_integer() && index.get<std::int64_t>() >= 0 && static_cast<std::size_t>(index.get<std::int64_t>()) < ids.size()) {
            step_id = ids[static_cast<std::size_t>(index.get<std::int64_t>())];
        }
        if (step_id) {
            // Display text only: the catalog step whose id is the runtime one.
            const json* match = nullptr;
            int matches = 0;
            const auto quest_id = base::integer_value(value_of(row, "quest_id"));
            if (const auto quest = quest_id ? catalog.find(static_cast<std::uint64_t>(*quest_id)) : catalog.end(); quest != catalog.end()) {
                for (const auto& step : array_or_empty(value_of(quest->second, "steps"))) {
                    if (value_of(step, "id") == json(*step_id)) {
                        match = &step;
                        ++matches;
                    }
                }
            }
            if (matches == 1) {
                row["step_title"] = value_of(*match, "title");
                const json& steps_objectives = array_or_empty(value_of(*match, "objectives"));
                for (auto& objective : row["objectives"]) {
                    const json& i = value_of(objective, "index");
                    if (!i.is_number_integer() || i.get<std::int64_t>() < 0 || static_cast<std::size_t>(i.get<std::int64_t>()) >= steps_objectives.size()) {
                        continue;
                    }
                    const json& entry = steps_objectives[static_cast<std::size_t>(i.get<std::int64_t>())];
                    objective["description_static"] = value_of(entry, "text");
                    objective["goal_static"] = value_of(entry, "goal");
                    objective["kind_static"] = value_of(entry, "kind");
                    objective["static_binding"] = "preload_display_candidate_only; not runtime objective program";
                }
            }
        }

        auto one_reason = [](const std::string& reason) {
            return json{{"objectives", json::array()}, {"traits", json::array()}, {"missing", json::array({reason})}};
        };
        if (!step_id) {
            row["runtime_descriptors"] = one_reason(std::string(quest_state::MSG_STEP_BINDING_REQUIRED));
        } else if (descriptor_guard_error) {
            row["runtime_descriptors"] = one_reason(*descriptor_guard_error);
        } else {
            json descriptors;
            if (const auto gap = row_failure(
                    [&] { descriptors = read_current_quest_descriptors(r, object, static_data, classes, *descriptor_plan, step_id); })) {
                descriptors = one_reason(*gap);
            }
            row["runtime_descriptors"] = std::move(descriptors);
        }
        if (step_id) {
            json programs = json::array();
            if (const auto gap = row_failure(
                    [&] { programs = quest_program::read_owned_programs(data_root, r, base, object, program_classes, json(*step_id)); })) {
                row["runtime_programs_missing"] = *gap;
            }
            row["runtime_programs"] = std::move(programs);
        }
    });
    if (failure) row["runtime_step_ids_missing"] = *failure;
}

json QuestStateMemorySession::Impl::decode(const mini_torvek::CharacterContext& context, const json& identity_record,
                                           const std::optional<mini_torvek::QuestStatusRule>& status) {
    QuestPayloadReader& r = *reader;
    const mini_torvek::QuestClass& component = classes.at("QuestComponent");
    if (context.quest_pointer == 0 || r.u64(context.quest_pointer) != component.klass) unavailable(std::string(quest_state::MSG_COMPONENT_NOT_READY));
    mini_torvek::QuestRoot root;
    root.type = "QuestComponent";
    root.address = context.quest_pointer;
    const std::string id_text = text_of(value_of(identity_record, "character_id"));
    try {
        root.character_id = std::stoull(id_text);
    } catch (const std::exception&) {
        root.character_id = 0;
    }
    root.active = r.dictionary(r.u64(context.quest_pointer + offset_in(component.layout, "<ActiveQuests>k__BackingField")));
    root.completed = r.dictionary(r.u64(context.quest_pointer + offset_in(component.layout, "<CompletedQuests>k__BackingField")));
    json out = r.decode_quests(root, classes, catalog, status, {});
    for (auto& row : out["completed"]) row["hidden"] = nullptr;
    auto& active = out["active"];
    for (std::size_t p = 0; p < active.size(); ++p) enrich(active[p], p, root);
    return out;
}

QuestStateMemorySession::QuestStateMemorySession(std::uint32_t pid, std::stop_token cancel, std::filesystem::path data_root,
                                                 const QuestReaderFactory& reader_factory, base::Clock& clock,
                                                 std::shared_ptr<mini_torvek::ReadPlans> plans)
    : impl_(std::make_unique<Impl>()) {
    impl_->clock = &clock;
    impl_->data_root = std::move(data_root);
    impl_->reader = reader_factory ? reader_factory(pid, cancel) : std::make_unique<QuestPayloadReader>(pid, cancel);
    try {
        if (plans) impl_->ahead.start(*impl_->reader, std::move(plans));
        impl_->open();
    } catch (...) {
        impl_->reader->close();
        throw;
    }
}

QuestStateMemorySession::~QuestStateMemorySession() { close(); }

void QuestStateMemorySession::close() {
    if (impl_ && impl_->reader) impl_->reader->close();
}

json QuestStateMemorySession::read() {
    Impl& s = *impl_;
    QuestPayloadReader& r = *s.reader;
    const std::uint64_t failures_before = r.failures();
    // Every byte the first pass reads is logged with its value, so one
    // batched read at the end tells whether anything it rested on changed.
    mini_torvek::Reader::ReadLog log;
    struct LogScope {
        Reader& reader;
        ~LogScope() { reader.set_read_log(nullptr); }
    } log_scope{r};
    r.set_read_log(&log);
    const auto context = mini_torvek::active_context(r, s.base, s.character_plan);
    const json identity = s.identity(context);
    const auto status = r.status_layout(s.base, s.classes, *s.layout);
    const json step_rule = step_predicate_guard(r, s.base, *s.step_plan);
    s.descriptor_guard_error = s.descriptor_guard();
    json out = s.decode(context, identity, status);
    r.set_read_log(nullptr);
    // The checks below read the process itself, never the bytes read ahead.
    r.set_read_ahead(nullptr);

    const auto rule_json = [](const std::optional<mini_torvek::QuestStatusRule>& rule) { return rule ? rule->to_json() : json(nullptr); };
    // The pass stands when every logged range still holds its bytes: a
    // second pass over the same bytes would decode the same. A read that
    // failed logged nothing, and bytes that moved may not matter to the
    // record, so then a second pass from the process must agree in every
    // field with the first.
    const bool unchanged = r.failures() == failures_before && [&] {
        observers::KeptRanges kept;
        return kept.merge(log, {}, std::numeric_limits<std::size_t>::max()) && kept.hold(r, false);
    }();
    if (!unchanged) {
        const json second = s.decode(context, identity, status);
        const auto guard_after = s.descriptor_guard();
        const auto context_after = mini_torvek::active_context(r, s.base, s.character_plan);
        const json identity_after = s.identity(context_after);
        const json step_rule_after = step_predicate_guard(r, s.base, *s.step_plan);
        const auto status_after = r.status_layout(s.base, s.classes, *s.layout);
        if (out != second || !(context == context_after) || identity != identity_after || step_rule != step_rule_after ||
            guard_after != s.descriptor_guard_error || rule_json(status) != rule_json(status_after)) {
            unavailable(std::string(quest_state::MSG_CHANGED));
        }
    }

    out["complete_collection_snapshot"] = true;
    out["pid"] = r.pid();
    out["process_started_at"] = r.started_at_text();
    out["captured_at"] = base::iso_utc(s.clock->utc_now());
    out["identity"] = identity;
    out["current_context_verified"] = true;
    out["status_rules_verified"] = status.has_value();
    out["status_rules"] = rule_json(status);
    out["intermediate_step_rule"] = step_rule;
    out["source_version"] = {{"game_assembly_sha256", doc_member(*s.layout, "game_assembly_sha256")},
                             {"metadata_sha256", doc_member(*s.layout, "metadata_sha256")}};
    out["root_binding"] = quest_state::ROOT_BINDING;
    return out;
}

QuestStateObservationProvider::SessionFactory live_quest_state_sessions(platform::ProcessMemoryApi* api, std::filesystem::path data_root,
                                                                        base::Clock& clock) {
    auto facts = std::make_shared<mini_torvek::ClassFacts>();
    auto plans = std::make_shared<mini_torvek::ReadPlans>();
    return [api, root = std::move(data_root), &clock, facts, plans](std::uint32_t pid, std::stop_token stop, const QuestReaderFactory&) {
        const QuestReaderFactory readers = [api, facts](std::uint32_t id, std::stop_token token) {
            auto reader = std::make_unique<QuestPayloadReader>(id, std::move(token), api);
            reader->share_class_facts(facts);
            return reader;
        };
        return std::make_unique<QuestStateMemorySession>(pid, std::move(stop), root, readers, clock, plans);
    };
}

// ---- proofs ----

namespace {

json empty_evidence() {
    json out = json::object();
    for (const char* key : {"state_proofs", "offers", "accepted_instances", "completed_records", "objective_evidence", "current_quests",
                            "current_descriptors", "current_trait_descriptors", "objective_programs", "action_requests", "missing"}) {
        out[key] = json::array();
    }
    out["current_quest"] = nullptr;
    return out;
}

bool valid_giver(const json& giver) {
    if (!giver.is_object()) return false;
    const json& id = value_of(giver, "npc_id");
    return id.is_number_integer() && id != json(0) && text_is(giver, "declared_type", "Shared.Symbols.NPCSheetId");
}

json merged(const json& base_record, json fields) {
    json out = base_record;
    for (auto& [key, value] : fields.items()) out[key] = std::move(value);
    return out;
}

std::optional<std::int64_t> integer_of(const json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The expected accept time of a completed quest's row: the map form by the
// quest id's text, or the single integer when the requested quest is this one.
json expected_time_for(const json& expected, const json& requested, const json& quest_id) {
    if (expected.is_object()) {
        const auto it = expected.find(value_text(quest_id));
        return it == expected.end() ? json(nullptr) : *it;
    }
    if (integer_of(expected) && !requested.is_null() && value_text(requested) == value_text(quest_id)) return expected;
    return nullptr;
}

// The records one current active row of the snapshot gives: its offer
// while it waits, else its acceptance, its current quest, its programs and
// descriptors, its objectives' evidence and its steps' proofs.
class ActiveRow {
public:
    ActiveRow(const std::filesystem::path& data_root, json& out, const json& base_record, const json& row)
        : data_root_(data_root),
          out_(out),
          base_(base_record),
          row_(row),
          qid_(value_of(row, "quest_id")),
          qtext_(value_text(qid_)),
          step_index_(value_of(row, "step_index")),
          instance_(value_of(row, "instance_id")),
          ids_(value_of(row, "runtime_step_ids")),
          programs_(array_or_empty(value_of(row, "runtime_programs"))) {}

    // A waiting row: an offer, eligible when its status says acceptable.
    void offer() {
        const json& definition = value_of(row_, "offer_definition");
        const json& giver = value_of(definition, "giver_definition");
        const std::string status = text_field(row_, "status").value_or("");
        const bool eligible = status == "acceptable";
        const bool valid = valid_giver(giver);
        out_["offers"].push_back(merged(base_, {{"quest_id", qid_},
                                                {"instance_id", instance_},
                                                {"status", value_of(row_, "status")},
                                                {"eligible", eligible},
                                                {"conditions_met", eligible},
                                                {"eligibility_verified", status != "unknown"},
                                                {"quest_name", value_of(definition, "quest_name")},
                                                {"quest_name_id", value_of(definition, "quest_name_id")},
                                                {"quest_name_type", value_of(definition, "quest_name_type")},
                                                {"available_candidate", eligible && valid},
                                                {"offered", false},
                                                {"giver_source", valid ? json("current_QuestStaticData.Sender") : json(nullptr)},
                                                {"giver", valid ? giver : json(nullptr)},
                                                {"giver_definition", giver},
                                                {"npc_id", valid ? value_of(giver, "npc_id") : json(nullptr)},
                                                {"definition_missing", value_of(definition, "missing").is_array() ? value_of(definition, "missing") : json::array()},
                                                {"basis", "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender"},
                                                {"wait_requirements", value_of(row_, "wait_requirements")},
                                                {"dialogue_giver_binding", nullptr},
                                                {"not_current_npc_offer", true}}));
    }

    // An accepted row.
    void accepted(const json& rule, const json& completed_sentinel) {
        accept_time_ = value_of(value_of(row_, "state_fields"), "<AcceptTime>k__BackingField");
        out_["state_proofs"].push_back(merged(base_, {{"quest_id", qid_},
                                                      {"state", "accepted"},
                                                      {"instance_id", instance_},
                                                      {"accept_time", accept_time_},
                                                      {"step_index", step_index_},
                                                      {"basis", "native_IsAccepted_with_current_owned_ActiveQuest_and_verified_waiting_sentinel"}}));
        out_["accepted_instances"].push_back({{"quest_id", qid_},
                                              {"instance_id", instance_},
                                              {"accept_time", accept_time_},
                                              {"step_index", step_index_},
                                              {"status", value_of(row_, "status")},
                                              {"runtime_step_ids", ids_},
                                              {"objectives", value_of(row_, "objectives")}});
        index_ = integer_of(step_index_);
        if (ids_.is_array() && index_ && *index_ >= 0 && static_cast<std::size_t>(*index_) < ids_.size()) step_id_ = ids_[static_cast<std::size_t>(*index_)];
        current_ = merged(base_, {{"quest_id", qid_},
                                  {"instance_id", instance_},
                                  {"accept_time", accept_time_},
                                  {"step_index", step_index_},
                                  {"step_id", step_id_},
                                  {"title", value_of(row_, "title")},
                                  {"name", value_of(row_, "name")},
                                  {"runtime_step_ids", ids_},
                                  {"basis", "current_owned_ActiveQuest_and_runtime_StepIds"},
                                  {"objectives", value_of(row_, "objectives")},
                                  {"objective_success_verified", false},
                                  {"runtime_descriptors", value_of(row_, "runtime_descriptors")}});
        out_["current_quests"].push_back(current_);
        programs();
        descriptors();
        objective_evidence();
        step_proofs(rule, completed_sentinel);
    }

private:
    json& missing() { return out_["missing"]; }

    // The row's objective programs, each built, and the objective indexes
    // whose typed effect is confirmed.
    void programs() {
        for (const auto& program_row : programs_) {
            json record = merged(base_, {{"quest_id", qid_},
                                         {"instance_id", instance_},
                                         {"accept_time", accept_time_},
                                         {"step_id", step_id_},
                                         {"step_index", step_index_},
                                         {"objective_index", value_of(program_row, "objective_index")},
                                         {"owner_verified", flag_is_true(program_row, "owner_verified")},
                                         {"data", value_of(program_row, "data")},
                                         {"auto_play", value_of(program_row, "auto_play")},
                                         {"typed_effect", value_of(program_row, "typed_effect")}});
            json program = quest_program::build_program(data_root_, record);
            if (const json& request = value_of(program, "action_request"); !request.is_null()) out_["action_requests"].push_back(request);
            if (flag_is_true(value_of(program_row, "typed_effect"), "confirmed")) {
                confirmed_indexes_.insert(value_text(value_of(program_row, "objective_index")));
            }
            record["program"] = std::move(program);
            out_["objective_programs"].push_back(std::move(record));
        }
        if (const auto gap = text_field(row_, "runtime_programs_missing")) missing().push_back("quest_program:" + qtext_ + ":" + *gap);
    }

    // The row's objective and trait descriptors.
    void descriptors() {
        const json& descriptors = value_of(row_, "runtime_descriptors");
        for (const auto& reason : array_or_empty(value_of(descriptors, "missing"))) {
            missing().push_back("quest_descriptor:" + qtext_ + ":" + value_text(reason));
        }
        for (const auto& d : array_or_empty(value_of(descriptors, "objectives"))) {
            out_["current_descriptors"].push_back(merged(base_, {{"quest_id", qid_},
                                                                 {"instance_id", instance_},
                                                                 {"accept_time", accept_time_},
                                                                 {"step_id", step_id_},
                                                                 {"step_index", step_index_},
                                                                 {"objective_index", value_of(d, "objective_index")},
                                                                 {"data", value_of(d, "data")},
                                                                 {"auto_play", value_of(d, "auto_play")},
                                                                 {"step_binding_confirmed", !step_id_.is_null()},
                                                                 {"source", quest_state::DESCRIPTOR_SOURCE},
                                                                 {"basis", "current_owned_QuestObjective_Data_and_AutoPlayDescriptor_references"},
                                                                 {"objective_success_verified", false},
                                                                 {"executable_target_confirmed", false}}));
        }
        for (const auto& t : array_or_empty(value_of(descriptors, "traits"))) {
            const bool step_scope = text_is(t, "scope", "current_step");
            out_["current_trait_descriptors"].push_back(merged(base_, {{"quest_id", qid_},
                                                                       {"instance_id", instance_},
                                                                       {"accept_time", accept_time_},
                                                                       {"step_id", step_scope ? step_id_ : json(nullptr)},
                                                                       {"scope", value_of(t, "scope")},
                                                                       {"descriptor", value_of(t, "descriptor")},
                                                                       {"source", quest_state::DESCRIPTOR_SOURCE},
                                                                       {"activation_conditions_verified", false},
                                                                       {"executable_target_confirmed", false}}));
        }
    }

    // Each objective's evidence, confirmed only by its program's typed effect.
    void objective_evidence() {
        bool unconfirmed = false;
        for (const auto& objective : array_or_empty(value_of(row_, "objectives"))) {
            const json& objective_index = value_of(objective, "index");
            if (!confirmed_indexes_.contains(value_text(objective_index))) unconfirmed = true;
            if (step_id_.is_null()) continue;
            json effect = nullptr;
            for (const auto& program_row : programs_) {
                if (value_text(value_of(program_row, "objective_index")) == value_text(objective_index)) {
                    effect = value_of(program_row, "typed_effect");
                    break;
                }
            }
            const bool usable = effect.is_object() && flag_is_true(effect, "confirmed") && value_of(effect, "complete").is_boolean();
            json evidence = current_;
            evidence["objectives"] = nullptr;
            evidence["objective_index"] = objective_index;
            evidence["raw_count"] = value_of(objective, "count");
            evidence["raw_goal"] = value_of(objective, "goal_memory_raw");
            evidence["confirmed"] = usable;
            evidence["basis"] = usable ? value_of(effect, "basis") : json("raw_typed_objective_fields_not_effect_proof");
            for (const char* key : {"count", "goal", "semantics", "complete"}) evidence[key] = usable ? value_of(effect, key) : json(nullptr);
            evidence["typed_effect"] = effect;
            out_["objective_evidence"].push_back(std::move(evidence));
        }
        if (unconfirmed) missing().push_back("objective_native_effective_goal_and_optional_type_rule_required:" + qtext_);
    }

    // The steps the game ended: all of them past the completed sentinel,
    // those before the current one where the intermediate rule is verified.
    void step_proofs(const json& rule, const json& completed_sentinel) {
        auto step_proof = [&](const json& id, const char* basis, const char* scope) {
            out_["state_proofs"].push_back(merged(base_, {{"quest_id", qid_},
                                                          {"step_id", id},
                                                          {"state", "step_complete"},
                                                          {"instance_id", instance_},
                                                          {"accept_time", accept_time_},
                                                          {"basis", basis},
                                                          {"scope", scope}}));
        };
        if (step_index_ == completed_sentinel) {
            if (!ids_.is_array()) {
                missing().push_back("runtime_StepIds_required_for_step_proofs:" + qtext_ + ":" +
                                    text_field(row_, "runtime_step_ids_missing").value_or("unknown"));
            } else {
                for (const auto& id : ids_) {
                    step_proof(id, "native_IsAllStepsCompleted_and_current_runtime_StepIds",
                               "aggregate_game_step_termination; skipped branches are not individual objective success");
                }
            }
        } else if (index_ && *index_ >= 0) {
            if (!flag_is_true(rule, "verified")) {
                missing().push_back("intermediate_step_predicate_not_verified:" + qtext_ + ":" + text_field(rule, "missing").value_or("guard_required"));
            } else if (!ids_.is_array()) {
                missing().push_back("runtime_StepIds_required_for_intermediate_step_proofs:" + qtext_);
            } else if (static_cast<std::size_t>(*index_) >= ids_.size()) {
                missing().push_back("current_step_index_outside_runtime_StepIds:" + qtext_);
            } else {
                for (std::size_t i = 0; i < static_cast<std::size_t>(*index_); ++i) {
                    step_proof(ids_[i], "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds",
                               "game_step_termination; no individual objective success inferred");
                }
            }
        }
    }

    const std::filesystem::path& data_root_;
    json& out_;
    const json& base_;
    const json& row_;
    const json& qid_;
    const std::string qtext_;
    const json& step_index_;
    const json& instance_;
    const json& ids_;
    const json& programs_;
    json accept_time_;
    std::optional<std::int64_t> index_;
    json step_id_ = nullptr;
    json current_;
    std::set<std::string> confirmed_indexes_;
};

// A completed row's proof, bound to the accepted occurrence the run
// expects; a gap when the binding, the active rows or the reward record
// does not hold.
void completed_record(json& out, const json& base_record, const json& row, const json& quest_id, const json& expected_accept_time,
                      const std::vector<const json*>& rows, const json& waiting, const json& completed_sentinel) {
    json& missing = out["missing"];
    const json& qid = value_of(row, "quest_id");
    const std::string qtext = value_text(qid);
    out["completed_records"].push_back({{"quest_id", qid},
                                        {"acceptTime", value_of(row, "acceptTime")},
                                        {"rewardedTime", value_of(row, "rewardedTime")},
                                        {"nextRepeatTime", value_of(row, "nextRepeatTime")},
                                        {"clearCount", value_of(row, "clearCount")},
                                        {"rewardedCount", value_of(row, "rewardedCount")}});
    const json expected = expected_time_for(expected_accept_time, quest_id, qid);
    const auto expected_time = integer_of(expected);
    const auto accept = integer_of(value_of(row, "acceptTime"));
    if (!expected_time || *expected_time <= 0 || !accept || *accept != *expected_time) {
        missing.push_back("current_run_accepted_time_binding_for_completed_record:" + qtext);
        return;
    }
    bool conflict = false;
    for (const json* active : rows) {
        if (value_text(value_of(*active, "quest_id")) != qtext) continue;
        const json& step = value_of(*active, "step_index");
        const auto active_accept = integer_of(value_of(value_of(*active, "state_fields"), "<AcceptTime>k__BackingField"));
        if (active_accept == expected_time && step != waiting && step != completed_sentinel) conflict = true;
    }
    if (conflict) {
        missing.push_back("active_completed_occurrence_conflict:" + qtext);
        return;
    }
    const auto rewarded_time = integer_of(value_of(row, "rewardedTime"));
    const auto clears = integer_of(value_of(row, "clearCount"));
    const auto rewards = integer_of(value_of(row, "rewardedCount"));
    if (!rewarded_time || *rewarded_time < *expected_time || *rewarded_time <= 0 || !clears || *clears < 1 || !rewards || *rewards < 1) {
        missing.push_back("current_run_completed_reward_record_incomplete:" + qtext);
        return;
    }
    out["state_proofs"].push_back(merged(base_record, {{"quest_id", qid},
                                                       {"state", "completed"},
                                                       {"accept_time", expected},
                                                       {"basis", "current_CompletedQuest_record_bound_to_this_accepted_occurrence"},
                                                       {"completed_record",
                                                        {{"acceptTime", value_of(row, "acceptTime")},
                                                         {"rewardedTime", value_of(row, "rewardedTime")},
                                                         {"clearCount", value_of(row, "clearCount")},
                                                         {"rewardedCount", value_of(row, "rewardedCount")}}}}));
}

}  // namespace

json state_proofs_from_snapshot(const std::filesystem::path& data_root, const json& snapshot, std::string_view session_id, const json& quest_id,
                               const json& expected_accept_time) {
    json out = empty_evidence();
    auto gate = [&](const char* reason) {
        out["missing"] = json::array({reason});
        return out;
    };
    if (!flag_is_true(snapshot, "current_context_verified") || !flag_is_true(snapshot, "complete_collection_snapshot")) {
        return gate("current_character_complete_quest_collections_required");
    }
    const json& rules = value_of(snapshot, "status_rules");
    if (!flag_is_true(snapshot, "status_rules_verified") || !rules.is_object() || !flag_is_true(rules, "verified")) {
        return gate("native_status_metadata_constants_and_patch_guards_required");
    }
    const json& identity = value_of(snapshot, "identity");
    const std::string character = value_text(value_of(identity, "character_id"));
    if (is_blank(value_of(identity, "character_id")) || character != value_text(value_of(snapshot, "character_id"))) {
        return gate("quest_collection_identity_mismatch");
    }
    const json waiting = value_of(rules, "waiting");
    const json completed_sentinel = value_of(rules, "completed");
    const json base_record = {{"confirmed", true},
                              {"source", quest_state::SOURCE},
                              {"observed_at", value_of(snapshot, "captured_at")},
                              {"session_id", session_id},
                              {"character_id", character},
                              {"source_version", value_of(snapshot, "source_version")},
                              {"process_started_at", value_of(snapshot, "process_started_at")}};
    const json& rule = value_of(snapshot, "intermediate_step_rule");

    std::vector<const json*> rows;
    std::map<std::string, int> per_quest;
    for (const auto& row : array_or_empty(value_of(snapshot, "active"))) {
        if (!quest_id.is_null() && value_text(value_of(row, "quest_id")) != value_text(quest_id)) continue;
        rows.push_back(&row);
        ++per_quest[value_text(value_of(row, "quest_id"))];
    }
    for (const json* row : rows) {
        const std::string qtext = value_text(value_of(*row, "quest_id"));
        if (per_quest[qtext] > 1) {
            out["missing"].push_back("current_quest_instance_ambiguous:" + qtext);
            continue;
        }
        ActiveRow active(data_root, out, base_record, *row);
        if (value_of(*row, "step_index") == waiting) {
            active.offer();
        } else {
            active.accepted(rule, completed_sentinel);
        }
    }
    if (out["current_quests"].size() == 1) out["current_quest"] = out["current_quests"][0];

    for (const auto& row : array_or_empty(value_of(snapshot, "completed"))) {
        if (!quest_id.is_null() && value_text(value_of(row, "quest_id")) != value_text(quest_id)) continue;
        completed_record(out, base_record, row, quest_id, expected_accept_time, rows, waiting, completed_sentinel);
    }
    return out;
}

// ---- the provider ----

namespace {

std::string failure_kind(const std::exception& e) {
    if (dynamic_cast<const QuestStateUnavailable*>(&e) != nullptr) return "QuestStateUnavailable";
    if (dynamic_cast<const ProgramUnavailable*>(&e) != nullptr) return "ProgramUnavailable";
    if (dynamic_cast<const mini_torvek::QuestReadCancelled*>(&e) != nullptr) return "QuestReadCancelled";
    if (dynamic_cast<const mini_torvek::MemoryOsError*>(&e) != nullptr) return "MemoryOsError";
    if (dynamic_cast<const mini_torvek::MemoryDecodeError*>(&e) != nullptr) return "MemoryDecodeError";
    if (dynamic_cast<const mini_torvek::MemoryValueError*>(&e) != nullptr) return "MemoryValueError";
    if (dynamic_cast<const mini_torvek::MemoryRuntimeError*>(&e) != nullptr) return "MemoryRuntimeError";
    if (dynamic_cast<const mini_torvek::MemoryFieldMissing*>(&e) != nullptr) return "MemoryFieldMissing";
    return exception_kind(e);
}

std::uint32_t checked_pid(std::int64_t pid, const std::string& session_id) {
    if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max() || session_id.empty()) {
        throw ValueRefusal(std::string(quest_state::MSG_EXPLICIT_PID));
    }
    return static_cast<std::uint32_t>(pid);
}

}  // namespace

QuestStateObservationProvider::QuestStateObservationProvider(std::int64_t pid, std::string session_id, std::optional<std::stop_source> cancel,
                                                             SessionFactory session_factory, QuestReaderFactory reader_factory,
                                                             base::Clock& clock, std::filesystem::path data_root)
    : pid_(checked_pid(pid, session_id)),
      session_id_(std::move(session_id)),
      cancel_(cancel ? std::move(*cancel) : std::stop_source()),
      session_factory_(std::move(session_factory)),
      reader_factory_(std::move(reader_factory)),
      clock_(&clock),
      data_root_(std::move(data_root)) {}

json QuestStateObservationProvider::read(const json& allowed, const json& expected_character, const json& expected_started_at,
                                         const json& quest_id, const json& expected_accept_time) {
    json answer = {{"ok", false},
                   {"source", quest_state::SOURCE},
                   {"observed_at", base::iso_utc(clock_->utc_now())},
                   {"read_attempted", false},
                   {"memory_writes", 0},
                   {"game_inputs", 0},
                   {"heap_scans", 0},
                   {"client_functions_called", 0},
                   {"privilege_adjustments", 0},
                   {"live_tested_in_dev2", false},
                   {"mode", session_factory_ || reader_factory_ ? "offline-contract" : "live"},
                   {"state_proofs", json::array()}};
    if (allowed != json(true)) {
        answer["reason"] = quest_state::MSG_NOT_ENABLED;
        return answer;
    }
    if (cancel_.stop_requested()) {
        answer["reason"] = quest_state::MSG_CANCELLED_BEFORE;
        return answer;
    }
    answer["read_attempted"] = true;
    auto fail = [&](const std::exception& e) {
        answer["reason"] = std::string(quest_state::MSG_UNAVAILABLE) + e.what();
        answer["error_type"] = failure_kind(e);
    };
    try {
        json snapshot;
        {
            std::unique_ptr<QuestStateSource> session =
                session_factory_ ? session_factory_(pid_, cancel_.get_token(), reader_factory_)
                                 : std::make_unique<QuestStateMemorySession>(pid_, cancel_.get_token(), data_root_, reader_factory_, *clock_);
            snapshot = session->read();
        }
        if (cancel_.stop_requested()) {
            answer["reason"] = quest_state::MSG_CANCELLED_AFTER;
            return answer;
        }
        if (value_of(snapshot, "pid") != json(pid_)) unavailable("quest_reader_pid_changed");
        if (!expected_character.is_null() && value_text(expected_character) != value_text(value_of(value_of(snapshot, "identity"), "character_id"))) {
            unavailable("quest_reader_character_changed");
        }
        if (!expected_started_at.is_null() &&
            (!expected_started_at.is_string() || expected_started_at != value_of(snapshot, "process_started_at"))) {
            unavailable("quest_reader_process_restarted");
        }
        json evidence = state_proofs_from_snapshot(data_root_, snapshot, session_id_, quest_id, expected_accept_time);
        answer["ok"] = true;
        answer["observed_at"] = value_of(snapshot, "captured_at");
        answer["source_version"] = value_of(snapshot, "source_version");
        for (auto& [key, value] : evidence.items()) answer[key] = std::move(value);
        answer["snapshot_sha256"] = base::sha256_hex(base::dump_canonical(snapshot, {.compact = false, .ensure_ascii = false}));
        answer["snapshot"] = std::move(snapshot);
    } catch (const mini_torvek::MemoryError& e) {
        fail(e);
    } catch (const std::runtime_error& e) {
        fail(e);
    } catch (const std::logic_error& e) {
        fail(e);
    }
    return answer;
}

}  // namespace torvek2
