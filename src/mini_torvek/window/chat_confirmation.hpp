#pragma once
// Approval of the game's chat send popup, once, for one pending chat command.
//
// When the program writes a chat line through the game's command-line tool,
// the game may ask for approval in a popup and keep the command pending
// until it is answered. A `ChatConfirmation` belongs to exactly one such
// request: `prepare` runs just before the command is launched (it takes the
// process-wide input lock, binds a private automation service to the game
// window and proves that no popup is open yet), `poll` runs about every
// 0.1 s while the command is pending and presses the popup's confirm key at
// most once, and only when the popup shows this request's exact text and
// both buttons; `close` releases the lock in every case. It never presses a
// second time, never resends the command and never clicks a position read
// by OCR.
//
// Threads: everything runs on the thread that sends the chat; that thread
// holds the input lock from `prepare` to `close`, so job inputs of the engine
// wait meanwhile.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/observe/ocr_pipeline.hpp"

namespace mini_torvek {
namespace chat_confirmation {

inline constexpr const char* MSG_ALREADY_PREPARED = "같은 확인 요청을 다시 열지 않습니다.";
inline constexpr const char* MSG_POPUP_ALREADY_OPEN =
    "이미 열려 있거나 판독할 수 없는 승인창을 새 확인 요청으로 승인하지 않습니다.";
inline constexpr const char* MSG_CHANGED_BEFORE_APPROVAL = "채팅 승인 전 사용자 입력/창/요청 변경 · 재전송하지 않습니다.";
inline constexpr const char* NOTE_WAITING = "가방 확인 · AI 채팅 승인창 대기";
inline constexpr const char* NOTE_UNMATCHED = "가방 확인 · 요청 문구와 일치하는 AI 채팅 승인창 확인 중";
inline constexpr const char* NOTE_APPROVED = "가방 확인 · AI 채팅 보내기 승인 · 전송 결과와 캐릭터 수신 대기";

enum class PopupState { absent, unmatched, matching };
const char* popup_state_name(PopupState state);

// The text without any white-space character (Unicode white space included).
std::string compact(std::string_view text);
// The template without its colour markup: `<color>`, `<color=...>` and `</color>`.
std::string strip_colour_tags(std::string_view text);

// The popup's rules as read from the layout rules.
struct PopupRules {
    std::string title;
    std::string message_template;  // one "{}" for the message
    std::string confirm_key;
    double confirmation_timeout_seconds = 0;
};
// The shipped rules (LayoutError / std::runtime_error when unusable).
PopupRules popup_rules();

// Where one OCR result of the popup area stands for `message`.
PopupState popup_state(const OcrResult& result, std::string_view message, const PopupRules& rules);
PopupState popup_state(const OcrResult& result, std::string_view message);

}  // namespace chat_confirmation
}  // namespace mini_torvek
