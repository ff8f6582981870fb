#include "mini_torvek/controller/web_controller.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/controller/client_sources.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/map_actions.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_actions.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/queue_editor_actions.hpp"
#include "mini_torvek/controller/records_actions.hpp"
#include "mini_torvek/controller/service_factory.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/settings_import_actions.hpp"
#include "mini_torvek/controller/stock_actions.hpp"
#include "mini_torvek/controller/chat_actions.hpp"
#include "mini_torvek/controller/identity_actions.hpp"
#include "mini_torvek/controller/health_actions.hpp"
#include "mini_torvek/controller/page_state.hpp"
#include "mini_torvek/controller/job_rows.hpp"
#include "mini_torvek/controller/job_slot.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/memory/map_readonly_broker.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "mini_torvek/store/movement_catalog.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/game_process.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace detail {

void refuse(std::string_view message) { throw MiniError(std::string(message)); }

}  // namespace detail

using detail::refuse;

namespace {

// nlohmann's id for at() of a key the object does not have.
constexpr int JSON_MISSING_KEY = 403;

bool missing_key(const std::exception& error) {
    const auto* range = dynamic_cast<const json::out_of_range*>(&error);
    return range && range->id == JSON_MISSING_KEY;
}

}  // namespace

std::string_view request_error_code(const std::exception& error) {
    // A payload value of the wrong JSON type or a missing member is the
    // request's fault, as is every refusal a handler means.
    const bool refusal = dynamic_cast<const MiniError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error) ||
                         dynamic_cast<const std::domain_error*>(&error) ||
                         dynamic_cast<const json::type_error*>(&error) || missing_key(error);
    return refusal ? "invalid_request" : "operation_failed";
}

std::string request_error_message(const std::exception& error) {
    const std::string text = error.what();
    if (!missing_key(error)) return text;
    // "[json.exception.out_of_range.403] key 'name' not found": the name in quotes.
    const auto open = text.find("key '");
    const auto close = text.rfind("' not found");
    if (open == std::string::npos || close == std::string::npos || close < open + 5) return text;
    return "'" + text.substr(open + 5, close - open - 5) + "'";
}

namespace {

json failure_envelope(std::string_view code, const std::string& message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// The payload's shape: levels, keys, list sizes and plain JSON values.
// `level` is the level of `value` (the payload object is level 0).
void check_payload_value(const json& value, int level) {
    if (level >= MAX_PAYLOAD_LEVEL) refuse(MSG_PAYLOAD_TOO_DEEP);
    switch (value.type()) {
        case json::value_t::object:
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::size_t length = base::utf8_length(it.key());
                if (length == 0 || length > MAX_PAYLOAD_KEY_CHARACTERS) refuse(MSG_PAYLOAD_KEY);
                check_payload_value(it.value(), level + 1);
            }
            return;
        case json::value_t::array:
            if (value.size() > MAX_PAYLOAD_LIST_ITEMS) refuse(MSG_PAYLOAD_LIST);
            for (const json& item : value) check_payload_value(item, level + 1);
            return;
        case json::value_t::binary:
        case json::value_t::discarded:
            refuse(MSG_PAYLOAD_VALUE);
        default:
            return;
    }
}

// The payload as the page's own writer would write it (", " and ": ",
// non-ASCII kept), counted in characters. Non-finite numbers are refused.
std::size_t payload_characters(const json& payload) {
    try {
        return base::utf8_length(base::dump_canonical(payload, base::CanonicalStyle{false, false, -1}));
    } catch (const base::NonFiniteJsonNumber&) {
        refuse(MSG_PAYLOAD_NUMBER);
    } catch (const base::JsonError&) {
        refuse(MSG_PAYLOAD_VALUE);
    }
}

// A handler's result must be one JSON text can carry: finite numbers,
// UTF-8 text, no binary values. Handlers build fresh values, so checking
// is enough to hand the page a value detached from the controller's state.
void check_result_value(const json& value) {
    switch (value.type()) {
        case json::value_t::object:
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!base::valid_utf8(it.key())) refuse(MSG_RESULT_NOT_JSON);
                check_result_value(it.value());
            }
            return;
        case json::value_t::array:
            for (const json& item : value) check_result_value(item);
            return;
        case json::value_t::string:
            if (!base::valid_utf8(value.get_ref<const std::string&>())) refuse(MSG_RESULT_NOT_JSON);
            return;
        case json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) refuse(MSG_RESULT_NOT_JSON);
            return;
        case json::value_t::binary:
        case json::value_t::discarded:
            refuse(MSG_RESULT_NOT_JSON);
        default:
            return;
    }
}


}  // namespace

