// The map observation provider: the opt-in read and its status table, the
// stamps of an observed map, the layout bound from the HUD or from the map
// itself, and the map controls on the shipped movement rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/snapshot/map_observer.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_map_kit.hpp"

namespace torvek2 {
namespace map_observer_test {

using json = nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::uint32_t PID = 4242;
constexpr const char* STARTED = "2026-05-01T00:00:00+00:00";

// A session that answers one scripted snapshot, or runs `during` instead.
struct ScriptedSessions {
    json snapshot;
    std::function<void()> during;
    int opened = 0;
    int closed = 0;

    MapSessionFactory factory() {
        return [this](std::uint32_t, std::stop_token, const mini_torvek::ReaderFactory&) -> std::unique_ptr<MapReadSession> {
            ++opened;
            return std::make_unique<Session>(*this);
        };
    }

    struct Session : MapReadSession {
        explicit Session(ScriptedSessions& owner) : owner(owner) {}
        json read(bool, const json&) override {
            if (owner.during) owner.during();
            return owner.snapshot;
        }
        json reader_counters() override { return {{"reader_bytes_read", 4096}, {"reader_failures", 0}}; }
        json source_version() override { return {{"game_assembly_sha256", std::string(64, 'a')}, {"metadata_sha256", std::string(64, 'b')}}; }
        void close() override { ++owner.closed; }
        ScriptedSessions& owner;
    };
};

// An open, ready map of a 1920 x 1080 client at scale 1 with its shared
// layout: safe area from 2% to 98% of the height.
json map_snapshot(base::Clock& clock) {
    return {{"pid", PID},
            {"process_started_at", STARTED},
            {"identity", {{"character_id", "77"}}},
            {"captured_at", base::iso_utc(clock.utc_now())},
            {"map_visible", true},
            {"map_ready", true},
            {"pose", {{"layout_size_ui", {1920.0, 1080.0}}}},
            {"current_autoplay", {{"active", false}}},
            {"current_map_layout",
             {{"source", "current rooted MMMLService globals"},
              {"certainty", "confirmed"},
              {"field_guarded", true},
              {"canvas_scale", 1.0},
              {"screen_ui", {1920.0, 1080.0}},
              {"orientation_raw", 1},
              {"anchor_min", {0.0, 0.02}},
              {"anchor_max", {1.0, 0.98}},
              {"source_refs", {"kit"}}}}};
}

json owner(base::Clock& clock) {
    return {{"pid", PID}, {"hwnd", 256}, {"observed_at", base::iso_utc(clock.utc_now())}, {"source", "current_win32_client_geometry"},
            {"certainty", "confirmed"}, {"process_started_at", STARTED}};
}

json hud_layout(base::Clock& clock) {
    return {{"pid", PID},          {"viewport", {1920, 1080}},     {"safe_rect", {0.0, 0.0, 1920.0, 1080.0}},
            {"canvas_scale", 0.9}, {"orientation", "landscape"},  {"observed_at", base::iso_utc(clock.utc_now())},
            {"ui_percent", 90},    {"source", "supplied_frame_hud_pair+client_native_parent_rules"}, {"certainty", "confirmed"}};
}

// The digest of a snapshot's JSON form.
std::string digest_of(const json& snapshot) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(snapshot, style));
}

MapReadRequest allowed() {
    MapReadRequest request;
    request.allow_process_read = true;
    return request;
}

TEST(MapObservation, ConstructionRefusesAnImplicitProcessOrSession) {
    for (const json& pid : {json(0), json(-3), json("4242"), json(1.5), json()}) {
        EXPECT_THROW(MapObservationProvider(TORVEK_BIN_DIR, pid, "run"), std::invalid_argument) << pid;
    }
    EXPECT_THROW(MapObservationProvider(TORVEK_BIN_DIR, PID, ""), std::invalid_argument);
    ScriptedSessions sessions;
    MapObservationProvider provider(TORVEK_BIN_DIR, PID, "run", std::nullopt, sessions.factory());
    EXPECT_EQ(sessions.opened, 0);
}

