// The inventory entry view over the story kit's client and the shipped
// story data file: single-cast delegates to their pinned owner and method,
// the standard reference dictionaries and closed generic members of the
// inventory model, the exact item's row in the open inventory and the HUD
// inventory button.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "story_kit.hpp"
#include "torvek2/observers/story_inventory_entry.hpp"

namespace torvek2 {
namespace {

namespace ie = inventory_entry;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

// The card kit's Use delegate stands for any single-cast click delegate.
struct InventoryEntryKit : testing::StoryCardKit {
    explicit InventoryEntryKit(const fixtures::StoryCardDesc& d = {}) : StoryCardKit(d) {}
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> entry_session;
    ie::InventoryEntryView& entry() {
        entry_view.reset();
        entry_session = quest_session();
        entry_view = std::make_unique<ie::InventoryEntryView>(*entry_session);
        return *entry_view;
    }

private:
    std::unique_ptr<ie::InventoryEntryView> entry_view;
};

constexpr std::uint64_t ENTRY_USE_CLICK_RVA = 121901568;
constexpr std::int32_t ENTRY_ITEM = 5301;

// The HUD inventory button, its button on the kit's native screen.
struct InventoryHudKit : InventoryEntryKit {
    fixtures::StoryBoxBuilder::Hud hud;
    explicit InventoryHudKit(const fixtures::StoryHudDesc& d = {}) {
        hud = hud_button(d);
        publish();
    }
    json read() { return entry().hud(hud.instance, frame(), ENTRY_ITEM); }
};

// The equipment inventory window, each rendered row's button on the kit's
// native screen, one beside the other.
struct InventoryRowsKit : InventoryEntryKit {
    fixtures::StoryBoxBuilder::Inventory inv;
    explicit InventoryRowsKit(const fixtures::StoryInventoryDesc& d) {
        inv = inventory_rows(d);
        publish();
    }
    json read() { return story_ui::inventory_entry_record(entry(), inv.instance, frame(), ENTRY_ITEM); }
};

// Another item's row first, then the wanted item's.
fixtures::StoryInventoryDesc inventory_of(const fixtures::StoryInventoryRowDesc& wanted) {
    fixtures::StoryInventoryDesc d;
    d.rows = {{11, 9001}, wanted};
    return d;
}

TEST(InventoryEntry, ADelegateMustBeSingleCastToItsOwnerAndMethod) {
    struct Case {
        std::string name;
        bool multicast;
        std::function<std::uint64_t(InventoryEntryKit&)> target;
        std::uint64_t offset;
        std::string message;  // empty: the delegate
    };
    const auto element = [](InventoryEntryKit& k) { return k.card.element; };
    const std::vector<Case> cases = {
        {"its owner and method", false, element, ENTRY_USE_CLICK_RVA, ""},
        {"another owner", false, [](InventoryEntryKit& k) { return k.card.button; }, ENTRY_USE_CLICK_RVA, std::string(ie::MSG_CALLBACK_OWNER)},
        {"another method", false, element, ENTRY_USE_CLICK_RVA + 16, std::string(ie::MSG_CALLBACK_OWNER)},
        {"a multicast list", true, element, ENTRY_USE_CLICK_RVA, std::string(ie::MSG_MULTICAST)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::StoryCardDesc d;
        d.multicast = c.multicast;
        InventoryEntryKit k(d);
        const auto check = [&] { return k.entry().delegate(k.card.delegate, c.target(k), c.offset); };
        if (c.message.empty()) {
            EXPECT_EQ(check(), k.card.delegate);
        } else {
            EXPECT_EQ(error_text<MapReadPending>(check), c.message);
        }
    }
}

TEST(InventoryEntry, OnlyAStandardReferenceDictionaryIsRead) {
    using Entry = fixtures::Il2cppBuilder::DictionaryEntry;
    struct Case {
        std::string name;
        std::function<std::uint64_t(InventoryEntryKit&)> build;
        std::string message;  // empty: the pairs below
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    };
    const auto entries = [](std::size_t n) {
        std::vector<Entry> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({0x10000 + 16 * i, 0x20000 + 16 * i});
        return out;
    };
    const auto pairs_of = [](const std::vector<Entry>& rows) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const Entry& e : rows) out.emplace_back(e.key, e.value);
        return out;
    };
    const std::vector<Case> cases = {
        {"references, a free slot skipped",
         [](InventoryEntryKit& k) { return k.b.dictionary({{0x1000, 0x2000}, {0, 0, true}, {0x1010, 0x2010}}, 8, 24, true); }, "",
         {{0x1000, 0x2000}, {0x1010, 0x2010}}},
        {"4,096 entries", [&](InventoryEntryKit& k) { return k.b.dictionary(entries(4096), 8, 24, true); }, "", pairs_of(entries(4096))},
        {"4,097 entries", [&](InventoryEntryKit& k) { return k.b.dictionary(entries(4097), 8, 24, true); }, std::string(ie::MSG_DICTIONARY_SHAPE), {}},
        {"the dense kind",
         [](InventoryEntryKit& k) {
             return k.b.mm_dictionary(k.b.object_class(), 8, k.b.object_class(), {{0x1000, 0x2000}});
         },
         std::string(ie::MSG_DICTIONARY_SHAPE), {}},
        {"integer keys", [](InventoryEntryKit& k) { return k.b.dictionary({{7, 0x2000}}, 4, 24, false); }, std::string(ie::MSG_DICTIONARY_TYPE), {}},
        {"32-byte entries", [](InventoryEntryKit& k) { return k.b.dictionary({{0x1000, 0x2000}}, 8, 32, true); }, std::string(ie::MSG_DICTIONARY_STRIDE),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryEntryKit k;
        const std::uint64_t dictionary = c.build(k);
        const auto read = [&] { return k.entry().reference_pairs(dictionary); };
        if (!c.message.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
            continue;
        }
        EXPECT_EQ(read(), c.pairs);
    }
}

TEST(InventoryEntry, TheExactItemsOneRenderedRowIsTheCandidate) {
    struct Case {
        std::string name;
        fixtures::StoryInventoryDesc desc;
        std::function<void(InventoryRowsKit&)> change;
        std::string pending;  // empty: a record
        bool bound = false;   // the record has the wanted row's candidate
    };
    const auto with = [](auto edit) {
        fixtures::StoryInventoryDesc d = inventory_of({12, ENTRY_ITEM});
        edit(d);
        return d;
    };
    const auto none = [](InventoryRowsKit&) {};
    const std::vector<Case> cases = {
        {"its one rendered row", inventory_of({12, ENTRY_ITEM}), none, "", true},
        {"in the model, not rendered", inventory_of({12, ENTRY_ITEM, false, false, 0}), none, "", false},
        {"a live proxy without a control", inventory_of({12, ENTRY_ITEM, false, false, 1, false}), none, "", false},
        {"a destroyed proxy", inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.u8(k.inv.rows[1].proxies[0] + 16, 1); }, "", false},
        {"an invalidated icon", inventory_of({12, ENTRY_ITEM, true}), none, "", false},
        {"an item id of another class", inventory_of({12, ENTRY_ITEM, false, true}), none, "", false},
        {"only another item", inventory_of({12, ENTRY_ITEM + 1}), none, "", false},
        {"an icon no longer in the model",
         inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.i32(k.inv.icon_list + 24, 1); }, "", false},
        {"two rendered proxies", inventory_of({12, ENTRY_ITEM, false, false, 2}), none, std::string(ie::MSG_ROW_AMBIGUOUS)},
        {"a custom item context", with([](auto& d) { d.custom_context = true; }), none, std::string(ie::MSG_CUSTOM_CONTEXT)},
        {"an extra touch delegate", with([](auto& d) { d.extra_touch = true; }), none, std::string(ie::MSG_ITEM_EXTRA_CALLBACKS)},
        {"a click delegate to another method", with([](auto& d) { d.click_rva_shift = 16; }), none, std::string(ie::MSG_CALLBACK_OWNER)},
        {"a layout update pending", with([](auto& d) { d.layout_updating = true; }), none, std::string(ie::MSG_LAYOUT_UPDATING)},
        {"a disabled row button", inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.u8(k.inv.rows[1].button + 33, 0); },
         std::string(ie::MSG_ITEM_DISABLED)},
        {"an inactive component", inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.u8(k.inv.component + 16, 0); },
         std::string(ie::MSG_COMPONENT_INACTIVE)},
        {"a closed panel", inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.u8(k.inv.panel + 16, 1); }, std::string(ie::MSG_PANEL_CLOSED)},
        {"a paused model refresh", inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.u8(k.inv.model + 17, 1); },
         std::string(ie::MSG_MODEL_UNSTABLE)},
        {"a list not open", inventory_of({12, ENTRY_ITEM}), [](InventoryRowsKit& k) { k.b.u8(k.inv.scroll + 16, 0); },
         std::string(ie::MSG_COLLECTION_CLOSED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryRowsKit k(c.desc);
        c.change(k);
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.read(); }), c.pending);
            continue;
        }
        const json record = k.read();
        EXPECT_EQ(record["stage"], "open_card");
        EXPECT_EQ(record["ui_pointer"], k.inv.instance);
        EXPECT_EQ(record["pointer_semantics"]["fake_item_id"], ENTRY_ITEM);
        if (!c.bound) {
            EXPECT_TRUE(record["candidate"].is_null());
            EXPECT_EQ(record["missing"], json::array({std::string(ie::ROW_REQUIRED)}));
            continue;
        }
        const fixtures::StoryBoxBuilder::InventoryRow& row = k.inv.rows[1];
        const json& candidate = record["candidate"];
        ASSERT_TRUE(candidate.is_object());
        EXPECT_EQ(candidate["index"], 12);
        EXPECT_EQ(candidate["event_kind"], "native-inventory-item-click");
        EXPECT_EQ(candidate["window_kind"], "native-ui-root");
        EXPECT_EQ(candidate["window_id"], k.inv.instance);
        EXPECT_EQ(candidate["model_event_id"], row.mouse);
        EXPECT_EQ(candidate["button_pointer"], row.button);
        EXPECT_TRUE(candidate.contains("rect_client"));
        const json& semantics = record["pointer_semantics"];
        EXPECT_EQ(semantics["ui_kind"], "quest_fake_item_inventory");
        EXPECT_EQ(semantics["data_pointer"], row.data);
        EXPECT_EQ(semantics["model_pointer"], row.element);
        EXPECT_EQ(semantics["control_pointer"], row.control);
        EXPECT_EQ(semantics["callback_pointer"], row.mouse);
        EXPECT_EQ(semantics["default_callback_pointer"], row.on_click);
        EXPECT_EQ(semantics["fake_id_domain"], "QuestFakeItemSheet");
        EXPECT_EQ(semantics["callback_method_rva"], ie::ROW_BUTTON_CLICK_RVA);
        EXPECT_EQ(record["missing"], json::array());
        EXPECT_TRUE(record.contains("pointer_state"));
    }
}

