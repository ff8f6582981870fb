#pragma once
// Product identity: which edition this build is, and the checks that the
// shipped product-info.json agrees with it.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// The edition of this build. It never depends on a version or a path.
inline constexpr std::string_view PRODUCT_ID = "main";

// Identity constants of the application layer.
inline constexpr std::string_view PACKAGE_VERSION = "1.1.0";
inline constexpr std::string_view PACKAGE_REVISION = "release-main-20261023-022827";

struct ProductRow {
    std::string_view id;
    std::string_view name;
    int number;
    std::string_view executable;
    std::string_view legacy_executable;
    std::string_view legacy_version;
    std::string_view helper;
    std::string_view legacy_helper;
};

inline constexpr ProductRow PRODUCTS[] = {
    {"mini", "Torvek 미니 26호", 26, "Torvek 미니 26호.exe", "Torvek-미니.exe", "1.1.26",
     "Torvek 미니 26호 구성요소.exe", "Torvek-미니-구성요소.exe"},
    {"main", "torvek-app", 27, "torvek-app.exe", "Torvek.exe", "2.1.27", "mcp/torvek-mcp.exe",
     "mcp/Torvek-MCP.exe"},
};

inline constexpr std::string_view MSG_UNKNOWN_PRODUCT = "지원하지 않는 제품 ID입니다.";
inline constexpr std::string_view MSG_IDENTITY_MISMATCH = "제품 이름·호수·식별자가 일치하지 않습니다.";
inline constexpr std::string_view MSG_VERSION_FORM = "제품 또는 공통 기능 버전 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_REVISION_FORM = "제품의 배포 식별자가 올바르지 않습니다.";
inline constexpr std::string_view MSG_REVISION_DIFFERS = "제품의 배포 식별자가 서로 다릅니다.";

// The row of a product id; nothing when the table has no such row.
const ProductRow* find_product(std::string_view id);
// The row of an id, or std::invalid_argument(MSG_UNKNOWN_PRODUCT).
const ProductRow& product_row(std::string_view id);

// The build's product id, checked against the table.
std::string current_product();

// True for a version text "1.2.3" or "1.2.3-rc.1" (no leading zeros).
bool valid_version_text(std::string_view text);
// True for "release-<product>-DDDDDDDD-DDDDDD".
bool valid_revision_text(std::string_view text, std::string_view product);

// Validates a parsed product-info document (std::invalid_argument with the
// message of the first failing rule) and returns a copy.
nlohmann::json validate_identity(const nlohmann::json& value,
                                 std::optional<std::string_view> product = std::nullopt);

// Reads and validates product-info.json of the resource folder.
nlohmann::json identity();
nlohmann::json identity_from(const std::filesystem::path& resources);

// The window title for the resource folder that the window shows.
std::string window_title(const std::optional<std::filesystem::path>& resources = std::nullopt);

// The program files that a program-delta package may remove for a product.
std::set<std::string> legacy_removals(std::string_view product);

// True when `actual` (a file name as found on disk) is the executable named
// `table_name` in the product table, allowing for this platform's suffix.
bool same_executable_name(std::string_view actual, std::string_view table_name);

}  // namespace mini_torvek
