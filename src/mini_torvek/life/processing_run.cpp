#include "mini_torvek/life/processing_run.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/json.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {

using nlohmann::json;

namespace {

bool whole_number(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::int64_t number_of(const json& record, const char* key) {
    const json value = record.is_object() ? record.value(key, json(0)) : json(0);
    return whole_number(value) ? value.get<std::int64_t>() : 0;
}

bool all_completed(const json& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const json& r) { return r.value("IsCompleted", false); });
}

bool any_completed(const json& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const json& r) { return r.value("IsCompleted", false); });
}

// Whether the three stopping kinds pass through the loop's retry.
bool ends_the_job(const MiniError& e) {
    return dynamic_cast<const Cancelled*>(&e) || dynamic_cast<const GameClientClosed*>(&e) ||
           dynamic_cast<const CoordinatePreparationRequired*>(&e);
}

json identity_json(const std::optional<std::string>& identity) { return identity ? json(*identity) : json(nullptr); }

// The batch a pending receipt was written before, by its stored kind.
enum class PendingBatch { registration, collection };
constexpr std::string_view REGISTER_BATCH = "register_batch";
constexpr std::string_view COLLECT_BATCH = "collect_batch";

// The batch of a receipt object; none for a kind this run writes no receipt of.
std::optional<PendingBatch> pending_batch(const json& receipt) {
    const std::string kind = receipt.value("kind", "");
    if (kind == REGISTER_BATCH) return PendingBatch::registration;
    if (kind == COLLECT_BATCH) return PendingBatch::collection;
    return std::nullopt;
}

// The catalog row of a recipe id, when exactly one holds it.
std::optional<ProcessingRecipe> catalog_recipe(const std::string& id) {
    std::vector<ProcessingRecipe> rows = shared_catalog().processing_recipe_rows(id);
    if (rows.size() != 1) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

double processing_wait_seconds(const json& rows, double recipe_seconds) {
    if (rows.is_array() && all_completed(rows)) return 0.0;
    std::optional<double> longest;
    for (const json& row : rows) {
        if (!row.is_object() || row.value("IsCompleted", false)) continue;
        const auto it = row.find("RemainingSeconds");
        if (it == row.end() || !it->is_number() || it->is_boolean()) continue;
        const double remaining = it->get<double>();
        if (!std::isfinite(remaining) || remaining < 0) continue;
        longest = std::max(longest.value_or(remaining), remaining);
    }
    return (longest ? *longest : recipe_seconds) + 3.0;
}

base::Seconds processing_pass_wait(const json& rows, double recipe_seconds) {
    const double seconds = processing_wait_seconds(rows, recipe_seconds);
    return base::Seconds(std::clamp(seconds, PASS_WAIT_MIN.count(), PASS_WAIT_MAX.count()));
}

std::string processing_signature(const std::string& recipe_id, const GoalOptions& options,
                                 const std::optional<std::string>& task_identity) {
    json identity{{"recipe", recipe_id}};
    const bool defaults = !options.goal && options.goal_kind == ProcessingGoalKind::infinite && !options.shortage_gather && !options.navigate;
    if (!defaults) {
        identity["goal"] = options.goal ? json(*options.goal) : json(nullptr);
        identity["goal_kind"] = goal_kind_text(options.goal_kind);
        identity["shortage_gather"] = options.shortage_gather;
        identity["navigate"] = options.navigate;
    }
    if (task_identity) identity["task_identity"] = *task_identity;
    return base::dump_canonical(identity, {.compact = false});
}

int registration_change(const json& receipt, const json& rows, const std::string& work) {
    const auto before = receipt.find("before_works");
    if (before == receipt.end() || !before->is_array()) {
        return std::max<int>(0, static_cast<int>(rows.size()) - static_cast<int>(number_of(receipt, "before_count")));
    }
    const WorkCounts was = work_counts(*before), is = work_counts(rows);
    int changed = 0;
    for (const auto& [pair, n] : is) {
        if (pair.second != work) continue;
        const auto it = was.find(pair);
        changed += std::max(0, n - (it == was.end() ? 0 : it->second));
    }
    return changed;
}

int collection_change(const json& receipt, const json& rows) {
    const auto before = receipt.find("before_works");
    if (before == receipt.end() || !before->is_array()) {
        return std::max<int>(0, static_cast<int>(number_of(receipt, "before_count")) - static_cast<int>(rows.size()));
    }
    const WorkCounts was = work_counts(*before), is = work_counts(rows);
    int changed = 0;
    for (const auto& [pair, n] : was) {
        const auto it = is.find(pair);
        changed += std::max(0, n - (it == is.end() ? 0 : it->second));
    }
    return changed;
}

}  // namespace mini_torvek::life

