#include "mini_torvek/controller/integrated_controller.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/operation_actions.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/queue_dispatch.hpp"
#include "mini_torvek/controller/queue_end.hpp"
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

namespace {

[[noreturn]] void refuse_queue(std::string_view message) { throw MiniError(std::string(message)); }

std::string text_of_member(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

}  // namespace

// ---- the queue's view of this controller ----

// The part every queue's view of this controller shares.
template <class View>
class QueueLinkOf : public View {
public:
    bool busy() override { return owner_.WebController::busy(); }
    void claim_queue(OperationQueue& queue) override { owner_.claim_queue(queue); }
    void release_queue(OperationQueue& queue) override { owner_.release_queue(queue); }
    void dispatch_operation(const json& row) override { owner_.dispatch_operation(row); }
    void wait_worker() override {
        while (!owner_.WebController::wait_worker(base::Seconds{3600.0})) {
        }
    }
    json last_operation_outcome() override { return owner_.WebController::last_operation_outcome(); }
    void set_status(const std::string& text) override { owner_.WebController::set_status(text); }

protected:
    explicit QueueLinkOf(IntegratedController& owner) : owner_(owner) {}
    IntegratedController& owner_;
};

class IntegratedController::QueueLink final : public QueueLinkOf<QueueController> {
public:
    explicit QueueLink(IntegratedController& owner) : QueueLinkOf(owner) {}
};

// The map-request queue's and the map module's view of this controller.
class IntegratedController::MapLink final : public QueueLinkOf<MapModuleController> {
public:
    explicit MapLink(IntegratedController& owner) : QueueLinkOf(owner) {}
    // ---- the map requests ----
    std::recursive_mutex& lock() override { return owner_.lock_; }
    bool closed() override { return owner_.closed() || owner_.closing_map_requests_; }
    bool engine_update_locked() override { return owner_.engine_update_locked(); }
    bool ondri_editing() override { return owner_.ondri_editing_now(); }
    const OperationQueue* execution_owner() override { return owner_.dispatch_->owner(); }
    bool map_read_running() override { return owner_.map_read_running(); }
    // ---- the map module ----
    void require_idle() override { owner_.idle(); }
    bool on_dispatch_thread() override {
        OperationQueue& queue = owner_.execution_queue();
        return queue.active() && std::this_thread::get_id() == queue.dispatch_thread();
    }
    json start_job(const std::string& kind, const json& payload, std::function<json(AutomationService&)> body) override {
        return owner_.launch(
            kind, payload, [this, kind] { return owner_.automation(kind); }, std::move(body));
    }
    std::string queue_add(const json& payload, const std::string& title) override {
        return owner_.operation_queue().add(payload, title);
    }
    MapWorkspace& workspace() override { return owner_.map_workspace(); }
    MapObserverFactory session_factory() override { return owner_.own_map_sessions(); }
    base::Clock& clock() override { return owner_.wall_clock(); }
};

// What the dispatch reaches of this controller.
class IntegratedController::DispatchLink final : public QueueDispatch::Host {
public:
    explicit DispatchLink(IntegratedController& owner) : owner_(owner) {}
    std::recursive_mutex& lock() override { return owner_.lock_; }
    void idle() override { owner_.idle(); }
    void ensure_coordinates() override { owner_.ensure_coordinates(); }
    void clear_outcome() override { owner_.clear_outcome(); }
    json launch(const std::string& kind, const json& payload, const ServiceMaker& factory,
                Operation operation) override {
        return owner_.launch(kind, payload, factory, std::move(operation));
    }
    json start(const std::string& kind, const json& payload, const ServiceMaker& factory, Operation operation,
               bool quick) override {
        return owner_.WebController::launch(kind, payload, factory, std::move(operation), quick);
    }
    std::shared_ptr<AutomationService> automation(std::string_view kind) override { return owner_.automation(kind); }
    json run_body(AutomationService& service, std::string_view body, const json& arguments) override {
        return owner_.run_body(service, body, arguments);
    }
    void launch_map_move(const json& payload) override {
        if (owner_.seams_.map_launch) {
            owner_.seams_.map_launch(owner_, payload);
            return;
        }
        MapModule* module = nullptr;
        {
            std::lock_guard lock(owner_.lock_);
            module = owner_.map_module_.get();
        }
        if (!module) refuse_queue(MSG_NO_MAP_MODULE);
        module->launch(payload);
    }
    json frozen_definitions(const std::string& kind) override { return owner_.operations_->frozen_definitions(kind); }
    CommandHost& commands() override { return owner_; }

private:
    IntegratedController& owner_;
};

WebControllerOptions controller_options(const EngineControllerOptions& options) {
    WebControllerOptions out;
    out.data_path = options.data_path;
    out.execution_guard = options.execution_guard;
    out.clock = options.clock;
    // The UI check never tracks the game's items.
    out.start_tracking = !options.ui_check;
    return out;
}

const IntegratedController::OwnTable& IntegratedController::own_table() {
    static const OwnTable rows = {
        // the map bundles
        {"map_atlas_state", &IntegratedController::map_atlas_state},
        {"map_atlas_bundle", &IntegratedController::map_atlas_bundle},
        {"map_atlas_image", &IntegratedController::map_atlas_image},
        {"map_atlas_enqueue", &IntegratedController::map_atlas_enqueue},
        {"map_atlas_move", &IntegratedController::map_atlas_move},
        {"map_atlas_stop", &IntegratedController::map_atlas_stop},
        {"map_atlas_bundles", &IntegratedController::map_atlas_bundles},
        {"map_atlas_reload", &IntegratedController::map_atlas_reload},
    };
    return rows;
}

const IntegratedController::OwnTable& IntegratedController::queue_table() {
    static const OwnTable rows = {
        {"stop", &IntegratedController::stop_all},
        {"reset_task", &IntegratedController::reset_task_all},
        {"quest_queue_move", &IntegratedController::quest_queue_move},
        {"quest_queue_add", &IntegratedController::quest_queue_add},
        {"quest_queue_remove", &IntegratedController::quest_queue_remove},
        {"quest_queue_clear", &IntegratedController::quest_queue_clear},
        {"quest_inspection_add", &IntegratedController::quest_inspection_add},
        {"snapshot", &IntegratedController::snapshot_all},
        {"bootstrap", &IntegratedController::bootstrap_all},
    };
    return rows;
}

const std::vector<std::string>& IntegratedController::ACTIONS() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out = composed_actions();
        add_names(out, own_table());
        add_names(out, queue_table());
        add_names(out, OperationActions::table());
        add_names(out, OndriActions::table());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

IntegratedController::IntegratedController(const EngineControllerOptions& options)
    : IntegratedController(IntegratedOptions{controller_options(options), {}, {}, {}, {}, {}, {}, {}, {}}) {}

IntegratedController::IntegratedController(IntegratedOptions options)
    : WebController(std::move(options.web), Composed{}),
      seams_(std::move(options)),
      bundle_errors_(std::make_unique<json>(json::array())) {
    // Items left running by an earlier process become paused here.
    operations_ = std::make_unique<OperationActions>(OperationActions::Links{
        store(),
        lock_,
        [this] { idle(); },
        job_kinds(),
        life_queue(),
        music_queue(),
        bag_cleanup(),
        [this](const json& quest_id) { return seams_.supported_quest && seams_.supported_quest(quest_id); },
        // A quest item's inputs are recorded in the quest engine's own ledger.
        [this](const json& row) { return !seams_.quest_inputs_recorded || seams_.quest_inputs_recorded(data_root(), row); },
        [this] { return quick_names(); },
        [this] { return identity_settings()["message"]; }});
    link_ = std::make_unique<QueueLink>(*this);
    operations_->run_through(*link_);
    dispatch_link_ = std::make_unique<DispatchLink>(*this);
    dispatch_ = std::make_unique<QueueDispatch>(*dispatch_link_, store(), job_kinds());
    map_link_ = std::make_unique<MapLink>(*this);
    register_queue_kinds();
    ondri_ = std::make_unique<OndriActions>(OndriActions::Links{
        gate(),
        store(),
        std::filesystem::path(data_storage()["root"].get<std::string>()),
        *operations_,
        music_queue(),
        [this]() -> const OperationQueue* { return dispatch_->owner(); },
        [this](const json& quest_id) { return seams_.supported_quest && seams_.supported_quest(quest_id); },
        [this] { return map_module(); },
        [this] { try_start_map_requests(); }});
    init_map_module();
    add_rows(action_rows(), *this, own_table());
    add_rows(action_rows(), *this, queue_table());
    add_rows(action_rows(), *operations_, OperationActions::table());
    add_rows(action_rows(), *ondri_, OndriActions::table());
}

// ---- the assistant's gate, the execution owner ----

json IntegratedController::request(const std::string& action, const json& payload) {
    if (ondri_edit_gated(action) && ondri_ && ondri_->editing()) {
        return {{"ok", false}, {"error", {{"code", "ondri_edit_only"}, {"message", std::string(MSG_ONDRI_EDIT_ONLY)}}}};
    }
    return WebController::request(action, payload);
}

OndriQueue& IntegratedController::ondri_queue() { return ondri_->queue(); }

OperationQueue& IntegratedController::operation_queue() { return operations_->queue(); }

OperationQueue& IntegratedController::execution_queue() {
    OperationQueue* owner = dispatch_->owner();
    return owner ? *owner : operations_->queue();
}

void IntegratedController::claim_queue(OperationQueue& queue) {
    std::lock_guard lock(lock_);
    // Another owner is refused first, by the dispatch.
    if (!dispatch_->owner() && ondri_ && ondri_->editing()) refuse_queue(MSG_ONDRI_CLOSE_EDITOR);
    dispatch_->claim(queue);
}

void IntegratedController::release_queue(OperationQueue& queue) {
    std::lock_guard lock(lock_);
    dispatch_->release(queue);
    try_start_map_requests();
}

void IntegratedController::register_queue_kinds() {
    // One command item each, run by the command runner on the game process
    // its receipts belong to.
    const auto command = [this](AutomationService& service, const json& row) {
        // Geometry and capture only: the game process the receipts belong to.
        service.attach_window(std::make_shared<ReadOnlyGameWindow>(service.clock()));
        Connector& tool = connector();
        tool.bind_observation([&service] { service.check(); }, [&service](const std::string& text) { service.status(text); });
        struct Unbind {
            Connector& tool;
            ~Unbind() { tool.bind_observation({}); }
        } unbind{tool};
        return run_command(*this, service, row);
    };
    job_kinds().add({"quick", "커넥터 퀵", QueueRule::queued_command, {}, command});
    job_kinds().add({"music_action", "악기/악보", QueueRule::queued_command, {}, command});
    job_kinds().add({"chat", "멘트 전송", QueueRule::queued_command, {}, command});
    job_kinds().add({"music_queue", "연주 큐", QueueRule::saved_commands, {}, command});
    // A quest item runs through the quest bridge; the quest queue adds it.
    JobKind arbeit{"arbeit", "", QueueRule::quest_item, {}, {}};
    if (seams_.quest_bridge) {
        arbeit.body = [this](AutomationService& service, const json& row) { return run_quest_item(service, row); };
    }
    job_kinds().add(std::move(arbeit));
}

MapModuleController& IntegratedController::map_view() { return *map_link_; }

IntegratedController::~IntegratedController() {
    stop_work_hooks();
    if (ondri_) ondri_->close();
    {
        // No map request starts once the queues stop.
        std::lock_guard lock(lock_);
        closing_map_requests_ = true;
    }
    stop_queues();
    {
        std::lock_guard lock(lock_);
        WebController::stop(json::object());
    }
    // Joins the dispatchers, which end once the job's worker has.
    map_requests_.reset();
    ondri_.reset();
    operations_.reset();
}

// ---- gates and launch ----

void IntegratedController::idle() {
    std::lock_guard lock(lock_);
    OperationQueue* assistant = ondri_ ? static_cast<OperationQueue*>(&ondri_queue()) : nullptr;
    OperationQueue* moves = map_requests_.get();
    for (OperationQueue* queue : {&operation_queue(), assistant, moves}) {
        if (queue && queue->active() && std::this_thread::get_id() != queue->dispatch_thread()) {
            refuse_queue(MSG_QUEUE_RUNNING);
        }
    }
    WebController::idle();
}

json IntegratedController::launch(const std::string& kind, const json& payload, const ServiceMaker& factory,
                                  Operation operation, bool quick) {
    std::lock_guard lock(lock_);
    if (execution_queue().cancel_requested()) refuse_queue(MSG_NO_START_AFTER_STOP);
    if (dispatch_->dispatching()) return dispatch_->launch_item(kind, payload, factory, std::move(operation), quick);
    return WebController::launch(kind, payload, factory, std::move(operation), quick);
}

void IntegratedController::dispatch_operation(const json& row) { dispatch_->dispatch(row); }

json IntegratedController::run_quest_item(AutomationService& service, const json& row) {
    // An item the quest queue added keeps that queue's item, while it is
    // there, in step with it.
    const json linked = row.value("payload", json::object()).value("quest_queue_id", json());
    const auto mark = [this, &linked](std::string_view status, const std::string& detail) {
        if (linked.is_null()) return;
        for (const json& item : quest_queue().snapshot().value("items", json::array())) {
            if (item.value("id", json()) == linked) {
                quest_queue().state(linked, status, detail);
                return;
            }
        }
    };
    mark("running", text_of_member(row, "title"));
    json result;
    try {
        result = seams_.quest_bridge(*this, service, row);
    } catch (const std::exception& failure) {
        mark("error", failure.what());
        throw;
    }
    mark("complete", std::string(DETAIL_QUEST_SAME_OCCURRENCE));
    return result;
}

json IntegratedController::quest_queue_move(const json&) { refuse_queue(MSG_QUEST_MOVE_REFUSED); }

// ---- quest edits: quest work runs only as quest items of the operating queue ----

void IntegratedController::require_supported(const json& rows, std::string_view message) {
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
        if (number.is_null() || completed || !seams_.supported_quest || !seams_.supported_quest(number)) {
            refuse_queue(message);
        }
    }
}

