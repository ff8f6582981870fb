// The map bundles in the engine controller: start-up over the shipped bundle
// and the user's folder (saved key first, then keys descending, linked
// folders skipped), the page's map bundle actions on the shipped files, the
// reload rules, a queued bundle move refused at launch once its image
// changed, and a map move that waits for a running map read and starts as
// soon as the read ends.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/map_bundle.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/map_integration.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/map/map_module.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/store/map_request_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "platform/desktop.hpp"
#include "torvek_map/contracts.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
namespace mi = map_integration;
using nlohmann::json;

const fs::path SHIPPED_ERINN = fixtures::shipped_map_bundle();
constexpr const char* GAME_EXE = "C:\\Games\\MabinogiMobile\\MabinogiMobile.exe";

// A copy of the shipped bundle at `folder`, its manifest changed by `edit`
// (and the bundle's digests written again) when given.
void erinn_copy_at(const fs::path& folder, const std::function<void(json& manifest)>& edit = {}) {
    fs::create_directories(folder.parent_path());
    fs::copy(SHIPPED_ERINN, folder, fs::copy_options::recursive);
    if (!edit) return;
    json manifest = json::parse(fixtures::read_text(folder / "assets" / "manifest.json"));
    edit(manifest);
    fixtures::write_text(folder / "assets" / "manifest.json", manifest.dump());
    json bundle = json::parse(fixtures::read_text(folder / "data" / "bundle.json"));
    bundle["files"]["assets/manifest.json"] = base::file_sha256(folder / "assets" / "manifest.json");
    fixtures::write_text(folder / "data" / "bundle.json", bundle.dump());
}

// The pick of "데이안" on the shipped bundle.
json deian_payload() { return fixtures::deian_pick(torvek_map::Atlas(SHIPPED_ERINN)); }

class MapAtlasTest : public ::testing::Test {
protected:
    MapAtlasTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_activity"}}})}});
        fixtures::write_text(data() / "settings" / "state.json", json{{"cli_path", tool_.executable().string()}}.dump());
        UiRouteRuntimeOptions runtime_options;
        runtime_options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        runtime_options.require_prepared = true;
        runtime_options.cache = false;
        runtime_ = std::make_shared<UiRouteRuntime>(runtime_options);
        runtime_->prepare_all(window_, fixtures::TinyCompiler{});
    }
    ~MapAtlasTest() override {
        // A test that failed while a read was held lets it end first.
        try {
            release_read();
        } catch (const std::future_error&) {
        }
        controller_.reset();
    }

    // Builds the controller on the folders arranged so far.
    void start_controller(std::function<std::unique_ptr<MapSnapshotSession>(std::uint32_t, std::stop_token)> sessions = {}) {
        IntegratedOptions o;
        o.web.data_path = data();
        o.web.clock = &clock_;
        o.web.start_tracking = false;
        o.web.coordinate_runtime = runtime_;
        o.web.map_sessions = std::move(sessions);
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }
    fs::path data() const { return dir_.path() / "data"; }
    fs::path local(const std::string& name) const { return data() / "map-bundles" / name; }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // Opens the assistant's detail editor on a new gather item.
    void open_editor() {
        const std::string proposal =
            ProposalInbox(data()).submit({{"request", "채집"}, {"features", {"gather"}}, {"reason", "r"}}, SOURCE_EXTERNAL_MCP)["id"];
        const json moved = ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "gather"}});
        ASSERT_TRUE(moved.is_object()) << moved;
        ASSERT_TRUE(ask("ondri_begin_edit", {{"id", moved["id"]}}).is_object());
    }
    // A controller whose first map read waits until `release_read` and then
    // fails (as every later read does), with that read started.
    void start_with_held_read() {
        desktop_->add_process(4242, GAME_EXE);
        start_controller([this](std::uint32_t, std::stop_token) -> std::unique_ptr<MapSnapshotSession> {
            if (++reads_opened_ == 1) {
                read_entered_.set_value();
                read_released_.wait();
            }
            throw MemoryRuntimeError("지도 읽기 실패");
        });
        ASSERT_TRUE(ask("map_refresh").is_object());
        read_entered_.get_future().wait();
    }
    void release_read() { read_release_.set_value(); }
    json item_of(OperationQueue& queue, const json& id) {
        const json record = queue.snapshot();
        for (const json& row : record["items"]) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }

    fixtures::ShippedResourceScope resources_scope_;
    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeRouteWindow window_;
    fixtures::FakeCli tool_{dir_.path() / "tool"};
    std::shared_ptr<UiRouteRuntime> runtime_;
    std::shared_ptr<platform::VirtualDesktop> desktop_ = std::make_shared<platform::VirtualDesktop>();
    platform::DesktopScope desktop_scope_{desktop_};
    std::promise<void> read_entered_, read_release_;
    std::shared_future<void> read_released_ = read_release_.get_future().share();
    int reads_opened_ = 0;
    std::unique_ptr<IntegratedController> controller_;
};

