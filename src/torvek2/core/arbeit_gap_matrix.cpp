#include "torvek2/core/arbeit_gap_matrix.hpp"

#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "torvek2/core/records.hpp"

namespace torvek2 {

using json = nlohmann::json;

json load_gap_matrix(const std::filesystem::path& root) { return base::read_json_file_strict(root / GAP_MATRIX_FILE); }

json filter_quest(const json& matrix, std::int64_t quest_id) {
    json view = matrix;  // a deep copy; the caller's document stays whole
    const auto of_quest = [quest_id](const json& row) { return integer_field(row, "quest_id") == quest_id; };
    json objectives = json::array();
    std::set<std::string> kept_ids;
    for (const json& row : array_or_empty(value_of(matrix, "objectives"))) {
        if (!of_quest(row)) continue;
        objectives.push_back(row);
        if (const auto id = text_field(row, "id")) kept_ids.insert(*id);
    }
    if (objectives.empty()) throw std::invalid_argument(std::string(MSG_QUEST_NOT_IN_DENOMINATOR));
    json common = json::array();
    for (const json& row : array_or_empty(value_of(matrix, "common_nodes"))) {
        if (of_quest(row)) common.push_back(row);
    }
    // The slash bounds the quest id, so quest 12 never claims quest 123's nodes.
    const std::string prefix = "q" + std::to_string(quest_id) + "/";
    json gaps = json::array();
    for (const json& gap : array_or_empty(value_of(matrix, "gaps"))) {
        bool keep = false;
        for (const json& id : array_or_empty(value_of(gap, "objective_ids"))) {
            keep = keep || (id.is_string() && kept_ids.count(id.get<std::string>()) > 0);
        }
        for (const json& node : array_or_empty(value_of(gap, "graph_node_ids"))) {
            keep = keep || (node.is_string() && node.get<std::string>().starts_with(prefix));
        }
        if (keep) gaps.push_back(gap);
    }
    const std::size_t visible = objectives.size();
    view["objectives"] = std::move(objectives);
    view["common_nodes"] = std::move(common);
    view["gaps"] = std::move(gaps);
    view["view"] = {{"filtered_quest_id", quest_id}, {"visible_objectives", visible}, {"global_denominator_preserved", true}};
    return view;
}

}  // namespace torvek2
