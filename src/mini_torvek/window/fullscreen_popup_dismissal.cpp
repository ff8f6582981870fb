#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/fullscreen_popup.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
namespace fullscreen_popup {
namespace {

base::Seconds dismissal_time_between(base::MonoTime from, base::MonoTime to) { return base::Seconds(to - from); }

// The prepared bands of the current window as the recogniser takes them
// (name -> [left, top, right, bottom]); every default band must be there.
nlohmann::json dismissal_prepared_bands(UiRouteRuntime& runtime) {
    runtime.ensure_prepared();  // an unprepared pool keeps its own message
    const PreparedBundle* bundle = nullptr;
    try {
        bundle = &runtime.prepared_bundle("popup.bands", nlohmann::json::object());
    } catch (const CoordinatePreparationRequired&) {
        throw CoordinatePreparationRequired(MSG_BANDS_MISSING);
    }
    nlohmann::json bands = nlohmann::json::object();
    constexpr std::string_view prefix = "popup.band.";
    for (const auto& [role, record] : *bundle) {
        if (!role.starts_with(prefix)) continue;
        const nlohmann::json* roi = record.metadata().is_object() && record.metadata().contains("normalized_roi")
                                        ? &record.metadata()["normalized_roi"]
                                        : nullptr;
        if (roi) bands[role.substr(prefix.size())] = *roi;
    }
    for (const auto& [name, region] : default_bands()) {
        if (!bands.contains(name)) throw CoordinatePreparationRequired(MSG_BANDS_MISSING);
    }
    return bands;
}

bool dismissal_has_phase_bands(const nlohmann::json& bands) {
    for (const std::string_view name : STELLA_PHASE_BANDS) {
        if (!bands.contains(std::string(name))) return false;
    }
    return true;
}

// The OS stamp a frame was decided on: the capture's own, else the one read
// just before it.
std::optional<std::uint32_t> dismissal_frame_stamp(const GameFrame& frame, std::optional<std::uint32_t> before) {
    const nlohmann::json& info = frame.info();
    if (info.is_object()) {
        const auto it = info.find("game_frame_input_stamp");
        if (it != info.end() && it->is_number_unsigned()) return it->get<std::uint32_t>();
        if (it != info.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            return static_cast<std::uint32_t>(it->get<std::int64_t>());
        }
    }
    return before;
}

const char* dismissal_move_name(PopupMove move) {
    switch (move) {
        case PopupMove::wait: return "wait";
        case PopupMove::close: return "close";
        case PopupMove::card: return "card";
        case PopupMove::confirm: return "confirm";
    }
    return "wait";
}

// One drain: its episode, frame and bookkeeping. Lives for one call.
class PopupDrain {
public:
    PopupDrain(AutomationService& service, GameWindow& window, std::shared_ptr<UiRouteRuntime> runtime, GameFrame frame)
        : service_(service), window_(window), runtime_(std::move(runtime)), clock_(service.clock()), frame_(std::move(frame)) {}

    ~PopupDrain() {
        service_.set_popup_dismiss_active(false);
        episode_.clear();
        runtime_->release_scene();
    }
    PopupDrain(const PopupDrain&) = delete;
    PopupDrain& operator=(const PopupDrain&) = delete;

