// The map module on the host side, on the shipped bundle: preparing a picked
// destination against the live owner, the version report, bundles kept by id,
// the launch only from the operating queue's dispatch, the job body on the
// map-movement stand-in with the bundle's live check, and the advisory read
// session that stands in only for the build-mismatch refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/map_bundle.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "map_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/map/map_module.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek_map/contracts.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using fixtures::error_text;
using nlohmann::json;

const fs::path SHIPPED = fixtures::shipped_map_bundle();
const json OWNER = json{4242, "2026-12-16T00:00:00+00:00", "1001"};

// The controller as the module sees it, with every gate a field.
struct FakeMapController final : MapModuleController {
    // The controller's lock, re-entered as the module re-enters it (a gate
    // asked while a request holds it).
    std::recursive_mutex mutex;
    base::VirtualClock clock_{};
    MapWorkspace space;
    bool job_running = false;
    bool dispatching = true;
    bool reading = false;
    std::vector<std::pair<json, std::string>> added;
    std::vector<json> started;
    std::function<json(AutomationService&)> body;
    MapObserverFactory base_sessions;

    std::recursive_mutex& lock() override { return mutex; }
    bool closed() override { return false; }
    bool engine_update_locked() override { return false; }
    bool ondri_editing() override { return false; }
    const OperationQueue* execution_owner() override { return nullptr; }
    bool map_read_running() override { return reading; }
    bool busy() override { return job_running; }
    void claim_queue(OperationQueue&) override {}
    void release_queue(OperationQueue&) override {}
    void dispatch_operation(const json&) override {}
    void wait_worker() override {}
    json last_operation_outcome() override { return nullptr; }
    void set_status(const std::string&) override {}
    void require_idle() override {
        if (job_running) throw MiniError("busy");
    }
    bool on_dispatch_thread() override { return dispatching; }
    json start_job(const std::string& kind, const json& payload, std::function<json(AutomationService&)> run) override {
        started.push_back({{"kind", kind}, {"payload", payload}});
        body = std::move(run);
        return {{"started", true}};
    }
    std::string queue_add(const json& payload, const std::string& title) override {
        added.emplace_back(payload, title);
        return "item-" + std::to_string(added.size());
    }
    MapWorkspace& workspace() override { return space; }
    MapObserverFactory session_factory() override { return base_sessions; }
    base::Clock& clock() override { return clock_; }

    // A live map read of the shipped first region, `age` seconds old.
    void read_live(double age = 1.0, json source_version = nullptr) {
        json snapshot{{"pid", 4242},
                      {"process_started_at", OWNER[1]},
                      {"identity", {{"character_id", "1001"}}},
                      {"captured_at", base::iso_utc(clock_.utc_now() - std::chrono::milliseconds(static_cast<int>(age * 1000)))},
                      {"map_ready", true},
                      {"markers", json::array()}};
        if (!source_version.is_null()) snapshot["source_version"] = source_version;
        space.observe(snapshot);
    }
};

// A copy of the shipped bundle that a test may change.
struct BundleCopy {
    fixtures::TempDir dir;
    fs::path root() const { return dir / "bundle"; }
    BundleCopy() { fs::copy(SHIPPED, root(), fs::copy_options::recursive); }
    // The same bundle under another id.
    void rename(const std::string& id) {
        json bundle = json::parse(fixtures::read_text(root() / "data" / "bundle.json"));
        bundle["bundle_id"] = id;
        fixtures::write_text(root() / "data" / "bundle.json", bundle.dump());
    }
};

json deian(const torvek_map::Atlas& atlas, json owner = nullptr) { return fixtures::deian_pick(atlas, std::move(owner)); }

