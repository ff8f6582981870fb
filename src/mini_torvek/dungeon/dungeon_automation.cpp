#include "mini_torvek/dungeon/dungeon_automation.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/game_window.hpp"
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

DungeonOwner DungeonAutomation::dungeon_owner() {
    DungeonOwner owner;
    owner.window_object = window().get();
    if (const GameWindow* game = game_window()) {
        owner.window_handle = game->hwnd();
        owner.pid = game->pid();
    }
    // One stop source per service: the service stands for its cancel signal.
    owner.cancel_signal = static_cast<const AutomationService*>(this);
    if (Store* s = store()) {
        const StoreHold held(*s);
        const auto& doc = held.document();
        const auto run = doc.find("run");
        if (run != doc.end() && run->is_object()) {
            const auto signature = run->find("signature");
            if (signature != run->end() && signature->is_string()) owner.run_signature = signature->get<std::string>();
        }
    }
    return owner;
}

nlohmann::json DungeonAutomation::dungeon_activity() {
    return dungeon_evidence::augment(*this, AutomationService::dungeon_activity());
}

}  // namespace mini_torvek::dungeon
