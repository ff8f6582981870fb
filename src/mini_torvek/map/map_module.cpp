#include "mini_torvek/map/map_module.hpp"

#include <mutex>
#include <stdexcept>

#include "base/text.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek_map/contracts.hpp"

namespace mini_torvek {

using nlohmann::json;
using torvek_map::Atlas;
using torvek_map::MapRequestError;

namespace {

[[noreturn]] void refuse_map(std::string_view text) { throw MapRequestError(std::string(text)); }

// The movement with the bundle's live check: after the region selection the
// current map must be the picked one, and so must every map a pose is taken
// from and the map the selection was made on.
class BundleMovement final : public MapMovementEngine {
public:
    BundleMovement(AutomationService& service, Options options, const Atlas& atlas, json payload)
        : MapMovementEngine(service, std::move(options)), atlas_(atlas), payload_(std::move(payload)) {}

protected:
    void select_region(MapSnapshotSession& session, const std::string& key) override {
        MapMovementEngine::select_region(session, key);
        check(snapshot());
        region_selected_ = true;
    }
    MapPose pose(const json& snapshot) override {
        if (region_selected_) check(snapshot);
        return MapMovementEngine::pose(snapshot);
    }
    Selection wait_selected(MapSnapshotSession& session, const MapMoveRequest& request) override {
        Selection selection = MapMovementEngine::wait_selected(session, request);
        check(selection.snapshot);
        return selection;
    }

private:
    void check(const json& snapshot) { atlas_.verify_current(payload_, snapshot, service_.clock().utc_now()); }