std::vector<std::string> IntegratedController::linked_operations(const json& quest_queue_id, bool any) {
    std::vector<std::string> ids;
    for (const json& row : operation_queue().snapshot().value("items", json::array())) {
        const json link = row.value("payload", json::object()).value("quest_queue_id", json());
        if (!link.is_null() && (any || link == quest_queue_id)) ids.push_back(row.value("id", std::string()));
    }
    return ids;
}

void IntegratedController::require_unstarted(const std::vector<std::string>& ids, std::string_view message) {
    for (const json& row : operation_queue().snapshot().value("items", json::array())) {
        if (std::find(ids.begin(), ids.end(), row.value("id", std::string())) == ids.end()) continue;
        const json state = row.value("state", json());
        if (state != "pending" && state != "complete") refuse_queue(message);
    }
}

void IntegratedController::enqueue_quest_missions() {
    if (ondri_ && ondri_->editing()) return;
    (void)operations_->add_quest_missions();
}

json IntegratedController::quest_queue_add(const json& p) {
    std::lock_guard lock(lock_);
    if (p.is_object() && p.size() == 1 && p.contains("tokens")) {
        require_supported(current_quests().selected(p["tokens"]), MSG_HUD_ARBEIT_ONLY);
    }
    json answer = quests().add(p);
    enqueue_quest_missions();
    return answer;
}

