// A processing run's goal bookkeeping: the options a user may give, the
// stock of an output item, and the counters a reconciled receipt gives,
// credited only with the run's own collected works and the same however
// often one receipt is reconciled.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(ProcessingGoalOptions, KindsAndTheirGoals) {
    const struct {
        json goal, kind, shortage, navigate;
        GoalOptions options;
    } cases[] = {
        {nullptr, "runs", false, false, {std::nullopt, ProcessingGoalKind::infinite, false, false}},
        {4, "runs", true, false, {4, ProcessingGoalKind::runs, true, false}},
        {5, "register_only", true, false, {std::nullopt, ProcessingGoalKind::register_only, false, true}},
        {nullptr, "infinite", false, true, {std::nullopt, ProcessingGoalKind::infinite, false, true}},
        {999'999, "quantity", false, false, {999'999, ProcessingGoalKind::quantity, false, false}},
        {1, "quantity", false, false, {1, ProcessingGoalKind::quantity, false, false}},
        {"4", "infinite", false, false, {std::nullopt, ProcessingGoalKind::infinite, false, false}},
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
        // A goal that is no number is never read as none (an endless run).
        {"4", "runs", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {std::numeric_limits<std::uint64_t>::max(), "runs", false, "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {3, "batches", false, "가공 목표 단위가 올바르지 않습니다."},
        {3, "runs", 1, "가공 실행 옵션 형식이 올바르지 않습니다."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fixtures::error_text([&] { normalize_goal(c.goal, c.kind, c.shortage); }), c.message) << c.goal;
    }
}

// Each kind's written form, as the queue stores it and the run's identity,
// record and receipts write it, reads back as that kind; no other text does.
TEST(ProcessingGoalOptions, EachKindReadsBackFromItsWrittenForm) {
    const struct {
        ProcessingGoalKind kind;
        const char* written;
    } kinds[] = {
        {ProcessingGoalKind::runs, "runs"},
        {ProcessingGoalKind::quantity, "quantity"},
        {ProcessingGoalKind::infinite, "infinite"},
        {ProcessingGoalKind::register_only, "register_only"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(goal_kind_text(k.kind), k.written);
        EXPECT_EQ(processing_goal_kind(k.written), k.kind) << k.written;
        EXPECT_EQ(normalize_goal(3, k.written).goal_kind, k.kind) << k.written;
        EXPECT_EQ(goal_options(3, std::string_view(k.written), false, false).goal_kind, k.kind) << k.written;
    }
    for (const char* other : {"", "Runs", "register-only", "batches"}) {
        EXPECT_FALSE(processing_goal_kind(other)) << other;
        EXPECT_EQ(fixtures::error_text([&] { goal_options(3, std::string_view(other), false, false); }), "가공 목표 단위가 올바르지 않습니다.")
            << other;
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
    EXPECT_EQ(output_quantity(json::array({item("철괴", 3)}), ProcessingRecipe{.id = "metal-iron-ore", .name = "철광석 제련"}), 3);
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
    EXPECT_EQ(work_amount(rows, ProcessingRecipe{.id = "medicine-light-ghost", .name = "광휘의 결정"}), 1);
    EXPECT_EQ(work_amount(rows, ProcessingRecipe{.id = "metal-01", .name = "중급 주괴 1"}), 2);
}

// A goal over a real Store's run record, on the shipped catalog.
struct GoalRun {
    base::VirtualClock clock;
    fixtures::TempDir dir;
    Store store{dir.path() / "data", clock};
    std::vector<std::string> statuses;
    AutomationService service{[&] {
        AutomationOptions o;
        o.clock = &clock;
        o.store = &store;
        o.ui_status = [this](const std::string& line) { statuses.push_back(line); };
        o.rules_boundary = [](RuleService&) {};
        return o;
    }()};
    GoalRun(const json& fields) {
        use_catalog_folder(fixtures::shipped_resources());
        store.begin_run("processing", "sig", fields);
    }
    static json recipe(const std::string& id) {
        for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
            if (row.value("id", "") == id) return json::parse(row.dump());
        }
        return nullptr;
    }
    static json works(const std::string& name, int n) {
        json rows = json::array();
        for (int i = 0; i < n; ++i) {
            rows.push_back({{"DisplayName", name}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}});
        }
        return rows;
    }
};

