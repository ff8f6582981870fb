#pragma once
// The game's crafting screens on the processing kit's client: the crafting
// facility and recipe detail popups beside the hub (each over its own view
// model on the map's window), and the craft result screen laid out the way
// the client's classes are: the result instance, its component with the
// five reward collections of CommonRewardResult rows, the titled scroll UI
// and its common button parts control whose three ButtonControls sit on
// native graphics. The shipped crafting data files are copied into the
// kit's data root as shipped, so every read here checks them against this
// client. Every crafting session test and the craft observer's memory path
// start from here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/button_control.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/unity_ui.hpp"
#include "processing_screen_kit.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_session.hpp"

namespace torvek2::testing {

// One reward row of a result collection.
struct CraftRewardDesc {
    std::int32_t type = 1;  // CommonRewardResultType: 1 Consumable, 2 Equipment, 3 UnidentifiedEquipment, 5 QuestFakeItem
    std::int32_t amount = 1;
    std::int32_t rarity = 1;
    std::int64_t id = 0;  // the sheet id (or the non-stackable id of Equipment)
};

struct ResultDesc {
    std::vector<CraftRewardDesc> success = {{1, 2, 1, 4101}};
    std::vector<CraftRewardDesc> critical, additional, failed, expired;
    bool active = true, show_reserved = false, show_state = true, parts_dirty = false;
    int shown_controls = 1;          // shown common button controls (a hidden one follows)
    bool foreign_titled_ui = false;  // the component points at another titled UI
    std::array<float, 4> confirm_rect{860, 900, 200, 60};  // client pixels
};

struct CraftScreenKit : ProcessingScreenKit {
    static constexpr const char* COMPONENTS_NS = "MM.Client.Presentation.UI.Components";
    static constexpr std::uint32_t RECIPE_ID_DEFINITION = 9121;
    // The MMML compatibility contract the client check reads ships under resources/.
    fixtures::ShippedResourceScope shipped_resources;
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    fixtures::CraftScreenBuilder screens{ui, scene};
    std::uint64_t native_target = 0;
    std::uint64_t target = pointer.game_object(&native_target);
    std::uint64_t recipe_id_class = 0, craft_facility_class = 0, craft_detail_class = 0;
    std::uint64_t result_class = 0, component_class = 0, titled_class = 0, parts_class = 0, common_class = 0, reward_class = 0;
    std::uint64_t button_class = 0;
    fixtures::CraftScreenBuilder::NativeHost host_{};

