#include "torvek2/snapshot/action_port.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/prepared_input.hpp"
#include "torvek2/records/proposal.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/snapshot/coordinate_geometry.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/snapshot/official_stop.hpp"

namespace torvek2 {

using json = nlohmann::json;

namespace action_port_detail {

// One published input row; immutable once in the store.
struct RowRecord final : mini_torvek::CoordinateRecord {
    explicit RowRecord(json r) : row(std::move(r)) {}
    const json row;
};

[[noreturn]] void refuse(const std::string& reason) { throw ValueRefusal(reason); }

bool is_pointer_kind(std::string_view kind) {
    return kind == "pointer_probe" || kind == "pointer_click" || kind == "pointer_scroll";
}

// Non-finite numbers as their display text, so a fingerprint can be taken
// of evidence that holds one.
json displayable(const json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        return value;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& v : value) out.push_back(displayable(v));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [k, v] : value.items()) out[k] = displayable(v);
        return out;
    }
    return value;
}

// A deep copy of a row through its JSON text, refusing what JSON cannot hold.
json through_json(const json& row) {
    try {
        return json::parse(canonical(row));
    } catch (const std::exception&) {
        refuse("source_target_row_not_json");
    }
}

// A value the proposal was made on that the current context no longer has.
bool differs(const std::optional<std::string>& made_on, const std::string& current) { return made_on && *made_on != current; }

json client_rect_of(const InputContext& context) {
    const ClientRect& rect = context.window.client_rect;
    return json::array({rect[0], rect[1], rect[2], rect[3]});
}

// The signature's members after the owner check, as JSON writes them.
std::string signature_text(const json& hwnd, const json& pid, const json& started, const json& exe_path, const json& client_rect,
                           const json& character, const json& session, const json& revision) {
    for (const json* value : {&character, &session, &revision}) {
        if (is_blank(*value)) refuse("current_owner_and_source_revision_required");
    }
    return canonical(json::array({hwnd, pid, started, exe_path, client_rect, character, session, revision}));
}

std::atomic<std::uint64_t> next_port_id{1};

}  // namespace action_port_detail

namespace ap = action_port_detail;

std::string signature(const json& context) {
    const json& window = value_of(context, "window");
    return ap::signature_text(value_of(window, "hwnd"), value_of(window, "pid"), value_of(window, "process_started_at"),
                              value_of(window, "exe_path"), value_of(window, "client_rect"), value_of(context, "character_id"),
                              value_of(context, "session_id"), value_of(context, "source_revision"));
}

std::string signature(const InputContext& context) {
    const WindowSnapshot& window = context.window;
    return ap::signature_text(json(window.hwnd), json(window.pid), json(window.process_started_at), json(window.exe_path),
                              ap::client_rect_of(context), json(context.character_id), json(context.session_id), context.source_revision);
}

std::string fingerprint(const json& value) { return digest(ap::displayable(value)); }

SourceActionPort::SourceActionPort(WindowsInputAdapter& adapter, InputContextSource current_context,
                                   GuardedOfficialStop* official_stop, PointerSceneGuard pointer_guard,
                                   EscapeSceneGuard escape_guard, ClickGuard click_guard)
    : adapter_(adapter),
      current_context_(std::move(current_context)),
      official_stop_(official_stop),
      pointer_guard_(std::move(pointer_guard)),
      escape_guard_(std::move(escape_guard)),
      click_guard_(std::move(click_guard)),
      id_("source-action-port-" + std::to_string(ap::next_port_id.fetch_add(1))) {}

SourceActionPort::~SourceActionPort() = default;

