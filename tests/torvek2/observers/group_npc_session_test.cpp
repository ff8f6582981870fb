// NPCs of a group from the client's memory: the members from the static NPC
// table (exact, case-sensitive group ids), the spawned NPC automata among
// them that have an active local location under the same key, the table's
// bounds, the opt-in provider and the re-validation of one NPC.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/world_target_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/quest_map_kit.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace gn = group_npcs;
namespace wt = world_targets;
namespace wp = fixtures::world_pins;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using testing::GoalWorld;

// Villagers 101 and 103; 102 is of "villagers", 105 of "Guards", 104 of
// no group. Spawned: 101 with a local location (slot 10), 103 without a
// stage object (slot 11), 102 (slot 12), an automaton of another kind with
// id 101 (slot 13) and 103 again with a location of another class (slot 14).
fixtures::WorldTargetDesc village() {
    fixtures::WorldTargetDesc d;
    d.npc_rows = {{101, "Villagers"}, {102, "villagers"}, {103, "Villagers"}, {104, ""}, {105, "Guards"}};
    d.npcs = {{.slot = 10, .generation = 2, .npc_id = 101, .x = 12.5f, .y = -4.0f},
              {.slot = 11, .generation = 1, .npc_id = 103, .location = 0},
              {.slot = 12, .generation = 1, .npc_id = 102},
              {.slot = 13, .generation = 1, .npc_id = 101, .actor_type = wp::NPC + 1},
              {.slot = 14, .generation = 1, .npc_id = 103, .location = 2}};
    return d;
}

struct GroupKit : testing::QuestMapKit {
    fixtures::WorldTargetScene world;
    GoalWorld goal;
    base::VirtualClock clock{*parse_zoned_time(GoalWorld::NOW)};

