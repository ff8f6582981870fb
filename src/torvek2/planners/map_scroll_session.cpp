#include "torvek2/planners/map_scroll_session.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::map_scroll {

using nlohmann::json;

namespace {

// The one row of `classes` with that name (and namespace), or null.
const json* scroll_one_class(const json& source, const std::string& name, const std::optional<std::string>& ns) {
    const auto classes = source.find("classes");
    if (classes == source.end() || !classes->is_array()) return nullptr;
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : *classes) {
        const json* row_name = base::find_member(row, "name");
        const json* row_ns = base::find_member(row, "namespace");
        // An absent member reads as "" (as the row's declared default).
        const auto text_is = [](const json* v, const std::string& want) {
            return v == nullptr ? want.empty() : v->is_string() && v->get_ref<const std::string&>() == want;
        };
        if (text_is(row_name, name) && (!ns || text_is(row_ns, *ns))) {
            found = &row;
            ++matches;
        }
    }
    return matches == 1 ? found : nullptr;
}

}  // namespace

MapCardScrollSession::MapCardScrollSession(quest_ui_actions::QuestUIActionSession& session) : CurrentRecipeScrollSession(session) {
    card_ = dynamic_cast<map_quest_accept_observer::MapQuestCardSession*>(&session);
    if (card_ == nullptr) {
        joined_ = std::make_unique<map_quest_accept_observer::MapQuestCardSession>(session, mini_torvek::MemorySession::Join{});
        card_ = joined_.get();
    }
}

MapCardScrollSession::~MapCardScrollSession() = default;

const json& MapCardScrollSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    auto& known = shapes_[name];
    for (const auto& [space, row] : known) {
        if (space == ns) return *row;
    }
    const json& axis = collection_scroll_axis::axis_source(s.sources().data_root);
    const json* found = scroll_one_class(axis, name, ns);
    if (found != nullptr) {
        const auto version = axis.find("source_version");
        if (version == axis.end() || !version->is_object()) throw MemoryRefusal(std::string(MSG_AXIS_VERSION));
        for (const auto& [key, pinned] : version->items()) {
            const auto live = s.plan().find(key);
            if (live == s.plan().end() || *live != pinned) throw MemoryRefusal(std::string(MSG_AXIS_VERSION));
        }
    }
    if (found == nullptr) found = scroll_one_class(map_quest_accept_observer::source_definition(s.sources().data_root), name, ns);
    if (found == nullptr) found = &CurrentRecipeScrollSession::source_shape(name);
    known.emplace_back(ns, found);
    return *found;
}

json MapCardScrollSession::field(std::uint64_t pointer, const std::string& name, const std::string& member) {
    const json& shape = source_shape(name);
    // Rows of the axis and map card sources carry type indexes and field
    // positions; the recipe scroll source's are read by its own view.
    if (shape.contains("type_index")) return card_->value(pointer, shape, member);
    return value(pointer, name, member);
}

namespace {

[[noreturn]] void layout_pending(std::string_view reason) { throw mini_torvek::MapReadPending(std::string(reason)); }
[[noreturn]] void layout_refuse(std::string_view reason) { throw MemoryRefusal(std::string(reason)); }

// A section of the map card source's layout rules; MemoryValueError
// MSG_SOURCE_ROW + its path without an object there.
const json& layout_section(const json& source, const char* key) {
    const json* layout = base::find_member(source, "r6_layout");
    const json* section = layout != nullptr ? base::find_member(*layout, key) : nullptr;
    if (section == nullptr || !section->is_object()) layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + "r6_layout." + key);
    return *section;
}

// A non-negative whole member of a source row, if it is one.
std::optional<std::uint64_t> source_address(const json& row, std::string_view key) {
    const json* v = base::find_member(row, key);
    const std::optional<std::int64_t> whole = v != nullptr ? base::integer_value(*v) : std::nullopt;
    if (!whole || *whole < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*whole);
}

float layout_float(const std::string& bytes, std::size_t at) {
    float out = 0;
    std::memcpy(&out, bytes.data() + at, sizeof out);
    return out;
}

