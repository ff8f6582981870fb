#pragma once
// The story box and the quest fake item card on the quest kit's client, for
// the story view's tests and benchmark.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/story_box.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"

namespace torvek2::testing {

// The story box on the quest kit's client: its MMML handle lies on the map's
// window with its own view model, and the kit's engine root holds the
// shipped story data file (or a given one). `controls` makes the window's
// three laid-out elements the box's controls.
struct StoryKit : fixtures::quest_ui::DialoguePointerKit {
    fixtures::StoryBoxBuilder story{b};
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> session;
    fixtures::StoryBoxBuilder::Body body;
    std::uint64_t body_graphic = 0;

    // The body (element 0, "RoundRect", event 61) and the buttons, by
    // default Next (element 1, event 62) and Close (element 2, event 63),
    // all "Button.Base". Made before the box, whose handle takes the names.
    void controls(std::vector<Wiring> buttons = {{1, 62, {400, 600, 200, 60}}, {2, 63, {700, 600, 200, 60}}}) {
        const char* tags[] = {"RoundRect", "Button.Base", "Button.Base"};
        const char* names[] = {"body", "next", "close"};
        for (std::uint64_t i = 0; i < 3; ++i) {
            b.i32(b.element(QuestMapKit::map.infos, i), ui.name(tags[i]));
            b.i32(b.element(QuestMapKit::map.infos, i) + 4, ui.name(names[i]));
        }
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(4, 1080 * SCALE);
        std::uint64_t rect = 0;
        body_graphic = screens.graphic(host, {300, 150, 1200, 400}, {}, &rect);
        body = story.body(screens.element_base_class, element_id(0), QuestMapKit::map.window, screens.child_transform(rect), body_graphic,
                          screens.slot(body_graphic), 61);
        buttons.insert(buttons.begin(), Wiring{0, 61, {}, body.element});
        wire(3, buttons);
    }

    explicit StoryKit(const json* source = nullptr) {
        fixtures::write_text(dir / std::string(story_ui::SOURCE_REF),
                             source ? source->dump() : base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(story_ui::SOURCE_REF)));
        fixtures::write_text(dir / std::string(story_ui::NAVIGATION_SOURCE_REF),
                             base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(story_ui::NAVIGATION_SOURCE_REF)));
        fixtures::write_text(dir / std::string(story_read::SOURCE_REF),
                             base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(story_read::SOURCE_REF)));
        publish();
    }
    // The view model of a box at page `index` of `count`, its buttons shown or not.
    static std::vector<fixtures::XElementDesc> box_model(int count, int index, bool shown) {
        return {{1, {{"data", fixtures::XKind::Element, 2}}, {2}},
                {2,
                 {{"pageCount", fixtures::XKind::Int32, count},
                  {"showButtons", fixtures::XKind::Boolean, shown ? 1 : 0},
                  {"storyBoxClicked", fixtures::XKind::Event, 61},
                  {"currentPageIndex", fixtures::XKind::Int32, index},
                  {"nextButtonClicked", fixtures::XKind::Event, 62},
                  {"closeButtonClicked", fixtures::XKind::Event, 63}},
                 {}}};
    }
    std::uint64_t box(const fixtures::StoryPagesDesc& pages, const std::vector<fixtures::XElementDesc>& model, int depth = 1) {
        return story.instance(model_handle(model), story.state(story.page_list(pages)), depth);
    }
    // The equipment inventory window, each rendered row's button on the
    // kit's native screen, one beside the other.
    fixtures::StoryBoxBuilder::Inventory inventory_rows(const fixtures::StoryInventoryDesc& d) {
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(16, 1080 * SCALE);
        return story.inventory(d, [&](std::size_t row) {
            std::uint64_t rect = 0;
            const std::uint64_t graphic = screens.graphic(host, {200.0f + 120.0f * static_cast<float>(row), 300, 100, 100}, {}, &rect);
            return std::make_pair(screens.child_transform(rect), screens.slot(graphic));
        });
    }
    // The HUD inventory button, its button on the kit's native screen.
    fixtures::StoryBoxBuilder::Hud hud_button(const fixtures::StoryHudDesc& d = {}) {
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(4, 1080 * SCALE);
        std::uint64_t rect = 0;
        const std::uint64_t graphic = screens.graphic(host, {60, 900, 96, 96}, {}, &rect);
        return story.hud(d, screens.child_transform(rect), screens.slot(graphic));
    }
    story_ui::StoryView& view() {
        view_.reset();
        session = quest_session();
        view_ = std::make_unique<story_ui::StoryView>(*session);
        return *view_;
    }

private:
    std::unique_ptr<story_ui::StoryView> view_;
};

inline fixtures::StoryPagesDesc story_pages_of(int count) {
    fixtures::StoryPagesDesc d;
    for (int i = 0; i < count; ++i) d.pages.push_back({"페이지 " + std::to_string(i + 1), 2.5f});
    return d;
}

// The quest fake item's detail card on the story kit's client: its Use
// button's root object and graphic on the kit's native screen, and the UI
// map's button shape the card button's own (interactable, enabled and its
// selection control beside the root object and raycast target).
struct StoryCardKit : StoryKit {
    fixtures::StoryBoxBuilder::Card card;
    std::uint64_t use_graphic = 0;

    explicit StoryCardKit(const fixtures::StoryCardDesc& d = {}) {
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(4, 1080 * SCALE);
        std::uint64_t rect = 0;
        use_graphic = screens.graphic(host, {1500, 900, 240, 72}, {}, &rect);
        card = story.card(d, screens.child_transform(rect), screens.slot(use_graphic));
        keep_shape(shape(story.klass("ButtonControl")));
        publish();
    }
    json read() { return view().fake_item_card(card.instance, frame()); }
};

}  // namespace torvek2::testing