namespace mini_torvek {

using nlohmann::json;
using life::SingleProcessingGoal;

namespace {

// A recipe's text member as a receipt compares it (null when absent).
json written(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

Store& processing_store(AutomationService& service) {
    if (!service.store()) throw MiniError(life::MSG_PROCESSING_NO_STORE);
    return *service.store();
}

json stored(Store& store, const char* key) {
    const StoreHold hold(store);
    const auto& doc = hold.document();
    return doc.contains(key) ? json(doc[key]) : json(nullptr);
}

// The rows of the goal's run (an empty object when none).
json run_of(Store& store) {
    json run = stored(store, "run");
    return run.is_object() ? run : json::object();
}

// Checks what an earlier start left against this one (a receipt or cleanup
// of another goal, recipe or character is refused with its own message) and
// begins the run's record, unless the cleanup of a finished run of this
// same goal is resumed. Answers the cleanup record (null: none).
json resume_or_begin_run(Store& store, const ProcessingRecipe& target, const life::GoalOptions& options,
                         const std::optional<std::string>& task_identity) {
    using namespace life;
    const std::string target_id = target.id_text(), target_group = target.group_text();
    const std::string signature = processing_signature(target_id, options, task_identity);
    const json identity = identity_json(task_identity);
    const json pending = stored(store, "processing_pending");
    const json cleanup = stored(store, "processing_cleanup");
    const json previous = run_of(store);
    const bool same_run = previous.value("kind", "") == "processing" && previous.value("signature", "") == signature;
    std::set<std::pair<std::string, std::string>> owned_pairs{{target_id, target_group}};
    if (same_run && previous.contains("processing_stage") && previous["processing_stage"].is_object()) {
        const json stage_id = previous["processing_stage"].value("recipe_id", json());
        if (stage_id.is_string()) {
            if (const std::optional<ProcessingRecipe> stage = catalog_recipe(stage_id.get<std::string>())) {
                owned_pairs.emplace(stage->id_text(), stage->group_text());
            }
        }
    }
    const auto owned_pair = [&](const json& record) {
        return record.value("recipe", json()).is_string() && record.value("group", json()).is_string() &&
               owned_pairs.count({record["recipe"].get<std::string>(), record["group"].get<std::string>()}) > 0;
    };
    const bool previous_register_only = previous.value("goal_kind", json()) == GOAL_REGISTER_ONLY;
    if ((!pending.is_null() || !cleanup.is_null()) && (options.goal_kind == ProcessingGoalKind::register_only || previous_register_only) &&
        !same_run) {
        throw MiniError(MSG_RESUME_SAME_GOAL);
    }
    if (!cleanup.is_null() && (!cleanup.is_object() || cleanup.value("kind", "") != "processing" ||
                               cleanup.value("task_identity", json()) != identity || !owned_pair(cleanup))) {
        throw MiniError(MSG_RESUME_SAME_CLEANUP);
    }
    if (!pending.is_null()) {
        const std::optional<PendingBatch> batch = pending.is_object() ? pending_batch(pending) : std::nullopt;
        if (!pending.is_object() || pending.value("task_identity", json()) != identity || !owned_pair(pending) || !batch) {
            throw MiniError(MSG_RESUME_SAME_RECIPE);
        }
    }
    if (!(cleanup.is_object() && same_run && previous.value("state", "") == "complete")) {
        store.begin_run("processing", signature,
                        {{"recipe", target_id},
                         {"goal", options.goal ? json(*options.goal) : json(nullptr)},
                         {"goal_kind", goal_kind_text(options.goal_kind)},
                         {"shortage_gather", options.shortage_gather},
                         {"navigate", options.navigate},
                         {"registered", 0},
                         {"collected", 0},
                         {"completed", 0},
                         {"target_collected", 0},
                         {"produced", 0},
                         {"processing_owned", json::object()},
                         {"processing_initial_drained", false},
                         {"state", "running"}});
    }
    return cleanup;
}

}  // namespace

life::MultiProcessingPort& LifeService::single_collection_port() {
    if (!processing_port_) processing_port_ = std::make_unique<life::MultiProcessingPort>(*this);
    return *processing_port_;
}

json LifeService::processing(const std::optional<ProcessingRecipe>& recipe, const life::GoalOptions& options) {
    Store& store = processing_store(*this);
    // Records of a mode this program no longer runs: only the full reset clears them.
    if (!stored(store, "multi_processing_pending").is_null()) throw MiniError(life::MSG_LEGACY_MULTI_RECORD);
    const json checkpoint = stored(store, "multi_processing_checkpoint");
    if (checkpoint.is_object() && checkpoint.contains("facilities") && checkpoint["facilities"].is_object()) {
        for (const auto& [name, facility] : checkpoint["facilities"].items()) {
            if (facility.is_object() && facility.contains("batch") && !facility["batch"].is_null()) {
                throw MiniError(life::MSG_LEGACY_MULTI_RECORD);
            }
        }
    }
    prepare();
    return processing_adaptive(recipe, options);
}

json LifeService::settled_processing_works(const std::string& group) {
    life::MultiProcessingPort& port = single_collection_port();
    const json first = port.works(group);
    sleep(life::SETTLE_READ_GAP);
    json second = port.works(group);
    if (life::work_counts(first) != life::work_counts(second)) {
        throw processing_screens::ProcessingReceiptUncertain(life::MSG_WORKS_SETTLING);
    }
    return second;
}

json LifeService::half_reconcile_processing_pending(const ProcessingRecipe& recipe, const json* rows,
                                                    bool collection_ui_settled) {
    Store& store = processing_store(*this);
    life::MultiProcessingPort& port = single_collection_port();
    const std::string group = recipe.group_text();
    json receipt = stored(store, "processing_pending");
    if (receipt.is_null()) return rows ? *rows : settled_processing_works(group);
    const std::optional<life::PendingBatch> batch = receipt.is_object() ? life::pending_batch(receipt) : std::nullopt;
    if (!batch || receipt.value("recipe", json()) != written(recipe.id) || receipt.value("group", json()) != written(recipe.group) ||
        receipt.value("task_identity", json()) != life::identity_json(task_identity())) {
        throw MiniError(life::MSG_RECEIPT_OTHER_RECIPE);
    }
    const json now = rows ? *rows : settled_processing_works(group);
    const json run = run_of(store);
    int changed = 0;
    if (*batch == life::PendingBatch::registration) {
        if (receipt.contains("storage_confirmation") && !receipt["storage_confirmation"].is_null()) {
            port.settle_registration_tail(recipe, receipt, [&] { store.update_processing_pending(receipt); }, now);
        }
        changed = life::registration_change(receipt, now, life::work_name(recipe));
        json fields = life::registration_updates(receipt, now, changed);
        fields["registered"] = std::max(life::number_of(run, "registered"), life::number_of(receipt, "registered_before") + changed);
        fields["last_batch_registered"] = changed;
        store.set_run(fields);
    } else {
        changed = life::collection_change(receipt, now);
        if (changed > 0 && !collection_ui_settled) port.remember_collected_result(recipe);
        json fields = life::collection_updates(receipt, now, [&port] { return port.inventory(); });
        for (const char* key : {"target_collected", "produced", "completed"}) {
            if (fields.contains(key)) fields[key] = std::max(life::number_of(run, key), life::number_of(fields, key));
        }
        fields["collected"] = std::max(life::number_of(run, "collected"), life::number_of(receipt, "collected_before") + changed);
        fields["state"] = "between_batches";
        store.set_run(fields);
    }
    store.set_processing_pending(nullptr);
    status("가공 작업 목록 재확인 · 실제 변경 " + std::to_string(changed) + "건 · 남은 작업에서 계속");
    return now;
}

json LifeService::adaptive_reconcile_processing_pending(const ProcessingRecipe& recipe) {
    return half_reconcile_processing_pending(recipe, nullptr);
}

json LifeService::resume_single_collection(const ProcessingRecipe& recipe) {
    single_collection_port().finish_collection(recipe);
    return half_reconcile_processing_pending(recipe, nullptr, true);
}

json LifeService::single_collect_processing(const ProcessingRecipe& recipe, const json& rows, bool allow_partial) {
    Store& store = processing_store(*this);
    if (!stored(store, "processing_pending").is_null()) return resume_single_collection(recipe);
    if (rows.empty() || (allow_partial ? !life::any_completed(rows) : !life::all_completed(rows))) return rows;
    life::MultiProcessingPort& port = single_collection_port();
    const std::int64_t collected_before = life::number_of(run_of(store), "collected");
    const json sub = processing_goal_->collection_receipt(rows, port);
    const std::string group = recipe.group_text();
    const life::MultiProcessingPort::Collection done = port.collect(
        group, rows,
        [&] {
            json before = port.collection_before();
            if (!before.is_array()) before = rows;
            store.set_processing_pending({{"kind", life::COLLECT_BATCH},
                                          {"recipe", recipe.id_text()},
                                          {"group", group},
                                          {"before_count", before.size()},
                                          {"expected_count", 0},
                                          {"before_works", before},
                                          {"collected_before", collected_before},
                                          {"single_goal", sub},
                                          {"task_identity", life::identity_json(task_identity())}});
        },
        allow_partial);
    if (done.attempted > 0 && (done.after.empty() || (allow_partial && done.collected > 0))) {
        return half_reconcile_processing_pending(recipe, &done.after);
    }
    if (!stored(store, "processing_pending").is_null()) return resume_single_collection(recipe);
    return half_reconcile_processing_pending(recipe, nullptr);
}

json LifeService::finish_registration_only(SingleProcessingGoal& goal, life::MultiProcessingPort& port) {
    const json pass = goal.run().value("processing_registration_pass", json::object());
    std::string reason(life::MSG_REGISTER_ONLY_DONE);
    if (pass.is_object() && pass.value("shortage", false)) {
        reason = life::MSG_REGISTER_ONLY_SHORT;
    } else if (pass.is_object() && life::number_of(pass, "free") == 0) {
        reason = life::MSG_REGISTER_ONLY_FULL;
    }
    return goal.result(port, life::ProcessingEnd::complete, reason);
}

namespace {

// The facility loop of one processing run. Each pass runs its steps in
// order: it settles what an earlier start or pass left, reads the works,
// collects ready ones, counts the free slots, plans the jobs for them (the
// one pass of a registration-only goal, the shortage supply, the
// materials), registers them and waits. A failing pass is retried after a
// recovery, unless its failure ends the job.
class AdaptiveProcessingLoop {
public:
    AdaptiveProcessingLoop(LifeService& service, Store& store, life::SingleProcessingGoal& goal,
                           life::MultiProcessingPort& port, const ProcessingRecipe& target, const life::GoalOptions& options,
                           bool resumed, std::string group)
        : service_(service),
          store_(store),
          goal_(goal),
          port_(port),
          options_(options),
          target_id_(target.id_text()),
          identity_(life::identity_json(service.task_identity())),
          tail_due_(resumed),
          first_visit_(!resumed && !supply_running()),
          group_(std::move(group)) {}

