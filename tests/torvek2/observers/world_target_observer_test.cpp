// Spawned world props for the owned inspect objective (the entity key of a
// replicated slot, the map successor check, the channel's game space, the
// AutoPlay destination channel and the owned target rows) and NPCs of the
// owned objective's group.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/world_target_records.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace wt = world_targets;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using testing::GoalWorld;

// The goal world with the shipped source pins and movement definition.
struct TargetWorld : GoalWorld {
    TargetWorld() {
        for (const std::string_view file : {wt::SOURCE_REF, group_npcs::SOURCE_REF, MOVEMENT_MAP_FILE}) {
            fixtures::write_text(dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
    }
    static json target(std::int64_t definition, std::uint32_t slot, std::uint16_t generation, std::int64_t channel = 7) {
        return fixtures::quest_core::world_target_spawn(definition, slot, generation, channel);
    }
    // Stamped with the shipped pins, whose bytes the world's copy has.
    static json observation(json targets) {
        return fixtures::quest_core::world_target_snapshot(TORVEK_BIN_DIR, std::move(targets), STARTED, CHARACTER);
    }
    static json channel(std::int64_t id, bool optional = false, bool has_value = true) {
        json v = sheet_id("ChannelSheetId", id);
        if (optional) {
            if (!has_value) v = {{"value", nullptr}, {"interpreted", true}};
            v["has_value"] = has_value;
            v["optional"] = true;
            v["optional_argument_type"] = {{"type_code", 17}, {"namespace", "Shared.Symbols"}, {"name", "ChannelSheetId"}};
        }
        return v;
    }
    static json auto_play(json values) {
        return {{"type", "MM.QDBL.CodeGenerated.InteractionWithInstantPropAutoPlayDescriptorData"}, {"values", std::move(values)}, {"available", true}};
    }
};

TEST(WorldTargets, EntityKeysAreSlotAndGeneration) {
    const json key = wt::entity_key(wt::slot_key_bytes(4, 3, 7));
    EXPECT_EQ(key["Type"], 4);
    EXPECT_EQ(key["InnerKey"], 196615);
    EXPECT_EQ(key["raw_hex"], "0400000007000300");
    EXPECT_EQ(key["declared_type"], wt::KEY_TYPE);
    EXPECT_TRUE(wt::valid_entity_key(key));
    // From slot 32768 on the same bytes read back as a negative InnerKey.
    const json high = wt::entity_key(wt::slot_key_bytes(4, 32768, 1));
    EXPECT_EQ(high["InnerKey"], -2147483647);
    EXPECT_TRUE(wt::valid_entity_key(high));
    // The same slot with a new generation is another entity.
    EXPECT_NE(wt::entity_key(wt::slot_key_bytes(4, 3, 8)), key);
    json forged = key;
    forged["InnerKey"] = 196616;
    EXPECT_FALSE(wt::valid_entity_key(forged));
    forged = key;
    forged["declared_type"] = "EntityKey";
    EXPECT_FALSE(wt::valid_entity_key(forged));
}

TEST(WorldTargets, SourcePinsCarryTheDigestTheProgramWasBuiltWith) {
    {
        const fs::path shipped = TORVEK_BIN_DIR;
        const json pins = wt::source_pins(shipped);
        EXPECT_EQ(pins["source_hash"].get<std::string>().size(), 64u);
        EXPECT_EQ(pins["game_assembly_sha256"], wt::source_pins(shipped)["game_assembly_sha256"]);
        // The shipped channel join is of the same client build.
        EXPECT_EQ(wt::channel_space(shipped, 7)["world_data_key"], "Tirchonaill");
    }
    fixtures::TempDir dir;
    json edited = base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(wt::SOURCE_REF)));
    edited["native_probes"] = json::array({{{"name", "x"}, {"rva", 16}, {"raw_hex", "90"}}});
    fixtures::write_text(dir / std::string(wt::SOURCE_REF), edited.dump());
    EXPECT_EQ(error_text<MemoryValueError>([&] { wt::source_pins(dir.path()); }), wt::MSG_PINS_CHANGED);
}