TEST_F(MapAtlasTest, StartUpTriesTheSavedKeyThenKeysDescendingAndSkipsALinkedFolder) {
    erinn_copy_at(local("a-mine"));
    erinn_copy_at(local("z-broken"));
    fixtures::write_text(local("z-broken") / "data" / "coordinates.json", "{\"schema\": 1}");
    fixtures::TempDir elsewhere;
    erinn_copy_at(elsewhere / "linked");
    fs::create_directory_symlink(elsewhere / "linked", local("l-link"));
    {
        Store store(data(), clock_);
        store.set_preference({"map_module", "active_bundle"}, "local:z-broken");
    }
    start_controller();

    const json state = ask("map_atlas_state");
    EXPECT_EQ(state["active_bundle"], "local:a-mine");
    EXPECT_EQ(state["bundle"]["bundle_id"], "synthetic-erinn-1");
    EXPECT_EQ(state["bundle"]["blocked"], false);
    EXPECT_EQ(state["game_verified"], false);
    EXPECT_EQ(state["read_path"], mi::MAP_READ_PATH);
    EXPECT_EQ(state["missing"], mi::MAP_MISSING);
    EXPECT_EQ(state["read_status"]["busy"], false);
    EXPECT_EQ(state["execution"]["active"], false);
    ASSERT_EQ(state["bundle_errors"].size(), 2u) << state["bundle_errors"];
    EXPECT_EQ(state["bundle_errors"][0], (json{{"key", "local:l-link"}, {"error", mi::MSG_BUNDLE_NOT_PLAIN}}));
    EXPECT_EQ(state["bundle_errors"][1]["key"], "local:z-broken");
    EXPECT_EQ(state["bundle_errors"][1]["error"], std::string(torvek_map::MSG_BUNDLE_INTEGRITY) + "data/coordinates.json");

    const json listed = ask("map_atlas_bundles");
    EXPECT_EQ(listed["local_folder"], (data() / "map-bundles").string());
    std::map<std::string, json> rows;
    for (const json& row : listed["rows"]) rows[row["key"]] = row;
    EXPECT_EQ(rows["bundled:synthetic-erinn"],
              (json{{"key", "bundled:synthetic-erinn"}, {"bundle_id", "synthetic-erinn-1"}, {"valid", true}, {"active", false}}));
    EXPECT_EQ(rows["local:a-mine"]["active"], true);
    EXPECT_EQ(rows["local:z-broken"]["valid"], false);
    EXPECT_EQ(rows["local:l-link"], (json{{"key", "local:l-link"}, {"valid", false}, {"error", mi::MSG_BUNDLE_NOT_PLAIN}}));
}

