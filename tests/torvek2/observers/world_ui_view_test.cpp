// The HUD interaction view's own reads on the quest kit's client: the
// shipped world object data file as the HUD classes declare it, the HUD
// lists, the HUD id map and the onClick delegate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/hud_action.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/quest_ui_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace wu = world_ui;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;

json shipped_world_object_source() { return base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(wu::SOURCE_REF))); }

// The quest kit's client with the HUD classes and the shipped world object
// data file in its engine root.
struct HudViewKit : testing::UiMapKit {
    fixtures::HudActionBuilder hud{b};
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> session;

    HudViewKit() {
        write_sources();
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(wu::SOURCE_REF), dir / std::string(wu::SOURCE_REF));
    }
    wu::WorldUIView& view() {
        view_.reset();
        session = quest_session();
        view_ = std::make_unique<wu::WorldUIView>(*session);
        return *view_;
    }
    std::uint64_t action(std::int32_t id) {
        const std::uint64_t o = b.object(hud.klass("InteractHudActionData"));
        b.i32(o + 16, id);
        return o;
    }

private:
    std::unique_ptr<wu::WorldUIView> view_;
};

TEST(WorldUIViewTest, TheShippedDataFileDeclaresTheSyntheticClientsHudClassesAndPins) {
    json shipped = shipped_world_object_source();
    ASSERT_TRUE(shipped.contains("provenance"));
    EXPECT_NE(shipped["provenance"].get<std::string>().find("synthetic"), std::string::npos);
    shipped.erase("provenance");
    EXPECT_EQ(shipped, fixtures::hud_action_source(1));

    // The view accepts it, and its code pins hold on the synthetic client.
    HudViewKit kit;
    wu::WorldUIView& view = kit.view();
    EXPECT_NO_THROW(view.verify_methods());
    EXPECT_EQ(view.source()["callback_rva"], fixtures::HUD_CALLBACK_RVA);
    EXPECT_EQ(view.source_ref().rfind("data/arbeit-world-object.json#sha256=", 0), 0u);
}

TEST(WorldUIViewTest, ADataFileOfAnotherClientBuildIsRefused) {
    HudViewKit kit;
    fixtures::write_text(kit.dir / std::string(wu::SOURCE_REF), fixtures::hud_action_source(2).dump());
    auto session = kit.quest_session();
    EXPECT_EQ(error_text<MemoryValueError>([&] { wu::WorldUIView view(*session); }), wu::MSG_REVISION_MISMATCH);
}

TEST(WorldUIViewTest, HudListsGiveTheirElementsWithinTheirBound) {
    HudViewKit kit;
    const std::uint64_t a = kit.action(11), c = kit.action(12);
    struct Case {
        const char* name;
        std::function<std::uint64_t(HudViewKit&)> list;
        std::vector<std::uint64_t> items;
        std::string error;  // empty: the items
    };
    std::vector<std::uint64_t> thirty_two(32, a), thirty_three(33, a);
    const std::vector<Case> cases = {
        {"a List`1", [&](HudViewKit& k) { return k.hud.hud_list("List`1", "IHudActionData", {a, c}); }, {a, c}, ""},
        {"an MMList`1", [&](HudViewKit& k) { return k.hud.hud_list("MMList`1", "IHudActionData", {c, a}); }, {c, a}, ""},
        {"an MMReadOnlyList`1", [&](HudViewKit& k) { return k.hud.hud_list("MMReadOnlyList`1", "IHudActionData", {a}); }, {a}, ""},
        {"an empty list", [&](HudViewKit& k) { return k.hud.hud_list("List`1", "IHudActionData", {}); }, {}, ""},
        {"32 items", [&](HudViewKit& k) { return k.hud.hud_list("List`1", "IHudActionData", thirty_two); }, thirty_two, ""},
        {"33 items", [&](HudViewKit& k) { return k.hud.hud_list("List`1", "IHudActionData", thirty_three); }, {}, std::string(wu::MSG_LIST_BOUND)},
        {"another collection", [&](HudViewKit& k) { return k.hud.hud_list("Stack`1", "IHudActionData", {a}); }, {}, std::string(wu::MSG_LIST_TYPE)},
        {"a list of other elements", [&](HudViewKit& k) { return k.hud.hud_list("List`1", "IHudActionButtonControl", {a}); }, {}, "array"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const std::uint64_t list = t.list(kit);
        wu::WorldUIView& view = kit.view();
        if (t.error.empty()) {
            EXPECT_EQ(view.refs(list, "IHudActionData"), t.items);
            EXPECT_NO_THROW(kit.session->assert_stable());
        } else if (t.error == "array") {
            EXPECT_THROW(view.refs(list, "IHudActionData"), MemoryValueError);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { view.refs(list, "IHudActionData"); }), t.error);
        }
    }

    // A size past the item array's length, and a size changed after the read.
    const std::uint64_t short_array = kit.hud.hud_list("List`1", "IHudActionData", {a, c});
    kit.b.i32(short_array + 24, 3);
    EXPECT_EQ(error_text<MemoryValueError>([&] { kit.view().refs(short_array, "IHudActionData"); }), wu::MSG_LIST_ARRAY);
    const std::uint64_t moving = kit.hud.hud_list("List`1", "IHudActionData", {a, c}, 4);
    wu::WorldUIView& view = kit.view();
    EXPECT_EQ(view.refs(moving, "IHudActionData").size(), 2u);
    kit.b.u64(kit.b.element(kit.image.read_u64(moving + 16), 1), a);
    EXPECT_THROW(kit.session->assert_stable(), MapReadPending);
}

