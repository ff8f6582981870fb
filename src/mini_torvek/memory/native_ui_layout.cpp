// MMML layout, callback binding, native control geometry and the package
// table revision check of the current UI read session.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "mini_torvek/memory/client_byte_range.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t WINDOW_MAP_LIMIT = 4096;
constexpr std::uint64_t ELEMENT_LIMIT = 30000;
constexpr const char* SHEET_PREFIX = "ResourcesPackage/Starter/";

std::uint64_t at_offset(std::uint64_t pointer, const FieldOffsets& offsets, const char* name) {
    const auto it = offsets.find(name);
    if (it == offsets.end()) throw MemoryFieldMissing(name);
    return pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second));
}

float layout_f32(const std::string& b, std::size_t at) {
    const auto bits = static_cast<std::uint32_t>(little_endian(b, at, 4));
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return v;
}

std::uint64_t layout_u64(const std::string& b) { return little_endian(b, 0, 8); }

std::int32_t layout_i32(const std::string& b, std::size_t at = 0) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(b, at, 4)));
}


// The digests a projection was read under, as the list a geometry record
// carries: its readers check each against the frame's source hashes.
json digest_list(const json& hashes) {
    json out = json::array();
    for (const char* key : {"unity_player_sha256", "game_assembly_sha256"}) out.push_back(hashes.at(key));
    return out;
}

}  // namespace

std::array<std::int64_t, 2> TypedUiReads::frame_viewport(const json& frame) {
    const auto pair_of = [](const json& v) -> std::optional<std::array<std::int64_t, 2>> {
        if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
            return std::array<std::int64_t, 2>{static_cast<std::int64_t>(v[0].get<double>()), static_cast<std::int64_t>(v[1].get<double>())};
        }
        if (v.is_object() && ui_member(v, "width").is_number() && ui_member(v, "height").is_number()) {
            return std::array<std::int64_t, 2>{static_cast<std::int64_t>(v["width"].get<double>()), static_cast<std::int64_t>(v["height"].get<double>())};
        }
        return std::nullopt;
    };
    if (const auto v = pair_of(ui_member(frame, "viewport"))) return *v;
    if (const auto v = pair_of(ui_member(ui_member(frame, "current_context"), "viewport"))) return *v;
    const json& client = ui_member(frame, "physical_client_rect");
    if (client.is_array() && client.size() == 4) {
        return {static_cast<std::int64_t>(client[2].get<double>() - client[0].get<double>()),
                static_cast<std::int64_t>(client[3].get<double>() - client[1].get<double>())};
    }
    return {0, 0};
}

