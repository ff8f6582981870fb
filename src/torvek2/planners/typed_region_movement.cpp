#include "torvek2/planners/typed_region_movement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/planners/planner_digests.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2::typed_region_movement {

using mini_torvek::FieldOffsets;
using nlohmann::json;

namespace {

[[noreturn]] void unavailable(std::string_view reason, std::string_view detail = {}) {
    throw RegionUnavailable(std::string(reason) + std::string(detail));
}

std::string hex_address(std::uint64_t address) {
    std::ostringstream out;
    out << "0x" << std::hex << address;
    return out.str();
}

std::uint64_t u64_of(const std::string& bytes, std::size_t at = 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}
std::int32_t i32_of(const std::string& bytes, std::size_t at = 0) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}
float f32_of(const std::string& bytes, std::size_t at = 0) {
    float v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The rules' class schema of that name.
const json& class_schema(const json& doc, std::string_view name) {
    for (const json& row : array_or_empty(value_of(doc, "classes"))) {
        if (text_is(row, "name", name)) return row;
    }
    unavailable(MSG_SCHEMA, name);
}

// One guarded projection read inside the caller's session.
struct Reading {
    MapMemorySession& session;
    const json& doc;

    std::uint64_t pointer(std::uint64_t address) { return u64_of(session.watch(address, 8)); }
    // The validated fields of the object at `pointer`, of the rules' class
    // `name`; its class pointer is guarded like the followed pointers.
    const FieldOffsets& fields(std::uint64_t object, std::string_view name) {
        if (object == 0) unavailable(MSG_OBJECT_MISSING, name);
        return session.fields(pointer(object), class_schema(doc, name));
    }
    static std::uint64_t at(std::uint64_t object, const FieldOffsets& fields, std::string_view field) {
        const auto found = fields.find(field);
        if (found == fields.end()) throw mini_torvek::MemoryFieldMissing(std::string(field));
        return object + static_cast<std::uint64_t>(found->second);
    }
    std::uint64_t follow(std::uint64_t object, const FieldOffsets& fields, std::string_view field) {
        return pointer(at(object, fields, field));
    }
    // One guarded byte that must be 0 or 1; `invalid` otherwise.
    bool flag(std::uint64_t address, std::string_view invalid) {
        const auto byte = static_cast<unsigned char>(session.watch(address, 1)[0]);
        if (byte > 1) unavailable(invalid);
        return byte == 1;
    }
    // The guarded length of a managed array of `type` with elements of
    // `element_size` bytes, at most `limit`.
    std::uint64_t array_length(std::uint64_t array, const std::string& type, std::uint32_t element_size, std::uint64_t limit) {
        const auto shape = session.array(array, type, element_size, limit);
        if (u64_of(session.watch(array + 24, 8)) != shape.length) throw mini_torvek::MapReadPending(std::string(MSG_ARRAY_SHAPE));
        return shape.length;
    }
};

// Bounds (min x, min z, size x, size z) and resolution (x, z) of a height
// source or its data.
struct HeightGrid {
    float bounds[4] = {};
    std::int32_t resolution[2] = {};
    bool operator==(const HeightGrid& o) const {
        return std::memcmp(bounds, o.bounds, sizeof bounds) == 0 && resolution[0] == o.resolution[0] && resolution[1] == o.resolution[1];
    }
};

HeightGrid grid(Reading& read, std::uint64_t bounds_at, std::uint64_t resolution_at) {
    HeightGrid g;
    const std::string bounds = read.session.watch(bounds_at, 16);
    const std::string resolution = read.session.watch(resolution_at, 8);
    for (int i = 0; i < 4; ++i) g.bounds[i] = f32_of(bounds, 4 * static_cast<std::size_t>(i));
    g.resolution[0] = i32_of(resolution);
    g.resolution[1] = i32_of(resolution, 4);
    return g;
}

// The cell of one axis: truncate(((p - min) / size) * resolution - 0.5),
// clamped to the grid, each step in single precision.
std::int64_t cell(float p, float min, float size, std::int32_t resolution) {
    const float offset = p - min;
    const float ratio = offset / size;
    const float scaled = ratio * static_cast<float>(resolution);
    const float centred = scaled - 0.5f;
    const auto index = static_cast<std::int64_t>(std::trunc(centred));
    return std::clamp<std::int64_t>(index, 0, resolution - 1);
}

float single(const json& value) {
    if (!value.is_number()) unavailable(MSG_POSITION);
    const float v = static_cast<float>(value.get<double>());
    if (!std::isfinite(v)) unavailable(MSG_POSITION);
    return v;
}

// A settled local map of the expected world and geography read under the
// rules' client pins, and the converter's pinned native code unchanged.
void check_map_and_code(MapMemorySession& session, const json& map, const json& doc, const json& expected_world,
                        const json& expected_geo) {
    // 1. A settled local map of the expected world and geography, read
    // under the rules' client pins.
    const json& pose = value_of(map, "pose");
    if (!flag_is_true(map, "map_ready") || flag_is_true(map, "map_transition") || !pose.is_object() || value_of(pose, "map_type") == 1) {
        unavailable(MSG_SETTLED_MAP);
    }
    const json& world = value_of(map, "world_data_key");
    const json& geo = value_of(map, "geo_data_key");
    if (!expected_world.is_null() && world != expected_world) unavailable(MSG_WORLD);
    if (!expected_geo.is_null() && geo != expected_geo) unavailable(MSG_GEO);
    const json& version = value_of(doc, "source_version");
    if (!version.is_object() || version.empty()) unavailable(MSG_CLIENT_VERSION);
    for (const auto& [key, pin] : version.items()) {
        if (value_of(session.plan(), key) != pin) unavailable(MSG_CLIENT_VERSION);
    }

    // 2. The pinned native code of the converter, guarded.
    for (const json& probe : array_or_empty(value_of(doc, "native_probes"))) {
        const std::string owner = text_field(probe, "owner").value_or("");
        const std::string name = owner + "." + text_field(probe, "name").value_or("");
        const auto rva = integer_field(probe, "rva");
        std::string expected;
        try {
            expected = base::from_hex(text_field(probe, "raw_hex").value_or(""));
        } catch (const std::exception&) {
            unavailable(MSG_NATIVE, name);
        }
        if (!rva || *rva < 0 || expected.empty() || session.watch(session.base() + static_cast<std::uint64_t>(*rva), expected.size()) != expected) {
            unavailable(MSG_NATIVE, name);
        }
    }
}

}  // namespace

