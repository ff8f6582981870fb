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
#include "torvek2/observers/processing_scene_reader.hpp"
#include "torvek2/observers/processing_session.hpp"
#include "torvek2/planners/recipe_scroll.hpp"

namespace torvek2::processing {

// The scene with its wheel input on the facility's recipe list: the list's
// scroll view at the scene's selected array index (stage "recipe_scroll",
// its scroll observation), finished as a pointer action of role
// SCROLL_ROLE. MapReadPending with the reason when the list cannot be
// scrolled towards the wanted row.
nlohmann::json processing_scroll_action(recipe_scroll::RecipeScrollSession& session, nlohmann::json scene, const nlohmann::json& panel,
                                        const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                        base::Clock& clock = base::system_clock());

// The scroll reads of a recipe list over an open processing session.
using ScrollSessionMaker = std::function<std::unique_ptr<recipe_scroll::RecipeScrollSession>(CurrentProcessingSession& session)>;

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
    std::unique_ptr<recipe_scroll::RecipeScrollSession> scroll_;
    base::Clock& clock_;
};

// Opens CurrentProcessingReads over the sessions of `sessions` (absent:
// decorated_processing_sessions()).
ProcessingSessionOpener processing_session_opener(ProcessingSessionFactory sessions = {}, ScrollSessionMaker scroll = {},
                                                  base::Clock& clock = base::system_clock());

}  // namespace torvek2::processing
