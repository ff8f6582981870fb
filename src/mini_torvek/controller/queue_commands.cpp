#include "mini_torvek/controller/queue_commands.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

std::string text_field(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

// The row as the running queue stores it now.
json stored_row(OperationQueue& queue, const std::string& id) {
    const json record = queue.snapshot();
    for (const json& item : record.value("items", json::array())) {
        if (item.is_object() && item.value("id", json()) == id) return item;
    }
    throw MiniError(MSG_QUEUE_NO_ITEM);
}

// Each row as JSON text with sorted keys, non-ASCII kept.
std::multiset<std::string> row_texts(const json& rows) {
    std::multiset<std::string> out;
    for (const json& row : rows) out.insert(base::dump_canonical(row, base::CanonicalStyle{true, false, -1}));
    return out;
}

json rows_of(const json& answer) {
    if (answer.is_array()) return answer;
    if (answer.is_object()) {
        for (const char* key : {"rows", "items", "Items", "works"}) {
            if (answer.contains(key) && answer[key].is_array()) return answer[key];
        }
    }
    return json::array();
}

}  // namespace

std::string status_character_id(const json& status) {
    return status.is_object() && status.contains("identity") ? text_field(status["identity"], "character_id") : "";
}

bool idle_activity(const json& activity) {
    if (!activity.is_object()) return false;
    if (!detail::field_blockers(activity).empty() || !detail::activity_idle(activity)) return false;
    const auto button = detail::flag(activity, "MainButtonState", "Mode");
    if (!button || !button->is_string()) return false;
    const std::string state = button->get<std::string>();
    if (state != "Compass" && state != "Interaction" && state != "Combat" && state != "Fishing") return false;
    const auto playing = detail::flag(activity, "IsPlaying", "Performance");
    return !(playing && *playing == true);
}

// ---- the run ----

CommandRun::CommandRun(CommandHost& host, AutomationService& service, const json& row)
    : host_(host),
      service_(service),
      own_row_(std::make_unique<json>(row)),
      own_receipts_(std::make_unique<json>()),
      row_(*own_row_),
      id_(text_field(row, "id")),
      receipts_(*own_receipts_) {
    const json stored = stored_row(host_.execution_queue(), id_);
    receipts_ = stored.contains("receipts") && stored["receipts"].is_object() ? stored["receipts"] : json::object();
    owner();
}

CommandRun::~CommandRun() = default;

void CommandRun::owner() {
    const std::string character = status_character_id(host_.identity_status());
    const auto& window = service_.window();
    const std::uint32_t pid = window ? window->pid() : 0;
    if (character.empty() || pid == 0) throw MiniError(MSG_OWNER_UNKNOWN);
    const json current = {{"character_id", character}, {"pid", pid}};
    if (receipts_.contains("command-owner")) {
        const json& stored = receipts_["command-owner"];
        if (!stored.is_object() || stored.value("character_id", json()) != current["character_id"] ||
            stored.value("pid", json()) != current["pid"]) {
            throw MiniError(MSG_OWNER_CHANGED);
        }
        return;
    }
    receipts_["command-owner"] = current;
    try {
        save();
    } catch (...) {
        receipts_.erase("command-owner");  // nothing is stored, so nothing is owned yet
        throw;
    }
}

void CommandRun::save() { host_.execution_queue().receipts(id_, receipts_); }

json CommandRun::once(const std::string& key, const std::function<json()>& send, const json& before) {
    owner();
    if (receipts_.contains(key)) return receipts_[key];
    service_.check();
    receipts_[key] = {{"status", "intent"}, {"before", before}, {"attempted", true}};
    try {
        save();
    } catch (...) {
        // An intent that is not stored was never one: nothing may be sent,
        // and nothing may later read as an unknown send.
        receipts_.erase(key);
        throw;
    }
    try {
        const json response = send();
        receipts_[key]["status"] = "returned";
        receipts_[key]["response"] = response;
        save();
    } catch (const std::exception& ex) {
        receipts_[key]["status"] = "unknown";
        receipts_[key]["error"] = ex.what();
        save();
        throw;
    }
    return receipts_[key];
}