TEST(WorldTargets, MapSuccessorAndChannelSpace) {
    TargetWorld w;
    base::VirtualClock clock(*parse_zoned_time("2026-12-16T03:00:05Z"));
    const json map = {{"certainty", "confirmed"}, {"observation_source", "typed_map_memory"}, {"captured_at", "2026-12-16T03:00:00Z"},
                      {"session_id", "session-1"}, {"pid", 4242}, {"process_started_at", GoalWorld::STARTED},
                      {"world_data_key", "Tirchonaill"}, {"geo_data_key", "Tirchonaill_Geo"}, {"viewing_channel", 7},
                      {"pose", {{"map_type", 2}}}, {"identity", {{"character_id", GoalWorld::CHARACTER}}}};
    json fresh_read = map;
    fresh_read["captured_at"] = "2026-12-16T03:00:04Z";
    fresh_read.erase("session_id");
    EXPECT_NO_THROW(wt::validate_map_successor(map, fresh_read, clock));
    EXPECT_EQ(wt::map_identity(map), json({{"pid", 4242}, {"process_started_at", GoalWorld::STARTED}, {"world_data_key", "Tirchonaill"},
                                          {"geo_data_key", "Tirchonaill_Geo"}, {"viewing_channel", 7}, {"pose", {{"map_type", 2}}}}));
    const struct {
        const char* name;
        std::function<void(json& expected, json& current)> change;
        std::string reason;
        bool pending;
    } cases[] = {
        {"unconfirmed", [](json& e, json&) { e["certainty"] = "uncertain"; }, std::string(wt::MSG_MAP_UNCONFIRMED), false},
        {"no source", [](json& e, json&) { e.erase("observation_source"); }, std::string(wt::MSG_MAP_UNCONFIRMED), false},
        {"5.1 s old", [](json& e, json&) { e["captured_at"] = "2026-12-16T02:59:59.900Z"; }, std::string(wt::MSG_MAP_STALE), false},
        {"no zone", [](json& e, json&) { e["captured_at"] = "2026-12-16T03:00:00"; }, std::string(wt::MSG_MAP_STALE), false},
        {"another pose", [](json&, json& c) { c["pose"]["map_type"] = 1; }, std::string(wt::MSG_MAP_CHANGED), true},
        {"another character", [](json&, json& c) { c["identity"]["character_id"] = "9"; }, std::string(wt::MSG_MAP_CHANGED), true},
        {"no session", [](json& e, json&) { e["session_id"] = ""; }, std::string(wt::MSG_MAP_SESSION), false},
    };
    for (const auto& c : cases) {
        json expected = map;
        json current = fresh_read;
        c.change(expected, current);
        const auto call = [&] { wt::validate_map_successor(expected, current, clock); };
        EXPECT_EQ(c.pending ? error_text<MapReadPending>(call) : error_text<MemoryValueError>(call), c.reason) << c.name;
    }
    // 4.9 s old still stands.
    json older = map;
    older["captured_at"] = "2026-12-16T03:00:00.100Z";
    EXPECT_NO_THROW(wt::validate_map_successor(older, fresh_read, clock));

    const fs::path root = w.dir.path();
    EXPECT_EQ(wt::channel_space(root, 7), json({{"world_data_key", "Tirchonaill"}, {"geo_data_key", "Tirchonaill_Geo"}, {"name", "티르코네일"}}));
    EXPECT_EQ(wt::channel_space(root, 8), nullptr);
    EXPECT_EQ(wt::channel_space(root, 7 + (std::int64_t{1} << 32)), wt::channel_space(root, 7));  // taken as unsigned 32-bit
    json definition = base::parse_strict(base::read_file(w.dir / std::string(MOVEMENT_MAP_FILE)));
    definition["descriptor_domains"]["channel_game_space_join"]["verified"] = false;
    fixtures::write_text(w.dir / std::string(MOVEMENT_MAP_FILE), definition.dump());
    EXPECT_EQ(error_text<MemoryValueError>([&] { wt::channel_space(root, 7); }), wt::MSG_SPACE_JOIN);
}