TEST(MapObservation, StatusTable) {
    base::VirtualClock clock;
    struct Case {
        const char* what;
        json permission;
        std::function<void(ScriptedSessions&, MapObservationProvider&, MapReadRequest&)> arrange;
        const char* status;
        std::string reason;
        bool attempted;
    };
    const std::string cancelled_text(mini_torvek::MSG_QUEST_READ_CANCELLED);
    const std::vector<Case> cases = {
        {"permission false", false, {}, "blocked", "process_read_not_explicitly_enabled", false},
        {"permission as text", "true", {}, "blocked", "process_read_not_explicitly_enabled", false},
        {"permission as number", 1, {}, "blocked", "process_read_not_explicitly_enabled", false},
        {"cancelled before open", true, [](ScriptedSessions&, MapObservationProvider& p, MapReadRequest&) { p.cancel().request_stop(); }, "cancelled",
         "cancelled_before_process_open", false},
        {"cancelled during the read", true,
         [](ScriptedSessions& s, MapObservationProvider&, MapReadRequest&) {
             s.during = [] { throw mini_torvek::QuestReadCancelled(mini_torvek::MSG_QUEST_READ_CANCELLED); };
         },
         "cancelled", cancelled_text, true},
        {"cancelled after the read", true,
         [](ScriptedSessions& s, MapObservationProvider& p, MapReadRequest&) { s.during = [&p] { p.cancel().request_stop(); }; }, "cancelled",
         "cancelled_after_read", true},
        {"map changed", true,
         [](ScriptedSessions& s, MapObservationProvider&, MapReadRequest&) { s.during = [] { throw mini_torvek::MapReadPending("map_object_changed"); }; },
         "waiting", "current_map_changed_or_not_ready:map_object_changed", true},
        {"process unreadable", true,
         [](ScriptedSessions& s, MapObservationProvider&, MapReadRequest&) { s.during = [] { throw mini_torvek::MemoryOsError(5, "process_open_denied"); }; },
         "blocked", "map_read_unavailable:process_open_denied", true},
        {"another process", true, [](ScriptedSessions& s, MapObservationProvider&, MapReadRequest&) { s.snapshot["pid"] = 9; }, "blocked",
         "map_read_unavailable:map_reader_pid_changed", true},
        {"another character", true, [](ScriptedSessions&, MapObservationProvider&, MapReadRequest& r) { r.expected_character_id = "78"; }, "blocked",
         "map_reader_character_changed", true},
        {"a restarted game", true,
         [](ScriptedSessions&, MapObservationProvider&, MapReadRequest& r) { r.expected_process_started_at = "2026-05-01T00:00:09+00:00"; }, "blocked",
         "map_reader_process_restarted", true},
        {"numeric expected character", true, [](ScriptedSessions&, MapObservationProvider&, MapReadRequest& r) { r.expected_character_id = 77; },
         "observed", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSessions sessions;
        sessions.snapshot = map_snapshot(clock);
        MapObservationProvider provider(TORVEK_BIN_DIR, PID, "run", std::nullopt, sessions.factory(), {}, clock);
        MapReadRequest request;
        request.allow_process_read = c.permission;
        request.expected_process_started_at = STARTED;
        if (c.arrange) c.arrange(sessions, provider, request);
        const json result = provider.read(request);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["ok"], std::string(c.status) == "observed");
        if (!c.reason.empty()) {
            EXPECT_NE(result["reason"].dump().find(c.reason), std::string::npos) << result["reason"];
        }
        EXPECT_EQ(result["read_attempted"], c.attempted);
        EXPECT_EQ(sessions.opened, c.attempted ? 1 : 0);
        EXPECT_EQ(sessions.closed, sessions.opened);
        for (const char* counter : {"memory_writes", "game_inputs", "client_functions_called", "privilege_adjustments", "heap_scans"}) {
            EXPECT_EQ(result[counter], 0);
        }
        if (std::string(c.status) == "blocked" && c.attempted) {
            EXPECT_TRUE(result["error_type"].is_string());
        }
    }
}

