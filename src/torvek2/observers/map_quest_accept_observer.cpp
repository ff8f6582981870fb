#include "torvek2/observers/map_quest_accept_observer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/kept_values.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "platform/fs.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::map_quest_accept_observer {

namespace {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

[[noreturn]] void card_pending(std::string_view reason) { throw MapReadPending(std::string(reason)); }
[[noreturn]] void card_refuse(std::string_view reason) { throw MemoryRefusal(std::string(reason)); }

// A member of a source row, or null.
const json& card_member_of(const json& row, const char* key) {
    static const json none;
    if (!row.is_object()) return none;
    const auto it = row.find(key);
    return it == row.end() ? none : *it;
}

// An array member of a source row, or an empty array.
const json& card_array_of(const json& row, const char* key) {
    static const json empty = json::array();
    const json& v = card_member_of(row, key);
    return v.is_array() ? v : empty;
}

std::string card_text_of(const json& row, const char* key) {
    const json& v = card_member_of(row, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// An integer member of a source row; a missing or mistyped one is a defect
// of the source, which ends the read.
std::int64_t card_integer_of(const json& row, const char* key, std::string_view what) {
    const json& v = card_member_of(row, key);
    if (!v.is_number_integer()) card_refuse(std::string(MSG_SOURCE_ROW) + std::string(what) + "." + key);
    return v.get<std::int64_t>();
}

// A non-negative integer, however the document's parser typed it.
std::optional<std::uint64_t> card_unsigned_of(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// A member read as the address it holds: a whole number, as a member the
// source declares a reference reads (an integer member as the same bits);
// a member of another type is refused by name.
std::uint64_t card_address_member(const json& v, std::string_view name) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    card_refuse(std::string(MSG_UNSUPPORTED_FIELD) + std::string(name));
}

// The field row `name` of a shape.
const json& card_field_row(const json& shape, const std::string& name) {
    for (const json& f : card_array_of(shape, "fields")) {
        const json& field_name = card_member_of(f, "name");
        if (field_name.is_string() && field_name.get_ref<const std::string&>() == name) return f;
    }
    card_refuse(std::string(MSG_SOURCE_ROW) + card_text_of(shape, "name") + "." + name);
}

std::uint8_t card_record_code(mini_torvek::Reader& r, std::uint64_t type) { return static_cast<std::uint8_t>((r.u32(type + 8) >> 16) & 0xFF); }

std::int64_t card_signed_of(const std::string& bytes, int width) {
    const std::uint64_t raw = mini_torvek::little_endian(bytes, 0, width);
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return static_cast<std::int64_t>(raw);
}

}  // namespace

const json& source_definition(const std::filesystem::path& data_root) { return *root_document(data_root, SOURCE_REF).document; }

std::string source_hash(const std::filesystem::path& data_root) {
    // Hashed again only when the file's identity (size, times, inode) moves,
    // so a step of the card flow does not read and hash the whole source. One
    // stat: a directory entry caches only the file's type, and asking it for
    // the size and the time is a stat each.
    static base::StampedValues<std::filesystem::path, platform::FileIdentity, std::string> hashes;  // by file
    const std::filesystem::path file = paths::below(data_root, SOURCE_REF);
    const std::optional<platform::FileIdentity> identity = platform::target_identity(file);
    if (!identity) {
        throw std::filesystem::filesystem_error("map card source missing", file, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return *hashes.get(file, *identity, [&file] { return base::sha256_hex(base::read_file(file)); });
}

void MapQuestCardSession::assert_stable() {
    if (!observing_) QuestUIActionSession::assert_stable();
}

const json& MapQuestCardSession::shape(std::int64_t index) const {
    if (const auto known = shapes_.find(index); known != shapes_.end()) return *known->second;
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : card_array_of(source_definition(sources().data_root), "classes")) {
        const json& at = card_member_of(row, "type_index");
        if (at.is_number_integer() && at.get<std::int64_t>() == index) {
            found = &row;
            ++matches;
        }
    }
    if (matches != 1) card_refuse(std::string(MSG_SOURCE_ROW) + "class " + std::to_string(index));
    shapes_.emplace(index, found);
    return *found;
}

const json& MapQuestCardSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    auto& known = source_shapes_[name];
    for (const auto& [space, row] : known) {
        if (space == ns) return *row;
    }
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : card_array_of(source_definition(sources().data_root), "classes")) {
        if (card_member_of(row, "name") == name && (!ns || card_member_of(row, "namespace") == *ns)) {
            found = &row;
            ++matches;
        }
    }
    if (matches != 1) found = &QuestUIActionSession::source_shape(name, ns);
    known.emplace_back(ns, found);
    return *found;
}

std::pair<std::uint64_t, const mini_torvek::FieldOffsets*> MapQuestCardSession::declared(std::uint64_t object, std::int64_t index) {
    return declared(object, shape(index));
}

std::pair<std::uint64_t, const mini_torvek::FieldOffsets*> MapQuestCardSession::declared(std::uint64_t object, const json& row) {
    mini_torvek::Reader& r = reader();
    const std::uint64_t object_class = r.u64(object);
    const auto key = std::make_pair(object_class, &row);
    if (const auto known = declared_.find(key); known != declared_.end()) return known->second;
    const auto wanted = std::make_pair(card_text_of(row, "name"), card_text_of(row, "namespace"));
    std::set<std::uint64_t> seen;
    std::uint64_t klass = object_class;
    for (int walked = 0; walked < DECLARED_WALK_LIMIT && klass != 0 && seen.insert(klass).second; ++walked) {
        if (r.class_name(klass) == wanted) return declared_[key] = {klass, &fields(klass, row)};
        klass = r.u64(klass + CLASS_PARENT_AT);
    }
    card_refuse(std::string(MSG_DECLARATION) + wanted.first);
}

json MapQuestCardSession::value(std::uint64_t object, std::int64_t index, const std::string& name) {
    return value(object, shape(index), name);
}

std::uint64_t MapQuestCardSession::reference(std::uint64_t object, std::int64_t index, const std::string& name) {
    return card_address_member(value(object, index, name), name);
}

json MapQuestCardSession::value(std::uint64_t object, const json& row, const std::string& name) {
    // A member's reading rests on its class alone (which class of the
    // object's ancestry declares it, its offset and how its type reads),
    // and a loaded class stays as it is: once worked out for the object's
    // class in this session it is taken from there.
    const std::uint64_t object_class = reader().u64(object);
    auto& by_name = value_plans_[std::make_pair(object_class, &row)];
    const auto known = by_name.find(name);
    const ValuePlan& plan = known != by_name.end() ? known->second : by_name.emplace(name, value_plan(object, row, name)).first->second;
    const std::uint64_t address = object + plan.offset;
    if (plan.wrapped) return wrapped_value(address, plan.wrapper);
    switch (plan.code) {
        case mini_torvek::TYPE_BOOLEAN: {
            const auto byte = static_cast<unsigned char>(watch(address, 1)[0]);
            if (byte > 1) card_refuse(MSG_BOOLEAN);
            return byte == 1;
        }
        case mini_torvek::TYPE_I4: return card_signed_of(watch(address, 4), 4);
        case mini_torvek::TYPE_U4: return mini_torvek::little_endian(watch(address, 4), 0, 4);
        case mini_torvek::TYPE_I8: return card_signed_of(watch(address, 8), 8);
        case mini_torvek::TYPE_U8: return mini_torvek::little_endian(watch(address, 8), 0, 8);
        case mini_torvek::TYPE_STRING: {
            const std::uint64_t text = mini_torvek::little_endian(watch(address, 8), 0, 8);
            if (text == 0) return nullptr;
            const std::optional<std::string> read = reader().string(text);
            return read ? json(*read) : json();
        }
        case mini_torvek::TYPE_CLASS:
        case mini_torvek::TYPE_GENERICINST:
        case mini_torvek::TYPE_OBJECT:
        case mini_torvek::TYPE_SZARRAY: return mini_torvek::little_endian(watch(address, 8), 0, 8);
        default: card_refuse(std::string(MSG_UNSUPPORTED_FIELD) + name);
    }
}

MapQuestCardSession::ValuePlan MapQuestCardSession::value_plan(std::uint64_t object, const json& row, const std::string& name) {
    const json& field = card_field_row(row, name);
    const auto [klass, offsets] = declared(object, row);
    const auto offset = offsets->find(name);
    if (offset == offsets->end()) card_refuse(std::string(MSG_SOURCE_ROW) + card_text_of(row, "name") + "." + name);
    ValuePlan plan;
    plan.offset = static_cast<std::uint64_t>(offset->second);
    const json& type = card_member_of(field, "type");
    std::int64_t code = card_integer_of(type, "type_code", name);
    if (code == mini_torvek::TYPE_GENERICINST && card_text_of(type, "name") == WRAPPER_CLASS) {
        plan.wrapped = true;
        plan.wrapper = wrapper_plan(klass, field);
        return plan;
    }
    if (code == mini_torvek::TYPE_VALUETYPE) {
        // An id or enum held inline: its runtime type must still be the
        // pinned definition, whose one stored value decides the reading.
        const std::int64_t definition = card_integer_of(type, "definition_index", name);
        const mini_torvek::FieldEntry entry = reader().field_entry(klass, static_cast<std::uint64_t>(card_integer_of(field, "index", name)));
        if (mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(*this), entry.type) !=
            static_cast<std::uint64_t>(definition)) {
            card_refuse(MSG_INLINE_CHANGED);
        }
        const json* stored = nullptr;
        for (const json& f : card_array_of(shape(definition), "fields")) {
            if ((card_member_of(f, "name") == "value__" || card_member_of(f, "name") == "int64Value") && card_member_of(f, "offset") == BOXED_HEADER) stored = &f;
        }
        if (stored == nullptr) card_refuse(MSG_INLINE_LAYOUT);
        code = card_integer_of(card_member_of(*stored, "type"), "type_code", name);
    }
    plan.code = code;
    return plan;
}