    json run() {
        while (true) {
            service_.check();
            try {
                if (std::optional<json> result = pass()) return *result;
            } catch (const MiniError& e) {
                if (life::ends_the_job(e)) throw;
                recover(e);
            }
        }
    }

private:
    // What one pass knows so far.
    struct Pass {
        ProcessingRecipe selected;
        std::optional<json> rows;
        bool initial_pending = false;
        int capacity = 0;
        int free = 0;
        std::int64_t requested = 0;
        std::optional<json> stock;
    };
    // A step's answer: go on with the pass, start the next pass, or end the
    // job with `result`.
    struct Flow {
        enum class Kind { next, again, done };
        Kind kind = Kind::next;
        json result;
        static Flow next() { return {}; }
        static Flow again() { return {Kind::again, json()}; }
        static Flow done(json result) { return {Kind::done, std::move(result)}; }
    };
    using Step = Flow (AdaptiveProcessingLoop::*)(Pass&);

    // The run's result when a step ended the job; none for another pass.
    std::optional<json> pass() {
        static constexpr Step STEPS[] = {
            &AdaptiveProcessingLoop::settle_earlier_tail, &AdaptiveProcessingLoop::go_on_with_supply,
            &AdaptiveProcessingLoop::settle_receipt,      &AdaptiveProcessingLoop::read_works,
            &AdaptiveProcessingLoop::collect_ready,       &AdaptiveProcessingLoop::count_free_slots,
            &AdaptiveProcessingLoop::registration_pass,   &AdaptiveProcessingLoop::shortage_supply,
            &AdaptiveProcessingLoop::materials,           &AdaptiveProcessingLoop::register_jobs,
            &AdaptiveProcessingLoop::after_registration,  &AdaptiveProcessingLoop::wait_for_works,
        };
        Pass p;
        for (const Step step : STEPS) {
            Flow flow = (this->*step)(p);
            if (flow.kind == Flow::Kind::done) return std::move(flow.result);
            if (flow.kind == Flow::Kind::again) return std::nullopt;
        }
        return std::nullopt;
    }

