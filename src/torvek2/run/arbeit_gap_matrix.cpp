#include "torvek2/run/arbeit_gap_matrix.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using json = nlohmann::json;

namespace {

using ordered = nlohmann::ordered_json;

const ordered& rows_of(const ordered& document, const char* key) {
    static const ordered none = ordered::array();
    if (!document.is_object()) return none;
    const auto it = document.find(key);
    return it != document.end() && it->is_array() ? *it : none;
}

std::optional<std::string> text_of(const ordered& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

ordered load_gap_matrix(const std::filesystem::path& root) {
    return base::parse_strict_ordered(base::read_file(root / GAP_MATRIX_FILE));
}

ordered filter_quest(const ordered& matrix, std::int64_t quest_id) {
    ordered view = matrix;  // a deep copy; the caller's document stays whole
    const auto of_quest = [quest_id](const ordered& row) {
        if (!row.is_object()) return false;
        const auto it = row.find("quest_id");
        return it != row.end() && integer_field(json{{"quest_id", json(*it)}}, "quest_id") == quest_id;
    };
    ordered objectives = ordered::array();
    std::set<std::string> kept_ids;
    for (const ordered& row : rows_of(matrix, "objectives")) {
        if (!of_quest(row)) continue;
        objectives.push_back(row);
        if (const auto id = text_of(row.value("id", ordered()))) kept_ids.insert(*id);
    }
    if (objectives.empty()) throw ValueRefusal(std::string(MSG_QUEST_NOT_IN_DENOMINATOR));
    ordered common = ordered::array();
    for (const ordered& row : rows_of(matrix, "common_nodes")) {
        if (of_quest(row)) common.push_back(row);
    }
    // The slash bounds the quest id, so quest 12 never claims quest 123's nodes.
    const std::string prefix = "q" + std::to_string(quest_id) + "/";
    ordered gaps = ordered::array();
    for (const ordered& gap : rows_of(matrix, "gaps")) {
        bool keep = false;
        for (const ordered& id : rows_of(gap, "objective_ids")) {
            const auto text = text_of(id);
            keep = keep || (text && kept_ids.count(*text) > 0);
        }
        for (const ordered& node : rows_of(gap, "graph_node_ids")) {
            const auto text = text_of(node);
            keep = keep || (text && text->starts_with(prefix));
        }
        if (keep) gaps.push_back(gap);
    }
    const std::size_t visible = objectives.size();
    view["objectives"] = std::move(objectives);
    view["common_nodes"] = std::move(common);
    view["gaps"] = std::move(gaps);
    ordered summary = ordered::object();
    summary["filtered_quest_id"] = quest_id;
    summary["visible_objectives"] = visible;
    summary["global_denominator_preserved"] = true;
    view["view"] = std::move(summary);
    return view;
}

}  // namespace torvek2