TEST(WorldUIViewTest, TheHudIdMapGivesItsPairsInStorageOrder) {
    HudViewKit kit;
    const std::uint64_t map = kit.hud.id_map({{11, fixtures::HUD_MAIN_BUTTON}, {12, 0}, {11, 3}});
    wu::WorldUIView& view = kit.view();
    const std::vector<std::pair<std::int32_t, std::int32_t>> want = {{11, fixtures::HUD_MAIN_BUTTON}, {12, 0}, {11, 3}};
    EXPECT_EQ(view.int_pairs(map), want);
    EXPECT_NO_THROW(kit.session->assert_stable());

    std::vector<std::pair<std::int32_t, std::int32_t>> many;
    for (std::int32_t i = 0; i < 33; ++i) many.emplace_back(i, 0);
    const std::uint64_t big = kit.hud.id_map(many);
    EXPECT_EQ(error_text<MemoryValueError>([&] { kit.view().int_pairs(big); }), wu::MSG_ID_MAP_TYPE);
    many.pop_back();
    EXPECT_EQ(kit.view().int_pairs(kit.hud.id_map(many)).size(), 32u);

    // A dictionary of other value types is not the HUD's id domain.
    const std::uint64_t other = kit.b.mm_dictionary(kit.b.value_class("Int32"), 4, kit.b.value_class("Int32"), {{1, 1}});
    EXPECT_EQ(error_text<MemoryValueError>([&] { kit.view().int_pairs(other); }), wu::MSG_ID_MAP_DOMAIN);
}

TEST(WorldUIViewTest, OnlyASingleCastDelegateGivesItsMethodAndTarget) {
    HudViewKit kit;
    const std::uint64_t target = kit.b.object(kit.hud.klass("<>c__DisplayClass19_6"));
    const std::uint64_t single = kit.hud.on_click(target);
    wu::WorldUIView& view = kit.view();
    EXPECT_EQ(view.delegate(single),
              (json{{"pointer", single}, {"method", kit.b.base() + fixtures::HUD_CALLBACK_RVA}, {"target", target}}));
    const std::uint64_t multi = kit.hud.on_click(target, fixtures::HUD_CALLBACK_RVA, kit.b.pointer_array(kit.hud.klass("Action"), {single}));
    EXPECT_EQ(error_text<MapReadPending>([&] { kit.view().delegate(multi); }), wu::MSG_MULTICAST);
}