// ---- what the action objects see of the controller ----

class WebController::GateLink final : public ControllerGate {
public:
    explicit GateLink(WebController& owner) : owner_(owner) {}
    std::recursive_mutex& lock() override { return owner_.lock_; }
    void idle() override { owner_.idle(); }
    bool closing() const override { return owner_.closed_; }
    bool updating() const override { return owner_.engine_update_locked_; }
    bool resetting() const override { return owner_.job_slot_->reset_pending(); }
    void work_ended() override {
        if (owner_.work_hooks_) owner_.work_ended();
    }

private:
    WebController& owner_;
};

ControllerGate& WebController::gate() { return *gate_; }

// ---- the action table ----

const WebController::ActionTable& WebController::action_table() {
    static const ActionTable table = {
        // jobs
        {"reset_progress", &WebController::reset_progress},
    };
    return table;
}

const WebController::ActionTable& WebController::standalone_table() {
    static const ActionTable table = {
        // jobs
        {"stop", &WebController::stop},
        {"reset_task", &WebController::reset_task},
    };
    return table;
}

std::vector<std::string> WebController::composed_actions() {
    std::vector<std::string> out;
    add_names(out, action_table());
    add_names(out, HealthActions::table());
    add_names(out, PageState::table());
    add_names(out, QuestActions::table());
    add_names(out, RecordActions::table());
    add_names(out, StockActions::table());
    add_names(out, ChatActions::table());
    add_names(out, IdentityActions::table());
    add_names(out, MapReadActions::table());
    add_names(out, QueueEditorActions::table());
    add_names(out, SettingsActions::table());
    add_names(out, SettingsImportActions::table());
    return out;
}

const std::vector<std::string>& WebController::ACTIONS() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out = composed_actions();
        add_names(out, standalone_table());
        add_names(out, QuestActions::edit_table());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

// ---- construction, in its fixed order ----

WebController::WebController(WebControllerOptions options) : WebController(std::move(options), Composed{}) {
    add_rows(rows_, *this, standalone_table());
    add_rows(rows_, *quests_, QuestActions::edit_table());
}

WebController::WebController(WebControllerOptions options, Composed)
    : gate_(std::make_unique<GateLink>(*this)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &base::system_clock()) {
    add_rows(rows_, *this, action_table());
    // Tracking with a supplied connector needs a collector of the caller's.
    if (options_.start_tracking && options_.connector && !options_.collector_factory) {
        refuse(MSG_TRACKING_NEEDS_COLLECTOR);
    }
    open_store();
    open_job();
    open_identification();
    open_saved_queues();
    // The process-wide execution rules.
    rules_ = execution_rules::configure(settings_dir(data_root_) / "ui-rules" / "execution.json");
    open_tool();
    open_quest_lists();
    open_map_reads();
    open_job_rows();
    open_records();
    open_lists();
    prepare_coordinates();
    open_settings();
    show_plain_state();
    import_ = std::make_unique<SettingsImportActions>(SettingsImportActions::Links{
        *gate_, *store_, *clock_, *editors_, *settings_, [this] { return chat_->sender(); }, [this] { return worker_alive(); },
        [this] { return collector_; }});
    add_rows(rows_, *import_, SettingsImportActions::table());
    open_chat();
    open_page_state();
    if (options_.start_tracking) start_collector();
}

