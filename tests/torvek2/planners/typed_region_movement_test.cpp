// The region walk: route points of every shape, region definitions and the
// two-stage plan on the shipped region rules and movement definitions, and
// the region rows of a map read of the fixture client.
//
// World positions placed on the current local map through the character's
// map conversion chain of the fixture client, under the shipped region
// rules: the height sample and its cell, the converter's matrix, the
// refusals of each step, the guards the projection adds to the map read,
// and the projection the world target reader attaches to its targets.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/world_target_scene.hpp"
#include "torvek2/snapshot/map_observer.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/typed_region_movement.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_map_kit.hpp"
#include "member_kinds.hpp"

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
    fixtures::MapDesc desc = testing::quest_runtime_map();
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
    EXPECT_EQ(p["source_hash"], trm::rules(TORVEK_BIN_DIR)["source_hash"]);
    EXPECT_EQ(p["source_version"], trm::rules(TORVEK_BIN_DIR)["source_version"]);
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
                         {"field_count", 18},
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

namespace kit = fixtures::quest_core;
using namespace std::chrono_literals;

// ---- route points ----

TEST(RegionRoutePoint, EachShapeGetsOnePointInside) {
    // A U: its bounding-box middle (15, 15) lies in the notch between the
    // arms; the lower band's interval (0..30 at 5) is the widest.
    const json u = {{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}};
    const struct {
        const char* what;
        json shape;
        json point;
        std::string strategy;
    } cases[] = {
        {"a ring routes between its radii, never to its centre",
         {{"$type", "RegionRingShape"}, {"center", {0, 0}}, {"innerRadius", 10}, {"outerRadius", 20}}, {15.0, 0.0},
         "source_Ring_Contains_verified_interior_radius"},
        {"a U-shaped polygon routes into the widest interval, not the notch", {{"$type", "RegionPolygonShape"}, {"points", u}}, {15.0, 5.0},
         "source_Polygon_Contains_verified_interior_interval"},
        {"a polygon holding its box middle routes there",
         {{"$type", "RegionConvexPolygonShape"}, {"points", {{0, 0}, {8, 0}, {4, 6}}}}, {4.0, 3.0}, "source_GetCenter"},
        {"a circle routes to its centre", {{"$type", "RegionCircleShape"}, {"center", {12, -4}}, {"radius", 6}}, {12.0, -4.0}, "source_GetCenter"},
        {"a point", {{"$type", "RegionPointShape"}, {"center", {1.5, 2.5}}}, {1.5, 2.5}, "source_GetCenter"},
        {"a rotated rectangle", {{"$type", "RegionRotatedRectangleShape"}, {"center", {3, 4}}, {"width", 2}, {"height", 0}}, {3.0, 4.0},
         "source_GetCenter"},
        {"an axis-aligned rectangle routes to its middle", {{"$type", "RegionAxisAlignedRectangleShape"}, {"min", {-2, 4}}, {"max", {6, 8}}},
         {2.0, 6.0}, "source_GetCenter"},
        // 0.1 + 0.2 in single precision, then halved in single precision.
        {"steps are taken in single precision", {{"$type", "RegionAxisAlignedRectangleShape"}, {"min", {0.1, 0}}, {"max", {0.2, 0}}},
         {static_cast<float>(static_cast<float>(0.1f + 0.2f) / 2.0f), 0.0}, "source_GetCenter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json r = trm::region_route_point(c.shape);
        EXPECT_EQ(r["world_position"], c.point);
        EXPECT_EQ(r["navigation_strategy"], c.strategy);
        EXPECT_EQ(r["objective_arrival_confirmed"], false);
        EXPECT_EQ(r["geometry_definition_only"], true);
    }
    // The ring's native centre stays its centre; the U's is its box middle.
    EXPECT_EQ(trm::region_route_point(cases[0].shape)["native_center"], json({0.0, 0.0}));
    EXPECT_EQ(trm::region_route_point(cases[1].shape)["native_center"], json({15.0, 15.0}));
}

TEST(RegionRoutePoint, RefusesShapesItCannotRouteInto) {
    json polygon_513 = json::array();
    for (int i = 0; i < 513; ++i) {
        const double angle = 2 * M_PI * i / 513;
        polygon_513.push_back({10 * std::cos(angle), 10 * std::sin(angle)});
    }
    json polygon_512 = polygon_513;
    polygon_512.erase(polygon_512.end() - 1);
    EXPECT_EQ(trm::region_route_point({{"$type", "RegionPolygonShape"}, {"points", polygon_512}})["navigation_strategy"], "source_GetCenter");

    const struct {
        const char* what;
        json shape;
        std::string reason;
    } cases[] = {
        {"513 vertices", {{"$type", "RegionPolygonShape"}, {"points", polygon_513}}, "region_polygon_vertices_outside_bound"},
        {"two vertices", {{"$type", "RegionPolygonShape"}, {"points", {{0, 0}, {1, 1}}}}, "region_polygon_vertices_outside_bound"},
        {"a flat polygon has no interior", {{"$type", "RegionPolygonShape"}, {"points", {{0, 0}, {4, 0}, {8, 0}}}},
         "source_polygon_interior_navigation_point_unavailable"},
        {"a negative radius", {{"$type", "RegionCircleShape"}, {"center", {0, 0}}, {"radius", -1}}, "invalid_region_circle_radius"},
        {"a negative width", {{"$type", "RegionRotatedRectangleShape"}, {"center", {0, 0}}, {"width", -1}, {"height", 1}},
         "invalid_region_rectangle_size"},
        {"a ring whose radii are equal", {{"$type", "RegionRingShape"}, {"center", {0, 0}}, {"innerRadius", 5}, {"outerRadius", 5}},
         "invalid_region_ring_radii"},
        // Far from the origin the midpoint rounds onto the outer radius.
        {"a ring too thin for single precision",
         {{"$type", "RegionRingShape"}, {"center", {0, 0}}, {"innerRadius", 16777216}, {"outerRadius", 16777218}},
         "ring_interior_float_precision_unavailable"},
        {"min above max", {{"$type", "RegionAxisAlignedRectangleShape"}, {"min", {0, 5}}, {"max", {1, 4}}}, "invalid_region_rectangle_bounds"},
        {"an unknown shape", {{"$type", "RegionCapsuleShape"}, {"center", {0, 0}}}, "region_shape_route_unsupported:RegionCapsuleShape"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { trm::region_route_point(c.shape); }), c.reason) << c.what;
    }
}

