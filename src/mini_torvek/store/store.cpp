#include "mini_torvek/store/store.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* STATE_TEMP = "state.tmp";

const char* const RECEIPT_KEYS[] = {
    "run", "abyss_repair_checkpoint", "snack_pending", "snack_cleanup", "processing_pending", "processing_cleanup",
    "bag_cleanup_pending", "quest_pending", "map_movement_pending", "multi_processing_checkpoint",
    "multi_processing_pending", "multi_processing_child_run", "multi_processing_gather_operations",
    "dungeon_entry_pending"};
const char* const QUEUE_KEYS[] = {"life_queue", "bag_cleanup", "quest_queue"};
const char* const BAG_IDENTITY[] = {"name", "category", "keep", "before_count", "quantity", "task_identity"};
const char* const CLEANUP_IDENTITY[] = {"kind", "group", "recipe", "task_identity"};
const char* const PROGRESS_FIELDS[] = {"kind", "goal_kind", "completed", "actions_completed",
                                       "registered", "target_collected", "produced", "state"};

bool is_open(const StateDocument& doc, const char* key) { return doc.contains(key) && !doc[key].is_null(); }

// A member of the live document as a plain value (null when absent), for
// comparisons that do not depend on the order of members.
json plain_member(const StateDocument& doc, const char* key) {
    const StateDocument* value = base::find_member(doc, key);
    return value ? json(*value) : json();
}

// A state file over the size the Store reads, told apart from an unreadable one.
class StateFileTooLarge : public std::runtime_error {
public:
    StateFileTooLarge(std::uint64_t size, const fs::path& path)
        : std::runtime_error(base::concat({MSG_STATE_FILE_TOO_LARGE, thousands(static_cast<unsigned long long>(size)),
                                           "바이트): ", path_text(path)})) {}
};

json field_or_missing(const json& obj, const char* key) {
    // A missing field compares as its own marker, unequal to null.
    const json* value = base::find_member(obj, key);
    return value ? *value : json("\x01missing");
}

}  // namespace


StoreHold::StoreHold(Store& store) : store_(store), lock_(store.lock_) {}
const StateDocument& StoreHold::document() const { return *store_.value_; }

Store::Store(const fs::path& data_root, base::Clock& clock)
    : path_(settings_dir(data_root) / "state.json"), logs_path_(logs_dir(data_root)), clock_(clock) {
    open();
}

Store::Store(const fs::path& state_file, const fs::path& logs_folder, base::Clock& clock)
    : path_(state_file), logs_path_(logs_folder), clock_(clock) {
    open();
}

Store::~Store() = default;

void Store::open() {
    path_ = plain_data_file(path_);
    contained_directory(path_.parent_path());
    logs_path_ = contained_directory(logs_path_);
    value_ = std::make_unique<StateDocument>(StateDocument::object());
    try {
        if (platform::file_identity(path_)) {
            // Opened without waiting and read only when it is a regular file:
            // a FIFO in its place must not hold the engine's start for ever.
            platform::ReadOnlyFile file(path_);
            const platform::FileIdentity opened = file.identity();
            if (!opened.is_regular) throw std::runtime_error("not a regular file");
            if (opened.size > MAX_STATE_BYTES) throw StateFileTooLarge(opened.size, path_);
            const std::string text = file.read_at_most(MAX_STATE_BYTES + 1);
            if (text.size() > MAX_STATE_BYTES) throw StateFileTooLarge(text.size(), path_);
            // An integer no 64-bit type holds is the number it denotes; only
            // one that overflows to infinity makes the file unreadable.
            StateDocument doc = base::parse_strict_ordered(
                text, base::StrictJsonLimits{MAX_STATE_BYTES, MAX_STATE_NESTING, true, true});
            if (!doc.is_object()) throw base::JsonError(base::JsonFault::syntax, "top level is not an object");
            if (!base::all_numbers_finite(doc)) throw base::JsonError(base::JsonFault::non_finite, "number overflows to infinity");
            *value_ = std::move(doc);
        }
    } catch (const StateFileTooLarge&) {
        throw;
    } catch (const std::exception&) {
        // The file stays exactly as it is; nothing starts from an empty document in its place.
        throw std::runtime_error(base::concat({MSG_STATE_UNREADABLE, path_text(path_)}));
    }
    log_context_ = std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object());
    history_ = std::make_unique<ExecutionHistory>(logs_path_, lock_, clock_);
    history_->ensure_copies();
}

