#include "mini_torvek/window/windows.hpp"

#include "platform/process_memory.hpp"

namespace mini_torvek {

std::string process_image_path(std::uint32_t pid, platform::ProcessMemoryApi& api) {
    const auto opened = api.open_process(pid, platform::PROCESS_QUERY_LIMITED_INFORMATION);
    if (opened.handle == 0) return {};
    const platform::ScopedProcessHandle handle(api, opened.handle);
    auto image = api.query_full_process_image_name(handle.get());
    if (image.error != platform::ERROR_SUCCESS) return {};
    return std::move(image.text);
}

std::string process_image_path(std::uint32_t pid) { return process_image_path(pid, platform::system_process_memory()); }

std::string process_image_name(std::uint32_t pid, platform::ProcessMemoryApi& api) {
    const std::string path = process_image_path(pid, api);
    // Windows gives the Win32 form with backslashes; the stand-in here gives
    // a POSIX path.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string process_image_name(std::uint32_t pid) { return process_image_name(pid, platform::system_process_memory()); }

}  // namespace mini_torvek
