#include "mini_torvek/core/engine_payload_selection.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "platform/fs.hpp"
#include "platform/shared_library.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex selection_mutex;
std::optional<json> selection;  // guarded by selection_mutex
std::atomic<bool> loaded_any{false};

std::optional<json> current_selection() {
    std::lock_guard lock(selection_mutex);
    return selection;
}

}  // namespace

std::string component_path(const std::string& name, bool package) {
    std::string folders;
    std::string last = name;
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
        last = name.substr(dot + 1);
        folders = name.substr(0, dot);
        for (char& c : folders) {
            if (c == '.') c = '/';
        }
    }
    std::string out = folders;
    if (package) out += (out.empty() ? "" : "/") + last;
    return (out.empty() ? "" : out + "/") + last + std::string(platform::SHARED_LIBRARY_SUFFIX);
}

void select_engine_payload(const json& chosen) {
    std::lock_guard lock(selection_mutex);
    if (chosen.is_null()) {
        selection.reset();
    } else {
        selection = chosen;
    }
}

std::optional<fs::path> active_root() {
    const auto s = current_selection();
    if (!s) return std::nullopt;
    return fs::path(s->at("root").get<std::string>());
}

std::optional<fs::path> native_resource_root(const std::string& name) {
    if (name != "local-ai") throw std::runtime_error(std::string(MSG_UNKNOWN_HOST_RESOURCE));
    const auto s = current_selection();
    if (!s || !s->contains("local_model_root") || !(*s)["local_model_root"].is_string()) return std::nullopt;
    return fs::path((*s)["local_model_root"].get<std::string>()) / "local-ai";
}

LoadedComponent load_component(const std::string& name) {
    const auto s = current_selection();
    const json* record = nullptr;
    if (s && s->contains("modules") && (*s)["modules"].contains(name)) record = &(*s)["modules"][name];
    if (!record) throw std::runtime_error(std::string(MSG_COMPONENT_MISSING) + name);
    if (!record->is_object() || !record->contains("path") || !record->contains("sha256")) {
        throw std::runtime_error(std::string(MSG_COMPONENT_FORMAT));
    }
    const fs::path path = fs::path(s->at("root").get<std::string>()) / (*record)["path"].get<std::string>();
    // The file is opened once: the bytes hashed are the bytes loaded.
    std::shared_ptr<platform::ReadOnlyFile> file;
    std::string digest;
    try {
        file = std::make_shared<platform::ReadOnlyFile>(path);
        base::Sha256 sha;
        std::string block(1 << 20, '\0');
        std::uint64_t at = 0;
        for (;;) {
            const std::size_t got = file->read_at(at, block.data(), block.size());
            if (got == 0) break;
            sha.update(std::string_view(block.data(), got));
            at += got;
        }
        digest = sha.finish_hex();
    } catch (const std::system_error&) {
        throw std::runtime_error(std::string(MSG_COMPONENT_CHANGED) + path.string());
    }
    if (digest != (*record)["sha256"].get<std::string>()) {
        throw std::runtime_error(std::string(MSG_COMPONENT_CHANGED) + path.string());
    }
    LoadedComponent out;
    out.path = path;
    out.file = file;
    out.library = std::make_shared<platform::SharedLibrary>(*file, path);
    out.entry = out.library->symbol("torvek_engine_component");
    if (!out.entry) throw std::runtime_error(std::string(MSG_COMPONENT_FORMAT));
    loaded_any = true;
    return out;
}

bool component_loaded() { return loaded_any; }

}  // namespace mini_torvek
