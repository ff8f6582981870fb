#include "torvek2/planners/story_native_handoff.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/planners/story_ui_actions.hpp"
#include "torvek2/observers/story_ui_observer.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::story_native_handoff {

using nlohmann::json;

namespace {

constexpr std::string_view HANDOFF_UNSENT_STATES[] = {"blocked", "dry_run", "not_sent", "cancelled"};

bool handoff_one_of(const json& value, std::string_view key) {
    const json& v = value_of(value, key);
    if (!v.is_string()) return false;
    for (const std::string_view s : HANDOFF_UNSENT_STATES) {
        if (v.get<std::string>() == s) return true;
    }
    return false;
}

// A record the ledger or the planner marked as never sent.
bool explicitly_unsent(const json& record) {
    if (!record.is_object()) return false;
    if (value_of(record, "attempted") == json(false) || value_of(record, "input_attempted") == json(false) ||
        value_of(record, "dry_run") == json(true) || handoff_one_of(record, "status") || handoff_one_of(record, "dispatch_state")) {
        return true;
    }
    for (const json& row : array_or_empty(value_of(record, "receipts"))) {
        if (explicitly_unsent(row)) return true;
    }
    return false;
}

bool handoff_later(const json& after, const json& before) {
    if (!after.is_string() || !before.is_string()) return false;
    return quest_ui_actions::stamp(after.get<std::string>()) > quest_ui_actions::stamp(before.get<std::string>());
}

bool positive_integer(const json& value) { return value.is_number_integer() && value.get<std::int64_t>() > 0; }

// The map observation of the snapshot (its own record, else the map entry).
const json& map_observation(const json& snapshot) {
    const json& map = value_of(snapshot, "map");
    return value_of(map, "snapshot").is_object() ? value_of(map, "snapshot") : map;
}

// The game's current auto-play all readers agree on, or null.
json actual_autoplay(const json& snapshot) {
    std::vector<json> kept;
    const json& map_snapshot = map_observation(snapshot);
    for (const json* candidate : {&value_of(value_of(snapshot, "identity"), "current_autoplay"), &value_of(map_snapshot, "current_autoplay")}) {
        if (candidate->is_object()) kept.push_back(*candidate);
    }
    if (kept.empty()) return nullptr;
    const json& projected = value_of(snapshot, "current_autoplay");
    const json selected = projected.is_object() ? projected : kept.front();
    bool listed = false;
    for (const json& k : kept) {
        listed = listed || k == selected;
        for (const char* key : {"target", "target_quest_step_index", "target_quest_objective_index", "session_id", "character_id",
                                "process_started_at", "active"}) {
            if (value_of(k, key) != value_of(selected, key)) return nullptr;
        }
    }
    return listed ? selected : json(nullptr);
}

std::optional<json> adoption(const std::filesystem::path& data_root, const json& node, const json& given_snapshot, const json& given,
                             const json& proposal, base::Clock& clock) {
    namespace sr = story_read;
    namespace su = story_ui;
    // 1.-2. A sent request, the snapshot's own.
    if (!node.is_object() || !given_snapshot.is_object() || !given.is_object() || !proposal.is_object()) return std::nullopt;
    // The readers below treat the snapshot as their frame: a record is fresh
    // against its `now` and its capture time. Without them, the planner's
    // tick is now on the session's clock (never the machine's, which a
    // session on another clock is far from), and the capture is the
    // snapshot's observation.
    json timed;
    if (!given_snapshot.contains("now") || !given_snapshot.contains("captured_at")) {
        timed = given_snapshot;
        const std::string now = base::iso_utc(clock.utc_now());
        if (!timed.contains("now")) timed["now"] = now;
        if (!timed.contains("captured_at")) timed["captured_at"] = is_present(timed, "observed_at") ? timed["observed_at"] : json(now);
    }
    const json& snapshot = timed.is_null() ? given_snapshot : timed;
    const json planner = su::planner_receipt(snapshot);
    if (explicitly_unsent(given) || explicitly_unsent(planner)) return std::nullopt;
    const std::optional<json> canonical = sr::canonical_native_receipt(snapshot);
    if (!canonical || (given != planner && given != *canonical)) return std::nullopt;
    const json& receipt = *canonical;
    const json& child = value_of(receipt, "child_receipt");

    // 3.-5. The quest-instance auto-play request of this node, this session and process.
    if (!text_is(receipt, "phase", sr::AUTOPLAY_PHASE) || !text_is(child, "phase", "quest_autoplay_sent") ||
        !text_is(receipt, "dispatch_state", sr::SENT_UNCONFIRMED) || !text_is(child, "action_scope", "quest_instance")) {
        return std::nullopt;
    }
    const json& pending = value_of(snapshot, "pending_input");
    if (explicitly_unsent(receipt) || explicitly_unsent(child) || explicitly_unsent(pending) || explicitly_unsent(value_of(pending, "input_receipt")) ||
        !pending.is_object() || pending.empty() || sr::canonical_native_receipt(snapshot) != receipt) {
        return std::nullopt;
    }
    for (const char* key : {"session_id", "character_id"}) {
        if (!is_present(receipt, key) || value_of(receipt, key) != value_of(snapshot, key)) return std::nullopt;
    }
    if (!is_present(node, "id") || value_of(receipt, "node_id") != value_of(node, "id") || !is_present(node, "quest_id") ||
        value_of(receipt, "quest_id") != value_of(node, "quest_id")) {
        return std::nullopt;
    }
    // The request's owner as the auto-play planner recorded it: the game
    // process is that of the map observation the request was made from when
    // the snapshot names none of its own (two that differ are no owner).
    const json& own_pid = value_of(snapshot, "pid");
    const json& map_pid = value_of(map_observation(snapshot), "pid");
    if (!own_pid.is_null() && !map_pid.is_null() && own_pid != map_pid) return std::nullopt;
    const json owner = json::array({own_pid.is_null() ? map_pid : own_pid, value_of(snapshot, "process_started_at"), value_of(snapshot, "character_id"),
                                    value_of(snapshot, "session_id")});
    if (!positive_integer(owner[0]) || value_of(child, "owner") != owner) return std::nullopt;

    // 6.-9. The game's auto-play on this objective's occurrence.
    const json autoplay = actual_autoplay(snapshot);
    if (autoplay.is_null()) return std::nullopt;
    json frame = snapshot;
    frame["current_autoplay"] = autoplay;
    const su::CurrentProgram current = su::current_program(data_root, node, frame);
    const json& program = current.program;
    const json& operands = current.operands();
    if (!text_is(operands, "operation", "objective.read_story") || !text_is(value_of(program, "data"), "type", su::STORY_DATA_TYPE)) {
        return std::nullopt;
    }
    const json scope = sr::goal_scope(program);
    const json goal_key = arbeit_movement::detail::digest(
        {{"quest_id", value_of(program, "quest_id")}, {"instance_id", value_of(program, "instance_id")}, {"accept_time", value_of(program, "accept_time")}});
    json occurrence = scope;
    occurrence.erase("objective_index");
    if (value_of(child, "requested_objective") != scope || value_of(child, "goal_key") != goal_key || value_of(receipt, "goal_scope") != occurrence) {
        return std::nullopt;
    }
    const json& binding = value_of(receipt, "operation_binding");
    for (const auto& [key, value] : scope.items()) {
        if (value_of(binding, key) != value) return std::nullopt;
    }
    if (value_of(binding, "data_type") != value_of(value_of(program, "data"), "type") || value_of(binding, "source") != value_of(program, "source") ||
        value_of(binding, "source_version") != value_of(program, "source_version")) {
        return std::nullopt;
    }
    if (!evidence::fresh(program, frame) || !sr::native_request_context(data_root, frame, node, program)) return std::nullopt;

    // 10.-11. The story box on screen, observed after the request.
    const json& read = value_of(value_of(snapshot, "story_read"), "current_story_ui");
    const json& projected = value_of(snapshot, "current_story_ui");
    if (read.is_object() && projected.is_object() && read != projected) return std::nullopt;
    const json& record = read.is_object() ? read : projected;
    if (!text_is(record, "source", su::RECORD_SOURCE) || value_of(record, "source_hash") != value_of(*su::story_source(data_root).document, "source_hash") ||
        array_or_empty(value_of(record, "source_refs")).empty() || !evidence::fresh(record, frame) || !positive_integer(value_of(record, "ui_pointer")) ||
        !positive_integer(value_of(record, "handle"))) {
        return std::nullopt;
    }
    if (!handoff_later(value_of(record, "observed_at"), value_of(receipt, "observed_at")) ||
        !handoff_later(value_of(record, "observed_at"), value_of(child, "captured_at"))) {
        return std::nullopt;
    }

    // 12.-15. The proposal is exactly the story binding's for this box.
    const json bound = su::bind_story_target(data_root, record, frame, node);
    if ((!text_is(proposal, "status", "ready") && !text_is(proposal, "status", "action")) || value_of(proposal, "current_binding") != bound) {
        return std::nullopt;
    }
    const json& context = value_of(proposal, "context");
    if (value_of(context, "source_revision") != value_of(record, "source_hash") || value_of(context, "observed_at") != value_of(record, "observed_at") ||
        value_of(proposal, "observed_at") != value_of(record, "observed_at") || value_of(proposal, "observation_source") != value_of(record, "source") ||
        value_of(proposal, "source_refs") != value_of(record, "source_refs")) {
        return std::nullopt;
    }
    for (const char* key : {"session_id", "character_id"}) {
        if (value_of(context, key) != value_of(frame, key) || value_of(proposal, key) != value_of(frame, key)) return std::nullopt;
    }
    const json& expected = value_of(proposal, "expected_effect");
    json story_binding = {{"binding_kind", bound["binding_kind"]},
                          {"goal_scope", bound["goal_scope"]},
                          {"actual_ui", bound["actual_ui"]},
                          {"server_quest_owner_read", bound["server_quest_owner_read"]}};
    if (bound.contains("server_page_adoption")) story_binding["server_page_adoption"] = bound["server_page_adoption"];
    if (value_of(expected, "node_id") != value_of(node, "id") || value_of(expected, "story_binding") != story_binding) return std::nullopt;
    const std::string stage = value_text(value_of(bound, "stage"));
    if (stage != "next" && stage != "reveal" && stage != "close") return std::nullopt;
    const json& action = value_of(proposal, "action");
    const json& probe = value_of(action, "probe_context");
    const std::string role = "story." + stage;
    const json& owner_proof = value_of(frame, "input_owner");
    if ((!text_is(action, "kind", "pointer_probe") && !text_is(action, "kind", "pointer_click")) || !text_is(action, "role", role) ||
        !text_is(probe, "target_id", role) || !text_is(probe, "source_guard_kind", su::GUARD_KIND) || value_of(probe, "node_id") != value_of(node, "id") ||
        value_of(probe, "target_ui_pointer") != value_of(record, "ui_pointer") || !is_present(owner_proof, "epoch") ||
        value_of(probe, "input_epoch") != value_of(owner_proof, "epoch") || value_of(action, "input_epoch") != value_of(owner_proof, "epoch") ||
        value_of(context, "input_owner") != owner_proof || value_of(context, "frame_id") != value_of(probe, "frame_id") ||
        value_of(context, "window_signature") != value_of(probe, "window_signature")) {
        return std::nullopt;
    }

    // 16.-17. The one adoption row of the snapshot, as derived again now.
    std::vector<const json*> rows;
    for (const json& row : array_or_empty(value_of(snapshot, "interaction_adoptions"))) {
        if (text_is(row, "kind", sr::ADOPTION) && value_of(row, "node_id") == value_of(node, "id")) rows.push_back(&row);
    }
    const json derived = sr::interaction_adoptions(data_root, record, frame, node, bound, program);
    if (rows.size() != 1 || derived.size() != 1 || derived[0] != *rows.front()) return std::nullopt;
    json proof = derived[0];
    proof["confirmed"] = true;
    proof["intermediate_only"] = true;
    proof["native_intent_adopted"] = true;
    proof["objective_completion_inferred"] = false;
    proof["quest_completion_inferred"] = false;
    return proof;
}

}  // namespace

std::optional<StoryAdoption> current_story_adoption(const std::filesystem::path& data_root, const json& node, const json& snapshot,
                                                    const json& receipt, const json& proposal, base::Clock& clock) {
    try {
        std::optional<json> proof = adoption(data_root, node, snapshot, receipt, proposal, clock);
        if (!proof) return std::nullopt;
        return StoryAdoption{std::move(*proof)};
    } catch (const std::exception&) {
        // Any failure of the reads it stands on is no adoption: the planner falls back to its other evidence.
        return std::nullopt;
    }
}

}  // namespace torvek2::story_native_handoff