json IntegratedController::quest_inspection_add(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    require_supported(quests().inspection_rows(p), MSG_INSPECTION_ARBEIT_ONLY);
    json answer = quests().add_inspection(p);
    enqueue_quest_missions();
    return answer;
}

json IntegratedController::quest_queue_remove(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    const json id = p.is_object() ? p.value("id", json()) : json();
    const std::vector<std::string> linked = id.is_null() ? std::vector<std::string>{} : linked_operations(id, false);
    require_unstarted(linked, MSG_QUEST_REMOVE_STARTED);
    json answer = quests().remove(p);
    for (const std::string& item : linked) operation_queue().edit(item, "remove");
    return answer;
}

json IntegratedController::quest_queue_clear(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    const std::vector<std::string> linked = linked_operations(json(), true);
    if (p.is_object() && p.value("confirm", json()) == true) require_unstarted(linked, MSG_QUEST_CLEAR_STARTED);
    json answer = quests().clear(p);
    for (const std::string& item : linked) operation_queue().edit(item, "remove");
    return answer;
}

// ---- stop, page state, hooks ----

void IntegratedController::stop_queues() {
    if (operations_) operations_->queue().stop();
    if (ondri_) ondri_->queue().stop();
    if (map_requests_) map_requests_->stop();
    if (seams_.stop_quest_session) seams_.stop_quest_session();
}

