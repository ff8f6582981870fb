#include "torvek2/dev/engine.hpp"

#include <tuple>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view GOAL_DEFINITION = "AB_Caitin_GatherableEgg";
constexpr std::string_view GATHER = "gather.obtain";
constexpr std::string_view CLEANUP = "bag.cleanup";
constexpr std::string_view COMPLETE = "simulated_complete";
constexpr std::string_view STOPPED = "stopped";

const json& list_or_empty(const json& record, const char* key) {
    static const json empty = json::array();
    const auto it = record.is_object() ? record.find(key) : record.end();
    return it != record.end() && it->is_array() ? *it : empty;
}

// The first entry of a target's `arguments`, or null.
json first_argument(const json& target) {
    const json& arguments = list_or_empty(target, "arguments");
    return arguments.empty() ? json() : arguments.front();
}

const json* first_of_kind(const json& list, std::string_view kind) {
    for (const json& item : list) {
        if (item.is_object() && item.value("kind", json()) == kind) return &item;
    }
    return nullptr;
}

}  // namespace

json compile_goal(const Catalog& catalog, const json& quest_id) {
    const std::optional<json> definition = catalog.quest(quest_id);
    if (!definition) throw UnsupportedGoal(std::string(MSG_GOAL_NOT_IN_CATALOG));
    if (definition->value("name", json()) != GOAL_DEFINITION) throw UnsupportedGoal(std::string(MSG_GOAL_NO_BINDING));
    const json& steps = list_or_empty(*definition, "steps");
    const json& objectives = steps.empty() ? steps : list_or_empty(steps.front(), "objectives");
    const json* hold = first_of_kind(objectives, "hold");
    const json* deliver = first_of_kind(objectives, "deliver");
    if (!hold || !deliver) throw UnsupportedGoal(std::string(MSG_GOAL_SHAPE));
    bool egg = false;
    for (const json& target : list_or_empty(*hold, "targets")) egg = egg || first_argument(target) == "Egg";
    if (!egg) throw UnsupportedGoal(std::string(MSG_GOAL_TARGET_CHANGED));
    const json* npc = first_of_kind(list_or_empty(*deliver, "targets"), "npc");
    if (!npc) throw UnsupportedGoal(std::string(MSG_GOAL_SHAPE));
    const json quantity = hold->value("goal", json());
    if (first_argument(*npc) != "Caitin" || !quantity.is_number_integer() || quantity.get<std::int64_t>() <= 0) {
        throw UnsupportedGoal(std::string(MSG_GOAL_DEFINITION_CHANGED));
    }
    const json& candidates = list_or_empty(*npc, "static_location_candidates");
    return {{"id", "quest.egg.caitin"},
            {"title", definition->value("title", json())},
            {"source", "quest-catalog"},
            {"parameters", {{"quest_id", definition->at("id")}, {"quantity", quantity}, {"item", "Egg"}, {"npc", "Caitin"}}},
            {"static_destination_candidates", candidates},
            {"steps", catalog.contracts().at("goal").at("steps")}};
}

Executor::Executor(Catalog catalog, json fixture, std::optional<fs::path> journal, std::optional<json> saved)
    : catalog_(std::move(catalog)),
      fixture_(std::move(fixture)),
      journal_(std::move(journal)),
      session_(saved ? saved->at("session").get<std::string>() : base::uuid4_text()),
      adapter_(std::make_unique<SyntheticAdapter>(catalog_, fixture_, session_,
                                                  saved ? saved->at("adapter_cursor").get<std::int64_t>() : 0,
                                                  saved ? saved->at("epoch").get<std::string>() : [] {
                                                      base::SystemClock clock;
                                                      return utcnow(clock);
                                                  }())),
      goal_(compile_goal(catalog_, fixture_.value("definition_id", json()))),
      state_(catalog_.contracts().at("states"), session_) {
    if (saved) {
        if (saved->value("fixture_fingerprint", json()) != adapter_->fingerprint() ||
            saved->value("catalog_fingerprint", json()) != catalog_.fingerprint()) {
            throw ValueRefusal(std::string(MSG_CHECKPOINT_DEPENDENCIES));
        }
        for (const json& entry : list_or_empty(*saved, "history")) state_.add(Observation(entry));
        cursor_ = saved->value("cursor", std::int64_t{0});
        recovery_ = saved->value("recovery", json());
        inflight_ = saved->value("inflight", json());
        receipts_ = saved->value("receipts", json::array());
        events_ = saved->value("events", json::array());
        status_ = saved->value("status", std::string("ready"));
        reason_ = saved->value("reason", std::string());
        paused_ = saved->value("paused", false);
        cancelled_ = saved->value("cancelled", false);
    } else {
        add_observations(adapter_->seed());
        log("created", "synthetic session; no game connection");
    }
    persist();
}