TEST_F(MapAtlasTest, ThePageReadsTheShippedBundleItsIconsAndImages) {
    start_controller();
    const json state = ask("map_atlas_state");
    EXPECT_EQ(state["active_bundle"], "bundled:synthetic-erinn");
    EXPECT_EQ(state["bundle_errors"], json::array());

    const json bundle = ask("map_atlas_bundle");
    ASSERT_TRUE(bundle.is_object()) << bundle;
    EXPECT_EQ(bundle["bundle"]["bundle_id"], "synthetic-erinn-1");
    EXPECT_EQ(bundle["maps"].size(), 6u);
    ASSERT_FALSE(bundle["icons"].empty());
    for (const auto& [key, icon] : bundle["icons"].items()) {
        EXPECT_EQ(icon["data_url"].get<std::string>().rfind("data:image/png;base64,", 0), 0u) << key;
    }
    EXPECT_EQ(ask("map_atlas_bundle", {{"bundle_id", ""}})["bundle"], bundle["bundle"]);
    for (const json& row : bundle["maps"]) {
        const json image = ask("map_atlas_image", {{"bundle_id", "synthetic-erinn-1"}, {"resource", row["resource"]}});
        ASSERT_TRUE(image.is_object()) << row["resource"] << image;
        EXPECT_EQ(image["data_url"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    }

    const std::vector<std::tuple<std::string, json, std::string_view>> refusals = {
        {"map_atlas_bundle", {{"bundle_id", "synthetic-erinn-0"}}, mi::MSG_BUNDLE_FOLDER_AGAIN},
        {"map_atlas_bundle", {{"bundle_id", 3}}, mi::MSG_BUNDLE_PICK_FORM},
        {"map_atlas_bundle", {{"bundle", "synthetic-erinn-1"}}, mi::MSG_BUNDLE_PICK_FORM},
        {"map_atlas_image", {{"bundle_id", "synthetic-erinn-1"}}, mi::MSG_IMAGE_PICK_FORM},
        {"map_atlas_image", {{"bundle_id", "synthetic-erinn-1"}, {"resource", "TirChonaill"}, {"x", 1}}, mi::MSG_IMAGE_PICK_FORM},
        {"map_atlas_image", {{"bundle_id", "other"}, {"resource", "TirChonaill"}}, mi::MSG_BUNDLE_NOT_LOADED},
        {"map_atlas_image", {{"bundle_id", "synthetic-erinn-1"}, {"resource", "Nowhere"}}, torvek_map::MSG_UNKNOWN_RESOURCE},
        {"map_atlas_reload", {{"key", "local:none"}}, mi::MSG_RELOAD_PICK},
    };
    for (const auto& [action, payload, text] : refusals) EXPECT_EQ(ask(action, payload), text) << action << payload;
}

TEST_F(MapAtlasTest, WithoutAnyBundleTheMapActionsSayThereIsNoMapData) {
    fixtures::TempDir bare;
    fs::copy(fixtures::shipped_resources(), bare.path(), fs::copy_options::recursive);
    fs::remove_all(bare / "map-module");
    fixtures::ResourceRootScope resources(bare.path());
    start_controller();
    EXPECT_EQ(ask("map_atlas_state")["error"], mi::MSG_NO_VALID_MAP);
    EXPECT_EQ(ask("map_atlas_state")["active_bundle"], nullptr);
    EXPECT_EQ(ask("map_atlas_bundle"), mi::MSG_NO_VALID_MAP_BUNDLE);
    EXPECT_EQ(ask("map_atlas_image", {{"bundle_id", "synthetic-erinn-1"}, {"resource", "TirChonaill"}}), mi::MSG_NO_MAP_DATA);
    EXPECT_EQ(ask("map_atlas_enqueue", deian_payload()), mi::MSG_NO_MAP_DATA);
    EXPECT_EQ(ask("map_atlas_move", deian_payload()), mi::MSG_NO_MAP_DATA);
    // A bundle the user adds later becomes the module at its reload.
    erinn_copy_at(local("later"));
    EXPECT_EQ(ask("map_atlas_reload", {{"key", "local:later"}})["bundle_id"], "synthetic-erinn-1");
    EXPECT_EQ(ask("map_atlas_state")["active_bundle"], "local:later");
}

TEST_F(MapAtlasTest, AReloadOfAKnownIdNeedsTheSameFilesAndAnIdleControllerWithTheEditorClosed) {
    start_controller();
    erinn_copy_at(local("same"));
    erinn_copy_at(local("changed"), [](json& manifest) { manifest["markers"][0]["name"] = "데이안 (수정)"; });
    EXPECT_EQ(ask("map_atlas_reload", {{"key", "local:changed"}}), mi::MSG_RELOAD_OTHER_CONTENT);
    EXPECT_EQ(ask("map_atlas_state")["active_bundle"], "bundled:synthetic-erinn");

    const json reloaded = ask("map_atlas_reload", {{"key", "local:same"}});
    EXPECT_EQ(reloaded["bundle_id"], "synthetic-erinn-1");
    EXPECT_EQ(reloaded["version_mismatch"], false);
    EXPECT_EQ(ask("map_atlas_state")["active_bundle"], "local:same");
    EXPECT_EQ(controller_->store().preference({"map_module", "active_bundle"}, json()), "local:same");

    open_editor();
    EXPECT_EQ(ask("map_atlas_reload", {{"key", "bundled:synthetic-erinn"}}), mi::MSG_RELOAD_WHILE_EDITING);
    EXPECT_EQ(ask("map_atlas_enqueue", deian_payload()), mi::MSG_ENQUEUE_WHILE_EDITING);
    EXPECT_EQ(ask("map_atlas_move", deian_payload()), MSG_MAP_ONDRI_EDITING);
    EXPECT_TRUE(controller_->operation_queue().snapshot()["items"].empty());
    EXPECT_EQ(ask("map_atlas_state")["active_bundle"], "local:same");
}

TEST_F(MapAtlasTest, AQueuedMoveWhoseImageChangedAfterThePickIsRefusedAtLaunch) {
    erinn_copy_at(local("mine"));
    start_controller();
    ASSERT_EQ(ask("map_atlas_state")["active_bundle"], "local:mine");

    const json queued = ask("map_atlas_enqueue", deian_payload());
    ASSERT_TRUE(queued.is_object()) << queued;
    EXPECT_EQ(queued["queued"], true);
    EXPECT_EQ(queued["game_inputs"], 0);
    const json item = item_of(controller_->operation_queue(), queued["id"]);
    EXPECT_EQ(item["title"], "티르 코네일 · 데이안으로 이동");
    EXPECT_EQ(item["payload"]["destination"]["expected_owner"], nullptr);

    // Only the operating queue's dispatch may start it.
    EXPECT_EQ(fixtures::error_text([&] { controller_->map_module()->launch(item["payload"]); }), MSG_MAP_QUEUE_PATH_ONLY);

    const fs::path image = local("mine") / "assets" / "maps" / "tirchonaill.png";
    std::string bytes = fixtures::read_text(image);
    bytes[bytes.size() / 2] ^= 1;
    fixtures::write_text(image, bytes);
    ASSERT_TRUE(ask("operation_run").is_object());
    ASSERT_TRUE(controller_->operation_queue().wait_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::EVENT_WAIT)));
    const json ended = item_of(controller_->operation_queue(), queued["id"]);
    EXPECT_EQ(ended["state"], "attention") << ended;
    EXPECT_EQ(ended["detail"], torvek_map::MSG_IMAGE_HASH) << ended;
}