TEST(WorldUIViewTest, TheHudShowsExactlyOneInteractionActionOnTheMainButton) {
    constexpr std::int32_t MAIN = fixtures::HUD_MAIN_BUTTON;
    struct Case {
        const char* name;
        std::vector<std::int32_t> actions;  // ids of InteractHudActionData entries
        std::vector<std::pair<std::int32_t, std::int32_t>> ids;
        std::optional<std::int32_t> kept;  // none: no one action
    };
    const std::vector<Case> cases = {
        {"one mapped action", {11, 12}, {{12, 0}, {11, MAIN}}, 11},
        {"two mapped actions", {11, 12}, {{11, MAIN}, {12, MAIN}}, std::nullopt},
        {"an id mapped twice", {11}, {{11, MAIN}, {11, MAIN}}, std::nullopt},
        {"mapped to another click type", {11}, {{11, 0}}, std::nullopt},
        {"no action", {}, {{11, MAIN}}, std::nullopt},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudViewKit kit;
        std::vector<std::uint64_t> datas;
        for (const std::int32_t id : t.actions) {
            const std::uint64_t a = kit.action(id);
            kit.b.i32(a + 20, 7000 + id);
            datas.push_back(a);
        }
        // Another kind of HUD action data mapped to the main button never counts.
        datas.push_back(kit.b.object(kit.hud.klass("BasicHudActionButtonData")));
        kit.b.i32(datas.back() + 16, 11);
        const std::uint64_t hud = kit.b.object(kit.hud.klass("HudActionComponent"));
        kit.b.u64(hud + 40, kit.hud.id_map(t.ids));
        kit.b.u64(hud + 48, kit.hud.hud_list("List`1", "IHudActionData", datas));
        wu::WorldUIView& view = kit.view();
        if (t.kept) {
            EXPECT_EQ(view.interaction_action(hud), (json{{"id", *t.kept}, {"sheet_id", 7000 + *t.kept}}));
            EXPECT_NO_THROW(kit.session->assert_stable());
        } else {
            EXPECT_EQ(error_text<MapReadPending>([&] { view.interaction_action(hud); }), wu::MSG_ONE_INTERACTION_ACTION);
        }
    }
}

TEST(WorldUIViewTest, TheOneHudPanelMustShowItsOwnUiVisibleAndSettled) {
    struct HudPanelParts {
        std::uint64_t panel = 0, ui = 0, component = 0;
    };
    const auto make = [](HudViewKit& k) {
        HudPanelParts p;
        p.panel = k.b.object(k.hud.klass("HudActionUIInstance"));
        p.ui = k.b.object(k.hud.klass("HudActionUI"));
        const std::uint64_t entities = k.b.object(k.hud.klass("HudActionUIEntityComponents"));
        p.component = k.b.object(k.hud.klass("HudActionUIComponent"));
        k.b.u64(p.panel + 16, p.ui);
        k.b.u64(p.panel + 24, entities);
        k.b.u64(entities + 16, p.component);
        k.b.u64(p.component + 16, p.ui);
        k.b.u8(p.component + 24, 1);  // isVisible
        return p;
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::uint64_t>(HudViewKit&, const HudPanelParts&)> arrange;
        std::string pending;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"one settled panel", [](HudViewKit&, const HudPanelParts& p) { return std::vector<std::uint64_t>{p.panel}; }, "", ""},
        {"no panel", [](HudViewKit&, const HudPanelParts&) { return std::vector<std::uint64_t>{}; }, std::string(wu::MSG_ONE_HUD_INSTANCE), ""},
        {"two panels", [&](HudViewKit& k, const HudPanelParts& p) { return std::vector<std::uint64_t>{p.panel, make(k).panel}; },
         std::string(wu::MSG_ONE_HUD_INSTANCE), ""},
        {"another UI", [](HudViewKit& k, const HudPanelParts& p) {
             k.b.u64(p.component + 16, k.b.object(k.hud.klass("HudActionUI")));
             return std::vector<std::uint64_t>{p.panel};
         }, "", std::string(wu::MSG_COMPONENT_ROOT)},
        {"hidden", [](HudViewKit& k, const HudPanelParts& p) { k.b.u8(p.component + 24, 0); return std::vector<std::uint64_t>{p.panel}; },
         std::string(wu::MSG_HUD_UNSTABLE), ""},
        {"tweening", [](HudViewKit& k, const HudPanelParts& p) { k.b.u8(p.component + 25, 1); return std::vector<std::uint64_t>{p.panel}; },
         std::string(wu::MSG_HUD_UNSTABLE), ""},
        {"waiting for an update", [](HudViewKit& k, const HudPanelParts& p) { k.b.u8(p.component + 26, 1); return std::vector<std::uint64_t>{p.panel}; },
         std::string(wu::MSG_HUD_UNSTABLE), ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudViewKit kit;
        const HudPanelParts parts = make(kit);
        const std::vector<std::uint64_t> instances = t.arrange(kit, parts);
        wu::WorldUIView& view = kit.view();
        if (!t.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { view.hud_panel(instances); }), t.pending);
        } else if (!t.refusal.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>([&] { view.hud_panel(instances); }), t.refusal);
        } else {
            EXPECT_EQ(view.hud_panel(instances), (json{{"panel", parts.panel}, {"ui", parts.ui}, {"component", parts.component}}));
            EXPECT_NO_THROW(kit.session->assert_stable());
        }
    }
}