    bool supply_running() const {
        const json run = goal_.run();
        return run.contains("processing_supply") && run["processing_supply"].is_array();
    }
    bool receipt_open() { return !stored(store_, "processing_pending").is_null(); }
    Flow complete() { return Flow::done(goal_.result(port_, life::ProcessingEnd::complete)); }
    Flow finish_registration_only() { return Flow::done(service_.finish_registration_only(goal_, port_)); }

    // A completion window left by an earlier start; a goal it completes
    // ends here unless works it owns are still in the facility.
    Flow settle_earlier_tail(Pass&) {
        if (!tail_due_) return Flow::next();
        tail_due_ = false;
        port_.settle_collection_tail();
        if (goal_.complete() && !receipt_open()) {
            const json owned = goal_.run().value("processing_owned", json::object());
            bool works_owned = false;
            for (const auto& [id, count] : owned.items()) works_owned = works_owned || life::number_of(owned, id.c_str()) > 0;
            if (goal_.register_only() || !works_owned) return complete();
        }
        return Flow::next();
    }

    // A supply in progress goes first.
    Flow go_on_with_supply(Pass&) {
        if (supply_running()) {
            goal_.supply(port_);
            fill_needed_ = true;
        }
        return Flow::next();
    }

    // The recipe of this pass, and the receipt an earlier pass left open.
    Flow settle_receipt(Pass& p) {
        p.selected = goal_.selected();
        group_ = p.selected.group_text();
        const json receipt = stored(store_, "processing_pending");
        if (receipt.is_object()) {
            p.rows = life::pending_batch(receipt) == life::PendingBatch::collection
                         ? service_.resume_single_collection(p.selected)
                         : service_.adaptive_reconcile_processing_pending(p.selected);
            fill_needed_ = true;
        }
        if (goal_.register_only() && goal_.complete()) return finish_registration_only();
        if (p.rows && p.rows->empty() && goal_.complete()) return complete();
        return Flow::next();
    }

