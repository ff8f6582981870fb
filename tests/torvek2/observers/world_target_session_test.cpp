// Spawned world props read from the client's replicated stage-object
// container: present InstantProps of the objective's definition, the
// container's pinned checks, projections on the tick's map, the final
// stability check, the opt-in provider and the re-validation of one
// selected target inside another session.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/world_target_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/quest_map_kit.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace wt = world_targets;
namespace wp = fixtures::world_pins;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using testing::GoalWorld;

// Three props around the character in channel 7: two of definition 51001
// (slot 3 generation 7, and slot 5 whose location is not replicated yet),
// one of 51002 (slot 1), and a prop of another kind (slot 6), among eight
// used slots.
fixtures::WorldTargetDesc three_props() {
    fixtures::WorldTargetDesc d;
    d.props = {{.slot = 3, .generation = 7, .definition = 51001, .x = 10.5f, .y = -3.25f},
               {.slot = 1, .generation = 2, .definition = 51002, .x = 1.0f, .y = 2.0f},
               {.slot = 5, .generation = 1, .definition = 51001, .x = 4.0f, .y = 4.0f, .location_present = 0},
               {.slot = 6, .generation = 1, .definition = 51001, .x = 5.0f, .y = 5.0f, .prop_type = 1}};
    d.used_slots = 8;
    return d;
}

// The character with the map and the replicated props, and an engine root
// holding the shipped world target pins, movement definitions and auto-play
// document.
struct WorldKit : testing::QuestMapKit {
    fixtures::WorldTargetScene world;
    GoalWorld goal;  // the root of the reads: the quest program schema and the files below
    base::VirtualClock clock{*parse_zoned_time(GoalWorld::NOW)};

