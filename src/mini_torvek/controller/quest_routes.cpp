#include "mini_torvek/controller/quest_routes.hpp"

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/controller/quest_bindings.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr const char* QUEST_BUNDLE = "quest";
inline constexpr std::string_view MSG_QUEST_PORT_TOOL = "퀘스트 진행에 게임 도구 연결이 필요합니다.";

// A quest id by its text form, so 501 and "501" are the same quest.
std::string id_text(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// A record's member; nothing when it is no record.
json member(const json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it == record.end() ? json() : *it;
}

// A tool flag: only a boolean counts, anything else is unknown.
std::optional<bool> activity_flag(const json& activity, std::string_view name, std::string_view group) {
    const std::optional<json> value = detail::flag(activity, name, group);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

bool flag_true(const json& activity, std::string_view name, std::string_view group) {
    return activity_flag(activity, name, group) == std::optional<bool>(true);
}

bool flag_false(const json& activity, std::string_view name, std::string_view group) {
    return activity_flag(activity, name, group) == std::optional<bool>(false);
}

// No auto-play, auto-travel, dialogue or death (unknown counts as busy).
bool activity_quiet(const json& activity) {
    return flag_false(activity, "IsAutoPlaying", "autoPlay") && flag_false(activity, "IsAutoTraveling", "autoTravel") &&
           flag_false(activity, "IsDialoguePlaying", "dialogue") && flag_false(activity, "IsDead", "combatState");
}

json auto_play_target(const json& activity) {
    if (!activity.is_object()) return nullptr;
    if (const auto top = activity.find("AutoPlayTarget"); top != activity.end()) return *top;
    const auto group = activity.find("autoPlay");
    if (group != activity.end() && group->is_object()) return group->value("AutoPlayTarget", json());
    return nullptr;
}

json main_button_state(const json& activity) {
    if (!activity.is_object()) return nullptr;
    const auto mode = activity.find("Mode");
    if (mode == activity.end() || !mode->is_object()) return nullptr;
    return mode->value("MainButtonState", json());
}

// The compass stands ready to start the selected quest.
bool compass_ready(const json& activity) {
    return main_button_state(activity) == "Compass" && flag_true(activity, "CanStartAutoPlay", "autoPlay");
}

const json& objectives_of(const json& row) {
    static const json none = json::array();
    const auto it = row.find("Objectives");
    return it != row.end() && it->is_array() ? *it : none;
}

bool objective_complete(const json& objective) {
    return objective.is_object() && objective.value("IsCompleted", json()) == true;
}

json objective_count(const json& objective) {
    return objective.is_object() ? objective.value("Count", json()) : json();
}

std::string row_title(const json& row) {
    const json title = row.value("QuestTitle", json());
    return title.is_string() ? title.get<std::string>() : title.dump();
}

[[noreturn]] void no_quest_record(std::string_view role) {
    throw CoordinatePreparationRequired(std::string(MSG_PREPARATION_INCOMPLETE) + std::string(role));
}

// The prepared record's region of the bundle `quest`, the bundle validated
// against the current window first (a failure ends the job).
std::shared_ptr<UiRouteRuntime> validated_runtime(AutomationService& service, std::string_view role) {
    std::shared_ptr<UiRouteRuntime> runtime = service.ui_route_runtime();
    GameWindow* game = service.game_window();
    if (!runtime || !game) no_quest_record(role);
    runtime->validate_prepared_window(*game);
    return runtime;
}

std::array<double, 4> quest_region(AutomationService& service, std::string_view role) {
    const std::shared_ptr<UiRouteRuntime> runtime = validated_runtime(service, role);
    const PreparedRecord* record = find_prepared_role(runtime->prepared_bundle(QUEST_BUNDLE, json::object()), role);
    const json* roi = record ? base::find_member(record->metadata(), "normalized_roi") : nullptr;
    if (!roi || !roi->is_array() || roi->size() != 4) no_quest_record(role);
    std::array<double, 4> region{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number((*roi)[i])) no_quest_record(role);
        region[i] = (*roi)[i].get<double>();
    }
    return region;
}

// The client area when the game is in front (or came there without
// waiting); nothing otherwise.
std::optional<GameFrame> quest_capture(AutomationService& service) {
    GameWindow* game = service.game_window();
    if (!game || !service.observation_foreground()) return std::nullopt;
    return game->capture();
}

bool base_hud_visible(AutomationService& service, const GameFrame& frame) {
    return service_ocr(service).field_ready(*service.rules(), frame);
}

std::string read_quest_region(AutomationService& service, const GameFrame& frame, std::string_view role) {
    const std::array<double, 4> region = quest_region(service, role);
    return normalized(json(service_ocr(service).text(*service.rules(), frame, region)));
}

}  // namespace

