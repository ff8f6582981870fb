#pragma once
// The life port's input side, as far as built: the step rules that open the
// crafting menu's processing tab and the life-skill list, checked before any
// step is taken.
//
// Threads: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek {

class RuleSnapshot;

namespace life {

inline constexpr std::string_view MSG_BAD_VISIT_STEPS = "가공 준비 선택 규칙의 단계가 잘못되었습니다.";
inline constexpr std::string_view MSG_BAD_GATHER_OPEN_STEPS = "채집 준비 선택 규칙의 단계가 잘못되었습니다.";

// The route `processing.visit.prepared` (default "menu", "tab"): 2 to 12
// steps of "menu" or "tab", beginning with the one "menu" and ending with
// "tab"; MiniError otherwise.
std::vector<std::string> visit_steps(const RuleSnapshot& rules);
// The route `life.gather.open.prepared` (default "profile", "tab",
// "category"): 3 to 12 steps of "profile", "tab" or "category", beginning
// with the one "profile", ending with "category", with a "tab"; MiniError
// otherwise.
std::vector<std::string> gather_open_steps(const RuleSnapshot& rules);

}  // namespace life
}  // namespace mini_torvek
