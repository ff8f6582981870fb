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
#include "torvek2/records/graph_node.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/prepared_input.hpp"
#include "torvek2/records/proposal.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/snapshot_envelope.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/records/snapshot_sections.hpp"

namespace torvek2 {

using json = nlohmann::json;

struct GraphExecutor::State {
    json graph;
    // The graph's nodes, read once.
    std::vector<GraphNode> nodes;
    RunState run;
    // The file text of the events still in the record, in step with
    // run.events: each event's item written once when appended, kept
    // joined, cut from the front as events are archived, and written whole
    // by every save.
    std::string event_items;
    // Where each event's item ends in event_items.
    std::vector<std::size_t> event_item_ends;

    void add_event_item(const json& event) {
        Journal::append_event_item(event_items, event);
        event_item_ends.push_back(event_items.size());
    }
    void write_event_items() {
        event_items.clear();
        event_item_ends.clear();
        for (const json& event : run.events) add_event_item(event);
    }
    void drop_event_items(std::size_t count) {
        if (count == 0) return;
        if (count > event_item_ends.size()) return write_event_items();
        const std::size_t cut = event_item_ends[count - 1];
        event_items.erase(0, cut);
        event_item_ends.erase(event_item_ends.begin(), event_item_ends.begin() + static_cast<std::ptrdiff_t>(count));
        for (std::size_t& end : event_item_ends) end -= cut;
    }
    // The record as JSON for `record()`, written afresh after a change.
    json view;
    bool view_fresh = false;
};

namespace {

const json NO_VALUE;

// "Empty or absent" as provenance means it: null, "", an empty container.
bool blank(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_structured() && value.empty());
}

std::string text_or(const json& record, std::string_view key, std::string_view fallback) {
    const auto text = text_field(record, key);
    return text && !text->empty() ? *text : std::string(fallback);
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
InputReceipt send_input(ActionPort& port, const PreparedInput& prepared, const std::string& operation_id) {
    try {
        return port.send(prepared, operation_id);
    } catch (const std::exception& e) {
        InputReceipt unknown;
        unknown.status = InputStatus::unknown;
        unknown.reason = error_text(e);
        return unknown;
    }
}

json optional_integer(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(); }

// The compact text of one event from its item as the record's file holds
// it (its separator, then the event indented at its depth): the indented
// writer's layout is the only white space outside its strings (a string's
// own line breaks are escaped), so the item without it, and without its
// comma, is the event as the compact writer writes it.
void append_compact_item(std::string& out, std::string_view item) {
    const char* p = item.data();
    const char* const end = p + item.size();
    while (p < end && (*p == ',' || *p == ' ' || *p == '\n')) ++p;
    const char* run = p;
    bool in_text = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (in_text) {
            if (c == '\\') {
                ++p;
            } else if (c == '"') {
                in_text = false;
            }
        } else if (c == '"') {
            in_text = true;
        } else if (c == ' ' || c == '\n') {
            out.append(run, static_cast<std::size_t>(p - run));
            while (p + 1 < end && (p[1] == ' ' || p[1] == '\n')) ++p;
            run = p + 1;
        }
    }
    if (run < end) out.append(run, static_cast<std::size_t>(end - run));
}

// What must be on disk before the planner decides (see `tick`).
struct DurableState {
    std::optional<CharacterId> character_id;
    std::optional<SessionId> session_id;
    std::optional<std::int64_t> quest_accept_time;
    bool operator==(const DurableState&) const = default;
};

}  // namespace

std::optional<InputReceipt> ActionPort::recorded_send(const std::string&) { return std::nullopt; }

json Observer::last_frame() const { return nullptr; }
json Observer::last_input_context() const { return nullptr; }

GraphExecutor::GraphExecutor(const json& graph, const std::filesystem::path& path, std::string_view mode, bool resume,
                             base::Clock& clock, ExecutorHooks hooks)
    : state_(std::make_unique<State>()), clock_(clock), hooks_(std::move(hooks)) {
    if (mode != MODE_LIVE) throw ValueRefusal(std::string(MSG_UNKNOWN_MODE));
    state_->graph = graph;
    state_->nodes = graph_nodes(graph);
    journal_ = std::make_unique<Journal>(path, resume);
    RunState& run = state_->run;
    const std::string fingerprint = digest(graph);
    if (resume) {
        const json data = base::read_json_file_strict(path);
        if (value_of(data, "mode") != mode || value_of(data, "graph_fingerprint") != fingerprint) {
            journal_->close();
            throw ValueRefusal(std::string(MSG_RESUME_CHANGED));
        }
        // Records written before a member existed get its starting value.
        run = RunState::from_json(data);
        truncate_history(history_path(path), run.events_archived);
        if (run.status != RunStatus::complete) {
            run.status = RunStatus::paused;
            run.reason = "explicit_resume_required";
        }
    } else {
        run.run_id = base::random_hex(32);
        run.mode = std::string(mode);
        run.quest_id = value_of(graph, "quest_id");
        run.graph_fingerprint = fingerprint;
        run.status = RunStatus::paused;
        run.reason = "explicit_start_required";
    }
    state_->write_event_items();
    save();
    if (hooks_.material) material_ = hooks_.material(MaterialHost{*this, state_->run, clock_, hooks_});
}

GraphExecutor::~GraphExecutor() = default;