TEST(MapModule, PreparingTakesTheLiveOwnerAndRefusesAPickOfAnotherOne) {
    FakeMapController c;
    MapModule module(c, SHIPPED);
    const auto atlas = module.atlas();
    ASSERT_EQ(atlas->marker("npc-deian")["name"], "데이안");

    // No live snapshot: a payload naming an owner is refused, one without is
    // stored with a null owner and checks none when it runs.
    EXPECT_EQ(error_text([&] { module.prepare(deian(*atlas, OWNER)); }), MSG_MAP_OWNER_SINCE_PICK);
    MapModule::Prepared p = module.prepare(deian(*atlas));
    EXPECT_EQ(p.payload["destination"]["expected_owner"], nullptr);
    EXPECT_EQ(p.title, "티르 코네일 · 데이안으로 이동");

    // A stale read is no live owner either; a fresh one is.
    c.read_live(5.1);
    EXPECT_EQ(module.prepare(deian(*atlas)).payload["destination"]["expected_owner"], nullptr);
    c.read_live(0.5);
    EXPECT_EQ(module.prepare(deian(*atlas)).payload["destination"]["expected_owner"], OWNER);
    EXPECT_EQ(module.prepare(deian(*atlas, OWNER)).payload["destination"]["expected_owner"], OWNER);
    EXPECT_EQ(error_text([&] { module.prepare(deian(*atlas, json{4242, OWNER[1], "2002"})); }), MSG_MAP_OWNER_SINCE_PICK);

    // A point pick is titled by its map and "선택 위치".
    const json point = atlas->select("Dunbarton", {0.5, 0.5}, nullptr, c.clock_.utc_now());
    EXPECT_EQ(module.prepare(point).title, "던바튼 · 선택 위치로 이동");

    // Busy: only a caller that may wait prepares.
    c.job_running = true;
    EXPECT_EQ(error_text([&] { module.prepare(deian(*atlas)); }), "busy");
    EXPECT_NO_THROW(module.prepare(deian(*atlas), true));
    EXPECT_EQ(error_text([&] { module.enqueue(deian(*atlas)); }), "busy");
    EXPECT_TRUE(c.added.empty());
    c.job_running = false;
    EXPECT_EQ(module.enqueue(deian(*atlas)), (json{{"id", "item-1"}, {"queued", true}, {"game_inputs", 0}}));
    EXPECT_EQ(c.added.at(0).second, "티르 코네일 · 데이안으로 이동");
    EXPECT_EQ(c.added.at(0).first["destination"]["expected_owner"], OWNER);
}

TEST(MapModule, StateReportsAnotherBuildWithoutBlocking) {
    FakeMapController c;
    MapModule module(c, SHIPPED);
    const json empty = module.state();
    EXPECT_EQ(empty["snapshot"], nullptr);
    EXPECT_EQ(empty["live"], false);
    EXPECT_EQ(empty["game_inputs"], 0);
    EXPECT_EQ(empty["bundle"]["version_mismatch"], false);

    const json pinned = module.atlas()->bundle()["source_version"];
    c.read_live(1.0, pinned);
    EXPECT_EQ(module.state()["bundle"]["version_mismatch"], false);
    json other = pinned;
    other["metadata_sha256"] = std::string(64, 'e');
    c.read_live(1.0, other);
    const json state = module.state();
    EXPECT_EQ(state["live"], true);
    EXPECT_EQ(state["bundle"]["version_mismatch"], true);
    EXPECT_EQ(state["bundle"]["blocked"], false);
    EXPECT_EQ(state["bundle"]["note"], torvek_map::MSG_VERSION_MISMATCH);
}

TEST(MapModule, APayloadOfAReplacedBundleStillRunsWithItsOwnBundle) {
    FakeMapController c;
    MapModule module(c, SHIPPED);
    const json old_payload = module.prepare(deian(*module.atlas())).payload;

    BundleCopy newer;
    newer.rename("synthetic-erinn-2");
    EXPECT_EQ(module.reload_bundle(newer.root())["bundle_id"], "synthetic-erinn-2");
    EXPECT_EQ(module.atlas()->id(), "synthetic-erinn-2");
    EXPECT_EQ(module.atlas_for(old_payload)->id(), "synthetic-erinn-1");
    EXPECT_NO_THROW(module.launch(old_payload));
    EXPECT_EQ(c.started.at(0)["payload"]["bundle_id"], "synthetic-erinn-1");

    json unknown = old_payload;
    unknown["bundle_id"] = "gone";
    EXPECT_EQ(error_text([&] { module.prepare(unknown); }), MSG_MAP_BUNDLE_GONE);
    // A reload waits for the controller to be idle.
    c.job_running = true;
    EXPECT_EQ(error_text([&] { module.reload_bundle(SHIPPED); }), "busy");
    EXPECT_EQ(module.atlas()->id(), "synthetic-erinn-2");
}