json CommandRun::done(const std::string& key, const json& evidence) {
    owner();
    receipts_[key]["status"] = "complete";
    receipts_[key]["effect"] = evidence;
    save();
    return {{"state", "complete"}, {"reason", std::string(REASON_EFFECT_SEEN)}, {"effect", evidence}};
}

void CommandRun::pending(std::string_view reason) { throw MiniError(std::string(reason) + std::string(UNPROVEN_SUFFIX)); }

void CommandRun::pause() { service_.sleep(base::Seconds{1.0}); }

bool CommandRun::receipt_complete(const std::string& key) const {
    return receipts_.contains(key) && receipts_[key].is_object() && receipts_[key].value("status", json()) == "complete";
}

json CommandRun::performance() {
    const json activity = host_.command_tool().read_activity();
    const json record = activity.is_object() && activity.contains("Performance") ? activity["Performance"] : json();
    if (!record.is_object() || !record.contains("IsPlaying") || !record["IsPlaying"].is_boolean()) {
        throw ObservationUnavailable(MSG_PERFORMANCE_UNREADABLE);
    }
    return record;
}

bool CommandRun::equipped(const std::string& name) {
    const json rows = rows_of(host_.command_tool().instruments());
    const json* match = nullptr;
    int count = 0;
    for (const json& row : rows) {
        if (row.is_object() && row.value("Name", json()) == name) {
            match = &row;
            ++count;
        }
    }
    if (count != 1) throw MiniError(std::string(MSG_INSTRUMENT_NOT_UNIQUE) + name);
    if (match->contains("IsEquipped") && (*match)["IsEquipped"].is_boolean()) return (*match)["IsEquipped"].get<bool>();
    const json record = host_.command_tool().music_performance();
    if (!record.is_object() || !record.contains("InstrumentName") || !record["InstrumentName"].is_string()) {
        throw MiniError(MSG_INSTRUMENT_FIELDS);
    }
    return record["InstrumentName"] == name;
}

json CommandRun::instrument(const std::string& name, const std::string& key) {
    const bool before = equipped(name);
    if (receipt_complete(key)) return {{"state", "complete"}};
    if (!receipts_.contains(key)) {
        if (performance()["IsPlaying"] == true) throw MiniError(MSG_INSTRUMENT_WHILE_PLAYING);
        once(
            key,
            [&] {
                service_.check();
                return host_.command_tool().music_action("instrument", name);
            },
            {{"equipped", before}, {"name", name}});
    }
    if (equipped(name)) return done(key, {{"instrument", name}, {"equipped", true}});
    pending(std::string(UNPROVEN_INSTRUMENT) + name);
}

json CommandRun::score(const std::string& title, const std::string& key) {
    if (receipt_complete(key)) return {{"state", "complete"}};
    if (!receipts_.contains(key)) {
        const json before = performance();
        if (before["IsPlaying"] == true) throw MiniError(MSG_SCORE_WHILE_PLAYING);
        once(
            key,
            [&] {
                service_.check();
                return host_.command_tool().music_action("score", title);
            },
            before);
    }
    const json payload = row_.value("payload", json::object());
    const json end = payload.contains("_queue_end") ? payload["_queue_end"] : json();
    const bool native_end = !end.is_object() || end.value("mode", json("native")) == "native";
    for (;;) {
        service_.check();
        const json record = performance();
        if (record["IsPlaying"] == true) {
            if (record.value("MusicTitle", json()) != title) throw MiniError(MSG_SCORE_OTHER_TITLE);
            if (record.value("IsLoop", json(false)) == true && native_end) pending(UNPROVEN_SCORE_LOOP);
            if (receipts_[key].value("started", false) != true) {
                receipts_[key]["started"] = true;
                save();
            }
        } else {
            if (receipts_[key].value("started", false) == true) {
                return done(key, {{"score", title}, {"started", true}, {"IsPlaying", false}});
            }
            pending(std::string(UNPROVEN_SCORE_START) + title);
        }
        pause();
    }
}

