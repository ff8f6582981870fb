#pragma once
// The page the window shows, built in memory as one document from the page
// folder `web-ui` of a resource folder: stylesheets and the one script are
// inlined under a fresh nonce, a strict security policy is inserted, and every
// image or font reference points at the asset origin or becomes a data URI.
// Anything that could load outside code makes the build fail.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mini_torvek {

using AssetManifest = std::set<std::string>;

inline constexpr std::size_t MAX_PAGE_DOCUMENT_BYTES = 2'000'000;

inline constexpr std::string_view MSG_ASSET_ROOT_LINKED = "동봉 UI 자산 루트에 링크가 있습니다.";
inline constexpr std::string_view MSG_ASSET_FOLDER_MISSING = "동봉 UI 자산 폴더가 없습니다.";
inline constexpr std::string_view MSG_ASSET_TREE_LINKED = "동봉 UI 자산에 링크가 있습니다.";
inline constexpr std::string_view MSG_EXTERNAL_ASSET = "외부 UI 자산은 사용할 수 없습니다: ";
inline constexpr std::string_view MSG_ASSET_MISSING = "동봉 UI 자산 누락/범위 이탈: ";
inline constexpr std::string_view MSG_ASSET_NOT_IN_MANIFEST = "허용되지 않은 동봉 UI 자산";
inline constexpr std::string_view MSG_ASSET_FORMAT = "허용되지 않은 UI 자산 형식";
inline constexpr std::string_view MSG_STYLESHEET_MISSING = "동봉 스타일시트가 없습니다.";
inline constexpr std::string_view MSG_EXTERNAL_STYLE = "외부 스타일 로드는 사용할 수 없습니다.";
inline constexpr std::string_view MSG_SCRIPT_REFUSED = "허용되지 않은 UI 스크립트";
inline constexpr std::string_view MSG_EXECUTABLE_HTML = "허용되지 않은 HTML 실행 요소";
inline constexpr std::string_view MSG_POLICY_MISSING = "UI 보안 정책을 삽입하지 못했습니다.";
inline constexpr std::string_view MSG_DOCUMENT_TOO_LARGE = "동봉 UI가 WebView2 메모리 문서 크기 한도를 넘었습니다.";
inline constexpr std::string_view MSG_PAGE_UNREADABLE = "동봉 UI 파일을 읽을 수 없습니다.";
// Followed by the file's name.
inline constexpr std::string_view MSG_PAGE_NOT_UTF8 = "동봉 UI 파일이 UTF-8 텍스트가 아닙니다: ";

// Relative paths ('/'-separated) of every image and font file of a page folder.
// Refusals: std::invalid_argument with the messages above.
AssetManifest asset_paths(const std::filesystem::path& root);

// True when `uri` names a file of the manifest under the asset origin, with no
// query, no fragment and no empty, "." or ".." segment.
bool allowed_asset_uri(std::string_view uri, const AssetManifest& manifest);

// The security policy of a document built with `nonce`.
std::string content_security_policy(std::string_view nonce);

// The finished document for a resource folder (the program's own when none
// is given). Every failure is std::invalid_argument with one of the messages
// above; no partial document is ever returned. A built document carries the
// policy as the first element of its head that can load anything, and no
// event handler attribute or script URL as the browser reads them.
std::string page_html(const std::optional<std::filesystem::path>& resources = std::nullopt);

}  // namespace mini_torvek
