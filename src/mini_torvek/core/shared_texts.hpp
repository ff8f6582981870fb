#pragma once
// Texts that parts of the program which cannot include one another show
// alike: each is written once here, and each part's own message constant
// names it, so that the two never drift apart.

#include <string_view>

namespace mini_torvek::texts {

inline constexpr std::string_view UNCONFIRMED = "미확인";
inline constexpr std::string_view MSG_PROGRAM_CLOSING = "프로그램 종료 중입니다.";
inline constexpr std::string_view MSG_UNSUPPORTED_UI_REQUEST = "지원하지 않는 UI 요청입니다.";
inline constexpr std::string_view MSG_RULES_NOT_APPLIED = "규칙 적용이 완료되지 않았습니다.";
inline constexpr std::string_view MSG_SIGNED_ZIP_CHANGED = "서명 검증 후 업데이트 ZIP이 변경되었습니다.";
inline constexpr std::string_view MSG_QUEST_READ_CANCELLED = "퀘스트 읽기를 취소했습니다.";
inline constexpr std::string_view MSG_QUEST_LIST_PICK = "퀘스트 확인 목록에서 항목을 선택해 주세요.";
inline constexpr std::string_view MSG_NEED_GAME_CLI = "게임 CLI 연결이 필요합니다.";
inline constexpr std::string_view MSG_OCR_MODELS_DAMAGED = "미니 OCR 모델이 없거나 손상되었습니다.";
inline constexpr std::string_view MSG_PREPARE_ROUTE_COORDINATES =
    "화면비 확인을 눌러 전체 경로 좌표를 준비해 주세요. 창 크기/UI 변경 후 다시 확인.";
// The chat line the identity probe sends and looks for.
inline constexpr std::string_view PROBE_CHAT = "(힐끔)";

}  // namespace mini_torvek::texts