TEST(ProcessingGoalRun, JobsAPassMayRegister) {
    use_catalog_folder(fixtures::shipped_resources());
    const json two = GoalRun::recipe("metal-02");  // 2 per batch
    ASSERT_EQ(two["output_per_batch"], 2);
    {
        // 25 wanted, 10 produced: 8 jobs; 3 of its works already listed.
        GoalRun r(json{{"produced", 10}});
        const SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(25, "quantity"));
        EXPECT_EQ(goal.progress(), 10);
        EXPECT_EQ(goal.supply_jobs(5), 8);
        EXPECT_EQ(goal.requested_jobs(ProcessingRecipe::read(two), GoalRun::works("상급 주괴 2", 3), 7), 5);
        EXPECT_EQ(goal.requested_jobs(ProcessingRecipe::read(two), GoalRun::works("상급 주괴 2", 3), 2), 2);
        EXPECT_FALSE(goal.complete());
    }
    {
        // A stage of 6 with 2 of its works listed.
        GoalRun r(json{{"processing_stage", {{"recipe_id", "metal-iron-ore"}, {"jobs", 6}}}});
        const SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(4, "runs"));
        const ProcessingRecipe stage = goal.selected();
        EXPECT_EQ(stage.id, "metal-iron-ore");
        EXPECT_EQ(goal.requested_jobs(stage, GoalRun::works("철광석 제련", 2), 7), 4);
    }
    {
        GoalRun r(json{{"processing_preparation_jobs", 0}});
        SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(nullptr));
        EXPECT_EQ(goal.requested_jobs(ProcessingRecipe::read(two), GoalRun::works("상급 주괴 2", 3), 7), 7);
        EXPECT_EQ(goal.supply_jobs(5), 5);
        r.store.set_run({{"processing_preparation_jobs", 3}, {"target_collected", 1'000}});
        EXPECT_EQ(goal.supply_jobs(5), 3);
        EXPECT_FALSE(goal.complete());  // an endless goal never completes
    }
    {
        GoalRun r(json{{"processing_stage", {{"recipe_id", "nothing-01"}, {"jobs", 1}}}});
        const SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(4));
        EXPECT_EQ(fixtures::error_text([&] { goal.selected(); }), "가공 재료 단계의 품목 기록 미확인");
    }
}

TEST(ProcessingGoalRun, ProgressAndCompletionPerKind) {
    use_catalog_folder(fixtures::shipped_resources());
    const json two = GoalRun::recipe("metal-02");
    const json fields{{"registered", 5}, {"produced", 7}, {"target_collected", 3}};
    const struct {
        json goal;
        const char* kind;
        std::int64_t progress;
        bool complete;
    } cases[] = {{3, "runs", 3, true}, {4, "runs", 3, false}, {7, "quantity", 7, true}, {8, "quantity", 7, false},
                 {nullptr, "register_only", 5, false}};
    for (const auto& c : cases) {
        GoalRun r(fields);
        const SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(c.goal, c.kind));
        EXPECT_EQ(goal.progress(), c.progress) << c.kind << c.goal;
        EXPECT_EQ(goal.complete(), c.complete) << c.kind << c.goal;
    }
    GoalRun r(fields);
    const SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(nullptr, "register_only"));
    r.store.set_run({{"processing_registration_pass", {{"jobs", 5}, {"free", 5}, {"shortage", false}}}});
    EXPECT_TRUE(goal.complete());
    r.store.set_run({{"processing_registration_pass", {{"jobs", 6}, {"free", 6}, {"shortage", false}}}});
    EXPECT_FALSE(goal.complete());
}

