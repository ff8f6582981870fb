#include "torvek2/run/graph_executor.hpp"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "platform/fs.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {

using json = nlohmann::json;

struct GraphExecutor::State {
    json graph;
    json data;
    // The file text of each event still in the record, in step with
    // data["events"]: written once when appended, reused by every save.
    std::vector<std::string> event_texts;
};

namespace {

// "Empty or absent" as provenance means it: null, "", an empty container.
bool blank(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_structured() && value.empty());
}

std::string text_or(const json& record, std::string_view key, std::string_view fallback) {
    const auto text = text_field(record, key);
    return text && !text->empty() ? *text : std::string(fallback);
}

bool objective_node(const json& node) { return !value_of(node, "objective_index").is_null(); }

// The evidence a result proves with: `effect_evidence`, else `evidence`;
// null when neither holds anything.
json result_evidence(const json& result) {
    for (const char* key : {"effect_evidence", "evidence"}) {
        const json& value = value_of(result, key);
        if (!blank(value) && !(value.is_boolean() && !value.get<bool>())) return value;
    }
    return nullptr;
}

// "kind:message" of a failure, as wait reasons and receipts carry it.
std::string error_text(const std::exception& e) { return exception_kind(e) + ":" + e.what(); }

// The history file beside the record: one compact JSON line per archived event.
std::filesystem::path history_path(const std::filesystem::path& record) { return record.string() + ".events"; }

// Cuts the history file to its first `lines` lines, so events a crash left
// both in the file and in the record are kept once (the record's copy).
void truncate_history(const std::filesystem::path& path, std::int64_t lines) {
    if (!std::filesystem::exists(path)) {
        if (lines > 0) throw std::runtime_error("run_event_history_missing");
        return;
    }
    const std::string text = base::read_file(path);
    std::size_t offset = 0;
    for (std::int64_t i = 0; i < lines; ++i) {
        const auto end = text.find('\n', offset);
        if (end == std::string::npos) throw std::runtime_error("run_event_history_short");
        offset = end + 1;
    }
    if (offset == text.size()) return;
    platform::AppendFile file(path);
    file.truncate(offset);
    file.sync();
}

// The port's receipt; a send that raises may have reached the game, so it
// counts as `unknown` with the failure as its reason.
json send_input(ActionPort& port, const json& prepared, const std::string& operation_id) {
    try {
        return port.send(prepared, operation_id);
    } catch (const std::exception& e) {
        return {{"status", "unknown"}, {"reason", error_text(e)}};
    }
}

}  // namespace

json Observer::last_frame() const { return nullptr; }
json Observer::last_input_context() const { return nullptr; }

GraphExecutor::GraphExecutor(const json& graph, const std::filesystem::path& path, std::string_view mode, bool resume,
                             base::Clock& clock, ExecutorHooks hooks)
    : state_(std::make_unique<State>()), clock_(clock), hooks_(std::move(hooks)) {
    if (mode != MODE_LIVE) throw std::invalid_argument(std::string(MSG_UNKNOWN_MODE));
    state_->graph = graph;
    journal_ = std::make_unique<Journal>(path, resume);
    json& data = state_->data;
    const std::string fingerprint = digest(graph);
    if (resume) {
        data = base::read_json_file_strict(path);
        if (value_of(data, "mode") != mode || value_of(data, "graph_fingerprint") != fingerprint) {
            journal_->close();
            throw std::invalid_argument(std::string(MSG_RESUME_CHANGED));
        }
        // Records written before a field existed get its starting value.
        const json defaults = {{"events_archived", 0},
                               {"recovery", nullptr},
                               {"last_observation_clock", nullptr},
                               {"wait_contract", nullptr},
                               {"material_supply", nullptr},
                               {"material_commitments", json::array()},
                               {"material_ancestry", json::array()}};
        for (const auto& [key, value] : defaults.items()) {
            if (!data.contains(key)) data[key] = value;
        }
        truncate_history(history_path(path), required_integer(data, "events_archived"));
        if (value_of(data, "status") != "complete") {
            data["status"] = "paused";
            data["reason"] = "explicit_resume_required";
        }
    } else {
        data = {{"schema", RUN_SCHEMA},
                {"run_id", base::random_hex(32)},
                {"mode", mode},
                {"quest_id", value_of(graph, "quest_id")},
                {"graph_fingerprint", fingerprint},
                {"status", "paused"},
                {"reason", "explicit_start_required"},
                {"cursor", 0},
                {"character_id", nullptr},
                {"session_id", nullptr},
                {"quest_accept_time", nullptr},
                {"last_sequence", 0},
                {"last_observed_at", nullptr},
                {"nodes", json::object()},
                {"pending", nullptr},
                {"events", json::array()},
                {"events_archived", 0},
                {"recovery", nullptr},
                {"goal_reservations", json::array()},
                {"last_observation_clock", nullptr},
                {"wait_contract", nullptr},
                {"material_supply", nullptr},
                {"material_commitments", json::array()},
                {"material_ancestry", json::array()}};
    }
    if (!data.contains("goal_reservations")) data["goal_reservations"] = json::array();
    for (const json& event : data["events"]) state_->event_texts.push_back(Journal::event_text(event));
    save();
    if (hooks_.material) material_ = hooks_.material(MaterialHost{*this, state_->data, clock_, hooks_});
}

