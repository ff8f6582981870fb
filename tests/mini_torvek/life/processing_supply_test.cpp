// A shortage supply's gathering: the durable operation record that can only
// be resumed with its own node, item, quantity and owner and whose confirmed
// quantity never falls, and the port's gathering of one entry on the
// reactive game: resumed where it stopped, never gathered again once done,
// and refused before any input for an item the node does not yield or a
// first start on a screen it does not know.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "fixtures/game_stand_in/processing_stand_in.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/life/child_gather_store.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

const std::string OPERATION = "0123456789abcdef0123456789abcdef";

struct SupplyStore {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    Store store{dir.path(), clock};
    SupplyStore() { store.begin_run("processing", "{\"recipe\": \"metal-02\"}", {{"state", "running"}}); }
    json operation() { return gather_operation(store, OPERATION); }
};

TEST(ChildGatherStore, AnOperationResumesOnlyWithItsOwnIdentity) {
    SupplyStore s;
    {
        ChildGatherStore first(s.store, OPERATION, "mining-02", "철 원석", 120);
        EXPECT_EQ(s.operation().value("state", ""), "prepared");
        EXPECT_EQ(s.operation().value("confirmed", -1), 0);
        EXPECT_EQ(s.operation().value("parent_signature", ""), "{\"recipe\": \"metal-02\"}");
    }
    const json kept = s.store.snapshot();
    const struct {
        json operation, node, item, quantity;
        std::string message;
    } refused[] = {
        {OPERATION, "mining-02", "철 원석", 100, std::string(MSG_SUPPLY_OWNER)},
        {OPERATION, "mining-02", "구리 원석", 120, std::string(MSG_SUPPLY_OWNER)},
        {OPERATION, "mining-01", "철 원석", 120, std::string(MSG_SUPPLY_OWNER)},
        {"", "mining-02", "철 원석", 120, std::string(MSG_SUPPLY_IDENTITY)},
        {OPERATION, 7, "철 원석", 120, std::string(MSG_SUPPLY_IDENTITY)},
        {OPERATION, "mining-02", "철 원석", 0, std::string(MSG_SUPPLY_IDENTITY)},
        {OPERATION, "mining-02", "철 원석", 2.5, std::string(MSG_SUPPLY_IDENTITY)},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fixtures::error_text([&] { ChildGatherStore(s.store, c.operation, c.node, c.item, c.quantity); }), c.message)
            << c.node << " " << c.item << " " << c.quantity;
    }
    EXPECT_EQ(s.store.snapshot(), kept) << "a refusal writes nothing";
    // Another owner: the processing run changed since the record was made.
    s.store.begin_run("processing", "{\"recipe\": \"metal-01\"}", {{"state", "running"}});
    EXPECT_EQ(fixtures::error_text([&] { ChildGatherStore(s.store, OPERATION, "mining-02", "철 원석", 120); }),
              std::string(MSG_SUPPLY_OWNER));
}

TEST(ChildGatherStore, TheConfirmedQuantityNeverFallsAndTheBaselineNeverChanges) {
    SupplyStore s;
    ChildGatherStore facade(s.store, OPERATION, "mining-02", "철 원석", 120);
    const json child = facade.begin_run("gather", "sig-a", {{"completed", 0}, {"baseline_quantity", nullptr}, {"state", "running"}});
    EXPECT_EQ(child.value("operation_id", ""), OPERATION);
    EXPECT_EQ(s.operation().value("state", ""), "running");
    EXPECT_EQ(s.store.snapshot()["multi_processing_child_run"], facade.run());
    // The processing run's own record is untouched by the child.
    EXPECT_EQ(s.store.snapshot()["run"].value("kind", ""), "processing");

    facade.set_run({{"baseline_quantity", 10}, {"last_quantity", 10}});
    facade.set_run({{"completed", 80}, {"state", "between_batches"}});
    EXPECT_EQ(s.operation().value("confirmed", -1), 80);
    // A lowering update keeps the confirmed maximum.
    facade.set_run({{"completed", 30}, {"actions_completed", 31}});
    EXPECT_EQ(s.operation().value("confirmed", -1), 80);
    EXPECT_EQ(facade.run().value("completed", -1), 80);
    EXPECT_EQ(facade.run().value("actions_completed", -1), 31);

    const json before = s.store.snapshot();
    EXPECT_EQ(fixtures::error_text([&] { facade.set_run({{"baseline_quantity", 12}}); }), std::string(MSG_SUPPLY_BASELINE));
    EXPECT_EQ(fixtures::error_text([&] { facade.set_run({{"completed", -1}}); }), std::string(MSG_SUPPLY_PROGRESS));
    EXPECT_EQ(fixtures::error_text([&] { facade.set_run({{"completed", true}}); }), std::string(MSG_SUPPLY_PROGRESS));
    EXPECT_EQ(s.store.snapshot(), before);

    // Resumed by a new facade: the same child, never one of another goal.
    ChildGatherStore again(s.store, OPERATION, "mining-02", "철 원석", 120);
    EXPECT_EQ(again.begin_run("gather", "sig-a", {{"completed", 0}}).value("completed", -1), 80);
    EXPECT_EQ(fixtures::error_text([&] { again.begin_run("gather", "sig-b", {{"completed", 0}}); }),
              std::string(MSG_SUPPLY_CHILD_GOAL));
    EXPECT_EQ(again.value()["run"], again.run());
}