PreparedInput SourceActionPort::prepare(const Proposal& proposal, const InputContext& context) {
    if (!proposal.ready()) ap::refuse("source_target_not_ready");
    const std::string current = signature(context);
    if (ap::differs(proposal.window_signature, context.window_signature)) ap::refuse("target_window_signature_mismatch");
    if (ap::differs(proposal.session_id, context.session_id)) ap::refuse("target_session_mismatch");
    const json& owner = proposal.owner;
    if (!owner.is_null()) {
        if (!owner.is_array() || owner.size() != 4 || value_text(owner[0]) != std::to_string(context.window.pid) ||
            value_text(owner[2]) != context.character_id || value_text(owner[3]) != context.session_id) {
            ap::refuse("map_target_owner_mismatch");
        }
        const json started = context.observed_process_started_at.value_or(json());
        if (is_blank(started) || value_text(started) != value_text(owner[1])) {
            ap::refuse("map_process_lifetime_binding_missing_or_changed");
        }
    }
    if (ap::differs(proposal.frame_id, value_text(context.frame_id))) ap::refuse("source_frame_changed");
    if (is_blank(proposal.source_refs)) ap::refuse("source_evidence_required");
    std::string observed_at = proposal.observed_at;
    if (observed_at.empty() && !is_blank(json(context.observed_at))) observed_at = context.observed_at;
    if (observed_at.empty()) ap::refuse("observation_time_required");

    const json& rows = proposal.rows;
    PreparedInput prepared;
    prepared.prepared_by = id_;
    prepared.signature = current;
    prepared.observed_at = observed_at;
    prepared.evidence_ref = fingerprint(json{{"proposal", *proposal.record}, {"signature", current}});
    mini_torvek::CoordinateRecords records;
    std::vector<std::pair<std::string, double>> keys;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        json row = rows[index];
        if (!row.is_object()) ap::refuse("source_action_row_object_required");
        const std::string kind = text_field(row, "kind").value_or("");
        if (kind == "owned_escape") {
            if (rows.size() != 1 || !text_is(row, "key", "ESC") || !object_field(row, "escape_binding")) {
                ap::refuse("owned_escape_requires_one_current_receiver_boundary");
            }
            row = ap::through_json(row);
        } else if (ap::is_pointer_kind(kind)) {
            if (rows.size() != 1) ap::refuse("pointer_probe_requires_separate_observation_boundary");
            if (!is_present(row, "probe_context") || !is_present(row, "source_rect") || !is_present(row, "safe_rect")) {
                ap::refuse("pointer_source_target_binding_required");
            }
            const json& point = value_of(row, "point");
            if (!point.is_array() || point.size() != 2) ap::refuse("pointer_source_target_point_required");
            row = ap::through_json(row);
        }
        const json& delay = value_of(row, "delay_before_seconds");
        if (!delay.is_null() && !delay.is_number()) ap::refuse("invalid_authored_delay");
        const std::string role = has_text(row, "role") ? row["role"].get<std::string>() : "authored-key-" + std::to_string(index);
        const std::string key = std::to_string(index) + ":" + role;
        keys.emplace_back(key, delay.is_null() ? 0.0 : delay.get<double>());
        records[key] = std::make_shared<const ap::RowRecord>(std::move(row));
    }
    const auto batch = store_.publish(records, current);
    for (const auto& [key, delay] : keys) {
        const mini_torvek::CoordinateRef ref = store_.ref(key, batch.get());
        prepared.commands.push_back({ref.button_id(), ref.generation(), delay});
    }
    prepared.proposal = *proposal.record;
    prepared.input_context = context;
    return prepared;
}

std::optional<InputReceipt> SourceActionPort::recorded_send(const std::string& operation_id) {
    InputReceipt out;
    json rows = json::array();
    for (std::size_t index = 0;; ++index) {
        json row;
        if (!adapter_.ledger().get(operation_id + ":" + std::to_string(index), nullptr, &row)) break;
        rows.push_back(std::move(row));
    }
    out.receipts = std::move(rows);
    if (adapter_.never_dispatched(operation_id + ":0")) {
        out.status = InputStatus::blocked;
        out.attempted = false;
        out.reason = "sender_ended_before_dispatch";
    } else {
        out.status = InputStatus::unknown;
        out.attempted = true;
        out.reason = "sender_ended_before_the_send_returned";
    }
    return out;
}

