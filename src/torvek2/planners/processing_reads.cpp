#include "torvek2/records/detail_panel.hpp"
#include "torvek2/planners/processing_reads.hpp"

#include <cmath>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "torvek2/observers/processing_input.hpp"
#include "torvek2/planners/craft_recipe_scene.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/planners/material_dimmer.hpp"
#include "torvek2/planners/recipe_scroll_session.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/screen_reads.hpp"

namespace torvek2::processing {

using nlohmann::json;

json processing_scroll_action(recipe_scroll::RecipeScrollSession& session, json scene, const json& panel, const json& node,
                              const json& snapshot, const json& frame, base::Clock& clock) {
    auto [candidate, view, observation] = recipe_scroll::processing_scroll_view(session, scene, panel, frame);
    scene["stage"] = "recipe_scroll";
    scene["scroll_observation"] = std::move(observation);
    return finish_processing_pointer_action(session.data_root(), std::move(scene), candidate, view, node, snapshot, frame, std::string(SCROLL_ROLE),
                                            true, clock);
}

material_escape::PanelRead processing_panel_read(CurrentProcessingSession& session) {
    return [&session](const std::string& family) {
        if (family != "native_alter") throw mini_torvek::MapReadPending(std::string(material_escape::MSG_PANEL_READ_ABSENT));
        const json active = session.active_processing_panels(true);
        const json& detail = value_of(active, DETAIL_PANEL);
        if (!detail.is_number_unsigned() || detail.get<std::uint64_t>() == 0) {
            throw mini_torvek::MapReadPending(std::string(material_escape::MSG_DETAIL_CHANGED));
        }
        const std::uint64_t pointer = detail.get<std::uint64_t>();
        const std::uint64_t handle = session.declared_ref(pointer, session.declared_fields(pointer, std::string(DETAIL_PANEL)), "handle");
        json recipe = nullptr;
        try {
            recipe = session.selected_recipe_id(pointer);
        } catch (const mini_torvek::MapReadPending&) {
            // no sheet selected yet: the popup is still the owned one
        }
        const ProcessingModel model(json{{"model", session.processing_model(handle)}});
        const json sources = processing_current_sources(session.sources().data_root);
        const json& binding = value_of(value_of(sources, "return_bindings"), "detail");
        const json& close = value_of(model.root(), text_field(binding, "callback").value_or(""));
        return material_escape::DetailPanel{pointer, std::move(recipe), session.window_id(handle),
                                            flag_is_true(close, "event_present") ? value_of(close, "event_id") : json()};
    };
}

CraftSessions craft_sessions(mini_torvek::ReadSources sources) {
    return [sources = std::move(sources)](std::uint32_t pid) {
        return std::make_unique<mini_torvek::CurrentCraftSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    };
}

quest_ui_actions::PointerSessionFactory processing_scene_sessions(ProcessingSessionFactory sessions) {
    if (!sessions) throw ValueRefusal("processing sessions required");
    return [sessions = std::move(sessions)](std::uint32_t pid) {
        return std::unique_ptr<quest_ui_actions::PointerSceneSession>(std::make_unique<ProcessingPointerScene>(sessions(pid)));
    };
}

std::function<SceneObservation(quest_ui_actions::PointerSceneSession&, const json&, const json&)> material_escape_read(CraftSessions crafts) {
    if (!crafts) throw ValueRefusal("craft sessions required");
    return [crafts = std::move(crafts)](quest_ui_actions::PointerSceneSession& scene, const json& binding, const json& frame) {
        auto* processing = dynamic_cast<ProcessingPointerScene*>(&scene);
        if (processing == nullptr) throw ValueRefusal("current escape session kind required");
        CurrentProcessingSession& session = processing->session();
        if (!text_is(binding, "source_family", "native_craft")) {
            return SceneObservation::from_json(material_escape::read_escape_receiver(session, binding, frame, processing_panel_read(session)));
        }
        const std::unique_ptr<mini_torvek::CurrentCraftSession> craft = crafts(scene.process_id());
        return SceneObservation::from_json(material_escape::read_escape_receiver(session, binding, frame, material_escape::craft_panel_read(*craft)));
    };
}

quest_ui_actions::PointerGuard make_material_close_guard(quest_ui_actions::PointerFrameProvider frame_provider, ProcessingSessionFactory sessions,
                                                         CraftSessions crafts) {
    if (!crafts) throw ValueRefusal("craft sessions required");
    quest_ui_actions::PointerSceneReader scene = [crafts = std::move(crafts)](quest_ui_actions::PointerSceneSession& session, const json& binding,
                                                                              const json& frame) {
        auto* processing = dynamic_cast<ProcessingPointerScene*>(&session);
        if (processing == nullptr) throw ValueRefusal("current material close session kind required");
        material_close::CloseSceneSources sources;
        sources.processing = [processing] {
            CurrentProcessingSession& own = processing->session();
            return material_close::processing_close_surface(own.sources().data_root, own.current_processing());
        };
        const std::uint32_t pid = session.process_id();
        sources.crafting = [&crafts, pid] { return material_close::crafting_close_surface(crafts(pid)->current_crafting()); };
        // The detail's dimmer, its popup read by its family as the Escape guard reads it.
        sources.dimmer = [processing, &crafts, pid](quest_ui_actions::PointerSceneSession&, const json& context, const json& frame) {
            CurrentProcessingSession& own = processing->session();
            if (!text_is(context, "source_family", "native_craft")) {
                return material_dimmer::dimmer_scene_reader(own, context, frame, processing_panel_read(own));
            }
            const std::unique_ptr<mini_torvek::CurrentCraftSession> craft = crafts(pid);
            return material_dimmer::dimmer_scene_reader(own, context, frame, material_escape::craft_panel_read(*craft));
        };
        return material_close::material_close_scene_reader(session, binding, frame, sources);
    };
    return quest_ui_actions::make_pointer_guard(std::move(frame_provider), processing_scene_sessions(std::move(sessions)), std::move(scene));
}

ProcessingSessionFactory decorated_processing_sessions(mini_torvek::ReadSources sources) {
    return processing_session_factory(
        [](mini_torvek::TypedUiReads& session, std::uint64_t handle, PanelLayout layout) {
            return PanelLayout{material_close::decorate_material_close_layout(session, handle, std::move(layout.record))};
        },
        std::move(sources));
}

CurrentProcessingReads::CurrentProcessingReads(std::unique_ptr<CurrentProcessingSession> session, const ScrollSessionMaker& scroll,
                                               base::Clock& clock)
    : scene_(std::move(session)), scroll_maker_(scroll), clock_(clock) {}

void CurrentProcessingReads::start_read() { scene_.session().clear_guards(); }

json CurrentProcessingReads::active_processing_panels(bool allow_empty) { return scene_.session().active_processing_panels(allow_empty); }

void CurrentProcessingReads::assert_unchanged(const std::string& reason) {
    if (!scene_.session().guards_unchanged()) throw mini_torvek::MapReadPending(reason);
}

json CurrentProcessingReads::current_processing() { return scene_.session().current_processing(); }

json CurrentProcessingReads::attach_close_geometry(json return_ui, const json& frame) {
    return material_close::attach_material_close_geometry(scene_.session(), std::move(return_ui), frame,
                                                          processing_panel_read(scene_.session()));
}

OcclusionReader CurrentProcessingReads::occlusion_reader() {
    return [this](const json& window_id, const json& rect_ui, const json& ui_pointer) {
        return TargetOcclusion::of(scene_.session().read_target_occlusion(window_id, rect_ui, ui_pointer));
    };
}

GeometryReader CurrentProcessingReads::geometry_reader() {
    return [this](ScreenScene scene, const json& candidate, const json& panel, const json& node, const json& snapshot, const json& frame,
                  const std::string& role) {
        return ScreenScene{processing_pointer_action(scene_.session().sources().data_root, scene_, std::move(scene.record), candidate, panel,
                                                     node, snapshot, frame, role, clock_)};
    };
}

ScrollReader CurrentProcessingReads::scroll_reader() {
    if (!scroll_maker_) return {};
    return [this](ScreenScene scene, const json& panel, const json& node, const json& snapshot, const json& frame) {
        // Made on the first scroll, so that a scroll source that cannot be
        // read fails the scroll alone.
        if (!scroll_) scroll_ = scroll_maker_(scene_.session());
        return ScreenScene{processing_scroll_action(*scroll_, std::move(scene.record), panel, node, snapshot, frame, clock_)};
    };
}

quest_ui_actions::PointerGuard make_processing_scroll_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                            ProcessingSessionFactory sessions, ScrollSessionMaker scroll, base::Clock& clock) {
    if (!scroll) throw ValueRefusal("recipe scroll sessions required");
    quest_ui_actions::PointerSceneReader scene = [scroll = std::move(scroll), &clock](quest_ui_actions::PointerSceneSession& session,
                                                                                    const json& binding, const json& frame) {
        auto* processing = dynamic_cast<ProcessingPointerScene*>(&session);
        if (processing == nullptr) throw ValueRefusal(std::string(recipe_scroll::MSG_GUARD_IDENTITY));
        const std::unique_ptr<recipe_scroll::RecipeScrollSession> reads = scroll(processing->session());
        recipe_scroll::SceneSources sources;
        // The resolver takes its scroll path: no row's button is offered as clickable.
        sources.processing = [&](const json&, const json&, const recipe_scroll::SceneSources::ScrollCollector& collect) {
            const GeometryReader clipped = [](ScreenScene, const json&, const json&, const json&, const json&, const json&,
                                              const std::string&) -> ScreenScene { throw processing::NativeButtonClipped(); };
            const ScrollReader collected = [&](ScreenScene scene_now, const json& panel, const json&, const json&, const json& frame_now) {
                collect(*scene_now.record, panel, frame_now);
                (*scene_now.record)["input_target_ready"] = true;
                return scene_now;
            };
            const json result = resolve_processing_request(processing->session().sources().data_root,
                                                           [processing] { return ScreenRead{processing->session().current_processing()}; },
                                                           value_of(binding, "processing_request"), frame, clipped, collected, clock);
            return recipe_scroll::ProcessingSceneAnswer{value_of(result, "input_missing")};
        };
        return recipe_scroll::recipe_scroll_scene(*reads, binding, frame, sources);
    };
    return quest_ui_actions::make_pointer_guard(std::move(frame_provider), processing_scene_sessions(std::move(sessions)), std::move(scene));
}

