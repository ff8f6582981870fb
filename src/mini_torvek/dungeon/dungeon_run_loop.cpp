// The dungeon job's run loop: the start before any input, then one
// admission, start wait, result wait and counted result per repetition,
// until the end condition; the re-entry each kind allows; and the paid
// entry a previous job may already have sent.
#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;
namespace dp = dungeon_profiles;

constexpr base::Seconds FOOD_PERIOD{120.0};

std::int64_t integer_field(const json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// The stored paid-entry receipt, or null.
json stored_entry_pending(Store& store) {
    const StoreHold held(store);
    const auto& doc = held.document();
    const auto found = doc.find("dungeon_entry_pending");
    return found != doc.end() && found->is_object() ? json(*found) : json();
}

AdmissionContext stored_context(const json& pending, const std::string& module) {
    AdmissionContext context{module, {}, false, false};
    const json record = pending.value("context", json::object());
    if (!record.is_object()) return context;
    if (record.contains("module") && record["module"].is_string()) context.module = record["module"].get<std::string>();
    if (record.contains("destination") && record["destination"].is_object()) {
        for (const auto& [key, value] : record["destination"].items()) {
            if (value.is_string()) context.destination[key] = value.get<std::string>();
        }
    }
    context.free = record.value("free", false);
    context.double_loot = record.value("double_loot", false);
    return context;
}

}  // namespace

void DungeonAutomation::set_run(const json& fields) { store()->set_run(fields); }

std::optional<std::int64_t> DungeonAutomation::dungeon(const DungeonJob& job) {
    return dungeon_evidence::observed_dungeon(*this, [&] { return run_dungeon(job); });
}

std::optional<std::int64_t> DungeonAutomation::run_dungeon(const DungeonJob& job) {
    const DungeonRunPlan plan = begin_dungeon_job(job);
    const DungeonRunFood food = dungeon_food(job, plan);
    DungeonRunCursor at = open_dungeon_record(plan, food);

    // A resumed record already at its goal: nothing to enter, and the record
    // is closed so the next start with these options begins afresh.
    if (!plan.unbounded && at.completed >= plan.repetitions) {
        set_run({{"state", "complete"}});
        return std::nullopt;
    }

    const bool abyss = plan.module == "abyss";
    while (plan.unbounded || at.completed < plan.repetitions) {
        check();
        face_due_destination(plan, at);
        if (abyss_repair_enabled_ && unfinished_trip()) {
            recover_repair();
            at.enter_from_field();
        }
        const bool double_loot = repetition_double_loot(plan, at.completed);
        status(entry_line(plan, at));

        WaitOutcome outcome = WaitOutcome::seen;
        const auto ended = currency_guarded(at.completed, false, [&] { outcome = enter_and_wait(plan, at, double_loot); });
        if (ended) return ended;

        if (outcome == WaitOutcome::entry_recovery) {
            at.first_entry = true;
            at.from_result = false;
            continue;
        }
        if (outcome == WaitOutcome::abyss_repair || outcome == WaitOutcome::abyss_wipe) {
            if (outcome == WaitOutcome::abyss_repair) {
                recover_repair();
            } else {
                recover_wipe();
                status(MSG_WIPE_EXIT);
            }
            at.enter_from_field();
            continue;
        }

        at.completed += double_loot ? 2 : 1;
        set_run({{"completed", at.completed}, {"state", "result"}});
        status("던전 완료 " + std::to_string(at.completed) +
               (plan.unbounded ? std::string(" · 무한 반복") : "/" + std::to_string(plan.repetitions)));
        if (!plan.unbounded && at.completed >= plan.repetitions) {
            adaptive_result_action("exit");
            set_run({{"state", "complete"}});
            return at.completed;
        }
        if (const auto at_result = currency_guarded(at.completed, true, [&] { check_dungeon_balance(); })) return at_result;

        // Re-entry, first matching row.
        if (food.travel_snack && snack_restock_due_ && snack_) {
            if (restock_snack(food, at)) return at.completed;
        } else if (abyss) {
            reenter_abyss(plan, at);
        } else {
            wait_next_cycle("던전 한 회차");
            if (!send_result_retry()) status(MSG_RETRY_DEFERRED);
            retry_click_at_ = clock().monotonic_now();
            at.from_result = plan.module == "vanguard";
        }
        coordinate_step();
        at.first_entry = result_entry_recovery();
    }
    return at.completed;
}