TEST_F(MapAtlasTest, AMapMoveWaitsForTheRunningMapReadAndStartsWhenItEnds) {
    start_with_held_read();
    const json submitted = ask("map_atlas_move", deian_payload());
    ASSERT_TRUE(submitted.is_object()) << submitted;
    EXPECT_EQ(submitted["accepted"], true);
    EXPECT_EQ(submitted["started"], false);
    EXPECT_EQ(submitted["message"], MSG_MAP_QUEUED);
    MapRequests& requests = controller_->map_requests();
    EXPECT_EQ(item_of(requests, submitted["id"])["state"], "pending");

    // The read ends (failing): the waiting request starts at once and runs
    // as the map_move job.
    release_read();
    ASSERT_TRUE(fixtures::eventually([&] { return item_of(requests, submitted["id"])["state"] != "pending"; }));
    ASSERT_TRUE(requests.wait_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::EVENT_WAIT)));
    EXPECT_NE(item_of(requests, submitted["id"])["state"], "pending");
    EXPECT_EQ(controller_->job()["kind"], "map_move");
    EXPECT_EQ(controller_->job()["payload"]["bundle_id"], "synthetic-erinn-1");
}

TEST_F(MapAtlasTest, AStoppedRequestDoesNotStartWhenTheReadEnds) {
    start_with_held_read();
    const json submitted = ask("map_atlas_move", deian_payload());
    ASSERT_TRUE(submitted.is_object()) << submitted;
    const json stopped = ask("map_atlas_stop");
    EXPECT_EQ(stopped["active"], false);
    const json row = item_of(controller_->map_requests(), submitted["id"]);
    EXPECT_EQ(row["state"], "paused");
    EXPECT_EQ(row["detail"], DETAIL_MAP_STOPPED);

    release_read();
    ASSERT_TRUE(fixtures::eventually([&] { return ask("snapshot")["map_workspace"]["busy"] == false; }));
    EXPECT_EQ(item_of(controller_->map_requests(), submitted["id"])["state"], "paused");
    EXPECT_EQ(controller_->job(), nullptr);
}

}  // namespace
}  // namespace mini_torvek
