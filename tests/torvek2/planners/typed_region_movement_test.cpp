// World positions placed on the current local map through the character's
// map conversion chain of the fixture client, under the shipped region
// rules: the height sample and its cell, the converter's matrix, the
// refusals of each step, the guards the projection adds to the map read,
// and the projection the world target reader attaches to its targets.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/world_target_scene.hpp"
#include "torvek2/planners/typed_region_movement.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/quest_map_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace trm = typed_region_movement;
namespace pp = fixtures::projection_pins;

// The shipped channel 7 of the movement definitions shows this world.
constexpr const char* WORLD = "Tirchonaill";
constexpr const char* GEO = "Tirchonaill_Geo";

fixtures::MapDesc region_map() {
    fixtures::MapDesc desc = testing::quest_map();
    desc.world_key = WORLD;
    desc.geo_key = GEO;
    return desc;
}

// The fixture client with its map and conversion chain, and a data root
// holding the shipped region rules.
struct ProjectionKit : testing::QuestMapKit {
    fixtures::ProjectionScene projection;
    explicit ProjectionKit(const fixtures::ProjectionDesc& desc = {}) : QuestMapKit(region_map()) {
        projection = fixtures::build_map_projection(b, character, map, region_map(), desc);
        fixtures::write_text(dir / std::string(trm::RULES_REF), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(trm::RULES_REF)));
    }
    // A map read of `s`, as the tick's observation.
    static json tick_map(MapMemorySession& s) {
        json map = s.read(true);
        map["session_id"] = "session-1";
        return map;
    }
    json project(const json& position, const json& world = WORLD, const json& geo = GEO) {
        auto s = session();
        const json map = tick_map(*s);
        return trm::project_current_world_position(*s, map, position, nullptr, world, geo);
    }
};

// Quantised samples 0, 1000, ... with the last cell at the top: index 0
// holds 0 and index 7 (the maximum corner) 65535.
fixtures::ProjectionDesc ramp() {
    fixtures::ProjectionDesc d;
    d.quantized_samples = {0, 1000, 2000, 3000, 4000, 5000, 6000, 65535};
    return d;
}

TEST(WorldProjection, PlacesAPositionThroughTheGamesConverter) {
    ProjectionKit k(ramp());
    const json p = k.project({10.5, -3.25});
    // Cell (1, 0); x' = ((10.5 * 0.5 + 64) + 2) * 2, y' = ((-3.25 * -0.25 + 32) - 1) * 2.
    EXPECT_EQ(p["map_position"], json({142.5, 63.625})) << p.dump();
    EXPECT_EQ(p["height_sample_index"], 1);
    EXPECT_EQ(p["height_sample_storage"], "UInt16");
    EXPECT_EQ(p["terrain_height"], static_cast<float>(1000) / 65535.0f * 100.0f - 20.0f);
    EXPECT_EQ(p["world_position"], json({10.5, -3.25}));
    EXPECT_EQ(p["confirmed"], true);
    EXPECT_EQ(p["source"], trm::PROJECTION_SOURCE);
    EXPECT_EQ(p["source_ref"], trm::RULES_REF);
    EXPECT_EQ(p["source_hash"], trm::rules()["source_hash"]);
    EXPECT_EQ(p["source_version"], trm::rules()["source_version"]);
    EXPECT_EQ(p["coordinate_space"], "current-map");
    EXPECT_EQ(p["world_data_key"], WORLD);
    EXPECT_EQ(p["geo_data_key"], GEO);
    EXPECT_EQ(p["session_id"], "session-1");
    EXPECT_EQ(p["native_calls"], 0);
    EXPECT_EQ(p["static_world_projection"], false);
    EXPECT_EQ(p["objective_arrival_confirmed"], false);
    EXPECT_EQ(p["source_roots"].size(), 4u);
    EXPECT_FALSE(p["observed_at"].is_null());
    EXPECT_FALSE(p["character_id"].is_null());
}