TEST(MapObservation, ObservedMapIsStampedAndDigested) {
    base::VirtualClock clock;
    ScriptedSessions sessions;
    sessions.snapshot = map_snapshot(clock);
    MapObservationProvider provider(TORVEK_BIN_DIR, PID, "session-1", std::nullopt, sessions.factory(), {}, clock);
    MapReadRequest request = allowed();
    request.expected_character_id = "77";
    const json result = provider.read(request);
    ASSERT_EQ(result["status"], "observed") << result;
    EXPECT_EQ(result["reader_bytes_read"], 4096);
    EXPECT_EQ(result["source_version"]["metadata_sha256"], std::string(64, 'b'));
    const json& snapshot = result["snapshot"];
    EXPECT_EQ(snapshot["session_id"], "session-1");
    EXPECT_EQ(snapshot["certainty"], "confirmed");
    EXPECT_EQ(snapshot["observation_source"], "version-pinned-current-root-map-memory");
    EXPECT_EQ(snapshot["current_autoplay"]["character_id"], "77");
    EXPECT_EQ(snapshot["current_autoplay"]["observed_at"], snapshot["captured_at"]);
    EXPECT_EQ(snapshot["current_autoplay"]["process_started_at"], STARTED);
    EXPECT_EQ(result["planner_ready"], false);
    EXPECT_EQ(result["planner_wait_reason"], "current_window_canvas_layout_missing");
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    EXPECT_EQ(result["snapshot_sha256"], base::sha256_hex(base::dump_canonical(snapshot, style)));
    EXPECT_FALSE(snapshot.contains("controls"));

    // A snapshot holding a non-finite number cannot be digested.
    sessions.snapshot["pose"]["zoom"] = std::nan("");
    EXPECT_EQ(provider.read(allowed())["status"], "blocked");
}

TEST(MapObservation, LayoutFromTheHudOrTheMap) {
    base::VirtualClock clock;
    ScriptedSessions sessions;
    sessions.snapshot = map_snapshot(clock);
    MapObservationProvider provider(TORVEK_BIN_DIR, PID, "run", std::nullopt, sessions.factory(), {}, clock);

    // The HUD layout wins over the map's own evidence.
    MapReadRequest request = allowed();
    request.layout = hud_layout(clock);
    request.viewport = {1920, 1080};
    request.window_owner = owner(clock);
    json result = provider.read(request);
    ASSERT_EQ(result["planner_ready"], true) << result["planner_wait_reason"];
    EXPECT_FALSE(result["snapshot"].contains("layout_evidence"));
    EXPECT_EQ(result["snapshot"]["layout_source"], "supplied_frame_hud_pair+client_native_parent_rules");
    EXPECT_EQ(result["snapshot"]["safe_rect"], json::array({0.0, 0.0, 1920.0, 1080.0}));
    const json& hud_controls = result["snapshot"]["controls"];
    for (const char* role : {"map.open", "map.close", "map.world", "map.zoom_in", "map.zoom_out", "map.my_location"}) {
        EXPECT_TRUE(hud_controls.contains(role)) << role;
    }

    // Without it, the map's own layout bound to the window owner.
    request.layout = nullptr;
    result = provider.read(request);
    ASSERT_EQ(result["planner_ready"], true) << result["planner_wait_reason"];
    const json& evidence = result["snapshot"]["layout_evidence"];
    EXPECT_EQ(evidence["safe_rect"], json::array({0.0, (1 - 0.98) * 1080, 1920.0, (0.98 - 0.02) * 1080}));
    EXPECT_EQ(evidence["orientation"], "landscape");
    EXPECT_EQ(evidence["hwnd"], 256);
    EXPECT_EQ(evidence["historical_screen_padding_matches"], false);  // the shipped padding leaves no margin
    EXPECT_EQ(result["snapshot"]["control_evidence"]["coordinate_space"], "physical-client-pixels");

    // Gaps of the map's layout leave the read observed with a wait reason.
    struct Gap {
        const char* what;
        std::function<void(MapReadRequest&, json&)> change;
        const char* wait;
    };
    for (const Gap& g : std::vector<Gap>{
             {"an owner 5.2 s old", [&](MapReadRequest& r, json&) { r.window_owner["observed_at"] = base::iso_utc(clock.utc_now() - milliseconds(5200)); },
              "current_map_layout_unavailable:current_map_or_window_layout_stale"},
             {"an owner of another process", [](MapReadRequest& r, json&) { r.window_owner["pid"] = 9; },
              "current_map_layout_unavailable:current_window_owner_missing"},
             {"a viewport of another size", [](MapReadRequest& r, json&) { r.viewport = {1280, 720}; },
              "current_map_layout_unavailable:current_mmml_screen_physical_viewport_mismatch"},
             {"no shared layout", [](MapReadRequest&, json& s) { s.erase("current_map_layout"); },
              "current_map_layout_unavailable:current_mmml_layout_missing:no current shared service"},
             {"portrait raw on a wide client", [](MapReadRequest&, json& s) { s["current_map_layout"]["orientation_raw"] = 0; },
              "current_map_layout_unavailable:current_mmml_orientation_mismatch"},
             {"a stale HUD layout", [&](MapReadRequest& r, json&) {
                  r.layout = hud_layout(clock);
                  r.layout["observed_at"] = base::iso_utc(clock.utc_now() - milliseconds(5200));
              },
              "current_layout_unavailable:current_layout_stale"},
         }) {
        SCOPED_TRACE(g.what);
        MapReadRequest changed = allowed();
        changed.viewport = {1920, 1080};
        changed.window_owner = owner(clock);
        sessions.snapshot = map_snapshot(clock);
        g.change(changed, sessions.snapshot);
        result = provider.read(changed);
        EXPECT_EQ(result["status"], "observed");
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["planner_ready"], false);
        EXPECT_EQ(result["planner_wait_reason"], g.wait);
        EXPECT_FALSE(result["snapshot"].contains("controls"));
    }
}