const json& GraphExecutor::record() const {
    if (!state_->view_fresh) {
        state_->view = state_->run.to_json();
        state_->view_fresh = true;
    }
    return state_->view;
}
const RunState& GraphExecutor::state() const { return state_->run; }
const json& GraphExecutor::graph() const { return state_->graph; }
json GraphExecutor::observation_node() const { return observed_node(); }
const json& GraphExecutor::observed_node() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) {
        const json& node = child->observed_node();
        return node.is_null() ? child->graph().at("nodes").at(0) : node;
    }
    const GraphNode* node = cursor_node();
    return node ? *node->record : NO_VALUE;
}
std::optional<PendingInput> GraphExecutor::observation_pending() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) return child->observation_pending();
    const json& supply = state_->run.material_supply;
    if (supply.is_object()) {
        const json& back = value_of(supply, "return_pending");
        return pending_from_json(back.is_null() ? value_of(supply, "parent_pending") : back);
    }
    return state_->run.pending;
}
std::optional<BagRecovery> GraphExecutor::observation_recovery() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) return child->observation_recovery();
    return state_->run.recovery;
}
// What the observer must read besides the node: the return surfaces of a
// supply's recipe screen, or of an owned processing UI being closed.
MaterialObservationContext GraphExecutor::material_observation_context() const {
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) return child->material_observation_context();
    const RunState& run = state_->run;
    const json& supply = run.material_supply;
    MaterialObservationContext context;
    if (supply.is_object()) {
        const json& recipe = value_of(supply, "source_recipe");
        context.material_return_requested = true;
        context.material_return_kind = value_of(recipe, "kind");
        context.material_return_recipe_id = value_of(recipe, "recipe_id");
        context.material_return_parent_pending = value_of(supply, "parent_pending");
        if (text_is(recipe, "kind", "native_alter")) context.processing_route_id = value_of(recipe, "recipe_id");
        return context;
    }
    if (!run.pending) return context;
    const json& receipt = run.pending->receipt();
    const json& recipe_id = value_of(value_of(receipt, "child_receipt"), "recipe_id");
    if (text_is(receipt, "phase", "alter.cleanup") && !recipe_id.is_null()) {
        context.processing_cleanup_requested = true;
        context.processing_route_id = recipe_id;
        context.material_return_requested = true;
        context.material_return_kind = "native_alter";
        context.material_return_recipe_id = recipe_id;
        context.material_return_parent_pending = run.pending->to_json();
    }
    return context;
}
json GraphExecutor::reported_pending() const {
    if (GraphExecutor* child = material_ ? material_->child(false) : nullptr) return child->reported_pending();
    const json& supply = state_->run.material_supply;
    if (supply.is_object()) {
        for (const char* key : {"child_pending", "return_pending"}) {
            if (!value_of(supply, key).is_null()) return value_of(supply, key);
        }
    }
    return pending_json(state_->run.pending);
}

std::int64_t GraphExecutor::last_sequence() const {
    const std::int64_t own = state_->run.last_sequence;
    const GraphExecutor* child = material_ ? material_->child(true) : nullptr;
    return child ? std::max(own, child->last_sequence()) : own;
}

const GraphExecutor* GraphExecutor::open_material_child() const { return material_ ? material_->child(false) : nullptr; }

std::string GraphExecutor::material_return_operation_id(const std::string& node_id) const {
    return operation_id(node_id, "material-return");
}

void GraphExecutor::adopt_material_ancestry(const json& ancestry) {
    json& own = *state_->run.material_ancestry;
    if (!blank(own) || blank(ancestry)) return;
    own = ancestry;
    save();
}

std::int64_t GraphExecutor::event_count() const {
    const RunState& run = state_->run;
    return run.events_archived + static_cast<std::int64_t>(run.events.size());
}

std::string GraphExecutor::now_text() const { return utcnow(clock_); }

void GraphExecutor::event(std::string_view kind, std::string_view reason) { event(kind, reason, json::object()); }

void GraphExecutor::event(std::string_view kind, std::string_view reason, json fields) {
    // The fields are the event; its time, kind and reason go in beside them
    // unless a field of the same name stands in their place.
    json record = fields.is_object() ? std::move(fields) : json::object();
    auto& members = record.get_ref<json::object_t&>();
    members.emplace("at", now_text());
    members.emplace("kind", kind);
    members.emplace("reason", reason);
    state_->add_event_item(record);
    state_->run.events.push_back(std::move(record));
    state_->view_fresh = false;
}

void GraphExecutor::archive_events() {
    RunState& run = state_->run;
    std::vector<EvidenceValue>& events = run.events;
    if (events.size() <= RUN_RECORD_EVENT_WINDOW) return;
    // Archive down to half the window, so the history file is appended and
    // synced once every few hundred events rather than on every save.
    const std::size_t count = events.size() - RUN_RECORD_EVENT_WINDOW / 2;
    std::string lines;
    // Each line is the event's compact text, made from its kept item where
    // the items are in step with the events.
    const std::vector<std::size_t>& ends = state_->event_item_ends;
    const bool kept = ends.size() == events.size();
    if (kept) lines.reserve(ends[count - 1]);
    for (std::size_t i = 0; i < count; ++i) {
        if (kept) {
            const std::size_t begin = i == 0 ? 0 : ends[i - 1];
            append_compact_item(lines, std::string_view(state_->event_items).substr(begin, ends[i] - begin));
        } else {
            base::append_canonical(lines, events[i], base::CanonicalStyle{.compact = true, .ensure_ascii = false});
        }
        lines += '\n';
    }
    platform::AppendFile file(history_path(journal_->path()));
    file.append(lines);
    file.sync();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
    state_->drop_event_items(count);
    run.events_archived += static_cast<std::int64_t>(count);
}

void GraphExecutor::save() {
    archive_events();
    // Only event() and archive_events() change the events; should the items
    // ever disagree with them, they are written afresh rather than trusted.
    if (state_->event_item_ends.size() != state_->run.events.size()) state_->write_event_items();
    state_->view_fresh = false;
    journal_->write_run(state_->run, state_->event_items);
    ++saves_;
}

const GraphNode* GraphExecutor::cursor_node() const {
    const std::vector<GraphNode>& nodes = state_->nodes;
    const std::int64_t cursor = state_->run.cursor;
    if (cursor < 0 || cursor >= static_cast<std::int64_t>(nodes.size())) return nullptr;
    return &nodes[static_cast<std::size_t>(cursor)];
}

json GraphExecutor::current_node() const {
    const GraphNode* node = cursor_node();
    return node ? *node->record : json();
}

std::string_view GraphExecutor::status_text() const { return to_text(state_->run.status); }

json GraphExecutor::report() const {
    const RunState& run = state_->run;
    // The pending input's record is the one the run reports as active too
    // unless a material child or supply holds another: made once.
    json pending = pending_json(run.pending);
    const json& supply = run.material_supply;
    const bool supply_holds = supply.is_object() && (!value_of(supply, "child_pending").is_null() || !value_of(supply, "return_pending").is_null());
    json active = (material_ && material_->child(false)) || supply_holds ? reported_pending() : pending;
    // Each member made in its place: the report is made on every tick.
    json report = json::object();
    auto& members = report.get_ref<json::object_t&>();
    const json& graph = state_->graph;
    members.emplace("quest_id", graph.value("quest_id", json()));
    members.emplace("title", graph.value("title", json()));
    members.emplace("status", to_text(run.status));
    members.emplace("reason", run.reason);
    members.emplace("mode", run.mode);
    members.emplace("cursor", run.cursor);
    members.emplace("node_count", state_->nodes.size());
    members.emplace("node", current_node());
    members.emplace("pending", std::move(pending));
    members.emplace("recovery", run.recovery ? run.recovery->to_json() : json());
    members.emplace("active_pending", std::move(active));
    members.emplace("material_supply", run.material_supply);
    members.emplace("wait_contract", run.wait_contract);
    members.emplace("journal", journal_->path().string());
    return report;
}

