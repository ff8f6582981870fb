#include "mini_torvek/shell/runtime_checks.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <system_error>

#include "base/digest.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

bool plain_nonempty_file(const fs::path& path) {
    const auto id = platform::file_identity(path);
    return id && id->is_regular && !id->is_link && id->size > 0;
}

using base::ascii_lower;

std::string trim(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

std::string last_component(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Case-folded last path component without '-', '_' and white space (Unicode
// folding and white space alike).
std::string compact(std::string_view name) {
    const std::string folded = base::casefold(last_component(name));
    const auto code_points = base::decode_utf8(folded);
    if (!code_points) return folded;
    std::string out;
    for (const char32_t c : *code_points) {
        if (c == U'-' || c == U'_') continue;
        std::string one;
        base::append_utf8(one, c);
        if (base::trim(one).empty()) continue;  // white space
        out += one;
    }
    return out;
}

// The name without its executable suffix: ".exe", or nothing on systems whose
// executables carry no suffix. Nothing when the name is not an executable's.
std::optional<std::string> executable_stem(const std::string& compact_name) {
    if (compact_name.size() > 4 && compact_name.ends_with(".exe")) return compact_name.substr(0, compact_name.size() - 4);
    if (platform::EXECUTABLE_SUFFIX.empty()) return compact_name;
    return std::nullopt;
}

// The interpreter under which earlier editions ran from their source.
constexpr std::string_view SCRIPT_INTERPRETERS[] = {"python.exe", "pythonw.exe"};

std::atomic<std::shared_ptr<const std::set<std::uint32_t>>> managed_set{
    std::make_shared<const std::set<std::uint32_t>>()};

}  // namespace

PreflightSystem preflight_system(const fs::path& program_folder) {
    PreflightSystem s;
    s.layout = platform::web_runtime_layout(program_folder);
    s.program_folder = program_folder;
    s.zone_identifier = [](const fs::path& p) { return platform::zone_identifier(p); };
    s.dotnet_release = [] { return platform::dotnet_framework_release(); };
    s.windows = platform::is_windows();
    return s;
}

bool zone_mark_blocks(std::string_view text) {
    static const std::regex line(R"(^[ \t]*ZoneId[ \t]*=[ \t]*([34])[ \t]*$)");
    std::string body(text);
    if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string one = body.substr(start, end - start);
        if (!one.empty() && one.back() == '\r') one.pop_back();
        if (std::regex_match(one, line)) return true;
        start = end + 1;
    }
    return false;
}

fs::path runtime_preflight(const PreflightSystem& system) {
    const fs::path runtime = system.layout.runtime_folder;
    if (platform::is_link(runtime)) {
        throw std::runtime_error(std::string(MSG_RUNTIME_LINKED));
    }
    auto marked = [&](const fs::path& file, const std::string& name) {
        const auto mark = system.zone_identifier ? system.zone_identifier(file) : std::nullopt;
        if (mark && zone_mark_blocks(*mark)) {
            throw std::runtime_error(std::string(MSG_ZONE_MARKED) + name + "\n" + std::string(MSG_ZONE_MARKED_TAIL));
        }
    };
    for (const auto& name : system.layout.runtime_files) {
        const fs::path file = runtime / name;
        if (!plain_nonempty_file(file)) {
            throw std::runtime_error(std::string(MSG_RUNTIME_FILE_MISSING) + name +
                                     std::string(MSG_RUNTIME_FILE_MISSING_TAIL));
        }
        marked(file, name);
    }
    for (const auto& rel : system.layout.toolkit_files) {
        const fs::path file = system.program_folder / rel;
        if (!plain_nonempty_file(file)) throw std::runtime_error(std::string(MSG_TOOLKIT_FILE_MISSING) + rel);
        marked(file, fs::path(rel).filename().string());
    }
    if (system.layout.dotnet_required) {
        if (!system.windows) throw std::runtime_error(std::string(MSG_WINDOWS_ONLY));
        const auto release = system.dotnet_release ? system.dotnet_release() : std::nullopt;
        if (!release) throw std::runtime_error(std::string(MSG_DOTNET_UNREADABLE));
        if (!release->number || *release->number < DOTNET_RELEASE_MINIMUM) {
            throw std::runtime_error(std::string(MSG_DOTNET_OLD));
        }
    }
    return fs::canonical(runtime);
}

fs::path runtime_preflight() { return runtime_preflight(preflight_system(install_dir())); }

InstanceLock::InstanceLock(const fs::path& path) {
    const fs::path absolute = platform::absolute_unresolved(path);
    contained_directory(absolute.parent_path());
    if (platform::is_link(absolute)) throw std::runtime_error(std::string(MSG_LOCK_LINKED));
    try {
        file_ = std::make_unique<platform::LockFile>(absolute);
    } catch (const platform::LinkedPathError&) {
        throw std::runtime_error(std::string(MSG_LOCK_LINKED));
    }
    if (!file_->try_lock()) {
        file_.reset();
        throw std::runtime_error(std::string(MSG_WINDOW_ALREADY_OPEN));
    }
}

InstanceLock::~InstanceLock() = default;  // unlocking and closing belong to the lock file

bool profile_folder_name(std::string_view name) {
    static const std::regex form("profile-[0-9a-f]{32}");
    return std::regex_match(name.begin(), name.end(), form);
}

bool remove_profile(const fs::path& folder, const fs::path& root) {
    try {
        const fs::path f = platform::absolute_unresolved(folder);
        const fs::path r = platform::absolute_unresolved(root);
        if (platform::is_link(f) || f.parent_path() != r || !profile_folder_name(f.filename().string())) return false;
        const fs::path owner = f / "owner.txt";
        const fs::path lease = f / "lease.lock";
        if (platform::is_link(owner) || platform::is_link(lease)) return false;
        const auto owner_id = platform::file_identity(owner);
        if (!owner_id || !owner_id->is_regular) return false;
        std::ifstream in(owner, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return false;
        if (text != PROFILE_MARKER) return false;
        const auto lease_id = platform::file_identity(lease);
        if (!lease_id || !lease_id->is_regular) return false;
        if (platform::lock_file_busy(lease)) return false;
        if (platform::tree_has_link(f)) return false;
        platform::remove_tree_no_follow(f);
        return true;
    } catch (const std::exception&) {
        // A profile that cannot be checked or removed now is tried again at
        // the next launch.
        return false;
    }
}

BrowserEnvironment::BrowserEnvironment(const fs::path& runtime_section, const fs::path& runtime) {
    root_ = contained_directory(runtime_section, {"browser-scratch"});
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        remove_profile(it->path(), root_);  // stale profiles of earlier launches; failures leave them
    }
    profile_ = contained_directory(root_, {"profile-" + base::random_hex(32)});
    {
        std::ofstream owner(profile_ / "owner.txt", std::ios::binary | std::ios::trunc);
        owner << PROFILE_MARKER;
        if (!owner) throw std::runtime_error(std::string(MSG_DATA_UNWRITABLE));
    }
    lease_ = std::make_unique<InstanceLock>(profile_ / "lease.lock");
    const fs::path temp = contained_directory(profile_, {"temp"});
    {
        const fs::path probe = profile_ / "write-probe.tmp";
        std::FILE* f = std::fopen(probe.c_str(), "wbx");
        if (f == nullptr) throw std::runtime_error(std::string(MSG_DATA_UNWRITABLE));
        const bool written = std::fwrite("writable", 1, 8, f) == 8;
        const bool closed = std::fclose(f) == 0;
        fs::remove(probe, ec);
        if (!written || !closed) throw std::runtime_error(std::string(MSG_DATA_UNWRITABLE));
    }
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime.string()},
        {"WEBVIEW2_USER_DATA_FOLDER", profile_.string()},
        {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", ""},
        {"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", ""},
        {"TEMP", temp.string()},
        {"TMP", temp.string()},
        {"TMPDIR", temp.string()},
    };
    for (const auto& [name, value] : settings) {
        saved_.emplace_back(name, platform::get_env(name));
        platform::set_env(name, value);
    }
}