TEST(MapObservation, ControlsFromTheMovementRules) {
    base::VirtualClock clock;
    const auto layout = [&](double s) {
        json l = hud_layout(clock);
        l["canvas_scale"] = s;
        return l;
    };
    {
        const json controls = prepared_map_controls(TORVEK_BIN_DIR, layout(0.9), PID, clock.utc_now());
        // The minimap parent of the shipped magnet, shrunk by a quarter of its side.
        const json open = controls["rectangles"]["map.open"];
        EXPECT_NEAR(open[2].get<double>(), 172 * 0.9 / 2, 1e-9);
        EXPECT_NEAR(open[0].get<double>() + open[2].get<double>(), 1920 - 150 * 0.9 - 172 * 0.9 / 4, 1e-9);
        EXPECT_EQ(controls["source_live_verified"], false);
        EXPECT_TRUE(controls["source"].is_string());
    }
    // A movement file of its own: a 40 x 30 minimap magnet and a close
    // button that may cross the right edge.
    fixtures::TempDir dir;
    fs::create_directories(dir.path() / "data");
    json rules = base::read_json_file_strict(fs::path(TORVEK_BIN_DIR) / "data/arbeit-movement-map.json");
    rules["hud_rules"]["values"]["coordinates.observation.hud.magnets"]["landscape"]["map"] = {-100, -10, 40, 30};
    rules["map_rules"]["controls"] = {{"close", {-32, 40, 64, 64}}};
    base::write_file_atomic(dir.path() / "data/arbeit-movement-map.json", rules.dump());
    const json controls = prepared_map_controls(dir.path(), layout(1.0), PID, clock.utc_now());
    EXPECT_EQ(controls["rectangles"]["map.open"], json::array({1920 - 100 - 40 + 7.5, 10 + 7.5, 25.0, 15.0}));
    EXPECT_EQ(controls["controls"]["map.close"], json::array({1920 - 32.0, 40.0}));

    rules["map_rules"]["controls"] = {{"close", {-31.75, 40, 64, 64}}};
    base::write_file_atomic(dir.path() / "data/arbeit-movement-map.json", rules.dump());
    try {
        prepared_map_controls(dir.path(), layout(1.0), PID, clock.utc_now());
        ADD_FAILURE() << "a control a quarter pixel outside the safe area was accepted";
    } catch (const MapLayoutUnavailable& e) {
        EXPECT_STREQ(e.what(), "prepared_map_controls_clipped");
    }
}