json Store::snapshot() {
    std::lock_guard lock(lock_);
    return json(*value_);
}

void Store::save() {
    std::lock_guard lock(lock_);
    ++generation_;
    const fs::path target = plain_data_file(path_);
    if (!base::all_numbers_finite(*value_)) throw std::invalid_argument(std::string(MSG_NON_FINITE_STATE));
    // Numbers as every other file of the program writes them.
    const std::string text = base::dump_in_order(*value_, {false, false, 2});
    // The reader refuses a larger file, so writing one would leave a state
    // the next start could not open.
    if (text.size() > MAX_STATE_BYTES) throw std::invalid_argument(std::string(MSG_STATE_TOO_LARGE));
    // Receipts of consuming inputs live here, so the replacement is synced
    // (file before the rename, folder after it) before any input is sent.
    base::write_file_atomic(target, text, base::AtomicWriteOptions{true, STATE_TEMP, 0644});
}

void Store::update(const std::function<void(StateDocument&)>& edit) {
    std::lock_guard lock(lock_);
    StateDocument previous = *value_;
    try {
        // An edit that fails half-way must not leave a half-changed document live.
        edit(*value_);
        save();
    } catch (...) {
        *value_ = std::move(previous);
        ++generation_;
        throw;
    }
}

void Store::restore(StateDocument value) {
    std::lock_guard lock(lock_);
    *value_ = std::move(value);
    ++generation_;
}

namespace {
thread_local PreferenceView* innermost_preference_view = nullptr;
}  // namespace

PreferenceView::PreferenceView(const Store& store, const json& ui_settings)
    : store_(&store), settings_(std::make_unique<json>(ui_settings)), outer_(innermost_preference_view) {
    innermost_preference_view = this;
}

PreferenceView::~PreferenceView() { innermost_preference_view = outer_; }

const json* PreferenceView::current(const Store& store) {
    for (const PreferenceView* view = innermost_preference_view; view; view = view->outer_) {
        if (view->store_ == &store) return view->settings_.get();
    }
    return nullptr;
}

json Store::preference(const std::vector<std::string>& keys, const json& fallback) {
    if (const json* own = PreferenceView::current(*this)) {
        const json* node = own;
        for (const auto& key : keys) {
            if (!node->is_object() || !node->contains(key)) return fallback;
            node = &(*node)[key];
        }
        return *node;
    }
    std::lock_guard lock(lock_);
    const StateDocument* node = value_->contains("ui_settings") ? &(*value_)["ui_settings"] : nullptr;
    if (!node) return keys.empty() ? json::object() : fallback;
    for (const auto& key : keys) {
        if (!node->is_object() || !node->contains(key)) return fallback;
        node = &(*node)[key];
    }
    return json(*node);
}

void Store::set_preference(const std::vector<std::string>& keys, const json& value) {
    if (keys.empty()) throw std::invalid_argument("설정 키가 비어 있습니다.");
    std::lock_guard lock(lock_);
    {
        const StateDocument* node = value_->contains("ui_settings") ? &(*value_)["ui_settings"] : nullptr;
        for (const auto& key : keys) {
            if (!node || !node->is_object() || !node->contains(key)) {
                node = nullptr;
                break;
            }
            node = &(*node)[key];
        }
        if (node && json(*node) == value) return;
    }
    update([&](StateDocument& doc) {
        StateDocument* node = &doc["ui_settings"];
        if (!node->is_object()) *node = StateDocument::object();
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            StateDocument& next = (*node)[keys[i]];
            if (!next.is_object()) next = StateDocument::object();
            node = &next;
        }
        (*node)[keys.back()] = value;
    });
}

void Store::set_run(const json& fields) {
    std::lock_guard lock(lock_);
    StateDocument& doc = *value_;
    if (!doc.contains("run") || !doc["run"].is_object()) doc["run"] = StateDocument::object();
    StateDocument& run = doc["run"];
    bool same = true;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!run.contains(it.key()) || json(run[it.key()]) != it.value()) same = false;
    }
    if (same) return;
    const StateDocument previous = run;
    for (auto it = fields.begin(); it != fields.end(); ++it) run[it.key()] = it.value();
    try {
        save();
    } catch (...) {
        (*value_)["run"] = previous;
        throw;
    }
}