// What one pass knows.
struct QuestMissionPort::Pass {
    Pass(const json& item, const Progress& progress) : item(item), progress(progress) {}
    const json& item;
    const Progress& progress;
    std::string id;
    json mission;
    std::string character;
    json rows = json::array();
    const json* row = nullptr;
    std::size_t position = 0;
    const json* quest = nullptr;
    std::optional<std::size_t> step;
    json activity = json::object();
    bool proof_seen = false;
    // The reward check told the user what to do in this pass.
    bool reward_reported = false;
};

QuestMissionPort::QuestMissionPort(AutomationService& service, IdentitySource identity,
                                   ManualConfirmation manual_confirmation, Publish publish, BindingsCheck bindings)
    : service_(service),
      connector_(dynamic_cast<Connector*>(service.connector())),
      identity_(std::move(identity)),
      manual_confirmation_(std::move(manual_confirmation)),
      publish_(std::move(publish)),
      bindings_(std::move(bindings)) {}

std::string QuestMissionPort::run(const json& item, const Progress& progress) {
    while (true) {
        service_.check();
        if (std::optional<std::string> answer = pass(item, progress)) return *answer;
        service_.sleep(base::Seconds(1.0));
    }
}

std::optional<std::string> QuestMissionPort::pass(const json& item, const Progress& progress) {
    Pass p(item, progress);
    p.id = item.value("id", std::string());
    p.mission = item.value("mission", json::object());
    if (item_ != p.id) {
        item_ = p.id;
        owned_generation_.reset();
        last_report_.reset();
        last_proof_.reset();
    }
    std::optional<std::string> answer;
    try {
        answer = observe(p);
    } catch (const ObservationUnavailable& error) {
        p.proof_seen = false;
        report(p, "waiting", std::string(MSG_QUEST_RECHECK) + error.what());
    } catch (const InputInterrupted& error) {
        p.proof_seen = false;
        report(p, "waiting", std::string(MSG_QUEST_RECHECK) + error.what());
    }
    if (!p.proof_seen) last_proof_.reset();
    return answer;
}

void QuestMissionPort::report(Pass& p, std::string_view status, const std::string& text) {
    // A reward left to the user stands for the pass; a waiting text after it
    // would hide it and make the two alternate every pass.
    if (p.reward_reported) return;
    std::pair<std::string, std::string> now{std::string(status), text};
    if (last_report_ == now) return;
    last_report_ = now;
    if (p.progress) p.progress(status, text);
}

std::optional<std::string> QuestMissionPort::character_key() {
    return quest_identity_key(identity_ ? identity_() : json());
}

bool QuestMissionPort::character_current(const json& mission) {
    const std::optional<std::string> key = character_key();
    const json owner = mission.value("character_id", json());
    return key && !owner.is_null() && id_text(owner) == *key;
}

json QuestMissionPort::read_quests(const json& mission) {
    if (!connector_) throw MiniError(MSG_QUEST_PORT_TOOL);
    if (!character_current(mission)) return nullptr;
    const json rows = parse_quests_response(connector_->read("get_quests", {}, base::Seconds{0.0}));
    if (!character_current(mission)) return nullptr;
    if (publish_) publish_(rows, id_text(mission["character_id"]));
    return rows;
}

json QuestMissionPort::read_activity() {
    if (!connector_) throw MiniError(MSG_QUEST_PORT_TOOL);
    return connector_->read("get_activity", {}, base::Seconds{0.0});
}

bool QuestMissionPort::bindings_default() { return bindings_ ? bindings_() : default_bindings_available(); }

json QuestMissionPort::receipt(const std::string& item_id) {
    Store* store = service_.store();
    if (!store) return nullptr;
    const json state = store->snapshot();
    const json found = state.value(QUEST_PENDING_KEY, json());
    if (!found.is_object() || found.value("queue_id", json()) != item_id) return nullptr;
    return found;
}

void QuestMissionPort::write_receipt(const json& value) {
    Store* store = service_.store();
    if (!store) return;
    store->update([&](StateDocument& doc) { doc[QUEST_PENDING_KEY] = value; });
}

void QuestMissionPort::remove_receipt() {
    Store* store = service_.store();
    if (!store) return;
    store->update([](StateDocument& doc) { doc.erase(QUEST_PENDING_KEY); });
}

