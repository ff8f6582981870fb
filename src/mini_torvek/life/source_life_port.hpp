#pragma once
// The life port's input side: the step rules that open the crafting menu's
// processing tab and the life-skill list, checked before any step is taken,
// and the messages of the port's inputs. The operations themselves are
// SourceLife's (life/source_life.hpp); they are defined in this module.
//
// Threads: the step checks are pure; the port runs on the job's worker
// thread only.

#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek {

class RuleSnapshot;

namespace life {

inline constexpr std::string_view MSG_BAD_VISIT_STEPS = "가공 준비 선택 규칙의 단계가 잘못되었습니다.";
inline constexpr std::string_view MSG_BAD_GATHER_OPEN_STEPS = "채집 준비 선택 규칙의 단계가 잘못되었습니다.";

inline constexpr std::string_view MSG_NO_GAME_WINDOW = "게임 창을 준비한 뒤 화면을 관측합니다.";
inline constexpr std::string_view MSG_NO_LIFE_RUNTIME = "생활 원본 좌표 저장소가 연결되지 않았습니다.";
inline constexpr std::string_view MSG_PREPARED_ONLY = "생활 입력은 화면비 확인으로 준비된 좌표만 사용합니다.";
inline constexpr std::string_view MSG_NO_CALCULATION_CONTEXT = "현재 화면/UI 조건의 원본 계산 문맥이 없습니다: ";
inline constexpr std::string_view MSG_GATHER_TARGET_STALE = "채집 경로 중 사용자 입력/화면 변경 · 미전송한 현재 선택 단계 재확인";
inline constexpr std::string_view MSG_CLICK_DEFERRED = "생활 계산 좌표 입력 보류 · 상태 재확인 필요";
inline constexpr std::string_view MSG_LIST_RESET = "가공 목록 · 이전 스크롤 최상단 복귀 후 선택 품목으로 계산 이동";
inline constexpr std::string_view MSG_LIST_CHANGED = "목록 이동 중 화면/UI/사용자 입력 변경 · 현재 목록부터 재확인";
inline constexpr std::string_view MSG_LIST_SCROLL_UNSURE = "목록 스크롤 결과 재확인 · 이전 좌표 사용 안 함";
inline constexpr std::string_view MSG_LIST_RANGE = "가공 목록 계산 스크롤 범위를 다시 확인합니다.";

inline constexpr std::string_view MSG_VISIT_START_UNSEEN = "가공 시작 화면 확인 필요";
inline constexpr std::string_view MSG_TAB_SWITCH_DEFERRED = "가공 탭 전환 입력 보류";
inline constexpr std::string_view MSG_MENU_DEFERRED = "가공 메뉴 입력 보류";
inline constexpr std::string_view MSG_TAB_DEFERRED = "가공 탭 입력 보류";
inline constexpr std::string_view MSG_NOT_LOCAL = "가공 현장 목록이 아니므로 등록·수령하지 않았습니다.";
inline constexpr std::string_view MSG_FACILITY_OWNERSHIP = "선택한 가공 시설 소유권 불일치";
inline constexpr std::string_view MSG_RECIPE_CATALOG = "가공 도감 품목 불일치";
inline constexpr std::string_view MSG_OPENED_DETAIL_DIFFERS = "계산으로 연 상세의 정확 품목·재료가 달라 등록하지 않습니다.";
inline constexpr std::string_view MSG_REGISTER_UNPROVEN = "등록 전 정확 품목·재료 확인 필요";
inline constexpr std::string_view MSG_NO_TAPE_OWNERSHIP = "현재 시설의 준비된 가공 입력 소유권이 없습니다.";
inline constexpr std::string_view MSG_RECIPE_OWNERSHIP = "가공 품목 소유권 불일치";
inline constexpr std::string_view MSG_UNKNOWN_TAPE_ACTION = "등록되지 않은 가공 입력 단계";

inline constexpr std::string_view MSG_GATHER_CATALOG = "채집 도감 품목 불일치";
inline constexpr std::string_view MSG_GATHER_FIELD_UNSEEN = "채집 시작 기본 화면 재확인";
inline constexpr std::string_view MSG_PROFILE_DEFERRED = "채집 프로필 메뉴 입력 보류";
inline constexpr std::string_view MSG_GATHER_SCROLL_DEFERRED = "채집 목록 스크롤 보류 · 위치를 추측해 선택하지 않습니다.";
inline constexpr std::string_view MSG_GATHER_SCROLL_RANGE = "채집 소스 스크롤 진행 범위 불일치";
inline constexpr std::string_view MSG_GATHER_ITEM_OWNERSHIP = "이번 경로에서 선택한 채집 품목 소유권 불일치";
inline constexpr std::string_view MSG_GATHER_SELECTION_CHANGED = "채집 선택 뒤 사용자 입력/창 변경 · 현재 단계 재확인 필요";
inline constexpr std::string_view MSG_GATHER_REQUIREMENT = "채집 레벨 또는 해제 조건이 부족합니다.";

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