    // The facility's own list, visited when not owned, and its works.
    Flow read_works(Pass& p) {
        if (first_visit_) {
            first_visit_ = false;
            port_.visit(p.selected);
        }
        if (!port_.local_owned(group_)) port_.visit(p.selected);
        if (!p.rows) p.rows = missing_registration_ ? service_.settled_processing_works(group_) : port_.works(group_);
        missing_registration_ = false;
        p.initial_pending = !goal_.run().value("processing_initial_drained", false);
        if (p.rows->empty() && p.initial_pending) {
            store_.set_run({{"processing_initial_drained", true}});
            p.initial_pending = false;
        }
        if (goal_.complete() && p.rows->empty()) return complete();
        return Flow::next();
    }

    // Collection of ready works (any of them for a registration-only goal).
    Flow collect_ready(Pass& p) {
        const bool register_only = goal_.register_only();
        const bool ready = !p.rows->empty() && (register_only ? life::any_completed(*p.rows) : life::all_completed(*p.rows));
        if (!ready || (register_only && goal_.run().contains("processing_registration_pass"))) return Flow::next();
        p.rows = service_.single_collect_processing(p.selected, *p.rows, register_only);
        if (p.rows->empty()) {
            goal_.clear_stage();
            store_.update([&](StateDocument& doc) {
                if (p.selected.id_text() == target_id_) doc["run"].erase("processing_preparation_jobs");
                doc["run"]["processing_initial_drained"] = true;
            });
            if (goal_.complete()) return complete();
        }
        if (!register_only) service_.wait_next_cycle(std::string(life::LABEL_COLLECT_CYCLE));
        fill_needed_ = true;
        return Flow::again();
    }