std::int64_t layout_i32(const std::string& bytes, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(mini_torvek::little_endian(bytes, at, 4)));
}

// The layout entry list `entries`: a List`1 whose items, size and version
// lie where its class declares them, holding 1 to LAYOUT_ENTRY_LIMIT
// entries. Its items array and size.
std::pair<std::uint64_t, std::int64_t> layout_entries(map_quest_accept_observer::MapQuestCardSession& card,
                                                      std::uint64_t entries) {
    mini_torvek::Reader& reader = card.reader();
    const std::uint64_t list_class = reader.u64(entries);
    if (reader.class_name(list_class) !=
        std::make_pair(std::string("List`1"), std::string("System.Collections.Generic"))) {
        layout_refuse(MSG_ENTRIES_IMPLEMENTATION);
    }
    const mini_torvek::ClassLayout& list_layout = reader.layout(list_class);
    std::map<std::string, std::int32_t> list_at;
    struct ListField {
        const char* name;
        std::uint8_t code;
        std::uint8_t other_code;
    };
    for (const ListField& wanted :
         {ListField{"_items", 18, 29}, ListField{"_size", 8, 8}, ListField{"_version", 8, 8}}) {
        const char* name = wanted.name;
        const mini_torvek::FieldLayout* f = list_layout.field(name);
        if (f == nullptr || (f->type_code != wanted.code && f->type_code != wanted.other_code))
            layout_refuse(MSG_ENTRIES_FIELDS);
        if (f->offset < 16 || f->offset > 128) layout_refuse(MSG_ENTRIES_OFFSET);
        list_at[name] = f->offset;
    }
    const std::uint64_t items =
        mini_torvek::little_endian(card.watch(entries + static_cast<std::uint64_t>(list_at["_items"]), 8), 0, 8);
    const std::int64_t size = layout_i32(card.watch(entries + static_cast<std::uint64_t>(list_at["_size"]), 4), 0);
    card.watch(entries + static_cast<std::uint64_t>(list_at["_version"]), 4);
    const std::uint64_t capacity = items == 0 ? 0 : mini_torvek::little_endian(card.watch(items + 24, 8), 0, 8);
    if (size <= 0 || static_cast<std::uint64_t>(size) > capacity ||
        capacity > static_cast<std::uint64_t>(LAYOUT_ENTRY_LIMIT)) {
        layout_pending(MSG_ENTRIES_BOUNDS);
    }
    return {items, size};
}

}  // namespace

