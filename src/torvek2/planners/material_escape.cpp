#include "torvek2/planners/material_escape.hpp"

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::material_escape {

using nlohmann::json;

namespace {

[[noreturn]] void handler_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void handler_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

}  // namespace

PanelRead craft_panel_read(mini_torvek::CurrentCraftSession& session) {
    return [&session](const std::string& family) {
        if (family != "native_craft") handler_pending(MSG_PANEL_READ_ABSENT);
        const std::map<std::string, std::uint64_t> panels = session.active_crafting_panels();
        if (panels.contains("CraftResultUIInstance")) handler_pending(MSG_CRAFT_RESULT_OWNS);
        const auto detail = panels.find("CraftingPanelPopupUIInstance");
        if (detail == panels.end() || detail->second == 0) handler_pending(MSG_DETAIL_CHANGED);
        const std::uint64_t pointer = detail->second;
        const std::uint64_t handle = session.declared_ref(pointer, session.declared_fields(pointer, detail->first), "handle");
        const json capture = session.crafting_model(handle);
        const mini_torvek::Model model(capture);  // points into the capture
        const json& close = value_of(model.values(model.root()), "closeEvent");
        return DetailPanel{pointer, session.selected_craft_id(pointer), session.window_id(handle),
                           flag_is_true(close, "event_present") ? value_of(close, "event_id") : json()};
    };
}

namespace {

const json& input_epoch(const json& frame) { return value_of(value_of(frame, "input_owner"), "epoch"); }

}  // namespace

json read_escape_receiver(quest_ui_actions::QuestUIActionSession& session, const json& binding, const json& frame, const PanelRead& panels) {
    if (!text_is(binding, "source_guard_kind", GUARD_KIND) || !text_is(binding, "target_id", TARGET_ID)) handler_refuse(MSG_WRONG_GUARD);
    if (!text_is(binding, "source_revision", material_close::MMML_REVISION)) handler_refuse(MSG_SOURCE_CHANGED);
    const std::pair<const char*, const json*> current[] = {
        {"input_epoch", &input_epoch(frame)}, {"frame_id", &value_of(frame, "frame_id")}, {"window_signature", &value_of(frame, "window_signature")}};
    for (const auto& [key, now] : current) {
        if (is_blank(*now) || *now != value_of(binding, key)) handler_refuse(std::string(MSG_FRAME_CHANGED) + key);
    }
    EscapeView view(session);
    view.panel_read = panels;
    const json result = view.observe(binding, frame);
    for (const auto& [key, now] : result.items()) {
        if (value_of(binding, key) != now) handler_pending(std::string(MSG_IDENTITY_CHANGED) + key);
    }
    json out = binding;
    out["confirmed"] = true;
    out["observed_at"] = base::iso_utc(session.sources().time().utc_now());
    return out;
}

json attach_material_escape(quest_ui_actions::QuestUIActionSession& session, json ui, const json& frame, const PanelRead& panels) {
    if (!text_is(ui, "surface", "detail")) return ui;
    try {
        EscapeView view(session);
        view.panel_read = panels;
        const json& pointer = is_present(ui, "ui_pointer") ? ui["ui_pointer"] : value_of(ui, "panel_id");
        if (is_blank(input_epoch(frame))) handler_pending(MSG_EPOCH_ABSENT);
        json binding = {{"target_id", TARGET_ID},
                        {"source_guard_kind", GUARD_KIND},
                        {"source_family", value_of(ui, "source_family")},
                        {"recipe_id", value_of(ui, "recipe_id")},
                        {"target_ui_pointer", material_close::ui_pointer(pointer)},
                        {"window_id", value_of(ui, "window_id")},
                        {"event_id", value_of(value_of(value_of(ui, "close"), "callback"), "event_id")},
                        {"source_revision", material_close::MMML_REVISION},
                        {"source_refs", json::array({view.source_ref()})},
                        {"input_epoch", input_epoch(frame)},
                        {"frame_id", value_of(frame, "frame_id")},
                        {"window_signature", value_of(frame, "window_signature")},
                        {"observed_at", value_of(frame, "captured_at")}};
        const json observed = view.observe(binding, frame);
        for (const auto& [key, found] : observed.items()) binding[key] = found;
        json receiver = binding;
        receiver["confirmed"] = true;
        receiver["key"] = "ESC";
        receiver["panel_id"] = value_of(ui, "panel_id");
        receiver["source"] = RECEIVER_SOURCE;
        for (const char* key : {"session_id", "character_id", "process_started_at"}) receiver[key] = value_of(ui, key);
        ui["key_receiver_confirmed"] = true;
        ui["key_receiver"] = std::move(receiver);
        ui["escape_binding"] = std::move(binding);
    } catch (const std::exception& e) {
        ui["key_receiver_confirmed"] = false;
        if (!ui["close_missing"].is_array()) ui["close_missing"] = json::array();
        ui["close_missing"].push_back(std::string(CLOSE_MISSING_PREFIX) + e.what());
    }
    return ui;
}

}  // namespace torvek2::material_escape
