#include "mini_torvek/controller/queue_kind_rows.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/queue_commands.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
using nlohmann::json;

void QueueKindRows::register_rows(JobKinds& kinds) {
    const auto command = [this](AutomationService& service, const json& row) { return run_command_item(service, row); };
    kinds.add({"quick", "커넥터 퀵", QueueRule::queued_command, {}, command});
    kinds.add({"music_action", "악기/악보", QueueRule::queued_command, {}, command});
    kinds.add({"chat", "멘트 전송", QueueRule::queued_command, {}, command});
    kinds.add({"music_queue", "연주 큐", QueueRule::saved_commands, {}, command});
    // A quest item runs through the quest bridge; the quest queue adds it.
    JobKind arbeit{"arbeit", "", QueueRule::quest_item, {}, {}};
    if (links_.quest_bridge) {
        arbeit.body = [this](AutomationService& service, const json& row) { return run_quest_item(service, row); };
    }
    kinds.add(std::move(arbeit));
}

json QueueKindRows::run_command_item(AutomationService& service, const json& row) {
    // Geometry and capture only: the game process the receipts belong to.
    service.attach_window(std::make_shared<ReadOnlyGameWindow>(service.clock()));
    Connector& tool = links_.tool;
    tool.bind_observation([&service] { service.check(); }, [&service](const std::string& text) { service.status(text); });
    struct Unbind {
        Connector& tool;
        ~Unbind() { tool.bind_observation({}); }
    } unbind{tool};
    return run_command(links_.commands, service, row);
}

json QueueKindRows::run_quest_item(AutomationService& service, const json& row) {
    // An item the quest queue added keeps that queue's item, while it is
    // there, in step with it.
    const json linked = row.value("payload", json::object()).value("quest_queue_id", json());
    const auto mark = [this, &linked](std::string_view status, const std::string& detail) {
        if (linked.is_null()) return;
        for (const json& item : links_.quest_queue.snapshot().value("items", json::array())) {
            if (item.value("id", json()) == linked) {
                links_.quest_queue.state(linked, status, detail);
                return;
            }
        }
    };
    const json title = row.is_object() ? row.value("title", json()) : json();
    mark("running", title.is_string() ? title.get<std::string>() : std::string());
    json result;
    try {
        result = links_.quest_bridge(service, row);
    } catch (const std::exception& failure) {
        mark("error", failure.what());
        throw;
    }
    mark("complete", std::string(DETAIL_QUEST_SAME_OCCURRENCE));
    return result;
}

}  // namespace mini_torvek
