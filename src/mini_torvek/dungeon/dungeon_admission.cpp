// The admission of one repetition: how much of the entry route to apply,
// the paid entry's receipt (in memory and, while the press may have gone
// out, in the state file), the entry press through the kind's port, and the
// ownership of the admitted run.
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/gameio/dungeon_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/dungeon/source_hunt_port.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;

// The normal, deep, Abyss and Vanguard routes.
class DungeonEntryPort final : public EntryPort {
public:
    // Its own route, seeded with the destination the job was entering.
    DungeonEntryPort(DungeonAutomation& service, const json& destination, bool free)
        : service_(service), owned_(std::make_unique<SourceDungeon>(service)), port_(*owned_) {
        port_.seed(destination, free, false);
    }
    DungeonEntryPort(DungeonAutomation& service, SourceDungeon& route) : service_(service), port_(route) {}
    void configure_initial(const std::string& module, const json& destination, bool free, bool double_loot) override {
        vanguard_ = module == "vanguard";
        if (vanguard_) {
            port_.configure_vanguard();
        } else {
            port_.configure_initial(module, destination, free, double_loot);
        }
    }
    void configure_options(const std::string& module, const json& destination, bool free, bool double_loot) override {
        vanguard_ = module == "vanguard";
        port_.configure_options(module, destination, free, double_loot);
    }
    void configure_abyss(const json& destination, bool from_field, bool reuse_options) override {
        vanguard_ = false;
        port_.configure_abyss(destination, from_field, reuse_options);
    }
    void configure_vanguard() override {
        vanguard_ = true;
        port_.configure_vanguard();
    }
    void enter(bool free) override {
        if (vanguard_) {
            port_.vanguard_enter();
        } else {
            port_.enter(free);
        }
    }
    std::optional<std::string> classify_entry_screen(const GameFrame& frame) override {
        return port_.classify_entry_screen(frame);
    }
    std::optional<std::string> abyss_start(const GameFrame& frame) override {
        return port_.observer().abyss_start(*service_.rules(), frame);
    }
    void use_recovery_crops(bool widened) override { port_.observer().recovery_crops = widened; }
    std::optional<CoordinateRef> entry_target(const GameFrame& frame) override {
        return vanguard_ ? port_.vanguard_entry_target(&frame) : port_.entry_target(&frame);
    }
    std::vector<TextBox> footer_rows(const GameFrame& frame) override {
        return port_.footer_rows(frame);
    }
    void clear_selection_checkpoint() override {
        port_.clear_selection_checkpoint();
        port_.reset_abyss_checkpoint();
    }

private:
    DungeonAutomation& service_;
    std::unique_ptr<SourceDungeon> owned_;
    SourceDungeon& port_;
    bool vanguard_ = false;
};

// The hunting grounds.
class HuntEntryPort final : public EntryPort {
public:
    explicit HuntEntryPort(DungeonAutomation& service) : port_(service) {}
    void configure_initial(const std::string& module, const json& destination, bool free, bool double_loot) override {
        port_.configure_initial(module, destination, free, double_loot);
    }
    void configure_options(const std::string& module, const json& destination, bool free, bool double_loot) override {
        port_.configure_options(module, destination, free, double_loot);
    }
    void configure_abyss(const json&, bool, bool) override { throw std::logic_error("no Abyss route on a hunting ground"); }
    void configure_vanguard() override { throw std::logic_error("no Vanguard route on a hunting ground"); }
    void enter(bool free) override { port_.enter(free); }
    std::optional<std::string> classify_entry_screen(const GameFrame& frame) override {
        return port_.classify_entry_screen(frame);
    }
    std::vector<TextBox> footer_rows(const GameFrame& frame) override { return port_.read(frame, {"footer"}); }

private:
    SourceHunt port_;
};

constexpr base::Seconds RECOVERY_PAUSE{0.5};
constexpr base::Seconds FOREGROUND_PAUSE{2.0};
constexpr base::Seconds RESULT_RETRY_PAUSE{2.0};

AdmissionContext context_of(const AdmissionRequest& request) {
    AdmissionContext context{request.module, {}, request.free, request.double_loot};
    const DungeonDestination& d = request.destination;
    if (!d.name.empty()) context.destination["name"] = d.name;
    if (d.difficulty) context.destination["difficulty"] = *d.difficulty;
    if (d.section) context.destination["section"] = *d.section;
    if (d.party) context.destination["party"] = *d.party;
    return context;
}

json context_record(const AdmissionContext& context) {
    return {{"module", context.module},
            {"destination", context.destination},
            {"free", context.free},
            {"double_loot", context.double_loot}};
}

}  // namespace

std::unique_ptr<EntryPort> make_dungeon_entry_port(DungeonAutomation& service, SourceDungeon& route) {
    return std::make_unique<DungeonEntryPort>(service, route);
}