// ---- the run loop's steps ----

DungeonRunPlan DungeonAutomation::begin_dungeon_job(const DungeonJob& job) {
    if (!store()) throw std::logic_error("a dungeon job needs the store");
    // The start checked the options; the plan holds the flags and the signature.
    DungeonRunPlan plan = plan_dungeon_run(job, task_identity());
    stop_on_currency_ = plan.stop_on_currency;
    abyss_reentry_ = plan.abyss_reentry;
    dungeon().module = plan.module;
    wipe_pending_.reset();
    wipe_candidate_.reset();
    abyss_repair_enabled_ = plan.abyss_repair;
    repair_pending_.reset();
    repair_satisfied_ = false;
    repair_warning_reported_ = false;
    signature_ = plan.signature;

    // A paid entry an earlier job may have sent: only the same task goes on,
    // and it observes instead of paying again.
    const json pending = stored_entry_pending(*store());
    if (pending.is_object()) {
        if (pending.value("signature", json()) != plan.signature) throw MiniError(MSG_PENDING_DUNGEON_ENTRY);
        receipt_ = Receipt{ReceiptState::possibly_sent, stored_context(pending, plan.module)};
    }
    prepare();
    return plan;
}

DungeonRunFood DungeonAutomation::dungeon_food(const DungeonJob& job, const DungeonRunPlan& plan) {
    DungeonRunFood food;
    food.food = job.abyss_food && dp::dungeon_food_allowed(plan.module, mode_text(plan.mode), plan.repetitions);
    food.snack_batch = job.snack_batch_count;
    food.stop_on_snack_empty = job.stop_on_snack_empty;
    food.travel_snack = (plan.module == "abyss" || plan.module == "vanguard") && food.food && job.travel_snack;
    if (food.travel_snack) {
        snack_ = make_snack_port();
        if (snack_) snack_->reconcile_pending();
    }
    return food;
}

DungeonRunCursor DungeonAutomation::open_dungeon_record(const DungeonRunPlan& plan, const DungeonRunFood& food) {
    migrate_older_record(*store(), plan);
    const json record = store()->begin_run("dungeon", plan.signature,
                                           {{"module", plan.module},
                                            {"mode", mode_text(plan.mode)},
                                            {"destination", destination_json(plan.destination)},
                                            {"goal", plan.repetitions},
                                            {"completed", 0},
                                            {"state", "running"},
                                            {"abyss_reentry", reentry_text(plan.abyss_reentry)}});
    DungeonRunCursor at;
    at.destination = plan.destination;
    at.completed = integer_field(record, "completed");
    set_run({{"state", "running"}});
    const auto rotation_size = static_cast<std::int64_t>(plan.rotation.size());
    if (rotation_size > 0) {
        at.destination = plan.rotation[static_cast<std::size_t>(at.completed % rotation_size)];
        set_run({{"destination", destination_json(at.destination)},
                 {"abyss_rotation", destinations_json(plan.rotation)},
                 {"abyss_rotation_index", at.completed % rotation_size}});
    }
    dungeon_evidence::begin(*this, plan.module, destination_json(at.destination), monitor_options);

    if (food.food) food_next_at_ = clock().monotonic_now() + std::chrono::duration_cast<base::Duration>(FOOD_PERIOD);
    abyss_food_presses_ = integer_field(record, "abyss_food_presses");
    snack_restock_due_ = food.travel_snack && record.value("snack_restock_due", false);
    set_run({{"abyss_food", food.food},
             {"travel_snack", food.travel_snack},
             {"snack_batch_count", food.snack_batch},
             {"stop_on_snack_empty", food.stop_on_snack_empty},
             {"abyss_repair_enabled", abyss_repair_enabled_}});
    if (food.food) {
        std::string line = "던전 음식 2분 주기 · 최초 사용은 시작 2분 후 · ";
        line += food.travel_snack
                    ? "여행자 간식은 사용자가 기본 음식으로 등록 · B 입력/최대 " + std::to_string(food.snack_batch) + "회 보충"
                    : "일반 음식 B 입력";
        status(line);
    }
    return at;
}

