#include "torvek2/planners/material_close.hpp"

#include "torvek2/planners/material_dimmer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/material_dimmer.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::material_close {

using nlohmann::json;

namespace {

[[noreturn]] void close_refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

bool close_tag(const json& candidate) {
    const json& tag = value_of(candidate, "tag");
    return tag.is_string() && std::find(CLOSE_TAGS.begin(), CLOSE_TAGS.end(), tag.get<std::string>()) != CLOSE_TAGS.end();
}

// Positions of the layout's close-tag candidates.
std::vector<std::size_t> close_candidates(const json& layout) {
    std::vector<std::size_t> out;
    const json& candidates = value_of(layout, "candidates");
    if (!candidates.is_array()) return out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (close_tag(candidates[i])) out.push_back(i);
    }
    return out;
}

// The layout holding only the candidates at `positions`.
json view_of(const json& layout, const std::vector<std::size_t>& positions) {
    json view = layout;
    view["candidates"] = json::array();
    for (const std::size_t i : positions) view["candidates"].push_back(layout["candidates"][i]);
    return view;
}

void add_missing(json& record, std::string text) {
    if (!record.contains("close_missing") || !record["close_missing"].is_array()) record["close_missing"] = json::array();
    record["close_missing"].push_back(std::move(text));
}

// A failure the observer records instead of stopping: the readers' value,
// not-ready and runtime errors, JSON key and type errors. A cancelled read
// is never one of them.
template <class Read>
void recorded(json& record, std::string_view prefix, Read&& read) {
    try {
        read();
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const std::exception& e) {
        add_missing(record, std::string(prefix) + e.what());
    }
}

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// `count` numbers (any JSON numbers); MSG_VIEWPORT_REQUIRED when absent,
// MSG_NONFINITE when one is not finite.
std::vector<double> numbers(const json& value, std::size_t count) {
    if (!value.is_array() || value.size() != count) close_refuse(MSG_VIEWPORT_REQUIRED);
    std::vector<double> out;
    for (const json& v : value) {
        if (!v.is_number()) close_refuse(MSG_VIEWPORT_REQUIRED);
        if (!finite_number(v)) close_refuse(MSG_NONFINITE);
        out.push_back(v.get<double>());
    }
    return out;
}

bool same_present(const json& a, const json& b) { return !a.is_null() && a == b; }

json blocked(std::string reason) { return {{"status", "blocked"}, {"missing", json::array({std::move(reason)})}, {"sent_to_game", false}}; }

}  // namespace

json close_semantics(const json& ui) {
    const json& close = value_of(ui, "close");
    return {{"source_family", value_of(ui, "source_family")},
            {"recipe_id", value_of(ui, "recipe_id")},
            {"surface", value_of(ui, "surface")},
            {"panel_id", ui_pointer(value_of(ui, "panel_id"))},
            {"event_id", value_of(value_of(close, "callback"), "event_id")},
            {"control", value_of(close, "control")},
            {"can_go_back", value_of(ui, "can_go_back")},
            {"source_revision", value_of(ui, "source_revision")}};
}

json decorate_material_close_layout(mini_torvek::TypedUiReads& session, std::uint64_t handle, json layout) {
    const std::vector<std::size_t> positions = close_candidates(layout);
    if (positions.empty()) return layout;
    recorded(layout, MSG_CALLBACK_BINDING, [&] {
        json view = view_of(layout, positions);
        session.bind_runtime_callbacks(view, handle);
        for (std::size_t k = 0; k < positions.size(); ++k) layout["candidates"][positions[k]] = view["candidates"][k];
    });
    return layout;
}

