#include "torvek2/observers/story_inventory_entry.hpp"
#include "torvek2/observers/story_ui_read.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::inventory_entry {

namespace {

[[noreturn]] void entry_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void entry_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

bool entry_reference_code(int code) {
    return code == mini_torvek::TYPE_CLASS || code == mini_torvek::TYPE_VAR || code == mini_torvek::TYPE_GENERICINST ||
           code == mini_torvek::TYPE_OBJECT;
}

// The classes the inventory reads, as the story data file declares them.
constexpr const char* ENTRY_WINDOW = "EquipmentInventoryUIInstance";
constexpr const char* ENTRY_COMPONENT = "EquipmentInventoryModularUIComponent";
constexpr const char* ENTRY_PANEL = "InventoryPanelUI";
constexpr const char* ENTRY_PANEL_COMPONENT = "InventoryPanelUIComponent";
constexpr const char* ENTRY_ICON_DATA = "InventoryItemIconData";
constexpr const char* ENTRY_FAKE_ID = "ItemCollectionFakeItemId";
constexpr const char* ENTRY_SCROLL_LIST = "InventoryScrollListControl";
constexpr const char* ENTRY_PROXY = "CollectionItemProxy`2";
constexpr const char* ENTRY_MODEL_ELEMENT = "CollectionModelElement`1";
constexpr const char* ENTRY_ICON_CONTROL = "InventoryItemIconControl";
constexpr const char* ENTRY_BUTTON = "ButtonControl";
constexpr const char* ENTRY_SELECTION = "DefaultButtonSelectionControl";
constexpr const char* ENTRY_BUTTON_SELECTION = "<SelectionControl>k__BackingField";

}  // namespace

nlohmann::json InventoryEntryView::click_candidate(std::uint64_t button, std::uint64_t window, const nlohmann::json& frame, const nlohmann::json& index,
                                                   std::string_view event_kind, std::uint64_t delegate) {
    nlohmann::json candidate = s.read_control_geometry(button, window, frame);
    candidate["index"] = index;
    candidate["window_id"] = window;
    candidate["window_kind"] = "native-ui-root";
    candidate["event_kind"] = event_kind;
    candidate["model_event_id"] = delegate;
    candidate["button_pointer"] = button;
    return candidate;
}

