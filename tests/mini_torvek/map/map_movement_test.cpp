// Mouse-only map movement: requests, marker matching and arrival as values,
// then whole moves on the shipped 1080p pool against a stand-in map that
// answers the inputs the program sent, with the receipt kept in the Store.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "map_memory_stand_in.hpp"
#include "map_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/map/map_movement.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/store/movement_catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

std::string refusal(const json& request) {
    try {
        normalise_request(request);
    } catch (const MiniError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(MapStageRequest, EveryRefusalAndTheThreeForms) {
    const json goal = {{"title", "상인"}, {"world_data_key", "sample_village_a"}};
    const struct {
        json request;
        std::string_view message;
    } refused[] = {
        {json::array(), MSG_MAP_REQUEST_FORMAT},
        {{{"method", "walk"}}, MSG_MAP_METHOD},
        {{{"destination", "npc:aran"}}, MSG_MAP_METHOD},
        {{{"method", "spot"}}, MSG_MAP_SPOT_FORMAT},
        {{{"method", "spot"}, {"destination", "npc:aran"}, {"goal", goal}}, MSG_MAP_SPOT_FORMAT},
        {{{"method", "spot"}, {"destination", "npc:nobody"}}, MSG_MAP_DESTINATION_UNKNOWN},
        {{{"method", "spot"}, {"goal", "상인"}}, MSG_MAP_GOAL_FORMAT},
        {{{"method", "spot"}, {"goal", {{"title", "상인"}, {"world_data_key", "a"}, {"colour", "red"}}}}, MSG_MAP_GOAL_FORMAT},
        {{{"method", "spot"}, {"goal", {{"title", ""}, {"world_data_key", "a"}}}}, MSG_MAP_GOAL_TITLE},
        {{{"method", "spot"}, {"goal", {{"world_data_key", "a"}}}}, MSG_MAP_GOAL_TITLE},
        {{{"method", "spot"}, {"goal", {{"title", "상인"}}}}, MSG_MAP_GOAL_REGION},
        {{{"method", "spot"}, {"goal", {{"title", "상인"}, {"world_data_key", ""}}}}, MSG_MAP_GOAL_REGION},
        {{{"method", "coordinate"}, {"map_position", {1, 2}}}, MSG_MAP_COORDINATE_FORMAT},
        {{{"method", "coordinate"}, {"map_position", {1, 2}}, {"world_data_key", "a"}, {"title", "x"}},
         MSG_MAP_COORDINATE_FORMAT},
        {{{"method", "coordinate"}, {"map_position", {1, 2}}, {"world_data_key", 5}}, MSG_MAP_COORDINATE_REGION},
    };
    fixtures::ShippedResourceScope resources;
    for (const auto& c : refused) EXPECT_EQ(refusal(c.request), c.message) << c.request.dump();
    EXPECT_ANY_THROW(normalise_request({{"method", "coordinate"}, {"map_position", {1, "x"}}, {"world_data_key", "a"}}));

    const MapMoveRequest by_catalog = normalise_request({{"method", "spot"}, {"destination", "npc:aran"}});
    EXPECT_EQ(by_catalog.method, MapMoveRequest::Method::spot);
    EXPECT_EQ(by_catalog.goal, (json{{"world_data_key", "sample_village_a"},
                                     {"npc_id", 100201},
                                     {"world_position", {1020.0, 0.0, 845.5}},
                                     {"title", "상인 아란"},
                                     {"marker_id", "npc"},
                                     {"source_destination", "npc:aran"}}));
    EXPECT_EQ(normalise_request({{"method", "spot"}, {"goal", goal}}).normal(),
              (json{{"method", "spot"}, {"goal", goal}}));
    const json coordinate =
        normalise_request({{"method", "coordinate"}, {"map_position", {3, -4}}, {"world_data_key", "a"}}).normal();
    EXPECT_EQ(coordinate,
              (json{{"method", "coordinate"},
                    {"goal", {{"world_data_key", "a"}, {"map_position", {3.0, -4.0}}, {"title", "지도 좌표 이동"}}}}));
    // The normal form a job hands its body reads back as the same request;
    // nothing else does.
    EXPECT_EQ(MapMoveRequest::from_normal(coordinate).normal(), coordinate);
    EXPECT_EQ(MapMoveRequest::from_normal(by_catalog.normal()).goal, by_catalog.goal);
    for (const json& other : {json{{"method", "coordinate"}, {"map_position", {3, -4}}, {"world_data_key", "a"}},
                              json{{"method", "walk"}, {"goal", json::object()}}, json::array()}) {
        EXPECT_EQ(fixtures::error_text([&] { MapMoveRequest::from_normal(other); }), MSG_MAP_REQUEST_FORMAT) << other;
    }
}

TEST(MapStageRequest, MarkerMatchingDecidesByTheFirstIdTheGoalCarries) {
    const json detail = {{"title", "Old  Mill"},  {"npc_id", 12},          {"dungeon_id", 0}, {"battlefield_id", nullptr},
                         {"marker_id", "zone/mill"}, {"target_channel", 7}, {"location_type", 3}};
    const json marker = {{"detail", detail}};
    const struct {
        const char* name;
        json goal;
        bool navigation;
        bool matches;
    } cases[] = {
        {"npc decides", {{"npc_id", 12}, {"title", "other"}}, false, true},
        {"npc differs though the title agrees", {{"npc_id", 13}, {"title", "old mill"}}, false, false},
        {"dungeon next", {{"dungeon_id", 0}, {"title", "x"}}, false, true},
        {"marker id suffix", {{"marker_id", "mill"}, {"title", "x"}}, false, true},
        {"marker id whole", {{"marker_id", "zone/mill"}, {"title", "x"}}, false, true},
        {"marker id fails, title saves", {{"marker_id", "barn"}, {"title", "oldmill"}}, false, true},
        {"marker id and title fail", {{"marker_id", "barn"}, {"title", "barn"}}, false, false},
        {"empty marker id falls to the title", {{"marker_id", ""}, {"title", "OLD MILL"}}, false, true},
        {"channel must agree", {{"npc_id", 12}, {"target_channel", 8}}, false, false},
        {"channel agrees", {{"npc_id", 12}, {"target_channel", 7}}, false, true},
        {"navigation by region name", {{"names", {"샘플", "old mill"}}}, true, true},
        {"navigation needs a region marker", {{"names", {"old mill"}}}, true, false},
    };
    for (const auto& c : cases) {
        json m = marker;
        if (std::string(c.name) == "navigation needs a region marker") m["detail"]["location_type"] = 1;
        EXPECT_EQ(matches_goal(m, c.goal, c.navigation), c.matches) << c.name;
    }
    // A marker without detail never matches a titled goal.
    EXPECT_FALSE(matches_goal({{"detail", nullptr}}, {{"title", "x"}}));
}

TEST(MapStageRequest, ArrivalNeedsPositionChannelAndRadius) {
    const json goal = {{"world_position", {100.0, 50.0}}, {"target_channel", 7}};
    const struct {
        const char* name;
        json position;
        json channel;
        bool arrived;
    } cases[] = {
        {"within", {101.0, 51.0}, 7, true},
        {"on the radius", {103.0, 54.0}, 7, true},  // 5 from the target
        {"beyond", {103.0, 54.1}, 7, false},
        {"another channel", {100.0, 50.0}, 8, false},
        {"no position", nullptr, 7, false},
        {"malformed", {100.0}, 7, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arrived({{"world_position", c.position}, {"current_channel", c.channel}}, goal, 5.0), c.arrived) << c.name;
    }
    EXPECT_FALSE(arrived({{"world_position", {100.0, 50.0}}, {"current_channel", 7}}, {{"world_position", {100.0, 50.0}}}));
}

// ---- whole moves ----

struct MapDesk {
    PopupDesk desk{fixtures::shipped_pool(fixtures::CLIENT_1080P)};
    StandInMap map{desk};
    std::vector<json> published;

    MapDesk() { map.sample_world(); }

    MapMovementEngine::Options options() {
        MapMovementEngine::Options o;
        o.observer_factory = [this](std::uint32_t, std::stop_token) { return std::make_unique<StandInSession>(map); };
        o.publish = [this](const json& s) { published.push_back(s); };
        return o;
    }
    std::vector<platform::RecordedInput> inputs() { return desk.g.desktop->program_inputs(); }
    int count(std::uint32_t flag) {
        int n = 0;
        for (const auto& in : inputs()) n += in.kind == platform::RecordedInput::Kind::mouse && (in.flags & flag) ? 1 : 0;
        return n;
    }
    std::vector<int> wheels() {
        std::vector<int> out;
        for (const auto& in : inputs()) {
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_WHEEL)) out.push_back(in.data);
        }
        return out;
    }
    // Every read also reaches `workspace`.
    void publish_to(MapMovementEngine::Options& o, MapWorkspace& workspace) {
        o.publish = [this, &workspace](const json& s) {
            published.push_back(s);
            workspace.observe(s);
        };
    }
    json receipt() { return desk.store.snapshot().value("map_movement_pending", json()); }
    int lines_with(std::string_view text) {
        return static_cast<int>(std::count(desk.lines.begin(), desk.lines.end(), std::string(text)));
    }
    void break_saves() { std::filesystem::create_directories(desk.store_dir.path() / "settings" / "state.tmp"); }
};

