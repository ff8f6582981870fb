#include "mini_torvek/store/life_queue.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;

constexpr std::string_view MSG_NOT_OBJECT = "채집/가공 작업 설정은 객체여야 합니다.";
constexpr std::string_view MSG_DELAY = "기다리기는 0.1~86,400초의 숫자로 입력해 주세요.";
constexpr std::string_view MSG_GATHER_NODE = "채집 품목을 목록에서 선택해 주세요.";
constexpr std::string_view MSG_GATHER_MODE = "채집 종료 조건 오류";
constexpr std::string_view MSG_GATHER_OUTPUT = "수량 확인 품목을 정확히 선택해 주세요.";
constexpr std::string_view MSG_LIFE_KIND = "채집·가공·가방정리·기다리기를 큐에 등록할 수 있습니다.";
constexpr std::string_view MSG_RECIPE = "가공 품목을 목록에서 선택해 주세요.";
constexpr std::string_view MSG_GOAL_KIND = "가공 종료 조건 오류";
constexpr std::string_view MSG_SHORTAGE = "재료 부족 시 동작을 선택해 주세요.";
constexpr std::string_view MSG_GOAL = "작업 목표는 1~999,999 정수로 입력해 주세요.";
constexpr std::string_view MSG_RECORD = "저장된 채집/가공 큐 형식을 확인해 주세요. 기존 기록은 보존했습니다.";
constexpr std::string_view MSG_RECORD_ITEM = "저장된 큐 작업 ID/설정 형식을 확인해 주세요. 원본은 보존했습니다.";
constexpr std::string_view MSG_UPDATE_UNKNOWN = "수정할 큐 작업이 없습니다.";
constexpr std::string_view MSG_REMOVE_RUNNING = "실행 중인 큐 작업은 취소 후 삭제해 주세요.";
constexpr std::string_view MSG_UNKNOWN = "선택한 큐 작업이 없습니다.";
constexpr std::string_view MSG_MOVE_ARGS = "큐 이동 위치 또는 방향 오류";
constexpr std::string_view MSG_MOVE_RANGE = "큐 이동 위치가 목록 범위를 벗어났습니다.";
constexpr std::string_view MSG_LOAD_MODE = "목록 불러오기는 교체 또는 추가를 선택해 주세요.";
constexpr std::string_view MSG_TASKS_ARRAY = "작업 목록은 배열이어야 합니다.";
constexpr std::string_view MSG_APPEND_RUNNING = "실행 중인 큐 작업은 취소 후 목록을 추가해 주세요.";
constexpr std::string_view MSG_MARK_UNKNOWN = "실행 큐 작업이 변경되었습니다.";
constexpr std::string_view MSG_REPEAT = "목록 무한 반복 여부는 선택값이어야 합니다.";
constexpr std::string_view MSG_MAX_PASSES = "목록 반복 횟수 오류";
constexpr std::string_view MSG_NOT_REPLACEABLE_RUNNING = "실행 중인 큐 작업은 취소 후 목록을 변경해 주세요.";
constexpr std::string_view MSG_NOT_REPLACEABLE_SETTLING =
    "완료한 채집의 종료 확인을 마치거나 작업 완전 초기화 후 목록을 변경해 주세요.";
constexpr std::string_view MSG_NOT_REPLACEABLE_PROCESSING =
    "이 큐 작업의 미확정 가공/완료창 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요.";
constexpr std::string_view MSG_NOT_REPLACEABLE_SALE =
    "이 큐 작업의 미확정 판매 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요.";
constexpr std::string_view REASON_GOAL_NOT_MET = "작업 목표가 아직 완료되지 않았습니다.";
constexpr std::string_view LABEL_CYCLE = "큐 목록 반복";
constexpr std::string_view LABEL_NEXT = "큐 다음 작업";

constexpr std::string_view MSG_LIST_RECORD = "저장된 작업목록 형식을 확인해 주세요. 원본은 보존했습니다.";
constexpr std::string_view MSG_LIST_ITEM = "저장된 작업목록의 ID·제목·수정번호·설정 형식을 확인해 주세요. 원본은 보존했습니다.";
constexpr std::string_view MSG_LIST_SELECT = "작업목록을 선택해 주세요.";
constexpr std::string_view MSG_LIST_UNKNOWN = "선택한 작업목록이 없습니다. 목록을 새로 확인해 주세요.";
constexpr std::string_view MSG_LIST_TITLE = "작업목록 제목을 입력해 주세요.";
constexpr std::string_view MSG_LIST_TITLE_LENGTH = "작업목록 제목은 1~120자로 입력해 주세요.";
constexpr std::string_view MSG_LIST_REVISION = "편집한 작업목록의 수정번호가 필요합니다.";
constexpr std::string_view MSG_LIST_STALE = "작업목록이 다른 화면에서 변경되었습니다. 최신 목록을 불러와 다시 편집해 주세요.";