TEST(MapModule, LaunchRunsOnlyFromTheQueuesDispatchAndHashesTheImageAgain) {
    FakeMapController c;
    BundleCopy copy;
    MapModule module(c, copy.root());
    const json payload = module.prepare(deian(*module.atlas())).payload;

    c.dispatching = false;
    EXPECT_EQ(error_text([&] { module.launch(payload); }), MSG_MAP_QUEUE_PATH_ONLY);
    c.dispatching = true;
    c.reading = true;
    EXPECT_EQ(error_text([&] { module.launch(payload); }), MSG_MAP_AFTER_READ);
    c.reading = false;
    EXPECT_TRUE(c.started.empty());

    // One changed image byte after the pick.
    const fs::path image = copy.root() / module.atlas()->resource("TirChonaill")["image"].get<std::string>();
    std::string bytes = fixtures::read_text(image);
    bytes[bytes.size() / 2] ^= 1;
    fixtures::write_text(image, bytes);
    EXPECT_EQ(error_text([&] { module.launch(payload); }), torvek_map::MSG_IMAGE_HASH);
    EXPECT_TRUE(c.started.empty());
}

// ---- the job body on the map-movement stand-in ----

// The stand-in's reads as the game's map session gives them: stamped with the
// desk's time and naming the first region's map resource as the game does.
class BundleRegionView final : public MapSnapshotSession {
public:
    BundleRegionView(StandInMap& map, base::Clock& clock) : inner_(map), clock_(clock) {}
    json read(bool include_map) override {
        json snapshot = inner_.read(include_map);
        snapshot["captured_at"] = base::iso_utc(clock_.utc_now());
        if (snapshot.contains("pose") && snapshot["pose"]["resource"] == "tir_chonaill") {
            snapshot["pose"]["resource"] = "TirChonaill";
        }
        return snapshot;
    }

private:
    StandInSession inner_;
    base::Clock& clock_;
};

struct BundleDesk {
    PopupDesk desk{fixtures::shipped_pool(fixtures::CLIENT_1080P)};
    StandInMap map{desk};

    BundleDesk() {
        map.region = "tir_chonaill";
        map.world_size = 6000;
        map.identity = {{"character_id", "1001"}};
        map.started = OWNER[1];
        const json card = {{"title", "데이안"},      {"npc_id", 100301u},         {"marker_id", nullptr},
                           {"location_type", 1},     {"move_enabled", true},      {"auto_move_enabled", true},
                           {"move_event_approved", true}, {"label", nullptr},     {"world_position", {-750.0, -750.0}},
                           {"target_channel", 7},    {"dungeon_id", nullptr},     {"battlefield_id", nullptr}};
        map.region_markers = {{"데이안", -750, -750, card, ""}, {"노라", 0, 375, {{"title", "노라"}, {"location_type", 1}}, ""}};
    }
    MapObserverFactory sessions() {
        return [this](std::uint32_t, std::stop_token) { return std::make_unique<BundleRegionView>(map, desk.g.clock); };
    }
    json receipt() { return desk.store.snapshot().value("map_movement_pending", json()); }
};

TEST(MapModuleRun, AQueuedBundlePayloadRunsThroughLaunchAndArrives) {
    BundleDesk d;
    FakeMapController c;
    c.base_sessions = d.sessions();
    MapModule module(c, SHIPPED);
    const json payload = module.prepare(deian(*module.atlas())).payload;
    module.launch(payload);
    ASSERT_TRUE(c.body);
    EXPECT_EQ(c.started.at(0)["kind"], "map_move");

    const json result = c.body(d.desk.service);
    EXPECT_EQ(result["state"], "arrived");
    EXPECT_EQ(result["goal"]["title"], "데이안");
    EXPECT_EQ(result["goal"]["npc_id"], 100301);
    EXPECT_EQ(d.map.px, -750.0);
    EXPECT_EQ(d.receipt()["phase"], "arrived");
    // Every read of the move reached the workspace.
    EXPECT_EQ(c.space.summary()["world_position"], json({-750.0, -750.0}));
}

// The game shows another of the bundle's regions when the move starts: the
// move finds the picked region on the world map by the name the shipped
// movement catalog gives it, which is the bundle's title of that map.
TEST(MapModuleRun, AMoveFromAnotherRegionFindsThePickedRegionOnTheWorldMap) {
    BundleDesk d;
    const torvek_map::Atlas atlas(SHIPPED);
    const auto region = [&atlas](const char* resource, const char* key, double x, double y) {
        const std::string title = atlas.resource(resource).value("title", std::string());
        return StandInMarker{title, x, y, {{"title", title}, {"location_type", 3}}, key};
    };
    d.map.region = "dunbarton";
    d.map.world_markers = {region("Dunbarton", "dunbarton", -500, 0), region("TirChonaill", "tir_chonaill", 400, 200),
                           region("Gairech", "gairech", 0, -600)};
    const json result = execute(d.desk.service, deian(atlas), atlas, d.sessions(), {});
    EXPECT_EQ(result["state"], "arrived");
    EXPECT_EQ(d.map.region, "tir_chonaill");
    EXPECT_EQ(d.map.px, -750.0);
}

