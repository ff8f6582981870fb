#include "mini_torvek/memory/current_goddess_geometry.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::int64_t GODDESS_INT32_INDEX = 136776;
constexpr int DELEGATE_WALK = 8;
constexpr const char* GODDESS_SOURCE = "current Goddess collection data -> actual source AcceptButtonSlot";
constexpr const char* ROLE_ACCEPT = "dungeon.mission.accept";
constexpr const char* ROLE_DOUBLE_LOOT = "dungeon.entry.double_loot";
constexpr const char* ROLE_SCROLL = "dungeon.entry.scroll";
constexpr const char* ROLE_CONFIRM = "dungeon.entry.confirm";
constexpr const char* ROLE_BACK = "dungeon.entry.back";
constexpr const char* ROLE_MATCH = "dungeon.entry.match";
constexpr int WHEEL_STEP = 120;

[[noreturn]] void goddess_refuse(const std::string& message) { throw MemoryValueError(message); }

bool goddess_reference_code(std::uint8_t code) { return code == TYPE_CLASS || code == TYPE_VAR || code == TYPE_OBJECT; }

std::string goddess_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::int64_t goddess_enum(const json& enums, const char* type, const char* member) {
    const json& v = ui_member(ui_member(enums, type), member);
    if (!v.is_number_integer()) goddess_refuse(std::string("Goddess enumeration unavailable: ") + type + "." + member);
    return v.get<std::int64_t>();
}

}  // namespace

const std::vector<std::string> CurrentGoddessSession::PANEL_NAMES = {"DungeonEntryUIInstance"};

CurrentGoddessSession::~CurrentGoddessSession() = default;

json CurrentGoddessSession::merge_declarations(const json& base, const json& rows) {
    json out = base.is_object() ? base : json::object();
    json types = json::array();
    for (const json& row : ui_rows(out, "types")) types.push_back(row);
    for (const json& row : rows) {
        const std::string name = ui_text(row, "name");
        const auto same = std::find_if(types.begin(), types.end(), [&](const json& t) { return ui_text(t, "name") == name; });
        if (same != types.end()) {
            *same = row;
        } else {
            types.push_back(row);
        }
    }
    out["types"] = std::move(types);
    return out;
}

const json& CurrentGoddessSession::declarations() const {
    if (!merged_) {
        merged_ = std::make_unique<json>(merge_declarations(CurrentCraftSession::declarations(),
                                                            ui_rows(ui_member(*source_, "goddess_declarations"), "types")));
    }
    return *merged_;
}

const json& CurrentGoddessSession::enums() const { return ui_member(ui_member(*source_, "goddess_declarations"), "enums"); }

std::uint64_t CurrentGoddessSession::ref_of(std::uint64_t pointer, const std::string& name, const std::string& member) {
    return named(pointer, name, member).get<std::uint64_t>();
}

json CurrentGoddessSession::scalar(std::uint64_t pointer, const std::string& name, const std::string& member) {
    const DeclaredFields& fields = declared_fields(pointer, name);
    const auto it = fields.find(member);
    if (it == fields.end()) throw MemoryFieldMissing(member);
    return declared_scalar(pointer, fields, member, {it->second.type_code});
}

std::int32_t CurrentGoddessSession::value_id(std::uint64_t pointer, const std::string& name, const std::string& member,
                                             const std::string& wrapper) {
    return wrapped_int32(pointer, name, member, wrapper, "Current mission source value type changed", "Current mission wrapper definition differs");
}

std::int32_t CurrentGoddessSession::wrapped_int32(std::uint64_t pointer, const std::string& name, const std::string& member,
                                                  const std::string& wrapper, const char* not_value_type, const char* definition_differs) {
    const DeclaredFields& fields = declared_fields(pointer, name);
    const auto it = fields.find(member);
    if (it == fields.end()) throw MemoryFieldMissing(member);
    if (it->second.type_code != TYPE_VALUETYPE) goddess_refuse(not_value_type);
    const json* row = declaration_row(wrapper);
    const std::uint64_t record = field_type_record(reader_->u64(pointer), it->second.position);
    if (row == nullptr || ui_member(*row, "definition_index") != type_definition_index(static_cast<NativeUiSession&>(*this), record)) {
        goddess_refuse(definition_differs);
    }
    if (wrapper.ends_with("SheetId")) {
        const json& declared = ui_rows(*row, "fields");
        if (declared.size() != 1 || ui_text(declared[0], "name") != "Id" || ui_member(declared[0], "type_index") != GODDESS_INT32_INDEX) {
            goddess_refuse("Current mission ID is not single Int32");
        }
    }
    return static_cast<std::int32_t>(little_endian(watch(pointer + static_cast<std::uint64_t>(it->second.offset), 4), 0, 4));
}

