#include "mini_torvek/memory/prepared_route_state.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/calculator_documents.hpp"
#include "mini_torvek/coords/prepared_route_state.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

PreparedBundle prepare_route_state(UiRouteRuntime& runtime, RouteWindow& window, const std::string& scene,
                                   const RouteStateRequest& request) {
    std::function<bool()> owned = request.owner ? request.owner() : std::function<bool()>{};
    if (!owned) owned = [] { return true; };
    const UiRouteSnapshotPtr snapshot = runtime.refresh(window);
    const auto unprepared = [](const char* reason) { return ObservationUnavailable(std::string(MSG_STATE_UNPREPARED) + reason); };
    try {
        if (!snapshot->available || !snapshot->context) throw runtime.preparation_required();
        // A screen nothing compiles is refused before the game is read.
        if (!source_state_boundary(scene)) throw LayoutError(std::string(MSG_UNREGISTERED_BOUNDARY) + scene);
        const nlohmann::json state = read_route_state(static_cast<std::uint32_t>(window.window_facts().pid), scene,
                                                      request.cancel, request.reader);
        const RuleSnapshotPtr rules = runtime.compilation_snapshot();
        auto plan = std::make_shared<const PreparedRouteGeometry>(compile_source_state(
            *snapshot->context, *rules, calculator_documents(rules), *runtime.pack(), scene, state, request.module, request.target));
        if (!owned()) throw InputInterrupted(MSG_STATE_PREPARATION_OWNER_CHANGED);
        runtime.bind_source_state(window, scene, plan, snapshot, owned);
    } catch (const MemoryError& e) {
        throw unprepared(e.what());
    } catch (const std::system_error& e) {
        throw unprepared(e.what());
    } catch (const std::invalid_argument& e) {
        throw unprepared(e.what());
    } catch (const std::domain_error& e) {
        throw unprepared(e.what());
    } catch (const std::out_of_range& e) {
        throw unprepared(e.what());
    } catch (const nlohmann::json::exception& e) {
        throw unprepared(e.what());
    }
    return runtime.prepared_bundle(scene, nlohmann::json::object());
}

}  // namespace mini_torvek
