// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// One loaded map bundle and the rules a picked destination must keep: the
// bundle folder's three-file check, the validation of a stored map-move
// payload (every validation hashes its map image again), the movement
// request made from it, the live check against a map snapshot, the uv/map
// transform, coordinate pairs, a snapshot's owner and its freshness.
//
// A bundle describes the map as its author saw it; the live game stays the
// authority, so a game build other than the bundle's is reported by
// `version_status`, never refused.
//
// Threads: an `Atlas` is read-only once loaded and may be shared freely.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace torvek_map {

// Every refusal of a bundle or a payload, with its Korean text.
class MapRequestError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view MSG_BUNDLE_SCHEMA = "지도 묶음 스키마를 지원하지 않습니다.";
inline constexpr std::string_view MSG_BUNDLE_FILES = "지도 묶음 파일 구성이 다릅니다.";
inline constexpr std::string_view MSG_BUNDLE_INTEGRITY = "지도 묶음 파일 무결성 오류: ";
inline constexpr std::string_view MSG_COORDINATE_SCHEMA = "지도 좌표 스키마 오류";
inline constexpr std::string_view MSG_OUT_OF_MAP = "지도 범위 밖입니다.";
inline constexpr std::string_view MSG_PAIR_NEEDED = "좌표 두 값이 필요합니다.";
inline constexpr std::string_view MSG_BAD_COORDINATE = "유효한 좌표가 아닙니다.";
inline constexpr std::string_view MSG_NO_OWNER = "현재 연결 근거가 없습니다.";
inline constexpr std::string_view MSG_UNKNOWN_MARKER = "선택한 NPC/던전의 배치 근거가 없습니다.";
inline constexpr std::string_view MSG_UNKNOWN_RESOURCE = "해당 지도 이미지가 없습니다. 리소스에 맞는 지도 타일이 필요합니다.";
inline constexpr std::string_view MSG_VERSION_MISMATCH = "게임 버전이 다릅니다. 기존 자료로 계속 운용하며 현재 지도와 좌표를 확인합니다.";
inline constexpr std::string_view MSG_VERSION_KEPT = "기존 지도 자료로 운용합니다.";
inline constexpr std::string_view MSG_PAYLOAD_FORM = "지도 큐 형식 오류";
inline constexpr std::string_view MSG_OTHER_BUNDLE = "해당 목적지를 선택한 지도 묶음을 보존 위치에서 불러와 주세요.";
inline constexpr std::string_view MSG_PLAIN_MOVES_ONLY = "일반 지도 이동 요청만 허용합니다.";
inline constexpr std::string_view MSG_DESTINATION_FORM = "목적지 형식 오류";
inline constexpr std::string_view MSG_WORLD_MAP = "월드맵에서는 지역을 먼저 선택해 주세요.";
inline constexpr std::string_view MSG_IMAGE_CHANGED = "선택 이후 지도 이미지가 변경됐습니다.";
inline constexpr std::string_view MSG_ASSET_PATH = "지도 자산 경로 오류";
inline constexpr std::string_view MSG_IMAGE_HASH = "지도 이미지 해시가 일치하지 않습니다.";
inline constexpr std::string_view MSG_SPOT_DIFFERS = "NPC/던전 배치와 선택 좌표가 다릅니다.";
inline constexpr std::string_view MSG_OWNER_FORM = "현재 연결 정보 오류";
inline constexpr std::string_view MSG_MAP_NOT_READY = "현재 지도 배치가 준비되지 않았습니다.";
inline constexpr std::string_view MSG_MAP_DIFFERS = "지역·리소스·지도 크기가 선택한 이미지와 다릅니다.";
inline constexpr std::string_view MSG_OWNER_CHANGED = "선택 이후 캐릭터/게임 연결이 바뀌었습니다.";

// A pair of finite numbers: a list of exactly two (MSG_PAIR_NEEDED), each an
// integer or floating number, booleans not (MSG_BAD_COORDINATE).
std::array<double, 2> coordinate_pair(const nlohmann::json& value);

// uv (u rightwards, v downwards, both 0 to 1) as a map position of a square
// map `world_size` wide: [(u − 0.5) × size, (0.5 − v) × size]
// (MSG_OUT_OF_MAP outside the map or for a size that is not finite and
// positive).
std::array<double, 2> uv_to_map(const nlohmann::json& uv, const nlohmann::json& world_size);

// [pid, process start time, character id] of a snapshot (null for none);
// MSG_NO_OWNER when the pid is not an integer above 0 or a text is empty.
nlohmann::json snapshot_owner(const nlohmann::json& snapshot);

// True when the snapshot's `captured_at` is an ISO time with a time zone
// and now minus it lies within −0.5 s and 5 s inclusive.
bool snapshot_fresh(const nlohmann::json& snapshot, base::WallTime now);

class Atlas {
public:
    // Loads and checks `bundle` (a bundle folder); reading and JSON errors
    // and missing keys propagate as they are.
    explicit Atlas(const std::filesystem::path& bundle);

    const std::filesystem::path& root() const { return root_; }
    const nlohmann::json& bundle() const { return bundle_; }
    const nlohmann::json& manifest() const { return manifest_; }
    const std::map<std::string, nlohmann::json>& maps() const { return maps_; }
    const std::map<std::string, nlohmann::json>& markers() const { return markers_; }
    std::string id() const { return bundle_.at("bundle_id").get<std::string>(); }

    const nlohmann::json& marker(const nlohmann::json& key) const;
    const nlohmann::json& resource(const std::string& name) const;
    // {bundle_id, source_version, version_mismatch, blocked false, note}.
    nlohmann::json version_status(const nlohmann::json& observed = nullptr) const;
    // An independent, checked copy of a map-move payload.
    nlohmann::json validate(const nlohmann::json& payload) const;
    // The movement request of a payload (validated first).
    nlohmann::json request(const nlohmann::json& payload) const;
    // The target's map position on the live map of `snapshot`.
    std::array<double, 2> verify_current(const nlohmann::json& payload, const nlohmann::json& snapshot,
                                         base::WallTime now) const;
    // A checked coordinate payload; the owner is the snapshot's when fresh.
    nlohmann::json select(const std::string& resource, const nlohmann::json& uv, const nlohmann::json& snapshot,
                          base::WallTime now) const;

private:
    std::filesystem::path root_;
    nlohmann::json bundle_;
    nlohmann::json manifest_;
    std::map<std::string, nlohmann::json> maps_;
    std::map<std::string, nlohmann::json> markers_;
};

}  // namespace torvek_map