    bool run(std::optional<std::uint32_t> stamp) {
        stamp_ = dismissal_frame_stamp(frame_, stamp);
        runtime_->refresh(window_);
        bands_ = dismissal_prepared_bands(*runtime_);
        std::optional<std::string> kind = classify(frame_, bands_);
        if (!kind) {
            field_return();
            return false;
        }
        service_.set_popup_dismiss_active(true);
        context_ = stability_context();
        for (;;) {
            while (kind) {
                service_.check();
                if (!window_.is_foreground()) return true;
                const auto context = stability_context();
                if (context != context_) {
                    episode_.clear();
                    stable_key_.reset();
                    context_ = context;
                }
                const std::optional<bool> stop = consider(*kind);
                if (stop) return *stop;
                kind = next_frame();
            }
            // Nothing recognised: keep watching for a follow-up popup.
            field_return();
            stable_key_.reset();
            presses_.clear();
            const base::MonoTime vanished = clock_.monotonic_now();
            while (!kind) {
                if (dismissal_time_between(vanished, clock_.monotonic_now()) >= retry_interval()) return true;
                service_.check();
                if (!window_.is_foreground()) return true;
                kind = next_frame();
                if (!kind) field_return();
            }
        }
    }

private:
    using Context = std::pair<std::optional<std::int64_t>, std::int64_t>;

    Context stability_context() const { return {window_.layout_generation(), service_.input_resume_generation()}; }

    std::string episode_context(const GameFrame& frame) const {
        return std::to_string(window_.hwnd()) + "/" + std::to_string(window_.pid()) + "/" + std::to_string(frame.width()) +
               "x" + std::to_string(frame.height()) + "/" +
               (window_.layout_generation() ? std::to_string(*window_.layout_generation()) : std::string("-")) + "/" +
               std::to_string(service_.input_resume_generation());
    }

    std::optional<std::string> classify(const GameFrame& frame, const nlohmann::json& bands) {
        const std::string context = episode_context(frame);
        if (std::optional<std::string> kind = episode_.match(*rules_, frame, &bands, context)) return kind;
        std::optional<std::string> kind = detect_popup(*rules_, frame, *service_.ocr(), &bands);
        episode_.remember(*rules_, kind, frame, &bands, context);
        return kind;
    }

    // Retires a receipt once the open field shows again.
    void field_return() {
        if (!window_receipt(window_)) return;
        if (service_.ocr()->field_ready(*rules_, frame_)) window_.popup_stella_receipt.reset();
    }

    std::optional<std::string> next_frame() {
        service_.sleep(poll_interval());
        const std::optional<std::uint32_t> before = last_input_stamp();
        frame_ = window_.capture();
        rules_ = service_.rules();
        stamp_ = dismissal_frame_stamp(frame_, before);
        runtime_->refresh(window_);
        bands_ = dismissal_prepared_bands(*runtime_);
        return classify(frame_, bands_);
    }

    PopupAction decide(const std::string& kind, std::optional<std::string>* phase, int preference) {
        if (kind != "stella") return {PopupMove::close, 0};
        const std::optional<PopupStellaReceipt>& receipt = window_receipt(window_);
        if (preference == 0 && !receipt) return {PopupMove::close, 0};
        if (!dismissal_has_phase_bands(bands_)) throw CoordinatePreparationRequired(MSG_STELLA_BANDS_MISSING);
        *phase = stella_phase(*rules_, frame_, *service_.ocr(), &bands_);
        return stella_action(receipt, *phase, preference, clock_.monotonic_now(), choice_settle_time());
    }

