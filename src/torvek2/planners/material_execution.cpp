#include "torvek2/planners/material_execution.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/prepared_input.hpp"
#include "torvek2/records/proposal.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/planners/material_return.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::material_execution {

using json = nlohmann::json;

namespace {

// A child run reads the very snapshot its parent's tick took.
class MaterialSnapshotObserver final : public Observer {
public:
    explicit MaterialSnapshotObserver(const json& snapshot) : snapshot_(snapshot) {}
    json read(const json&) override { return snapshot_; }

private:
    const json& snapshot_;
};

std::string material_text_or(const json& record, std::string_view key, std::string_view fallback) {
    const auto text = text_field(record, key);
    return text && !text->empty() ? *text : std::string(fallback);
}

// The one-node graph of a material goal, under the parent's quest and sources.
json material_child_graph(const json& parent_graph, const json& node) {
    return {{"quest_id", value_of(parent_graph, "quest_id")},
            {"title", value_text(value_of(parent_graph, "title")) + std::string(CHILD_TITLE_SUFFIX)},
            {"source_fingerprint", value_of(parent_graph, "source_fingerprint")},
            {"parent_graph_fingerprint", torvek2::digest(parent_graph)},
            {"nodes", json::array({node})}};
}

class MaterialExecution final : public MaterialRuns {
public:
    MaterialExecution(const MaterialHost& host, std::filesystem::path data_root, ReturnPlanner plan_return)
        : run_(host.run),
          record_(host.record),
          clock_(host.clock),
          hooks_(host.hooks),
          data_root_(std::move(data_root)),
          plan_return_(std::move(plan_return)) {
        if (!plan_return_) {
            plan_return_ = [&clock = clock_, &data_root = data_root_](const json& node, const json& snapshot, const json& receipt,
                                                                       const json& recipe_id, const json& parent_pending) {
                return PlannerResult::from_json(
                    material_return::plan_material_return(data_root, node, snapshot, receipt, recipe_id, parent_pending, clock));
            };
        }
    }
    ~MaterialExecution() override = default;

    void protect(json& snapshot, const SnapshotSections& sections) override {
        supply_scope_.reset();
        json& rows = snapshot["material_protections"];
        if (!rows.is_array()) rows = json::array();
        const json& quest = value_of(snapshot, "current_quest");
        const json observed_at = is_present(quest, "observed_at") ? value_of(quest, "observed_at") : value_of(snapshot, "observed_at");
        std::vector<const json*> states;
        for (const json& state : array_or_empty(record_.material_commitments)) states.push_back(&state);
        if (record_.material_supply->is_object()) states.push_back(&*record_.material_supply);
        for (const json* state : states) {
            json missing = json::array();
            const bool supply = state == &*record_.material_supply;
            try {
                material_supply::detail::state_scope(data_root_, *state, PlanSnapshot(snapshot, &sections), clock_,
                                                     supply ? &immutable_ : nullptr);
                if (supply) supply_scope_.emplace();
            } catch (const std::exception& e) {
                missing.push_back(e.what());
                if (supply) supply_scope_.emplace(e.what());
            }
            const json& id = value_of(*state, "id");
            for (const json& requirement : array_or_empty(value_of(*state, "requirements"))) {
                const json& item = value_of(requirement, "item");
                const json& name = value_of(item, "name");
                bool present = false;
                for (const json& row : rows) {
                    present = present || (value_of(row, "material_state_id") == id && value_of(row, "item_name") == name);
                }
                if (present) continue;
                rows.push_back({{"source", "source_recipe_material_requirement"},
                                {"requirement_origin", "source_recipe_material"},
                                {"quest_objective", false},
                                {"material_state_id", id},
                                {"parent_node_id", value_of(value_of(*state, "parent_node"), "id")},
                                {"item_name", name},
                                {"item", item},
                                {"required_quantity", value_of(requirement, "required_quantity")},
                                {"source_recipe", value_of(*state, "source_recipe")},
                                {"source_required_at", value_of(*state, "created_at")},
                                {"parent_scope", value_of(*state, "parent_scope")},
                                {"confirmed", missing.empty()},
                                {"missing", missing},
                                {"observed_at", observed_at},
                                {"session_id", value_of(snapshot, "session_id")},
                                {"character_id", value_of(snapshot, "character_id")}});
            }
        }
    }

