#include "mini_torvek/controller/map_integration.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "mini_torvek/core/paths.hpp"
#include "torvek_map/contracts.hpp"

namespace mini_torvek::map_integration {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void refuse(std::string_view message) { throw torvek_map::MapRequestError(std::string(message)); }

bool inside(const fs::path& folder, const fs::path& path) {
    const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && rest != path.end();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The file a bundle names, after the link checks, resolved inside `area`;
// `range` when it is not there or not a plain file.
fs::path contained_file(const fs::path& area, const fs::path& file, std::string_view range) {
    fs::path checked;
    try {
        checked = plain_data_file(file);
    } catch (const std::exception&) {
        refuse(range);
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(checked, ec);
    const fs::path root = fs::weakly_canonical(area, ec);
    if (ec || !inside(root, resolved) || !fs::is_regular_file(resolved)) refuse(range);
    return resolved;
}

void scan(const fs::path& root, const std::string& prefix, BundleScan& out) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    const fs::path real_root = fs::canonical(root, ec);
    for (const fs::path& folder : folders) {
        const std::string key = prefix + folder.filename().string();
        if (linked(folder) || linked(root)) {
            out.errors.emplace_back(key, std::string(MSG_BUNDLE_NOT_PLAIN));
            continue;
        }
        if (!fs::is_directory(folder, ec)) continue;
        if (fs::canonical(folder, ec).parent_path() != real_root) {
            out.errors.emplace_back(key, std::string(MSG_BUNDLE_OUTSIDE));
            continue;
        }
        if (fs::exists(folder / "data" / "bundle.json", ec)) out.roots.push_back({key, folder});
    }
}

}  // namespace

BundleScan find_bundle_roots(const fs::path& resources, const fs::path& data_root) {
    BundleScan out;
    scan(resources / "map-module" / "bundles", "bundled:", out);
    scan(data_root / "map-bundles", "local:", out);
    return out;
}

std::vector<BundleRoot> start_order(const std::vector<BundleRoot>& roots, std::string_view saved_key) {
    std::vector<BundleRoot> out;
    for (const BundleRoot& root : roots) {
        if (root.key == saved_key) out.push_back(root);
    }
    std::vector<BundleRoot> rest;
    for (const BundleRoot& root : roots) {
        if (root.key != saved_key) rest.push_back(root);
    }
    std::sort(rest.begin(), rest.end(), [](const BundleRoot& a, const BundleRoot& b) { return a.key > b.key; });
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

json bundle_view(const torvek_map::Atlas& atlas) {
    json view = atlas.manifest();
    view["bundle"] = atlas.bundle();
    if (!view.contains("icons") || !view["icons"].is_object()) return view;
    for (auto& [key, icon] : view["icons"].items()) {
        if (!icon.is_object() || !icon.contains("path") || !icon["path"].is_string()) refuse(MSG_ICON_FORM);
        const fs::path file = contained_file(atlas.root() / "assets" / "icons", atlas.root() / icon["path"].get<std::string>(),
                                             MSG_ICON_FORM);
        if (file.extension() != ".png" || fs::file_size(file) > ICON_BYTES_MAX) refuse(MSG_ICON_FORM);
        const std::string bytes = bytes_of(file);
        if (icon.value("sha256", std::string()) != base::sha256_hex(bytes)) refuse(MSG_ICON_HASH);
        icon["data_url"] = "data:image/png;base64," + base::base64_encode(bytes);
    }
    return view;
}

json bundle_image(const torvek_map::Atlas& atlas, const std::string& resource) {
    const json& row = atlas.resource(resource);
    if (!row.contains("image") || !row["image"].is_string()) refuse(MSG_IMAGE_RANGE);
    const fs::path file = contained_file(atlas.root() / "assets", atlas.root() / row["image"].get<std::string>(), MSG_IMAGE_RANGE);
    const std::string suffix = lower(file.extension().string());
    if ((suffix != ".png" && suffix != ".webp") || fs::file_size(file) > IMAGE_BYTES_MAX) refuse(MSG_IMAGE_FORM);
    const std::string bytes = bytes_of(file);
    if (row.value("image_sha256", std::string()) != base::sha256_hex(bytes)) refuse(torvek_map::MSG_IMAGE_HASH);
    return {{"data_url", std::string("data:") + (suffix == ".webp" ? "image/webp" : "image/png") + ";base64," +
                             base::base64_encode(bytes)}};
}

}  // namespace mini_torvek::map_integration
