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

// The catalog row of a recipe id, when exactly one holds it.
std::optional<json> catalog_recipe(const std::string& id) {
    std::optional<json> found;
    int matches = 0;
    for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
        if (row.value("id", "") != id) continue;
        found = json::parse(row.dump());
        ++matches;
    }
    return matches == 1 ? found : std::nullopt;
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
    const bool defaults = !options.goal && options.goal_kind == GOAL_INFINITE && !options.shortage_gather && !options.navigate;
    if (!defaults) {
        identity["goal"] = options.goal ? json(*options.goal) : json(nullptr);
        identity["goal_kind"] = options.goal_kind;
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
json resume_or_begin_run(Store& store, const json& target, const life::GoalOptions& options,
                         const std::optional<std::string>& task_identity) {
    using namespace life;
    const std::string target_id = target.value("id", ""), target_group = target.value("group", "");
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
            if (const std::optional<json> stage = catalog_recipe(stage_id.get<std::string>())) {
                owned_pairs.emplace(stage->value("id", ""), stage->value("group", ""));
            }
        }
    }
    const auto owned_pair = [&](const json& record) {
        return record.value("recipe", json()).is_string() && record.value("group", json()).is_string() &&
               owned_pairs.count({record["recipe"].get<std::string>(), record["group"].get<std::string>()}) > 0;
    };
    const bool previous_register_only = previous.value("goal_kind", json()) == GOAL_REGISTER_ONLY;
    if ((!pending.is_null() || !cleanup.is_null()) && (options.goal_kind == GOAL_REGISTER_ONLY || previous_register_only) &&
        !same_run) {
        throw MiniError(MSG_RESUME_SAME_GOAL);
    }
    if (!cleanup.is_null() && (!cleanup.is_object() || cleanup.value("kind", "") != "processing" ||
                               cleanup.value("task_identity", json()) != identity || !owned_pair(cleanup))) {
        throw MiniError(MSG_RESUME_SAME_CLEANUP);
    }
    if (!pending.is_null()) {
        const std::string kind = pending.is_object() ? pending.value("kind", "") : "";
        if (!pending.is_object() || pending.value("task_identity", json()) != identity || !owned_pair(pending) ||
            (kind != "register_batch" && kind != "collect_batch")) {
            throw MiniError(MSG_RESUME_SAME_RECIPE);
        }
    }
    if (!(cleanup.is_object() && same_run && previous.value("state", "") == "complete")) {
        store.begin_run("processing", signature,
                        {{"recipe", target_id},
                         {"goal", options.goal ? json(*options.goal) : json(nullptr)},
                         {"goal_kind", options.goal_kind},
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

json LifeService::processing(const json& recipe, const json& goal, const json& goal_kind, const json& shortage_gather,
                             const json& navigate) {
    const life::GoalOptions options = life::normalize_goal(goal, goal_kind, shortage_gather, navigate);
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

json LifeService::half_reconcile_processing_pending(const json& recipe, const json* rows, bool collection_ui_settled) {
    Store& store = processing_store(*this);
    life::MultiProcessingPort& port = single_collection_port();
    const std::string group = recipe.value("group", "");
    json receipt = stored(store, "processing_pending");
    if (receipt.is_null()) return rows ? *rows : settled_processing_works(group);
    const std::string kind = receipt.is_object() ? receipt.value("kind", "") : "";
    if (!receipt.is_object() || receipt.value("recipe", json()) != recipe.value("id", json()) ||
        receipt.value("group", json()) != recipe.value("group", json()) ||
        receipt.value("task_identity", json()) != life::identity_json(task_identity()) ||
        (kind != "register_batch" && kind != "collect_batch")) {
        throw MiniError(life::MSG_RECEIPT_OTHER_RECIPE);
    }
    const json now = rows ? *rows : settled_processing_works(group);
    const json run = run_of(store);
    int changed = 0;
    if (kind == "register_batch") {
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

json LifeService::adaptive_reconcile_processing_pending(const json& recipe) {
    return half_reconcile_processing_pending(recipe, nullptr);
}

json LifeService::resume_single_collection(const json& recipe) {
    single_collection_port().finish_collection(recipe);
    return half_reconcile_processing_pending(recipe, nullptr, true);
}

json LifeService::single_collect_processing(const json& recipe, const json& rows, bool allow_partial) {
    Store& store = processing_store(*this);
    if (!stored(store, "processing_pending").is_null()) return resume_single_collection(recipe);
    if (rows.empty() || (allow_partial ? !life::any_completed(rows) : !life::all_completed(rows))) return rows;
    life::MultiProcessingPort& port = single_collection_port();
    const std::int64_t collected_before = life::number_of(run_of(store), "collected");
    const json sub = processing_goal_->collection_receipt(rows, port);
    const std::string group = recipe.value("group", "");
    const life::MultiProcessingPort::Collection done = port.collect(
        group, rows,
        [&] {
            json before = port.collection_before();
            if (!before.is_array()) before = rows;
            store.set_processing_pending({{"kind", "collect_batch"},
                                          {"recipe", recipe.value("id", "")},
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
    return goal.result(port, "complete", reason);
}

json LifeService::processing_adaptive(const json& recipe_in, const life::GoalOptions& options) {
    using namespace life;
    Store& store = processing_store(*this);
    if (options.goal_kind == GOAL_QUANTITY_OUTPUT) output_per_batch(recipe_in);
    MultiProcessingPort& port = single_collection_port();
    // The caller's record, once it matches the catalog's.
    port.recipe_row(recipe_in);
    const json& target = recipe_in;
    const std::string target_id = target.value("id", "");
    const json identity = identity_json(task_identity());
    // What an earlier start left, or the run's new record.
    const json cleanup = resume_or_begin_run(store, target, options, task_identity());
    processing_goal_ = std::make_unique<SingleProcessingGoal>(*this, target, options);
    SingleProcessingGoal& goal = *processing_goal_;
    const json first_selected = goal.selected();
    const json seconds = target.value("displayed_processing_seconds", json());
    if (!seconds.is_number() || seconds.is_boolean() || !(seconds.get<double>() > 0)) {
        throw MiniError(MSG_NO_PROCESSING_TIME);
    }

    const auto supply_running = [&] {
        const json run = goal.run();
        return run.contains("processing_supply") && run["processing_supply"].is_array();
    };
    const auto receipt_open = [&] { return !stored(store, "processing_pending").is_null(); };
    bool tail_due = !cleanup.is_null();
    bool first_visit = cleanup.is_null() && !supply_running();
    if (!cleanup.is_null()) port.set_owned_view(true);
    bool missing_registration = false;
    bool fill_needed = true;
    std::string group = first_selected.value("group", "");

    while (true) {
        check();
        try {
            // 1: a completion window left by an earlier start.
            if (tail_due) {
                tail_due = false;
                port.settle_collection_tail();
                if (goal.complete() && !receipt_open()) {
                    const json owned = goal.run().value("processing_owned", json::object());
                    bool works_owned = false;
                    for (const auto& [id, count] : owned.items()) works_owned = works_owned || number_of(owned, id.c_str()) > 0;
                    if (goal.register_only() || !works_owned) return goal.result(port, "complete");
                }
            }
            // 2: a supply in progress goes first.
            if (supply_running()) {
                goal.supply(port);
                fill_needed = true;
            }
            // 3-4
            const json selected = goal.selected();
            group = selected.value("group", "");
            std::optional<json> rows;
            const json receipt = stored(store, "processing_pending");
            if (receipt.is_object()) {
                rows = receipt.value("kind", "") == "collect_batch" ? resume_single_collection(selected)
                                                                     : adaptive_reconcile_processing_pending(selected);
                fill_needed = true;
            }
            // 5-6
            if (goal.register_only() && goal.complete()) return finish_registration_only(goal, port);
            if (rows && rows->empty() && goal.complete()) return goal.result(port, "complete");
            // 7-8
            if (first_visit) {
                first_visit = false;
                port.visit(selected);
            }
            if (!port.local_owned(group)) port.visit(selected);
            // 9-11
            if (!rows) rows = missing_registration ? settled_processing_works(group) : port.works(group);
            missing_registration = false;
            bool initial_pending = !goal.run().value("processing_initial_drained", false);
            if (rows->empty() && initial_pending) {
                store.set_run({{"processing_initial_drained", true}});
                initial_pending = false;
            }
            if (goal.complete() && rows->empty()) return goal.result(port, "complete");
            // 12: collection.
            const bool ready = !rows->empty() && (goal.register_only() ? any_completed(*rows) : all_completed(*rows));
            if (ready && (!goal.register_only() || !goal.run().contains("processing_registration_pass"))) {
                rows = single_collect_processing(selected, *rows, goal.register_only());
                if (rows->empty()) {
                    goal.clear_stage();
                    store.update([&](StateDocument& doc) {
                        if (selected.value("id", "") == target_id) doc["run"].erase("processing_preparation_jobs");
                        doc["run"]["processing_initial_drained"] = true;
                    });
                    if (goal.complete()) return goal.result(port, "complete");
                }
                if (!goal.register_only()) wait_next_cycle(std::string(LABEL_COLLECT_CYCLE));
                fill_needed = true;
                continue;
            }
            // 13: free slots.
            int capacity = static_cast<int>(rows->size());
            if (!(initial_pending && (goal.finite() || options.shortage_gather)) && fill_needed) {
                capacity = port.capacity(group, *rows);
            }
            const int free = std::max(0, capacity - static_cast<int>(rows->size()));
            fill_needed = false;
            // 14
            std::int64_t requested = goal.requested_jobs(selected, *rows, free);
            std::optional<json> stock;
            // 15: the one registration pass of a registration-only goal.
            if (goal.register_only()) {
                json pass = goal.run().value("processing_registration_pass", json());
                if (!pass.is_object()) {
                    int units = 0;
                    if (free > 0) {
                        stock = port.inventory();
                        units = fillable_jobs(selected, free, *stock);
                    }
                    pass = {{"jobs", units}, {"free", free}, {"shortage", units < free}};
                    store.set_run({{"processing_registration_pass", pass}, {"processing_initial_drained", true}});
                }
                requested = std::min<std::int64_t>(
                    free, std::max<std::int64_t>(0, number_of(pass, "jobs") - number_of(goal.run(), "registered")));
                if (requested == 0) return finish_registration_only(goal, port);
                stock = port.inventory();
                const int units = fillable_jobs(selected, static_cast<int>(requested), *stock);
                if (units == 0) {
                    pass["shortage"] = true;
                    store.set_run({{"processing_registration_pass", pass}});
                    return finish_registration_only(goal, port);
                }
                requested = std::min<std::int64_t>(requested, units);
            }
            // 16: shortage supply.
            if (options.shortage_gather && rows->empty() && free > 0) {
                stock = port.inventory();
                const std::int64_t jobs = goal.supply_jobs(capacity);
                if (!goal.finite()) store.set_run({{"processing_preparation_jobs", jobs}});
                const json plan = goal.shortage_plan(*rules(), *stock, jobs);
                const json blocked = plan.value("blocked", json::array());
                if (!blocked.empty()) {
                    std::string reason;
                    for (const json& text : blocked) {
                        if (!reason.empty()) reason += " / ";
                        reason += text.is_string() ? text.get<std::string>() : text.dump();
                    }
                    return goal.result(port, "incomplete", reason);
                }
                if (!plan.value("gathers", json::array()).empty()) {
                    goal.clear_stage();
                    goal.supply(port, plan);
                    fill_needed = true;
                    continue;
                }
                const json stages = plan.value("stages", json::array());
                if (!stages.empty() && stages[0].value("recipe_id", json()) != selected.value("id", json())) {
                    if (stages[0].value("recipe_id", json()) == target_id) {
                        goal.clear_stage();
                    } else {
                        goal.start_stage(stages[0]);
                    }
                    fill_needed = true;
                    continue;
                }
                requested = stages.empty() ? 0 : std::min<std::int64_t>(free, number_of(stages[0], "jobs"));
            }
            // 17: materials for the requested jobs.
            if (!goal.register_only() && requested > 0) {
                if (!stock) stock = port.inventory();
                const int units = fillable_jobs(selected, static_cast<int>(std::min<std::int64_t>(requested, MAX_SLOTS)), *stock);
                if (options.shortage_gather && !rows->empty() && units < requested) requested = 0;
                if (units == 0 && rows->empty()) {
                    if (options.shortage_gather) {
                        fill_needed = true;
                        sleep(REPLAN_PAUSE);
                        continue;
                    }
                    return goal.result(port, goal.finite() ? "incomplete" : "complete", std::string(MSG_NEXT_BATCH_SHORT));
                }
                requested = std::min<std::int64_t>(requested, units);
            }
            // 18: registration.
            if (requested > 0) {
                status(selected.value("name", "") + " · 현재 빈 슬롯 " + std::to_string(free) + "개 중 " +
                       std::to_string(requested) + "건 등록");
                port.registration_tail_update = [&store](const json& tail) {
                    json next = stored(store, "processing_pending");
                    if (!next.is_object()) return;
                    if (tail.is_null()) {
                        next.erase("storage_confirmation");
                    } else {
                        next["storage_confirmation"] = tail;
                    }
                    store.update_processing_pending(next);
                };
                const std::int64_t registered_before = number_of(goal.run(), "registered");
                const json sub = goal.registration_receipt(selected);
                const json boundary = *rows;
                const MultiProcessingPort::Registration batch = port.register_works(
                    selected, static_cast<int>(std::min<std::int64_t>(requested, MAX_SLOTS)),
                    [&] {
                        json before = port.registration_before();
                        if (!before.is_array()) before = boundary;
                        store.set_processing_pending({{"kind", "register_batch"},
                                                      {"recipe", selected.value("id", "")},
                                                      {"group", group},
                                                      {"before_count", before.size()},
                                                      {"expected_count", before.size() + static_cast<std::size_t>(requested)},
                                                      {"before_works", before},
                                                      {"registered_before", registered_before},
                                                      {"single_registration", sub},
                                                      {"task_identity", identity}});
                    },
                    boundary, stock, capacity);
                missing_registration = batch.registered < batch.attempted;
                rows = batch.after.is_array() ? batch.after : port.works(group);
                if (!missing_registration && receipt_open()) rows = half_reconcile_processing_pending(selected, &*rows);
                fill_needed = missing_registration || rows->empty() || batch.attempted < requested;
            }
            // 19
            if (goal.register_only()) {
                if (!receipt_open() && goal.complete()) return finish_registration_only(goal, port);
                fill_needed = true;
                continue;
            }
            // 20: waiting.
            if (!rows->empty()) {
                int done = 0;
                for (const json& row : *rows) done += row.value("IsCompleted", false);
                status("가공 진행 중 · 완료 " + std::to_string(done) + "/" + std::to_string(rows->size()) +
                       " · 빈 슬롯과 목록 재확인");
                const json recipe_seconds = selected.value("displayed_processing_seconds", json(0));
                sleep(processing_pass_wait(*rows, recipe_seconds.is_number() ? recipe_seconds.get<double>() : 0.0));
            } else {
                status(std::string(MSG_NO_WORKS_RETRY));
                fill_needed = true;
                sleep(PASS_WAIT_MIN);
            }
        } catch (const MiniError& e) {
            if (ends_the_job(e)) throw;
            status(std::string(MSG_PROCESSING_RETRY) + e.what() + std::string(MSG_PROCESSING_RETRY_TAIL));
            missing_registration = true;
            fill_needed = true;
            sleep(RETRY_PAUSE);
            const json open = stored(store, "processing_pending");
            const bool tail = open.is_object() && open.contains("storage_confirmation") && !open["storage_confirmation"].is_null();
            if (!supply_running() && !tail) {
                try {
                    port.recover(group, RECOVERY_LIMIT, open.is_object());
                } catch (const MiniError& again) {
                    if (ends_the_job(again)) throw;
                }
            }
        }
    }
}

}  // namespace mini_torvek