quest_ui_actions::PointerGuard make_craft_scroll_guard(quest_ui_actions::PointerFrameProvider frame_provider, craft::CraftSessionFactory sessions) {
    if (!sessions) throw ValueRefusal("crafting sessions required");
    quest_ui_actions::PointerSceneReader scene = [](quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
        auto* opened = dynamic_cast<ProcessingPointerScene*>(&session);
        auto* crafting = opened == nullptr ? nullptr : dynamic_cast<craft::CurrentCraftSession*>(&opened->session());
        if (crafting == nullptr) throw ValueRefusal(std::string(recipe_scroll::MSG_GUARD_IDENTITY));
        const std::unique_ptr<recipe_scroll::CurrentRecipeScrollSession> reads = recipe_scroll::scroll_session(*crafting);
        recipe_scroll::SceneSources sources;
        sources.craft_recipe = [root = crafting->sources().data_root](const json& id) -> std::optional<recipe_scroll::CraftRecipe> {
            const json found = craft::recipe_candidates(root, {{"params", {{"current_crafting_recipe_id", id}}}});
            if (found.size() != 1) return std::nullopt;
            return recipe_scroll::CraftRecipe{found[0]};
        };
        sources.craft = [crafting, &frame](const json& recipe) {
            const auto client = four_numbers(value_of(frame, "physical_client_rect"));
            if (!client) throw mini_torvek::MapReadPending(std::string(recipe_scroll::MSG_CRAFT_LIST_CHANGED));
            const auto [left, top, right, bottom] = *client;
            json current = crafting->current_crafting();
            json projected = craft::craft_read_scene(crafting->sources().data_root, current, recipe, std::llround(right - left), std::llround(bottom - top));
            return recipe_scroll::CraftRecipeScene{std::move(current), std::move(projected)};
        };
        return recipe_scroll::recipe_scroll_scene(*reads, binding, frame, sources);
    };
    ProcessingSessionFactory opened = [sessions = std::move(sessions)](std::uint32_t pid) -> std::unique_ptr<CurrentProcessingSession> {
        return sessions(pid);
    };
    return quest_ui_actions::make_pointer_guard(std::move(frame_provider), processing_scene_sessions(std::move(opened)), std::move(scene));
}

ProcessingSessionOpener processing_session_opener(ProcessingSessionFactory sessions, ScrollSessionMaker scroll, base::Clock& clock) {
    if (!sessions) sessions = decorated_processing_sessions();
    return [sessions = std::move(sessions), scroll = std::move(scroll), &clock](std::uint32_t pid) {
        return std::unique_ptr<ProcessingSessionReads>(std::make_unique<CurrentProcessingReads>(sessions(pid), scroll, clock));
    };
}

}  // namespace torvek2::processing
