#include "mini_torvek/controller/queue_end.hpp"

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/queue_commands.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

std::string member_text(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

bool unbounded(const json& payload) {
    switch (record_kind(payload)) {
        case Kind::fishing:
            return true;
        case Kind::gather:
            return payload.value("mode", json()) == "infinite";
        case Kind::processing:
            return !payload.contains("goal_kind") || payload["goal_kind"] == "infinite";
        case Kind::life_queue:
            return payload.value("repeat", json()) == true;
        case Kind::dungeon: {
            const std::string mode = member_text(payload, "mode");
            return mode == "until_stopped" || mode.find("infinite") != std::string::npos;
        }
        case Kind::quick: {
            const std::string action = member_text(payload, "action");
            return action == "gather" || action == "fishing";
        }
        default:
            return false;
    }
}

json row_receipts(CommandHost& host, const std::string& id) {
    const json record = host.execution_queue().snapshot();
    for (const json& item : record.value("items", json::array())) {
        if (item.is_object() && item.value("id", json()) == id) {
            return item.contains("receipts") && item["receipts"].is_object() ? item["receipts"] : json::object();
        }
    }
    return json::object();
}

}  // namespace

json configure_queue_end(const json& payload, const json& choice) {
    json out = payload;
    const json end = choice.is_null() ? json{{"mode", "native"}} : choice;
    const std::string mode = member_text(end, "mode");
    const Kind kind = record_kind(payload);
    if (kind == Kind::nightmare_drill) {
        const bool only_kind = payload.is_object() && payload.size() == 1;
        if (!only_kind || mode != "native") throw MiniError(MSG_END_NIGHTMARE);
        out["_queue_end"] = {{"mode", "native"}};
        return out;
    }
    if (mode != "native" && mode != "count" && mode != "seconds" && mode != "user_stop") {
        throw MiniError(MSG_END_MODE);
    }
    std::int64_t value = 0;
    if (mode == "count" || mode == "seconds") {
        const json v = end.value("value", json());
        const bool whole = (v.is_number_integer() || v.is_number_unsigned()) && !v.is_boolean();
        if (!whole || (v.is_number_unsigned() && v.get<std::uint64_t>() > MAX_QUEUE_END_VALUE)) {
            throw MiniError(MSG_END_VALUE);
        }
        value = v.get<std::int64_t>();
        if (value < 1 || value > MAX_QUEUE_END_VALUE) throw MiniError(MSG_END_VALUE);
    }
    if (mode == "native" && unbounded(payload)) throw MiniError(MSG_END_UNBOUNDED);
    if (mode == "count") {
        if (kind == Kind::gather) {
            out["mode"] = "actions";
            out["goal"] = value;
            out["output_item"] = "";
        } else if (kind == Kind::processing) {
            out["goal_kind"] = "runs";
            out["goal"] = value;
        } else if (kind == Kind::dungeon) {
            out["mode"] = member_text(payload, "mode").starts_with("free") ? "free_count" : "count";
            out["repetitions"] = value;
        } else if (kind == Kind::fishing) {
            out["_fishing_goal"] = value;
        } else if (kind == Kind::life_queue) {
            out["repeat"] = true;
            out["_max_passes"] = value;
        } else if (value != 1 || kind == Kind::quick || kind == Kind::music_queue || kind == Kind::music_action) {
            throw MiniError(MSG_END_COUNT_UNSUPPORTED);
        }
    }
    out["_queue_end"] = end;
    return out;
}

json run_bounded(CommandHost& host, AutomationService& service, const json& row,
                 const std::function<json(AutomationService&)>& operation, const std::function<bool()>& finish_requested) {
    const json payload = row.value("payload", json::object());
    const json end = payload.value("_queue_end", json::object());
    const std::string mode = member_text(end, "mode");
    if (mode != "seconds" && mode != "user_stop") return operation(service);

    const std::string id = member_text(row, "id");
    const json before = row_receipts(host, id);
    const json clock_record = before.value("queue-clock", json::object());
    const double previous = clock_record.value("elapsed_seconds", 0.0);
    bool stopping = clock_record.value("end_requested", false) == true;
    const double limit = mode == "seconds" ? end.value("value", 0.0) : 0.0;
    base::Clock& clock = service.clock();
    const base::MonoTime start = clock.monotonic_now();
    const auto elapsed = [&] {
        return previous + std::chrono::duration<double>(clock.monotonic_now() - start).count();
    };

    struct Exit {
        CommandHost& host;
        AutomationService& service;
        const std::string& id;
        const std::function<double()> elapsed;
        const bool& stopping;
        ~Exit() {
            service.set_check_bound({});
            try {
                json receipts = row_receipts(host, id);
                receipts["queue-clock"] = {{"elapsed_seconds", elapsed()}, {"end_requested", stopping}};
                host.execution_queue().receipts(id, receipts);
            } catch (const std::exception&) {
                // The item keeps the clock it had; the job's own outcome stands.
            }
        }
    } exit{host, service, id, elapsed, stopping};

    service.set_check_bound([&] {
        if (stopping || (finish_requested && finish_requested()) || (mode == "seconds" && elapsed() >= limit)) {
            throw QueueEndRequested(std::string(QUEUE_END_REACHED));
        }
    });
    try {
        service.check();
        return operation(service);
    } catch (const QueueEndRequested&) {
        stopping = true;
        service.set_check_bound({});
        if (auto* tool = service.connector()) {
            tool->bind_observation([&service] { service.check(); },
                                   [&service](const std::string& text) { service.status(text); });
        }
        return finish_effect(host, service, row);
    }
}

json finish_effect(CommandHost& host, AutomationService& service, const json& row) {
    // A finish that came before the job bound itself to the game (as it
    // started): the item's stop still belongs to the game's process, found
    // read-only as a command item finds it.
    if (!service.window()) service.attach_window(std::make_shared<ReadOnlyGameWindow>(service.clock()));
    CommandRun run(host, service, row);
    Connector& tool = host.command_tool();
    json activity = tool.read_activity();
    if (!idle_activity(activity)) {
        const auto button = detail::flag(activity, "MainButtonState", "Mode");
        if (!detail::field_blockers(activity).empty() || !button || *button != "Stop") {
            throw MiniError(MSG_FINISH_CANNOT_STOP);
        }
        run.once("queue-stop", [&] { return tool.stop_action(); }, activity);
        activity = tool.read_activity();
        if (!idle_activity(activity)) run.pending(UNPROVEN_FINISH_IDLE);
    }
    run.pause();
    if (!idle_activity(tool.read_activity())) run.pending(UNPROVEN_FINISH_KEPT);
    const json payload = row.value("payload", json::object());
    return {{"state", "complete"},
            {"reason", std::string(REASON_QUEUE_END)},
            {"end_condition", payload.value("_queue_end", json::object())},
            {"completion_basis", "explicit_end_and_observed_idle"}};
}

}  // namespace mini_torvek