InputReceipt SourceActionPort::send(const PreparedInput& prepared, const std::string& operation_id) {
    if (prepared.prepared_by != id_) throw ValueRefusal("prepared_source_action_required");
    json receipts = json::array();
    const std::size_t count = prepared.commands.size();
    // Ends the tape early: anything possibly sent makes the outcome unknown.
    const auto end = [&](const std::string& reason, const json& receipt = nullptr) {
        const bool maybe_sent = !receipts.empty() || (!receipt.is_null() && value_of(receipt, "attempted") != false);
        if (!receipt.is_null()) receipts.push_back(receipt);
        InputReceipt ended;
        ended.status = maybe_sent ? InputStatus::unknown : InputStatus::blocked;
        ended.attempted = maybe_sent;
        ended.reason = reason;
        ended.receipts = std::move(receipts);
        return ended;
    };
    for (std::size_t index = 0; index < count; ++index) {
        const PreparedCommand& command_row = prepared.commands[index];
        const mini_torvek::CoordinateRef ref(command_row.ref, command_row.generation);
        const double delay = command_row.delay_seconds;
        if (!(delay >= 0 && delay <= MAX_AUTHORED_DELAY_SECONDS)) return end("invalid_authored_delay");
        if (cancelled_.stop_requested()) return end("user_stop");
        if (delay > 0) {
            const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(delay));
            if (!adapter_.clock().sleep_for(wait, cancelled_.get_token()) || cancelled_.stop_requested()) return end("user_stop");
        }
        const InputContext context = current_context_();
        const std::string current = signature(context);
        if (current != prepared.signature) {
            store_.invalidate();
            return end("owner_or_layout_changed");
        }
        if (!parse_zoned_time(prepared.observed_at)) return end("observation_timezone_required");
        const auto record = store_.resolve(ref, current);
        const json& row = static_cast<const ap::RowRecord&>(*record).row;
        const std::string kind = text_field(row, "kind").value_or("");
        const std::string row_operation = operation_id + ":" + std::to_string(index);

        if (kind == "official_stop") {
            if (!official_stop_ || count != 1) return end("owned_stop_adapter_required");
            const json receipt = official_stop_->send(row, row_operation, context);
            InputReceipt result;
            result.status = input_status(text_field(receipt, "status").value_or(""));
            if (const json& attempted = value_of(receipt, "attempted"); attempted.is_boolean()) result.attempted = attempted.get<bool>();
            result.effect_confirmed = false;
            result.receipts = json::array({receipt});
            result.evidence_ref = prepared.evidence_ref;
            result.reason = text_field(receipt, "reason");
            return result;
        }

        json fields = {{"kind", kind},
                       {"target_id", has_text(row, "role") ? row["role"] : json("authored-key")},
                       {"evidence_ref", prepared.evidence_ref},
                       {"expected_rect", ap::client_rect_of(context)}};
        if (kind == "key" || kind == "owned_escape") {
            fields["key"] = value_of(row, "key");
            if (kind == "owned_escape") {
                fields["escape_binding"] = value_of(row, "escape_binding");
                fields["input_epoch"] = is_present(row, "input_epoch") ? row["input_epoch"]
                                                                       : value_of(value_of(row, "escape_binding"), "input_epoch");
            }
        } else if (kind == "bag_text" || kind == "craft_text") {
            fields["text"] = value_of(row, "text");
            fields["text_scope"] = value_of(row, "text_scope");
        } else {
            const json& point = is_present(row, "point") ? row["point"] : value_of(row, "start");
            fields["x"] = point.is_array() && point.size() > 0 ? point[0] : json();
            fields["y"] = point.is_array() && point.size() > 1 ? point[1] : json();
            const bool pointer = ap::is_pointer_kind(kind);
            if (pointer || kind == "scroll" || kind == "map_drag" || kind == "map_long_press") {
                const json& format = value_of(row, "safe_rect_format");
                if (!format.is_null() && !(format.is_string() && format.get<std::string>() == CLIENT_XYWH)) {
                    throw ValueRefusal("actuator_safe_rect_requires_physical_client_xywh");
                }
                fields["safe_rect"] = is_present(row, "safe_rect") ? row["safe_rect"] : *context.safe_rect;
            }
            if (pointer) {
                fields["source_rect"] = value_of(row, "source_rect");
                fields["input_epoch"] = is_present(row, "input_epoch") ? row["input_epoch"]
                                                                       : value_of(value_of(row, "probe_context"), "input_epoch");
                fields["probe_context"] = value_of(row, "probe_context");
                fields["pointer_verified"] = value_of(row, "pointer_verified");
            }
            if (kind == "scroll" || kind == "pointer_scroll") fields["delta"] = value_of(row, "delta");
            if (kind == "map_drag") {
                const json& to = value_of(row, "end");
                fields["end_x"] = to.is_array() && to.size() > 0 ? to[0] : json();
                fields["end_y"] = to.is_array() && to.size() > 1 ? to[1] : json();
                fields["duration"] = is_present(row, "duration") ? row["duration"] : json(0.25);
            }
            if (kind == "map_long_press") fields["hold_seconds"] = value_of(row, "hold_seconds");
        }
        const InputCommand command = InputCommand::from_fields(fields);
        SceneReader pointer_reader;
        SceneReader escape_reader;
        const std::string& expected = prepared.signature;
        if (ap::is_pointer_kind(kind)) {
            pointer_reader = [this, &expected, &row, kind](const InputCommand&, const WindowSnapshot& window) {
                return pointer_scene(expected, value_of(row, "probe_context"), kind, window);
            };
        }
        if (kind == "owned_escape") {
            escape_reader = [this, &expected, &row](const InputCommand&, const WindowSnapshot& window) {
                return escape_scene(expected, value_of(row, "escape_binding"), window);
            };
        }
        const json receipt = adapter_.send(command, row_operation, pointer_reader, escape_reader, kind == "click" ? click_guard_ : ClickGuard{});
        if (!text_is(receipt, "status", STATUS_SENT_UNCONFIRMED) && !text_is(receipt, "status", STATUS_DRY_RUN)) {
            return end("tape_stopped_at_input_boundary", receipt);
        }
        receipts.push_back(receipt);
    }
    bool all_dry = !receipts.empty();
    for (const json& r : receipts) all_dry = all_dry && text_is(r, "status", STATUS_DRY_RUN);
    InputReceipt sent;
    sent.status = all_dry ? InputStatus::dry_run : InputStatus::sent_unconfirmed;
    sent.attempted = true;
    sent.effect_confirmed = false;
    sent.receipts = std::move(receipts);
    sent.evidence_ref = prepared.evidence_ref;
    return sent;
}