TEST(WorldTargets, TheAutoPlayDestinationChannel) {
    EXPECT_EQ(wt::descriptor_channel_value(nullptr), nullptr);
    EXPECT_EQ(wt::descriptor_channel_value(TargetWorld::auto_play(json::object())), nullptr);
    EXPECT_EQ(wt::descriptor_channel_value(TargetWorld::auto_play({{"ChannelName", TargetWorld::channel(12)}})), 12);
    EXPECT_EQ(wt::descriptor_channel_value(TargetWorld::auto_play({{"ChannelName", TargetWorld::channel(12, true)}})), 12);
    // An optional channel without a value imposes none.
    EXPECT_EQ(wt::descriptor_channel_value(TargetWorld::auto_play({{"ChannelName", TargetWorld::channel(0, true, false)}})), nullptr);
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string_view reason;
    } cases[] = {
        {"optional of another type", [](json& v) { v["optional_argument_type"]["name"] = "RegionSheetId"; }, wt::MSG_OPTIONAL_CHANNEL},
        {"optional presence not boolean", [](json& v) { v["has_value"] = 1; }, wt::MSG_OPTIONAL_CHANNEL},
        {"value not interpreted", [](json& v) { v["interpreted"] = false; }, wt::MSG_OPTIONAL_CHANNEL},
        {"another domain", [](json& v) { v["table_domain"] = "RegionSheet"; }, wt::MSG_AUTOPLAY_CHANNEL},
        {"mapping unverified", [](json& v) { v["domain_mapping_verified"] = false; }, wt::MSG_AUTOPLAY_CHANNEL},
        {"value as text", [](json& v) { v["value"] = "12"; }, wt::MSG_AUTOPLAY_CHANNEL},
    };
    for (const auto& c : cases) {
        json value = TargetWorld::channel(12, true);
        c.change(value);
        EXPECT_EQ(error_text<MemoryValueError>([&] { wt::descriptor_channel_value(TargetWorld::auto_play({{"ChannelName", value}})); }), c.reason)
            << c.name;
    }
}

