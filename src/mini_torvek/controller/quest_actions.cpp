// The page's quest screens: the HUD quest list's refresh, the saved quest
// queue's edits, and the static quest catalog.
#include <nlohmann/json.hpp>

#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/web_controller.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::refuse;

json WebController::quest_refresh(const json& p) {
    if (!p.empty()) refuse(MSG_QUEST_REFRESH_EMPTY);
    return current_quests_->read();
}

json WebController::quest_queue_add(const json& p) {
    if (p.size() != 1 || !p.contains("tokens")) refuse(MSG_QUEST_TOKENS);
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->add(current_quests_->selected(p["tokens"]));
    return quest_queue_->snapshot();
}

json WebController::quest_queue_remove(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->remove(p.value("id", json()));
    return quest_queue_->snapshot();
}

json WebController::quest_queue_move_base(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->move(p.value("id", json()), p.value("direction", json()));
    return quest_queue_->snapshot();
}

json WebController::quest_queue_clear(const json& p) {
    if (p.value("confirm", json()) != true) refuse(MSG_QUEST_CLEAR_CONFIRM);
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->clear();
    return quest_queue_->snapshot();
}

json WebController::quest_queue_confirm(const json& p) {
    if (p.size() != 2 || !p.contains("id") || p.value("confirm", json()) != true) refuse(MSG_QUEST_CONFIRM_PAYLOAD);
    std::lock_guard lock(lock_);
    // Only the runner of a stored quest-queue job takes a confirmation.
    const bool running = busy_ && job_ && job_->is_object() && job_->value("kind", json()) == "quest_queue";
    if (!running || reset_pending_) refuse(MSG_QUEST_CONFIRM_NOT_RUNNING);
    const std::optional<std::string> key = quest_identity_key(identity_status());
    return quest_queue_->confirm_manual(p["id"], key ? json(*key) : json());
}

json WebController::quest_catalog_query(const json& p) {
    for (auto it = p.begin(); it != p.end(); ++it) {
        const std::string& key = it.key();
        if (key != "kind" && key != "limit" && key != "offset" && key != "search" && key != "category") {
            refuse(MSG_QUEST_CATALOG_ARGUMENTS);
        }
    }
    return QuestCatalog::shared().query(p);
}

json WebController::quest_catalog_detail(const json& p) {
    if (p.size() != 1 || !p.contains("id") || (!p["id"].is_string() && !p["id"].is_number_integer())) {
        refuse(MSG_QUEST_DETAIL_ID);
    }
    const std::optional<json> detail = QuestCatalog::shared().detail(p["id"]);
    return detail ? *detail : json();
}

}  // namespace mini_torvek
