#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_values.hpp"

namespace mini_torvek {
namespace fullscreen_popup {
namespace {

double dismissal_seconds_between(base::MonoTime from, base::MonoTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int stella_choice_value(const nlohmann::json& preference) {
    if (!preference.is_number_integer()) return 0;  // booleans and reals never count
    const auto value = preference.get<std::int64_t>();
    return value >= 0 && value <= 3 ? static_cast<int>(value) : 0;
}

PopupAction stella_action(const std::optional<PopupStellaReceipt>& receipt, const std::optional<std::string>& phase,
                          int preference, base::MonoTime now, double choice_settle) {
    if (receipt) {
        if (receipt->confirmed || receipt->closing) return {PopupMove::close, 0};
        if (receipt->selected) {
            if (phase == "select") return {PopupMove::confirm, receipt->choice};
            if (phase == "recommend") {
                // The card went out but the popup did not move on: close it
                // rather than choose again.
                const bool waited = receipt->selected_at &&
                                    dismissal_seconds_between(*receipt->selected_at, now) >= choice_settle;
                return waited ? PopupAction{PopupMove::close, 0} : PopupAction{};
            }
            return {};
        }
    }
    if (preference == 0) return {PopupMove::close, 0};
    if (phase == "recommend") return {PopupMove::card, preference};
    if (phase == "select") return {PopupMove::close, 0};
    return {};
}

double settle_seconds(std::string_view kind) {
    const double fallback = kind == "cooperative" || kind == "cooperative_weekly" ? 3.0 : 2.0;
    return execution_rules::number("popup." + std::string(kind) + ".settle", fallback);
}
double choice_settle_seconds() { return execution_rules::number("popup.stella.choice_settle", 2.5); }
double confirm_settle_seconds() { return execution_rules::number("popup.stella.confirm_settle", 0.7); }
double retry_interval_seconds() { return execution_rules::number("popup.retry_interval", 2.0); }
double poll_interval_seconds() { return execution_rules::number("popup.poll_interval", 0.4); }

std::string press_label(std::string_view kind, const PopupAction& action, bool receipt_before) {
    if (kind == "attendance") return "출석부 건너뛰기";
    if (kind == "attendance_intro") return "출석부 인사 연출 다음 단계로 넘기기";
    if (kind == "stella") {
        if (action.move == PopupMove::card) {
            return "스텔라 왼쪽 " + std::to_string(action.card) + "번째 인물 선택 전송 · 현재 선택 화면 확인";
        }
        if (action.move == PopupMove::confirm) return "스텔라 픽 확정 요청 전송 · 같은 요청 재전송 없이 현재 화면 확인";
        return receipt_before ? "스텔라 현재 팝업 닫기 · 미확정 카드/확정 요청 재전송 없음" : "스텔라 픽 선택 없이 닫기";
    }
    if (kind == "cooperative") return "협동 미션 완료 안내 확인";
    if (kind == "cooperative_weekly") return "협동 미션 주간 안내 참여 없이 닫기";
    if (kind == "event") return "이벤트 공지 닫기";
    return std::string(kind);
}

std::optional<PopupStellaReceipt>& window_receipt(GameWindow& window) {
    std::optional<PopupStellaReceipt>& receipt = window.popup_stella_receipt;
    if (receipt && (receipt->identity.hwnd != window.hwnd() || receipt->identity.pid != window.pid())) receipt.reset();
    return receipt;
}

void reserve_stella_press(GameWindow& window, const PopupAction& action, base::MonoTime now) {
    std::optional<PopupStellaReceipt>& receipt = window_receipt(window);
    if (action.move == PopupMove::confirm && (!receipt || !receipt->selected || receipt->confirmed)) {
        throw InputInterrupted(MSG_CONFIRM_RESERVATION_CHANGED);
    }
    if (action.move == PopupMove::card && receipt) throw InputInterrupted(MSG_CARD_AGAIN);
    if (action.move == PopupMove::close && !receipt) return;  // a plain close leaves no receipt
    if (!receipt) {
        receipt = PopupStellaReceipt{};
        receipt->identity = GameWindowIdentity{window.hwnd(), window.pid()};
        receipt->choice = action.card;
    }
    if (action.move == PopupMove::card) {
        receipt->selected = true;
        receipt->selected_at = now;
    } else if (action.move == PopupMove::confirm) {
        receipt->confirmed = true;
    } else if (action.move == PopupMove::close) {
        receipt->closing = true;
    }
}

}  // namespace fullscreen_popup
}  // namespace mini_torvek