// The HUD action UI of the kit: a plain main and sub slot and a pageable
// interaction slot; by default action 11 (sheet 7011) has one button, in the
// main slot.
struct HudSlotsScene {
    std::uint64_t ui = 0, main = 0, sub = 0, interaction = 0;
    fixtures::HudActionBuilder::Button button;

    explicit HudSlotsScene(HudViewKit& k) {
        ui = k.b.object(k.hud.klass("HudActionUI"));
        main = k.hud.slot_control(false);
        sub = k.hud.slot_control(false);
        interaction = k.hud.slot_control(true);
        k.b.u64(ui + 16, k.hud.slot_group(main, sub, interaction));
        button = k.hud.button(main, 11, 7011);
        k.hud.fill_slot(main, {{11, button.control}}, {button.control});
        k.hud.fill_slot(sub, {}, {});
        k.hud.fill_slot(interaction, {}, {});
    }
};

TEST(WorldUIViewTest, TheOwnedButtonIsTheOneVisibleEnabledControlOfTheActionBoundToThePinnedHandler) {
    struct Case {
        const char* name;
        std::function<void(HudViewKit&, HudSlotsScene&)> arrange;
        std::string slot;     // the match's slot
        std::string pending;  // MapReadPending text
        std::string refusal;  // MemoryValueError text
    };
    const std::string not_unique(wu::MSG_CONTROL_NOT_UNIQUE);
    const auto other_button = [](HudViewKit& k, std::uint64_t slot) {
        const fixtures::HudActionBuilder::Button b = k.hud.button(slot, 11, 7011);
        k.hud.fill_slot(slot, {{11, b.control}}, {b.control});
        return b;
    };
    const std::vector<Case> cases = {
        {"the main slot's button", [](HudViewKit&, HudSlotsScene&) {}, "mainSlotControl", "", ""},
        {"the pageable interaction slot's button", [&](HudViewKit& k, HudSlotsScene& sc) {
             k.hud.fill_slot(sc.main, {}, {});
             other_button(k, sc.interaction);
         }, "interactionSlotControl", "", ""},
        {"a second button in another slot", [&](HudViewKit& k, HudSlotsScene& sc) { other_button(k, sc.sub); }, "", not_unique, ""},
        {"the button shown in another slot", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u64(sc.button.base + 24, sc.sub); }, "", not_unique, ""},
        {"an invisible button", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u8(sc.button.base + 16, 0); }, "", not_unique, ""},
        {"a disabled button", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u8(sc.button.button + 33, 0); }, "", not_unique, ""},
        {"a button not interactable", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u8(sc.button.button + 32, 0); }, "", not_unique, ""},
        {"a button created for another action", [](HudViewKit& k, HudSlotsScene& sc) {
             k.hud.fill_slot(sc.main, {{12, sc.button.control}}, {sc.button.control});
         }, "", not_unique, ""},
        {"a slot of another implementation", [](HudViewKit& k, HudSlotsScene& sc) {
             k.b.u64(k.image.read_u64(sc.ui + 16) + 24, k.b.object(k.hud.klass("HudActionUI")));
         }, "", std::string(wu::MSG_SLOT_UNSUPPORTED), ""},
        {"another handler", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u64(sc.button.on_click + 16, k.b.base() + 121909760); }, "", "",
         std::string(wu::MSG_CALLBACK_SOURCE)},
        {"a closure of another slot", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u64(sc.button.closure + 16, sc.sub); }, "", "",
         std::string(wu::MSG_CALLBACK_SLOT)},
        {"button data of another action", [](HudViewKit& k, HudSlotsScene& sc) { k.b.i32(sc.button.data + 16, 12); }, "", "",
         std::string(wu::MSG_CALLBACK_ID)},
        {"button data of another sheet", [](HudViewKit& k, HudSlotsScene& sc) { k.b.i32(sc.button.data + 20, 7012); }, "", "",
         std::string(wu::MSG_CALLBACK_SHEET)},
        {"a selection control calling another delegate", [](HudViewKit& k, HudSlotsScene& sc) {
             k.b.u64(sc.button.selection + 32, k.hud.on_click(sc.button.closure));
         }, "", "", std::string(wu::MSG_NOT_BUTTON_OWNER)},
        {"a second input callback", [](HudViewKit& k, HudSlotsScene& sc) { k.b.u64(sc.button.selection + 16, sc.button.on_click); }, "",
         std::string(wu::MSG_EXTRA_CALLBACKS), ""},
        {"a multicast onClick", [](HudViewKit& k, HudSlotsScene& sc) {
             k.b.u64(sc.button.on_click + 112, k.b.pointer_array(k.hud.klass("Action"), {sc.button.on_click}));
         }, "", std::string(wu::MSG_MULTICAST), ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudViewKit kit;
        HudSlotsScene scene(kit);
        t.arrange(kit, scene);
        wu::WorldUIView& view = kit.view();
        if (!t.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { view.owned_button(scene.ui, 11, 7011); }), t.pending);
        } else if (!t.refusal.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>([&] { view.owned_button(scene.ui, 11, 7011); }), t.refusal);
        } else {
            const json match = view.owned_button(scene.ui, 11, 7011);
            EXPECT_EQ(match["slot"], t.slot);
            EXPECT_EQ(match["callback"]["method"], kit.b.base() + fixtures::HUD_CALLBACK_RVA);
            EXPECT_NO_THROW(kit.session->assert_stable());
        }
    }
}