TEST(InventoryEntry, AnIconChangedDuringTheRowReadFailsTheFinalCheck) {
    InventoryRowsKit k(inventory_of({12, ENTRY_ITEM}));
    ASSERT_TRUE(k.read()["candidate"].is_object());
    k.b.u8(k.inv.rows[1].data + 20, 1);
    EXPECT_THROW(k.entry_session->assert_stable(), MapReadPending);
}

TEST(InventoryEntry, TheHudButtonIsBoundOnlyInItsSettledNormalState) {
    struct Case {
        std::string name;
        fixtures::StoryHudDesc desc;
        std::string pending;  // empty: the HUD record
    };
    const auto hud = [](auto edit) {
        fixtures::StoryHudDesc d;
        edit(d);
        return d;
    };
    const std::vector<Case> cases = {
        {"normal, its show tween ended", {}, ""},
        {"its show tween never played", hud([](auto& d) { d.tween_played = false, d.tween_ended = false; }), ""},
        {"its show tween running", hud([](auto& d) { d.tween_ended = false; }), std::string(ie::MSG_HUD_TWEEN)},
        {"another state", hud([](auto& d) { d.state = 2; }), std::string(ie::MSG_HUD_STATE)},
        {"disabled", hud([](auto& d) { d.enabled = false; }), std::string(ie::MSG_HUD_DISABLED)},
        {"a mouse click beside the touch click", hud([](auto& d) { d.extra_mouse = true; }), std::string(ie::MSG_HUD_EXTRA_CALLBACKS)},
        {"a touch click to another method", hud([](auto& d) { d.touch_rva_shift = 8; }), std::string(ie::MSG_CALLBACK_OWNER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryHudKit k(c.desc);
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.read(); }), c.pending);
            continue;
        }
        const json record = k.read();
        EXPECT_EQ(record["stage"], "open_inventory");
        EXPECT_EQ(record["ui_pointer"], k.hud.instance);
        EXPECT_EQ(record["missing"], json::array());
        const json& candidate = record["candidate"];
        EXPECT_EQ(candidate["index"], 0);
        EXPECT_EQ(candidate["event_kind"], "native-inventory-hud-click");
        EXPECT_EQ(candidate["model_event_id"], k.hud.touch);
        EXPECT_EQ(candidate["button_pointer"], k.hud.button);
        EXPECT_TRUE(candidate.contains("rect_client"));
        const json& semantics = record["pointer_semantics"];
        EXPECT_EQ(semantics["ui_kind"], "inventory_hud_entry");
        EXPECT_EQ(semantics["hud_control_pointer"], k.hud.control);
        EXPECT_EQ(semantics["inventory_ui_pointer"], k.hud.ui);
        EXPECT_EQ(semantics["callback_pointer"], k.hud.touch);
        EXPECT_EQ(semantics["outer_callback_pointer"], k.hud.outer);
        EXPECT_EQ(semantics["callback_method_rva"], ie::HUD_BUTTON_CLICK_RVA);
        EXPECT_EQ(semantics["fake_item_id"], ENTRY_ITEM);
    }
}

