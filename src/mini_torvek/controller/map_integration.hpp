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

#include <array>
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

inline constexpr std::string_view MSG_NO_MAP_DATA = "지도 자료가 없습니다.";
inline constexpr std::string_view MSG_NO_VALID_MAP = "유효한 지도 자료가 없습니다.";
inline constexpr std::string_view MSG_NO_VALID_MAP_BUNDLE = "유효한 지도 자료가 없습니다. 원본 묶음을 확인해 주세요.";
inline constexpr std::string_view MSG_BUNDLE_PICK_FORM = "지도 묶음 선택 형식 오류";
inline constexpr std::string_view MSG_BUNDLE_FOLDER_AGAIN = "이 목적지를 저장한 이전 지도 묶음 폴더를 다시 불러와 주세요.";
inline constexpr std::string_view MSG_IMAGE_PICK_FORM = "지도 이미지 선택 형식 오류";
inline constexpr std::string_view MSG_BUNDLE_NOT_LOADED = "선택한 지도 묶음이 로드되지 않았습니다.";
inline constexpr std::string_view MSG_ENQUEUE_WHILE_EDITING = "Ondri씨 상세 설정은 해당 항목 저장으로 제출해 주세요.";
inline constexpr std::string_view MSG_RELOAD_WHILE_EDITING = "상세 설정을 닫은 뒤 지도 자료를 교체해 주세요.";
inline constexpr std::string_view MSG_RELOAD_PICK = "목록의 지도 묶음을 선택해 주세요.";
inline constexpr std::string_view MSG_RELOAD_OTHER_CONTENT = "같은 지도 묶음 ID에 서로 다른 내용이 있습니다.";
inline constexpr std::string_view MAP_READ_PATH = "기존 현재 캐릭터/root 읽기 · 현재 클래스/필드/소유권 검증";
inline constexpr std::string_view MAP_MISSING =
    "실내·인스턴스·변형 지도와 추가 지역의 이미지/지역 연결, 화면 OCR 대체 판독기 미구현";

// The page's map bundle actions.
inline constexpr std::array<std::string_view, 8> MAP_ACTIONS = {
    "map_atlas_state",   "map_atlas_bundle", "map_atlas_image",   "map_atlas_enqueue",
    "map_atlas_move",    "map_atlas_stop",   "map_atlas_bundles", "map_atlas_reload"};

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