json CommandRun::chat(const json& payload, const std::string& key) {
    if (receipt_complete(key)) return {{"state", "complete"}};
    const json text = payload.value("text", json());
    const json settings = payload.value("settings", json::object());
    if (!receipts_.contains(key)) {
        ChatMessages sender(host_.command_tool(), settings,
                            [this](const json& result) { host_.chat_event(result); }, &service_.clock());
        struct Close {
            ChatMessages& sender;
            ~Close() { sender.close(); }
        } close{sender};
        try {
            once(
                key,
                [&] {
                    return sender.send_text(text, true, [this] { service_.check(); },
                                            [this] { service_.before_game_input(); });
                },
                {{"text", text}, {"settings", settings}});
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            // Only a failed send leaves its receipt ("unknown"); what reached
            // the game is decided below. A failure before the intent was
            // stored (owner, guard, the save) ends the item as it is.
            if (!receipts_.contains(key)) throw;
        }
    }
    const json receipt = receipts_.at(key);
    const json response = receipt.is_object() ? receipt.value("response", json()) : json();
    const bool sent = response.is_object() && response.value("sent", false) == true &&
                      response.contains("sent_count") && response["sent_count"] == response.value("total_chunks", json());
    if (sent) {
        if (payload.value("identity_probe", false) == true && status_character_id(host_.identity_status()).empty()) {
            pending(UNPROVEN_PROBE_IDENTITY);
        }
        return done(key, {{"kind", "chat_send_acknowledged"},
                          {"chunks", response["sent_count"]},
                          {"meaning", std::string(CHAT_MEANING)}});
    }
    std::string reason = text_field(response, "reason");
    if (reason.empty()) reason = text_field(receipt, "error");
    if (reason.empty()) reason = std::string(CHAT_REASON_UNKNOWN);
    pending(std::string(UNPROVEN_CHAT) + reason);
}

json CommandRun::collect(const json& payload, const std::string& key) {
    if (receipt_complete(key)) return {{"state", "complete"}};
    const std::string group = text_field(payload, "group");
    std::vector<std::string> names;
    const auto groups = shared_catalog().recipes_by_group();
    for (auto entry = groups.begin(); entry != groups.end(); ++entry) {
        if (entry.key() != group || !entry.value().contains("recipes")) continue;
        for (const auto& recipe : entry.value()["recipes"]) {
            if (recipe.contains("name") && recipe["name"].is_string()) names.push_back(recipe["name"].get<std::string>());
        }
    }
    const auto named = [&](const json& row) {
        const std::string display = text_field(row, "DisplayName");
        return std::find(names.begin(), names.end(), display) != names.end();
    };
    Connector& tool = host_.command_tool();
    if (!receipts_.contains(key)) {
        tool.require_command("complete_altering_work");
        const json rows = rows_of(tool.altering_works());
        std::set<std::string> facilities;
        for (const json& row : rows) {
            if (row.is_object() && named(row)) facilities.insert(text_field(row, "FacilityName"));
        }
        if (facilities.size() != 1) throw MiniError(MSG_FACILITY_NOT_UNIQUE);
        const std::string facility = *facilities.begin();
        json completed = json::array();
        for (const json& row : rows) {
            if (row.is_object() && text_field(row, "FacilityName") == facility && row.value("IsCompleted", false) == true) {
                completed.push_back(row);
            }
        }
        if (completed.empty()) throw MiniError(MSG_NOTHING_TO_COLLECT);
        const json argument = {{"displayName", completed[0].value("DisplayName", json())}};
        once(
            key,
            [&] {
                return tool.call("complete_altering_work", CliArgument::object(nlohmann::ordered_json(argument)),
                                 std::chrono::seconds(25));
            },
            {{"facility", facility}, {"completed", completed}});
    }
    const json before = receipts_[key].value("before", json::object());
    const std::string facility = text_field(before, "facility");
    const json completed = before.value("completed", json::array());
    json now = json::array();
    for (const json& row : rows_of(tool.altering_works())) {
        if (row.is_object() && text_field(row, "FacilityName") == facility) now.push_back(row);
    }
    const auto was = row_texts(completed);
    const auto is = row_texts(now);
    bool common = false;
    for (const auto& text : was) common = common || is.contains(text);
    if (!common) return done(key, {{"facility", facility}, {"completed_rows_removed", completed.size()}});
    pending(UNPROVEN_COLLECT);
}

