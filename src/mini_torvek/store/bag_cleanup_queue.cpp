#include "mini_torvek/store/bag_cleanup_queue.hpp"

#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;

constexpr std::string_view MSG_TASKS = "가방정리 목록 형식 오류";
constexpr std::string_view MSG_LIST_TASKS = "가방정리 저장목록 형식 오류";
constexpr std::string_view MSG_NOTHING = "실행할 가방정리 조건이 없습니다.";
constexpr std::string_view MSG_SELECTION = "선택한 가방정리 항목을 확인해 주세요.";
constexpr std::string_view MSG_SELECTION_CHANGED = "선택한 가방정리 조건이 변경되었습니다.";
constexpr std::string_view MSG_SALE_FIRST = "미확정 판매 항목을 먼저 같은 순서로 재개해 주세요.";
constexpr std::string_view MSG_TARGET = "대상 큐 연결 오류";
constexpr std::string_view MSG_COPY_SELECTION = "등록할 가방정리 조건을 선택해 주세요.";

}  // namespace

BagCleanupQueue::BagCleanupQueue(Store& store) : LifeQueue(store, BAG_CLEANUP_KEY) {}

std::pair<json, std::string> BagCleanupQueue::normalize(const json& payload) { return normalize_cleanup(payload); }

void BagCleanupQueue::check_record(const json& record) {
    for (const auto& item : record["items"]) normalize_cleanup(item["params"]);
}

std::string_view BagCleanupQueue::tasks_not_array_message() const { return MSG_TASKS; }

json BagCleanupQueue::selected() { return selected(nullptr); }

json BagCleanupQueue::selected(const json& ids) {
    const json record = read();
    const json& items = record["items"];
    if (ids.is_null()) {
        if (items.empty()) throw MiniError(MSG_NOTHING);
        return items;
    }
    if (!ids.is_array() || ids.empty()) throw MiniError(MSG_SELECTION);
    std::set<std::string> wanted;
    for (const auto& id : ids) {
        if (!id.is_string() || id.get<std::string>().empty() || !wanted.insert(id.get<std::string>()).second) {
            throw MiniError(MSG_SELECTION);
        }
    }
    json rows = json::array();
    for (const auto& item : items) {
        if (wanted.count(item["id"].get<std::string>())) rows.push_back(item);
    }
    if (rows.size() != wanted.size()) throw MiniError(MSG_SELECTION_CHANGED);
    return rows;
}

json BagCleanupQueue::run(LifeQueueService& service) { return run(service, nullptr); }

json BagCleanupQueue::run(LifeQueueService& service, const json& ids) {
    json rows;
    {
        const StoreHold held(store());
        require_not_executing();
        rows = selected(ids);
        const StateDocument& doc = held.document();
        const json receipt = doc.contains("bag_cleanup_pending") ? json(doc["bag_cleanup_pending"]) : json();
        std::string receipt_owner;
        if (receipt.is_object()) {
            receipt_owner = base::text_member(receipt, "task_identity");
            if (receipt_owner != rows[0]["id"]) throw MiniError(MSG_SALE_FIRST);
        }
        // A selected run repeats its definitions, except the one whose sale is
        // still to be confirmed: that one resumes its sale first.
        json record = read();
        json reset = json::object();
        std::set<std::string> chosen;
        for (const auto& row : rows) chosen.insert(row["id"].get<std::string>());
        for (auto& item : record["items"]) {
            const std::string id = item["id"].get<std::string>();
            if (!chosen.count(id) || !has_status(item, "status", ItemStatus::complete) || id == receipt_owner) continue;
            item["status"] = status_text(ItemStatus::pending);
            item.erase("progress");
            item.erase("error");
            reset[id] = true;
        }
        if (!reset.empty()) {
            write_dropping_runs(record, reset);
            rows = selected(ids);
        }
        executing_ = true;
    }
    struct ClearExecuting {
        std::atomic<bool>& flag;
        ~ClearExecuting() { flag = false; }
    } clear_executing{executing_};
    return run_pass(service, rows);
}

json BagCleanupQueue::to_life_queue(const json& ids, LifeQueue& life_queue) {
    if (&life_queue.store() != &store() || life_queue.key() != LIFE_QUEUE_KEY) throw MiniError(MSG_TARGET);
    if (!ids.is_array() || ids.empty()) throw MiniError(MSG_COPY_SELECTION);
    const StoreHold held(store());
    if (executing() || life_queue.executing()) throw MiniError(MSG_LIFE_EXECUTING);
    const json own = read();
    require_replaceable(own);
    json target = life_queue.read();
    life_queue.require_replaceable(target);
    const json rows = selected(ids);
    for (const auto& row : rows) {
        auto [params, label] = normalize_cleanup(row["params"]);
        target["items"].push_back({{"id", new_item_id()},
                                   {"kind", params["kind"]},
                                   {"params", params},
                                   {"label", label},
                                   {"status", status_text(ItemStatus::pending)},
                                   {"created_at", base::iso_utc(store().clock().utc_now())}});
    }
    life_queue.write(target);
    return {{"bag_cleanup", own}, {"life_queue", target}};
}

BagCleanupLists::BagCleanupLists(Store& store) : LifeQueueLists(store, BAG_CLEANUP_LISTS_KEY) {}

std::pair<json, std::string> BagCleanupLists::normalize(const json& payload) { return normalize_cleanup(payload); }

void BagCleanupLists::check_task(const json& params) { normalize_cleanup(params); }

std::string_view BagCleanupLists::tasks_not_array_message() const { return MSG_LIST_TASKS; }

}  // namespace mini_torvek
