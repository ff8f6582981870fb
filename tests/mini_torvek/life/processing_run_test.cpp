// The single-facility processing job: the wait between passes, the run's
// identity, the records an earlier start left that end a new start before
// any input, and whole runs on the reactive game with the shipped data: a
// facility visited from the field, works registered with their receipt on
// disk before the first press, waited for by the official remaining time,
// collected once, and the goal counted only from the game's work list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "fixtures/game_stand_in/processing_stand_in.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/life/processing_run.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

json shipped_recipe(const std::string& id) {
    for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
        if (row.value("id", "") == id) return json::parse(row.dump());
    }
    throw std::runtime_error("no recipe " + id);
}

json run_work(const std::string& name, bool done, const json& remaining = nullptr) {
    json row{{"DisplayName", name}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", done}};
    if (!remaining.is_null()) row["RemainingSeconds"] = remaining;
    return row;
}

TEST(ProcessingWait, OfficialRemainingTimeBoundedToThreeAndFifteenSeconds) {
    const struct {
        json rows;
        double recipe_seconds;
        double raw, waited;
    } cases[] = {
        {json::array({run_work("a", false, 400)}), 45, 403, 15.0},
        {json::array({run_work("a", false), run_work("b", false, "soon"), run_work("c", false, -1)}), 2, 5, 5.0},
        {json::array({run_work("a", false, 0)}), 45, 3, 3.0},
        {json::array({run_work("a", true, 400), run_work("b", false, 6)}), 45, 9, 9.0},
        {json::array({run_work("a", true), run_work("b", true)}), 45, 0, 3.0},
        {json::array({run_work("a", false, true)}), 7, 10, 10.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(processing_wait_seconds(c.rows, c.recipe_seconds), c.raw) << c.rows;
        EXPECT_DOUBLE_EQ(processing_pass_wait(c.rows, c.recipe_seconds).count(), c.waited) << c.rows;
    }
}

TEST(ProcessingSignature, OptionsLeftOutOnlyWhenAllAreDefaults) {
    EXPECT_EQ(processing_signature("metal-01", normalize_goal(nullptr), std::nullopt), R"({"recipe": "metal-01"})");
    EXPECT_EQ(processing_signature("metal-01", normalize_goal(4, "runs", false, true), std::string("q-1")),
              R"({"goal": 4, "goal_kind": "runs", "navigate": true, "recipe": "metal-01", "shortage_gather": false, "task_identity": "q-1"})");
    EXPECT_NE(processing_signature("metal-01", normalize_goal(4, "runs"), std::nullopt),
              processing_signature("metal-01", normalize_goal(4, "quantity"), std::nullopt));
}

TEST(ProcessingReceiptChange, RegistrationsOfTheWorkNameAndRemovalsOfAnyWork) {
    const json before = json::array({run_work("중급 주괴 1", false), run_work("상급 주괴 2", true)});
    const json receipt{{"before_works", before}, {"before_count", 2}};
    const json now = json::array({run_work("중급 주괴 1", false), run_work("중급 주괴 1", false), run_work("중급 주괴 1", false),
                                  run_work("고급 주괴 3", false)});
    EXPECT_EQ(registration_change(receipt, now, "중급 주괴 1"), 2);
    EXPECT_EQ(collection_change(receipt, now), 1);
    // Without the before-rows only the counts speak.
    EXPECT_EQ(registration_change({{"before_count", 2}}, now, "중급 주괴 1"), 2);
    EXPECT_EQ(collection_change({{"before_count", 5}}, now), 1);
    EXPECT_EQ(collection_change({{"before_count", 1}}, now), 0);
}

// The desk of a processing job: the game tool with works and stock, the
// facility of the recipe on the shipped 1080p pool, a queue item's identity.
struct ProcessingDesk {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
    json recipe;
    std::unique_ptr<fixtures::FacilityScene> scene;
    int checks = 0;

    explicit ProcessingDesk(const std::string& id, json stock, bool from_field = true, json works = json::array())
        : recipe(shipped_recipe(id)) {
        desk.d.service.set_task_identity(std::string("processing-item-1"));
        scene = std::make_unique<fixtures::FacilityScene>(desk, recipe, 8, std::move(stock), std::move(works), from_field);
        scene->escape_leaves = true;
    }
    Store& store() { return desk.d.store; }
    json state(const char* key) { return store().snapshot().value(key, json(nullptr)); }
    // Runs the job with a bound on the virtual time it may take; `each`
    // runs on every check of the job.
    json run(const json& goal, const json& kind, bool shortage = false, std::function<void()> each = {}) {
        const base::MonoTime limit = desk.d.g.clock.monotonic_now() + std::chrono::hours(2);
        desk.d.service.set_check_bound([this, limit, each] {
            ++checks;
            if (each) each();
            if (desk.d.g.clock.monotonic_now() > limit) throw std::runtime_error("the job never ended");
        });
        return desk.d.service.processing(ProcessingRecipe::of(recipe), normalize_goal(goal, kind, shortage, true));
    }
    int program_inputs() { return static_cast<int>(desk.d.g.desktop->program_inputs().size()); }
};

TEST(ProcessingStart, RecordsOfAnotherJobEndTheStartBeforeAnyInput) {
    const json receipt{{"kind", "register_batch"}, {"recipe", "metal-01"}, {"group", "metal"},
                       {"before_count", 0},        {"before_works", json::array()}, {"task_identity", "processing-item-1"}};
    const auto with = [&](json changes) {
        json r = receipt;
        for (const auto& [k, v] : changes.items()) r[k] = v;
        return r;
    };
    const struct {
        std::string name;
        std::function<void(Store&)> leave;
        json kind;
        std::string message;
    } cases[] = {
        {"another recipe", [&](Store& s) { s.set_processing_pending(with({{"recipe", "metal-02"}})); }, "runs",
         "이전 품목의 가공 기록이 있습니다. 같은 품목으로 재개해 주세요."},
        {"another queue item", [&](Store& s) { s.set_processing_pending(with({{"task_identity", "processing-item-2"}})); }, "runs",
         "이전 품목의 가공 기록이 있습니다. 같은 품목으로 재개해 주세요."},
        {"another kind", [&](Store& s) { s.set_processing_pending(with({{"kind", "craft_batch"}})); }, "runs",
         "이전 품목의 가공 기록이 있습니다. 같은 품목으로 재개해 주세요."},
        {"registration-only resumed as runs",
         [&](Store& s) {
             s.begin_run("processing", processing_signature("metal-01", normalize_goal(nullptr, "register_only"), std::string("processing-item-1")),
                         {{"goal_kind", "register_only"}, {"state", "running"}});
             s.set_processing_pending(receipt);
         },
         "runs", "이전 가공 입력/수령 기록이 남아 있습니다. 같은 종료 조건과 작업으로 재개해 주세요."},
        {"runs resumed as registration-only",
         [&](Store& s) {
             s.set_processing_cleanup({{"kind", "processing"}, {"group", "metal"}, {"recipe", "metal-01"}, {"task_identity", "processing-item-1"}});
         },
         "register_only", "이전 가공 입력/수령 기록이 남아 있습니다. 같은 종료 조건과 작업으로 재개해 주세요."},
        {"a completion window of another job",
         [&](Store& s) {
             s.set_processing_cleanup({{"kind", "processing"}, {"group", "metal"}, {"recipe", "metal-01"}, {"task_identity", "other"}});
         },
         "runs", "이전 가공 완료창 기록이 남아 있습니다. 같은 작업으로 재개해 주세요."},
        {"a legacy multi-facility receipt", [&](Store& s) { s.update([](StateDocument& d) { d["multi_processing_pending"] = {{"kind", "x"}}; }); },
         "runs", "26에서 제거된 멀티 가공의 기록이 남아 있습니다. 원본 확인 후 작업 완전 초기화해 주세요."},
        {"a legacy checkpoint with a batch",
         [&](Store& s) {
             s.update([](StateDocument& d) { d["multi_processing_checkpoint"] = {{"facilities", {{"metal", {{"batch", {{"n", 1}}}}}}}}; });
         },
         "runs", "26에서 제거된 멀티 가공의 기록이 남아 있습니다. 원본 확인 후 작업 완전 초기화해 주세요."},
    };
    for (const auto& c : cases) {
        ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 20)}));
        c.leave(d.store());
        const json before = d.store().snapshot();
        EXPECT_EQ(fixtures::error_text([&] { d.run(4, c.kind); }), c.message) << c.name;
        EXPECT_EQ(d.program_inputs(), 0) << c.name;
        // The records stay for the job they belong to.
        for (const char* key : {"processing_pending", "processing_cleanup", "multi_processing_pending", "multi_processing_checkpoint"}) {
            EXPECT_EQ(d.state(key), before.value(key, json(nullptr))) << c.name << " " << key;
        }
    }
    // A recipe without a processing time.
    ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 20)}));
    d.recipe["displayed_processing_seconds"] = 0;
    d.scene->recipe = d.recipe;
    EXPECT_EQ(fixtures::error_text([&] { d.desk.d.service.processing(ProcessingRecipe::of(d.recipe), normalize_goal(4, "runs", false, true)); }),
              "가공 품목의 소요시간이 없습니다.");
    EXPECT_EQ(d.program_inputs(), 0);
}