std::uint64_t InventoryEntryView::delegate(std::uint64_t pointer, std::uint64_t target, std::uint64_t offset) {
    if (value(pointer, "MulticastDelegate", "delegates").get<std::uint64_t>() != 0) entry_pending(MSG_MULTICAST);
    if (value(pointer, "Delegate", "m_target").get<std::uint64_t>() != target ||
        value(pointer, "Delegate", "method_ptr").get<std::uint64_t>() != s.base() + offset) {
        entry_pending(MSG_CALLBACK_OWNER);
    }
    return pointer;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> InventoryEntryView::reference_pairs(std::uint64_t pointer) {
    const mini_torvek::DictionaryDescriptor d = r.dictionary(pointer);
    if (d.manual_dense || d.count < 0 || d.count > REFERENCE_DICTIONARY_LIMIT || !d.entry_layout || !d.stride) {
        entry_refuse(MSG_DICTIONARY_SHAPE);
    }
    const mini_torvek::FieldLayout* key = nullptr;
    const mini_torvek::FieldLayout* item = nullptr;
    const mini_torvek::FieldLayout* hash = nullptr;
    for (const mini_torvek::FieldLayout& f : d.entry_layout->fields) {
        std::string lower = f.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "key") key = &f;
        if (lower == "value") item = &f;
        if (lower == "hashcode") hash = &f;
    }
    if (key == nullptr || item == nullptr || hash == nullptr) entry_refuse(MSG_DICTIONARY_FIELDS);
    if (!entry_reference_code(key->type_code) || !entry_reference_code(item->type_code)) entry_refuse(MSG_DICTIONARY_TYPE);
    if (*d.stride != REFERENCE_ENTRY_STRIDE) entry_refuse(MSG_DICTIONARY_STRIDE);
    s.watch(d.pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    s.watch(d.pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (d.used > 0) {
        const std::size_t used = static_cast<std::size_t>(d.used);
        const std::string entries = s.watch(d.entries + 32, REFERENCE_ENTRY_STRIDE * used);
        const auto at = [](const mini_torvek::FieldLayout* f) { return static_cast<std::size_t>(f->offset - 16); };
        for (std::size_t i = 0; i < used; ++i) {
            const std::size_t e = i * REFERENCE_ENTRY_STRIDE;
            if (static_cast<std::int32_t>(mini_torvek::little_endian(entries, e + at(hash), 4)) < 0) continue;
            out.emplace_back(mini_torvek::little_endian(entries, e + at(key), 8), mini_torvek::little_endian(entries, e + at(item), 8));
        }
    }
    if (out.size() != static_cast<std::size_t>(d.count)) entry_pending(MSG_DICTIONARY_CHANGED);
    return out;
}

std::uint64_t InventoryEntryView::closed(std::uint64_t pointer, const std::string& name, const std::string& member, std::initializer_list<int> codes) {
    if (pointer == 0) entry_pending(std::string(material_escape::MSG_OBJECT_ABSENT) + name);
    const nlohmann::json& declared = shape(name);
    const std::uint64_t klass = mini_torvek::little_endian(s.watch(pointer, 8), 0, 8);
    const std::pair<std::string, std::string> wanted{name, value_text(value_of(declared, "namespace"))};
    if (klass == 0 || r.class_name(klass) != wanted) entry_refuse(MSG_CLOSED_CLASS);
    const mini_torvek::FieldLayout* f = r.layout(klass).field(member);
    if (f == nullptr || f->offset < 16 || f->offset > 256 || std::find(codes.begin(), codes.end(), f->type_code) == codes.end()) {
        entry_refuse(MSG_CLOSED_FIELD);
    }
    const std::uint64_t at = pointer + static_cast<std::uint64_t>(f->offset);
    if (f->type_code == mini_torvek::TYPE_BOOLEAN) {
        const std::uint64_t flag = mini_torvek::little_endian(s.watch(at, 1), 0, 1);
        if (flag > 1) entry_refuse(MSG_CLOSED_FIELD);
        return flag;
    }
    return mini_torvek::little_endian(s.watch(at, 8), 0, 8);
}

bool InventoryEntryView::exact_item(std::uint64_t data, std::int32_t item_id) {
    if (value(data, ENTRY_ICON_DATA, "IsInvalidated").get<bool>()) return false;
    const std::uint64_t id = value(data, ENTRY_ICON_DATA, "ItemId").get<std::uint64_t>();
    if (id == 0) return false;
    const std::pair<std::string, std::string> wanted{ENTRY_FAKE_ID, value_text(value_of(shape(ENTRY_FAKE_ID), "namespace"))};
    if (r.class_name(mini_torvek::little_endian(s.watch(id, 8), 0, 8)) != wanted) return false;
    return value(id, ENTRY_FAKE_ID, "QuestFakeItemSheetId").get<std::int64_t>() == item_id;
}

InventoryWindowRead InventoryEntryView::inventory_window(std::uint64_t ui, const nlohmann::json& frame, std::int32_t item_id) {
    using nlohmann::json;
    const auto ref = [&](std::uint64_t pointer, const char* name, const char* member) { return value(pointer, name, member).get<std::uint64_t>(); };
    const auto flag = [&](std::uint64_t pointer, const char* name, const char* member) { return value(pointer, name, member).get<bool>(); };

    // 1. A window whose component, panel and model are settled.
    const std::uint64_t component = ref(ui, ENTRY_WINDOW, "component");
    if (!flag(component, ENTRY_COMPONENT, "IsActive")) entry_pending(MSG_COMPONENT_INACTIVE);
    const std::uint64_t panel = ref(component, ENTRY_COMPONENT, "inventoryPanelUI");
    if (flag(panel, ENTRY_PANEL, "IsClosed")) entry_pending(MSG_PANEL_CLOSED);
    const std::uint64_t model = ref(component, ENTRY_COMPONENT, "inventoryPanelUIComponent");
    if (!flag(model, ENTRY_PANEL_COMPONENT, "isInitialized") || flag(model, ENTRY_PANEL_COMPONENT, "pauseInventoryRefresh")) {
        entry_pending(MSG_MODEL_UNSTABLE);
    }
    // 2. The icon data the model holds now.
    const std::uint64_t icon_list = ref(ref(model, ENTRY_PANEL_COMPONENT, "inventoryItemListData"), "InventoryItemListData", "IconDataList");
    if (icon_list != 0) count(icon_list, static_cast<std::int64_t>(INVENTORY_LIST_LIMIT));
    const std::vector<std::uint64_t> listed = s.refs(icon_list, ENTRY_ICON_DATA, INVENTORY_LIST_LIMIT);
    const std::set<std::uint64_t> icons(listed.begin(), listed.end());
    const std::vector<std::uint64_t> current(icons.begin(), icons.end());

    // 3. The live proxies of the open list that show the item.
    const std::uint64_t scroll = ref(panel, ENTRY_PANEL, "inventoryScrollListControl");
    if (!flag(scroll, ENTRY_SCROLL_LIST, "isOpened")) entry_pending(MSG_COLLECTION_CLOSED);
    const std::uint64_t proxy_list = ref(scroll, ENTRY_SCROLL_LIST, "proxies");
    if (proxy_list != 0) count(proxy_list, static_cast<std::int64_t>(INVENTORY_LIST_LIMIT));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
    for (const std::uint64_t proxy : s.refs(proxy_list, ENTRY_PROXY, INVENTORY_LIST_LIMIT)) {
        if (proxy == 0 || closed(proxy, ENTRY_PROXY, "IsDestroyed", {mini_torvek::TYPE_BOOLEAN}) != 0) continue;
        const std::uint64_t element = closed(proxy, ENTRY_PROXY, "modelElement", {mini_torvek::TYPE_CLASS, mini_torvek::TYPE_GENERICINST});
        const std::uint64_t data = closed(element, ENTRY_MODEL_ELEMENT, "<CurrentData>k__BackingField",
                                          {mini_torvek::TYPE_CLASS, mini_torvek::TYPE_VAR, mini_torvek::TYPE_GENERICINST});
        if (icons.contains(data) && exact_item(data, item_id)) targets.emplace_back(element, data);
    }

    // 4. No row bound yet.
    json record = {{"present", true},
                   {"ui_pointer", ui},
                   {"window_id", ui},
                   {"stage", "open_card"},
                   {"candidate", nullptr},
                   {"pointer_semantics", {{"ui_kind", "quest_fake_item_inventory"}, {"ui_pointer", ui}, {"fake_item_id", item_id}}},
                   {"missing", json::array({ROW_REQUIRED})}};
    // 5. The row of the item, rendered at most once.
    if (targets.empty()) return {std::move(record), ui, panel, current};
    if (targets.size() > 1) entry_pending(MSG_ROW_AMBIGUOUS);
    const auto [element, data] = targets.front();

    // 6. The one control the settled list renders for that model element.
    const std::uint64_t collection = ref(scroll, ENTRY_SCROLL_LIST, "collectionControl");
    const std::uint64_t alignment = ref(collection, "CollectionControl", "alignmentModule");
    if (flag(alignment, "CollectionAlignmentModule", "needDataUpdate") || flag(alignment, "CollectionAlignmentModule", "needLayoutUpdate")) {
        entry_pending(MSG_LAYOUT_UPDATING);
    }
    std::vector<std::uint64_t> controls;
    for (const auto& [owner, entry] : reference_pairs(ref(alignment, "CollectionAlignmentModule", "collectionEntries"))) {
        (void)owner;
        const std::uint64_t table = ref(ref(entry, "AlignmentCollectionEntry", "modelToControlTable"), "ModelToControlTable", "table");
        for (const auto& [shown, slot] : reference_pairs(table)) {
            if (shown != element) continue;
            controls.push_back(ref(ref(slot, "ModelToControlTableEntry", "ControlWrapper"), "CollectionControlWrapper", "control"));
        }
    }
    if (controls.size() != 1) return {std::move(record), ui, panel, current};
    const std::uint64_t control = controls.front();

    // 7. The control's one plain click path.
    if (ref(control, ENTRY_ICON_CONTROL, "data") != data) entry_pending(MSG_CONTROL_DATA);
    if (ref(control, ENTRY_ICON_CONTROL, "currentContext") != 0) entry_pending(MSG_CUSTOM_CONTEXT);
    const std::uint64_t on_click = delegate(ref(control, ENTRY_ICON_CONTROL, "onClick"), control, ROW_CLICK_RVA);
    const std::uint64_t button = ref(control, ENTRY_ICON_CONTROL, "buttonControl");
    if (!flag(button, ENTRY_BUTTON, "enabled") || !flag(button, ENTRY_BUTTON, "interactable")) entry_pending(MSG_ITEM_DISABLED);
    const std::uint64_t selection = ref(button, ENTRY_BUTTON, ENTRY_BUTTON_SELECTION);
    if (ref(selection, ENTRY_SELECTION, "ClickedWithTouchInputMethod") != 0 || ref(selection, ENTRY_SELECTION, "ClickedWithTouchDeviceType") != 0) {
        entry_pending(MSG_ITEM_EXTRA_CALLBACKS);
    }
    const std::uint64_t mouse = delegate(ref(selection, ENTRY_SELECTION, "ClickedWithMouseButtonType"), control, ROW_BUTTON_CLICK_RVA);

    // 8. The row's button as the click target.
    json candidate = click_candidate(button, ui, frame, value(data, ENTRY_ICON_DATA, "Id"), "native-inventory-item-click", mouse);
    json& semantics = record["pointer_semantics"];
    semantics["data_pointer"] = data;
    semantics["model_pointer"] = element;
    semantics["control_pointer"] = control;
    semantics["callback_pointer"] = mouse;
    semantics["default_callback_pointer"] = on_click;
    semantics["fake_id_domain"] = "QuestFakeItemSheet";
    semantics["callback_method_rva"] = ROW_BUTTON_CLICK_RVA;
    record["candidate"] = std::move(candidate);
    record["pointer_state"] = s.current_pointer_state();
    record["missing"] = json::array();
    return {std::move(record), ui, panel, current};
}

nlohmann::json InventoryEntryView::hud(std::uint64_t instance, const nlohmann::json& frame, std::int32_t item_id) {
    using nlohmann::json;
    const auto ref = [&](std::uint64_t pointer, const char* name, const char* member) { return value(pointer, name, member).get<std::uint64_t>(); };
    const auto flag = [&](std::uint64_t pointer, const char* name, const char* member) { return value(pointer, name, member).get<bool>(); };
    const char* hud_control = "MainHudButtonControl";

    // 1. The button in its normal state, its show tween (once played) ended.
    const std::uint64_t ui = ref(instance, "InventoryButtonUIInstance", "ui");
    const std::uint64_t control = ref(ui, "InventoryButtonUI", "buttonControl");
    if (value(control, hud_control, "currentState", "i32").get<std::int64_t>() != 1) entry_pending(MSG_HUD_STATE);
    const std::uint64_t tween = ref(control, hud_control, "tweenShowHelper");
    if (flag(tween, "UITweenShowHelper", "hasBeenPlayed")) {
        const std::uint64_t player = ref(ref(tween, "UITweenShowHelper", "tweenShow"), "UITweenShow", "player");
        if (!flag(player, "TweenProgramPlayer", "HasProgramReachedToEnd")) entry_pending(MSG_HUD_TWEEN);
    }
    // 2. The HUD control calls back into its own inventory button UI.
    const std::uint64_t outer = delegate(ref(control, hud_control, "clickCallback"), ui, HUD_CLICK_RVA);
    // 3. Its button: enabled, only the touch click, into the HUD control.
    const std::uint64_t button = ref(control, hud_control, "buttonControl");
    if (!flag(button, ENTRY_BUTTON, "enabled") || !flag(button, ENTRY_BUTTON, "interactable")) entry_pending(MSG_HUD_DISABLED);
    const std::uint64_t selection = ref(button, ENTRY_BUTTON, ENTRY_BUTTON_SELECTION);
    if (ref(selection, ENTRY_SELECTION, "ClickedWithTouchDeviceType") != 0 || ref(selection, ENTRY_SELECTION, "ClickedWithMouseButtonType") != 0) {
        entry_pending(MSG_HUD_EXTRA_CALLBACKS);
    }
    const std::uint64_t touch = delegate(ref(selection, ENTRY_SELECTION, "ClickedWithTouchInputMethod"), control, HUD_BUTTON_CLICK_RVA);

    // 4. The button as the click target.
    json candidate = click_candidate(button, instance, frame, 0, "native-inventory-hud-click", touch);
    return {{"present", true},
            {"ui_pointer", instance},
            {"window_id", instance},
            {"stage", "open_inventory"},
            {"candidate", std::move(candidate)},
            {"pointer_semantics",
             {{"ui_kind", "inventory_hud_entry"},
              {"ui_pointer", instance},
              {"hud_control_pointer", control},
              {"inventory_ui_pointer", ui},
              {"fake_item_id", item_id},
              {"callback_pointer", touch},
              {"outer_callback_pointer", outer},
              {"callback_method_rva", HUD_BUTTON_CLICK_RVA}}},
            {"pointer_state", s.current_pointer_state()},
            {"missing", json::array()}};
}

}  // namespace torvek2::inventory_entry
