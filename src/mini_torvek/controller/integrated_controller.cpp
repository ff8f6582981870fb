#include "mini_torvek/controller/integrated_controller.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/controller/map_bundle_actions.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/operation_actions.hpp"
#include "mini_torvek/controller/page_state.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_item_edits.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/queue_dispatch.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/controller/queue_kind_rows.hpp"
#include "mini_torvek/controller/queue_wide_actions.hpp"
#include "mini_torvek/controller/ui_only_controller.hpp"
#include "mini_torvek/controller/self_test.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/life/quick_actions.hpp"
#include "mini_torvek/map/map_module.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/map_request_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
using nlohmann::json;

WebControllerOptions controller_options(const EngineControllerOptions& options) {
    WebControllerOptions out;
    out.data_path = options.data_path;
    out.execution_guard = options.execution_guard;
    out.clock = options.clock;
    // The UI check never tracks the game's items.
    out.start_tracking = !options.ui_check;
    return out;
}

const std::vector<std::string>& IntegratedController::ACTIONS() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out = composed_actions();
        add_names(out, MapBundleActions::table());
        add_names(out, QueueWideActions::table());
        add_names(out, OperationActions::table());
        add_names(out, OndriActions::table());
        add_names(out, QuestItemEdits::table());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

IntegratedController::IntegratedController(const EngineControllerOptions& options)
    : IntegratedController(IntegratedOptions{controller_options(options), {}, {}, {}, {}, {}, {}, {}, {}}) {}

IntegratedController::IntegratedController(IntegratedOptions options)
    : WebController(std::move(options.web), Composed{}), seams_(std::move(options)) {
    open_operations();
    open_queue_kinds();
    open_dispatch();
    open_assistant();
    open_map_bundles();
    add_rows(action_rows(), *operations_, OperationActions::table());
    add_rows(action_rows(), *ondri_, OndriActions::table());
    open_quest_edits();
    open_queue_wide_rows();
    open_page_sections();
}

// ---- the objects, in their fixed order ----

bool IntegratedController::supported_quest(const json& quest_id) const {
    return seams_.supported_quest && seams_.supported_quest(quest_id);
}

void IntegratedController::open_operations() {
    // Items left running by an earlier process become paused here.
    operations_ = std::make_unique<OperationActions>(OperationActions::Links{
        store(),
        lock_,
        [this] { idle(); },
        job_kinds(),
        life_queue(),
        music_queue(),
        bag_cleanup(),
        [this](const json& quest_id) { return supported_quest(quest_id); },
        // A quest item's inputs are recorded in the quest engine's own ledger.
        [this](const json& row) { return !seams_.quest_inputs_recorded || seams_.quest_inputs_recorded(data_root(), row); },
        [this] { return quick_names(); },
        [this] { return identity_settings()["message"]; }});
}

void IntegratedController::open_dispatch() {
    dispatch_ = std::make_unique<QueueDispatch>(QueueDispatch::Links{
        lock_,
        store(),
        job_kinds(),
        operations_->queue(),
        [this] { return queues(); },
        [this] { return ondri_ && ondri_->editing(); },
        [this] { try_start_map_requests(); },
        [this] { WebController::idle(); },
        [this] { ensure_coordinates(); },
        [this] { clear_outcome(); },
        [this](const std::string& kind, const json& payload, const ServiceMaker& factory, Operation operation,
               bool quick) { return WebController::launch(kind, payload, factory, std::move(operation), quick); },
        [this](std::string_view kind) { return automation(kind); },
        [this](AutomationService& service, std::string_view body, const json& arguments) {
            return run_body(service, body, arguments);
        },
        [this] { return WebController::busy(); },
        [this](base::Seconds timeout) { return WebController::wait_worker(timeout); },
        [this] { return WebController::last_operation_outcome(); },
        [this](const std::string& text) { WebController::set_status(text); },
        [this](const json& payload) { bundles_->launch_move(payload); },
        [this](const std::string& kind) { return operations_->frozen_definitions(kind); },
        *queue_kinds_});
    operations_->run_through(*dispatch_);
}