TEST(MapObservation, MalformedMovementRulesLeaveTheReadWaitingInTheirOwnWords) {
    // Each rule the layout and control steps read, malformed in a movement
    // file of its own: the read stays observed and names the refusal, never
    // a JSON look-up failure of the provider.
    base::VirtualClock clock;
    const json shipped = base::read_json_file_strict(fs::path(TORVEK_BIN_DIR) / "data/arbeit-movement-map.json");
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* wait;
    };
    for (const Case& c : std::vector<Case>{
             {"orientations as a number", [](json& r) { r["current_map_layout"]["orientation"] = 7; },
              "current_map_layout_unavailable:current_mmml_orientation_mismatch"},
             {"no layout rule at all", [](json& r) { r.erase("current_map_layout"); },
              "current_map_layout_unavailable:current_mmml_orientation_mismatch"},
             {"the screen padding as a text", [](json& r) { r["current_map_layout"]["screen_padding"] = "none"; },
              "current_map_layout_unavailable:screen padding rules need explicit source/platform/orientation fields"},
             {"a counter padding of two values",
              [](json& r) { r["current_map_layout"]["screen_padding"]["landscape"]["counter_padding_ui"] = {1, 2}; },
              "current_map_layout_unavailable:counter padding must be left/right/top/bottom UI units"},
             {"the minimap magnet as a text",
              [](json& r) { r["hud_rules"]["values"]["coordinates.observation.hud.magnets"]["landscape"]["map"] = "minimap"; },
              "current_layout_unavailable:map_rule_invalid:map_magnet"},
             {"HUD rules as a number", [](json& r) { r["hud_rules"] = 3; }, "current_layout_unavailable:map_rule_invalid:map_magnet"},
             {"the controls as a list", [](json& r) { r["map_rules"]["controls"] = json::array(); },
              "current_layout_unavailable:map_rule_invalid:controls"},
             {"no map rules", [](json& r) { r.erase("map_rules"); }, "current_layout_unavailable:map_rule_invalid:controls"},
             {"a control with a text side", [](json& r) { r["map_rules"]["controls"]["close"] = {-60, 60, "wide", 64}; },
              "current_layout_unavailable:map_rule_invalid:close"},
         }) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        fs::create_directories(dir.path() / "data");
        json rules = shipped;
        c.change(rules);
        base::write_file_atomic(dir.path() / "data/arbeit-movement-map.json", rules.dump());
        ScriptedSessions sessions;
        sessions.snapshot = map_snapshot(clock);
        MapObservationProvider provider(dir.path(), PID, "run", std::nullopt, sessions.factory(), {}, clock);
        MapReadRequest request = allowed();
        request.viewport = {1920, 1080};
        request.window_owner = owner(clock);
        const json result = provider.read(request);
        EXPECT_EQ(result["status"], "observed");
        EXPECT_EQ(result["planner_ready"], false);
        EXPECT_EQ(result["planner_wait_reason"], c.wait);
    }
}