json MapCardScrollSession::current_layout(std::uint64_t collection, std::uint64_t element_collection) {
    map_quest_accept_observer::MapQuestCardSession& card = *card_;
    mini_torvek::Reader& reader = card.reader();
    const auto ref = [&](std::uint64_t object, std::int64_t index, const char* name) { return card.value(object, index, name).get<std::uint64_t>(); };
    const auto flag = [&](std::uint64_t object, std::int64_t index, const char* name) { return card.value(object, index, name) == true; };
    // 1. The map card source.
    card.verify_source();
    // 2. An alignment that is not re-laying the list out.
    const std::uint64_t alignment = ref(collection, 51009, "alignmentModule");
    if (flag(alignment, 51121, "needDataUpdate") || flag(alignment, 51121, "needLayoutUpdate")) layout_pending(MSG_LAYOUT_UPDATING);
    // 3. The element collection's one entry.
    std::vector<std::uint64_t> owned;
    for (const auto& [owner, entry] : card.reference_dictionary(ref(alignment, 51121, "collectionEntries"), COLLECTION_ENTRY_LIMIT)) {
        if (owner == element_collection) owned.push_back(entry);
    }
    if (owned.size() != 1) layout_pending(MSG_ENTRY_OWNER_UNIQUE);
    const std::uint64_t entry = owned.front();
    if (ref(entry, 51119, "<ElementCollection>k__BackingField") != element_collection) layout_refuse(MSG_ENTRY_OWNER);
    // 4-6. Its fitter, settled, over the collection's own model, rule and area.
    const std::uint64_t fitter = ref(entry, 51119, "<LayoutFitter>k__BackingField");
    if (fitter == 0) layout_pending(MSG_FITTER);
    if (flag(fitter, 51056, "<NeedLayoutUpdate>k__BackingField")) layout_pending(MSG_FITTER_UPDATING);
    const std::uint64_t accessor = ref(fitter, 51056, "elementAccessor");
    if (ref(accessor, 51109, "model") != ref(element_collection, 51104, "<Model>k__BackingField")) layout_refuse(MSG_ACCESSOR_OWNER);
    if (flag(accessor, 51109, "<ElementCollectionChangeDetected>k__BackingField")) layout_pending(MSG_MODEL_CHANGE);
    const std::uint64_t rule = ref(fitter, 51056, "layoutRule");
    const std::uint64_t local = ref(fitter, 51056, "localArea");
    if (ref(element_collection, 51104, "<LayoutRule>k__BackingField") != rule || ref(element_collection, 51104, "<LayoutArea>k__BackingField") != local) {
        layout_refuse(MSG_RULE_AREA_OWNER);
    }
    // 7. The coordinate converters join the same rule and areas.
    const std::uint64_t converter = ref(entry, 51119, "positionConverter");
    const std::uint64_t layout_converter = ref(converter, 51101, "layoutPositionConverter");
    const std::uint64_t native_converter = ref(converter, 51101, "nativePositionConverter");
    card.declared(native_converter, 51043);
    const std::uint64_t area = ref(collection, 51009, "layoutArea");
    if (ref(layout_converter, 51103, "layoutRule") != rule || ref(layout_converter, 51103, "localArea") != local ||
        ref(layout_converter, 51103, "globalArea") != area || ref(alignment, 51121, "layoutArea") != area ||
        ref(alignment, 51121, "nativePositionConverter") != native_converter || ref(local, 51116, "baseArea") != area) {
        layout_refuse(MSG_CONVERTER_OWNER);
    }
    // 8. Content sizes settled.
    if (flag(area, 51041, "<ContentSizeChanged>k__BackingField") || flag(local, 51116, "<ContentSizeChanged>k__BackingField")) {
        layout_pending(MSG_CONTENT_SIZE);
    }
    // 9. The one pinned rule class of the rule object.
    const json& source = map_quest_accept_observer::source_definition(s.sources().data_root);
    const json& rules = layout_section(source, "rules");
    const auto rule_name = reader.class_name(reader.u64(rule));
    std::vector<std::pair<std::int64_t, const json*>> matched;
    for (const auto& [key, policy] : rules.items()) {
        std::int64_t index = 0;
        try {
            index = std::stoll(key);
        } catch (const std::exception&) {
            layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + "r6_layout.rules." + key);
        }
        const json& row = card.shape(index);
        if (std::make_pair(base::text_member(row, "name"), base::text_member(row, "namespace")) == rule_name) matched.emplace_back(index, &policy);
    }
    if (matched.size() != 1) layout_pending(MSG_RULE_UNSUPPORTED);
    const auto [rule_index, policy] = matched.front();
    const auto [rule_class, rule_fields] = card.declared(rule, rule_index);
    (void)rule_class;
    // 10. The pivot, on the rule object or in the pinned static class.
    const json* field_name = base::find_member(*policy, "field");
    if (field_name == nullptr || !field_name->is_string()) {
        layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + "r6_layout.rules." + std::to_string(rule_index) + ".field");
    }
    const std::string pivot_field = field_name->get<std::string>();
    std::string pivot_bytes;
    if (base::text_member(*policy, "kind") == "field") {
        const auto at = rule_fields->find(pivot_field);
        if (at == rule_fields->end()) layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + rule_name.first + "." + pivot_field);
        pivot_bytes = card.watch(rule + static_cast<std::uint64_t>(at->second), 8);
    } else {
        const std::optional<std::uint64_t> slot = source_address(*policy, "class_slot_rva");
        if (!slot) layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + "r6_layout.rules." + std::to_string(rule_index) + ".class_slot_rva");
        const std::uint64_t statics_class = reader.u64(card.base() + *slot);
        const json& statics_row = card.shape(51057);
        if (statics_class == 0 ||
            reader.class_name(statics_class) != std::make_pair(base::text_member(statics_row, "name"), base::text_member(statics_row, "namespace"))) {
            layout_refuse(MSG_PIVOT_CLASS);
        }
        const mini_torvek::FieldOffsets& statics_fields = card.fields(statics_class, statics_row);
        const auto at = statics_fields.find(pivot_field);
        if (at == statics_fields.end()) layout_refuse(MSG_PIVOT_CLASS);
        pivot_bytes = card.watch(reader.u64(statics_class + 184) + static_cast<std::uint64_t>(at->second), 8);
    }
    const json pivot = {layout_i32(pivot_bytes, 0), layout_i32(pivot_bytes, 4)};
    for (const json& p : pivot) {
        if (p < 0 || p > 2) layout_refuse(collection_scroll_axis::MSG_PIVOT);
    }
    // 11. The pinned constants the pivot arithmetic relies on.
    for (const auto& [name, row] : layout_section(source, "bipolar_constants").items()) {
        (void)name;
        std::string pinned;
        try {
            pinned = base::from_hex(base::text_member(row, "raw_hex"));
        } catch (const std::invalid_argument&) {
            layout_refuse(MSG_PIVOT_CONSTANT);
        }
        const std::optional<std::uint64_t> rva = source_address(row, "rva");
        if (pinned.size() != 4 || !rva || card.watch(card.base() + *rva, 4) != pinned) layout_refuse(MSG_PIVOT_CONSTANT);
    }
    // 13. The layout entry list: a List`1 of at most 512 entries.
    const auto [items, size] = layout_entries(card, ref(accessor, 51109, "entries"));
    // 14-15. One laid-out element per model row, in model order.
    const json order = card.collection_order(element_collection);
    if (static_cast<std::size_t>(size) != order.size()) layout_pending(MSG_ENTRIES_COVER);
    const std::string item_words = card.watch(items + 32, 8 * static_cast<std::size_t>(size));
    json rows = json::array();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint64_t layout_entry = mini_torvek::little_endian(item_words, 8 * i, 8);
        const std::uint64_t element = ref(layout_entry, 51108, "LayoutElement");
        if (ref(element, 51106, "modelElement") != order[i].at("model_pointer").get<std::uint64_t>()) layout_pending(MSG_ENTRY_ORDER);
        if (flag(element, 51106, "hasChanges") || !flag(element, 51106, "<HasSizeSetAtLeastOnce>k__BackingField")) layout_pending(MSG_ELEMENT_UPDATING);
        const mini_torvek::FieldOffsets& element_fields = *card.declared(element, 51106).second;
        const std::string position = card.watch(element + static_cast<std::uint64_t>(element_fields.at("position")), 8);
        const std::string extent = card.watch(element + static_cast<std::uint64_t>(element_fields.at("size")), 8);
        const std::array<double, 2> at{layout_float(position, 0), layout_float(position, 4)};
        const std::array<double, 2> wide{layout_float(extent, 0), layout_float(extent, 4)};
        const std::array<double, 2> centre = collection_scroll_axis::layout_center(at, wide, pivot);
        json row = order[i];
        row["index"] = i;
        row["layout_element"] = element;
        row["position"] = {at[0], at[1]};
        row["size"] = {wide[0], wide[1]};
        row["center"] = {centre[0], centre[1]};
        row["active"] = card.value(element, 51106, "active");
        rows.push_back(std::move(row));
    }
    // 16. The record.
    return {{"confirmed", true},
            {"source", LAYOUT_SOURCE},
            {"source_ref", map_quest_accept_observer::SOURCE_REF},
            {"source_revision", map_quest_accept_observer::source_hash(s.sources().data_root)},
            {"collection_pointer", collection},
            {"element_collection_pointer", element_collection},
            {"layout_fitter", fitter},
            {"layout_rule", rule_name.first},
            {"pivot", pivot},
            {"rows", rows},
            {"model_revision", quest_ui_actions::detail::digest(order)},
            {"layout_revision", quest_ui_actions::detail::digest(rows)},
            {"content_transform", ref(area, 51041, "contentTransform")},
            {"viewport_transform", ref(area, 51041, "viewportTransform")}};
}