    explicit WorldKit(const fixtures::WorldTargetDesc& desc = three_props()) : QuestMapKit(testing::quest_runtime_map()) {
        world = fixtures::build_world_target_scene(b, character, desc);
        for (const std::string_view file : {wt::SOURCE_REF, MOVEMENT_MAP_FILE, std::string_view("data/arbeit-quest-autoplay.json"), map_dynamic_targets::SOURCE_REF}) {
            fixtures::write_text(goal.dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
    }
    mini_torvek::ReadSources clocked() {
        mini_torvek::ReadSources s = sources();
        s.clock = &clock;
        s.data_root = goal.dir.path();  // the root the world points the reads at
        return s;
    }
    // The readers of the sessions below (empty: each session's own, sharing nothing).
    mini_torvek::ReaderFactory readers;
    std::unique_ptr<wt::WorldTargetSession> session(wt::WorldProjection projection = {}) {
        return std::make_unique<wt::WorldTargetSession>(image.pid, std::stop_token{}, readers, clocked(), std::move(projection));
    }
    json read(std::optional<std::int32_t> definition = 51001, const json& map = nullptr) { return session()->read_targets(map, definition); }
    // The tick's map observation, captured `age` before now.
    json tick_map(wt::WorldTargetSession& s, std::chrono::milliseconds age) {
        json map = s.read(true);
        map["certainty"] = "confirmed";
        map["observation_source"] = "typed_map_memory";
        map["session_id"] = "session-1";
        map["captured_at"] = base::iso_utc(clock.utc_now() - age);
        return map;
    }
};

// A session reads its pins below the data root its sources name, not below
// the process-wide one: a root whose pins are not the build's is refused
// while the process-wide root (the world's) holds sound ones.
TEST(WorldTargetSession, ThePinsAreThoseBelowTheSessionsOwnRoot) {
    WorldKit k;
    fixtures::TempDir other;
    fs::copy(k.goal.dir.path(), other.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string bytes = base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(wt::SOURCE_REF));
    bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
    fixtures::write_text(other / std::string(wt::SOURCE_REF), bytes);
    mini_torvek::ReadSources sources = k.clocked();
    sources.data_root = other.path();
    EXPECT_EQ(error_text<MemoryValueError>([&] { wt::WorldTargetSession(k.image.pid, std::stop_token{}, k.readers, sources); }), wt::MSG_PINS_CHANGED);
    EXPECT_EQ(k.read()["targets"].size(), 1u);  // the world's own root
}

TEST(WorldTargetSession, ReadsThePresentPropsOfTheDefinition) {
    WorldKit k;
    const json out = k.read();
    ASSERT_EQ(out["targets"].size(), 1u) << out.dump();
    const json& target = out["targets"][0];
    // Slot 3, generation 7: InnerKey 3 * 65536 + 7 of the StageObject type.
    EXPECT_EQ(target["entity_key"], wt::entity_key(wt::slot_key_bytes(wp::STAGE_OBJECT, 3, 7)));
    EXPECT_EQ(target["entity_key"]["InnerKey"], 196615);
    EXPECT_EQ(target["entity_key"]["Type"], wp::STAGE_OBJECT);
    EXPECT_EQ(target["definition_id"], 51001);
    EXPECT_EQ(target["collection_index"], 3);
    EXPECT_EQ(target["collection_age"], 7);
    EXPECT_EQ(target["position"], json({{"coordinate_space", "System.Numerics.Vector2/current channel"}, {"x", 10.5}, {"y", -3.25}}));
    EXPECT_EQ(target["current_channel"], json({{"table_domain", "ChannelSheet"}, {"id", 7}}));
    EXPECT_EQ(target["identity_pointer"], k.world.identities[0]);
    EXPECT_EQ(target["entity_pointer"], k.world.slot_entities[3]);
    EXPECT_FALSE(target.contains("projection") || target.contains("projection_missing"));  // no map given
    const json pins = wt::source_pins(k.goal.dir.path());
    EXPECT_EQ(out["source"], wt::SOURCE);
    EXPECT_EQ(out["source_hash"], pins["source_hash"]);
    EXPECT_EQ(out["source_version"], json({{"game_assembly_sha256", pins["game_assembly_sha256"]}, {"metadata_sha256", pins["metadata_sha256"]}}));
    EXPECT_EQ(out["identity"]["character_id"], GoalWorld::CHARACTER);
    EXPECT_EQ(out["process_started_at"], GoalWorld::STARTED);
    EXPECT_EQ(out["observed_at"], base::iso_utc(k.clock.utc_now()));
    EXPECT_EQ(out["stable"], true);

    // Without a definition every present InstantProp, in slot order.
    const json all = k.read(std::nullopt);
    ASSERT_EQ(all["targets"].size(), 2u);
    EXPECT_EQ(all["targets"][0]["definition_id"], 51002);
    EXPECT_EQ(all["targets"][1]["definition_id"], 51001);
}

TEST(WorldTargetSession, RefusesAContainerItCannotProve) {
    const auto offset = [](const fixtures::Il2cppBuilder& b, std::uint64_t klass, const char* field) { return b.field_entry(klass, field) + 24; };
    const struct {
        const char* name;
        std::function<void(WorldKit&)> change;
        std::string reason;
        bool pending;
    } cases[] = {
        {"location key of another generation",
         [](WorldKit& k) { k.b.i32(k.world.locations[0] + 20, (3 << 16) | 8); }, std::string(wt::MSG_KEY_DIFFERS), true},
        {"identity key of another slot", [](WorldKit& k) { k.b.i32(k.world.identities[0] + 20, (4 << 16) | 7); }, std::string(wt::MSG_KEY_DIFFERS), true},
        {"channel changing", [](WorldKit& k) { k.b.u8(k.world.channel_component + 16, 1); }, std::string(wt::MSG_CHANNEL_CHANGING), true},
        {"presence flag 2", [](WorldKit& k) { k.b.u8(k.world.slot_entities[3] + 16, 2); }, std::string(wt::MSG_BOOL), false},
        {"no container", [](WorldKit& k) { k.b.u64(k.world.system + 16, 0); }, std::string(wt::MSG_CONTAINER_MISSING), true},
        {"another entity type", [](WorldKit& k) { k.b.i32(k.world.container + 16, wp::STAGE_OBJECT + 1); }, std::string(wt::MSG_NOT_STAGE_OBJECT), false},
        {"last index 65536", [](WorldKit& k) { k.b.i32(k.world.container + 20, 65536); }, std::string(wt::MSG_INDEX_DOMAIN), false},
        {"last index past the arrays", [](WorldKit& k) { k.b.i32(k.world.container + 20, 8); }, std::string(wt::MSG_TRUNCATED), false},
        {"method cache empty", [](WorldKit& k) { k.b.slot(wp::CONTAINER_CACHE, 0); }, std::string(wt::MSG_METHOD_CACHE), true},
        {"generic context empty", [](WorldKit& k) { k.b.u64(k.world.container_class + 192, 0); }, std::string(wt::MSG_RGCTX), true},
        {"context method moved",
         [](WorldKit& k) { k.b.u64(k.image.read_u64(k.world.context + 32) + 8, k.b.base() + wp::METHOD_CODE[1] + 16); },
         std::string(wt::MSG_SOURCE_METHOD) + "32", false},
        {"native probe changed", [](WorldKit& k) { k.b.u8(k.b.base() + wp::NATIVE_PROBE + 1, 0x89); },
         std::string(wt::MSG_NATIVE) + "EntityContainer.TryGetEntity", false},
        {"nonfinite position", [](WorldKit& k) { k.b.f32(k.world.locations[0] + 24, std::numeric_limits<float>::infinity()); },
         std::string(wt::MSG_NONFINITE), false},
        {"field moved",
         [&](WorldKit& k) { k.b.i32(offset(k.b, k.world.location_class, "<Position>k__BackingField"), 28); },
         std::string(wt::MSG_FIELD_CHANGED) + "PropLocationReplicated.<Position>k__BackingField", false},
        {"field count changed", [](WorldKit& k) { k.b.u16(k.world.identity_class + 288, 4); },
         std::string(wt::MSG_FIELD_COUNT) + "InteractablePropIdentityReplicated", false},
        {"two generic arguments",
         [](WorldKit& k) {
             const std::uint64_t type = k.image.read_u64(k.b.field_entry(k.world.system_class, "multipleReplicatedEntityContainer") + 8);
             k.b.u32(k.image.read_u64(k.image.read_u64(type) + 8), 2);
         },
         std::string(wt::MSG_ARGUMENT_COUNT), false},
    };
    for (const auto& c : cases) {
        WorldKit k;
        c.change(k);
        const auto call = [&] { k.read(); };
        EXPECT_EQ(c.pending ? error_text<MapReadPending>(call) : error_text<MemoryValueError>(call), c.reason) << c.name;
    }
}


TEST(WorldTargetSession, ALaterSessionOfTheProcessTakesItsClassProofsWhileTheirBytesHoldAndAnotherProcessProvesItsOwn) {
    WorldKit k;
    const auto calls_of = [&](json& out) {
        const std::size_t before = k.fake.read_calls();
        out = k.read();
        return k.fake.read_calls() - before;
    };
    // Sessions whose readers share nothing keep nothing for each other.
    json alone;
    const std::size_t unshared = calls_of(alone);
    EXPECT_EQ(calls_of(alone), unshared);
    // The proofs are kept with the class facts the sessions' readers share,
    // as the live session's readers share them.
    k.readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), k.clocked().api);
    json proven, recalled;
    const std::size_t proving = calls_of(proven);
    // The same process again: the same record in fewer reads.
    EXPECT_LT(calls_of(recalled), proving);
    EXPECT_EQ(recalled, proven);
    EXPECT_EQ(proven, alone);

