#include "mini_torvek/dungeon/dungeon_automation.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::dungeon {

DungeonAutomation::DungeonAutomation(AutomationOptions options) : AutomationService(std::move(options)) {}

DungeonAutomation::~DungeonAutomation() = default;

ObservationContext DungeonAutomation::dungeon_observation_context() {
    return {dungeon_execution::scope(*this, false), result_reveal_scope(*this), last_input_stamp()};
}

bool DungeonAutomation::same_dungeon_observation(const std::optional<ObservationContext>& context) {
    if (!context || !context->input_stamp) return false;
    GameWindow* game = game_window();
    if (game && !game->is_foreground()) return false;
    return dungeon_observation_context() == *context;
}

}  // namespace mini_torvek::dungeon