json MapQuestCardSession::updated_value(std::uint64_t klass, std::uint64_t address, const json& row) {
    return wrapped_value(address, wrapper_plan(klass, row));
}

MapQuestCardSession::WrapperPlan MapQuestCardSession::wrapper_plan(std::uint64_t klass, const json& row) {
    mini_torvek::Reader& r = reader();
    const std::string name = card_text_of(row, "name");
    // 1. A generic instance whose closed class the runtime has built.
    const mini_torvek::FieldEntry entry = r.field_entry(klass, static_cast<std::uint64_t>(card_integer_of(row, "index", name)));
    if (entry.type == 0 || card_record_code(r, entry.type) != mini_torvek::TYPE_GENERICINST) card_refuse(MSG_U_GENERIC);
    const std::uint64_t generic = r.u64(entry.type);
    const std::uint64_t closed = generic == 0 ? 0 : r.u64(generic + GENERIC_CLOSED_AT);
    if (closed == 0) card_pending(MSG_U_CLOSED_PENDING);
    if (r.class_name(closed) != std::make_pair(std::string(WRAPPER_CLASS), std::string(WRAPPER_NAMESPACE))) card_refuse(MSG_U_CLASS);
    const std::uint64_t parent = r.u64(closed + CLASS_PARENT_AT);
    if (parent == 0 || r.class_name(parent) != std::make_pair(std::string("ValueType"), std::string("System"))) card_refuse(MSG_U_BOXED);
    // 2. The argument: an enum must store an Int32 and be the closed
    // class's own value type.
    const json& arguments = card_member_of(card_member_of(row, "type"), "arguments");
    if (!arguments.is_array() || arguments.empty()) card_refuse(std::string(MSG_SOURCE_ROW) + name + ".arguments");
    const std::int64_t kind = card_integer_of(arguments[0], "type_code", name);
    if (kind == mini_torvek::TYPE_VALUETYPE) {
        const std::int64_t definition = card_integer_of(arguments[0], "definition_index", name);
        bool stored = false;
        for (const json& f : card_array_of(shape(definition), "fields")) {
            if (card_member_of(f, "name") == "value__" && card_member_of(card_member_of(f, "type"), "type_code") == mini_torvek::TYPE_I4) stored = true;
        }
        if (!stored) card_refuse(MSG_U_ENUM_STORAGE);
        const mini_torvek::FieldEntry first = r.field_entry(closed, 0);
        if (first.type == 0 || card_record_code(r, first.type) != mini_torvek::TYPE_VALUETYPE ||
            mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(*this), first.type) !=
                static_cast<std::uint64_t>(definition)) {
            card_refuse(MSG_U_ENUM_DOMAIN);
        }
    }
    // 3. Exactly the value and its version.
    const mini_torvek::ClassLayout& layout = r.layout(closed);
    const mini_torvek::FieldLayout* value_field = layout.field("value");
    const mini_torvek::FieldLayout* version_field = layout.field("version");
    if (layout.fields.size() != 2 || value_field == nullptr || version_field == nullptr || value_field->type_code != kind ||
        version_field->type_code != mini_torvek::TYPE_I4) {
        card_refuse(MSG_U_FIELDS);
    }
    // 4. Where both lie inside the field.
    const int width = kind == mini_torvek::TYPE_BOOLEAN ? 1 : (kind == mini_torvek::TYPE_I4 || kind == mini_torvek::TYPE_VALUETYPE) ? 4 : 0;
    const std::int32_t value_at = value_field->offset - BOXED_HEADER;
    const std::int32_t version_at = version_field->offset - BOXED_HEADER;
    if (width == 0 || value_at < 0 || value_at > WRAPPED_VALUE_LIMIT || version_at < width || version_at > WRAPPED_VERSION_LIMIT) {
        card_refuse(MSG_U_EXTENT);
    }
    return {kind == mini_torvek::TYPE_BOOLEAN, width, value_at, version_at};
}

json MapQuestCardSession::wrapped_value(std::uint64_t address, const WrapperPlan& plan) {
    // 5. The version (watched, not interpreted), then the value.
    watch(address + static_cast<std::uint64_t>(plan.version_at), 4);
    const std::string bytes = watch(address + static_cast<std::uint64_t>(plan.value_at), static_cast<std::size_t>(plan.width));
    if (plan.boolean) {
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (byte > 1) card_refuse(MSG_U_BOOLEAN);
        return byte == 1;
    }
    return card_signed_of(bytes, 4);
}

void MapQuestCardSession::verify_source() {
    const json& source = source_definition(sources().data_root);
    // 1. The client build.
    for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
        const json& pinned = card_member_of(source, pin);
        if (!pinned.is_string() || card_member_of(plan(), pin) != pinned) card_refuse(MSG_SOURCE_VERSION);
    }
    // 2. The pinned code, as packaged and as loaded.
    for (const json& method : card_array_of(source, "methods")) {
        const std::string name = card_text_of(method, "name");
        std::string bytes;
        try {
            bytes = base::from_hex(card_text_of(method, "raw_hex"));
        } catch (const std::invalid_argument&) {
            card_refuse(std::string(MSG_METHOD_CHANGED) + name);
        }
        const std::optional<std::uint64_t> rva = card_unsigned_of(card_member_of(method, "rva"));
        if (bytes.empty() || base::sha256_hex(bytes) != card_text_of(method, "sha256") || !rva) card_refuse(std::string(MSG_METHOD_CHANGED) + name);
        if (watch(base() + *rva, bytes.size()) != bytes) card_refuse(std::string(MSG_METHOD_CHANGED) + name);
    }
    // 3. The hot-patch table holds none of the pinned slots, every word of
    // the walk watched.
    const json& guard = character_plan_ ? card_member_of(card_member_of(*character_plan_, "context"), "patch_guard") : json();
    const std::optional<std::uint64_t> wrapper_slot = card_unsigned_of(card_member_of(guard, "wrapper_slot_rva"));
    const json& slots = card_member_of(source, "patch_slots");
    if (!wrapper_slot || !slots.is_array()) card_refuse(MSG_PATCH_TABLE);
    const auto word = [this](std::uint64_t address) { return mini_torvek::little_endian(watch(address, 8), 0, 8); };
    switch (mini_torvek::patch_guard_state(reader(), base(), *wrapper_slot, slots, word)) {
        case mini_torvek::PatchGuardState::WrapperChanged:
        case mini_torvek::PatchGuardState::TableMissing: card_refuse(MSG_PATCH_TABLE);
        case mini_torvek::PatchGuardState::TableTooLong: card_refuse(MSG_PATCH_BOUND);
        case mini_torvek::PatchGuardState::PatchPresent: card_refuse(MSG_PATCHED);
        case mini_torvek::PatchGuardState::Clean: break;
    }
}

