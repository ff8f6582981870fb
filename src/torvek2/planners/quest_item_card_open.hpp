#pragma once
// The inventory entry to a quest fake item's detail card: the typed reads
// over the caller's open story session that bind a click on the item's row
// or on the HUD inventory button, with the story data file as source. Only
// declared fields, single-cast delegates to the expected owner at pinned
// method offsets, and standard reference dictionaries are read.
//
// Threads: a view belongs to the thread of its session and lives for one
// read.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "torvek2/planners/story_ui_observer.hpp"

namespace torvek2::inventory_entry {

inline constexpr std::int32_t REFERENCE_DICTIONARY_LIMIT = 4096;
inline constexpr std::uint32_t REFERENCE_ENTRY_STRIDE = 24;

inline constexpr std::string_view MSG_MULTICAST = "inventory entry multicast callback unsupported";
inline constexpr std::string_view MSG_CALLBACK_OWNER = "current inventory entry callback owner changed";
inline constexpr std::string_view MSG_DICTIONARY_SHAPE = "inventory model reference dictionary shape changed";
inline constexpr std::string_view MSG_DICTIONARY_FIELDS = "inventory model dictionary fields missing";
inline constexpr std::string_view MSG_DICTIONARY_TYPE = "inventory dictionary reference type changed";
inline constexpr std::string_view MSG_DICTIONARY_STRIDE = "inventory reference dictionary stride changed";
inline constexpr std::string_view MSG_DICTIONARY_CHANGED = "inventory model dictionary changed during read";

class InventoryEntryView : public story_ui::StoryView {
public:
    using StoryView::StoryView;

    // The delegate at `pointer` when it is single-cast, targets `target` and
    // calls the game module's base plus `offset`; MapReadPending
    // MSG_MULTICAST or MSG_CALLBACK_OWNER otherwise.
    std::uint64_t delegate(std::uint64_t pointer, std::uint64_t target, std::uint64_t offset);
    // The (key, value) reference pairs of a standard game dictionary, in slot
    // order, free slots skipped; its version and count watched.
    // MemoryValueError for the dense kind or more than 4,096 entries
    // (MSG_DICTIONARY_SHAPE), an entry without key, value or hash code,
    // keys or values that are no references, a stride other than 24 bytes;
    // MapReadPending MSG_DICTIONARY_CHANGED when the pairs disagree with
    // the count.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reference_pairs(std::uint64_t pointer);
};

}  // namespace torvek2::inventory_entry