json GraphExecutor::boundary(std::string_view reason, std::string_view status) { return boundary(reason, status, nullptr); }

json GraphExecutor::boundary(std::string_view reason, std::string_view status, const json& wait_contract) {
    RunState& run = state_->run;
    run.status = run_status(status);
    run.reason = std::string(reason);
    run.wait_contract = run.status == RunStatus::waiting ? wait_contract : json();
    event("boundary", reason, {{"status", status}});
    save();
    return report();
}

json GraphExecutor::start(bool explicit_start) { return start(explicit_start, json::array()); }

json GraphExecutor::start(bool explicit_start, const json& blockers) {
    if (state_->run.status == RunStatus::complete) return report();
    if (!explicit_start) return boundary("explicit_start_required", "paused");
    if (!blank(blockers)) {
        event("preflight", "preflight_incomplete", {{"blockers", blockers}});
        return boundary("preflight_incomplete", "blocked");
    }
    return boundary("explicit_start", "running");
}

json GraphExecutor::stop(std::string_view reason) {
    if (state_->run.status == RunStatus::complete) return report();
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
    std::string id = state_->run.run_id + ":" + node_id + ":";
    if (!infix.empty()) id += std::string(infix) + ":";
    return id + std::to_string(event_count());
}

bool GraphExecutor::fresh_owned_proof(const json& proof, const SnapshotEnvelope& envelope) const {
    if (!proof.is_object() || !has_text(proof, "source")) return false;
    const json& session = value_of(proof, "session_id");
    const json& character = value_of(proof, "character_id");
    if (session.is_null() || character.is_null() || !envelope.session_id || !envelope.character_id) return false;
    if (!envelope.session_id->equals(session) || !envelope.character_id->equals(character)) return false;
    const auto at = text_field(proof, "observed_at");
    if (!at) return false;
    try {
        return evidence::within_window(clock_.utc_now(), stamp(*at));
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::optional<std::size_t> GraphExecutor::node_index(std::string_view id) const {
    const std::vector<GraphNode>& nodes = state_->nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].id == id) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> GraphExecutor::gate_index(const GraphNode& member) const {
    const std::vector<GraphNode>& nodes = state_->nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].op == NodeOp::quest_step_complete && nodes[i].same_step(member)) return i;
    }
    return std::nullopt;
}

// Steps 3-11: one snapshot, accepted only when new, complete, owned, current
// and in order. A report when the tick ends here.
std::optional<json> GraphExecutor::accept_observation(Observer& observer, AcceptedSnapshot& seen, const json& node) {
    RunState& run = state_->run;
    try {
        seen.snapshot = observer.read(node);
    } catch (const std::exception& e) {
        return boundary("observation_error:" + error_text(e));
    }
    const json& snapshot = seen.snapshot;
    seen.envelope = SnapshotEnvelope::from_json(snapshot);
    const SnapshotEnvelope& envelope = seen.envelope;
    if (envelope.mode != run.mode) return boundary("observation_mode_mismatch");
    if (!envelope.ok) {
        const std::string reason = envelope.reason.value_or("observation_unavailable");
        event("observation_gap", reason, {{"missing", envelope.missing}});
        return boundary(reason);
    }
    if (!envelope.provenance_complete()) return boundary("observation_provenance_incomplete");
    const auto& sequence = envelope.sequence;
    const auto& observed_text = envelope.observed_at;
    const auto& character = envelope.character_id;
    const auto& session = envelope.session_id;
    const base::WallTime observed = stamp(*observed_text);  // a time without zone ends the tick with the error
    if (!evidence::within_window(clock_.utc_now(), observed)) return boundary("current_observation_stale_or_future");
    std::optional<ObservationClock> clock;
    try {
        clock = ObservationClock::current(snapshot, OBSERVATION_CLOCK_SOURCE);
    } catch (const Refusal& refused) {
        return boundary(refused.reason());
    }

    // Order against the last accepted observation.
    if (run.last_observed_at) {
        const base::WallTime previous = stamp(*run.last_observed_at);
        const bool same_instant = observed == previous && clock && run.last_observation_clock->is_object();
        const ObservationClock last = same_instant ? ObservationClock::read(run.last_observation_clock) : ObservationClock{};
        if (same_instant && *sequence > run.last_sequence && clock->unresolved_after(last)) {
            return boundary("observation_clock_tick_unresolved");
        }
        const bool later = observed > previous || (same_instant && clock->later_in_same_instant(last));
        if (*sequence <= run.last_sequence || !later) return boundary("repeated_observation");
    } else if (*sequence <= run.last_sequence) {
        return boundary("repeated_observation");
    }
    if (run.character_id && (*character != *run.character_id || session != run.session_id)) {
        return stop("character_or_session_changed");
    }
    run.character_id = *character;
    run.session_id = *session;
    run.last_sequence = *sequence;
    run.last_observed_at = *observed_text;
    run.last_observation_clock = clock ? std::move(*clock->record) : json();
    seen.sections = SnapshotSections::from_json(snapshot);
    return std::nullopt;
}