constexpr std::int64_t MAX_GOAL = 999'999;
constexpr std::size_t MAX_TITLE = 120;

bool is_one_of(const std::string& value, std::initializer_list<const char*> options) {
    return std::any_of(options.begin(), options.end(), [&](const char* o) { return value == o; });
}

json member(const json& object, const char* key, json fallback) {
    const json* value = base::find_member(object, key);
    return value ? *value : fallback;
}

json checked_goal(const json& payload) {
    const auto goal = base::integer_value(member(payload, "goal", 1));
    if (!goal || *goal < 1 || *goal > MAX_GOAL) throw MiniError(MSG_GOAL);
    return *goal;
}

std::string condition_text(const json& params, bool quantity) {
    if (params.value("goal_kind", json()) == "register_only") return "등록만 하기";
    if (params["goal"].is_null()) return "무한 반복";
    return thousands(params["goal"].get<long long>()) + (quantity ? "개" : "회");
}

// Six significant digits, no trailing zeros: 10 and 10.0 read 10, 2.5 reads 2.5.
std::string seconds_text(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// The one catalog entry with this id among `lists` of entries, or null. Reads
// the shared catalog in place: a task check runs once per queued task, and
// a settings import checks thousands.
json only_match(const std::vector<const OrderedJson*>& lists, const json& id) {
    const OrderedJson* found = nullptr;
    int count = 0;
    for (const OrderedJson* entries : lists) {
        if (!entries->is_array()) continue;
        for (const auto& entry : *entries) {
            if (entry.is_object() && entry.contains("id") && json(entry["id"]) == id) {
                found = &entry;
                ++count;
            }
        }
    }
    return count == 1 ? json(*found) : json();
}

json gather_node(const json& id) {
    const OrderedJson& catalog = shared_catalog().gather_catalog();
    // A catalog without groups is refused as the group view refuses it.
    if (!catalog.is_object() || !catalog.contains("groups") || !catalog["groups"].is_array()) {
        shared_catalog().gather_groups();
        return json();
    }
    std::vector<const OrderedJson*> lists;
    for (const auto& group : catalog["groups"]) {
        if (group.is_object() && group.contains("nodes")) lists.push_back(&group["nodes"]);
    }
    return only_match(lists, id);
}

json processing_recipe(const json& id) {
    const OrderedJson& catalog = shared_catalog().processing_catalog();
    if (!catalog.is_object() || !catalog.contains("recipes")) return json();
    return only_match({&catalog["recipes"]}, id);
}

std::optional<ItemStatus> status_of(const json& item) { return item_status(item, "status"); }

// Whether a pass has left the item behind (a repeat sets it waiting again).
bool is_ended(std::optional<ItemStatus> status) {
    if (!status) return false;
    switch (*status) {
        case ItemStatus::complete:
        case ItemStatus::incomplete:
        case ItemStatus::cancelled:
        case ItemStatus::error:
        case ItemStatus::interrupted:
        case ItemStatus::stopped:
            return true;
        case ItemStatus::pending:
        case ItemStatus::running:
        case ItemStatus::paused:
        case ItemStatus::attention:
            return false;
    }
    return false;
}

std::optional<TaskKind> params_kind(const json& item) {
    return task_kind(base::text_member(item.value("params", json::object()), "kind"));
}

bool receipt_owned_by(const StateDocument& doc, const char* key, const std::string& id) {
    if (!doc.contains(key) || !doc[key].is_object()) return false;
    return doc[key].value("task_identity", StateDocument()) == id;
}

bool has_settling(const json& record) { return record.contains("settling_id") && !record["settling_id"].is_null(); }

json run_copy(Store& store) {
    const StoreHold held(store);
    const StateDocument& doc = held.document();
    return doc.contains("run") ? json(doc["run"]) : json();
}

nlohmann::ordered_json log_fields(const char* event, const json& progress, const std::string& id) {
    nlohmann::ordered_json fields = {{"event", event}};
    if (run_identity(progress) == id) fields["progress"] = progress;
    return fields;
}

}  // namespace