TEST(WorldProjection, HeightCellsAndStorage) {
    struct Case {
        const char* what;
        json position;
        bool quantized;
        std::uint64_t index;
        float height;
    };
    const Case cases[] = {
        {"the maximum edge is inside, its cell the last", {100.0, 50.0}, true, 7, 80.0f},
        {"the minimum corner: -0.5 truncates to cell 0", {-100.0, -50.0}, true, 0, -20.0f},
        {"raw single samples are taken as they are", {10.5, -3.25}, false, 1, 0.5f},
    };
    for (const Case& c : cases) {
        fixtures::ProjectionDesc desc = ramp();
        desc.quantized = c.quantized;
        ProjectionKit k(desc);
        const json p = k.project(c.position);
        EXPECT_EQ(p["height_sample_index"], c.index) << c.what;
        EXPECT_EQ(p["terrain_height"], c.height) << c.what;
        EXPECT_EQ(p["height_sample_storage"], c.quantized ? "UInt16" : "Single") << c.what;
    }
}

TEST(WorldProjection, RefusesWhatItCannotPlace) {
    struct Case {
        const char* what;
        std::function<void(fixtures::ProjectionDesc&)> desc;
        json position;
        std::string reason;
    };
    const auto none = [](fixtures::ProjectionDesc&) {};
    const Case cases[] = {
        {"beyond the maximum edge", none, {100.01, 0.0}, std::string(trm::MSG_OUTSIDE)},
        {"height data of another resolution", [](auto& d) { d.data_resolution_x = 8; }, {0.0, 0.0}, std::string(trm::MSG_DATA_BOUNDS)},
        {"no conversion component", [](auto& d) { d.present = false; }, {0.0, 0.0}, std::string(trm::MSG_NOT_PRESENT)},
        {"a disposed height source", [](auto& d) { d.disposed = true; }, {0.0, 0.0}, std::string(trm::MSG_DISPOSED)},
        {"a storage flag of 2", [](auto& d) { d.quantize_flag = 2; }, {0.0, 0.0}, std::string(trm::MSG_STORAGE_FLAG)},
        {"an empty bound", [](auto& d) { d.size_x = 0; }, {0.0, 0.0}, std::string(trm::MSG_BOUNDS)},
        {"a zero scale", [](auto& d) { d.scale = 0; }, {0.0, 0.0}, std::string(trm::MSG_MATRIX)},
        {"heights of another geography", [](auto& d) { d.geo_key = WORLD; }, {0.0, 0.0}, std::string(trm::MSG_HEIGHT_GEO)},
    };
    for (const Case& c : cases) {
        fixtures::ProjectionDesc desc;
        c.desc(desc);
        ProjectionKit k(desc);
        EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { k.project(c.position); }), c.reason) << c.what;
    }

    ProjectionKit k;
    EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { k.project({0.0, 0.0}, "Dunbarton"); }), trm::MSG_WORLD);
    EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { k.project({0.0, 0.0}, WORLD, "Dunbarton_Geo"); }), trm::MSG_GEO);
    // The converter reading another height source than the calculator's.
    k.b.u64(k.projection.converter + 16, k.projection.data);
    EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { k.project({0.0, 0.0}); }), trm::MSG_HEIGHT_SOURCE);
}

TEST(WorldProjection, OnlyASettledLocalMapWithThePinnedCode) {
    ProjectionKit k;
    auto s = k.session();
    const json map = ProjectionKit::tick_map(*s);
    const auto refused = [&](const json& m) {
        return error_text<trm::RegionUnavailable>([&] { trm::project_current_world_position(*s, m, {0.0, 0.0}, nullptr, nullptr, nullptr); });
    };
    json closed = map;
    closed["map_ready"] = false;
    EXPECT_EQ(refused(closed), trm::MSG_SETTLED_MAP);
    json world_map = map;
    world_map["pose"]["map_type"] = 1;
    EXPECT_EQ(refused(world_map), trm::MSG_SETTLED_MAP);
    json moving = map;
    moving["map_transition"] = true;
    EXPECT_EQ(refused(moving), trm::MSG_SETTLED_MAP);

    k.b.u8(k.b.base() + pp::PROBE + 3, 0x99);
    EXPECT_EQ(refused(map), std::string(trm::MSG_NATIVE) + "MapPositionCalculator.WorldPositionToMapPosition");
}

