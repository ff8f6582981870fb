#pragma once
// A material node short of two of quest fake item 77 in the occurrence of
// `GoalWorld`, the GainFakeItem objective 1 of the same step with its native
// event, the real program and operation bindings over the kit's source
// schema, a scripted material request (its stock set by the test) and a
// scripted inner planner that records what it was asked.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/provider_answers.hpp"
#include "torvek2/observers/typed_program_kit.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/planners/quest_item_acquisition.hpp"
#include "torvek2/records/provider_answers.hpp"

namespace torvek2::testing {

inline constexpr std::int64_t ACQUIRED_ITEM = 77;
inline constexpr const char* ACQ_EVENT_AT = "2026-12-16T03:00:00.500Z";
inline constexpr const char* ACQ_SENT_AT = "2026-12-16T03:00:00.600Z";
inline constexpr const char* ACQ_FINISHED_AT = "2026-12-16T03:00:00.700Z";
inline constexpr const char* ACQ_RISE_AT = "2026-12-16T03:00:00.900Z";

struct AcquisitionWorld {
    GoalWorld goals;
    mutable base::VirtualClock clock{*base::parse_iso_utc(GoalWorld::NOW)};
    json item = {{"table_domain", "QuestFakeItemSheet"}, {"item_id", ACQUIRED_ITEM}, {"name", "빛나는 조각"},
                 {"source_material_binding", {{"source_ref", "data/arbeit-craft/recipes.json#craft-fake-01"}}}};
    json node = {{"id", "material-1"}, {"op", "inventory.hold"}, {"quest_id", 501}, {"step_id", 3}, {"objective_index", nullptr},
                 {"params", {{"item", item}, {"material_requirement", {{"item", item}, {"required_quantity", 2}, {"material_state_id", "m-1"}}}}}};
    std::int64_t stock = 0;
    bool request_valid = true;
    json snapshot;
    json inner;  // the inner planner's answer
    std::vector<json> inner_calls;
    quest_item_acquisition::AcquisitionHooks hooks;

    AcquisitionWorld() {
        json program = GoalWorld::gain(1, ACQUIRED_ITEM);
        program["typed_effect"]["complete"] = false;
        snapshot = GoalWorld::snapshot({program});
        snapshot["objective_evidence"] = {event_row(0, false, ACQ_EVENT_AT)};
        hooks.material_request = [this](const json&, const json&) { return MaterialHoldRequest::of(request()); };
        hooks.request_valid = [this](const json&, const json&, const json&) { return request_valid; };
        hooks.instant_prop_program = [this](const json& n, const json& s) { return world_targets::owned_instant_prop(goals.dir.path(), n, s, clock); };
        hooks.bind_operation = [this](const json& n, const json& s, const json& r) {
            return OperationBinding::from_json(operation_binding::bind_operation(goals.dir.path(), n, s, r, {}, clock));
        };
        hooks.plan_operation = [this](const json& n, const json& s, const json& r) {
            inner_calls.push_back({{"node", n}, {"snapshot", s}, {"receipt", r}});
            return PlannerResult::from_json(inner);
        };
    }
    static json parent_scope() {
        return {{"quest_id", 501}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 3}, {"step_index", 0}, {"objective_index", 0},
                {"process_started_at", GoalWorld::STARTED}, {"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}};
    }
    json request() const {
        return {{"ready", true}, {"item", item}, {"required_quantity", 2}, {"parent_scope", parent_scope()}, {"missing", json::array()},
                {"current_inventory_evidence", {{"available_quantity", stock}}}};
    }
    // The objective's native achievement row (the program's typed effect must agree).
    static json event_row(std::int64_t count, bool complete, const char* at, int objective = 1) {
        json row = GoalWorld::gain(objective, ACQUIRED_ITEM);
        json out = {{"semantics", quest_item_acquisition::NATIVE_EVENT_SEMANTICS}, {"confirmed", true}, {"source", "quest-state"}, {"observed_at", at},
                    {"count", count}, {"goal", 2}, {"complete", complete}, {"source_version", row["source_version"]}};
        for (const std::string_view key : quest_item_acquisition::SCOPE_KEYS) out[std::string(key)] = row[std::string(key)];
        return out;
    }
    // The game's counter now at `count`, observed at `at`.
    void counter(std::int64_t count, bool complete, const char* at) {
        snapshot["objective_evidence"] = {event_row(count, complete, at)};
        for (json& p : snapshot["objective_programs"]) p["typed_effect"].update({{"count", count}, {"complete", complete}});
    }
    static json click() {
        return {{"kind", "pointer_click"}, {"role", "world.hud.interaction"}, {"point", {960, 700}},
                {"probe_context", {{"probe", "p-1"}}}, {"input_epoch", "epoch-7"}};
    }
    static json inner_action(json step = click()) {
        return {{"status", "action"},
                {"reason", "source_bound_input_proposed"},
                {"proposal", {{"action", step}, {"source_refs", {"world-ui"}}}},
                {"next_receipt", {{"node_id", "material-1"}, {"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER},
                                  {"phase", "world_object.interaction"}, {"observed_at", ACQ_SENT_AT}, {"dispatch_state", "prepared"}}},
                {"operation_binding", {{"x", 1}}},
                {"effect_evidence", json::array()}};
    }
    json prepare(const json& receipt = nullptr) const { return quest_item_acquisition::prepare_quest_item_supply(node, snapshot, receipt, hooks, clock); }
    json plan(const json& receipt = nullptr) const { return quest_item_acquisition::plan_quest_item_acquisition(node, snapshot, receipt, hooks, clock); }
    json project(const json& prepared, const json& frame = nullptr) const {
        return quest_item_acquisition::project_quest_item_observation(node, snapshot, prepared, nullptr, frame, hooks, clock);
    }
    // The executor's pending record of a wrapped action, sent and finished at
    // `finished`.
    static json sent(const json& wrapped, const char* finished = ACQ_FINISHED_AT) {
        const json& step = wrapped.at("proposal").at("action");
        json command = {{"kind", step.at("kind")}, {"target_id", step.at("role")}};
        if (step.contains("point")) command.update({{"x", step["point"][0]}, {"y", step["point"][1]}});
        if (step.contains("probe_context")) command.update({{"probe_context", step["probe_context"]}, {"input_epoch", step["input_epoch"]}});
        json row = {{"status", "sent_unconfirmed"}, {"attempted", true}, {"operation_id", "op-1:0"}, {"command", command},
                    {"dispatch_finished_at", finished}};
        if (step.contains("probe_context")) row.update({{"target_binding", step["probe_context"]}, {"input_epoch", step["input_epoch"]}});
        return {{"node_id", "material-1"}, {"operation_id", "op-1"}, {"status", "sent_unconfirmed"},
                {"planner_receipt", wrapped.at("next_receipt")}, {"proposal", wrapped.at("proposal")},
                {"input_receipt", {{"status", "sent_unconfirmed"}, {"attempted", true}, {"receipts", {row}}}}};
    }
    // The first click planned and sent: the outer receipt, pending.
    json first_click(json step = click()) {
        inner = inner_action(std::move(step));
        const json wrapped = plan();
        snapshot["pending_input"] = sent(wrapped);
        return wrapped.at("next_receipt");
    }
};

}  // namespace torvek2::testing