void WebController::open_store() {
    // An unreadable state file stops here, untouched.
    data_root_ = contained_directory(options_.data_path.empty() ? data_dir() : options_.data_path);
    store_ = options_.store ? options_.store : std::make_shared<Store>(data_root_, *clock_);
    // The data folders as the page shows them.
    data_storage_ = std::make_unique<json>(json{{"root", path_text(data_root_)},
                                                {"settings", path_text(settings_dir(data_root_))},
                                                {"logs", path_text(logs_dir(data_root_))},
                                                {"runtime", path_text(data_root_ / "runtime")},
                                                {"exports", path_text(data_root_ / "exports")}});
}

void WebController::open_job() {
    job_slot_ = std::make_unique<JobSlot>(JobSlot::Links{
        lock_,
        *store_,
        *clock_,
        job_kinds_,
        [this] { idle(); },
        [this] { execution_guard_(); },
        options_.start_worker,
        [this](std::string text) { set_status(std::move(text)); },
        [this](const std::string& message, std::string_view event) { record(message, event); },
        [this] {
            if (work_hooks_) work_ended();
        },
        [this] { cancel_reads(); },
        [this] { map_workspace().clear(); }});
}

void WebController::open_identification() {
    identity_ = std::make_unique<IdentityActions>(IdentityActions::Links{
        *gate_, data_root_, options_.character_reader, [this] { return identity_status(); },
        [this] { return identity_settings(); }, [this] { return client_status(nullptr); },
        [this] { return collector_; },
        [this](const json& identity) { quest_journal().update_identity(identity); }});
    add_rows(rows_, *identity_, IdentityActions::table());
}

json WebController::identity_status() { return identity_->collector_status(); }

json WebController::with_character_lookup(json status) const { return identity_->with_character_lookup(std::move(status)); }

json WebController::character_identity_status() { return identity_->character_identity_status(); }

void WebController::open_saved_queues() {
    // Nothing an earlier process left running is resumed.
    editors_ = std::make_unique<QueueEditorActions>(*gate_, *store_, [this] { return inventory_state(true); });
    add_rows(rows_, *editors_, QueueEditorActions::table());
    music_queue_ = std::make_unique<MusicQueue>(*store_);
    music_queue_->interrupt_stale();
}

void WebController::open_tool() {
    if (options_.connector) {
        connector_ = options_.connector;
        return;
    }
    // On the saved path when one is saved.
    const json saved = [&] {
        const StoreHold held(*store_);
        const StateDocument& doc = held.document();
        return doc.contains("cli_path") ? json(doc["cli_path"]) : json();
    }();
    const std::string path = saved.is_string() ? saved.get<std::string>() : std::string();
    ConnectorOptions connector_options;
    connector_options.clock = clock_;
    connector_ = std::make_shared<Connector>(path.empty() ? std::filesystem::path(DEFAULT_CLI) : std::filesystem::path(path),
                                             connector_options);
}

void WebController::open_quest_lists() {
    // The quest journal beside state.json.
    quests_ = std::make_unique<QuestActions>(QuestActions::Links{
        *gate_,
        *store_,
        *connector_,
        settings_dir(data_root_) / QUEST_JOURNAL_FOLDER,
        data_root_,
        [this] { return identity_status(); },
        [this] { return client_status(nullptr); },
        [this] { return options_.elevation ? *options_.elevation : ElevationSources{}; },
        [this] { return tracker_; },
        [this] {
            return job_slot_->running_kind() == "quest_queue";
        },
        [this] { identity_->cancel(); }});
    add_rows(rows_, *quests_, QuestActions::table());
}

void WebController::open_map_reads() {
    // The current map and the elevated map reader, whose sessions map
    // reads open (in-process while the reader is not connected).
    maps_ = std::make_unique<MapReadActions>(
        MapReadActions::Links{*gate_, [this] { return client_status(nullptr); },
                              [this](const std::string& message, std::string_view event) { record(message, event); },
                              data_root_},
        options_.elevation ? *options_.elevation : ElevationSources{}, options_.map_sessions);
    add_rows(rows_, *maps_, MapReadActions::table());
}