TEST(WorldTargets, OwnedTargetsOfTheNodesOneInstantPropProgram) {
    TargetWorld w;
    const json node = GoalWorld::node(0);
    const json program = GoalWorld::inspect(0, 51001, TargetWorld::auto_play({{"InstantPropName", GoalWorld::sheet_id("InstantPropSheetId", 51001)}}));
    const json snapshot = GoalWorld::snapshot({program, GoalWorld::delivery(1, 7001)});
    const json owned = wt::owned_instant_prop_program(w.dir.path(), node, snapshot);
    EXPECT_EQ(owned["program"]["objective_index"], 0);
    EXPECT_EQ(owned["operands"]["operands"]["instant_prop"]["id"], 51001);

    const json observation = TargetWorld::observation({TargetWorld::target(51001, 3, 7), TargetWorld::target(51002, 4, 1), TargetWorld::target(51001, 9, 2)});
    const json rows = wt::bind_current_world_targets(w.dir.path(), node, snapshot, observation);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["node_id"], "inspect-0");
    EXPECT_EQ(rows[0]["target"]["entity_key"]["InnerKey"], 196615);
    EXPECT_EQ(rows[0]["instance_id"], 11);
    EXPECT_EQ(rows[0]["session_id"], "session-1");
    EXPECT_EQ(rows[0]["observed_at"], "2026-12-16T03:00:00Z");  // the earlier of program and observation
    EXPECT_EQ(rows[0]["objective_observed_at"], "2026-12-16T03:00:00Z");
    EXPECT_EQ(rows[0]["entity_pointer"], 12291);
    EXPECT_EQ(rows[0]["interaction_ready"], false);
    EXPECT_EQ(rows[0]["missing"].size(), 2u);
    EXPECT_EQ(rows[1]["target"]["entity_key"]["InnerKey"], 9 * 65536 + 2);
    EXPECT_EQ(wt::bind_current_world_targets(w.dir.path(), node, snapshot, TargetWorld::observation(json::array())), json::array());

    // Program refusals.
    const struct {
        const char* name;
        json snapshot;
        std::string reason;
    } programs[] = {
        {"two current programs", [&] { json p2 = program; p2["data"]["values"]["Extra"] = 1; return GoalWorld::snapshot({program, p2}); }(),
         std::string(wt::MSG_ONE_PROGRAM)},
        {"no current program", GoalWorld::snapshot({GoalWorld::delivery(1, 7001)}), std::string(wt::MSG_ONE_PROGRAM)},
        {"a stale program", [&] { json p = program; p["observed_at"] = "2026-12-16T02:59:50Z"; return GoalWorld::snapshot({p}); }(),
         std::string(wt::MSG_ONE_PROGRAM)},
        {"not an inspect objective", GoalWorld::snapshot({[] { json p = GoalWorld::delivery(0, 7001); return p; }()}),
         std::string(wt::MSG_INSTANT_PROP_OBJECTIVE)},
        {"AutoPlay names another prop",
         GoalWorld::snapshot({GoalWorld::inspect(0, 51001, TargetWorld::auto_play({{"InstantPropName", GoalWorld::sheet_id("InstantPropSheetId", 51002)}}))}),
         std::string(wt::MSG_AUTOPLAY_PROP)},
        {"AutoPlay unavailable",
         GoalWorld::snapshot({[] {
             json a = TargetWorld::auto_play({{"InstantPropName", GoalWorld::sheet_id("InstantPropSheetId", 51001)}});
             a["available"] = false;
             return GoalWorld::inspect(0, 51001, a);
         }()}),
         std::string(wt::MSG_AUTOPLAY_PROP)},
        {"AutoPlay channel unverified",
         GoalWorld::snapshot({GoalWorld::inspect(0, 51001, TargetWorld::auto_play({{"ChannelName", GoalWorld::int32(12)}}))}),
         std::string(wt::MSG_AUTOPLAY_CHANNEL)},
    };
    for (const auto& c : programs) {
        const std::string text = error_text<MemoryValueError>([&] { wt::owned_instant_prop_program(w.dir.path(), node, c.snapshot); });
        EXPECT_TRUE(text.starts_with(c.reason)) << c.name << ": " << text;
    }
    // A ready program of another operation names no gap.
    EXPECT_EQ(error_text<MemoryValueError>([&] { wt::owned_instant_prop_program(w.dir.path(), node, GoalWorld::snapshot({GoalWorld::delivery(0, 7001)})); }),
              wt::MSG_INSTANT_PROP_OBJECTIVE);

    // The destination channel of the AutoPlay against the observed one.
    const json in_12 = GoalWorld::snapshot({GoalWorld::inspect(0, 51001, TargetWorld::auto_play({{"ChannelName", TargetWorld::channel(12)}}))});
    json in_13 = TargetWorld::observation({TargetWorld::target(51001, 3, 7, 13)});
    in_13["current_channel"]["id"] = 13;
    EXPECT_EQ(error_text<MapReadPending>([&] { wt::bind_current_world_targets(w.dir.path(), node, in_12, in_13); }), wt::MSG_CHANNEL_DIFFERS);
    const json optional_none =
        GoalWorld::snapshot({GoalWorld::inspect(0, 51001, TargetWorld::auto_play({{"ChannelName", TargetWorld::channel(0, true, false)}}))});
    EXPECT_EQ(wt::bind_current_world_targets(w.dir.path(), node, optional_none, in_13).size(), 1u);

    // Observation and target refusals.
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string_view reason;
    } observations[] = {
        {"not stable", [](json& o) { o["stable"] = false; }, wt::MSG_OBSERVATION_OWNER},
        {"another source hash", [](json& o) { o["source_hash"] = std::string(64, '0'); }, wt::MSG_OBSERVATION_OWNER},
        {"another build", [](json& o) { o["source_version"]["metadata_sha256"] = std::string(64, '0'); }, wt::MSG_OBSERVATION_OWNER},
        {"another process start", [](json& o) { o["process_started_at"] = "2026-01-02T03:04:06+00:00"; }, wt::MSG_OBSERVATION_OWNER},
        {"another character", [](json& o) { o["identity"]["character_id"] = "5"; }, wt::MSG_OBSERVATION_OWNER},
        {"5.1 s old", [](json& o) { o["observed_at"] = "2026-12-16T02:59:55.900Z"; }, wt::MSG_OBSERVATION_OWNER},
        {"target not present", [](json& o) { o["targets"][0]["replicated_present"] = false; }, wt::MSG_TARGET_UNVERIFIED},
        {"target key forged", [](json& o) { o["targets"][0]["entity_key"]["InnerKey"] = 1; }, wt::MSG_TARGET_UNVERIFIED},
        {"target in another channel", [](json& o) { o["targets"][0]["current_channel"]["id"] = 8; }, wt::MSG_TARGET_UNVERIFIED},
        {"target of another domain", [](json& o) { o["targets"][0]["domain"] = "NPC"; }, wt::MSG_TARGET_UNVERIFIED},
    };
    for (const auto& c : observations) {
        json o = observation;
        c.change(o);
        EXPECT_EQ(error_text<MemoryValueError>([&] { wt::bind_current_world_targets(w.dir.path(), node, snapshot, o); }), c.reason) << c.name;
    }
    // A target of another definition is left out whatever it holds.
    json other = observation;
    other["targets"][1]["replicated_present"] = false;
    EXPECT_EQ(wt::bind_current_world_targets(w.dir.path(), node, snapshot, other).size(), 2u);
}

