#include "mini_torvek/window/dungeon_members.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

using nlohmann::json;

std::string admission_text(const std::optional<AdmissionContext>& context) {
    if (!context) return "";
    // Sorted keys, non-ASCII kept: one text per context.
    const json record{{"module", context->module},
                      {"destination", context->destination},
                      {"free", context->free},
                      {"double_loot", context->double_loot}};
    return record.dump(-1, ' ', false);
}

FocusedOCR& service_ocr(AutomationService& service) {
    if (!service.ocr()) service.set_ocr(FocusedOCR::create(service.clock()));
    return *service.ocr();
}

ResultRevealScope result_reveal_scope(AutomationService& service) {
    ResultRevealScope scope;
    const auto& window = service.window();
    if (window) {
        scope.window = reinterpret_cast<std::uintptr_t>(window.get());
        scope.hwnd = window->hwnd();
        scope.pid = window->pid();
        scope.width = window->width();
        scope.height = window->height();
    }
    if (GameWindow* game = service.game_window()) scope.layout_generation = game->layout_generation();
    scope.module = service.dungeon().module.value_or("dungeon");
    return scope;
}

namespace {

std::vector<std::string> states(const RuleSnapshot& rules, std::string_view key, const json& fallback) {
    const json value = execution_rules::value(rules, key, fallback);
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const json& item : value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool cli_result_recovery(AutomationService& service, const RuleSnapshot& rules, const json& activity) {
    if (!activity.is_object()) return false;
    const auto dungeon = activity.find("Dungeon");
    if (dungeon == activity.end() || !dungeon->is_object()) return false;
    const auto state_it = dungeon->find("State");
    if (state_it == dungeon->end() || !state_it->is_string()) return false;
    const std::string state = state_it->get<std::string>();
    if (contains(states(rules, "dungeon.result.completed_states",
                        json{"Completed", "Complete", "Result", "Cleared", "Finished"}),
                 state)) {
        return true;
    }
    const auto& owned = service.dungeon().admission_owned_scope;
    if (!owned || *owned != result_reveal_scope(service)) return false;
    if (!contains(states(rules, "dungeon.result.sequence_idle_states", json{"NotInDungeon"}), state)) return false;
    const auto playing = activity.find("IsAbyssResultSequencePlaying");
    return playing != activity.end() && playing->is_boolean() && playing->get<bool>();
}

}  // namespace mini_torvek