bool QuestMissionPort::send(const json& mission, std::string_view kind, const std::string& value,
                            std::optional<std::int64_t> generation, std::function<void()> before_send) {
    InputOptions options;
    options.guard = [this, &mission, generation] {
        return character_current(mission) && (!generation || service_.input_resume_generation() == *generation);
    };
    options.skip_if_guard_fails = true;
    options.wait_for_idle = false;
    options.before_send = std::move(before_send);
    return service_.input(kind, InputValue(value), options);
}

bool QuestMissionPort::send_click(const json& mission, std::int64_t generation) {
    const CoordinateRef target =
        validated_runtime(service_, "quest.first")->prepared_ref(QUEST_BUNDLE, "quest.first", json::object());
    InputOptions options;
    options.guard = [this, &mission, generation] {
        return character_current(mission) && service_.input_resume_generation() == generation;
    };
    options.skip_if_guard_fails = true;
    options.wait_for_idle = false;
    return service_.input("click", InputValue(target), options);
}

std::optional<std::string> QuestMissionPort::observe(Pass& p) {
    // 1. Only the mission's own character.
    if (!character_current(p.mission)) {
        report(p, "waiting", std::string(MSG_QUEST_OTHER_CHARACTER));
        return std::nullopt;
    }
    p.character = id_text(p.mission["character_id"]);
    // 2. The user's own confirmation.
    if (manual_confirmation_ && manual_confirmation_(p.id)) {
        if (!receipt(p.id).is_null()) remove_receipt();
        return std::string(QUEST_USER_CONFIRMED);
    }
    // 3. The HUD list and the mission's one row.
    const json rows = read_quests(p.mission);
    if (rows.is_null()) {
        report(p, "waiting", std::string(MSG_QUEST_OTHER_CHARACTER));
        return std::nullopt;
    }
    p.rows = rows;
    const QuestCatalog& catalog = QuestCatalog::shared();
    const json quest_id = p.mission.value("quest_id", json());
    std::size_t found = 0;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const json& row = p.rows[i];
        const auto [quest, step] = catalog.match(row.value("QuestTitle", json()), objectives_of(row));
        const bool same = !quest_id.is_null() ? (quest && id_text(quest->value("id", json())) == id_text(quest_id))
                                              : quest_row_signature(row) == p.mission.value("signature", json());
        if (!same) continue;
        ++found;
        p.row = &row;
        p.position = i;
        p.quest = quest;
        p.step = step;
    }
    if (found != 1) p.row = nullptr;
    json current = receipt(p.id);
    // 4. A quest that only vanished from the HUD is never complete.
    if (!p.row) {
        if (reward_check(p)) return std::string(QUEST_OBSERVED_REWARD);
        report(p, "waiting", std::string(MSG_QUEST_ROW_MISSING));
        return std::nullopt;
    }
    const std::string title = row_title(*p.row);
    // 5. The reward key went out: wait for the base HUD.
    if (member(current, "action") == "reward_confirm") {
        if (reward_check(p)) return std::string(QUEST_OBSERVED_REWARD);
        report(p, "waiting", std::string(MSG_QUEST_REWARD_RETURN));
        return std::nullopt;
    }
    // 6. The started step advanced.
    if (member(current, "action") == "start" && p.step) {
        const json before = member(current, "step_index");
        if (before.is_number_integer() && before.get<std::int64_t>() < static_cast<std::int64_t>(*p.step)) {
            remove_receipt();
            owned_generation_.reset();
            current = nullptr;
        }
    }
    // 7. Only a step the game progresses by itself, from an ordinary source.
    const json summary = catalog.route_summary(p.quest, p.step.value_or(0));
    const json source = p.row->value("Source", json());
    if (!p.quest || !p.step || summary.value("mode", json()) != "native" || !source.is_string() ||
        !ordinary_hud_source(source.get<std::string>())) {
        const json label = p.quest && p.step ? summary.value("label", json()) : json(std::string(ROUTE_UNMATCHED));
        report(p, "manual", title + std::string(MSG_QUEST_MANUAL_STEP) + label.get<std::string>());
        return std::nullopt;
    }
    // 8. Activity, and the partial progress proof.
    p.activity = read_activity();
    if (!current.is_null()) {
        acknowledge_partial(p);
        current = receipt(p.id);
    }
    // 9. First match wins.
    if (flag_true(p.activity, "IsWaitingForSelection", "dialogue")) {
        report(p, "manual", std::string(MSG_QUEST_SELECTION));
        return std::nullopt;
    }
    if (flag_true(p.activity, "IsDialoguePlaying", "dialogue")) {
        if (!current.is_null() && owned_generation_ && *owned_generation_ == service_.input_resume_generation() &&
            flag_true(p.activity, "IsDialogueNextAvailable", "dialogue") &&
            flag_false(p.activity, "IsWaitingForSelection", "dialogue") && bindings_default()) {
            if (const std::optional<GameFrame> frame = quest_capture(service_)) {
                const std::string text = read_quest_region(service_, *frame, "quest.dialogue");
                const std::string digest = base::sha256_hex(text);
                if (!text.empty() && member(current, "dialogue_fingerprint") != digest) {
                    json updated = current;
                    updated["dialogue_fingerprint"] = digest;
                    send(p.mission, "key", "SPACE", owned_generation_, [this, updated] { write_receipt(updated); });
                }
            }
        }
        report(p, "running", title + std::string(MSG_QUEST_DIALOGUE));
        return std::nullopt;
    }
    if (flag_true(p.activity, "IsAutoPlaying", "autoPlay") || flag_true(p.activity, "IsAutoTraveling", "autoTravel")) {
        report(p, "running", title + std::string(MSG_QUEST_NATIVE_RUNNING));
        return std::nullopt;
    }
    if (!current.is_null()) {
        if (reward_check(p)) return std::string(QUEST_OBSERVED_REWARD);
        report(p, "waiting", title + std::string(MSG_QUEST_RECEIPT_WAIT));
        return std::nullopt;
    }
    const json& objectives = objectives_of(*p.row);
    const bool all_done = std::all_of(objectives.begin(), objectives.end(), objective_complete);
    if (!all_done) {
        if (const std::optional<std::string> refusal = start_step(p)) {
            report(p, "waiting", *refusal);
        } else {
            report(p, "running", title + std::string(MSG_QUEST_STARTED));
        }
        return std::nullopt;
    }
    if (reward_check(p)) return std::string(QUEST_OBSERVED_REWARD);
    report(p, "waiting", title + std::string(MSG_QUEST_NEXT_STEP));
    return std::nullopt;
}