    // The free slots, and the jobs the goal asks for them.
    Flow count_free_slots(Pass& p) {
        p.capacity = static_cast<int>(p.rows->size());
        if (!(p.initial_pending && (goal_.finite() || options_.shortage_gather)) && fill_needed_) {
            p.capacity = port_.capacity(group_, *p.rows);
        }
        p.free = std::max(0, p.capacity - static_cast<int>(p.rows->size()));
        fill_needed_ = false;
        p.requested = goal_.requested_jobs(p.selected, *p.rows, p.free);
        return Flow::next();
    }

    // The one registration pass of a registration-only goal: the jobs the
    // free slots and the stock allowed when it began, less those registered.
    Flow registration_pass(Pass& p) {
        if (!goal_.register_only()) return Flow::next();
        json pass = goal_.run().value("processing_registration_pass", json());
        if (!pass.is_object()) {
            int units = 0;
            if (p.free > 0) {
                p.stock = port_.inventory();
                units = life::fillable_jobs(p.selected, p.free, *p.stock);
            }
            pass = {{"jobs", units}, {"free", p.free}, {"shortage", units < p.free}};
            store_.set_run({{"processing_registration_pass", pass}, {"processing_initial_drained", true}});
        }
        p.requested = std::min<std::int64_t>(
            p.free, std::max<std::int64_t>(0, life::number_of(pass, "jobs") - life::number_of(goal_.run(), "registered")));
        if (p.requested == 0) return finish_registration_only();
        p.stock = port_.inventory();
        const int units = life::fillable_jobs(p.selected, static_cast<int>(p.requested), *p.stock);
        if (units == 0) {
            pass["shortage"] = true;
            store_.set_run({{"processing_registration_pass", pass}});
            return finish_registration_only();
        }
        p.requested = std::min<std::int64_t>(p.requested, units);
        return Flow::next();
    }