TEST(RegionRoutePoint, PolygonContainmentTakesTheExactBranchesFirst) {
    const std::vector<std::pair<float, float>> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_TRUE(trm::detail::polygon_contains(square, 5, 5));
    EXPECT_FALSE(trm::detail::polygon_contains(square, 15, 5));
    // On the height of a vertex: only the edge going up from it counts.
    EXPECT_TRUE(trm::detail::polygon_contains(square, 5, 0));
    EXPECT_FALSE(trm::detail::polygon_contains(square, 5, 10));
}

// ---- definitions and the walk, on the shipped rules ----

constexpr const char* REGION = "Tirchonaill_Square";

// The normalised operands of an arrive-at-region objective on channel 7,
// read now under the shipped client pins.
json region_operands(base::Clock& clock, const json& channel = kit::MAP_CHANNEL, const std::string& region = REGION) {
    return {{"ready", true},
            {"status", "supported"},
            {"operation", "objective.move"},
            {"data_type", trm::ARRIVE_AT_REGION},
            {"source_version", trm::rules(TORVEK_BIN_DIR)["source_version"]},
            {"scope",
             {{"quest_id", 5001},
              {"instance_id", 77},
              {"accept_time", "2026-05-01T00:10:00+00:00"},
              {"step_id", 3},
              {"step_index", 0},
              {"objective_index", 0},
              {"process_started_at", kit::PROCESS_STARTED}}},
            {"operands",
             {{"channel", {{"declared_type", "Shared.Symbols.ChannelSheetId"}, {"table_domain", "ChannelSheet"}, {"id", channel}}},
              {"region", {{"declared_type", "System.String"}, {"value", region}}}}},
            {"constraints", json::object()},
            {"session_id", kit::SESSION},
            {"character_id", kit::CHARACTER},
            {"observed_at", base::iso_utc(clock.utc_now())}};
}

