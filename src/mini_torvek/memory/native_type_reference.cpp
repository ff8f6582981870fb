#include "mini_torvek/memory/native_type_reference.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {

namespace {

std::string pin(const nlohmann::json& plan, const char* key) {
    const auto it = plan.find(key);
    return it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::uint64_t type_definition_index(WatchedSession& session, std::uint64_t type_pointer) {
    const nlohmann::json& plan = session.plan();
    if (pin(plan, "game_assembly_sha256") != PINNED_GAME_ASSEMBLY_SHA256 || pin(plan, "metadata_sha256") != PINNED_METADATA_SHA256) {
        throw MemoryValueError("Current type definition source revision differs");
    }
    const std::string handle = session.watch(type_pointer, 12);
    const std::uint64_t data = little_endian(handle, 0, 8);
    const auto code = static_cast<std::uint8_t>((little_endian(handle, 8, 4) >> 16) & 0xFF);
    if (code != TYPE_VALUETYPE && code != TYPE_CLASS) throw MemoryValueError("Current type is not a definition handle");
    const std::uint64_t header = little_endian(session.watch(session.base() + METADATA_HEADER_SLOT_RVA, 8), 0, 8);
    const std::uint64_t start = little_endian(session.watch(session.base() + METADATA_DATA_SLOT_RVA, 8), 0, 8);
    const std::string extent = session.watch(header + TYPE_TABLE_HEADER_OFFSET, 8);
    const std::uint64_t offset = little_endian(extent, 0, 4);
    const std::uint64_t size = little_endian(extent, 4, 4);
    if (start == 0 || size == 0 || size % TYPE_DEFINITION_RECORD != 0) {
        throw MemoryValueError("Current type definition table extent differs");
    }
    const std::int64_t relative = static_cast<std::int64_t>(data - start - offset);
    if (relative < 0 || static_cast<std::uint64_t>(relative) >= size ||
        static_cast<std::uint64_t>(relative) % TYPE_DEFINITION_RECORD != 0) {
        throw MemoryValueError("Current type handle is outside the definition table");
    }
    return static_cast<std::uint64_t>(relative) / TYPE_DEFINITION_RECORD;
}

}  // namespace mini_torvek
