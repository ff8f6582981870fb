// The page's text exports: names checked, files created beside nothing.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/web/web_host.hpp"

namespace mini_torvek {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Decodes one UTF-8 character at `i`; nothing for a malformed one.
std::optional<char32_t> export_code_point(std::string_view text, std::size_t& i) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    char32_t cp = 0;
    const std::size_t length = base::decode_utf8(begin + i, begin + text.size(), cp);
    if (length == 0) return std::nullopt;
    i += length;
    return cp;
}

}  // namespace

bool valid_export_name(std::string_view name) {
    constexpr std::string_view suffix = ".txt";
    if (!name.ends_with(suffix) || name.find("..") != std::string_view::npos) return false;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < stem.size();) {
        const auto cp = export_code_point(stem, i);
        if (!cp) return false;
        const char32_t c = *cp;
        const bool allowed = (c >= 0xAC00 && c <= 0xD7A3) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '-';
        if (!allowed) return false;
        ++count;
    }
    return count >= 1 && count <= 120;
}

fs::path save_export(const fs::path& location, const json& filename, const json& text) {
    if (!filename.is_string() || !valid_export_name(filename.get_ref<const std::string&>())) {
        throw std::invalid_argument(std::string(MSG_EXPORT_NAME));
    }
    if (!text.is_string()) throw std::invalid_argument(std::string(MSG_EXPORT_TEXT));
    const std::string& name = filename.get_ref<const std::string&>();
    const fs::path folder = exports_dir(location);
    fs::path target = plain_data_file(folder / name);
    if (fs::exists(fs::symlink_status(target))) {
        const std::string stem = name.substr(0, name.size() - 4);
        target = plain_data_file(folder / (stem + "-" + base::random_hex(8) + ".txt"));
    }
    // "x": created here or not at all, so an existing file (or a link put in
    // its place) is never written through.
    std::FILE* file = std::fopen(target.c_str(), "wbx");
    if (file == nullptr) {
        throw fs::filesystem_error("export", target, std::error_code(errno, std::generic_category()));
    }
    const std::string& body = text.get_ref<const std::string&>();
    const bool written = std::fwrite("\xEF\xBB\xBF", 1, 3, file) == 3 &&
                         (body.empty() || std::fwrite(body.data(), 1, body.size(), file) == body.size());
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        throw fs::filesystem_error("export", target, std::error_code(EIO, std::generic_category()));
    }
    return target;
}

}  // namespace mini_torvek