// The port of a processing job standing on the field, with the copper vein
// of the gathering screens and the ore reaching the bag as a batch runs.
struct SupplyDesk {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
    fixtures::ReplayedConnection connection;
    std::unique_ptr<fixtures::FacilityScene> facility;
    std::unique_ptr<fixtures::GatherScene> vein;
    MultiProcessingPort port{desk.d.service};
    GatherNode node{"mining-01", "구리 광맥"};

    SupplyDesk(int in_bag, std::vector<std::pair<int, bool>> batches) {
        json recipe;
        for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
            if (row.value("id", "") == "metal-01") recipe = json::parse(row.dump());
        }
        facility = std::make_unique<fixtures::FacilityScene>(desk, recipe, 8, json::array({fixtures::stock_row("구리 원석", in_bag)}),
                                                             json::array(), true);
        desk.d.service.set_capture_factory(connection.factory());
        vein = std::make_unique<fixtures::GatherScene>(desk, connection, "mining-01", "구리 광맥", "mining", std::move(batches));
        vein->changed = [this] {
            const auto [count, removed] = vein->batches[static_cast<std::size_t>(vein->started - 1)];
            facility->add_stock("구리 원석", count);
        };
        desk.d.store.begin_run("processing", "{\"recipe\": \"metal-01\"}", {{"state", "running"}});
        desk.d.service.prepare();
        const base::MonoTime limit = desk.d.g.clock.monotonic_now() + std::chrono::minutes(30);
        desk.d.service.set_check_bound([this, limit] {
            if (desk.d.g.clock.monotonic_now() > limit) throw std::runtime_error("the gathering never ended");
        });
    }
    int inputs() { return static_cast<int>(desk.d.g.desktop->program_inputs().size()); }
};

TEST(ProcessingSupplyGather, AnInterruptedEntryResumesWithItsBaselineAndStopsAtItsQuantity) {
    // 80 of 120 were gathered from a bag of 10 before the stop.
    SupplyDesk d(90, {{40, false}});
    {
        ChildGatherStore facade(d.desk.d.store, OPERATION, "mining-01", "구리 원석", 120);
        facade.begin_run("gather", gather_signature(120, GOAL_QUANTITY, "mining-01", std::string("구리 원석")),
                         {{"node", "mining-01"}, {"goal", 120}, {"goal_kind", "quantity"}, {"output_item", "구리 원석"},
                          {"completed", 0}, {"actions_completed", 0}, {"baseline_quantity", nullptr}, {"state", "running"}});
        facade.set_run({{"baseline_quantity", 10}, {"last_quantity", 90}, {"current_quantity", 90}, {"completed", 80},
                        {"actions_completed", 80}, {"state", "between_batches"}});
    }
    const json answer = d.port.gather(d.node, "구리 원석", 120, OPERATION);
    EXPECT_EQ(answer.value("acquired", -1), 120);
    EXPECT_EQ(d.vein->started, 1);
    const json op = d.port.gather_progress(OPERATION);
    EXPECT_EQ(op.value("confirmed", -1), 120);
    EXPECT_EQ(op.value("state", ""), "complete");
    EXPECT_EQ(op["child"].value("baseline_quantity", -1), 10);
    EXPECT_EQ(d.port.owned_surface_any(), ProcessingView::field);
}

TEST(ProcessingSupplyGather, ADoneEntryIsNeverGatheredAgainAndBadAsksSendNothing) {
    SupplyDesk d(12, {{5, false}});
    {
        ChildGatherStore facade(d.desk.d.store, OPERATION, "mining-01", "구리 원석", 5);
        facade.begin_run("gather", "sig", {{"completed", 0}, {"state", "running"}});
        facade.set_run({{"completed", 5}, {"state", "complete"}});
    }
    EXPECT_EQ(d.port.gather(d.node, "구리 원석", 5, OPERATION).value("acquired", -1), 5);
    EXPECT_EQ(d.vein->started, 0);
    EXPECT_EQ(d.inputs(), 0) << "only the field is checked";

    const struct {
        json item, quantity;
        std::string message;
    } refused[] = {
        {"철 원석", 3, std::string(MSG_SUPPLY_ITEM)},
        {"구리 원석", 0, std::string(MSG_SUPPLY_QUANTITY)},
        {"구리 원석", -2, std::string(MSG_SUPPLY_QUANTITY)},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fixtures::error_text([&] { d.port.gather(d.node, c.item, c.quantity, "ffffffffffffffffffffffffffffffff"); }), c.message)
            << c.item;
    }
    EXPECT_TRUE(d.port.gather_progress("ffffffffffffffffffffffffffffffff").is_null());
    EXPECT_EQ(d.inputs(), 0);
}

TEST(ProcessingSupplyGather, AFirstSupplyOnAnUnknownScreenIsRefusedWithoutInput) {
    SupplyDesk d(12, {{5, false}});
    fixtures::FrameBuilder overlay(1920, 1080, {80, 20, 20});
    d.desk.d.show(overlay);
    d.desk.d.engine->show(overlay);
    EXPECT_EQ(fixtures::error_text([&] { d.port.gather(d.node, "구리 원석", 3, OPERATION); }), std::string(MSG_SUPPLY_START_SCREEN));
    EXPECT_EQ(d.inputs(), 0);
    EXPECT_EQ(d.vein->started, 0);
    EXPECT_EQ(d.port.gather_progress(OPERATION).value("state", ""), "prepared");
}

}  // namespace
}  // namespace mini_torvek::life