json MapCardScrollSession::collection_binding(std::uint64_t collection) {
    map_quest_accept_observer::MapQuestCardSession& card = *card_;
    mini_torvek::Reader& reader = card.reader();
    const auto member = [&](std::uint64_t object, const char* name, const std::string& field_name) { return field(object, name, field_name); };
    const auto object_of = [&](std::uint64_t object, const char* name, const std::string& field_name) {
        return member(object, name, field_name).get<std::uint64_t>();
    };
    // 1. The pinned scroll routines.
    verify_scroll_source();
    // 2. The scroll control and its generic slot root, alive.
    const std::uint64_t control = object_of(collection, "CollectionControl", "scrollControl");
    const std::uint64_t root = object_of(control, "ScrollControl", "rootObject");
    const std::uint64_t root_class = root == 0 ? 0 : reader.u64(root);
    if (root_class == 0 || reader.class_name(root_class) != std::make_pair(std::string(recipe_scroll::ROOT_SLOT_CLASS),
                                                                           std::string(recipe_scroll::ROOT_SLOT_NAMESPACE))) {
        layout_pending(recipe_scroll::MSG_ROOT_IMPLEMENTATION);
    }
    const mini_torvek::FieldLayout* node_field = reader.layout(root_class).field("virtualObject");
    if (node_field == nullptr || node_field->type_code != mini_torvek::TYPE_CLASS || node_field->offset < recipe_scroll::ROOT_FIELD_MIN ||
        node_field->offset > recipe_scroll::ROOT_FIELD_MAX) {
        layout_refuse(recipe_scroll::MSG_ROOT_FIELD);
    }
    const std::uint64_t node = mini_torvek::little_endian(s.watch(root + static_cast<std::uint64_t>(node_field->offset), 8), 0, 8);
    if (node == 0 || value(node, "VirtualUIObjectNode", "<IsDisposed>k__BackingField") != false) layout_pending(recipe_scroll::MSG_ROOT_DISPOSED);
    // 3. A list taking the wheel, its layout settled.
    const json constraint = member(control, "ScrollControl", "scrollDirectionConstraint");
    if (member(control, "ScrollControl", "enableMouseScroll") != true || member(control, "ScrollControl", "shouldUpdateLayout") != false) {
        layout_pending(recipe_scroll::MSG_DISABLED);
    }
    // 4. The wheel handler drives the compound of its route.
    const char* handler_class = "ScrollControlMouseScrollInputHandlerControl";
    const std::uint64_t module = object_of(control, "ScrollControl", "scrollControlModule");
    const std::uint64_t handler = object_of(module, "ScrollControlModule", "mouseScrollInputHandlerControl");
    if (handler == 0) layout_pending(recipe_scroll::MSG_AXIS_CHANGED);
    const json direction = member(handler, handler_class, "scrollDirection");
    const json route = collection_scroll_axis::source_axis(s.sources().data_root, constraint, direction);
    const json& compound_name = route.at("compound");
    if (!compound_name.is_string()) layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + "contract.compound");
    const std::uint64_t compound = object_of(module, "ScrollControlModule", compound_name.get<std::string>());
    if (compound == 0 || object_of(handler, handler_class, "targetCompound") != compound ||
        object_of(handler, handler_class, "<RootObject>k__BackingField") != root) {
        layout_pending(recipe_scroll::MSG_AXIS_CHANGED);
    }
    // 5. An enabled overlap router hands the wheel to a parent list.
    const std::uint64_t router = object_of(handler, handler_class, "overlappedEventRouter");
    if (router != 0 && member(router, "OverlappedScrollControlEventRouter", "enable") == true) {
        layout_pending(std::string(recipe_scroll::MSG_OVERLAPPED) + overlap_route(router, root).dump());
    }
    // 6. The compound's position control moves on a wheel.
    const char* position_class = "ScrollContentAxisPositionControl";
    const char* receiver_class = "ScrollContentAxisScrollHandler";
    const std::uint64_t position = object_of(compound, "ScrollControlModuleAxisCompound", "positionControl");
    const std::uint64_t receiver = object_of(compound, "ScrollControlModuleAxisCompound", "<MouseScrollHandler>k__BackingField");
    if (position == 0 || receiver == 0 || member(position, position_class, "dragEnable") != true ||
        object_of(receiver, receiver_class, "positionControl") != position ||
        member(receiver, receiver_class, "<EnableMouseScroll>k__BackingField") != true) {
        layout_pending(recipe_scroll::MSG_MOTION_DISABLED);
    }
    // The speed is a 32-bit float, which the typed member read does not take.
    const auto [receiver_type, receiver_fields] = card.declared(receiver, source_shape(receiver_class));
    (void)receiver_type;
    const auto speed_at = receiver_fields->find("<ScrollSpeed>k__BackingField");
    if (speed_at == receiver_fields->end()) layout_refuse(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + receiver_class + ".<ScrollSpeed>k__BackingField");
    const float speed = layout_float(card.watch(receiver + static_cast<std::uint64_t>(speed_at->second), 4), 0);
    if (!std::isfinite(speed) || speed <= 0) layout_pending(recipe_scroll::MSG_SPEED);
    // 7. One adapter class on the viewport and content transforms, each
    // adapter over the scroll control's own transform of that name.
    const json& axis = collection_scroll_axis::axis_source(s.sources().data_root);
    const json& adapters = axis.contains("adapters") ? axis.at("adapters") : json::object();
    std::string adapter_type;
    json adapter_row;
    std::uint64_t content_rect = 0;
    for (const char* side : {"viewportTransform", "contentTransform"}) {
        const std::uint64_t adapter = object_of(position, position_class, side);
        const std::string type = adapter == 0 ? std::string() : reader.class_name(reader.u64(adapter)).first;
        const auto row = adapters.is_object() ? adapters.find(type) : adapters.end();
        if (adapter == 0 || row == adapters.end() || !row->is_object() || row->value("axis_index", json()) != route.at("axis_index")) {
            layout_pending(MSG_ADAPTER_IMPLEMENTATION);
        }
        const std::uint64_t rect = object_of(adapter, type.c_str(), "rectTransform");
        const std::uint64_t owned = object_of(object_of(control, "ScrollControl", side), "UIChildTransform", "<Transform>k__BackingField");
        if (rect == 0 || rect != owned) layout_refuse(MSG_ADAPTER_OWNER);
        if (!adapter_type.empty() && type != adapter_type) layout_refuse(MSG_ADAPTERS_DIFFER);
        adapter_type = type;
        adapter_row = *row;
        content_rect = rect;
    }
    // 8. The adapter's pinned code.
    for (const json& method : axis.contains("adapter_methods") ? axis.at("adapter_methods") : json::array()) {
        if (method.value("owner", std::string()) != adapter_type) continue;
        std::string pinned;
        try {
            pinned = base::from_hex(method.at("raw_hex").get<std::string>());
        } catch (const std::exception&) {
            layout_refuse(MSG_ADAPTER_METHOD);
        }
        const json& rva = method.value("rva", json());
        if (pinned.empty() || !rva.is_number_integer() || rva.get<std::int64_t>() < 0) layout_refuse(MSG_ADAPTER_METHOD);
        std::string loaded;
        try {
            loaded = reader.read(card.base() + rva.get<std::uint64_t>(), pinned.size());
        } catch (const mini_torvek::MemoryError&) {
            layout_refuse(MSG_ADAPTER_METHOD);
        }
        if (loaded != pinned) layout_refuse(MSG_ADAPTER_METHOD);
    }
    // 9. The list's own GameObject, active.
    mini_torvek::NativeUnityUI& native = s.native_ui();
    const std::uint64_t target = native.component_game_object(root_component(root));
    if (!native.native_active_cached(target)) layout_pending(recipe_scroll::MSG_TARGET_INACTIVE);
    // 10. Its one registration in the scroll spot table.
    const json registry = scroll_registry();
    json registered = json::array();
    json registration;
    int owned = 0;
    for (const json& pair : registry.at("spots")) {
        const std::uint64_t game_object = native.native_pointer(pair.at(0).get<std::uint64_t>(), {"GameObject"});
        registered.push_back(game_object);
        if (game_object != target) continue;
        const std::uint64_t spot = pair.at(1).get<std::uint64_t>();
        if (object_of(spot, "ScrollUIEventSpot", "target") != root) layout_pending(recipe_scroll::MSG_REGISTRATION_ROOT);
        const std::uint64_t spot_router = object_of(spot, "ScrollUIEventSpot", "handler");
        if (object_of(spot_router, "ScrollEventRouter", "handler") != handler) layout_pending(recipe_scroll::MSG_REGISTRATION_HANDLER);
        const std::uint64_t dispatcher = object_of(spot_router, "ScrollEventRouter", "routerTarget");
        if (member(dispatcher, "ScrollEventDispatcher", "eventSystem") != registry.at("event_system")) layout_pending(recipe_scroll::MSG_EVENT_SYSTEM);
        registration = {{"spot", spot}, {"router", spot_router}, {"dispatcher", dispatcher}};
        ++owned;
    }
    if (owned != 1) layout_pending(recipe_scroll::MSG_REGISTRATION_UNIQUE);
    // 11. The binding.
    return {{"element", collection},
            {"control", control},
            {"root_object", root},
            {"handler", handler},
            {"target", target},
            {"viewport_rect", object_of(object_of(control, "ScrollControl", "viewportTransform"), "UIChildTransform", "<Transform>k__BackingField")},
            {"registered_targets", registered},
            {"table", registry.at("table")},
            {"registration", registration},
            {"scroll_constraint", constraint},
            {"scroll_direction", direction},
            {"compound", compound},
            {"content_rect", content_rect},
            {"adapter_type", adapter_type},
            {"adapter_position_sign", adapter_row.value("position_sign", json())}};
}