Executor Executor::load(const Catalog& catalog, const fs::path& path) {
    json saved = base::read_json_file_strict(path);
    const json schema = saved.is_object() ? saved.value("schema", json()) : json();
    if (!schema.is_number_integer() || schema != 1 || saved.value("mode", json()) != "synthetic") {
        throw ValueRefusal(std::string(MSG_UNSUPPORTED_CHECKPOINT));
    }
    // The id comes from a file the developer may edit: it only ever selects
    // one of the fixture files that exist, it is never joined into a path.
    const json id = saved.value("fixture_id", json());
    std::optional<fs::path> chosen;
    std::error_code ec;
    if (id.is_string()) {
        for (const fs::directory_entry& entry : fs::directory_iterator(catalog.root() / FIXTURE_FOLDER, ec)) {
            const fs::path& file = entry.path();
            if (file.extension() == ".json" && file.stem().string() == id.get_ref<const std::string&>() &&
                entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
                chosen = file;
                break;
            }
        }
    }
    if (!chosen) throw ValueRefusal(std::string(MSG_UNKNOWN_FIXTURE));
    return Executor(catalog, base::read_json_file_strict(*chosen), path, std::move(saved));
}

const json& Executor::contract(const std::string& action) const {
    const json& actions = catalog_.contracts().at("actions");
    const auto it = actions.find(action);
    if (it == actions.end()) throw ValueRefusal(std::string(MSG_NO_CONTRACT) + action);
    return *it;
}

const std::string& Executor::step_at_cursor() const {
    return goal_.at("steps").at(static_cast<std::size_t>(cursor_)).get_ref<const std::string&>();
}

std::string Executor::current_action() const {
    return recovery_.is_string() ? recovery_.get<std::string>() : step_at_cursor();
}

bool Executor::effects_hold(const std::string& action) const {
    for (const json& condition : list_or_empty(contract(action), "effects")) {
        if (!state_.holds(condition, goal_.at("parameters"))) return false;
    }
    return true;
}

bool Executor::effects_fresh(const std::string& action, std::int64_t history_start) const {
    for (const json& condition : list_or_empty(contract(action), "effects")) {
        if (!state_.holds(condition, goal_.at("parameters"))) return false;
        const auto latest = state_.latest_index(condition.at("key").get<std::string>());
        if (!latest || static_cast<std::int64_t>(*latest) < history_start) return false;
    }
    return true;
}

void Executor::add_observations(const std::vector<Observation>& observations) {
    for (const Observation& observation : observations) state_.add(observation);
}

void Executor::log(std::string_view kind, std::string_view reason, json extra) {
    json entry = {{"sequence", events_.size()}, {"kind", kind}, {"reason", reason}, {"cursor", cursor_},
                  {"recovery", recovery_}};
    entry.update(extra);
    events_.push_back(std::move(entry));
}

void Executor::finish_or_ready() {
    if (static_cast<std::size_t>(cursor_) >= goal_.at("steps").size()) {
        status_ = COMPLETE;
        reason_ = "synthetic_fixture_only";
    } else {
        status_ = "ready";
        reason_.clear();
    }
}

void Executor::confirm(const json& details) {
    const std::string action = inflight_.at("action").get<std::string>();
    json proofs = json::array();
    for (const json& condition : list_or_empty(contract(action), "effects")) {
        const auto latest = state_.latest_index(condition.at("key").get<std::string>());
        proofs.push_back(state_.history().at(*latest).id());
    }
    receipts_.push_back({{"operation_id", inflight_.at("id")},
                         {"action", action},
                         {"status", "synthetic_effect_confirmed"},
                         {"effect_observations", std::move(proofs)},
                         {"details", details}});
    inflight_ = nullptr;
    if (!recovery_.is_null()) {
        log("recovered", "bag state changed; resume the suspended goal action", {{"parent_action", step_at_cursor()}});
        recovery_ = nullptr;  // the goal's cursor stays on the step that found the bag full
    } else {
        log("effect_confirmed", action);
        ++cursor_;
    }
    finish_or_ready();
}

void Executor::begin_recovery() {
    const json policy = fixture_.value("policy", json::object());
    if (!(policy.is_object() && policy.value("bag_cleanup", json()) == true)) {
        status_ = STOPPED;
        reason_ = "policy_bag_cleanup_not_allowed";
        log("stopped", reason_);
        return;
    }
    recovery_ = CLEANUP;
    status_ = "recovering";
    reason_ = "bag_full";
    log("recovery_selected", "state-changing child action; parent cursor preserved");
}

void Executor::wait(std::string reason) {
    status_ = "waiting";
    reason_ = std::move(reason);
    log("waiting", reason_);
}