json IntegratedController::stop_all(const json& p) {
    std::lock_guard lock(lock_);
    stop_queues();
    return WebController::stop(p);
}

json IntegratedController::reset_task_all(const json& p) {
    // A confirmed reset first tells a running quest session to stop, as stop does.
    if (p.is_object() && p.value("confirm", json()) == true) {
        std::lock_guard lock(lock_);
        if (seams_.stop_quest_session) seams_.stop_quest_session();
    }
    return WebController::reset_task(p);
}

json IntegratedController::snapshot_all(const json& p) {
    json answer = WebController::snapshot(p);
    const bool base_busy = busy();
    answer["busy"] = base_busy || operation_queue().active();
    answer["operation_queue"] = operations_->status(json::object());
    answer["ondri_queue"] = ondri_->status(json::object());
    return answer;
}

json IntegratedController::bootstrap_all(const json& p) {
    json answer = WebController::bootstrap(p);
    answer["operation_queue"] = operations_->status(json::object());
    answer["ondri_queue"] = ondri_->status(json::object());
    return answer;
}

json IntegratedController::engine_stop_reset() {
    {
        std::lock_guard lock(lock_);
        stop_queues();
        WebController::stop(json::object());
    }
    return WebController::engine_stop_reset();
}

json IntegratedController::engine_reset_status() {
    json answer = WebController::engine_reset_status();
    if (answer.value("ready", false) && (operation_queue().active() || ondri_queue().active())) {
        return {{"ready", false}, {"message", std::string(MSG_WAITING_FOR_JOB_END)}};
    }
    return answer;
}