bool on_move_button(const platform::RecordedInput& in) {
    const Rect b = StandInMap::move_button();
    return in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN) &&
           in.pointer.x >= b.left() && in.pointer.x < b.right() && in.pointer.y >= b.top() && in.pointer.y < b.bottom();
}

std::string failure_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "finished";
}

TEST(MapMove, ACatalogDestinationOpensTheMapSwitchesRegionPansClicksAndArrives) {
    MapDesk d;
    d.map.region = "sample_town_b";  // another region shows when the map opens
    MapWorkspace workspace;
    auto options = d.options();
    d.publish_to(options, workspace);
    MapMovementEngine engine(d.desk.service, options);
    const json result = engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));

    EXPECT_EQ(result["state"], "arrived");
    EXPECT_EQ(result["movement_input"], "mouse-map-ui");
    EXPECT_EQ(result["character_id"], "1001");
    EXPECT_EQ(result["goal"]["world_position"], json({1020.0, 845.5}));
    EXPECT_EQ(result["goal"]["target_channel"], 7);
    EXPECT_TRUE(d.map.open);
    EXPECT_EQ(d.map.region, "sample_village_a");
    EXPECT_EQ(d.map.selected, 1u);
    EXPECT_FALSE(d.map.travelling);
    EXPECT_EQ(d.map.px, 1020.0);
    // The merchant lay beyond the touch area: at least one drag before the
    // click; every press but the drags is a click, and the move button went
    // down exactly once.
    int on_button = 0;
    for (const auto& in : d.inputs()) {
        if (on_move_button(in)) ++on_button;
    }
    EXPECT_EQ(on_button, 1);
    EXPECT_GE(d.count(platform::MOUSEEVENTF_LEFTDOWN), 5);  // open, world, region, drag(s), marker, move
    EXPECT_TRUE(d.wheels().empty());
    const json record = d.receipt();
    EXPECT_EQ(record["phase"], "arrived");
    EXPECT_EQ(record["operation"], engine.operation());
    EXPECT_EQ(record["pid"], 4242);
    EXPECT_EQ(record["character_id"], "1001");
    EXPECT_EQ(record["goal"], result["goal"]);
    // Every read reached the workspace; its summary follows the move.
    EXPECT_EQ(d.published.size(), static_cast<std::size_t>(d.map.reads));
    const json summary = workspace.summary();
    EXPECT_EQ(summary["world_position"], json({1020.0, 845.5}));
    EXPECT_EQ(summary["map_ready"], false);  // the arrival reads leave the map out
    // Waiting for the panel repeated its status text only once.
    EXPECT_LE(d.lines_with("현재 지도 이동 패널 배치 준비 중"), 1);
}