struct RegionWalk : ::testing::Test {
    base::VirtualClock clock;
    fs::path data_root = TORVEK_BIN_DIR;  // another root's after a ChannelTableRoot
    json operands = region_operands(clock);
    json defined = trm::region_definition(data_root, operands);

    // The open local map of the region's world, carrying the map read's
    // projection row of the region at `at`.
    json map(const json& at = {100.0, 50.0}) {
        json m = kit::map_observation(clock, trm::rules(TORVEK_BIN_DIR)["source_version"]);
        m["geo_data_key"] = "Tirchonaill_Geo";
        json row = defined;
        row.update(json{{"confirmed", true},
                        {"source", trm::PROJECTION_SOURCE},
                        {"source_ref", trm::RULES_REF},
                        {"source_hash", trm::rules(TORVEK_BIN_DIR)["source_hash"]},
                        {"map_position", at},
                        {"observed_at", m["captured_at"]},
                        {"process_started_at", m["process_started_at"]},
                        {"character_id", kit::CHARACTER},
                        {"session_id", kit::SESSION},
                        {"definition_only", false}});
        m["typed_region_targets"] = json::array({row});
        return m;
    }
    json plan(const json& m, const json& receipt) { return trm::plan_typed_region_movement(data_root, operands, m, receipt, clock.utc_now()); }
};

TEST_F(RegionWalk, TheShippedRegionIsDefinedFromItsChannel) {
    ASSERT_EQ(defined["ready"], true) << defined.dump();
    EXPECT_EQ(defined["missing"], json::array());
    EXPECT_EQ(defined["world_data_key"], "Tirchonaill");
    EXPECT_EQ(defined["geo_data_key"], "Tirchonaill_Geo");
    EXPECT_EQ(defined["region_names"], json({"티르코네일"}));
    EXPECT_EQ(defined["world_position"], json({12.0, -4.0}));
    EXPECT_EQ(defined["channel_id"], kit::MAP_CHANNEL);
    EXPECT_EQ(defined["definition_only"], true);
    EXPECT_EQ(defined["objective_arrival_confirmed"], false);
    EXPECT_EQ(defined["arrival_policy"], trm::ARRIVAL_POLICY);
    EXPECT_EQ(defined["source_refs"][0]["asset"], "WorldData/Tirchonaill/Regions.sjon.bin");
    // The key ties receipts to this occurrence and these operands.
    json other = operands;
    other["scope"]["instance_id"] = 78;
    EXPECT_NE(trm::region_definition(data_root, other)["request_key"], defined["request_key"]);
    EXPECT_EQ(trm::region_definition(data_root, operands)["request_key"], defined["request_key"]);
}

