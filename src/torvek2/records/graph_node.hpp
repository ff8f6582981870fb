#pragma once
// `GraphNode`: one node of a compiled quest graph, read once when a run
// opens. The executor decides from its typed fields (the operation as an
// enum, the quest, step and objective it belongs to); planners and
// observers still read the node's record, kept beside them as compiled.
//
// Threads: values; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

// The operations a compiled graph names (`other` for one outside the table,
// whose text the node keeps).
enum class NodeOp {
    context_identify,
    quest_offer,
    move_target,
    dialogue_accept,
    quest_accepted,
    inventory_hold,
    objective_deliver,
    dialogue_talk,
    dialogue_report,
    objective_move,
    objective_inspect,
    life_craft,
    life_alter,
    objective_dungeon_clear,
    objective_read_story,
    life_gather,
    objective_unresolved,
    quest_step_complete,
    reward_claim,
    quest_completed,
    other,
};
// The written form ("quest.offer"); "" for `other`.
std::string_view to_text(NodeOp op);
NodeOp node_op(std::string_view text);

struct GraphNode {
    std::string id;
    NodeOp op = NodeOp::other;
    // Catalog values as the graph writes them (texts or numbers).
    EvidenceValue quest_id;
    EvidenceValue step_id;
    // Null for a node that is no objective.
    EvidenceValue objective_index;
    // The node's `params.role` ("" for none).
    std::string role;
    // The node as compiled.
    EvidenceValue record;

    bool objective() const;
    // Whether two nodes stand in one step of one quest.
    bool same_step(const GraphNode& other) const { return quest_id == other.quest_id && step_id == other.step_id; }
    // std::invalid_argument "record_field_invalid:id" for a node without a text id.
    static GraphNode from_json(const nlohmann::json& record);
};

// Every node of a compiled graph, in order.
std::vector<GraphNode> graph_nodes(const nlohmann::json& graph);

}  // namespace torvek2