    // An empty facility of a goal that gathers its shortage: the supply plan
    // for its slots decides the gathering, the stage or the jobs.
    Flow shortage_supply(Pass& p) {
        if (!(options_.shortage_gather && p.rows->empty() && p.free > 0)) return Flow::next();
        p.stock = port_.inventory();
        const std::int64_t jobs = goal_.supply_jobs(p.capacity);
        if (!goal_.finite()) store_.set_run({{"processing_preparation_jobs", jobs}});
        const json plan = goal_.shortage_plan(*service_.rules(), *p.stock, jobs);
        const json blocked = plan.value("blocked", json::array());
        if (!blocked.empty()) {
            std::string reason;
            for (const json& text : blocked) {
                if (!reason.empty()) reason += " / ";
                reason += text.is_string() ? text.get<std::string>() : text.dump();
            }
            return Flow::done(goal_.result(port_, life::ProcessingEnd::incomplete, reason));
        }
        if (!plan.value("gathers", json::array()).empty()) {
            goal_.clear_stage();
            goal_.supply(port_, plan);
            fill_needed_ = true;
            return Flow::again();
        }
        const json stages = plan.value("stages", json::array());
        if (!stages.empty() && stages[0].value("recipe_id", json()) != written(p.selected.id)) {
            if (stages[0].value("recipe_id", json()) == target_id_) {
                goal_.clear_stage();
            } else {
                goal_.start_stage(stages[0]);
            }
            fill_needed_ = true;
            return Flow::again();
        }
        p.requested = stages.empty() ? 0 : std::min<std::int64_t>(p.free, life::number_of(stages[0], "jobs"));
        return Flow::next();
    }

    // The materials in stock bound the requested jobs; none at all for an
    // empty facility ends the goal, or waits for the supply to replan.
    Flow materials(Pass& p) {
        if (goal_.register_only() || p.requested <= 0) return Flow::next();
        if (!p.stock) p.stock = port_.inventory();
        const int units = life::fillable_jobs(
            p.selected, static_cast<int>(std::min<std::int64_t>(p.requested, life::MAX_SLOTS)),
            *p.stock);
        if (options_.shortage_gather && !p.rows->empty() && units < p.requested) p.requested = 0;
        if (units == 0 && p.rows->empty()) {
            if (options_.shortage_gather) {
                fill_needed_ = true;
                service_.sleep(life::REPLAN_PAUSE);
                return Flow::again();
            }
            const life::ProcessingEnd end = goal_.finite() ? life::ProcessingEnd::incomplete : life::ProcessingEnd::complete;
            return Flow::done(goal_.result(port_, end, std::string(life::MSG_NEXT_BATCH_SHORT)));
        }
        p.requested = std::min<std::int64_t>(p.requested, units);
        return Flow::next();
    }

    // The registration of the requested jobs, its receipt written before
    // the first press.
    Flow register_jobs(Pass& p) {
        if (p.requested <= 0) return Flow::next();
        service_.status(p.selected.name_text() + " · 현재 빈 슬롯 " + std::to_string(p.free) + "개 중 " +
                        std::to_string(p.requested) + "건 등록");
        port_.registration_tail_update = [&store = store_](const json& tail) {
            json next = stored(store, "processing_pending");
            if (!next.is_object()) return;
            if (tail.is_null()) {
                next.erase("storage_confirmation");
            } else {
                next["storage_confirmation"] = tail;
            }
            store.update_processing_pending(next);
        };
        const std::int64_t registered_before = life::number_of(goal_.run(), "registered");
        const json sub = goal_.registration_receipt(p.selected);
        const json boundary = *p.rows;
        const std::int64_t requested = p.requested;
        const life::MultiProcessingPort::Registration batch = port_.register_works(
            p.selected, static_cast<int>(std::min<std::int64_t>(requested, life::MAX_SLOTS)),
            [&] {
                json before = port_.registration_before();
                if (!before.is_array()) before = boundary;
                store_.set_processing_pending({{"kind", life::REGISTER_BATCH},
                                               {"recipe", p.selected.id_text()},
                                               {"group", group_},
                                               {"before_count", before.size()},
                                               {"expected_count", before.size() + static_cast<std::size_t>(requested)},
                                               {"before_works", before},
                                               {"registered_before", registered_before},
                                               {"single_registration", sub},
                                               {"task_identity", identity_}});
            },
            boundary, p.stock, p.capacity);
        missing_registration_ = batch.registered < batch.attempted;
        p.rows = batch.after.is_array() ? batch.after : port_.works(group_);
        if (!missing_registration_ && receipt_open()) p.rows = service_.half_reconcile_processing_pending(p.selected, &*p.rows);
        fill_needed_ = missing_registration_ || p.rows->empty() || batch.attempted < requested;
        return Flow::next();
    }

