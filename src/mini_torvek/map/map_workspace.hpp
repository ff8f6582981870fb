// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The current map for the page: the last map snapshot the program read, kept
// in memory with a selection token, and the user's pick on it turned into a
// movement request. Nothing of it is stored on disk, and a static catalog
// entry never counts as current state.
//
// Every read renews the token, so a pick made before the latest read (also
// one published by a running move) is refused and the user reads again.
//
// Threads: written by the map read thread and by a running move's worker
// thread (its publish callback), read by request threads. Every operation
// takes the workspace's own re-entrant lock (re-entered when `observe` is
// called from inside another operation's caller); a caller that also holds
// the controller's lock takes the controller's lock first.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/map/map_movement.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_MAP_WORKSPACE_START = "현재 지도 읽기를 눌러 주세요.";
inline constexpr std::string_view MSG_MAP_WORKSPACE_READ = "현재 지도/캐릭터 위치 읽기 완료";
inline constexpr std::string_view MSG_MAP_WORKSPACE_CLOSED_MAP = "현재 위치 읽기 완료 · 게임 지도를 펼친 뒤 다시 읽어 주세요.";
inline constexpr std::string_view MSG_MAP_WORKSPACE_CLEARED = "작업 초기화 · 현재 지도를 다시 읽어 주세요.";
inline constexpr std::string_view MSG_MAP_QUERY = "지도 조회 조건 오류";
inline constexpr std::string_view MSG_MAP_REFRESH = "지도 표시가 갱신되었습니다. 현재 지도를 다시 읽고 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_POINT_RANGE = "현재 지도 범위 밖의 좌표입니다.";
inline constexpr std::string_view MSG_MAP_PICK_MARKER = "현재 지도 지점을 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_PICK_REGION = "지역 지도에서 실제 이동 지점을 선택해 주세요.";

class MapWorkspace {
public:
    // A movement request and the owner it was picked for.
    struct Pick {
        nlohmann::json request;
        MapOwner owner;
    };

    MapWorkspace();

    // The read state shown on the page.
    void reading(bool busy, std::string message = {}, std::string error = {});
    // Stores a copy of the snapshot and renews the token; also the publish
    // callback of a running move.
    void observe(const nlohmann::json& snapshot);
    // Forgets snapshot and token (after the user's full task reset).
    void clear();
    nlohmann::json summary() const;
    // A copy of the current snapshot, null without one.
    nlohmann::json snapshot() const;
    // The markers that have a detail, filtered and paged; keys are positions
    // in the snapshot's whole marker list.
    nlohmann::json query(const nlohmann::json& search = "", const nlohmann::json& offset = 0,
                         const nlohmann::json& limit = 100) const;
    // A pick on the current map: a marker key or a map point (null when not given).
    Pick selected(const nlohmann::json& token, const nlohmann::json& marker_key, const nlohmann::json& map_point) const;

private:
    // Guards every field below; re-entered by summary(), which query()
    // answers with it held.
    mutable std::recursive_mutex lock_;
    std::optional<nlohmann::json> current_;
    std::string token_;
    bool busy_ = false;
    std::string message_{MSG_MAP_WORKSPACE_START};
    std::string error_;
};

}  // namespace mini_torvek