GraphExecutor::~GraphExecutor() = default;

const json& GraphExecutor::record() const { return state_->data; }
const json& GraphExecutor::graph() const { return state_->graph; }
json GraphExecutor::observation_node() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) {
        json node = child->observation_node();
        return node.is_null() ? child->graph().at("nodes").at(0) : node;
    }
    return current_node();
}
json GraphExecutor::observation_pending() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) return child->observation_pending();
    const json& supply = state_->data["material_supply"];
    if (supply.is_object()) {
        const json& back = value_of(supply, "return_pending");
        return back.is_null() ? value_of(supply, "parent_pending") : back;
    }
    return state_->data["pending"];
}
json GraphExecutor::observation_recovery() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) return child->observation_recovery();
    return state_->data["recovery"];
}
// What the observer must read besides the node: the return surfaces of a
// supply's recipe screen, or of an owned processing UI being closed.
json GraphExecutor::material_observation_context() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) return child->material_observation_context();
    const json& data = state_->data;
    const json& supply = data["material_supply"];
    if (supply.is_object()) {
        const json& recipe = value_of(supply, "source_recipe");
        json context = {{"material_return_requested", true},
                        {"material_return_kind", value_of(recipe, "kind")},
                        {"material_return_recipe_id", value_of(recipe, "recipe_id")},
                        {"material_return_parent_pending", value_of(supply, "parent_pending")}};
        if (text_is(recipe, "kind", "native_alter")) context["processing_route_id"] = value_of(recipe, "recipe_id");
        return context;
    }
    const json& pending = data["pending"];
    const json& receipt = value_of(pending, "planner_receipt");
    const json& recipe_id = value_of(value_of(receipt, "child_receipt"), "recipe_id");
    if (text_is(receipt, "phase", "alter.cleanup") && !recipe_id.is_null()) {
        return {{"processing_cleanup_requested", true},
                {"processing_route_id", recipe_id},
                {"material_return_requested", true},
                {"material_return_kind", "native_alter"},
                {"material_return_recipe_id", recipe_id},
                {"material_return_parent_pending", pending}};
    }
    return json::object();
}
json GraphExecutor::reported_pending() const {
    if (GraphExecutor* child = material_ ? material_->child(false) : nullptr) return child->reported_pending();
    const json& supply = state_->data["material_supply"];
    if (supply.is_object()) {
        for (const char* key : {"child_pending", "return_pending"}) {
            if (!value_of(supply, key).is_null()) return value_of(supply, key);
        }
    }
    return state_->data["pending"];
}

const GraphExecutor* GraphExecutor::open_material_child() const { return material_ ? material_->child(false) : nullptr; }

std::string GraphExecutor::material_return_operation_id(const std::string& node_id) const {
    return operation_id(node_id, "material-return");
}

void GraphExecutor::adopt_material_ancestry(const json& ancestry) {
    json& own = state_->data["material_ancestry"];
    if (!blank(own) || blank(ancestry)) return;
    own = ancestry;
    save();
}

std::int64_t GraphExecutor::event_count() const {
    const json& data = state_->data;
    return required_integer(data, "events_archived") + static_cast<std::int64_t>(data["events"].size());
}

json GraphExecutor::durable_state() const {
    const json& data = state_->data;
    return {data["character_id"], data["session_id"], data["quest_accept_time"], data["goal_reservations"]};
}

std::string GraphExecutor::now_text() const { return utcnow(clock_); }

void GraphExecutor::event(std::string_view kind, std::string_view reason) { event(kind, reason, json::object()); }

void GraphExecutor::event(std::string_view kind, std::string_view reason, const json& fields) {
    json record = {{"at", now_text()}, {"kind", kind}, {"reason", reason}};
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) record[key] = value;
    }
    state_->event_texts.push_back(Journal::event_text(record));
    state_->data["events"].push_back(std::move(record));
}

void GraphExecutor::archive_events() {
    json& data = state_->data;
    json& events = data["events"];
    if (events.size() <= RUN_RECORD_EVENT_WINDOW) return;
    // Archive down to half the window, so the history file is appended and
    // synced once every few hundred events rather than on every save.
    const std::size_t count = events.size() - RUN_RECORD_EVENT_WINDOW / 2;
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        base::append_canonical(lines, events[i], base::CanonicalStyle{.compact = true, .ensure_ascii = false});
        lines += '\n';
    }
    platform::AppendFile file(history_path(journal_->path()));
    file.append(lines);
    file.sync();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
    auto& texts = state_->event_texts;
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(count, texts.size())));
    data["events_archived"] = required_integer(data, "events_archived") + static_cast<std::int64_t>(count);
}

