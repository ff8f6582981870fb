#pragma once
// `GraphExecutor`: one durable run of one compiled quest graph. It owns the
// run record (schema "torvek.graph-run.v1"), which its journal saves after
// every change, and it is the record's only writer. `tick` moves the run by
// at most one step: it takes one observation, proves it new, owned and in
// order, lets the planner decide about the current node, and then settles
// the node on observed evidence, records a wait, or persists exactly one
// input intent before handing it to the action port. A sent input, elapsed
// time or a vanished screen element never completes a node, and an input
// whose outcome is unproven is never sent again by the tick.
//
// The record keeps its newest RUN_RECORD_EVENT_WINDOW events; older ones go,
// in order, to the history file P + ".events" (one compact JSON line each,
// synced) before the save that drops them, and `events_archived` counts
// them, so operation ids (run id, node id, number of events ever appended)
// never repeat and the history stays complete while each save stays small.
//
// The executor talks to interfaces it defines (observer, action port,
// planner, and the hooks of later planners); tests script them. A node short
// of recipe materials is handed to the run's material child runs (built by
// the planners, reached through `ExecutorHooks::material`): while a supply
// is active they take the tick, and the readers below answer for the
// running child.
//
// Threads: one executor is driven by one thread. `report` returns copies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/provider_answers.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/run/goal_reservations.hpp"