// The job entry's recipe as the queue or the page gives it: none when its
// recipe left the catalog, or a row that is not the catalog's. Each is
// refused by the check that reads it, before the run's record and any input.
TEST(ProcessingStart, ARecipeTheCatalogDoesNotHoldEndsTheStartBeforeAnyInput) {
    const json row = shipped_recipe("metal-01");
    const auto with = [&](const char* key, json value) {
        json r = row;
        r[key] = std::move(value);
        return ProcessingRecipe::of(r);
    };
    const struct {
        std::string name;
        std::optional<ProcessingRecipe> recipe;
        const char* kind;
        std::string message;
    } cases[] = {
        {"left the catalog", std::nullopt, "runs", "가공 지원 품목이 아닙니다."},
        {"left the catalog, quantity goal", std::nullopt, "quantity", "가공 산출 수량 미확인"},
        {"an id the catalog lacks", with("id", "gone-01"), "runs", "가공 지원 품목이 아닙니다."},
        {"another name", with("name", "다른 이름"), "runs", "멀티 가공 품목·재료 도감 불일치"},
        {"other materials", with("materials", json::array()), "runs", "멀티 가공 품목·재료 도감 불일치"},
        {"a malformed output, quantity goal", with("output_per_batch", "2"), "quantity",
         "관측 산출 수량: 1~99,999 사이의 정수가 필요합니다."},
    };
    for (const auto& c : cases) {
        ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 20)}));
        EXPECT_EQ(fixtures::error_text([&] { d.desk.d.service.processing(c.recipe, normalize_goal(4, c.kind, false, true)); }),
                  c.message)
            << c.name;
        EXPECT_TRUE(d.state("run").is_null()) << c.name;
        EXPECT_EQ(d.program_inputs(), 0) << c.name;
    }
}

