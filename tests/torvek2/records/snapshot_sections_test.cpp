#include "torvek2/records/snapshot_sections.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace torvek2 {
namespace {

using nlohmann::json;

// The sections read as the executor reads them: ids as written (7 and "7"
// differ), flags only when the boolean true, texts only when texts, a bag
// row's quantity only when a whole number as written.
TEST(SnapshotSections, EachMemberIsReadAsTheExecutorComparesIt) {
    const json snapshot = {
        {"state_proofs",
         {{{"quest_id", 7}, {"step_id", "2"}, {"state", "accepted"}, {"confirmed", true}, {"accept_time", 100}, {"observed_at", "2026-05-01T00:00:00Z"}},
          {{"quest_id", "7"}, {"state", 3}, {"confirmed", "true"}}}},
        {"active_objectives", {{{"quest_id", 7}, {"step_id", 2}, {"objective_index", 0}}}},
        {"step_effects", {{{"quest_id", 7}, {"step_id", 2}, {"complete", true}, {"source", "quest"}}, {{"complete", 1}, {"source", ""}}}},
        {"goal_reservations", {{{"node_id", "n-1"}}}},
        {"inventory",
         {{"complete", true},
          {"observed_at", "2026-05-01T00:00:01Z"},
          {"source", "bag"},
          {"items", {{{"scope", "bag"}, {"name", "달걀"}, {"quantity", 3}}, {{"scope", "bag"}, {"name", "우유"}, {"quantity", 2.0}}}}}},
        {"bag_blocked", true}};
    const SnapshotSections s = SnapshotSections::from_json(snapshot);
    ASSERT_EQ(s.state_proofs.size(), 2u);
    EXPECT_EQ(s.state_proofs[0].quest_id, json(7));
    EXPECT_EQ(s.state_proofs[0].step_id, json("2"));
    EXPECT_EQ(s.state_proofs[0].state, "accepted");
    EXPECT_TRUE(s.state_proofs[0].confirmed);
    EXPECT_EQ(s.state_proofs[0].observed_at, "2026-05-01T00:00:00Z");
    EXPECT_EQ(s.state_proofs[0].record, snapshot["state_proofs"][0]);
    EXPECT_EQ(s.state_proofs[1].quest_id, json("7"));
    EXPECT_FALSE(s.state_proofs[1].state);
    EXPECT_FALSE(s.state_proofs[1].confirmed);
    EXPECT_TRUE(s.state_proofs[1].instance_id->is_null());
    ASSERT_EQ(s.active_objectives.size(), 1u);
    EXPECT_EQ(s.active_objectives[0].objective_index, json(0));
    ASSERT_EQ(s.step_effects.size(), 2u);
    EXPECT_TRUE(s.step_effects[0].complete && s.step_effects[0].sourced);
    EXPECT_FALSE(s.step_effects[1].complete || s.step_effects[1].sourced);
    EXPECT_EQ(json(s.goal_reservations), json::array({{{"node_id", "n-1"}}}));
    EXPECT_TRUE(s.inventory.complete);
    EXPECT_EQ(s.inventory.source, json("bag"));
    ASSERT_TRUE(s.inventory.items);
    ASSERT_EQ(s.inventory.items->size(), 2u);
    EXPECT_EQ((*s.inventory.items)[0].quantity, 3);
    EXPECT_FALSE((*s.inventory.items)[1].quantity);
    EXPECT_TRUE(s.bag_blocked);
}

// The supply's sections: the current quest from the snapshot or, without
// one, from its quest state read; the bag's rows whole beside their members;
// each freshness record only the members the freshness rule reads.
TEST(SnapshotSections, TheCurrentQuestAndTheBagKeepWhatTheSupplyReads) {
    const json quest = {{"quest_id", 7001}, {"step_id", 1.0}, {"confirmed", true}, {"source", "typed"}, {"observed_at", "2026-05-01T00:00:00Z"},
                        {"session_id", "s"}, {"character_id", "c"}, {"title", "not read"}};
    const json row = {{"scope", "bag"}, {"name", "목재"}, {"item_id", 21}, {"category", "재료"}, {"quantity", 5}, {"locked_quantity", 1}};
    const json snapshot = {{"quest_state_read", {{"ok", true}, {"current_quest", quest}}},
                           {"identity", {{"process_started_at", "2026-05-01T00:00:00Z"}}},
                           {"inventory", {{"scope", "official_consumable_items_only"}, {"response_sha256", "ab"}, {"items", {row}}, {"fresh", true}}}};
    const SnapshotSections s = SnapshotSections::from_json(snapshot);
    EXPECT_TRUE(s.current_quest.present);
    EXPECT_EQ(s.current_quest.step_id, json(1.0));
    EXPECT_TRUE(s.current_quest.confirmed);
    EXPECT_TRUE(s.current_quest.instance_id->is_null());
    json fresh = quest;
    fresh.erase("quest_id");
    fresh.erase("step_id");
    fresh.erase("confirmed");
    fresh.erase("title");
    EXPECT_EQ(s.current_quest.freshness, fresh);
    EXPECT_EQ(s.process_started_at, json("2026-05-01T00:00:00Z"));
    EXPECT_EQ(s.inventory.scope, "official_consumable_items_only");
    EXPECT_EQ(s.inventory.response_sha256, json("ab"));
    EXPECT_EQ(s.inventory.freshness, json({{"fresh", true}}));
    ASSERT_TRUE(s.inventory.items);
    const InventoryRow& wood = (*s.inventory.items)[0];
    EXPECT_EQ(wood.item_id, json(21));
    EXPECT_EQ(wood.category, json("재료"));
    EXPECT_EQ(wood.locked_quantity, json(1));
    EXPECT_TRUE(wood.reserved_quantity->is_null());
    EXPECT_EQ(wood.record, row);
    // The snapshot's own current quest comes first; a read that is no record has none.
    json own = snapshot;
    own["current_quest"] = {{"quest_id", 9}};
    EXPECT_EQ(SnapshotSections::from_json(own).current_quest.quest_id, json(9));
    own["current_quest"] = "q";
    EXPECT_FALSE(SnapshotSections::from_json(own).current_quest.present);
    EXPECT_TRUE(SnapshotSections::from_json(json::object()).inventory.freshness->is_null());
}

// A section of another shape reads as JSON iterates it: a record's values,
// nothing for null or absence, a lone value as one entry.
TEST(SnapshotSections, ASectionOfAnotherShapeReadsAsItIsIterated) {
    const struct {
        const char* name;
        json value;
        std::size_t entries;
    } cases[] = {
        {"absent", json(), 0},
        {"a record", {{"a", {{"quest_id", 1}}}, {"b", {{"quest_id", 2}}}}, 2},
        {"a lone value", 5, 1},
        {"an empty list", json::array(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json snapshot = json::object();
        if (!c.value.is_null()) snapshot["state_proofs"] = snapshot["goal_reservations"] = c.value;
        const SnapshotSections s = SnapshotSections::from_json(snapshot);
        EXPECT_EQ(s.state_proofs.size(), c.entries);
        EXPECT_EQ(s.goal_reservations.size(), c.entries);
    }
    const SnapshotSections none = SnapshotSections::from_json({{"inventory", {{"items", "none"}}}, {"bag_blocked", "true"}});
    EXPECT_FALSE(none.inventory.items);
    EXPECT_FALSE(none.inventory.complete);
    EXPECT_FALSE(none.bag_blocked);
    EXPECT_FALSE(SnapshotSections::from_json(json::array()).bag_blocked);
}

}  // namespace
}  // namespace torvek2
