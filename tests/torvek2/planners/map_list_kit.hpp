#pragma once
// A map card list as the game shows it in a 1920 x 1080 client: Arbeit cards
// in a collection laid out down the list's content, 100 units apart, under
// a collection control whose scroll control takes the wheel on the vertical
// axis; the list's native nodes (list at (100, 100, 400, 500), its viewport
// over the same area, the content under the viewport) and its one
// registration in the event spot picker's scroll table beside a click
// table. The engine root holds the shipped map card source, recipe scroll
// source and collection wheel axis source with its receiver file.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/collection_scroll.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/popup_dimmer.hpp"
#include "fixtures/scroll_receiver.hpp"
#include "fixtures/unity_ui.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_card_kit.hpp"
#include "torvek2/planners/recipe_scroll.hpp"

namespace torvek2::testing {

inline constexpr std::string_view MAP_LIST_RECEIVER_REF = "data/r7-scroll-source/receiver.json";

struct MapListKit : MapCardKit {
    fixtures::EscapeReceiverBuilder esc{b};
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    std::unique_ptr<fixtures::DimmerBuilder> dim;
    std::unique_ptr<fixtures::ScrollReceiverBuilder> sb;
    std::unique_ptr<fixtures::CollectionScrollBuilder> csb;
    fixtures::CollectionScrollList list;
    std::vector<std::uint64_t> datas;
    fixtures::MapCardBuilder::Collection c;
    fixtures::MapCardBuilder::Layout l;

    // `elements` cards (the kit's membership card first); a horizontal list
    // when `vertical` is false.
    explicit MapListKit(int elements = 3, bool vertical = true) {
        pointer.build({{1, {5, 5}, 10.0f, {}}}, {});
        dim = std::make_unique<fixtures::DimmerBuilder>(b, esc, pointer);
        sb = std::make_unique<fixtures::ScrollReceiverBuilder>(b, scene, esc, pointer, *dim, 1080.0f);
        csb = std::make_unique<fixtures::CollectionScrollBuilder>(b, *sb);
        list = csb->list({100, 100, 400, 500}, {100, 100, 400, 500}, {100, 100, 400, 100.0f * static_cast<float>(elements)}, vertical);
        register_lists({{list.list.managed_game_object, list.spot}});
        // The event system the game's pointer processor reaches holds the
        // picker; the list's dispatcher is its.
        fixtures::ScrollList dispatched;
        dispatched.dispatcher = list.dispatcher;
        sb->hits(pointer, *dim, dispatched, {300, 150}, {});
        datas.push_back(card);
        std::vector<std::array<float, 4>> rects = {{0, 0, 400, 100}};
        for (int i = 1; i < elements; ++i) {
            datas.push_back(cards.arbeit_card({.instance_id = 100 + i}));
            rects.push_back({0, -100.0f * static_cast<float>(i), 400, 100});
        }
        c = cards.collection(datas);
        l = cards.layout(c, rects, 51140, {0, 0}, list.content.rect, list.viewport.rect);
        cards.ref(l.control, 51009, "scrollControl", list.control);
        write_sources(shapes());
        ship(recipe_scroll::SOURCE_REF);
        ship(collection_scroll_axis::SOURCE_REF);
        ship(MAP_LIST_RECEIVER_REF);
    }
    // A card of the list rendered at `client` (left, top, width, height):
    // its node under the list's content, its control over card data `i`
    // with its slot (a live virtual node, the node's RectTransform as its
    // raw, a background graphic on the root canvas) and its control wrapper;
    // and the card record the observation makes of it.
    struct RenderedCard {
        fixtures::ScrollNode node;
        std::uint64_t control = 0, slot = 0, graphic = 0, wrapper = 0;
        nlohmann::json record;
    };
    RenderedCard render(std::size_t i, const std::array<float, 4>& client) {
        RenderedCard r;
        r.node = sb->node(list.content, client);
        r.graphic = graphic_on(r.node);
        r.slot = cards.object(9053);
        cards.ref(r.slot, 54163, "<Raw>k__BackingField", r.node.rect);
        cards.ref(r.slot, 54163, "virtualObject", esc.node(false));
        cards.ref(r.slot, 9053, "<BackgroundSelected>k__BackingField", r.graphic);
        r.control = cards.object(25108);
        cards.ref(r.control, 25108, "data", datas.at(i));
        cards.ref(r.control, 25108, "uiSlot", r.slot);
        r.wrapper = cards.object(51134);
        cards.ref(r.wrapper, 51134, "control", r.control);
        cards.ref(r.wrapper, 51134, "rootTransform", r.node.rect);
        r.record = {{"index", i},
                    {"data_pointer", datas.at(i)},
                    {"instance_id", i == 0 ? -5 : static_cast<std::int64_t>(100 + i)},
                    {"rendered", true},
                    {"instantiated", true},
                    {"control_pointer", r.control},
                    {"model_pointer", c.elements.at(i)},
                    {"wrapper_pointer", r.wrapper},
                    {"root_transform", r.node.rect},
                    {"element_collection", c.collection}};
        return r;
    }
    // A raycast Graphic on the root canvas over a node's RectTransform, with
    // its renderer.
    std::uint64_t graphic_on(const fixtures::ScrollNode& node) {
        const std::uint64_t renderer = scene.managed("CanvasRenderer", scene.native_renderer(0, false, 0, node.game_object));
        const std::uint64_t graphic = b.object(scene.graphic_class());
        b.u64(graphic + 16, node.transform);
        b.u8(graphic + 24, 1);
        b.u64(graphic + 32, node.rect);
        b.u64(graphic + 40, sb->canvas);
        b.u64(graphic + 48, renderer);
        return graphic;
    }
    // The record of card `i` when it has no rendered control.
    nlohmann::json unrendered(std::size_t i) const {
        return {{"index", i}, {"data_pointer", datas.at(i)}, {"instance_id", i == 0 ? -5 : static_cast<std::int64_t>(100 + i)}, {"rendered", false}};
    }
    // The pointer processor's shapes with its retained raycast.
    std::vector<nlohmann::json> shapes() const {
        const nlohmann::json rows_of = pointer.shapes();
        return {rows_of.begin(), rows_of.end()};
    }
    // The picker holds a click table and one scroll table of these spots.
    void register_lists(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spots) {
        dim->tables({dim->table({}), dim->table(spots, 73587, 54987)});
    }
};

}  // namespace torvek2::testing