EntryPort& DungeonAutomation::entry_port() {
    const std::string module = dungeon().module.value_or("");
    const std::string wanted = module == "hunt" ? "hunt" : "dungeon";
    if (!port_ || port_module_ != wanted) {
        if (wanted == "hunt") {
            port_ = std::make_unique<HuntEntryPort>(*this);
        } else {
            // Seeded from the run record: a restarted job's first look at the
            // screen judges it by the destination it was entering.
            json record;
            if (Store* s = store()) record = s->snapshot().value("run", json::object());
            const std::string mode = record.value("mode", std::string());
            const bool free = mode == "free_count" || mode == "free_infinite" || module == "abyss" || module == "vanguard";
            port_ = std::make_unique<DungeonEntryPort>(*this, record.value("destination", json::object()), free);
        }
        port_module_ = wanted;
    }
    return *port_;
}

bool DungeonAutomation::dungeon_admission_pending() const { return receipt_ && receipt_->state == ReceiptState::possibly_sent; }

void DungeonAutomation::reserve_dungeon_admission() {
    if (receipt_) {
        // The durable copy goes first: a crash after the press must not pay
        // again, and a failed save raises here, before the press.
        if (Store* s = store()) {
            s->set_dungeon_entry_pending({{"signature", signature_},
                                          {"context", context_record(receipt_->context)},
                                          {"state", "possibly_sent"},
                                          {"at", base::iso_utc(clock().utc_now())}});
        }
    }
    dungeon_evidence::arm(*this);
    if (receipt_) receipt_->state = ReceiptState::possibly_sent;
}

void DungeonAutomation::observe_dungeon_admission() {
    if (!receipt_) return;
    receipt_->state = ReceiptState::effect_observed;
    if (Store* s = store()) {
        bool kept = false;
        {
            const StoreHold held(*s);
            kept = held.document().contains("dungeon_entry_pending");
        }
        if (kept) s->set_dungeon_entry_pending(nullptr);
    }
}

void DungeonAutomation::prepare_dungeon_admission(const AdmissionRequest& request) {
    const bool abyss = request.module == "abyss";
    // Other Dungeon went out, and the user or the screen changed since.
    const bool interrupted_reentry = abyss && !request.first_entry && !request.from_field && abyss_reentry_transition_ &&
                                     !dungeon_execution::owns(*this, abyss_reentry_transition_);
    bool reuse = abyss && !request.first_entry && !request.from_field && applied_destination_ &&
                 request.destination == *applied_destination_ && abyss_repeat_current();
    dungeon().module = request.module;
    dungeon().admission_context = context_of(request);
    admission_destination_ = request.destination;
    if (abyss) abyss_pair_sent_ = false;

    if (dungeon_admission_pending()) {
        dungeon().admission_owned_scope = result_reveal_scope(*this);
        status(MSG_ADMISSION_UNCONFIRMED);
        wait_dungeon_started();
        return;
    }
    if (request.already_entered) {
        dungeon().admission_owned_scope = result_reveal_scope(*this);
        return;
    }
    bool first_entry = request.first_entry;
    bool from_field = request.from_field;
    std::optional<std::string> checkpoint;
    if (interrupted_reentry) {
        checkpoint = recover_dungeon_entry(request.module, std::string(MSG_ABYSS_REENTRY_CHANGED));
        if (checkpoint == "started") {
            dungeon().admission_owned_scope = result_reveal_scope(*this);
            return;
        }
        first_entry = true;
        from_field = checkpoint == "field";
        reuse = false;
    }
    while (true) {
        check();
        reuse_abyss_options_ = reuse && !checkpoint;
        std::string failure;
        try {
            EntryPort& port = entry_port();
            const bool initial = first_entry || result_entry_recovery() || checkpoint == "list" ||
                                 request.module == "vanguard" || (request.module == "hunt" && checkpoint);
            if (initial) {
                port.configure_initial(request.module, destination_json(request.destination), request.free, request.double_loot);
            } else if (abyss) {
                port.configure_abyss(destination_json(request.destination), from_field, reuse_abyss_options_);
            } else {
                port.configure_options(request.module, destination_json(request.destination), request.free, request.double_loot);
            }
            check_dungeon_entry_currency();
            const bool paid = (request.module == "dungeon" || request.module == "deep") && !request.free;
            if (paid) {
                receipt_ = Receipt{ReceiptState::unsent, *dungeon().admission_context};
            } else {
                receipt_.reset();
            }
            port.enter(request.free);
            coordinate_step();
            dungeon().admission_owned_scope = result_reveal_scope(*this);
            dungeon_execution::clear(*this);
            if (abyss) {
                applied_destination_ = request.destination;
                abyss_applied_scope_ = dungeon_execution::scope(*this);
                abyss_repeat_scope_.reset();
                abyss_reentry_transition_.reset();
            }
            reuse_abyss_options_ = false;
            return;
        } catch (const DungeonObservationPending& e) {
            failure = e.what();
        } catch (const InputInterrupted& e) {
            failure = e.what();
        } catch (...) {
            reuse_abyss_options_ = false;
            throw;
        }
        reuse_abyss_options_ = false;
        if (dungeon_admission_pending()) {
            // The paid press may be out: observe its effect, never configure or press again.
            dungeon().admission_owned_scope = result_reveal_scope(*this);
            status(MSG_PAID_PARTLY_SENT);
            wait_dungeon_started();
            return;
        }
        reuse = false;
        abyss_repeat_scope_.reset();
        status(std::string(MSG_RECOGNITION_RETRY) + failure);
        checkpoint = recover_dungeon_entry(request.module, failure);
        if (checkpoint == "started") {
            dungeon().admission_owned_scope = result_reveal_scope(*this);
            return;
        }
        first_entry = checkpoint == "list" || abyss;
        from_field = checkpoint == "field";
        sleep(RECOVERY_PAUSE);
    }
}

