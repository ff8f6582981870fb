// The story observer on the story kit's client: the session's current story
// UI bound to the node's objective, the client resource range it pins, the
// pointer guard's scene reader and the per-tick provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "story_binding_kit.hpp"
#include "story_kit.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/planners/story_ui_actions.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "torvek2/records/pointer_scene.hpp"

namespace torvek2 {
namespace {

namespace su = story_ui;
using fixtures::error_text;
using nlohmann::json;
using testing::StoryBindingWorld;
using testing::StoryKit;

// The story kit's client with a four-page story box at page `index` of the
// story objective (its definition rows `rows`), and the frame of the tick.
struct StoryObserverCase {
    StoryKit k;
    StoryBindingWorld w{&k.dir.path()};
    base::VirtualClock clock{evidence::stamp(StoryBindingWorld::SEEN)};
    json program;
    json frame;
    std::uint64_t box = 0;
    int opened = 0;

    explicit StoryObserverCase(json rows = StoryBindingWorld::four_rows(), int boxes = 1, int index = 1) {
        k.controls();
        for (int i = 0; i < boxes; ++i) {
            box = k.box(testing::story_pages_of(4), StoryKit::box_model(4, index, true));
            k.add_handle(box, 2);
        }
        k.publish();
        program = w.story_program(std::move(rows));
        frame = k.frame();
        const json tick = w.frame(program);
        for (const auto& [key, value] : tick.items()) frame[key] = value;
        frame["pid"] = k.image.pid;
        frame["process_started_at"] = session()->reader().started_at_text();
        frame["story_ui_node"] = StoryBindingWorld::node();
    }
    std::unique_ptr<su::StoryUISession> session() {
        ++opened;
        mini_torvek::ReadSources sources = k.sources();
        sources.clock = &clock;
        return std::make_unique<su::StoryUISession>(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    }
    su::StorySessionFactory factory() {
        return [this](std::uint32_t) { return session(); };
    }
    json read() { return su::current_story_ui(*session(), frame); }
};

TEST(StoryObserver, TheOneStoryBoxOfTheObjectiveIsReadAndBound) {
    StoryObserverCase c;
    const json record = c.read();
    EXPECT_EQ(record["present"], true);
    EXPECT_EQ(record["source"], su::RECORD_SOURCE);
    EXPECT_EQ(record["stable"], true);
    EXPECT_EQ(record["stage"], "next");
    EXPECT_EQ(record["ui_pointer"], c.box);
    EXPECT_EQ(record["observed_at"], base::iso_utc(c.clock.utc_now()));
    EXPECT_EQ(record["character_id"], StoryBindingWorld::CHARACTER);
    EXPECT_EQ(record["frame_id"], "f-4");
    ASSERT_FALSE(record["source_refs"].empty());
    EXPECT_EQ(record["source_refs"][0], "data/arbeit-story-ui.json#" + record["source_hash"].get<std::string>());
    EXPECT_EQ(su::bind_story_target(c.w.data_root, record, c.frame, StoryBindingWorld::node())["binding_kind"], su::KIND_CONTENT);
}

TEST(StoryObserver, WhatIsNotTheObjectivesOwnScreenIsNotReported) {
    json other_rows = StoryBindingWorld::four_rows();
    other_rows[3] = StoryBindingWorld::page("다른 장", 2.5);
    json localized = StoryBindingWorld::four_rows();
    localized[1] = StoryBindingWorld::page("페이지 2", 2.5, "STORY_TOKEN_2");
    struct Case {
        const char* name;
        json rows;
        int boxes;
        std::function<void(json& frame)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"two story boxes", StoryBindingWorld::four_rows(), 2, [](json&) {}, std::string(su::MSG_UI_AMBIGUOUS)},
        {"a box of other pages", other_rows, 1, [](json&) {}, std::string(su::MSG_PAGES_DIFFER)},
        {"a localized story the server does not replicate", localized, 1, [](json&) {}, "story_localization_requires_current_owned_replicated_pages"},
        {"another character", StoryBindingWorld::four_rows(), 1, [](json& f) { f["character_id"] = "77"; }, std::string(su::MSG_CHARACTER_CHANGED)},
        {"input not armed", StoryBindingWorld::four_rows(), 1, [](json& f) { f["input_owner"]["continuous"] = false; }, std::string(su::MSG_LEASE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoryObserverCase o(c.rows, c.boxes);
        c.change(o.frame);
        EXPECT_EQ(error_text([&] { o.read(); }), c.expected);
        // The provider reports the same reason, and no record reaches the snapshot.
        json frame = o.frame;
        const json result = su::StoryUIProvider(true, o.factory())({}, StoryBindingWorld::node(), o.frame, frame);
        EXPECT_EQ(result["missing"], json::array({c.expected}));
        EXPECT_EQ(result["current_story_ui"], json::object());
        EXPECT_EQ(result["action_proposals"], json::object());
    }
}

TEST(StoryObserver, TheResourceRangeStaysInsideTheClientFolder) {
    StoryObserverCase c;
    const std::filesystem::path folder = c.k.client.exe().parent_path();
    const json pinned = c.k.doc["current_mmml_source_range"];
    // Bytes outside the folder that would pass the digest if they were read.
    const std::string outside = "outside bytes";
    fixtures::write_text(folder.parent_path() / "x", outside);
    std::filesystem::create_symlink(folder.parent_path() / "x", folder / "link");
    const json digest = base::sha256_hex(outside);
    struct Case {
        const char* name;
        json range;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the pinned range", pinned, true},
        {"a parent path", {{"relative_path", "../x"}, {"offset", 0}, {"length", outside.size()}, {"raw_sha256", digest}}, false},
        {"an absolute path", {{"relative_path", (folder.parent_path() / "x").string()}, {"offset", 0}, {"length", outside.size()}, {"raw_sha256", digest}},
         false},
        {"a link leading out", {{"relative_path", "link"}, {"offset", 0}, {"length", outside.size()}, {"raw_sha256", digest}}, false},
        {"8 MiB + 1", {{"relative_path", pinned["relative_path"]}, {"offset", 0}, {"length", 8388609}, {"raw_sha256", pinned["raw_sha256"]}}, false},
        {"a negative offset", {{"relative_path", pinned["relative_path"]}, {"offset", -1}, {"length", pinned["length"]}, {"raw_sha256", pinned["raw_sha256"]}},
         false},
        {"another digest", {{"relative_path", pinned["relative_path"]}, {"offset", pinned["offset"]}, {"length", pinned["length"]}, {"raw_sha256", digest}},
         false},
        {"past the end", {{"relative_path", pinned["relative_path"]}, {"offset", 1000000}, {"length", pinned["length"]}, {"raw_sha256", pinned["raw_sha256"]}},
         false},
    };
    for (const Case& r : cases) {
        SCOPED_TRACE(r.name);
        c.k.doc["current_mmml_source_range"] = r.range;
        c.k.publish();
        EXPECT_EQ(error_text([&] { c.session()->verify_mmml(); }), r.accepted ? fixtures::NOTHING_THROWN : std::string(su::MSG_MMML_REVISION));
    }
}

TEST(StoryObserver, TheGuardRereadsTheSameStageInTime) {
    StoryObserverCase c;
    json binding = {{"source_guard_kind", "story-ui"}, {"target_id", "story.next"}, {"node_id", "story-node"}};
    {
        su::StoryScene scene(c.session());
        const auto [candidate, record] = su::story_ui_scene_reader(scene, binding, c.frame);
        EXPECT_EQ(candidate, (*record)["candidate"]);
        EXPECT_EQ((*record)["stage"], "next");
    }
    struct Case {
        const char* name;
        std::function<void(json& binding)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another guard's binding", [](json& b) { b["source_guard_kind"] = "world-object-interaction"; }, std::string(su::MSG_WRONG_GUARD)},
        {"another node", [](json& b) { b["node_id"] = "other-node"; }, std::string(su::MSG_NODE_CHANGED)},
        {"the close stage bound", [](json& b) { b["target_id"] = "story.close"; }, std::string(su::MSG_STAGE_CHANGED)},
    };
    for (const Case& g : cases) {
        SCOPED_TRACE(g.name);
        json changed = binding;
        g.change(changed);
        su::StoryScene scene(c.session());
        EXPECT_EQ(error_text([&] { su::story_ui_scene_reader(scene, changed, c.frame); }), g.expected);
    }
    // A re-read that ends more than 0.5 s after the tick's time is not this tick's scene.
    c.clock.advance(std::chrono::milliseconds(1600));  // 10:00:05.6, now is 10:00:05
    su::StoryScene late(c.session());
    EXPECT_EQ(error_text([&] { su::story_ui_scene_reader(late, binding, c.frame); }), su::MSG_UNVERIFIED);
}

TEST(StoryProvider, ReadsOnlyWhenEnabledAndForItsOperations) {
    StoryObserverCase c;
    const int before = c.opened;
    json frame = c.frame;
    const json disabled = su::StoryUIProvider(false, c.factory())({}, StoryBindingWorld::node(), c.frame, frame);
    EXPECT_EQ(disabled["missing"], json::array({su::MSG_TRANSPORT_DISABLED}));
    EXPECT_EQ(disabled["read_attempted"], false);
    const json other = su::StoryUIProvider(true, c.factory())({}, StoryBindingWorld::node("objective.deliver"), c.frame, frame);
    EXPECT_EQ(other["missing"], json::array());
    EXPECT_EQ(other["read_attempted"], false);
    EXPECT_EQ(other["game_inputs"], 0);
    EXPECT_EQ(c.opened, before);

    json unbound = c.frame;
    unbound.erase("pid");
    const json no_pid = su::StoryUIProvider(true, c.factory())({}, StoryBindingWorld::node(), unbound, unbound);
    EXPECT_EQ(no_pid["missing"], json::array({su::MSG_PID_REQUIRED}));
    json restarted = c.frame;
    restarted["process_started_at"] = "2026-12-17T07:00:00+00:00";
    const json lifetime = su::StoryUIProvider(true, c.factory())({}, StoryBindingWorld::node(), restarted, restarted);
    EXPECT_EQ(lifetime["missing"], json::array({su::MSG_LIFETIME_CHANGED}));
}

TEST(StoryProvider, ABoxGetsItsProbeAndTheNodeGoesIntoTheFrame) {
    StoryObserverCase c;
    json frame = c.frame;
    frame.erase("story_ui_node");
    const json result = su::StoryUIProvider(true, c.factory())({}, StoryBindingWorld::node(), c.frame, frame);
    EXPECT_EQ(result["missing"], json::array());
    EXPECT_EQ(result["read_attempted"], true);
    EXPECT_EQ(result["current_story_ui"]["stage"], "next");
    EXPECT_EQ(result["action_proposals"]["story-node"]["action"]["kind"], "pointer_probe");
    EXPECT_EQ(result["action_proposals"]["story-node"]["action"]["probe_context"]["source_guard_kind"], "story-ui");
    EXPECT_EQ(frame["story_ui_node"], StoryBindingWorld::node());
    EXPECT_EQ(frame["now"], StoryBindingWorld::NOW);
}

TEST(StoryProvider, NoBoxIsAnAbsentRecordUnlessTheLeaseIsMissing) {
    StoryObserverCase c({}, 0);
    c.program = c.w.story_program(StoryBindingWorld::four_rows());
    c.frame["objective_programs"] = {c.program};
    const json record = c.read();
    EXPECT_EQ(record["present"], false);
    EXPECT_EQ(record["absence_confirmed"], true);
    json frame = c.frame;
    const json absent = su::StoryUIProvider(true, c.factory())({}, StoryBindingWorld::node(), c.frame, frame);
    EXPECT_EQ(absent["missing"], json::array({su::MSG_ABSENT}));
    EXPECT_EQ(absent["current_story_ui"]["present"], false);
    EXPECT_EQ(absent["ui_effect_proofs"], json::array());

    json unarmed = c.frame;
    unarmed["input_owner"]["continuous"] = false;
    json unarmed_frame = unarmed;
    const json refused = su::StoryUIProvider(true, c.factory())({}, StoryBindingWorld::node(), unarmed, unarmed_frame);
    EXPECT_EQ(refused["missing"], json::array({su::MSG_LEASE}));
    EXPECT_EQ(refused["current_story_ui"]["present"], false);
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

// The quest fake item 5301 on the story card kit's client: its detail card
// open, else the equipment inventory listing it (the HUD inventory button
// shown too), else only the HUD inventory button, else nothing; the
// use-item objective of that item.
struct ItemObserverCase {
    enum class Screen { card, inventory, hud, none };
    testing::StoryCardKit k;
    StoryBindingWorld w{&k.dir.path()};
    base::VirtualClock clock{evidence::stamp(StoryBindingWorld::SEEN)};
    fixtures::StoryBoxBuilder::Hud hud;
    fixtures::StoryBoxBuilder::Inventory inventory;
    json frame;

    explicit ItemObserverCase(Screen screen) {
        if (screen == Screen::card) k.add_handle(k.card.instance, 2);
        if (screen == Screen::inventory) {
            // Another item's row, then the objective's.
            fixtures::StoryInventoryDesc rows;
            rows.rows = {{11, 9001}, {12, 5301}};
            inventory = k.inventory_rows(rows);
            k.add_handle(inventory.instance, 2);
        }
        if (screen == Screen::hud || screen == Screen::inventory) {
            hud = k.hud_button();
            k.add_handle(hud.instance, 2);
        }
        k.publish();
        frame = k.frame();
        const json tick = w.frame(w.item_program(2, 5301));
        for (const auto& [key, value] : tick.items()) frame[key] = value;
        frame["pid"] = k.image.pid;
        frame["process_started_at"] = session()->reader().started_at_text();
        frame["story_ui_node"] = StoryBindingWorld::node("objective.use_quest_item");
    }
    std::unique_ptr<su::StoryUISession> session() {
        mini_torvek::ReadSources sources = k.sources();
        sources.clock = &clock;
        return std::make_unique<su::StoryUISession>(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    }
};

TEST(StoryObserver, AnItemNodeSeesItsCardElseTheWayToIt) {
    using Screen = ItemObserverCase::Screen;
    {
        ItemObserverCase c(Screen::card);
        const json record = su::current_story_ui(*c.session(), c.frame);
        EXPECT_EQ(record["present"], true);
        EXPECT_EQ(record["stage"], "use");
        EXPECT_EQ(record["pointer_semantics"]["ui_kind"], su::CARD_UI_KIND);
        EXPECT_EQ(su::bind_story_target(c.w.data_root, record, c.frame, c.frame["story_ui_node"])["binding_kind"], su::KIND_CARD);
    }
    {
        // The open inventory is the way to the card, ahead of the HUD button.
        ItemObserverCase c(Screen::inventory);
        const json record = su::current_story_ui(*c.session(), c.frame);
        EXPECT_EQ(record["present"], true);
        EXPECT_EQ(record["stage"], "open_card");
        EXPECT_EQ(record["ui_pointer"], c.inventory.instance);
        EXPECT_EQ(record["pointer_semantics"]["ui_kind"], su::INVENTORY_UI_KIND);
        EXPECT_EQ(record["pointer_semantics"]["fake_item_id"], 5301);
        EXPECT_EQ(record["candidate"]["button_pointer"], c.inventory.rows[1].button);
        const json bound = su::bind_story_target(c.w.data_root, record, c.frame, c.frame["story_ui_node"]);
        EXPECT_EQ(bound["binding_kind"], su::KIND_ENTRY);
        EXPECT_EQ(bound["actual_ui"]["entry_kind"], su::INVENTORY_UI_KIND);
    }
    {
        ItemObserverCase c(Screen::hud);
        const json record = su::current_story_ui(*c.session(), c.frame);
        EXPECT_EQ(record["present"], true);
        EXPECT_EQ(record["stage"], "open_inventory");
        EXPECT_EQ(record["pointer_semantics"]["ui_kind"], su::HUD_UI_KIND);
        EXPECT_EQ(su::bind_story_target(c.w.data_root, record, c.frame, c.frame["story_ui_node"])["binding_kind"], su::KIND_ENTRY);
    }
    {
        ItemObserverCase c(Screen::none);
        EXPECT_EQ(su::current_story_ui(*c.session(), c.frame)["present"], false);
        json frame = c.frame;
        const su::StoryUIProvider provider(true, [&c](std::uint32_t) { return c.session(); });
        EXPECT_EQ(provider({}, StoryBindingWorld::node("objective.use_quest_item"), c.frame, frame)["missing"], json::array({su::MSG_ABSENT}));
    }
}

TEST(StoryObserver, TheSameReadRunsOnTheFixtureGameProcess) {
    StoryObserverCase c;
    const json in_memory = c.read();
    fixtures::FixtureGame game(c.k.image, c.k.client.root);
    mini_torvek::ReadSources sources{nullptr, c.k.dir / "resources", &c.clock, c.k.dir.path()};
    su::StoryUISession live(game.pid(), std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    json frame = c.frame;
    frame["pid"] = game.pid();
    frame["process_started_at"] = live.reader().started_at_text();
    const json record = su::current_story_ui(live, frame);
    EXPECT_EQ(record["stage"], "next");
    EXPECT_EQ(record["pages"], in_memory["pages"]);
    EXPECT_EQ(record["candidate"]["rect_client"], in_memory["candidate"]["rect_client"]);
    EXPECT_EQ(record["source_refs"], in_memory["source_refs"]);
}

}  // namespace
}  // namespace torvek2