json TypedUiReads::processing_layout(std::uint64_t handle, bool bind_callbacks) {
    MemorySession& m = memory_;
    Reader& r = m.reader();
    const FieldOffsets& handle_fields = m.object_fields(handle, "MMMLUIHandle");
    if (!read_bool_watched(at_offset(handle, handle_fields, "shouldActive"))) throw MapReadPending("current_processing_mmml_handle_inactive");
    const std::int32_t id = window_id(handle);
    const std::uint64_t service = m.ref(handle, handle_fields, "service");
    const FieldOffsets& service_fields = m.object_fields(service, "MMMLService");
    const auto window = mmml_window(service, service_fields, id);
    if (!window) throw MapReadPending("current_processing_mmml_window_ambiguous");
    const FieldOffsets& window_fields = m.object_fields(*window, "UnityMMMLWindow");
    if (layout_i32(m.watch(at_offset(*window, window_fields, "windowId"), 4)) != id) {
        throw MapReadPending("current_processing_window_identity_changed");
    }
    const FieldOffsets& base = m.fields(r.u64(r.u64(*window) + 88), m.schema("MMMLWindow"));
    const bool closing = read_bool_watched(at_offset(*window, base, "closing"));
    const bool dirty = read_bool_watched(at_offset(*window, base, "needCheckLayoutDirty"));
    if (closing || dirty) throw MapReadPending("current_processing_layout_closing_or_dirty");
    const std::uint64_t context = m.ref(*window, base, "mainLayoutContext");
    const FieldOffsets& context_fields = m.object_fields(context, "LayoutVMContext");
    if (read_bool_watched(at_offset(context, context_fields, "NeedToCompile"))) throw MapReadPending("current_processing_layout_needs_compile");
    const std::uint64_t vm = m.ref(context, context_fields, "VM");
    const FieldOffsets& vm_fields = m.object_fields(vm, "LayoutVM");
    const std::uint64_t program = m.ref(vm, vm_fields, "Program");
    const std::uint64_t values = m.ref(vm, vm_fields, "values");
    const std::uint64_t infos = m.ref(program, m.object_fields(program, "LayoutProgram"), "ElementBasicInfos");
    const json& limits = m.plan().value("limits", json::object());
    const std::uint64_t element_limit = limits.value("layout_elements", std::uint64_t{0});
    const std::uint64_t count = m.array(infos, std::string("ElementBasicInfo[]"), 8, element_limit).length;
    const std::uint64_t value_count = m.array(values, std::string("Single[]"), 4, element_limit * 8 + 10000).length;
    if (count * 8 > value_count) throw MemoryValueError("current_processing_layout_values_truncated");

    const json& positions = m.plan().at("layout_values");
    const std::array<std::size_t, 4> slot = {positions.at("left").get<std::size_t>(), positions.at("top").get<std::size_t>(),
                                             positions.at("width").get<std::size_t>(), positions.at("height").get<std::size_t>()};
    json candidates = json::array();
    if (count > 0) {
        const std::string ids = m.watch(infos + 32, 8 * count);
        const std::string blocks = m.watch(values + 32, 32 * count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::array<float, 4> rect{};
            for (std::size_t k = 0; k < 4; ++k) rect[k] = layout_f32(blocks, 32 * i + 4 * slot[k]);
            if (!std::all_of(rect.begin(), rect.end(), [](float v) { return std::isfinite(v); }) || !(rect[2] > 0) || !(rect[3] > 0)) continue;
            const auto tag = m.name_text(layout_i32(ids, 8 * i));
            const auto name = m.name_text(layout_i32(ids, 8 * i + 4));
            candidates.push_back({{"index", i},
                                  {"tag", tag ? json(*tag) : json(nullptr)},
                                  {"name", name ? json(*name) : json(nullptr)},
                                  {"rect_ui", {rect[0], rect[1], rect[2], rect[3]}}});
        }
    }
    const std::uint64_t scale_at = at_offset(service, service_fields, "lastReferenceResolutionScale");
    const std::uint64_t screen_at = at_offset(service, service_fields, "global_ScreenSize");
    m.watch(scale_at, 4);
    m.watch(screen_at, 8);
    const float scale = m.read_float(scale_at);
    const auto screen = m.read_pair(screen_at);
    if (!(scale > 0)) throw MemoryValueError("current_processing_mmml_scale");
    if (m.ref(vm, vm_fields, "Program") != program || m.ref(vm, vm_fields, "values") != values) {
        throw MapReadPending("current_processing_layout_program_changed");
    }
    json layout = {{"window_id", id},
                   {"scale", scale},
                   {"screen_ui", {screen.first, screen.second}},
                   {"candidates", candidates},
                   {"rect_source", "current-mmml-output"},
                   {"candidate_only", true}};
    if (bind_callbacks) bind_runtime_callbacks(layout, handle);
    return layout;
}

bool TypedUiReads::read_bool_watched(std::uint64_t address) {
    const auto b = static_cast<unsigned char>(memory_.watch(address, 1)[0]);
    if (b > 1) throw MemoryValueError("지도 bool 태그 오류");
    return b == 1;
}

