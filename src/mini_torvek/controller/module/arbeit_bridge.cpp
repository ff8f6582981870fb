#include "mini_torvek/controller/module/arbeit_bridge.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/idleness.hpp"
#include "mini_torvek/window/timing.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/ui/paths.hpp"

namespace mini_torvek {

using json = nlohmann::json;

namespace arbeit_bridge_detail {

std::string text_or_dash(const json& value) { return value.is_null() ? std::string("-") : torvek2::value_text(value); }

// The current node as the page names it: its operation, its step and
// objective, and the objective's own text; nothing past the last node.
json node_summary(const json& node) {
    if (!node.is_object()) return nullptr;
    const json& objective = torvek2::value_of(torvek2::value_of(node, "params"), "objective");
    return {{"id", torvek2::value_of(node, "id")},
            {"op", torvek2::value_of(node, "op")},
            {"step_id", torvek2::value_of(node, "step_id")},
            {"objective_index", torvek2::value_of(node, "objective_index")},
            {"objective", torvek2::value_of(objective, "text")}};
}

// Clears the published session on every exit.
struct Published {
    Published(ArbeitControllerView& c, torvek2::PreparationSession& s) : controller(c) { controller.set_quest_session(&s); }
    ~Published() { controller.set_quest_session(nullptr); }
    ArbeitControllerView& controller;
};

}  // namespace arbeit_bridge_detail

namespace ab = arbeit_bridge_detail;

std::vector<std::int64_t> supported_arbeit_quests(const std::filesystem::path& engine_root) {
    std::vector<std::int64_t> ids;
    const json catalog = torvek2::load_catalog(engine_root);
    for (const json& quest : torvek2::array_or_empty(torvek2::value_of(catalog, "quests"))) {
        if (const auto id = torvek2::integer_field(quest, "id")) ids.push_back(*id);
    }
    return ids;
}

std::vector<std::int64_t> supported_arbeit_quests() { return supported_arbeit_quests(torvek2::paths::root()); }

std::function<bool(const json&)> supported_quest_lookup(std::function<std::filesystem::path()> engine_root) {
    // The catalog is read at the first question, not when the lookup is
    // made: an engine starts even where the quest data cannot be read, and
    // that failure reaches the action that asked (and the next one tries again).
    struct Listed {
        std::mutex mutex;
        std::optional<std::set<std::int64_t>> ids;  // guarded by mutex
    };
    auto listed = std::make_shared<Listed>();
    return [listed, engine_root = std::move(engine_root)](const json& quest_id) {
        if ((!quest_id.is_number_integer() && !quest_id.is_number_unsigned()) || quest_id.is_boolean()) return false;
        std::lock_guard lock(listed->mutex);
        if (!listed->ids) {
            const std::vector<std::int64_t> ids = supported_arbeit_quests(engine_root());
            listed->ids.emplace(ids.begin(), ids.end());
        }
        return listed->ids->contains(quest_id.get<std::int64_t>());
    };
}

std::function<bool(const json&)> supported_quest_lookup(const std::filesystem::path& engine_root) {
    return supported_quest_lookup([engine_root] { return engine_root; });
}

std::function<bool(const json&)> supported_quest_lookup() {
    return supported_quest_lookup([] { return torvek2::paths::root(); });
}

bool arbeit_inputs_recorded(const std::filesystem::path& data_root, const json& row) {
    namespace fs = std::filesystem;
    const std::string item_id = torvek2::value_text(torvek2::value_of(row, "id"));
    // Only a plain name can be an item's folder; anything else is kept.
    if (item_id.empty() || item_id.find_first_not_of("0123456789abcdef") != std::string::npos) return true;
    const fs::path folder = data_root / ARBEIT_QUESTS_FOLDER / item_id;
    const fs::path ledger = folder / torvek2::INPUT_LEDGER_FILE;
    std::error_code ec;
    const fs::file_type found = fs::symlink_status(ledger, ec).type();
    if (found == fs::file_type::not_found) {
        // No ledger: the session never came to its input, unless something
        // other than the item's own folder stands in its place.
        const fs::file_type place = fs::symlink_status(folder, ec).type();
        return place != fs::file_type::not_found && place != fs::file_type::directory;
    }
    if (found != fs::file_type::regular) return true;
    try {
        return !torvek2::InputLedger(ledger).empty();
    } catch (const std::exception&) {
        return true;
    }
}

json run_arbeit(ArbeitControllerView& controller, AutomationService& service, const json& row,
                const ArbeitSessionConfigure& configure) {
    const std::string item_id = torvek2::value_text(torvek2::value_of(row, "id"));
    const json& payload = torvek2::value_of(row, "payload");
    const json mission = torvek2::value_of(payload, "mission");
    const std::filesystem::path cli = controller.cli_path();
    // The item id is user-editable state: only one plain, link-free name.
    const std::filesystem::path storage = contained_directory(controller.data_root() / ARBEIT_QUESTS_FOLDER, {item_id});

    torvek2::PreparationOptions options;
    options.engine_root = torvek2::paths::root();
    options.storage = storage;
    options.selected_quest = mission.is_object() ? mission : json::object();
    options.cli_path = cli.string();
    options.game_path = (cli.parent_path() / "MabinogiMobile.exe").string();
    options.bag_policy = torvek2::value_of(payload, "bag_policy");
    options.input_interval_seconds = controller.coordinate_interval_seconds();
    options.foreground_idle_seconds = [&controller] { return base::Seconds{controller.input_resume_delay_seconds()}; };
    options.clock = &service.clock();
    if (configure) configure(options);

    torvek2::PreparationSession session(std::move(options));
    // Cleared before the session closes, so the host never reaches a closed one.
    struct Closer {
        torvek2::PreparationSession& s;
        ~Closer() { s.close(); }
    } closer{session};
    ab::Published published(controller, session);

    service.check();
    const std::optional<std::int64_t> quest_id = torvek2::integer_field(mission, "quest_id");
    if (!quest_id) throw std::invalid_argument(std::string(torvek2::MSG_EXACT_QUEST_ID));
    json report = session.request_start(*quest_id, true);
    const std::string title = torvek2::text_field(mission, "quest_title").value_or(std::to_string(*quest_id));
    json last_progress;
    // What counts as the run moving: its node, its status and the input it
    // waits on; a wait whose reason changes but that sends nothing is not.
    json last_mark;
    base::MonoTime moved_at = service.clock().monotonic_now();
    const std::chrono::seconds stall_limit = controller.stall_limit();
    while (true) {
        if (service.stop_token().stop_requested() || controller.queue_cancelled()) {
            session.signal_stop();
            throw Cancelled(MSG_ARBEIT_CANCELLED);
        }
        const json& execution = torvek2::value_of(report, "execution");
        const std::string status = torvek2::value_text(torvek2::value_of(execution, "status"));
        std::string detail = torvek2::value_text(torvek2::value_of(execution, "reason"));
        if (detail.empty() || torvek2::value_of(execution, "reason").is_null()) detail = status.empty() ? "상태 확인" : status;
        const json progress = {{"cursor", torvek2::value_of(execution, "cursor")},
                               {"node_count", torvek2::value_of(execution, "node_count")},
                               {"status", status},
                               {"reason", detail},
                               {"node", ab::node_summary(torvek2::value_of(execution, "node"))},
                               {"journal", torvek2::value_of(report, "journal")}};
        if (progress != last_progress) {
            controller.update_item(item_id, ItemStatus::running, detail, progress);
            service.status(title + " · " + ab::text_or_dash(progress["cursor"]) + "/" + ab::text_or_dash(progress["node_count"]) +
                           " · " + detail);
            last_progress = progress;
        }
        if (status == "complete") {
            return {{"state", "complete"},
                    {"quest_id", *quest_id},
                    {"completion_basis", "current_owned_quest_effect"},
                    {"journal", session.journal() ? session.journal()->string() : std::string()}};
        }
        if (!torvek2::observation_can_progress(report)) {
            throw MiniError(std::string(MSG_ARBEIT_STOPPED_PREFIX) + detail + std::string(MSG_ARBEIT_STOPPED_SUFFIX));
        }
        const json& pending = torvek2::value_of(execution, "pending");
        const json mark = {execution.value("cursor", json()), status, torvek2::value_of(pending, "operation_id")};
        if (mark != last_mark) {
            last_mark = mark;
            moved_at = service.clock().monotonic_now();
        } else if (service.clock().monotonic_now() - moved_at >= stall_limit) {
            session.pause(std::string(ARBEIT_STALLED_REASON));
            throw MiniError(std::string(MSG_ARBEIT_STOPPED_PREFIX) + std::string(ARBEIT_STALLED_REASON) + ": " + detail +
                            std::string(MSG_ARBEIT_STOPPED_SUFFIX));
        }
        if (!service.clock().sleep_for(std::chrono::seconds(1), service.stop_token()) || service.stop_token().stop_requested()) {
            session.signal_stop();
            throw Cancelled(MSG_ARBEIT_CANCELLED_WAITING);
        }
        report = session.advance();
    }
}

// ---- the controller's side ----

struct ArbeitBridge::Published {
    // Guards the members below. Held while a stop or a chat key uses the
    // session's adapter, so the worker clears the session only between uses.
    std::mutex mutex;
    torvek2::PreparationSession* session = nullptr;
    std::shared_ptr<const void> item;                 // new for every published session
    torvek2::WindowsInputAdapter* adapter = nullptr;  // the armed adapter `lease` wraps
    std::shared_ptr<QuestInputAdapter> lease;
};

namespace arbeit_bridge_detail {

// The running quest item's armed adapter as the chat approval uses it. Every
// call checks under the bridge's lock that the same item still holds the
// same adapter; the worker keeps that adapter alive until it clears the item.
class PublishedInput final : public QuestInputAdapter {
public:
    PublishedInput(std::shared_ptr<ArbeitBridge::Published> published, std::shared_ptr<const void> item,
                   torvek2::WindowsInputAdapter* adapter)
        : published_(std::move(published)), item_(std::move(item)), adapter_(adapter) {}