std::string DungeonAutomation::recover_dungeon_entry(const std::string& module, const std::string& reason) {
    while (true) {
        try {
            return search_entry_checkpoint(module, reason);
        } catch (const InputInterrupted& e) {
            status(std::string(MSG_RECOVERY_REFRESH) + e.what());
            sleep(RECOVERY_PAUSE);
        }
    }
}

std::string DungeonAutomation::search_entry_checkpoint(const std::string& module, const std::string& reason) {
    const bool abyss = module == "abyss";
    const json alternate = execution_rules::value(*rules(), "dungeon.recovery.alternate_crops", true);
    const base::Seconds reveal_retry = dungeon_wait_timings(*rules()).reveal_retry;
    ResultRevealGate gate(dungeon_wait_timings(*rules()).reveal_settle.count());
    std::optional<base::MonoTime> last_reveal;
    for (int attempt = 1;; ++attempt) {
        check();
        sync_geometry();
        if (!observation_foreground()) {
            status(MSG_RECOVERY_FOREGROUND);
            sleep(FOREGROUND_PAUSE);
            continue;
        }
        EntryPort& port = entry_port();
        port.use_recovery_crops((!alternate.is_boolean() || alternate.get<bool>()) && attempt % 2 == 1);
        const ObservationContext context = dungeon_observation_context();
        const GameFrame frame = capture_frame();
        if (fullscreen_popup::recover_fullscreen_popup(*this, &frame)) {
            status(MSG_RECOVERY_POPUP);
            sleep(RECOVERY_PAUSE);
            continue;
        }
        const json activity = dungeon_activity();
        const std::string signal = dungeon_signal(frame);
        const std::optional<std::string> state = dungeon_state(activity);
        if (state == "InProgress" || state == "Matching" || signal == "matching") return "started";
        if (field_ready(frame) && activity_flag(activity, "IsInCombat", "combatState") &&
            !(state && dungeon_evidence::completed_state(*state))) {
            return "started";
        }
        if (const auto footer = frame_result_buttons(frame)) {
            remember_result_buttons(*footer, context);
            if (abyss && abyss_reentry_ != AbyssReentry::retry) {
                if (footer->contains("other")) return open_abyss_list_from_result() == "field" ? "field" : "list";
            } else if (footer->contains("retry")) {
                send_result_retry();
                sleep(RESULT_RETRY_PAUSE);
                continue;
            }
        } else if (reentry_inactive(activity)) {
            // A shortage message on this frame ends the job on a proven
            // official balance; anything less changes nothing here.
            check_dungeon_refusal(frame, context);
        }
        std::optional<std::string> screen = port.classify_entry_screen(frame);
        // An entry screen while the character is still busy proves nothing.
        if (screen == "entry" && !reentry_inactive(activity)) screen.reset();
        if (screen && (*screen == "entry" || *screen == "list" || (abyss && (*screen == "field" || *screen == "menu")))) {
            status("던전 복구 " + std::to_string(attempt) + " · " + *screen + " 확인 · 조건 재적용 후 계속");
            return *screen;
        }
        const base::MonoTime now = clock().monotonic_now();
        observe_result_recovery(activity, signal, false, false, gate);
        if (gate.ready(std::chrono::duration<double>(now.time_since_epoch()).count()) &&
            (!last_reveal || now - *last_reveal >= std::chrono::duration_cast<base::Duration>(reveal_retry))) {
            if (reveal_current_result(&frame, signal, context)) {
                last_reveal = clock().monotonic_now();
                status("던전 복구 · 소유 완료 연출의 중립 배경 펼치기 · 입장/선택 재전송 없음");
            }
        }
        status("던전 복구 " + std::to_string(attempt) + " · 판독 문맥 교체/가림 해소 후 재확인 · " + reason);
        dungeon_execution::recover_unknown(*this, *rules(), [this] {
            GameWindow* game = game_window();
            InputOptions options;
            options.guard = [game] { return !game || game->is_foreground(); };
            options.skip_if_guard_fails = true;
            options.wait_for_idle = false;
            try {
                input("park", source_neutral_target("ui.pointer.park"), options);
            } catch (const InputInterrupted&) {
                // The next attempt observes again.
            }
        });
    }
}

}  // namespace mini_torvek::dungeon