// Steps 12-15: the quest occurrence, the goal reservations and the
// material protections.
std::optional<json> GraphExecutor::settle_occurrence(AcceptedSnapshot& seen, const json& node, bool& reservations_changed) {
    RunState& run = state_->run;
    json& snapshot = *seen.snapshot;
    SnapshotSections& sections = seen.sections;
    const SnapshotEnvelope& envelope = seen.envelope;
    const json& receipt = run.pending ? run.pending->receipt() : NO_VALUE;
    const json& binding = value_of(receipt, "request_binding");
    const bool request_scope = binding.is_object() && !value_of(binding, "before_scope").is_null();
    json own_acceptance;
    if (request_scope && hooks_.dialogue_request) {
        const DialogueRequestAnswer answer = hooks_.dialogue_request(node, snapshot, *run.pending);
        const json& evidence = answer.effect_evidence;
        const json& effect = evidence.is_array() && evidence.size() == 1 ? evidence[0] : evidence;
        if (answer.effect_observed && value_of(effect, "state") == "accepted") own_acceptance = effect;
    }
    std::vector<std::int64_t> times;
    const json quest_id = state_->graph.value("quest_id", json());
    for (const StateProof& proof : sections.state_proofs) {
        if (proof.quest_id != quest_id || proof.state != "accepted" || !proof.confirmed || !fresh_owned_proof(proof.record, envelope)) continue;
        const json& accept = proof.accept_time;
        const auto time = accept.is_boolean() ? std::nullopt : base::integer_value(accept);
        if (!time || *time <= 0) continue;
        if (request_scope && (own_acceptance.is_null() || proof.record != own_acceptance)) continue;
        if (std::find(times.begin(), times.end(), *time) == times.end()) times.push_back(*time);
    }
    if (times.size() >= 2) return stop("current_quest_occurrence_ambiguous");
    if (times.size() == 1) {
        if (run.quest_accept_time && *run.quest_accept_time != times.front()) return stop("quest_occurrence_changed");
        run.quest_accept_time = times.front();
    }
    const ProofFreshness fresh = [this, &envelope](const json& proof, const json&) { return fresh_owned_proof(proof, envelope); };
    auto [rows, gaps] = reconcile_reservations(state_->graph, run.goal_reservations, snapshot, sections.state_proofs,
                                               optional_integer(run.quest_accept_time), fresh, hooks_.hold_request_verified);
    if (rows != run.goal_reservations) {
        run.goal_reservations = rows;
        reservations_changed = true;
    }
    // The run's rows and gaps first, then each of the observers' not
    // already among them: the merged lists stand in the sections and, for
    // the planners that read the snapshot whole, in the snapshot.
    const auto merged = [](json own, const std::vector<EvidenceValue>& observed) {
        std::vector<EvidenceValue> out;
        out.reserve(own.size() + observed.size());
        for (json& entry : own) out.push_back(std::move(entry));
        for (const EvidenceValue& entry : observed) {
            if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
        }
        return out;
    };
    sections.goal_reservations = merged(std::move(rows), sections.goal_reservations);
    sections.goal_reservation_gaps = merged(std::move(gaps), sections.goal_reservation_gaps);
    snapshot["goal_reservations"] = json(sections.goal_reservations);
    snapshot["goal_reservation_gaps"] = json(sections.goal_reservation_gaps);
    // 15. what running and committed material supplies hold
    if (material_) material_->protect(snapshot, sections);
    return std::nullopt;
}

namespace {

// The bag read after a delivery's submit, as evidence that the items left
// it: a complete read observed after the submit holding at least the
// delivered amount fewer than the bag held when the submit was bound.
json delivered_from_bag(const json& before, const InventoryRead& inventory, const std::optional<base::WallTime>& sent) {
    const json& item = value_of(before, "item");
    const json& delivered = value_of(before, "delivered");
    const json& held = value_of(before, "bag_before");
    if (!item.is_string() || !delivered.is_number_integer() || delivered.get<std::int64_t>() <= 0 || !held.is_number_integer() ||
        !inventory.complete || !sent) {
        return json();
    }
    try {
        if (!inventory.observed_at || !(stamp(*inventory.observed_at) > *sent)) return json();
    } catch (const std::invalid_argument&) {
        return json();
    }
    std::int64_t now = 0;
    if (!inventory.items) return json();
    for (const InventoryRow& row : *inventory.items) {
        if (*row.scope != "bag" || row.name != item) continue;
        if (!row.quantity) return json();
        now += *row.quantity;
    }
    if (held.get<std::int64_t>() - now < delivered.get<std::int64_t>()) return json();
    return {{"state", "delivered_items_left_bag"},
            {"item", item},
            {"delivered", delivered},
            {"bag_before", held},
            {"bag_after", now},
            {"inventory_observed_at", *inventory.observed_at},
            {"source", inventory.source}};
}

}  // namespace

void GraphExecutor::settle_complete(const GraphNode& node, const json& evidence, const json& result, const SnapshotEnvelope& envelope) {
    RunState& run = state_->run;
    json settlement = {{"status", "complete"},
                       {"effect_evidence", evidence},
                       {"pending", pending_json(run.pending)},
                       {"observed_at", *envelope.observed_at},
                       {"sequence", envelope.sequence_written}};
    const bool not_own = value_of(result, "individual_objective_success_verified") == false ||
                         value_of(result, "individual_craft_success_verified") == false ||
                         flag_is_true(result, "not_objective_success");
    if (node.objective() && not_own) {
        settlement["status"] = "not_executed_branch_closed";
        settlement["not_objective_success"] = true;
        settlement["owned_cleanup_complete"] = true;
        settlement["completion_basis"] = text_or(result, "completion_basis", "native step ended after owned cleanup");
    }
    run.nodes[node.id] = std::move(settlement);
    run.pending.reset();
    if (material_) material_->release(node.record, evidence);
    const std::vector<GraphNode>& nodes = state_->nodes;
    std::size_t next = *node_index(node.id) + 1;
    if (node.objective()) {
        std::optional<std::size_t> target;
        for (std::size_t i = 0; i < nodes.size() && !target; ++i) {
            if (nodes[i].objective() && nodes[i].same_step(node) && !run.nodes.contains(nodes[i].id)) target = i;
        }
        if (!target) target = gate_index(node);
        if (!target) throw std::runtime_error(std::string(MSG_NO_STEP_GATE));
        next = *target;
    } else if (node.op == NodeOp::quest_step_complete) {
        for (const GraphNode& member : nodes) {
            if (member.objective() && member.same_step(node) && !run.nodes.contains(member.id)) {
                run.nodes[member.id] = {{"status", "not_executed_branch_closed"},
                                        {"step_effect_evidence", evidence},
                                        {"not_objective_success", true}};
            }
        }
    }
    run.cursor = static_cast<std::int64_t>(next);
}