void QuestMissionPort::acknowledge_partial(Pass& p) {
    const json current = receipt(p.id);
    if (member(current, "action") != "start") return;
    const json& objectives = objectives_of(*p.row);
    const json before = member(current, "objectives_before");
    if (!owned_generation_ || *owned_generation_ != service_.input_resume_generation()) return;
    if (!before.is_array() || before.empty() || before.size() != objectives.size()) return;
    if (!activity_quiet(p.activity) || !compass_ready(p.activity)) return;
    bool grew = false;
    bool fell = false;
    bool all_done = true;
    json proof_counts = json::array();
    for (std::size_t i = 0; i < objectives.size(); ++i) {
        const json was = before[i].is_object() ? before[i].value("count", json()) : json();
        const json now = objective_count(objectives[i]);
        if (!was.is_number_integer() || !now.is_number_integer()) return;
        const std::int64_t a = was.get<std::int64_t>();
        const std::int64_t b = now.get<std::int64_t>();
        if (a < 0 || b < 0) return;
        const bool was_done = before[i].value("complete", json()) == true;
        const bool done = objective_complete(objectives[i]);
        grew = grew || b > a || (done && !was_done);
        fell = fell || b < a;
        all_done = all_done && done;
        proof_counts.push_back({b, done});
    }
    if (!grew || fell || all_done) return;
    const json proof = {quest_row_signature(*p.row), proof_counts};
    p.proof_seen = true;
    if (last_proof_ == proof) {
        // The same partial progress twice in a row with the game idle at the
        // compass: the start key's effect is proven.
        remove_receipt();
        owned_generation_.reset();
        last_proof_.reset();
        p.proof_seen = false;
        return;
    }
    last_proof_ = proof;
}