std::pair<json, std::string> normalize_parameters(const json& payload) {
    if (!payload.is_object()) throw MiniError(MSG_NOT_OBJECT);
    const json kind_member = member(payload, "kind", json());
    const std::optional<TaskKind> kind = task_kind(kind_member.is_string() ? kind_member.get_ref<const std::string&>() : "");
    if (kind == TaskKind::bag_cleanup) return normalize_cleanup(payload);
    if (kind == TaskKind::delay) {
        const json seconds = member(payload, "seconds", 10);
        if (!seconds.is_number()) throw MiniError(MSG_DELAY);
        const double value = seconds.get<double>();
        if (!std::isfinite(value) || value < 0.1 || value > 86'400.0) throw MiniError(MSG_DELAY);
        return {json{{"kind", kind_text(TaskKind::delay)}, {"seconds", value}}, "기다리기 · " + seconds_text(value) + "초"};
    }
    if (kind == TaskKind::gather) {
        const json node = gather_node(member(payload, "node_id", json()));
        if (node.is_null()) throw MiniError(MSG_GATHER_NODE);
        const json mode = member(payload, "mode", "actions");
        if (!mode.is_string() || !is_one_of(mode.get<std::string>(), {"actions", "quantity", "infinite"})) {
            throw MiniError(MSG_GATHER_MODE);
        }
        json output_item;
        if (mode == "quantity") {
            output_item = member(payload, "output_item", json());
            const auto options = shared_catalog().gather_output_options(nlohmann::ordered_json(node));
            if (!output_item.is_string() ||
                std::find(options.begin(), options.end(), output_item.get<std::string>()) == options.end()) {
                throw MiniError(MSG_GATHER_OUTPUT);
            }
        }
        const json goal = mode == "infinite" ? json() : checked_goal(payload);
        json params = {{"kind", kind_text(TaskKind::gather)}, {"node_id", node["id"]}, {"mode", mode}, {"output_item", output_item}, {"goal", goal}};
        const std::string label = "채집 · " + base::text_member(node, "name") + " · " + condition_text(params, mode == "quantity");
        return {std::move(params), label};
    }
    if (kind != TaskKind::processing) throw MiniError(MSG_LIFE_KIND);
    const json recipe = processing_recipe(member(payload, "recipe_id", json()));
    if (recipe.is_null()) throw MiniError(MSG_RECIPE);
    const json goal_kind = member(payload, "goal_kind", "infinite");
    if (!goal_kind.is_string() || !is_one_of(goal_kind.get<std::string>(), {"runs", "quantity", "infinite", "register_only"})) {
        throw MiniError(MSG_GOAL_KIND);
    }
    const json shortage = member(payload, "shortage_gather", false);
    if (!shortage.is_boolean()) throw MiniError(MSG_SHORTAGE);
    const bool open_ended = goal_kind == "infinite" || goal_kind == "register_only";
    const json goal = open_ended ? json() : checked_goal(payload);
    json params = {{"kind", kind_text(TaskKind::processing)},
                   {"recipe_id", recipe["id"]},
                   {"goal_kind", goal_kind},
                   {"shortage_gather", goal_kind == "register_only" ? false : shortage.get<bool>()},
                   {"goal", goal}};
    const std::string label = "가공 · " + base::text_member(recipe, "name") + " · " + condition_text(params, goal_kind == "quantity");
    return {std::move(params), label};
}

std::optional<std::string> run_identity(const json& run) {
    if (!run.is_object() || !run.contains("signature") || !run["signature"].is_string()) return std::nullopt;
    const json signature = json::parse(run["signature"].get<std::string>(), nullptr, false);
    if (!signature.is_object()) return std::nullopt;
    for (const char* key : {"task_identity", "queue_task_id"}) {
        if (!signature.contains(key) || signature[key].is_null()) continue;
        if (signature[key].is_string()) return signature[key].get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// LifeQueue

LifeQueue::LifeQueue(Store& store) : LifeQueue(store, LIFE_QUEUE_KEY) {}

LifeQueue::LifeQueue(Store& store, std::string key) : store_(store), key_(std::move(key)) {}

LifeQueue::~LifeQueue() = default;

std::pair<json, std::string> LifeQueue::normalize(const json& payload) { return normalize_parameters(payload); }

void LifeQueue::check_record(const json&) {}

std::string_view LifeQueue::tasks_not_array_message() const { return MSG_TASKS_ARRAY; }

json LifeQueue::read() {
    const StoreHold held(store_);
    const StateDocument& doc = held.document();
    if (!doc.contains(key_)) return {{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}};
    json record = doc[key_];
    if (!record.is_object() || base::integer_value(member(record, "schema", json())) != 1 || !record.contains("items") ||
        !record["items"].is_array()) {
        throw MiniError(MSG_RECORD);
    }
    std::set<std::string> ids;
    for (const auto& item : record["items"]) {
        const bool shape = item.is_object() && item.contains("id") && item["id"].is_string() &&
                           !item["id"].get<std::string>().empty() && item.contains("params") && item["params"].is_object();
        if (!shape || !ids.insert(item["id"].get<std::string>()).second) throw MiniError(MSG_RECORD_ITEM);
    }
    check_record(record);
    if (!record.contains("running_id")) record["running_id"] = nullptr;
    return record;
}

void LifeQueue::write(const json& record, const std::optional<std::string>& drop_run) {
    const StoreHold held(store_);
    store_.update([&](StateDocument& doc) {
        doc[key_] = record;
        if (drop_run && doc.contains("run") && run_identity(json(doc["run"])) == *drop_run) doc.erase("run");
    });
}

void LifeQueue::write_dropping_runs(const json& record, const json& owners) {
    const StoreHold held(store_);
    store_.update([&](StateDocument& doc) {
        doc[key_] = record;
        if (!doc.contains("run")) return;
        const auto owner = run_identity(json(doc["run"]));
        if (owner && owners.contains(*owner)) doc.erase("run");
    });
}

json LifeQueue::snapshot() { return read(); }

// Editing operations check once early and again under the Store's lock,
// which run() holds while it sets the flag, so no edit slips in as a run begins.
void LifeQueue::require_not_executing() const {
    if (executing_) throw MiniError(MSG_LIFE_EXECUTING);
}

void LifeQueue::require_replaceable(const json& record) {
    const StoreHold held(store_);
    bool running = !record["running_id"].is_null();
    std::set<std::string> ids;
    for (const auto& item : record["items"]) {
        if (status_of(item) == ItemStatus::running) running = true;
        ids.insert(item["id"].get<std::string>());
    }
    if (running) throw MiniError(MSG_NOT_REPLACEABLE_RUNNING);
    if (has_settling(record)) throw MiniError(MSG_NOT_REPLACEABLE_SETTLING);
    const StateDocument& doc = held.document();
    auto owned = [&](const char* key) {
        if (!doc.contains(key) || !doc[key].is_object()) return false;
        const json owner = doc[key].value("task_identity", StateDocument());
        return owner.is_string() && ids.count(owner.get<std::string>()) > 0;
    };
    if (owned("processing_pending") || owned("processing_cleanup")) throw MiniError(MSG_NOT_REPLACEABLE_PROCESSING);
    if (owned("bag_cleanup_pending")) throw MiniError(MSG_NOT_REPLACEABLE_SALE);
}

void LifeQueue::check_replaceable() {
    const StoreHold held(store_);
    require_replaceable(read());
}

json LifeQueue::new_item(const json& payload) {
    auto [params, label] = normalize(payload);
    return {{"id", new_item_id()},
            {"kind", params["kind"]},
            {"params", params},
            {"label", label},
            {"status", status_text(ItemStatus::pending)},
            {"created_at", base::iso_utc(store_.clock().utc_now())}};
}

json LifeQueue::add(const json& payload) {
    require_not_executing();
    json item = new_item(payload);
    const StoreHold held(store_);
    require_not_executing();
    json record = read();
    record["items"].push_back(std::move(item));
    write(record);
    return record;
}

json LifeQueue::update(const json& id, const json& payload) {
    require_not_executing();
    auto [params, label] = normalize(payload);
    const StoreHold held(store_);
    require_not_executing();
    json record = read();
    require_replaceable(record);
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_UPDATE_UNKNOWN);
    json& item = record["items"][static_cast<std::size_t>(at)];
    item["kind"] = params["kind"];
    item["params"] = params;
    item["label"] = label;
    item["status"] = status_text(ItemStatus::pending);
    item.erase("progress");
    item.erase("error");
    write(record, id.get<std::string>());
    return record;
}

json LifeQueue::remove(const json& id) {
    require_not_executing();
    const StoreHold held(store_);
    require_not_executing();
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_UNKNOWN);
    const json& item = record["items"][static_cast<std::size_t>(at)];
    if (status_of(item) == ItemStatus::running || record["running_id"] == id) throw MiniError(MSG_REMOVE_RUNNING);
    record["items"].erase(static_cast<std::size_t>(at));
    write(record);
    return record;
}

json LifeQueue::move(const json& id, const json& direction, const json& to_index) {
    require_not_executing();
    // Exactly one of the two may be given, and it must be valid.
    const bool by_direction = !direction.is_null();
    const auto position = base::integer_value(to_index);
    if (by_direction == !to_index.is_null() || (by_direction && direction != "up" && direction != "down") ||
        (!by_direction && !position)) {
        throw MiniError(MSG_MOVE_ARGS);
    }
    const StoreHold held(store_);
    require_not_executing();
    json record = read();
    json& items = record["items"];
    const auto at = index_of(items, id);
    if (at < 0) throw MiniError(MSG_UNKNOWN);
    const auto from = static_cast<std::size_t>(at);
    if (position) {
        if (*position < 0 || *position >= static_cast<std::int64_t>(items.size())) throw MiniError(MSG_MOVE_RANGE);
        json entry = items[from];
        items.erase(from);
        items.insert(items.begin() + *position, std::move(entry));
    } else {
        const std::size_t to = direction == "up" ? (from == 0 ? 0 : from - 1) : std::min(from + 1, items.size() - 1);
        std::swap(items[from], items[to]);
    }
    write(record);
    return record;
}

json LifeQueue::clear() {
    require_not_executing();
    const StoreHold held(store_);
    require_not_executing();
    json record = read();
    require_replaceable(record);
    record["items"] = json::array();
    write(record);
    return record;
}

json LifeQueue::load_tasks(const json& tasks) { return load_tasks(tasks, "replace"); }

json LifeQueue::load_tasks(const json& tasks, const json& mode) {
    require_not_executing();
    if (mode != "replace" && mode != "append") throw MiniError(MSG_LOAD_MODE);
    if (!tasks.is_array()) throw MiniError(tasks_not_array_message());
    json items = json::array();
    for (const auto& task : tasks) items.push_back(new_item(task));
    const StoreHold held(store_);
    require_not_executing();
    json record = read();
    if (mode == "replace") {
        require_replaceable(record);
        record["items"] = std::move(items);
    } else {
        bool running = !record["running_id"].is_null();
        for (const auto& item : record["items"]) running = running || status_of(item) == ItemStatus::running;
        if (running) throw MiniError(MSG_APPEND_RUNNING);
        for (auto& item : items) record["items"].push_back(std::move(item));
    }
    write(record);
    return record;
}

json LifeQueue::reset_completed() {
    require_not_executing();
    return reset_ended(false);
}

json LifeQueue::reset_ended(bool between_passes) {
    const StoreHold held(store_);
    if (!between_passes) require_not_executing();
    json record = read();
    require_replaceable(record);
    json previous = json::object();
    for (auto& item : record["items"]) {
        if (!is_ended(status_of(item))) continue;
        previous[item["id"].get<std::string>()] = item;
        item["status"] = status_text(ItemStatus::pending);
        item.erase("progress");
        item.erase("error");
    }
    if (previous.empty()) return record;
    write_dropping_runs(record, previous);
    if (between_passes) {
        store_.log("큐 목록 반복 준비",
                   {{"event", "life_queue_cycle_reset"}, {"previous_items", previous}, {"replayed", false}});
    } else {
        store_.log("큐 완료·취소·중단 목록을 대기로 초기화",
                   {{"event", "life_queue_reset_completed"}, {"previous_items", previous}, {"replayed", false}});
    }
    return record;
}

json LifeQueue::mark(const std::string& id, ItemStatus status, const json& details) {
    const StoreHold held(store_);
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_MARK_UNKNOWN);
    json& item = record["items"][static_cast<std::size_t>(at)];
    item["status"] = status_text(status);
    if (details.is_object()) {
        for (auto it = details.begin(); it != details.end(); ++it) item[it.key()] = it.value();
    }
    record["running_id"] = status == ItemStatus::running ? json(id) : json();
    write(record);
    return record;
}