    const Atlas& atlas_;
    const json payload_;
    bool region_selected_ = false;
};

std::optional<MapOwner> owner_of(const json& owner) {
    if (!owner.is_array() || owner.size() != 3) return std::nullopt;
    return MapOwner{owner[0], owner[1], owner[2]};
}

}  // namespace

MapObserverFactory advisory_factory(MapObserverFactory existing, AdvisoryOpener open) {
    if (!open) {
        // Whatever factory it stands in for, the advisory read goes through
        // this process's own read-only reader.
        open = [](std::uint32_t pid, std::stop_token stop) -> std::unique_ptr<MapSnapshotSession> {
            return std::make_unique<MapMemorySession>(MapMemorySession::Advisory{}, pid, std::move(stop));
        };
    }
    return [existing = std::move(existing), open = std::move(open)](
               std::uint32_t pid, std::stop_token stop) -> std::unique_ptr<MapSnapshotSession> {
        // Only the build refusal, told by its kind; any other failure, with
        // whatever text, propagates.
        try {
            return existing ? existing(pid, stop) : std::make_unique<MapMemorySession>(pid, stop);
        } catch (const MapRulesMissing&) {
        }
        return open(pid, stop);
    };
}

json execute(AutomationService& service, const json& payload, const Atlas& atlas, MapObserverFactory sessions,
             MapPublish publish) {
    const json checked = atlas.validate(payload);
    json request = atlas.request(checked);
    if (checked["method"] == "spot") request = {{"method", "spot"}, {"goal", request}};
    MapMovementOptions options;
    options.observer_factory = std::move(sessions);
    options.publish = std::move(publish);
    options.expected_owner = owner_of(checked["destination"]["expected_owner"]);
    BundleMovement engine(service, std::move(options), atlas, checked);
    return engine.run(normalise_request(request));
}

MapModule::MapModule(MapModuleController& controller, const std::filesystem::path& bundle, AdvisoryOpener open)
    : controller_(controller),
      atlas_(std::make_shared<const Atlas>(bundle)),
      read_session_(advisory_factory(controller.session_factory(), std::move(open))) {
    bundles_[atlas_->id()] = atlas_;
}

MapModule::~MapModule() = default;

std::shared_ptr<const Atlas> MapModule::atlas() const {
    std::lock_guard lock(controller_.lock());
    return atlas_;
}

std::shared_ptr<const Atlas> MapModule::bundle(const std::string& id) const {
    std::lock_guard lock(controller_.lock());
    const auto it = bundles_.find(id);
    return it == bundles_.end() ? nullptr : it->second;
}

void MapModule::add_bundle(std::shared_ptr<const Atlas> atlas) {
    std::lock_guard lock(controller_.lock());
    bundles_.emplace(atlas->id(), std::move(atlas));
}

json MapModule::reload_bundle(const std::filesystem::path& folder) {
    return activate(std::make_shared<const Atlas>(folder));
}

json MapModule::activate(std::shared_ptr<const Atlas> atlas) {
    std::lock_guard lock(controller_.lock());
    controller_.require_idle();
    bundles_[atlas->id()] = atlas;
    atlas_ = std::move(atlas);
    return atlas_->version_status();
}

std::shared_ptr<const Atlas> MapModule::atlas_for(const json& payload) const {
    const json id = payload.is_object() ? payload.value("bundle_id", json()) : json();
    std::shared_ptr<const Atlas> found = id.is_string() ? bundle(id.get<std::string>()) : nullptr;
    if (!found) refuse_map(MSG_MAP_BUNDLE_GONE);
    return found;
}

json MapModule::state() const {
    const json snapshot = controller_.workspace().snapshot();
    const bool live = !snapshot.is_null() && torvek_map::snapshot_fresh(snapshot, controller_.clock().utc_now());
    const json observed = snapshot.is_object() ? snapshot.value("source_version", json()) : json();
    return {{"snapshot", snapshot}, {"live", live}, {"game_inputs", 0}, {"bundle", atlas()->version_status(observed)}};
}

MapModule::Prepared MapModule::prepare(const json& payload, bool waiting) {
    const std::shared_ptr<const Atlas> atlas = atlas_for(payload);
    json checked = atlas->validate(payload);
    {
        std::lock_guard lock(controller_.lock());
        if (!waiting) controller_.require_idle();
        const json current = state();
        const json owner = current["live"] == true ? torvek_map::snapshot_owner(current["snapshot"]) : json();
        json& destination = checked["destination"];
        if (!destination["expected_owner"].is_null() && destination["expected_owner"] != owner) {
            refuse_map(MSG_MAP_OWNER_SINCE_PICK);
        }
        destination["expected_owner"] = owner;
    }
    const json& destination = checked["destination"];
    const json& row = atlas->resource(destination["resource"].get<std::string>());
    const std::string place = checked["method"] == "spot"
                                  ? atlas->marker(destination["marker_key"]).value("name", std::string())
                                  : std::string(MAP_TITLE_POINT);
    return {checked, base::concat({row.value("title", std::string()), " · ", base::with_particle(place, base::Particle::toward), " 이동"})};
}

json MapModule::enqueue(const json& payload) {
    Prepared prepared = prepare(payload);
    std::lock_guard lock(controller_.lock());
    controller_.require_idle();
    const std::string id = controller_.queue_add(prepared.payload, prepared.title);
    return {{"id", id}, {"queued", true}, {"game_inputs", 0}};
}

json MapModule::launch(const json& payload) {
    if (!controller_.on_dispatch_thread()) refuse_map(MSG_MAP_QUEUE_PATH_ONLY);
    const std::shared_ptr<const Atlas> atlas = atlas_for(payload);
    json checked = atlas->validate(payload);
    std::lock_guard lock(controller_.lock());
    controller_.require_idle();
    if (controller_.map_read_running()) refuse_map(MSG_MAP_AFTER_READ);
    MapWorkspace& workspace = controller_.workspace();
    return controller_.start_job(
        "map_move", checked,
        [atlas, checked, sessions = read_session_, &workspace](AutomationService& service) {
            return execute(service, checked, *atlas, sessions,
                           [&workspace](const json& snapshot) { workspace.observe(snapshot); });
        });
}

}  // namespace mini_torvek