void DungeonAutomation::face_due_destination(const DungeonRunPlan& plan, DungeonRunCursor& at) {
    const auto rotation_size = static_cast<std::int64_t>(plan.rotation.size());
    if (rotation_size == 0) return;
    const DungeonDestination& due = plan.rotation[static_cast<std::size_t>(at.completed % rotation_size)];
    if (due != at.destination) {
        at.destination = due;
        dungeon_evidence::retarget(*this, plan.module, destination_json(at.destination));
    }
    set_run({{"destination", destination_json(at.destination)}, {"abyss_rotation_index", at.completed % rotation_size}});
}

std::string DungeonAutomation::entry_line(const DungeonRunPlan& plan, const DungeonRunCursor& at) const {
    std::string line = "던전 입장 · 완료 " + std::to_string(at.completed);
    if (!plan.unbounded) line += "/" + std::to_string(plan.repetitions);
    const auto rotation_size = static_cast<std::int64_t>(plan.rotation.size());
    if (rotation_size > 0) {
        line += " · 순환 " + std::to_string(at.completed % rotation_size + 1) + "/" + std::to_string(rotation_size) + " · " +
                at.destination.name + " · " + at.destination.difficulty.value_or("");
    }
    return line;
}

WaitOutcome DungeonAutomation::enter_and_wait(const DungeonRunPlan& plan, const DungeonRunCursor& at, bool double_loot) {
    // A possibly sent paid entry is only observed: no currency read first.
    if (at.first_entry && !dungeon_admission_pending()) check_dungeon_balance();
    prepare_dungeon_admission(
        {plan.module, at.destination, plan.free_entry, double_loot, at.first_entry, at.abyss_from_field, at.from_result});
    entry_from_result_ = at.from_result;
    entry_notice_.notified = false;
    entry_notice_.entry_id = std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ":" +
                             std::to_string(clock().monotonic_now().time_since_epoch().count()) + ":" +
                             std::to_string(at.completed);
    const WaitOutcome outcome = wait_dungeon_started();
    const bool abyss_trip = plan.module == "abyss" && (outcome == WaitOutcome::abyss_wipe || outcome == WaitOutcome::abyss_repair);
    return abyss_trip ? outcome : wait_dungeon_result();
}

bool DungeonAutomation::restock_snack(const DungeonRunFood& food, DungeonRunCursor& at) {
    status(MSG_SNACK_RESTOCK);
    adaptive_result_action("exit");
    wait_owned_field();
    const json stock = snack_->craft(food.snack_batch);
    const std::int64_t total = integer_field(stock, "total");
    snack_restock_due_ = false;
    set_run({{"snack_restock_due", false}, {"snack_quantity", total}});
    if (total == 0) {
        if (food.stop_on_snack_empty) {
            food_next_at_.reset();
            set_run({{"state", "stopped_snack_empty"}});
            status(MSG_SNACK_EMPTY_STOP);
            return true;
        }
        food_next_at_ = clock().monotonic_now() + std::chrono::duration_cast<base::Duration>(FOOD_PERIOD);
        status(MSG_SNACK_EMPTY_GO_ON);
    }
    wait_next_cycle("간식 보충 후 던전");
    at.from_result = false;
    at.abyss_from_field = true;
    return false;
}

void DungeonAutomation::reenter_abyss(const DungeonRunPlan& plan, DungeonRunCursor& at) {
    at.from_result = false;
    if (plan.abyss_reentry == AbyssReentry::retry) {
        at.from_result = send_result_retry();
        retry_click_at_ = clock().monotonic_now();
    } else if (result_has_other()) {
        at.abyss_from_field = open_abyss_list_from_result() == "field";
    } else {
        adaptive_result_action("exit");
        wait_owned_field();
        at.abyss_from_field = true;
    }
}

}  // namespace mini_torvek::dungeon