json LifeQueue::mark_complete(const std::string& id, TaskKind kind, const json& progress) {
    const StoreHold held(store_);
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_MARK_UNKNOWN);
    json& item = record["items"][static_cast<std::size_t>(at)];
    item["status"] = status_text(ItemStatus::complete);
    item["progress"] = progress;
    item["error"] = nullptr;
    record["running_id"] = nullptr;
    // The game may still be finishing the last gather action; the next settle confirms it.
    if (kind == TaskKind::gather) record["settling_id"] = id;
    write(record);
    return record;
}

json LifeQueue::interrupt_stale() {
    const StoreHold held(store_);
    json record = read();
    bool stale = !record["running_id"].is_null();
    for (const auto& item : record["items"]) stale = stale || status_of(item) == ItemStatus::running;
    if (!stale) return record;
    const json run = run_copy(store_);
    for (auto& item : record["items"]) {
        if (status_of(item) != ItemStatus::running) continue;
        item["status"] = status_text(ItemStatus::interrupted);
        if (run_identity(run) == item["id"].get<std::string>()) item["progress"] = run;
    }
    record["running_id"] = nullptr;
    write(record);
    return record;
}

json LifeQueue::unfinished() {
    const json record = read();
    json rows = json::array();
    for (const auto& item : record["items"]) {
        if (status_of(item) != ItemStatus::complete) rows.push_back(item);
    }
    return rows;
}