namespace {

// The accepted node planned on the snapshot, read in place: with the
// pending acceptance's own proof standing as its only state proof while the
// planner reads it when there is one, and the snapshot's own proofs back in
// their place afterwards.
PlannerResult plan_on_acceptance(const NodePlanner& planner, const json& accepted, json& snapshot, json acceptance) {
    if (acceptance.is_null()) return planner({accepted, snapshot, nullptr});
    if (!snapshot.is_object()) {
        json view = snapshot;
        view["state_proofs"] = json::array({std::move(acceptance)});
        return planner({accepted, view, nullptr});
    }
    auto& members = snapshot.get_ref<json::object_t&>();
    std::optional<json> own;
    if (const auto at = members.find("state_proofs"); at != members.end()) own = std::move(at->second);
    members["state_proofs"] = json::array({std::move(acceptance)});
    const auto restore = [&] {
        if (own) {
            members["state_proofs"] = std::move(*own);
        } else {
            members.erase("state_proofs");
        }
    };
    try {
        PlannerResult result = planner({accepted, snapshot, nullptr});
        restore();
        return result;
    } catch (...) {
        restore();
        throw;
    }
}

}  // namespace

// The acceptance prefix is skipped once acceptance is proven: the node the
// run goes on from, `node` itself when it is not.
const GraphNode* GraphExecutor::skip_accepted_prefix(const GraphNode* node, json& snapshot, const NodePlanner& planner) {
    RunState& run = state_->run;
    const std::vector<GraphNode>& nodes = state_->nodes;
    json acceptance;
    const bool pending_open = run.pending.has_value();
    if (pending_open && hooks_.acceptance_effect) {
        if (auto proof = hooks_.acceptance_effect({node->record, snapshot, run.pending->receipt()})) acceptance = std::move(proof->state_proof);
    }
    if (!pending_open || !acceptance.is_null()) {
        std::optional<std::size_t> accepted;
        for (std::size_t i = 0; i < nodes.size() && !accepted; ++i) {
            if (nodes[i].op == NodeOp::quest_accepted) accepted = i;
        }
        const auto cursor = static_cast<std::size_t>(run.cursor);
        if (accepted && *accepted > cursor) {
            const PlannerResult result = plan_on_acceptance(planner, nodes[*accepted].record, snapshot, std::move(acceptance));
            if (result.status == PlanStatus::complete && !result.evidence->is_null()) {
                for (std::size_t i = cursor; i < *accepted; ++i) {
                    run.nodes[nodes[i].id] = {
                        {"status", "not_executed_already_accepted"},
                        {"accepted_evidence", result.evidence},
                        {"not_action_success", true},
                        {"resolved_input", i == cursor ? pending_json(run.pending) : json()}};
                }
                run.pending.reset();
                run.cursor = static_cast<std::int64_t>(*accepted);
                node = &nodes[*accepted];
            }
        }
    }
    return node;
}

// The objective the game names active becomes current (`node` moves to
// it); another objective made current ends the tick.
std::optional<json> GraphExecutor::select_active_objective(const GraphNode*& node, const SnapshotSections& sections) {
    RunState& run = state_->run;
    const std::vector<GraphNode>& nodes = state_->nodes;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < nodes.size() && !chosen; ++i) {
        const GraphNode& candidate = nodes[i];
        if (!candidate.objective() || !candidate.same_step(*node) || run.nodes.contains(candidate.id)) continue;
        for (const ActiveObjective& active : sections.active_objectives) {
            if (active.quest_id == candidate.quest_id && active.step_id == candidate.step_id && active.objective_index == candidate.objective_index) {
                chosen = i;
                break;
            }
        }
    }
    if (!chosen) {
        for (const StepEffect& effect : sections.step_effects) {
            if (effect.quest_id == node->quest_id && effect.step_id == node->step_id && effect.complete && effect.sourced) {
                chosen = gate_index(*node);
                if (!chosen) throw std::runtime_error(std::string(MSG_NO_STEP_GATE));
                break;
            }
        }
    }
    if (chosen) {
        const bool other = *chosen != static_cast<std::size_t>(run.cursor);
        run.cursor = static_cast<std::int64_t>(*chosen);
        node = &nodes[*chosen];
        // The planner decides on what was read for the node it plans:
        // another objective made current is planned on the next tick's
        // read, as what it needs (its crafting or processing popups) is
        // read only for it.
        if (other && node->objective()) return boundary("current_active_objective_selected", "running");
    }
    return std::nullopt;
}