void WebController::open_job_rows() {
    job_rows_ = std::make_unique<JobRows>(JobRows::Links{*store_, life_queue(), bag_cleanup(), quest_queue(),
                                                         current_quests(), *maps_, [this] { return identity_status(); }});
    job_rows_->register_rows(job_kinds_);
}

void WebController::open_records() {
    // The acquisition history, its files checked before they are opened.
    if (options_.tracker) {
        tracker_ = options_.tracker;
    } else {
        const auto database = logs_dir(data_root_) / std::string(ACQUISITION_DATABASE_NAME);
        check_acquisition_files(database);
        tracker_ = std::make_shared<AcquisitionTracker>(database, *clock_, base::local_utc_offset, true);
        own_tracker_ = true;
    }
    records_ = std::make_unique<RecordActions>(
        RecordActions::Links{*store_, *tracker_, *clock_, status_board_, lock_, [this] { return identity_status(); }});
    add_rows(rows_, *records_, RecordActions::table());
}

void WebController::open_lists() {
    stock_ = std::make_unique<StockActions>(
        StockActions::Links{*gate_, *store_, *connector_, *tracker_, *clock_,
                            [this](const std::function<json()>& work) { return read(work); }},
        std::move(music_queue_));
    add_rows(rows_, *stock_, StockActions::table());
}

json WebController::inventory_state(bool include_rows) { return stock_->inventory_state(include_rows); }

std::vector<std::string> WebController::quick_names() const { return stock_->quick_names(); }

MusicQueue& WebController::music_queue() { return stock_->music_queue(); }

void WebController::prepare_coordinates() {
    // The guard, and the engine's one prepared coordinate pool: every job's
    // service and every check of this controller shares it.
    execution_guard_ = options_.execution_guard ? options_.execution_guard : [] {};
    ui_settings_reader_ =
        options_.ui_settings_reader ? options_.ui_settings_reader : std::make_shared<GameUiSettingsReader>();
    if (options_.coordinate_runtime) {
        runtime_ = options_.coordinate_runtime;
    } else {
        // The window is measured in physical pixels from the first measurement on.
        dpi_aware();
        auto sources = options_.client_source_reader ? options_.client_source_reader
                                                     : std::make_shared<ClientSources>(ui_settings_reader_, *clock_);
        UiRouteRuntimeOptions runtime_options;
        runtime_options.settings_reader = ui_settings_reader_;
        runtime_options.require_prepared = true;
        runtime_options.cache_folder = contained_directory(data_root_, {"runtime", "prepared-coordinates"});
        runtime_options.client_source_reader = sources;
        runtime_options.clock = clock_;
        runtime_options.rules = rules_->active();
        runtime_ = std::make_shared<UiRouteRuntime>(std::move(runtime_options));
        if (auto* own = dynamic_cast<ClientSources*>(sources.get())) own->attach(runtime_);
    }
    ServiceFactory::Options services;
    services.connector = connector_.get();
    services.store = store_.get();
    services.execution_guard = execution_guard_;
    services.clock = options_.job_clock ? options_.job_clock : clock_;
    services.route_runtime = runtime_;
    services.ui_settings_reader = ui_settings_reader_;
    services_ = std::make_unique<ServiceFactory>(std::move(services));
}

void WebController::open_settings() {
    settings_ = std::make_unique<SettingsActions>(SettingsActions::Links{
        *store_, *rules_, *runtime_, lock_, [this] { return closed_; }, [this] { return job_slot_->busy(); }});
    add_rows(rows_, *settings_, SettingsActions::table());
}

void WebController::show_plain_state() {
    // Idle, the ring and the lights.
    status_board_.show(std::string(STATUS_IDLE));
    seed_status_ring();
    open_health();
}

void WebController::open_health() {
    health_ = std::make_unique<HealthActions>(HealthActions::Links{
        *gate_, *connector_, *clock_, ui_settings_reader_, runtime_, *settings_,
        [this](std::string_view kind) { return automation(kind); }, options_.capture_sources, options_.health_providers,
        [this](const std::function<json()>& work) { return read(work); }});
    add_rows(rows_, *health_, HealthActions::table());
}

