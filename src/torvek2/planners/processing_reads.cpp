#include "torvek2/planners/processing_reads.hpp"

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/processing_input.hpp"
#include "torvek2/planners/material_close.hpp"

namespace torvek2::processing {

using nlohmann::json;

json processing_scroll_action(recipe_scroll::RecipeScrollSession& session, json scene, const json& panel, const json& node,
                              const json& snapshot, const json& frame, base::Clock& clock) {
    auto [candidate, view, observation] = recipe_scroll::processing_scroll_view(session, scene, panel, frame);
    scene["stage"] = "recipe_scroll";
    scene["scroll_observation"] = std::move(observation);
    return finish_processing_pointer_action(std::move(scene), candidate, view, node, snapshot, frame, std::string(SCROLL_ROLE), true, clock);
}

ProcessingSessionFactory decorated_processing_sessions(mini_torvek::ReadSources sources) {
    return processing_session_factory(
        [](mini_torvek::TypedUiReads& session, std::uint64_t handle, json layout) {
            return material_close::decorate_material_close_layout(session, handle, std::move(layout));
        },
        std::move(sources));
}

CurrentProcessingReads::CurrentProcessingReads(std::unique_ptr<CurrentProcessingSession> session, const ScrollSessionMaker& scroll,
                                               base::Clock& clock)
    : scene_(std::move(session)), clock_(clock) {
    if (scroll) scroll_ = scroll(scene_.session());
}

void CurrentProcessingReads::start_read() { scene_.session().clear_guards(); }

json CurrentProcessingReads::active_processing_panels(bool allow_empty) { return scene_.session().active_processing_panels(allow_empty); }

void CurrentProcessingReads::assert_unchanged(const std::string& reason) {
    if (!scene_.session().guards_unchanged()) throw mini_torvek::MapReadPending(reason);
}

json CurrentProcessingReads::current_processing() { return scene_.session().current_processing(); }

json CurrentProcessingReads::attach_close_geometry(json return_ui, const json& frame) {
    return material_close::attach_material_close_geometry(scene_.session(), std::move(return_ui), frame);
}

OcclusionReader CurrentProcessingReads::occlusion_reader() {
    return [this](const json& window_id, const json& rect_ui, const json& ui_pointer) {
        return scene_.session().read_target_occlusion(window_id, rect_ui, ui_pointer);
    };
}

GeometryReader CurrentProcessingReads::geometry_reader() {
    return [this](json scene, const json& candidate, const json& panel, const json& node, const json& snapshot, const json& frame,
                  const std::string& role) {
        return processing_pointer_action(scene_, std::move(scene), candidate, panel, node, snapshot, frame, role, clock_);
    };
}

ScrollReader CurrentProcessingReads::scroll_reader() {
    if (!scroll_) return {};
    return [this](json scene, const json& panel, const json& node, const json& snapshot, const json& frame) {
        return processing_scroll_action(*scroll_, std::move(scene), panel, node, snapshot, frame, clock_);
    };
}

ProcessingSessionOpener processing_session_opener(ProcessingSessionFactory sessions, ScrollSessionMaker scroll, base::Clock& clock) {
    if (!sessions) sessions = decorated_processing_sessions();
    return [sessions = std::move(sessions), scroll = std::move(scroll), &clock](std::uint32_t pid) {
        return std::unique_ptr<ProcessingSessionReads>(std::make_unique<CurrentProcessingReads>(sessions(pid), scroll, clock));
    };
}

}  // namespace torvek2::processing