// A quest-instance request that closed the step; a delivery's submit
// closes it too (the game ends the step as it takes the items, so the
// objective's own program is gone before it could show the count), and
// so does the keyword press of a report, the step's last objective
// (the game credits the report and ends the step at once): the node is
// settled and `node` moves to the step's gate.
void GraphExecutor::settle_closed_step(const GraphNode*& node, const AcceptedSnapshot& seen) {
    RunState& run = state_->run;
    const SnapshotSections& sections = seen.sections;
    const SnapshotEnvelope& envelope = seen.envelope;
    const std::vector<GraphNode>& nodes = state_->nodes;
    const json& receipt_now = run.pending ? run.pending->receipt() : NO_VALUE;
    const bool instance_request = value_of(value_of(receipt_now, "child_receipt"), "action_scope") == "quest_instance";
    const bool delivery_submit = value_of(receipt_now, "phase") == "delivery.submit" && value_of(receipt_now, "goal_scope").is_object();
    const bool report_press = node->op == NodeOp::dialogue_report && value_of(receipt_now, "phase") == "dialogue_selection_progress" &&
                              value_of(receipt_now, "goal_scope").is_object();
    if (run.recovery || !node->objective() || !(instance_request || delivery_submit || report_press)) return;
    const json& child = value_of(receipt_now, "child_receipt");
    const json& requested = !instance_request                                        ? value_of(receipt_now, "goal_scope")
                            : value_of(receipt_now, "requested_objective").is_object() ? value_of(receipt_now, "requested_objective")
                                                                                       : value_of(child, "requested_objective");
    std::optional<base::WallTime> after;
    try {
        if (const auto text = text_field(receipt_now, "observed_at")) after = stamp(*text);
    } catch (const std::invalid_argument&) {
    }
    std::vector<json> found;
    for (const StateProof& proof : sections.state_proofs) {
        if (proof.state != "step_complete" || !proof.confirmed || proof.quest_id != node->quest_id || proof.step_id != node->step_id ||
            proof.instance_id != value_of(requested, "instance_id") || proof.accept_time != value_of(requested, "accept_time") ||
            !fresh_owned_proof(proof.record, envelope)) {
            continue;
        }
        if (!after || !proof.observed_at || !(stamp(*proof.observed_at) > *after)) continue;
        found.push_back(proof.record);
    }
    if (found.size() != 1) return;
    const auto gate = gate_index(*node);
    if (!gate) throw std::runtime_error(std::string(MSG_NO_STEP_GATE));
    const json prior = pending_json(run.pending);
    // The step the game ended after a submit proves the delivery itself
    // only when this run sent that submit, the bag shows the items gone,
    // and no other objective of the step was still open (the step's end
    // says nothing about those).
    bool others_open = false;
    for (const GraphNode& member : nodes) {
        if (member.objective() && member.same_step(*node) && member.id != node->id && !run.nodes.contains(member.id)) others_open = true;
    }
    const bool sent = value_of(prior, "status") == "sent_unconfirmed";
    const json bag = delivery_submit && !others_open && sent ? delivered_from_bag(value_of(receipt_now, "delivery_bag"), sections.inventory, after)
                                                             : json();
    if (report_press && sent) {
        // The report's effect is the game's end of the step it was
        // made in, as for a report sent as a dialogue request: the
        // step ended after this run's own press for it.
        run.nodes[node->id] = {{"status", "complete"},
                               {"effect_evidence", json::array({found.front()})},
                               {"pending", prior},
                               {"observed_at", *envelope.observed_at},
                               {"sequence", envelope.sequence_written}};
    } else if (!bag.is_null()) {
        run.nodes[node->id] = {{"status", "complete"},
                               {"effect_evidence", json::array({found.front(), bag})},
                               {"pending", prior},
                               {"observed_at", *envelope.observed_at},
                               {"sequence", envelope.sequence_written}};
    } else {
        run.nodes[node->id] = {{"status", "not_executed_branch_closed"},
                               {"not_objective_success", true},
                               {"step_effect_evidence", found.front()},
                               {"pending", prior}};
    }
    run.pending.reset();
    const bool completed = (*run.nodes[node->id])["status"] == "complete";
    if (material_ && completed) material_->release(node->record, (*run.nodes[node->id])["effect_evidence"]);
    run.cursor = static_cast<std::int64_t>(*gate);
    node = &nodes[*gate];
    event("native_quest_scope_resolved",
          !completed   ? "current_typed_step_closed_pending_branch"
          : bag.is_null() ? "current_typed_step_closed_by_report"
                          : "current_typed_step_closed_delivery_left_bag",
          {{"evidence", found.front()}, {"prior_input", prior}});
    save();
}

// The planner's result settled (its record as the run's event holds it):
// the report the tick ends with.
json GraphExecutor::settle_plan(const GraphNode& node, const PlannerResult& result, const json& record, const json& receipt,
                                const AcceptedSnapshot& seen, ActionPort& port) {
    RunState& run = state_->run;
    const auto member = [&record](std::string_view key) -> const json& { return value_of(record, key); };
    switch (result.status) {
        case PlanStatus::restore_pending: {
            const json& child = value_of(receipt, "child_receipt");
            const json& effects = member("effect_evidence");
            bool all_fresh = effects.is_array() && !effects.empty();
            if (all_fresh) {
                for (const json& proof : effects) all_fresh = all_fresh && fresh_owned_proof(proof, seen.envelope);
            }
            if (value_of(receipt, "phase") != "alter.pointer_probe" || value_of(child, "before_probe_pending").is_null() ||
                member("original_pending") != value_of(child, "before_probe_pending") || !all_fresh ||
                !result.prior_effect_confirmed) {
                return boundary("processing_probe_restore_evidence_required");
            }
            event("processing_probe_resolved", result.reason,
                  {{"node_id", node.id},
                   {"probe_pending", pending_json(run.pending)},
                   {"original_pending", member("original_pending")},
                   {"effect_evidence", effects}});
            run.pending = pending_from_json(value_of(child, "before_probe_pending"));
            return boundary(result.reason_or("processing_probe_resolved"), "running");
        }
        case PlanStatus::supply_retry:
            if (!run.pending || result.evidence->is_null() || !result.prior_effect_confirmed ||
                member("released_candidate").is_null()) {
                return boundary("supply_retry_current_cleanup_evidence_required");
            }
            event("supply_candidate_released", result.reason_or("owned_supply_UI_cleanup_confirmed"),
                  {{"node_id", node.id},
                   {"pending", pending_json(run.pending)},
                   {"effect_evidence", result.evidence},
                   {"candidate", member("released_candidate")}});
            run.pending.reset();
            return boundary("current_supply_candidate_released_select_next", "running");
        case PlanStatus::transition: {
            if (result.evidence->is_null() || member("next_receipt").is_null()) {
                return boundary("intermediate_transition_has_no_effect_evidence");
            }
            PendingInput next;
            next.node_id = node.id;
            next.status = PendingStatus::effect_confirmed;
            next.planner_receipt = member("next_receipt");
            next.resolved_input = pending_json(run.pending);
            next.intermediate_effect_evidence = result.evidence;
            run.pending = std::move(next);
            return boundary(result.reason_or("intermediate_effect_confirmed"), "running");
        }
        case PlanStatus::complete: {
            if (result.evidence->is_null()) return boundary("operation_completion_has_no_evidence");
            settle_complete(node, result.evidence, record, seen.envelope);
            const bool done = static_cast<std::size_t>(run.cursor) >= state_->nodes.size();
            return boundary("effect_confirmed", done ? "complete" : "running");
        }
        case PlanStatus::action:
            return dispatch(node.record, result, record, seen, port);
        case PlanStatus::recovered:
        case PlanStatus::waiting:
            break;
    }
    std::string reason = result.reason;
    if (reason.empty()) reason = text_or(record, "wait_reason", "operation_effect_pending");
    return boundary(reason, "waiting", member("wait_contract"));
}

