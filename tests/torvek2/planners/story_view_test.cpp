// The story box and quest fake item card views over the kit's client: pages,
// the stackable parent, the stage's one control and the card's Use button,
// on the shipped story data file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/story_box.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "fixtures/fixture_game.hpp"
#include "source_view_kit.hpp"
#include "story_kit.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/observers/story_ui_observer.hpp"

namespace torvek2 {
namespace {

namespace su = story_ui;
using fixtures::error_text;
using fixtures::StoryPagesDesc;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using testing::story_pages_of;
using testing::StoryCardKit;
using testing::StoryKit;

TEST(StoryShared, DigestAndPlannerReceipt) {
    // Sorted keys, no spaces, non-ASCII written as itself.
    EXPECT_EQ(su::digest({{"b", 1}, {"a", "한"}}), base::sha256_hex(std::string("{\"a\":\"한\",\"b\":1}")));
    const json receipt = {{"phase", "quest_autoplay.quest_autoplay_sent"}};
    struct Case {
        std::string name;
        json frame;
        json expected;
    };
    const std::vector<Case> cases = {
        {"the planner receipt", {{"pending_input", {{"planner_receipt", receipt}, {"receipt", {{"x", 1}}}}}}, receipt},
        {"else the receipt", {{"pending_input", {{"receipt", receipt}, {"status", "sent"}}}}, receipt},
        {"else the pending record", {{"pending_input", {{"status", "sent"}}}}, {{"status", "sent"}}},
        {"no pending input", json::object(), json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(su::planner_receipt(c.frame), c.expected);
    }
}

TEST(StoryView, TheShippedStoryFilePinsTheKitsClient) {
    testing::expect_shipped_is_kit_document(su::SOURCE_REF, fixtures::story_box_source());
    testing::expect_shipped_is_kit_document(su::NAVIGATION_SOURCE_REF, fixtures::story_navigation_source());
    StoryKit k;
    EXPECT_NO_THROW(k.view().verify_methods());
    // A story file of another client build gives no view.
    const json other = fixtures::story_box_source(2);
    StoryKit moved(&other);
    EXPECT_EQ(error_text<MemoryValueError>([&] { moved.view(); }), su::MSG_VERSION);
}

TEST(StoryView, TheStoryFileLoadsOnlyWithTheNavigationSourceItPins) {
    const std::string shipped = base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(su::NAVIGATION_SOURCE_REF));
    const json story = testing::shipped_source(su::SOURCE_REF);
    struct Case {
        std::string name;
        std::function<void(StoryKit&, json&)> change;  // the kit's files, the story file
        bool loads;
    };
    const auto navigation_file = [](StoryKit& k) { return k.dir / std::string(su::NAVIGATION_SOURCE_REF); };
    const std::vector<Case> cases = {
        {"both as shipped", [](StoryKit&, json&) {}, true},
        {"a byte of the navigation source changed", [&](StoryKit& k, json&) { fixtures::write_text(navigation_file(k), shipped + " "); }, false},
        {"no navigation source", [&](StoryKit& k, json&) { std::filesystem::remove(navigation_file(k)); }, false},
        {"the pin names another path", [](StoryKit&, json& s) { s["inventory_navigation_source"]["path"] = "../source.json"; }, false},
        {"the pin holds no digest", [](StoryKit&, json& s) { s["inventory_navigation_source"].erase("sha256"); }, false},
        {"no pin", [](StoryKit&, json& s) { s.erase("inventory_navigation_source"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json changed = story;
        StoryKit k;
        c.change(k, changed);
        fixtures::write_text(k.dir / std::string(su::SOURCE_REF), changed.dump());
        if (c.loads) {
            EXPECT_NO_THROW(k.view());
            continue;
        }
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.view(); }), su::MSG_NAVIGATION_PIN);
        // A failed load is not kept: the files as shipped load on the next use.
        fixtures::write_text(k.dir / std::string(su::SOURCE_REF), story.dump());
        fixtures::write_text(navigation_file(k), shipped);
        EXPECT_NO_THROW(k.view());
    }
}

TEST(StoryView, PagesAreReadWithinTheirBounds) {
    struct Case {
        std::string name;
        std::function<void(StoryPagesDesc&)> change;
        std::string message;  // empty: read
        bool pending = false;
    };
    const std::string long_text(16385, 'a');
    const std::vector<Case> cases = {
        {"one page", [](StoryPagesDesc& d) { d = story_pages_of(1); }, ""},
        {"128 pages", [](StoryPagesDesc& d) { d = story_pages_of(128); }, ""},
        {"an empty page text", [](StoryPagesDesc& d) { d.pages[1].content.clear(); }, ""},
        {"a page of 16384 units", [](StoryPagesDesc& d) { d.pages[0].content = std::string(16384, 'b'); }, ""},
        {"counters on the fourth class", [](StoryPagesDesc& d) { d.counter_depth = 3; }, ""},
        {"no pages", [](StoryPagesDesc& d) { d = story_pages_of(0); }, std::string(su::MSG_PAGE_BOUND), true},
        {"129 pages", [](StoryPagesDesc& d) { d = story_pages_of(129); }, std::string(su::MSG_PAGE_BOUND), true},
        {"a page of 16385 units", [&](StoryPagesDesc& d) { d.pages[0].content = long_text; }, std::string(su::MSG_STRING_LENGTH)},
        {"a negative interval", [](StoryPagesDesc& d) { d.pages[1].stay = -0.5f; }, std::string(su::MSG_PAGE_INTERVAL)},
        {"counters on the sixth class", [](StoryPagesDesc& d) { d.counter_depth = 5; }, std::string(su::MSG_PAGE_FIELDS)},
        {"another collection", [](StoryPagesDesc& d) { d.list_class = "List`1"; }, std::string(su::MSG_PAGES_TYPE)},
        {"a size past the array", [](StoryPagesDesc& d) { d.size = 3; }, std::string(su::MSG_PAGE_LAYOUT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoryKit k;
        StoryPagesDesc d = story_pages_of(2);
        c.change(d);
        const std::uint64_t list = k.story.page_list(d);
        const auto read = [&] { return k.view().pages(list); };
        if (c.message.empty()) {
            const json pages = read();
            ASSERT_EQ(pages.size(), d.pages.size());
            for (std::size_t i = 0; i < d.pages.size(); ++i) {
                EXPECT_EQ(pages[i]["content"], d.pages[i].content);
                EXPECT_EQ(pages[i]["stay_interval"], d.pages[i].stay);
            }
        } else if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

TEST(StoryView, AOnePageBoxWaitsForTheGamesOwnTimer) {
    StoryKit k;
    const std::uint64_t ui = k.box(story_pages_of(1), StoryKit::box_model(1, 0, true));
    const json record = k.view().story(ui, json::object());
    EXPECT_EQ(record["stage"], "timer_wait");
    EXPECT_TRUE(record["candidate"].is_null());
    EXPECT_EQ(record["missing"], json({su::ONE_PAGE_WAIT}));
    EXPECT_EQ(record["pages"], json::array({{{"content", "페이지 1"}, {"stay_interval", 2.5}}}));
    EXPECT_EQ(record["pointer_semantics"]["pages_fingerprint"], su::digest(record["pages"]));
    EXPECT_EQ(record["pointer_semantics"]["page_count"], 1);
    EXPECT_FALSE(record["pointer_semantics"].contains("event_id"));
}

TEST(StoryView, APageStateTheModelDisagreesWithIsObservedAgain) {
    struct Case {
        std::string name;
        int pages, count, index, depth;
        std::string message;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"a page count other than the list's", 2, 3, 0, 1, std::string(su::MSG_MODEL_STATE), true},
        {"the index at the page count", 2, 2, 2, 1, std::string(su::MSG_MODEL_STATE), true},
        {"the base as the twelfth class", 1, 1, 0, 11, "", false},
        {"the base as the thirteenth class", 1, 1, 0, 12, std::string(su::MSG_PARENT), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoryKit k;
        const std::uint64_t ui = k.box(story_pages_of(c.pages), StoryKit::box_model(c.count, c.index, true), c.depth);
        const auto read = [&] { k.view().story(ui, json::object()); };
        if (c.message.empty()) {
            EXPECT_NO_THROW(read());
        } else if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

TEST(StoryView, TheStageNamesTheOneControlItNeeds) {
    struct Case {
        std::string name;
        int index;
        bool shown;
        const char* stage;
        int element;
        std::int32_t event;
    };
    const std::vector<Case> cases = {
        {"buttons shown on the first page", 0, true, "next", 1, 62},
        {"buttons shown on the last page", 1, true, "close", 2, 63},
        {"buttons hidden on the first page", 0, false, "reveal", 0, 61},
        {"buttons hidden on the last page", 1, false, "reveal", 0, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoryKit k;
        k.controls();
        const std::uint64_t ui = k.box(story_pages_of(2), StoryKit::box_model(2, c.index, c.shown));
        k.publish();
        const json record = k.view().story(ui, k.frame());
        EXPECT_EQ(record["stage"], c.stage);
        EXPECT_EQ(record["missing"], json::array());
        EXPECT_EQ(record["pointer_semantics"]["event_id"], c.event);
        EXPECT_EQ(record["pointer_semantics"]["page_index"], c.index);
        const json& candidate = record["candidate"];
        EXPECT_EQ(candidate["index"], c.element);
        EXPECT_EQ(candidate["model_event_id"], c.event);
        EXPECT_EQ(candidate["window_kind"], "mmml-window");
        EXPECT_EQ(candidate["window_id"], record["window_id"]);
        EXPECT_TRUE(candidate["rect_client"].is_array());
        EXPECT_TRUE(record["pointer_state"].is_object());
        if (c.element == 0) {
            EXPECT_EQ(candidate["tag"], "RoundRect");
            EXPECT_EQ(candidate["handler_pointer"], k.body.controller);
            EXPECT_EQ(candidate["event_kind"], "mmml-raycast-controller");
        } else {
            EXPECT_EQ(candidate["tag"], "Button.Base");
            EXPECT_EQ(candidate["button_pointer"], k.buttons[static_cast<std::size_t>(c.element)].control);
            EXPECT_EQ(candidate["event_kind"], "mmml-event");
        }
    }
}

// The record without its read times.
json story_untimed(json value) {
    if (value.is_object()) {
        value.erase("observed_at");
        for (auto& [key, member] : value.items()) member = story_untimed(member);
    } else if (value.is_array()) {
        for (json& member : value) member = story_untimed(member);
    }
    return value;
}

TEST(StoryView, AStoryBoxReadsTheSameOnTheFixtureGameProcess) {
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "buttons shown" : "buttons hidden");
        StoryKit k;
        k.controls();
        const std::uint64_t ui = k.box(story_pages_of(12), StoryKit::box_model(12, 3, shown));
        k.publish();
        const json in_memory = k.view().story(ui, k.frame());
        fixtures::FixtureGame game(k.image, k.client.root);
        quest_ui_actions::QuestUIActionSession session(game.pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                       {nullptr, k.dir / "resources", nullptr, k.dir.path()});
        const json live = su::StoryView(session).story(ui, k.frame());
        EXPECT_EQ(live["stage"], shown ? "next" : "reveal");
        EXPECT_EQ(live["pages"].size(), 12u);
        EXPECT_EQ(story_untimed(live), story_untimed(in_memory));
    }
}

TEST(StoryView, AControlThatIsNotTheStagesOwnIsRefused) {
    using Wiring = StoryKit::Wiring;
    struct Case {
        std::string name;
        std::vector<Wiring> buttons;
        std::function<void(StoryKit&)> change;
        bool shown;
        std::string message;
        bool pending;
    };
    const std::vector<Wiring> two_next = {{1, 62, {400, 600, 200, 60}}, {2, 62, {700, 600, 200, 60}}};
    Wiring disabled{1, 62, {400, 600, 200, 60}};
    disabled.disabled = true;
    const std::vector<Case> cases = {
        {"two controls with the Next event", two_next, [](StoryKit&) {}, true, std::string(su::MSG_CONTROL), true},
        {"a disabled Next control", {disabled, {2, 63, {700, 600, 200, 60}}}, [](StoryKit&) {}, true, std::string(su::MSG_CONTROL), true},
        {"a body click no longer registered", {}, [](StoryKit& k) { k.b.u8(k.body.controller + 24, 0); }, false,
         std::string(su::MSG_BODY_REGISTRATION), true},
        {"a body click of another event", {}, [](StoryKit& k) { k.b.i32(k.body.controller + 32, 70); }, false,
         std::string(su::MSG_BODY_CALLBACK), true},
        {"a body graphic other than its slot's", {}, [](StoryKit& k) { k.b.u64(k.body.controller + 40, k.b.object(k.scene.graphic_class())); },
         false, std::string(su::MSG_GRAPHIC_SLOT), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoryKit k;
        if (c.buttons.empty()) {
            k.controls();
        } else {
            k.controls(c.buttons);
        }
        c.change(k);
        const std::uint64_t ui = k.box(story_pages_of(2), StoryKit::box_model(2, 0, c.shown));
        k.publish();
        const auto read = [&] { k.view().story(ui, k.frame()); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}


TEST(StoryCard, TheUseButtonIsTheCardsOwn) {
    for (const bool derived : {false, true}) {
        SCOPED_TRACE(derived ? "a card info derived from the quest fake item's" : "the quest fake item's card info");
        fixtures::StoryCardDesc d;
        d.derived_info = derived;
        StoryCardKit k(d);
        const json record = k.read();
        EXPECT_EQ(record["stage"], "use");
        EXPECT_EQ(record["ui_pointer"], k.card.instance);
        EXPECT_EQ(record["window_id"], k.card.instance);
        EXPECT_EQ(record["missing"], json::array());
        EXPECT_TRUE(record["pointer_state"].is_object());
        const json& semantics = record["pointer_semantics"];
        EXPECT_EQ(semantics["ui_kind"], su::CARD_UI_KIND);
        EXPECT_EQ(semantics["fake_item_id"], 5301);
        EXPECT_EQ(semantics["card_info_pointer"], k.card.info);
        EXPECT_EQ(semantics["handler_pointer"], k.card.handler);
        EXPECT_EQ(semantics["callback_pointer"], k.card.delegate);
        EXPECT_EQ(semantics["callback_target"], k.card.element);
        EXPECT_EQ(semantics["callback_method_rva"], 121901568);
        EXPECT_EQ(semantics["use_button_value"], fixtures::STORY_USE_BUTTON);
        const json& candidate = record["candidate"];
        EXPECT_EQ(candidate["index"], fixtures::STORY_USE_BUTTON);
        EXPECT_EQ(candidate["window_id"], k.card.instance);
        EXPECT_EQ(candidate["window_kind"], "native-ui-root");
        EXPECT_EQ(candidate["event_kind"], "native-button-delegate");
        EXPECT_EQ(candidate["model_event_id"], k.card.delegate);
        EXPECT_EQ(candidate["button_pointer"], k.card.button);
        EXPECT_EQ(candidate["graphic_pointer"], k.use_graphic);
        EXPECT_EQ(candidate["rect_client"], json({1500.0, 900.0, 240.0, 72.0}));
    }
}

TEST(StoryCard, ACardThatIsNotSettledOrNotTheUseButtonsOwnIsRefused) {
    using Card = fixtures::StoryBoxBuilder::Card;
    struct Case {
        std::string name;
        std::function<void(fixtures::StoryCardDesc&)> describe;
        std::function<void(StoryCardKit&, const Card&)> change;
        std::string message;
        bool pending;
    };
    const auto none = [](fixtures::StoryCardDesc&) {};
    const auto as_built = [](StoryCardKit&, const Card&) {};
    const auto flag = [](std::size_t i, bool on) { return [i, on](fixtures::StoryCardDesc& d) { d.flags[i] = on; }; };
    const std::string inactive(su::MSG_CARD_INACTIVE), unstable(su::MSG_CARD_UNSTABLE);
    const std::vector<Case> cases = {
        {"not initialized", flag(0, false), as_built, inactive + "isInitialized", true},
        {"not activated", flag(1, false), as_built, inactive + "isActivated", true},
        {"its panel not opened", flag(2, false), as_built, inactive + "isPanelOpened", true},
        {"closing", flag(3, true), as_built, unstable + "isClosing", true},
        {"in motion", flag(4, true), as_built, unstable + "isMotioning", true},
        {"swapped", flag(5, true), as_built, unstable + "isSwapped", true},
        {"waiting for a result", flag(6, true), as_built, unstable + "isResultWaiting", true},
        {"another card info reserved", none, [](StoryCardKit& k, const Card& c) { k.b.u64(c.instance + 24, c.info); },
         std::string(su::MSG_CARD_REPLACEMENT), true},
        {"no Use element", none,
         [](StoryCardKit& k, const Card& c) { k.b.u64(c.group + 16, k.b.dictionary({{1, c.element}, {2, c.element}})); },
         std::string(su::MSG_USE_CONTROL), true},
        {"a disabled reason", [](fixtures::StoryCardDesc& d) { d.disabled_reason = "사용 불가"; }, as_built,
         std::string(su::MSG_USE_DISABLED_REASON), true},
        {"a button not interactable", none, [](StoryCardKit& k, const Card& c) { k.b.u8(c.button + 32, 0); }, std::string(su::MSG_USE_DISABLED),
         true},
        {"a button not enabled", none, [](StoryCardKit& k, const Card& c) { k.b.u8(c.button + 33, 0); }, std::string(su::MSG_USE_DISABLED), true},
        {"a handler of another card", none,
         [](StoryCardKit& k, const Card& c) { k.b.u64(c.handler + 16, k.b.object(k.story.klass("DetailCardUIInstance"))); },
         std::string(su::MSG_CARD_HANDLER), false},
        {"a card control holding another button group", none,
         [](StoryCardKit& k, const Card& c) { k.b.u64(c.card_control + 16, k.b.object(k.story.klass("DetailCardUIButtonControl"))); },
         std::string(su::MSG_CARD_GROUP), false},
        {"a Use element of another button type", [](fixtures::StoryCardDesc& d) { d.use_type = 2; }, as_built, std::string(su::MSG_USE_ENUM),
         false},
        {"a touch device callback as well", none,
         [](StoryCardKit& k, const Card& c) { k.b.u64(c.selection + 16, k.b.object(k.b.object_class())); },
         std::string(su::MSG_USE_EXTRA_CALLBACK), false},
        {"a mouse button callback as well", none,
         [](StoryCardKit& k, const Card& c) { k.b.u64(c.selection + 24, k.b.object(k.b.object_class())); },
         std::string(su::MSG_USE_EXTRA_CALLBACK), false},
        {"a multicast Use delegate", [](fixtures::StoryCardDesc& d) { d.multicast = true; }, as_built, std::string(su::MSG_USE_MULTICAST), false},
        {"a delegate to another method", none, [](StoryCardKit& k, const Card& c) { k.b.u64(c.delegate + 16, k.b.base() + 121901056); },
         std::string(su::MSG_USE_CALLBACK), false},
        {"a delegate on another target", none, [](StoryCardKit& k, const Card& c) { k.b.u64(c.delegate + 32, c.button); },
         std::string(su::MSG_USE_CALLBACK), false},
        {"no Use delegate", none, [](StoryCardKit& k, const Card& c) { k.b.u64(c.selection + 32, 0); }, std::string(su::MSG_USE_CALLBACK), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::StoryCardDesc d;
        c.describe(d);
        StoryCardKit k(d);
        c.change(k, k.card);
        const auto read = [&] { k.read(); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

}  // namespace
}  // namespace torvek2