void GraphExecutor::save() {
    archive_events();
    const json& events = state_->data["events"];
    auto& texts = state_->event_texts;
    if (texts.size() != events.size()) {
        // Only event() and archive_events() change the events; should they
        // ever disagree, the texts are written afresh rather than trusted.
        texts.clear();
        for (const json& event : events) texts.push_back(Journal::event_text(event));
    }
    journal_->write(state_->data, texts);
    ++saves_;
}

json GraphExecutor::current_node() const {
    const json& nodes = state_->graph.at("nodes");
    const std::int64_t cursor = required_integer(state_->data, "cursor");
    if (cursor < 0 || cursor >= static_cast<std::int64_t>(nodes.size())) return nullptr;
    return nodes[static_cast<std::size_t>(cursor)];
}

json GraphExecutor::report() const {
    const json& data = state_->data;
    return {{"quest_id", state_->graph.value("quest_id", json())},
            {"title", state_->graph.value("title", json())},
            {"status", data["status"]},
            {"reason", data["reason"]},
            {"mode", data["mode"]},
            {"cursor", data["cursor"]},
            {"node_count", state_->graph.at("nodes").size()},
            {"node", current_node()},
            {"pending", data["pending"]},
            {"recovery", data["recovery"]},
            {"active_pending", reported_pending()},
            {"material_supply", data["material_supply"]},
            {"wait_contract", data["wait_contract"]},
            {"journal", journal_->path().string()}};
}

json GraphExecutor::boundary(std::string_view reason, std::string_view status) { return boundary(reason, status, nullptr); }

json GraphExecutor::boundary(std::string_view reason, std::string_view status, const json& wait_contract) {
    json& data = state_->data;
    data["reason"] = reason;
    data["status"] = status;
    data["wait_contract"] = status == "waiting" ? wait_contract : json();
    event("boundary", reason, {{"status", status}});
    save();
    return report();
}

json GraphExecutor::start(bool explicit_start) { return start(explicit_start, json::array()); }

json GraphExecutor::start(bool explicit_start, const json& blockers) {
    if (state_->data["status"] == "complete") return report();
    if (!explicit_start) return boundary("explicit_start_required", "paused");
    if (!blank(blockers)) {
        event("preflight", "preflight_incomplete", {{"blockers", blockers}});
        return boundary("preflight_incomplete", "blocked");
    }
    return boundary("explicit_start", "running");
}

json GraphExecutor::stop(std::string_view reason) {
    if (state_->data["status"] == "complete") return report();
    return boundary(reason, "paused");
}

void GraphExecutor::close() {
    // A second close must not save again: the lock is no longer ours.
    if (closed_) return;
    closed_ = true;
    stop("application_closed");
    if (material_) material_->close();
    journal_->close();
}

std::string GraphExecutor::operation_id(const std::string& node_id, std::string_view infix) const {
    std::string id = required_text(state_->data, "run_id") + ":" + node_id + ":";
    if (!infix.empty()) id += std::string(infix) + ":";
    return id + std::to_string(event_count());
}

bool GraphExecutor::fresh_owned_proof(const json& proof, const json& snapshot) const {
    if (!proof.is_object() || !has_text(proof, "source")) return false;
    const json& session = value_of(proof, "session_id");
    const json& character = value_of(proof, "character_id");
    if (session.is_null() || character.is_null()) return false;
    if (session != value_of(snapshot, "session_id") || character != value_of(snapshot, "character_id")) return false;
    const auto at = text_field(proof, "observed_at");
    if (!at) return false;
    try {
        return evidence::within_window(clock_.utc_now(), stamp(*at));
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::optional<json> GraphExecutor::current_observation_clock(const json& snapshot) {
    const json& clock = value_of(snapshot, "observation_clock");
    if (clock.is_null()) return std::nullopt;
    if (!clock.is_object() || !text_is(clock, "source", OBSERVATION_CLOCK_SOURCE)) {
        throw std::invalid_argument("observation_clock_source_invalid");
    }
    const auto refuse = [] { throw std::invalid_argument("observation_clock_scope_or_interval_invalid"); };
    if (!has_text(clock, "producer_id")) refuse();
    for (const char* key : {"sequence", "observation_id", "session_id", "character_id", "process_started_at"}) {
        if (blank(value_of(clock, key)) || value_of(clock, key) != value_of(snapshot, key)) refuse();
    }
    const json& started = value_of(clock, "started_ns");
    const json& completed = value_of(clock, "completed_ns");
    const auto s = started.is_boolean() ? std::nullopt : base::integer_value(started);
    const auto c = completed.is_boolean() ? std::nullopt : base::integer_value(completed);
    if (!s || !c || *s < 0 || *s > *c) refuse();
    return clock;
}

bool GraphExecutor::later_same_wall_transaction(const json& previous, const json& current) {
    if (!previous.is_object() || !current.is_object()) return false;
    for (const char* key : {"source", "producer_id", "session_id", "character_id", "process_started_at"}) {
        if (value_of(previous, key) != value_of(current, key)) return false;
    }
    const auto prev_seq = integer_field(previous, "sequence");
    const auto seq = integer_field(current, "sequence");
    if (!prev_seq || !seq || *seq <= *prev_seq) return false;
    if (value_of(previous, "observation_id") == value_of(current, "observation_id")) return false;
    const auto prev_done = integer_field(previous, "completed_ns");
    const auto started = integer_field(current, "started_ns");
    const auto done = integer_field(current, "completed_ns");
    return prev_done && started && done && *started >= *prev_done && *done > *prev_done;
}

std::optional<std::size_t> GraphExecutor::node_index(const json& id) const {
    const json& nodes = state_->graph.at("nodes");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].value("id", json()) == id) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> GraphExecutor::gate_index(const json& quest_id, const json& step_id) const {
    const json& nodes = state_->graph.at("nodes");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].value("op", "") == "quest.step_complete" && nodes[i].value("quest_id", json()) == quest_id &&
            nodes[i].value("step_id", json()) == step_id) {
            return i;
        }
    }
    return std::nullopt;
}

