#include "mini_torvek/controller/quest_item_edits.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/operation_actions.hpp"
#include "mini_torvek/controller/quest_actions.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {
using nlohmann::json;

const ActionTableOf<QuestItemEdits>& QuestItemEdits::table() {
    static const ActionTableOf<QuestItemEdits> rows = {
        {"quest_queue_move", &QuestItemEdits::quest_queue_move},
        {"quest_queue_add", &QuestItemEdits::quest_queue_add},
        {"quest_queue_remove", &QuestItemEdits::quest_queue_remove},
        {"quest_queue_clear", &QuestItemEdits::quest_queue_clear},
        {"quest_inspection_add", &QuestItemEdits::quest_inspection_add},
    };
    return rows;
}

json QuestItemEdits::quest_queue_move(const json&) { detail::refuse(MSG_QUEST_MOVE_REFUSED); }

// ---- quest edits: quest work runs only as quest items of the operating queue ----

void QuestItemEdits::require_supported(const json& rows, std::string_view message) {
    for (const json& row : rows.is_array() ? rows : json::array()) {
        const json quest_id = row.is_object() ? row.value("quest_id", json()) : json();
        json number;
        if (quest_id.is_number_integer()) number = quest_id;
        else if (quest_id.is_string() && !quest_id.get<std::string>().empty() &&
                 quest_id.get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
                 quest_id.get<std::string>().size() <= 18) {
            number = std::stoll(quest_id.get<std::string>());
        }
        const bool completed = row.is_object() && row.value("record", json()) == "completed";
        if (number.is_null() || completed || !links_.supported_quest || !links_.supported_quest(number)) {
            detail::refuse(message);
        }
    }
}

std::vector<std::string> QuestItemEdits::linked_operations(const json& quest_queue_id, bool any) {
    std::vector<std::string> ids;
    for (const json& row : links_.operations.queue().snapshot().value("items", json::array())) {
        const json link = row.value("payload", json::object()).value("quest_queue_id", json());
        if (!link.is_null() && (any || link == quest_queue_id)) ids.push_back(row.value("id", std::string()));
    }
    return ids;
}

void QuestItemEdits::require_unstarted(const std::vector<std::string>& ids, std::string_view message) {
    for (const json& row : links_.operations.queue().snapshot().value("items", json::array())) {
        if (std::find(ids.begin(), ids.end(), row.value("id", std::string())) == ids.end()) continue;
        const json state = row.value("state", json());
        if (state != "pending" && state != "complete") detail::refuse(message);
    }
}

void QuestItemEdits::enqueue_quest_missions() {
    if (links_.assistant_editing()) return;
    (void)links_.operations.add_quest_missions();
}

json QuestItemEdits::quest_queue_add(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    if (p.is_object() && p.size() == 1 && p.contains("tokens")) {
        require_supported(links_.quests.current().selected(p["tokens"]), MSG_HUD_ARBEIT_ONLY);
    }
    json answer = links_.quests.add(p);
    enqueue_quest_missions();
    return answer;
}

json QuestItemEdits::quest_inspection_add(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    require_supported(links_.quests.inspection_rows(p), MSG_INSPECTION_ARBEIT_ONLY);
    json answer = links_.quests.add_inspection(p);
    enqueue_quest_missions();
    return answer;
}

json QuestItemEdits::quest_queue_remove(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    const json id = p.is_object() ? p.value("id", json()) : json();
    const std::vector<std::string> linked = id.is_null() ? std::vector<std::string>{} : linked_operations(id, false);
    require_unstarted(linked, MSG_QUEST_REMOVE_STARTED);
    json answer = links_.quests.remove(p);
    for (const std::string& item : linked) links_.operations.queue().edit(item, "remove");
    return answer;
}

json QuestItemEdits::quest_queue_clear(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    const std::vector<std::string> linked = linked_operations(json(), true);
    if (p.is_object() && p.value("confirm", json()) == true) require_unstarted(linked, MSG_QUEST_CLEAR_STARTED);
    json answer = links_.quests.clear(p);
    for (const std::string& item : linked) links_.operations.queue().edit(item, "remove");
    return answer;
}

}  // namespace mini_torvek
