#include "mini_torvek/controller/ui_assets.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_PATH_CHARS = 240;

[[noreturn]] void refuse_asset(std::string_view message) { throw MiniError(std::string(message)); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_segment(std::string_view segment) {
    if (segment.empty()) return false;
    const char first = segment.front();
    if (!(ascii_alnum(first) || first == '_' || first == '-')) return false;
    for (char c : segment) {
        if (!(ascii_alnum(c) || c == '_' || c == '.' || c == '-')) return false;
    }
    return segment.back() != '.';
}

}  // namespace

std::optional<std::string_view> ui_asset_media_type(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string suffix(name.substr(dot));
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (suffix == ".png") return "image/png";
    if (suffix == ".jpg" || suffix == ".jpeg") return "image/jpeg";
    if (suffix == ".svg") return "image/svg+xml";
    if (suffix == ".ico") return "image/x-icon";
    if (suffix == ".ttf") return "font/ttf";
    if (suffix == ".woff") return "font/woff";
    if (suffix == ".woff2") return "font/woff2";
    return std::nullopt;
}

nlohmann::json read_ui_asset(const nlohmann::json& payload, const std::optional<fs::path>& resources) {
    return detail::read_ui_asset(payload, resources, {});
}

nlohmann::json detail::read_ui_asset(const nlohmann::json& payload, const std::optional<fs::path>& resources,
                                     const UiAssetStepHook& hook) {
    if (!payload.is_object() || payload.size() != 1 || !payload.contains("path")) refuse_asset(MSG_ASSET_PAYLOAD);
    const auto& value = payload.at("path");
    if (!value.is_string()) refuse_asset(MSG_ASSET_PATH_REQUIRED);
    const std::string& path = value.get_ref<const std::string&>();
    if (!base::valid_utf8(path) || base::utf8_length(path) > MAX_PATH_CHARS || !path.starts_with("assets/")) {
        refuse_asset(MSG_ASSET_PATH_REQUIRED);
    }
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const auto segment = std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
        if (!valid_segment(segment)) refuse_asset(MSG_ASSET_PATH_INVALID);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const auto media_type = ui_asset_media_type(path);
    if (!media_type) refuse_asset(MSG_ASSET_TYPE);

    const fs::path root = platform::absolute_unresolved(resources ? *resources : resource_dir());
    const fs::path file = root / "web-ui" / fs::path(path);
    if (platform::path_or_ancestor_linked(file)) refuse_asset(MSG_ASSET_LINKED);
    if (!platform::lexically_within(fs::weakly_canonical(file), fs::weakly_canonical(root / "web-ui" / "assets"))) {
        refuse_asset(MSG_ASSET_OUT_OF_RANGE);
    }

    const auto checked = platform::file_identity(file);
    if (!checked) {
        throw fs::filesystem_error("cannot read UI asset", file, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (!checked->is_regular || checked->link_count != 1) refuse_asset(MSG_ASSET_NOT_REGULAR);
    if (checked->size > MAX_ASSET_BYTES) refuse_asset(MSG_ASSET_TOO_LARGE);
    if (hook) hook("checked");

    std::optional<platform::ReadOnlyFile> opened;
    try {
        opened.emplace(file);
    } catch (const std::system_error& e) {
        // The last step became a link between the check and the open.
        if (e.code().value() == ELOOP) refuse_asset(MSG_ASSET_PATH_CHANGED);
        throw;
    }
    const auto at_open = opened->identity();
    if (!at_open.is_regular || at_open.link_count != 1 || !at_open.same_file(*checked) ||
        at_open.size != checked->size || at_open.modified_ns != checked->modified_ns ||
        platform::path_or_ancestor_linked(file)) {
        refuse_asset(MSG_ASSET_PATH_CHANGED);
    }
    if (hook) hook("opened");

    const std::string content = opened->read_at_most(MAX_ASSET_BYTES + 1);
    const auto after = opened->identity();
    if (content.size() > MAX_ASSET_BYTES || content.size() != at_open.size || after.size != at_open.size ||
        after.modified_ns != at_open.modified_ns) {
        refuse_asset(MSG_ASSET_CONTENT_CHANGED);
    }
    return {{"path", path},
            {"data_url", "data:" + std::string(*media_type) + ";base64," + base::base64_encode(content)}};
}

}  // namespace mini_torvek