TEST(MapMove, TheSameMoveRunsOnTheMapHeldInTheGameProcess) {
    // The engine's own memory session reads the fixture game, which the
    // stand-in rewrites as it answers the inputs; the character's own id.
    MapDesk d;
    d.map.region = "sample_town_b";
    MemoryMapGame game(d.map);
    MapWorkspace workspace;
    auto options = d.options();
    options.observer_factory = [&game](std::uint32_t, std::stop_token stop) { return game.session(std::move(stop)); };
    d.publish_to(options, workspace);
    MapMovementEngine engine(d.desk.service, options);
    const json result = engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));

    EXPECT_EQ(result["state"], "arrived");
    EXPECT_EQ(result["character_id"], "1001");
    EXPECT_EQ(result["goal"]["world_position"], json({1020.0, 845.5}));
    EXPECT_EQ(result["goal"]["target_channel"], 7);
    EXPECT_EQ(d.map.region, "sample_village_a");
    EXPECT_EQ(d.map.selected, 1u);
    EXPECT_EQ(d.map.move_presses, 1);
    EXPECT_FALSE(d.map.travelling);
    int on_button = 0;
    for (const auto& in : d.inputs()) on_button += on_move_button(in) ? 1 : 0;
    EXPECT_EQ(on_button, 1);
    const json record = d.receipt();
    EXPECT_EQ(record["phase"], "arrived");
    EXPECT_EQ(record["pid"], game.pid());
    EXPECT_EQ(record["goal"], result["goal"]);
    EXPECT_EQ(d.published.size(), static_cast<std::size_t>(d.map.reads));
    EXPECT_EQ(workspace.summary()["world_position"], json({1020.0, 845.5}));
    // What the game process holds at the end: the village's map, the
    // merchant selected with its panel, the character on the card's target.
    const json last = game.session()->read(true);
    EXPECT_EQ(last["world_data_key"], "sample_village_a");
    EXPECT_EQ(last["selected"]["detail"]["npc_id"], 100201);
    EXPECT_TRUE(last["panel"].is_object());
    EXPECT_EQ(last["world_position"], json({1020.0, 845.5}));

    // A restart after the move press on the same game sends nothing at all
    // and ends with the walk the game is making.
    MapDesk again;
    again.map.restore(d.map.state());
    again.map.px = again.map.py = 0;
    again.map.travelling = true;
    again.map.open = false;
    MemoryMapGame walking(again.map);
    json sent = record;
    sent["phase"] = "move_sent";
    sent["pid"] = walking.pid();
    sent["process_started_at"] = walking.session()->read(false)["process_started_at"];
    again.desk.store.set_map_movement_pending(sent);
    auto resumed_options = again.options();
    resumed_options.observer_factory = [&walking](std::uint32_t, std::stop_token stop) { return walking.session(std::move(stop)); };
    MapMovementEngine resumed(again.desk.service, resumed_options);
    EXPECT_EQ(resumed.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}))["state"], "arrived");
    EXPECT_TRUE(again.inputs().empty());
    EXPECT_EQ(again.receipt()["phase"], "arrived");
    EXPECT_EQ(again.map.px, 1020.0);
}