std::vector<std::uint64_t> CurrentGoddessSession::dictionary_refs(std::uint64_t pointer, const std::string& expected) {
    Reader& r = *reader_;
    const DictionaryDescriptor d = r.dictionary(pointer);
    watch(d.pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    watch(d.pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    std::vector<std::uint64_t> out;
    if (d.manual_dense) {
        if (d.values.stride != 8u) goddess_refuse("Current UI collection value is not reference");
        if (d.values.name != expected + "[]") goddess_refuse("Current UI collection array type changed");
        if (d.count > 0) {
            const std::string values = watch(d.values.pointer + 32, 8 * static_cast<std::size_t>(d.count));
            for (std::size_t i = 0; i < static_cast<std::size_t>(d.count); ++i) out.push_back(little_endian(values, 8 * i, 8));
        }
    } else if (d.count > 0) {
        std::optional<std::int64_t> value_at;
        std::optional<std::int64_t> hash_at;
        bool reference = false;
        for (const auto& f : d.entry_layout->fields) {
            const std::string lower = goddess_lower(f.name);
            if (lower == "value") {
                value_at = f.offset - 16;
                reference = goddess_reference_code(f.type_code);
            }
            if (lower == "hashcode") hash_at = f.offset - 16;
        }
        const std::int64_t stride = d.stride.value_or(0);
        if (!value_at || !hash_at || !reference || *value_at < 0 || *value_at > stride - 8) {
            goddess_refuse("Current UI collection dictionary value changed");
        }
        for (std::int32_t i = 0; i < d.used; ++i) {
            const std::string entry = watch(d.entries + 32 + static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(i),
                                            static_cast<std::size_t>(stride));
            if (static_cast<std::int32_t>(little_endian(entry, static_cast<std::size_t>(*hash_at), 4)) < 0) continue;
            out.push_back(little_endian(entry, static_cast<std::size_t>(*value_at), 8));
        }
    }
    if (out.size() != static_cast<std::size_t>(std::max(d.count, 0))) throw MapReadPending("Current UI collection count changed");
    for (const std::uint64_t v : out) declared_fields(v, expected);
    return out;
}

std::vector<std::uint64_t> CurrentGoddessSession::wrapper_set(std::uint64_t pointer) {
    Reader& r = *reader_;
    const DeclaredFields& fields = declared_fields(pointer, "HashSet`1");
    if (r.class_name(r.u64(pointer)) != std::make_pair(std::string("HashSet`1"), std::string("System.Collections.Generic"))) {
        goddess_refuse("Current wrapper set type changed");
    }
    const auto at = [&](const char* name) {
        const auto it = fields.find(name);
        if (it == fields.end()) throw MemoryFieldMissing(name);
        return pointer + static_cast<std::uint64_t>(it->second.offset);
    };
    const auto count = static_cast<std::int32_t>(little_endian(watch(at("_count"), 4), 0, 4));
    const auto last = static_cast<std::int32_t>(little_endian(watch(at("_lastIndex"), 4), 0, 4));
    watch(at("_version"), 4);
    if (count < 0 || count > last) goddess_refuse("Current wrapper set count/used mismatch");
    if (last == 0) return {};
    const std::uint64_t slots = declared_ref(pointer, fields, "_slots");
    const ArrayShape shape = array(slots, std::string("Slot[]"), std::nullopt, std::nullopt);
    const ClassLayout& slot = r.layout(r.u64(r.u64(slots) + 64));
    std::map<std::string, const FieldLayout*> by_name;
    for (const auto& f : slot.fields) by_name[f.name] = &f;
    if (slot.fields.size() != 3 || !by_name.contains("next") || !by_name.contains("value") || !by_name.contains("hashCode") ||
        !goddess_reference_code(by_name["value"]->type_code)) {
        goddess_refuse("Current wrapper set slot type changed");
    }
    const std::int64_t value_at = by_name["value"]->offset - 16;
    const std::int64_t hash_at = by_name["hashCode"]->offset - 16;
    const bool negative = std::any_of(slot.fields.begin(), slot.fields.end(), [](const FieldLayout& f) { return f.offset < 16; });
    if (static_cast<std::uint64_t>(last) > shape.length || negative || value_at + 8 > shape.element_size || hash_at + 4 > shape.element_size) {
        goddess_refuse("Current wrapper slots invalid");
    }
    const std::string bytes = watch(slots + 32, static_cast<std::size_t>(last) * shape.element_size);
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < static_cast<std::size_t>(last); ++i) {
        const std::size_t e = i * shape.element_size;
        if (static_cast<std::int32_t>(little_endian(bytes, e + static_cast<std::size_t>(hash_at), 4)) < 0) continue;
        out.push_back(little_endian(bytes, e + static_cast<std::size_t>(value_at), 8));
    }
    if (out.size() != static_cast<std::size_t>(count)) throw MapReadPending("Current wrapper set changed");
    return out;
}

std::vector<std::uint64_t> CurrentGoddessSession::collection_controls(std::uint64_t collection, const std::string& name) {
    const std::uint64_t module = ref_of(collection, name, "alignmentModule");
    const std::string module_type = "CollectionControlItemAlignmentModule";
    if (scalar(module, module_type, "needDataUpdate") == true || scalar(module, module_type, "needLayoutUpdate") == true) {
        throw MapReadPending("Current mission collection layout is updating");
    }
    std::vector<std::uint64_t> out;
    for (const std::uint64_t entry : dictionary_refs(ref_of(module, module_type, "collectionEntries"), "CollectionControlAlignmentModuleCollectionEntry")) {
        const std::uint64_t table = ref_of(entry, "CollectionControlAlignmentModuleCollectionEntry", "modelToControlTable");
        for (const std::uint64_t wrapper : wrapper_set(ref_of(table, "CollectionControlModelToControlTable", "wrappers"))) {
            out.push_back(ref_of(wrapper, "CollectionItemControlWrapper", "control"));
        }
    }
    return out;
}

std::uint64_t CurrentGoddessSession::sub_collection(std::uint64_t control) {
    Reader& r = *reader_;
    const std::uint64_t helper = ref_of(control, "GoddessEntryMissionListItemControl", "proxyHelper");
    const std::uint64_t add_back = ref_of(helper, "CollectionItemProxyHelper`1", "addBack");
    if (add_back == 0) throw MapReadPending("UI object unavailable: addBack");
    std::uint64_t delegate = 0;
    std::set<std::uint64_t> seen;
    for (std::uint64_t k = r.u64(add_back); k != 0 && static_cast<int>(seen.size()) < DELEGATE_WALK && seen.insert(k).second; k = r.u64(k + 88)) {
        if (r.class_name(k) == std::make_pair(std::string("Delegate"), std::string("System"))) {
            delegate = k;
            break;
        }
    }
    if (delegate == 0) goddess_refuse("Current sub-collection delegate type changed");
    const ClassLayout& layout = r.layout(delegate);
    if (layout.fields.size() != 1 || layout.fields[0].name != "m_target" || layout.fields[0].type_code != TYPE_OBJECT) {
        goddess_refuse("Current delegate target is not object");
    }
    const std::uint64_t target = little_endian(watch(add_back + static_cast<std::uint64_t>(layout.fields[0].offset), 8), 0, 8);
    declared_fields(target, "<>c__DisplayClass9_0");
    const std::uint64_t declaring = r.u64(r.u64(target) + 80);
    if (declaring == 0 || r.class_name(declaring).first != "CollectionItemProxyHelper`1") {
        goddess_refuse("Current collection closure declaring type changed");
    }
    return ref_of(target, "<>c__DisplayClass9_0", "collectionControl");
}

GoddessMission CurrentGoddessSession::mission_data(std::uint64_t pointer) {
    const std::string type = "GoddessEntryMissionListItemData";
    GoddessMission m;
    m.pointer = pointer;
    m.mission_id = value_id(pointer, type, "GoddessMissionId", "GoddessMissionSheetId");
    const json dungeon = scalar(pointer, type, "DungeonSheetId");
    m.dungeon_id = dungeon.is_number_integer() ? dungeon.get<std::int64_t>() : 0;
    m.hierarchy = value_id(pointer, type, "HierarchyType", "GoddessMissionHierarchyType");
    m.play_type = value_id(pointer, type, "PlayType", "GoddessMissionPlayType");
    m.state = value_id(pointer, type, "State", "GoddessEntryMissionState");
    m.locked = scalar(pointer, type, "IsLocked") == true;
    const json name = scalar(pointer, type, "Name");
    if (name.is_string()) m.name = name.get<std::string>();
    return m;
}

GoddessControl CurrentGoddessSession::slot_button(std::uint64_t slot, const std::array<std::int64_t, 2>& viewport) {
    const std::uint64_t graphic = ref_of(slot_raw(slot), "ButtonSlot", "RaycastTarget");
    const auto [rect, canvas] = graphic_rect(graphic, viewport, false);
    GoddessControl out{rect, canvas, false};
    try {
        graphic_rect(graphic, viewport, true);
        out.raycast_ready = true;
    } catch (const MapReadPending&) {
    } catch (const MemoryValueError&) {
    }
    return out;
}

GoddessRead CurrentGoddessSession::current_goddess(const std::array<std::int64_t, 2>& viewport) {
    clear_guards();
    GoddessRead read;
    read.observed_at = base::iso_utc(sources_.time().utc_now());
    const auto panels = active_crafting_panels();
    const auto panel = panels.find("DungeonEntryUIInstance");
    if (panel == panels.end()) return read;
    const json& en = enums();
    read.enums = {goddess_enum(en, "GoddessMissionHierarchyType", "Main"), goddess_enum(en, "GoddessMissionPlayType", "DoubleLoot"),
                  goddess_enum(en, "GoddessEntryMissionState", "Selected"), goddess_enum(en, "GoddessEntryMissionState", "UnselectedAndAffordable"),
                  goddess_enum(en, "GoddessEntryMissionState", "SelectedAndAffordable")};

    const std::uint64_t ui = ref_of(panel->second, "DungeonEntryUIInstance", "ui");
    declared_fields(ui, "GoddessDungeonEntryUI");
    const std::uint64_t common = ref_of(ui, "GoddessDungeonEntryUI", "commonControl");
    const std::uint64_t list = ref_of(common, "GoddessEntryCommonControl", "missionListControl");
    const std::string item_type = "GoddessEntryMissionListItemData";
    const auto top = refs(ref_of(list, "GoddessEntryMissionListControl", "data"), item_type);
    std::map<std::uint64_t, std::size_t> by_pointer;
    for (std::size_t p = 0; p < top.size(); ++p) {
        GoddessMission m = mission_data(top[p]);
        m.order = {static_cast<std::int32_t>(p), -1};
        by_pointer[m.pointer] = read.missions.size();
        read.missions.push_back(m);
        if (scalar(top[p], item_type, "needToShowSubMissions") != true) continue;
        const auto subs = refs(ref_of(top[p], item_type, "SubMissions"), item_type);
        for (std::size_t s = 0; s < subs.size(); ++s) {
            GoddessMission sub = mission_data(subs[s]);
            sub.order = {static_cast<std::int32_t>(p), static_cast<std::int32_t>(s)};
            by_pointer[sub.pointer] = read.missions.size();
            read.missions.push_back(sub);
        }
    }
    if (read.missions.empty()) throw MapReadPending("Current Goddess mission list not yet populated");

    Reader& r = *reader_;
    std::vector<std::uint64_t> canvases;
    const std::string item_control = "GoddessEntryMissionListItemControl";
    const std::string sub_control = "GoddessEntryMissionListSubItemControl";
    for (const std::uint64_t control : collection_controls(ref_of(list, "GoddessEntryMissionListControl", "collectionControl"), "CollectionControl")) {
        if (control == 0 || r.class_name(r.u64(control)).first != item_control) continue;
        std::vector<std::uint64_t> controls{control};
        const std::uint64_t model = ref_of(control, item_control, "data");
        if (model != 0 && scalar(model, item_type, "needToShowSubMissions") == true) {
            for (const std::uint64_t sub : collection_controls(sub_collection(control), "FixedCollectionControl")) controls.push_back(sub);
        }
        for (const std::uint64_t c : controls) {
            const std::string type = r.class_name(r.u64(c)).first;
            if (type != item_control && type != sub_control) goddess_refuse("Current mission control type changed");
            const auto bound = by_pointer.find(ref_of(c, type, "data"));
            if (bound == by_pointer.end()) throw MapReadPending("Current mission control is not bound to current list data");
            const std::string slot_type = type.substr(0, type.size() - std::string("Control").size()) + "Slot";
            const std::uint64_t slot = slot_raw(ref_of(c, type, "uiSlot"));
            std::optional<GoddessControl> geometry;
            try {
                geometry = slot_button(ref_of(slot, slot_type, "<AcceptButtonSlot>k__BackingField"), viewport);
            } catch (const MapReadPending&) {
                continue;
            }
            const std::int32_t id = read.missions[bound->second].mission_id;
            if (read.controls.contains(id)) throw MapReadPending("Current mission has duplicate active controls");
            read.controls.emplace(id, *geometry);
            canvases.push_back(geometry->canvas);
        }
    }

    const auto now = base::iso_utc(sources_.time().utc_now());
    const json frame = {{"frame_id", now}, {"window_signature", {viewport[0], viewport[1]}}, {"viewport", {viewport[0], viewport[1]}}};
    const auto measure_button = [&](const char* role, std::uint64_t button) {
        try {
            const json record = read_control_geometry(button, ui, frame);
            const json& rc = record.at("rect_client");
            read.buttons.insert_or_assign(role, GoddessButton{Rect(rc[0].get<double>(), rc[1].get<double>(), rc[2].get<double>(), rc[3].get<double>()),
                                                              true, std::nullopt, std::nullopt});
            canvases.push_back(record.at("canvas_pointer").get<std::uint64_t>());
        } catch (const MapReadPending&) {
        } catch (const MemoryValueError&) {
        }
    };
    {
        std::uint64_t entry = 0;
        try {
            const std::uint64_t control = ref_of(ui, "GoddessDungeonEntryUI", "entryButtonControl");
            const std::uint64_t priced = ref_of(control, "GoddessEntryButtonControl", "buttonControl");
            entry = ref_of(priced, "ButtonWithPriceControl", "buttonControl");
        } catch (const MapReadPending&) {
        }
        if (entry != 0) measure_button(ROLE_CONFIRM, entry);
        const std::uint64_t back = ref_of(ui, "GoddessDungeonEntryUI", "backButtonControl");
        if (back != 0) measure_button(ROLE_BACK, back);
    }
    try {
        const std::uint64_t companion = ref_of(ui, "GoddessDungeonEntryUI", "companionControl");
        const std::uint64_t toggle = ref_of(companion, "GoddessDungeonEntryCompanionControl", "chanceMeetingToggleButtonControl");
        const std::string toggle_type = "TweeningToggleButtonControl";
        const std::uint64_t raw = slot_raw(ref_of(toggle, toggle_type, "uiSlot"));
        const std::uint64_t graphic = ref_of(raw, "TweeningToggleButtonSlot", "RaycastTarget");
        const auto [rect, canvas] = graphic_rect(graphic, viewport, true);
        GoddessButton b{rect, true, scalar(toggle, toggle_type, "<IsOn>k__BackingField") == true,
                        scalar(toggle, toggle_type, "interactable") != true};
        read.buttons.insert_or_assign(ROLE_MATCH, b);
        canvases.push_back(canvas);
    } catch (const MapReadPending&) {
    } catch (const MemoryValueError&) {
    }
    if (canvases.empty()) throw MapReadPending("Current Goddess native canvas unavailable");
    const std::uint64_t viewport_root = ref_of(list, "GoddessEntryMissionListControl", "viewportTransform");
    const json projected = native_ui().overlay_rect(root_transform(viewport_root), canvases.back(), viewport, true, false);
    const json& rc = projected.at("rect_client");
    read.clip = Rect(rc[0].get<double>(), rc[1].get<double>(), rc[2].get<double>(), rc[3].get<double>());
    assert_stable();
    read.scene = "goddess.entry";
    return read;
}

// ---- the scene ----

json calculate_current_goddess(const CanvasContext& context, const GoddessRead& current) {
    json scene = {{"scene", current.scene ? json(*current.scene) : json(nullptr)},
                  {"rows", json::object()},
                  {"states", json::object()},
                  {"scroll", json::object()},
                  {"observed_at", current.observed_at}};
    if (!current.scene) return scene;
    const Rect safe = context.safe_rect();
    if (!current.clip || !current.clip->intersection(safe)) throw MapReadPending("Current mission viewport is outside client safe area");
    const Rect clip = *current.clip;
    const auto add_row = [&](const std::string& role, const Rect& rect, bool enabled, const char* purpose, const json& extra) {
        if (!safe.contains(rect)) return;
        json metadata = {{"normalized_roi", context.viewport().rect_to_normalized(rect)}, {"source", GODDESS_SOURCE}};
        if (purpose != nullptr) metadata["ocr_purpose"] = purpose;
        metadata.update(extra);
        json row = {{"rect", rect_metadata(rect)}, {"ocr_rect", rect_metadata(rect)}, {"visible", true}, {"enabled", enabled}, {"metadata", metadata}};
        if (enabled) row["click_rect"] = rect_metadata(rect);
        scene["rows"][role] = std::move(row);
    };

    // The choices: one main mission to accept and one double-loot mission.
    const GoddessEnums& e = current.enums;
    std::vector<std::pair<std::string, const GoddessMission*>> chosen;
    for (const GoddessMission& m : current.missions) {
        const char* role = nullptr;
        if (m.hierarchy == e.main && (m.play_type == 1 || m.play_type == 2)) {
            role = ROLE_ACCEPT;
        } else if (m.play_type == e.double_loot) {
            role = ROLE_DOUBLE_LOOT;
        }
        if (role == nullptr) continue;
        if (std::any_of(chosen.begin(), chosen.end(), [&](const auto& c) { return c.first == role; })) {
            throw MapReadPending("Current entry has multiple applicable mission choices");
        }
        chosen.emplace_back(role, &m);
    }
    json mission_ids = json::object();
    for (const auto& [role, m] : chosen) {
        mission_ids[role] = m->mission_id;
        const bool selected = (m->state & e.selected) != 0;
        const bool disabled = m->locked || (m->state != e.unselected_affordable && m->state != e.selected_affordable);
        scene["states"][role] = {{"selected", selected}, {"disabled", disabled}};
        const auto control = current.controls.find(m->mission_id);
        if (control != current.controls.end() && clip.contains(control->second.rect)) {
            add_row(role, control->second.rect, control->second.raycast_ready && !disabled, "options", {{"mission_id", m->mission_id}});
            continue;
        }
        int delta = 0;
        if (control != current.controls.end()) {
            if (control->second.rect.top() < clip.top()) delta = WHEEL_STEP;
            else if (control->second.rect.bottom() > clip.bottom()) delta = -WHEEL_STEP;
        } else {
            std::optional<std::pair<std::int32_t, std::int32_t>> first;
            std::optional<std::pair<std::int32_t, std::int32_t>> last;
            for (const GoddessMission& other : current.missions) {
                const auto c = current.controls.find(other.mission_id);
                if (c == current.controls.end() || !c->second.rect.intersection(clip)) continue;
                if (!first || other.order < *first) first = other.order;
                if (!last || other.order > *last) last = other.order;
            }
            if (first && m->order < *first) delta = WHEEL_STEP;
            else if (last && m->order > *last) delta = -WHEEL_STEP;
        }
        if (delta == 0) continue;
        add_row(ROLE_SCROLL, clip, true, nullptr, {{"input_kind", "scroll-only"}});
        scene["scroll"][role] = {{"role", ROLE_SCROLL}, {"wheel_delta", delta}};
    }
    for (const auto& [role, b] : current.buttons) {
        const bool disabled = b.disabled.value_or(false);
        add_row(role, b.rect, b.raycast_ready && !disabled, role == ROLE_MATCH ? "toggle" : "footer", json::object());
        if (b.selected) scene["states"][role] = {{"selected", *b.selected}, {"disabled", disabled}};
    }
    scene["mission_ids"] = mission_ids;
    return scene;
}

GoddessRead collect_current_goddess(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop,
                                    const GoddessSessionFactory& session_factory) {
    const std::uint32_t pid = static_cast<std::uint32_t>(window.window_facts().pid);
    std::unique_ptr<CurrentGoddessSession> session =
        session_factory ? session_factory(pid, std::move(stop)) : std::make_unique<CurrentGoddessSession>(pid, std::move(stop));
    return session->current_goddess({snapshot.width, snapshot.height});
}

}  // namespace mini_torvek