json npc(std::int64_t id, std::uint32_t slot, std::uint16_t generation, const char* group = "Guards") {
    json t = TargetWorld::target(id, slot, generation);
    t["domain"] = "NPC";
    t["table_domain"] = "NPCSheet";
    t["group_membership"] = {{"group_name", group}, {"npc_id", id}, {"verified", true}, {"source_ref", group_npcs::SOURCE_REF}};
    return t;
}

json group_observation(json targets, const char* group = "Guards") {
    json o = TargetWorld::observation(std::move(targets));
    const json pins = group_npcs::source_pins(TORVEK_BIN_DIR);
    o["source"] = group_npcs::SOURCE;
    o["source_ref"] = group_npcs::SOURCE_REF;
    o["source_hash"] = pins["source_hash"];
    o["group_name"] = group;
    o["members"] = json::array();
    return o;
}

TEST(GroupNpcTargets, OwnedRowsOfTheNodesOneGroupProgram) {
    TargetWorld w;
    const json node = GoalWorld::node(0, "dialogue.talk");
    const json snapshot = GoalWorld::snapshot({GoalWorld::talk_group(0, "Guards", TargetWorld::auto_play({{"NpcGroupTagName", GoalWorld::text("Guards")}}))});
    const json owned = group_npcs::owned_group_program(w.dir.path(), node, snapshot);
    EXPECT_EQ(owned["operands"]["operands"]["npc_group_tag"]["value"], "Guards");

    const json rows = group_npcs::bind_current_group_npc_targets(w.dir.path(), node, snapshot, group_observation({npc(30001, 5, 2), npc(30002, 6, 1)}));
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["npc_id"], 30001);
    EXPECT_EQ(rows[0]["group_tag"]["value"], "Guards");
    EXPECT_EQ(rows[0]["membership"]["verified"], true);
    EXPECT_EQ(rows[1]["target"]["entity_key"]["InnerKey"], 6 * 65536 + 1);
    EXPECT_EQ(rows[1]["source"], group_npcs::SOURCE);
    EXPECT_EQ(rows[1]["interaction_ready"], false);

    const struct {
        const char* name;
        json snapshot;
        std::string reason;
    } programs[] = {
        {"AutoPlay names another group",
         GoalWorld::snapshot({GoalWorld::talk_group(0, "Guards", TargetWorld::auto_play({{"NpcGroupTagName", GoalWorld::text("guards")}}))}),
         std::string(group_npcs::MSG_AUTOPLAY_GROUP)},
        {"no current program", GoalWorld::snapshot({GoalWorld::talk_group(1, "Guards")}), std::string(group_npcs::MSG_ONE_PROGRAM)},
        {"an inspect objective", GoalWorld::snapshot({GoalWorld::inspect(0, 51001)}), std::string(group_npcs::MSG_GROUP_OBJECTIVE)},
        {"an empty tag", GoalWorld::snapshot({GoalWorld::talk_group(0, "")}), std::string(group_npcs::MSG_GROUP_OBJECTIVE)},
    };
    for (const auto& c : programs) {
        const std::string text = error_text<MemoryValueError>([&] { group_npcs::owned_group_program(w.dir.path(), node, c.snapshot); });
        EXPECT_TRUE(text.starts_with(c.reason)) << c.name << ": " << text;
    }

    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string_view reason;
    } observations[] = {
        {"another group read", [](json& o) { o["group_name"] = "guards"; }, group_npcs::MSG_OBSERVATION_OWNER},
        {"world target source", [](json& o) { o["source"] = wt::SOURCE; }, group_npcs::MSG_OBSERVATION_OWNER},
        {"world target pins", [](json& o) { o["source_hash"] = wt::source_pins(TORVEK_BIN_DIR)["source_hash"]; }, group_npcs::MSG_OBSERVATION_OWNER},
        {"5.1 s old", [](json& o) { o["observed_at"] = "2026-12-16T02:59:55.900Z"; }, group_npcs::MSG_OBSERVATION_OWNER},
        {"membership of another group", [](json& o) { o["targets"][0]["group_membership"]["group_name"] = "Merchants"; }, group_npcs::MSG_CANDIDATE},
        {"membership of another NPC", [](json& o) { o["targets"][0]["group_membership"]["npc_id"] = 30002; }, group_npcs::MSG_CANDIDATE},
        {"membership unverified", [](json& o) { o["targets"][0]["group_membership"]["verified"] = false; }, group_npcs::MSG_CANDIDATE},
        {"a prop", [](json& o) { o["targets"][0]["domain"] = "InstantProp"; }, group_npcs::MSG_CANDIDATE},
        {"key forged", [](json& o) { o["targets"][1]["entity_key"]["Type"] = 5; }, group_npcs::MSG_CANDIDATE},
        {"another channel", [](json& o) { o["targets"][1]["current_channel"]["id"] = 9; }, group_npcs::MSG_CANDIDATE},
    };
    for (const auto& c : observations) {
        json o = group_observation({npc(30001, 5, 2), npc(30002, 6, 1)});
        c.change(o);
        EXPECT_EQ(error_text<MemoryValueError>([&] { group_npcs::bind_current_group_npc_targets(w.dir.path(), node, snapshot, o); }), c.reason) << c.name;
    }
}