// Steps 3-11: one snapshot, accepted only when new, complete, owned, current
// and in order. A report when the tick ends here.
std::optional<json> GraphExecutor::accept_observation(Observer& observer, json& snapshot, const json& node) {
    json& data = state_->data;
    try {
        snapshot = observer.read(node);
    } catch (const std::exception& e) {
        return boundary("observation_error:" + error_text(e));
    }
    if (value_of(snapshot, "mode") != data["mode"]) return boundary("observation_mode_mismatch");
    if (!(value_of(snapshot, "ok").is_boolean() && snapshot["ok"].get<bool>())) {
        const std::string reason = text_or(snapshot, "reason", "observation_unavailable");
        const json& missing = value_of(snapshot, "missing");
        event("observation_gap", reason, {{"missing", missing.is_null() ? json::array() : missing}});
        return boundary(reason);
    }
    for (const char* key : {"character_id", "session_id", "observation_source", "observed_at", "sequence"}) {
        if (blank(value_of(snapshot, key))) return boundary("observation_provenance_incomplete");
    }
    const auto sequence = integer_field(snapshot, "sequence");
    const auto observed_text = text_field(snapshot, "observed_at");
    if (!sequence || !observed_text || value_of(snapshot, "sequence").is_boolean()) {
        return boundary("observation_provenance_incomplete");
    }
    const base::WallTime observed = stamp(*observed_text);  // a time without zone ends the tick with the error
    if (!evidence::within_window(clock_.utc_now(), observed)) return boundary("current_observation_stale_or_future");
    std::optional<json> clock;
    try {
        clock = current_observation_clock(snapshot);
    } catch (const std::invalid_argument& e) {
        return boundary(e.what());
    }

    // Order against the last accepted observation.
    const json& last_at = data["last_observed_at"];
    const json& last_clock = data["last_observation_clock"];
    if (!last_at.is_null()) {
        const base::WallTime previous = stamp(last_at.get<std::string>());
        if (observed == previous && clock && last_clock.is_object() && *sequence > data["last_sequence"].get<std::int64_t>()) {
            bool same_producer = true;
            for (const char* key : {"source", "producer_id", "session_id", "character_id", "process_started_at"}) {
                if (value_of(*clock, key) != value_of(last_clock, key)) same_producer = false;
            }
            const auto started = integer_field(*clock, "started_ns");
            const auto done = integer_field(*clock, "completed_ns");
            const auto previous_done = integer_field(last_clock, "completed_ns");
            if (same_producer && value_of(*clock, "observation_id") != value_of(last_clock, "observation_id") && started &&
                done && previous_done && *started == *done && *done == *previous_done) {
                return boundary("observation_clock_tick_unresolved");
            }
        }
        const bool later = observed > previous ||
                           (observed == previous && clock && later_same_wall_transaction(last_clock, *clock));
        if (*sequence <= data["last_sequence"].get<std::int64_t>() || !later) return boundary("repeated_observation");
    } else if (*sequence <= data["last_sequence"].get<std::int64_t>()) {
        return boundary("repeated_observation");
    }
    if (!data["character_id"].is_null() &&
        (snapshot["character_id"] != data["character_id"] || snapshot["session_id"] != data["session_id"])) {
        return stop("character_or_session_changed");
    }
    data["character_id"] = snapshot["character_id"];
    data["session_id"] = snapshot["session_id"];
    data["last_sequence"] = *sequence;
    data["last_observed_at"] = *observed_text;
    data["last_observation_clock"] = clock ? *clock : json();
    return std::nullopt;
}