json Store::begin_run(const std::string& kind, const std::string& signature, const json& defaults) {
    std::lock_guard lock(lock_);
    const auto& ctx = *log_context_;
    run_link_.reset();
    if (ctx.contains("job") && ctx["job"] == kind && ctx.contains("run_id") && ctx["run_id"].is_string()) {
        run_link_ = ctx["run_id"].get<std::string>();
    }
    StateDocument& doc = *value_;
    if (doc.contains("run") && doc["run"].is_object()) {
        const StateDocument& run = doc["run"];
        const bool finished = run.contains("state") && (run["state"] == "complete" || run["state"] == "complete_currency_exhausted");
        if (run.contains("kind") && run["kind"] == kind && run.contains("signature") && run["signature"] == signature &&
            !finished) {
            return json(run);
        }
    }
    json fresh = defaults.is_object() ? defaults : json::object();
    fresh["kind"] = kind;
    fresh["signature"] = signature;
    doc["run"] = fresh;
    save();  // a failed save keeps the fresh record live
    return fresh;
}

void Store::put_receipt(const char* key, const json& value, bool restore_on_failure) {
    std::lock_guard lock(lock_);
    if (restore_on_failure) {
        update([&](StateDocument& doc) { doc[key] = value; });
    } else {
        (*value_)[key] = value;
        save();
    }
}

void Store::set_bag_cleanup_pending(const json& receipt) {
    std::lock_guard lock(lock_);
    if (!receipt.is_null()) {
        if (!receipt.is_object()) throw std::invalid_argument("가방정리 판매 기록 형식 오류");
        const json open = plain_member(*value_, "bag_cleanup_pending");
        if (open.is_object()) {
            for (const char* field : BAG_IDENTITY) {
                if (field_or_missing(open, field) != field_or_missing(receipt, field)) {
                    throw std::runtime_error("이전 가방정리 판매의 마무리를 먼저 확인해 주세요.");
                }
            }
        }
    }
    put_receipt("bag_cleanup_pending", receipt, true);
}

void Store::set_snack_pending(const json& receipt) {
    std::lock_guard lock(lock_);
    if (!receipt.is_null() && is_open(*value_, "snack_pending")) {
        throw std::runtime_error("이전 간식 소비/제작 입력의 수량 확인이 필요합니다.");
    }
    put_receipt("snack_pending", receipt, false);
}

void Store::set_map_movement_pending(const json& receipt) { put_receipt("map_movement_pending", receipt, true); }

void Store::set_dungeon_entry_pending(const json& receipt) {
    if (!receipt.is_null() && !receipt.is_object()) throw std::invalid_argument("유료 던전 입장 기록 형식 오류");
    update([&](StateDocument& doc) {
        if (receipt.is_null()) {
            doc.erase("dungeon_entry_pending");
        } else {
            doc["dungeon_entry_pending"] = receipt;
        }
    });
}

void Store::set_processing_pending(const json& receipt) {
    std::lock_guard lock(lock_);
    if (!receipt.is_null() && is_open(*value_, "processing_pending")) {
        throw std::runtime_error("이전 가공 입력의 공식 작업 건수 확인이 필요합니다.");
    }
    put_receipt("processing_pending", receipt, false);
}

void Store::set_processing_cleanup(const json& record) {
    std::lock_guard lock(lock_);
    if (!record.is_null()) {
        if (!record.is_object()) throw std::invalid_argument("가공 완료창 기록은 객체여야 합니다.");
        const json open = plain_member(*value_, "processing_cleanup");
        if (open.is_object()) {
            for (const char* field : CLEANUP_IDENTITY) {
                if (field_or_missing(open, field) != field_or_missing(record, field)) {
                    throw std::runtime_error("이전 가공 완료창 정리를 먼저 이어가야 합니다.");
                }
            }
        }
    }
    put_receipt("processing_cleanup", record, true);
}

