#include "torvek2/planners/material_dimmer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::material_dimmer {

using nlohmann::json;

namespace {

using Box = std::array<double, 4>;  // left, top, width, height

[[noreturn]] void dimmer_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

Box four(const json& value) {
    if (!value.is_array() || value.size() != 4) dimmer_refuse(MSG_RECTANGLES_REQUIRED);
    Box out{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number()) dimmer_refuse(MSG_RECTANGLES_REQUIRED);
        out[i] = value[i].get<double>();
        if (!std::isfinite(out[i])) dimmer_refuse(MSG_NONFINITE);
    }
    return out;
}

// The overlap of two boxes, or nothing unless it has area.
std::optional<Box> overlap(const Box& a, const Box& b) {
    const double left = std::max(a[0], b[0]), top = std::max(a[1], b[1]);
    const double right = std::min(a[0] + a[2], b[0] + b[2]), bottom = std::min(a[1] + a[3], b[1] + b[3]);
    if (right <= left || bottom <= top) return std::nullopt;
    return Box{left, top, right - left, bottom - top};
}

}  // namespace

std::array<double, 4> exposed_rectangle(const json& dimmer_value, const json& popup_value, const json& safe_value) {
    const Box dimmer = four(dimmer_value), popup = four(popup_value), safe_edges = four(safe_value);
    if (!(dimmer[2] > 0 && dimmer[3] > 0 && popup[2] > 0 && popup[3] > 0)) dimmer_refuse(MSG_EMPTY);
    const Box safe{safe_edges[0], safe_edges[1], safe_edges[2] - safe_edges[0], safe_edges[3] - safe_edges[1]};
    const std::optional<Box> visible = overlap(dimmer, safe);
    if (!visible) throw mini_torvek::MapReadPending(std::string(MSG_NO_VISIBLE_AREA));
    const Box& v = *visible;
    std::vector<Box> bands;
    if (const std::optional<Box> covered = overlap(popup, v)) {
        const Box& p = *covered;
        bands = {{v[0], v[1], v[2], p[1] - v[1]},
                 {v[0], p[1] + p[3], v[2], v[1] + v[3] - (p[1] + p[3])},
                 {v[0], p[1], p[0] - v[0], p[3]},
                 {p[0] + p[2], p[1], v[0] + v[2] - (p[0] + p[2]), p[3]}};
    } else {
        bands = {v};
    }
    std::optional<Box> best;
    for (const Box& band : bands) {
        if (band[2] < BAND_MIN || band[3] < BAND_MIN) continue;
        const Box shrunk{band[0] + 1, band[1] + 1, band[2] - 2, band[3] - 2};
        if (!best || shrunk[2] * shrunk[3] > (*best)[2] * (*best)[3]) best = shrunk;
    }
    if (!best) throw mini_torvek::MapReadPending(std::string(MSG_COVERED));
    return *best;
}