    bool armed() const override {
        bool armed = false;
        use([&](torvek2::WindowsInputAdapter& a) { armed = a.armed() && !a.stopped() && !a.dry_run(); });
        return armed;
    }
    std::uintptr_t window_handle() const override { return bound() ? bound()->hwnd : 0; }
    std::uint32_t window_pid() const override { return bound() ? bound()->pid : 0; }
    json client_rect() const override {
        const auto window = bound();
        return window ? json(window->client_rect) : json();
    }
    void guard() override {
        if (!use([](torvek2::WindowsInputAdapter& a) { a.guard(); }))
            throw MiniError(MSG_APPROVAL_OWNER_CHANGED);
    }
    json send(const json& command, const std::string& operation_id) override {
        // The approval's record in the adapter's own field names.
        json fields = {{"kind", command.value("kind", json())},
                       {"key", command.value("key", json())},
                       {"target_id", command.value("target", json())},
                       {"evidence_ref", command.value("evidence", json())},
                       {"expected_rect", command.value("expected_rect", json())}};
        const torvek2::InputCommand input = torvek2::InputCommand::from_fields(fields);
        json receipt;
        if (!use([&](torvek2::WindowsInputAdapter& a) { receipt = a.send(input, operation_id); })) {
            throw MiniError(MSG_APPROVAL_OWNER_CHANGED);
        }
        return receipt;
    }

private:
    // Runs `action` on the adapter while this item still holds it.
    template <class Action>
    bool use(Action&& action) const {
        std::lock_guard lock(published_->mutex);
        if (published_->item != item_ || published_->adapter != adapter_) return false;
        action(*adapter_);
        return true;
    }
    std::optional<torvek2::WindowSnapshot> bound() const {
        std::optional<torvek2::WindowSnapshot> window;
        use([&](torvek2::WindowsInputAdapter& a) { window = a.bound_window(); });
        return window;
    }