json GraphExecutor::tick(Observer& observer, ActionPort& port, const NodePlanner& planner) {
    RunState& run = state_->run;
    if (run.status != RunStatus::running && run.status != RunStatus::waiting) return report();
    const GraphNode* node = cursor_node();
    if (!node) throw ValueRefusal(std::string(MSG_NO_CURRENT_NODE));
    // Whatever the tick changes, `record()` writes afresh.
    state_->view_fresh = false;

    // What must be on disk before the planner decides: the identity the run
    // is bound to, the adopted occurrence and the committed items. The
    // observation bookkeeping rides with the tick's boundary save, and every
    // send is preceded by a save of its own, so nothing an input depends on
    // is ever only in memory.
    const DurableState durable_before{run.character_id, run.session_id, run.quest_accept_time};
    settle_interrupted_send(port);
    AcceptedSnapshot seen;
    if (auto ended = accept_observation(observer, seen, observed_node())) return *ended;
    bool reservations_changed = false;
    if (auto ended = settle_occurrence(seen, node->record, reservations_changed)) return *ended;
    if (reservations_changed || DurableState{run.character_id, run.session_id, run.quest_accept_time} != durable_before) save();
    // 16. a running material supply takes the rest of the tick
    if (material_ && run.material_supply->is_object()) return material_->tick(seen, port, planner);
    const json& snapshot = seen.snapshot;
    const SnapshotSections& sections = seen.sections;

    // 17. the acceptance prefix is skipped once acceptance is proven
    const bool prefix = node->op == NodeOp::quest_offer || node->op == NodeOp::dialogue_accept ||
                        (node->op == NodeOp::move_target && node->role == "acceptance");
    if (prefix && !run.recovery) node = skip_accepted_prefix(node, *seen.snapshot, planner);
    // 18. the objective the game names active becomes current
    if (node->objective() && !run.pending && !run.recovery) {
        if (auto ended = select_active_objective(node, sections)) return *ended;
    }
    // 19. a quest-instance request, a delivery's submit or a report's press that closed the step
    settle_closed_step(node, seen);
    // 20. the bag-full obstruction comes first
    if (sections.bag_blocked || run.recovery) {
        if (auto ended = recover_bag(node->record, seen, port)) return *ended;
    }

    // 21. plan the node
    const json receipt = run.pending ? run.pending->receipt() : json();
    PlannerResult result = planner({node->record, snapshot, receipt, &sections});
    // The planner's record moves into its event, where the rest of the tick
    // reads it.
    json fields = json::object();
    fields["node_id"] = node->id;
    fields["result"] = std::move(*result.record);
    event("operation", result.reason_or(result.status_text.empty() ? "unknown" : result.status_text), std::move(fields));
    const json& record = value_of(run.events.back(), "result");
    // 22. a recipe material shortage starts a material supply
    if (material_ && run.material_supply->is_null()) {
        if (auto ended = material_->start(node->record, record, PlanSnapshot(snapshot, &sections))) return *ended;
    }

    return settle_plan(*node, result, record, receipt, seen, port);
}

namespace {

// A pending record whose input was a pointer probe: a move only, whose
// proof belongs to the input lease it was sent under.
bool probe_record(const json& record) {
    for (const json& row : array_or_empty(value_of(value_of(record, "input_receipt"), "receipts"))) {
        if (text_is(value_of(row, "command"), "kind", "pointer_probe")) return true;
    }
    return false;
}

// What a probe's record leaves pending when the input after it never went
// out. The probe's own proof belonged to the ended process's input lease,
// but the record it stood in for may be that of a consuming input whose
// effect the node still owns: a processing registration or collection (the
// only proof of which work is the node's) or a craft's submit (of the
// result popup it opened). Dropping that would let a fresh plan take the
// screen for the start of a new journey (a facility's recipe list, a field
// with a popup left over); kept, the node goes on from its owned effect.
std::optional<PendingInput> after_interrupted_probe(const json& probe) {
    json before = value_of(probe, "previous");
    if (before.is_null()) before = value_of(value_of(value_of(probe, "planner_receipt"), "child_receipt"), "before_probe_pending");
    const json& phase = value_of(value_of(before, "planner_receipt"), "phase");
    if (phase == "alter.recipe_detail" || phase == "alter.collect" || phase == "craft.submit") return pending_from_json(before);
    return std::nullopt;
}

}  // namespace

// An intent still only persisted was being sent by a process that ended
// before the send returned; before the observer reads the pending input,
// the port's own record settles what the send's answer would have been.
// Where nothing went out, as a send refused before dispatch: the input it
// replaced is pending again (the planner had proven its effect before it
// planned this one) and the node is planned afresh; a probe it replaced
// belonged to the ended process's input lease and leaves nothing to
// continue from but the owned processing work it stood in for. Where some of it went out, its outcome is unknown, with
// the rows the port recorded, and only the planner's observation of the
// effect lets the node go on.
void GraphExecutor::settle_interrupted_send(ActionPort& port) {
    RunState& run = state_->run;
    bool changed = false;
    const auto settle = [&](std::optional<PendingInput>& pending, const char* prefix, bool restore) {
        if (!pending || pending->status != PendingStatus::intent_persisted || pending->input_receipt || !pending->operation_id) return;
        std::optional<InputReceipt> receipt = port.recorded_send(*pending->operation_id);
        if (!receipt) return;
        if (receipt->not_attempted()) {
            event(std::string(prefix) + "input_not_dispatched", "intent_persisted_never_dispatched", {{"intent", pending->to_json()}});
            const json previous = restore ? *pending->previous.value_or(json()) : json();
            pending = probe_record(previous) ? after_interrupted_probe(previous) : pending_from_json(previous);
        } else {
            pending->answer(std::move(*receipt));
            event(std::string(prefix) + "input_outcome_recorded", "intent_persisted_send_interrupted", {{"intent", pending->to_json()}});
        }
        changed = true;
    };
    settle(run.pending, "", true);
    if (run.recovery) settle(run.recovery->child_pending, "recovery_", false);
    // A supply's return input keeps its intent in the supply's record. Where
    // nothing went out, the close it followed is pending again; a probe it
    // followed belonged to the ended process's input lease, and the walk
    // goes on from the surface it stands on.
    json& supply = *run.material_supply;
    if (supply.is_object() && supply.contains("return_pending")) {
        json& back = supply["return_pending"];
        const json& id = value_of(back, "operation_id");
        std::optional<InputReceipt> receipt;
        if (text_is(back, "status", "intent_persisted") && value_of(back, "input_receipt").is_null() && id.is_string()) {
            receipt = port.recorded_send(id.get<std::string>());
        }
        if (receipt && receipt->not_attempted()) {
            event("material_return_input_not_dispatched", "intent_persisted_never_dispatched", {{"intent", back}});
            const json previous = value_of(back, "previous");
            back = probe_record(previous) ? json() : previous;
            changed = true;
        } else if (receipt) {
            back["status"] = to_text(receipt->status);
            back["input_receipt"] = receipt->to_json();
            event("material_return_input_outcome_recorded", "intent_persisted_send_interrupted", {{"intent", back}});
            changed = true;
        }
    }
    if (changed) save();
    // A running material child's intent the same way, before the observer
    // reads it as the pending input: a read for the intent the ended
    // process left would find the child's screens owned by no input at all.
    if (GraphExecutor* child = material_ ? material_->child(true) : nullptr) child->settle_interrupted_send(port);
}