json attach_material_close_geometry(quest_ui_actions::QuestUIActionSession& session, json ui, const json& frame,
                                    const material_escape::PanelRead& panels) {
    if (value_of(ui, "surface") == "detail") {
        // The dimmer's own click closes the popup; Escape only without one.
        ui = material_dimmer::attach_material_dimmer(session, std::move(ui), frame, panels);
        if (ui.contains("dimmer_close")) {
            ui["key_receiver_confirmed"] = false;
            return ui;
        }
        return material_escape::attach_material_escape(session, std::move(ui), frame, panels);
    }
    const json& layout = value_of(ui, "current_layout");
    const std::vector<std::size_t> positions = close_candidates(layout);
    if (positions.empty()) return ui;
    const std::uint64_t pointer = ui_pointer(value_of(ui, "ui_pointer"));
    recorded(ui, MSG_GEOMETRY, [&] {
        json view = view_of(layout, positions);
        view["source_hash"] = value_of(ui, "source_revision");
        view["ui_pointer"] = pointer;
        ui["close_geometry"] = session.attach_current_geometry(std::move(view), frame);
    });
    return ui;
}

json bind_material_close_target(const std::filesystem::path& data_root, const json& ui, const json& snapshot) {
    try {
        const json& frame = value_of(ui, "frame");
        // 1. The source, a stable read and a fresh one.
        if (value_of(ui, "source_revision") != MMML_REVISION || value_of(ui, "stable") != true || !quest_ui_actions::fresh(ui, frame)) {
            return blocked(std::string(MSG_SOURCE_REVISION));
        }
        // 2-3. The surface and its control.
        const std::string surface = value_text(value_of(ui, "surface"));
        if (surface == "detail") return material_dimmer::bind_dimmer_target(data_root, ui, snapshot);
        const json& close = value_of(ui, "close");
        const json& control = value_of(close, "control");
        if ((surface != "facility" && surface != "hub") || (control != "closeEvent" && control != "backEvent")) {
            return blocked(std::string(MSG_DETAIL_NOT_JOINED));
        }
        const std::string tag = control == "backEvent" ? "Button.Back" : "Button.X";
        // 4. The model's close callback.
        const json& callback = value_of(close, "callback");
        const json& event_id = value_of(callback, "event_id");
        if (value_of(callback, "event_present") != true || !event_id.is_number_integer()) return blocked(std::string(MSG_MODEL_CALLBACK));
        // 5. The layout of the same parent.
        const json& layout = value_of(ui, "current_layout");
        if (value_of(layout, "rect_source") != "current-mmml-output" || !same_present(value_of(layout, "window_id"), value_of(ui, "window_id")) ||
            ui_pointer(value_of(ui, "ui_pointer")) != ui_pointer(value_of(ui, "panel_id"))) {
            return blocked(std::string(MSG_SAME_PARENT));
        }
        // 6. The frame of this owner, identified and fresh.
        for (const char* key : {"session_id", "character_id", "process_started_at"}) {
            if (!same_present(value_of(frame, key), value_of(ui, key))) return blocked(std::string(MSG_FRAME_OWNER));
        }
        if (value_of(frame, "frame_id").is_null() || value_of(frame, "window_signature").is_null()) {
            return blocked(std::string(MSG_FRAME_IDENTITY));
        }
        if (!quest_ui_actions::fresh(ui, frame)) return blocked(std::string(MSG_FRAME_STALE));
        // 7. Exactly one element carries the callback.
        const json* found = nullptr;
        int matches = 0;
        const json& candidates = value_of(layout, "candidates");
        if (candidates.is_array()) {
            for (const json& c : candidates) {
                const json& onclick = value_of(value_of(c, "runtime_attributes"), "onclick");
                if (value_of(c, "tag") == tag && value_of(c, "callback_source") == CALLBACK_SOURCE && value_of(c, "model_event_id") == event_id &&
                    value_of(onclick, "event_present") == true && value_of(onclick, "event_id") == event_id) {
                    found = &c;
                    ++matches;
                }
            }
        }
        if (matches != 1) return blocked(std::string(MSG_UNIQUE_ELEMENT));
        // The element as the live geometry read saw it (its native proof
        // and its clearance), when the observer attached that read.
        const json& geometry = value_of(ui, "close_geometry");
        const json* live = nullptr;
        for (const json& g : array_or_empty(value_of(geometry, "candidates"))) {
            if (value_of(g, "index") == value_of(*found, "index") && value_of(g, "model_event_id") == event_id) live = &g;
        }
        const json& candidate = live != nullptr ? *live : *found;
        const json& view = live != nullptr ? geometry : layout;
        const json& attributes = value_of(candidate, "runtime_attributes");
        if (attributes.contains("disabled") && value_of(attributes, "disabled") != false) return blocked(std::string(MSG_DISABLED));
        // 8. Scale, viewport and safe area.
        const json& scale_value = value_of(layout, "scale");
        if (!scale_value.is_number()) return blocked(std::string(MSG_VIEWPORT_REQUIRED));
        if (!finite_number(scale_value)) return blocked(std::string(MSG_NONFINITE));
        const double scale = scale_value.get<double>();
        if (!(scale > 0 && scale < 20)) return blocked(std::string(MSG_VIEWPORT_REQUIRED));
        const std::vector<double> screen = numbers(value_of(layout, "screen_ui"), 2);
        const std::vector<double> rect_ui = numbers(value_of(candidate, "rect_ui"), 4);
        const std::vector<double> client = numbers(value_of(frame, "physical_client_rect"), 4);
        const std::vector<double> safe = numbers(value_of(value_of(frame, "current_context"), "safe_rect"), 4);
        // 9. The layout is the client's size within 2 pixels.
        const double width = client[2] - client[0], height = client[3] - client[1];
        if (!(width > 0 && height > 0 && rect_ui[2] > 0 && rect_ui[3] > 0) || std::fabs(screen[0] * scale - width) > 2 ||
            std::fabs(screen[1] * scale - height) > 2) {
            return blocked(std::string(MSG_VIEWPORT_MISMATCH));
        }
        // 10. Inside the safe area, which is inside the client.
        const double left = rect_ui[0] * scale, top = rect_ui[1] * scale, w = rect_ui[2] * scale, h = rect_ui[3] * scale;
        if (!(safe[0] >= 0 && left >= safe[0] && left + w <= safe[2] && safe[2] <= width && safe[1] >= 0 && top >= safe[1] &&
              top + h <= safe[3] && safe[3] <= height)) {
            return blocked(std::string(MSG_CLIPPED));
        }
        // 11. The point: the pointer protocol with a native proof, else the
        // recorded clearance and the centre.
        json target = {{"status", "ready"},
                       {"rect_client", {left, top, w, h}},
                       {"window_signature", value_of(frame, "window_signature")},
                       {"frame_id", value_of(frame, "frame_id")},
                       {"observed_at", value_of(frame, "captured_at")},
                       {"candidate_index", value_of(candidate, "index")},
                       {"tag", tag}};
        json typed = view;
        typed["source_hash"] = value_of(ui, "source_revision");
        typed["ui_pointer"] = ui_pointer(value_of(ui, "ui_pointer"));
        typed["ui_type"] = value_of(ui, "ui_type");
        typed["target_id"] = std::string(TARGET_PREFIX) + surface;
        typed["pointer_semantics"] = close_semantics(ui);
        double x = 0, y = 0;
        if (!value_of(candidate, "native_geometry_proof").is_null()) {
            json pointer_frame = frame;
            pointer_frame["input_owner"] = value_of(snapshot, "input_owner");
            pointer_frame["pointer_probe_receipt"] = value_of(frame, "pointer_probe_receipt");
            const json pointer = quest_ui_actions::prepare_pointer_proposal(data_root, candidate, typed, pointer_frame);
            const json& point = value_of(pointer, "point_client");
            if (!point.is_array() || point.size() != 2 || !finite_number(point[0]) || !finite_number(point[1])) {
                return blocked(std::string(MSG_NO_INTERIOR));
            }
            x = point[0].get<double>();
            y = point[1].get<double>();
            target["input_kind"] = value_of(pointer, "input_kind");
            target["occlusion"] = value_of(pointer, "occlusion");
            json probe_context = value_of(pointer, "probe_context");
            if (probe_context.is_object()) {
                probe_context["source_family"] = value_of(ui, "source_family");
                probe_context["recipe_id"] = value_of(ui, "recipe_id");
            }
            target["probe_context"] = probe_context;
            if (pointer.contains("pointer_verified")) target["pointer_verified"] = pointer["pointer_verified"];
            const std::vector<double> native = numbers(value_of(candidate, "rect_client"), 4);
            target["source_rect"] = {native[0], native[1], native[0] + native[2], native[1] + native[3]};
            target["safe_rect"] = value_of(value_of(frame, "current_context"), "safe_rect");
            const json& state = value_of(candidate, "pointer_state");
            target["pointer_observed_at"] = value_of(state.is_object() ? state : value_of(view, "pointer_state"), "observed_at");
        } else {
            target["occlusion"] = quest_ui_actions::detail::occlusion(candidate, typed, frame);
            target["input_kind"] = "click";
            // Nearest integer, halves to even (the default rounding mode).
            x = std::nearbyint(left + w / 2);
            y = std::nearbyint(top + h / 2);
        }
        // 12. Inside the rectangle: left and top inclusive.
        if (!(x >= left && x < left + w && y >= top && y < top + h)) return blocked(std::string(MSG_NO_INTERIOR));
        const auto whole = [](double v) { return static_cast<std::int64_t>(v); };
        target["point_client"] = {whole(x), whole(y)};
        target["point_desktop"] = {whole(x + client[0]), whole(y + client[1])};
        return target;
    } catch (const std::invalid_argument& e) {
        return blocked(e.what());
    } catch (const std::out_of_range& e) {
        return blocked(e.what());
    }
}