TEST(InventoryEntry, AClosedGenericMemberIsReadOnlyFromItsDeclaredClassAndPlace) {
    struct Case {
        std::string name;
        fixtures::ClassDesc klass;
        std::string member;
        std::initializer_list<int> codes;
        std::string message;  // empty: the member's value
    };
    const std::string ns = "MM.Client.Framework.UICommon.Collection";
    const std::vector<Case> cases = {
        {"its member", {"CollectionModelElement`1", ns, 0, {{"CurrentData", fixtures::T_CLASS, 16}}}, "CurrentData", {18, 19, 21}, ""},
        {"another class", {"CollectionModelElement`2", ns, 0, {{"CurrentData", fixtures::T_CLASS, 16}}}, "CurrentData", {18}, std::string(ie::MSG_CLOSED_CLASS)},
        {"another namespace", {"CollectionModelElement`1", "MM.Other", 0, {{"CurrentData", fixtures::T_CLASS, 16}}}, "CurrentData", {18},
         std::string(ie::MSG_CLOSED_CLASS)},
        {"past byte 256", {"CollectionModelElement`1", ns, 0, {{"CurrentData", fixtures::T_CLASS, 264}}}, "CurrentData", {18},
         std::string(ie::MSG_CLOSED_FIELD)},
        {"another element type", {"CollectionModelElement`1", ns, 0, {{"CurrentData", fixtures::T_I4, 16}}}, "CurrentData", {18, 19, 21},
         std::string(ie::MSG_CLOSED_FIELD)},
        {"no such member", {"CollectionModelElement`1", ns, 0, {{"Data", fixtures::T_CLASS, 16}}}, "CurrentData", {18}, std::string(ie::MSG_CLOSED_FIELD)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryEntryKit k;
        fixtures::ClassDesc desc = c.klass;
        desc.parent = k.b.object_class();
        const std::uint64_t object = k.b.object(k.b.klass(desc));
        k.b.u64(object + static_cast<std::uint64_t>(desc.fields.front().offset), 0x4242000);
        k.publish();
        const auto read = [&] { return k.entry().closed(object, "CollectionModelElement`1", c.member, c.codes); };
        if (c.message.empty()) {
            EXPECT_EQ(read(), 0x4242000u);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

}  // namespace
}  // namespace torvek2