    std::optional<json> start(const json& node, const json& result, const PlanSnapshot& snapshot) override {
        if (!starts_supply(result) || !record_.material_supply->is_null()) return std::nullopt;
        const json answer = material_supply::begin_material_supply(data_root_, node, snapshot, pending_json(record_.pending),
                                                                   record_.material_ancestry, clock_);
        const std::string status = material_text_or(answer, "status", "");
        const std::string reason = material_text_or(answer, "reason", "");
        if (status == "ready") {
            record_.material_supply = answer["state"];
            run_.event("material_goal_created", reason, {{"node_id", value_of(node, "id")}, {"state", answer["state"]}});
            return run_.boundary("material_supply_started", "running");
        }
        if (status == "waiting") {
            run_.event("material_goal_gap", reason, {{"node_id", value_of(node, "id")}, {"missing", value_of(answer, "missing")}});
            return run_.boundary(reason.empty() ? "material_supply_unavailable" : reason);
        }
        return std::nullopt;
    }

    json tick(const AcceptedSnapshot& seen, ActionPort& port, const NodePlanner& planner) override {
        const json& snapshot = seen.snapshot;
        const PlanSnapshot planned(snapshot, &seen.sections);
        // 1. the supply still belongs to this parent occurrence and recipe:
        // the answer `protect` found on this snapshot, else checked here
        std::optional<std::optional<std::string>> scope = std::move(supply_scope_);
        supply_scope_.reset();
        if (!scope) {
            scope.emplace();
            try {
                material_supply::detail::state_scope(data_root_, record_.material_supply, planned, clock_, &immutable_);
            } catch (const std::exception& e) {
                scope->emplace(e.what());
            }
        }
        if (*scope) return run_.boundary(**scope);
        json child_result;
        json field_return;
        if (text_is(record_.material_supply, "phase", "supplying") && value_of(record_.material_supply, "child_graph").is_object()) {
            // 2. the due child moves one step on this very snapshot; the
            // supply's record takes its pending input and report once the
            // step is made (a child that raises leaves it as it was).
            GraphExecutor& child = *this->child(true);
            if (child.state().status == RunStatus::paused) child.start(true);
            MaterialSnapshotObserver observer(snapshot);
            json report = child.tick(observer, port, planner);
            const bool done = text_is(report, "status", "complete");
            const json& settled = settled_of(child);
            const std::optional<PendingInput>& child_pending = child.state().pending;
            json& supplying = *record_.material_supply;
            supplying["child_pending"] = done && !child_pending ? value_of(settled, "pending") : pending_json(child_pending);
            if (!done) {
                const json& kept = supplying["child_report"] = std::move(report);
                return run_.boundary(material_text_or(kept, "reason", "material_child_pending"), material_text_or(kept, "status", "waiting"),
                                     value_of(kept, "wait_contract"));
            }
            supplying["child_report"] = std::move(report);
            const json& pending = value_of(settled, "pending");
            child_result = {{"status", "complete"},
                            {"effect_evidence", value_of(settled, "effect_evidence")},
                            {"child_journal", child.path().string()},
                            {"source_material_goal", true},
                            {"supply_receipt", value_of(pending, "planner_receipt")},
                            {"preserved_input", pending}};
        }
        json state = record_.material_supply;
        const json& parent = value_of(state, "parent_node");
        if (text_is(state, "phase", "return_to_field") || text_is(state, "phase", "return_to_parent")) {
            // 3. the recipe screens are closed back to the field
            const json& recipe = value_of(state, "source_recipe");
            const PlannerResult result = plan_return_(parent, snapshot, value_of(value_of(state, "return_pending"), "planner_receipt"),
                                                      value_of(recipe, "recipe_id"), value_of(state, "parent_pending"));
            run_.event("material_return", result.reason_or(result.status_text), {{"node_id", value_of(parent, "id")}, {"result", result.record}});
            if (result.status_text == "action") return dispatch_return(state, result.record, seen, port);
            if (result.status_text != "complete") return run_.boundary(result.reason_or("material_return_effect_pending"));
            field_return = result.member("field_return_evidence");
        }
        // 4. the supply decides
        const std::size_t completions = array_or_empty(value_of(state, "child_completions")).size();
        const json answer = material_supply::advance_material_supply(data_root_, state, planned, field_return, child_result, clock_);
        if (value_of(answer, "state").is_object()) state = answer["state"];
        // 6. a child whose completion the supply took is done with, even when
        // the pass then waits (for the field, say): left open, it would be
        // asked again for a goal that is no longer due.
        if (!child_result.is_null() && array_or_empty(value_of(state, "child_completions")).size() > completions) {
            close();
            state.erase("child_graph");
            state["return_pending"] = nullptr;
        }
        record_.material_supply = state;
        const std::string status = material_text_or(answer, "status", "");
        const std::string reason = material_text_or(answer, "reason", "material_supply_effect_pending");
        // 5. a completed child not yet taken stays open and is asked again
        if (status == "waiting") return run_.boundary(reason);
        if (status == "child") {
            state["child_graph"] = material_child_graph(run_.graph(), value_of(answer, "node"));
            record_.material_supply = state;
            return run_.boundary("material_child_ready", "running");
        }
        if (status == "resume_parent") {
            run_.event("material_parent_resumed", reason,
                       {{"node_id", value_of(parent, "id")}, {"state_id", value_of(state, "id")}, {"resume_evidence", value_of(answer, "resume")}});
            record_.material_commitments->push_back(state);
            record_.material_supply = nullptr;
            // The parent node is planned again from the field it now stands on.
            record_.pending.reset();
            return run_.boundary("material_parent_replan_from_current_field", "running");
        }
        if (status == "return_to_field") return run_.boundary(reason, "running");
        return run_.boundary(reason);
    }