namespace {

bool card_is_reference(std::uint8_t code) { return code == mini_torvek::TYPE_CLASS || code == mini_torvek::TYPE_VAR; }

const mini_torvek::FieldLayout* card_field_named(const mini_torvek::ClassLayout& layout, std::string_view name, bool any_case = false) {
    for (const mini_torvek::FieldLayout& f : layout.fields) {
        if (any_case ? std::equal(f.name.begin(), f.name.end(), name.begin(), name.end(),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })
                     : f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

std::uint64_t MapQuestCardSession::model_data(std::uint64_t model_element) {
    mini_torvek::Reader& r = reader();
    const std::uint64_t klass = r.u64(model_element);
    const json& row = shape(MODEL_ELEMENT_INDEX);
    if (r.class_name(klass) != std::make_pair(card_text_of(row, "name"), card_text_of(row, "namespace"))) card_refuse(MSG_MODEL_IMPLEMENTATION);
    const mini_torvek::ClassLayout& layout = r.layout(klass);
    const mini_torvek::FieldLayout* data = layout.field("<CurrentData>k__BackingField");
    if (data == nullptr || !card_is_reference(data->type_code) || data->offset < REFERENCE_FIELD_MIN || data->offset > REFERENCE_FIELD_MAX) {
        card_refuse(MSG_MODEL_DATA_FIELD);
    }
    const mini_torvek::FieldLayout* dirty = layout.field("isDirty");
    if (dirty == nullptr || dirty->type_code != mini_torvek::TYPE_BOOLEAN || dirty->offset < 0) card_refuse(MSG_MODEL_DIRTY_FIELD);
    if (watch(model_element + static_cast<std::uint64_t>(dirty->offset), 1)[0] != 0) card_pending(MSG_MODEL_ELEMENT_DIRTY);
    return mini_torvek::little_endian(watch(model_element + static_cast<std::uint64_t>(data->offset), 8), 0, 8);
}

json MapQuestCardSession::collection_order(std::uint64_t element_collection) {
    mini_torvek::Reader& r = reader();
    // 1. The model, settled.
    const std::uint64_t model = reference(element_collection, ELEMENT_COLLECTION_INDEX, "<Model>k__BackingField");
    if (value(model, COLLECTION_MODEL_INDEX, "isDirty") == true) card_pending(MSG_COLLECTION_DIRTY);
    const std::uint64_t list = reference(model, COLLECTION_MODEL_INDEX, "elements");
    // 2. The linked element list: head, tail and node table.
    const json& list_row = shape(LINKED_LIST_INDEX);
    const std::uint64_t list_class = r.u64(list);
    if (r.class_name(list_class) != std::make_pair(card_text_of(list_row, "name"), card_text_of(list_row, "namespace"))) card_refuse(MSG_ORDER_IMPLEMENTATION);
    const mini_torvek::ClassLayout& list_layout = r.layout(list_class);
    std::map<std::string, std::uint64_t, std::less<>> links_of;
    if (list_layout.fields.size() != 3) card_refuse(MSG_ORDER_FIELDS);
    for (const char* name : {"head", "tail", "nodeTable"}) {
        const mini_torvek::FieldLayout* f = list_layout.field(name);
        if (f == nullptr) card_refuse(MSG_ORDER_FIELDS);
        if (!(card_is_reference(f->type_code) || f->type_code == mini_torvek::TYPE_GENERICINST) || f->offset < REFERENCE_FIELD_MIN ||
            f->offset > REFERENCE_FIELD_MAX) {
            card_refuse(MSG_ORDER_REFERENCE);
        }
        links_of[name] = mini_torvek::little_endian(watch(list + static_cast<std::uint64_t>(f->offset), 8), 0, 8);
    }
    const std::uint64_t head = links_of["head"], tail = links_of["tail"], table = links_of["nodeTable"];
    // 3. The node table: a standard dictionary with no removed entries
    // beyond its own free count, its count and version watched.
    if (table == 0) card_pending(MSG_LINK_TABLE);
    const mini_torvek::DictionaryDescriptor d = r.dictionary(table);
    if (d.manual_dense || d.count < 1 || d.count > d.used || d.used > LINK_TABLE_LIMIT || d.entries == 0 || !d.stride || !d.entry_layout) {
        card_pending(MSG_LINK_TABLE);
    }
    watch(table + static_cast<std::uint64_t>(d.count_offset), 4);
    watch(table + static_cast<std::uint64_t>(d.version_offset), 4);
    // 4. Entries of (element, inline Node) over the pinned Node definition.
    const mini_torvek::FieldLayout* hash = card_field_named(*d.entry_layout, "hashcode", true);
    const mini_torvek::FieldLayout* key = card_field_named(*d.entry_layout, "key", true);
    const mini_torvek::FieldLayout* node = card_field_named(*d.entry_layout, "value", true);
    if (hash == nullptr || key == nullptr || node == nullptr || !card_is_reference(key->type_code) || node->type_code != mini_torvek::TYPE_GENERICINST) {
        card_refuse(MSG_NODE_ENTRY_TYPE);
    }
    const std::uint64_t entry_class = r.u64(r.u64(d.entries) + 64);
    std::uint64_t node_type = 0;
    for (std::uint64_t i = 0; i < d.entry_layout->fields.size(); ++i) {
        if (&d.entry_layout->fields[i] == node) node_type = r.field_entry(entry_class, i).type;
    }
    if (node_type == 0 || card_record_code(r, node_type) != mini_torvek::TYPE_GENERICINST) card_refuse(MSG_NODE_GENERIC);
    const std::uint64_t generic = r.u64(node_type);
    const std::uint64_t definition = generic == 0 ? 0 : r.u64(generic);
    if (definition == 0 || card_record_code(r, definition) != mini_torvek::TYPE_VALUETYPE ||
        mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(*this), definition) != NODE_DEFINITION_INDEX) {
        card_refuse(MSG_NODE_DOMAIN);
    }
    const std::uint64_t closed = r.u64(generic + GENERIC_CLOSED_AT);
    const std::uint64_t closed_parent = closed == 0 ? 0 : r.u64(closed + CLASS_PARENT_AT);
    if (closed == 0 || r.class_name(closed) != std::make_pair(std::string("Node"), std::string()) || closed_parent == 0 ||
        r.class_name(closed_parent) != std::make_pair(std::string("ValueType"), std::string("System"))) {
        card_pending(MSG_NODE_CLOSED);
    }
    const mini_torvek::ClassLayout& node_layout = r.layout(closed);
    const mini_torvek::FieldLayout* previous = node_layout.field("Previous");
    const mini_torvek::FieldLayout* next = node_layout.field("Next");
    if (node_layout.fields.size() != 2 || previous == nullptr || next == nullptr || !card_is_reference(previous->type_code) ||
        !card_is_reference(next->type_code)) {
        card_refuse(MSG_NODE_REFERENCES);
    }
    // 5. The links, each entry read whole.
    const std::int64_t stride = *d.stride;
    const std::int64_t hash_at = hash->offset - BOXED_HEADER, key_at = key->offset - BOXED_HEADER;
    const std::int64_t previous_at = node->offset + previous->offset - 2 * BOXED_HEADER;
    const std::int64_t next_at = node->offset + next->offset - 2 * BOXED_HEADER;
    for (const std::int64_t at : {previous_at, next_at, key_at}) {
        if (at < 0 || at > stride - 8) card_refuse(MSG_NODE_EXTENT);
    }
    if (hash_at < 0 || hash_at > stride - 4) card_refuse(MSG_NODE_EXTENT);
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> links;  // element -> (previous, next)
    for (std::int64_t i = 0; i < d.used; ++i) {
        const std::string bytes = watch(d.entries + 32 + static_cast<std::uint64_t>(stride * i), static_cast<std::size_t>(stride));
        const auto word = [&](std::int64_t at) { return mini_torvek::little_endian(bytes, static_cast<std::size_t>(at), 8); };
        if (card_signed_of(bytes.substr(static_cast<std::size_t>(hash_at), 4), 4) < 0) continue;
        if (!links.emplace(word(key_at), std::make_pair(word(previous_at), word(next_at))).second) card_refuse(MSG_DUPLICATE_LINKS);
    }
    // 6. The walk from head.
    std::vector<std::uint64_t> walked;
    std::set<std::uint64_t> visited;
    std::uint64_t before = 0;
    for (std::uint64_t at = head; at != 0;) {
        const auto link = links.find(at);
        if (!visited.insert(at).second || link == links.end() || link->second.first != before) card_pending(MSG_LINKS_INCONSISTENT);
        walked.push_back(at);
        before = at;
        at = link->second.second;
    }
    // 7. Every link walked, as many as the table counts, ending at tail.
    if (walked.size() != links.size() || static_cast<std::int64_t>(links.size()) != d.count || before != tail) card_pending(MSG_HEAD_TAIL);
    json rows = json::array();
    for (const std::uint64_t element : walked) rows.push_back({{"model_pointer", element}, {"data_pointer", model_data(element)}});
    return rows;
}

// ---- the card list on screen ----

namespace {

// The frame's client size from its physical client rectangle (left, top,
// right, bottom); MemoryValueError MSG_FRAME_CLIENT_RECT without four
// numbers there.
std::array<std::int64_t, 2> card_client_size(const json& frame) {
    const auto r = four_numbers(card_member_of(frame, "physical_client_rect"));
    if (!r) card_refuse(MSG_FRAME_CLIENT_RECT);
    return {std::llround((*r)[2] - (*r)[0]), std::llround((*r)[3] - (*r)[1])};
}

// The frame's safe rectangle as [x, y, width, height]; the whole client when
// the frame has none, or none of four numbers.
json card_safe_rect(const json& frame, const std::array<std::int64_t, 2>& size) {
    const json& safe = card_member_of(card_member_of(frame, "current_context"), "safe_rect");
    if (const auto s = four_numbers(safe)) return {safe[0], safe[1], (*s)[2] - (*s)[0], (*s)[3] - (*s)[1]};
    return {0, 0, size[0], size[1]};
}

// The intersection of two client rectangles, or null when it is narrower or
// lower than the smallest target.
json card_clip(const json& a, const json& b) {
    json area = mini_torvek::detail::intersection(a, b);
    if (area.is_null() || area.at(2).get<double>() < MIN_TARGET_EXTENT || area.at(3).get<double>() < MIN_TARGET_EXTENT) return nullptr;
    return area;
}

}  // namespace

void MapQuestCardSession::set_list_scroll_views(MapListScrollViews views) {
    list_view_.reset();
    views_ = std::move(views);
}

MapListScrollView& MapQuestCardSession::list_scroll_view() {
    if (!list_view_) {
        if (views_) list_view_ = views_(*this);
        if (!list_view_) card_refuse(MSG_SCROLL_VIEW_UNAVAILABLE);
    }
    return *list_view_;
}

std::uint64_t MapQuestCardSession::list_viewport(std::uint64_t list_control) {
    MapListScrollView& view = list_scroll_view();
    const std::uint64_t collection = reference(list_control, LIST_CONTROL_INDEX, "collectionControl");
    const std::uint64_t scroll = card_address_member(view.field(collection, "CollectionControl", "scrollControl"), "scrollControl");
    const std::uint64_t child = card_address_member(view.field(scroll, "ScrollControl", "viewportTransform"), "viewportTransform");
    return card_address_member(view.field(child, "UIChildTransform", "<Transform>k__BackingField"), "<Transform>k__BackingField");
}

json MapQuestCardSession::card_geometry(const json& card, std::uint64_t list_control, std::uint64_t panel_ui, const json& frame) {
    // Within one observation a card's geometry is read once: every range it
    // rests on is watched, and the observation's final check covers them.
    const std::uint64_t control = card.at("control_pointer").get<std::uint64_t>();
    const std::uint64_t root_transform = card.at("root_transform").get<std::uint64_t>();
    const std::string index = card.value("index", json()).dump();
    if (observing_) {
        for (const KnownGeometry& known : known_geometry_) {
            if (known.control == control && known.root_transform == root_transform && known.list_control == list_control &&
                known.panel_ui == panel_ui && known.index == index) {
                return *known.record;
            }
        }
    }
    json geometry = read_card_geometry(card, list_control, panel_ui, frame);
    if (observing_) {
        known_geometry_.push_back({control, root_transform, list_control, panel_ui, index, std::make_shared<const json>(geometry)});
    }
    return geometry;
}

json MapQuestCardSession::read_card_geometry(const json& card, std::uint64_t list_control, std::uint64_t panel_ui, const json& frame) {
    MapListScrollView& view = list_scroll_view();
    // 1. The card's slot root, alive.
    const std::uint64_t control = card.at("control_pointer").get<std::uint64_t>();
    const std::uint64_t root = reference(control, CARD_CONTROL_INDEX, "uiSlot");
    const std::uint64_t raw = reference(root, SLOT_BASE_INDEX, "<Raw>k__BackingField");
    const std::uint64_t node = reference(root, SLOT_BASE_INDEX, "virtualObject");
    if (node == 0 || view.field(node, "VirtualUIObjectNode", "<IsDisposed>k__BackingField") != false) card_pending(MSG_CARD_DISPOSED);
    // 2. Its GameObject is the wrapper's root's, active.
    mini_torvek::NativeUnityUI& native = native_ui();
    const std::uint64_t root_transform = card.at("root_transform").get<std::uint64_t>();
    const std::uint64_t target = raw == 0 ? 0 : native.component_game_object(raw);
    if (target == 0 || root_transform == 0 || target != native.component_game_object(root_transform) || !native.native_active_cached(target)) {
        card_pending(MSG_CARD_TARGET);
    }
    // 3. The canvas of its background.
    const std::uint64_t graphic = reference(root, CARD_SLOT_INDEX, "<BackgroundSelected>k__BackingField");
    if (graphic == 0) card_pending(MSG_CARD_CANVAS);
    const std::uint64_t canvas = card_address_member(view.field(graphic, "Graphic", "m_Canvas"), "m_Canvas");
    if (canvas == 0) card_pending(MSG_CARD_CANVAS);
    // 4. Under the list's own viewport.
    const std::uint64_t viewport = list_viewport(list_control);
    if (!view.ancestor(root_transform, viewport)) card_pending(MSG_CARD_OUTSIDE);
    // 5. On screen: the card cut to the viewport and the safe rectangle.
    const std::array<std::int64_t, 2> size = card_client_size(frame);
    const json full = native.overlay_rect(root_transform, canvas, size, true, false);
    const json clip = native.overlay_rect(viewport, canvas, size, true, false);
    json area = card_clip(full.at("rect_client"), clip.at("rect_client"));
    if (!area.is_null()) area = card_clip(area, card_safe_rect(frame, size));
    if (area.is_null()) card_pending(MSG_CARD_CLIPPED);
    // 6. The record.
    json hashes = full.contains("source_hashes") && full.at("source_hashes").is_array() ? full.at("source_hashes") : json::array();
    hashes.push_back(source_hash(sources().data_root));
    return {{"rect_client", area},
            {"full_rect", full.at("rect_client")},
            {"viewport_rect", clip.at("rect_client")},
            {"canvas", canvas},
            {"native_geometry_proof",
             {{"confirmed", true},
              {"transform_verified", true},
              {"active_hierarchy_verified", true},
              {"source_revision_verified", true},
              {"clipped_to_current_scroll_viewport", true},
              {"frame_id", card_member_of(frame, "frame_id")},
              {"window_signature", card_member_of(frame, "window_signature")},
              {"source_hashes", hashes},
              {"observed_at", base::iso_utc(memory().sources().time().utc_now())}}},
            {"root_object_pointer", root},
            {"target_native_game_object", target},
            {"control_pointer", control},
            {"ui_pointer", panel_ui},
            {"window_id", panel_ui},
            {"window_kind", WINDOW_KIND},
            {"index", card.value("index", json())},
            {"rect_source", "current-native-output"}};
}

std::pair<json, json> MapQuestCardSession::scroll_candidates(const json& cards, std::uint64_t list_control, std::uint64_t panel_ui,
                                                             const json& frame) {
    const auto rendered = [](const json& card) { return card_member_of(card, "rendered") == true; };
    // 1. One element collection behind every rendered card.
    std::set<std::uint64_t> collections;
    for (const json& card : cards) {
        if (rendered(card)) collections.insert(card.at("element_collection").get<std::uint64_t>());
    }
    if (collections.size() != 1) card_pending(MSG_SCROLL_COLLECTION);
    const std::uint64_t element_collection = *collections.begin();
    // 2. Its model order.
    const json order = collection_order(element_collection);
    std::map<std::uint64_t, std::size_t> model_index;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!model_index.emplace(order[i].at("data_pointer").get<std::uint64_t>(), i).second) card_pending(MSG_SCROLL_REPEATS);
    }
    const auto index_of = [&](const json& card, std::string_view absent) {
        const auto at = model_index.find(card.at("data_pointer").get<std::uint64_t>());
        if (at == model_index.end()) card_pending(absent);
        return at->second;
    };
    // 3. The rendered cards on screen now.
    std::vector<json> visible;
    const json* sample_card = nullptr;
    for (const json& card : cards) {
        if (!rendered(card)) continue;
        const std::size_t index = index_of(card, MSG_SCROLL_RENDERED_ABSENT);
        if (sample_card == nullptr) sample_card = &card;
        json geometry;
        try {
            geometry = card_geometry(card, list_control, panel_ui, frame);
        } catch (const MapReadPending&) {
            continue;
        }
        visible.push_back({{"index", index}, {"instance_id", card.value("instance_id", json())}, {"rect_client", geometry.at("rect_client")}});
    }
    if (visible.empty()) card_pending(MSG_SCROLL_ANCHOR);
    std::stable_sort(visible.begin(), visible.end(), [](const json& a, const json& b) { return a.at("index") < b.at("index"); });
    // 4. The list's receiver and layout, of this model.
    MapListScrollView& view = list_scroll_view();
    const std::uint64_t collection = reference(list_control, LIST_CONTROL_INDEX, "collectionControl");
    const json binding = view.collection_binding(collection);
    const json layout = view.current_layout(collection, element_collection);
    if (layout.at("model_revision") != quest_ui_actions::detail::digest(order)) card_pending(MSG_SCROLL_LAYOUT_MODEL);
    if (layout.at("viewport_transform") != binding.at("viewport_rect")) card_refuse(MSG_SCROLL_VIEWPORT_OWNER);
    // 5. The wheel axis and every element's oriented centre on it.
    const json axis = view.layout_scroll_axis(layout, binding);
    const std::size_t axis_index = axis.at("axis_index").get<std::size_t>();
    const double sign = axis.at("layout_to_screen_sign").get<double>();
    std::vector<double> centres;
    json rows = json::array();
    for (const json& row : layout.at("rows")) {
        centres.push_back(row.at("center").at(axis_index).get<double>() * sign);
        rows.push_back({{"model_pointer", row.at("model_pointer")},
                        {"data_pointer", row.at("data_pointer")},
                        {"position", row.at("position")},
                        {"size", row.at("size")},
                        {"center", row.at("center")}});
    }
    if (centres.size() != order.size()) card_pending(MSG_SCROLL_LAYOUT_MODEL);
    std::vector<double> visible_centres;
    for (json& row : visible) {
        const double centre = centres.at(row.at("index").get<std::size_t>());
        row["layout_center_axis"] = centre;
        if (axis_index == 1) row["layout_center_y"] = centre;
        visible_centres.push_back(centre);
    }
    // 6. What the layout is, apart from where the list stands.
    const std::string signature = quest_ui_actions::detail::digest({{"collection", collection},
                                                               {"element_collection", layout.at("element_collection_pointer")},
                                                               {"fitter", layout.at("layout_fitter")},
                                                               {"rule", layout.at("layout_rule")},
                                                               {"pivot", layout.at("pivot")},
                                                               {"axis", axis},
                                                               {"rows", rows}});
    // 7. The list viewport on screen, on the first rendered card's canvas.
    const json sample = card_geometry(*sample_card, list_control, panel_ui, frame);
    const std::array<std::int64_t, 2> size = card_client_size(frame);
    const json viewport = native_ui().overlay_rect(binding.at("viewport_rect").get<std::uint64_t>(), sample.at("canvas").get<std::uint64_t>(), size,
                                                   true, false);
    const json area = card_clip(viewport.at("rect_client"), card_safe_rect(frame, size));
    if (area.is_null()) card_pending(MSG_SCROLL_VIEWPORT_CLIPPED);
    // 8. The observation the planner compares across a notch.
    const json visible_rows(visible);
    const json observation = {{"model_revision", quest_ui_actions::detail::digest(order)},
                              {"visible_rows", visible_rows},
                              {"digest", quest_ui_actions::detail::digest(visible_rows)},
                              {"orientation", collection_scroll_axis::orientation(centres)},
                              {"viewport_rect", area},
                              {"layout_signature", signature},
                              {"layout_source", layout.at("source")},
                              {"layout_rule", layout.at("layout_rule")},
                              {"layout_centers", centres},
                              {"layout_source_revision", source_hash(sources().data_root)},
                              {"scroll_axis", axis},
                              {"screen_y_per_layout_y_sign", axis_index == 1 ? json(axis.at("layout_to_screen_sign")) : json()}};
    // 9-10. One notch toward each card off the visible span.
    const json pointer_state = current_pointer_state();
    json candidates = json::array();
    for (const json& card : cards) {
        const std::size_t index = index_of(card, MSG_SCROLL_CARD_ABSENT);
        const std::optional<std::int64_t> delta = collection_scroll_axis::scroll_direction(axis, centres.at(index), visible_centres);
        if (!delta) continue;
        json candidate = {{"rect_client", area},
                          {"native_geometry_proof", sample.at("native_geometry_proof")},
                          {"control_pointer", binding.at("control")},
                          {"root_object_pointer", binding.at("root_object")},
                          {"handler_pointer", binding.at("handler")},
                          {"target_native_game_object", binding.at("target")},
                          {"registration", binding.at("registration")},
                          {"ui_pointer", panel_ui},
                          {"window_id", panel_ui},
                          {"window_kind", WINDOW_KIND},
                          {"event_kind", "registered-scroll-handler"},
                          {"model_event_id", 0},
                          {"target_id", SCROLL_TARGET},
                          {"index", card.value("index", json())},
                          {"delta", *delta},
                          {"scroll_observation", observation},
                          {"model_index", index}};
        const json proof = view.receiver_proof(binding, {{"rect_client", area}}, pointer_state, *delta, frame);
        if (!proof.is_null()) candidate["scroll_receiver_proof"] = proof;
        candidates.push_back(std::move(candidate));
    }
    return {candidates, observation};
}

}  // namespace torvek2::map_quest_accept_observer