namespace {

[[noreturn]] void dispatch_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }

// The crafting panel of each surface, the top one first.
constexpr std::pair<std::string_view, std::string_view> CRAFT_SURFACES[] = {
    {"detail", "CraftingPanelPopupUIInstance"}, {"facility", "CraftingFacilityPopupUIInstance"}, {"hub", "CraftingHubPopupUIInstance"}};

}  // namespace

CloseSurface crafting_close_surface(const json& current) {
    const json& panels = value_of(current, "panels");
    if (is_present(panels, "CraftResultUIInstance")) dispatch_pending(MSG_CRAFT_RESULT);
    CloseSurface read;
    read.digest = value_of(current, "mmml_sha256");
    read.panels = panels;
    for (const auto& [surface, type] : CRAFT_SURFACES) {
        if (!is_present(panels, type)) continue;
        read.surface = surface;
        read.panel = value_of(panels, type);
        break;
    }
    if (read.surface.empty()) dispatch_pending(MSG_CRAFT_SURFACE);
    const mini_torvek::Model model(value_of(read.panel, "model"));
    const json& root = model.values(model.root());
    const char* callback = read.surface == "facility" ? "backButtonClick" : read.surface == "hub" ? "closeButtonEvent" : "closeEvent";
    read.callback = value_of(root, callback);
    if (read.surface == "facility") {
        read.can_go_back = value_of(root, "canGoBack");
        read.control = flag_is_true(root, "canGoBack") ? "backEvent" : "closeEvent";
    } else {
        read.control = "closeEvent";
    }
    return read;
}

