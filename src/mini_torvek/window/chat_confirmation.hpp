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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/ocr_pipeline.hpp"

namespace mini_torvek {

class AutomationConnector;
class AutomationService;
class FocusedOCR;
class GameUiSettingsReader;
class GameWindow;
class InputScope;
class Store;
class UiRouteRuntime;
struct UiRouteSnapshot;

// The class shares its name with the connector's view of a confirmation;
// the namespace keeps the two apart.
namespace chat_confirmation {

inline constexpr std::string_view MSG_ALREADY_PREPARED = "같은 확인 요청을 다시 열지 않습니다.";
inline constexpr std::string_view MSG_POPUP_ALREADY_OPEN =
    "이미 열려 있거나 판독할 수 없는 승인창을 새 확인 요청으로 승인하지 않습니다.";
inline constexpr std::string_view MSG_CHANGED_BEFORE_APPROVAL = "채팅 승인 전 사용자 입력/창/요청 변경 · 재전송하지 않습니다.";
inline constexpr std::string_view NOTE_WAITING = "가방 확인 · AI 채팅 승인창 대기";
inline constexpr std::string_view NOTE_UNMATCHED = "가방 확인 · 요청 문구와 일치하는 AI 채팅 승인창 확인 중";
inline constexpr std::string_view NOTE_APPROVED = "가방 확인 · AI 채팅 보내기 승인 · 전송 결과와 캐릭터 수신 대기";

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
    base::Seconds confirmation_timeout{};  // the rules' "confirmation_timeout_seconds"
};
// The shipped rules (LayoutError / std::runtime_error when unusable).
PopupRules popup_rules();

// Where one OCR result of the popup area stands for `message`.
PopupState popup_state(const OcrResult& result, std::string_view message, const PopupRules& rules);
PopupState popup_state(const OcrResult& result, std::string_view message);

class ChatConfirmation;

// What the confirmation needs of the engine controller.
struct Controller {
    AutomationConnector* connector = nullptr;
    Store* store = nullptr;
    // The engine's one route runtime; it must be prepared.
    std::shared_ptr<UiRouteRuntime> coordinate_runtime;
    // Fails when the host connection closed or another instance runs.
    std::function<void()> execution_guard;
    // The page's status line.
    std::function<void(const std::string&)> status;
    // The running job's automation service, or null when no job runs.
    std::function<AutomationService*()> busy_service;
    // While a quest item owns the input: the sender of the approval key
    // (key, guard test, reserve step) -> whether it was sent. Answers an
    // empty sender otherwise. Optional.
    using Dispatch =
        std::function<bool(const std::string& key, const std::function<bool()>& guard, const std::function<void()>& reserve)>;
    std::function<Dispatch(ChatConfirmation&)> identity_confirmation_dispatch;
    // Where the private window reads time, the game's saved UI settings and
    // text (absent: the system clock, the default folder, the shipped model).
    base::Clock* clock = nullptr;
    std::shared_ptr<GameUiSettingsReader> ui_settings_reader;
    std::function<std::shared_ptr<FocusedOCR>()> make_ocr;
};

class ChatConfirmation {
public:
    // `check`: the caller's currency test (throws to end the request);
    // `approve`: the caller's approval step, run once right before the key.
    ChatConfirmation(Controller& controller, std::string message, std::function<void()> check,
                     std::function<void()> approve);
    ~ChatConfirmation();
    ChatConfirmation(const ChatConfirmation&) = delete;
    ChatConfirmation& operator=(const ChatConfirmation&) = delete;

    const std::string& message() const { return message_; }
    // 32 lower-case hexadecimal digits, random.
    const std::string& request_id() const { return request_id_; }
    // The rules' time-out plus 15 s: the connector's deadline.
    base::Seconds timeout() const { return timeout_; }
    bool prepared() const { return prepared_; }
    bool approval_attempted() const { return approval_attempted_; }
    AutomationService* parent() const { return parent_; }
    // The guarded game window `prepare` readied (null before).
    const std::shared_ptr<GameWindow>& window() const { return window_; }

    // The caller's check, then the running job's.
    void current();
    // The status line, only when it differs from the last note.
    void note(std::string_view text);
    // Once, right before the command is launched; fails unless the popup is
    // proven absent. The input lock stays held until `close`.
    void prepare();
    // One observation and at most one approval while the command runs.
    void poll(const std::function<bool()>& still_pending);
    // Releases the input lock; safe after a failed or missing `prepare`.
    void close();

private:
    struct Observation {
        PopupState state = PopupState::absent;
        std::optional<std::uint32_t> stamp;
    };
    std::optional<Observation> observe();
    void require_same_snapshot();

    Controller& controller_;
    std::string message_;
    std::function<void()> check_;
    std::function<void()> approve_;
    std::string request_id_;
    PopupRules rules_;
    base::Seconds timeout_{};
    AutomationService* parent_ = nullptr;

    std::unique_ptr<InputScope> lock_;
    std::unique_ptr<AutomationService> service_;
    std::shared_ptr<GameWindow> window_;
    std::shared_ptr<FocusedOCR> ocr_;
    std::shared_ptr<const UiRouteSnapshot> snapshot_;
    NormalizedRegion roi_{};
    std::string confirm_key_;
    Controller::Dispatch dispatch_;
    bool prepared_ = false;
    bool approval_attempted_ = false;
    std::optional<std::string> last_note_;
};

}  // namespace chat_confirmation
}  // namespace mini_torvek