int MapCardScrollSession::layout_screen_axis(const json& layout) {
    const json geometry = s.native_ui().rect_world(layout.at("content_transform").get<std::uint64_t>());
    return collection_scroll_axis::layout_screen_sign(geometry.at("corners_world"));
}

json MapCardScrollSession::layout_scroll_axis(const json& layout, const json& binding) {
    mini_torvek::NativeUnityUI& native = s.native_ui();
    const json route = collection_scroll_axis::source_axis(s.sources().data_root, binding.at("scroll_constraint"), binding.at("scroll_direction"));
    const std::uint64_t content = layout.at("content_transform").get<std::uint64_t>();
    if (binding.at("content_rect") != content) layout_refuse(MSG_CONTENT_ADAPTER_OWNER);
    const json corners = native.rect_world(content).at("corners_world");
    // The content's own axes first; that record is not the answer.
    json checked = binding;
    checked["wheel_parent_screen_sign"] = 1;
    collection_scroll_axis::projected_axis(s.sources().data_root, corners, checked);
    checked["wheel_parent_screen_sign"] =
        collection_scroll_axis::parent_screen_sign(s, native, content, static_cast<int>(route.at("axis_index").get<std::int64_t>()));
    return collection_scroll_axis::projected_axis(s.sources().data_root, corners, checked);
}

bool MapCardScrollSession::ancestor(std::uint64_t child, std::uint64_t parent) { return CurrentRecipeScrollSession::ancestor(child, parent); }

json MapCardScrollSession::receiver_proof(const json& binding, const json& geometry, const json& pointer_state, std::int64_t delta,
                                          const json& frame) {
    return CurrentRecipeScrollSession::receiver_proof(binding, geometry, pointer_state, delta, frame);
}

std::unique_ptr<MapCardScrollSession> map_scroll_session(quest_ui_actions::QuestUIActionSession& session) {
    return std::make_unique<MapCardScrollSession>(session);
}

map_quest_accept_observer::MapListScrollViews list_scroll_views() {
    return [](quest_ui_actions::QuestUIActionSession& session) -> std::unique_ptr<map_quest_accept_observer::MapListScrollView> {
        return map_scroll_session(session);
    };
}

}  // namespace torvek2::map_scroll