// A talk whose program names no typed NPC talks to the spawned members of
// its group: the owned group rows of the frame, their NPC ids in ascending
// order; rows of another group are passed over.
TEST(GroupNpcTargets, ADialogueEntryTalksToTheSpawnedMembersOfTheProgramsGroup) {
    TargetWorld w;
    const json node = GoalWorld::node(0, "dialogue.talk");
    json frame = GoalWorld::snapshot({GoalWorld::talk_group(0, "Guards", TargetWorld::auto_play({{"NpcGroupTagName", GoalWorld::text("Guards")}}))});
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { direct_dialogue_entry::entry_request(w.dir.path(), node, frame); }),
              direct_dialogue_entry::MSG_NPC_REQUIRED);

    const json rows = group_npcs::bind_current_group_npc_targets(w.dir.path(), node, frame, group_observation({npc(30002, 6, 1), npc(30001, 5, 2)}));
    frame["current_group_npc_targets"] = rows;
    const json request = direct_dialogue_entry::entry_request(w.dir.path(), node, frame);
    EXPECT_EQ(request["npc_ids"], json::array({30001, 30002}));
    EXPECT_EQ(request["group_targets"], rows);
    EXPECT_EQ(request["ownership_scope"], "accepted_occurrence_menu_only");

    frame["current_group_npc_targets"][0]["membership"]["group_name"] = "Others";
    EXPECT_EQ(direct_dialogue_entry::entry_request(w.dir.path(), node, frame)["npc_ids"], json::array({30001}));
    frame["current_group_npc_targets"][1]["source_hash"] = "0";
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { direct_dialogue_entry::entry_request(w.dir.path(), node, frame); }),
              direct_dialogue_entry::MSG_NPC_REQUIRED);
}
TEST(GroupNpcTargets, GroupPinsCarryTheirOwnDigest) {
    {
        const fs::path shipped = TORVEK_BIN_DIR;
        EXPECT_EQ(group_npcs::source_pins(shipped)["game_assembly_sha256"], wt::source_pins(shipped)["game_assembly_sha256"]);
        EXPECT_NE(group_npcs::source_pins(shipped)["source_hash"], wt::source_pins(shipped)["source_hash"]);
        // A class the group pins lack is looked up in the world target pins;
        // one of both files, the group's shape.
        EXPECT_EQ(group_npcs::pinned_class(shipped, "PropLocationReplicated"), wt::pinned_class(shipped, "PropLocationReplicated"));
        EXPECT_EQ(group_npcs::pinned_class(shipped, "MultipleReplicatedEntity")["fields"][0]["name"], "AutomatonIdentityReplicatedUpdateState");
        EXPECT_EQ(error_text<MemoryValueError>([&] { group_npcs::pinned_class(shipped, "NPCSheetRow"); }),
                  std::string(wt::MSG_SCHEMA_UNAVAILABLE) + "NPCSheetRow");
    }
    fixtures::TempDir dir;
    // The world target pins' bytes are not the group pins.
    fixtures::write_text(dir / std::string(group_npcs::SOURCE_REF), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(wt::SOURCE_REF)));
    EXPECT_EQ(error_text<MemoryValueError>([&] { group_npcs::source_pins(dir.path()); }), group_npcs::MSG_PINS_CHANGED);
}

}  // namespace
}  // namespace torvek2