namespace torvek2 {

struct RunState;
struct InputContext;
struct GraphNode;
struct PlannerResult;
struct PreparedInput;
struct Proposal;
struct InputReceipt;
struct PendingInput;
struct BagRecovery;
struct DialogueRequestAnswer;
struct AcceptanceProof;
struct SnapshotEnvelope;  // records/snapshot_envelope.hpp
struct SnapshotSections;  // records/snapshot_sections.hpp
struct PlanSnapshot;      // records/snapshot_sections.hpp
struct AcceptedSnapshot;

inline constexpr std::string_view MODE_LIVE = "live";
inline constexpr std::size_t RUN_RECORD_EVENT_WINDOW = 512;

inline constexpr std::string_view MSG_UNKNOWN_MODE = "Unknown execution mode";
inline constexpr std::string_view MSG_RESUME_CHANGED = "Saved graph mode or sources changed; reconcile before resume";
inline constexpr std::string_view MSG_NO_CURRENT_NODE = "No current node outside a terminal run";
inline constexpr std::string_view MSG_NO_STEP_GATE = "Step gate missing from graph";

inline constexpr std::string_view OBSERVATION_CLOCK_SOURCE = "GameObserver.read:perf_counter";

// Reads one observation snapshot for a node.
class Observer {
public:
    virtual ~Observer() = default;
    virtual nlohmann::json read(const nlohmann::json& node) = 0;
    // The frame and input context of the last read, for diagnostics.
    virtual nlohmann::json last_frame() const;
    virtual nlohmann::json last_input_context() const;
};

// Prepares a proposal against the current input context and sends it under
// an operation id, answering an input receipt (records/proposal.hpp,
// records/prepared_input.hpp, records/run_state.hpp). A `prepare` that refuses raises its reason;
// a `send` that raises counts as an input whose outcome is unknown.
class ActionPort {
public:
    virtual ~ActionPort() = default;
    virtual PreparedInput prepare(const Proposal& proposal, const InputContext& input_context) = 0;
    virtual InputReceipt send(const PreparedInput& prepared, const std::string& operation_id) = 0;
    // What the port's own record holds of an input a sender that ended
    // before its send returned was sending under `operation_id`: nothing
    // when the port cannot tell; a receipt not attempted when nothing of it
    // went out; else one of unknown outcome with the rows it recorded.
    virtual std::optional<InputReceipt> recorded_send(const std::string& operation_id);
};

class GraphExecutor;
struct ExecutorHooks;

// A run's material child runs: a supply of missing recipe materials run as
// small child runs, each with a journal of its own. The executor owns one
// and calls it at fixed points of its tick; it works on the executor's run
// record, only inside those calls.
class MaterialRuns {
public:
    virtual ~MaterialRuns() = default;
    // Adds the protection rows of the run's material states to the snapshot
    // (its sections read on acceptance beside it).
    virtual void protect(nlohmann::json& snapshot, const SnapshotSections& sections) = 0;
    // The rest of a tick while a supply state exists: the report it ends with.
    virtual nlohmann::json tick(const AcceptedSnapshot& seen, ActionPort& port, const NodePlanner& planner) = 0;
    // After the node was planned (no supply active): a report when the
    // result started a supply or waits for one, nothing otherwise.
    virtual std::optional<nlohmann::json> start(const nlohmann::json& node, const nlohmann::json& result,
                                                 const PlanSnapshot& snapshot) = 0;
    // The node completed: the materials held for it are released.
    virtual void release(const nlohmann::json& node, const nlohmann::json& evidence) = 0;
    // The running child: opened when due if `open`, else only one already open.
    virtual GraphExecutor* child(bool open) = 0;
    virtual void close() = 0;
};

// What the executor hands its material runs.
struct MaterialHost {
    GraphExecutor& run;
    RunState& record;
    base::Clock& clock;
    const ExecutorHooks& hooks;
};
using MaterialRunsFactory = std::function<std::unique_ptr<MaterialRuns>(const MaterialHost& host)>;

// The planners and checks later parts of the engine fill in. An empty hook
// finds nothing: no bag recovery result (the recovery waits), no acceptance
// effect, no direct dialogue request effect, no verified typed hold.
struct ExecutorHooks {
    // The bag recovery planner, on the node the recovery interrupts and the
    // recovery input's planner receipt (null for none): its result
    // (records/planner_result.hpp).
    std::function<PlannerResult(const PlanRequest& request)> bag_recovery;
    // The acceptance effect of a pending acceptance input, on its planner
    // receipt: the game's proof, or nothing.
    std::function<std::optional<AcceptanceProof>(const PlanRequest& request)> acceptance_effect;
    // The direct dialogue request reconciler: (node, snapshot, the pending
    // input) -> its answer.
    std::function<DialogueRequestAnswer(const nlohmann::json& node, const nlohmann::json& snapshot, const PendingInput& pending)>
        dialogue_request;
    HoldRequestCheck hold_request_verified;
    // The material child runs of a run (and of its children); none: a
    // shortage is only a wait.
    MaterialRunsFactory material;
};

class GraphExecutor {
public:
    // Opens a new run (`resume` false) or resumes the run file at `path`.
    // std::invalid_argument MSG_UNKNOWN_MODE, MSG_RESUME_CHANGED, and the
    // journal's refusals.
    GraphExecutor(const nlohmann::json& graph, const std::filesystem::path& path, std::string_view mode, bool resume,
                  base::Clock& clock = base::system_clock(), ExecutorHooks hooks = {});
    ~GraphExecutor();
    GraphExecutor(const GraphExecutor&) = delete;
    GraphExecutor& operator=(const GraphExecutor&) = delete;

    nlohmann::json start(bool explicit_start);
    nlohmann::json start(bool explicit_start, const nlohmann::json& blockers);
    nlohmann::json tick(Observer& observer, ActionPort& port, const NodePlanner& planner);
    nlohmann::json stop(std::string_view reason = "user_stop");
    // Sets status and reason (a `waiting` boundary keeps a copy of the wait
    // contract, any other clears it), appends a boundary event and saves.
    nlohmann::json boundary(std::string_view reason, std::string_view status = "waiting");
    nlohmann::json boundary(std::string_view reason, std::string_view status, const nlohmann::json& wait_contract);
    // Appends an event, saved with the next save.
    void event(std::string_view kind, std::string_view reason);
    void event(std::string_view kind, std::string_view reason, nlohmann::json fields);
    void save();
    nlohmann::json report() const;
    // The run's status as report() names it, without building the report.
    std::string_view status_text() const;
    // The current node, or null past the end.
    nlohmann::json current_node() const;
    // A proof counts: a source, the accepted snapshot's session and
    // character, and observed within -0.5..5 s of now; a missing field or
    // unreadable time does not count.
    bool fresh_owned_proof(const nlohmann::json& proof, const SnapshotEnvelope& envelope) const;
    // A report when the recovery ends the tick; nothing when the obstruction
    // was cleared and the tick goes on.
    std::optional<nlohmann::json> recover_bag(const nlohmann::json& node, const AcceptedSnapshot& seen, ActionPort& port);
    void close();