TEST(ProcessingGoalRun, ReceiptSubRecordsAndTheStockMeasuredOnlyForOwnWorks) {
    use_catalog_folder(fixtures::shipped_resources());
    const json two = GoalRun::recipe("metal-02");
    GoalRun r(json{{"processing_owned", {{"metal-02", 2}, {"medicine-fire", 1}}}, {"target_collected", 4}, {"produced", 9}});
    SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(30, "quantity"));
    const json registration = goal.registration_receipt(ProcessingRecipe::read(GoalRun::recipe("medicine-fire")));
    EXPECT_EQ(registration, (json{{"owned_before", {{"metal-02", 2}, {"medicine-fire", 1}}},
                                  {"display_name", "불꽃의 결정(석양나비)"}}));
    int reads = 0;
    const auto stock = [&] {
        ++reads;
        return json::array({{{"DisplayName", "상급 주괴 2"}, {"Count", 11}, {"Location", "inventory"}, {"IsLocked", false}}});
    };
    // Three target works but only two are the run's: not measured.
    json sub = goal.collection_receipt(GoalRun::works("상급 주괴 2", 3), stock);
    EXPECT_EQ(sub["output_before"], nullptr);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(sub["owned_names"], (json{{"metal-02", "상급 주괴 2"}, {"medicine-fire", "불꽃의 결정(석양나비)"}}));
    EXPECT_EQ(sub["target_collected_before"], 4);
    EXPECT_EQ(sub["produced_before"], 9);
    EXPECT_EQ(sub["recipe"], two);
    sub = goal.collection_receipt(GoalRun::works("상급 주괴 2", 2), stock);
    EXPECT_EQ(sub["output_before"], 11);
    EXPECT_EQ(reads, 1);
    // The receipt read back from its stored text after both works were
    // collected: its recipe names the target credited and the output
    // measured again.
    const json stored{{"kind", "collect_batch"}, {"before_works", GoalRun::works("상급 주괴 2", 2)}, {"single_goal", json::parse(sub.dump())}};
    const auto after = [] {
        return json::array({{{"DisplayName", "상급 주괴 2"}, {"Count", 15}, {"Location", "inventory"}, {"IsLocked", false}}});
    };
    EXPECT_EQ(collection_updates(stored, json::array(), after),
              (json{{"target_collected", 6}, {"produced", 13}, {"processing_owned", {{"metal-02", 0}, {"medicine-fire", 0}}}, {"completed", 13}}));
    // A stored recipe that is no record credits nothing, as one left out.
    for (const json& recipe : {json("metal-02"), json(nullptr)}) {
        json unreadable = stored;
        unreadable["single_goal"]["recipe"] = recipe;
        EXPECT_EQ(collection_updates(unreadable, json::array(), after)["target_collected"], 4) << recipe;
    }
    const SingleProcessingGoal runs(r.service, ProcessingRecipe::read(two), normalize_goal(30, "runs"));
    EXPECT_EQ(runs.collection_receipt(GoalRun::works("상급 주괴 2", 2), stock)["output_before"], nullptr);
    EXPECT_EQ(reads, 1);
    // A caller's row (its own seconds, a member the run does not read) is
    // stored as it came.
    json callers = two;
    callers["displayed_processing_seconds"] = 12.5;
    callers["status"] = "catalog";
    const SingleProcessingGoal own_row(r.service, ProcessingRecipe::read(callers), normalize_goal(30, "runs"));
    EXPECT_EQ(own_row.collection_receipt(GoalRun::works("상급 주괴 2", 2), stock)["recipe"].dump(), callers.dump());
    r.store.set_run({{"processing_owned", {{"gone-01", 1}}}});
    EXPECT_EQ(fixtures::error_text([&] { goal.collection_receipt(json::array(), stock); }), "가공 보유 작업의 품목 기록 미확인");
}

TEST(ProcessingGoalRun, StagesAndTheStoredResult) {
    use_catalog_folder(fixtures::shipped_resources());
    const json two = GoalRun::recipe("metal-02");
    GoalRun r(json{{"target_collected", 3}, {"produced", 6}});
    SingleProcessingGoal goal(r.service, ProcessingRecipe::read(two), normalize_goal(4, "runs"));
    const std::uint64_t before = r.store.generation();
    goal.clear_stage();
    EXPECT_EQ(r.store.generation(), before);  // nothing to clear, nothing written
    goal.start_stage({{"recipe_id", "metal-iron-ore"}, {"jobs", 2}, {"role", "intermediate"}});
    EXPECT_EQ(goal.run()["processing_stage"], (json{{"recipe_id", "metal-iron-ore"}, {"jobs", 2}}));
    goal.clear_stage();
    EXPECT_FALSE(goal.run().contains("processing_stage"));

    const json result = goal.record_result(ProcessingEnd::incomplete, std::string("다음 1회분 재료 부족 · 부족시 종료"));
    EXPECT_EQ(result, (json{{"state", "incomplete"}, {"completed", 3}, {"collected", 3}, {"produced", 6}, {"goal", 4},
                            {"goal_kind", "runs"}, {"reason", "다음 1회분 재료 부족 · 부족시 종료"}}));
    const json stored = goal.run();
    EXPECT_EQ(stored["state"], "incomplete");
    EXPECT_EQ(stored["completed"], 3);
    EXPECT_EQ(stored["reason"], "다음 1회분 재료 부족 · 부족시 종료");
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses.back(), "상급 주괴 2 가공 미완료 · 3/4 · 다음 1회분 재료 부족 · 부족시 종료");

    GoalRun only(json{{"registered", 2}, {"processing_registration_pass", {{"jobs", 2}, {"free", 5}, {"shortage", true}}}});
    SingleProcessingGoal registering(only.service, ProcessingRecipe::read(two), normalize_goal(nullptr, "register_only"));
    const json done = registering.record_result(ProcessingEnd::complete);
    EXPECT_EQ(done["registered"], 2);
    EXPECT_EQ(done["material_shortage"], true);
    EXPECT_EQ(done["goal"], nullptr);
    EXPECT_EQ(only.statuses.back(), "상급 주괴 2 가공 등록 완료 · 2");
}

}  // namespace
}  // namespace mini_torvek::life
