#pragma once
// The equipment inventory on the story kit's client for the inventory
// navigation's tests and benchmark: a navigation view over the story
// observer's session, the static main categories, and the whole inventory
// read through the entry view with its navigation (rows, sub-categories,
// item filter, filter popup, pending input), its item list laid out and
// scrolled as the game does it with the map card list's builders.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/collection_scroll.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/map_card.hpp"
#include "fixtures/popup_dimmer.hpp"
#include "fixtures/scroll_receiver.hpp"
#include "fixtures/story_box.hpp"
#include "story_kit.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/observers/story_inventory_entry.hpp"
#include "torvek2/planners/quest_item_inventory_navigation.hpp"
#include "torvek2/planners/story_ui_provider.hpp"

namespace torvek2::testing {

// The story card kit's client with a navigation view over its own session.
struct InventoryNavigationKit : StoryCardKit {
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> navigation_session;
    // The story observer's session, whose active UI instances the filter reads.
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> story_session() {
        return std::make_unique<story_ui::StoryUISession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
    inventory_navigation::InventoryNavigationView& navigation() {
        navigation_view.reset();
        navigation_session = story_session();
        navigation_view = std::make_unique<inventory_navigation::InventoryNavigationView>(*navigation_session);
        return *navigation_view;
    }

private:
    std::unique_ptr<inventory_navigation::InventoryNavigationView> navigation_view;
};

// Where the inventory's item list stands in the client: its viewport, and
// how far its content has scrolled (the rows lie ROW pixels apart from the
// viewport's top, less `scrolled`).
struct InventoryListDesc {
    static constexpr float LEFT = 100, TOP = 450, WIDTH = 400, HEIGHT = 600, ROW = 100;
    float scrolled = 0;
    bool horizontal = false;  // the list takes the wheel on its horizontal axis
};

// The inventory's item list as the game lays it out, in the kit's client
// beside the story kit's objects: its element collection and layout output
// (the map card kit's collection builders: one model element per icon
// data, row i laid out at layout y -100 i), its collection control's wheel
// receiver registered in the event spot picker's scroll table, and the
// rendered rows' buttons under the list's content on the list's canvas. The
// engine root holds the shipped map card, recipe scroll and collection
// wheel axis sources.
struct InventoryListParts {
    fixtures::MapCardBuilder cards;
    fixtures::EscapeReceiverBuilder esc;
    fixtures::DimmerBuilder dim;
    fixtures::ScrollReceiverBuilder sb;
    fixtures::CollectionScrollBuilder csb;
    fixtures::CollectionScrollList list;
    fixtures::MapCardBuilder::Collection c;
    fixtures::MapCardBuilder::Layout l;
    InventoryListDesc desc;