void IntegratedController::open_queue_kinds() {
    // The kinds only the operating queue runs: the command items and the quest items.
    QueueKindRows::Links links{connector(),
                               music_queue(),
                               quest_queue(),
                               {},
                               [this]() -> OperationQueue& { return execution_queue(); },
                               [this] { return identity_status(); },
                               [this](const json& result) {
                                   if (seams_.chat_event) seams_.chat_event(result);
                                   else chat_event(result);
                               },
                               store(),
                               [this](const std::string& text) { set_status(text); },
                               shared_coordinate_runtime(),
                               ui_settings_reader(),
                               seams_.quick};
    if (seams_.quest_bridge) {
        links.quest_bridge = [this](AutomationService& service, const json& row) {
            return seams_.quest_bridge(*this, service, row);
        };
    }
    queue_kinds_ = std::make_unique<QueueKindRows>(std::move(links));
    queue_kinds_->register_rows(job_kinds());
}

std::vector<OperationQueue*> IntegratedController::queues() {
    return {operations_ ? &operations_->queue() : nullptr, ondri_ ? &ondri_->queue() : nullptr,
            bundles_ ? bundles_->requests() : nullptr};
}

void IntegratedController::open_assistant() {
    ondri_ = std::make_unique<OndriActions>(OndriActions::Links{
        gate(),
        store(),
        std::filesystem::path(data_storage()["root"].get<std::string>()),
        *operations_,
        music_queue(),
        [this]() -> const OperationQueue* { return dispatch_->owner(); },
        [this](const json& quest_id) { return supported_quest(quest_id); },
        [this] { return map_module(); },
        [this] { try_start_map_requests(); }});
}

void IntegratedController::open_map_bundles() {
    MapBundleActions::Links links{
        gate(),
        store(),
        data_root(),
        *dispatch_,
        operations_->queue(),
        map_workspace(),
        [this] { return map_workspace_summary(); },
        [this] { return own_map_sessions(); },
        [this](MapSessions sessions) { use_map_sessions(std::move(sessions)); },
        wall_clock(),
        [this] { return ondri_ && ondri_->editing(); },
        [this]() -> const OperationQueue* { return dispatch_->owner(); },
        [this]() -> OperationQueue& { return dispatch_->execution_queue(); },
        [this] { return map_read_running(); },
        [this](const std::string& kind, const json& payload, MapBundleActions::Body body) {
            return launch(
                kind, payload, [this, kind] { return automation(kind); }, std::move(body));
        },
        [this] {
            if (WebController::busy()) WebController::stop(json::object());
        },
        [this](const std::string& message, std::string_view event) { record(message, event); },
        {}};
    if (seams_.map_launch) links.launch_move = [this](const json& payload) { seams_.map_launch(*this, payload); };
    bundles_ = std::make_unique<MapBundleActions>(std::move(links));
    add_rows(action_rows(), *bundles_, MapBundleActions::table());
}

void IntegratedController::open_quest_edits() {
    quest_edits_ = std::make_unique<QuestItemEdits>(QuestItemEdits::Links{
        gate(), quests(), *operations_, [this](const json& quest_id) { return supported_quest(quest_id); },
        [this] { return ondri_ && ondri_->editing(); }});
    add_rows(action_rows(), *quest_edits_, QuestItemEdits::table());
}

// ---- the assistant's gate, the execution owner ----

json IntegratedController::request(const std::string& action, const json& payload) {
    json refused = ondri_ ? ondri_->editor_refusal(action) : json();
    return refused.is_null() ? WebController::request(action, payload) : refused;
}

OndriQueue& IntegratedController::ondri_queue() { return ondri_->queue(); }