    // A field moved in the same process is seen by the batched re-check.
    const std::uint64_t position = k.b.field_entry(k.world.location_class, "<Position>k__BackingField") + 24;
    k.b.i32(position, 28);
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }),
              std::string(wt::MSG_FIELD_CHANGED) + "PropLocationReplicated.<Position>k__BackingField");
    k.b.i32(position, 24);

    // Another process, whatever part of its identity differs, proves its own
    // classes in full, and one whose class differs is refused for it.
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    int copies = 0;
    for (const Case& c : {Case{"the id reused by another start", [&] { k.image.creation += 10'000'000; }},
                          Case{"another image file",
                               [&] {
                                   // The client's files lie beside its image.
                                   const fs::path copy = k.dir / ("copy" + std::to_string(++copies));
                                   fs::create_directories(copy);
                                   fs::copy(fs::path(k.image.image_path).parent_path() / "MabinogiMobile_Data", copy / "MabinogiMobile_Data",
                                            fs::copy_options::recursive);
                                   k.image.image_path = (copy / "MabinogiMobile.exe").string();
                               }},
                          Case{"another id", [&] { k.image.pid += 1; }}}) {
        SCOPED_TRACE(c.what);
        k.read();  // the process before the change has its proofs kept
        c.change();
        json fresh;
        EXPECT_EQ(calls_of(fresh), proving);
        EXPECT_EQ(fresh["targets"], proven["targets"]);
        c.change();
        k.b.i32(position, 28);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }),
                  std::string(wt::MSG_FIELD_CHANGED) + "PropLocationReplicated.<Position>k__BackingField");
        k.b.i32(position, 24);
    }
}

