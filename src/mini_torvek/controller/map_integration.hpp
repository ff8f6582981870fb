#pragma once
// The map bundles as the controller finds and serves them: the bundle roots
// (the shipped bundles, then the user's folder of the data root), the order
// start-up tries them in, and a bundle's manifest and map images as the page
// receives them, every icon and image checked and hashed again on each
// request so that a file changed on disk is refused, never served.
//
// A bundle folder the user drops in that is, or lies below, a link, or that
// resolves outside its root, is skipped and listed with its reason; the
// other bundles still load and the engine still starts.
//
// Threads: pure functions of the files they read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek_map {
class Atlas;
}

namespace mini_torvek::map_integration {

inline constexpr std::string_view MSG_BUNDLE_NOT_PLAIN = "지도 묶음은 일반 로컬 폴더여야 합니다.";
inline constexpr std::string_view MSG_BUNDLE_OUTSIDE = "지도 묶음 폴더 범위 오류";
inline constexpr std::string_view MSG_ICON_FORM = "지도 아이콘 범위/형식 오류";
inline constexpr std::string_view MSG_ICON_HASH = "지도 아이콘 해시 오류";
inline constexpr std::string_view MSG_IMAGE_RANGE = "지도 이미지 범위 오류";
inline constexpr std::string_view MSG_IMAGE_FORM = "지도 이미지 형식/크기 오류";

inline constexpr std::uintmax_t ICON_BYTES_MAX = 262'144;
inline constexpr std::uintmax_t IMAGE_BYTES_MAX = 10'485'760;

struct BundleRoot {
    std::string key;  // "bundled:" or "local:" + the folder's name
    std::filesystem::path folder;
};

struct BundleScan {
    std::vector<BundleRoot> roots;
    std::vector<std::pair<std::string, std::string>> errors;  // (key, error text) of skipped folders
};

// The subfolders holding `data/bundle.json` of `map-module/bundles` in
// `resources` ("bundled:") and of `map-bundles` in `data_root` ("local:"),
// each root in name order, the resources first. A linked folder, or one
// resolving outside its root, is skipped with its error.
BundleScan find_bundle_roots(const std::filesystem::path& resources, const std::filesystem::path& data_root);

// The order start-up tries the roots in: the saved key first, then the
// others by key, descending.
std::vector<BundleRoot> start_order(const std::vector<BundleRoot>& roots, std::string_view saved_key);

// A copy of the merged manifest plus `bundle`, each icon with its
// `data_url` (a PNG inside `assets/icons`, at most 262,144 bytes, of its
// digest); MapRequestError otherwise.
nlohmann::json bundle_view(const torvek_map::Atlas& atlas);

// {data_url} of a map row's image (PNG or WebP in any letter case, inside
// `assets`, at most 10,485,760 bytes, of the row's digest).
nlohmann::json bundle_image(const torvek_map::Atlas& atlas, const std::string& resource);

}  // namespace mini_torvek::map_integration
