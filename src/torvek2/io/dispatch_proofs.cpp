#include "torvek2/io/dispatch_proofs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/io/windows_transport.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr auto OBSERVATION_AHEAD = std::chrono::milliseconds(500);
constexpr auto OBSERVATION_BEHIND = std::chrono::seconds(5);


bool positive_whole(const json& record, std::string_view key) {
    const auto v = base::find_member(record, key);
    return v && base::is_integer(*v) && base::integer_value(*v).value_or(0) > 0;
}

bool nonnegative_whole(const json& record, std::string_view key) {
    const auto v = base::find_member(record, key);
    return v && base::is_nonnegative_integer(*v);
}

bool non_empty(const json& record, std::string_view key) {
    const auto v = base::find_member(record, key);
    if (!v || v->is_null()) return false;
    if (v->is_string() || v->is_structured()) return !v->empty() && !(v->is_string() && v->get_ref<const std::string&>().empty());
    return true;
}

// A pair of finite numbers.
std::optional<std::array<double, 2>> finite_pair(const json* v) {
    if (!v || !v->is_array() || v->size() != 2 || !base::is_finite_number((*v)[0]) || !base::is_finite_number((*v)[1])) {
        return std::nullopt;
    }
    return std::array<double, 2>{(*v)[0].get<double>(), (*v)[1].get<double>()};
}