// A source whose every draw is the same 64 bits: all zero puts every click
// on the low edges of its target, all ones on the high edges.
struct FixedBits final : base::RandomSource {
    std::uint64_t bits;
    explicit FixedBits(std::uint64_t b) : bits(b) {}
    std::uint64_t next_bits() override { return bits; }
};

TEST(MapMove, ClicksDrawnAtTheEdgesOfTheMapControlsStillLandOnThem) {
    // The program rounds a click point to the nearest whole pixel, which may
    // lie just outside a control's fractional edge: the map-open button's top
    // edge at y 74.2 takes a click on row 74. The game counts it; a map left
    // closed would leave the move waiting for the map without end.
    for (const std::uint64_t bits : {std::uint64_t{0}, ~std::uint64_t{0}}) {
        MapDesk d;
        d.map.region = "sample_town_b";
        FixedBits source(bits);
        d.desk.window->input_random = &source;
        MapMovementEngine engine(d.desk.service, d.options());
        EXPECT_EQ(engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}))["state"], "arrived")
            << bits;
        EXPECT_EQ(d.map.region, "sample_village_a") << bits;
    }
}

TEST(MapMove, AMoveThatCannotProgressFailsWithTheGamesStateInsteadOfWaiting) {
    MapDesk d;
    d.map.speed = 0;  // the character never walks
    MapMovementEngine engine(d.desk.service, d.options());
    const std::string failure = failure_of([&] {
        engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
    });
    EXPECT_TRUE(failure.starts_with("the move did not end within 600")) << failure;
    EXPECT_NE(failure.find("travelling=1"), std::string::npos) << failure;
    EXPECT_NE(failure.find("지도 자동 이동 중"), std::string::npos) << failure;
    // Reads on a clock that stands still end too.
    StandInSession session(d.map);
    d.map.give_up_after = 1e9;
    const std::string still = failure_of([&] {
        for (int i = 0; i <= d.map.still_reads_limit; ++i) session.read(true);
    });
    EXPECT_NE(still.find("reads without the virtual clock moving"), std::string::npos) << still;
}