    std::shared_ptr<ArbeitBridge::Published> published_;
    std::shared_ptr<const void> item_;
    torvek2::WindowsInputAdapter* adapter_;
};

// The integrated controller as the bridge sees it.
class ControllerView final : public ArbeitControllerView {
public:
    ControllerView(IntegratedController& controller, ArbeitBridge& bridge) : controller_(controller), bridge_(bridge) {}
    std::filesystem::path data_root() override { return controller_.data_root(); }
    std::filesystem::path cli_path() override { return controller_.connector().path(); }
    void update_item(const std::string& id, ItemStatus state, const std::string& detail,
                     const json& progress) override {
        controller_.execution_queue().update(id, state, detail, &progress);
    }
    bool queue_cancelled() override { return controller_.execution_queue().cancel_requested(); }
    // An assistant item's job reads its own saved settings here: the
    // worker runs under their view of the Store.
    double coordinate_interval_seconds() override { return timing::coordinate_interval(&controller_.store()).count(); }
    double input_resume_delay_seconds() override {
        return mini_torvek::input_resume_delay_seconds(&controller_.store()).count();
    }
    void set_quest_session(torvek2::PreparationSession* session) override { bridge_.publish(session); }

private:
    IntegratedController& controller_;
    ArbeitBridge& bridge_;
};

}  // namespace arbeit_bridge_detail

ArbeitBridge::ArbeitBridge(ArbeitSessionConfigure configure)
    : configure_(std::move(configure)), published_(std::make_shared<Published>()) {}

ArbeitBridge::~ArbeitBridge() = default;

std::shared_ptr<ArbeitBridge> ArbeitBridge::install(IntegratedOptions& options, ArbeitSessionConfigure configure) {
    auto bridge = std::make_shared<ArbeitBridge>(std::move(configure));
    options.quest_bridge = [bridge](IntegratedController& controller, AutomationService& service, const json& row) {
        return bridge->run(controller, service, row);
    };
    options.stop_quest_session = [bridge] { bridge->stop_session(); };
    options.web.quest_input = [bridge] { return bridge->input_owner(); };
    if (!options.supported_quest) options.supported_quest = supported_quest_lookup();
    if (!options.quest_inputs_recorded) options.quest_inputs_recorded = arbeit_inputs_recorded;
    return bridge;
}

json ArbeitBridge::run(IntegratedController& controller, AutomationService& service, const json& row) {
    ab::ControllerView view(controller, *this);
    return run_arbeit(view, service, row, configure_);
}

void ArbeitBridge::publish(torvek2::PreparationSession* session) {
    std::lock_guard lock(published_->mutex);
    published_->session = session;
    published_->item = session ? std::make_shared<int>(0) : nullptr;
    published_->adapter = nullptr;
    published_->lease.reset();
}

void ArbeitBridge::stop_session() {
    std::lock_guard lock(published_->mutex);
    if (published_->session) published_->session->signal_stop();
}

QuestInputOwner ArbeitBridge::input_owner() {
    std::lock_guard lock(published_->mutex);
    Published& p = *published_;
    torvek2::WindowsInputAdapter* adapter = p.session ? p.session->armed_adapter() : nullptr;
    if (!adapter) return {};
    if (p.adapter != adapter || !p.lease) {
        p.adapter = adapter;
        p.lease = std::make_shared<ab::PublishedInput>(published_, p.item, adapter);
    }
    return {p.item, p.lease};
}

}  // namespace mini_torvek