std::optional<std::uint64_t> TypedUiReads::mmml_window(std::uint64_t service, const FieldOffsets& service_fields, std::int32_t id) {
    const auto entries = memory_.dictionary_values(memory_.ref(service, service_fields, "entryMap"), std::string("Int32"), std::string("UnityMMMLWindow"),
                                           WINDOW_MAP_LIMIT);
    std::optional<std::uint64_t> found;
    int matches = 0;
    for (const auto& [key, value] : entries) {
        if (key == id) {
            found = value;
            ++matches;
        }
    }
    if (matches != 1) return std::nullopt;
    return found;
}

void TypedUiReads::bind_runtime_callbacks(json& layout, std::uint64_t handle) {
    Reader& r = memory_.reader();
    const FieldOffsets& handle_fields = memory_.object_fields(handle, "MMMLUIHandle");
    const std::int32_t id = window_id(handle);
    if (layout.at("window_id") != id) throw MapReadPending("Current callback window changed");
    const std::uint64_t service = memory_.ref(handle, handle_fields, "service");
    const auto window = mmml_window(service, memory_.object_fields(service, "MMMLService"), id);
    if (!window) throw MapReadPending("Current callback window unavailable");
    const FieldOffsets& base = memory_.fields(r.u64(r.u64(*window) + 88), memory_.schema("MMMLWindow"));
    const std::uint64_t context = layout_u64(memory_.watch(at_offset(*window, base, "mainLayoutContext"), 8));
    const std::uint64_t vm = layout_u64(memory_.watch(at_offset(context, memory_.object_fields(context, "LayoutVMContext"), "VM"), 8));
    const json& vm_schema = memory_.schema("LayoutVM");
    const FieldOffsets& vm_fields = memory_.object_fields(vm, "LayoutVM");

    // The element index list is an inline MMSolidList`1 of ElementId.
    const json& vm_rows = ui_member(vm_schema, "fields");
    if (!vm_rows.is_array()) throw MemoryValueError("Current element index type changed");
    std::optional<std::int64_t> index_position = 0;
    for (const json& f : vm_rows) {
        if (ui_text(f, "name") == "elementIdFromElementIndex") index_position = ui_whole(f, "index", 0);
    }
    if (!index_position || *index_position < 0) throw MemoryValueError("Current element index type changed");
    const std::uint64_t index_type = field_type_record(r.u64(vm), static_cast<std::size_t>(*index_position));
    if (type_code_of(index_type) != TYPE_GENERICINST) throw MemoryValueError("Current element index type changed");
    const std::uint64_t generic = r.u64(index_type);
    const std::uint64_t definition = type_definition_index(native_session_, r.u64(generic));
    const auto declared_definition = ui_whole(source_shape("MMSolidList`1"), "type_index", 0);
    if (!declared_definition || definition != static_cast<std::uint64_t>(*declared_definition)) {
        throw MemoryValueError("Current element index generic definition changed");
    }
    const std::uint64_t closed = r.u64(generic + 24);
    if (closed == 0 || r.class_name(closed) != std::make_pair(std::string("MMSolidList`1"), std::string("Silvervine.ManualMemory"))) {
        throw MapReadPending("Current closed element index class unavailable");
    }
    const ClassLayout& solid = r.layout(closed);
    if (solid.field_names() != std::vector<std::string>{"chunk", "offset", "Count"} || solid.fields[0].type_code != TYPE_SZARRAY ||
        solid.fields[1].type_code != TYPE_I4 || solid.fields[2].type_code != TYPE_I4) {
        throw MemoryValueError("Current solid element index fields changed");
    }
    const std::array<std::int32_t, 3> widths = {8, 4, 4};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t at = solid.fields[i].offset - 16;
        if (at < 0 || at + widths[i] > 16) throw MemoryValueError("Current solid element index exceeds source 16-byte field");
    }
    const std::string inline_value = memory_.watch(at_offset(vm, vm_fields, "elementIdFromElementIndex"), 16);
    const std::uint64_t chunk = little_endian(inline_value, static_cast<std::size_t>(solid.fields[0].offset - 16), 8);
    const std::int64_t first = layout_i32(inline_value, static_cast<std::size_t>(solid.fields[1].offset - 16));
    const std::int64_t count = layout_i32(inline_value, static_cast<std::size_t>(solid.fields[2].offset - 16));
    const std::uint64_t chunk_length = memory_.array(chunk, std::string("ElementId[]"), 4, ELEMENT_LIMIT).length;
    memory_.fields(r.u64(r.u64(chunk) + 64), source_shape("ElementId"));
    if (first < 0 || count < 0 || static_cast<std::uint64_t>(first + count) > chunk_length) {
        throw MemoryValueError("Current solid element index bounds invalid");
    }

    const std::uint64_t forest = layout_u64(memory_.watch(at_offset(*window, base, "runtimeForest"), 8));
    if (forest != layout_u64(memory_.watch(at_offset(vm, vm_fields, "Forest"), 8))) throw MapReadPending("Current layout/runtime forest differ");
    XForestView view(*this, forest);
    const FieldOffsets& window_fields = typed_fields(*window, "UnityMMMLWindow");
    std::map<std::int32_t, std::uint64_t> elements;
    for (const auto& [key, value] : memory_.dictionary_values(memory_.ref(*window, window_fields, "elements"), std::string("ElementId"),
                                                      std::string("MMMLElementBase"), ELEMENT_LIMIT)) {
        elements[key] = value;
    }
    json& candidates = layout.at("candidates");
    for (const json& c : candidates) {
        const std::int64_t index = c.at("index").get<std::int64_t>();
        if (index < 0 || index >= count) throw MemoryValueError("Current candidate outside element index list");
    }
    const std::string ids = count > 0 ? memory_.watch(chunk + 32 + 4 * static_cast<std::uint64_t>(first), 4 * static_cast<std::size_t>(count))
                                      : std::string();
    for (json& c : candidates) {
        const auto index = c.at("index").get<std::size_t>();
        const std::int32_t element_id = layout_i32(ids, 4 * index);
        const json attributes = view.attributes(element_id, {"onclick", "disabled"});
        c["element_id"] = element_id;
        c["runtime_attributes"] = attributes;
        c["callback_source"] = "current LayoutVM.elementIdFromElementIndex/runtimeForest";
        if (detail::event(attributes)) c["model_event_id"] = attributes["onclick"]["event_id"];
        const auto found = elements.find(element_id);
        if (found == elements.end() || found->second == 0) continue;
        const std::uint64_t element = found->second;
        const FieldOffsets& element_fields = base_fields(element, "MMMLElementBase");
        const std::int32_t own_id = layout_i32(memory_.watch(at_offset(element, element_fields, "Id"), 4));
        const std::uint64_t own_window = layout_u64(memory_.watch(at_offset(element, element_fields, "Window"), 8));
        if (own_id != element_id || own_window != *window) throw MapReadPending("Current MMML element identity/window changed");
        const bool disposed = memory_.watch(at_offset(element, element_fields, "IsDisposed"), 1)[0] != 0;
        const bool dirty = memory_.watch(at_offset(element, element_fields, "IsLayoutDirty"), 1)[0] != 0;
        if (disposed || dirty) continue;
        c["control_pointer"] = element;
        c["root_object_pointer"] = layout_u64(memory_.watch(at_offset(element, element_fields, "RootObject"), 8));
        bool button = false;
        std::set<std::uint64_t> seen;
        for (std::uint64_t k = r.u64(element); k != 0 && seen.size() < 24 && seen.insert(k).second; k = r.u64(k + 88)) {
            if (r.class_name(k).first == "MMMLButtonElement") button = true;
        }
        if (button) {
            c["button_pointer"] = layout_u64(memory_.watch(at_offset(element, base_fields(element, "MMMLButtonElement"), "buttonControl"), 8));
        }
    }
}