    // A registration-only goal ends once its receipt is settled.
    Flow after_registration(Pass&) {
        if (!goal_.register_only()) return Flow::next();
        if (!receipt_open() && goal_.complete()) return finish_registration_only();
        fill_needed_ = true;
        return Flow::again();
    }

    // Waiting for the works, or for a list that shows none.
    Flow wait_for_works(Pass& p) {
        if (!p.rows->empty()) {
            int done = 0;
            for (const json& row : *p.rows) done += row.value("IsCompleted", false);
            service_.status("가공 진행 중 · 완료 " + std::to_string(done) + "/" + std::to_string(p.rows->size()) +
                            " · 빈 슬롯과 목록 재확인");
            const json& recipe_seconds = p.selected.displayed_processing_seconds;
            service_.sleep(life::processing_pass_wait(*p.rows, recipe_seconds.is_number() ? recipe_seconds.get<double>() : 0.0));
        } else {
            service_.status(life::MSG_NO_WORKS_RETRY);
            fill_needed_ = true;
            service_.sleep(life::PASS_WAIT_MIN);
        }
        return Flow::next();
    }

    // After a failed pass: the next one rereads everything, and the screen
    // is recovered unless a supply or a storage confirmation holds it.
    void recover(const MiniError& e) {
        service_.status(std::string(life::MSG_PROCESSING_RETRY) + e.what() + std::string(life::MSG_PROCESSING_RETRY_TAIL));
        missing_registration_ = true;
        fill_needed_ = true;
        service_.sleep(life::RETRY_PAUSE);
        const json open = stored(store_, "processing_pending");
        const bool tail = open.is_object() && open.contains("storage_confirmation") && !open["storage_confirmation"].is_null();
        if (!supply_running() && !tail) {
            try {
                port_.recover(group_, life::RECOVERY_LIMIT, open.is_object());
            } catch (const MiniError& again) {
                if (life::ends_the_job(again)) throw;
            }
        }
    }

    LifeService& service_;
    Store& store_;
    life::SingleProcessingGoal& goal_;
    life::MultiProcessingPort& port_;
    const life::GoalOptions& options_;
    const std::string target_id_;
    const json identity_;
    bool tail_due_;
    bool first_visit_;
    bool missing_registration_ = false;
    bool fill_needed_ = true;
    std::string group_;
};

}  // namespace

json LifeService::processing_adaptive(const std::optional<ProcessingRecipe>& recipe, const life::GoalOptions& options) {
    Store& store = processing_store(*this);
    if (options.goal_kind == life::ProcessingGoalKind::quantity) life::output_per_batch(recipe);
    life::MultiProcessingPort& port = single_collection_port();
    // The caller's record, once it matches the catalog's (none matches no row).
    port.recipe_row(recipe.value_or(ProcessingRecipe{}));
    const ProcessingRecipe& target = *recipe;
    // What an earlier start left, or the run's new record.
    const json cleanup = resume_or_begin_run(store, target, options, task_identity());
    processing_goal_ = std::make_unique<life::SingleProcessingGoal>(*this, target, options);
    std::string group = processing_goal_->selected().group_text();
    const json& seconds = target.displayed_processing_seconds;
    if (!seconds.is_number() || seconds.is_boolean() || !(seconds.get<double>() > 0)) {
        throw MiniError(life::MSG_NO_PROCESSING_TIME);
    }
    if (!cleanup.is_null()) port.set_owned_view(true);
    return AdaptiveProcessingLoop(*this, store, *processing_goal_, port, target, options, !cleanup.is_null(), std::move(group))
        .run();
}

}  // namespace mini_torvek