    CraftScreenKit() {
        using namespace fixtures;
        pointer.build({{1, {5, 5}, 10.0f, {target}}}, {target});
        for (const json& shape : pointer.shapes()) keep_shape(shape);
        for (const json& row : ui.source["shapes"]) {
            const std::string name = row["name"];
            if (name == "UISlot`1" || name == "UIChildTransform" || name == "Graphic") keep_shape(row);
        }
        // The client's ButtonControl with its state and callback, as the UI map shapes it.
        button_class = b.klass(fixtures::button_control_desc(b));
        keep_shape(shape(button_class));
        const std::uint64_t handle_class = class_of(QuestMapKit::map.handle);
        ClassDesc wrapper{"CraftingRecipeSheetId", "Shared.Symbols", 0, {{"Id", T_I4, 16}}, 20};
        wrapper.value_type = true;
        wrapper.type_index = RECIPE_ID_DEFINITION;
        recipe_id_class = b.klass(wrapper);
        craft_facility_class = b.klass({"CraftingFacilityPopupUIInstance", PANEL_NS, b.object_class(), {{"handle", T_CLASS, 16, handle_class}}});
        craft_detail_class = b.klass({"CraftingPanelPopupUIInstance", PANEL_NS, b.object_class(),
                                      {{"handle", T_CLASS, 16, handle_class},
                                       {"recipeSheetId", T_VALUETYPE, 24, recipe_id_class},
                                       {"minProductCount", T_I4, 28},
                                       {"maxProductCount", T_I4, 32},
                                       {"initalProductCount", T_I4, 36}}});

        // The result screen's classes as the client lays them out.
        const std::string titled_ns(quest_ui_actions::TITLED_SCROLL_NAMESPACE);
        const auto value = [&](const char* name, const char* ns, std::vector<FieldDesc> fields, std::uint32_t index, std::uint32_t size) {
            ClassDesc d{name, ns, 0, std::move(fields), size};
            d.value_type = true;
            d.type_index = index;
            return b.klass(d);
        };
        const std::uint64_t consumable_id = value("ConsumableSheetId", "Shared.Symbols", {{"Id", T_I4, 16}}, 24114, 20);
        const std::uint64_t equipment_id = value("EquipmentSheetId", "Shared.Symbols", {{"Id", T_I4, 16}}, 24117, 20);
        const std::uint64_t consumable_key =
            value("ConsumableStackKey", "Shared.Items", {{"SheetId", T_VALUETYPE, 16, consumable_id}}, 24112, 20);
        const std::uint64_t unidentified_key =
            value("UnidentifiedEquipmentStackKey", "Shared.Items", {{"sheetId", T_VALUETYPE, 16, equipment_id}}, 24113, 20);
        const std::uint64_t fake_id = value("QuestFakeItemSheetId", "Shared.Symbols", {{"Id", T_I4, 16}}, 24115, 20);
        const std::uint64_t non_stackable = value("NonStackableId", "Shared.Items", {{"rawValue", T_I8, 16}}, 24116, 24);
        ClassDesc reward{"CommonRewardResult", "Shared.Rewards", b.object_class(),
                         {{"Type", T_I4, 16},
                          {"<Amount>k__BackingField", T_I4, 20},
                          {"Rarity", T_I4, 24},
                          {"ConsumableStackKey", T_VALUETYPE, 32, consumable_key},
                          {"UnidentifiedEquipmentStackKey", T_VALUETYPE, 40, unidentified_key},
                          {"QuestFakeItemSheetId", T_VALUETYPE, 48, fake_id},
                          {"NonStackableId", T_VALUETYPE, 56, non_stackable}}};
        reward.type_index = 24111;
        reward_class = b.klass(reward);
        parts_class = b.klass({"ITitledScrollUIPartsControl", titled_ns, b.object_class(), {}});
        common_class = b.klass({std::string(quest_ui_actions::REWARD_BUTTON_CONTROL), titled_ns, b.object_class(),
                                {{"isShowState", T_BOOLEAN, 16}, {"confirmButton", T_CLASS, 24}, {"otherButton", T_CLASS, 32},
                                 {"toggleButton", T_CLASS, 40}}});
        titled_class = b.klass({"TitledScrollUI", titled_ns, b.object_class(),
                                {{"isShowState", T_BOOLEAN, 16}, {"isPartsDirty", T_BOOLEAN, 17}, {"partsControls", T_GENERICINST, 24}}});
        component_class = b.klass({"CraftResultUIComponent", COMPONENTS_NS, b.object_class(),
                                   {{"ui", T_CLASS, 16},
                                    {"isActive", T_BOOLEAN, 24},
                                    {"isShowReserved", T_BOOLEAN, 25},
                                    {"successRewards", T_GENERICINST, 32},
                                    {"criticalSuccessRewards", T_GENERICINST, 40},
                                    {"additionalRewards", T_GENERICINST, 48},
                                    {"failedRewards", T_GENERICINST, 56},
                                    {"expiredRewards", T_GENERICINST, 64}}});
        result_class = b.klass({"CraftResultUIInstance", PANEL_NS, b.object_class(),
                                {{"craftResultUIComponent", T_CLASS, 16}, {"titledScrollUI", T_CLASS, 24}}});
        host_ = screens.host(16, 1080);

        for (const auto file : {craft::DECLARATIONS_FILE, craft::RECIPES_FILE, craft::UI_SOURCE_FILE, craft::RESULT_SHAPES_FILE}) {
            const fs::path to = dir / std::string(file);
            fs::create_directories(to.parent_path());
            fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(file), to, fs::copy_options::overwrite_existing);
        }
        publish();
    }

    // An open crafting detail panel of recipe `recipe` over `model`.
    std::uint64_t craft_detail(std::uint32_t recipe, const std::vector<fixtures::XElementDesc>& model,
                               std::array<std::int32_t, 3> counts = {1, 99, 1}) {
        const std::uint64_t object = panel(craft_detail_class, model);
        b.u32(object + 24, recipe);
        b.i32(object + 28, counts[0]);
        b.i32(object + 32, counts[1]);
        b.i32(object + 36, counts[2]);
        return object;
    }