namespace torvek2::map_quest_accept_observer {

namespace {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

std::uint64_t card_address(const json& v) { return v.is_number_unsigned() || v.is_number_integer() ? v.get<std::uint64_t>() : 0; }

// The text of a failure a card step records instead of ending the
// observation (a value error, a runtime error or a missing key); any other
// failure passes.
template <class Step>
std::optional<std::string> card_step_failure(Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (const mini_torvek::MemoryValueError& e) {
        return std::string(e.what());
    } catch (const mini_torvek::MemoryRuntimeError& e) {
        return std::string(e.what());
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return std::string(e.what());
    } catch (const std::out_of_range& e) {
        return std::string(e.what());
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
}

// The pinned entry of a game callback (`callbacks` of the source).
std::uint64_t card_callback_rva(const json& source, const char* name) {
    const std::optional<std::uint64_t> rva = card_unsigned_of(card_member_of(card_member_of(source, "callbacks"), name));
    if (!rva) card_refuse(std::string(MSG_SOURCE_ROW) + "callbacks." + name);
    return *rva;
}

// A button candidate of the panel: the button's control geometry with its
// identity, target and callback.
json card_button_candidate(json geometry, const json& index, std::uint64_t button, std::uint64_t panel_ui, std::string_view target,
                           std::uint64_t action, std::string_view event_kind, const json& callback_record) {
    geometry["index"] = index;
    geometry["button_pointer"] = button;
    geometry["control_pointer"] = button;
    geometry["ui_pointer"] = panel_ui;
    geometry["window_id"] = panel_ui;
    geometry["window_kind"] = WINDOW_KIND;
    geometry["target_id"] = target;
    geometry["model_event_id"] = action;
    geometry["event_kind"] = event_kind;
    geometry["callback"] = callback_record;
    return geometry;
}

bool card_same_shape(mini_torvek::Reader& r, std::uint64_t object, const json& row) {
    return object != 0 && r.class_name(r.u64(object)) == std::make_pair(card_text_of(row, "name"), card_text_of(row, "namespace"));
}

}  // namespace

std::map<std::string, std::uint64_t> MapQuestCardSession::rooted_components(std::uint64_t entity) {
    // 1. The update states: one two-byte state per component.
    const std::uint64_t states = reference(entity, ENTITY_BASE_INDEX, "ComponentUpdateStates");
    const ArrayShape shape = array(states, std::nullopt, UPDATE_STATE_SIZE, PRESENCE_LIMIT);
    // 2. Each listed component, present.
    std::map<std::string, std::uint64_t> out;
    const json& presence = card_member_of(source_definition(sources().data_root), "component_presence");
    if (!presence.is_object()) card_refuse(std::string(MSG_SOURCE_ROW) + "component_presence");
    for (const auto& [name, index_value] : presence.items()) {
        const std::optional<std::uint64_t> index = card_unsigned_of(index_value);
        if (!index || *index % UPDATE_STATE_SIZE != 0 || *index >= shape.length * shape.element_size) card_refuse(MSG_PRESENCE_TRUNCATED);
        if (watch(states + 32 + *index, 1)[0] == 0) card_pending(std::string(MSG_COMPONENT_UNAVAILABLE) + name);
        out[name] = reference(entity, ENTITY_INDEX, name);
    }
    return out;
}

json MapQuestCardSession::rendered_cards(std::uint64_t list_control) {
    mini_torvek::Reader& r = reader();
    // 1. The list is settled.
    const std::uint64_t collection = reference(list_control, LIST_CONTROL_INDEX, "collectionControl");
    const std::uint64_t alignment = reference(collection, COLLECTION_CONTROL_INDEX, "alignmentModule");
    if (value(alignment, ALIGNMENT_INDEX, "needDataUpdate") == true || value(alignment, ALIGNMENT_INDEX, "needLayoutUpdate") == true) {
        card_pending(MSG_LAYOUT_UPDATING);
    }
    // 2. Every card control of every element collection's control table.
    const json& card_control = shape(CARD_CONTROL_INDEX);
    json rows = json::array();
    std::set<std::uint64_t> seen;
    const std::uint64_t entries = reference(alignment, ALIGNMENT_INDEX, "collectionEntries");
    for (const auto& [element_collection, entry] : reference_dictionary(entries, COLLECTION_ENTRY_LIMIT)) {
        if (reference(entry, ALIGNMENT_ENTRY_INDEX, "<ElementCollection>k__BackingField") != element_collection) {
            card_refuse(MSG_ENTRY_OWNER);
        }
        const std::uint64_t table = reference(entry, ALIGNMENT_ENTRY_INDEX, "modelToControlTable");
        if (table == 0) continue;  // nothing of this collection rendered yet
        const std::uint64_t pairs = reference(table, CONTROL_TABLE_INDEX, "table");
        for (const auto& [model, table_entry] : reference_dictionary(pairs, CONTROL_TABLE_LIMIT)) {
            const std::uint64_t wrapper = reference(table_entry, TABLE_ENTRY_INDEX, "ControlWrapper");
            const std::uint64_t control = reference(wrapper, CONTROL_WRAPPER_INDEX, "control");
            if (!card_same_shape(r, control, card_control)) continue;
            const std::uint64_t data = model_data(model);
            if (reference(control, CARD_CONTROL_INDEX, "data") != data) card_pending(MSG_CONTROL_DATA);
            // 3. One control per card.
            if (!seen.insert(data).second) card_pending(MSG_DUPLICATE_CONTROLS);
            rows.push_back({{"data_pointer", data},
                            {"control_pointer", control},
                            {"model_pointer", model},
                            {"wrapper_pointer", wrapper},
                            {"root_transform", value(wrapper, CONTROL_WRAPPER_INDEX, "rootTransform")},
                            {"element_collection", element_collection}});
        }
    }
    return rows;
}

void MapQuestCardSession::set_click_views(MapCardClickViews views) {
    click_view_.reset();
    click_views_ = std::move(views);
}

MapCardClickRead& MapQuestCardSession::click_view() {
    if (!click_view_) {
        if (click_views_) click_view_ = click_views_(*this);
        if (!click_view_) card_refuse(MSG_CLICK_VIEW_UNAVAILABLE);
    }
    return *click_view_;
}

json MapQuestCardSession::callback(std::uint64_t delegate) { return click_view().delegate(delegate); }

json MapQuestCardSession::unfold_candidate(const json& card, std::uint64_t list_control, std::uint64_t panel_ui, const json& frame) {
    // 1. No fold change under way.
    if (value(card.at("data_pointer").get<std::uint64_t>(), CARD_BASE_INDEX, "NeedChangeFoldState") == true) card_pending(MSG_FOLD_PENDING);
    // 2-3. Where the card is, and its one background click registration.
    json geometry = card_geometry(card, list_control, panel_ui, frame);
    const json registration = click_view().background_registration(geometry.at("root_object_pointer").get<std::uint64_t>());
    // 4. The card's own fold callback.
    const json& callback_record = registration.at("callback");
    const std::uint64_t control = card.at("control_pointer").get<std::uint64_t>();
    if (card_address(callback_record.at("target")) != control ||
        card_address(callback_record.at("method")) != base() + card_callback_rva(source_definition(sources().data_root), "card_fold")) {
        card_pending(MSG_BACKGROUND_CALLBACK);
    }
    // 5. Registered on the card's own GameObject.
    const std::uint64_t managed = registration.at("game_object_managed").get<std::uint64_t>();
    if (managed == 0 || native_ui().native_pointer(managed, {"GameObject"}) != geometry.at("target_native_game_object").get<std::uint64_t>()) {
        card_pending(MSG_BACKGROUND_OBJECT);
    }
    // 6. The candidate.
    geometry["target_id"] = UNFOLD_TARGET;
    geometry["handler_pointer"] = registration.at("handler_pointer");
    geometry["model_event_id"] = callback_record.at("pointer");
    geometry["event_kind"] = "registered-background-fold";
    geometry["callback"] = callback_record;
    geometry["registration"] = registration;
    return geometry;
}

json MapQuestCardSession::progress_candidate(const json& card, std::uint64_t panel_ui, const json& frame, std::optional<std::uint64_t> list_control) {
    const std::uint64_t control = card.at("control_pointer").get<std::uint64_t>();
    // 1. The button, enabled.
    const std::uint64_t button = reference(control, CARD_CONTROL_INDEX, "progressButton");
    if (button == 0 || field(button, "ButtonControl", "interactable") != true || field(button, "ButtonControl", "enabled") != true) {
        card_pending(MSG_PROGRESS_DISABLED);
    }
    // 2. Its selection control's one handler.
    const std::uint64_t selection = card_address_member(field(button, "ButtonControl", "<SelectionControl>k__BackingField"), "<SelectionControl>k__BackingField");
    const std::uint64_t action = reference(selection, SELECTION_CONTROL_INDEX, "ClickedWithTouchInputMethod");
    for (const char* other : {"ClickedWithTouchDeviceType", "ClickedWithMouseButtonType", "<OnClick>k__BackingField"}) {
        if (value(selection, SELECTION_CONTROL_INDEX, other) != 0) card_pending(MSG_PROGRESS_HANDLERS);
    }
    // 3. The card's own progress callback.
    const json callback_record = callback(action);
    if (card_address(callback_record.at("target")) != control ||
        card_address(callback_record.at("method")) != base() + card_callback_rva(source_definition(sources().data_root), "card_progress")) {
        card_pending(MSG_PROGRESS_CALLBACK);
    }
    // 4. On screen, inside the card.
    json geometry = read_control_geometry(button, panel_ui, frame);
    if (list_control) {
        const json card_rect = card_geometry(card, *list_control, panel_ui, frame).at("rect_client");
        const json cut = card_clip(geometry.at("rect_client"), card_rect);
        if (cut.is_null()) card_pending(MSG_PROGRESS_CLIPPED);
        geometry["rect_client"] = cut;
    }
    // 5. The candidate.
    return card_button_candidate(std::move(geometry), card.value("index", json()), button, panel_ui, AUTOPLAY_TARGET, action,
                                 "native-selection-action", callback_record);
}

bool MapQuestCardSession::category_flag(std::uint64_t map, std::int32_t key) {
    const mini_torvek::DictionaryDescriptor d = reader().dictionary(map);
    if (d.manual_dense || d.count < 0 || d.count > d.used || d.used > CATEGORY_MAP_LIMIT || !d.entry_layout || !d.stride) {
        card_refuse(MSG_CATEGORY_DICTIONARY);
    }
    const mini_torvek::FieldLayout* hash = d.entry_layout->field("hashCode");
    const mini_torvek::FieldLayout* k = d.entry_layout->field("key");
    const mini_torvek::FieldLayout* v = d.entry_layout->field("value");
    if (hash == nullptr || k == nullptr || v == nullptr || k->type_code != mini_torvek::TYPE_VALUETYPE || v->type_code != mini_torvek::TYPE_BOOLEAN) {
        card_refuse(MSG_CATEGORY_KINDS);
    }
    const std::int64_t stride = *d.stride;
    for (const mini_torvek::FieldLayout* f : {hash, k}) {
        if (f->offset < 16 || f->offset - 16 + 4 > stride) card_refuse(MSG_CATEGORY_DICTIONARY);
    }
    if (v->offset < 16 || v->offset - 16 + 1 > stride) card_refuse(MSG_CATEGORY_DICTIONARY);
    watch(map + static_cast<std::uint64_t>(d.count_offset), 4);
    watch(map + static_cast<std::uint64_t>(d.version_offset), 4);
    std::optional<bool> found;
    int matches = 0;
    for (std::int32_t i = 0; i < d.used; ++i) {
        const std::string entry = watch(d.entries + 32 + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(stride), static_cast<std::size_t>(stride));
        if (card_signed_of(entry.substr(static_cast<std::size_t>(hash->offset - 16), 4), 4) < 0) continue;
        if (card_signed_of(entry.substr(static_cast<std::size_t>(k->offset - 16), 4), 4) != key) continue;
        const auto byte = static_cast<unsigned char>(entry[static_cast<std::size_t>(v->offset - 16)]);
        if (byte > 1) card_refuse(MSG_CATEGORY_FLAG);
        found = byte == 1;
        ++matches;
    }
    if (matches != 1) card_pending(MSG_CATEGORY_NOT_UNIQUE);
    return *found;
}

json MapQuestCardSession::category_candidate(std::uint64_t panel_ui, const json& frame) {
    const auto ref = [this](std::uint64_t object, std::int64_t index, const char* name) { return reference(object, index, name); };
    // 1-2. The Arbeit category shown and unlocked.
    const std::uint64_t control = ref(panel_ui, PANEL_UI_INDEX, "mapQuestPanelCategoryControl");
    const std::uint64_t data = ref(control, CATEGORY_CONTROL_INDEX, "data");
    if (value(data, CATEGORY_DATA_INDEX, "IsMainCategoryActive") != true ||
        !category_flag(ref(data, CATEGORY_DATA_INDEX, "MainCategoryUnlockData"), ARBEIT_CATEGORY) ||
        !category_flag(ref(data, CATEGORY_DATA_INDEX, "MainCategoryVisible"), ARBEIT_CATEGORY)) {
        card_pending(MSG_CATEGORY_HIDDEN);
    }
    // 3. Its one source slot.
    const std::uint64_t slot = ref(control, CATEGORY_CONTROL_INDEX, "uiSlot");
    std::optional<std::uint64_t> button_slot;
    int slots = 0;
    for (const std::uint64_t main : refs(ref(slot, CATEGORY_SLOT_INDEX, "<MainCategorySlots>k__BackingField"), "MapQuestPanelMainCategorySlot",
                                         CATEGORY_SLOT_LIMIT)) {
        if (value(main, MAIN_CATEGORY_SLOT_INDEX, "<Type>k__BackingField") != ARBEIT_CATEGORY) continue;
        button_slot = ref(main, MAIN_CATEGORY_SLOT_INDEX, "<ButtonSlot>k__BackingField");
        ++slots;
    }
    if (slots != 1) card_pending(MSG_CATEGORY_SLOT);
    // 4. The radio group calls this category control back.
    const std::uint64_t group = ref(control, CATEGORY_CONTROL_INDEX, "mainCategoryRadioButtonGroup");
    const std::uint64_t action = ref(group, RADIO_GROUP_INDEX, "onSelectionChanged");
    const json callback_record = callback(action);
    if (card_address(callback_record.at("target")) != control ||
        card_address(callback_record.at("method")) != base() + card_callback_rva(source_definition(sources().data_root), "category_selection_changed")) {
        card_pending(MSG_CATEGORY_CALLBACK);
    }
    // 5. The one enabled button on that slot.
    std::vector<std::uint64_t> buttons;
    for (const auto& [selection, button] : reference_dictionary(ref(group, RADIO_GROUP_INDEX, "selectionControlMap"), RADIO_LIMIT)) {
        if (card_address(field(button, "ButtonControl", "<RootObject>k__BackingField")) != *button_slot) continue;
        if (card_address(field(button, "ButtonControl", "<SelectionControl>k__BackingField")) != selection) card_pending(MSG_CATEGORY_OWNER);
        if (field(button, "ButtonControl", "enabled") != true || field(button, "ButtonControl", "interactable") != true) {
            card_pending(MSG_CATEGORY_DISABLED);
        }
        buttons.push_back(button);
    }
    if (buttons.size() != 1) card_pending(MSG_CATEGORY_BUTTON);
    // 6. The candidate.
    return card_button_candidate(read_control_geometry(buttons.front(), panel_ui, frame), ARBEIT_CATEGORY, buttons.front(), panel_ui,
                                 CATEGORY_TARGET, action, "native-radio-selection", callback_record);
}

void MapQuestCardSession::observe_arbeit_cards(json& record, std::uint64_t data, std::uint64_t list_control, std::uint64_t ui, const json& frame) {
    mini_torvek::Reader& r = reader();
    // 1. The list settled, and its rendered controls by card data.
    const std::uint64_t collection = reference(list_control, LIST_CONTROL_INDEX, "collectionControl");
    const std::uint64_t alignment = reference(collection, COLLECTION_CONTROL_INDEX, "alignmentModule");
    const bool need_data = value(alignment, ALIGNMENT_INDEX, "needDataUpdate") == true;
    const bool need_layout = value(alignment, ALIGNMENT_INDEX, "needLayoutUpdate") == true;
    const bool transient = need_data || need_layout;
    std::map<std::uint64_t, json> rendered;
    if (transient) {
        record["transient"] = {{"kind", "collection_layout_updating"},
                               {"collection_pointer", collection},
                               {"alignment_pointer", alignment},
                               {"flags", {{"needDataUpdate", need_data}, {"needLayoutUpdate", need_layout}}},
                               {"source", "current_collection_update_flags"}};
    } else {
        for (const json& row : rendered_cards(list_control)) rendered[row.at("data_pointer").get<std::uint64_t>()] = row;
    }
    // 2. Every Arbeit card in list order.
    const json& arbeit = shape(ARBEIT_CARD_INDEX);
    const std::vector<std::uint64_t> datas =
        refs(reference(data, LIST_DATA_INDEX, "QuestCardDatas"), "MapQuestCardDataBase", CARD_DATA_LIMIT);
    std::set<std::int64_t> instances;
    bool unrendered = false;
    for (std::size_t index = 0; index < datas.size(); ++index) {
        const std::uint64_t card_data = datas[index];
        if (!card_same_shape(r, card_data, arbeit)) continue;
        const auto flag = [&](std::int64_t shape_index, const char* name) { return value(card_data, shape_index, name) == true; };
        json card = {{"index", index},
                     {"data_pointer", card_data},
                     {"instance_id", value(card_data, ARBEIT_CARD_INDEX, "QuestInstanceId")},
                     {"arbeit_type", value(card_data, ARBEIT_CARD_INDEX, "ArbeitType")},
                     {"accepted", flag(CARD_BASE_INDEX, "IsAccepted")},
                     {"folded", flag(CARD_BASE_INDEX, "IsFold")},
                     {"auto_playing", flag(CARD_BASE_INDEX, "IsAutoPlaying")},
                     {"time_over", flag(ARBEIT_CARD_INDEX, "IsTimeOver")},
                     {"cleared", flag(ARBEIT_CARD_INDEX, "IsCleared")},
                     {"rendered", false},
                     {"input_ready", false}};
        // 3. A rendered card: its control, and where it is.
        if (const auto row = rendered.find(card_data); row != rendered.end()) {
            card.update(row->second);
            card["instantiated"] = true;
            card["rendered"] = true;
            if (auto failed = card_step_failure([&] { card_geometry(card, list_control, ui, frame); })) {
                card["rendered"] = false;
                card["geometry_missing"] = *failed;
            }
        }
        const bool pressable = card.at("rendered") == true && card.at("accepted") == false && card.at("auto_playing") == false &&
                               card.at("time_over") == false && card.at("cleared") == false &&
                               card.at("arbeit_type") != MEMBERSHIP_ARBEIT_TYPE;
        // 4. A folded card: the unfold click.
        if (pressable && card.at("folded") == true) {
            json candidate;
            if (auto failed = card_step_failure([&] { candidate = unfold_candidate(card, list_control, ui, frame); })) {
                card["unfold_missing"] = *failed;
            } else {
                record["unfold_candidates"].push_back(std::move(candidate));
            }
        }
        // 5. An unfolded card: the progress button.
        if (pressable && card.at("folded") == false) {
            json candidate;
            if (auto failed = card_step_failure([&] { candidate = progress_candidate(card, ui, frame, list_control); })) {
                card["input_missing"] = *failed;
            } else {
                record["candidates"].push_back(std::move(candidate));
                card["input_ready"] = true;
            }
        }
        if (card.at("rendered") != true) unrendered = true;
        // 6. Listed.
        record["cards"].push_back(std::move(card));
    }
    // 5. One card per quest instance.
    for (const json& card : record["cards"]) {
        if (!instances.insert(card.at("instance_id").get<std::int64_t>()).second) card_pending(MSG_DUPLICATE_INSTANCES);
    }
    // 6. The wheel toward cards not on screen.
    if (!transient && unrendered) {
        std::pair<json, json> scroll;
        if (auto failed = card_step_failure([&] { scroll = scroll_candidates(record["cards"], list_control, ui, frame); })) {
            record["scroll_missing"] = *failed;
        } else {
            record["scroll_candidates"] = std::move(scroll.first);
            record["scroll_observation"] = std::move(scroll.second);
        }
    }
}

json MapQuestCardSession::observe_current(const json& frame) {
    mini_torvek::Reader& r = reader();
    // 1. A fresh guard list, checked once at the end.
    clear_guards();
    known_geometry_.clear();
    struct Observing {
        bool& on;
        explicit Observing(bool& flag) : on(flag) { on = true; }
        ~Observing() { on = false; }
    } observing{observing_};
    // 2-4. The pins, the character and its panel components.
    verify_source();
    const mini_torvek::CharacterContext context = current_context();
    const json identity = mini_torvek::detail::identity_value(r, context.identity_pointer, identity_class_, identity_shape_);
    const std::map<std::string, std::uint64_t> components = rooted_components(context.chain[3]);
    const auto component = [&](std::string_view name) {
        const auto at = components.find(std::string(name));
        if (at == components.end()) card_refuse(std::string(MSG_SOURCE_ROW) + "component_presence." + std::string(name));
        return at->second;
    };
    const std::uint64_t panel = component("MapQuestPanelUIComponent");
    // 5. The record.
    const json& source = source_definition(sources().data_root);
    const std::string hash = source_hash(sources().data_root);
    json record = {{"confirmed", true},
                   {"source", SOURCE},
                   {"source_hash", hash},
                   {"source_revision", hash},
                   {"source_version", {{"game_assembly_sha256", source.at("game_assembly_sha256")}, {"metadata_sha256", source.at("metadata_sha256")}}},
                   {"observed_at", base::iso_utc(sources().time().utc_now())},
                   {"pid", r.pid()},
                   {"process_started_at", r.started_at_text()},
                   {"character_id", identity.at("character_id")},
                   {"direct_accept_supported", false},
                   {"cards", json::array()},
                   {"missing", json::array()},
                   {"candidates", json::array()},
                   {"unfold_candidates", json::array()},
                   {"scroll_candidates", json::array()}};
    // 6. The panel.
    const bool shown = value(panel, PANEL_COMPONENT_INDEX, "showUI") == true;
    record["map_panel_visible"] = shown;
    if (shown) {
        const std::uint64_t list_component = component("MapQuestPanelListUIComponent");
        const std::uint64_t ui = reference(panel, PANEL_COMPONENT_INDEX, "ui");
        const std::uint64_t data = reference(list_component, LIST_COMPONENT_INDEX, "data");
        const std::uint64_t list_control = reference(list_component, LIST_COMPONENT_INDEX, "ui");
        if (reference(ui, PANEL_UI_INDEX, "mapQuestPanelListControl") != list_control) card_pending(MSG_PANEL_LIST);
        const json category = value(data, LIST_DATA_INDEX, "MainCategory");
        const bool active = value(list_component, LIST_COMPONENT_INDEX, "isActive") == true;
        record["ui_pointer"] = ui;
        record["current_category"] = category;
        record["list_active"] = active;
        if (category != ARBEIT_CATEGORY) {
            json candidate;
            if (auto failed = card_step_failure([&] { candidate = category_candidate(ui, frame); })) {
                record["category_missing"] = *failed;
            } else {
                record["category_candidate"] = std::move(candidate);
            }
        } else if (active) {
            observe_arbeit_cards(record, data, list_control, ui, frame);
        }
    }
    // 7. The pointer state, when some input could follow.
    if (!record["candidates"].empty() || !record["unfold_candidates"].empty() || !record["scroll_candidates"].empty() ||
        record.contains("category_candidate")) {
        record["pointer_state"] = current_pointer_state();
    }
    // 8-9. The same character, and nothing read changed.
    const mini_torvek::CharacterContext again = current_context();
    if (!(again == context)) card_pending(MSG_ROOT_CHANGED);
    if (mini_torvek::detail::identity_value(r, again.identity_pointer, identity_class_, identity_shape_) != identity) card_pending(MSG_CHARACTER_CHANGED);
    observing_ = false;
    assert_stable();
    return record;
}

json pointer_semantics(const json& candidate, const json& scope, std::string_view stage, bool observation_apart) {
    json out = json::object();
    put_member(out, "action_kind", stage == "scroll" ? "pointer_scroll" : "pointer_click");
    put_member(out, "map_quest_card_scope", scope);
    put_member(out, "stage", stage);
    if (stage == "scroll") {
        for (const char* key : {"delta", "model_index", "registration"}) put_member(out, key, card_member_of(candidate, key));
        if (!observation_apart) put_member(out, "scroll_observation", card_member_of(candidate, "scroll_observation"));
    }
    return out;
}

namespace {

// The stage of a map card target, or empty for another target.
std::string_view card_stage_of(const json& target_id) {
    if (!target_id.is_string()) return {};
    const std::string& id = target_id.get_ref<const std::string&>();
    if (id == CATEGORY_TARGET) return "category";
    if (id == UNFOLD_TARGET) return "unfold";
    if (id == SCROLL_TARGET) return "scroll";
    if (id == AUTOPLAY_TARGET) return "autoplay";
    return {};
}

std::string card_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// An expected value that is present, and the record's equal to it, as text.
bool card_same_text(const json& expected, const json& actual) { return !expected.is_null() && !actual.is_null() && card_text(expected) == card_text(actual); }

[[noreturn]] void card_owner_differs(std::string_view key) { throw MemoryRefusal(std::string(MSG_OWNER_DIFFERS) + std::string(key)); }

}  // namespace

MapQuestAcceptObservationProvider::MapQuestAcceptObservationProvider(std::uint32_t pid, std::string session_id, MapQuestCardSessions session_factory)
    : pid_(pid), session_id_(std::move(session_id)), sessions_(std::move(session_factory)) {}

json MapQuestAcceptObservationProvider::read(const json& node, const json& snapshot, const json& frame) const {
    return read(node, snapshot, frame, false);
}

json MapQuestAcceptObservationProvider::read(const json& node, const json& snapshot, const json& frame, const json& allow_process_read) const {
    (void)node;
    json answer = {{"ok", false}, {"read_attempted", false}, {"game_inputs", 0}, {"memory_writes", 0}, {"client_functions_called", 0}, {"missing", json::array()}};
    // 1. Opt-in.
    if (allow_process_read != true) {
        answer["reason"] = READ_DISABLED;
        return answer;
    }
    answer["read_attempted"] = true;
    const auto unavailable = [&](const char* text) {
        const std::string reason = std::string(READ_UNAVAILABLE) + text;
        answer["reason"] = reason;
        answer["missing"].push_back(reason);
        return answer;
    };
    try {
        // 2. One observation on a session of its own.
        json record;
        std::filesystem::path data_root;
        {
            if (!sessions_) throw MemoryRefusal(std::string(MSG_SESSIONS_UNAVAILABLE));
            std::unique_ptr<MapQuestCardSession> session = sessions_(pid_);
            data_root = session->sources().data_root;
            struct Closer {
                MapQuestCardSession& s;
                ~Closer() { s.close(); }
            } closer{*session};
            record = session->observe_current(frame);
        }
        // 3. Ownership.
        if (!card_same_text(json(pid_), card_member_of(record, "pid"))) card_owner_differs("pid");
        record["session_id"] = session_id_;
        if (!card_same_text(card_member_of(snapshot, "character_id"), card_member_of(record, "character_id"))) card_owner_differs("character_id");
        if (!card_same_text(card_member_of(snapshot, "process_started_at"), card_member_of(record, "process_started_at"))) {
            card_owner_differs("process_started_at");
        }
        // 4. The frame, and a probe the game has not seen yet.
        record["frame_id"] = card_member_of(frame, "frame_id");
        record["window_signature"] = card_member_of(frame, "window_signature");
        record["input_epoch"] = card_member_of(card_member_of(frame, "input_owner"), "epoch");
        record["pointer_progress"] = pending_probe_observations(data_root, record, frame);
        // 5. Done.
        answer["ok"] = true;
        answer["current_map_accept"] = std::move(record);
        return answer;
    } catch (const mini_torvek::MemoryError& e) {
        return unavailable(e.what());
    } catch (const std::invalid_argument& e) {
        return unavailable(e.what());
    } catch (const std::out_of_range& e) {
        return unavailable(e.what());
    } catch (const std::runtime_error& e) {
        return unavailable(e.what());
    }
}

json pending_probe_observations(const std::filesystem::path& data_root, const json& current, const json& frame) {
    json out = json::array();
    try {
        // 1-2. A sent, unconfirmed probe with its context.
        const json receipt = quest_ui_actions::detail::probe_receipt(frame);
        if (!receipt.is_object()) return out;
        const json& command = card_member_of(receipt, "command");
        json context = command.is_object() ? card_member_of(command, "probe_context") : json();
        if (!context.is_object()) context = card_member_of(receipt, "target_binding");
        if (!context.is_object()) return out;
        if (card_member_of(receipt, "status") != "sent_unconfirmed" || card_member_of(receipt, "operation_id").is_null() ||
            card_member_of(receipt, "dispatch_finished_at").is_null()) {
            return out;
        }
        // 3. An uninterrupted, fresh input owner.
        const json& owner = card_member_of(frame, "input_owner");
        if (!owner.is_object() || card_member_of(owner, "continuous") != true || card_member_of(owner, "epoch").is_null() ||
            !quest_ui_actions::fresh(owner, frame)) {
            return out;
        }
        // 4. The same epoch, window and producer.
        if (card_member_of(context, "input_epoch") != card_member_of(owner, "epoch") || card_member_of(context, "window_signature") != card_member_of(frame, "window_signature") ||
            card_member_of(context, "source_revision") != quest_ui_actions::detail::producer_revision(data_root, current)) {
            return out;
        }
        // 5. A fresh pointer state.
        const json& state = card_member_of(current, "pointer_state");
        if (!state.is_object() || card_member_of(state, "source").is_null() || !quest_ui_actions::fresh(state, frame)) return out;
        // 6. The card scope's owner is this record's and the frame's.
        const json& scope = card_member_of(context, "map_quest_card_scope");
        if (!scope.is_object()) return out;
        for (const char* key : {"session_id", "character_id", "process_started_at"}) {
            if (!card_same_text(card_member_of(scope, key), card_member_of(current, key)) || !card_same_text(card_member_of(frame, key), card_member_of(current, key))) {
                return out;
            }
        }
        // 7. Observed after the probe went out.
        const json& observed = card_member_of(state, "observed_at");
        const json& finished = card_member_of(receipt, "dispatch_finished_at");
        if (!observed.is_string() || !finished.is_string() ||
            !(quest_ui_actions::stamp(observed.get<std::string>()) > quest_ui_actions::stamp(finished.get<std::string>()))) {
            return out;
        }
        // 8. The one cache the probe moved.
        const json& caches = card_member_of(state, "caches");
        if (!caches.is_array() || caches.size() != 1) return out;
        const json& cache = caches[0];
        if (card_member_of(cache, "handle") != card_member_of(context, "pointer_handle") ||
            card_member_of(cache, "cache_pointer") != card_member_of(context, "pointer_cache")) {
            return out;
        }
        // 9. The game has not shown the probe yet.
        const auto time_of = [](const json& v) { return v.is_number() ? v.get<double>() : 0.0; };
        const bool shown = card_member_of(cache, "position") == card_member_of(context, "point_screen") &&
                           card_member_of(cache, "position") != card_member_of(context, "before_position") &&
                           time_of(card_member_of(cache, "update_time")) > time_of(card_member_of(context, "before_update_time")) &&
                           quest_ui_actions::detail::digest(cache) != card_member_of(context, "before_results_hash");
        if (shown) return out;
        // Each candidate whose scene is the probe's.
        std::vector<const json*> candidates;
        for (const char* list : {"candidates", "unfold_candidates", "scroll_candidates"}) {
            const auto rows = current.find(list);
            if (rows == current.end() || !rows->is_array()) continue;
            for (const json& c : *rows) candidates.push_back(&c);
        }
        if (const json& category = card_member_of(current, "category_candidate"); !category.is_null()) candidates.push_back(&category);
        for (const json* candidate : candidates) {
            const std::string_view stage = card_stage_of(card_member_of(*candidate, "target_id"));
            if (stage.empty()) continue;
            if (stage != "category") {
                bool owned = false;
                const auto cards = current.find("cards");
                for (const json& card : cards != current.end() && cards->is_array() ? *cards : json::array()) {
                    owned = owned || (card_member_of(card, "instance_id") == card_member_of(scope, "instance_id") &&
                                      card_member_of(card, "index") == card_member_of(*candidate, "index"));
                }
                if (!owned) continue;
            }
            const json& proof = card_member_of(*candidate, "native_geometry_proof");
            if (!proof.is_object() || card_member_of(proof, "confirmed") != true || card_member_of(proof, "transform_verified") != true ||
                card_member_of(proof, "active_hierarchy_verified") != true || card_member_of(proof, "source_revision_verified") != true ||
                card_member_of(proof, "frame_id") != card_member_of(frame, "frame_id") || card_member_of(proof, "window_signature") != card_member_of(frame, "window_signature")) {
                continue;
            }
            json typed = current;
            typed["target_id"] = card_member_of(*candidate, "target_id");
            typed["ui_type"] = WINDOW_KIND;
            typed["pointer_semantics"] = pointer_semantics(*candidate, scope, stage);
            if (quest_ui_actions::detail::pointer_scene(data_root, *candidate, typed) != card_member_of(context, "scene_signature")) continue;
            out.push_back({{"kind", "pointer_probe_cache_pending"},
                           {"stage", stage},
                           {"operation_id", card_member_of(receipt, "operation_id")},
                           {"scene_signature", card_member_of(context, "scene_signature")},
                           {"input_epoch", card_member_of(owner, "epoch")},
                           {"offer_scope", scope},
                           {"pointer_handle", card_member_of(cache, "handle")},
                           {"pointer_cache", card_member_of(cache, "cache_pointer")},
                           {"observed_at", observed}});
        }
    } catch (const std::invalid_argument&) {
        return json::array();  // an unreadable stamp or scene: no progress to report
    } catch (const mini_torvek::MemoryError&) {
        return json::array();
    }
    return out;
}

MapQuestCardScene::MapQuestCardScene(std::unique_ptr<MapQuestCardSession> session) : session_(std::move(session)) {}
std::uint32_t MapQuestCardScene::process_id() const { return session_->reader().pid(); }
std::string MapQuestCardScene::process_started_at() const { return session_->reader().started_at_text(); }
std::filesystem::path MapQuestCardScene::data_root() const { return session_->sources().data_root; }
json MapQuestCardScene::current_layout(const std::string& target_id) { return session_->current_layout(target_id); }
json MapQuestCardScene::attach_current_geometry(json snapshot, const json& frame) { return session_->attach_current_geometry(std::move(snapshot), frame); }
void MapQuestCardScene::assert_stable() { session_->assert_stable(); }

quest_ui_actions::PointerSessionFactory map_quest_card_scene_sessions(MapQuestCardSessions sessions) {
    return [sessions = std::move(sessions)](std::uint32_t pid) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
        if (!sessions) throw MemoryRefusal(std::string(MSG_SESSIONS_UNAVAILABLE));
        return std::make_unique<MapQuestCardScene>(sessions(pid));
    };
}

PointerScene map_quest_card_scene_reader(quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
    auto* scene = dynamic_cast<MapQuestCardScene*>(&session);
    if (scene == nullptr) throw MemoryRefusal(std::string(MSG_SESSIONS_UNAVAILABLE));
    // 1. The panel now.
    json record = scene->session().observe_current(frame);
    record["target_id"] = binding.at("target_id");
    record["ui_type"] = WINDOW_KIND;
    // 2. The same character and process.
    const json& scope = binding.at("map_quest_card_scope");
    for (const char* key : {"character_id", "process_started_at"}) {
        if (!card_same_text(scope.value(key, json()), record.value(key, json()))) throw MemoryRefusal(std::string(MSG_GUARD_OCCURRENCE));
    }
    // 3. The Arbeit tab.
    if (binding.at("target_id") == CATEGORY_TARGET) {
        if (!record.contains("category_candidate")) throw MapReadPending(std::string(MSG_TAB_GONE));
        json candidate = record.at("category_candidate");
        record["pointer_semantics"] = pointer_semantics(candidate, scope, "category");
        return {std::move(candidate), std::move(record)};
    }
    // 4. A control of the one bound card.
    const json* card = nullptr;
    int cards = 0;
    for (const json& c : record.at("cards")) {
        if (c.value("instance_id", json()) == scope.value("instance_id", json())) {
            card = &c;
            ++cards;
        }
    }
    if (cards != 1) throw MapReadPending(std::string(MSG_CARD_NOT_UNIQUE));
    const std::string_view stage = card_stage_of(binding.at("target_id"));
    const char* list = stage == "unfold" ? "unfold_candidates" : stage == "scroll" ? "scroll_candidates" : stage == "autoplay" ? "candidates" : nullptr;
    if (list == nullptr) throw MemoryRefusal(std::string(MSG_ROLE_UNSUPPORTED));
    const json* found = nullptr;
    int matches = 0;
    for (const json& c : record.at(list)) {
        if (c.value("index", json()) == card->value("index", json())) {
            found = &c;
            ++matches;
        }
    }
    if (matches != 1) throw MapReadPending(std::string(MSG_CONTROL_GONE));
    json candidate = *found;
    record["pointer_semantics"] = pointer_semantics(candidate, scope, stage);
    return {std::move(candidate), std::move(record)};
}

}  // namespace torvek2::map_quest_accept_observer
