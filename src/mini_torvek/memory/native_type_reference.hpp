#pragma once
// Type definition indexes of the supported client revision, read from memory
// alone: a class or value-type handle's data word is the address of its
// record in the loaded metadata's type definition table, so the index is
// (data word - metadata start - table offset) / 88. Every word read goes
// through the session's recording read, so its stability check covers it.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/client_build.hpp"  // the client build this index supports

namespace mini_torvek {

inline constexpr std::uint64_t METADATA_HEADER_SLOT_RVA = 0x11D6BD40;
inline constexpr std::uint64_t METADATA_DATA_SLOT_RVA = 0x11D6BC58;
inline constexpr std::uint64_t TYPE_TABLE_HEADER_OFFSET = 160;
inline constexpr std::uint64_t TYPE_DEFINITION_RECORD = 88;

// What the index needs of a typed read session.
class WatchedSession {
public:
    virtual ~WatchedSession() = default;
    // The session's layout document with its two client pins.
    virtual const nlohmann::json& plan() const = 0;
    // Load address of GameAssembly.dll.
    virtual std::uint64_t base() const = 0;
    // A read the session records for its final stability check.
    virtual std::string watch(std::uint64_t address, std::size_t size) = 0;
};

// The definition index of the type handle at `type_pointer`; a value error
// (MemoryValueError) when the session pins another revision, the handle is
// not a class or value type, the table's extent is odd, or the handle lies
// outside the table.
std::uint64_t type_definition_index(WatchedSession& session, std::uint64_t type_pointer);

}  // namespace mini_torvek
