#pragma once
// Where the quest engine's files are: its read-only data root (the folder
// whose `data` folder holds catalogs, UI maps and source pins) and the
// user-data folder it writes run records into. These are the quest engine's
// own folders, apart from the host's: the data root follows the code of the
// selected engine update, the host's resources do not.
//
// Nothing is cached: every call decides afresh. Threads: any.

#include <filesystem>
#include <functional>
#include <string_view>

namespace torvek2::paths {

inline constexpr std::string_view MSG_DATA_ROOT_REQUIRED = "data_root_required";

// `relative` below the data root a reader was handed. An empty root (a
// reader opened without one) raises ValueRefusal MSG_DATA_ROOT_REQUIRED
// rather than reading against the working folder.
std::filesystem::path below(const std::filesystem::path& data_root, std::string_view relative);

// The data root: the selected update's integrated-engine folder while the
// engine runs an activated update, else the packaged content folder (the
// parent of the host's resources). Never creates, lists or checks anything.
std::filesystem::path root();

// The user-data folder, absolute, link-free and created when missing: the
// host's data root handed to the engine child, else TORVEK_MAIN_DATA, else
// `user-data` beside the executable (each variable only when not empty).
// Raises the refusals of mini_torvek::contained_directory unchanged.
std::filesystem::path user_data();

// Replaces the data root's source while it lives (tests point the engine at
// a folder of their own). Scopes nest; the innermost wins.
class RootSourceScope {
public:
    explicit RootSourceScope(std::function<std::filesystem::path()> source);
    ~RootSourceScope();
    RootSourceScope(const RootSourceScope&) = delete;
    RootSourceScope& operator=(const RootSourceScope&) = delete;

private:
    std::function<std::filesystem::path()> previous_;
};

}  // namespace torvek2::paths