// The dialogue pointer kit's client (its instance table is the game's UI
// instance service's) with the HUD classes and a world object data file.
struct HudSessionKit : fixtures::quest_ui::DialoguePointerKit {
    fixtures::HudActionBuilder hud{b};

    explicit HudSessionKit(const json& source = shipped_world_object_source()) {
        fixtures::write_text(dir / std::string(wu::SOURCE_REF), source.dump());
        publish();
    }
    std::unique_ptr<wu::WorldObjectSession> world_session() {
        return std::make_unique<wu::WorldObjectSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

TEST(WorldObjectSessionTest, OnlyOpenHudActionInstancesAreTheHudInstances) {
    HudSessionKit kit;
    const std::uint64_t open = kit.b.object(kit.hud.klass("HudActionUIInstance"));
    const std::uint64_t closing = kit.b.object(kit.hud.klass("HudActionUIInstance"));
    const std::uint64_t other = kit.b.object(kit.hud.klass("HudActionUI"));
    kit.add_handle(closing, 1);
    kit.add_handle(other, 2);
    kit.add_handle(open, 2);
    auto session = kit.world_session();
    EXPECT_EQ(session->current_hud_instances(), std::vector<std::uint64_t>{open});
    EXPECT_NO_THROW(session->assert_stable());

    // A second open one is listed too, in handle order; closing it after
    // the read is seen by the final check.
    const std::uint64_t second = kit.b.object(kit.hud.klass("HudActionUIInstance"));
    kit.add_handle(second, 2);
    session = kit.world_session();
    EXPECT_EQ(session->current_hud_instances(), (std::vector<std::uint64_t>{open, second}));
    kit.b.i32(kit.handles.back() + 16, 1);
    EXPECT_THROW(session->assert_stable(), MapReadPending);
}

TEST(WorldObjectSessionTest, ShapesComeFromTheDataFileFirst) {
    HudSessionKit kit;
    auto session = kit.world_session();
    const json shipped = shipped_world_object_source();
    const auto row_of = [&](const std::string& name) {
        for (const json& row : shipped["classes"]) {
            if (row["name"] == name) return row;
        }
        return json();
    };
    EXPECT_EQ(session->source_shape("ButtonControl"), row_of("ButtonControl"));
    EXPECT_EQ(session->source_shape("HudActionUI", std::string("MM.Client.Presentation.UI.Controls.MainHud.HudActionUI")), row_of("HudActionUI"));
    // Another namespace, or a class the file does not declare: the quest UI
    // session's own shapes.
    EXPECT_EQ(session->source_shape("UnityMMMLWindow")["name"], "UnityMMMLWindow");

    {
        json twice = shipped;
        twice["classes"].push_back(row_of("HudActionUI"));
        HudSessionKit doubled(twice);
        auto other = doubled.world_session();
        EXPECT_EQ(error_text<MemoryValueError>([&] { other->source_shape("HudActionUI"); }), std::string(wu::MSG_AMBIGUOUS_SOURCE) + "HudActionUI");
    }
    // Each file is looked up in its own rows: a later session of the first
    // file (whose first session still holds it), and one of a file without
    // the class, are not answered from the doubled file's.
    EXPECT_EQ(kit.world_session()->source_shape("HudActionUI"), row_of("HudActionUI"));
    json none = shipped;
    json& rows = none["classes"];
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const json& row) { return row["name"] == "HudActionUI"; }), rows.end());
    HudSessionKit without(none);
    EXPECT_THROW(without.world_session()->source_shape("HudActionUI"), MemoryValueError);
}

