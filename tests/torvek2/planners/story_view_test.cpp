// The story box view over the kit's client: pages, the stackable parent and
// the one-page box, on the shipped story data file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/story_box.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "source_view_kit.hpp"
#include "torvek2/observers/processing_screen_kit.hpp"
#include "torvek2/planners/story_ui_observer.hpp"

namespace torvek2 {
namespace {

namespace su = story_ui;
using fixtures::error_text;
using fixtures::StoryPagesDesc;
using fixtures::XKind;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

// The story box on the processing kit's client: its MMML handle lies on the
// map's window with its own view model, the kit's engine root holds the
// shipped story data file (or a given one).
struct StoryKit : testing::ProcessingScreenKit {
    fixtures::StoryBoxBuilder story{b};
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> session;

    explicit StoryKit(const json* source = nullptr) {
        fixtures::write_text(dir / std::string(su::SOURCE_REF),
                             source ? source->dump() : base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(su::SOURCE_REF)));
        publish();
    }
    // The view model of a box at page `index` of `count`, its buttons shown or not.
    static std::vector<fixtures::XElementDesc> box_model(int count, int index, bool shown) {
        return {{1, {{"data", XKind::Element, 2}}, {2}},
                {2,
                 {{"pageCount", XKind::Int32, count},
                  {"showButtons", XKind::Boolean, shown ? 1 : 0},
                  {"storyBoxClicked", XKind::Event, 61},
                  {"currentPageIndex", XKind::Int32, index},
                  {"nextButtonClicked", XKind::Event, 62},
                  {"closeButtonClicked", XKind::Event, 63}},
                 {}}};
    }
    std::uint64_t box(const StoryPagesDesc& pages, const std::vector<fixtures::XElementDesc>& model, int depth = 1) {
        return story.instance(model_handle(model), story.state(story.page_list(pages)), depth);
    }
    su::StoryView& view() {
        view_.reset();
        session = quest_session();
        view_ = std::make_unique<su::StoryView>(*session);
        return *view_;
    }

private:
    std::unique_ptr<su::StoryView> view_;
};

StoryPagesDesc pages_of(int count) {
    StoryPagesDesc d;
    for (int i = 0; i < count; ++i) d.pages.push_back({"페이지 " + std::to_string(i + 1), 2.5f});
    return d;
}

TEST(StoryView, TheShippedStoryFilePinsTheKitsClient) {
    testing::expect_shipped_is_kit_document(su::SOURCE_REF, fixtures::story_box_source());
    StoryKit k;
    EXPECT_NO_THROW(k.view().verify_methods());
    // A story file of another client build gives no view.
    const json other = fixtures::story_box_source(2);
    StoryKit moved(&other);
    EXPECT_EQ(error_text<MemoryValueError>([&] { moved.view(); }), su::MSG_VERSION);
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
        {"one page", [](StoryPagesDesc& d) { d = pages_of(1); }, ""},
        {"128 pages", [](StoryPagesDesc& d) { d = pages_of(128); }, ""},
        {"an empty page text", [](StoryPagesDesc& d) { d.pages[1].content.clear(); }, ""},
        {"a page of 16384 units", [](StoryPagesDesc& d) { d.pages[0].content = std::string(16384, 'b'); }, ""},
        {"counters on the fourth class", [](StoryPagesDesc& d) { d.counter_depth = 3; }, ""},
        {"no pages", [](StoryPagesDesc& d) { d = pages_of(0); }, std::string(su::MSG_PAGE_BOUND), true},
        {"129 pages", [](StoryPagesDesc& d) { d = pages_of(129); }, std::string(su::MSG_PAGE_BOUND), true},
        {"a page of 16385 units", [&](StoryPagesDesc& d) { d.pages[0].content = long_text; }, std::string(su::MSG_STRING_LENGTH)},
        {"a negative interval", [](StoryPagesDesc& d) { d.pages[1].stay = -0.5f; }, std::string(su::MSG_PAGE_INTERVAL)},
        {"counters on the sixth class", [](StoryPagesDesc& d) { d.counter_depth = 5; }, std::string(su::MSG_PAGE_FIELDS)},
        {"another collection", [](StoryPagesDesc& d) { d.list_class = "List`1"; }, std::string(su::MSG_PAGES_TYPE)},
        {"a size past the array", [](StoryPagesDesc& d) { d.size = 3; }, std::string(su::MSG_PAGE_LAYOUT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoryKit k;
        StoryPagesDesc d = pages_of(2);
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
    const std::uint64_t ui = k.box(pages_of(1), StoryKit::box_model(1, 0, true));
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
        const std::uint64_t ui = k.box(pages_of(c.pages), StoryKit::box_model(c.count, c.index, true), c.depth);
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

}  // namespace
}  // namespace torvek2
