#include "mini_torvek/controller/queue_kind_rows.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/controller/queue_commands.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/life/quick_actions.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/gather_node.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

std::string text_of_member(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

}  // namespace

void QueueKindRows::register_rows(JobKinds& kinds) {
    const auto command = [this](AutomationService& service, const json& row) { return run_command_item(service, row); };
    const auto name = [](Kind kind) { return std::string(kind_name(kind)); };
    kinds.add({name(Kind::quick), "커넥터 퀵", QueueRule::queued_command, {}, command});
    kinds.add({name(Kind::music_action), "악기/악보", QueueRule::queued_command, {}, command});
    kinds.add({name(Kind::chat), "멘트 전송", QueueRule::queued_command, {}, command});
    kinds.add({name(Kind::music_queue), "연주 큐", QueueRule::saved_commands, {}, command});
    // A quest item runs through the quest bridge; the quest queue adds it.
    JobKind arbeit{name(Kind::arbeit), "", QueueRule::quest_item, {}, {}};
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
    return run_command(*this, service, row);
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

json QueueKindRows::identity_status() { return links_.identity_status(); }

void QueueKindRows::chat_event(const json& result) { links_.chat_event(result); }

std::unique_ptr<life::QuickActions> QueueKindRows::quick_actions(AutomationService& service) {
    life::QuickActionsOptions options;
    options.connector = &links_.tool;
    options.store = &links_.store;
    options.status = links_.set_status;
    // The job's stop and its pre-input guard.
    options.cancel = service.stop_source();
    options.before_game_input = [&service] { service.before_game_input(); };
    options.coordinate_runtime = links_.coordinate_runtime;
    options.clock = &service.clock();
    options.ui_settings_reader = links_.ui_settings_reader;
    return std::make_unique<life::QuickActions>(std::move(options));
}

void QueueKindRows::quick(AutomationService& service, const json& payload, const QuickDispatch& dispatch) {
    if (links_.quick) {
        links_.quick(service, payload, dispatch);
        return;
    }
    const std::unique_ptr<life::QuickActions> actions = quick_actions(service);
    // The launch the quick action reaches goes to the durable dispatcher,
    // for this thread only.
    Connector& tool = links_.tool;
    tool.bind_quick_dispatch(dispatch);
    struct Unbind {
        Connector& tool;
        ~Unbind() { tool.bind_quick_dispatch({}); }
    } unbind{tool};
    if (text_of_member(payload, "action") == "fishing") {
        actions->fishing(GatherNode::of(gather_node_of(payload.value("node_id", json()))));
    } else {
        actions->gather(text_of_member(payload, "name"));
    }
}

}  // namespace mini_torvek
