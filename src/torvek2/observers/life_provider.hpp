#pragma once
// The gathering observer: once per executor tick it tells the gather planner
// where the run's own gathering stands. With no pending input it prepares
// the selection tape of the node's route on a confirmed field HUD; after the
// tape was sent it reads the detail card (one short typed session) and the
// red requirement text of the frame; after the travel link was clicked it
// follows the official activity until two idle observations, and proposes
// the one official stop once the goal is reached. It accepts a pending
// receipt only when that receipt is exactly the input it prepared for the
// same owner (session, character, window signature and client rectangle)
// and input lease; a dispatched gathering input that its run state no
// longer holds is settled by observation alone (reconcile_after_pause,
// reconcile_selection), never taken as owned.
//
// The provider sends no input, runs nothing that acts on the game, captures
// nothing itself and writes nothing to the game; it reads the game process
// only when built with process reads allowed, and only in the phases that
// need the current selection. What it needs of the planners (the tape, the
// travel-link click, supply candidates and choices, goal evidence) comes
// through LifePlannerHooks, which the wiring fills.
//
// Threads: a provider belongs to the thread that advances its quest session
// and takes no lock; the only signal from elsewhere is the `cancelled`
// flag, polled at the start and at the end of every read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/gather_records.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/provider_answers.hpp"
#include "torvek2/observers/life_activity.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

class CurrentLifeSession;
struct PendingInput;  // records/run_state.hpp

namespace life_provider {

using nlohmann::json;

inline constexpr std::string_view LIFE_READ_SOURCE = "source native-life observer";
inline constexpr std::string_view NATIVE_LIFE_SOURCE = "native_life:owned_source_tape+current_typed_card+restriction_pixels";
inline constexpr std::string_view ACTIVITY_SOURCE = "official-cli:get_activity";

// The planner-level services the provider stands on.
struct LifePlannerHooks {
    // The selection tape of a route.
    GatherTapeBuilder tape;
    // The travel-link click of a settled, owned detail: (route, width,
    // height, canvas_scale, safe_rect, detail).
    std::function<GatherLink(const std::string& route, const json& width, const json& height, const json& canvas_scale, const json& safe_rect,
                             const json& detail)>
        link;
    // The node's supply candidate rows (every kind).
    std::function<std::vector<json>(const json& node, const json& snapshot)> supply_candidates;
    // The one validated material hold request of a material child, or none.
    std::function<std::optional<MaterialHoldRequest>(const json& node, const json& snapshot)> material_hold_request;
    // The inventory planner's result for a node without a receipt.
    std::function<PlannerResult(const json& node, const json& snapshot)> inventory_result;
    // The node's objective effect, or none.
    std::function<std::optional<ObjectiveEffect>(const json& node, const json& snapshot)> objective_effect;
};

// The run's supply selector as the provider uses it (shared with the
// snapshot assembly, or the provider's own).
struct LifeSupplySelector {
    std::function<void()> invalidate;
    std::function<void(const json& node, const json& snapshot, const json& candidate, const json& eligible, const json& evidence)> observe;
    std::function<SupplyChoice(const json& node, const json& snapshot, const json& candidates, const json& kind, const json& pending)> choose;
};

using LifeSessionOpener = std::function<std::unique_ptr<CurrentLifeSession>(std::uint32_t pid)>;

struct LifeProviderOptions {
    // The data root whose schema, route bindings and source map the reads
    // bind against.
    std::filesystem::path data_root;
    bool allow_process_read = false;
    // Opens the typed card session of a read (a CurrentLifeSession when unset).
    LifeSessionOpener session_factory;
    // The run's persisted pending input at each call (else set_receipt's
    // copy); none while no input is pending.
    std::function<std::optional<PendingInput>()> pending_provider;
    // A fresh get_activity answer (else the snapshot's `activity_read`).
    std::function<ActivityRead()> activity_reader;
    // The route of an `inventory.hold` node among the candidate routes, or
    // none.
    std::function<std::optional<std::string>(const json& node, const json& snapshot, const json& routes)> route_selector;
    // True once the user stopped the run.
    std::function<bool()> cancelled;
    // The shared selector; without it `make_selector` makes the provider's own.
    std::shared_ptr<LifeSupplySelector> supply_selector;
    std::function<std::shared_ptr<LifeSupplySelector>()> make_selector;
};

class LifeObservationProvider {
public:
    explicit LifeObservationProvider(LifeProviderOptions options, LifePlannerHooks hooks, base::Clock& clock = base::system_clock());
    ~LifeObservationProvider();
    LifeObservationProvider(const LifeObservationProvider&) = delete;
    LifeObservationProvider& operator=(const LifeObservationProvider&) = delete;

    // Drops the run state and invalidates the selector.
    void invalidate();
    // A copy of the pending record, for callers without a pending provider.
    void set_receipt(const json& pending);
    // One read: the answer record (`ok`, `missing`, `native_life`, ...).
    // `window` {client_rect, pid}; `image` the RGB capture of the client
    // area; `session` an open session to read with instead of opening one.
    json operator()(const json& window, const json& node, const cv::Mat& image, const json& frame, const json& snapshot,
                    CurrentLifeSession* session = nullptr);
    // The goal evidence list that allows an owned activity to be stopped,
    // or null.
    json gather_goal_evidence(const json& node, const json& snapshot) const;

    // The run state, for the tests of its lifecycle.
    const json& prepared() const;
    const json& idle_proofs() const;

    // The run state (defined with the read steps).
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace life_provider
}  // namespace torvek2