TEST(MapObservation, MembersOfUnexpectedKindsLeaveTheReadInItsOwnWords) {
    // A snapshot or layout whose members are of unexpected kinds: the read
    // ends in one of its own statuses and reasons, never a JSON look-up
    // failure of the provider.
    base::VirtualClock clock;
    struct Case {
        const char* what;
        std::function<void(json& snapshot, MapReadRequest& request)> change;
        const char* status;
        json wait;  // the planner's wait reason of an observed read, or the reason
    };
    for (const Case& c : std::vector<Case>{
             {"an identity as a text", [](json& s, MapReadRequest&) { s["identity"] = "77"; }, "observed", nullptr},
             {"an expected character with an identity as a text",
              [](json& s, MapReadRequest& r) {
                  s["identity"] = "77";
                  r.expected_character_id = "77";
              },
              "blocked", "map_read_unavailable:map_reader_character_changed"},
             {"an auto-play state as a list", [](json& s, MapReadRequest&) { s["current_autoplay"] = json::array({1}); }, "observed", nullptr},
             {"a shared layout as a number", [](json& s, MapReadRequest&) { s["current_map_layout"] = 5; }, "observed",
              "current_map_layout_unavailable:current_mmml_layout_missing:no current shared service"},
             {"a missing layout's reason as a number",
              [](json& s, MapReadRequest&) {
                  s.erase("current_map_layout");
                  s["current_map_layout_missing"] = 3;
              },
              "observed", "current_map_layout_unavailable:current_mmml_layout_missing:no current shared service"},
             {"a capture time as a number", [](json& s, MapReadRequest&) { s["captured_at"] = 5; }, "observed",
              "current_map_layout_unavailable:current_layout_time_missing"},
             {"a ready flag as a text", [](json& s, MapReadRequest&) { s["map_ready"] = "true"; }, "observed",
              "current_map_layout_unavailable:current_map_not_ready_for_layout"},
             {"a screen as a text", [](json& s, MapReadRequest&) { s["current_map_layout"]["screen_ui"] = "1920x1080"; }, "observed",
              "current_map_layout_unavailable:current_mmml_screen_physical_viewport_mismatch"},
             {"a layout size as a text", [](json& s, MapReadRequest&) { s["pose"] = {{"layout_size_ui", "wide"}}; }, "observed",
              "current_map_layout_unavailable:current_map_image_mmml_layout_mismatch"},
             {"a pose as a list", [](json& s, MapReadRequest&) { s["pose"] = json::array({1920.0, 1080.0}); }, "observed",
              "current_map_layout_unavailable:current_map_image_mmml_layout_mismatch"},
             {"anchors as texts", [](json& s, MapReadRequest&) { s["current_map_layout"]["anchor_min"] = {"0", "0.02"}; }, "observed",
              "current_map_layout_unavailable:current_mmml_safe_area_anchors_invalid"},
             {"a viewport as a text", [](json&, MapReadRequest& r) { r.viewport = "1920x1080"; }, "observed",
              "current_map_layout_unavailable:layout_pair_missing"},
             {"an owner as a list", [](json&, MapReadRequest& r) { r.window_owner = json::array({PID}); }, "observed",
              "current_map_layout_unavailable:current_window_owner_missing"},
             {"a HUD layout whose time is a number",
              [&clock](json&, MapReadRequest& r) {
                  r.layout = hud_layout(clock);
                  r.layout["observed_at"] = 5;
              },
              "observed", "current_layout_unavailable:layout_timezone_missing"},
             {"a HUD layout whose safe area is a text",
              [&clock](json&, MapReadRequest& r) {
                  r.layout = hud_layout(clock);
                  r.layout["safe_rect"] = "all";
              },
              "observed", "current_layout_unavailable:current_safe_area_or_canvas_missing"},
         }) {
        SCOPED_TRACE(c.what);
        ScriptedSessions sessions;
        sessions.snapshot = map_snapshot(clock);
        MapReadRequest request = allowed();
        request.viewport = {1920, 1080};
        request.window_owner = owner(clock);
        c.change(sessions.snapshot, request);
        MapObservationProvider provider(TORVEK_BIN_DIR, PID, "run", std::nullopt, sessions.factory(), {}, clock);
        const json result = provider.read(request);
        EXPECT_EQ(result["status"], c.status) << result.dump();
        if (std::string(c.status) == "observed") {
            EXPECT_EQ(result["planner_ready"], c.wait.is_null());
            EXPECT_EQ(result.value("planner_wait_reason", json()), c.wait);
        } else {
            EXPECT_EQ(result["reason"], c.wait);
        }
        EXPECT_EQ(sessions.closed, 1);
    }
}

