#pragma once
// External coordinate patches: the `coordinates` rows of the execution rules
// correct prepared controls of matching scene variants (move or resize in UI
// units, replace the rectangle, click rectangle or reading rectangle by
// formulas, show, hide, enable or disable). The whole list is applied once
// to a compiled pool, never per click. Every row must take effect somewhere:
// a row that matches nothing fails the whole application, so a stale
// correction cannot linger unnoticed.
//
// Formulas are layout expressions over the rectangles `Original` (the record
// before this row), `Screen` (the client), `SafeArea` (the canvas safe
// rectangle) and, in click and reading formulas only, `Button` (the record's
// new rectangle); a "px" literal is in UI units and scaled by the canvas.
//
// Failures: ExecutionRuleError with the user-facing messages below, a
// LayoutError for a formula rectangle without positive size, an
// ExpressionError for a bad formula. Nothing is half applied.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/prepared_route_geometry.hpp"

namespace mini_torvek {

class RuleSnapshot;

inline constexpr std::string_view MSG_PATCH_UNMATCHED = "현재 준비 경로에 없는 외부 좌표 규칙: ";
inline constexpr std::string_view MSG_PATCH_OUTSIDE_CLIENT = "외부 좌표가 게임 영역 밖입니다: ";
inline constexpr std::string_view MSG_PATCH_CLICK_OUTSIDE = "입력 영역은 버튼 내부여야 합니다: ";
inline constexpr std::string_view MSG_PATCH_READING_OUTSIDE = "판독 영역이 게임 화면 밖입니다: ";

// Case-sensitive shell pattern over the whole name: `*` any run, `?` one
// character, `[...]` one character of the set (ranges a-z, `!` negates).
bool shell_pattern_match(std::string_view pattern, std::string_view name);

// The pool with the rules' patch rows applied; the very same pool when the
// rules carry none. `context` is the pool's canvas.
PreparedRouteGeometryPtr override_prepared(const PreparedRouteGeometryPtr& pool, const CanvasContext& context,
                                           const RuleSnapshot& rules);

}  // namespace mini_torvek
