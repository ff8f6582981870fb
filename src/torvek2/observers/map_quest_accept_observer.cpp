#include "torvek2/observers/map_quest_accept_observer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2::map_quest_accept_observer {

namespace {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

[[noreturn]] void card_pending(std::string_view reason) { throw MapReadPending(std::string(reason)); }
[[noreturn]] void card_refuse(std::string_view reason) { throw MemoryValueError(std::string(reason)); }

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

// The field row `name` of a shape.
const json& card_field_row(const json& shape, const std::string& name) {
    for (const json& f : card_array_of(shape, "fields")) {
        if (card_member_of(f, "name") == name) return f;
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

const json& source_definition() { return *root_document(SOURCE_REF).document; }

std::string source_hash() { return base::sha256_hex(base::read_file(paths::root() / std::string(SOURCE_REF))); }

const json& MapQuestCardSession::shape(std::int64_t index) const {
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : card_array_of(source_definition(), "classes")) {
        const json& at = card_member_of(row, "type_index");
        if (at.is_number_integer() && at.get<std::int64_t>() == index) {
            found = &row;
            ++matches;
        }
    }
    if (matches != 1) card_refuse(std::string(MSG_SOURCE_ROW) + "class " + std::to_string(index));
    return *found;
}

const json& MapQuestCardSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : card_array_of(source_definition(), "classes")) {
        if (card_member_of(row, "name") == name && (!ns || card_member_of(row, "namespace") == *ns)) {
            found = &row;
            ++matches;
        }
    }
    if (matches == 1) return *found;
    return QuestUIActionSession::source_shape(name, ns);
}

std::pair<std::uint64_t, const mini_torvek::FieldOffsets*> MapQuestCardSession::declared(std::uint64_t object, std::int64_t index) {
    return declared(object, shape(index));
}

std::pair<std::uint64_t, const mini_torvek::FieldOffsets*> MapQuestCardSession::declared(std::uint64_t object, const json& row) {
    const auto wanted = std::make_pair(card_text_of(row, "name"), card_text_of(row, "namespace"));
    mini_torvek::Reader& r = reader();
    std::set<std::uint64_t> seen;
    std::uint64_t klass = r.u64(object);
    for (int walked = 0; walked < DECLARED_WALK_LIMIT && klass != 0 && seen.insert(klass).second; ++walked) {
        if (r.class_name(klass) == wanted) return {klass, &fields(klass, row)};
        klass = r.u64(klass + CLASS_PARENT_AT);
    }
    card_refuse(std::string(MSG_DECLARATION) + wanted.first);
}

json MapQuestCardSession::value(std::uint64_t object, std::int64_t index, const std::string& name) {
    return value(object, shape(index), name);
}

json MapQuestCardSession::value(std::uint64_t object, const json& row, const std::string& name) {
    const json& field = card_field_row(row, name);
    const auto [klass, offsets] = declared(object, row);
    const auto offset = offsets->find(name);
    if (offset == offsets->end()) card_refuse(std::string(MSG_SOURCE_ROW) + card_text_of(row, "name") + "." + name);
    const std::uint64_t address = object + static_cast<std::uint64_t>(offset->second);
    const json& type = card_member_of(field, "type");
    std::int64_t code = card_integer_of(type, "type_code", name);
    if (code == mini_torvek::TYPE_GENERICINST && card_text_of(type, "name") == WRAPPER_CLASS) return updated_value(klass, address, field);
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
    switch (code) {
        case mini_torvek::TYPE_BOOLEAN: {
            const auto byte = static_cast<unsigned char>(watch(address, 1)[0]);
            if (byte > 1) card_refuse(MSG_BOOLEAN);
            return byte == 1;
        }
        case mini_torvek::TYPE_I4: return card_signed_of(watch(address, 4), 4);
        case mini_torvek::TYPE_U4: return mini_torvek::little_endian(watch(address, 4), 0, 4);
        case mini_torvek::TYPE_I8: return card_signed_of(watch(address, 8), 8);
        case mini_torvek::TYPE_U8: return mini_torvek::little_endian(watch(address, 8), 0, 8);
        case mini_torvek::TYPE_R4: {
            const std::string bytes = watch(address, 4);
            float out = 0;
            std::memcpy(&out, bytes.data(), sizeof out);
            return static_cast<double>(out);
        }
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

json MapQuestCardSession::updated_value(std::uint64_t klass, std::uint64_t address, const json& row) {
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
    // 5. The version (watched, not interpreted), then the value.
    watch(address + static_cast<std::uint64_t>(version_at), 4);
    const std::string bytes = watch(address + static_cast<std::uint64_t>(value_at), static_cast<std::size_t>(width));
    if (kind == mini_torvek::TYPE_BOOLEAN) {
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (byte > 1) card_refuse(MSG_U_BOOLEAN);
        return byte == 1;
    }
    return card_signed_of(bytes, 4);
}

void MapQuestCardSession::verify_source() {
    const json& source = source_definition();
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
    const std::uint64_t model = value(element_collection, ELEMENT_COLLECTION_INDEX, "<Model>k__BackingField").get<std::uint64_t>();
    if (value(model, COLLECTION_MODEL_INDEX, "isDirty") == true) card_pending(MSG_COLLECTION_DIRTY);
    const std::uint64_t list = value(model, COLLECTION_MODEL_INDEX, "elements").get<std::uint64_t>();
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

}  // namespace torvek2::map_quest_accept_observer