    explicit GroupKit(const fixtures::WorldTargetDesc& desc = village()) : QuestMapKit(testing::quest_runtime_map()) {
        world = fixtures::build_world_target_scene(b, character, desc);
        for (const std::string_view file :
             {wt::SOURCE_REF, gn::SOURCE_REF, MOVEMENT_MAP_FILE, std::string_view("data/arbeit-quest-autoplay.json"), map_dynamic_targets::SOURCE_REF}) {
            fixtures::write_text(goal.dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
    }
    mini_torvek::ReadSources clocked() {
        mini_torvek::ReadSources s = sources();
        s.clock = &clock;
        s.data_root = goal.dir.path();  // the root the world points the reads at
        return s;
    }
    std::unique_ptr<gn::GroupNPCSession> session() {
        return std::make_unique<gn::GroupNPCSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, clocked());
    }
    json read(const std::string& tag = "Villagers") { return session()->read_group_targets(tag, nullptr); }
};

TEST(GroupNPCSession, MembersAndTheirPresentNPCs) {
    GroupKit k;
    const json out = k.read();
    // Both rows of the exact tag are members, the one without a present NPC too.
    ASSERT_EQ(out["members"].size(), 2u) << out.dump();
    EXPECT_EQ(out["members"][0]["npc_id"], 101);
    EXPECT_EQ(out["members"][1]["npc_id"], 103);
    EXPECT_EQ(out["members"][0]["row_pointer"], k.world.npc_rows[0]);
    EXPECT_EQ(out["group_name"], "Villagers");
    // One candidate: 101 at slot 10 with its local position.
    ASSERT_EQ(out["targets"].size(), 1u);
    const json& npc = out["targets"][0];
    EXPECT_EQ(npc["domain"], "NPC");
    EXPECT_EQ(npc["definition_id"], 101);
    EXPECT_EQ(npc["entity_key"], wt::entity_key(wt::slot_key_bytes(wp::STAGE_OBJECT, 10, 2)));
    EXPECT_EQ(npc["position"], json({{"coordinate_space", "System.Numerics.Vector2/current channel"}, {"x", 12.5}, {"y", -4.0}}));
    EXPECT_EQ(npc["stage_entity_pointer"], k.world.stage_entities[0]);
    EXPECT_EQ(npc["group_membership"], out["members"][0]);
    EXPECT_EQ(out["source"], gn::SOURCE);
    EXPECT_EQ(out["source_hash"], gn::source_pins(k.goal.dir.path())["source_hash"]);
    EXPECT_EQ(out["stable"], true);

    // Case differences are other groups.
    const json lower = k.read("villagers");
    ASSERT_EQ(lower["members"].size(), 1u);
    EXPECT_EQ(lower["members"][0]["npc_id"], 102);
    EXPECT_EQ(lower["targets"][0]["definition_id"], 102);
    EXPECT_EQ(k.read("VILLAGERS")["members"], json::array());
}

TEST(GroupNPCSession, RefusesWhatItCannotProve) {
    const struct {
        const char* name;
        std::function<void(fixtures::WorldTargetDesc&)> desc;
        std::function<void(GroupKit&)> change;
        std::string tag;
        std::string reason;
        bool pending;
    } cases[] = {
        {"a tag of 2049 characters", {}, {}, std::string(2049, 'a'), std::string(gn::MSG_GROUP_NAME), false},
        {"an empty tag", {}, {}, "", std::string(gn::MSG_GROUP_NAME), false},
        {"two rows of one id", [](fixtures::WorldTargetDesc& d) { d.npc_rows.push_back({103, "Villagers"}); }, {}, "Villagers",
         std::string(gn::MSG_DUPLICATE_IDS), false},
        {"a table of 16891 rows", {}, [](GroupKit& k) { k.b.i32(k.world.npc_list + 16, 16891); }, "Villagers", std::string(gn::MSG_LIST_SIZE), false},
        {"a size beyond the array", {}, [](GroupKit& k) { k.b.i32(k.world.npc_list + 16, 6); }, "Villagers", std::string(gn::MSG_LIST_TRUNCATED), false},
        {"an automaton key of another generation", {}, [](GroupKit& k) { k.b.i32(k.world.automata[0] + 20, (10 << 16) | 3); }, "Villagers",
         std::string(gn::MSG_KEY_DIFFERS), true},
        {"no stage container", {}, [](GroupKit& k) { k.b.u64(k.character.system + fixtures::SYSTEM_STAGE_CONTAINER_OFFSET, 0); }, "Villagers",
         std::string(gn::MSG_STAGE_MISSING), true},
        {"stage method cache empty", {}, [](GroupKit& k) { k.b.slot(wp::STAGE_CACHE, 0); }, "Villagers", std::string(gn::MSG_STAGE_CACHE), true},
        {"group probe changed", {}, [](GroupKit& k) { k.b.u8(k.b.base() + wp::GROUP_PROBE, 0x90); }, "Villagers",
         std::string(gn::MSG_NATIVE) + "StageObjectEntity.GetLocation", false},
        {"holder slot empty", {}, [](GroupKit& k) { k.b.slot(wp::STATIC_HOLDER_SLOT, 0); }, "Villagers", "", false},
    };
    for (const auto& c : cases) {
        fixtures::WorldTargetDesc desc = village();
        if (c.desc) c.desc(desc);
        GroupKit k(desc);
        if (c.change) c.change(k);
        const auto call = [&] { k.read(c.tag); };
        const std::string got = c.pending ? error_text<MapReadPending>(call) : error_text<mini_torvek::MemoryError>(call);
        if (c.reason.empty()) {
            EXPECT_NE(got, fixtures::NOTHING_THROWN) << c.name;
        } else {
            EXPECT_EQ(got, c.reason) << c.name;
        }
    }
}

TEST(GroupNPCSession, TheWholeNPCTableIsRead) {
    fixtures::WorldTargetDesc desc;
    for (int i = 0; i < gn::NPC_TABLE_LIMIT; ++i) desc.npc_rows.push_back({20000 + i, i == 16000 ? "Villagers" : "Guards"});
    desc.npcs = {{.slot = 2, .generation = 5, .npc_id = 36000, .x = 1, .y = 1}};
    GroupKit k(desc);
    const json out = k.read();
    ASSERT_EQ(out["members"].size(), 1u);
    EXPECT_EQ(out["members"][0]["npc_id"], 36000);
    EXPECT_EQ(out["targets"].size(), 1u);
}

struct GroupProviderCase : GroupKit {
    json node = GoalWorld::node(0, "dialogue.talk");
    json snapshot = GoalWorld::snapshot({GoalWorld::talk_group(0, "Villagers")});
    json frame = {{"pid", image.pid}, {"process_started_at", GoalWorld::STARTED}, {"character_id", GoalWorld::CHARACTER}, {"session_id", "session-1"}};
    json call(bool enabled = true) {
        const gn::GroupNPCObservationProvider provider(goal.dir.path(), enabled, [this](std::uint32_t pid) {
            return std::make_unique<gn::GroupNPCSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, clocked());
        });
        return provider(json::object(), node, snapshot, frame, clock);
    }
};