namespace {

[[noreturn]] void dimmer_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void dimmer_unbound(std::string_view text) { throw ValueRefusal(std::string(text)); }

std::uint64_t word(const std::string& bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

// The IL2CPP type record layout the spot table check follows.
constexpr std::uint64_t ARRAY_LENGTH_AT = 24;
constexpr std::uint8_t CODE_CLASS = 18;

json rows_of(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries, std::uint64_t key) {
    json rows = json::array();
    for (const auto& [k, v] : entries) {
        if (k == key) rows.push_back({{"key", k}, {"value", v}});
    }
    return rows;
}

}  // namespace

RootDocument dimmer_source(const std::filesystem::path& data_root) { return root_document(data_root, SOURCE_REF); }

std::uint64_t DimmerSession::managed_game_object(std::uint64_t root_object) {
    if (root_object == 0) dimmer_pending(std::string(MSG_ROOT_IMPLEMENTATION) + "null");
    mini_torvek::Reader& r = session_.reader();
    const std::uint64_t klass = r.u64(root_object);
    const auto [name, ns] = r.class_name(klass);
    if (name != "UIGameObject" || ns != GAME_OBJECT_ROOT_NAMESPACE) dimmer_pending(std::string(MSG_ROOT_IMPLEMENTATION) + ns + "." + name);
    const mini_torvek::FieldLayout* field = r.layout(klass).field("gameObject");
    if (field == nullptr || field->type_code != CODE_CLASS || field->offset < 16) throw mini_torvek::MemoryFieldMissing("gameObject");
    const std::uint64_t managed = word(session_.watch(root_object + static_cast<std::uint64_t>(field->offset), 8), 0, 8);
    if (managed == 0) dimmer_pending(std::string(material_escape::MSG_OBJECT_ABSENT) + "GameObject");
    return managed;
}

std::uint64_t DimmerSession::root_game_object(std::uint64_t root_object) {
    managed_game_object(root_object);  // a UIGameObject root, or pending
    return session_.root_game_object(root_object, session_.native_ui());
}

DimmerSession dimmer_session(quest_ui_actions::QuestUIActionSession& session) { return DimmerSession(session); }

DimmerView::DimmerView(quest_ui_actions::QuestUIActionSession& session)
    : EscapeView(session, dimmer_source(session.sources().data_root), SOURCE_REF, MSG_VERSION_MISMATCH), ds(session) {}

json DimmerView::delegate(std::uint64_t pointer) {
    const std::uint64_t list = value(pointer, "MulticastDelegate", "delegates").get<std::uint64_t>();
    if (list != 0 && word(s.watch(list + ARRAY_LENGTH_AT, 8), 0, 8) != 0) dimmer_pending(MSG_MULTICAST);
    return {{"pointer", pointer},
            {"method", value(pointer, "Delegate", "method_ptr")},
            {"target", value(pointer, "Delegate", "m_target")}};
}

json DimmerView::current_registration(std::uint64_t root_object) {
    const auto ref = [&](std::uint64_t pointer, const std::string& name, const std::string& member) {
        return value(pointer, name, member).get<std::uint64_t>();
    };
    const std::uint64_t root = s.ui_system_root();
    const std::uint64_t dispatcher = ref(root, "UISystem", "clickEventDispatcher");
    if (value(dispatcher, "ClickEventDispatcher", "anyActionCalledThisFrame") == true) dimmer_pending(MSG_FRAME_CONSUMED);
    const std::uint64_t events = ref(root, "UISystem", "<EventSystem>k__BackingField");
    if (events == 0 || ref(dispatcher, "ClickEventDispatcher", "eventSystem") != events) throw MemoryRefusal(std::string(MSG_EVENT_SYSTEM));
    const std::uint64_t picker = ref(events, "UnityUIEventSystem", "eventSpotPicker");
    const std::uint64_t group = ref(picker, "UIEventSpotPicker", "eventSpotTables");
    return registered_click(group, root_object, dispatcher);
}

json DimmerView::registered_click(std::uint64_t group, std::uint64_t root_object, std::uint64_t dispatcher) {
    const ClickSearch search{false,
                             DISPATCHER_WRAPPER_RVA,
                             SET_ON_CLICK_WRAPPER_RVA,
                             {MSG_DUPLICATE_SPOTS, MSG_SPOT_TARGET, MSG_DISPATCHER_WRAPPER, MSG_OTHER_DISPATCHER, MSG_SET_ON_CLICK, MSG_NOT_UNIQUE}};
    return registered_click_by(group, root_object, dispatcher, search);
}

json DimmerView::registered_click_by(std::uint64_t group, std::uint64_t root_object, std::uint64_t dispatcher, const ClickSearch& search) {
    const auto ref = [&](std::uint64_t pointer, const std::string& name, const std::string& member) {
        return value(pointer, name, member).get<std::uint64_t>();
    };
    const auto refuse = [](std::string_view text) { throw MemoryRefusal(std::string(text)); };
    const ClickSearchTexts& t = search.texts;
    // Found by the root's GameObject, the spot's key; or by the spot's target.
    const std::uint64_t root_game_object = search.by_target ? 0 : ds.managed_game_object(root_object);
    const SpotTableTexts texts{MSG_TABLE_CLASS, MSG_TABLE_FIELD, MSG_NOT_GENERIC, MSG_ARGUMENT_COUNT};
    json found = json::array();
    for (const auto& [key, table] : s.reference_dictionary(ref(group, "UIEventSpotTableGroup", "tables"), TABLE_LIMIT)) {
        (void)key;
        const auto matched = spot_table(table, std::string(SPOT_TABLE_CLASS), SPOT_KEY_TYPE_INDEX, SPOT_VALUE_TYPE_INDEX, texts);
        if (!matched) continue;
        const std::map<std::string, std::uint64_t>& members = *matched;
        const auto spots = s.reference_dictionary(members.at("spotTable"), SPOT_LIMIT);
        const auto lifecycle = s.reference_dictionary(members.at("lifeCycleTable"), SPOT_LIMIT);
        const auto slots = s.reference_dictionary(members.at("slotTable"), SPOT_LIMIT);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> own;
        for (const auto& [spot_key, spot] : spots) {
            const bool mine = search.by_target ? ref(spot, "ClickUIEventSpot", "target") == root_object : spot_key == root_game_object;
            if (mine) own.emplace_back(spot_key, spot);
        }
        if (own.size() > 1) refuse(t.duplicate);
        if (own.empty()) continue;
        const auto [game_object, spot] = own.front();
        if (ref(spot, "ClickUIEventSpot", "target") != root_object) dimmer_pending(t.spot_target);
        const std::uint64_t handler = ref(spot, "ClickUIEventSpot", "handler");
        const json outer = delegate(ref(handler, "DelegateClickEventHandler", "action"));
        if (outer.at("method") != s.base() + search.dispatcher_wrapper_rva) dimmer_pending(t.dispatcher_wrapper);
        const std::uint64_t closure = outer.at("target").get<std::uint64_t>();
        if (ref(closure, "<>c__DisplayClass3_0", "<>4__this") != dispatcher) dimmer_pending(t.other_dispatcher);
        const json wrapper = delegate(ref(closure, "<>c__DisplayClass3_0", "action"));
        if (wrapper.at("method") != s.base() + search.set_on_click_rva) dimmer_pending(t.set_on_click);
        const json callback = delegate(ref(wrapper.at("target").get<std::uint64_t>(), "<>c__DisplayClass8_0", "action"));
        found.push_back({{"table_pointer", table},
                         {"spot_pointer", spot},
                         {"handler_pointer", handler},
                         {"root_object_pointer", root_object},
                         {"game_object_managed", game_object},
                         {"dispatcher_pointer", dispatcher},
                         {"dispatcher_action", outer},
                         {"set_onclick_action", wrapper},
                         {"callback", callback},
                         {"lifecycle_rows", rows_of(lifecycle, root_object)},
                         {"slot_rows", rows_of(slots, game_object)}});
    }
    if (found.size() != 1) dimmer_pending(t.not_unique);
    return found.front();
}

std::uint64_t DimmerView::current_window(const json& panel, const json& binding) {
    const std::uint64_t service = value(panel.at("handle").get<std::uint64_t>(), "MMMLUIHandle", "service").get<std::uint64_t>();
    const std::uint64_t map = value(service, "MMMLService", "entryMap").get<std::uint64_t>();
    const json& id = value_of(binding, "window_id");
    std::vector<std::uint64_t> windows;
    for (const auto& [key, window] : s.dictionary_values(map, std::nullopt, std::nullopt, TABLE_LIMIT)) {
        if (id.is_number_integer() && key == id.get<std::int64_t>()) windows.push_back(window);
    }
    if (windows.size() != 1 || windows.front() == 0) dimmer_pending(MSG_WINDOW_NOT_UNIQUE);
    const std::uint64_t window = windows.front();
    if (value(window, "UnityMMMLWindow", "windowId") != id) throw MemoryRefusal(std::string(MSG_WINDOW_ID));
    if (value(window, "MMMLWindow", "closing") != false || value(window, "MMMLWindow", "needCheckLayoutDirty") != false) {
        dimmer_pending(MSG_WINDOW_BUSY);
    }
    return window;
}

json DimmerView::popup_rectangle(std::uint64_t window, std::uint64_t canvas, const json& frame) {
    const std::uint64_t elements = value(window, "UnityMMMLWindow", "elements").get<std::uint64_t>();
    std::vector<std::pair<std::int32_t, std::uint64_t>> sheets;
    for (const auto& [id, element] : s.dictionary_values(elements, std::nullopt, std::nullopt, SPOT_LIMIT)) {
        if (element != 0 && r.class_name(r.u64(element)) == std::make_pair(std::string(BOTTOM_SHEET_CLASS), std::string(BOTTOM_SHEET_NAMESPACE))) {
            sheets.emplace_back(id, element);
        }
    }
    if (sheets.size() != 1) dimmer_pending(MSG_SHEET_NOT_UNIQUE);
    const auto [element_id, element] = sheets.front();
    const std::string sheet(BOTTOM_SHEET_CLASS);
    if (value(element, sheet, "closable") != true) dimmer_pending(MSG_NOT_CLOSABLE);
    if (value(element, sheet, "needSizeAdjustment") != false) dimmer_pending(MSG_ADJUSTING);
    const std::uint64_t control = value(element, sheet, "control").get<std::uint64_t>();
    const std::uint64_t draggable = value(control, "BottomSheetControl", "draggablePanelControl").get<std::uint64_t>();
    const std::uint64_t transform = value(draggable, "DraggablePanelControl", "target").get<std::uint64_t>();
    if (transform == 0) dimmer_pending(std::string(material_escape::MSG_OBJECT_ABSENT) + "RectTransform");
    mini_torvek::NativeUnityUI& native = s.native_ui();
    if (!native.native_active_cached(native.component_game_object(transform))) dimmer_pending(MSG_PARENT_INACTIVE);
    const json projected = native.overlay_rect(transform, canvas, mini_torvek::TypedUiReads::frame_viewport(frame));
    return {{"element_id", element_id},
            {"element_pointer", element},
            {"bottom_sheet_control", control},
            {"draggable_control", draggable},
            {"rect_transform", transform},
            {"rect_client", projected.at("rect_client")},
            {"source_hashes", value_of(projected, "source_hashes")}};
}

PointerScene DimmerView::observe(const json& binding, const json& frame) {
    const auto ref = [&](std::uint64_t pointer, const std::string& name, const std::string& member) {
        return value(pointer, name, member).get<std::uint64_t>();
    };
    verify_methods();
    const json panel = owned_panel(binding, false);
    const std::uint64_t popup = panel.at("pointer").get<std::uint64_t>();
    const std::uint64_t player = ref(popup, "MMMLPopupUIInstanceBase", "player");
    if (ref(player, "UIStackingPlayer", "instance") != popup) dimmer_pending(MSG_PLAYER);
    const std::uint64_t dimmer = ref(player, "UIStackingPlayer", "blackDimmer");
    const std::uint64_t root = ref(dimmer, "BlackDimmerUI", "<UIObject>k__BackingField");
    if (disposed(root)) dimmer_pending(MSG_ROOT_DISPOSED);
    const json registration = current_registration(root);
    const json& callback = registration.at("callback");
    if (callback.at("target") != popup || callback.at("method") != s.base() + POPUP_CLOSE_RVA) dimmer_pending(MSG_NOT_POPUP_CLOSE);
    const std::uint64_t window = current_window(panel, binding);
    const std::uint64_t handler = registration.at("handler_pointer").get<std::uint64_t>();
    const std::uint64_t image = ref(dimmer, "BlackDimmerUI", "image");
    json candidate = s.read_graphic_geometry(image, root, handler, popup, frame);
    const std::uint64_t canvas = candidate.at("canvas_pointer").get<std::uint64_t>();
    const json popup_record = popup_rectangle(window, canvas, frame);
    const json full = candidate.at("rect_client");
    const json& safe = value_of(value_of(frame, "current_context"), "safe_rect");
    const std::array<double, 4> exposed = exposed_rectangle(full, popup_record.at("rect_client"), safe);
    candidate["rect_client"] = exposed;
    candidate["full_dimmer_rect"] = full;
    candidate["index"] = popup_record.at("element_id");
    candidate["tag"] = TAG;
    candidate["handler_pointer"] = handler;
    candidate["model_event_id"] = panel.at("event_id");
    candidate["window_id"] = value_of(binding, "window_id");
    candidate["window_kind"] = WINDOW_KIND;
    candidate["event_kind"] = EVENT_KIND;
    json& proof = candidate["native_geometry_proof"];
    proof["clipped_to_exposed_dimmer"] = true;
    proof["full_dimmer_rect"] = full;
    proof["popup_rect"] = popup_record.at("rect_client");
    json snapshot = {{"target_id", TARGET_ID},
                     {"ui_type", TAG},
                     {"source_hash", material_close::MMML_REVISION},
                     {"window_id", value_of(binding, "window_id")},
                     {"ui_pointer", popup},
                     {"candidates", json::array({candidate})},
                     {"pointer_state", s.current_pointer_state()},
                     {"pointer_semantics",
                      {{"source_family", value_of(binding, "source_family")},
                       {"recipe_id", value_of(binding, "recipe_id")},
                       {"raw_recipe_id", panel.at("recipe")},
                       {"panel", panel},
                       {"player_pointer", player},
                       {"dimmer_pointer", dimmer},
                       {"registration", registration},
                       {"popup", popup_record},
                       {"full_dimmer_rect", full},
                       {"safe_rect", safe},
                       {"source_revision", material_close::MMML_REVISION},
                       {"close_effect", CLOSE_EFFECT}}}};
    s.assert_stable();
    return {std::move(candidate), std::move(snapshot)};
}

namespace {

// The binding a dimmer observation is made for.
json dimmer_binding(const json& target_ui_pointer, const json& family, const json& recipe, const json& window, const json& event) {
    return {{"target_id", TARGET_ID},
            {"target_ui_pointer", material_close::ui_pointer(target_ui_pointer)},
            {"source_family", family},
            {"recipe_id", recipe},
            {"window_id", window},
            {"event_id", event}};
}

}  // namespace

json attach_material_dimmer(quest_ui_actions::QuestUIActionSession& session, json ui, const json& frame, const material_escape::PanelRead& panels) {
    if (!text_is(ui, "surface", "detail")) return ui;
    ui.erase("dimmer_close");
    try {
        DimmerView view(session);
        view.panel_read = panels;
        const json& pointer = is_present(ui, "ui_pointer") ? ui["ui_pointer"] : value_of(ui, "panel_id");
        const json binding = dimmer_binding(pointer, value_of(ui, "source_family"), value_of(ui, "recipe_id"), value_of(ui, "window_id"),
                                            value_of(value_of(value_of(ui, "close"), "callback"), "event_id"));
        auto [candidate, snapshot] = view.observe(binding, frame);
        ui["dimmer_close"] = {{"candidate", std::move(candidate)},
                              {"snapshot", std::move(snapshot)},
                              {"source_ref", view.source_ref()}};
    } catch (const std::exception& e) {
        if (!ui["close_missing"].is_array()) ui["close_missing"] = json::array();
        ui["close_missing"].push_back(std::string(CLOSE_MISSING_PREFIX) + e.what());
    }
    return ui;
}

json bind_dimmer_target(const std::filesystem::path& data_root, const json& ui, const json& snapshot) {
    const json& dimmer = value_of(ui, "dimmer_close");
    if (!dimmer.is_object()) dimmer_unbound(material_close::MSG_DETAIL_NOT_JOINED);
    const json& candidate = value_of(dimmer, "candidate");
    const json& typed = value_of(dimmer, "snapshot");
    // The frame of this owner, fresh.
    const json& frame = value_of(ui, "frame");
    json started = value_of(snapshot, "process_started_at");
    if (is_blank(started)) started = value_of(value_of(value_of(snapshot, "window_preflight"), "selected"), "process_started_at");
    for (const char* key : {"session_id", "character_id", "process_started_at"}) {
        const json& now = value_of(frame, key);
        const json& other = std::string_view(key) == "process_started_at" ? started : value_of(snapshot, key);
        if (is_blank(now) || now != value_of(ui, key) || now != other) dimmer_unbound(MSG_FRAME_OWNER);
    }
    if (!quest_ui_actions::fresh(ui, frame)) dimmer_unbound(MSG_FRAME_STALE);
    // The popup and its model are the record's.
    const json& pointer = is_present(ui, "ui_pointer") ? ui["ui_pointer"] : value_of(ui, "panel_id");
    if (value_of(typed, "ui_pointer") != material_close::ui_pointer(pointer) || is_blank(value_of(typed, "window_id")) ||
        value_of(typed, "window_id") != value_of(ui, "window_id") ||
        value_of(candidate, "model_event_id") != value_of(value_of(value_of(ui, "close"), "callback"), "event_id")) {
        dimmer_unbound(MSG_POPUP_CHANGED);
    }
    json pointer_frame = frame;
    pointer_frame["input_owner"] = value_of(snapshot, "input_owner");
    const json result = quest_ui_actions::prepare_pointer_proposal(data_root, candidate, typed, pointer_frame);
    json target = result;
    json context = value_of(result, "probe_context");
    if (context.is_object()) {
        context["source_family"] = value_of(ui, "source_family");
        context["recipe_id"] = value_of(ui, "recipe_id");
        target["probe_context"] = context;
    }
    const json& rect = value_of(candidate, "rect_client");
    const json& point = value_of(result, "point_client");
    const json& client = value_of(frame, "physical_client_rect");
    json desktop = nullptr;
    if (point.is_array() && point.size() == 2 && client.is_array() && client.size() == 4 && client[0].is_number() && client[1].is_number()) {
        desktop = {point[0].get<double>() + client[0].get<double>(), point[1].get<double>() + client[1].get<double>()};
    }
    const std::vector<double> r = rect.get<std::vector<double>>();
    target["status"] = "ready";
    target["occlusion"] = value_of(result, "occlusion");
    target["point_desktop"] = desktop;
    target["rect_client"] = rect;
    target["source_rect"] = {r.at(0), r.at(1), r.at(0) + r.at(2), r.at(1) + r.at(3)};
    target["safe_rect"] = value_of(value_of(frame, "current_context"), "safe_rect");
    target["source_refs"] = json::array({value_of(dimmer, "source_ref")});
    target["candidate_index"] = value_of(candidate, "index");
    target["event_id"] = value_of(candidate, "model_event_id");
    target["tag"] = TAG;
    target["frame_id"] = value_of(frame, "frame_id");
    target["window_signature"] = value_of(frame, "window_signature");
    target["observed_at"] = value_of(frame, "captured_at");
    const json& state = value_of(candidate, "pointer_state");
    target["pointer_observed_at"] = value_of(state.is_object() ? state : value_of(typed, "pointer_state"), "observed_at");
    target["runtime_input_authorized"] = false;
    target["live_verified"] = false;
    return target;
}

PointerScene dimmer_scene_reader(quest_ui_actions::QuestUIActionSession& session, const json& context, const json& frame,
                                 const material_escape::PanelRead& panels) {
    DimmerView view(session);
    view.panel_read = panels;
    return view.observe(dimmer_binding(value_of(context, "target_ui_pointer"), value_of(context, "source_family"), value_of(context, "recipe_id"),
                                       value_of(context, "window_id"), value_of(context, "model_event_id")),
                        frame);
}

}  // namespace torvek2::material_dimmer
