#include "torvek2/ui/paths.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "mini_torvek/core/engine_payload_selection.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::paths {

std::filesystem::path below(const std::filesystem::path& data_root, std::string_view relative) {
    if (data_root.empty()) throw ValueRefusal(std::string(MSG_DATA_ROOT_REQUIRED));
    return data_root / relative;
}

namespace {

namespace fs = std::filesystem;

std::mutex source_mutex;
std::function<fs::path()> root_source;  // guarded by source_mutex; empty: the installed layout

std::optional<std::string> non_empty_env(std::string_view name) {
    auto value = platform::get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

fs::path installed_root() {
    if (auto update = mini_torvek::active_root()) return *update;
    return mini_torvek::resource_dir().parent_path();
}

}  // namespace

fs::path root() {
    std::function<fs::path()> source;
    {
        std::lock_guard lock(source_mutex);
        source = root_source;
    }
    return source ? source() : installed_root();
}

fs::path user_data() {
    std::optional<std::string> chosen;
    if (mini_torvek::runs_as_engine_child()) chosen = non_empty_env("TORVEK_ENGINE_DATA");
    if (!chosen) chosen = non_empty_env("TORVEK_MAIN_DATA");
    const fs::path folder =
        chosen ? fs::path(*chosen) : platform::executable_path().parent_path() / std::string(mini_torvek::DATA_FOLDER_NAME);
    return mini_torvek::contained_directory(folder);
}

RootSourceScope::RootSourceScope(std::function<fs::path()> source) {
    std::lock_guard lock(source_mutex);
    previous_ = std::move(root_source);
    root_source = std::move(source);
}

RootSourceScope::~RootSourceScope() {
    std::lock_guard lock(source_mutex);
    root_source = std::move(previous_);
}

}  // namespace torvek2::paths