TEST(GroupNPCProvider, OwnedRowsRefusalsAndEmptyGroups) {
    {
        GroupProviderCase k;
        const json answer = k.call();
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        ASSERT_EQ(answer["current_group_npc_targets"].size(), 1u);
        const json& row = answer["current_group_npc_targets"][0];
        EXPECT_EQ(row["npc_id"], 101);
        EXPECT_EQ(row["membership"]["group_name"], "Villagers");
        EXPECT_EQ(row["target"]["entity_key"]["InnerKey"], (10 << 16) | 2);
        EXPECT_FALSE(answer.contains("missing"));
    }
    const struct {
        const char* name;
        std::function<void(GroupProviderCase&)> change;
        bool enabled;
        bool ok;
        json missing;
    } cases[] = {
        {"disabled", [](GroupProviderCase&) {}, false, false, {wt::MSG_DISABLED}},
        // 103's automaton has no active local location: a member, no candidate.
        {"a member without a local location",
         [](GroupProviderCase& k) { k.b.u8(k.world.slot_entities[10] + 48, 0); }, true, true, {gn::MSG_NO_PRESENT}},
        {"AutoPlay group of another tag",
         [](GroupProviderCase& k) {
             k.snapshot["objective_programs"][0]["auto_play"] = {{"available", true}, {"values", {{"NpcGroupTagName", GoalWorld::text("Guards")}}}};
         },
         true, false, {gn::MSG_AUTOPLAY_GROUP}},
        {"frame of another character", [](GroupProviderCase& k) { k.frame["character_id"] = "7"; }, true, false, {gn::MSG_FRAME_OWNER}},
    };
    for (const auto& c : cases) {
        GroupProviderCase k;
        c.change(k);
        const json answer = k.call(c.enabled);
        EXPECT_EQ(answer["ok"], c.ok) << c.name << answer.dump();
        EXPECT_EQ(answer["missing"], c.missing) << c.name;
    }
}

TEST(GroupNPCRevalidation, ARecycledSlotIsNoLongerTheNPC) {
    GroupKit k;
    const json target = k.read()["targets"][0];
    auto session = k.session();
    session->read(true);
    const json fresh = gn::verify_current_group_npc_target(*session, target);
    EXPECT_EQ(fresh["target"]["entity_key"], target["entity_key"]);
    EXPECT_EQ(fresh["caller_final_stability_check_required"], true);
    EXPECT_TRUE(session->guards_unchanged());

    // Slot 10 now holds the next generation of the same NPC.
    k.b.u16(k.world.ages + 32 + 2 * 10, 3);
    k.b.i32(k.world.automata[0] + 20, (10 << 16) | 3);
    EXPECT_EQ(error_text<MapReadPending>([&] { gn::verify_current_group_npc_target(*session, target); }), gn::MSG_NPC_GONE);

    json ungrouped = target;
    ungrouped.erase("group_membership");
    EXPECT_EQ(error_text<MemoryValueError>([&] { gn::verify_current_group_npc_target(*session, ungrouped); }), gn::MSG_MEMBERSHIP);
    EXPECT_EQ(error_text<MemoryValueError>([&] { gn::read_current_npc_target(*session, target["entity_key"], "101"); }), gn::MSG_NPC_REQUIRED);
}

TEST(GroupNPCSession, ShippedPinsReadTheFixtureGame) {
    GroupKit k;
    json shipped = base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(gn::SOURCE_REF)));
    shipped.erase("provenance");
    EXPECT_EQ(shipped, k.world.group_pins) << k.world.group_pins.dump(2);
    fixtures::FixtureGame game(k.image, k.client.root);
    const json out = gn::GroupNPCSession(game.pid(), {}, {}, {nullptr, {}, nullptr, k.goal.dir.path()}).read_group_targets("Villagers", nullptr);
    ASSERT_EQ(out["targets"].size(), 1u);
    EXPECT_EQ(out["targets"][0]["definition_id"], 101);
    EXPECT_EQ(out["pid"], game.pid());
}

}  // namespace
}  // namespace torvek2