TEST_F(RegionWalk, DefinitionGapsLeaveItUnreadyWithOneReason) {
    const struct {
        const char* what;
        std::function<void(json&)> edit;
        std::string reason;
    } cases[] = {
        {"operands not ready", [](json& o) { o["ready"] = false; }, "current_complete_typed_region_operands_required"},
        {"another operation", [](json& o) { o["operation"] = "objective.talk"; }, "current_complete_typed_region_operands_required"},
        {"another family", [](json& o) { o["data_type"] = "MM.QDBL.CodeGenerated.TalkQuestObjectiveData"; },
         "typed_region_objective_family_unsupported"},
        {"another client build", [](json& o) { o["source_version"]["metadata_sha256"] = std::string(64, '0'); }, "region_source_version_mismatch"},
        {"no accept time", [](json& o) { o["scope"].erase("accept_time"); }, "current_region_occurrence_required"},
        {"a channel as text", [](json& o) { o["operands"]["channel"]["id"] = "7"; }, "exact_ChannelSheetId_operand_required"},
        {"an empty region name", [](json& o) { o["operands"]["region"]["value"] = ""; },
         "exact_nonempty_RegionName_required_no_default_region_inference"},
        {"an unknown channel", [](json& o) { o["operands"]["channel"]["id"] = 8; }, "ChannelSheetId_definition_missing_or_ambiguous"},
        {"a name differing only in case", [](json& o) { o["operands"]["region"]["value"] = "tirchonaill_square"; },
         "exact_region_definition_missing:Tirchonaill/tirchonaill_square"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json o = operands;
        c.edit(o);
        const json d = trm::region_definition(data_root, o);
        EXPECT_EQ(d["ready"], false);
        EXPECT_EQ(d["missing"], json({c.reason}));
        EXPECT_FALSE(d.contains("world_position"));
        const json r = trm::plan_typed_region_movement(data_root, o, map(), nullptr, clock.utc_now());
        EXPECT_EQ(r["wait_reason"], "typed_region_definition_unavailable:" + c.reason);
        EXPECT_EQ(r["evidence"]["objective_arrival_confirmed"], false);
    }
}

// Movement definitions whose channel table differs from the shipped one, in
// a copy of the shipped root (the shipped world has one channel).
struct ChannelTableRoot {
    fixtures::TempDir dir;
    explicit ChannelTableRoot(const std::function<void(json& rows)>& edit, const std::function<void(std::string&)>& region_bytes = {}) {
        const fs::path shipped = TORVEK_BIN_DIR;
        json movement = json::parse(base::read_file(shipped / std::string(MOVEMENT_MAP_FILE)));
        edit(movement["descriptor_domains"]["domains"]["ChannelName"]["rows"]);
        fixtures::write_text(dir / std::string(MOVEMENT_MAP_FILE), movement.dump());
        std::string region = base::read_file(shipped / std::string(trm::RULES_REF));
        if (region_bytes) region_bytes(region);
        fixtures::write_text(dir / std::string(trm::RULES_REF), region);
    }
};

TEST_F(RegionWalk, ChannelIdsAreUnsigned32Bits) {
    ChannelTableRoot table([](json& rows) {
        json row = rows[0];
        row["id"] = 4294967295u;
        rows = json::array({row});
    });
    data_root = table.dir.path();
    // -1 names the row 2^32 - 1; 2^32 - 1 itself too.
    for (const json& channel : {json(-1), json(4294967295u)}) {
        json o = operands;
        o["operands"]["channel"]["id"] = channel;
        const json d = trm::region_definition(data_root, o);
        EXPECT_EQ(d["ready"], true) << d.dump();
        EXPECT_EQ(d["channel_id"], channel);
    }
    ChannelTableRoot twice([](json& rows) { rows.push_back(rows[0]); });
    data_root = twice.dir.path();
    EXPECT_EQ(trm::region_definition(data_root, operands)["missing"], json({"ChannelSheetId_definition_missing_or_ambiguous"}));
}

TEST_F(RegionWalk, ARegionWorldWithoutDefinitionsIsNotBundled) {
    ChannelTableRoot other([](json& rows) { rows[0]["game_space"]["world_data_key"] = "Dunbarton"; });
    data_root = other.dir.path();
    EXPECT_EQ(trm::region_definition(data_root, operands)["missing"], json({"region_asset_not_bundled:Dunbarton"}));
}

TEST_F(RegionWalk, AOneByteChangeOfTheRulesFailsEveryUse) {
    const json current = map();
    ChannelTableRoot changed([](json&) {}, [](std::string& bytes) { bytes.back() = bytes.back() == '\n' ? ' ' : '\n'; });
    data_root = changed.dir.path();
    EXPECT_EQ(trm::region_definition(data_root, operands)["missing"], json({trm::MSG_RULES_CHANGED}));
    EXPECT_EQ(trm::bind_typed_region_goal(data_root, operands, current, nullptr, clock.utc_now())["missing"], json({trm::MSG_RULES_CHANGED}));
    EXPECT_EQ(plan(current, nullptr)["wait_reason"], "typed_region_definition_unavailable:" + std::string(trm::MSG_RULES_CHANGED));
}

TEST_F(RegionWalk, TheGoalIsBoundOnlyToTheOccurrencesOwnProjection) {
    const json bound = trm::bind_typed_region_goal(data_root, operands, map(), nullptr, clock.utc_now());
    ASSERT_EQ(bound["ready"], true) << bound.dump();
    const json& goal = bound["goal"];
    EXPECT_EQ(goal["kind"], "map_position");
    EXPECT_EQ(goal["map_position"], json({100.0, 50.0}));
    EXPECT_EQ(goal["coordinate_space"], "current-map");
    EXPECT_EQ(goal["title"], REGION);
    EXPECT_EQ(goal["typed_region_scope"], operands["scope"]);
    EXPECT_EQ(goal["source_refs"].back(), json({{"path", trm::RULES_REF}, {"sha256", trm::rules(TORVEK_BIN_DIR)["source_hash"]}}));
    EXPECT_EQ(bound["objective_arrival_confirmed"], false);

    const struct {
        const char* what;
        std::function<void(json& map, json& expected)> edit;
        std::string reason;
    } cases[] = {
        {"another objective expected", [](json&, json& e) { e = {{"objective_index", 1}}; }, "current_region_expected_occurrence_mismatch"},
        {"an unconfirmed map", [](json& m, json&) { m["certainty"] = "guess"; }, "current_region_map_source_required"},
        {"a map read 6 s ago", [this](json& m, json&) { m["captured_at"] = base::iso_utc(clock.utc_now() - 6s); },
         "current_region_observation_stale"},
        {"another game session", [](json& m, json&) { m["session_id"] = "session-2"; }, "current_region_map_owner_mismatch"},
        {"no projection row", [](json& m, json&) { m["typed_region_targets"] = json::array(); }, "current_region_projection_missing_or_ambiguous"},
        {"two projection rows", [](json& m, json&) { m["typed_region_targets"].push_back(m["typed_region_targets"][0]); },
         "current_region_projection_missing_or_ambiguous"},
        {"an unready projection", [](json& m, json&) { m["typed_region_targets"][0]["ready"] = false; },
         "current_region_projection_identity_or_source_unverified"},
        {"a projection of another position", [](json& m, json&) { m["typed_region_targets"][0]["world_position"] = {12.0, -3.0}; },
         "current_region_projection_identity_or_source_unverified"},
        {"a projection of an older read", [](json& m, json&) { m["typed_region_targets"][0]["observed_at"] = "2026-05-01T00:00:00+00:00"; },
         "current_region_projection_identity_or_source_unverified"},
        {"a map of another geography", [](json& m, json&) { m["geo_data_key"] = "Other_Geo"; },
         "current_region_projection_identity_or_source_unverified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json m = map();
        json expected = nullptr;
        c.edit(m, expected);
        const json b = trm::bind_typed_region_goal(data_root, operands, m, expected, clock.utc_now());
        EXPECT_EQ(b["ready"], false);
        EXPECT_EQ(b["missing"], json({c.reason}));
        EXPECT_TRUE(b["goal"].is_null());
    }
}

TEST_F(RegionWalk, TheViewStageDrivesTheMapToTheRegionsWorld) {
    // Closed map: the map planner opens it under the view stage.
    json closed = map();
    closed["map_visible"] = false;
    const json opened = plan(closed, nullptr);
    ASSERT_EQ(opened["status"], "action") << opened.dump();
    EXPECT_EQ(opened["action"]["role"], "map.open");
    EXPECT_EQ(opened["next_receipt"]["region_stage"], "view");
    EXPECT_EQ(opened["next_receipt"]["region_request_key"], defined["request_key"]);
    EXPECT_FALSE(opened["next_receipt"].contains("region_goal"));

    // The world map: the region is picked by the channel's space name.
    json world = map();
    world["pose"]["map_type"] = 1;
    json region_marker = kit::map_marker("region", 40, 30, {{"location_type", 3}, {"title", "티르코네일"}});
    world["markers"] = json::array({region_marker});
    const json picked = plan(world, nullptr);
    ASSERT_EQ(picked["status"], "action") << picked.dump();
    EXPECT_EQ(picked["action"]["role"], "map.region");
    EXPECT_EQ(picked["evidence"]["objective_arrival_confirmed"], false);
    EXPECT_EQ(picked["evidence"]["region_name"], REGION);

    // A point receipt with the map gone is not navigated afresh.
    json point = picked["next_receipt"];
    point["region_stage"] = "point";
    point["phase"] = "select_sent";
    EXPECT_EQ(plan(world, point)["wait_reason"], "pending_region_point_navigation_unresolved");
}

TEST_F(RegionWalk, AViewReceiptIsLetGoOnlyAfterANewerFrameOfTheWorld) {
    json world = map();
    world["pose"]["map_type"] = 1;
    world["markers"] = json::array({kit::map_marker("region", 40, 30, {{"location_type", 3}, {"title", "티르코네일"}})});
    json view = plan(world, nullptr)["next_receipt"];
    ASSERT_EQ(view["phase"], "region_sent");

    // The same frame of the local map: no point stage yet.
    json local = map();
    local["captured_at"] = view["captured_at"];
    EXPECT_EQ(plan(local, view)["wait_reason"], "region_map_transition_fresh_successor_required");
    // A select receipt never lets go, even on a newer frame.
    clock.advance(1s);
    json selected = view;
    selected["phase"] = "select_sent";
    EXPECT_EQ(plan(map(), selected)["wait_reason"], "region_map_transition_fresh_successor_required");
    // A newer frame after the region input starts the point stage.
    const json pressed = plan(map(), view);
    ASSERT_EQ(pressed["status"], "action") << pressed.dump();
    EXPECT_EQ(pressed["action"]["kind"], "map_long_press");
    EXPECT_EQ(pressed["next_receipt"]["region_stage"], "point");
    EXPECT_EQ(pressed["next_receipt"]["region_goal"]["map_position"], json({100.0, 50.0}));
    EXPECT_EQ(pressed["evidence"]["region_binding"]["ready"], true);
}

TEST_F(RegionWalk, AMoveSentKeepsItsGoalAndTestsArrivalWithTheMapClosed) {
    // The long-pressed point is selected; its move button walks to the
    // region's point on channel 7.
    json m = map();
    json selected = kit::map_marker("pressed", 100, 50, kit::location_detail(json::object(), {12.0, -4.0}));
    selected["long_press"] = true;
    m["selected"] = selected;
    m["panel"] = kit::move_panel(m);
    const json moved = plan(m, nullptr);
    ASSERT_EQ(moved["action"]["role"], "map.move") << moved.dump();
    const json sent = moved["next_receipt"];
    EXPECT_EQ(sent["phase"], "move_sent");
    EXPECT_EQ(sent["region_stage"], "point");

    // Walking with the map closed and no projection: arrival is still tested.
    clock.advance(1s);
    json walking = map();
    walking["map_visible"] = false;
    walking["typed_region_targets"] = json::array();
    EXPECT_EQ(plan(walking, sent)["wait_reason"], "movement_in_flight_or_effect_unconfirmed_no_resend");
    walking["world_position"] = {12.5, -4.0};
    const json there = plan(walking, sent);
    EXPECT_EQ(there["status"], "arrived") << there.dump();
    EXPECT_EQ(there["evidence"]["objective_arrival_confirmed"], false);
    EXPECT_EQ(there["evidence"]["arrival_policy"], trm::ARRIVAL_POLICY);

    // A move receipt for another channel is not walked on.
    json elsewhere = sent;
    elsewhere["target"]["target_channel"] = 8;
    EXPECT_EQ(plan(walking, elsewhere)["wait_reason"], "pending_region_original_point_goal_required");
    // Nor one of another occurrence or another owner.
    json changed = sent;
    changed["region_request_key"] = "other";
    EXPECT_EQ(plan(walking, changed)["wait_reason"], "pending_region_occurrence_or_operands_changed");
    json owner = sent;
    owner["owner"][0] = 1;
    EXPECT_EQ(plan(walking, owner)["wait_reason"], "pending_region_map_owner_changed");
}

// Each member the walk reads of the operands, the map and its receipt, of
// every other kind, at each stage: the walk's own wait or the map planner's
// answer, never an exception and never the JSON library's message.
TEST_F(RegionWalk, AMemberOfAnotherKindIsANamedWait) {
    const std::vector<const char*> members = {
        "/operands/scope", "/operands/scope/instance_id", "/operands/source_version", "/operands/operands", "/operands/operands/channel",
        "/operands/operands/channel/id", "/operands/operands/region", "/operands/operands/region/value", "/operands/observed_at",
        "/operands/character_id", "/map/captured_at", "/map/pid", "/map/identity", "/map/pose", "/map/world_data_key", "/map/geo_data_key",
        "/map/typed_region_targets", "/map/typed_region_targets/0", "/map/typed_region_targets/0/map_position",
        "/map/typed_region_targets/0/map_position/0", "/map/typed_region_targets/0/world_position", "/map/typed_region_targets/0/scope",
        "/map/selected", "/map/selected/detail/target_channel", "/map/world_position", "/map/markers", "/receipt/region_stage",
        "/receipt/phase", "/receipt/captured_at", "/receipt/owner", "/receipt/region_goal", "/receipt/region_goal/map_position",
        "/receipt/region_goal/channel_id", "/receipt/target", "/receipt/region_request_key"};
    json world = map();
    world["pose"]["map_type"] = 1;
    world["markers"] = json::array({kit::map_marker("region", 40, 30, {{"location_type", 3}, {"title", "티르코네일"}})});
    const json view = plan(world, nullptr)["next_receipt"];
    ASSERT_EQ(view["phase"], "region_sent") << view.dump();
    json m = map();
    json selected = kit::map_marker("pressed", 100, 50, kit::location_detail(json::object(), {12.0, -4.0}));
    selected["long_press"] = true;
    m["selected"] = selected;
    m["panel"] = kit::move_panel(m);
    const json sent = plan(m, nullptr)["next_receipt"];
    ASSERT_EQ(sent["phase"], "move_sent") << sent.dump();
    clock.advance(1s);
    const struct {
        const char* name;
        json receipt;
    } stages[] = {{"no receipt", nullptr}, {"after the view", view}, {"after the move", sent}};
    for (const auto& stage : stages) {
        for (const char* member : members) {
            for (const json& value : testing::values_of_every_kind()) {
                SCOPED_TRACE(std::string(stage.name) + ": " + member + " = " + value.dump());
                json o = operands;
                json current = map();
                json receipt = stage.receipt;
                const std::string at(member);
                if (at.starts_with("/receipt")) {
                    if (receipt.is_null()) continue;
                    testing::put_at(receipt, at.substr(std::string("/receipt").size()), value);
                } else if (at.starts_with("/operands")) {
                    testing::put_at(o, at.substr(std::string("/operands").size()), value);
                } else {
                    testing::put_at(current, at.substr(std::string("/map").size()), value);
                }
                json out;
                ASSERT_NO_THROW(out = trm::plan_typed_region_movement(data_root, o, current, receipt, clock.utc_now()));
                EXPECT_TRUE(out["status"] == "waiting" || out["status"] == "action" || out["status"] == "arrived") << out.dump();
                EXPECT_FALSE(testing::names_library_message(out)) << out.dump();
                ASSERT_NO_THROW(trm::bind_typed_region_goal(data_root, o, current, operands["scope"], clock.utc_now()));
            }
        }
    }
}

TEST_F(RegionWalk, ALongPressOnAnotherChannelIsNotWalked) {
    json m = map();
    json detail = kit::location_detail(json::object(), {12.0, -4.0});
    detail["target_channel"] = 8;
    json selected = kit::map_marker("pressed", 100, 50, detail);
    selected["long_press"] = true;
    m["selected"] = selected;
    EXPECT_EQ(plan(m, nullptr)["wait_reason"], "selected_region_plain_move_channel_mismatch");
    json stranger = map();
    stranger["identity"]["character_id"] = "character-2";
    EXPECT_EQ(plan(stranger, nullptr)["wait_reason"], "current_region_map_owner_mismatch");
}

// ---- the map read's region rows, on the fixture client ----

TEST(RegionTargets, TheMapReadProjectsEachRequestInOrder) {
    base::VirtualClock clock;
    ProjectionKit k;
    fixtures::write_text(k.dir / std::string(MOVEMENT_MAP_FILE), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(MOVEMENT_MAP_FILE)));
    const json ok = region_operands(clock);
    const json unknown = region_operands(clock, kit::MAP_CHANNEL, "Nowhere");
    auto s = k.session(trm::read_region_targets);
    const json read = s->read(true, json::array({ok, unknown}));
    const json& rows = read["typed_region_targets"];
    ASSERT_EQ(rows.size(), 2u) << read.dump();
    EXPECT_EQ(rows[0]["ready"], true) << rows[0].dump();
    EXPECT_EQ(rows[0]["confirmed"], true);
    EXPECT_EQ(rows[0]["definition_only"], false);
    EXPECT_EQ(rows[0]["missing"], json::array());
    EXPECT_EQ(rows[0]["request_key"], trm::region_definition(TORVEK_BIN_DIR, ok)["request_key"]);
    EXPECT_EQ(rows[0]["world_position"], json({12.0, -4.0}));
    EXPECT_EQ(rows[0]["map_position"], trm::project_current_world_position(*s, read, {12.0, -4.0}, nullptr, "Tirchonaill", "Tirchonaill_Geo")["map_position"]);
    EXPECT_EQ(rows[0]["observed_at"], read["captured_at"]);
    EXPECT_EQ(rows[1]["ready"], false);
    EXPECT_EQ(rows[1]["confirmed"], false);
    EXPECT_EQ(rows[1]["missing"], json({"exact_region_definition_missing:Tirchonaill/Nowhere"}));
    EXPECT_EQ(rows[1]["source_hash"], trm::rules(TORVEK_BIN_DIR)["source_hash"]);

    // A failing projection marks its own row only.
    const json snapshot = read;
    json closed = snapshot;
    closed["map_ready"] = false;
    const json lone = trm::read_region_targets(*s, closed, json::array({ok}), s->current_context());
    EXPECT_EQ(lone[0]["ready"], false);
    EXPECT_EQ(lone[0]["missing"], json({trm::MSG_SETTLED_MAP}));

    // 128 requests are read; 129 fail the whole read.
    EXPECT_EQ(trm::read_region_targets(*s, snapshot, json(std::vector<json>(128, unknown)), s->current_context()).size(), 128u);
    EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { s->read(true, json(std::vector<json>(129, unknown))); }), trm::MSG_REQUEST_LIST);
    EXPECT_EQ(error_text<trm::RegionUnavailable>([&] { s->read(true, json::object()); }), trm::MSG_REQUEST_LIST);
}

