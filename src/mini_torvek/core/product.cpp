#include "mini_torvek/core/product.hpp"

#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool version_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool text_equals(const json& doc, const char* key, std::string_view expected) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool int_equals(const json& doc, const char* key, long long expected) {
    auto it = doc.find(key);
    // A boolean never counts as a number.
    return it != doc.end() && (it->is_number_integer() || it->is_number_unsigned()) &&
           it->get<long long>() == expected;
}

std::string text_or_empty(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

const ProductRow* find_product(std::string_view id) {
    for (const auto& row : PRODUCTS) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

const ProductRow& product_row(std::string_view id) {
    const ProductRow* row = find_product(id);
    if (row == nullptr) throw std::invalid_argument(std::string(MSG_UNKNOWN_PRODUCT));
    return *row;
}

std::string current_product() { return std::string(product_row(PRODUCT_ID).id); }

bool valid_version_text(std::string_view text) {
    std::string_view core = text;
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        core = text.substr(0, dash);
        const std::string_view suffix = text.substr(dash + 1);
        if (suffix.empty()) return false;
        for (char c : suffix) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
        }
    }
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = core.find('.', start);
        const auto piece = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!version_number(piece)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

bool valid_revision_text(std::string_view text, std::string_view product) {
    const std::string prefix = "release-" + std::string(product) + "-";
    if (text.substr(0, prefix.size()) != prefix) return false;
    const std::string_view rest = text.substr(prefix.size());
    return rest.size() == 15 && all_digits(rest.substr(0, 8)) && rest[8] == '-' && all_digits(rest.substr(9));
}

json validate_identity(const json& value, std::optional<std::string_view> product) {
    const ProductRow& row = product_row(product ? *product : std::string_view(PRODUCT_ID));
    if (!value.is_object() || !int_equals(value, "schema", 1) || !text_equals(value, "product", row.id) ||
        !text_equals(value, "product_name", row.name) || !int_equals(value, "product_number", row.number) ||
        !text_equals(value, "executable", row.executable) || !int_equals(value, "version_epoch", 2)) {
        throw std::invalid_argument(std::string(MSG_IDENTITY_MISMATCH));
    }
    for (const char* key : {"version", "shared_core_version"}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string() || !valid_version_text(it->get_ref<const std::string&>())) {
            throw std::invalid_argument(std::string(MSG_VERSION_FORM));
        }
    }
    const std::string revision = text_or_empty(value, "revision");
    if (!valid_revision_text(revision, row.id)) throw std::invalid_argument(std::string(MSG_REVISION_FORM));
    if (!text_equals(value, "release_id", revision) || !text_equals(value, "update_id", revision)) {
        throw std::invalid_argument(std::string(MSG_REVISION_DIFFERS));
    }
    return value;
}

json identity_from(const fs::path& resources) {
    return validate_identity(base::read_json_file_strict(resources / "product-info.json"));
}

json identity() { return identity_from(resource_dir()); }

std::string window_title(const std::optional<fs::path>& resources) {
    json ident = identity();
    if (resources) {
        const fs::path info = *resources / "product-info.json";
        const fs::path release = *resources / "engine-release.json";
        std::error_code ec;
        if (fs::exists(info, ec)) {
            ident = validate_identity(base::read_json_file_strict(info));
        } else if (fs::exists(release, ec)) {
            const json doc = base::read_json_file_strict(release);
            const ProductRow& row = product_row(ident.at("product").get<std::string>());
            if (doc.is_object() && text_equals(doc, "product", row.id) &&
                text_equals(doc, "version", row.legacy_version)) {
                return ident.at("product_name").get<std::string>() + " (이전 체계 v" +
                       std::string(row.legacy_version) + ")";
            }
        }
    }
    return ident.at("product_name").get<std::string>() + " v" + ident.at("version").get<std::string>();
}

std::set<std::string> legacy_removals(std::string_view product) {
    const ProductRow& row = product_row(product);
    return {std::string(row.legacy_executable), std::string(row.legacy_helper)};
}

bool same_executable_name(std::string_view actual, std::string_view table_name) {
    constexpr std::string_view WINDOWS_SUFFIX = ".exe";
    std::string expected(table_name);
    if (expected.size() >= WINDOWS_SUFFIX.size() &&
        std::string_view(expected).substr(expected.size() - WINDOWS_SUFFIX.size()) == WINDOWS_SUFFIX) {
        expected.resize(expected.size() - WINDOWS_SUFFIX.size());
        expected += platform::EXECUTABLE_SUFFIX;
    }
    return actual == expected;
}

}  // namespace mini_torvek