TEST(WorldTargetSession, AByteChangedBeforeTheEndOfTheReadMakesItPending) {
    WorldKit k;
    auto session = k.session();
    // The prop's sheet id changes once the read has passed it.
    const std::uint64_t sheet = k.world.identities[0] + 28;
    bool changed = false;
    k.fake.on_read([&](std::size_t) {
        if (!changed && !k.fake.read_log().empty() && k.fake.read_log().back().address == sheet) {
            changed = true;
            k.b.i32(sheet, 51009);
        }
    });
    EXPECT_EQ(error_text<MapReadPending>([&] { session->read_targets(nullptr, 51001); }), wt::MSG_CHANGED);
    EXPECT_TRUE(changed);
    k.fake.on_read(nullptr);
}

TEST(WorldTargetSession, ProjectionsOnTheTicksMap) {
    WorldKit k;
    json asked;
    auto session = k.session([&](MapMemorySession&, const json& map, const json& position, const mini_torvek::CharacterContext&,
                                 const json& world, const json& geo) {
        asked = {{"position", position}, {"world", world}, {"geo", geo}, {"session_id", map["session_id"]}};
        return WorldProjectionProof{json{{"confirmed", true}, {"map_position", {1, 2}}}};
    });
    const json tick = k.tick_map(*session, std::chrono::milliseconds(200));
    const json fresh = session->read_targets(tick, 51001);
    const json& target = fresh["targets"].at(0);
    EXPECT_EQ(target["projection"], json({{"confirmed", true}, {"map_position", {1, 2}}})) << target.dump();
    EXPECT_EQ(target["world_definition"], wt::channel_space(k.goal.dir.path(), 7));
    EXPECT_EQ(target["projection_map_identity"], wt::map_identity(tick));
    EXPECT_EQ(asked, json({{"position", {10.5, -3.25}}, {"world", "Tirchonaill"}, {"geo", "Tirchonaill_Geo"}, {"session_id", "session-1"}}));

    // A map 6 s old is no projection map; the targets still stand.
    const json stale = session->read_targets(k.tick_map(*session, std::chrono::seconds(6)), 51001);
    ASSERT_EQ(stale["targets"].size(), 1u);
    EXPECT_EQ(stale["targets"][0]["projection_missing"], std::string(wt::MSG_MAP_UNAVAILABLE) + std::string(wt::MSG_MAP_STALE));
    EXPECT_FALSE(stale["targets"][0].contains("projection"));

    // One failing projection only marks its own target.
    auto failing = k.session([](MapMemorySession&, const json&, const json&, const mini_torvek::CharacterContext&, const json&, const json&) -> WorldProjectionProof {
        throw MemoryValueError("current_projection_geo_mismatch");
    });
    const json refused = failing->read_targets(k.tick_map(*failing, std::chrono::milliseconds(0)), 51001);
    EXPECT_EQ(refused["targets"][0]["projection_missing"], "current_projection_geo_mismatch");
    EXPECT_EQ(refused["stable"], true);
}