TEST(MapMove, AnIdenticalPoseAfterADragGetsOneZoomOutThenFails) {
    MapDesk d;
    d.map.open = true;
    d.map.frozen = true;  // the game clamps the map at its edge
    MapMovementEngine engine(d.desk.service, d.options());
    EXPECT_EQ(failure_of([&] {
                  engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
              }),
              MSG_MAP_POSE_BLOCKED);
    EXPECT_EQ(d.wheels(), std::vector<int>{-120});
    EXPECT_EQ(d.count(platform::MOUSEEVENTF_LEFTDOWN), 1);  // one drag, never a second
    EXPECT_TRUE(d.receipt().is_null());
}

TEST(MapMove, ZoomRatioStepsTowardsTheIconRangeUnlessTheMarkerIsSelected) {
    {
        // A +120 that changes nothing fails at once.
        MapDesk d;
        d.map.open = true;
        d.map.frozen = true;
        d.map.region_markers[1].ratio_min = 2.0;
        MapMovementEngine engine(d.desk.service, d.options());
        EXPECT_EQ(failure_of([&] {
                      engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
                  }),
                  MSG_MAP_RATIO_BLOCKED);
        EXPECT_EQ(d.wheels(), std::vector<int>{120});
        EXPECT_EQ(d.count(platform::MOUSEEVENTF_LEFTDOWN), 0);
    }
    {
        // A game that zooms: four steps bring the icon into its range.
        MapDesk d;
        d.map.open = true;
        d.map.region_markers[1].ratio_min = 2.0;
        d.map.region_markers[1].x = 100;
        d.map.region_markers[1].y = 100;
        MapMovementEngine engine(d.desk.service, d.options());
        EXPECT_EQ(engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}))["state"], "arrived");
        EXPECT_EQ(d.wheels(), (std::vector<int>{120, 120, 120, 120}));
    }
    {
        // Already selected on the map: no wheel step at all.
        MapDesk d;
        d.map.open = true;
        d.map.region_markers[1].ratio_min = 2.0;
        d.map.region_markers[1].x = 100;
        d.map.selected = 1;
        MapMovementEngine engine(d.desk.service, d.options());
        EXPECT_EQ(engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}))["state"], "arrived");
        EXPECT_TRUE(d.wheels().empty());
    }
}