json TypedUiReads::read_control_geometry(std::uint64_t button, std::uint64_t ui_pointer, const json& frame) {
    const std::uint64_t root = field(button, "ButtonControl", "<RootObject>k__BackingField").get<std::uint64_t>();
    const std::uint64_t graphic = slot_raw(field(button, "ButtonControl", "<RaycastTarget>k__BackingField").get<std::uint64_t>());
    return read_graphic_geometry(graphic, root, button, ui_pointer, frame);
}

json TypedUiReads::read_graphic_geometry(std::uint64_t graphic, std::uint64_t root, std::uint64_t control, std::uint64_t ui_pointer,
                                                 const json& frame) {
    NativeUnityUI& native = native_ui();
    const FieldOffsets& g = base_fields(graphic, "Graphic", "UnityEngine.UI");
    if (memory_.watch(at_offset(graphic, g, "m_RaycastTarget"), 1)[0] != 1) throw MapReadPending("Current graphic is not raycastable");
    const std::uint64_t rect = layout_u64(memory_.watch(at_offset(graphic, g, "m_RectTransform"), 8));
    const std::uint64_t canvas = layout_u64(memory_.watch(at_offset(graphic, g, "m_Canvas"), 8));
    const std::uint64_t renderer = layout_u64(memory_.watch(at_offset(graphic, g, "m_CanvasRenderer"), 8));
    if (rect == 0 || canvas == 0 || renderer == 0) throw MapReadPending("Current graphic render caches unavailable");
    if (!native.native_active_cached(root_game_object(root, native))) throw MapReadPending("Current button owner hierarchy inactive");
    const std::uint64_t target = native.component_game_object(graphic);
    if (native.component_game_object(rect) != target) throw MemoryValueError("Current graphic/rect GameObject differs");
    if (!native.native_active_cached(target)) throw MapReadPending("Current target hierarchy inactive");
    if (native.scalar(renderer, "CanvasRenderer", "get_cull") != 0) throw MapReadPending("Current target graphic is culled");
    const auto viewport = frame_viewport(frame);
    json projected = native.overlay_rect(rect, canvas, viewport, false, false);
    const std::string observed = base::iso_utc(memory_.sources().time().utc_now());
    const json digests = digest_list(projected.at("source_hashes"));
    json proof = {{"confirmed", true},
                  {"source", projected.at("source")},
                  {"source_hashes", digests},
                  {"ui_pointer", ui_pointer},
                  {"control_pointer", control},
                  {"root_object_pointer", root},
                  {"frame_id", ui_member(frame, "frame_id")},
                  {"window_signature", ui_member(frame, "window_signature")},
                  {"observed_at", observed},
                  {"coordinate_space", "physical-client-pixels"},
                  {"transform_verified", true},
                  {"active_hierarchy_verified", true},
                  {"source_revision_verified", true}};
    return {{"rect_client", projected.at("rect_client")},
            {"rect_source", "current-native-output"},
            {"native_geometry_proof", proof},
            {"root_object_pointer", root},
            {"control_pointer", control},
            {"graphic_pointer", graphic},
            {"canvas_pointer", canvas},
            {"target_native_game_object", target},
            {"ui_pointer", ui_pointer},
            {"frame_id", ui_member(frame, "frame_id")},
            {"window_signature", ui_member(frame, "window_signature")},
            {"observed_at", observed},
            {"source_hashes", digests},
            {"scale", 1},
            {"profile", "current-native-overlay"}};
}