    InventoryListParts(fixtures::quest_ui::DialoguePointerKit& k, const InventoryListDesc& d)
        : cards(k.b), esc(k.b), dim(k.b, esc, k.pointer), sb(k.b, k.scene, esc, k.pointer, dim, CLIENT[1]), csb(k.b, sb), desc(d) {
        const float l = InventoryListDesc::LEFT, t = InventoryListDesc::TOP, w = InventoryListDesc::WIDTH, h = InventoryListDesc::HEIGHT;
        list = csb.list({l, t, w, h}, {l, t, w, h}, {l, t - d.scrolled, w, h}, !d.horizontal);
        dim.tables({dim.table({}), dim.table({{list.list.managed_game_object, list.spot}}, 73587, 54987)});
        for (const char* ref : {map_quest_accept_observer::SOURCE_REF.data(), recipe_scroll::SOURCE_REF.data(), collection_scroll_axis::SOURCE_REF.data(),
                                "data/r7-scroll-source/receiver.json"}) {
            fixtures::write_text(k.dir / ref, base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / ref));
        }
    }
    static constexpr std::array<float, 2> CLIENT = {2880, 1620};
    // The collection objects of the list over the icon data.
    fixtures::StoryBoxBuilder::StoryInventoryList lay_out(const std::vector<std::uint64_t>& datas) {
        c = cards.collection(datas);
        std::vector<std::array<float, 4>> rects;
        for (std::size_t i = 0; i < datas.size(); ++i) rects.push_back({0, -InventoryListDesc::ROW * static_cast<float>(i), InventoryListDesc::WIDTH, InventoryListDesc::ROW});
        l = cards.layout(c, rects, 51140, {0, 0}, list.content.rect, list.viewport.rect);
        cards.ref(l.control, 51009, "scrollControl", list.control);
        return {c.elements, l.control, l.alignment, l.entry};
    }
    // The root object and raycast slot of row i's button, rendered under the
    // list's content where the layout puts it.
    std::pair<std::uint64_t, std::uint64_t> place(fixtures::quest_ui::DialoguePointerKit& k, std::size_t i) {
        const float top = InventoryListDesc::TOP + InventoryListDesc::ROW * static_cast<float>(i) - desc.scrolled;
        const fixtures::ScrollNode node = sb.node(list.content, {InventoryListDesc::LEFT, top, InventoryListDesc::WIDTH, InventoryListDesc::ROW});
        const std::uint64_t renderer = k.scene.managed("CanvasRenderer", k.scene.native_renderer(0, false, 0, node.game_object));
        const std::uint64_t graphic = k.b.object(k.scene.graphic_class());
        k.b.u64(graphic + 16, node.transform);
        k.b.u8(graphic + 24, 1);
        k.b.u64(graphic + 32, node.rect);
        k.b.u64(graphic + 40, sb.canvas);
        k.b.u64(graphic + 48, renderer);
        return {k.screens.child_transform(node.rect), k.screens.slot(graphic)};
    }
};

// An inventory window with its static main categories, each category
// button on the kit's native screen, and the item list laid out as `shown`.
struct InventoryCategoryKit : InventoryNavigationKit {
    static constexpr std::int32_t ITEM = 5301;
    fixtures::StoryBoxBuilder::Inventory inv;
    fixtures::StoryBoxBuilder::Category cat;
    std::unique_ptr<InventoryListParts> shown;
    explicit InventoryCategoryKit(const fixtures::StoryCategoryDesc& d, const fixtures::StoryInventoryDesc& rows = {}, const InventoryListDesc& list = {}) {
        shown = std::make_unique<InventoryListParts>(*this, list);
        inv = story.inventory(
            rows, [&](std::size_t row) { return shown->place(*this, row); },
            [&](const std::vector<std::uint64_t>& datas) { return shown->lay_out(datas); });
        cat = story.category(d, inv.instance, inv.panel, [this](std::uint64_t raw) { return screens.slot(raw); });
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(4, 1080 * SCALE);
        for (std::size_t i = 0; i < cat.buttons.size(); ++i) {
            std::uint64_t rect = 0;
            const std::uint64_t graphic = screens.graphic(host, {100.0f + 200.0f * static_cast<float>(i), 200, 160, 60}, {}, &rect);
            b.u64(cat.buttons[i] + 16, screens.child_transform(rect));
            b.u64(cat.buttons[i] + 24, screens.slot(graphic));
        }
        publish();
    }
    json step() {
        inventory_navigation::InventoryNavigationView& v = navigation();
        const json state = v.state(inv.instance, {});
        const json base = {{"present", true}, {"stage", "open_card"}, {"candidate", nullptr}, {"missing", {"row"}}};
        return v.category(base, inv.instance, inv.panel, state, frame(), ITEM);
    }
};

// The whole inventory read through the entry view and its navigation: the
// wanted item's rows, the main category, the sub-categories of "All" with
// their reset controls, the item filter with its button and popup, and the
// pending input of the frame.
struct InventoryWalkDesc {
    std::int32_t main = 0;                        // the main category (0: All)
    std::optional<std::int32_t> dynamic_selected;  // the selected sub-category of the main category (none: no sub-categories)
    bool filter = true;                            // the window has an item filter
    int popups = 0;                                // open filter popups
    bool popup_default = true;                     // the popup's filter is in its default state
    bool just_closed = false;                      // the pending input expects the popup closed
    fixtures::StoryInventoryDesc rows;
    InventoryListDesc list;
};

struct InventoryWalkKit : InventoryCategoryKit {
    static constexpr std::int32_t CLEAR_EVENT = 71, CONFIRM_EVENT = 72;
    InventoryWalkDesc desc;
    fixtures::StoryBoxBuilder::Dynamic dyn;
    fixtures::StoryBoxBuilder::DynamicReset reset;
    fixtures::StoryBoxBuilder::Filter filter;
    fixtures::StoryBoxBuilder::InputGroup input;  // the default input group, the category buttons first
    std::vector<std::uint64_t> popups;
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> walk_session;
    std::unique_ptr<inventory_entry::InventoryEntryView> walk_view;