TEST(MapMove, CoordinatesOnTheBorderPassAndBeyondItNothingIsSent) {
    {
        MapDesk d;
        d.map.open = true;
        MapMovementEngine engine(d.desk.service, d.options());
        EXPECT_EQ(
            failure_of([&] {
                engine.run(normalise_request(
                    {{"method", "coordinate"}, {"map_position", {2048.5, 0}}, {"world_data_key", "sample_village_a"}}));
            }),
            MSG_MAP_OFF_MAP);
        EXPECT_TRUE(d.inputs().empty());
    }
    {
        MapDesk d;
        d.map.open = true;
        MapMovementEngine engine(d.desk.service, d.options());
        const json result = engine.run(normalise_request(
            {{"method", "coordinate"}, {"map_position", {-2048, 300}}, {"world_data_key", "sample_village_a"}}));
        EXPECT_EQ(result["state"], "arrived");
        EXPECT_EQ(result["goal"]["title"], "지도 좌표 이동");
        EXPECT_TRUE(d.map.long_press);
        EXPECT_NEAR((*d.map.pressed_point)[0].get<double>(), -2048, 2.0);
    }
}

TEST(MapMove, ASelectionPressInterruptedAfterItsHookIsNeverSentAgain) {
    MapDesk d;
    d.map.open = true;
    // The user nudges the pointer while the long press is held, after the
    // press began; the game had already taken the press as a selection.
    d.desk.g.desktop->on_call("mouse_event", 1, [&d](platform::VirtualDesktop& v) {
        v.user_move(d.desk.g.in(0.1), 1062, 440);
        d.map.pressed_point = json::array({100.0, 100.0});
    });
    std::vector<json> phases;
    auto options = d.options();
    options.publish = [&](const json&) {
        const json record = d.receipt();
        phases.push_back(record.is_object() ? record["phase"] : json());
        if (record.is_object() && record["phase"] == "select_sent" && !d.map.selected) {
            d.map.selected = d.map.region_markers.size();
            d.map.long_press = true;
            d.map.selected_at = d.desk.seconds();
        }
    };
    MapMovementEngine engine(d.desk.service, options);
    const json request = {{"method", "coordinate"}, {"map_position", {100, 100}}, {"world_data_key", "sample_village_a"}};
    EXPECT_EQ(engine.run(normalise_request(request))["state"], "arrived");
    int presses_at_point = 0;
    for (const auto& in : d.inputs()) {
        if ((in.flags & platform::MOUSEEVENTF_LEFTDOWN) && std::abs(in.pointer.x - 1060) <= 3 && std::abs(in.pointer.y - 440) <= 3) {
            ++presses_at_point;
        }
    }
    EXPECT_EQ(presses_at_point, 1);
    EXPECT_NE(std::find(phases.begin(), phases.end(), json("select_sent")), phases.end());
    EXPECT_TRUE(std::any_of(d.desk.lines.begin(), d.desk.lines.end(),
                            [](const std::string& l) { return l.starts_with(MSG_MAP_INTERRUPTED); }));
}

TEST(MapMove, AResumeAfterTheMovePressSendsNothingAndWaitsForArrival) {
    MapDesk d;
    const json goal = normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}).goal;
    json enriched = goal;
    enriched["world_position"] = {1020.0, 845.5};
    enriched["target_channel"] = 7;
    const json record = {{"operation", "0123456789abcdef0123456789abcdef"}, {"phase", "move_sent"},
                         {"pid", 4242},  {"process_started_at", d.map.started},
                         {"character_id", "1001"}, {"goal", enriched}};
    d.desk.store.set_map_movement_pending(record);
    // The game walks: the card was selected and the move began before the restart.
    d.map.selected = 1;
    d.map.travelling = true;
    MapMovementEngine engine(d.desk.service, d.options());
    EXPECT_EQ(engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}))["state"], "arrived");
    EXPECT_TRUE(d.inputs().empty());  // not even a map-open click
    EXPECT_FALSE(d.map.open);
    EXPECT_EQ(d.receipt()["phase"], "arrived");
    EXPECT_GT(d.map.reads, 2);

    // Another process, or another destination: refused before any input.
    const struct {
        const char* name;
        json owner_pid;
        json destination;
        std::string_view message;
    } refusals[] = {
        {"restarted game", 5151, "npc:aran", MSG_MAP_RECORD_OWNER},
        {"other destination", 4242, "npc:bora", MSG_MAP_RECORD_GOAL},
    };
    for (const auto& c : refusals) {
        MapDesk again;
        json open = record;
        open["pid"] = c.owner_pid;
        again.desk.store.set_map_movement_pending(open);
        MapMovementEngine resumed(again.desk.service, again.options());
        EXPECT_EQ(failure_of([&] {
                      resumed.run(normalise_request({{"method", "spot"}, {"destination", c.destination}}));
                  }),
                  c.message)
            << c.name;
        EXPECT_TRUE(again.inputs().empty()) << c.name;
        EXPECT_EQ(again.receipt(), open) << c.name;
    }
}

