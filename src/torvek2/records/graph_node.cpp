#include "torvek2/records/graph_node.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/enum_texts.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {

namespace graph_node_detail {

constexpr EnumTexts<NodeOp, 20> OP_TEXTS = {{
    {NodeOp::context_identify, "context.identify"},
    {NodeOp::quest_offer, "quest.offer"},
    {NodeOp::move_target, "move.target"},
    {NodeOp::dialogue_accept, "dialogue.accept"},
    {NodeOp::quest_accepted, "quest.accepted"},
    {NodeOp::inventory_hold, "inventory.hold"},
    {NodeOp::objective_deliver, "objective.deliver"},
    {NodeOp::dialogue_talk, "dialogue.talk"},
    {NodeOp::dialogue_report, "dialogue.report"},
    {NodeOp::objective_move, "objective.move"},
    {NodeOp::objective_inspect, "objective.inspect"},
    {NodeOp::life_craft, "life.craft"},
    {NodeOp::life_alter, "life.alter"},
    {NodeOp::objective_dungeon_clear, "objective.dungeon_clear"},
    {NodeOp::objective_read_story, "objective.read_story"},
    {NodeOp::life_gather, "life.gather"},
    {NodeOp::objective_unresolved, "objective.unresolved"},
    {NodeOp::quest_step_complete, "quest.step_complete"},
    {NodeOp::reward_claim, "reward.claim"},
    {NodeOp::quest_completed, "quest.completed"},
}};

}  // namespace graph_node_detail

std::string_view to_text(NodeOp op) { return text_of(graph_node_detail::OP_TEXTS, op); }

NodeOp node_op(std::string_view text) { return value_named(graph_node_detail::OP_TEXTS, text).value_or(NodeOp::other); }

bool GraphNode::objective() const { return !objective_index->is_null(); }

GraphNode GraphNode::from_json(const nlohmann::json& record) {
    GraphNode node;
    const auto id = text_field(record, "id");
    if (!id) record_field_invalid("id");
    node.id = *id;
    node.op = node_op(text_field(record, "op").value_or(""));
    node.quest_id = value_of(record, "quest_id");
    node.step_id = value_of(record, "step_id");
    node.objective_index = value_of(record, "objective_index");
    node.role = text_field(value_of(record, "params"), "role").value_or("");
    node.record = record;
    return node;
}

std::vector<GraphNode> graph_nodes(const nlohmann::json& graph) {
    std::vector<GraphNode> nodes;
    for (const nlohmann::json& record : graph.at("nodes")) nodes.push_back(GraphNode::from_json(record));
    return nodes;
}

}  // namespace torvek2