    // One look at a recognised frame: maybe one press. A value ends the drain
    // with that result.
    std::optional<bool> consider(const std::string& kind) {
        const int preference = stella_choice(service_);
        std::optional<std::string> phase;
        const PopupAction action = decide(kind, &phase, preference);
        const std::string key = kind == "stella" && phase ? kind + ":" + *phase : kind;
        const base::MonoTime now = clock_.monotonic_now();
        if (stable_key_ != key) {
            stable_key_ = key;
            stable_since_ = now;
        }
        if (action.move == PopupMove::wait) return std::nullopt;
        base::Seconds settle = settle_time(kind);
        if (kind == "stella" && action.move == PopupMove::card && phase == "recommend") settle = choice_settle_time();
        if (kind == "stella" && phase == "select") settle = confirm_settle_time();
        if (dismissal_time_between(stable_since_, now) < settle) return std::nullopt;
        const bool follows_card = action.move == PopupMove::confirm && last_action_ &&
                                  *last_action_ == std::make_pair(std::string("stella"), PopupMove::card);
        const bool rested = !last_attempt_ || dismissal_time_between(*last_attempt_, now) >= retry_interval();
        if (!rested && !follows_card) return std::nullopt;

        const bool receipt_before = window_receipt(window_).has_value();
        const std::string label = press_label(kind, action, receipt_before);
        int& sent = presses_[{kind, dismissal_move_name(action.move)}];
        if (sent >= MAX_PRESSES_PER_ACTION) throw MiniError(base::concat({MSG_POPUP_STUCK, label}));

        try {
            const UiRouteSnapshotPtr snapshot = runtime_->refresh(window_);
            if (!snapshot || !snapshot->available || !snapshot->context) return pressed_;
            const nlohmann::json bands = dismissal_prepared_bands(*runtime_);
            if (bands != bands_) {
                episode_.clear();
                if (classify(frame_, bands) != kind) return pressed_;
            }
            const std::int64_t generation = service_.input_resume_generation();
            const std::optional<std::uint32_t> frame_stamp = stamp_;
            const bool stella_choice_path = kind == "stella" && (preference != 0 || receipt_before);
            InputOptions options;
            options.skip_if_guard_fails = true;
            options.wait_for_idle = false;
            options.guard = [this, generation, frame_stamp, snapshot, stella_choice_path, phase, action] {
                service_.check();
                if (!window_.is_foreground() || service_.input_resume_generation() != generation) return false;
                const UiRouteSnapshotPtr current = runtime_->refresh(window_);
                if (!current || !current->available || current->signature != snapshot->signature) return false;
                if (!frame_stamp || last_input_stamp() != frame_stamp) return false;
                if (stella_choice_path) {
                    const PopupAction again = stella_action(window_receipt(window_), phase, stella_choice(service_),
                                                            clock_.monotonic_now(), choice_settle_time());
                    if (!(again == action)) return false;
                }
                return true;
            };
            bool sent_now = false;
            if (kind == "event") {
                sent_now = service_.input("key", std::string("ESC"), options);
            } else {
                const std::string role = action.move == PopupMove::card      ? "popup.stella.choice." + std::to_string(action.card)
                                         : action.move == PopupMove::confirm ? std::string("popup.stella.confirm")
                                                                             : "popup." + kind + ".dismiss";
                const nlohmann::json state = {{"kind", kind}};
                runtime_->ensure_prepared();  // an unprepared pool keeps its own message
                const PreparedRecord* record = nullptr;
                try {
                    record = find_prepared_role(runtime_->prepared_bundle("popup", state), role);
                } catch (const CoordinatePreparationRequired&) {
                    // No variant for this popup: its target is missing like any other.
                }
                if (!record || !record->visible() || !record->enabled()) {
                    throw CoordinatePreparationRequired(MSG_TARGET_MISSING);
                }
                const CoordinateRef target = runtime_->prepared_ref("popup", role, state);
                if (kind == "stella" && !(action.move == PopupMove::close && !receipt_before)) {
                    options.before_send = [this, action] {
                        reserve_stella_press(window_, action, clock_.monotonic_now());
                        // From here the press may reach the game even if the input is interrupted.
                        pressed_ = true;
                        last_attempt_ = clock_.monotonic_now();
                    };
                }
                sent_now = service_.input("click", target, options);
            }
            last_attempt_ = clock_.monotonic_now();
            if (!sent_now) return std::nullopt;  // deferred: tried again after the retry interval
            pressed_ = true;
            ++sent;
            last_action_ = std::make_pair(kind, action.move);
            service_.status(base::concat({label, STATUS_SUFFIX}));
            if (kind == "stella") episode_.clear();
        } catch (const InputInterrupted&) {
            stable_key_.reset();
            episode_.clear();
        } catch (const LayoutError&) {
            stable_key_.reset();
            episode_.clear();
        } catch (const ObservationUnavailable&) {
            stable_key_.reset();
            episode_.clear();
        }
        return std::nullopt;
    }

