#include "torvek2/observers/life_activity.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/quest_program.hpp"

namespace torvek2 {

namespace {

using nlohmann::json;
using objective_occurrence::CURRENT_QUEST_SOURCE;

constexpr const char* IDENTITY[] = {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"};
constexpr const char* STEP_BASES[] = {"native_IsQuestStepCompletedBefore_with_current_runtime_StepIds",
                                      "native_IsAllStepsCompleted_and_current_runtime_StepIds"};
constexpr const char* IDLE_BUTTONS[] = {"Compass", "Interaction", "Combat", "Fishing"};
constexpr const char* SENT = "sent_unconfirmed";

bool activity_text_agrees(const json& a, const json& b) { return value_text(a) == value_text(b); }

// A flag by its own name at the top level, else inside its group when the
// group is a record; null when absent.
const json* activity_flag(const json& body, const char* name, const char* group) {
    if (body.contains(name)) return &body[name];
    if (group == nullptr) return nullptr;
    const json* g = object_field(body, group);
    if (g == nullptr || !g->contains(name)) return nullptr;
    return &(*g)[name];
}

bool is_bool(const json* flag) { return flag != nullptr && flag->is_boolean(); }
bool is_true(const json* flag) { return is_bool(flag) && flag->get<bool>(); }
bool is_false(const json* flag) { return is_bool(flag) && !flag->get<bool>(); }

// The body of a decodable envelope, else null.
const json* activity_body(const json& envelope) {
    if (!flag_is_true(envelope, "ok") || !text_is(envelope, "method", "get_activity")) return nullptr;
    return object_field(envelope, "body");
}

// A record member's text member, else null (a member that is no record
// counts as absent).
const json* record_text(const json& body, const char* record, const char* key) {
    const json* r = object_field(body, record);
    if (r == nullptr || !r->contains(key)) return nullptr;
    return &(*r)[key];
}

bool same_schema_version(const json& version, const json& pins) {
    return has_text(pins, "metadata_sha256") && value_of(version, "metadata_sha256") == value_of(pins, "metadata_sha256") &&
           value_of(version, "game_assembly_sha256") == value_of(pins, "game_assembly_sha256");
}

bool later(const json& a, const json& b) {
    const auto ta = parse_zoned_time(value_text(a));
    const auto tb = parse_zoned_time(value_text(b));
    return a.is_string() && b.is_string() && ta && tb && *ta > *tb;
}

json termination_evidence(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const GatherTapeBuilder& tape, base::Clock& clock) {
    // 1. A receipt of the activity phases.
    if (!text_is(receipt, "phase", "gather.native_activity") && !text_is(receipt, "phase", "gather.stop")) return nullptr;
    // 2. The objective is no longer current.
    for (const json& program : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (activity_text_agrees(value_of(program, "quest_id"), value_of(node, "quest_id")) && activity_text_agrees(value_of(program, "step_id"), value_of(node, "step_id")) &&
            activity_text_agrees(value_of(program, "objective_index"), value_of(node, "objective_index"))) {
            return nullptr;
        }
    }
    // 3. The operation binding the activity was dispatched under.
    const json& binding = value_of(receipt, "operation_binding");
    const json& op = value_of(node, "op");
    if (!flag_is_true(binding, "confirmed") || !text_is(binding, "source", CURRENT_QUEST_SOURCE) || !is_present(binding, "dispatch_op") ||
        value_of(binding, "dispatch_op") != op || (op != "life.gather" && op != "inventory.hold") || !is_present(receipt, "node_id") ||
        value_of(receipt, "node_id") != value_of(node, "id")) {
        return nullptr;
    }
    // 4. One occurrence, objective, session and character throughout.
    const json& scope = value_of(receipt, "goal_scope");
    for (const char* key : IDENTITY) {
        if (!is_present(scope, key) || !activity_text_agrees(value_of(scope, key), value_of(binding, key))) return nullptr;
    }
    for (const char* key : {"quest_id", "step_id", "objective_index"}) {
        if (!is_present(binding, key) || !activity_text_agrees(value_of(binding, key), value_of(node, key))) return nullptr;
    }
    for (const char* key : {"session_id", "character_id"}) {
        if (!has_text(snapshot, key) || value_of(binding, key) != value_of(snapshot, key) || value_of(receipt, key) != value_of(snapshot, key)) {
            return nullptr;
        }
    }
    // 5. and 6. The client build and the typed discriminant of the schema.
    const auto schema = quest_program::load_schema(data_root);
    const json& pins = schema->document();
    if (!same_schema_version(value_of(binding, "source_version"), pins)) return nullptr;
    const json* getter = nullptr;
    int getters = 0;
    for (const json& klass : array_or_empty(value_of(pins, "classes"))) {
        if (quest_program::full_name(klass) != value_text(value_of(binding, "data_type"))) continue;
        if (const json* g = quest_program::SourceSchema::type_getter(klass)) {
            getter = g;
            ++getters;
        }
    }
    const json& discriminant = value_of(binding, "discriminant");
    if (getters != 1 || !flag_is_true(discriminant, "verified") || !is_present(discriminant, "value") ||
        value_of(discriminant, "value") != value_of(*getter, "constant")) {
        return nullptr;
    }
    // 7. The same occurrence is still the current quest; its step moved on.
    const json& current = value_of(snapshot, "current_quest");
    if (!text_is(current, "source", CURRENT_QUEST_SOURCE) || !flag_is_true(current, "confirmed") || !evidence::fresh(current, snapshot, clock)) {
        return nullptr;
    }
    for (const char* key : {"quest_id", "instance_id", "accept_time", "process_started_at"}) {
        if (!activity_text_agrees(value_of(current, key), value_of(scope, key))) return nullptr;
    }
    // 8. The owned route and its owner.
    const json& child = value_of(receipt, "child_receipt");
    const auto route = text_field(child, "route_id");
    const json& ownership = value_of(child, "life_ownership");
    const json& owner = value_of(ownership, "owner");
    if (!route || !text_is(ownership, "route_id", *route) || value_of(owner, "session_id") != value_of(snapshot, "session_id") ||
        value_of(owner, "character_id") != value_of(snapshot, "character_id")) {
        return nullptr;
    }
    // 9. The owned tape is exactly the one its layout lays out.
    const json& layout = value_of(ownership, "layout");
    const json& viewport = value_of(layout, "viewport");
    const auto percent = number_field(layout, "ui_percent");
    if (!tape || !viewport.is_array() || viewport.size() != 2 || !percent) return nullptr;
    const GatherTape laid = tape(*route, viewport[0], viewport[1], *percent, value_of(layout, "safe_rect"));
    if (!is_present(ownership, "selection_actions") || laid.actions != value_of(ownership, "selection_actions")) return nullptr;
    // 10. A gathering objective names exactly this route's gatherable.
    if (op == "life.gather") {
        const json& target = value_of(value_of(binding, "operands"), "GatherableName");
        if (!text_is(binding, "data_type", GATHER_OBJECTIVE_TYPE) || !text_is(target, "table_domain", "GatherableSheet") ||
            !flag_is_true(target, "domain_mapping_verified") || !flag_is_true(target, "interpreted")) {
            return nullptr;
        }
        const json& bindings = selection_bindings(data_root);
        const json* row = route_binding_row(bindings, *route);
        if (row == nullptr || !is_present(target, "value") || value_of(*row, "selected_sheet_id") != value_of(target, "value")) return nullptr;
    }
    // 11. One fresh proof that the old step completed after the receipt.
    const json* proof = nullptr;
    int proofs = 0;
    for (const json& row : array_or_empty(value_of(snapshot, "state_proofs"))) {
        if (!text_is(row, "source", CURRENT_QUEST_SOURCE) || !flag_is_true(row, "confirmed") || !text_is(row, "state", "step_complete") ||
            !evidence::fresh(row, snapshot, clock) || !same_schema_version(value_of(row, "source_version"), pins) ||
            std::none_of(std::begin(STEP_BASES), std::end(STEP_BASES), [&](const char* b) { return text_is(row, "basis", b); }) ||
            !later(value_of(row, "observed_at"), value_of(receipt, "observed_at"))) {
            continue;
        }
        bool same = true;
        for (const char* key : IDENTITY) same = same && is_present(row, key) && activity_text_agrees(value_of(row, key), value_of(scope, key));
        if (!same) continue;
        proof = &row;
        ++proofs;
    }
    if (proofs != 1) return nullptr;
    json out = *proof;
    out["semantics"] = TERMINATION_SEMANTICS;
    out["route_id"] = *route;
    out["node_id"] = value_of(node, "id");
    out["individual_objective_success_inferred"] = false;
    out["original_binding_observed_at"] = value_of(binding, "observed_at");
    return out;
}

// The stop's saved native click is exactly the owned travel-link click.
bool native_click_matches(const json& pending, const json& receipt) {
    const json& input = value_of(pending, "input_receipt");
    const json& rows = value_of(input, "receipts");
    if (!text_is(receipt, "phase", "gather.native_activity") || !text_is(pending, "status", SENT) || !text_is(input, "status", SENT) ||
        !rows.is_array() || rows.size() != 1 || !text_is(rows[0], "status", SENT)) {
        return false;
    }
    const json& command = value_of(rows[0], "command");
    const json& ownership = value_of(value_of(receipt, "child_receipt"), "life_ownership");
    const json& link = value_of(value_of(ownership, "selected"), "link_action");
    const json& point = value_of(link, "point");
    const json& rect = value_of(value_of(ownership, "owner"), "client_rect");
    return text_is(command, "kind", "click") && has_text(link, "role") && value_of(command, "target_id") == value_of(link, "role") &&
           point.is_array() && point.size() == 2 && value_of(command, "x") == point[0] && value_of(command, "y") == point[1] && !rect.is_null() &&
           value_of(command, "expected_rect") == rect;
}

}  // namespace

std::optional<bool> activity_idle(const json& envelope) {
    const json* body = activity_body(envelope);
    if (body == nullptr) return std::nullopt;
    const json* dead = activity_flag(*body, "IsDead", "combatState");
    const json* combat = activity_flag(*body, "IsInCombat", "combatState");
    const json* playing = activity_flag(*body, "IsAutoPlaying", "autoPlay");
    const json* travelling = activity_flag(*body, "IsAutoTraveling", "autoTravel");
    const json* state = record_text(*body, "Dungeon", "State");
    const json* button = record_text(*body, "Mode", "MainButtonState");
    if (!is_bool(dead) || !is_bool(combat) || !is_bool(playing) || !is_bool(travelling) || state == nullptr || button == nullptr) {
        return std::nullopt;
    }
    if (is_true(activity_flag(*body, "IsDialoguePlaying", "dialogue")) || is_true(activity_flag(*body, "IsWaitingForSelection", "dialogue")) ||
        is_true(activity_flag(*body, "IsAbyssResultSequencePlaying", nullptr))) {
        return false;
    }
    const bool idle_button = button->is_string() && std::any_of(std::begin(IDLE_BUTTONS), std::end(IDLE_BUTTONS),
                                                                [&](const char* b) { return button->get<std::string>() == b; });
    return *state == "NotInDungeon" && !is_true(dead) && !is_true(combat) && !is_true(playing) && !is_true(travelling) && idle_button;
}

bool activity_stoppable(const json& envelope) {
    const json* body = activity_body(envelope);
    if (body == nullptr) return false;
    const json* state = record_text(*body, "Dungeon", "State");
    const json* button = record_text(*body, "Mode", "MainButtonState");
    const json* abyss = activity_flag(*body, "IsAbyssResultSequencePlaying", nullptr);
    return button != nullptr && *button == "Stop" && state != nullptr && *state == "NotInDungeon" &&
           is_false(activity_flag(*body, "IsDead", "combatState")) && is_false(activity_flag(*body, "IsInCombat", "combatState")) &&
           is_false(activity_flag(*body, "IsDialoguePlaying", "dialogue")) && is_false(activity_flag(*body, "IsWaitingForSelection", "dialogue")) &&
           (abyss == nullptr || is_false(abyss));
}

json stop_sources(const std::filesystem::path& data_root) {
    const json map = base::parse_strict(base::read_file(data_root / LIFE_SOURCE_MAP_FILE));
    const json& refs = value_of(map, "source_refs");
    if (!refs.is_array()) throw ValueRefusal("life_source_map_invalid");
    return refs;
}

json gather_termination_evidence(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                 const GatherTapeBuilder& tape, base::Clock& clock) {
    try {
        return termination_evidence(data_root, node, snapshot, receipt, tape, clock);
    } catch (const std::exception&) {
        // Broken or foreign input proves nothing; the observer keeps
        // observing the activity as usual.
        return nullptr;
    }
}

void validate_gather_termination_stop(const std::filesystem::path& data_root, const json& command, const InputContext& context, base::WallTime now,
                                      const GatherTapeBuilder& tape) {
    const json& goal = value_of(command, "goal_evidence");
    const json goals = goal.is_array() ? goal : goal.is_object() ? json::array({goal}) : json::array();
    const bool termination = std::any_of(goals.begin(), goals.end(), [](const json& g) { return text_is(g, "semantics", TERMINATION_SEMANTICS); });
    const bool cleanup = flag_is_true(command, "cleanup_only");
    if (!cleanup && !termination) return;
    const auto refuse = [] { throw ValueRefusal(std::string(TERMINATION_STOP_REFUSED)); };
    if (!cleanup) refuse();

    const json& saved = value_of(command, "termination_context");
    const json& node = value_of(saved, "node");
    json snapshot = value_of(saved, "snapshot");
    if (!snapshot.is_object()) refuse();
    snapshot["now"] = base::iso_utc(now);
    const json& pending = value_of(saved, "pending");
    const json& receipt = value_of(pending, "planner_receipt");
    const json evidence = gather_termination_evidence(data_root, node, snapshot, receipt, tape);
    if (evidence.is_null() || goals.size() != 1 || goals[0] != evidence || !native_click_matches(pending, receipt)) refuse();
    if (!is_present(pending, "operation_id") || value_of(pending, "operation_id") != value_of(command, "owned_operation_id")) refuse();
    const auto owner_differs = [&](const char* key, const std::string& current) {
        return current.empty() || value_of(snapshot, key) != json(current) || value_of(command, key) != json(current);
    };
    if (owner_differs("session_id", context.session_id) || owner_differs("character_id", context.character_id)) refuse();
    const std::string& started = context.window.process_started_at;
    if (started.empty() || !activity_text_agrees(json(started), value_of(evidence, "process_started_at"))) refuse();
    const json& lease = value_of(snapshot, "input_owner");
    const json& ownership = value_of(value_of(receipt, "child_receipt"), "life_ownership");
    if (!flag_is_true(lease, "continuous") || !evidence::fresh(lease, snapshot) || is_blank(value_of(lease, "epoch")) ||
        value_of(command, "input_epoch") != value_of(lease, "epoch") || value_of(lease, "epoch") != value_of(ownership, "input_epoch")) {
        refuse();
    }
    if (value_of(command, "source_refs") != stop_sources(data_root)) refuse();
}

}  // namespace torvek2
