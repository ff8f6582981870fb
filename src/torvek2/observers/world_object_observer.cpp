#include "torvek2/observers/world_object_observer.hpp"

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::world_objects {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

std::uint64_t word_at(std::string_view bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

std::uint32_t code_of(std::string_view type_record) { return static_cast<std::uint32_t>((word_at(type_record, 8, 4) >> 16) & 0xFF); }

std::optional<std::int32_t> exact_int32(const json& v) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;  // booleans and floats are not parts
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(i);
}

}  // namespace

std::string key_bytes(std::int32_t type, std::int32_t inner) {
    std::string out;
    for (const std::uint32_t v : {static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(inner)}) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return out;
}

json key_record(std::string_view raw) {
    if (raw.size() != 8) throw MemoryRefusal("entity key width");
    return {{"declared_type", KEY_TYPE},
            {"Type", static_cast<std::int32_t>(word_at(raw, 0, 4))},
            {"InnerKey", static_cast<std::int32_t>(word_at(raw, 4, 4))},
            {"raw_hex", base::to_hex(raw)}};
}

std::optional<KeyIdentity> key_identity(const json& value) {
    if (!text_is(value, "declared_type", KEY_TYPE)) return std::nullopt;
    const auto type = exact_int32(value_of(value, "Type"));
    const auto inner = exact_int32(value_of(value, "InnerKey"));
    if (!type || !inner || !text_is(value, "raw_hex", base::to_hex(key_bytes(*type, *inner)))) return std::nullopt;
    return KeyIdentity{*type, *inner};
}

bool same_entity(const json& a, const json& b) {
    const auto x = key_identity(a);
    const auto y = key_identity(b);
    return x && y && *x == *y;
}

json read_nullable_entity_key(mini_torvek::MemorySession& session, std::uint64_t object, const json& shape, std::string_view field_name) {
    mini_torvek::Reader& reader = session.reader();
    const std::uint64_t klass = word_at(session.watch(object, 8), 0, 8);
    const mini_torvek::FieldOffsets& offsets = session.fields(klass, shape);

    // The declaration: a Nullable`1 of the entity key.
    const json* declared = nullptr;
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(f, "name", field_name)) declared = &f;
    }
    static const json none;
    const json& type = declared != nullptr ? value_of(*declared, "type") : none;
    const json& arguments = value_of(type, "arguments");
    const auto index = declared != nullptr ? integer_field(*declared, "index") : std::nullopt;
    if (declared == nullptr || !text_is(type, "name", "Nullable`1") || value_of(type, "type_code") != 21 || !arguments.is_array() ||
        arguments.size() != 1 || value_of(arguments[0], "definition_index") != ENTITY_KEY_DEFINITION || !index || *index < 0 ||
        offsets.find(std::string(field_name)) == offsets.end()) {
        throw MemoryRefusal(std::string(MSG_SOURCE_TYPE));
    }

    // The runtime field's type: a generic instance whose closed class is
    // Nullable`1 of System over the entity key.
    const std::uint64_t table = word_at(session.watch(klass + 128, 8), 0, 8);
    const std::uint64_t record = word_at(session.watch(table + 32 * static_cast<std::uint64_t>(*index) + 8, 8), 0, 8);
    const std::string type_record = session.watch(record, 12);
    if (code_of(type_record) != 21) throw MemoryRefusal(std::string(MSG_TYPE_CHANGED));
    const std::uint64_t generic = word_at(type_record, 0, 8);
    const std::uint64_t closed = word_at(session.watch(generic + 24, 8), 0, 8);
    if (closed == 0) throw MapReadPending(std::string(MSG_CLOSED_UNINITIALIZED));
    if (reader.class_name(closed) != std::make_pair(std::string("Nullable`1"), std::string("System"))) {
        throw MemoryRefusal(std::string(MSG_CLASS_CHANGED));
    }
    const std::uint64_t instantiation = word_at(session.watch(generic + 8, 8), 0, 8);
    if (instantiation == 0 || word_at(session.watch(instantiation, 8), 0, 8) != 1) throw MemoryRefusal(std::string(MSG_ARGUMENT_COUNT));
    const std::uint64_t argv = word_at(session.watch(instantiation + 8, 8), 0, 8);
    const std::uint64_t argument = argv == 0 ? 0 : word_at(session.watch(argv, 8), 0, 8);
    bool domain = false;
    if (argument != 0 && code_of(session.watch(argument, 12)) == 17) {
        try {
            domain = mini_torvek::type_definition_index(session, argument) == ENTITY_KEY_DEFINITION;
        } catch (const MemoryValueError&) {
            domain = false;
        }
    }
    if (!domain) throw MemoryRefusal(std::string(MSG_ARGUMENT_DOMAIN));

    // The closed layout and the inline span up to the next declared field.
    static const std::vector<std::string> members = {"hasValue", "value"};
    const mini_torvek::ClassLayout& inner = reader.layout(closed, &members);
    if (inner.fields.size() != 2 || inner.fields[0].type_code != 2 || inner.fields[1].type_code != 17) {
        throw MemoryRefusal(std::string(MSG_FIELD_TYPES));
    }
    const std::int64_t own = offsets.at(std::string(field_name));
    std::int64_t next = -1;
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        const auto at = integer_field(f, "offset");
        if (at && *at > own && (next < 0 || *at < next)) next = *at;
    }
    const std::int64_t presence_at = inner.fields[0].offset - 16;
    const std::int64_t value_at = inner.fields[1].offset - 16;
    const auto span = static_cast<std::int64_t>(NULLABLE_KEY_SPAN);
    if (next - own != span || presence_at < 0 || presence_at >= span || value_at < 0 || value_at + 8 > span ||
        (presence_at >= value_at && presence_at < value_at + 8)) {
        throw MemoryRefusal(std::string(MSG_SPAN));
    }
    const std::string bytes = session.watch(object + static_cast<std::uint64_t>(own), NULLABLE_KEY_SPAN);
    const auto presence = static_cast<unsigned char>(bytes[static_cast<std::size_t>(presence_at)]);
    if (presence > 1) throw MemoryRefusal(std::string(MSG_PRESENCE));
    if (presence == 0) return nullptr;
    return key_record(std::string_view(bytes).substr(static_cast<std::size_t>(value_at), 8));
}

}  // namespace torvek2::world_objects