struct ProviderCase : WorldKit {
    using WorldKit::WorldKit;
    json node = GoalWorld::node(0);
    json snapshot = GoalWorld::snapshot({GoalWorld::inspect(0, 51001), GoalWorld::delivery(1, 7001)});
    json frame = {{"pid", image.pid}, {"process_started_at", GoalWorld::STARTED}, {"character_id", GoalWorld::CHARACTER}, {"session_id", "session-1"}};
    int opened = 0;
    wt::WorldTargetObservationProvider provider(bool enabled = true) {
        return wt::WorldTargetObservationProvider(goal.dir.path(), enabled, [this](std::uint32_t pid) {
            ++opened;
            return std::make_unique<wt::WorldTargetSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, clocked());
        });
    }
    json call(bool enabled = true) { return provider(enabled)(json::object(), node, snapshot, frame, clock); }
};

TEST(WorldTargetProvider, OwnedRowsOfTheNodesProgram) {
    ProviderCase k;
    const json answer = k.call();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_EQ(answer["current_world_targets"].size(), 1u);
    const json& row = answer["current_world_targets"][0];
    EXPECT_EQ(row["target"]["entity_key"]["InnerKey"], 196615);
    EXPECT_EQ(row["node_id"], k.node["id"]);
    EXPECT_EQ(answer["current_world_target_observation"]["pid"], k.image.pid);
    EXPECT_EQ(answer["read_attempted"], true);
    EXPECT_FALSE(answer.contains("missing"));
    for (const char* counter : {"game_inputs", "memory_writes", "client_functions_called", "heap_scans"}) EXPECT_EQ(answer[counter], 0) << counter;
}

TEST(WorldTargetProvider, RefusalsAndEmptyReads) {
    const struct {
        const char* name;
        std::function<void(ProviderCase&)> change;
        bool enabled;
        bool ok;
        json missing;  // null: no missing key
        bool read;
    } cases[] = {
        {"another operation", [](ProviderCase& k) { k.node["op"] = "dialogue.talk"; }, true, false, nullptr, false},
        {"disabled", [](ProviderCase&) {}, false, false, {wt::MSG_DISABLED}, false},
        {"two current programs",
         [](ProviderCase& k) { k.snapshot["objective_programs"].push_back(GoalWorld::inspect(0, 51001)); }, true, false, {wt::MSG_ONE_PROGRAM}, false},
        {"frame of another process start",
         [](ProviderCase& k) { k.frame["process_started_at"] = "2026-01-02T03:04:06+00:00"; }, true, false, {wt::MSG_FRAME_OWNER}, false},
        {"frame of another character", [](ProviderCase& k) { k.frame["character_id"] = "9"; }, true, false, {wt::MSG_FRAME_OWNER}, false},
        {"frame of another session", [](ProviderCase& k) { k.frame["session_id"] = "session-2"; }, true, false, {wt::MSG_FRAME_OWNER}, false},
        {"no pid", [](ProviderCase& k) { k.frame.erase("pid"); }, true, false, {wt::MSG_PID}, false},
        {"no present prop of the definition",
         [](ProviderCase& k) { k.snapshot["objective_programs"][0] = GoalWorld::inspect(0, 51003); }, true, true, {wt::MSG_NO_PRESENT}, true},
        {"channel changing", [](ProviderCase& k) { k.b.u8(k.world.channel_component + 16, 1); }, true, false, {wt::MSG_CHANNEL_CHANGING}, true},
        {"destination channel 12 while in 7",
         [](ProviderCase& k) {
             k.snapshot["objective_programs"][0]["auto_play"] = {
                 {"available", true}, {"values", {{"ChannelName", GoalWorld::sheet_id("ChannelSheetId", 12)}}}};
         },
         true, false, {wt::MSG_CHANNEL_DIFFERS}, true},
    };
    for (const auto& c : cases) {
        ProviderCase k;
        c.change(k);
        const json answer = k.call(c.enabled);
        EXPECT_EQ(answer["ok"], c.ok) << c.name << answer.dump();
        EXPECT_EQ(answer.contains("missing") ? answer["missing"] : json(nullptr), c.missing) << c.name;
        EXPECT_EQ(answer["read_attempted"], c.read) << c.name;
        EXPECT_EQ(k.opened, c.read ? 1 : 0) << c.name;
        if (!c.ok) {
            EXPECT_EQ(answer["current_world_targets"], json::array()) << c.name;
        }
    }
}