    // What the next observation is for: the running material child's
    // values while one runs. `reported_pending` never opens a child.
    nlohmann::json observation_node() const;
    std::optional<PendingInput> observation_pending() const;
    std::optional<BagRecovery> observation_recovery() const;
    MaterialObservationContext material_observation_context() const;
    nlohmann::json reported_pending() const;
    // The sequence of the last observation the run or its running material
    // child accepted (the child opened when due). A child saves its own with
    // each input it sends, ahead of the run's record, whose observation
    // bookkeeping rides with its boundary save: an observer numbering on
    // from the run's alone after a restart would repeat the child's.
    std::int64_t last_sequence() const;

    // The run record as it stands (read-only), typed.
    const RunState& state() const;
    // The same record as JSON, as its journal holds it (for diagnostics and
    // tests; written afresh after a change, so a reference into it lasts
    // until the run next changes).
    const nlohmann::json& record() const;
    // The compiled graph the run follows (read-only).
    const nlohmann::json& graph() const;
    const std::filesystem::path& path() const { return journal_->path(); }
    // Events ever appended: archived ones plus those still in the record.
    std::int64_t event_count() const;
    // Saves since the executor was opened (for measurements).
    std::int64_t save_count() const { return saves_; }
    // The material child run open now, if any (for measurements).
    const GraphExecutor* open_material_child() const;
    // The operation id of a material return input for the node.
    std::string material_return_operation_id(const std::string& node_id) const;
    // A material child run takes its supply's recipe lineage when its record
    // has none yet; saves.
    void adopt_material_ancestry(const nlohmann::json& ancestry);

private:
    // `observation_node` in place (null when there is none).
    const nlohmann::json& observed_node() const;
    std::string operation_id(const std::string& node_id, std::string_view infix = {}) const;
    std::string now_text() const;
    void archive_events();
    void settle_complete(const GraphNode& node, const nlohmann::json& evidence, const nlohmann::json& result,
                         const SnapshotEnvelope& envelope);
    // The snapshot read and accepted, its envelope and sections read once
    // beside it.
    std::optional<nlohmann::json> accept_observation(Observer& observer, AcceptedSnapshot& seen, const nlohmann::json& node);
    // `reservations_changed` set when the run's goal reservations changed.
    std::optional<nlohmann::json> settle_occurrence(AcceptedSnapshot& seen, const nlohmann::json& node, bool& reservations_changed);
    void settle_interrupted_send(ActionPort& port);
    // The tick's steps after the observation (see `tick`).
    const GraphNode* skip_accepted_prefix(const GraphNode* node, nlohmann::json& snapshot, const NodePlanner& planner);
    std::optional<nlohmann::json> select_active_objective(const GraphNode*& node, const SnapshotSections& sections);
    void settle_closed_step(const GraphNode*& node, const AcceptedSnapshot& seen);
    // `record`: the planner's record, moved into the run's event.
    nlohmann::json settle_plan(const GraphNode& node, const PlannerResult& result, const nlohmann::json& record,
                               const nlohmann::json& receipt, const AcceptedSnapshot& seen, ActionPort& port);
    nlohmann::json dispatch(const nlohmann::json& node, const PlannerResult& result, const nlohmann::json& record,
                            const AcceptedSnapshot& seen, ActionPort& port);
    const GraphNode* cursor_node() const;
    std::optional<std::size_t> node_index(std::string_view id) const;
    // The step gate of the member's step.
    std::optional<std::size_t> gate_index(const GraphNode& member) const;

    struct State;
    std::unique_ptr<State> state_;  // the graph copy and the run record (records/run_state.hpp)
    std::unique_ptr<Journal> journal_;
    base::Clock& clock_;
    ExecutorHooks hooks_;
    std::int64_t saves_ = 0;
    bool closed_ = false;
    // Last: it works on the record above and goes first.
    std::unique_ptr<MaterialRuns> material_;
};

}  // namespace torvek2