// A processing item's goal as the queue stored it, then edited on disk. The
// queue checks the stored item again before each run: a goal no run counts
// to is refused there with the queue's message, before the job; one that
// passes reaches the run's record as stored (none stored is the queue's 1,
// and a kind without a count drops it). The start refuses, with its own
// messages, a goal or kind outside its range however the queue passed it.
TEST(ProcessingStart, StoredQueueGoalsReachTheRunOnlyAsCheckedCounts) {
    const json absent = "(absent)";
    const struct {
        std::string name;
        json stored;
        const char* kind;
        std::string message;  // empty: the job starts
        json run_goal;
    } cases[] = {
        {"valid", 4, "runs", "", 4},
        {"valid quantity", 12, "quantity", "", 12},
        {"absent", absent, "runs", "", 1},
        {"text on an open-ended kind", "4", "infinite", "", nullptr},
        {"zero", 0, "runs", "작업 목표는 1~999,999 정수로 입력해 주세요.", nullptr},
        {"negative", -3, "quantity", "작업 목표는 1~999,999 정수로 입력해 주세요.", nullptr},
        {"text", "4", "runs", "작업 목표는 1~999,999 정수로 입력해 주세요.", nullptr},
        {"null", nullptr, "runs", "작업 목표는 1~999,999 정수로 입력해 주세요.", nullptr},
        {"a fraction", 2.5, "runs", "작업 목표는 1~999,999 정수로 입력해 주세요.", nullptr},
        {"huge", 1'000'000, "runs", "작업 목표는 1~999,999 정수로 입력해 주세요.", nullptr},
        {"past every count", std::numeric_limits<std::uint64_t>::max(), "quantity", "작업 목표는 1~999,999 정수로 입력해 주세요.",
         nullptr},
    };
    for (const auto& c : cases) {
        ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 20)}));
        LifeQueue queue(d.store());
        queue.add({{"kind", "processing"}, {"recipe_id", "metal-01"}, {"goal_kind", c.kind}, {"goal", 2}});
        d.store().update([&](StateDocument& doc) {
            auto& params = doc[LIFE_QUEUE_KEY]["items"][0]["params"];
            if (c.stored == absent) {
                params.erase("goal");
            } else {
                params["goal"] = c.stored;
            }
        });
        // A job that starts is stopped at its first check after its record.
        d.desk.d.service.set_check_bound([&] {
            if (d.state("run").is_object()) throw Cancelled("사용자가 작업을 중단했습니다.");
        });
        const std::string refusal = c.message.empty() ? "사용자가 작업을 중단했습니다." : c.message;
        EXPECT_EQ(fixtures::error_text([&] { queue.run(d.desk.d.service.queue_view()); }), refusal) << c.name;
        EXPECT_EQ(queue.snapshot()["items"][0]["error"], refusal) << c.name;
        if (c.message.empty()) {
            const json signature = json::parse(d.state("run").value("signature", "{}"));
            EXPECT_EQ(signature.value("goal", json("(none)")), c.run_goal) << c.name;
        } else {
            EXPECT_TRUE(d.state("run").is_null()) << c.name;
            EXPECT_EQ(d.program_inputs(), 0) << c.name;
        }
    }
    // The start's own refusals of what a caller passes.
    const struct {
        std::optional<std::int64_t> goal;
        const char* kind;
        std::string message;
    } refused[] = {
        {0, "runs", "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {1'000'000, "quantity", "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {std::nullopt, "quantity", "가공 목표는 1~999,999 사이의 정수여야 합니다."},
        {4, "batches", "가공 목표 단위가 올바르지 않습니다."},
    };
    for (const auto& c : refused) {
        ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 20)}));
        EXPECT_EQ(fixtures::error_text([&] {
                      d.desk.d.service.queue_view().processing(ProcessingRecipe::of(d.recipe), c.goal, c.kind, false, true);
                  }),
                  c.message)
            << c.kind;
        EXPECT_TRUE(d.state("run").is_null()) << c.kind;
        EXPECT_EQ(d.program_inputs(), 0) << c.kind;
    }
}