TEST(WorldTargetProvider, AnEmptyContainerIsAReadWithoutRows) {
    fixtures::WorldTargetDesc none;
    none.used_slots = 0;  // the container's last used index is -1
    ProviderCase k(none);
    const json answer = k.call();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["current_world_targets"], json::array());
    EXPECT_EQ(answer["current_world_target_observation"]["targets"], json::array());
    EXPECT_EQ(answer["missing"], json::array({wt::MSG_NO_PRESENT}));
}

TEST(WorldTargetRevalidation, TheSelectedSlotMustStillHoldItsGeneration) {
    WorldKit k;
    const json target = k.read()["targets"][0];
    auto session = k.session();
    session->read(true);
    const std::size_t guards = session->guards().size();
    const json fresh = wt::verify_current_spawned_target(*session, target);
    EXPECT_EQ(fresh["confirmed"], true);
    EXPECT_EQ(fresh["target"]["entity_key"], target["entity_key"]);
    EXPECT_EQ(fresh["caller_final_stability_check_required"], true);
    EXPECT_GT(session->guards().size(), guards);  // the view's reads join the caller's final check
    EXPECT_TRUE(session->guards_unchanged());

    // The slot now holds a new generation of a prop of the same definition.
    k.b.u16(k.world.ages + 32 + 2 * 3, 8);
    k.b.i32(k.world.identities[0] + 20, (3 << 16) | 8);
    k.b.i32(k.world.locations[0] + 20, (3 << 16) | 8);
    EXPECT_EQ(error_text<MapReadPending>([&] { wt::verify_current_spawned_target(*session, target); }), wt::MSG_INTERACTION_GONE);
    EXPECT_FALSE(session->guards_unchanged());

    json elsewhere = target;
    elsewhere["current_channel"]["id"] = 8;
    EXPECT_EQ(error_text<MapReadPending>([&] { wt::verify_current_spawned_target(*session, elsewhere); }), wt::MSG_INTERACTION_CHANNEL);
    json unkeyed = target;
    unkeyed["entity_key"]["InnerKey"] = 1;
    EXPECT_EQ(error_text<MemoryValueError>([&] { wt::verify_current_spawned_target(*session, unkeyed); }), wt::MSG_TARGET_KEY);
    json undeclared = target;
    undeclared["domain"] = "NPC";
    EXPECT_EQ(error_text<MemoryValueError>([&] { wt::verify_current_spawned_target(*session, undeclared); }), wt::MSG_TARGET_DECLARATION);
}

// The shipped pins describe the kit's client, and a read runs on the fixture
// game process through the platform's process reads.
TEST(WorldTargetSession, ShippedPinsReadTheFixtureGame) {
    WorldKit k;
    json shipped = base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(wt::SOURCE_REF)));
    shipped.erase("provenance");
    EXPECT_EQ(shipped, k.world.pins) << k.world.pins.dump(2);
    fixtures::FixtureGame game(k.image, k.client.root);
    const json out = wt::WorldTargetSession(game.pid(), {}, {}, {nullptr, {}, nullptr, k.goal.dir.path()}).read_targets(nullptr, 51001);
    ASSERT_EQ(out["targets"].size(), 1u);
    EXPECT_EQ(out["targets"][0]["entity_key"]["InnerKey"], 196615);
    EXPECT_EQ(out["pid"], game.pid());
}

}  // namespace
}  // namespace torvek2