    void release(const json& node, const json& evidence) override {
        json& commitments = *record_.material_commitments;
        if (!commitments.is_array()) return;
        json kept = json::array();
        for (json& state : commitments) {
            if (value_of(value_of(state, "parent_node"), "id") != value_of(node, "id")) {
                kept.push_back(std::move(state));
                continue;
            }
            run_.event("material_protection_released", "parent_effect_confirmed",
                       {{"state_id", value_of(state, "id")}, {"node_id", value_of(node, "id")}, {"evidence", evidence}});
        }
        commitments = std::move(kept);
    }

    GraphExecutor* child(bool open) override {
        if (child_ || !open) return child_.get();
        const json& state = record_.material_supply;
        const json& graph = value_of(state, "child_graph");
        if (!text_is(state, "phase", "supplying") || !graph.is_object()) return nullptr;
        const json& pass = value_of(state, "pass_index");
        const std::filesystem::path path =
            child_journal(run_.path(), value_text(value_of(state, "id")), pass.is_number_integer() ? pass.get<std::int64_t>() : 0,
                          required_integer(state, "index"));
        auto opened = std::make_unique<GraphExecutor>(graph, path, run_.state().mode.empty() ? std::string(MODE_LIVE) : run_.state().mode,
                                                      std::filesystem::exists(path), clock_, hooks_);
        opened->adopt_material_ancestry(value_of(state, "ancestry"));
        child_ = std::move(opened);
        return child_.get();
    }

    void close() override {
        if (!child_) return;
        child_->close();
        child_.reset();
    }

private:
    // The settlement of the child's one node (null before it settles).
    static const json& settled_of(const GraphExecutor& child) {
        static const json none;
        const json& nodes = child.graph().at("nodes");
        if (nodes.empty()) return none;
        const auto& settled = child.state().nodes;
        const auto at = settled.find(value_text(value_of(nodes[0], "id")));
        return at == settled.end() ? none : *at->second;
    }

