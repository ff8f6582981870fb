// A processing run's goal bookkeeping: the options a user may give, the
// stock of an output item, and the counters a reconciled receipt gives,
// credited only with the run's own collected works and the same however
// often one receipt is reconciled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(ProcessingGoalOptions, KindsAndTheirGoals) {
    const struct {
        json goal, kind, shortage, navigate;
        GoalOptions options;
    } cases[] = {
        {nullptr, "runs", false, false, {std::nullopt, "infinite", false, false}},
        {4, "runs", true, false, {4, "runs", true, false}},
        {5, "register_only", true, false, {std::nullopt, "register_only", false, true}},
        {nullptr, "infinite", false, true, {std::nullopt, "infinite", false, true}},
        {999'999, "quantity", false, false, {999'999, "quantity", false, false}},
        {1, "quantity", false, false, {1, "quantity", false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_goal(c.goal, c.kind, c.shortage, c.navigate), c.options) << c.goal << " " << c.kind;
    }
    const struct {
        json goal, kind, shortage;
        std::string message;
    } refused[] = {
        {0, "runs", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {1'000'000, "runs", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {2.5, "quantity", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {true, "runs", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {nullptr, "quantity", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {3, "batches", false, "가공 목표 단위가 올바르지 않습니다."},
        {3, "runs", 1, "가공 실행 옵션 형식이 올바르지 않습니다."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fixtures::error_text([&] { normalize_goal(c.goal, c.kind, c.shortage); }), c.message) << c.goal;
    }
}

json item(const std::string& name, int count, const char* location = "inventory", bool locked = false,
          const char* category = "Ingot") {
    return {{"DisplayName", name}, {"Category", category}, {"Count", count}, {"Location", location}, {"IsLocked", locked}};
}

TEST(ProcessingGoalStock, OutputUnitsOverBagAndStorages) {
    EXPECT_EQ(inventory_quantity(json::array({item("철괴", 3), item("철괴", 4, "character_storage"),
                                              item("철괴", 5, "account_storage"), item("철괴", 9, "inventory", true),
                                              item("목재", 50)}),
                                 "철괴"),
              12);
    EXPECT_EQ(output_quantity(json::array({item("철괴", 3)}), json{{"id", "metal-iron-ore"}, {"name", "철광석 제련"}}), 3);
    const struct {
        json rows;
        std::string message;
    } refused[] = {
        {json::array({item("철괴", 3), item("철괴", 4, "inventory", false, "Ore")}), "가공 산출품 분류 중복: 철괴"},
        {json::array({item("철괴", 3, "mailbox")}), "가공 산출품 수량/보관 위치 미확인: 철괴"},
        {json::array({item("철괴", -1)}), "가공 산출품 수량/보관 위치 미확인: 철괴"},
        {json::object(), "가공 산출품 재고 목록 미확인"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fixtures::error_text([&] { inventory_quantity(c.rows, "철괴"); }), c.message) << c.rows.dump();
    }
}

json work(const std::string& name, bool done = true) {
    return {{"DisplayName", name}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", done}};
}

TEST(ProcessingGoalReceipts, RegistrationRaisesTheOwnedCountUpToTheListedWorks) {
    const json receipt{{"kind", "register_batch"},
                       {"recipe", "metal-01"},
                       {"single_registration", {{"owned_before", {{"metal-01", 1}, {"metal-02", 2}}}, {"display_name", "중급 주괴 1"}}}};
    const json three = json::array({work("중급 주괴 1"), work("중급 주괴 1"), work("중급 주괴 1")});
    EXPECT_EQ(registration_updates(receipt, three, 2),
              (json{{"processing_owned", {{"metal-01", 3}, {"metal-02", 2}}}}));
    EXPECT_EQ(registration_updates(receipt, three, 5),  // never above the works listed
              (json{{"processing_owned", {{"metal-01", 3}, {"metal-02", 2}}}}));
    EXPECT_EQ(registration_updates(json{{"kind", "register_batch"}}, three, 2), json::object());
}

TEST(ProcessingGoalReceipts, CollectionCreditsOnlyOwnedWorksAndIsIdempotent) {
    const json recipe{{"id", "metal-01"}, {"name", "중급 주괴 1"}, {"group", "metal"}};
    const auto receipt = [&](const char* kind, int owned, int before_works, json output_before) {
        json before = json::array();
        for (int i = 0; i < before_works; ++i) before.push_back(work("중급 주괴 1"));
        return json{{"kind", "collect_batch"},
                    {"before_works", before},
                    {"single_goal",
                     {{"recipe", recipe},
                      {"goal_kind", kind},
                      {"owned_before", {{"metal-01", owned}}},
                      {"owned_names", {{"metal-01", "중급 주괴 1"}}},
                      {"display_name", "중급 주괴 1"},
                      {"target_collected_before", 5},
                      {"produced_before", 10},
                      {"output_before", output_before}}}};
    };
    int reads = 0;
    const auto stock = [&] {
        ++reads;
        return json::array({item("중급 주괴 1", 17)});
    };
    // Three collected, the run owned two of them: +2, no output measured.
    const json mixed = receipt("runs", 2, 3, nullptr);
    const json fields = collection_updates(mixed, json::array(), stock);
    EXPECT_EQ(fields, (json{{"target_collected", 7}, {"produced", 10}, {"processing_owned", {{"metal-01", 0}}}, {"completed", 7}}));
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(collection_updates(mixed, json::array(), stock), fields);  // reconciled again: the same
    // A quantity goal whose four works were all its own: the stock rose by 7.
    const json own = receipt("quantity", 4, 4, 10);
    EXPECT_EQ(collection_updates(own, json::array(), stock),
              (json{{"target_collected", 9}, {"produced", 17}, {"processing_owned", {{"metal-01", 0}}}, {"completed", 17}}));
    // Nothing collected yet: the counters stay and the owned count follows the list.
    EXPECT_EQ(collection_updates(own, own["before_works"], stock)["target_collected"], 5);
    EXPECT_EQ(collection_updates(own, own["before_works"], stock)["processing_owned"], (json{{"metal-01", 4}}));
    EXPECT_EQ(collection_updates(json{{"kind", "collect_batch"}}, json::array(), stock), json::object());
}

TEST(ProcessingGoalReceipts, WorksOfARecipeCountByItsInGameName) {
    const json rows = json::array({work("광휘의 결정(유령 반딧불이)"), work("중급 주괴 1", false), work("중급 주괴 1")});
    EXPECT_EQ(work_amount(rows, json{{"id", "medicine-light-ghost"}, {"name", "광휘의 결정"}}), 1);
    EXPECT_EQ(work_amount(rows, json{{"id", "metal-01"}, {"name", "중급 주괴 1"}}), 2);
}

}  // namespace
}  // namespace mini_torvek::life