CloseSurface processing_close_surface(const std::filesystem::path& data_root, const json& current) {
    const json sources = processing::processing_current_sources(data_root);
    if (!flag_is_true(current, "stable") || value_of(current, "mmml_revision_sha256") != value_of(sources, "mmml_revision_sha256")) {
        dispatch_pending(MSG_PROCESSING_SOURCE);
    }
    const json ui = processing::processing_return_ui(data_root, current);
    CloseSurface read;
    read.surface = value_text(value_of(ui, "surface"));
    read.digest = value_of(sources, "mmml_source_sha256");
    read.panels = value_of(current, "panels");
    const json& panels = read.panels;
    if (panels.is_object()) {
        for (const json& panel : panels) {
            if (value_of(panel, "ui_pointer") == value_of(ui, "ui_pointer")) read.panel = panel;
        }
    }
    read.callback = value_of(value_of(ui, "close"), "callback");
    read.control = value_of(value_of(ui, "close"), "control");
    read.can_go_back = value_of(ui, "can_go_back");
    return read;
}

PointerScene material_close_scene_reader(quest_ui_actions::PointerSceneSession& session, const json& context, const json& frame,
                                         const CloseSceneSources& sources) {
    const std::string target = value_text(value_of(context, "target_id"));
    const std::string detail_target = std::string(TARGET_PREFIX) + "detail";
    if (target == detail_target && text_is(context, "event_kind", DIMMER_EVENT_KIND)) {
        if (!sources.dimmer) dispatch_pending(MSG_SURFACE_CHANGED);
        return sources.dimmer(session, context, frame);
    }
    const std::string surface = target.starts_with(TARGET_PREFIX) ? target.substr(TARGET_PREFIX.size()) : std::string();
    const json& family = value_of(context, "source_family");
    CloseSurface read;
    if (family == "native_alter" && sources.processing) {
        read = sources.processing();
    } else if (family == "native_craft" && sources.crafting) {
        read = sources.crafting();
    } else {
        throw MemoryRefusal(std::string(MSG_DISPATCH_FAMILY));
    }
    if (read.surface != surface || *read.digest != MMML_REVISION) dispatch_pending(MSG_SURFACE_CHANGED);
    if (!flag_is_true(read.callback, "event_present") || is_blank(value_of(read.callback, "event_id")) ||
        value_of(read.callback, "event_id") != value_of(context, "model_event_id")) {
        dispatch_pending(MSG_CALLBACK_CHANGED);
    }
    const json& wanted = value_of(context, "target_ui_pointer");
    const auto pointer_of = [](const json& panel) -> json {
        try {
            return ui_pointer(value_of(panel, "ui_pointer"));
        } catch (const std::invalid_argument&) {
            return nullptr;
        }
    };
    int owners = 0;
    if (read.panels->is_object()) {
        for (const json& panel : *read.panels) {
            if (!wanted.is_null() && pointer_of(panel) == wanted) ++owners;
        }
    }
    if (owners != 1 || wanted.is_null() || pointer_of(read.panel) != wanted) dispatch_pending(MSG_ROOT_OWNER);

    const json semantics_source = {{"source_family", family},
                                   {"recipe_id", value_of(context, "recipe_id")},
                                   {"surface", surface},
                                   {"panel_id", value_of(read.panel, "ui_pointer")},
                                   {"close", {{"callback", *read.callback}, {"control", *read.control}}},
                                   {"can_go_back", *read.can_go_back},
                                   {"source_revision", *read.digest}};
    json snapshot = value_of(read.panel, "layout");
    snapshot["ui_pointer"] = pointer_of(read.panel);
    snapshot["source_hash"] = *read.digest;
    snapshot["ui_type"] = value_of(read.panel, "ui_type");
    snapshot["target_id"] = target;
    snapshot["pointer_semantics"] = close_semantics(semantics_source);
    snapshot = session.attach_current_geometry(snapshot, frame);
    const json* found = nullptr;
    int matches = 0;
    for (const json& c : array_or_empty(value_of(snapshot, "candidates"))) {
        if (value_of(c, "control_pointer") == value_of(context, "control_pointer") &&
            value_of(c, "root_object_pointer") == value_of(context, "root_object_pointer") &&
            value_of(c, "model_event_id") == value_of(context, "model_event_id") && value_of(c, "index") == value_of(context, "target_index")) {
            found = &c;
            ++matches;
        }
    }
    if (matches != 1) dispatch_pending(MSG_NOT_UNIQUE);
    return {*found, snapshot};
}

}  // namespace torvek2::material_close