TEST(MapObservation, ReadsTheFixtureGameThroughTheEngineSession) {
    // The map image laid out on the shared service's whole screen.
    fixtures::MapDesc desc = testing::quest_map();
    desc.layout_width_ui = 1920.0f;
    desc.layout_height_ui = 1080.0f;
    testing::QuestMapKit kit(desc);
    base::VirtualClock clock;
    // The kit's movement file with the shipped layout, HUD and control rules.
    json rules = base::read_json_file_strict(kit.dir / "data/arbeit-movement-map.json");
    const json shipped = base::read_json_file_strict(fs::path(TORVEK_BIN_DIR) / "data/arbeit-movement-map.json");
    for (const char* key : {"orientation", "screen_padding"}) rules["current_map_layout"][key] = shipped["current_map_layout"][key];
    rules["hud_rules"] = shipped["hud_rules"];
    rules["map_rules"] = shipped["map_rules"];
    base::write_file_atomic(kit.dir / "data/arbeit-movement-map.json", rules.dump());
    mini_torvek::ReadSources sources = kit.sources();
    sources.clock = &clock;

    MapObservationProvider identity(kit.dir.path(), kit.image.pid, "run", std::nullopt, engine_map_sessions(sources), {}, clock);
    MapReadRequest request = allowed();
    request.include_map = false;
    const json who = identity.read(request);
    ASSERT_EQ(who["status"], "observed") << who["reason"];
    const json character = who["snapshot"]["identity"]["character_id"];
    ASSERT_FALSE(character.is_null());

    MapObservationProvider map(kit.dir.path(), kit.image.pid, "run", std::nullopt, engine_map_sessions(sources), {}, clock);
    request = allowed();
    request.expected_character_id = character;
    request.expected_process_started_at = who["snapshot"]["process_started_at"];
    request.viewport = {2880, 1620};
    request.window_owner = {{"pid", kit.image.pid}, {"hwnd", 256}, {"observed_at", base::iso_utc(clock.utc_now())},
                            {"source", "current_win32_client_geometry"}, {"certainty", "confirmed"}};
    const json result = map.read(request);
    ASSERT_EQ(result["status"], "observed") << result["reason"];
    EXPECT_GT(result["reader_bytes_read"].get<std::int64_t>(), 0);
    ASSERT_EQ(result["planner_ready"], true) << result["planner_wait_reason"];
    EXPECT_EQ(result["snapshot"]["layout_evidence"]["canvas_scale"], 1.5);
    EXPECT_TRUE(result["snapshot"]["controls"].contains("map.my_location"));
    // The digest, written from the session's marker records, is that of the
    // answer's snapshot as JSON.
    ASSERT_FALSE(result["snapshot"]["markers"].empty());
    EXPECT_EQ(result["snapshot_sha256"], digest_of(result["snapshot"]));
}

// The shipped rules on the synthetic client: the markers' digest text is the
// text of their JSON form, a detail without quest data and a selected marker
// among them.
TEST(MapObservation, TheDigestOfAShippedMapIsThatOfItsJsonForm) {
    mini_torvek::testing::MemoryKit k;
    auto character = fixtures::build_character_scene(k.b, k.client, testing::quest_character());
    fixtures::QuestDesc none;
    fixtures::build_quest_scene(k.b, character, none);
    fixtures::MapDesc desc = testing::quest_map();
    desc.runtime_elements = true;
    fixtures::MarkerDesc bare;
    bare.detail = false;
    desc.markers.push_back(bare);
    fixtures::build_map_scene(k.b, character, desc);
    mini_torvek::ReadSources shipped = k.sources();
    shipped.data_root = TORVEK_BIN_DIR;
    MapObservationProvider provider(TORVEK_BIN_DIR, k.image.pid, "run", std::nullopt, engine_map_sessions(shipped));
    const json result = provider.read(allowed());
    ASSERT_EQ(result["status"], "observed") << result["reason"];
    const json& snapshot = result["snapshot"];
    ASSERT_EQ(snapshot["markers"].size(), 4u);
    EXPECT_TRUE(snapshot["markers"][3]["detail"].is_null());
    EXPECT_EQ(snapshot["markers"][2]["detail"]["quest_autoplay"]["available"], true);
    EXPECT_TRUE(snapshot["selected"].is_object());
    EXPECT_EQ(result["snapshot_sha256"], digest_of(snapshot));
}

}  // namespace map_observer_test
}  // namespace torvek2
