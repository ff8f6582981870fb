#include "torvek2/observers/map_quest_accept_observer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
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

// ---- the card list on screen ----

namespace {

// The frame's client size from its physical client rectangle (left, top,
// right, bottom).
std::array<std::int64_t, 2> card_client_size(const json& frame) {
    const json& r = frame.at("physical_client_rect");
    return {std::llround(r.at(2).get<double>() - r.at(0).get<double>()), std::llround(r.at(3).get<double>() - r.at(1).get<double>())};
}

// The frame's safe rectangle as [x, y, width, height]; the whole client when
// the frame has none.
json card_safe_rect(const json& frame, const std::array<std::int64_t, 2>& size) {
    const auto context = frame.find("current_context");
    if (context != frame.end() && context->is_object()) {
        const auto safe = context->find("safe_rect");
        if (safe != context->end() && safe->is_array() && safe->size() == 4) {
            const json& s = *safe;
            return {s[0], s[1], s[2].get<double>() - s[0].get<double>(), s[3].get<double>() - s[1].get<double>()};
        }
    }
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
    const std::uint64_t collection = value(list_control, LIST_CONTROL_INDEX, "collectionControl").get<std::uint64_t>();
    const std::uint64_t scroll = view.field(collection, "CollectionControl", "scrollControl").get<std::uint64_t>();
    const std::uint64_t child = view.field(scroll, "ScrollControl", "viewportTransform").get<std::uint64_t>();
    return view.field(child, "UIChildTransform", "<Transform>k__BackingField").get<std::uint64_t>();
}

json MapQuestCardSession::card_geometry(const json& card, std::uint64_t list_control, std::uint64_t panel_ui, const json& frame) {
    MapListScrollView& view = list_scroll_view();
    // 1. The card's slot root, alive.
    const std::uint64_t control = card.at("control_pointer").get<std::uint64_t>();
    const std::uint64_t root = value(control, CARD_CONTROL_INDEX, "uiSlot").get<std::uint64_t>();
    const std::uint64_t raw = value(root, SLOT_BASE_INDEX, "<Raw>k__BackingField").get<std::uint64_t>();
    const std::uint64_t node = value(root, SLOT_BASE_INDEX, "virtualObject").get<std::uint64_t>();
    if (node == 0 || view.field(node, "VirtualUIObjectNode", "<IsDisposed>k__BackingField") != false) card_pending(MSG_CARD_DISPOSED);
    // 2. Its GameObject is the wrapper's root's, active.
    mini_torvek::NativeUnityUI& native = native_ui();
    const std::uint64_t root_transform = card.at("root_transform").get<std::uint64_t>();
    const std::uint64_t target = raw == 0 ? 0 : native.component_game_object(raw);
    if (target == 0 || root_transform == 0 || target != native.component_game_object(root_transform) || !native.native_active_cached(target)) {
        card_pending(MSG_CARD_TARGET);
    }
    // 3. The canvas of its background.
    const std::uint64_t graphic = value(root, CARD_SLOT_INDEX, "<BackgroundSelected>k__BackingField").get<std::uint64_t>();
    if (graphic == 0) card_pending(MSG_CARD_CANVAS);
    const std::uint64_t canvas = view.field(graphic, "Graphic", "m_Canvas").get<std::uint64_t>();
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
    hashes.push_back(source_hash());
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
              {"frame_id", frame.value("frame_id", json())},
              {"window_signature", frame.value("window_signature", json())},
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
    const auto rendered = [](const json& card) { return card.value("rendered", false) == true; };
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
    const std::uint64_t collection = value(list_control, LIST_CONTROL_INDEX, "collectionControl").get<std::uint64_t>();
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
                              {"layout_source_revision", source_hash()},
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
