// The operating queue's bridge into the quest engine over a fake controller
// view and a copy of the shipped data: the item folder, the stop message of
// a run that cannot go on, progress written once per change, cancellation,
// and the supported quests of the shipped catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/arbeit_bridge.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/window/automation.hpp"
#include "torvek2/core/arbeit_runtime.hpp"
#include "torvek2/core/records.hpp"

namespace mini_torvek {
namespace arbeit_bridge_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

class FakeView final : public ArbeitControllerView {
public:
    explicit FakeView(fs::path root) : root_(std::move(root)) {}
    fs::path data_root() override { return root_; }
    fs::path cli_path() override { return root_ / "tool" / "MabinogiMobile_CLI.exe"; }
    void update_item(const std::string& id, ItemStatus state, const std::string& detail, const json& progress) override {
        updates.push_back({{"id", id}, {"running", state == ItemStatus::running}, {"detail", detail}, {"progress", progress}});
    }
    bool queue_cancelled() override { return cancelled; }
    double coordinate_interval_seconds() override { return 0.5; }
    double input_resume_delay_seconds() override { return 2; }
    void set_quest_session(torvek2::PreparationSession* session) override { published.push_back(session != nullptr); }

    std::vector<json> updates;
    std::vector<bool> published;
    bool cancelled = false;

private:
    fs::path root_;
};

// An F8 monitor that is available and never sees F8.
class QuietMonitor final : public torvek2::SessionStopMonitor {
public:
    bool available() const override { return true; }
    bool f8_pressed() override { return false; }
    void close() override {}
};

struct BridgeRig {
    BridgeRig() {
        fs::create_directories(dir.path() / "engine");
        fs::copy(fs::path(TORVEK_SOURCE_DIR) / "data", dir.path() / "engine" / "data", fs::copy_options::recursive);
        quest_id = supported_arbeit_quests(dir.path() / "engine").front();
    }
    json row(const std::string& id) const {
        return {{"id", id}, {"payload", {{"mission", {{"quest_id", quest_id}, {"quest_title", "배달 의뢰"}, {"character_id", "77"}}}}}};
    }
    json run(const json& item) {
        return run_arbeit(view, service, item, [this](torvek2::PreparationOptions& o) {
            o.engine_root = dir.path() / "engine";
            // No game runs on this desktop: the window preflight stops the run.
            o.stop_monitor_factory = [](torvek2::StopCallback) { return std::make_unique<QuietMonitor>(); };
        });
    }
    fixtures::TempDir dir;
    FakeView view{dir.path() / "user"};
    base::VirtualClock clock;
    AutomationService service{[this] {
        AutomationOptions o;
        o.clock = &clock;
        return o;
    }()};
    std::int64_t quest_id = 0;
};

TEST(ArbeitBridge, ARunThatCannotGoOnEndsTheItemWithItsReasonAndKeepsItsJournal) {
    BridgeRig rig;
    const std::string error = fixtures::error_text<MiniError>([&] { rig.run(rig.row("item-1")); });
    EXPECT_EQ(error, std::string(MSG_ARBEIT_STOPPED_PREFIX) + "preflight_incomplete" + std::string(MSG_ARBEIT_STOPPED_SUFFIX));
    ASSERT_EQ(rig.view.updates.size(), 1u);
    EXPECT_EQ(rig.view.updates[0]["detail"], "preflight_incomplete");
    EXPECT_EQ(rig.view.updates[0]["progress"]["status"], "blocked");
    EXPECT_EQ(rig.view.updates[0]["progress"]["cursor"], 0);
    EXPECT_EQ(rig.view.published, (std::vector<bool>{true, false}));
    // The item's own folder holds the pointer and the journal, closed paused.
    const fs::path folder = rig.dir.path() / "user" / "quests" / "item-1";
    const fs::path pointer = folder / torvek2::checkpoint_pointer_name(rig.quest_id);
    ASSERT_TRUE(fs::exists(pointer));
    const json journal = json::parse(std::ifstream(folder / torvek2::read_checkpoint_pointer(pointer)));
    EXPECT_EQ(journal["status"], "paused");
    EXPECT_EQ(journal["reason"], "application_closed");
}

TEST(ArbeitBridge, AnItemIdThatIsNotOnePlainNameIsRefusedWithNoFolder) {
    for (const char* id : {"../x", "a/b", "..", ""}) {
        BridgeRig rig;
        EXPECT_EQ(fixtures::error_text([&] { rig.run(rig.row(id)); }), MSG_BAD_PART) << id;
        EXPECT_FALSE(fs::exists(rig.dir.path() / "user" / "x")) << id;
        EXPECT_TRUE(fs::is_empty(rig.dir.path() / "user" / "quests")) << id;
        EXPECT_TRUE(rig.view.published.empty()) << id;
    }
}

TEST(ArbeitBridge, ACancelledQueueStopsTheItemAsCancelled) {
    BridgeRig rig;
    rig.view.cancelled = true;
    EXPECT_EQ(fixtures::error_text<Cancelled>([&] { rig.run(rig.row("item-2")); }), MSG_ARBEIT_CANCELLED);
    EXPECT_TRUE(rig.view.updates.empty());
    EXPECT_EQ(rig.view.published, (std::vector<bool>{true, false}));
}

TEST(ArbeitBridge, TheSupportedQuestsAreTheShippedCatalogs) {
    const json catalog = json::parse(std::ifstream(fs::path(TORVEK_SOURCE_DIR) / "data" / "arbeit-catalog.json"));
    std::vector<std::int64_t> ids;
    for (const json& q : catalog["quests"]) ids.push_back(q["id"].get<std::int64_t>());
    EXPECT_EQ(supported_arbeit_quests(TORVEK_SOURCE_DIR), ids);
    EXPECT_FALSE(ids.empty());
}

TEST(ArbeitBridge, TheSupportedQuestLookupAnswersForTheCatalogsIntegerIdsOnly) {
    const std::vector<std::int64_t> ids = supported_arbeit_quests(TORVEK_SOURCE_DIR);
    ASSERT_FALSE(ids.empty());
    const auto supported = supported_quest_lookup(TORVEK_SOURCE_DIR);
    for (const std::int64_t id : ids) EXPECT_TRUE(supported(id)) << id;
    const std::int64_t first = ids.front();
    for (const json& other : {json(std::to_string(first)), json(static_cast<double>(first) + 0.5), json(first + 1000000007),
                              json(nullptr), json(true)}) {
        EXPECT_FALSE(supported(other)) << other;
    }
    // Made where no catalog can be read: the failure reaches the question,
    // and once the catalog is there the next question reads it.
    fixtures::TempDir empty;
    const auto later = supported_quest_lookup(empty.path());
    EXPECT_THROW(later(first), std::exception);
    fs::create_directories(empty / "data");
    fs::copy_file(fs::path(TORVEK_SOURCE_DIR) / "data" / "arbeit-catalog.json", empty / "data" / "arbeit-catalog.json");
    EXPECT_TRUE(later(first));
}

}  // namespace arbeit_bridge_test
}  // namespace mini_torvek
