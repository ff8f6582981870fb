#pragma once
// Identity of a process as the game's tools need it: the full path of its
// image file and that file's name. Both answer the empty text when the
// process cannot be asked (gone, or running under higher rights), so a
// failed query never names the game.
//
// Threads: keeps no state; callable from any thread.

#include <cstdint>
#include <string>

namespace platform {
class ProcessMemoryApi;
}

namespace mini_torvek {

// The process is opened with the limited query right only and the handle is
// closed on every path.
std::string process_image_path(std::uint32_t pid, platform::ProcessMemoryApi& api);
std::string process_image_path(std::uint32_t pid);

// The part of the image path after its last separator ("" when unreadable).
std::string process_image_name(std::uint32_t pid, platform::ProcessMemoryApi& api);
std::string process_image_name(std::uint32_t pid);

}  // namespace mini_torvek