void Store::update_processing_pending(const json& receipt) {
    std::lock_guard lock(lock_);
    const json open = plain_member(*value_, "processing_pending");
    const char* const not_same = "같은 가공 등록 기록의 보관함 확인 상태만 갱신할 수 있습니다.";
    if (!open.is_object() || !receipt.is_object() || !open.contains("kind") || open["kind"] != "register_batch") {
        throw std::runtime_error(not_same);
    }
    json a = open, b = receipt;
    a.erase("storage_confirmation");
    b.erase("storage_confirmation");
    if (a != b) throw std::runtime_error(not_same);
    const json tail = receipt.contains("storage_confirmation") ? receipt["storage_confirmation"] : json();
    if (!tail.is_null()) {
        const bool shape = tail.is_object() && tail.size() == 4 && tail.contains("group") && tail.contains("recipe") &&
                           tail.contains("before_named") && tail.contains("confirm_attempted") &&
                           tail["group"] == field_or_missing(receipt, "group") &&
                           tail["recipe"] == field_or_missing(receipt, "recipe") && base::is_nonnegative_integer(tail["before_named"]) &&
                           tail["confirm_attempted"].is_boolean();
        if (!shape) throw std::invalid_argument("보관함 확인 상태의 품목·시설·등록 기준을 확인해 주세요.");
        const json old_tail = open.contains("storage_confirmation") ? open["storage_confirmation"] : json();
        if (old_tail.is_object()) {
            const bool kept = field_or_missing(old_tail, "recipe") == tail["recipe"] &&
                              field_or_missing(old_tail, "group") == tail["group"] &&
                              field_or_missing(old_tail, "before_named") == tail["before_named"] &&
                              !(old_tail.contains("confirm_attempted") && old_tail["confirm_attempted"] == true &&
                                tail["confirm_attempted"] == false);
            if (!kept) throw std::runtime_error("기존 보관함 확인의 소유권/전송 상태를 되돌릴 수 없습니다.");
        }
    }
    put_receipt("processing_pending", receipt, true);
}

void Store::complete_snack_craft(const json& stock_after) {
    std::lock_guard lock(lock_);
    const json pending = plain_member(*value_, "snack_pending");
    if (!pending.is_object() || !pending.contains("action") || pending["action"] != "craft") {
        throw std::runtime_error("확정할 간식 제작 입력 기록이 없습니다.");
    }
    if (is_open(*value_, "snack_cleanup")) throw std::runtime_error("이전 간식 제작 완료창 정리가 남아 있습니다.");
    const json total = stock_after.at("여행자 간식").at("total");
    update([&](StateDocument& doc) {
        doc["snack_cleanup"] = {{"action", "craft"},
                                {"quantity", pending.contains("quantity") ? pending["quantity"] : json(10)},
                                {"before", pending.contains("before") ? pending["before"] : json()},
                                {"after", stock_after},
                                {"phase", "result_cleanup"}};
        doc["snack_pending"] = nullptr;
        if (!doc.contains("run") || !doc["run"].is_object()) doc["run"] = StateDocument::object();
        doc["run"]["snack_restock_due"] = false;
        doc["run"]["snack_quantity"] = total;
    });
}

void Store::clear_snack_cleanup() { put_receipt("snack_cleanup", nullptr, true); }

void Store::retire_legacy_snack_use() {
    std::lock_guard lock(lock_);
    const json pending = plain_member(*value_, "snack_pending");
    if (!pending.is_object() || !pending.contains("action") || pending["action"] != "use") {
        throw std::runtime_error("간식 가방 사용 기록만 이전할 수 있습니다.");
    }
    (*value_)["legacy_snack_use"] = {{"receipt", pending},
                                     {"outcome", "unverified"},
                                     {"replayed", false},
                                     {"retired_at", base::iso_utc(clock_.utc_now())}};
    (*value_)["snack_pending"] = nullptr;
    save();  // a failed save keeps the archive live for the next save
}

void Store::set_abyss_repair_trip(const json& trip) {
    if (!trip.is_object() || !trip.contains("schema") || !(trip["schema"].is_number_integer() || trip["schema"].is_number_unsigned()) ||
        trip["schema"] != 1) {
        throw std::invalid_argument("어비스 수리 기록 형식 오류");
    }
    std::lock_guard lock(lock_);
    const bool complete = trip.contains("phase") && trip["phase"] == "complete";
    update([&](StateDocument& doc) {
        if (complete) {
            doc.erase("abyss_repair_checkpoint");
        } else {
            doc["abyss_repair_checkpoint"] = trip;
        }
        if (!doc.contains("run") || !doc["run"].is_object()) doc["run"] = StateDocument::object();
        doc["run"]["abyss_repair_trip"] = trip;
        doc["run"]["state"] = complete ? "running" : "repairing";
    });
}

json Store::history_max_count() {
    return preference({"history", "max_count"}, DEFAULT_HISTORY_MAX_COUNT);
}

std::vector<std::string> Store::history_terms() { return keywords(preference({"history", "keywords"}, "")); }

void Store::log(const std::string& message) { log(message, nlohmann::ordered_json::object()); }