json rules(const std::filesystem::path& data_root) {
    const RootDocument doc = root_document(data_root, RULES_REF, [](const std::string& digest) {
        if (digest != BUNDLED_REGION_RULES_SHA256) unavailable(MSG_RULES_CHANGED);
    });
    json out = *doc.document;
    out["source_hash"] = doc.source_hash;
    return out;
}

json project_current_world_position(MapMemorySession& session, const json& map, const json& world_position,
                                    const mini_torvek::CharacterContext* context, const json& expected_world,
                                    const json& expected_geo) {
    const json doc = rules(session.sources().data_root);
    if (!world_position.is_array() || world_position.size() != 2) unavailable(MSG_POSITION);
    const float x = single(world_position[0]);
    const float z = single(world_position[1]);

    // 1.-2. A settled local map of the expected world, and the converter's code.
    check_map_and_code(session, map, doc, expected_world, expected_geo);
    const json& world = value_of(map, "world_data_key");
    const json& geo = value_of(map, "geo_data_key");
    const json& version = value_of(doc, "source_version");

    // 3. The conversion component's update state on the character entity.
    Reading read{session, doc};
    const mini_torvek::CharacterContext current = context ? *context : session.current_context();
    const std::uint64_t entity = current.chain[3];
    const std::uint64_t entity_class = read.pointer(entity);
    const FieldOffsets& base_fields = session.fields(read.pointer(entity_class + 88), session.schema("EntityBase"));
    const std::uint64_t states = read.follow(entity, base_fields, "ComponentUpdateStates");
    // The update states are ComponentUpdateState values of two bytes
    // (hasValue, state); the presence flag is a byte index into them and
    // names an entry's hasValue byte.
    const std::uint64_t length = read.array_length(states, "ComponentUpdateState[]", 2, UPDATE_STATE_LIMIT);
    const auto presence = integer_field(doc, "map_convert_presence_flag");
    if (!presence || *presence < 0 || *presence % 2 != 0 || static_cast<std::uint64_t>(*presence) >= length * 2) {
        unavailable(MSG_NOT_PRESENT);
    }
    if (!read.flag(states + 32 + static_cast<std::uint64_t>(*presence), MSG_NOT_PRESENT)) unavailable(MSG_NOT_PRESENT);

    // 4. Component -> calculator -> converter and height source.
    const FieldOffsets& entity_fields = session.fields(entity_class, class_schema(doc, "SingularEntity"));
    const std::uint64_t component = read.follow(entity, entity_fields, "MapConvertUIComponent");
    const FieldOffsets& component_fields = read.fields(component, "MapConvertUIComponent");
    const std::uint64_t calculator = read.follow(component, component_fields, "calc");
    const FieldOffsets& calculator_fields = read.fields(calculator, "MapPositionCalculator");
    const std::uint64_t converter = read.follow(calculator, calculator_fields, "mapCoordinationConverter");
    const std::uint64_t source = read.follow(calculator, calculator_fields, "heightMapSource");
    const FieldOffsets& converter_fields = read.fields(converter, "MapCoordinatesConverter");
    const FieldOffsets& source_fields = read.fields(source, "HeightMapSource");
    if (read.follow(component, component_fields, "heightMapSource") != source || read.follow(converter, converter_fields, "heightMapSource") != source) {
        unavailable(MSG_HEIGHT_SOURCE);
    }
    if (read.flag(Reading::at(source, source_fields, "isDisposed"), MSG_DISPOSED)) unavailable(MSG_DISPOSED);
    const std::optional<std::string> source_geo = session.map_key(Reading::at(source, source_fields, "geoDataKey"), "GeoDataKey");
    if (!source_geo || json(*source_geo) != geo || (!expected_geo.is_null() && json(*source_geo) != expected_geo)) unavailable(MSG_HEIGHT_GEO);

    // 5. Bounds and resolution; edges count as inside.
    const HeightGrid g = grid(read, Reading::at(source, source_fields, "bounds"), Reading::at(source, source_fields, "resolution"));
    const auto [min_x, min_z, size_x, size_z] = g.bounds;
    if (!std::isfinite(min_x) || !std::isfinite(min_z) || !std::isfinite(size_x) || !std::isfinite(size_z) || !(size_x > 0) || !(size_z > 0) ||
        g.resolution[0] <= 0 || g.resolution[1] <= 0) {
        unavailable(MSG_BOUNDS);
    }
    const float max_x = min_x + size_x;
    const float max_z = min_z + size_z;
    if (x < min_x || x > max_x || z < min_z || z > max_z) unavailable(MSG_OUTSIDE);

    // 6. The cell, and the height data repeating the source's grid.
    const std::int64_t cell_x = cell(x, min_x, size_x, g.resolution[0]);
    const std::int64_t cell_z = cell(z, min_z, size_z, g.resolution[1]);
    const std::uint64_t data = read.follow(source, source_fields, "heightMapData");
    const FieldOffsets& data_fields = read.fields(data, "ManagedHeightMapData");
    if (!(grid(read, Reading::at(data, data_fields, "bounds"), Reading::at(data, data_fields, "heightMapResolution")) == g)) {
        unavailable(MSG_DATA_BOUNDS);
    }
    const bool quantized = read.flag(Reading::at(data, data_fields, "useQuantizeHeight"), MSG_STORAGE_FLAG);

    // 7. The one sample.
    const std::uint32_t element_size = quantized ? 2 : 4;
    const std::uint64_t heights = read.follow(data, data_fields, quantized ? "quantizedHeights" : "rawHeights");
    if (heights == 0) unavailable(MSG_ARRAY_SHAPE);
    const std::uint64_t samples = read.array_length(heights, quantized ? "UInt16[]" : "Single[]", element_size, HEIGHT_SAMPLE_LIMIT);
    const auto index = static_cast<std::uint64_t>(cell_x + cell_z * g.resolution[0]);
    if (samples != static_cast<std::uint64_t>(g.resolution[0]) * static_cast<std::uint64_t>(g.resolution[1]) || index >= samples) {
        unavailable(MSG_ARRAY_SHAPE);
    }
    const std::string sample = session.watch(heights + 32 + index * element_size, element_size);
    float height = 0;
    if (quantized) {
        const std::string range = session.watch(Reading::at(data, data_fields, "minHeight"), 4) + session.watch(Reading::at(data, data_fields, "maxHeight"), 4);
        const float low = f32_of(range), high = f32_of(range, 4);
        std::uint16_t q = 0;
        std::memcpy(&q, sample.data(), 2);
        const float fraction = static_cast<float>(q) / 65535.0f;
        const float span = high - low;
        const float scaled = fraction * span;
        height = scaled + low;
    } else {
        height = f32_of(sample);
    }
    if (!std::isfinite(height)) unavailable(MSG_ARRAY_SHAPE);

    // 8. The converter's matrix, padding and scale.
    const std::string matrix_bytes = session.watch(Reading::at(converter, converter_fields, "worldToMap"), 64);
    const std::string padding_bytes = session.watch(Reading::at(converter, converter_fields, "worldPosPadding"), 8);
    const std::int32_t scale = i32_of(session.watch(Reading::at(converter, converter_fields, "camToSourceTexScale"), 4));
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = f32_of(matrix_bytes, 4 * static_cast<std::size_t>(i));
    const float pad[2] = {f32_of(padding_bytes), f32_of(padding_bytes, 4)};
    if (scale <= 0 || !std::all_of(std::begin(m), std::end(m), [](float v) { return std::isfinite(v); }) || !std::isfinite(pad[0]) ||
        !std::isfinite(pad[1])) {
        unavailable(MSG_MATRIX);
    }

    // 9. The map point, each operation in single precision in this order.
    const float s = static_cast<float>(scale);
    const auto axis = [&](int c) {
        const float a = x * m[c];
        const float b = height * m[4 + c];
        const float d = z * m[8 + c];
        const float sum = ((a + b) + d) + m[12 + c];
        const float padded = sum + pad[c];
        return padded * s;
    };
    const float map_x = axis(0);
    const float map_y = axis(1);

    const json& identity = value_of(map, "identity");
    return {{"confirmed", true},
            {"source", PROJECTION_SOURCE},
            {"source_ref", RULES_REF},
            {"source_hash", value_of(doc, "source_hash")},
            {"source_version", version},
            {"coordinate_space", "current-map"},
            {"map_position", {map_x, map_y}},
            {"world_position", {x, z}},
            {"terrain_height", height},
            {"height_sample_index", index},
            {"height_sample_storage", quantized ? "UInt16" : "Single"},
            {"world_data_key", world},
            {"geo_data_key", *source_geo},
            {"viewing_channel", value_of(map, "viewing_channel")},
            {"observed_at", value_of(map, "captured_at")},
            {"process_started_at", value_of(map, "process_started_at")},
            {"character_id", value_of(identity, "character_id")},
            {"session_id", value_of(map, "session_id")},
            {"source_roots",
             {{"MapConvertUIComponent", hex_address(component)},
              {"MapPositionCalculator", hex_address(calculator)},
              {"MapCoordinatesConverter", hex_address(converter)},
              {"HeightMapSource", hex_address(source)}}},
            {"native_calls", 0},
            {"static_world_projection", false},
            {"objective_arrival_confirmed", false}};
}

world_targets::WorldProjection world_projection() {
    return [](MapMemorySession& session, const json& map, const json& position, const mini_torvek::CharacterContext& context, const json& world,
              const json& geo) { return WorldProjectionProof{project_current_world_position(session, map, position, &context, world, geo)}; };
}

}  // namespace torvek2::typed_region_movement