TEST(MapMove, StandingOnTheCardsTargetEndsWithoutTheMovePress) {
    MapDesk d;
    d.map.open = true;
    d.map.px = 1021;
    d.map.py = 846;
    MapMovementEngine engine(d.desk.service, d.options());
    EXPECT_EQ(engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}))["state"], "arrived");
    for (const auto& in : d.inputs()) {
        EXPECT_FALSE(on_move_button(in));
    }
    EXPECT_FALSE(d.map.travelling);
    EXPECT_EQ(d.receipt()["phase"], "arrived");
}

TEST(MapMove, AFailedSaveBeforeTheMovePressKeepsThePreviousRecordAndPressesNothing) {
    MapDesk d;
    d.map.open = true;
    d.map.region_markers[1].x = 100;
    d.map.region_markers[1].y = 100;
    // Saves fail from the moment the card's panel shows.
    auto options = d.options();
    options.publish = [&](const json& s) {
        if (s.value("panel", json()).is_object()) d.break_saves();
    };
    MapMovementEngine engine(d.desk.service, options);
    EXPECT_NE(failure_of([&] {
                  engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
              }),
              "finished");
    EXPECT_EQ(d.receipt()["phase"], "select_sent");
    for (const auto& in : d.inputs()) {
        EXPECT_FALSE(on_move_button(in));
    }
}

TEST(MapMove, OwnersAndReadFailures) {
    {
        // The pick was made for another character.
        MapDesk d;
        auto options = d.options();
        options.expected_owner = MapOwner{4242, d.map.started, "2002"};
        MapMovementEngine engine(d.desk.service, options);
        EXPECT_EQ(failure_of([&] {
                      engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
                  }),
                  MSG_MAP_EXPECTED_OWNER);
        EXPECT_TRUE(d.inputs().empty());
    }
    {
        // The character changes while the map opens.
        MapDesk d;
        auto options = d.options();
        options.publish = [&](const json&) { d.map.identity = {{"character_id", "3003"}}; };
        MapMovementEngine engine(d.desk.service, options);
        EXPECT_EQ(failure_of([&] {
                      engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
                  }),
                  MSG_MAP_OWNER_CHANGED);
    }
    {
        MapDesk d;
        d.map.pending_reads = 1;
        MapMovementEngine engine(d.desk.service, d.options());
        EXPECT_EQ(
            failure_of([&] {
                engine.run(normalise_request({{"method", "spot"}, {"destination", "npc:aran"}}));
            }),
            "지도 이동 / 지도 열기 / 상단 지역 식별 읽기 실패: 읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.");
    }
}

TEST(MapMove, TheShippedGeometryCarriesEveryKeyTheMoveReads) {
    fixtures::ShippedResourceScope resources;
    const MapMovementGeometry g = MapMovementGeometry::load();
    EXPECT_GT(g.header_height_ui, 0);
    EXPECT_GT(g.panel_width_ui, 0);
    EXPECT_GT(g.panel_move_height_ui, 0);
    EXPECT_GT(g.arrival_radius_world, 0);
    EXPECT_GT(g.long_press_margin_seconds, 0);
    EXPECT_THROW(MapMovementGeometry::from({{"header_height_ui", 1}}), MiniError);
}

}  // namespace
}  // namespace mini_torvek
