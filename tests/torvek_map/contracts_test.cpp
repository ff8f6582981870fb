// A map bundle as the page picks in it: the three-file check of a bundle
// folder, the validation of stored map-move payloads in its order, the
// uv/map transform, owners and freshness, and the live check against a map
// snapshot. Bundles are written into a temporary folder with their digests.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek_map/contracts.hpp"

namespace torvek_map {
namespace {

using nlohmann::json;

constexpr double SIZE = 4000;
const base::WallTime NOW{std::chrono::seconds{1'800'000'000}};

// A bundle of two region maps and the world map, one marker on the first.
struct BundleFolder {
    fixtures::TempDir dir;
    json manifest{{"schema", 1},
                  {"maps", {{{"resource", "TirChonaill"}, {"title", "티르 코네일"}, {"image", "assets/tir.png"}},
                            {{"resource", "Dunbarton"}, {"title", "던바튼"}, {"image", "assets/dun.png"}},
                            {{"resource", "WorldMap"}, {"title", "월드맵"}, {"image", "assets/world.png"}}}},
                  {"markers", {{{"key", "npc-deian"}, {"name", "데이안"}, {"resource", "TirChonaill"},
                                {"world_data_key", "tir"}, {"uv", {0.25, 0.75}}, {"world_position", {1, 2, 3}},
                                {"npc_id", 17}, {"marker_id", nullptr}}}}};
    json coordinates{{"schema", 1},
                     {"game_spaces", {{{"key", "tir"}}}},
                     {"maps", {{{"resource", "TirChonaill"}, {"map_type", 2}, {"world_data_key", "tir"}, {"world_size", SIZE}},
                               {{"resource", "Dunbarton"}, {"map_type", 2}, {"world_data_key", "dun"}, {"world_size", SIZE}},
                               {{"resource", "WorldMap"}, {"map_type", 1}, {"world_data_key", "world"}, {"world_size", SIZE}}}}};
    json bundle{{"schema", 1}, {"bundle_id", "synthetic-1"}, {"source_version", {{"game_assembly_sha256", "aa"}}}};

    BundleFolder() { write(); }
    std::filesystem::path root() const { return dir.path(); }
    // Writes every file, the images first so that their digests enter the rows.
    void write(const std::function<void(json& files)>& edit_files = {}) {
        for (json* rows : {&coordinates["maps"]}) {
            for (json& row : *rows) {
                const std::string name = row["resource"];
                fixtures::write_text(dir / "assets" / (name == "TirChonaill" ? "tir.png" : name == "Dunbarton" ? "dun.png" : "world.png"),
                                     "png bytes of " + name);
                row["image_sha256"] = base::sha256_hex("png bytes of " + name);
            }
        }
        fixtures::write_text(dir / "assets" / "manifest.json", manifest.dump());
        fixtures::write_text(dir / "data" / "coordinates.json", coordinates.dump());
        json files{{"assets/manifest.json", base::file_sha256(dir / "assets" / "manifest.json")},
                   {"data/coordinates.json", base::file_sha256(dir / "data" / "coordinates.json")}};
        if (edit_files) edit_files(files);
        bundle["files"] = files;
        fixtures::write_text(dir / "data" / "bundle.json", bundle.dump());
    }
};

json spot(const Atlas& atlas, json owner = nullptr) {
    return {{"kind", "map_move"},
            {"action", "walk"},
            {"method", "spot"},
            {"bundle_id", "synthetic-1"},
            {"map_module", 1},
            {"destination",
             {{"uv", {0.25, 0.75}},
              {"resource", "TirChonaill"},
              {"image_sha256", atlas.resource("TirChonaill")["image_sha256"]},
              {"expected_owner", owner},
              {"world_data_key", "tir"},
              {"marker_key", "npc-deian"}}}};
}

json snapshot(double age_seconds = 1.0) {
    const auto at = NOW - std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(age_seconds));
    return {{"pid", 4242},
            {"process_started_at", "2027-01-15T08:00:00+00:00"},
            {"identity", {{"character_id", "c-1"}}},
            {"captured_at", base::iso_utc(at)},
            {"map_ready", true},
            {"map_transition", nullptr},
            {"world_data_key", "tir"},
            {"pose", {{"resource", "TirChonaill"}, {"world_size", SIZE}, {"map_type", 2}}}};
}

std::string refusal(const std::function<void()>& action) { return fixtures::error_text<MapRequestError>(action); }

TEST(MapBundle, TheFolderHoldsExactlyItsTwoFilesWithTheirDigests) {
    const struct {
        std::string what;
        std::function<void(BundleFolder&)> change;
        std::string message;
    } cases[] = {
        {"a third file listed", [](BundleFolder& b) { b.write([&](json& f) { f["assets/extra.json"] = f["assets/manifest.json"]; }); },
         std::string(MSG_BUNDLE_FILES)},
        {"one file missing", [](BundleFolder& b) { b.write([](json& f) { f.erase("data/coordinates.json"); }); },
         std::string(MSG_BUNDLE_FILES)},
        {"a changed coordinates file",
         [](BundleFolder& b) { b.write([](json& f) { f["data/coordinates.json"] = std::string(64, '0'); }); },
         std::string(MSG_BUNDLE_INTEGRITY) + "data/coordinates.json"},
        {"schema 2", [](BundleFolder& b) { b.bundle["schema"] = 2; b.write(); }, std::string(MSG_BUNDLE_SCHEMA)},
        {"coordinates schema 2", [](BundleFolder& b) { b.coordinates["schema"] = 2; b.write(); }, std::string(MSG_COORDINATE_SCHEMA)},
    };
    for (const auto& c : cases) {
        BundleFolder b;
        c.change(b);
        EXPECT_EQ(refusal([&] { Atlas atlas(b.root()); }), c.message) << c.what;
    }
    // A manifest map without its coordinates row fails the load.
    BundleFolder b;
    b.coordinates["maps"].erase(1);
    b.write();
    EXPECT_THROW(Atlas atlas(b.root()), std::out_of_range);
}

TEST(MapBundle, LoadingMergesTheRowsTheCoordinatesWinning) {
    BundleFolder b;
    b.manifest["maps"][0]["world_data_key"] = "stale";
    b.write();
    const Atlas atlas(b.root());
    EXPECT_EQ(atlas.resource("TirChonaill")["world_data_key"], "tir");
    EXPECT_EQ(atlas.resource("TirChonaill")["title"], "티르 코네일");
    EXPECT_EQ(atlas.manifest()["game_spaces"], b.coordinates["game_spaces"]);
    EXPECT_EQ(atlas.marker("npc-deian")["name"], "데이안");
    EXPECT_EQ(refusal([&] { atlas.marker(7); }), MSG_UNKNOWN_MARKER);
    EXPECT_EQ(refusal([&] { atlas.resource("Emain"); }), MSG_UNKNOWN_RESOURCE);
}

TEST(MapTransform, UvCornersAndTheirLimits) {
    const struct {
        json uv;
        json size;
        std::optional<std::array<double, 2>> position;
        std::string_view message;
    } cases[] = {
        {{0, 0}, SIZE, std::array<double, 2>{-SIZE / 2, SIZE / 2}, ""},
        {{1, 1}, SIZE, std::array<double, 2>{SIZE / 2, -SIZE / 2}, ""},
        {{0.5, 0.5}, SIZE, std::array<double, 2>{0, 0}, ""},
        {{1.0000001, 0.5}, SIZE, std::nullopt, MSG_OUT_OF_MAP},
        {{0.5, -0.0000001}, SIZE, std::nullopt, MSG_OUT_OF_MAP},
        {{0.5, 0.5}, 0, std::nullopt, MSG_OUT_OF_MAP},
        {{0.5, 0.5}, "4000", std::nullopt, MSG_OUT_OF_MAP},
        {{0.5}, SIZE, std::nullopt, MSG_PAIR_NEEDED},
        {{0.5, 0.5, 0.5}, SIZE, std::nullopt, MSG_PAIR_NEEDED},
        {json{{"u", 0.5}}, SIZE, std::nullopt, MSG_PAIR_NEEDED},
        {{true, 0.5}, SIZE, std::nullopt, MSG_BAD_COORDINATE},
        {{"0.5", 0.5}, SIZE, std::nullopt, MSG_BAD_COORDINATE},
    };
    for (const auto& c : cases) {
        if (c.position) {
            EXPECT_EQ(uv_to_map(c.uv, c.size), *c.position) << c.uv;
        } else {
            EXPECT_EQ(refusal([&] { uv_to_map(c.uv, c.size); }), c.message) << c.uv << " " << c.size;
        }
    }
}

TEST(MapSnapshot, FreshWithinHalfASecondAheadAndFiveBehind) {
    const struct {
        json captured_at;
        bool fresh;
    } cases[] = {
        {base::iso_utc(NOW - std::chrono::seconds(5)), true},
        {base::iso_utc(NOW - std::chrono::milliseconds(5100)), false},
        {base::iso_utc(NOW + std::chrono::milliseconds(500)), true},
        {base::iso_utc(NOW + std::chrono::milliseconds(600)), false},
        {"2026-01-15T08:00:00Z", false},  // a valid time, long ago
        {"2027-01-15T08:00:00", false},   // no time zone
        {"yesterday", false},
        {1800000000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot_fresh({{"captured_at", c.captured_at}}, NOW), c.fresh) << c.captured_at;
    }
    // "Z" reads as +00:00.
    const std::string z = base::iso_utc(NOW - std::chrono::seconds(1));
    EXPECT_TRUE(snapshot_fresh({{"captured_at", z.substr(0, z.size() - 6) + "Z"}}, NOW)) << z;

    EXPECT_EQ(snapshot_owner(nullptr), nullptr);
    EXPECT_EQ(snapshot_owner(snapshot()), (json{4242, "2027-01-15T08:00:00+00:00", "c-1"}));
    for (const auto& [key, value] : {std::pair<const char*, json>{"pid", 0}, {"pid", true}, {"process_started_at", ""}}) {
        json s = snapshot();
        s[key] = value;
        EXPECT_EQ(refusal([&] { snapshot_owner(s); }), MSG_NO_OWNER) << key;
    }
}

TEST(MapPayload, ValidationRefusesInItsOrder) {
    BundleFolder b;
    const Atlas atlas(b.root());
    const struct {
        std::string what;
        std::function<void(json&)> change;
        std::string_view message;
    } cases[] = {
        {"a seventh key", [](json& p) { p["extra"] = 1; }, MSG_PAYLOAD_FORM},
        {"another bundle", [](json& p) { p["bundle_id"] = "synthetic-2"; }, MSG_OTHER_BUNDLE},
        {"a run action", [](json& p) { p["action"] = "run"; }, MSG_PLAIN_MOVES_ONLY},
        {"module 2", [](json& p) { p["map_module"] = 2; }, MSG_PLAIN_MOVES_ONLY},
        {"a spot without its marker key", [](json& p) { p["destination"].erase("marker_key"); }, MSG_DESTINATION_FORM},
        {"a coordinate with a marker key", [](json& p) { p["method"] = "coordinate"; }, MSG_DESTINATION_FORM},
        {"an unknown map", [](json& p) { p["destination"]["resource"] = "Emain"; }, MSG_UNKNOWN_RESOURCE},
        {"the world map",
         [](json& p) {
             p["destination"]["resource"] = "WorldMap";
             p["destination"]["world_data_key"] = "world";
         },
         MSG_WORLD_MAP},
        {"another region key", [](json& p) { p["destination"]["world_data_key"] = "dun"; }, MSG_WORLD_MAP},
        {"another image digest", [](json& p) { p["destination"]["image_sha256"] = std::string(64, 'a'); }, MSG_IMAGE_CHANGED},
        {"a uv off the map", [](json& p) { p["destination"]["uv"] = {1.5, 0.5}; }, MSG_OUT_OF_MAP},
        {"a spot away from its marker", [](json& p) { p["destination"]["uv"] = {0.25, 0.7}; }, MSG_SPOT_DIFFERS},
        {"an owner of two values", [](json& p) { p["destination"]["expected_owner"] = {4242, "t"}; }, MSG_OWNER_FORM},
        {"an owner with pid 0", [](json& p) { p["destination"]["expected_owner"] = {0, "t", "c"}; }, MSG_OWNER_FORM},
    };
    for (const auto& c : cases) {
        json payload = spot(atlas);
        c.change(payload);
        EXPECT_EQ(refusal([&] { atlas.validate(payload); }), c.message) << c.what;
    }
    const json good = spot(atlas, {4242, "t", "c"});
    EXPECT_EQ(atlas.validate(good), good);
}

TEST(MapPayload, AnImageChangedAfterThePickOrOutsideTheAssetsIsRefused) {
    BundleFolder b;
    const Atlas atlas(b.root());
    const json payload = spot(atlas);
    EXPECT_NO_THROW(atlas.validate(payload));
    fixtures::write_text(b.dir / "assets" / "tir.png", "png bytes of TirChonailm");  // one byte changed
    EXPECT_EQ(refusal([&] { atlas.validate(payload); }), MSG_IMAGE_HASH);

    BundleFolder outside;
    outside.manifest["maps"][0]["image"] = "data/../../tir.png";
    outside.write();
    const Atlas wandering(outside.root());
    EXPECT_EQ(refusal([&] { wandering.validate(spot(wandering)); }), MSG_ASSET_PATH);
}

TEST(MapPayload, RequestsForSpotsAndCoordinates) {
    BundleFolder b;
    const Atlas atlas(b.root());
    EXPECT_EQ(atlas.request(spot(atlas)),
              (json{{"world_data_key", "tir"}, {"title", "데이안"}, {"world_position", {1, 2, 3}}, {"npc_id", 17}}));
    const json coordinate = atlas.select("Dunbarton", {0.75, 0.25}, snapshot(), NOW);
    EXPECT_EQ(coordinate["destination"]["expected_owner"], (json{4242, "2027-01-15T08:00:00+00:00", "c-1"}));
    EXPECT_EQ(atlas.request(coordinate),
              (json{{"method", "coordinate"}, {"world_data_key", "dun"}, {"map_position", {SIZE / 4, SIZE / 4}}}));
    // A stale snapshot names no owner.
    EXPECT_EQ(atlas.select("Dunbarton", {0.75, 0.25}, snapshot(6), NOW)["destination"]["expected_owner"], nullptr);
}

TEST(MapPayload, TheLiveCheckWantsTheSameReadyMapAndOwner) {
    BundleFolder b;
    const Atlas atlas(b.root());
    const json owned = spot(atlas, {4242, "2027-01-15T08:00:00+00:00", "c-1"});
    EXPECT_EQ(atlas.verify_current(owned, snapshot(), NOW), (std::array<double, 2>{-SIZE / 4, -SIZE / 4}));
    const struct {
        std::string what;
        std::function<void(json&)> change;
        std::string_view message;
    } cases[] = {
        {"not ready", [](json& s) { s["map_ready"] = false; }, MSG_MAP_NOT_READY},
        {"in a transition", [](json& s) { s["map_transition"] = "closing"; }, MSG_MAP_NOT_READY},
        {"stale", [](json& s) { s["captured_at"] = base::iso_utc(NOW - std::chrono::seconds(6)); }, MSG_MAP_NOT_READY},
        {"another region", [](json& s) { s["world_data_key"] = "dun"; }, MSG_MAP_DIFFERS},
        {"another size", [](json& s) { s["pose"]["world_size"] = SIZE * 2; }, MSG_MAP_DIFFERS},
        {"the world map", [](json& s) { s["pose"]["map_type"] = 1; }, MSG_MAP_DIFFERS},
        {"another character", [](json& s) { s["identity"]["character_id"] = "c-2"; }, MSG_OWNER_CHANGED},
    };
    for (const auto& c : cases) {
        json s = snapshot();
        c.change(s);
        EXPECT_EQ(refusal([&] { atlas.verify_current(owned, s, NOW); }), c.message) << c.what;
    }
    // Without an expected owner any character's map will do.
    json other = snapshot();
    other["identity"]["character_id"] = "c-2";
    EXPECT_NO_THROW(atlas.verify_current(spot(atlas), other, NOW));
}

TEST(MapBundle, AnotherGameBuildIsReportedNeverBlocked) {
    BundleFolder b;
    const Atlas atlas(b.root());
    const struct {
        json observed;
        bool mismatch;
    } cases[] = {
        {nullptr, false},
        {{{"game_assembly_sha256", "aa"}, {"metadata_sha256", "bb"}}, false},
        {{{"game_assembly_sha256", "ab"}}, true},
        {json::object(), true},
    };
    for (const auto& c : cases) {
        const json status = atlas.version_status(c.observed);
        EXPECT_EQ(status["version_mismatch"], c.mismatch) << c.observed;
        EXPECT_EQ(status["blocked"], false);
        EXPECT_EQ(status["note"], c.mismatch ? MSG_VERSION_MISMATCH : MSG_VERSION_KEPT);
        EXPECT_EQ(status["bundle_id"], "synthetic-1");
    }
}

// The bundle shipped beside the program, as shipped: six maps with their
// images, the markers (the NPC "데이안" among them) and icons whose digests
// hold, and a move to every marker passes validation and the live check.
TEST(ShippedMapBundle, LoadsAndEveryMarkerIsAValidDestination) {
    const std::filesystem::path root = fixtures::shipped_resources() / "map-module" / "bundles" / "synthetic-erinn";
    const Atlas atlas(root);
    EXPECT_EQ(atlas.id(), "synthetic-erinn-1");
    EXPECT_FALSE(atlas.bundle().value("provenance", "").empty());
    std::vector<std::string> resources;
    for (const auto& [name, row] : atlas.maps()) {
        resources.push_back(name);
        std::ifstream in(root / row["image"].get<std::string>(), std::ios::binary);
        std::string head(16, '\0');
        in.read(head.data(), 16);
        EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
        EXPECT_EQ(head.substr(12, 4), "IHDR") << name;
    }
    EXPECT_EQ(resources, (std::vector<std::string>{"DugaldAisle", "Dunbarton", "EmainMacha", "Gairech", "TirChonaill", "WorldMap"}));
    EXPECT_EQ(atlas.resource("WorldMap")["map_type"], 1);
    for (const auto& [key, icon] : atlas.manifest()["icons"].items()) {
        EXPECT_EQ(base::file_sha256(root / icon["path"].get<std::string>()), icon["sha256"]) << key;
    }
    EXPECT_EQ(atlas.marker("npc-deian")["name"], "데이안");
    // The bundle was taken from the build the shipped map reader pins.
    const json layout = base::read_json_file_strict(fixtures::shipped_resources() / "ui-rules" / "map-memory-layout.json");
    EXPECT_FALSE(atlas.version_status({{"game_assembly_sha256", layout["game_assembly_sha256"]},
                                       {"metadata_sha256", layout["metadata_sha256"]}})["version_mismatch"]);

    for (const auto& [key, marker] : atlas.markers()) {
        const json& row = atlas.resource(marker["resource"]);
        const json payload{{"kind", "map_move"},
                           {"action", "walk"},
                           {"method", "spot"},
                           {"bundle_id", atlas.id()},
                           {"map_module", 1},
                           {"destination",
                            {{"uv", marker["uv"]},
                             {"resource", marker["resource"]},
                             {"image_sha256", row["image_sha256"]},
                             {"expected_owner", nullptr},
                             {"world_data_key", marker["world_data_key"]},
                             {"marker_key", key}}}};
        EXPECT_EQ(atlas.request(payload)["title"], marker["name"]) << key;
        json live = snapshot();
        live["world_data_key"] = marker["world_data_key"];
        live["pose"] = {{"resource", marker["resource"]}, {"world_size", row["world_size"]}, {"map_type", 2}};
        const auto position = atlas.verify_current(payload, live, NOW);
        // The marker's world position is its uv on the map.
        EXPECT_DOUBLE_EQ(position[0], marker["world_position"][0].get<double>()) << key;
        EXPECT_DOUBLE_EQ(position[1], marker["world_position"][2].get<double>()) << key;
    }
}

}  // namespace
}  // namespace torvek_map