SceneObservation SourceActionPort::pointer_scene(const std::string& prepared_signature, const json& probe_context, const std::string& kind,
                                     const WindowSnapshot& window) {
    const InputContext context = current_context_();
    if (signature(context) != prepared_signature || !same_occurrence(window, context.window)) {
        raise_reason("pointer_owner_or_layout_changed");
    }
    if (!pointer_guard_) raise_reason("pointer_current_scene_reader_required");
    SceneObservation observation = pointer_guard_(probe_context, context, kind);
    if (signature(current_context_()) != prepared_signature) raise_reason("pointer_owner_or_layout_changed_during_read");
    return observation;
}

SceneObservation SourceActionPort::escape_scene(const std::string& prepared_signature, const json& binding, const WindowSnapshot& window) {
    const auto matches = [&](const InputContext& context) {
        return signature(context) == prepared_signature && value_text(value_of(binding, "window_signature")) == context.window_signature &&
               value_text(value_of(binding, "frame_id")) == value_text(context.frame_id);
    };
    const InputContext context = current_context_();
    if (!matches(context) || !same_occurrence(window, context.window)) {
        raise_reason("owned_escape_owner_or_frame_changed");
    }
    if (!escape_guard_) raise_reason("owned_escape_current_receiver_reader_required");
    SceneObservation observation = escape_guard_(binding, context);
    if (!matches(current_context_())) raise_reason("owned_escape_owner_or_frame_changed_during_read");
    return observation;
}

void SourceActionPort::stop() {
    cancelled_.request_stop();
    adapter_.stop("user_stop");
    store_.invalidate();
}

}  // namespace torvek2