TEST(MapModuleRun, AFailedLiveCheckEndsTheRunWithItsTextAndKeepsTheMovementRecord) {
    {
        // The game shows the region at another size than the bundle's: the
        // check right after the region selection ends the run.
        BundleDesk d;
        d.map.world_size = 5000;
        const torvek_map::Atlas atlas(SHIPPED);
        EXPECT_EQ(error_text([&] { execute(d.desk.service, deian(atlas), atlas, d.sessions(), {}); }),
                  torvek_map::MSG_MAP_DIFFERS);
        EXPECT_EQ(d.map.selections, 0);
    }
    {
        // The character changed after the pick: the owner check ends it.
        BundleDesk d;
        d.map.identity = {{"character_id", "2002"}};
        const torvek_map::Atlas atlas(SHIPPED);
        EXPECT_NE(error_text([&] { execute(d.desk.service, deian(atlas, OWNER), atlas, d.sessions(), {}); }), "");
        EXPECT_EQ(d.map.move_presses, 0);
    }
    {
        // The map turns stale once the marker is selected: the selection's
        // check ends the run after the select press, and the record keeps
        // the phase it reached.
        BundleDesk d;
        const torvek_map::Atlas atlas(SHIPPED);
        MapObserverFactory stale = [&d](std::uint32_t, std::stop_token) -> std::unique_ptr<MapSnapshotSession> {
            struct Stale final : MapSnapshotSession {
                BundleRegionView view;
                Stale(StandInMap& map, base::Clock& clock) : view(map, clock) {}
                json read(bool include_map) override {
                    json s = view.read(include_map);
                    if (!s["selected"].is_null()) s["captured_at"] = "2000-01-01T00:00:00Z";
                    return s;
                }
            };
            return std::make_unique<Stale>(d.map, d.desk.g.clock);
        };
        EXPECT_EQ(error_text([&] { execute(d.desk.service, deian(atlas), atlas, stale, {}); }),
                  torvek_map::MSG_MAP_NOT_READY);
        EXPECT_GE(d.map.selections, 1);
        EXPECT_EQ(d.map.move_presses, 0);
        ASSERT_TRUE(d.receipt().is_object());
        EXPECT_NE(d.receipt()["phase"], "arrived");
    }
}

// ---- the advisory read session ----

struct NamedSession final : MapSnapshotSession {
    std::string name;
    explicit NamedSession(std::string n) : name(std::move(n)) {}
    json read(bool) override { return {{"from", name}}; }
};

TEST(MapAdvisorySession, OnlyTheBuildRefusalOpensAnAdvisorySession) {
    struct Case {
        std::string what;
        std::function<void()> fail;  // empty: the existing factory opens
        std::string expected;        // the session's name or the error text
    };
    const std::string rules(MSG_NO_MAP_RULES);
    const std::vector<Case> cases = {
        {"opens", {}, "existing"},
        {"the build refusal", [&] { throw MapRulesMissing(rules); }, "advisory"},
        {"the same text as a runtime error of another kind", [&] { throw MemoryRuntimeError(rules); }, rules},
        {"the same text as a plain runtime error", [&] { throw std::runtime_error(rules); }, rules},
        {"the text as a value error", [&] { throw MemoryValueError(rules); }, rules},
        {"the text as an argument error", [&] { throw std::invalid_argument(rules); }, rules},
        {"another runtime error", [] { throw MemoryRuntimeError("게임 프로세스를 열 수 없습니다."); }, "게임 프로세스를 열 수 없습니다."},
    };
    for (const Case& c : cases) {
        int advisory_opens = 0;
        MapObserverFactory existing = [&c](std::uint32_t, std::stop_token) -> std::unique_ptr<MapSnapshotSession> {
            if (c.fail) c.fail();
            return std::make_unique<NamedSession>("existing");
        };
        const MapObserverFactory factory =
            advisory_factory(existing, [&](std::uint32_t pid, std::stop_token) -> std::unique_ptr<MapSnapshotSession> {
                ++advisory_opens;
                EXPECT_EQ(pid, 77u);
                return std::make_unique<NamedSession>("advisory");
            });
        std::string got;
        try {
            got = factory(77, {})->read(true)["from"].get<std::string>();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(advisory_opens, c.expected == "advisory" ? 1 : 0) << c.what;
    }
}

}  // namespace
}  // namespace mini_torvek