    std::uint64_t reward(const CraftRewardDesc& r) {
        const std::uint64_t o = b.object(reward_class);
        b.i32(o + 16, r.type);
        b.i32(o + 20, r.amount);
        b.i32(o + 24, r.rarity);
        const std::uint64_t at = r.type == 1 ? 32 : (r.type == 3 || r.type == 4) ? 40 : r.type == 5 ? 48 : 56;
        if (r.type == 2) {
            b.u64(o + at, static_cast<std::uint64_t>(r.id));
        } else {
            b.i32(o + at, static_cast<std::int32_t>(r.id));
        }
        return o;
    }
    // A ButtonControl whose root object and raycast target lie at a client rectangle.
    std::uint64_t button(const std::array<float, 4>& client, bool enabled = true) {
        std::uint64_t rect = 0;
        const std::uint64_t graphic = screens.graphic(host_, client, {}, &rect);
        const std::uint64_t control = b.object(button_class);
        b.u64(control + 16, screens.child_transform(rect));
        b.u64(control + 24, screens.slot(graphic));
        b.u8(control + fixtures::BUTTON_ENABLED_AT, enabled ? 1 : 0);
        b.u8(control + fixtures::BUTTON_INTERACTABLE_AT, 1);
        b.u64(control + fixtures::BUTTON_CALLBACK_AT, b.object(b.object_class()));
        return control;
    }

    struct Result {
        std::uint64_t instance = 0, component = 0, titled = 0;
        std::vector<std::uint64_t> controls;  // the common button controls, shown first
        std::uint64_t confirm = 0;            // the first shown control's confirm button
    };
    // The result screen, registered as an active UI instance.
    Result result(const ResultDesc& d = {}) {
        Result out;
        std::vector<std::uint64_t> parts;
        for (int i = 0; i <= d.shown_controls; ++i) {
            const bool shown = i < d.shown_controls;
            const std::uint64_t control = b.object(common_class);
            b.u8(control + 16, shown ? 1 : 0);
            const std::array<float, 4> rect{d.confirm_rect[0], d.confirm_rect[1] - 80.0f * static_cast<float>(i), d.confirm_rect[2],
                                            d.confirm_rect[3]};
            const std::uint64_t confirm = button(rect);
            b.u64(control + 24, confirm);
            b.u64(control + 32, button({rect[0] + 220, rect[1], 120, rect[3]}));
            if (i == 0) out.confirm = confirm;
            parts.push_back(control);
            out.controls.push_back(control);
        }
        out.titled = b.object(titled_class);
        b.u8(out.titled + 16, d.show_state ? 1 : 0);
        b.u8(out.titled + 17, d.parts_dirty ? 1 : 0);
        b.u64(out.titled + 24, b.list(parts_class, parts));
        out.component = b.object(component_class);
        b.u64(out.component + 16, d.foreign_titled_ui ? b.object(titled_class) : out.titled);
        b.u8(out.component + 24, d.active ? 1 : 0);
        b.u8(out.component + 25, d.show_reserved ? 1 : 0);
        std::uint64_t at = 32;
        for (const auto* rows : {&d.success, &d.critical, &d.additional, &d.failed, &d.expired}) {
            if (!rows->empty()) {
                std::vector<std::uint64_t> made;
                for (const CraftRewardDesc& r : *rows) made.push_back(reward(r));
                b.u64(out.component + at, b.list(reward_class, made));
            }
            at += 8;
        }
        out.instance = b.object(result_class);
        b.u64(out.instance + 16, out.component);
        b.u64(out.instance + 24, out.titled);
        add_handle(out.instance, 2);
        return out;
    }

    std::unique_ptr<craft::CurrentCraftSession> open_craft() {
        publish();
        return std::make_unique<craft::CurrentCraftSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
    // A read frame over the 1920 x 1080 client.
    json frame(const std::string& id = "f-7") const {
        return {{"frame_id", id},
                {"window_signature", "window-1"},
                {"captured_at", "2026-12-16T09:00:00+00:00"},
                {"pid", image.pid},
                {"viewport", {1920, 1080}},
                {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}}};
    }
};

}  // namespace torvek2::testing