    static fixtures::StoryCategoryDesc main_of(const InventoryWalkDesc& d) {
        fixtures::StoryCategoryDesc c;
        c.main = d.main;
        return c;
    }
    explicit InventoryWalkKit(const InventoryWalkDesc& d) : InventoryCategoryKit(main_of(d), d.rows, d.list), desc(d) {
        const auto ui_slot = [this](std::uint64_t raw) { return screens.slot(raw); };
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(4, 1080 * SCALE);
        const auto place = [&](std::uint64_t button, std::array<float, 4> rect_ui) {
            std::uint64_t rect = 0;
            const std::uint64_t graphic = screens.graphic(host, rect_ui, {}, &rect);
            b.u64(button + 16, screens.child_transform(rect));
            b.u64(button + 24, screens.slot(graphic));
        };
        std::vector<std::uint64_t> registered = cat.buttons;
        input = cat.input;
        if (d.dynamic_selected) {
            fixtures::StoryDynamicDesc dd;
            dd.mains = {d.main};
            dd.selected = *d.dynamic_selected;
            dd.fallback = 0;
            dyn = story.dynamic(dd, cat.component);
            reset = story.dynamic_reset(cat, dyn.items[0], ui_slot);
            place(reset.buttons[0], {100, 400, 160, 60});
            registered.insert(registered.end(), reset.buttons.begin(), reset.buttons.end());
            input = reset.input;
        }
        if (d.filter) {
            filter = story.filter(inv.instance, inv.panel, ui_slot);
            place(filter.button, {1600, 200, 120, 60});
            registered.push_back(filter.button);
            input = story.input_group(registered);
        }
        if (d.popups > 0) {
            // The popup's model and its laid-out buttons: Clear, Confirm and a third of another event.
            for (std::uint64_t i = 0; i < 3; ++i) b.i32(b.element(QuestMapKit::map.infos, i), ui.name("Button.Base"));
            const std::vector<fixtures::XElementDesc> model = {{1,
                                                                {{"clearClicked", fixtures::XKind::Event, CLEAR_EVENT},
                                                                 {"confirmClicked", fixtures::XKind::Event, CONFIRM_EVENT},
                                                                 {"isDefaultState", fixtures::XKind::Boolean, d.popup_default ? 1 : 0}},
                                                                {}}};
            const std::uint64_t handle = model_handle(model);
            wire(3, {{0, CLEAR_EVENT, {800, 700, 200, 60}}, {1, CONFIRM_EVENT, {1100, 700, 200, 60}}, {2, CONFIRM_EVENT + 1, {1400, 700, 200, 60}}});
            // Their buttons are of the client's one ButtonControl class, as the story file declares it.
            for (const Button& made : buttons) {
                b.u64(made.element + 48, story.story_button(true, image.read_u64(made.control + 16), image.read_u64(made.control + 24)).first);
            }
            for (int i = 0; i < d.popups; ++i) {
                popups.push_back(story.filter_popup(filter.context, handle));
                add_handle(popups.back(), 2);
            }
        }
        publish();
    }
    json walk_frame() const {
        json f = frame();
        f["physical_client_rect"] = {0, 0, InventoryListParts::CLIENT[0], InventoryListParts::CLIENT[1]};
        if (desc.just_closed) {
            const json fields = {{"inventory_filter_context", filter.context}, {"inventory_filter_visible", false}};
            f["pending_input"] = {{"planner_receipt", {{"expected_effect", {{"fields", fields}}}}}};
        }
        return f;
    }
    json read() {
        walk_view.reset();
        walk_session = story_session();
        walk_view = std::make_unique<inventory_entry::InventoryEntryView>(*walk_session);
        return story_ui::inventory_entry_record(*walk_view, inv.instance, walk_frame(), ITEM);
    }
};

inline fixtures::StoryInventoryDesc walk_rows(int proxies) {
    fixtures::StoryInventoryDesc d;
    d.rows = {{1, 4100}, {2, InventoryCategoryKit::ITEM}};
    d.rows[1].proxies = proxies;
    return d;
}

}  // namespace torvek2::testing
