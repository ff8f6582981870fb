#pragma once
// Prepares a route boundary: reads the screen's live state from the game's
// UI model once, compiles that one scene's variants and binds them into the
// route runtime, so that every later input of the scene consumes only a
// prepared reference. Nothing of it is persisted.
//
// Threads: the job's worker thread.
//
// Named as coords/prepared_route_state, which compiles the variants: one route
// boundary, its read here and its compilation there.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/memory/route_state_reader.hpp"

namespace mini_torvek {

class UiRouteRuntime;
class RouteWindow;

inline constexpr std::string_view MSG_STATE_PREPARATION_OWNER_CHANGED = "상태 준비 중 작업·사용자 입력 세대가 변경됐습니다.";
inline constexpr std::string_view MSG_STATE_UNPREPARED = "현재 선택 상태를 준비하지 못했습니다: ";

struct RouteStateRequest {
    std::stop_token cancel = {};
    std::optional<std::string> module = std::nullopt;
    std::optional<std::string> target = std::nullopt;
    RouteSessionFactory reader = {};  // empty: the route-state session
    OwnerGuardFactory owner = {};     // empty: always owned
};

// The bound variant of `scene` with its default selector. A pending read, a
// value error (a layout that cannot be built included) or an OS error while
// reading, compiling or binding becomes ObservationUnavailable
// MSG_STATE_UNPREPARED + reason; InputInterrupted MSG_STATE_PREPARATION_OWNER_CHANGED
// when the owner's scope changed meanwhile; cancellation, the runtime's own
// InputInterrupted and CoordinatePreparationRequired pass unchanged. Nothing
// is bound on any failure.
PreparedBundle prepare_route_state(UiRouteRuntime& runtime, RouteWindow& window, const std::string& scene,
                                   const RouteStateRequest& request = {});

}  // namespace mini_torvek