TEST(WorldObjectSessionTest, TheHudInputUpdateMustNotBeHotPatched) {
    // The kit's registry holds 4 entries; the HUD input update's slot is 7.
    struct Case {
        const char* name;
        std::function<void(HudSessionKit&)> arrange;
        std::string pending;  // MapReadPending text
        std::string refusal;  // MemoryValueError text
    };
    const auto registry = [](HudSessionKit& k, std::uint64_t length, std::uint64_t slot_value) {
        const std::uint64_t wrappers = k.b.array(k.b.object_class(), length);
        if (slot_value != 0) k.b.u64(k.b.element(wrappers, fixtures::HUD_INPUT_PATCH_SLOT), slot_value);
        k.b.u64(k.b.static_data(k.character.wrapper_class), wrappers);
        return wrappers;
    };
    const std::vector<Case> cases = {
        {"a registry shorter than the slot", [](HudSessionKit&) {}, "", ""},
        {"an empty slot", [&](HudSessionKit& k) { registry(k, 8, 0); }, "", ""},
        {"a patched slot", [&](HudSessionKit& k) { registry(k, 8, k.b.object(k.b.object_class())); }, std::string(wu::MSG_PATCHED), ""},
        {"100,000 entries", [&](HudSessionKit& k) { k.b.u64(registry(k, 8, 0) + 24, 100'000); }, "", ""},
        {"100,001 entries", [&](HudSessionKit& k) { k.b.u64(registry(k, 8, 0) + 24, 100'001); }, "", std::string(wu::MSG_PATCH_COUNT)},
        {"another wrapper class", [](HudSessionKit& k) { k.b.slot(fixtures::slots::WRAPPER, k.hud.klass("HudActionUI")); }, "",
         std::string(wu::MSG_PATCH_REGISTRY)},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudSessionKit kit;
        t.arrange(kit);
        auto session = kit.world_session();
        if (!t.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { session->hud_input_patch_guard(); }), t.pending);
        } else if (!t.refusal.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>([&] { session->hud_input_patch_guard(); }), t.refusal);
        } else {
            EXPECT_NO_THROW(session->hud_input_patch_guard());
            EXPECT_NO_THROW(session->assert_stable());
        }
    }

    // A patch that lands after the guard's read is seen by the final check.
    HudSessionKit kit;
    const std::uint64_t wrappers = registry(kit, 8, 0);
    auto session = kit.world_session();
    session->hud_input_patch_guard();
    kit.b.u64(kit.b.element(wrappers, fixtures::HUD_INPUT_PATCH_SLOT), kit.b.object(kit.b.object_class()));
    EXPECT_THROW(session->assert_stable(), MapReadPending);
}

}  // namespace
}  // namespace torvek2
