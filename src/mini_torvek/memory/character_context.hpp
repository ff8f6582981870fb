#pragma once
// The controlled character's objects, reached through the client's own chain
// of current objects from its integration singleton: static singleton data,
// the singleton, its system containers, the singular entity, and the entity's
// identity and quest components. Every object on the way is class-checked
// against the character layout's declarations, and the read is refused when
// the client has hot-patched the getter the chain stands in for.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class Reader;

struct CharacterContext {
    std::uint64_t identity_pointer = 0;
    std::uint64_t quest_pointer = 0;
    // static data of the singleton class, singleton, system containers,
    // singular entity, identity component, quest component
    std::array<std::uint64_t, 6> chain{};

    bool operator==(const CharacterContext&) const = default;
};

// The class of a layout entry, found through its class slots (the first
// slot whose class has the entry's name and namespace).
namespace detail {
std::uint64_t class_of(Reader& reader, std::uint64_t base, const nlohmann::json& entry);
// Declared field name to offset, after checking the field count and each
// declared field's name, owner, offset and reference type.
std::map<std::string, std::int32_t> fields(Reader& reader, std::uint64_t klass, const nlohmann::json& entry);
}  // namespace detail
// The hot-patch guard: the wrapper class at `wrapper_slot_rva` must be the
// client's patch wrapper and none of `patch_slots` below the wrapper array's
// length may hold an entry.
void check_patch_guard(Reader& reader, std::uint64_t base, const nlohmann::json& guard);
// The same walk, reporting instead of raising: a wrapper slot that holds
// another class, no patch table, a patch table over 100,000 entries, or a
// listed slot below its length that holds an entry. Read failures still
// raise, so each caller decides what an unreadable guard means. `word`
// reads the table's words (the reader's plain reads when empty), so a
// caller can guard every word the answer rests on.
enum class PatchGuardState { Clean, WrapperChanged, TableMissing, TableTooLong, PatchPresent };
using WordReader = std::function<std::uint64_t(std::uint64_t address)>;
PatchGuardState patch_guard_state(Reader& reader, std::uint64_t base, std::uint64_t wrapper_slot_rva, const nlohmann::json& patch_slots,
                                  const WordReader& word = {});
// Follows the chain; `plan` is the character layout document.
CharacterContext active_context(Reader& reader, std::uint64_t base, const nlohmann::json& plan);

}  // namespace mini_torvek
