#pragma once
// Dismissal of the game's full-screen overlays. Route modules call
// `recover_fullscreen_popup` at their checkpoints and the automation service
// calls it once when a job starts. It drains a chain of recognised overlays
// one after the other, pressing only the authored way out of each: the
// attendance board's Skip, the background beside the attendance greeting,
// the Stella popup's X (or, when the user asked for it, one card and its
// confirmation), the cooperative completion popup's Confirm, the weekly
// cooperative report's Close and the ESC key for event notices. It never
// joins, buys, sends a generic ESC or closes a screen it does not know.
//
// Its only lasting state is the Stella pick receipt on the game window: a
// card is pressed at most once per receipt, and the receipt is retired only
// on positive evidence that the route is back on its own screen.
//
// Every press goes through the service's guarded input without waiting for
// the user: a busy user only delays the drain by retry intervals. A press
// that keeps failing to close its overlay is given up after a few tries, so
// a misread screen never receives presses for the rest of a job.
//
// Threads: the job's worker thread; the receipt is read and written only by
// drains on that thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {

class AutomationService;

namespace fullscreen_popup {

inline constexpr std::string_view MSG_BANDS_MISSING = "준비된 팝업 판독 영역이 없습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_STELLA_BANDS_MISSING = "스텔라 선택 판독 영역이 없습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_TARGET_MISSING = "준비된 팝업 동작 좌표가 없습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_CONFIRM_RESERVATION_CHANGED =
    "스텔라 인물 선택 예약이 바뀌어 확정 요청을 보내지 않았습니다.";
inline constexpr std::string_view MSG_CARD_AGAIN = "이미 전송했을 수 있는 스텔라 인물을 다시 선택하지 않습니다.";
inline constexpr std::string_view MSG_POPUP_STUCK = "같은 전체 화면 팝업이 닫히지 않아 자동 입력을 멈춥니다: ";
inline constexpr std::string_view STATUS_SUFFIX = " · 닫힘 확인 후 기존 작업 계속";
// Presses of one action on one kind within a drain before it is given up.
inline constexpr int MAX_PRESSES_PER_ACTION = 5;

// What the drain does on a frame: press the kind's way out, a Stella card,
// the Stella confirm, or nothing yet.
enum class PopupMove { wait, close, card, confirm };
struct PopupAction {
    PopupMove move = PopupMove::wait;
    int card = 0;  // the card of a card or confirm press
    bool operator==(const PopupAction&) const = default;
};

// The user's choice from a stored preference value: an integer 0 to 3 (a
// boolean does not count); anything else is 0.
int stella_choice_value(const nlohmann::json& preference);
// The preference `popup.stella_choice` of the service's store.
int stella_choice(AutomationService& service);

// The Stella action for a receipt, a phase ("recommend", "select" or absent)
// and the preference; `now` decides whether a selected card has had its
// time to move the popup on.
PopupAction stella_action(const std::optional<PopupStellaReceipt>& receipt, const std::optional<std::string>& phase,
                          int preference, base::MonoTime now, base::Seconds choice_settle);

// Timers from the execution rules, with their defaults.
base::Seconds settle_time(std::string_view kind);
base::Seconds choice_settle_time();
base::Seconds confirm_settle_time();
base::Seconds retry_interval();
base::Seconds poll_interval();

// The status label of a sent press, without the common suffix.
// `receipt_before`: whether a receipt existed before this press.
std::string press_label(std::string_view kind, const PopupAction& action, bool receipt_before);

// The window's receipt; one made on another window (handle or process) is
// dropped here.
std::optional<PopupStellaReceipt>& window_receipt(GameWindow& window);

// The receipt step run right before a Stella press (after every check):
// refuses a confirm without a fresh selection and any second card with
// InputInterrupted, else records the press on the window's receipt.
void reserve_stella_press(GameWindow& window, const PopupAction& action, base::MonoTime now);

// Retires the window's Stella receipt after the caller saw its own screen
// again. True when a receipt was retired; false without window or receipt.
bool acknowledge_popup_return(AutomationService& service);

// Drains the recognised overlays on the game (see the head of this file).
// True when one was present and the drain ran to its end; false without a
// usable window or frame, when a drain already runs on the service, when
// the game is not in front or nothing is recognised.
bool recover_fullscreen_popup(AutomationService& service, const GameFrame* image = nullptr);

// Makes every job's preparation end with `recover_fullscreen_popup` (the
// service answers false until a drain is installed). The controller's service
// factory calls it when it is built.
void install_popup_drain();

}  // namespace fullscreen_popup
}  // namespace mini_torvek