OperationQueue& IntegratedController::operation_queue() { return operations_->queue(); }

OperationQueue& IntegratedController::execution_queue() { return dispatch_->execution_queue(); }

void IntegratedController::claim_queue(OperationQueue& queue) { dispatch_->claim_queue(queue); }

void IntegratedController::release_queue(OperationQueue& queue) { dispatch_->release_queue(queue); }

// ---- the map bundles ----

MapRequests& IntegratedController::map_requests() { return *bundles_->requests(); }

MapModule* IntegratedController::map_module() { return bundles_ ? bundles_->module() : nullptr; }

void IntegratedController::try_start_map_requests() {
    if (bundles_) bundles_->try_start_requests();
}

void IntegratedController::work_ended() { try_start_map_requests(); }

IntegratedController::~IntegratedController() {
    stop_work_hooks();
    if (ondri_) ondri_->close();
    {
        // No map request starts once the queues stop.
        std::lock_guard lock(lock_);
        if (bundles_) bundles_->close();
    }
    queue_wide_->stop_queues();
    {
        std::lock_guard lock(lock_);
        WebController::stop(json::object());
    }
    // Joins the dispatchers, which end once the job's worker has.
    if (bundles_) bundles_->end_requests();
    ondri_.reset();
    operations_.reset();
}

// ---- gates and launch ----

void IntegratedController::idle() { dispatch_->idle(); }

json IntegratedController::launch(const std::string& kind, const json& payload, const ServiceMaker& factory,
                                  Operation operation, bool quick) {
    return dispatch_->launch(kind, payload, factory, std::move(operation), quick);
}

// ---- the stop, the reset and the page state; the engine's hooks ----

void IntegratedController::open_queue_wide_rows() {
    queue_wide_ = std::make_unique<QueueWideActions>(QueueWideActions::Links{
        gate(), *operations_, *ondri_, [this] { return queues(); }, seams_.stop_quest_session,
        [this](const json& p) { return WebController::stop(p); },
        [this](const json& p) { return WebController::reset_task(p); },
        [this] { return WebController::engine_stop_reset(); }, [this] { return WebController::engine_reset_status(); },
        [this](base::Seconds timeout) { return WebController::close(timeout); },
        [this] { return on_worker_thread(); }});
    add_rows(action_rows(), *queue_wide_, QueueWideActions::table());
}

void IntegratedController::open_page_sections() {
    // The page shows a job running while the operating queue runs, also
    // between its items.
    page_state().add_whole_section(
        "busy", [this] { return json(busy() || operations_->queue().active()); }, false);
    page_state().add_whole_section(
        "operation_queue", [this] { return operations_->status(json::object()); }, true);
    page_state().add_whole_section(
        "ondri_queue", [this] { return ondri_->status(json::object()); }, true);
}

json IntegratedController::engine_stop_reset() { return queue_wide_->engine_stop_reset(); }

json IntegratedController::engine_reset_status() { return queue_wide_->engine_reset_status(); }

json IntegratedController::close(base::Seconds timeout) { return queue_wide_->close(timeout); }

// ---- what the identity probe and queued commands read ----

json IntegratedController::identity_status() {
    return seams_.identity_status ? with_character_lookup(seams_.identity_status()) : WebController::identity_status();
}

const EngineModule& engine_entry() {
    static const EngineModule module = [] {
        EngineModule m;
        m.actions = IntegratedController::ACTIONS();
        m.operations.assign(std::begin(ENGINE_OPERATIONS), std::end(ENGINE_OPERATIONS));
        m.create = [](const EngineControllerOptions& options) -> std::unique_ptr<EngineController> {
            if (options.ui_check) return std::make_unique<UIOnlyController>(options);
            return std::make_unique<IntegratedController>(options);
        };
        m.self_test = [](const json& options) { return self_test::audit_record_json(options); };
        return m;
    }();
    return module;
}

}  // namespace mini_torvek