// Rectangles and points compare alike whether written as arrays of
// integers or of floats.
bool same_numbers(const json& a, const json& b) {
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_numbers(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
}

bool has_source_refs(const json& record) {
    const auto refs = base::find_member(record, "source_refs");
    return refs && refs->is_array() && !refs->empty();
}

bool text_refs_of(const json& refs) {
    if (!refs.is_array() || refs.empty()) return false;
    return std::all_of(refs.begin(), refs.end(), [](const json& r) { return r.is_string() && !r.get_ref<const std::string&>().empty(); });
}

bool text_refs(const json& record) {
    const auto refs = base::find_member(record, "source_refs");
    return refs && text_refs_of(*refs);
}

// An observation time as the scene reader gave it (null for none).
json time_of(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

base::WallTime now_of(const ProofContext& context) {
    return context.clock ? context.clock->utc_now() : std::chrono::system_clock::now();
}

constexpr std::string_view POINTER_IDENTITIES[] = {"target_ui_pointer", "control_pointer", "root_object_pointer",
                                                   "window_id"};
constexpr std::string_view SCENE_FIELDS[] = {"scene_signature", "source_hashes", "frame_id", "window_signature",
                                             "before_results_hash"};
constexpr std::string_view RECEIVER_IDENTITIES[] = {"target_ui_pointer", "handler_pointer", "callback_pointer",
                                                    "root_object_pointer", "target_game_object"};
constexpr std::string_view RECEIVER_SCOPE[] = {"target_ui_pointer", "handler_pointer",  "callback_pointer",
                                               "root_object_pointer", "target_game_object", "target_id",
                                               "source_guard_kind", "source_revision", "scene_signature",
                                               "input_epoch",        "frame_id",          "window_signature"};

}  // namespace

base::WallTime pointer_observed_time(const json& value, base::WallTime now) {
    if (!value.is_string()) raise_reason("pointer_current_observation_time_required");
    const std::string& text = value.get_ref<const std::string&>();
    if (!base::parse_iso_time(text)) raise_reason("pointer_current_observation_time_required");
    const auto at = parse_zoned_time(text);
    if (!at || *at > now + OBSERVATION_AHEAD || *at < now - OBSERVATION_BEHIND) raise_reason("pointer_current_observation_stale");
    return *at;
}

void pointer_guard(const InputCommand& command, const WindowSnapshot& window, const SceneReader& reader,
                   const ProofContext& context) {
    const json& fields = command.fields();
    const std::string kind = command.kind();
    const json* probe = object_field(fields, "probe_context");
    const std::string epoch = command.text_of("input_epoch");
    if (!probe || epoch.empty() || epoch != context.current_epoch) raise_reason("pointer_input_epoch_missing_or_changed");
    if (text_field(*probe, "input_epoch") != epoch) raise_reason("pointer_binding_epoch_mismatch");
    for (const auto key : POINTER_IDENTITIES) {
        if (!positive_whole(*probe, key)) raise_reason("pointer_exact_identity_required:" + std::string(key));
    }
    if (!nonnegative_whole(*probe, "target_index")) raise_reason("pointer_exact_target_index_required");
    if (!nonnegative_whole(*probe, "model_event_id")) raise_reason("pointer_exact_callback_required");
    for (const auto key : SCENE_FIELDS) {
        if (!non_empty(*probe, key)) raise_reason("pointer_source_scene_binding_required");
    }
    const json point = json::array({fields["x"], fields["y"]});
    const json* bound_point = base::find_member(*probe, "point");
    if (!bound_point || !same_numbers(*bound_point, point)) raise_reason("pointer_binding_point_mismatch");
    const auto screen = finite_pair(base::find_member(*probe, "point_screen"));
    if (!screen) raise_reason("pointer_current_raycast_position_required:point_screen");
    const auto before = finite_pair(base::find_member(*probe, "before_position"));
    if (!before) raise_reason("pointer_current_raycast_position_required:before_position");
    if (*screen == *before) raise_reason("pointer_probe_requires_distinct_current_position");
    const auto source = four_finite_numbers(fields["source_rect"]);
    if (!source) raise_reason("pointer_confirmed_source_rect_required");
    const auto [left, top, right, bottom] = *source;
    const double rx = static_cast<double>(round_half_even(command.number_of("x").value_or(NAN)));
    const double ry = static_cast<double>(round_half_even(command.number_of("y").value_or(NAN)));
    if (!(0 <= left && left < right && right <= static_cast<double>(window.width()) && 0 <= top && top < bottom &&
          bottom <= static_cast<double>(window.height()) && rx >= left && rx < right && ry >= top && ry < bottom)) {
        raise_reason("pointer_point_outside_confirmed_source_rect");
    }
    if (!reader) raise_reason("pointer_current_scene_reader_required");
    const SceneObservation scene = reader(command, window);
    if (!scene.confirmed) raise_reason("pointer_current_scene_not_confirmed");
    if (scene.input_epoch != epoch || !scene.scene_signature || *scene.scene_signature != (*probe)["scene_signature"]) {
        raise_reason("pointer_current_scene_or_epoch_changed");
    }
    if (!scene.source_refs->is_array() || scene.source_refs->empty()) raise_reason("pointer_current_scene_source_required");
    const base::WallTime now = now_of(context);
    pointer_observed_time(time_of(scene.observed_at), now);
    if (kind == "pointer_probe") return;

    // A click or wheel notch at the cursor the probe left.
    const std::string action = text_field(*probe, "pointer_action").value_or("pointer_click");
    if (action != kind) raise_reason("pointer_action_differs_from_source_probe");
    if (kind == "pointer_scroll") {
        const auto delta = integer_field(fields, "delta");
        const json* bound_delta = base::find_member(*probe, "scroll_delta");
        if (!delta || !base::is_integer(fields["delta"]) || (*delta != 120 && *delta != -120) || !bound_delta ||
            !base::is_integer(*bound_delta) || base::integer_value(*bound_delta) != *delta) {
            raise_reason("pointer_scroll_requires_source_bound_single_notch");
        }
    }
    const json* proof = object_field(fields, "pointer_verified");
    if (!proof || !flag_is_true(*proof, "confirmed") || !has_source_refs(*proof)) {
        raise_reason("pointer_current_raycast_proof_required");
    }
    if (text_field(*proof, "input_epoch") != epoch || !base::find_member(*proof, "probe_context") ||
        (*proof)["probe_context"] != *probe) {
        raise_reason("pointer_raycast_binding_mismatch");
    }
    const base::WallTime proof_time = pointer_observed_time(proof->value("observed_at", json()), now);
    const std::string probe_id = text_field(*proof, "probe_operation_id").value_or("");
    if (probe_id.empty() || probe_id != context.last_input_operation_id) raise_reason("pointer_probe_not_latest_owned_input");
    json receipt;
    if (!context.ledger || !context.ledger->get(probe_id, nullptr, &receipt) ||
        text_field(receipt, "status") != std::string(STATUS_SENT_UNCONFIRMED) || !flag_is_true(receipt, "attempted") ||
        !object_field(receipt, "transport") || !flag_is_true(receipt["transport"], "complete")) {
        raise_reason("pointer_real_probe_receipt_required");
    }
    const json* probe_command = object_field(receipt, "command");
    if (!probe_command || text_field(*probe_command, "kind") != std::string("pointer_probe") ||
        !base::find_member(*probe_command, "probe_context") || (*probe_command)["probe_context"] != *probe ||
        text_field(*probe_command, "input_epoch") != epoch) {
        raise_reason("pointer_probe_receipt_target_mismatch");
    }
    for (const char* key : {"source_rect", "safe_rect", "expected_rect", "x", "y"}) {
        if (!same_numbers(probe_command->value(key, json()), fields[key])) raise_reason("pointer_probe_receipt_target_mismatch");
    }
    const auto finished_text = text_field(receipt, "dispatch_finished_at");
    if (!finished_text || finished_text->empty()) raise_reason("pointer_probe_dispatch_time_required");
    const auto finished = parse_zoned_time(*finished_text);
    if (!finished || !(proof_time > *finished)) raise_reason("pointer_raycast_must_follow_probe");
    const json* current = scene.pointer_verified->is_object() ? &*scene.pointer_verified : nullptr;
    if (!current || !flag_is_true(*current, "confirmed") || !has_source_refs(*current) ||
        text_field(*current, "probe_operation_id") != probe_id || text_field(*current, "input_epoch") != epoch ||
        !base::find_member(*current, "probe_context") || (*current)["probe_context"] != *probe) {
        raise_reason("pointer_current_raycast_guard_required");
    }
    const base::WallTime current_time = pointer_observed_time(current->value("observed_at", json()), now);
    if (current_time < proof_time) raise_reason("pointer_current_raycast_guard_older_than_proof");
    if (!context.transport) raise_reason("pointer_current_position_reader_required");
    const DesktopPoint cursor = context.transport->cursor_position();
    if (cursor[0] != window.client_rect[0] + static_cast<std::int64_t>(rx) ||
        cursor[1] != window.client_rect[1] + static_cast<std::int64_t>(ry)) {
        raise_reason("pointer_cursor_no_longer_at_verified_target");
    }
}

void escape_guard(const InputCommand& command, const WindowSnapshot& window, const SceneReader& reader,
                  const ProofContext& context) {
    const json& fields = command.fields();
    if (command.text_of("key") != "ESC" || command.text_of("target_id") != "material_return.close.detail") {
        raise_reason("owned_escape_requires_material_detail_close");
    }
    const json* given = object_field(fields, "escape_binding");
    if (!given) raise_reason("owned_escape_receiver_binding_required");
    const std::string copy_text = canonical(*given);
    const json binding = json::parse(copy_text);
    if (text_field(binding, "target_id") != command.text_of("target_id") ||
        text_field(binding, "source_guard_kind") != std::string("material-escape")) {
        raise_reason("owned_escape_source_scope_mismatch");
    }
    const std::string epoch = command.text_of("input_epoch");
    if (epoch.empty() || epoch != context.current_epoch || text_field(binding, "input_epoch") != epoch) {
        raise_reason("owned_escape_input_epoch_changed");
    }
    for (const auto key : RECEIVER_IDENTITIES) {
        if (!positive_whole(binding, key)) raise_reason("owned_escape_exact_receiver_identity_required");
    }
    for (const auto key : RECEIVER_SCOPE) {
        if (!non_empty(binding, key)) raise_reason("owned_escape_source_scene_evidence_required");
    }
    if (!text_refs(binding)) raise_reason("owned_escape_source_scene_evidence_required");
    const base::WallTime now = now_of(context);
    const base::WallTime bound_at = pointer_observed_time(binding.value("observed_at", json()), now);
    if (!reader) raise_reason("owned_escape_current_receiver_reader_required");
    const SceneObservation receiver = reader(command, window);
    if (!receiver.confirmed) raise_reason("owned_escape_current_receiver_or_scene_changed");
    for (const auto key : RECEIVER_SCOPE) {
        const std::optional<json> member = receiver.scope_member(key);
        if (!member || *member != binding[std::string(key)]) raise_reason("owned_escape_current_receiver_or_scene_changed");
    }
    for (const auto key : RECEIVER_IDENTITIES) {
        if (!base::is_integer(*receiver.scope_member(key))) raise_reason("owned_escape_current_receiver_or_scene_changed");
    }
    const json& refs = receiver.source_refs;
    if (!text_refs_of(refs)) raise_reason("owned_escape_current_receiver_source_changed");
    for (const auto& ref : binding["source_refs"]) {
        if (std::find(refs.begin(), refs.end(), ref) == refs.end()) raise_reason("owned_escape_current_receiver_source_changed");
    }
    const base::WallTime read_at = pointer_observed_time(time_of(receiver.observed_at), now);
    if (read_at < bound_at) raise_reason("owned_escape_receiver_proof_predates_binding");
    const json* after = object_field(command.fields(), "escape_binding");
    if (!after || canonical(*after) != copy_text) raise_reason("owned_escape_binding_mutated_during_read");
}

}  // namespace torvek2