void LifeQueue::settle(LifeQueueService& service) {
    if (!has_settling(read())) return;
    if (!service.has_window()) service.prepare();
    service.wait_idle();
    const StoreHold held(store_);
    json record = read();
    record.erase("settling_id");
    write(record);
}

json LifeQueue::resume_progress(const std::string& id) {
    const StoreHold held(store_);
    const json run = run_copy(store_);
    if (run_identity(run) == id) return run;
    const json record = read();
    const auto at = index_of(record["items"], id);
    const json saved = at < 0 ? json() : member(record["items"][static_cast<std::size_t>(at)], "progress", json());
    if (run_identity(saved) == id) {
        // The item's own record becomes the run to continue, so the service resumes it by observation.
        store_.update([&](StateDocument& doc) { doc["run"] = saved; });
        return saved;
    }
    return json::object();
}

bool LifeQueue::has_tail(TaskKind kind, const std::string& id) {
    const StoreHold held(store_);
    const StateDocument& doc = held.document();
    if (kind == TaskKind::processing) return receipt_owned_by(doc, "processing_cleanup", id);
    if (kind == TaskKind::bag_cleanup) return receipt_owned_by(doc, "bag_cleanup_pending", id);
    return false;
}

json LifeQueue::run(LifeQueueService& service) { return run(service, false, nullptr); }

