// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The map bundles on the host side: the controller's one `MapModule` holds
// the active bundle and every bundle loaded since start-up (by id, so a
// payload stored with an older bundle still runs with its own), prepares a
// picked destination for a queue, adds it to the operating queue and starts
// it as the controller's `map_move` job when that queue dispatches it.
//
// A payload is validated against its bundle when it is prepared, launched
// and run; every validation hashes the map image again, so a bundle whose
// files changed after the pick refuses its old payloads. The job body runs
// the mouse-only map movement with the bundle's live check added at region
// selection, at every pose and at the selection. Nothing here sends input
// outside that job.
//
// The module's read session stands in front of the controller's map session
// factory: a client of another build than the reader's layouts is read by an
// advisory session that reports the build instead of refusing the read.
//
// Threads: request threads and the operating queue's dispatcher call the
// module; its fields are guarded by the controller's re-entrant lock (the
// module takes it itself). `execute` runs on the job's worker thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/map/map_movement.hpp"
#include "mini_torvek/store/map_request_queue.hpp"

namespace torvek_map {
class Atlas;
}

namespace mini_torvek {

class MapWorkspace;

inline constexpr std::string_view MSG_MAP_OWNER_SINCE_PICK = "선택 이후 현재 연결이 바뀌었습니다. 다시 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_BUNDLE_GONE = "목적지가 사용한 이전 지도 묶음을 다시 불러와 주세요.";
inline constexpr std::string_view MSG_MAP_QUEUE_PATH_ONLY = "기존 운용 큐 실행 경로에서만 이동을 실행합니다.";
inline constexpr std::string_view MSG_MAP_AFTER_READ = "지도 읽기 완료 후 실행해 주세요.";
inline constexpr std::string_view MAP_TITLE_POINT = "선택 위치";

// The controller as the map module sees it.
class MapModuleController : public MapRequestController {
public:
    // Refuses (MiniError) while a job runs or a queue other than the caller's
    // dispatching one is active.
    virtual void require_idle() = 0;
    // Whether the caller is the dispatch thread of the executing queue while
    // that queue runs.
    virtual bool on_dispatch_thread() = 0;
    // Starts the controller's job `kind` on a fresh automation service with
    // `body`; the job start's answer.
    virtual nlohmann::json start_job(const std::string& kind, const nlohmann::json& payload,
                                     std::function<nlohmann::json(AutomationService&)> body) = 0;
    // Adds an item to the operating queue; its id.
    virtual std::string queue_add(const nlohmann::json& payload, const std::string& title) = 0;
    virtual MapWorkspace& workspace() = 0;
    // The controller's own map session factory, the one the module stands in front of.
    virtual MapObserverFactory session_factory() = 0;
    virtual base::Clock& clock() = 0;
};

// Opens the advisory session of a game process.
using AdvisoryOpener = MapObserverFactory;

// A factory that opens sessions with `existing`; only the refusal
// MapRulesMissing (MSG_NO_MAP_RULES) opens an advisory session with `open`
// instead (empty: an advisory MapMemorySession through this process's own
// reader and the resource folder). Every other failure propagates unchanged.
MapObserverFactory advisory_factory(MapObserverFactory existing, AdvisoryOpener open = {});

// The job body of a bundle payload: validated again, the movement request
// built from it and run with the live check at region selection, at every
// pose and at the selection. A failed check ends the run with its text.
nlohmann::json execute(AutomationService& service, const nlohmann::json& payload, const torvek_map::Atlas& atlas,
                       MapObserverFactory sessions, MapPublish publish);

class MapModule {
public:
    struct Prepared {
        nlohmann::json payload;
        std::string title;
    };

    // Loads `bundle` as the active bundle (its load errors propagate).
    MapModule(MapModuleController& controller, const std::filesystem::path& bundle, AdvisoryOpener open = {});
    ~MapModule();

    MapModuleController& controller() const { return controller_; }
    std::shared_ptr<const torvek_map::Atlas> atlas() const;
    // The loaded bundle of this id, or null.
    std::shared_ptr<const torvek_map::Atlas> bundle(const std::string& id) const;
    // Registers a loaded bundle unless its id already is.
    void add_bundle(std::shared_ptr<const torvek_map::Atlas> atlas);
    const MapObserverFactory& read_session() const { return read_session_; }

    // Loads `folder`, and while the controller is idle registers it under
    // its id and makes it active; its version status.
    nlohmann::json reload_bundle(const std::filesystem::path& folder);
    // Makes an already loaded bundle active; its version status.
    nlohmann::json activate(std::shared_ptr<const torvek_map::Atlas> atlas);
    // The loaded bundle of the payload's `bundle_id` (MSG_MAP_BUNDLE_GONE).
    std::shared_ptr<const torvek_map::Atlas> atlas_for(const nlohmann::json& payload) const;
    // {snapshot, live, game_inputs 0, bundle}.
    nlohmann::json state() const;
    // The payload to store, its owner the live one (null without a live
    // snapshot), and its title.
    Prepared prepare(const nlohmann::json& payload, bool waiting = false);
    // Adds the prepared payload to the operating queue: {id, queued, game_inputs}.
    nlohmann::json enqueue(const nlohmann::json& payload);
    // Starts the payload as the `map_move` job from the operating queue's dispatch.
    nlohmann::json launch(const nlohmann::json& payload);

private:
    MapModuleController& controller_;
    // Guarded by the controller's lock.
    std::shared_ptr<const torvek_map::Atlas> atlas_;
    std::map<std::string, std::shared_ptr<const torvek_map::Atlas>> bundles_;
    MapObserverFactory read_session_;
};

}  // namespace mini_torvek
