#include "mini_torvek/core/paths.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <system_error>

#include "base/utf8.hpp"
#include "mini_torvek/core/engine_folders.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

fs::path section(const std::optional<fs::path>& root, const char* name) {
    return contained_directory(root ? *root : data_dir(), {name});
}

}  // namespace

namespace {
std::atomic<bool> engine_child_marked{false};

std::mutex engine_folders_mutex;
std::optional<std::pair<fs::path, fs::path>> engine_folders;  // guarded by engine_folders_mutex

std::optional<std::pair<fs::path, fs::path>> chosen_engine_folders() {
    std::lock_guard lock(engine_folders_mutex);
    return engine_folders;
}
}  // namespace

void set_engine_folders(const fs::path& install, const fs::path& resources) {
    std::lock_guard lock(engine_folders_mutex);
    engine_folders = std::make_pair(install, resources);
}

EngineFolders named_engine_folders() { return chosen_engine_folders(); }

void restore_engine_folders(EngineFolders folders) {
    std::lock_guard lock(engine_folders_mutex);
    engine_folders = std::move(folders);
}

void mark_engine_child() { engine_child_marked = true; }

bool in_engine_child() { return engine_child_marked || platform::get_env("TORVEK_ENGINE_PIPE").has_value(); }

bool runs_as_engine_child() {
    return engine_child_marked || chosen_engine_folders().has_value() || non_empty_env("TORVEK_ENGINE_PIPE").has_value();
}

fs::path install_dir() {
    if (auto chosen = chosen_engine_folders()) return chosen->first;
    if (in_engine_child()) {
        if (auto root = non_empty_env("TORVEK_INSTALL_ROOT")) return fs::weakly_canonical(*root);
    }
    return fs::weakly_canonical(platform::executable_path()).parent_path();
}

fs::path resource_dir() {
    if (auto chosen = chosen_engine_folders()) return chosen->second;
    if (in_engine_child()) {
        if (auto res = non_empty_env("TORVEK_ENGINE_RESOURCES")) return fs::path(*res);
    }
    return install_dir() / "resources";
}

fs::path data_dir() {
    fs::path root;
    // The engine child works in the data root its window host chose, which
    // the host hands over in the child's environment.
    const auto handed = in_engine_child() ? non_empty_env("TORVEK_ENGINE_DATA") : std::nullopt;
    if (handed) {
        root = fs::absolute(*handed);
    } else if (auto chosen = platform::get_env("TORVEK_MAIN_DATA")) {
        root = fs::absolute(*chosen);
    } else {
        root = install_dir() / std::string(DATA_FOLDER_NAME);
    }
    return contained_directory(root);
}

fs::path settings_dir(const std::optional<fs::path>& root) { return section(root, "settings"); }
fs::path logs_dir(const std::optional<fs::path>& root) { return section(root, "logs"); }
fs::path runtime_dir(const std::optional<fs::path>& root) { return section(root, "runtime"); }
fs::path exports_dir(const std::optional<fs::path>& root) { return section(root, "exports"); }

bool linked(const fs::path& path) { return platform::is_link(path); }

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.string()); }

fs::path contained_directory(const fs::path& location, const std::vector<std::string>& parts) {
    const fs::path absolute = platform::absolute_unresolved(location);
    // The text as given is tested: a ".." after a link would otherwise be
    // folded away and the link never seen.
    if (platform::path_or_ancestor_linked(location)) {
        throw std::runtime_error(std::string(MSG_DATA_ROOT_LINKED));
    }
    const std::runtime_error unwritable{std::string(MSG_DATA_UNWRITABLE)};
    fs::path root;
    try {
        fs::create_directories(absolute);
        if (!fs::is_directory(absolute)) throw unwritable;
        root = fs::canonical(absolute);
    } catch (const fs::filesystem_error&) {
        throw unwritable;
    }
    fs::path target = root;
    for (const std::string& part : parts) {
        const fs::path p(part);
        if (part.empty() || part == "." || part == ".." || p.filename() != p || p.has_root_path() ||
            part.find('/') != std::string::npos || part.find('\\') != std::string::npos) {
            throw std::invalid_argument(std::string(MSG_BAD_PART));
        }
        target /= p;
        if (linked(target)) throw std::runtime_error(std::string(MSG_SECTION_LINKED));
        fs::path resolved;
        try {
            fs::create_directories(target);
            if (!fs::is_directory(target)) throw unwritable;
            resolved = fs::canonical(target);
        } catch (const fs::filesystem_error&) {
            throw unwritable;
        }
        if (!platform::lexically_within(resolved, root)) throw std::runtime_error(std::string(MSG_OUT_OF_ROOT));
    }
    return target;
}

fs::path plain_data_file(const fs::path& path) {
    const fs::path absolute = platform::absolute_unresolved(path);
    if (platform::path_or_ancestor_linked(path)) {
        throw std::runtime_error(std::string(MSG_DATA_FILE_LINKED));
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(absolute, ec))) {
        throw std::runtime_error(std::string(MSG_DATA_FILE_IS_FOLDER) + path_text(absolute));
    }
    return absolute;
}

}  // namespace mini_torvek