json CommandRun::quick(const json& payload, const std::string& key) {
    const std::string action = text_field(payload, "action");
    if (action == "collect") return collect(payload, key);
    if (receipt_complete(key)) return {{"state", "complete"}};
    const std::string name = action == "fishing" ? std::string("잡어") : text_field(payload, "name");
    Connector& tool = host_.command_tool();
    if (!receipts_.contains(key)) {
        host_.quick(service_, payload, [&](const std::string& command, const CliArgument& argument) {
            const json activity = tool.read_activity();
            if (!idle_activity(activity)) throw MiniError(MSG_QUICK_NOT_IDLE);
            return once(
                key, [&] { return tool.call(command, argument, std::chrono::seconds(25)); },
                {{"activity", activity}, {"name", name}});
        });
        // The quick action returned without handing its launch over.
        if (!receipts_.contains(key)) throw MiniError(MSG_QUICK_NOT_SENT);
    }
    for (;;) {
        service_.check();
        const json activity = tool.read_activity();
        const auto button = detail::flag(activity, "MainButtonState", "Mode");
        const auto autoplay = detail::flag(activity, "IsAutoPlaying", "Mode");
        if (button && *button == "Stop" && autoplay && *autoplay == true && detail::field_blockers(activity).empty()) {
            if (receipts_[key].value("active_seen", false) != true) {
                receipts_[key]["active_seen"] = true;
                save();
            }
        } else if (idle_activity(activity) && receipts_[key].value("active_seen", false) == true) {
            pause();
            if (idle_activity(tool.read_activity())) {
                return done(key, {{"activity_started", true}, {"idle_confirmed", true}, {"name", name}});
            }
            pending(UNPROVEN_QUICK);
        } else {
            pending(UNPROVEN_QUICK);
        }
        pause();
    }
}

json run_command(CommandHost& host, AutomationService& service, const json& row) {
    const json payload = row.value("payload", json::object());
    const Kind kind = record_kind(payload);
    if (kind != Kind::chat && kind != Kind::music_action && kind != Kind::quick && kind != Kind::music_queue) {
        throw MiniError(MSG_UNSUPPORTED_COMMAND);
    }
    CommandRun run(host, service, row);
    if (kind == Kind::chat) return run.chat(payload, "chat");
    if (kind == Kind::quick) return run.quick(payload, "quick");
    if (kind == Kind::music_action) {
        const std::string action = text_field(payload, "action");
        const std::string name = text_field(payload, "name");
        if (action == "instrument") return run.instrument(name, "instrument");
        if (action == "score") return run.score(name, "score");
        throw MiniError(MSG_UNSUPPORTED_COMMAND);
    }
    for (const json& entry : payload.value("_queued_definitions", json::array())) {
        const std::string id = text_field(entry, "id");
        run.instrument(text_field(entry, "instrument_name"), id + "/instrument");
        run.score(text_field(entry, "score_title"), id + "/score");
        host.command_music_queue().state(entry.value("id", json()), ItemStatus::complete, nullptr);
    }
    return {{"state", "complete"}, {"reason", std::string(REASON_MUSIC_QUEUE)}};
}

}  // namespace mini_torvek