void Store::log(const std::string& message, const nlohmann::ordered_json& fields) {
    std::lock_guard lock(lock_);
    LogRow row = LogRow::object();
    row["at"] = base::iso_utc(clock_.utc_now());
    for (auto it = log_context_->begin(); it != log_context_->end(); ++it) row[it.key()] = it.value();
    row["message"] = message;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) row[it.key()] = it.value();
    }
    const std::string label = log_job_label(row);
    row["job_label"] = label;
    const std::string conditions = log_task_conditions(row);
    row["task_conditions"] = conditions;
    const StateDocument& doc = *value_;
    const bool job_start = row.contains("event") && row["event"] == "job_start";
    if (!row.contains("progress") && !job_start && run_link_ && row.contains("run_id") && row["run_id"] == *run_link_ &&
        doc.contains("run") && doc["run"].is_object() && doc["run"].contains("kind") && row.contains("job") &&
        LogRow(doc["run"]["kind"]) == row["job"]) {
        LogRow progress = LogRow::object();
        for (const char* field : PROGRESS_FIELDS) {
            if (doc["run"].contains(field)) progress[field] = LogRow(doc["run"][field]);
        }
        row["progress"] = progress;
    }
    const json max_count = history_max_count();
    const auto terms = history_terms();
    history_->append(row, max_count, terms);
}

void Store::reset_run_progress() {
    std::lock_guard lock(lock_);
    const LogRow run = value_->contains("run") ? (*value_)["run"] : LogRow();
    log("수행 횟수 초기화 전 진행 기록 보존", {{"event", "progress_reset_snapshot"}, {"run", run}});
    update([](StateDocument& doc) { doc.erase("run"); });
}

std::vector<std::string> Store::reset_task() {
    std::lock_guard lock(lock_);
    const StateDocument& doc = *value_;
    LogRow abandoned = LogRow::object();
    std::vector<std::string> names;
    for (const char* key : RECEIPT_KEYS) {
        if (doc.contains(key)) {
            abandoned[key] = LogRow(doc[key]);
            names.emplace_back(key);
        }
    }
    const std::pair<const char*, const char*> executions[] = {{"life_queue", "life_queue_execution"},
                                                              {"bag_cleanup", "bag_cleanup_execution"},
                                                              {"quest_queue", "quest_queue_execution"}};
    for (const auto& [queue, name] : executions) {
        if (doc.contains(queue) && doc[queue].is_object()) {
            abandoned[name] = LogRow(doc[queue]);
            names.emplace_back(name);
        }
    }
    log("사용자 확인 · 작업 완전 초기화 전 기록 보존", {{"event", "task_reset_snapshot"},
                                                       {"abandoned", abandoned},
                                                       {"outcome", "abandoned_by_user"},
                                                       {"replayed", false}});
    update([](StateDocument& d) {
        for (const char* key : RECEIPT_KEYS) d.erase(key);
        for (const char* queue : QUEUE_KEYS) {
            if (!d.contains(queue) || !d[queue].is_object()) continue;
            StateDocument& q = d[queue];
            q["running_id"] = nullptr;
            q.erase("settling_id");
            if (q.contains("items") && q["items"].is_array()) {
                for (auto& item : q["items"]) {
                    if (!item.is_object() || (item.contains("status") && item["status"] == "complete")) continue;
                    item["status"] = "pending";
                    item.erase("progress");
                    item.erase("error");
                }
            }
        }
    });
    return names;
}

Page Store::read_logs(const std::string& query, long long offset, long long limit, const std::string& mode) {
    json max_count;
    std::vector<std::string> terms;
    {
        std::lock_guard lock(lock_);
        max_count = history_max_count();
        terms = history_terms();
    }
    return history_->read(mode, query, offset, limit, max_count, terms);
}

Page Store::read_task_logs(const std::string& query, long long offset, long long limit,
                           const std::optional<std::string>& task_id) {
    json max_count;
    {
        std::lock_guard lock(lock_);
        max_count = history_max_count();
    }
    return history_->read_tasks(query, offset, limit, max_count, task_id);
}

void Store::reset_logs(const std::string& mode) {
    std::lock_guard lock(lock_);
    history_terms();
    history_->reset(mode);
}

void Store::compact_logs() {
    {
        std::lock_guard lock(lock_);
        history_terms();
    }
    history_->ensure_copies();
    std::lock_guard lock(lock_);
    history_->compact(history_max_count());
}

}  // namespace mini_torvek