    AutomationService& service_;
    GameWindow& window_;
    std::shared_ptr<UiRouteRuntime> runtime_;
    base::Clock& clock_;
    PopupEpisode episode_;
    GameFrame frame_;
    // The rules the observers read for frame_, taken with it.
    RuleSnapshotPtr rules_ = service_.rules();
    std::optional<std::uint32_t> stamp_;
    nlohmann::json bands_;
    Context context_;
    bool pressed_ = false;
    std::optional<std::string> stable_key_;
    base::MonoTime stable_since_{};
    std::optional<base::MonoTime> last_attempt_;
    std::optional<std::pair<std::string, PopupMove>> last_action_;
    // Presses sent per (kind, action) since a frame last showed no popup.
    std::map<std::pair<std::string, std::string>, int> presses_;
};


}  // namespace

void install_popup_drain() {
    install_fullscreen_popup_drain([](AutomationService& service) { return recover_fullscreen_popup(service); });
}

int stella_choice_value(const nlohmann::json& preference) {
    if (!preference.is_number_integer()) return 0;  // booleans and reals never count
    const auto value = preference.get<std::int64_t>();
    return value >= 0 && value <= 3 ? static_cast<int>(value) : 0;
}

PopupAction stella_action(const std::optional<PopupStellaReceipt>& receipt, const std::optional<std::string>& phase,
                          int preference, base::MonoTime now, base::Seconds choice_settle) {
    if (receipt) {
        if (receipt->confirmed || receipt->closing) return {PopupMove::close, 0};
        if (receipt->selected) {
            if (phase == "select") return {PopupMove::confirm, receipt->choice};
            if (phase == "recommend") {
                // The card went out but the popup did not move on: close it
                // rather than choose again.
                const bool waited = receipt->selected_at &&
                                    dismissal_time_between(*receipt->selected_at, now) >= choice_settle;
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

// The rules write these in seconds.
base::Seconds settle_time(std::string_view kind) {
    const double fallback = kind == "cooperative" || kind == "cooperative_weekly" ? 3.0 : 2.0;
    return base::Seconds(execution_rules::number("popup." + std::string(kind) + ".settle", fallback));
}
base::Seconds choice_settle_time() { return base::Seconds(execution_rules::number("popup.stella.choice_settle", 2.5)); }
base::Seconds confirm_settle_time() { return base::Seconds(execution_rules::number("popup.stella.confirm_settle", 0.7)); }
base::Seconds retry_interval() { return base::Seconds(execution_rules::number("popup.retry_interval", 2.0)); }
base::Seconds poll_interval() { return base::Seconds(execution_rules::number("popup.poll_interval", 0.4)); }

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

int stella_choice(AutomationService& service) {
    if (!service.store()) return 0;
    return stella_choice_value(service.store()->preference({"popup", "stella_choice"}, 0));
}

bool acknowledge_popup_return(AutomationService& service) {
    GameWindow* window = service.game_window();
    if (!window) return false;
    std::optional<PopupStellaReceipt>& receipt = window_receipt(*window);
    if (!receipt) return false;
    receipt.reset();
    return true;
}

bool recover_fullscreen_popup(AutomationService& service, const GameFrame* image) {
    GameWindow* window = service.game_window();
    if (!window) return false;
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    GameFrame frame = image ? *image : window->capture();
    if (frame.width() <= 0 || frame.height() <= 0) return false;
    if (service.popup_dismiss_active() || !window->is_foreground()) return false;
    if (!service.ocr()) service.set_ocr(std::shared_ptr<FocusedOCR>(FocusedOCR::create(service.clock())));
    PopupDrain drain(service, *window, service.ui_route_runtime(), std::move(frame));
    return drain.run(stamp);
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