// Steps 28-34: at most one input, its intent on disk before it is sent.
json GraphExecutor::dispatch(const json& node, const PlannerResult& result, const json& record, const AcceptedSnapshot& seen,
                             ActionPort& port) {
    RunState& run = state_->run;
    const json& snapshot = seen.snapshot;
    if (run.pending && !result.prior_effect_confirmed) return boundary("pending_input_requires_current_effect");
    const json& proposal = value_of(record, "proposal");
    if (proposal.is_null()) return boundary("source_proposal_missing");
    const std::string node_id = node.at("id").get<std::string>();
    const std::string id = operation_id(node_id);
    PreparedInput prepared;
    try {
        prepared = port.prepare(Proposal::from_json(proposal), InputContext::of_snapshot(snapshot));
    } catch (const std::exception& e) {
        return boundary(std::string("source_target_preparation_failed:") + e.what());
    }
    json planner_receipt = value_of(record, "next_receipt");
    if (planner_receipt.is_null()) {
        planner_receipt = {{"phase", "input_sent"}, {"node_id", node_id}, {"observation_id", seen.envelope.observation_id}};
    }
    PendingInput intent;
    intent.node_id = node_id;
    intent.operation_id = id;
    intent.after_sequence = seen.envelope.sequence;
    intent.status = PendingStatus::intent_persisted;
    intent.planner_receipt = std::move(planner_receipt);
    intent.proposal = proposal;
    // The record it replaces goes into the intent one record back, moved
    // rather than copied, but a probe's keeps the one it stood in for
    // (after_interrupted_probe). The record's own `previous` is kept aside:
    // an input that never went out puts the record back whole.
    std::optional<EvidenceValue> older;
    const bool replaced = run.pending.has_value();
    if (replaced) {
        // Its text too is made of the texts its last save wrote (the
        // pending record stands one level deep in the run's).
        intent.keep_previous_text(*run.pending, Journal::record_style(), 1);
        older = std::move(run.pending->previous);
        run.pending->previous.reset();
        json record = std::move(*run.pending).to_json();
        if (older && probe_record(record)) {
            json kept = **older;
            kept.erase("previous");
            record.get_ref<json::object_t&>().emplace("previous", std::move(kept));
            intent.texts.forget("previous");
        }
        intent.previous = std::move(record);
    }
    run.pending = std::move(intent);
    save();
    InputReceipt receipt = send_input(port, prepared, id);
    const bool not_attempted = receipt.not_attempted();
    const std::string reason = receipt.reason.value_or("");
    run.pending->answer(std::move(receipt));
    if (not_attempted) {
        event("input_not_attempted", reason.empty() ? "blocked_before_dispatch" : reason, {{"intent", run.pending->to_json()}});
        std::optional<PendingInput> restored;
        if (replaced) {
            json record = std::move(**run.pending->previous);
            auto& members = record.get_ref<json::object_t&>();
            members.erase("previous");
            if (older) members.emplace("previous", std::move(**older));
            restored = PendingInput::from_json(record);
        }
        run.pending = std::move(restored);
        return boundary("input_blocked_before_dispatch_requires_fresh_prepare");
    }
    return boundary("input_requires_effect_observation");
}

std::optional<json> GraphExecutor::recover_bag(const json& node, const AcceptedSnapshot& seen, ActionPort& port) {
    RunState& run = state_->run;
    const json& snapshot = seen.snapshot;
    if (!run.recovery) {
        BagRecovery started;
        started.parent_node = node.at("id");
        started.parent_pending_preserved = run.pending.has_value();
        run.recovery = std::move(started);
    }
    BagRecovery& recovery = *run.recovery;
    const json child_receipt = recovery.child_pending ? recovery.child_pending->receipt() : json();
    PlannerResult result =
        hooks_.bag_recovery ? hooks_.bag_recovery({node, snapshot, child_receipt, &seen.sections}) : PlannerResult::from_json(json::object());
    // As a node's: the record moves into its event and is read there.
    json fields = json::object();
    fields["node_id"] = node.at("id");
    fields["result"] = std::move(*result.record);
    event("recovery_operation", result.reason, std::move(fields));
    const json& record = value_of(run.events.back(), "result");
    if ((result.status == PlanStatus::recovered || result.status == PlanStatus::complete) && !result.evidence->is_null()) {
        event("recovery", "bag_obstruction_cleared",
              {{"parent_node", recovery.parent_node}, {"recovery", recovery.to_json()}, {"evidence", result.evidence}});
        run.recovery.reset();
        save();
        return std::nullopt;
    }
    if (result.status != PlanStatus::action) return boundary(result.reason_or("bag_recovery_effect_unconfirmed"));
    if (recovery.child_pending && !result.prior_effect_confirmed) {
        return boundary("pending_recovery_input_requires_current_effect");
    }
    PreparedInput prepared;
    try {
        prepared = port.prepare(Proposal::from_json(value_of(record, "proposal")), InputContext::of_snapshot(snapshot));
    } catch (const std::exception& e) {
        return boundary(std::string("recovery_target_preparation_failed:") + e.what());
    }
    const std::string id = operation_id(node.at("id").get<std::string>(), "recovery");
    PendingInput intent;
    intent.operation_id = id;
    intent.status = PendingStatus::intent_persisted;
    intent.proposal = value_of(record, "proposal");
    intent.planner_receipt = value_of(record, "next_receipt");
    intent.after_sequence = seen.envelope.sequence;
    recovery.child_pending = std::move(intent);
    save();
    InputReceipt receipt = send_input(port, prepared, id);
    PendingInput& sent = *recovery.child_pending;
    const bool not_attempted = receipt.not_attempted();
    const std::string reason = receipt.reason.value_or("");
    sent.answer(std::move(receipt));
    if (not_attempted) {
        event("recovery_input_not_attempted", reason, {{"intent", sent.to_json()}});
        recovery.child_pending.reset();
    }
    return boundary("recovery_input_requires_effect_observation");
}

}  // namespace torvek2
