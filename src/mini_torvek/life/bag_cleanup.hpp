// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Material bag cleanup: sells or discards the surplus of one material in the
// bag down to the count the user keeps, through the game's own bag screen
// on prepared references. The stock is read from the game tool before any
// input; the press that performs the sale is guarded by the durable receipt
// `bag_cleanup_pending`, written just before it, so a sale whose outcome is
// unproven is never sent again.
//
// Threads: the port and the runner run on the job's worker thread; the free
// functions are pure.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {

class AutomationService;
class GameFrame;
class UiRouteRuntime;

namespace life {

inline constexpr std::string_view MSG_BAG_CLICK_DEFERRED = "가방정리 입력 보류 · 전송하지 않은 현재 단계 유지";
inline constexpr std::string_view MSG_BAG_SCROLL_DEFERRED = "가방 재료 탭 위치 복귀 보류";
inline constexpr std::string_view MSG_BAG_KEY_DEFERRED = "가방 검색 입력 포커스 보류";
inline constexpr std::string_view MSG_BAG_TEXT_DEFERRED = "가방 검색어/수량 입력 보류";
inline constexpr std::string_view MSG_BAG_STOCK_WAIT = "가방정리 재고 조회 대기 · 판매 입력 없음";
inline constexpr std::string_view MSG_BAG_RESULT_WAIT = " · 검색 결과의 정확한 재료 확인 중 · 판매 입력 없음";
inline constexpr std::string_view MSG_BAG_CLOSE_WAIT = "가방정리 마무리 화면 확인 중 · 판매 재전송 없음";
inline constexpr std::string_view MSG_BAG_RECEIPT_CHANGED = "가방정리 기록 저장 중 사용자 입력/전경 변경 · 처리 미전송";
inline constexpr std::string_view MSG_BAG_CONTEXT_CHANGED =
    "가방정리 입력 문맥 변경 · 현재 화면/재고 재확인 · 이전 판매 재전송 없음";
inline constexpr std::string_view MSG_BAG_OTHER_RECEIPT = "이전 가방정리 판매의 같은 항목에서 마무리해 주세요.";
inline constexpr std::string_view MSG_BAG_BAD_RECEIPT = "이전 가방정리 판매 기록의 수량/단계를 확인해 주세요.";
inline constexpr std::string_view MSG_BAG_NO_TOOL = texts::MSG_NEED_GAME_CLI;
inline constexpr std::string_view MSG_BAG_NO_RUNTIME = "가방 좌표 저장소가 연결되지 않았습니다.";
inline constexpr std::string_view MSG_BAG_NO_WINDOW = "게임 창을 준비한 뒤 가방을 정리합니다.";

inline constexpr std::string_view REASON_KEPT = "보존 수량 이하 · 정리 생략";
inline constexpr std::string_view REASON_LOCKED = "정리 가능한 초과 재료 없음 · 잠금 유지";
inline constexpr std::string_view REASON_UNAVAILABLE = "게임에서 판매/버리기를 제공하지 않는 재료 · 입력 없이 생략";
inline constexpr std::string_view REASON_AFTER_USER = "사용자 입력 이후 초과 수량 없음 · 정리 생략";
inline constexpr std::string_view REASON_DONE = "가방정리 입력 경로 완료";
inline constexpr std::string_view REASON_RESUMED = "이전 처리 마무리 · 재전송 없음";
inline constexpr std::string_view REASON_UNVERIFIED = " · 실제 처리 수량 미확인";

// The checked cleanup parameters {kind, name, category, keep} plus
// `before_count` (the material's units in the bag, locked ones included; 0
// when it has none), `locked` and `quantity` = min(max(0, before_count -
// keep), before_count - locked). MiniError for bad parameters or rows.
nlohmann::json sale_stock(const nlohmann::json& rows, const std::string& name, const std::string& category,
                          std::int64_t keep);

// The bag screen on the prepared scenes `bag.cleanup`, `bag.detail`,
// `bag.warning` and `bag.sale`. Every input carries a guard that holds while
// the context stamp taken by `begin_context` is still the current one (no
// context yet counts as current); an input the service reports unsent
// raises InputInterrupted. The steps are virtual so that a runner can be
// driven through a scripted screen.
class PreparedBagPort {
public:
    // (input-resume generation, window process id, window handle, prepared
    // pool generation).
    using Stamp = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

    explicit PreparedBagPort(AutomationService& service);
    virtual ~PreparedBagPort() = default;

    AutomationService& service() { return service_; }

    virtual void begin_context();
    virtual bool current();
    // The system's last-input stamp.
    virtual std::optional<std::uint32_t> input_stamp();

    // One guarded click on a prepared role; `before_send` runs right before
    // the physical press. The window and UI settings are validated first.
    void click(std::string_view scene, std::string_view role, const nlohmann::json& state,
               const std::function<void()>& before_send = {});
    void type_text(const std::string& text);
    // InputInterrupted unless the service runs, the window saw no new user
    // input, `stamp` is still the last-input stamp, the context is current
    // and the game window is in front.
    virtual void validate_receipt(std::optional<std::uint32_t> stamp);

    // Opens the bag, resets the category strip, filters the materials by
    // `name`, in one coordinate sequence.
    virtual void open_search(const std::string& name);
    // Waits (no time limit) until exactly one result cell shows `name`;
    // returns its role.
    virtual std::string observe_item(const std::string& name);
    // Runs the item's sell or discard dialog with `quantity`; `before_sale`
    // runs right before the press that performs it, `after_sale` after it.
    virtual void sell(const std::string& cell, std::int64_t quantity, const std::function<void()>& before_sale,
                      const std::function<void()>& after_sale);
    // Closes a bag left open: nothing on the plain field, one close click
    // when the header reads "가방", else keeps looking.
    virtual void close_pending();

    // The material rule, set by the runner before selling.
    nlohmann::json policy = nlohmann::json::object();

private:
    Stamp stamp();
    // The stamp; `sync` first counts a finished foreign input.
    Stamp stamp_now(bool sync);
    // Waits for the game window in front, validates the prepared window and
    // captures; `keep` holds the route runtime.
    GameFrame capture_in_front(std::shared_ptr<UiRouteRuntime>& keep);

    AutomationService& service_;
    std::optional<Stamp> context_;
};

// The cleanup of one material on a service.
class BagCleanup {
public:
    BagCleanup(AutomationService& service, PreparedBagPort& port) : service_(service), port_(port) {}
    // {state "complete", quantity 0, reason} when nothing was to be done,
    // else {state "complete", requested_quantity, input_completed}.
    nlohmann::json run(const std::string& name, const std::string& category, std::int64_t keep);

private:
    nlohmann::json read_stock(const nlohmann::json& params);
    nlohmann::json skip(const std::string& label, std::string_view reason, bool after_user = false);
    nlohmann::json finish(const nlohmann::json& receipt, bool resumed);
    nlohmann::json stored_receipt();

    AutomationService& service_;
    PreparedBagPort& port_;
    std::optional<std::uint32_t> stock_stamp_;
};

}  // namespace life
}  // namespace mini_torvek