std::optional<std::string> QuestMissionPort::start_step(Pass& p) {
    // 1.
    for (const json& row : p.rows) {
        const json source = row.value("Source", json());
        if (!source.is_string() || !ordinary_hud_source(source.get<std::string>())) return std::string(MSG_QUEST_SPECIAL_ROWS);
    }
    // 2.
    if (!bindings_default()) return std::string(MSG_QUEST_BINDINGS);
    // 3.
    if (!activity_quiet(p.activity)) return std::string(MSG_QUEST_ACTIVITY_BUSY);
    // 4.
    const std::optional<GameFrame> frame = quest_capture(service_);
    if (!frame || !base_hud_visible(service_, *frame)) return std::string(MSG_QUEST_BASE_HUD);
    // 5. The tracker shows the list from its top.
    const std::string first = read_quest_region(service_, *frame, "quest.first_title");
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const std::string title = normalized(p.rows[i].value("QuestTitle", json()));
        if (!title.empty() && first.find(title) != std::string::npos) shown.push_back(i);
    }
    if (shown.size() != 1 || shown.front() != 0) return std::string(MSG_QUEST_FIRST_ROW);
    // 6. Select the mission's row.
    const std::int64_t generation = service_.input_resume_generation();
    {
        AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        if (!send_click(p.mission, generation)) return std::string(MSG_QUEST_CLICK_UNSENT);
        for (std::size_t i = 0; i < p.position; ++i) {
            service_.coordinate_step();
            if (!send(p.mission, "quest_key", "DOWN", generation, {})) return std::string(MSG_QUEST_SELECT_UNSENT);
        }
    }
    // 7. The same list, nobody touched the game, the same character.
    const json again = read_quests(p.mission);
    bool same = again.is_array() && again.size() == p.rows.size() && service_.input_resume_generation() == generation &&
                character_current(p.mission);
    for (std::size_t i = 0; same && i < p.rows.size(); ++i) {
        same = quest_row_signature(again[i]) == quest_row_signature(p.rows[i]);
    }
    if (!same) return std::string(MSG_QUEST_LIST_CHANGED);
    // 8. The compass offers the selected quest.
    const json activity = read_activity();
    if (auto_play_target(activity) != "quest" || !compass_ready(activity)) return std::string(MSG_QUEST_COMPASS);
    // 9. The start key, its receipt written just before the press.
    json before = json::array();
    for (const json& objective : objectives_of(*p.row)) {
        before.push_back({{"count", objective_count(objective)}, {"complete", objective_complete(objective)}});
    }
    json quest_title = p.quest ? p.quest->value("title", json()) : p.mission.value("quest_title", json());
    if (quest_title.is_string()) quest_title = QuestCatalog::shared().resolve_text(quest_title.get<std::string>());
    const json start = {{"action", "start"},
                        {"queue_id", p.id},
                        {"character_id", p.mission["character_id"]},
                        {"step_signature", quest_row_signature(*p.row)},
                        {"step_index", p.step ? json(*p.step) : json()},
                        {"quest_title", quest_title},
                        {"objectives_before", before}};
    if (!send(p.mission, "key", "SPACE", std::nullopt, [this, start] { write_receipt(start); })) {
        return std::string(MSG_QUEST_START_UNSENT);
    }
    owned_generation_ = service_.input_resume_generation();
    return std::nullopt;
}

bool QuestMissionPort::reward_check(Pass& p) {
    const std::optional<GameFrame> frame = quest_capture(service_);
    // 1.
    if (!frame) return false;
    const json current = receipt(p.id);
    const bool confirmed = member(current, "action") == "reward_confirm";
    const bool hud = base_hud_visible(service_, *frame);
    // 2. The reward key went out and the base HUD came back.
    if (confirmed && hud) {
        remove_receipt();
        return true;
    }
    // 3. The mission's own completion window.
    const std::string text = read_quest_region(service_, *frame, "quest.reward");
    const std::string quest_title = normalized(p.mission.value("quest_title", json()));
    const bool completion = !quest_title.empty() && text.find(quest_title) != std::string::npos &&
                            (text.find("퀘스트완료") != std::string::npos || text.find("퀘스트를완료") != std::string::npos) &&
                            text.find("확인") != std::string::npos && !hud;
    if (!completion) return false;
    // 4. A reward to choose is the user's.
    if (text.find("선택") != std::string::npos) {
        report(p, "manual", std::string(MSG_QUEST_REWARD_CHOICE));
        p.reward_reported = true;
        return false;
    }
    // 5. Never a second press.
    if (confirmed) return false;
    // 6.
    if (!bindings_default()) {
        report(p, "manual", std::string(MSG_QUEST_REWARD_KEY));
        p.reward_reported = true;
        return false;
    }
    // 7. The return of the base HUD proves it in a later pass.
    const json reward = {{"action", "reward_confirm"},
                         {"queue_id", p.id},
                         {"character_id", p.mission.value("character_id", json())},
                         {"quest_title", p.mission.value("quest_title", json())},
                         {"clear_title_observed", true}};
    send(p.mission, "key", "SPACE", std::nullopt, [this, reward] { write_receipt(reward); });
    return false;
}

}  // namespace mini_torvek