// Steps 12-15: the quest occurrence, the goal reservations and the
// material protections.
std::optional<json> GraphExecutor::settle_occurrence(json& snapshot, const json& node, const json& durable_before) {
    json& data = state_->data;
    const json& pending = data["pending"];
    const json& receipt = value_of(pending, "planner_receipt");
    const json& binding = value_of(receipt, "request_binding");
    const bool request_scope = binding.is_object() && !value_of(binding, "before_scope").is_null();
    json own_acceptance;
    if (request_scope && hooks_.dialogue_request) {
        const json answer = hooks_.dialogue_request(node, snapshot, pending);
        json effect = value_of(answer, "effect_evidence");
        if (effect.is_array() && effect.size() == 1) effect = effect[0];
        if (value_of(answer, "status") == "effect_observed" && value_of(effect, "state") == "accepted") own_acceptance = effect;
    }
    std::vector<std::int64_t> times;
    for (const json& proof : value_of(snapshot, "state_proofs")) {
        if (value_of(proof, "quest_id") != state_->graph.value("quest_id", json()) || value_of(proof, "state") != "accepted" ||
            !flag_is_true(proof, "confirmed") || !fresh_owned_proof(proof, snapshot)) {
            continue;
        }
        const json& accept = value_of(proof, "accept_time");
        const auto time = accept.is_boolean() ? std::nullopt : base::integer_value(accept);
        if (!time || *time <= 0) continue;
        if (request_scope && (own_acceptance.is_null() || proof != own_acceptance)) continue;
        if (std::find(times.begin(), times.end(), *time) == times.end()) times.push_back(*time);
    }
    if (times.size() >= 2) return stop("current_quest_occurrence_ambiguous");
    if (times.size() == 1) {
        if (!data["quest_accept_time"].is_null() && data["quest_accept_time"] != times.front()) {
            return stop("quest_occurrence_changed");
        }
        data["quest_accept_time"] = times.front();
    }
    const ProofFreshness fresh = [this](const json& proof, const json& snap) { return fresh_owned_proof(proof, snap); };
    auto [rows, gaps] = reconcile_reservations(state_->graph, data["goal_reservations"], snapshot, data["quest_accept_time"],
                                               fresh, hooks_.hold_request_verified);
    data["goal_reservations"] = rows;
    json merged_rows = rows;
    for (const json& row : value_of(snapshot, "goal_reservations")) {
        if (std::find(merged_rows.begin(), merged_rows.end(), row) == merged_rows.end()) merged_rows.push_back(row);
    }
    json merged_gaps = gaps;
    for (const json& gap : value_of(snapshot, "goal_reservation_gaps")) {
        if (std::find(merged_gaps.begin(), merged_gaps.end(), gap) == merged_gaps.end()) merged_gaps.push_back(gap);
    }
    snapshot["goal_reservations"] = std::move(merged_rows);
    snapshot["goal_reservation_gaps"] = std::move(merged_gaps);
    // 15. what running and committed material supplies hold
    if (material_) material_->protect(snapshot);
    if (durable_state() != durable_before) save();
    return std::nullopt;
}

void GraphExecutor::settle_complete(const json& node, const json& evidence, const json& result, const json& snapshot) {
    json& data = state_->data;
    json settlement = {{"status", "complete"},
                       {"effect_evidence", evidence},
                       {"pending", data["pending"]},
                       {"observed_at", snapshot["observed_at"]},
                       {"sequence", snapshot["sequence"]}};
    const bool not_own = value_of(result, "individual_objective_success_verified") == false ||
                         value_of(result, "individual_craft_success_verified") == false ||
                         flag_is_true(result, "not_objective_success");
    if (objective_node(node) && not_own) {
        settlement["status"] = "not_executed_branch_closed";
        settlement["not_objective_success"] = true;
        settlement["owned_cleanup_complete"] = true;
        settlement["completion_basis"] = text_or(result, "completion_basis", "native step ended after owned cleanup");
    }
    const std::string id = node.at("id").get<std::string>();
    data["nodes"][id] = std::move(settlement);
    data["pending"] = nullptr;
    if (material_) material_->release(node, evidence);
    const json& nodes = state_->graph.at("nodes");
    std::size_t next = *node_index(node.at("id")) + 1;
    if (objective_node(node)) {
        std::optional<std::size_t> target;
        for (std::size_t i = 0; i < nodes.size() && !target; ++i) {
            if (objective_node(nodes[i]) && nodes[i].value("quest_id", json()) == node.value("quest_id", json()) &&
                nodes[i].value("step_id", json()) == node.value("step_id", json()) &&
                !data["nodes"].contains(nodes[i].at("id").get<std::string>())) {
                target = i;
            }
        }
        if (!target) target = gate_index(node.value("quest_id", json()), node.value("step_id", json()));
        if (!target) throw std::runtime_error(std::string(MSG_NO_STEP_GATE));
        next = *target;
    } else if (node.value("op", "") == "quest.step_complete") {
        for (const json& member : nodes) {
            const std::string member_id = member.at("id").get<std::string>();
            if (objective_node(member) && member.value("quest_id", json()) == node.value("quest_id", json()) &&
                member.value("step_id", json()) == node.value("step_id", json()) && !data["nodes"].contains(member_id)) {
                data["nodes"][member_id] = {{"status", "not_executed_branch_closed"},
                                            {"step_effect_evidence", evidence},
                                            {"not_objective_success", true}};
            }
        }
    }
    data["cursor"] = next;
}