// A validation the session remembers for a narrower declaration of the
// character's class does not stand for the rules' declaration: the
// conversion component's field is validated too.
TEST(WorldProjection, ANarrowerRememberedValidationIsNotTakenForTheRules) {
    ProjectionKit k;
    auto s = k.session();
    const json map = ProjectionKit::tick_map(*s);
    const json narrow = {{"name", "SingularEntity"},
                         {"namespace", "MM.Client.Entities"},
                         {"field_count", 16},
                         {"fields", {{{"index", 14}, {"name", "IChannelIdentifierComponent"}, {"offset", 136}, {"type", {{"type_code", 28}}}}}}};
    EXPECT_FALSE(s->fields(k.character.entity_class, narrow).contains("MapConvertUIComponent"));
    const json p = trm::project_current_world_position(*s, map, {10.5, -3.25}, nullptr, WORLD, GEO);
    EXPECT_EQ(p["map_position"], json({142.5, 63.625}));
    EXPECT_TRUE(s->fields(k.character.entity_class, narrow).contains("IChannelIdentifierComponent"));
}

// Inside a map read the projection's bytes join the read's guards: a matrix
// byte changed before the read ends makes the whole read pending.
TEST(WorldProjection, AGuardedByteChangedBeforeTheMapReadEndsMakesItPending) {
    ProjectionKit k;
    bool mutate = false;
    json projected;
    auto s = k.session([&](MapMemorySession& session, const json& snapshot, const json&, const mini_torvek::CharacterContext& context) {
        projected = trm::project_current_world_position(session, snapshot, {10.5, -3.25}, &context, WORLD, GEO);
        if (mutate) k.b.f32(k.projection.converter + 24, 0.75f);  // worldToMap m[0]
        return json::array();
    });
    EXPECT_NO_THROW(s->read(true, json::array()));
    EXPECT_EQ(projected["map_position"][0], 142.5);
    mutate = true;
    EXPECT_THROW(s->read(true, json::array()), mini_torvek::MapReadPending);
}

// The world target reader on the fixture client, with the shipped pins,
// movement definitions and region rules: its present prop carries the
// game's projection on the tick's map.
TEST(WorldProjection, TheWorldTargetReaderAttachesItToItsTargets) {
    ProjectionKit k;
    fixtures::WorldTargetDesc props;
    props.props = {{.slot = 3, .generation = 7, .definition = 51001, .x = 10.5f, .y = -3.25f}};
    fixtures::build_world_target_scene(k.b, k.character, props);
    for (const std::string_view file : {world_targets::SOURCE_REF, MOVEMENT_MAP_FILE}) {
        fixtures::write_text(k.dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
    }

    world_targets::WorldTargetSession session(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, k.sources(), trm::world_projection());
    json tick = session.read(true);
    tick["certainty"] = "confirmed";
    tick["observation_source"] = "typed_map_memory";
    tick["session_id"] = "session-1";
    const json out = session.read_targets(tick, 51001);
    ASSERT_EQ(out["targets"].size(), 1u) << out.dump();
    const json& target = out["targets"][0];
    ASSERT_TRUE(target.contains("projection")) << target.dump();
    EXPECT_EQ(target["projection"]["map_position"], json({142.5, 63.625}));
    EXPECT_EQ(target["projection"]["source"], trm::PROJECTION_SOURCE);
    EXPECT_EQ(target["world_definition"]["world_data_key"], WORLD);
    EXPECT_EQ(out["stable"], true);
}

}  // namespace
}  // namespace torvek2