std::string Executor::tick() {
    if (cancelled_ || status_ == STOPPED || status_ == COMPLETE) return status_;
    const std::string action = current_action();
    const std::string no_effect = recovery_.is_null() ? "await_effect_evidence" : "recovery_no_effect";

    if (!inflight_.is_null()) {
        // An open intent is settled by observation only; it is never performed again.
        add_observations(adapter_->observe().observations);
        if (effects_fresh(action, inflight_.at("history_start").get<std::int64_t>())) {
            confirm({{"reconciled", true}, {"game_input_count", 0}});
        } else {
            wait(no_effect);
        }
        persist();
        return status_;
    }
    if (action == GATHER && effects_hold(action)) {
        log("objective_already_satisfied", "no extra gathering request");
        ++cursor_;
        finish_or_ready();
        persist();
        return status_;
    }
    if (action == GATHER && state_.value("bag.blocked") == json(true)) {
        begin_recovery();
        persist();
        return status_;
    }
    std::string missing;
    for (const json& condition : list_or_empty(contract(action), "preconditions")) {
        if (state_.holds(condition, goal_.at("parameters"))) continue;
        if (!missing.empty()) missing += ',';
        missing += condition.at("key").get<std::string>();
    }
    if (!missing.empty()) {
        wait("precondition_unobserved_or_unsatisfied:" + missing);
        add_observations(adapter_->observe().observations);
        persist();
        return status_;
    }

    const std::string operation_id = base::uuid4_text();
    const std::int64_t history_start = static_cast<std::int64_t>(state_.history().size());
    inflight_ = {{"id", operation_id}, {"action", action}, {"history_start", history_start}};
    log("intent", action, {{"operation_id", operation_id}});
    persist();  // the intent is durable before anything is performed

    try {
        const Outcome outcome = adapter_->perform({action, operation_id, goal_.at("parameters"), action});
        for (const Observation& observation : outcome.observations) {
            if (observation.scope() != "synthetic" || observation.session() != session_) {
                throw ValueRefusal(std::string(MSG_ADAPTER_OWNERSHIP));
            }
            state_.add(observation);
        }
        log("adapter_result", outcome.reason.empty() ? outcome.status : outcome.reason,
            {{"action", action}, {"details", outcome.details}});
        if (outcome.status == "complete" && effects_fresh(action, history_start)) {
            confirm(outcome.details);
        } else if (outcome.status == "blocked" && outcome.reason == "bag_full" && action == GATHER &&
                   state_.value("bag.blocked") == json(true)) {
            const std::optional<json> count = state_.value("item.Egg.count");
            receipts_.push_back({{"operation_id", operation_id},
                                 {"action", action},
                                 {"status", "synthetic_partial"},
                                 {"count", count ? *count : json()},
                                 {"details", outcome.details}});
            inflight_ = nullptr;
            begin_recovery();
        } else {
            wait(no_effect);
        }
    } catch (const std::exception& e) {
        wait(std::string("adapter_error:") + e.what());
    }
    persist();
    return status_;
}

json Executor::run_until_boundary() {
    while (status_ != STOPPED && status_ != COMPLETE && !paused_) {
        const auto before = std::make_tuple(cursor_, recovery_, adapter_->cursor(), receipts_.size());
        tick();
        if (status_ == "waiting" || before == std::make_tuple(cursor_, recovery_, adapter_->cursor(), receipts_.size())) {
            break;
        }
    }
    return export_document();
}

json Executor::export_document() const {
    return {{"schema", 1},
            {"mode", "synthetic"},
            {"session", session_},
            {"fixture_id", fixture_.value("id", json())},
            {"fixture_fingerprint", adapter_->fingerprint()},
            {"catalog_fingerprint", catalog_.fingerprint()},
            {"epoch", adapter_->epoch()},
            {"adapter_cursor", adapter_->cursor()},
            {"cursor", cursor_},
            {"recovery", recovery_},
            {"inflight", inflight_},
            {"receipts", receipts_},
            {"events", events_},
            {"status", status_},
            {"reason", reason_},
            {"paused", paused_},
            {"cancelled", cancelled_},
            {"history", state_.export_history()},
            {"goal", goal_},
            {"real_game_completed", false},
            {"game_input_count", 0}};
}

void Executor::persist() const {
    if (!journal_) return;
    if (journal_->has_parent_path()) fs::create_directories(journal_->parent_path());
    base::AtomicWriteOptions options;
    options.sync = true;
    options.temp_name = fs::path(journal_->filename()).replace_extension(".pending").string();
    base::write_file_atomic(*journal_, export_document().dump(2) + "\n", options);
}

}  // namespace torvek2