json GraphExecutor::tick(Observer& observer, ActionPort& port, const NodePlanner& planner) {
    json& data = state_->data;
    if (data["status"] != "running" && data["status"] != "waiting") return report();
    json node = current_node();
    if (node.is_null()) throw std::invalid_argument(std::string(MSG_NO_CURRENT_NODE));

    // What must be on disk before the planner decides: the identity the run
    // is bound to, the adopted occurrence and the committed items. The
    // observation bookkeeping rides with the tick's boundary save, and every
    // send is preceded by a save of its own, so nothing an input depends on
    // is ever only in memory.
    const json durable_before = durable_state();
    json snapshot;
    if (auto ended = accept_observation(observer, snapshot, observation_node())) return *ended;
    if (auto ended = settle_occurrence(snapshot, node, durable_before)) return *ended;
    // 16. a running material supply takes the rest of the tick
    if (material_ && data["material_supply"].is_object()) return material_->tick(snapshot, port, planner);

    const json& nodes = state_->graph.at("nodes");
    // 17. the acceptance prefix is skipped once acceptance is proven
    const std::string op = node.value("op", "");
    const bool prefix = op == "quest.offer" || op == "dialogue.accept" ||
                        (op == "move.target" && value_of(value_of(node, "params"), "role") == "acceptance");
    if (prefix && data["recovery"].is_null()) {
        json acceptance;
        const bool pending_open = !data["pending"].is_null();
        if (pending_open && hooks_.acceptance_effect) {
            acceptance = hooks_.acceptance_effect(node, snapshot, value_of(data["pending"], "planner_receipt"));
        }
        if (!pending_open || !acceptance.is_null()) {
            std::optional<std::size_t> accepted;
            for (std::size_t i = 0; i < nodes.size() && !accepted; ++i) {
                if (nodes[i].value("op", "") == "quest.accepted") accepted = i;
            }
            const std::size_t cursor = data["cursor"].get<std::size_t>();
            if (accepted && *accepted > cursor) {
                json view = snapshot;
                if (!acceptance.is_null()) view["state_proofs"] = json::array({acceptance});
                const json result = planner(nodes[*accepted], view, nullptr);
                const json evidence = result_evidence(result);
                if (value_of(result, "status") == "complete" && !evidence.is_null()) {
                    for (std::size_t i = cursor; i < *accepted; ++i) {
                        data["nodes"][nodes[i].at("id").get<std::string>()] = {
                            {"status", "not_executed_already_accepted"},
                            {"accepted_evidence", evidence},
                            {"not_action_success", true},
                            {"resolved_input", i == cursor ? data["pending"] : json()}};
                    }
                    data["pending"] = nullptr;
                    data["cursor"] = *accepted;
                    node = nodes[*accepted];
                }
            }
        }
    }
    // 18. the objective the game names active becomes current
    if (objective_node(node) && data["pending"].is_null() && data["recovery"].is_null()) {
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < nodes.size() && !chosen; ++i) {
            const json& candidate = nodes[i];
            if (!objective_node(candidate) || candidate.value("step_id", json()) != node.value("step_id", json()) ||
                candidate.value("quest_id", json()) != node.value("quest_id", json()) ||
                data["nodes"].contains(candidate.at("id").get<std::string>())) {
                continue;
            }
            for (const json& active : value_of(snapshot, "active_objectives")) {
                if (value_of(active, "quest_id") == candidate["quest_id"] && value_of(active, "step_id") == candidate["step_id"] &&
                    value_of(active, "objective_index") == candidate["objective_index"]) {
                    chosen = i;
                    break;
                }
            }
        }
        if (!chosen) {
            for (const json& effect : value_of(snapshot, "step_effects")) {
                if (value_of(effect, "quest_id") == node["quest_id"] && value_of(effect, "step_id") == node["step_id"] &&
                    flag_is_true(effect, "complete") && has_text(effect, "source")) {
                    chosen = gate_index(node["quest_id"], node["step_id"]);
                    if (!chosen) throw std::runtime_error(std::string(MSG_NO_STEP_GATE));
                    break;
                }
            }
        }
        if (chosen) {
            data["cursor"] = *chosen;
            node = nodes[*chosen];
        }
    }
    // 19. a quest-instance request that closed the step
    const json& receipt_now = value_of(data["pending"], "planner_receipt");
    if (data["recovery"].is_null() && objective_node(node) &&
        value_of(value_of(receipt_now, "child_receipt"), "action_scope") == "quest_instance") {
        const json& child = value_of(receipt_now, "child_receipt");
        const json& requested =
            value_of(receipt_now, "requested_objective").is_object() ? value_of(receipt_now, "requested_objective")
                                                                   : value_of(child, "requested_objective");
        std::optional<base::WallTime> after;
        try {
            if (const auto text = text_field(receipt_now, "observed_at")) after = stamp(*text);
        } catch (const std::invalid_argument&) {
        }
        std::vector<json> found;
        for (const json& proof : value_of(snapshot, "state_proofs")) {
            if (value_of(proof, "state") != "step_complete" || !flag_is_true(proof, "confirmed") ||
                value_of(proof, "quest_id") != node["quest_id"] || value_of(proof, "step_id") != node["step_id"] ||
                value_of(proof, "instance_id") != value_of(requested, "instance_id") ||
                value_of(proof, "accept_time") != value_of(requested, "accept_time") || !fresh_owned_proof(proof, snapshot)) {
                continue;
            }
            const auto at = text_field(proof, "observed_at");
            if (!after || !at || !(stamp(*at) > *after)) continue;
            found.push_back(proof);
        }
        if (found.size() == 1) {
            const auto gate = gate_index(node["quest_id"], node["step_id"]);
            if (!gate) throw std::runtime_error(std::string(MSG_NO_STEP_GATE));
            const json prior = data["pending"];
            data["nodes"][node.at("id").get<std::string>()] = {{"status", "not_executed_branch_closed"},
                                                               {"not_objective_success", true},
                                                               {"step_effect_evidence", found.front()},
                                                               {"pending", prior}};
            data["pending"] = nullptr;
            data["cursor"] = *gate;
            node = nodes[*gate];
            event("native_quest_scope_resolved", "current_typed_step_closed_pending_branch",
                  {{"evidence", found.front()}, {"prior_input", prior}});
            save();
        }
    }
    // 20. the bag-full obstruction comes first
    if (flag_is_true(snapshot, "bag_blocked") || !data["recovery"].is_null()) {
        if (auto ended = recover_bag(node, snapshot, port)) return *ended;
    }

    // 21. plan the node
    const json receipt = value_of(data["pending"], "planner_receipt");
    const json result = planner(node, snapshot, receipt);
    const std::string status = text_or(result, "status", "");
    event("operation", text_or(result, "reason", status.empty() ? "unknown" : status),
          {{"node_id", node.at("id")}, {"result", result}});
    // 22. a recipe material shortage starts a material supply
    if (material_ && data["material_supply"].is_null()) {
        if (auto ended = material_->start(node, result, snapshot)) return *ended;
    }

    if (status == "restore_pending") {
        const json& child = value_of(receipt, "child_receipt");
        const json& effects = value_of(result, "effect_evidence");
        bool all_fresh = effects.is_array() && !effects.empty();
        if (all_fresh) {
            for (const json& proof : effects) all_fresh = all_fresh && fresh_owned_proof(proof, snapshot);
        }
        if (value_of(receipt, "phase") != "alter.pointer_probe" || value_of(child, "before_probe_pending").is_null() ||
            value_of(result, "original_pending") != value_of(child, "before_probe_pending") || !all_fresh ||
            !flag_is_true(result, "prior_effect_confirmed")) {
            return boundary("processing_probe_restore_evidence_required");
        }
        event("processing_probe_resolved", text_or(result, "reason", ""),
              {{"node_id", node.at("id")},
               {"probe_pending", data["pending"]},
               {"original_pending", value_of(result, "original_pending")},
               {"effect_evidence", effects}});
        data["pending"] = value_of(child, "before_probe_pending");
        return boundary(text_or(result, "reason", "processing_probe_resolved"), "running");
    }
    if (status == "supply_retry") {
        const json evidence = result_evidence(result);
        if (data["pending"].is_null() || evidence.is_null() || !flag_is_true(result, "prior_effect_confirmed") ||
            value_of(result, "released_candidate").is_null()) {
            return boundary("supply_retry_current_cleanup_evidence_required");
        }
        event("supply_candidate_released", text_or(result, "reason", "owned_supply_UI_cleanup_confirmed"),
              {{"node_id", node.at("id")},
               {"pending", data["pending"]},
               {"effect_evidence", evidence},
               {"candidate", value_of(result, "released_candidate")}});
        data["pending"] = nullptr;
        return boundary("current_supply_candidate_released_select_next", "running");
    }
    if (status == "transition") {
        const json evidence = result_evidence(result);
        if (evidence.is_null() || value_of(result, "next_receipt").is_null()) {
            return boundary("intermediate_transition_has_no_effect_evidence");
        }
        data["pending"] = {{"node_id", node.at("id")},
                           {"status", "effect_confirmed"},
                           {"planner_receipt", result["next_receipt"]},
                           {"resolved_input", data["pending"]},
                           {"intermediate_effect_evidence", evidence}};
        return boundary(text_or(result, "reason", "intermediate_effect_confirmed"), "running");
    }
    if (status == "complete") {
        const json evidence = result_evidence(result);
        if (evidence.is_null()) return boundary("operation_completion_has_no_evidence");
        settle_complete(node, evidence, result, snapshot);
        const bool done = data["cursor"].get<std::size_t>() >= nodes.size();
        return boundary("effect_confirmed", done ? "complete" : "running");
    }
    if (status != "action") {
        std::string reason = text_or(result, "reason", "");
        if (reason.empty()) reason = text_or(result, "wait_reason", "operation_effect_pending");
        return boundary(reason, "waiting", value_of(result, "wait_contract"));
    }
    return dispatch(node, result, snapshot, port);
}