json IntegratedController::close(base::Seconds timeout) {
    if (ondri_) ondri_->close();
    stop_queues();
    json answer = WebController::close(timeout);
    // A dispatcher ends after the job's worker: neither waits for itself.
    for (OperationQueue* queue : {&operation_queue(), static_cast<OperationQueue*>(&ondri_queue())}) {
        if (std::this_thread::get_id() != queue->dispatch_thread() && !on_worker_thread()) {
            queue->wait_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(timeout, base::Seconds{0.0})));
        }
        if (queue->active()) answer["worker_stopped"] = false;
    }
    return answer;
}

// ---- what queued commands read ----

json IntegratedController::identity_status() {
    return seams_.identity_status ? with_character_lookup(seams_.identity_status()) : WebController::identity_status();
}

void IntegratedController::chat_event(const json& result) {
    if (seams_.chat_event) seams_.chat_event(result);
    else WebController::chat_event(result);
}

std::unique_ptr<life::QuickActions> IntegratedController::quick_actions(AutomationService& service) {
    life::QuickActionsOptions options;
    options.connector = &connector();
    options.store = &store();
    options.status = [this](const std::string& text) { set_status(text); };
    // The job's stop and its pre-input guard.
    options.cancel = service.stop_source();
    options.before_game_input = [&service] { service.before_game_input(); };
    options.coordinate_runtime = shared_coordinate_runtime();
    options.clock = &service.clock();
    options.ui_settings_reader = ui_settings_reader();
    return std::make_unique<life::QuickActions>(std::move(options));
}

void IntegratedController::quick(AutomationService& service, const json& payload, const QuickDispatch& dispatch) {
    if (seams_.quick) {
        seams_.quick(service, payload, dispatch);
        return;
    }
    const std::unique_ptr<life::QuickActions> actions = quick_actions(service);
    // The launch the quick action reaches goes to the durable dispatcher,
    // for this thread only.
    Connector& tool = connector();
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