std::pair<Rect, std::uint64_t> TypedUiReads::graphic_rect(std::uint64_t graphic, const std::array<std::int64_t, 2>& viewport,
                                                                  bool actuator) {
    NativeUnityUI& native = native_ui();
    const FieldOffsets& g = base_fields(graphic, "Graphic", "UnityEngine.UI");
    const std::uint64_t rect = layout_u64(memory_.watch(at_offset(graphic, g, "m_RectTransform"), 8));
    const std::uint64_t canvas = layout_u64(memory_.watch(at_offset(graphic, g, "m_Canvas"), 8));
    if (rect == 0 || canvas == 0) throw MapReadPending("Current life graphic geometry not settled");
    const std::uint64_t target = native.component_game_object(graphic);
    if (native.component_game_object(rect) != target) throw MemoryValueError("Current life graphic/rect identity differs");
    if (!native.native_active_cached(target)) throw MapReadPending("Current life text/button is inactive");
    if (actuator) {
        if (memory_.watch(at_offset(graphic, g, "m_RaycastTarget"), 1)[0] != 1) throw MapReadPending("Current life link is not raycastable");
        const std::uint64_t renderer = layout_u64(memory_.watch(at_offset(graphic, g, "m_CanvasRenderer"), 8));
        if (native.scalar(renderer, "CanvasRenderer", "get_cull") != 0) throw MapReadPending("Current life link is clipped");
    }
    const json projected = native.overlay_rect(rect, canvas, viewport, !actuator, false);
    const json& r = projected.at("rect_client");
    return {Rect(r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()), canvas};
}

