#pragma once
// The ranges a stable read rested on (what it read and what it watched),
// merged into address-ordered runs with their bytes, so a later read can
// tell in one batched read whether any of them changed since.
//
// Threads: a value type; the reader it checks belongs to its thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

namespace torvek2::observers {

struct KeptRanges {
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;  // merged, in address order
    std::string bytes;                                        // the runs' bytes, end to end

    // Adds the logged and the watched ranges; false when two of them
    // disagree on a shared byte or a run grows past `run_limit`.
    bool merge(const mini_torvek::Reader::ReadLog& log, std::span<const mini_torvek::MemorySession::Guard> guards,
               std::size_t run_limit);
    // Whether every run holds its bytes now, read in one batched call
    // (`ahead`: through the reader's read-ahead windows where they hold a
    // run). A failed read is a change; a cancelled one raises.
    bool hold(mini_torvek::Reader& reader, bool ahead) const;
};

}  // namespace torvek2::observers