    // One return input, its intent on disk before it is sent.
    json dispatch_return(json state, const json& result, const AcceptedSnapshot& seen, ActionPort& port) {
        const json& previous = value_of(state, "return_pending");
        if (!previous.is_null() && is_blank(value_of(result, "effect_evidence"))) return run_.boundary("owned_close_effect_not_observed");
        PreparedInput prepared;
        try {
            prepared = port.prepare(Proposal::from_json(value_of(result, "proposal")), InputContext::of_snapshot(seen.snapshot));
        } catch (const std::exception& e) {
            return run_.boundary(std::string("material_return_preparation_failed:") + e.what());
        }
        const json& parent_id = value_of(value_of(state, "parent_node"), "id");
        const std::string id = run_.material_return_operation_id(value_text(parent_id));
        // The replaced intent is kept one level deep: only it is ever restored.
        json replaced = previous;
        if (replaced.is_object()) replaced.erase("previous");
        state["return_pending"] = {{"operation_id", id},
                                   {"node_id", parent_id},
                                   {"status", "intent_persisted"},
                                   {"planner_receipt", value_of(result, "next_receipt")},
                                   {"proposal", value_of(result, "proposal")},
                                   {"after_sequence", seen.envelope.sequence_written},
                                   {"previous", replaced}};
        record_.material_supply = state;
        run_.save();
        InputReceipt receipt;
        try {
            receipt = port.send(prepared, id);
        } catch (const std::exception& e) {
            receipt.status = InputStatus::unknown;
            receipt.reason = exception_kind(e) + ":" + e.what();
        }
        json& intent = (*record_.material_supply)["return_pending"];
        intent["status"] = to_text(receipt.status);
        intent["input_receipt"] = receipt.to_json();
        if (receipt.not_attempted()) {
            const std::string reason = receipt.reason.value_or("");
            run_.event("material_return_not_attempted", reason.empty() ? "blocked_before_dispatch" : reason, {{"intent", intent}});
            (*record_.material_supply)["return_pending"] = replaced;
            return run_.boundary("material_return_blocked_before_dispatch");
        }
        return run_.boundary("material_return_input_requires_effect_observation");
    }

    GraphExecutor& run_;
    RunState& record_;
    base::Clock& clock_;
    const ExecutorHooks& hooks_;
    std::filesystem::path data_root_;  // the recipe sources' root
    ReturnPlanner plan_return_;
    std::unique_ptr<GraphExecutor> child_;
    // The running supply's scope check `protect` made on this tick's
    // snapshot (its refusal, or none when it holds), which the tick that
    // follows takes instead of checking again: nothing changes the supply
    // in between, and each check hashes the supply's immutable part.
    std::optional<std::optional<std::string>> supply_scope_;
    // The running supply's immutable part as its last check found it.
    material_supply::detail::ImmutableAgreement immutable_;
};

}  // namespace

bool starts_supply(const json& result) {
    if (!text_is(result, "status", "waiting")) return false;
    const std::string reason = value_text(value_of(result, "reason"));
    for (const std::string_view exact : START_REASONS) {
        if (reason == exact) return true;
    }
    for (const std::string_view prefix : START_PREFIXES) {
        if (reason.starts_with(prefix)) return true;
    }
    return false;
}

std::filesystem::path child_journal(const std::filesystem::path& parent, std::string_view state_id, std::int64_t pass, std::int64_t index) {
    std::string stem = parent.filename().string();
    if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
    const std::string base = stem + ".material." + std::string(state_id.substr(0, 16)) + ".";
    const std::filesystem::path named = parent.parent_path() / (base + "pass" + std::to_string(pass) + "." + std::to_string(index) + ".json");
    if (pass != 0) return named;
    const std::filesystem::path earlier = parent.parent_path() / (base + std::to_string(index) + ".json");
    if (!std::filesystem::exists(earlier)) return named;
    if (std::filesystem::exists(named)) throw ValueRefusal(std::string(MSG_PASS_ZERO_AMBIGUOUS));
    return earlier;
}

MaterialRunsFactory material_runs(std::filesystem::path data_root, ReturnPlanner plan_return) {
    return [data_root = std::move(data_root), plan_return = std::move(plan_return)](const MaterialHost& host) -> std::unique_ptr<MaterialRuns> {
        return std::make_unique<MaterialExecution>(host, data_root, plan_return);
    };
}

}  // namespace torvek2::material_execution
