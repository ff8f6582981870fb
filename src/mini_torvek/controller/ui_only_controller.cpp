#include "mini_torvek/controller/ui_only_controller.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/store/map_request_queue.hpp"

namespace mini_torvek {

void denied() { throw MiniError(MSG_UI_CHECK_DENIED); }

namespace {

EngineControllerOptions denying(EngineControllerOptions options) {
    options.execution_guard = [] { denied(); };
    return options;
}

}  // namespace

const std::set<std::string, std::less<>>& UIOnlyController::ADMITTED() {
    static const std::set<std::string, std::less<>> actions = {
        "bootstrap",        "snapshot",         "settings_save",     "operation_status",  "ondri_status",
        "ondri_move",       "ondri_begin_edit", "ondri_end_edit",    "ondri_save",        "map_atlas_bundle",
        "map_atlas_image",  "map_atlas_state",  "map_atlas_bundles", "map_catalog_query", "map_atlas_enqueue"};
    return actions;
}

UIOnlyController::UIOnlyController(const EngineControllerOptions& options) : IntegratedController(denying(options)) {
    set_status(std::string(STATUS_UI_CHECK));
}

nlohmann::json UIOnlyController::request(const std::string& action, const nlohmann::json& payload) {
    if (!ADMITTED().contains(action)) {
        return {{"ok", false},
                {"error", {{"code", UI_CHECK_REFUSAL_CODE}, {"message", std::string(MSG_UI_CHECK_REFUSED)}}}};
    }
    return IntegratedController::request(action, payload);
}

bool UIOnlyController::check_operation(const std::string& name, const nlohmann::json& argument,
                                      nlohmann::json& answer) {
    if (name == UI_CHECK_MAP_READING) {
        const auto text = [&argument](const char* key) {
            return argument.is_object() && argument.contains(key) && argument[key].is_string()
                       ? argument[key].get<std::string>()
                       : std::string();
        };
        const bool reading = argument.is_object() && argument.value("busy", false) == true;
        map_workspace().reading(reading, text("message"), text("error"));
        answer = nlohmann::json::object();
        return true;
    }
    if (name == UI_CHECK_INSPECT) {
        answer = nlohmann::json{
            {"busy", busy()},
            {"map_requests", {{"active", map_requests().active()}, {"snapshot", map_requests().snapshot()}}},
            {"collector", collector() != nullptr}};
        return true;
    }
    return false;
}

}  // namespace mini_torvek
