#pragma once
// The static catalog of map destinations (NPCs, map markers, deployment
// points) that the map page browses and a map move can name by id. It is a
// reference only: whether a destination can be reached now, and where it lies
// on screen, always comes from the current game map.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr const char* MOVEMENT_CATALOG_FILE = "movement-catalog.json";
inline constexpr std::string_view MSG_MAP_CATALOG_FORMAT = "지도 도감 형식 오류";
inline constexpr std::string_view MSG_MAP_KIND = "지도 분류 오류";
inline constexpr std::string_view MSG_MAP_SEARCH = "지도 검색 조건 오류";
inline constexpr std::string_view MSG_MAP_PAGE = "지도 페이지 조건 오류";
inline constexpr std::string_view MSG_MAP_DESTINATION_REQUIRED = "지도 목적지를 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_DESTINATION_UNKNOWN = "지도 목적지 정의를 찾지 못했습니다.";
inline constexpr std::string_view MAP_CATALOG_NOTE =
    "정적 배치 도감입니다. 실제 이동 가능 여부/좌표는 현재 게임 지도에서 확인합니다.";

class MovementCatalog {
public:
    // Over `movement-catalog.json` of the resource folder, or another file.
    MovementCatalog();
    explicit MovementCatalog(std::filesystem::path file);
    ~MovementCatalog();
    MovementCatalog(const MovementCatalog&) = delete;
    MovementCatalog& operator=(const MovementCatalog&) = delete;

    // The document. A file that is missing or malformed fails the call and is
    // read again at the next one; once loaded it is kept.
    const nlohmann::json& load_catalog();

    // One page of destinations. `request` may carry `kind` ("all"), `world`
    // (""), `search` (""), `offset` (0) and `limit` (100); absent members take
    // those defaults.
    nlohmann::json query_catalog(const nlohmann::json& request);

    // A copy of the one destination whose id is `key`.
    nlohmann::json destination(const nlohmann::json& key);

private:
    std::filesystem::path file_;
    std::mutex mutex_;  // guards document_
    std::unique_ptr<nlohmann::json> document_;
};

}  // namespace mini_torvek
