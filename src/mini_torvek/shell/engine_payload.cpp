#include "mini_torvek/shell/engine_payload.hpp"

#include <mutex>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/engine_payload_selection.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;
namespace uf = update_format;

namespace {

std::mutex selected_mutex;
std::optional<json> selected;  // guarded by selected_mutex

[[noreturn]] void refuse_payload(std::string_view message, const std::string& detail = {}) {
    throw std::runtime_error(std::string(message) + detail);
}

uf::Document read_document(const fs::path& path) {
    const fs::path checked = uf::no_links(path);
    platform::ReadOnlyFile file(checked);
    return uf::read_json(file.read_at_most(uf::MAX_MANIFEST_BYTES + 1));
}

bool valid_component_name(const std::string& name) {
    static const std::regex form(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*)");
    if (!std::regex_match(name, form)) return false;
    const std::string first = name.substr(0, name.find('.'));
    return first == "torvek2" || first == "torvek_map";
}

// Verifies the installed local-model files the update reuses; answers
// whether any was verified.
bool verify_host_resources(const fs::path& update_root, const fs::path& install_root) {
    const uf::Document release = read_document(update_root / "resources" / "engine-release.json");
    if (!release.is_object()) refuse_payload(MSG_HOST_RESOURCES_FORM);
    if (!release.contains("host_resources")) return false;
    const uf::Document& resources = release["host_resources"];
    if (!resources.is_object()) refuse_payload(MSG_HOST_RESOURCES_FORM);
    bool any = false;
    for (auto it = resources.begin(); it != resources.end(); ++it) {
        const std::string name = it.key();
        try {
            uf::safe_relative("resources/" + name, false);
        } catch (const UpdatePackageError&) {
            refuse_payload(MSG_UNKNOWN_HOST_RESOURCE);
        }
        const uf::Document& record = it.value();
        if (!name.starts_with("local-ai/") || !record.is_object()) refuse_payload(MSG_UNKNOWN_HOST_RESOURCE);
        const fs::path file = install_root / "resources" / name;
        std::error_code ec;
        const auto identity = platform::file_identity(uf::no_links(file));
        const bool sized = identity && !identity->is_directory && !identity->is_link && record.contains("bytes") &&
                           record["bytes"].is_number_unsigned() &&
                           fs::file_size(file, ec) == record["bytes"].get<std::uint64_t>() && !ec;
        if (!sized) refuse_payload(MSG_HOST_RESOURCE_SIZE, name);
        if (!record.contains("sha256") || !record["sha256"].is_string() ||
            uf::sha_file(file) != record["sha256"].get<std::string>()) {
            refuse_payload(MSG_HOST_RESOURCE_HASH, name);
        }
        any = true;
    }
    return any;
}

json verify_components(const fs::path& payload) {
    const uf::Document manifest = read_document(payload / "manifest.json");
    if (!manifest.is_object() || !manifest.contains("schema") || !uf::integer_equals(manifest["schema"], 1) ||
        !manifest.contains("engine_api") || !uf::integer_equals(manifest["engine_api"], uf::ENGINE_API) ||
        !manifest.contains("modules") || !manifest["modules"].is_object()) {
        refuse_payload(MSG_PAYLOAD_REQUIRED);
    }
    const uf::Document& modules = manifest["modules"];
    if (!modules.contains("torvek2") || !modules.contains("torvek_map")) refuse_payload(MSG_PAYLOAD_ROOTS);
    json table = json::object();
    for (auto it = modules.begin(); it != modules.end(); ++it) {
        const std::string name = it.key();
        if (!valid_component_name(name)) refuse_payload(MSG_COMPONENT_NAME);
        const uf::Document& record = it.value();
        if (!record.is_object() || !record.contains("package") || !record["package"].is_boolean()) {
            refuse_payload(MSG_COMPONENT_FORMAT);
        }
        const std::string derived = component_path(name, record["package"].get<bool>());
        if (!record.contains("path") || !record["path"].is_string() || record["path"].get<std::string>() != derived) {
            refuse_payload(MSG_COMPONENT_PATH, name);
        }
        uf::safe_relative("resources/integrated-engine/" + derived);
        const fs::path file = payload / derived;
        const auto identity = platform::file_identity(uf::no_links(file));
        if (!identity || identity->is_directory || !record.contains("sha256") || !record["sha256"].is_string() ||
            record["sha256"].get<std::string>().size() != 64 || uf::sha_file(file) != record["sha256"].get<std::string>()) {
            refuse_payload(MSG_COMPONENT_HASH, name);
        }
        table[name] = {{"package", record["package"].get<bool>()}, {"path", derived},
                       {"sha256", record["sha256"].get<std::string>()}};
    }
    return table;
}

fs::path payload_folder(const fs::path& update_root) {
    return uf::no_links(update_root / "resources" / "integrated-engine");
}

}  // namespace

json verify_engine_payload(const fs::path& update_root, const fs::path& install_root) {
    const fs::path payload = payload_folder(update_root);
    const bool host_verified = verify_host_resources(update_root, install_root);
    json modules = verify_components(payload);
    return json{{"root", payload.string()},
                {"modules", std::move(modules)},
                {"local_model_root", host_verified ? json((install_root / "resources").string()) : json()}};
}

std::optional<json> activate_engine_payload(const std::optional<fs::path>& update_root, const fs::path& install_root) {
    if (!update_root || update_root->empty()) return std::nullopt;
    std::lock_guard lock(selected_mutex);
    if (selected) {
        if (fs::path((*selected)["root"].get<std::string>()) != payload_folder(*update_root)) refuse_payload(MSG_PAYLOAD_SWITCH);
        return selected;
    }
    json chosen = verify_engine_payload(*update_root, install_root);
    if (component_loaded()) refuse_payload(MSG_PROGRAM_COMPONENT_LOADED);
    selected = std::move(chosen);
    return selected;
}

}  // namespace mini_torvek
