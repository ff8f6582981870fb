// The gap matrix's quest view on a small matrix of two quests whose ids
// share a prefix (12 and 123).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "torvek2/run/arbeit_gap_matrix.hpp"
#include "torvek2/run/arbeit_graph.hpp"

namespace torvek2 {
namespace arbeit_gap_matrix_test {

using json = nlohmann::json;

json matrix() {
    return {
        {"schema", GAP_MATRIX_SCHEMA},
        {"denominator", {{"definitions", 2}, {"objectives", 3}}},
        {"objectives",
         {{{"id", "q12/step1/objective0"}, {"quest_id", 12}},
          {{"id", "q123/step1/objective0"}, {"quest_id", 123}},
          {{"id", "q123/step1/objective1"}, {"quest_id", 123}}}},
        {"common_nodes", {{{"id", "q12/reward"}, {"quest_id", 12}}, {{"id", "q123/reward"}, {"quest_id", 123}}}},
        {"gaps",
         {{{"id", "reward-form"}, {"objective_ids", json::array()}, {"graph_node_ids", {"q12/reward"}}},
          {{"id", "only-123"}, {"objective_ids", {"q123/step1/objective0"}}, {"graph_node_ids", {"q123/step1/objective0"}}},
          {{"id", "gather"}, {"objective_ids", {"q12/step1/objective0"}}, {"graph_node_ids", json::array()}}}},
        {"history", {{{"id", "old-123"}, {"graph_node_ids", {"q123/reward"}}}}},
        {"operations", {{{"op", "gather"}}}},
    };
}

TEST(GapMatrix, AQuestViewKeepsItsOwnRowsAndTheGlobalDenominator) {
    const json whole = matrix();
    const json view = filter_quest(whole, 12);
    EXPECT_EQ(whole, matrix());  // the input is not changed
    EXPECT_EQ(view["objectives"].size(), 1u);
    EXPECT_EQ(view["common_nodes"], json({{{"id", "q12/reward"}, {"quest_id", 12}}}));
    // The reward gap names only a common node of quest 12; quest 123's gap stays out.
    std::vector<std::string> gaps;
    for (const json& g : view["gaps"]) gaps.push_back(g["id"]);
    EXPECT_EQ(gaps, (std::vector<std::string>{"reward-form", "gather"}));
    EXPECT_EQ(view["history"], whole["history"]);
    EXPECT_EQ(view["denominator"], whole["denominator"]);
    EXPECT_EQ(view["operations"], whole["operations"]);
    EXPECT_EQ(view["view"], json({{"filtered_quest_id", 12}, {"visible_objectives", 1}, {"global_denominator_preserved", true}}));

    const json other = filter_quest(whole, 123);
    EXPECT_EQ(other["objectives"].size(), 2u);
    EXPECT_EQ(other["gaps"].size(), 1u);
    EXPECT_EQ(other["gaps"][0]["id"], "only-123");

    for (const std::int64_t absent : {1, 1234, 0}) {
        EXPECT_EQ(fixtures::error_text([&] { filter_quest(whole, absent); }), MSG_QUEST_NOT_IN_DENOMINATOR) << absent;
    }
}

}  // namespace arbeit_gap_matrix_test
}  // namespace torvek2

namespace torvek2 {
namespace arbeit_gap_matrix_test {

// The shipped matrix and the shipped catalog describe the same quests: its
// denominator is every objective the catalog compiles to, and its common
// nodes are every other node.
TEST(GapMatrix, TheShippedMatrixCoversEveryObjectiveOfTheShippedCatalog) {
    const std::filesystem::path root = TORVEK_SOURCE_DIR;
    const json matrix = load_gap_matrix(root);
    const json bundle = compile_all(load_catalog(root));
    EXPECT_EQ(matrix["schema"], GAP_MATRIX_SCHEMA);
    EXPECT_TRUE(matrix["provenance"].is_string());
    std::map<std::string, std::string> objective_nodes;
    std::map<std::string, std::string> other_nodes;
    for (const json& graph : bundle["graphs"]) {
        for (const json& node : graph["nodes"]) {
            auto& into = node["objective_index"].is_null() ? other_nodes : objective_nodes;
            into[node["id"].get<std::string>()] = node["op"].get<std::string>();
        }
    }
    std::map<std::string, std::string> rows;
    for (const json& row : matrix["objectives"]) rows[row["id"].get<std::string>()] = row["graph_op"].get<std::string>();
    EXPECT_EQ(rows, objective_nodes);
    std::map<std::string, std::string> common;
    for (const json& row : matrix["common_nodes"]) common[row["id"].get<std::string>()] = row["op"].get<std::string>();
    EXPECT_EQ(common, other_nodes);
    EXPECT_EQ(matrix["denominator"]["definitions"], bundle["graphs"].size());
    EXPECT_EQ(matrix["denominator"]["objectives"], objective_nodes.size());
    EXPECT_EQ(matrix["denominator"]["graph_nodes"], objective_nodes.size() + other_nodes.size());
    // Every open gap names only rows and nodes that exist, and each quest has a view.
    for (const json& gap : matrix["gaps"]) {
        for (const json& id : gap["objective_ids"]) EXPECT_TRUE(rows.count(id.get<std::string>())) << id;
        for (const json& id : gap["graph_node_ids"]) {
            EXPECT_TRUE(rows.count(id.get<std::string>()) || common.count(id.get<std::string>())) << id;
        }
    }
    for (const json& graph : bundle["graphs"]) {
        const json view = filter_quest(matrix, graph["quest_id"].get<std::int64_t>());
        EXPECT_EQ(view["view"]["visible_objectives"], graph["objective_count"]);
    }
}

}  // namespace arbeit_gap_matrix_test
}  // namespace torvek2