// A "runs" goal of 4 for a metal recipe at a level-8 facility (5 slots),
// started on the field: the facility is visited, 4 works registered in one
// batch with the receipt on disk before the first press, the job waits by
// the official remaining time, collects once, confirms the completion window
// and ends complete with the 4 works it registered.
TEST(ProcessingRun, RunsGoalFromTheFieldRegistersWaitsAndCollectsOnce) {
    ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 8), fixtures::stock_row("구리 원석", 6, "character_storage")}));
    std::vector<bool> receipt_at_press;
    std::optional<base::MonoTime> registered_at;
    std::vector<base::MonoTime> reads_while_running;
    d.scene->on_press = [&](const std::string& what) {
        if (what == "register") {
            receipt_at_press.push_back(d.state("processing_pending").is_object());
            registered_at = d.desk.d.g.clock.monotonic_now();
        }
    };
    const json result = d.run(4, "runs", false, [&] {
        // The works end their 45 s in the game.
        if (registered_at && d.desk.d.g.clock.monotonic_now() >= *registered_at + std::chrono::seconds(45)) {
            d.scene->finish_all();
            registered_at.reset();
        }
    });
    EXPECT_EQ(result.value("state", ""), "complete") << result;
    EXPECT_EQ(result.value("collected", -1), 4);
    EXPECT_EQ(result.value("completed", -1), 4);
    EXPECT_EQ(receipt_at_press, (std::vector<bool>(4, true)));
    EXPECT_EQ(d.scene->registers, 4);
    EXPECT_EQ(d.scene->collects, 1);
    EXPECT_EQ(d.scene->result_confirms, 1);
    EXPECT_EQ(d.scene->moves, 1);
    EXPECT_EQ(d.scene->wings, 1);
    EXPECT_TRUE(d.scene->works.empty());
    EXPECT_EQ(d.scene->units("inventory"), 0);
    EXPECT_EQ(d.scene->units("character_storage"), 6);
    const json run = d.state("run");
    EXPECT_EQ(run.value("state", ""), "complete");
    EXPECT_EQ(run.value("registered", -1), 4);
    EXPECT_EQ(run.value("target_collected", -1), 4);
    EXPECT_EQ(run.value("processing_owned", json()), json({{"metal-01", 0}}));
    EXPECT_TRUE(d.state("processing_pending").is_null());
    EXPECT_TRUE(d.state("processing_cleanup").is_null());
    // Navigation on: the facility is left at the end.
    EXPECT_EQ(d.scene->screen, fixtures::FacilityScene::Screen::field);
}