json WebController::client_status(UiRouteRuntime* runtime) { return health_->client_status(runtime); }

void WebController::open_page_state() {
    page_ = std::make_unique<PageState>(PageState::Links{*gate_, *store_, *job_slot_, status_board_, *settings_,
                                                         *editors_, *stock_, *quests_, *maps_, *identity_, *chat_,
                                                         *records_, *health_, *runtime_, *data_storage_});
    add_rows(rows_, *page_, PageState::table());
}

void WebController::open_chat() {
    chat_ = std::make_unique<ChatActions>(ChatActions::Links{
        *gate_, *store_, *connector_, *clock_, execution_guard_, runtime_, ui_settings_reader_,
        options_.confirmation_ocr, options_.quest_input, [this] { return job_slot_->running_service(); },
        [this](std::string text) { set_status(std::move(text)); },
        [this](const std::string& message, std::string_view event) { record(message, event); },
        [this] { return identity_status(); }, [this] { return collector_; }});
    add_rows(rows_, *chat_, ChatActions::table());
}

std::shared_ptr<ChatMessages> WebController::chat_sender() const { return chat_->sender(); }

void WebController::chat_event(const json& record) { chat_->outcome_row(record); }

json WebController::identity_settings() { return chat_->identity_settings(); }

bool WebController::identity_input_ready() { return chat_->identity_input_ready(); }

json WebController::identity_chat_send(const std::string& message,
                                       const std::function<void(const std::string& phase)>& before_send,
                                       const std::function<void()>& check) {
    return chat_->identity_chat_send(message, before_send, check);
}

void WebController::start_collector() {
    // Its own tool client on the same path, probing the character through
    // this controller's hooks; or the caller's, on this controller's tool.
    try {
        collector_ = options_.collector_factory ? options_.collector_factory(tracker_, connector_) : own_collector();
        if (!collector_) throw std::logic_error("the collector factory answered no collector");
        collector_->start();
    } catch (...) {
        collector_.reset();
        if (own_tracker_) {
            try {
                tracker_->close();
            } catch (const std::exception&) {
                // The start's own failure is the one to report.
            }
        }
        throw;
    }
}

std::shared_ptr<AcquisitionCollector> WebController::own_collector() {
    ConnectorOptions collector_tool;
    collector_tool.clock = clock_;
    CollectorOptions collector_options;
    collector_options.reader = std::make_shared<CharacterReader>();
    collector_options.clock = clock_;
    collector_options.sender = [this](const std::string& phrase, const std::function<void(const std::string&)>& prepare,
                                      const std::function<void()>& check) {
        return identity_chat_send(phrase, prepare, check);
    };
    collector_options.input_ready = [this] { return identity_input_ready(); };
    collector_options.identity_options = [this] {
        const json settings = identity_settings();
        return IdentityOptions{settings["automatic"].get<bool>(), settings["message"].get<std::string>()};
    };
    return std::make_shared<AcquisitionCollector>(
        tracker_, std::make_shared<Connector>(connector_->path(), collector_tool), std::move(collector_options));
}

WebController::~WebController() {
    std::thread worker;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        job_slot_->stop_service();
        if (chat_) chat_->close_sender();
        worker = job_slot_->take_worker();
        cancel_reads();
    }
    identity_->end();
    // The background reads write into members below: they end first.
    join_reads();
    // The collector's hooks call into this controller: it ends first, and
    // its thread closes the tracker as it ends.
    const bool had_collector = collector_ != nullptr;
    if (collector_) {
        collector_->stop();
        collector_.reset();
    }
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
    if (own_tracker_ && tracker_ && !had_collector) {
        try {
            tracker_->close();
        } catch (const std::exception&) {
            // Closing marks a gap; a failure there must not end the engine.
        }
    }
}