json LifeQueue::run(LifeQueueService& service, const json& repeat_value, const json& max_passes) {
    if (!repeat_value.is_boolean()) throw MiniError(MSG_REPEAT);
    std::optional<std::int64_t> limit;
    if (!max_passes.is_null()) {
        limit = base::integer_value(max_passes);
        if (!limit || *limit < 1) throw MiniError(MSG_MAX_PASSES);
    }
    const bool repeat = repeat_value.get<bool>();
    const std::optional<std::string> owner = service.task_identity();
    std::int64_t count = 0;
    {
        const StoreHold held(store_);
        const json passes = held.document().contains(LIFE_QUEUE_PASSES_KEY) ? json(held.document()[LIFE_QUEUE_PASSES_KEY]) : json();
        if (owner && !owner->empty() && member(passes, "owner", json()) == *owner) {
            count = base::integer_value(member(passes, "count", 0)).value_or(0);
        }
        if (executing_) throw MiniError(MSG_LIFE_EXECUTING);
        const json record = read();
        bool unfinished_left = false;
        for (const auto& item : record["items"]) unfinished_left = unfinished_left || status_of(item) != ItemStatus::complete;
        const bool something = repeat ? !record["items"].empty() : unfinished_left || has_settling(record);
        if (!something) throw MiniError(MSG_LIFE_NOTHING_TO_RUN);
        executing_ = true;
    }
    struct ClearExecuting {
        std::atomic<bool>& flag;
        ~ClearExecuting() { flag = false; }
    } clear_executing{executing_};

    auto done = [&] { return json{{"state", "complete"}, {"passes", count}}; };
    if (limit && count >= *limit) return done();
    if (repeat && unfinished().empty()) {
        service.check();
        settle(service);
        reset_ended(true);
    }
    for (;;) {
        json outcome = run_pass(service, unfinished());
        if (!repeat || outcome.value("state", json()) != "complete") return outcome;
        ++count;
        {
            const StoreHold held(store_);
            store_.update([&](StateDocument& doc) {
                doc[LIFE_QUEUE_PASSES_KEY] = {{"owner", owner ? json(*owner) : json()}, {"count", count}};
            });
        }
        if (limit && count >= *limit) return done();
        service.check();
        const json items = read()["items"];
        const bool delay_at_end = !items.empty() && (params_kind(items.front()) == TaskKind::delay || params_kind(items.back()) == TaskKind::delay);
        if (!delay_at_end) service.wait_next_cycle(std::string(LABEL_CYCLE));
        service.check();
        reset_ended(true);
    }
}