BrowserEnvironment::~BrowserEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            platform::set_env(it->first, *it->second);
        } else {
            platform::unset_env(it->first);
        }
    }
    lease_.reset();
    // The browser may still hold files; then the next launch removes it.
    remove_profile(profile_, root_);
}

bool identified_by_name(std::string_view executable_name) {
    const std::string name = compact(executable_name);
    const auto stem = executable_stem(name);
    if (!stem) return false;
    for (const auto& row : PRODUCTS) {
        const auto table = executable_stem(compact(row.executable));
        if (table && *table == *stem) return true;
    }
    static const std::regex family("torvek(미니|mini)?(v?[0-9]+(\\.[0-9]+)*(dev\\.?[0-9]*)?(r[0-9]+)?)?");
    return std::regex_match(*stem, family);
}

bool identified_by_window(std::string_view executable_name, std::string_view title, std::string_view class_name) {
    const std::string exe = ascii_lower(last_component(executable_name));
    if (std::find(std::begin(SCRIPT_INTERPRETERS), std::end(SCRIPT_INTERPRETERS), exe) == std::end(SCRIPT_INTERPRETERS)) {
        return false;
    }
    const std::string cls = ascii_lower(class_name);
    if (cls != "tktoplevel" && cls != "windowsforms10.window" && !cls.starts_with("windowsforms10.window.")) return false;
    const std::string t = ascii_lower(trim(title));
    static const std::regex version("([ \t]+v?[0-9]+(\\.[0-9]+){1,3}(-[A-Za-z0-9.\\-]+)?)?");
    std::vector<std::string> names = {"torvek", "torvek 미니"};
    for (const auto& row : PRODUCTS) names.push_back(ascii_lower(row.name));
    for (const auto& n : names) {
        if (t.starts_with(n) && std::regex_match(t.substr(n.size()), version)) return true;
    }
    return false;
}