void WebController::seed_status_ring() {
    // The page sees the recent history after a restart: the newest rows of
    // the basic stream, kept in their display-log form, oldest first.
    Page page;
    try {
        page = store_->read_logs("", 0, static_cast<long long>(STATUS_RING_SIZE), "basic");
    } catch (const std::exception&) {
        // A display log that cannot be read never stops the engine: the ring
        // starts empty and the log's own storage warning tells the page.
        return;
    }
    for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) status_board_.keep(json(*it));
}

void WebController::stop_work_hooks() {
    std::lock_guard lock(lock_);
    work_hooks_ = false;
}

bool WebController::engine_update_locked() const {
    std::lock_guard lock(lock_);
    return engine_update_locked_;
}

// ---- the one entry ----

json WebController::request(const std::string& action, const json& payload) {
    try {
        const ActionHandler* handler = rows_.find(action);
        if (!handler) refuse(MSG_UNSUPPORTED_REQUEST);
        const json empty = json::object();
        const json& body = payload.is_null() ? empty : payload;
        if (!body.is_object()) refuse(MSG_PAYLOAD_NOT_OBJECT);
        check_payload_value(body, 0);
        if (payload_characters(body) > MAX_PAYLOAD_CHARACTERS) refuse(MSG_PAYLOAD_TOO_LARGE);
        {
            std::lock_guard lock(lock_);
            if (closed_) refuse(MSG_CLOSING);
        }
        // The handler gets the caller's payload read-only; one that keeps it copies it.
        json result = (*handler)(body);
        check_result_value(result);
        return {{"ok", true}, {"data", std::move(result)}};
    } catch (const std::exception& ex) {
        return failure_envelope(request_error_code(ex), request_error_message(ex));
    } catch (...) {
        return failure_envelope("operation_failed", "unknown failure");
    }
}

// ---- status line, display log, lights ----

std::string WebController::status() const { return status_board_.text(); }

void WebController::set_status(std::string text) {
    const base::WallTime now = clock_->utc_now();
    status_board_.set(std::move(text), base::iso_local_seconds(now, base::local_utc_offset(now)));
}

void WebController::record(const std::string& message, std::string_view event) {
    try {
        store_->log(message, nlohmann::ordered_json{{"event", event}});
    } catch (const std::exception& ex) {
        // A job never stops because its log row could not be written.
        set_status(std::string(MSG_RECORD_FAILED) + ex.what());
    }
}

json WebController::status_ring() const { return status_board_.ring(); }

json WebController::health() const {
    std::lock_guard lock(lock_);
    return health_->lights();
}

bool WebController::busy() const {
    std::lock_guard lock(lock_);
    return job_slot_->busy();
}

bool WebController::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

// ---- engine hooks ----

json WebController::engine_initialize() { return {{"ready", true}}; }

json WebController::engine_stop_reset() {
    std::lock_guard lock(lock_);
    if (!engine_update_locked_) {
        // Once per update: lock new work out and stop the running job.
        engine_update_locked_ = true;
        reset_done_ = false;
        chat_->close_sender();
        job_slot_->stop_service();
        cancel_reads();
        set_status(std::string(STATUS_UPDATE_STOPPING));
    }
    return engine_reset_status();
}

json WebController::engine_reset_status() {
    std::lock_guard lock(lock_);
    if (!engine_update_locked_) refuse(MSG_RESET_FIRST);
    // The reset waits for the job's last write; it never runs beside it.
    if (job_slot_->busy() || job_slot_->worker_running() || quests_->reading() || maps_->running() || chat_->sending()) {
        return {{"ready", false}, {"message", std::string(MSG_WAITING_FOR_JOB_END)}};
    }
    if (!reset_done_) {
        const json reset = job_slot_->finish_task_reset();
        if (!reset.value("reset", false)) {
            const std::string text = reset.value("error", std::string());
            throw MiniError(text.empty() ? std::string(MSG_RESET_FAILED) : text);
        }
        runtime_->invalidate_preparation(std::string(STATUS_RECHECK_ASPECT));
        reset_done_ = true;
    }
    return {{"ready", true}, {"reset", true}};
}

