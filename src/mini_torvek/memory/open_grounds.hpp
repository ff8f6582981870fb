#pragma once
// What an open of the game process rests on beside the process's memory:
// the process itself and the files the open read. Taken before the open and
// asked later whether they still hold, so that an owner may keep an open
// session and make the next one over it instead of opening again.
//
// Threads: belongs to its owner; the process interface it waits through is
// thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process_memory.hpp"

namespace mini_torvek {

class OpenGrounds {
public:
    // A wait handle on `pid` through `api` (the system's when null) and the
    // identities of `files` (links followed), both taken now.
    OpenGrounds(std::uint32_t pid, platform::ProcessMemoryApi* api, const std::vector<std::filesystem::path>& files);
    ~OpenGrounds();
    OpenGrounds(const OpenGrounds&) = delete;
    OpenGrounds& operator=(const OpenGrounds&) = delete;

    // Also compares `file` from now on (one known only once the process is
    // open, such as its image).
    void add_file(const std::filesystem::path& file);
    // True while the process still runs (a process opened after this was
    // taken is then the same one: its pid names no other) and every file is
    // the same, unchanged file it was. A file that was missing never holds.
    bool still_hold() const;

private:
    platform::ProcessMemoryApi* api_;
    platform::ProcessHandle life_ = 0;
    std::vector<std::pair<std::filesystem::path, std::optional<platform::FileIdentity>>> files_;
};

}  // namespace mini_torvek