// The same goal with shortage supply on and one batch's materials short:
// the job plans the supply, leaves the facility, gathers the shortfall as a
// child quantity run counted from the replayed gathering messages (its
// record kept under its operation id), then visits the facility again and
// registers the 4 works.
TEST(ProcessingRun, ShortageSupplyGathersTheShortfallFirstThenRegisters) {
    ProcessingDesk d("metal-01", json::array({fixtures::stock_row("구리 원석", 6)}));
    fixtures::ReplayedConnection connection;
    d.desk.d.service.set_capture_factory(connection.factory());
    fixtures::GatherScene vein(d.desk, connection, "mining-01", "구리 광맥", "mining", {{2, false}});
    // The gathered ore reaches the bag as the batch runs.
    vein.changed = [&] { d.scene->add_stock("구리 원석", 2); };
    int registers_before_gathering = -1;
    d.scene->on_press = [&](const std::string& what) {
        if (what == "register" && registers_before_gathering < 0) registers_before_gathering = vein.started;
    };
    std::optional<base::MonoTime> registered_at;
    const json result = d.run(4, "runs", true, [&] {
        if (!registered_at && d.scene->registers == 4) registered_at = d.desk.d.g.clock.monotonic_now();
        if (registered_at && d.desk.d.g.clock.monotonic_now() >= *registered_at + std::chrono::seconds(45) &&
            !d.scene->works.empty()) {
            d.scene->finish_all();
        }
    });
    EXPECT_EQ(result.value("state", ""), "complete") << result;
    EXPECT_EQ(result.value("collected", -1), 4);
    EXPECT_EQ(vein.started, 1);
    EXPECT_EQ(vein.link_clicks, 1);
    EXPECT_EQ(registers_before_gathering, 1) << "the supply comes before any registration";
    EXPECT_EQ(d.scene->registers, 4);
    EXPECT_EQ(d.scene->collects, 1);
    EXPECT_EQ(d.scene->moves, 2) << "to the facility, and back after the gathering";
    const json operations = d.state("multi_processing_gather_operations");
    ASSERT_EQ(operations.size(), 1u) << operations;
    const json op = operations.begin().value();
    EXPECT_EQ(op.value("node_id", ""), "mining-01");
    EXPECT_EQ(op.value("item", ""), "구리 원석");
    EXPECT_EQ(op.value("quantity", 0), 2);
    EXPECT_EQ(op.value("confirmed", 0), 2);
    EXPECT_EQ(op.value("state", ""), "complete");
    EXPECT_EQ(op["child"].value("goal_kind", ""), "quantity");
    EXPECT_FALSE(d.state("run").contains("processing_supply"));
}



json metal_work(bool done) { return run_work("중급 주괴 1", done, done ? json(0) : json(45)); }

// Starts on the facility's own list; the works end 45 s after the last
// Register press.
struct ListedFacilityDesk : ProcessingDesk {
    std::vector<std::string> presses;
    std::optional<base::MonoTime> registered_at;
    ListedFacilityDesk(int ore, json works) : ProcessingDesk("metal-01", json::array({fixtures::stock_row("구리 원석", ore)}), false, std::move(works)) {
        scene->on_press = [this](const std::string& what) {
            presses.push_back(what);
            if (what == "register") registered_at = desk.d.g.clock.monotonic_now();
        };
    }
    json go(const json& goal, const json& kind, std::function<void()> more = {}) {
        return run(goal, kind, false, [this, more] {
            if (more) more();
            if (registered_at && desk.d.g.clock.monotonic_now() >= *registered_at + std::chrono::seconds(45)) {
                scene->finish_all();
                registered_at.reset();
            }
        });
    }
    int count(const std::string& what) const { return static_cast<int>(std::count(presses.begin(), presses.end(), what)); }
};

