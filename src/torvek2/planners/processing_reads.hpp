// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The processing scene reader's reads in production: one open processing
// session (close controls decorated, return descriptors given their close
// geometry), the occlusion and native geometry readers on it, and the
// recipe list's wheel input through the list's scroll receiver when a scroll
// session over the same open session is at hand. It also registers the
// run-time guard of processing pointer inputs with the same sessions.
//
// Threads: a reads object belongs to the thread of the executor tick that
// opened it.

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/processing_scene_reader.hpp"
#include "torvek2/observers/processing_session.hpp"
#include "torvek2/planners/material_escape.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/records/scene_observation.hpp"

namespace torvek2::processing {

// The scene with its wheel input on the facility's recipe list: the list's
// scroll view at the scene's selected array index (stage "recipe_scroll",
// its scroll observation), finished as a pointer action of role
// SCROLL_ROLE. MapReadPending with the reason when the list cannot be
// scrolled towards the wanted row.
nlohmann::json processing_scroll_action(recipe_scroll::RecipeScrollSession& session, nlohmann::json scene, const nlohmann::json& panel,
                                        const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                        base::Clock& clock = base::system_clock());

// The processing family's read of its open detail popup for the Escape
// receiver, over an open processing session: the active altering panel
// popup, its selected sheet id (null while the game has not set it), its
// MMML window and its model's close callback event. No detail popup is
// MapReadPending "current owned detail root changed"; another family
// "current escape family panel read unavailable". The session must outlive
// the read.
material_escape::PanelRead processing_panel_read(CurrentProcessingSession& session);

// Crafting sessions opened on a process: the crafting family's reads of a
// return surface beside the processing session of a guard.
using CraftSessions = std::function<std::unique_ptr<mini_torvek::CurrentCraftSession>(std::uint32_t pid)>;
// Production crafting sessions (`sources` as for the quest UI session).
CraftSessions craft_sessions(mini_torvek::ReadSources sources = {});

// An open processing session as a pointer guard's scene session.
quest_ui_actions::PointerSessionFactory processing_scene_sessions(ProcessingSessionFactory sessions);

// The owned Escape key's last-moment read over a scene session opened by
// processing_scene_sessions: the Escape receiver read again on that
// session's quest UI reads, the detail popup read through it for the
// processing family and through a crafting session on the same process
// (`crafts`, required) for the crafting family. std::invalid_argument
// "current escape session kind required" for a session of another kind.
std::function<SceneObservation(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding, const nlohmann::json& frame)>
material_escape_read(CraftSessions crafts);

// The run-time guard of the return planner's close clicks
// ("material_return.close." targets): a fresh processing session on the
// bound process (`sessions`, required) re-reads the processing surface, a
// crafting session beside it (`crafts`, required) the crafting surface, and
// the target must be the bound one (material_close_scene_reader).
quest_ui_actions::PointerGuard make_material_close_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                         ProcessingSessionFactory sessions, CraftSessions crafts);

// The scroll reads of a recipe list over an open processing session.
using ScrollSessionMaker = std::function<std::unique_ptr<recipe_scroll::RecipeScrollSession>(CurrentProcessingSession& session)>;

// The run-time guard of the facility recipe list's wheel inputs (probe
// bindings of guard kind "recipe-scroll" with a `processing_request`): a
// fresh processing session on the bound process (`sessions`, required)
// resolves the request's scene again, and its one scroll view, read through
// `scroll` (required) on that session, is the list to dispatch to
// (recipe_scroll_scene).
quest_ui_actions::PointerGuard make_processing_scroll_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                            ProcessingSessionFactory sessions, ScrollSessionMaker scroll,
                                                            base::Clock& clock = base::system_clock());

// The run-time guard of the crafting recipe lists' wheel inputs (probe
// bindings of guard kind "recipe-scroll" with a `craft_scroll_request`): a
// fresh crafting session on the bound process (`sessions`, required) reads
// the crafting screens again, the request's recipe (exactly one of the
// crafting data files) projects that read into a scene on the frame's
// client size, and the scene's recipe list, read through a scroll session
// on the same crafting session, is the list to dispatch to
// (recipe_scroll_scene). A frame without its client rectangle cannot be
// projected: MapReadPending "current craft scroll root/list changed".
quest_ui_actions::PointerGuard make_craft_scroll_guard(quest_ui_actions::PointerFrameProvider frame_provider, craft::CraftSessionFactory sessions);

// The processing sessions of production: the engine's data root, the close
// controls decorated; `sources` as for the quest UI session.
ProcessingSessionFactory decorated_processing_sessions(mini_torvek::ReadSources sources = {});

// The reads of one open processing session.
class CurrentProcessingReads final : public ProcessingSessionReads {
public:
    // `session` is required; without `scroll` no wheel input is bound.
    explicit CurrentProcessingReads(std::unique_ptr<CurrentProcessingSession> session, const ScrollSessionMaker& scroll = {},
                                    base::Clock& clock = base::system_clock());

    void start_read() override;
    nlohmann::json active_processing_panels(bool allow_empty) override;
    void assert_unchanged(const std::string& reason) override;
    nlohmann::json current_processing() override;
    nlohmann::json attach_close_geometry(nlohmann::json return_ui, const nlohmann::json& frame) override;
    OcclusionReader occlusion_reader() override;
    GeometryReader geometry_reader() override;
    ScrollReader scroll_reader() override;

private:
    ProcessingPointerScene scene_;
    ScrollSessionMaker scroll_maker_;
    std::unique_ptr<recipe_scroll::RecipeScrollSession> scroll_;  // made on the first scroll
    base::Clock& clock_;
};

// Opens CurrentProcessingReads over the sessions of `sessions` (absent:
// decorated_processing_sessions()).
ProcessingSessionOpener processing_session_opener(ProcessingSessionFactory sessions = {}, ScrollSessionMaker scroll = {},
                                                  base::Clock& clock = base::system_clock());

}  // namespace torvek2::processing