json LifeQueue::run_pass(LifeQueueService& service, const json& rows) {
    if (rows.empty() && !has_settling(read())) throw MiniError(MSG_LIFE_NOTHING_TO_RUN);
    const std::optional<std::string> saved_identity = service.task_identity();
    nlohmann::ordered_json saved_context;
    {
        const StoreHold held(store_);
        saved_context = store_.log_context();
    }
    auto restore = [&] {
        service.set_task_identity(saved_identity);
        const StoreHold held(store_);
        store_.log_context() = saved_context;
    };
    try {
        settle(service);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const json& row = rows[i];
            const std::string id = row["id"].get<std::string>();
            try {
                service.check();
                const auto [params, label] = normalize(row["params"]);
                // Normalised parameters always name one of the kinds.
                const TaskKind kind = *task_kind(params["kind"].get<std::string>());
                service.set_task_identity(id);
                const json resumed = resume_progress(id);
                if (resumed.value("state", json()) == "complete" && !has_tail(kind, id)) {
                    // Already done in an earlier run: nothing is sent again.
                    mark_complete(id, kind, resumed);
                    settle(service);
                    continue;
                }
                mark(id, ItemStatus::running, {{"error", nullptr}});
                {
                    const StoreHold held(store_);
                    store_.log_context() = {{"job", kind_text(kind)},
                                            {"run_id", base::random_hex(32)},
                                            {"detail", params},
                                            {"queue_id", id}};
                }
                store_.log(label + " 시작", {{"event", "job_start"}});
                service.status(label + " 실행 중");

                bool complete = false;
                json result = json::object();
                if (kind == TaskKind::delay) {
                    json signature = params;
                    signature["task_identity"] = id;
                    const double seconds = params["seconds"].get<double>();
                    store_.begin_run(kind_text(TaskKind::delay), base::dump_canonical(signature, base::CanonicalStyle{false, true, -1}),
                                     {{"state", "running"}, {"seconds", seconds}});
                    service.sleep(seconds);
                    store_.set_run({{"state", "complete"}});
                    complete = true;
                } else if (kind == TaskKind::bag_cleanup) {
                    result = service.bag_cleanup(params["name"].get<std::string>(), params["category"].get<std::string>(),
                                                 params["keep"].get<std::int64_t>());
                    complete = result.value("state", json()) == "complete";
                } else if (kind == TaskKind::gather) {
                    const GatherNode node = GatherNode::of(gather_node(params["node_id"]));
                    const json& goal = params["goal"];
                    const json& item = params["output_item"];
                    const std::int64_t done_count = service.gather(
                        node, goal.is_number_integer() ? std::optional<std::int64_t>(goal.get<std::int64_t>()) : std::nullopt,
                        params["mode"] == "quantity" ? "quantity" : "actions",
                        item.is_string() ? std::optional<std::string>(item.get<std::string>()) : std::nullopt);
                    complete = !params["goal"].is_null() && done_count >= params["goal"].get<std::int64_t>();
                } else {
                    const std::optional<ProcessingRecipe> recipe = ProcessingRecipe::of(processing_recipe(params["recipe_id"]));
                    result = service.processing(recipe, base::integer_value(params["goal"]), params["goal_kind"].get<std::string>(),
                                                params["shortage_gather"].get<bool>(), true);
                    complete = result.value("state", json()) == "complete";
                }

                const json progress = run_copy(store_);
                if (!complete) {
                    std::string reason = base::text_member(result, "reason");
                    if (reason.empty()) reason = REASON_GOAL_NOT_MET;
                    mark(id, ItemStatus::incomplete, {{"progress", progress}, {"error", reason}});
                    store_.log(reason + " · 다음 큐 작업은 실행하지 않음", log_fields("job_incomplete", progress, id));
                    restore();
                    return {{"state", "incomplete"}, {"reason", reason}, {"item_id", id}};
                }
                mark_complete(id, kind, progress);
                store_.log(label + " 완료", log_fields("job_returned", progress, id));
                settle(service);
                if (i + 1 < rows.size() && kind != TaskKind::delay && params_kind(rows[i + 1]) != TaskKind::delay) {
                    service.wait_next_cycle(std::string(LABEL_NEXT));
                }
            } catch (const std::exception& e) {
                const bool cancelled = dynamic_cast<const Cancelled*>(&e) != nullptr;
                const json progress = run_copy(store_);
                const json record = read();
                const auto at = index_of(record["items"], id);
                if (at >= 0 && status_of(record["items"][static_cast<std::size_t>(at)]) != ItemStatus::complete) {
                    mark(id, cancelled ? ItemStatus::cancelled : ItemStatus::error, {{"progress", progress}, {"error", e.what()}});
                }
                store_.log(e.what(), log_fields(cancelled ? "job_cancelled" : "job_error", progress, id));
                throw;
            }
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return {{"state", "complete"}};
}

// ---------------------------------------------------------------------------
// LifeQueueLists

LifeQueueLists::LifeQueueLists(Store& store) : LifeQueueLists(store, LIFE_QUEUE_LISTS_KEY) {}

LifeQueueLists::LifeQueueLists(Store& store, std::string key) : store_(store), key_(std::move(key)) {}

LifeQueueLists::~LifeQueueLists() = default;

std::pair<json, std::string> LifeQueueLists::normalize(const json& payload) { return normalize_parameters(payload); }

void LifeQueueLists::check_task(const json&) {}

std::string_view LifeQueueLists::tasks_not_array_message() const { return MSG_TASKS_ARRAY; }

json LifeQueueLists::read() {
    const StoreHold held(store_);
    const StateDocument& doc = held.document();
    if (!doc.contains(key_)) return {{"schema", 1}, {"items", json::array()}};
    json record = doc[key_];
    if (!record.is_object() || base::integer_value(member(record, "schema", json())) != 1 || !record.contains("items") ||
        !record["items"].is_array()) {
        throw MiniError(MSG_LIST_RECORD);
    }
    std::set<std::string> ids;
    for (const auto& list : record["items"]) {
        bool ok = list.is_object();
        if (ok) {
            const std::string id = base::text_member(list, "id");
            const json title = member(list, "title", json());
            const auto revision = base::integer_value(member(list, "revision", json()));
            ok = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
                 ids.insert(id).second && title.is_string() && base::trim(title.get<std::string>()) == title.get<std::string>() &&
                 char_count(title.get<std::string>()) >= 1 && char_count(title.get<std::string>()) <= MAX_TITLE &&
                 revision && *revision >= 1 && member(list, "created_at", json()).is_string() &&
                 member(list, "updated_at", json()).is_string() && member(list, "tasks", json()).is_array();
            if (ok) {
                for (const auto& task : list["tasks"]) {
                    const json params = member(task, "params", json());
                    ok = ok && params.is_object() && member(task, "label", json()).is_string() &&
                         task_kind(base::text_member(params, "kind")).has_value();
                    if (ok) check_task(params);
                }
            }
        }
        if (!ok) throw MiniError(MSG_LIST_ITEM);
    }
    return record;
}

void LifeQueueLists::write(const json& record) {
    const StoreHold held(store_);
    store_.update([&](StateDocument& doc) { doc[key_] = record; });
}

json LifeQueueLists::snapshot() { return read(); }

json LifeQueueLists::get(const json& id) {
    if (!id.is_string() || id.get<std::string>().empty()) throw MiniError(MSG_LIST_SELECT);
    const json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_LIST_UNKNOWN);
    return record["items"][static_cast<std::size_t>(at)];
}