// One registration pass over the free slots, never a collection of its own
// works or a wait for them: its ending says whether the stock or the slots
// ran out.
TEST(ProcessingRegistrationOnly, OnePassFillsWhatTheStockAllowsAndEndsWithItsReason) {
    const struct {
        int ore;
        json works;
        int registers;
        bool shortage;
        std::string_view reason;
        int collects = 0;
    } cases[] = {
        {6, json::array(), 3, true, MSG_REGISTER_ONLY_SHORT},
        {20, json::array(), 5, false, MSG_REGISTER_ONLY_DONE},
        {20, json::array({metal_work(false), metal_work(false), metal_work(false), metal_work(false), metal_work(false)}), 0, false,
         MSG_REGISTER_ONLY_FULL},
        // A finished work is taken out first, and its slot filled.
        {20, json::array({metal_work(false), metal_work(false), metal_work(true), metal_work(false), metal_work(false)}), 1, false,
         MSG_REGISTER_ONLY_DONE, 1},
    };
    for (const auto& c : cases) {
        ListedFacilityDesk d(c.ore, c.works);
        const json result = d.go(5, "register_only");
        EXPECT_EQ(result.value("state", ""), "complete") << result;
        EXPECT_EQ(result.value("reason", ""), c.reason) << c.ore;
        EXPECT_EQ(result.value("registered", -1), c.registers);
        EXPECT_EQ(result.value("material_shortage", json()), c.shortage);
        EXPECT_EQ(result.value("goal", json(0)), json(nullptr)) << "a registration-only goal has no number";
        EXPECT_EQ(d.count("register"), c.registers);
        EXPECT_EQ(d.count("collect"), c.collects) << "no collection of the works this pass registers";
        EXPECT_TRUE(d.state("processing_pending").is_null());
        EXPECT_EQ(d.scene->works.size(), c.works.size() + static_cast<std::size_t>(c.registers - c.collects));
    }
}

// Finished works of an earlier start are collected before the job registers
// anything; they are not counted toward the goal, which only counts the
// works this job registered and then collected.
TEST(ProcessingRun, FinishedWorksFoundAtTheStartAreDrainedFirstAndNotCounted) {
    ListedFacilityDesk d(4, json::array({metal_work(true), metal_work(true)}));
    const json result = d.go(2, "runs");
    EXPECT_EQ(result.value("state", ""), "complete") << result;
    ASSERT_FALSE(d.presses.empty());
    EXPECT_EQ(d.presses.front(), "collect");
    EXPECT_EQ(d.presses, (std::vector<std::string>{"collect", "result_confirm", "register", "register", "collect", "result_confirm"}));
    EXPECT_EQ(result.value("collected", -1), 2);
    EXPECT_EQ(result.value("completed", -1), 2);
    EXPECT_TRUE(d.scene->works.empty());
    EXPECT_TRUE(d.state("run").value("processing_initial_drained", false));
}

// No materials for one more job and nothing in the facility: a finite goal
// ends incomplete, an endless one complete, both with the same reason and
// without a press.
TEST(ProcessingRun, NoMaterialsForTheNextJobEndsTheJobWithoutInputOnTheList) {
    const struct {
        json goal, kind;
        std::string state;
    } cases[] = {
        {2, "runs", "incomplete"},
        {5, "quantity", "incomplete"},
        {nullptr, "runs", "complete"},
    };
    for (const auto& c : cases) {
        ListedFacilityDesk d(1, json::array());
        const json result = d.go(c.goal, c.kind);
        EXPECT_EQ(result.value("state", ""), c.state) << c.kind;
        EXPECT_EQ(result.value("reason", ""), MSG_NEXT_BATCH_SHORT) << c.kind;
        EXPECT_TRUE(d.presses.empty()) << c.kind;
        EXPECT_EQ(d.scene->units("inventory"), 1);
    }
}

// The works list naming the recipe's work at two facilities is not read as
// this facility's: the job reports, keeps its counters, registers nothing
// until the list is plain again, then runs on.
TEST(ProcessingRun, AWorksListNamingTwoFacilitiesIsRetriedUntilItIsPlain) {
    json stray = metal_work(false);
    stray["FacilityName"] = "목재 가공 시설";
    ListedFacilityDesk d(4, json::array({stray}));
    int registers_with_stray = 0;
    const base::MonoTime start = d.desk.d.g.clock.monotonic_now();
    d.scene->on_press = [&, inner = d.scene->on_press](const std::string& what) {
        registers_with_stray += what == "register" && d.scene->works.size() > 0 && d.scene->works[0]["FacilityName"] == "목재 가공 시설";
        inner(what);
    };
    bool cleared = false;
    const json result = d.go(2, "runs", [&] {
        if (!cleared && d.desk.d.g.clock.monotonic_now() >= start + std::chrono::seconds(30)) {
            cleared = true;
            d.scene->works = json::array();
            d.scene->finish_all();  // publishes the plain list
        }
    });
    EXPECT_TRUE(cleared);
    EXPECT_EQ(registers_with_stray, 0);
    EXPECT_EQ(result.value("state", ""), "complete") << result;
    EXPECT_EQ(result.value("collected", -1), 2);
    EXPECT_EQ(d.count("register"), 2);
}

}  // namespace
}  // namespace mini_torvek::life