void detail::native_rows(CurrentUIReadSession& session, json& panel, const std::array<std::int64_t, 2>& viewport, const json& frame) {
    NativeUnityUI& native = session.native_ui();
    std::vector<std::uint64_t> canvases;
    std::vector<std::string> failures;
    json& layout = panel.at("layout");
    const double scale = layout.at("scale").get<double>();
    const std::uint64_t ui_pointer = std::stoull(panel.value("ui_pointer", std::string("0x0")), nullptr, 16);
    json& candidates = layout.at("candidates");
    const auto fail = [&](json& c, const std::string& message) {
        c["native_unavailable"] = true;
        c["native_error"] = message;
        c.erase("control_pointer");
        if (std::find(failures.begin(), failures.end(), message) == failures.end()) failures.push_back(message);
    };
    const auto merge = [&](json& c, const json& record) {
        for (const auto& [key, value] : record.items()) c[key] = value;
        const json& rc = record.at("rect_client");
        c["rect_ui"] = {rc[0].get<double>() / scale, rc[1].get<double>() / scale, rc[2].get<double>() / scale, rc[3].get<double>() / scale};
    };
    const auto add_canvas = [&](std::uint64_t canvas) {
        if (canvas != 0 && std::find(canvases.begin(), canvases.end(), canvas) == canvases.end()) canvases.push_back(canvas);
    };
    // Buttons first, so their canvases are known to the other roots.
    for (json& c : candidates) {
        if (!c.contains("button_pointer")) continue;
        try {
            const auto button = c["button_pointer"].get<std::uint64_t>();
            add_canvas(session.control_canvas(button));
            const json record = session.read_control_geometry(button, ui_pointer, frame);
            merge(c, record);
            add_canvas(record.at("canvas_pointer").get<std::uint64_t>());
        } catch (const MemoryError& e) {
            fail(c, e.what());
        }
    }
    for (json& c : candidates) {
        if (c.contains("button_pointer") || !c.contains("root_object_pointer")) continue;
        try {
            const std::string tag = c.value("tag", json(nullptr)).is_string() ? c["tag"].get<std::string>() : std::string();
            const auto element = c.at("control_pointer").get<std::uint64_t>();
            if (tag == "TextInput.IntegerNumber") {
                const std::uint64_t control = session.named(element, "MMMLTextInputElement", "textFieldControl").get<std::uint64_t>();
                const std::uint64_t slot = session.named(control, "TextFieldControl", "uiSlot").get<std::uint64_t>();
                const std::uint64_t raw = session.slot_raw(slot);
                std::uint64_t graphic = session.named(raw, "TextFieldSlot", "OverrideTextTouchArea").get<std::uint64_t>();
                if (graphic == 0) graphic = session.named(raw, "TextFieldSlot", "Text").get<std::uint64_t>();
                merge(c, session.read_graphic_geometry(graphic, slot, control, ui_pointer, frame));
                continue;
            }
            std::uint64_t root = c.at("root_object_pointer").get<std::uint64_t>();
            if (tag == "vscroll" || tag == "hscroll") {
                const std::uint64_t scroll = session.field(element, "MMMLScrollElement", "scrollControl").get<std::uint64_t>();
                root = session.field(scroll, "ScrollControl", "viewportTransform").get<std::uint64_t>();
            }
            const std::uint64_t transform = session.root_transform(root);
            if (!native.native_active_cached(native.component_game_object(transform))) throw MapReadPending("Current craft child inactive");
            const std::uint64_t canvas = native.canvas_for_transform(transform, canvases);
            const json projected = native.overlay_rect(transform, canvas, viewport, true, true);
            json record = {{"rect_client", projected.at("rect_client")},
                           {"native_geometry_proof",
                            {{"confirmed", true},
                             {"transform_verified", true},
                             {"active_hierarchy_verified", true},
                             {"source_revision_verified", true},
                             {"frame_id", ui_member(frame, "frame_id")},
                             {"source_hashes", projected.at("source_hashes")}}}};
            merge(c, record);
        } catch (const MemoryError& e) {
            fail(c, e.what());
        }
    }
    bool any = false;
    for (json& c : candidates) {
        if (c.value("native_unavailable", false) || !c.contains("native_geometry_proof")) {
            c.erase("native_geometry_proof");
            c.erase("control_pointer");
        } else {
            any = true;
        }
    }
    if (!any) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        throw MapReadPending("Current UI native geometry unavailable (" + panel.value("ui_type", std::string("panel")) + "): " +
                             (failures.empty() ? std::string("no bound native controls") : joined));
    }
}

