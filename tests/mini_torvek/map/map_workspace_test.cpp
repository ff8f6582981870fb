// The current-map workspace: reads renew the selection token, picks turn
// into movement requests for the owner they were read for, and the query
// pages the markers that have a detail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/map/map_workspace.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json region_snapshot(int map_type = 2) {
    json markers = json::array();
    for (int i = 0; i < 6; ++i) {
        json detail = nullptr;
        if (i % 2 == 0) {
            detail = {{"title", "장소 " + std::to_string(i)}, {"marker_id", i == 4 ? "zone/Mill" : "m" + std::to_string(i)},
                      {"location_type", 1},                     {"move_enabled", true},
                      {"auto_move_enabled", i != 2},            {"npc_id", i == 0 ? json(100) : json(0)},
                      {"dungeon_id", nullptr},                  {"battlefield_id", ""},
                      {"world_position", {10.0 * i, 5.0}},     {"target_channel", 7}};
        }
        markers.push_back({{"key", "0x" + std::to_string(i)}, {"map_position", {i * 10.0, i * 1.0}}, {"detail", detail}});
    }
    return {{"pid", 4242},
            {"process_started_at", "2026-12-16T00:00:00+00:00"},
            {"identity", {{"character_id", "1001"}}},
            {"captured_at", "2026-12-16T00:00:01+00:00"},
            {"map_ready", true},
            {"world_data_key", "sample_village_a"},
            {"current_channel", 7},
            {"world_position", {1.0, 2.0}},
            {"pose", {{"world_size", 4096}, {"map_type", map_type}, {"resource", "r"}}},
            {"markers", markers}};
}

std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const MiniError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(MapWorkspace, ReadsRenewTheTokenAndClearForgets) {
    MapWorkspace w;
    EXPECT_EQ(w.summary()["message"], MSG_MAP_WORKSPACE_START);
    EXPECT_EQ(w.summary()["map_ready"], false);
    w.observe(region_snapshot());
    const json first = w.summary();
    EXPECT_EQ(first["message"], MSG_MAP_WORKSPACE_READ);
    EXPECT_EQ(first["marker_count"], 3);
    EXPECT_EQ(first["selection_token"].get<std::string>().size(), 32u);
    // A later read (also one a running move publishes) makes the old pick stale.
    json closed = region_snapshot();
    closed["map_ready"] = false;
    w.observe(closed);
    EXPECT_EQ(w.summary()["message"], MSG_MAP_WORKSPACE_CLOSED_MAP);
    w.observe(region_snapshot());
    EXPECT_EQ(refusal([&] { w.selected(first["selection_token"], "0", nullptr); }), MSG_MAP_REFRESH);
    const json token = w.summary()["selection_token"];
    EXPECT_EQ(refusal([&] { w.selected(token, "0", nullptr); }), "accepted");
    w.clear();
    EXPECT_EQ(w.summary()["selection_token"], nullptr);
    EXPECT_EQ(w.summary()["message"], MSG_MAP_WORKSPACE_CLEARED);
    EXPECT_EQ(refusal([&] { w.selected(token, "0", nullptr); }), MSG_MAP_REFRESH);
}

TEST(MapWorkspace, PicksOnTheCurrentMap) {
    MapWorkspace w;
    w.observe(region_snapshot());
    const json token = w.summary()["selection_token"];
    const struct {
        const char* name;
        json key;
        json point;
        std::string_view message;  // empty: accepted
    } cases[] = {
        {"border point", nullptr, {2048, -2048}, ""},
        {"beyond the border", nullptr, {2048.5, 0}, MSG_MAP_POINT_RANGE},
        {"marker without detail", "1", nullptr, MSG_MAP_PICK_MARKER},
        {"no such marker", "6", nullptr, MSG_MAP_PICK_MARKER},
        {"not a key", "01", nullptr, MSG_MAP_PICK_MARKER},
        {"nothing", nullptr, nullptr, MSG_MAP_PICK_MARKER},
        {"marker", "0", nullptr, ""},
    };
    for (const auto& c : cases) {
        const std::string got = refusal([&] { w.selected(token, c.key, c.point); });
        EXPECT_EQ(got, c.message.empty() ? "accepted" : std::string(c.message)) << c.name;
    }
    const MapWorkspace::Pick point = w.selected(token, nullptr, json{2048, -2048});
    EXPECT_EQ(point.request, (json{{"method", "coordinate"}, {"world_data_key", "sample_village_a"}, {"map_position", {2048.0, -2048.0}}}));
    EXPECT_EQ(point.owner, (MapOwner{4242, "2026-12-16T00:00:00+00:00", "1001"}));
    // Null, 0 and empty values of the card stay out of the goal.
    EXPECT_EQ(w.selected(token, "0", nullptr).request,
              (json{{"method", "spot"},
                    {"goal", {{"world_data_key", "sample_village_a"}, {"title", "장소 0"}, {"npc_id", 100}, {"marker_id", "m0"},
                              {"world_position", {0.0, 5.0}}, {"target_channel", 7}}}}));
    EXPECT_EQ(w.selected(token, "2", nullptr).request["goal"].count("npc_id"), 0u);

    // On the world map only a point is checked, and only for its range.
    w.observe(region_snapshot(1));
    const json world = w.summary()["selection_token"];
    EXPECT_EQ(refusal([&] { w.selected(world, "0", nullptr); }), MSG_MAP_PICK_REGION);
    EXPECT_EQ(refusal([&] { w.selected(world, nullptr, json{-2048, 0}); }), "accepted");
}

TEST(MapWorkspace, QueryPagesMarkersWithDetailKeyedByTheirPlace) {
    MapWorkspace w;
    w.observe(region_snapshot());
    const json all = w.query();
    EXPECT_EQ(all["total"], 3);
    std::vector<std::string> keys;
    for (const json& row : all["rows"]) keys.push_back(row["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "2", "4"}));  // gaps for markers without detail
    EXPECT_EQ(all["rows"][1]["auto_move_enabled"], false);
    EXPECT_EQ(all["pose"]["map_type"], 2);
    EXPECT_EQ(all["selection_token"], w.summary()["selection_token"]);

    const json search = w.query("  zone/mill ");  // title + " " + marker id, case folded
    ASSERT_EQ(search["total"], 1);
    EXPECT_EQ(search["rows"][0]["key"], "4");
    const json past = w.query("", 7, 2);
    EXPECT_EQ(past["total"], 3);
    EXPECT_TRUE(past["rows"].empty());
    EXPECT_EQ(w.query("", 1, 1)["rows"][0]["key"], "2");

    const struct {
        json search, offset, limit;
    } refused[] = {
        {std::string(201, 'a'), 0, 100}, {"", -1, 100}, {"", 0, 0}, {"", 0, 1001}, {"", 0.5, 100}, {5, 0, 100}, {"", 0, true},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(refusal([&] { w.query(c.search, c.offset, c.limit); }), MSG_MAP_QUERY) << c.search << c.offset << c.limit;
    }
    EXPECT_EQ(refusal([&] { w.query(std::string(200, 'a'), 0, 1000); }), "accepted");
    EXPECT_EQ(refusal([&] { w.query(std::string(200 * 3, '\0').replace(0, 600, [] {
                            std::string s;
                            for (int i = 0; i < 200; ++i) s += "가";
                            return s;
                        }()), 0, 1); }),
              "accepted");  // 200 characters, 600 bytes
}

}  // namespace
}  // namespace mini_torvek