// Steps 28-34: at most one input, its intent on disk before it is sent.
json GraphExecutor::dispatch(const json& node, const json& result, const json& snapshot, ActionPort& port) {
    json& data = state_->data;
    if (!data["pending"].is_null() && !flag_is_true(result, "prior_effect_confirmed")) {
        return boundary("pending_input_requires_current_effect");
    }
    const json& proposal = value_of(result, "proposal");
    if (proposal.is_null()) return boundary("source_proposal_missing");
    const std::string node_id = node.at("id").get<std::string>();
    const std::string id = operation_id(node_id);
    json prepared;
    try {
        prepared = port.prepare(proposal, value_of(snapshot, "input_context"));
    } catch (const std::exception& e) {
        return boundary(std::string("source_target_preparation_failed:") + e.what());
    }
    json planner_receipt = value_of(result, "next_receipt");
    if (planner_receipt.is_null()) {
        planner_receipt = {{"phase", "input_sent"}, {"node_id", node_id}, {"observation_id", value_of(snapshot, "observation_id")}};
    }
    const json previous = data["pending"];
    data["pending"] = {{"node_id", node_id},
                       {"operation_id", id},
                       {"after_sequence", snapshot["sequence"]},
                       {"status", "intent_persisted"},
                       {"planner_receipt", std::move(planner_receipt)},
                       {"proposal", proposal}};
    save();
    const json receipt = send_input(port, prepared, id);
    data["pending"]["status"] = text_or(receipt, "status", "unknown");
    data["pending"]["input_receipt"] = receipt;
    if (value_of(receipt, "status") == "blocked" && value_of(receipt, "attempted") == false) {
        event("input_not_attempted", text_or(receipt, "reason", "blocked_before_dispatch"), {{"intent", data["pending"]}});
        data["pending"] = previous;
        return boundary("input_blocked_before_dispatch_requires_fresh_prepare");
    }
    return boundary("input_requires_effect_observation");
}