std::string CurrentUIReadSession::verify_processing_sheet_revision(const fs::path& client_root, const json* checks) {
    return mini_torvek::verify_processing_sheet_revision(
        client_root, checks != nullptr ? *checks : ui_rows(ui_member(ui_member(*source_, "craft"), "recipes"), "client_revision_checks"));
}

std::string verify_processing_sheet_revision(const fs::path& client_root, const json& rows) {
    struct Seen {
        std::uintmax_t size;
        fs::file_time_type time;
    };
    std::map<fs::path, Seen> seen;
    const auto stat = [](const fs::path& p) {
        std::error_code e;
        const auto size = fs::file_size(p, e);
        if (e) throw MemoryOsError(static_cast<std::uint32_t>(e.value()), "processing sheet file unavailable");
        const auto time = fs::last_write_time(p, e);
        if (e) throw MemoryOsError(static_cast<std::uint32_t>(e.value()), "processing sheet file unavailable");
        return Seen{size, time};
    };
    for (const json& row : rows) {
        const ClientByteRange range = client_byte_range(client_root, ui_member(row, "path"), ui_member(row, "offset"),
                                                        ui_member(row, "length"), SHEET_PREFIX);
        if (range.fault == ClientRangeFault::path) throw MemoryValueError("processing_sheet_revision_path_scope");
        if (range.fault == ClientRangeFault::range) throw MemoryValueError("processing_sheet_revision_range_scope");
        const fs::path& file = range.file;
        const std::string path = row.value("path", "");
        const Seen now = stat(file);
        if (const auto it = seen.find(file); it != seen.end()) {
            if (it->second.size != now.size || it->second.time != now.time) throw MapReadPending("processing_sheet_changed_during_read");
        } else {
            seen.emplace(file, now);
        }
        const std::size_t want = range.length;
        if (row.value("whole_file", false) && now.size != want) throw MapReadPending("processing_sheet_index_revision_changed");
        // The range's digest is kept per file identity: an unchanged table
        // file is not read again, a replaced or rewritten one is.
        std::error_code read_error;
        const ClientRangeDigest digest = client_range_digest(range, read_error);
        const std::string label = row.contains("asset") && row["asset"].is_string() ? row["asset"].get<std::string>() : path;
        if (read_error || digest.length != want || digest.sha256 != row.value("sha256", "")) {
            throw MapReadPending("processing_sheet_revision_changed:" + label);
        }
    }
    for (const auto& [file, first] : seen) {
        const Seen now = stat(file);
        if (now.size != first.size || now.time != first.time) throw MapReadPending("processing_sheet_changed_during_read");
    }
    return detail::digest(rows);
}

}  // namespace mini_torvek