void managed_engine_pid(std::uint32_t pid, bool present) {
    // Replaced as a whole, so a reader always sees a complete set.
    auto current = managed_set.load();
    for (;;) {
        auto next = std::make_shared<std::set<std::uint32_t>>(*current);
        if (present) {
            next->insert(pid);
        } else {
            next->erase(pid);
        }
        std::shared_ptr<const std::set<std::uint32_t>> replacement = std::move(next);
        if (managed_set.compare_exchange_weak(current, replacement)) return;
    }
}

std::set<std::uint32_t> managed_engine_pids() { return *managed_set.load(); }

InstanceSources system_instance_sources() {
    return InstanceSources{[] { return platform::process_snapshot(); }, [] { return platform::top_level_windows(); },
                           platform::current_process_id()};
}

std::vector<std::uint32_t> other_mini_processes(const InstanceSources& sources) {
    std::vector<platform::ProcessEntry32W> processes;
    try {
        processes = sources.processes();
    } catch (const std::exception&) {
        throw ObservationUnavailable(MSG_SNAPSHOT_FAILED);
    }
    if (processes.empty()) throw ObservationUnavailable(MSG_SNAPSHOT_EMPTY);
    std::map<std::uint32_t, std::string> names;
    std::set<std::uint32_t> found;
    for (const auto& p : processes) {
        const std::string name = platform::entry_exe_name(p);
        names[p.pid] = name;
        if (p.pid != sources.own_pid && identified_by_name(name)) found.insert(p.pid);
    }
    std::vector<platform::TopLevelWindow> windows;
    try {
        windows = sources.windows();
    } catch (const std::exception&) {
        throw ObservationUnavailable(MSG_WINDOWS_FAILED);
    }
    for (const auto& w : windows) {
        if (w.pid == sources.own_pid || found.count(w.pid)) continue;
        const auto it = names.find(w.pid);
        const std::string exe = it == names.end() ? std::string() : it->second;
        auto cut = [](const std::string& s) { return s.substr(0, std::min<std::size_t>(s.size(), 255)); };
        if (identified_by_name(exe) || identified_by_window(exe, cut(w.title), cut(w.class_name))) found.insert(w.pid);
    }
    const auto managed = managed_engine_pids();
    std::vector<std::uint32_t> out;
    for (auto pid : found) {
        if (!managed.count(pid)) out.push_back(pid);
    }
    return out;
}

std::vector<std::uint32_t> other_mini_processes() { return other_mini_processes(system_instance_sources()); }

void assert_no_other_mini() {
    if (!other_mini_processes().empty()) throw OtherProgramRunning(MSG_OTHER_MINI_RUNNING);
}

}  // namespace mini_torvek