json WebController::engine_finish_update() {
    std::lock_guard lock(lock_);
    if (engine_update_locked_) {
        if (!reset_done_) refuse(MSG_RESET_PENDING);
        chat_->rebuild_sender();
        engine_update_locked_ = false;
        reset_done_ = false;
    }
    set_status(std::string(STATUS_UPDATE_FINISHED));
    return {{"ready", true}, {"restarted", false}};
}

namespace {

namespace fs = std::filesystem;

// Keeps the user's rules file as a new, synced sibling
// `execution.before-update-<UTC>.json` (a taken name gets -2, -3, ...;
// nothing is ever overwritten); answers its path.
fs::path keep_user_rules(const fs::path& user, const std::string& bytes, base::WallTime now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string stem = std::string("execution.before-update-") + stamp;
    for (int n = 1;; ++n) {
        const fs::path candidate = user.parent_path() / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
        try {
            platform::NewFile file(plain_data_file(candidate));
            file.write(bytes);
            file.sync();
            file.close();
        } catch (const std::system_error& ex) {
            if (ex.code() == std::errc::file_exists) continue;
            throw;
        }
        base::sync_directory(user.parent_path());
        return candidate;
    }
}

}  // namespace

json WebController::engine_apply_rules(const json& document) {
    std::lock_guard lock(lock_);
    if (!engine_update_locked_ || !reset_done_) refuse(MSG_RULES_NEED_RESET);
    const fs::path user = plain_data_file(rules_->path());
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(user, ec));
    std::string previous;
    fs::path backup;
    if (existed) {
        // A package never silently replaces the user's own rules: without a
        // kept copy nothing changes.
        try {
            previous = base::read_file(user);
            backup = keep_user_rules(user, previous, clock_->utc_now());
        } catch (const std::exception& ex) {
            throw MiniError(std::string(MSG_RULES_BACKUP_FAILED) + ex.what());
        }
    }
    ReloadResult result;
    std::string failure;
    try {
        result = rules_->install(document);
        // No job runs while the update holds the controller: adopt now,
        // through the coordinate runtime as every adoption goes.
        if (result.error.empty() && result.pending) {
            result = rules_->refresh(true, true, [this](const RuleSnapshotPtr& candidate) {
                return settings_->prepare_rules(candidate, true);
            });
        }
        if (!result.error.empty()) failure = result.error;
        else if (result.pending) failure = std::string(MSG_RULES_NOT_APPLIED);
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    if (!failure.empty()) {
        if (existed) {
            base::write_file_atomic(user, previous);
        } else {
            fs::remove(user, ec);
        }
        rules_->refresh(true, true);
        throw MiniError(failure);
    }
    if (existed) {
        store_->log(std::string(LOG_RULES_BACKUP) + backup.string(),
                    nlohmann::ordered_json{{"event", "rules_backup"}, {"path", backup.string()}});
    }
    return {{"changed", result.changed},
            {"revision", result.revision},
            {"geometry_changed", result.geometry_changed},
            {"pending", false},
            {"backup", existed ? json(backup.string()) : json()}};
}

json WebController::close(base::Seconds timeout) {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        chat_->close_sender();
        job_slot_->stop_service();
        cancel_reads();
    }
    // The identification reads only; it is cancelled and joined before the
    // collector it hands its result to ends.
    identity_->end();
    // Without the lock: the collector's hooks, the worker's last step and the
    // background reads' last checks take it.
    join_reads();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(timeout, base::Seconds{0.0}));
    bool collector_ended = true;
    if (collector_) {
        collector_->stop();
        // The collector closes the tracker when its thread ends.
        collector_ended = collector_->wait_stopped(wait);
    }
    const bool worker_ended = wait_worker(timeout);
    {
        std::lock_guard lock(lock_);
        if (!collector_ && own_tracker_ && tracker_) tracker_->close();
        const bool chat_idle = !chat_->sending();
        return {{"worker_stopped", worker_ended && !job_slot_->busy() && chat_idle},
                {"collector_stopped", collector_ended}};
    }
}

}  // namespace mini_torvek
