// The admission of one repetition: how much of the entry route to apply,
// the paid entry's receipt (in memory and, while the press may have gone
// out, in the state file), the entry press through the kind's port, and the
// ownership of the admitted run.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/dungeon/source_hunt_port.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;

// The normal, deep, Abyss and Vanguard routes.
class DungeonEntryPort final : public EntryPort {
public:
    explicit DungeonEntryPort(DungeonAutomation& service) : port_(service) {}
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

private:
    SourceDungeon port_;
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

private:
    SourceHunt port_;
};

AdmissionContext context_of(const AdmissionRequest& request) {
    AdmissionContext context{request.module, {}, request.free, request.double_loot};
    if (request.destination.is_object()) {
        for (const auto& [key, value] : request.destination.items()) {
            context.destination[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    return context;
}

json context_record(const AdmissionContext& context) {
    return {{"module", context.module},
            {"destination", context.destination},
            {"free", context.free},
            {"double_loot", context.double_loot}};
}

}  // namespace

EntryPort& DungeonAutomation::entry_port() {
    const std::string module = dungeon().module.value_or("");
    const std::string wanted = module == "hunt" ? "hunt" : "dungeon";
    if (!port_ || port_module_ != wanted) {
        if (wanted == "hunt") {
            port_ = std::make_unique<HuntEntryPort>(*this);
        } else {
            port_ = std::make_unique<DungeonEntryPort>(*this);
        }
        port_module_ = wanted;
    }
    return *port_;
}

bool DungeonAutomation::dungeon_admission_pending() const { return receipt_ && receipt_->state == "possibly_sent"; }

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
    if (receipt_) receipt_->state = "possibly_sent";
}

void DungeonAutomation::observe_dungeon_admission() {
    if (!receipt_) return;
    receipt_->state = "effect_observed";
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
    const bool reuse = request.module == "abyss" && !request.first_entry && !request.from_field &&
                       !applied_destination_.is_null() && request.destination == applied_destination_ &&
                       abyss_repeat_current();
    dungeon().module = request.module;
    dungeon().admission_context = context_of(request);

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
    check();
    reuse_abyss_options_ = reuse;
    bool interrupted = false;
    try {
        EntryPort& port = entry_port();
        if (request.first_entry || result_entry_recovery() || request.module == "vanguard") {
            port.configure_initial(request.module, request.destination, request.free, request.double_loot);
        } else if (request.module == "abyss") {
            port.configure_abyss(request.destination, request.from_field, reuse);
        } else {
            port.configure_options(request.module, request.destination, request.free, request.double_loot);
        }
        check_dungeon_entry_currency();
        const bool paid = (request.module == "dungeon" || request.module == "deep") && !request.free;
        if (paid) {
            receipt_ = Receipt{"unsent", *dungeon().admission_context};
        } else {
            receipt_.reset();
        }
        port.enter(request.free);
        coordinate_step();
        dungeon().admission_owned_scope = result_reveal_scope(*this);
        dungeon_execution::clear(*this);
        if (request.module == "abyss") {
            applied_destination_ = request.destination;
            abyss_applied_scope_ = dungeon_execution::scope(*this);
            abyss_repeat_scope_.reset();
            abyss_reentry_transition_.reset();
        }
        reuse_abyss_options_ = false;
    } catch (const DungeonObservationPending&) {
        reuse_abyss_options_ = false;
        if (!dungeon_admission_pending()) throw;
        interrupted = true;
    } catch (const InputInterrupted&) {
        reuse_abyss_options_ = false;
        if (!dungeon_admission_pending()) throw;
        interrupted = true;
    }
    if (interrupted) {
        // The paid press may be out: observe its effect, never configure or press again.
        dungeon().admission_owned_scope = result_reveal_scope(*this);
        status(MSG_PAID_PARTLY_SENT);
        wait_dungeon_started();
    }
}

}  // namespace mini_torvek::dungeon
