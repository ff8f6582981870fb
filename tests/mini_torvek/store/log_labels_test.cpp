#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_labels.hpp"

namespace mini_torvek {
namespace {

using J = LogRow;

class LogLabels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_catalog_folder(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources"); }
};

TEST_F(LogLabels, JobLabels) {
    struct Case {
        J row;
        std::string label;
    };
    const Case cases[] = {
        {{{"job", "gather"}, {"job_label", "   "}}, "채집"},
        {{{"job", "gather"}, {"job_label", "  내 라벨 "}}, "  내 라벨 "},
        {{{"job", "unknown_kind"}}, "unknown_kind"},
        {{{"job", 3}}, ""},
        {{{"job", "dungeon"},
          {"detail", R"({"module":"abyss","destination":{"name":" 가라앉은 유적 ","difficulty":"해당 없음","section":"2구역"}})"}},
         "던전 반복 · 어비스 · 가라앉은 유적 · 2구역"},
        {{{"job", "dungeon"}, {"detail", "{not json"}}, "던전 반복"},
        {{{"job", "dungeon"},
          {"detail", R"({"module":"abyss","x":)" + std::string(600, '[') + std::string(600, ']') + "}"}},
         "던전 반복"},
        {{{"job", "dungeon"},
          {"detail", R"({"module":"abyss","x":")" + std::string(600, '[') + R"("})"}},
         "던전 반복 · 어비스"},
        {{{"job", "dungeon"}, {"detail", {{"module", "moon"}, {"destination", {{"name", 5}, {"difficulty", "어려움"}}}}}},
         "던전 반복 · 어려움"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_job_label(c.row), c.label) << c.row.dump();
}

TEST_F(LogLabels, TaskConditions) {
    struct Case {
        J row;
        std::string conditions;
    };
    const Case cases[] = {
        {{{"message", "x"}}, "작업 조건 미기록"},
        {{{"job", "gather"}, {"detail", {{"node_id", "apple-tree"}, {"goal_kind", "quantity"}, {"goal", 1200}}}},
         "채집 · 사과나무 · 1,200개"},
        {{{"job", "gather"}, {"detail", {{"node_id", "no-such"}, {"goal_kind", "actions"}, {"goal", 1200},
                                         {"output_item", "사과"}}}},
         "채집 · no-such · 1,200회 · 사과"},
        {{{"job", "processing"}, {"detail", {{"recipe_id", "wood-01"}, {"mode", "runs"}, {"repetitions", 3},
                                             {"shortage_gather", false}}}},
         "가공 · 중급 목재 1 · 3회 · 부족시 종료"},
        {{{"job", "processing"}, {"detail", {{"mode", "register_only"}, {"shortage_gather", true}}}}, "가공 · 등록만 하기"},
        {{{"job", "delay"}, {"detail", {{"seconds", 2.5}}}}, "기다리기 · 2.5초"},
        {{{"job", "delay"}, {"detail", {{"seconds", 1800}}}}, "기다리기 · 1800초"},
        {{{"job", "bag_cleanup"}, {"detail", {{"name", "정리"}, {"keep", 12000}}}}, "가방정리 · 정리 · 인벤토리 12,000개 보존"},
        {{{"job", "dungeon"}, {"detail", {{"destination", {{"party", "혼자하기"}}}, {"mode", "free_count"}, {"goal", 5},
                                          {"abyss_reentry", "retry"}, {"food", true}, {"travel_snack", true}}}},
         "던전 반복 · 혼자하기 · 5회 반복 · 재화 미사용 · 다시하기 · 여행자 간식 자동 제작"},
        {{{"job", "life_queue"}, {"detail", {{"repeat", true}}}}, "채집/가공 큐 · 목록 무한 반복"},
        {{{"job", "multi_processing"},
          {"detail", {{"tasks", {{{"enabled", true}, {"recipe_id", "x"}, {"mode", "count"}, {"target", 2},
                                  {"shortage", "supply"}},
                                 {{"enabled", false}, {"recipe_id", "y"}}}}}}},
         "멀티 가공 · 가공 · x · 2회 · 부족분 보충"},
        {{{"job", "gather"}, {"task_conditions", "기록된 조건"}}, "기록된 조건"},
        // Hand-edited log lines hold any 64-bit integer.
        {J::parse(R"({"job":"dungeon","detail":{"mode":"count","goal":-9223372036854775808}})"),
         "던전 반복 · -9,223,372,036,854,775,808회 반복"},
        {J::parse(R"({"job":"bag_cleanup","detail":{"keep":9223372036854775808}})"),
         "가방정리 · 인벤토리 9,223,372,036,854,775,808개 보존"},
        {J::parse(R"({"job":"gather","detail":{"goal_kind":"quantity","goal":18446744073709551615}})"),
         "채집 · 18,446,744,073,709,551,615개"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_task_conditions(c.row), c.conditions) << c.row.dump();
}

TEST_F(LogLabels, ThousandsSeparatesEverySixtyFourBitValue) {
    const std::pair<long long, std::string> signed_cases[] = {
        {0, "0"}, {999, "999"}, {-1000, "-1,000"}, {1200, "1,200"},
        {std::numeric_limits<long long>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : signed_cases) EXPECT_EQ(thousands(value), text) << value;
    EXPECT_EQ(thousands(std::numeric_limits<unsigned long long>::max()), "18,446,744,073,709,551,615");
}

TEST_F(LogLabels, TaskMetricsUseOnlyRecordedCounters) {
    struct Case {
        J row;
        std::optional<long long> completed, acquired;
    };
    const Case cases[] = {
        {{{"job", "processing"}, {"detail", {{"mode", "runs"}}}, {"progress", {{"completed", 4}, {"produced", 9}}}}, 4, {}},
        {{{"job", "processing"}, {"detail", {{"mode", "runs"}}},
          {"progress", {{"completed", 4}, {"produced", 9}, {"produced_observed", true}}}}, 4, 9},
        {{{"job", "processing"}, {"progress", {{"goal_kind", "register_only"}, {"registered", 2}, {"produced", 6}}}}, 2, 6},
        {{{"job", "gather"}, {"detail", {{"goal_kind", "quantity"}}}, {"progress", {{"completed", 30}}}}, {}, 30},
        {{{"job", "gather"}, {"progress", {{"completed", 3}, {"produced", 7}}}}, 3, 7},
        {{{"job", "dungeon"}, {"progress", {{"completed", -1}, {"produced", true}}}}, {}, {}},
        {{{"job", "fishing"}, {"progress", {{"completed", 2}, {"produced", 5}}}}, 2, {}},
        {{{"job", "quick"}, {"progress", {{"completed", 2}}}}, {}, {}},
        {{{"job", "dungeon"}, {"progress", "text"}}, {}, {}},
        // A counter no count can hold was not recorded by a service.
        {J::parse(R"({"job":"dungeon","progress":{"completed":9223372036854775808,"produced":9223372036854775807}})"),
         {}, 9223372036854775807LL},
    };
    for (const auto& c : cases) {
        const auto m = log_task_metrics(c.row);
        EXPECT_EQ(m.completed_count, c.completed) << c.row.dump();
        EXPECT_EQ(m.acquired_count, c.acquired) << c.row.dump();
    }
}

}  // namespace
}  // namespace mini_torvek
