#pragma once
// One image or font of the page's asset folder, read for the page as a
// data: URL. The caller names only a relative path under `assets/`; the root
// is always the resource folder of this process.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::size_t MAX_ASSET_BYTES = 4'194'304;

inline constexpr std::string_view MSG_ASSET_PAYLOAD = "UI 자산 요청에는 path만 필요합니다.";
inline constexpr std::string_view MSG_ASSET_PATH_REQUIRED = "동봉 UI 자산 경로가 필요합니다.";
inline constexpr std::string_view MSG_ASSET_PATH_INVALID = "잘못된 UI 자산 경로입니다.";
inline constexpr std::string_view MSG_ASSET_TYPE = "UI 이미지·글꼴만 읽을 수 있습니다.";
inline constexpr std::string_view MSG_ASSET_LINKED = "UI 자산 경로에 링크가 있습니다.";
inline constexpr std::string_view MSG_ASSET_OUT_OF_RANGE = "동봉 UI 자산 범위를 벗어났습니다.";
inline constexpr std::string_view MSG_ASSET_NOT_REGULAR = "UI 자산은 일반 파일이어야 합니다.";
inline constexpr std::string_view MSG_ASSET_TOO_LARGE = "UI 자산 크기 제한을 초과했습니다.";
inline constexpr std::string_view MSG_ASSET_PATH_CHANGED = "읽는 중 UI 자산 경로가 변경되었습니다.";
inline constexpr std::string_view MSG_ASSET_CONTENT_CHANGED = "읽는 중 UI 자산 크기 또는 내용이 변경되었습니다.";

// The media type served for an asset name, or nothing for a type not served.
std::optional<std::string_view> ui_asset_media_type(std::string_view name);

// {"path"} -> {"path", "data_url"}. Refusals raise MiniError with the messages
// above; a missing file raises std::filesystem::filesystem_error.
nlohmann::json read_ui_asset(const nlohmann::json& payload,
                             const std::optional<std::filesystem::path>& resources = std::nullopt);

namespace detail {
// Called between the read's steps ("checked": after the file was inspected,
// before it is opened; "opened": after the open file was compared, before it
// is read). Lets tests change the file at exactly those moments.
using UiAssetStepHook = std::function<void(std::string_view step)>;
nlohmann::json read_ui_asset(const nlohmann::json& payload, const std::optional<std::filesystem::path>& resources,
                             const UiAssetStepHook& hook);
}  // namespace detail

}  // namespace mini_torvek
