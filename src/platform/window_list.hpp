#pragma once
// The desktop's top-level windows, as the program enumerates them on Windows.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TopLevelWindow {
    std::uintptr_t handle = 0;
    std::uint32_t pid = 0;  // the owning process
    std::string title;       // UTF-8, at most 255 characters
    std::string class_name;  // UTF-8, at most 255 characters
};

// All top-level windows. Throws std::runtime_error when they cannot be listed.
std::vector<TopLevelWindow> top_level_windows();

}  // namespace platform
