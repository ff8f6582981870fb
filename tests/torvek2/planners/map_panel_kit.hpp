#pragma once
// The map quest panel shown on the character: the panel and list components
// on the character entity (each present in its update states), the panel UI
// over the list control, the list data (main category and card data list)
// and the kit's card list (MapListKit) with the rendered cards entered in
// the alignment entry's model-to-control table. What the map quest card
// observation and its provider read.

#include <array>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/button_control.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/map_card.hpp"
#include "fixtures/popup_dimmer.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_card_click_view.hpp"
#include "torvek2/planners/map_list_kit.hpp"
#include "torvek2/planners/map_scroll_session.hpp"

namespace torvek2::testing {

struct MapPanelKit : MapListKit {
    std::uint64_t list_component = 0, list_data = 0, list_control = 0, card_list = 0, table = 0;
    std::vector<RenderedCard> shown;
    nlohmann::json frame = {{"frame_id", "frame-7"},
                            {"window_signature", "sig-7"},
                            {"captured_at", "2026-12-16T03:00:03+00:00"},
                            {"physical_client_rect", {0, 0, 1920, 1080}},
                            {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}}};

    // `elements` Arbeit cards down the list (the kit's membership card
    // first); those of `rendered` rendered in that order from the viewport's
    // top, 100 pixels each. The Arbeit category is selected and the list
    // active.
    explicit MapPanelKit(int elements = 6, const std::vector<std::size_t>& rendered = {0, 1, 2}) : MapListKit(elements) {
        list_component = cards.object(27852);
        list_data = cards.object(25160);
        list_control = cards.object(25123);
        cards.ref(list_control, 25123, "collectionControl", l.control);
        cards.ref(panel_ui, 25125, "mapQuestPanelListControl", list_control);
        cards.ref(list_component, 27852, "data", list_data);
        cards.ref(list_component, 27852, "ui", list_control);
        cards.byte(list_component, 27852, "isActive", 1);
        category(2);
        list_cards(datas);
        b.u64(character.entity + fixtures::ENTITY_MAP_QUEST_OFFSET, panel);
        b.u64(character.entity + fixtures::ENTITY_MAP_QUEST_OFFSET + 8, list_component);
        present(fixtures::MAP_QUEST_PANEL_PRESENCE, true);
        present(fixtures::MAP_QUEST_LIST_PRESENCE, true);
        ship(material_dimmer::SOURCE_REF);
        ship(material_escape::SOURCE_REF);
        for (const std::size_t i : rendered) shown.push_back(render(i, {100, 100 + 100.0f * static_cast<float>(shown.size()), 400, 100}));
        enter(shown);
        // The client's buttons, shaped by the UI map as shipped.
        button_class = b.klass(fixtures::button_control_desc(b));
        std::vector<nlohmann::json> rows = shapes();
        rows.push_back(shipped_button_shape());
        rows.push_back(b.declaration_row(sb->klass("UISlot`1")));
        rows.push_back(b.declaration_row(scene.graphic_class()));
        write_sources(rows);
        category_tabs();
    }
    // The ButtonControl row of the UI map as shipped.
    static nlohmann::json shipped_button_shape() {
        const nlohmann::json map = shipped_source("data/arbeit-ui-map.json");
        for (const nlohmann::json& row : map["runtime_type_shapes"]["classes"]) {
            if (row["name"] == "ButtonControl") return row;
        }
        return nullptr;
    }
    // An enabled, interactable ButtonControl rooted at `root` (a slot),
    // raycast through `graphic`, whose clicks go to `selection`.
    std::uint64_t button_class = 0;
    std::uint64_t button(std::uint64_t root, std::uint64_t graphic, std::uint64_t selection) {
        const std::uint64_t at = b.object(button_class);
        b.u64(at + fixtures::BUTTON_ROOT_OBJECT_AT, root);
        b.u64(at + fixtures::BUTTON_RAYCAST_TARGET_AT, sb->slot(graphic));
        b.u8(at + fixtures::BUTTON_INTERACTABLE_AT, 1);
        b.u8(at + fixtures::BUTTON_ENABLED_AT, 1);
        b.u64(at + fixtures::BUTTON_SELECTION_AT, selection);
        return at;
    }
    // A selection control whose touch handler is `action`.
    std::uint64_t selection(std::uint64_t action) {
        const std::uint64_t at = cards.object(51195);
        cards.ref(at, 51195, "ClickedWithTouchInputMethod", action);
        return at;
    }
    // The progress button of shown card `i` at `client` (left, top, width,
    // height), a node under the card's; its touch handler calls the progress
    // callback of `target` (the card's control unless given).
    struct ProgressButton {
        fixtures::ScrollNode node;
        std::uint64_t button = 0, selection = 0, action = 0;
    };
    ProgressButton progress(std::size_t i, const std::array<float, 4>& client, std::uint64_t target = 0) {
        const RenderedCard& r = shown.at(i);
        ProgressButton p;
        p.node = sb->node(r.node, client);
        p.action = esc.delegate(target != 0 ? target : r.control, b.base() + fixtures::map_card_methods()[1].rva);
        p.selection = selection(p.action);
        p.button = button(sb->slot(p.node.rect), graphic_on(p.node), p.selection);
        cards.ref(r.control, 25108, "progressButton", p.button);
        return p;
    }
    // The panel's category control: its data (both main categories shown
    // and unlocked), its slot with one main category slot per category (1,
    // then Arbeit's 2), each with an enabled tab button above the list, and
    // the radio group mapping each tab's selection control to its button,
    // calling the category control back.
    struct CategoryTabs {
        std::uint64_t control = 0, data = 0, slot = 0, group = 0, action = 0;
        std::vector<std::uint64_t> mains, button_slots, buttons, selections;
    };
    CategoryTabs tabs;
    void category_tabs() {
        tabs.control = cards.object(25119);
        tabs.data = cards.object(7273);
        cards.byte(tabs.data, 7273, "IsMainCategoryActive", 1);
        cards.ref(tabs.data, 7273, "MainCategoryUnlockData", cards.category_flags({{1, true}, {2, true}}));
        cards.ref(tabs.data, 7273, "MainCategoryVisible", cards.category_flags({{1, true}, {2, true}}));
        std::vector<fixtures::Il2cppBuilder::DictionaryEntry> map;
        for (const std::int32_t type : {1, 2}) {
            const fixtures::ScrollNode node = sb->node(sb->root, {100.0f + 200.0f * static_cast<float>(type - 1), 40, 180, 50});
            const std::uint64_t main = cards.object(9064);
            cards.i32(main, 9064, "<Type>k__BackingField", type);
            tabs.button_slots.push_back(sb->slot(node.rect));
            cards.ref(main, 9064, "<ButtonSlot>k__BackingField", tabs.button_slots.back());
            tabs.mains.push_back(main);
            tabs.selections.push_back(cards.object(51195));
            tabs.buttons.push_back(button(tabs.button_slots.back(), graphic_on(node), tabs.selections.back()));
            map.push_back({tabs.selections.back(), tabs.buttons.back()});
        }
        tabs.slot = cards.object(9063);
        cards.ref(tabs.slot, 9063, "<MainCategorySlots>k__BackingField", b.list(cards.klass(9064), tabs.mains));
        tabs.group = cards.object(51221);
        tabs.action = esc.delegate(tabs.control, b.base() + fixtures::map_card_methods()[2].rva);
        cards.ref(tabs.group, 51221, "onSelectionChanged", tabs.action);
        cards.ref(tabs.group, 51221, "selectionControlMap", b.dictionary(map, 8, 24, true));
        cards.ref(tabs.control, 25119, "data", tabs.data);
        cards.ref(tabs.control, 25119, "uiSlot", tabs.slot);
        cards.ref(tabs.control, 25119, "mainCategoryRadioButtonGroup", tabs.group);
        cards.ref(panel_ui, 25125, "mapQuestPanelCategoryControl", tabs.control);
    }
    void category(std::int32_t main) { cards.i32(list_data, 25160, "MainCategory", main); }
    void present(std::uint64_t presence, bool on) { b.u8(character.states + 32 + presence, on ? 1 : 0); }
    // The list data's cards, in this order (any class).
    void list_cards(const std::vector<std::uint64_t>& items) {
        card_list = b.list(cards.klass(25161), items);
        cards.ref(list_data, 25160, "QuestCardDatas", card_list);
    }
    // The model-to-control table of the list's entry: these rendered cards.
    void enter(const std::vector<RenderedCard>& rendered) {
        std::vector<fixtures::Il2cppBuilder::DictionaryEntry> entries;
        for (const RenderedCard& r : rendered) {
            const std::uint64_t row = cards.object(51124);
            cards.ref(row, 51124, "ControlWrapper", r.wrapper);
            const std::uint64_t data = image.read_u64(cards.member(r.control, 25108, "data"));
            std::size_t i = 0;
            while (datas.at(i) != data) ++i;
            entries.push_back({c.elements.at(i), row});
        }
        table = cards.object(51125);
        cards.ref(table, 51125, "table", b.dictionary(entries, 8, 24, true));
        cards.ref(l.entry, 51119, "modelToControlTable", table);
    }
    void layout_flags(bool data, bool layout) {
        cards.byte(l.alignment, 51121, "needDataUpdate", data ? 1 : 0);
        cards.byte(l.alignment, 51121, "needLayoutUpdate", layout ? 1 : 0);
    }
    // Background click registrations of shown cards: card `shown[i]`'s slot
    // root calls back `target` (its own control unless given), beside the
    // list's wheel registration.
    std::vector<fixtures::DimmerClick> clicks;
    void register_clicks(const std::vector<std::pair<std::size_t, std::uint64_t>>& cards_to_targets) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spots;
        for (const auto& [i, target] : cards_to_targets) {
            const RenderedCard& r = shown.at(i);
            clicks.push_back(dim->click(r.slot, target != 0 ? target : r.control, b.base() + fixtures::map_card_methods()[0].rva));
            spots.emplace_back(r.node.managed_game_object, clicks.back().spot);
        }
        dim->tables({dim->table(spots), dim->table({{list.list.managed_game_object, list.spot}}, 73587, 54987)});
        // The UI system's click dispatcher serves the event system the
        // pointer processor now reaches.
        b.u64(dim->dispatcher + 24, sb->events);
    }
    // A session with the wiring's scroll and click views.
    std::unique_ptr<map_quest_accept_observer::MapQuestCardSession> card_session(std::uint32_t pid) {
        auto s = std::make_unique<map_quest_accept_observer::MapQuestCardSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
        s->set_list_scroll_views(map_scroll::list_scroll_views());
        if (with_click_views) s->set_click_views(map_card_click::click_views());
        return s;
    }
    bool with_click_views = true;
    nlohmann::json observe() { return card_session(image.pid)->observe_current(frame); }
    // The snapshot the provider checks the record against.
    nlohmann::json snapshot() {
        return {{"character_id", std::to_string(fixtures::CharacterDesc{}.character_id)},
                {"process_started_at", card_session(image.pid)->reader().started_at_text()}};
    }
};

}  // namespace torvek2::testing