// The engine's map provider with the region reader: the tick's region
// request comes back projected, and binds the walk's coordinate goal.
TEST(RegionTargets, TheEngineMapProviderCarriesThemToTheWalk) {
    ProjectionKit k;
    fixtures::write_text(k.dir / std::string(MOVEMENT_MAP_FILE), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(MOVEMENT_MAP_FILE)));
    base::VirtualClock clock;
    mini_torvek::ReadSources sources = k.sources();
    sources.clock = &clock;
    MapObservationProvider provider(k.dir.path(), k.image.pid, kit::SESSION, std::nullopt, engine_map_sessions(sources, trm::read_region_targets), {}, clock);
    MapReadRequest request;
    request.allow_process_read = true;
    request.include_map = false;
    const json who = provider.read(request)["snapshot"];
    // Operands of the character and process start the client shows.
    json operands = region_operands(clock);
    operands["scope"]["process_started_at"] = who["process_started_at"];
    operands["character_id"] = who["identity"]["character_id"];
    request.include_map = true;
    request.region_requests = json::array({operands});
    const json result = provider.read(request);
    ASSERT_EQ(result["status"], "observed") << result.dump();
    const json& map = result["snapshot"];
    ASSERT_EQ(map["typed_region_targets"].size(), 1u) << map.dump();
    const json& row = map["typed_region_targets"][0];
    EXPECT_EQ(row["ready"], true) << row.dump();

    const json bound = trm::bind_typed_region_goal(TORVEK_BIN_DIR, operands, map, nullptr, clock.utc_now());
    ASSERT_EQ(bound["ready"], true) << bound["missing"];
    EXPECT_EQ(bound["goal"]["map_position"], row["map_position"]);
    EXPECT_EQ(bound["projection"], row);
}

}  // namespace
}  // namespace torvek2