std::optional<json> GraphExecutor::recover_bag(const json& node, const json& snapshot, ActionPort& port) {
    json& data = state_->data;
    if (data["recovery"].is_null()) {
        data["recovery"] = {{"parent_node", node.at("id")},
                            {"kind", "bag_obstruction"},
                            {"parent_pending_preserved", !data["pending"].is_null()},
                            {"child_pending", nullptr}};
    }
    json& recovery = data["recovery"];
    const json child_receipt = value_of(recovery["child_pending"], "planner_receipt");
    const json result = hooks_.bag_recovery ? hooks_.bag_recovery(snapshot, child_receipt) : json::object();
    const std::string status = text_or(result, "status", "");
    event("recovery_operation", text_or(result, "reason", ""), {{"node_id", node.at("id")}, {"result", result}});
    const json evidence = result_evidence(result);
    if ((status == "recovered" || status == "complete") && !evidence.is_null()) {
        event("recovery", "bag_obstruction_cleared", {{"parent_node", recovery["parent_node"]}, {"recovery", recovery}, {"evidence", evidence}});
        data["recovery"] = nullptr;
        save();
        return std::nullopt;
    }
    if (status != "action") return boundary(text_or(result, "reason", "bag_recovery_effect_unconfirmed"));
    if (!recovery["child_pending"].is_null() && !flag_is_true(result, "prior_effect_confirmed")) {
        return boundary("pending_recovery_input_requires_current_effect");
    }
    json prepared;
    try {
        prepared = port.prepare(value_of(result, "proposal"), value_of(snapshot, "input_context"));
    } catch (const std::exception& e) {
        return boundary(std::string("recovery_target_preparation_failed:") + e.what());
    }
    const std::string id = operation_id(node.at("id").get<std::string>(), "recovery");
    recovery["child_pending"] = {{"operation_id", id},
                                 {"status", "intent_persisted"},
                                 {"proposal", value_of(result, "proposal")},
                                 {"planner_receipt", value_of(result, "next_receipt")},
                                 {"after_sequence", snapshot["sequence"]}};
    save();
    const json receipt = send_input(port, prepared, id);
    data["recovery"]["child_pending"]["status"] = text_or(receipt, "status", "unknown");
    data["recovery"]["child_pending"]["input_receipt"] = receipt;
    if (value_of(receipt, "status") == "blocked" && value_of(receipt, "attempted") == false) {
        event("recovery_input_not_attempted", text_or(receipt, "reason", ""), {{"intent", data["recovery"]["child_pending"]}});
        data["recovery"]["child_pending"] = nullptr;
    }
    return boundary("recovery_input_requires_effect_observation");
}

}  // namespace torvek2
