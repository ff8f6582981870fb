#pragma once
// Where the program's own browser engine lives and what must be there. On
// Windows this is the fixed WebView2 runtime shipped beside the program, the
// window toolkit's files and the .NET Framework; here it is the installed
// WebKitGTK's helper processes, with no toolkit files and no .NET.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct WebRuntimeLayout {
    std::filesystem::path runtime_folder;
    std::vector<std::string> runtime_files;  // names inside runtime_folder
    std::vector<std::string> toolkit_files;  // paths relative to the program folder
    bool dotnet_required = false;
};

// The layout for a program installed in `program_folder`.
WebRuntimeLayout web_runtime_layout(const std::filesystem::path& program_folder);

// The text of a file's download mark, or nothing when it carries none.
std::optional<std::string> zone_identifier(const std::filesystem::path& file);

// The installed .NET Framework 4 `Release` value: nothing when the key or
// the value cannot be read; a value that is there but is no number has no
// `number`.
struct DotnetRelease {
    std::optional<std::uint64_t> number;
};
std::optional<DotnetRelease> dotnet_framework_release();

// True on Windows.
bool is_windows();

}  // namespace platform
