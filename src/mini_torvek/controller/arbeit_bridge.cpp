#include "mini_torvek/controller/arbeit_bridge.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/window/automation.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/paths.hpp"

namespace mini_torvek {

using json = nlohmann::json;

namespace arbeit_bridge_detail {

std::string text_or_dash(const json& value) { return value.is_null() ? std::string("-") : torvek2::value_text(value); }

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

json run_arbeit(ArbeitControllerView& controller, AutomationService& service, const json& row,
                const std::function<void(torvek2::PreparationOptions&)>& configure) {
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
    ab::Published published(controller, session);
    struct Closer {
        torvek2::PreparationSession& s;
        ~Closer() { s.close(); }
    } closer{session};

    service.check();
    const std::optional<std::int64_t> quest_id = torvek2::integer_field(mission, "quest_id");
    if (!quest_id) throw std::invalid_argument(std::string(torvek2::MSG_EXACT_QUEST_ID));
    json report = session.request_start(*quest_id, true);
    const std::string title = torvek2::text_field(mission, "quest_title").value_or(std::to_string(*quest_id));
    json last_progress;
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
        if (!service.clock().sleep_for(std::chrono::seconds(1), service.stop_token()) || service.stop_token().stop_requested()) {
            session.signal_stop();
            throw Cancelled(MSG_ARBEIT_CANCELLED_WAITING);
        }
        report = session.advance();
    }
}

}  // namespace mini_torvek