std::string LifeQueueLists::checked_title(const json& title) { return checked_list_title(title); }

std::string checked_list_title(const json& title) {
    if (!title.is_string()) throw MiniError(MSG_LIST_TITLE);
    const std::string trimmed = base::trim(title.get<std::string>());
    const std::size_t length = char_count(trimmed);
    if (length < 1 || length > MAX_TITLE) throw MiniError(MSG_LIST_TITLE_LENGTH);
    return trimmed;
}

void LifeQueueLists::check_revision(const json& list, const json& expected_revision) {
    const auto expected = base::integer_value(expected_revision);
    if (!expected || *expected < 1) throw MiniError(MSG_LIST_REVISION);
    if (list["revision"] != *expected) throw MiniError(MSG_LIST_STALE);
}

json LifeQueueLists::tasks_of(const json& tasks) {
    if (!tasks.is_array()) throw MiniError(tasks_not_array_message());
    json out = json::array();
    for (const auto& task : tasks) {
        auto [params, label] = normalize(task);
        out.push_back({{"params", std::move(params)}, {"label", std::move(label)}});
    }
    return out;
}

json LifeQueueLists::create(const json& title, const json& tasks) {
    const std::string text = checked_title(title);
    json normalized = tasks_of(tasks);
    const std::string now = base::iso_utc(store_.clock().utc_now());
    const StoreHold held(store_);
    json record = read();
    json list = {{"id", new_item_id()}, {"title", text},      {"revision", 1},
                 {"created_at", now},   {"updated_at", now}, {"tasks", std::move(normalized)}};
    record["items"].push_back(list);
    write(record);
    return list;
}

json LifeQueueLists::update(const json& id, const json& title, const json& tasks, const json& expected_revision) {
    get(id);
    const std::string text = checked_title(title);
    json normalized = tasks_of(tasks);
    const StoreHold held(store_);
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_LIST_UNKNOWN);
    json& list = record["items"][static_cast<std::size_t>(at)];
    check_revision(list, expected_revision);
    list["title"] = text;
    list["tasks"] = std::move(normalized);
    list["revision"] = list["revision"].get<std::int64_t>() + 1;
    list["updated_at"] = base::iso_utc(store_.clock().utc_now());
    const json answer = list;
    write(record);
    return answer;
}

json LifeQueueLists::remove(const json& id, const json& expected_revision) {
    get(id);
    const StoreHold held(store_);
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_LIST_UNKNOWN);
    check_revision(record["items"][static_cast<std::size_t>(at)], expected_revision);
    record["items"].erase(static_cast<std::size_t>(at));
    write(record);
    return record;
}

}  // namespace mini_torvek
